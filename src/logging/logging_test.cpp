/*
 * Drives the logger through its public calls and checks what arrives on the console streams and in
 * the log files. The fixture gives each test a temporary folder and two string streams; Install
 * puts a configuration with those streams in force, the test logs, and the captured text is
 * compared, mostly byte by byte. Since the configuration is process-wide, TearDown puts the
 * default back. Backend is also tested alone with stub formatters and writers, and the tables for
 * ParseLevel and CapitalizeError need no fixture.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/backend.hpp"
#include "utils/background.hpp"

namespace zandrel::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that does not exist reads as empty text, so a test that needs to tell the two apart must
// check for existence itself.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zandrel-logging-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string and holds
    // the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Runs first so that the process-wide logger lets go of the fixture's streams, which are
    // destroyed after this, and of the outputs in the folder about to be removed.
    Configure(Configuration{});
    fs::remove_all(dir_);
  }

  // Installs `c` with the console captured.
  void Install(Configuration c) {
    // Clearing both streams lets a test install again inside a loop and see only the records of
    // that round.
    out_.str("");
    err_.str("");
    c.out = &out_;
    c.err = &err_;
    Configure(c);
  }
  void Install(LogLevel level) {
    Configuration c;
    c.level = level;
    Install(c);
  }

  std::ostringstream out_;
  std::ostringstream err_;
  fs::path dir_;
};

// Sends the message through the call a user of that level would make. Error goes through an
// exception, so its text is capitalised when longer than two bytes; panic text is not. The
// PanicError is swallowed so that loops over all levels can go on.
void WriteAt(LogLevel level, const std::string& message) {
  switch (level) {
    case LogLevel::kPanic:
      try {
        Get().Panic(message);
      } catch (const PanicError&) {
      }
      break;
    case LogLevel::kError:
      Error(std::runtime_error(message));
      break;
    case LogLevel::kWarn:
      Warn(message);
      break;
    case LogLevel::kInfo:
      Info(message);
      break;
    case LogLevel::kDebug:
      Debug(message);
      break;
    case LogLevel::kTrace:
      Trace(message);
      break;
  }
}

TEST_F(LoggingTest, ConsoleRoutingByLevel) {
  enum Where { kNowhere, kOut, kErr };
  struct Case {
    LogLevel configured;
    LogLevel record;
    Where where;
  };
  // Panic and error go to standard error at each configured level listed. Debug and trace appear
  // only when the configured level reaches them.
  const std::vector<Case> cases = {
      {LogLevel::kInfo, LogLevel::kPanic, kErr},
      {LogLevel::kInfo, LogLevel::kError, kErr},
      {LogLevel::kInfo, LogLevel::kWarn, kOut},
      {LogLevel::kInfo, LogLevel::kInfo, kOut},
      {LogLevel::kInfo, LogLevel::kDebug, kNowhere},
      {LogLevel::kInfo, LogLevel::kTrace, kNowhere},
      {LogLevel::kDebug, LogLevel::kError, kErr},
      {LogLevel::kDebug, LogLevel::kInfo, kOut},
      {LogLevel::kDebug, LogLevel::kDebug, kOut},
      {LogLevel::kDebug, LogLevel::kTrace, kNowhere},
      {LogLevel::kTrace, LogLevel::kDebug, kOut},
      {LogLevel::kTrace, LogLevel::kTrace, kOut},
      {LogLevel::kTrace, LogLevel::kPanic, kErr},
      // The console outputs take info and warn whatever the configured level.
      {LogLevel::kError, LogLevel::kInfo, kOut},
      {LogLevel::kError, LogLevel::kDebug, kNowhere},
  };
  for (const auto& c : cases) {
    Install(c.configured);
    WriteAt(c.record, "record");
    std::string where = "level " + std::to_string(static_cast<int>(c.configured)) + " record " +
                        std::to_string(static_cast<int>(c.record));
    // Each stream is compared with its own expectation, so a record on both streams fails, and
    // kNowhere requires both to be without it.
    EXPECT_EQ(out_.str().find("record") != std::string::npos, c.where == kOut) << where;
    // Both spellings are accepted because an error record arrives as "Record" and a panic record
    // as "record".
    EXPECT_EQ(err_.str().find("Record") != std::string::npos ||
                  err_.str().find("record") != std::string::npos,
              c.where == kErr)
        << where;
  }
}

TEST_F(LoggingTest, ConsoleRecordsAreColouredAndLineByLine) {
  Install(LogLevel::kInfo);
  WithFields({{"org", "acme"}}).Infof("{} of {}", 1, 2);
  Error(errors::New("it failed"));
  // "1 of 2" has 6 characters, so 38 blanks fill the width of 44; two separating blanks precede
  // the field.
  EXPECT_EQ(out_.str(),
            "\x1b[36mINFO   \x1b[0m 1 of 2" + std::string(38, ' ') + "  \x1b[36morg\x1b[0m=acme\n");
  // The text was created as "it failed" and arrives capitalised; 9 characters and 35 blanks make
  // 44.
  EXPECT_EQ(err_.str(), "\x1b[31mERROR  \x1b[0m It failed" + std::string(35, ' ') + " \n");
  // A level the back end does not know goes where info goes.
  out_.str("");
  // Write is called directly because Logger::Log would drop a level above trace.
  Get().Write(static_cast<LogLevel>(9), "odd");
  EXPECT_EQ(out_.str(), "\x1b[36mINFO   \x1b[0m odd" + std::string(41, ' ') + " \n");
}

// The default console is the process's standard output, coloured although it is a pipe.
TEST_F(LoggingTest, StandardOutputIsColouredWhenItIsAPipe) {
  // Install is not used here: the streams must stay null to select the real standard output.
  Configure(Configuration{});
  // Text buffered earlier must leave before descriptor 1 is redirected, or it would end up in the
  // pipe and spoil the comparison.
  std::cout.flush();
  std::fflush(stdout);
  // Keeps the real standard output so that it can be put back after the record.
  int saved = ::dup(1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::dup2(pipe_fds[1], 1);
  ::close(pipe_fds[1]);
  Info("piped");
  // Flushed while descriptor 1 still is the pipe; later the text would go to the restored output.
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string got;
  char buf[256];
  // Reads until end of file, which comes only because restoring descriptor 1 closed the last write
  // end of the pipe. With a write end still open, the final read would block.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  EXPECT_EQ(got, "\x1b[36mINFO   \x1b[0m piped" + std::string(39, ' ') + " \n");
}

TEST_F(LoggingTest, OptionsGiveTheConfiguration) {
  struct Case {
    OptionValues options;
    LogLevel level;
    LogFormat format;
  };
  // Only the exact word "json" selects JSON, so "JSON" and "yaml" both fall back to text, and
  // trace wins when debug is set as well.
  const std::vector<Case> cases = {
      {{}, LogLevel::kInfo, LogFormat::kText},
      {{.debug = true}, LogLevel::kDebug, LogFormat::kText},
      {{.trace = true}, LogLevel::kTrace, LogFormat::kText},
      {{.debug = true, .trace = true}, LogLevel::kTrace, LogFormat::kText},
      {{.log_format = "json"}, LogLevel::kInfo, LogFormat::kJson},
      {{.log_format = "JSON"}, LogLevel::kInfo, LogFormat::kText},
      {{.log_format = "yaml"}, LogLevel::kInfo, LogFormat::kText},
  };
  for (const auto& c : cases) {
    auto got = ConfigurationFromOptions(c.options);
    EXPECT_EQ(got.level, c.level) << c.options.log_format;
    EXPECT_EQ(got.format, c.format) << c.options.log_format;
    EXPECT_TRUE(got.disable_timestamp);
    EXPECT_TRUE(got.hooks.empty());
  }

  auto files = ConfigurationFromOptions({.debug = true,
                                         .silent = true,
                                         .log_file = "all.log",
                                         .debug_log_file = "debug.log",
                                         .error_log_file = "error.log"});
  EXPECT_TRUE(files.silent);
  ASSERT_EQ(files.hooks.size(), 3u);
  // The order is that of the options log, debug, error. "all.log" is at debug because the general
  // log file follows the configured level, which .debug raised.
  const std::vector<std::pair<std::string, LogLevel>> want = {{"all.log", LogLevel::kDebug},
                                                              {"debug.log", LogLevel::kDebug},
                                                              {"error.log", LogLevel::kError}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files.hooks[i].file, want[i].first);
    EXPECT_EQ(files.hooks[i].level, want[i].second);
    // Zero limits mean that the options leave size, age and number of copies to the writer.
    EXPECT_EQ(files.hooks[i].max_size, 0);
    EXPECT_EQ(files.hooks[i].max_backups, 0);
    EXPECT_EQ(files.hooks[i].max_age, 0);
    EXPECT_FALSE(files.hooks[i].compress);
  }
  // Options without a file name add no entry, so the error file comes first here instead of third.
  auto only_error = ConfigurationFromOptions({.error_log_file = "e.log"});
  ASSERT_EQ(only_error.hooks.size(), 1u);
  EXPECT_EQ(only_error.hooks[0].file, "e.log");
}

TEST_F(LoggingTest, LogFilesTakeTheirLevelsWithoutColours) {
  auto all = dir_ / "all.log";
  auto debug = dir_ / "debug.log";
  auto error = dir_ / "error.log";
  // Trace is configured so that the three files differ in what they take: the first everything,
  // the second up to debug, the third only panic and error.
  Install(ConfigurationFromOptions({.trace = true,
                                    .log_file = all.string(),
                                    .debug_log_file = debug.string(),
                                    .error_log_file = error.string()}));
  for (auto level : {LogLevel::kPanic, LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo,
                     LogLevel::kDebug, LogLevel::kTrace}) {
    // A message of one byte is below the length at which error texts are capitalised, so the lines
    // differ only in their level.
    WriteAt(level, "r");
  }
  EXPECT_EQ(Read(all),
            "level=panic msg=r\nlevel=error msg=r\nlevel=warning msg=r\nlevel=info msg=r\n"
            "level=debug msg=r\nlevel=trace msg=r\n");
  EXPECT_EQ(Read(debug),
            "level=panic msg=r\nlevel=error msg=r\nlevel=warning msg=r\nlevel=info msg=r\n"
            "level=debug msg=r\n");
  EXPECT_EQ(Read(error), "level=panic msg=r\nlevel=error msg=r\n");
  // The console receives the same records in colour, which shows that each output has its own
  // formatter.
  EXPECT_THAT(out_.str(), HasSubstr("\x1b[37mTRACE"));
}

TEST_F(LoggingTest, SilentWritesOnlyTheFile) {
  auto file = dir_ / "run.log";
  Install(ConfigurationFromOptions({.silent = true, .log_file = file.string()}));
  Info("working");
  Error(errors::New("broken"));
  // Must be missing from the file as well, because the log file takes the configured level, here
  // info.
  Debug("hidden");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Read(file), "level=info msg=working\nlevel=error msg=Broken\n");
}

TEST_F(LoggingTest, JsonRecordsOnEveryOutput) {
  auto file = dir_ / "run.json";
  Install(ConfigurationFromOptions({.log_format = "json", .log_file = file.string()}));
  // The field "id" sorts before "level" and "msg", so it opens the object.
  WithFields({{"id", 7}}).Warn("careful");
  EXPECT_EQ(out_.str(), "{\"id\":7,\"level\":\"warning\",\"msg\":\"careful\"}\n");
  EXPECT_EQ(Read(file), "{\"id\":7,\"level\":\"warning\",\"msg\":\"careful\"}\n");
  // The free functions must report the installed configuration; the level was not asked for and
  // stays at info.
  EXPECT_EQ(Format(), LogFormat::kJson);
  EXPECT_EQ(Level(), LogLevel::kInfo);
}

TEST(ParseLevelTest, Table) {
  // "fatal" is no known level, and " debug" fails because of its leading blank; both give info.
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"panic", LogLevel::kPanic},  {"ERROR", LogLevel::kError}, {"warn", LogLevel::kWarn},
      {"Warning", LogLevel::kWarn}, {"info", LogLevel::kInfo},   {"debug", LogLevel::kDebug},
      {"TRACE", LogLevel::kTrace},  {"fatal", LogLevel::kInfo},  {"", LogLevel::kInfo},
      {" debug", LogLevel::kInfo},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;
}

TEST(CapitalizeErrorTest, Table) {
  // Three bytes is the shortest text that changes. Texts starting with a digit, a quote or a
  // non-ASCII letter stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "a"},
      {"ab", "ab"},  // two bytes or less: unchanged
      {"abc", "Abc"},
      {"you must accept the EULA", "You must accept the EULA"},
      {"HTTP request failed", "HTTP request failed"},
      {"eTag mismatch", "eTag mismatch"},  // second character upper case
      {"Already", "Already"},
      {"1st try", "1st try"},
      {"'x' missing", "'x' missing"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // not a letter this rule changes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CapitalizeError(in), want) << in;
}

// Deeper frames of its own so the printed stack has lines of this file.
[[gnu::noinline]] errors::ZandrelError MakeFailure() { return errors::New("connect failed"); }

TEST_F(LoggingTest, ErrorIsVerboseAtDebugAndTraceOnly) {
  // Made once, before any configuration is installed, and printed under three levels, so the form
  // is chosen when the error is logged and not when it is created.
  auto failure = errors::Wrapf(MakeFailure(), "login");
  Install(LogLevel::kInfo);
  Error(failure);
  // The plain form joins both messages on one line: "Login: connect failed" has 21 characters, and
  // 23 blanks follow.
  EXPECT_EQ(err_.str(),
            "\x1b[31mERROR  \x1b[0m Login: connect failed" + std::string(23, ' ') + " \n");
  for (auto level : {LogLevel::kDebug, LogLevel::kTrace}) {
    Install(level);
    Error(failure);
    std::string text = err_.str();
    // The verbose form gives each message its own line, and only the first letter of the whole
    // text is capitalised, so "connect" stays lower case.
    EXPECT_THAT(text, HasSubstr("\x1b[31mERROR  \x1b[0m Login\nconnect failed\n"));
    EXPECT_THAT(text, HasSubstr("MakeFailure"));
    EXPECT_THAT(text, HasSubstr("\n\tzandrel/src/logging/logging_test.cpp:"));
    // Only a lower bound, since the number of stack frames depends on how the test is built and
    // run.
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 4);
  }
  // Errors of other kinds print their text, and a node prints as the error would.
  Install(LogLevel::kDebug);
  Error(std::runtime_error("plain failure"));
  Error(errors::NodePtr(failure.node()));
  // The runtime_error has no stack to show, so even at debug level its 13 characters are padded
  // with 31 blanks like any short message.
  EXPECT_THAT(err_.str(), HasSubstr("Plain failure" + std::string(31, ' ') + " \n"));
  EXPECT_THAT(err_.str(), HasSubstr("Login\nconnect failed\n"));
}

TEST_F(LoggingTest, ReplayedRecords) {
  struct Case {
    uint32_t level;
    std::string message;
    std::string out;
    std::string err;
  };
  // Texts with %s, %d or %v must come out unchanged, as a replayed message is not a format string.
  // Level 1 is capitalised ("disk" becomes "Disk") while level 0 keeps its lower-case start.
  const std::vector<Case> cases = {
      // A foreign panic is written at error level and ends nothing.
      {0, "agent crashed %s", "",
       "\x1b[31mERROR  \x1b[0m agent crashed %s" + std::string(28, ' ') + " \n"},
      {1, "disk 100%d full", "",
       "\x1b[31mERROR  \x1b[0m Disk 100%d full" + std::string(29, ' ') + " \n"},
      {2, "low space", "\x1b[33mWARNING\x1b[0m low space" + std::string(35, ' ') + " \n", ""},
      {3, "step %v done", "\x1b[36mINFO   \x1b[0m step %v done" + std::string(32, ' ') + " \n", ""},
      {4, "details", "\x1b[37mDEBUG  \x1b[0m details" + std::string(37, ' ') + " \n", ""},
      {5, "wire", "", ""},  // trace is not shown at debug level
      {6, "six", "", ""},
      {7, "seven", "", ""},
  };
  for (const auto& c : cases) {
    // Debug level separates the two ways a record disappears: 5 is a real level that the console
    // does not take here, while 6 and 7 are dropped by Logger::Log.
    Install(LogLevel::kDebug);
    EXPECT_NO_THROW(Get().Log(c.message, c.level));
    EXPECT_EQ(out_.str(), c.out) << c.level;
    EXPECT_EQ(err_.str(), c.err) << c.level;
  }
}

TEST_F(LoggingTest, PanicWritesThenThrows) {
  Install(LogLevel::kInfo);
  EXPECT_THROW(Get().Panicf("stop {}", "now"), PanicError);
  // The record must be there although the call threw, so it was written first. It also keeps its
  // small "s", as the capital letter is only for error records.
  EXPECT_EQ(err_.str(), "\x1b[31mPANIC  \x1b[0m stop now" + std::string(36, ' ') + " \n");
}

TEST_F(LoggingTest, MessagesConcatenateValues) {
  Install(LogLevel::kInfo);
  // A blank is added only between two neighbours that are both not text: in "a", 1, 2, "b" that is
  // the gap between 1 and 2.
  const std::vector<std::string> want = {"a1 2b", "1 2.5 true", "x: 3"};
  Info("a", 1, 2, "b");
  Info(1, 2.5, true);
  Info("x: ", 3);
  std::istringstream lines(out_.str());
  for (const auto& w : want) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // std::getline removes the line feed, so the expected line ends with the blank after the
    // padding. The subtraction requires each expected text to have at most 44 characters.
    EXPECT_EQ(line, "\x1b[36mINFO   \x1b[0m " + w + std::string(44 - w.size(), ' ') + " ");
  }
}

TEST_F(LoggingTest, WithFieldsReplacesOnlyInTheNewLogger) {
  Install(LogLevel::kInfo);
  auto base = WithFields({{"org", "a"}, {"step", 1}});
  // "org" is replaced and "step" is inherited; the base logger is compared as well to show that it
  // was left unchanged.
  auto derived = base.WithFields({{"org", "b"}});
  EXPECT_EQ(base.fields(), (Fields{{"org", "a"}, {"step", 1}}));
  EXPECT_EQ(derived.fields(), (Fields{{"org", "b"}, {"step", 1}}));
  // The process-wide logger gained no fields from the shorthand, which returns a new one.
  EXPECT_TRUE(Get().fields().empty());

  // A derived logger keeps the back end it was made with.
  std::ostringstream later;
  Configuration c;
  c.out = &later;
  c.err = &later;
  // Install would clear the captured output and reuse the same streams; here the new back end has
  // to write somewhere else so that the two can be told apart.
  Configure(c);
  derived.Info("m");
  EXPECT_THAT(out_.str(), HasSubstr("\x1b[36morg\x1b[0m=b \x1b[36mstep\x1b[0m=1\n"));
  EXPECT_EQ(later.str(), "");
}

TEST_F(LoggingTest, FailingLogFileIsReportedAndLoggingGoesOn) {
  auto good = dir_ / "good.log";
  Configuration c;
  // The failing output stands before the good one, which makes the stop visible. The console
  // output comes before both, so the record is still shown there.
  c.hooks = {FileHook{.file = dir_.string(), .level = LogLevel::kInfo},  // a folder: cannot open
             FileHook{.file = good.string(), .level = LogLevel::kInfo}};
  Install(c);
  EXPECT_NO_THROW(Info("first"));
  EXPECT_THAT(out_.str(), HasSubstr("first"));
  EXPECT_EQ(err_.str(), "Failed to fire hook: rotatingfile write log: open " + dir_.string() +
                            ": Is a directory\n");
  // The record went to no output after the failing one.
  EXPECT_FALSE(fs::exists(good));
}

TEST_F(LoggingTest, FailingConsoleStopsTheRecordButNotTheCommand) {
  auto file = dir_ / "run.log";
  // A stream without a buffer starts in a failed state, so the console write fails without
  // touching the real output.
  std::ostream broken(nullptr);
  Configuration c;
  c.out = &broken;
  c.err = &err_;
  c.hooks = {FileHook{.file = file.string(), .level = LogLevel::kInfo}};
  Configure(c);
  Info("lost");
  // Error records skip standard output, so this one never meets the broken stream and reaches both
  // standard error and the file.
  Error(errors::New("kept"));
  EXPECT_EQ(err_.str(),
            "Failed to fire hook: stdout write log: write stdout: stream is not writable\n"
            "\x1b[31mERROR  \x1b[0m Kept" +
                std::string(40, ' ') + " \n");
  // "lost" is missing because standard output comes before the file and its failure ended that
  // record.
  EXPECT_EQ(Read(file), "level=error msg=Kept\n");
}

class ThrowingFormatter : public Formatter {
 public:
  std::string Format(LogLevel, const Fields&, const std::string&) const override {
    throw errors::New("cannot format");
  }
};

// Keeps each record as a separate entry, which shows the number of writes too. The vector belongs
// to the test and must outlive the back end.
class Recorder : public Writer {
 public:
  explicit Recorder(std::vector<std::string>* records) : records_(records) {}
  void Write(std::string_view record) override { records_->emplace_back(record); }

 private:
  std::vector<std::string>* records_;
};

TEST(BackendTest, FormatterFailureStopsTheLaterOutputs) {
  std::vector<std::string> first;
  std::vector<std::string> last;
  // Filled by push_back because a Hook owns its formatter and writer through unique_ptr and cannot
  // be copied out of an initialiser list.
  std::vector<Hook> hooks;
  hooks.push_back(Hook{"first",
                       {LogLevel::kInfo},
                       std::make_unique<TextFormatter>(false),
                       std::make_unique<Recorder>(&first)});
  // Shares its vector with the output after it, so a record that got past the throwing formatter
  // through either of them would show up in `last`.
  hooks.push_back(Hook{"json",
                       {LogLevel::kInfo, LogLevel::kWarn},
                       std::make_unique<ThrowingFormatter>(),
                       std::make_unique<Recorder>(&last)});
  hooks.push_back(Hook{"last",
                       {LogLevel::kInfo, LogLevel::kError},
                       std::make_unique<TextFormatter>(false),
                       std::make_unique<Recorder>(&last)});
  std::ostringstream report;
  Backend backend(std::move(hooks), &report);
  // Info is taken by all three outputs: the first writes it, the second throws, the third is not
  // reached. The error record below is taken by the third alone and must still arrive.
  backend.Log(LogLevel::kInfo, {}, "a");
  backend.Log(LogLevel::kError, {}, "b");
  EXPECT_EQ(first, std::vector<std::string>{"level=info msg=a\n"});
  EXPECT_EQ(last, std::vector<std::string>{"level=error msg=b\n"});
  // The report names the output and the step, "format log" here, as against "write log" when a
  // writer fails.
  EXPECT_EQ(report.str(), "Failed to fire hook: json format log: cannot format\n");
}

TEST_F(LoggingTest, ConcurrentRecordsStayWholeLines) {
  auto file = dir_ / "threads.log";
  Configuration c;
  // Silent leaves the file as the only output, so the 400 records do not flood the console.
  c.silent = true;
  c.hooks = {FileHook{.file = file.string(), .level = LogLevel::kInfo}};
  Install(c);
  constexpr int kThreads = 4;
  constexpr int kRecords = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.push_back(utils::StartBackground([t] {
      // Each thread derives its own logger, but all of them share one back end and so one file.
      auto logger = WithFields({{"worker", t}});
      for (int i = 0; i < kRecords; ++i) logger.Infof("record {} {}", i, std::string(100, 'x'));
    }));
  }
  // The file may be read only after all threads have finished; otherwise records could be missing.
  for (auto& t : threads) t.join();
  std::istringstream lines(Read(file));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The expression has to match the whole line, so two records mixed into one line, or one torn
    // apart, fail here. The message contains blanks and is therefore quoted.
    EXPECT_THAT(line,
                ::testing::MatchesRegex("level=info msg=\"record [0-9]+ x{100}\" worker=[0-3]"));
  }
  // 4 threads with 100 records each make 400 lines, so a lost record is noticed even when the
  // remaining lines are well formed.
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace zandrel::logging
