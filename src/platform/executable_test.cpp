/*
 * Checks path resolution on a table of program words, start directories and PATH values against a
 * real script and a link to it, then checks that the running test program finds itself.
 */
#include "platform/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zandrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(Executable, ResolvesTheProgramWordWithoutFollowingLinks) {
  // The process id keeps test programs running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("zandrel-exe-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  fs::path tool = dir / "bin" / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  // The PATH search accepts only regular files that may be executed, so the script needs this
  // permission.
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_symlink(tool, dir / "link");
  std::string d = dir.string();

  struct Case {
    std::string argv0, start_dir, path_env;
    std::optional<std::string> expected;
  };
  // Words with a slash are not checked for existence, so "/abs/zandrel" resolves. "/nowhere::"
  // holds two empty entries, which stand for the start directory.
  const std::vector<Case> cases = {
      {"/abs/zandrel", "/start", "", "/abs/zandrel"},
      {"./bin/tool", d, "", d + "/bin/tool"},
      {"bin/tool", d, "", d + "/bin/tool"},
      {"../x/zandrel", "/start", "", "/start/../x/zandrel"},
      {d + "/link", "/", "", d + "/link"},
      {"tool", "/", "/nowhere:" + d + "/bin", d + "/bin/tool"},
      {"tool", d, "bin", d + "/bin/tool"},
      {"link", d, "/nowhere::", d + "/link"},
      {"missing", d, d + "/bin", std::nullopt},
      {"", d, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 + " in " + c.start_dir + " with PATH " + c.path_env);
    EXPECT_EQ(detail::ResolveExecutable(c.argv0, c.start_dir, c.path_env), c.expected);
  }
  fs::remove_all(dir);
}

TEST(Executable, TheRunningTestProgramIsFound) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value());
  // Compares the files, not the path texts, which differ after a start through a link.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
  ASSERT_TRUE(StartDirectory().has_value());
}

}  // namespace
}  // namespace zandrel::platform
