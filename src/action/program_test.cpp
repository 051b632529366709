// Action runs with real child processes: the scripted test action stands in for an add-on's
// executable.
#include "action/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/machine.hpp"
#include "tests/support/action_script.hpp"
#include "utils/clock.hpp"
#include "utils/test_temp_dir.hpp"

extern char** environ;

namespace zandrel::action {
namespace {

namespace fs = std::filesystem;
using tests::support::ActionScript;
using tests::support::InstallScriptedAction;
using tests::support::ProcessAlive;
using tests::support::ReadPidFile;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every callback of a run as one line of text, in order.
struct Recorder {
  std::vector<std::string> events;

  void Attach(Program& program) {
    program.OnLog = [this](const std::string& msg, logging::LogLevel level,
                           const std::optional<logging::Fields>& fields) {
      std::string f = "none";
      if (fields) {
        json::Json object = json::Json::object();
        for (const auto& [k, v] : *fields) object[k] = v;
        f = object.dump();
      }
      events.push_back(fmt::format(
          "log {} {} {}", static_cast<int>(level),
          json::Json(msg).dump(-1, ' ', false, json::Json::error_handler_t::replace), f));
    };
    program.OnProperty = [this](const std::string& name, const json::Json& value, bool secure) {
      events.push_back(fmt::format("property {} {} {}", name, value.dump(), secure));
    };
    program.OnTask = [this](const std::string& operation, const json::Json& data) {
      events.push_back(fmt::format("task {} {}", operation, data.dump()));
    };
    program.OnTransactionLog = [this](const json::Json& data) {
      events.push_back(fmt::format("transaction {}", data.dump()));
    };
  }
};

class ActionRunTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return fs::path(tmp_.path()) / "action"; }

  std::optional<errors::ZandrelError> Run(const ActionScript& script, Recorder& recorder,
                                          int timeout = 1, const json::Json& context = {}) {
    InstallScriptedAction(Dir(), script);
    Program program(Dir().string());
    recorder.Attach(program);
    return program.Execute(context.is_null() ? json::Json::object() : context, timeout);
  }

  utils::testing::TempDir tmp_;
};

// --- Executable choice -------------------------------------------------------------------------

TEST(ExecutablePathTest, PrefersTheProcessorSpecificFile) {
  utils::testing::TempDir tmp;
  std::string arch = "linux-" + platform::ArchName();
  struct Case {
    const char* name;
    bool arch_file, arch_dir, plain;
    bool want_arch;
  };
  for (const Case& c :
       {Case{"both files", true, false, true, true}, Case{"only linux", false, false, true, false},
        Case{"arch name is a folder", false, true, true, false},
        Case{"nothing", false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp.Mkdir(c.name);
    if (c.arch_file) tmp.Write(std::string(c.name) + "/" + arch, "x");
    if (c.arch_dir) tmp.Mkdir(std::string(c.name) + "/" + arch);
    if (c.plain) tmp.Write(std::string(c.name) + "/linux", "x");
    EXPECT_EQ(Program(dir).GetExecutablePath(), dir + "/" + (c.want_arch ? arch : "linux"));
  }
}

TEST_F(ActionRunTest, RunsTheProcessorSpecificExecutable) {
  InstallScriptedAction(Dir(), ActionScript().Out("from arch\n"), "linux-" + platform::ArchName());
  InstallScriptedAction(Dir(), ActionScript().Out("from arch\n"), "linux");
  fs::permissions(Dir() / "linux", fs::perms(0644));  // would fail if it were chosen
  Program program(Dir().string());
  Recorder recorder;
  recorder.Attach(program);
  EXPECT_FALSE(program.Execute(json::Json::object(), 1));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"from arch\" none"});
}

// --- Line protocol -----------------------------------------------------------------------------

struct ProtocolCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> out_events;  // when written to standard output
  std::optional<std::string> out_error;
  std::vector<std::string> err_events;  // when written to standard error
  std::optional<std::string> err_error;
};

