/*
 * Builds an argument array from strings the test owns, scrubs it and compares all arguments,
 * changed and unchanged.
 */
#include "platform/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::platform {
namespace {

TEST(ScrubOptionValues, OverwritesTheValuesOfSecretOptionsInPlace) {
  std::vector<std::string> args = {"zandrel",          "create",
                                   "instance",         "--password",
                                   "pw-1234",          "--encryption-key=k-0815",
                                   "--name",           "prod",
                                   "--password=",      "--input-secret",
                                   "--input-secret=s", "--",
                                   "--password",       "after-the-end"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not be resized from here on.
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array with null as main's does; the count passed below leaves it out.
  argv.push_back(nullptr);
  KeepArguments(static_cast<int>(args.size()), argv.data());
  ScrubOptionValues([](std::string_view name) {
    return name == "password" || name == "encryption-key" || name == "input-secret";
  });
  std::vector<std::string> seen(argv.begin(), argv.end() - 1);
  // "--password=" has an empty value, so nothing is overwritten and the next argument is not taken
  // instead. The bare "--input-secret" consumes "--input-secret=s" whole, hence 16 x's.
  EXPECT_EQ(seen, (std::vector<std::string>{"zandrel", "create", "instance", "--password",
                                            "xxxxxxx", "--encryption-key=xxxxxx", "--name", "prod",
                                            "--password=", "--input-secret", "xxxxxxxxxxxxxxxx",
                                            "--", "--password", "after-the-end"}));
}

}  // namespace
}  // namespace zandrel::platform
