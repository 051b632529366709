/*
 * Runs the options against string streams and compares the whole output, so a changed label, order
 * or line ending fails.
 */
#include "cmd/version/version.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "global/global.hpp"

namespace zandrel::cmd::version {
namespace {

TEST(Version, PrintsFiveLinesAndReleaseNotesWhenVerbose) {
  std::ostringstream out;
  Options{}.Run(out);
  std::string expected = "SDK: HEAD\nRuntime: " + global::RuntimeVersion() +
                         "\nSolution Schema: 1.0.0\nInstance Schema: 1.0.0\nEnvironment: "
                         "Development\n";
  EXPECT_EQ(out.str(), expected);
  std::ostringstream verbose;
  Options{true}.Run(verbose);
  // Release notes are expected to be empty here, leaving just their newline.
  EXPECT_EQ(verbose.str(), expected + "\n");
}

}  // namespace
}  // namespace zandrel::cmd::version