std::vector<ProtocolCase> ProtocolCases() {
  std::string deep =
      std::string(kMaxPayloadDepth + 1, '[') + std::string(kMaxPayloadDepth + 1, ']');
  std::string nested =
      std::string(kMaxPayloadDepth - 1, '[') + std::string(kMaxPayloadDepth - 1, ']');
  return {
      {"plain line", "hello\n", {"log 3 \"hello\" none"}, {}, {"log 1 \"hello\" none"}, "hello"},
      {"error level in capitals fails on both streams",
       "log:{\"msg\":\"m\",\"level\":\"ERROR\",\"k\":1}\n",
       {"log 1 \"m\" {\"k\":1}"},
       "m",
       {"log 1 \"m\" {\"k\":1}"},
       "m"},
      {"known level",
       "log:{\"msg\":\"m\",\"level\":\"warn\"}\n",
       {"log 2 \"m\" {}"},
       {},
       {"log 2 \"m\" {}"},
       {}},
      {"unknown level",
       "log:{\"msg\":\"m\",\"level\":\"warning\"}\n",
       {"log 3 \"m\" {}"},
       {},
       {"log 1 \"m\" {}"},
       "m"},
      {"payload not JSON",
       "log:plain text\n",
       {"log 3 \"plain text\" {}"},
       {},
       {"log 1 \"plain text\" {}"},
       "plain text"},
      {"payload not an object", "log:[1]\n", {"log 3 \"[1]\" {}"}, {}, {"log 1 \"[1]\" {}"}, "[1]"},
      {"level only", "log:{\"level\":\"info\"}\n", {}, {}, {}, {}},
      {"level and one field",
       "log:{\"level\":\"info\",\"k\":\"v\"}\n",
       {"log 3 \"\" {\"k\":\"v\"}"},
       {},
       {"log 3 \"\" {\"k\":\"v\"}"},
       {}},
      {"msg and level of other types",
       "log:{\"msg\":5,\"level\":7,\"x\":true}\n",
       {"log 3 \"\" {\"x\":true}"},
       {},
       {"log 1 \"\" {\"x\":true}"},
       ""},
      {"null log", "log:null\n", {}, {}, {}, {}},
      {"key in capitals",
       "LOG:{\"msg\":\"m\"}\n",
       {"log 3 \"LOG:{\\\"msg\\\":\\\"m\\\"}\" none"},
       {},
       {"log 1 \"LOG:{\\\"msg\\\":\\\"m\\\"}\" none"},
       "LOG:{\"msg\":\"m\"}"},
      {"space before the colon",
       "log :x\n",
       {"log 3 \"log :x\" none"},
       {},
       {"log 1 \"log :x\" none"},
       "log :x"},
      {"empty payload", "log:\n", {"log 3 \"log:\" none"}, {}, {"log 1 \"log:\" none"}, "log:"},
      {"empty key", ":x\n", {"log 3 \":x\" none"}, {}, {"log 1 \":x\" none"}, ":x"},
      {"spaces only", "   \n", {"log 3 \"\" none"}, {}, {"log 1 \"\" none"}, ""},
      {"empty line", "\n", {}, {}, {}, {}},
      {"surrounding spaces are trimmed",
       "  log:{\"msg\":\"m\"}  \n",
       {"log 3 \"m\" {}"},
       {},
       {"log 1 \"m\" {}"},
       "m"},
      {"task as text", "task:do it\n", {"task do it null"}, {}, {"task do it null"}, {}},
      {"task object",
       "task:{\"operation\":\"op\",\"a\":1}\n",
       {"task op {\"a\":1}"},
       {},
       {"task op {\"a\":1}"},
       {}},
      {"task without operation", "task:{\"a\":1}\n", {}, {}, {}, {}},
      {"secure property with an object value",
       "property:{\"name\":\"p\",\"value\":{\"x\":1},\"secure\":true}\n",
       {"property p {\"x\":1} true"},
       {},
       {"property p {\"x\":1} true"},
       {}},
      {"output",
       "output:{\"name\":\"o\",\"value\":\"v\"}\n",
       {"property o \"v\" false"},
       {},
       {"property o \"v\" false"},
       {}},
      {"broken property", "property:{broken\n", {}, {}, {}, {}},
      {"null property",
       "property:null\n",
       {"property  null false"},
       {},
       {"property  null false"},
       {}},
      {"transaction",
       "transaction:{\"a\":1}\n",
       {"transaction {\"a\":1}"},
       {},
       {"transaction {\"a\":1}"},
       {}},
      {"transaction not an object", "transaction:[1]\n", {}, {}, {}, {}},
      {"null transaction",
       "transaction:null\n",
       {"transaction null"},
       {},
       {"transaction null"},
       {}},
      {"percent sign",
       "100% done %s %d\n",
       {"log 3 \"100% done %s %d\" none"},
       {},
       {"log 1 \"100% done %s %d\" none"},
       "100% done %s %d"},
      {"two lines",
       "a\nb\n",
       {"log 3 \"a\" none", "log 3 \"b\" none"},
       {},
       {"log 1 \"a\" none", "log 1 \"b\" none"},
       "a\nb"},
      {"unterminated last line",
       "first\nlast",
       {"log 3 \"first\" none", "log 3 \"last\" none"},
       {},
       {"log 1 \"first\" none", "log 1 \"last\" none"},
       "first\nlast"},
      {"carriage return",
       "plain\r\nlog:{\"msg\":\"m\",\"level\":\"info\"}\r\n",
       {"log 3 \"plain\\r\" none", "log 3 \"m\" {}"},
       {},
       {"log 1 \"plain\\r\" none", "log 3 \"m\" {}"},
       "plain\r"},
      {"escape sequence reaches the callback unchanged",
       "\x1b[2J\x1b]0;x\x07\n",
       {"log 3 \"\\u001b[2J\\u001b]0;x\\u0007\" none"},
       {},
       {"log 1 \"\\u001b[2J\\u001b]0;x\\u0007\" none"},
       "\x1b[2J\x1b]0;x\x07"},
      {"invalid UTF-8",
       "bad \xff\xfe\nlog:{\"msg\":\"\xff\"}\n",
       {"log 3 \"bad \xef\xbf\xbd\xef\xbf\xbd\" none",
        "log 3 \"{\\\"msg\\\":\\\"\xef\xbf\xbd\\\"}\" {}"},
       {},
       {"log 1 \"bad \xef\xbf\xbd\xef\xbf\xbd\" none",
        "log 1 \"{\\\"msg\\\":\\\"\xef\xbf\xbd\\\"}\" {}"},
       "bad \xff\xfe\n{\"msg\":\"\xff\"}"},
      {"nesting beyond the bound is undecodable",
       "log:" + deep + "\nproperty:{\"name\":\"p\",\"value\":" + deep + "}\n",
       {"log 3 \"" + deep + "\" {}"},
       {},
       {"log 1 \"" + deep + "\" {}"},
       deep},
      {"nesting within the bound decodes",
       "property:{\"name\":\"p\",\"value\":" + nested + "}\n",
       {"property p " + nested + " false"},
       {},
       {"property p " + nested + " false"},
       {}},
  };
}

