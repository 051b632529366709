/*
 * Checks how logging options become a logging configuration, how configuration keys become
 * environment variable names, and how an execution context is read from the registry. The first
 * two work on local objects; the last changes the process-wide registry and resets it before and
 * after its steps.
 */
#include "cmd/options.hpp"

#include <gtest/gtest.h>

#include "cmd/execution_context.hpp"
#include "config/registry.hpp"

namespace zandrel::cmd {
namespace {

using logging::LogFormat;
using logging::LogLevel;

// The first part varies level and format with no files named; the second checks which files become
// hooks and in what order.
TEST(LoggingOptions, BuildsTheConfiguration) {
  struct Case {
    bool debug, trace;
    std::string format;
    LogLevel level;
    LogFormat expected_format;
  };
  const std::vector<Case> cases = {
      {false, false, "", LogLevel::kInfo, LogFormat::kText},
      {true, false, "json", LogLevel::kDebug, LogFormat::kJson},
      {true, true, "JSON", LogLevel::kTrace, LogFormat::kText},
      {false, true, "text", LogLevel::kTrace, LogFormat::kText},
  };
  // The "JSON" row expects text because the format is compared case-sensitively, and the row with
  // both switches set expects trace to win.
  for (const auto& c : cases) {
    LoggingOptions o;
    o.debug = c.debug;
    o.trace = c.trace;
    o.log_format = c.format;
    logging::Configuration config = o.Build();
    EXPECT_EQ(config.level, c.level);
    EXPECT_EQ(config.format, c.expected_format);
    EXPECT_TRUE(config.disable_timestamp);
    EXPECT_TRUE(config.hooks.empty());
  }
  LoggingOptions files;
  files.debug = true;
  files.silent = true;
  files.log_file = "all.log";
  files.error_log_file = "errors.log";
  files.debug_log_file = "debug.log";
  logging::Configuration config = files.Build();
  EXPECT_TRUE(config.silent);
  // The assertion stops the test here when the count is wrong, since indexing the hooks below
  // would then be out of range.
  ASSERT_EQ(config.hooks.size(), 3u);
  EXPECT_EQ(config.hooks[0].file, "all.log");
  // With debug set, the general log file takes the debug level from the overall configuration
  // rather than a fixed one.
  EXPECT_EQ(config.hooks[0].level, LogLevel::kDebug);
  EXPECT_EQ(config.hooks[1].file, "debug.log");
  EXPECT_EQ(config.hooks[1].level, LogLevel::kDebug);
  EXPECT_EQ(config.hooks[2].file, "errors.log");
  EXPECT_EQ(config.hooks[2].level, LogLevel::kError);
  EXPECT_EQ(config.hooks[2].max_size, 0);
}

TEST(EnvReplacer, DashesBecomeUnderscores) {
  config::Registry r;
  r.SetEnvPrefix("ZANDREL");
  r.SetEnvKeyReplacer(EnvInputReplacements());
  EXPECT_EQ(r.EnvVarName("debug-log-file"), "ZANDREL_DEBUG_LOG_FILE");
}

TEST(ExecutionContext, ReadsOnlyObjects) {
  config::Default().Reset();
  ExecutionContext ctx;
  ctx.BindExecutionContext();
  EXPECT_EQ(ctx.owner, "");

  // A context that is text rather than an object is ignored without an error.
  config::Set("context", "a text from the environment");
  EXPECT_NO_THROW(ctx.BindExecutionContext());
  EXPECT_EQ(ctx.owner, "");

  config::Set("context",
              json::Json{{"owner", "o"}, {"invocationId", "i"}, {"taskId", "t"}, {"x", 1}});
  ctx.BindExecutionContext();
  EXPECT_EQ(ctx.owner, "o");
  EXPECT_EQ(ctx.invocation_id, "i");
  EXPECT_EQ(ctx.task_id, "t");

  // Inside an object the types do matter: a number as taskId is an error and is not converted to
  // text.
  config::Set("context", json::Json{{"taskId", 5}});
  EXPECT_THROW(ctx.BindExecutionContext(), errors::ZandrelError);
  config::Default().Reset();
}

}  // namespace
}  // namespace zandrel::cmd
