/*
 * Exercises the folder search and the licence and icon readers against real files. Each test gets
 * its own temporary folder as working directory, because the search starts there. The readers keep
 * results for the whole process, so tests call Reset whenever changed files must be seen, and
 * leave it out to prove that a value was kept.
 */
#include "solution/folder.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "solution/eula.hpp"
#include "solution/icon.hpp"

namespace zandrel::solution {
namespace {

namespace fs = std::filesystem;

class AddonFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, and the counter separates the tests
    // within one process.
    dir_ = fs::temp_directory_path() /
           ("zandrel-folder-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
    // Drops what earlier code in this process may have cached for another folder.
    Reset();
  }
  void TearDown() override {
    // The working directory is restored first, so that the folder being removed is no longer in
    // use.
    fs::current_path(previous_);
    Reset();
    fs::remove_all(dir_);
  }
  static void Reset() {
    detail::ResetFolderCache();
    detail::ResetEulaCache();
    detail::ResetIconCache();
  }
  // Replaces an existing file. The temporary stream closes at the end of the statement, so the
  // text is on disk before the next call reads it.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Returns "no error" when nothing is thrown, so a missing exception shows up as a text mismatch.
  static std::string ErrorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  fs::path dir_;
  fs::path previous_;
};

// First only "bin" has a manifest, so the search falls through to the executable's folder; once
// "cwd" has one too, it wins.
TEST_F(AddonFolderTest, WorkingFolderWinsOverExecutableFolder) {
  fs::create_directories(dir_ / "cwd");
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "manifest.yaml") << "name: x\n";
  std::string exe = (dir_ / "bin" / "zandrel").string();
  EXPECT_EQ(detail::FindSolutionFolder((dir_ / "cwd").string(), exe), (dir_ / "bin").string());
  std::ofstream(dir_ / "cwd" / "manifest.yaml") << "name: y\n";
  EXPECT_EQ(detail::FindSolutionFolder((dir_ / "cwd").string(), exe), (dir_ / "cwd").string());
  EXPECT_EQ(detail::FindSolutionFolder(std::nullopt, exe), (dir_ / "bin").string());
  EXPECT_EQ(detail::FindSolutionFolder(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(AddonFolderTest, FolderNamedManifestDoesNotCount) {
  fs::create_directory(dir_ / "manifest.yaml");
  EXPECT_EQ(ErrorOf([] { GetSolutionFolder(); }),
            "current or provided folder is not a solutions folder");
  // Nothing is kept after a failure: a later call searches again.
  fs::remove(dir_ / "manifest.yaml");
  Write("manifest.yaml", "name: x\n");
  EXPECT_EQ(GetSolutionFolder(), dir_.string());
}

TEST_F(AddonFolderTest, Eula) {
  Write("manifest.yaml", "name: x\n");
  // With neither file there, the path falls back to the lower-case name, which the error then
  // shows. The failure is not cached, so the next call reads the new file.
  EXPECT_THAT(ErrorOf([] { GetLocalEULA(); }), ::testing::HasSubstr("eula.txt"));
  Write("eula.txt", "lower");
  EXPECT_EQ(GetLocalEULA(), "lower");
  Reset();
  // Both spellings now exist, and the upper-case one is preferred even though it is empty.
  Write("EULA.txt", "");
  EXPECT_EQ(GetLocalEULA(), "");  // empty, and kept
  Write("EULA.txt", "changed");
  EXPECT_EQ(GetLocalEULA(), "");
}

TEST_F(AddonFolderTest, IconByNameOrder) {
  Write("manifest.yaml", "name: x\n");
  EXPECT_EQ(GetLocalIcon(), "");  // no icon is valid, and kept
  Write("icon.svg", "<svg/>");
  EXPECT_EQ(GetLocalIcon(), "");
  Reset();
  // icon.svg is still there, so this also checks that icon.png is chosen ahead of it. The single
  // byte 0x89 encodes to "iQ==".
  Write("icon.png", "\x89");
  EXPECT_EQ(GetLocalIcon(), "data:image/png;base64, iQ==");
}

TEST_F(AddonFolderTest, IconFormats) {
  Write("manifest.yaml", "name: x\n");
  struct Case {
    std::string file;
    std::string result;
  };
  // The file name may vary in case but the extension may not: "ICON.ico" is accepted, ".JPG" is
  // refused. A file without extension leaves two spaces in the message. The content "a" encodes to
  // "YQ==".
  const std::vector<Case> cases = {
      {"icon.jpeg", "data:image/jpeg;base64, YQ=="},
      {"ICON.ico", "data:image/x-icon;base64, YQ=="},
      {"Icon.JPG", "solution icon format .JPG is not supported"},
      {"icon", "solution icon format  is not supported"},
      {"icon.gif", "solution icon format .gif is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this, the result of an earlier successful row would be returned again.
    Reset();
    Write(c.file, "a");
    std::string got;
    // Result and error text land in the same variable, so one table column covers both outcomes.
    try {
      got = GetLocalIcon();
    } catch (const std::exception& e) {
      got = e.what();
      // A plain error: nothing of the program's call stack goes with it.
      EXPECT_EQ(dynamic_cast<const errors::Error*>(&e), nullptr);
    }
    EXPECT_EQ(got, c.result);
    // Leaves the next row with its own icon file alone.
    fs::remove(dir_ / c.file);
  }
  // A failure keeps nothing: a fixed folder succeeds on the next call.
  Reset();
  Write("icon.txt", "a");
  EXPECT_THROW(GetLocalIcon(), std::exception);
  fs::remove(dir_ / "icon.txt");
  EXPECT_EQ(GetLocalIcon(), "");
}

}  // namespace
}  // namespace zandrel::solution