TEST_F(ActionRunTest, LineProtocolOnBothStreams) {
  for (const ProtocolCase& c : ProtocolCases()) {
    for (bool error_stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{} on {}", c.name, error_stream ? "stderr" : "stdout"));
      Recorder recorder;
      ActionScript script;
      if (error_stream) {
        script.Err(c.bytes);
      } else {
        script.Out(c.bytes);
      }
      auto err = Run(script, recorder);
      const auto& want_events = error_stream ? c.err_events : c.out_events;
      const auto& want_error = error_stream ? c.err_error : c.out_error;
      EXPECT_EQ(recorder.events, want_events);
      ASSERT_EQ(err.has_value(), want_error.has_value()) << (err ? err->Text() : "");
      if (err) {
        EXPECT_EQ(err->Text(), *want_error);
      }
    }
  }
}

TEST_F(ActionRunTest, AbsentCallbacksIgnoreTheirEntriesButErrorsCount) {
  InstallScriptedAction(Dir(), ActionScript()
                                   .Out("property:{\"name\":\"p\"}\ntask:x\ntransaction:{}\n")
                                   .Err("log:{\"msg\":\"bad\",\"level\":\"error\"}\n"));
  auto err = Program(Dir().string()).Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "bad");
}

TEST_F(ActionRunTest, OverlongLineIsCutAndFailsTheRun) {
  Recorder recorder;
  ActionScript script;
  script.Fill(false, kMaxLineBytes + 1000, 'x').Out("tail\nlog:{\"msg\":\"after\"}\n");
  auto err = Run(script, recorder);
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0], "log 3 \"" + std::string(kMaxLineBytes, 'x') + "\" none");
  EXPECT_EQ(recorder.events[1], "log 3 \"after\" {}");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("16 MiB"), std::string::npos) << err->Text();
}

TEST_F(ActionRunTest, LineOfExactlyTheLimitIsKept) {
  Recorder recorder;
  auto err = Run(ActionScript().Fill(true, kMaxLineBytes, 'y'), recorder);
  ASSERT_EQ(recorder.events.size(), 1u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), std::string(kMaxLineBytes, 'y'));
}

TEST_F(ActionRunTest, ManyErrorLinesAreJoinedInLinearTime) {
  std::string lines;
  for (int i = 0; i < 200000; ++i) lines += "e\n";
  InstallScriptedAction(Dir(), ActionScript().Err(lines));
  auto err = Program(Dir().string()).Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), lines.substr(0, lines.size() - 1));
}

