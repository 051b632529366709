/*
 * Runs the pre-flight check of trigger executables on real files in a temporary add-on folder. The
 * fixture makes that folder the working directory and installs an attribute lister that can fake a
 * quarantine mark, so no real attribute has to be written. Tests create executables, build a
 * manifest whose triggers name them, and compare the full error text. Working directory, lister
 * and folder cache belong to the whole process, so SetUp and TearDown must change and put back the
 * same set.
 */
#include "action/validate.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/xattr.hpp"
#include "solution/folder.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::action {
namespace {

namespace fs = std::filesystem;

// An add-on folder as the working directory, with an attribute lister that reports a
// quarantine mark on the files named in `quarantined` and counts its calls.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("manifest.yaml", "name: demo\n");
    previous_dir_ = fs::current_path();
    fs::current_path(tmp_.path());
    // Must follow the change of directory: a folder remembered from an earlier test would
    // otherwise answer for this one.
    solution::detail::ResetFolderCache();
    // The lister captures this fixture, so it must not stay installed after the fixture is gone;
    // TearDown puts the previous one back.
    previous_lister_ = platform::SetAttributeLister([this](const std::string& path) {
      ++listed_[path];
      std::vector<std::string> names = {"user.other"};
      if (quarantined_.count(path) != 0) names.push_back("com.apple.quarantine");
      return names;
    });
  }
  void TearDown() override {
    platform::SetAttributeLister(previous_lister_);
    // Leaves the temporary folder while it still exists, as tmp_ is destroyed only after TearDown.
    fs::current_path(previous_dir_);
    solution::detail::ResetFolderCache();
  }

  // Creates the action's "linux" file and returns its canonical path. The lister gets paths with
  // links resolved, so keys in `listed_` and `quarantined_` match only in this form.
  std::string Executable(const std::string& action, fs::perms mode = fs::perms(0755)) {
    std::string path = tmp_.Write(action + "/linux", "#!/bin/sh\nexit 0\n");
    fs::permissions(path, mode);
    return fs::canonical(path).string();
  }

  // Global triggers come first, then those of one element, "db", which is added even when it has
  // no triggers. The order matters to tests that compare combined texts.
  static solution::Manifest ManifestOf(std::vector<std::string> global,
                                       std::vector<std::string> element = {}) {
    solution::Manifest manifest;
    for (auto& a : global) manifest.triggers.push_back({"PreCreate", a, 0});
    solution::Element e;
    e.name = "db";
    for (auto& a : element) e.triggers.push_back({"PostCreate", a, 0});
    manifest.elements.push_back(e);
    return manifest;
  }

  utils::testing::TempDir tmp_;
  fs::path previous_dir_;
  platform::AttributeLister previous_lister_;
  std::set<std::string> quarantined_;
  std::map<std::string, int> listed_;
};

TEST_F(ValidateTest, SoundExecutablesPass) {
  std::string setup = Executable("setup");
  std::string check = Executable("check");
  EXPECT_FALSE(ValidateTriggers(ManifestOf({"Setup", "setup"}, {"check", "SETUP"})));
  // One action named by several triggers (in any letter case) is checked once.
  EXPECT_EQ(listed_, (std::map<std::string, int>{{setup, 1}, {check, 1}}));
}

TEST_F(ValidateTest, EachFailureOnItsOwn) {
  std::string dir = fs::canonical(tmp_.path()).string();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
  };
  std::vector<Case> cases = {
      {"missing", [] {},
       "exec: \"" + dir + "/a/linux\": stat " + dir + "/a/linux: No such file or directory"},
      {"folder", [&] { tmp_.Mkdir("a/linux"); }, "exec: \"" + dir + "/a/linux\": is a directory"},
      // Refused for every user, root included: no execute bit at all.
      {"not executable", [&] { Executable("a", fs::perms(0644)); },
       "exec: \"" + dir + "/a/linux\": Permission denied"},
      {"quarantined", [&] { quarantined_.insert(Executable("a")); },
       "darwin executable is quarantined, run 'xattr -d \"com.apple.quarantine\" " + dir +
           "/a/linux' to unblock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder. `quarantined_` is not cleared, so the quarantine case
    // stands last: a later case with the same path would still be marked.
    fs::remove_all(tmp_ / "a");
    c.prepare();
    auto err = ValidateTriggers(ManifestOf({"a"}));
    ASSERT_TRUE(err);
    // ValidateTriggers puts even a single failure in the brackets of a combined error, while
    // ValidateSingle returns the bare text.
    EXPECT_EQ(err->Text(), "[" + c.want + "]");
    auto single = ValidateSingle(dir + "/a");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->Text(), c.want);
  }
}

TEST_F(ValidateTest, FailuresAreCombinedWithRefusedNames) {
  std::string dir = fs::canonical(tmp_.path()).string();
  Executable("good");
  // The refused name is third in the manifest but first in the text, ahead of the missing files
  // "gone" and "lost". The sound action "good" adds nothing.
  auto err = ValidateTriggers(ManifestOf({"good", "gone"}, {"../x", "lost"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "[invalid element folder name '../x' exec: \"" + dir + "/gone/linux\": stat " + dir +
                "/gone/linux: No such file or directory exec: \"" + dir + "/lost/linux\": stat " +
                dir + "/lost/linux: No such file or directory]");
}

TEST_F(ValidateTest, OperationActionsAreNotChecked) {
  solution::Manifest manifest = ManifestOf({});
  // This action has no folder on disk, so checking operations as well would produce an error here.
  manifest.operations.push_back({"backup", "", "Backup", {}, "missing-op", 0});
  EXPECT_FALSE(ValidateTriggers(manifest));
}

TEST_F(ValidateTest, NoAddonFolderFailsAtOnce) {
  fs::remove(tmp_ / "manifest.yaml");
  // SetUp's cache reset came while the manifest was still there; this one makes the lookup see
  // that it has gone.
  solution::detail::ResetFolderCache();
  auto err = ValidateTriggers(ManifestOf({"a", "b"}));
  ASSERT_TRUE(err);
  // Two triggers yield one text without brackets, as the failed folder lookup ends the check
  // before an executable is looked at.
  EXPECT_EQ(err->Text(), "current or provided folder is not a solutions folder");
}

TEST(AttributeListerTest, SystemListerReadsAFile) {
  utils::testing::TempDir tmp;
  std::string file = tmp.Write("f", "x");
  // Calls the system lister directly, outside the fixture, so no replaced lister is involved.
  EXPECT_NO_THROW(platform::SystemAttributeLister(file));
  EXPECT_THROW(platform::SystemAttributeLister(tmp / "missing"), std::exception);
}

}  // namespace
}  // namespace zandrel::action
