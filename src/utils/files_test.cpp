/*
 * Runs the file search and the path functions against real temporary folders and tables of path
 * texts. The search tests compare whole paths in sequence, so the order of the results is checked
 * along with their content. Failures are compared as text through ErrorText, including the
 * system's own wording of the reason.
 */
#include "utils/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "errors/errors.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
namespace fs = std::filesystem;

// Returns the text of the error that fn throws, or a marker when it throws nothing, so that a
// missing failure shows up as an ordinary mismatch. Exceptions of other types pass through.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e.Text();
  }
  return "<no error>";
}

TEST(FindFiles, WalksTheTreeInLexicalOrderAndComparesExtensionsIgnoringCase) {
  TempDir dir;
  dir.Write("a/z.ova");
  dir.Write("a.ova");
  dir.Write("B.Ova");
  dir.Write("a/b/Deep.OVA");
  dir.Write("notes.txt");
  dir.Write("ova");           // no extension at all
  dir.Mkdir("folder.ova/x");  // folders never match
  // Names are sorted at each level and a folder's content takes the folder's place: "B.Ova", then
  // everything in "a", then "a.ova", because "a" is a prefix of "a.ova".
  EXPECT_THAT(FindFilesWithExtension(dir.path(), ".ova"),
              ElementsAre(dir / "B.Ova", dir / "a/b/Deep.OVA", dir / "a/z.ova", dir / "a.ova"));
  // The root is reported as given; entries below it are joined to it and cleaned.
  EXPECT_THAT(FindFilesWithExtension(dir.path() + "/./", ".TXT"), ElementsAre(dir / "notes.txt"));
}

TEST(FindFiles, LinksToFoldersAreNeitherFollowedNorMatchedButLinksToFilesAre) {
  TempDir outside;
  outside.Write("hidden.ova");
  std::string real_file = outside.Write("real.bin");
  TempDir dir;
  dir.Write("pkg/app.ova");
  // This link would betray a descent by bringing in hidden.ova; the next one would betray a match
  // on the name of a folder link.
  fs::create_directory_symlink(outside.path(), dir / "linked");
  fs::create_directory_symlink(outside.path(), dir / "linked-folder.ova");
  // A file link is matched by its own name, not by that of its target, which ends in .bin.
  fs::create_symlink(real_file, dir / "alias.ova");
  EXPECT_THAT(FindFilesWithExtension(dir.path(), ".ova"),
              ElementsAre(dir / "alias.ova", dir / "pkg/app.ova"));
  // A link given as the root itself is the folder the caller asked for.
  EXPECT_THAT(FindFilesWithExtension(dir / "linked", ".ova"),
              ElementsAre(dir / "linked/hidden.ova"));
}

TEST(FindFiles, SingleFileNeedsExactlyOneMatch) {
  TempDir dir;
  // A folder with the right extension must not count, or the single real match would become two.
  dir.Mkdir("x.ova");
  std::string deep = dir.Write("one/two/Appliance.OVA");
  EXPECT_EQ(FindSingleFileWithExtension(dir.path(), ".ova"), deep);

  EXPECT_EQ(ErrorText([&] { FindSingleFileWithExtension(dir.path(), ".zip"); }),
            "no file with extension .zip found at: " + dir.path());

  // The second match sits in another branch at another depth and still makes the search ambiguous.
  dir.Write("elsewhere/deeper/second.ova");
  EXPECT_EQ(ErrorText([&] { FindSingleFileWithExtension(dir.path(), ".ova"); }),
            "more than one file with extension: .ova found at: " + dir.path());
}

TEST(FindFiles, MissingRootFails) {
  TempDir dir;
  std::string missing = dir / "missing";
  // The root is examined with stat before any folder is opened, so the text begins with "stat".
  // The single-file search passes the same error on rather than reporting that nothing was found.
  EXPECT_EQ(ErrorText([&] { FindFilesWithExtension(missing, ".ova"); }),
            "stat " + missing + ": No such file or directory");
  EXPECT_EQ(ErrorText([&] { FindSingleFileWithExtension(missing, ".ova"); }),
            "stat " + missing + ": No such file or directory");
}

TEST(FindFiles, UnreadableFolderStopsTheWalk) {
  // Root can open a folder whatever its permissions, so the failure could not be provoked.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  TempDir dir;
  dir.Write("a.ova");
  std::string locked = dir.Mkdir("locked");
  fs::permissions(locked, fs::perms::none);
  // "a.ova" sorts before "locked" and has been found by then, yet the caller gets the error and no
  // partial list.
  EXPECT_EQ(ErrorText([&] { FindFilesWithExtension(dir.path(), ".ova"); }),
            "open " + locked + ": Permission denied");
  // Restored so that the folder can be opened again after the check.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(FindFilesInDir, KeepsFilesWhoseNameWithoutLastExtensionMatches) {
  TempDir dir;
  dir.Write("Icon.PNG");
  dir.Write("icon");
  dir.Write("icon.png.bak");
  dir.Write("iconic.png");
  dir.Write("sub/icon.png");
  dir.Mkdir("ICON.svg");  // a folder
  // Out of the six entries two remain: "iconic.png" and "icon.png.bak" have other stems,
  // "sub/icon.png" lies deeper, and ICON.svg is a folder. The slash added to the folder disappears
  // in the join.
  EXPECT_THAT(FindFilesInDirWithoutExtension(dir.path() + "/", "icon"),
              ElementsAre(dir / "Icon.PNG", dir / "icon"));
  // Only the last extension is cut, so a base name may contain a dot itself.
  EXPECT_THAT(FindFilesInDirWithoutExtension(dir.path(), "icon.png"),
              ElementsAre(dir / "icon.png.bak"));
  // A missing folder is an error, not an empty result. In the expected text "/" binds tighter than
  // "+", so the path is joined first.
  EXPECT_THAT(ErrorText([&] { FindFilesInDirWithoutExtension(dir / "none", "icon"); }),
              StartsWith("open " + dir / "none"));
}

TEST(Paths, GetAbsPath) {
  // The expected values are built from the real working directory, so the test does not depend on
  // where it is started.
  std::string wd = fs::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/../b/./c", "/a/../b/./c"},  // absolute paths stay untouched
      {"/", "/"},
      {"", wd},
      {".", wd},
      {"x/../y//z/", wd + "/y/z"},
      {"child", wd + "/child"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetAbsPath(c.in), c.want) << c.in;
}

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"a/b/../c", "a/c"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"/../a", "/a"},     {"//a//b/", "/a/b"},
      {"./", "."},       {"a/./b/.", "a/b"},  {"abc/..", "."},
      {"/a/b/..", "/a"},
  };
  // A ".." removes the name before it, is kept at the start of a relative path and vanishes at the
  // root. "a/../.." does two of these: the first ".." removes "a", the second stays. "abc/.."
  // leaves nothing and so becomes ".".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "b/"), "b");
}

TEST(Paths, ExistenceChecks) {
  TempDir dir;
  std::string file = dir.Write("f.txt");
  std::string folder = dir.Mkdir("d");
  fs::create_symlink(file, dir / "file-link");
  // Both checks follow links, so a link without a target is neither a file nor a folder.
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string path;
    bool file, folder;
  } cases[] = {
      {file, true, false},
      {folder, false, true},
      {dir / "missing", false, false},
      {dir / "file-link", true, false},
      {dir / "dangling", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(DirExists(c.path), c.folder) << c.path;
  }
}

}  // namespace
}  // namespace zandrel::utils