TEST_F(ActionRunTest, CallbackFailureIsRecordedAndTheRunGoesOn) {
  InstallScriptedAction(Dir(), ActionScript().Out("task:one\nlater\n"));
  Program program(Dir().string());
  std::vector<std::string> logs;
  program.OnTask = [](const std::string&, const json::Json&) {
    throw std::runtime_error("task store failed 100%");
  };
  program.OnLog = [&](const std::string& msg, logging::LogLevel,
                      const std::optional<logging::Fields>&) { logs.push_back(msg); };
  auto err = program.Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "task store failed 100%");
  EXPECT_EQ(logs, std::vector<std::string>{"later"});
}

// --- Exit, start and context ---------------------------------------------------------------

TEST_F(ActionRunTest, ExitStatusComesFirstWithRecordedLinesAsCause) {
  Recorder recorder;
  auto err = Run(ActionScript().Err("first\n").Out("fine\n").Err("unterminated").Exit(3), recorder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "exit status 3: first\nunterminated");
}

TEST_F(ActionRunTest, StartFailures) {
  Program missing((fs::path(tmp_.path()) / "none").string());
  auto err = missing.Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find(tmp_.path() + "/none/linux"), std::string::npos) << err->Text();
  EXPECT_NE(err->Text().find("No such file or directory"), std::string::npos) << err->Text();

  Recorder recorder;
  fs::path pid_file = fs::path(tmp_.path()) / "pid";
  err = Run(ActionScript().Pid(pid_file), recorder, -1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("negative time-out"), std::string::npos) << err->Text();
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(ActionRunTest, ContextGoesToStandardInputWithSortedKeys) {
  fs::path input = fs::path(tmp_.path()) / "input";
  json::Json context = json::Json::object();
  context["zeta"] = 1;
  context["alpha"] = json::Json::object({{"b", 2}, {"a", "x<y"}});
  Recorder recorder;
  // A huge time-out saturates instead of ending the run at once.
  EXPECT_FALSE(
      Run(ActionScript().ReadInput(input), recorder, std::numeric_limits<int>::max(), context));
  EXPECT_EQ(ReadFile(input), json::Dump(json::SortedKeys(context)));
  EXPECT_EQ(ReadFile(input).substr(0, 9), "{\"alpha\":");
}

TEST_F(ActionRunTest, ZeroTimeOutMeansAnHour) {
  // An hour passes in 0.72 s of real time; the action would sleep for ten real minutes.
  utils::ScopedClock fast(std::make_shared<utils::ScaledClock>(0.0002));
  Recorder recorder;
  auto err = Run(ActionScript().Sleep(600000), recorder, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "signal: killed (time-out of 60 minutes passed)");
}

TEST_F(ActionRunTest, LargeContextToAnActionThatPrintsFirst) {
  fs::path input = fs::path(tmp_.path()) / "input";
  json::Json context = json::Json::object({{"blob", std::string(1 << 20, 'c')}});
  std::vector<std::string> logs;
  InstallScriptedAction(Dir(), ActionScript().Fill(false, 1 << 20, 'o').Out("\n").ReadInput(input));
  Program program(Dir().string());
  size_t logged = 0;
  program.OnLog = [&](const std::string& msg, logging::LogLevel,
                      const std::optional<logging::Fields>&) { logged += msg.size(); };
  EXPECT_FALSE(program.Execute(context, 1));
  EXPECT_EQ(logged, size_t{1} << 20);
  EXPECT_EQ(ReadFile(input).size(), json::Dump(context).size());
}

TEST_F(ActionRunTest, InputClosedUnreadIsNoError) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "this test needs SIGPIPE at its default";
  json::Json context = json::Json::object({{"blob", std::string(4 << 20, 'c')}});
  Recorder recorder;
  EXPECT_FALSE(Run(ActionScript().CloseInput().Out("done\n"), recorder, 1, context));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"done\" none"});
}

// --- Process hygiene ---------------------------------------------------------------------------

