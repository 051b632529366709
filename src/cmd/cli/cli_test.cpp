/*
 * Checks three helpers of the root command: taking an option's value from the raw process
 * arguments, putting the configured operation's words in front of them, and listing the command
 * paths that skip acceptance. The operation test changes the shared default registry, so it resets
 * it before and after.
 */
#include "cmd/cli/cli.hpp"

#include <gtest/gtest.h>

#include "config/registry.hpp"

namespace zandrel::cmd::cli {
namespace {

TEST(Cli, GetOsArgTakesTheValueOfTheFirstOccurrenceInEitherForm) {
  // The trailing "--source-file" has nothing after it, so its value is expected to be empty.
  const std::vector<std::string> args = {"zandrel", "--source", "json", "--source-json",
                                         "{}",      "--source", "yaml", "--source-file"};
  EXPECT_EQ(detail::GetOsArg(args, "source"), "json");
  EXPECT_EQ(detail::GetOsArg(args, "source-json"), "{}");
  EXPECT_EQ(detail::GetOsArg(args, "source-file"), "");
  EXPECT_EQ(detail::GetOsArg(args, "source-yaml"), "");
  EXPECT_EQ(detail::GetOsArg({"zandrel", "--source=json"}, "source"), "json");
  EXPECT_EQ(detail::GetOsArg({"zandrel", "--source-json={\"a\":\"=\"}", "--source-json", "x"},
                             "source-json"),
            "{\"a\":\"=\"}");
  // An empty value after "=" still counts as the first occurrence, so the later "x" must not win.
  EXPECT_EQ(detail::GetOsArg({"zandrel", "--source-json=", "--source-json", "x"}, "source-json"),
            "");
  // Another option that begins with the name is not the option.
  EXPECT_EQ(detail::GetOsArg({"zandrel", "--source-json={}"}, "source"), "");
}

TEST(Cli, OperationWordsGoInFrontOfTheArguments) {
  config::Default().Reset();
  EXPECT_EQ(detail::BuildCommandArgs({"zandrel", "a", "b"}), (Args{"a", "b"}));
  EXPECT_EQ(detail::BuildCommandArgs({"zandrel"}), (Args{}));
  config::Set("operation", "create instance");
  EXPECT_EQ(detail::BuildCommandArgs({"zandrel", "--accept"}),
            (Args{"create", "instance", "--accept"}));
  // Two blanks in a row are not merged: the split yields an empty word between them.
  config::Set("operation", "create  instance");
  EXPECT_EQ(detail::BuildCommandArgs({"zandrel"}), (Args{"create", "", "instance"}));
  config::Default().Reset();
}

TEST(Cli, AcceptanceIsSkippedOnlyForRootAndVersion) {
  EXPECT_EQ(SkipAcceptanceOfTerms(), (std::vector<std::string>{"/zandrel", "/zandrel/version"}));
}

}  // namespace
}  // namespace zandrel::cmd::cli