TEST_F(ActionRunTest, ChildGetsAStrippedEnvironmentAndNothingElseOfOurs) {
  fs::path dump = fs::path(tmp_.path()) / "dump";
  for (const char* name : {"ZANDREL_PASSWORD", "ZANDREL_AUTH_TOKEN", "ZANDREL_ENCRYPTION_KEY"}) {
    setenv(name, "secret", 1);
  }
  setenv("ZANDREL_ACTION_TEST_KEPT", "kept", 1);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Recorder recorder;
  auto err = Run(ActionScript().Dump(dump), recorder);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  for (const char* name : {"ZANDREL_PASSWORD", "ZANDREL_AUTH_TOKEN", "ZANDREL_ENCRYPTION_KEY",
                           "ZANDREL_ACTION_TEST_KEPT"}) {
    unsetenv(name);
  }
  ASSERT_FALSE(err) << err->Text();

  std::istringstream lines(ReadFile(dump));
  std::vector<std::string> fds;
  std::map<std::string, std::string> facts;
  bool kept = false;
  for (std::string line; std::getline(lines, line);) {
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.substr(line.find(' ') + 1);
    if (word == "fd") {
      fds.push_back(rest);
    } else if (word == "env") {
      EXPECT_EQ(rest.find("ZANDREL_PASSWORD="), std::string::npos);
      EXPECT_EQ(rest.find("ZANDREL_AUTH_TOKEN="), std::string::npos);
      EXPECT_EQ(rest.find("ZANDREL_ENCRYPTION_KEY="), std::string::npos);
      kept = kept || rest == "ZANDREL_ACTION_TEST_KEPT=kept";
    } else {
      facts[word] = rest;
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(facts["sigpipe"], "default");
  EXPECT_EQ(facts["mask"], "empty");
  EXPECT_EQ(facts["pgid"], facts["pid"]);
  EXPECT_EQ(facts["cwd"], fs::canonical(Dir()).string());
}

// --- Deadline ----------------------------------------------------------------------------------

void ExpectGone(int pid) {
  utils::RealClock clock;
  auto until = clock.Now() + std::chrono::seconds(10);
  while (ProcessAlive(pid) && clock.Now() < until) clock.Sleep(std::chrono::milliseconds(10));
  EXPECT_FALSE(ProcessAlive(pid)) << pid;
}

TEST_F(ActionRunTest, DeadlineKillsTheActionAndItsGroup) {
  // One minute passes in 1.2 s of real time.
  utils::ScopedClock fast(std::make_shared<utils::ScaledClock>(0.02));
  fs::path action_pid = fs::path(tmp_.path()) / "action.pid";
  fs::path grandchild_pid = fs::path(tmp_.path()) / "grandchild.pid";
  Recorder recorder;
  auto started = std::chrono::steady_clock::now();
  auto err = Run(ActionScript()
                     .Pid(action_pid)
                     .Grandchild(600000, grandchild_pid)
                     .Err("before the kill\n")
                     .Err("half a line")
                     .Sleep(600000),
                 recorder, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "signal: killed (time-out of 1 minutes passed): before the kill\nhalf a line");
  ExpectGone(ReadPidFile(action_pid));
  ExpectGone(ReadPidFile(grandchild_pid));
}

TEST_F(ActionRunTest, DescendantHoldingTheOutputIsLeftAfterTheGrace) {
  // The grace of a few seconds passes in a few dozen milliseconds.
  utils::ScopedClock fast(std::make_shared<utils::ScaledClock>(0.01));
  fs::path grandchild_pid = fs::path(tmp_.path()) / "grandchild.pid";
  Recorder recorder;
  auto started = std::chrono::steady_clock::now();
  auto err = Run(ActionScript().Grandchild(600000, grandchild_pid).Out("bye\n"), recorder, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"bye\" none"});
  int pid = ReadPidFile(grandchild_pid);
  EXPECT_TRUE(ProcessAlive(pid));
  ::kill(pid, SIGKILL);
}

// --- The tool around the action ----------------------------------------------------------

// Starts zandrel-run-action with every signal at its default (this test process may ignore
// SIGPIPE, which a child would otherwise inherit).
pid_t StartRunner(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = tests::support::ActionRunnerProgram();
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return pid;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST_F(ActionRunTest, ActionDiesWithTheTool) {
  fs::path pid_file = fs::path(tmp_.path()) / "action.pid";
  InstallScriptedAction(Dir(), ActionScript().Pid(pid_file).Sleep(600000));
  pid_t runner = StartRunner({Dir().string(), "1"});
  int action = ReadPidFile(pid_file);
  EXPECT_TRUE(ProcessAlive(action));
  ::kill(runner, SIGKILL);
  WaitStatus(runner);
  ExpectGone(action);
}

TEST_F(ActionRunTest, ToolWithDefaultSigpipeSurvivesAnActionThatClosesItsInput) {
  InstallScriptedAction(Dir(), ActionScript().CloseInput().Sleep(50).Out("closed\n"));
  pid_t runner = StartRunner({Dir().string(), "1", std::to_string(8 << 20)});
  int status = WaitStatus(runner);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zandrel::action
