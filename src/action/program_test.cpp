// Action runs with real child processes: the scripted test action stands in for an add-on's
// executable.
#include "action/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "action/filter.hpp"
#include "platform/machine.hpp"
#include "tests/support/action_script.hpp"
#include "utils/clock.hpp"
#include "utils/secrets.hpp"
#include "utils/test_temp_dir.hpp"

// StartRunner hands this to posix_spawn, so the runner program inherits the environment of the
// test process.
extern char** environ;

namespace zandrel::action {
namespace {

namespace fs = std::filesystem;
using tests::support::ActionScript;
using tests::support::InstallScriptedAction;
using tests::support::ProcessAlive;
using tests::support::ReadPidFile;

// Reads the bytes as they are. A file that is missing or cannot be opened gives an empty text
// rather than a failure, so a test that expects content notices by the comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program for an action folder of a test, which is no verified add-on package: its executable
// runs unchecked.
Program Unchecked(const std::string& dir) {
  Program program(dir);
  // The member defaults to CheckVerifiedExecutable, which would refuse a folder no package check
  // has seen. Execute tests the function before it calls it, so null skips the check.
  program.CheckExecutable = nullptr;
  return program;
}

// Every callback of a run as one line of text, in order.
struct Recorder {
  // Needs no lock of its own: the run's writers call back one at a time under their shared lock,
  // and the tests read the list after Execute has returned.
  std::vector<std::string> events;

  // The callbacks hold a pointer to this recorder, so it must stay in place and outlive the last
  // run of `program`.
  void Attach(Program& program) {
    program.OnLog = [this](const std::string& msg, logging::LogLevel level,
                           const std::optional<logging::Fields>& fields) {
      // Keeps "no fields" apart from "an empty set of fields". A plain line shows as none, while a
      // "log:" entry without further members shows as {}.
      std::string f = "none";
      if (fields) {
        json::Json object = json::Json::object();
        for (const auto& [k, v] : *fields) object[k] = v;
        f = object.dump();
      }
      // The level appears as its number; in the expected texts below 1 is error, 2 is warn and 3
      // is info. The message is dumped as JSON with replacement of bad bytes, because a strict
      // dump throws on invalid UTF-8 and the throw would be recorded as an error of the run.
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

// Gives each test its own temporary folder. The action folder inside it is called "action", and
// since no test here sets Program::name, messages about the run read "action action ...".
class ActionRunTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return fs::path(tmp_.path()) / "action"; }

  // Installs the script as the action's executable, attaches the recorder and runs it unchecked.
  // The time-out is in minutes, and a context left out is null and is sent as an empty object.
  std::optional<errors::ZandrelError> Run(const ActionScript& script, Recorder& recorder,
                                          int timeout = 1, const json::Json& context = {}) {
    InstallScriptedAction(Dir(), script);
    Program program = Unchecked(Dir().string());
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
  // A folder with the processor-specific name must not be chosen, since it cannot be executed.
  // With nothing there at all the answer is still the plain path, which leaves the complaint to
  // the opening of the file.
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
  // Both files print the same text, so the output cannot tell which one ran. The plain file loses
  // its execute permission instead, and choosing it would turn the run into an error.
  InstallScriptedAction(Dir(), ActionScript().Out("from arch\n"), "linux-" + platform::ArchName());
  InstallScriptedAction(Dir(), ActionScript().Out("from arch\n"), "linux");
  fs::permissions(Dir() / "linux", fs::perms(0644));  // would fail if it were chosen
  Program program = Unchecked(Dir().string());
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
  // Nothing means the run succeeds, while an empty text means it fails with an empty message. The
  // cases "spaces only" and "msg and level of other types" need that difference on standard error.
  std::optional<std::string> out_error;
  std::vector<std::string> err_events;  // when written to standard error
  std::optional<std::string> err_error;
};

// The warning of an "output" or "property" line the tool cannot read, as the recorder shows it
// (the test action's folder is "action").
std::string IgnoredWarning(const std::string& key) {
  // The quotes around the key carry a backslash in the expected text because the recorder shows
  // messages as JSON strings. The level is 2, a warning, on both streams, and the run does not
  // fail for it.
  return fmt::format(
      "log 2 \"action action: a \\\"{}\\\" line whose payload is not a JSON object with a name and "
      "a value was ignored\" none",
      key);
}

std::vector<ProtocolCase> ProtocolCases() {
  // One level past the bound: with kMaxPayloadDepth at 128 this is 129 opening and 129 closing
  // brackets, so the depth scan refuses it before the parser sees it.
  std::string deep =
      std::string(kMaxPayloadDepth + 1, '[') + std::string(kMaxPayloadDepth + 1, ']');
  // The property object around the value adds one level, so 127 brackets here make 128 in all,
  // exactly the bound, and the payload must still decode.
  std::string nested =
      std::string(kMaxPayloadDepth - 1, '[') + std::string(kMaxPayloadDepth - 1, ']');
  // Each entry lists its bytes, then events and error for standard output, then the same for
  // standard error. Where the two halves agree the entry carries its own meaning, as a known
  // level, a task or a property does; where they differ the stream decides, as for "hello", which
  // is info on one and an error that fails the run on the other.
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
      // An "output" line that is not for the tool ("output: configuration written") is ignored
      // with a warning that does not quote it.
      {"broken property is ignored with a warning",
       "property:{broken\n",
       {IgnoredWarning("property")},
       {},
       {IgnoredWarning("property")},
       {}},
      {"output as plain text is ignored with a warning",
       "output: configuration written\n",
       {IgnoredWarning("output")},
       {},
       {IgnoredWarning("output")},
       {}},
      {"property whose name is not a text is ignored with a warning",
       "property:{\"name\":5,\"value\":\"v\"}\n",
       {IgnoredWarning("property")},
       {},
       {IgnoredWarning("property")},
       {}},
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
       {"log 3 \"" + deep + "\" {}", IgnoredWarning("property")},
       {},
       {"log 1 \"" + deep + "\" {}", IgnoredWarning("property")},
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
    // Every case runs twice, once per stream, with a new recorder and a new script, so events of
    // one run cannot show up in the next.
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
      // Asserted rather than expected, because the comparison below dereferences the wanted error
      // and would be undefined if the action had failed where success was wanted.
      ASSERT_EQ(err.has_value(), want_error.has_value()) << (err ? err->Text() : "");
      if (err) {
        EXPECT_EQ(err->Text(), *want_error);
      }
    }
  }
}

// No callback is attached here. The three entries on standard output are passed over without being
// decoded, but the error entry on the other stream is still recorded, since recording does not
// depend on OnLog.
TEST_F(ActionRunTest, AbsentCallbacksIgnoreTheirEntriesButErrorsCount) {
  InstallScriptedAction(Dir(), ActionScript()
                                   .Out("property:{\"name\":\"p\"}\ntask:x\ntransaction:{}\n")
                                   .Err("log:{\"msg\":\"bad\",\"level\":\"error\"}\n"));
  auto err = Unchecked(Dir().string()).Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "bad");
}

// --- What is taken from the action: bounded and masked ------------------------------------

TEST_F(ActionRunTest, OverlongLineIsCutAndFailsTheRun) {
  Recorder recorder;
  ActionScript script;
  // Fill writes no line feed, so "tail" belongs to the overlong line: 1000 filler bytes and those
  // four are dropped. The line feed then ends the cut state and the log entry after it is handled
  // as usual.
  script.Fill(false, kMaxLineBytes + 1000, 'x').Out("tail\nlog:{\"msg\":\"after\"}\n");
  auto err = Run(script, recorder);
  ASSERT_EQ(recorder.events.size(), 2u);
  // The log gets the start of what the line kept, and how much of that was cut.
  EXPECT_EQ(recorder.events[0],
            "log 3 \"" + std::string(kMaxLoggedTextBytes, 'x') +
                fmt::format(" [... {} bytes cut ...]", kMaxLineBytes - kMaxLoggedTextBytes) +
                "\" none");
  // Reading resumes at the next line, so one overlong line costs its own rest but not what follows
  // it.
  EXPECT_EQ(recorder.events[1], "log 3 \"after\" {}");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("16 MiB"), std::string::npos) << err->Text();
}

TEST_F(ActionRunTest, ErrorTextKeepsOnlyTheEndOfWhatTheActionPrinted) {
  const std::string warning = "warning: disk almost full";
  struct Case {
    const char* name;
    ActionScript script;
    size_t printed;        // bytes of error text the action printed
    std::string kept_end;  // what the error ends with
    size_t logged;         // log records
  };
  // The first case joins 200001 texts with 200000 line feeds: 200000 * 26 + 10 is 5200010 bytes.
  // "last words" has no line feed, so it is added when the writers are closed. The second line has
  // exactly the longest length allowed, so it is whole and brings no message about a cut line.
  const std::vector<Case> cases = {
      {"a flood of lines", ActionScript().Lines(true, 200000, warning).Err("last words"),
       200000 * (warning.size() + 1) + 10, "\n" + warning + "\nlast words", 200001},
      {"one line of the longest kind", ActionScript().Fill(true, kMaxLineBytes, 'y'), kMaxLineBytes,
       std::string(kMaxErrorTextBytes, 'y'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallScriptedAction(Dir(), c.script);
    Program program = Unchecked(Dir().string());
    size_t logged = 0;
    program.OnLog = [&](const std::string& msg, logging::LogLevel,
                        const std::optional<logging::Fields>&) {
      // The extra 64 bytes leave room for the note about the cut, which is added on top of the
      // limit. The count needs no lock because callbacks run one at a time.
      EXPECT_LE(msg.size(), kMaxLoggedTextBytes + 64);
      ++logged;
    };
    auto err = program.Execute(json::Json::object(), 1);
    ASSERT_TRUE(err);
    const std::string text = err->Text();
    EXPECT_EQ(logged, c.logged);
    EXPECT_LE(text.size(), kMaxErrorTextBytes + 64);
    ASSERT_TRUE(text.starts_with("[... ")) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with(c.kept_end)) << text.substr(text.size() - 200);
    // The note tells how much of the printed text is not in the error.
    size_t note_end = text.find(" bytes cut ...]\n");
    ASSERT_NE(note_end, std::string::npos);
    // The number starts after the five characters of "[... ", and the 16 skipped below are the
    // length of " bytes cut ...]" with its line feed. What was cut plus what follows the note must
    // add up to what was printed, so no byte is lost unreported or counted twice.
    size_t cut = std::stoul(text.substr(5, note_end - 5));
    EXPECT_EQ(cut + text.size() - (note_end + 16), c.printed);
  }
}

TEST_F(ActionRunTest, TheRunsSecretsAreMaskedInEverythingTakenFromTheAction) {
  utils::RegisterSecret("tok-3f9a8e");
  utils::RegisterSecret("pa\"ss<w>ord");  // appears escaped inside JSON text
  Recorder recorder;
  auto err = Run(ActionScript()
                     .Out("plain tok-3f9a8e\n")
                     .Out("log:{\"msg\":\"m tok-3f9a8e\",\"token\":\"tok-3f9a8e\","
                          "\"n\":{\"deep\":\"xtok-3f9a8ex\"}}\n")
                     .Out("task:{\"operation\":\"use tok-3f9a8e\",\"arg\":\"tok-3f9a8e\"}\n")
                     .Out("property:{\"name\":\"p\",\"value\":\"tok-3f9a8e\",\"secure\":true}\n")
                     .Err("{\"password\":\"pa\\\"ss\\u003cw\\u003eord\"}\n")
                     .Err("log:{\"level\":\"error\",\"msg\":\"failed with tok-3f9a8e\"}\n"),
                 recorder);
  // Done before the checks, so a failed assertion cannot leave the secrets registered for the
  // tests that follow in this process.
  utils::detail::ForgetSecrets();
  // A property value is the action's data for the instance (its secure flag decides how it is
  // kept), not text to show: it is not masked. (The two streams have no order between them.)
  EXPECT_THAT(
      recorder.events,
      ::testing::UnorderedElementsAreArray(std::vector<std::string>{
          "log 3 \"plain [REDACTED]\" none",
          "log 3 \"m [REDACTED]\" {\"n\":{\"deep\":\"x[REDACTED]x\"},\"token\":\"[REDACTED]\"}",
          "task use [REDACTED] {\"arg\":\"[REDACTED]\"}",
          "property p \"tok-3f9a8e\" true",
          "log 1 \"{\\\"password\\\":\\\"[REDACTED]\\\"}\" none",
          "log 1 \"failed with [REDACTED]\" {}",
      }));
  ASSERT_TRUE(err);
  // Both texts come from standard error, so their order is fixed even though the order between the
  // two streams is not.
  EXPECT_EQ(err->Text(), "{\"password\":\"[REDACTED]\"}\nfailed with [REDACTED]");
}

TEST_F(ActionRunTest, ASecretInTheActionsDataIsNeverPassedOnToBeKeptInTheClear) {
  utils::RegisterSecret("tok-3f9a8e");
  utils::RegisterSecret("p\xc3\xb6ss-9q");  // pöss-9q
  Recorder recorder;
  auto err = Run(ActionScript()
                     .Out("output:{\"name\":\"dsn\",\"value\":\"postgres://app:tok-3f9a8e@db\"}\n")
                     .Out("property:{\"name\":\"plain\",\"value\":\"v\"}\n")
                     .Out("property:{\"name\":\"name-tok-3f9a8e\",\"value\":\"v\"}\n")
                     // Re-encoded as an ASCII-only JSON writer writes it.
                     .Out("property:{\"name\":\"obj\",\"value\":{\"k\":[\"p\\u00f6ss-9q\"]}}\n")
                     .Out("property:{\"name\":\"kept\",\"value\":\"tok-3f9a8e\",\"secure\":true}\n")
                     .Out("transaction:{\"leakDb\":\"x tok-3f9a8e\",\"keep\":\"k\"}\n")
                     .Out("transaction:{\"a\":1}\n"),
                 recorder);
  utils::detail::ForgetSecrets();
  // Serves two properties, dsn and obj, whose values hold a secret without being marked secure.
  // The property "kept" is marked already and therefore passes without a warning.
  const std::string stored_secure =
      "log 2 \"action action set property '{}' to a value holding a secret of the run: it is "
      "stored as a secure property\" none";
  // The property with a secret in its name has no event at all: it is refused before the callback.
  // The entries after it still arrive, since one refused line does not stop the stream.
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{
                fmt::format(fmt::runtime(stored_secure), "dsn"),
                "property dsn \"postgres://app:tok-3f9a8e@db\" true",
                "property plain \"v\" false",
                fmt::format(fmt::runtime(stored_secure), "obj"),
                "property obj {\"k\":[\"p\xc3\xb6ss-9q\"]} true",
                "property kept \"tok-3f9a8e\" true",
                "log 2 \"action action wrote transaction data holding a secret of the run: the "
                "secret was masked\" none",
                "transaction {\"leakDb\":\"x [REDACTED]\",\"keep\":\"k\"}",
                "transaction {\"a\":1}",
            }));
  ASSERT_TRUE(err);
  // Just the refused name fails the run; the warnings about secured values and masked transaction
  // data do not. The name is masked here too, as it would otherwise carry the secret into the
  // error.
  EXPECT_EQ(err->Text(),
            "action action may not set property 'name-[REDACTED]': its name holds a secret of the "
            "run");
}

TEST_F(ActionRunTest, TaskAndTransactionLinesAreBoundedPerRun) {
  struct Case {
    const char* name;
    ActionScript script;
    size_t tasks, transactions;
    std::string error;
  };
  // 600 KiB is 614400 bytes and the JSON around it adds 8, so a payload has 614408. Six of them
  // make 3686448 bytes, a seventh would pass the 4194304 allowed, and the division below gives the
  // same six.
  const std::string big(600 * 1024, 'b');
  // The first case sits exactly on both bounds, 100 tasks and 100 transactions, and must succeed.
  // In the second the streams send 1500 and 500 task lines; a count per stream would let 200
  // through instead of 100.
  const std::vector<Case> cases = {
      {"within the bounds",
       ActionScript()
           .Lines(false, kMaxActionTasks, "task:step")
           .Lines(true, kMaxActionTransactions, "transaction:{\"a\":1}"),
       kMaxActionTasks, kMaxActionTransactions, ""},
      // Both streams count toward one bound.
      {"task lines beyond the bound",
       ActionScript().Lines(false, 1500, "task:step").Lines(true, 500, "task:step"),
       kMaxActionTasks, 0,
       fmt::format("action action reported more than {} tasks: the rest were refused",
                   kMaxActionTasks)},
      {"transaction lines beyond the bound",
       ActionScript().Lines(false, 2000, "transaction:{\"a\":1}"), 0, kMaxActionTransactions,
       fmt::format("action action wrote transaction data more than {} times: the rest was refused",
                   kMaxActionTransactions)},
      {"transaction bytes beyond the bound",
       ActionScript().Lines(false, 10, "transaction:{\"a\":\"" + big + "\"}"), 0,
       kMaxActionTransactionBytes / (big.size() + 8),
       fmt::format("action action wrote more than {} bytes of transaction data: the rest was "
                   "refused",
                   kMaxActionTransactionBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto err = Run(c.script, recorder);
    size_t tasks = 0, transactions = 0;
    for (const auto& e : recorder.events) {
      tasks += e.starts_with("task ") ? 1 : 0;
      transactions += e.starts_with("transaction ") ? 1 : 0;
    }
    EXPECT_EQ(tasks, c.tasks);
    EXPECT_EQ(transactions, c.transactions);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), c.error);
    }
  }
}

// An exception out of a callback is caught per line. Its text becomes the error of the run
// literally, percent sign included, and the next line is still read and logged.
TEST_F(ActionRunTest, CallbackFailureIsRecordedAndTheRunGoesOn) {
  InstallScriptedAction(Dir(), ActionScript().Out("task:one\nlater\n"));
  Program program = Unchecked(Dir().string());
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
  // "first" is recorded while the action runs and becomes the cause behind the exit status.
  // "unterminated" is added at closing, after the result is known, and so follows on a new line.
  // "fine" was on standard output and is merely logged.
  auto err = Run(ActionScript().Err("first\n").Out("fine\n").Err("unterminated").Exit(3), recorder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "exit status 3: first\nunterminated");
}

TEST_F(ActionRunTest, StartFailures) {
  // The folder does not exist, so the path falls back to the plain "linux" name and the error
  // comes from opening it. The message has to name both the path and the system's reason.
  Program missing = Unchecked((fs::path(tmp_.path()) / "none").string());
  auto err = missing.Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find(tmp_.path() + "/none/linux"), std::string::npos) << err->Text();
  EXPECT_NE(err->Text().find("No such file or directory"), std::string::npos) << err->Text();

  Recorder recorder;
  // The script would write its process id here as soon as it ran. A missing file therefore proves
  // that the negative time-out was refused before anything started.
  fs::path pid_file = fs::path(tmp_.path()) / "pid";
  err = Run(ActionScript().Pid(pid_file), recorder, -1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("negative time-out"), std::string::npos) << err->Text();
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(ActionRunTest, ContextGoesToStandardInputWithSortedKeys) {
  fs::path input = fs::path(tmp_.path()) / "input";
  json::Json context = json::Json::object();
  // Inserted out of order on purpose, at both levels, so that input sent in insertion order would
  // begin with "zeta" and fail the checks below.
  context["zeta"] = 1;
  context["alpha"] = json::Json::object({{"b", 2}, {"a", "x<y"}});
  Recorder recorder;
  // A huge time-out saturates instead of ending the run at once.
  EXPECT_FALSE(
      Run(ActionScript().ReadInput(input), recorder, std::numeric_limits<int>::max(), context));
  EXPECT_EQ(ReadFile(input), json::Dump(json::SortedKeys(context)));
  // Compares the first nine characters, {"alpha":, as a literal, so the test does not rest on the
  // same encoder that produced the input.
  EXPECT_EQ(ReadFile(input).substr(0, 9), "{\"alpha\":");
}

// The action prints nothing and sleeps past the time-out, so the kill is the one thing that can
// end the run early. The message shows 60 minutes rather than the 0 passed in, which is how the
// replacement becomes visible.
TEST_F(ActionRunTest, ZeroTimeOutMeansAnHour) {
  // An hour passes in 0.72 s of real time; the action would sleep for ten real minutes.
  utils::ScopedClock fast(std::make_shared<utils::ScaledClock>(0.0002));
  Recorder recorder;
  auto err = Run(ActionScript().Sleep(600000), recorder, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "signal: killed (time-out of 60 minutes passed)");
}

// Moves 1 MiB each way while the action writes all its output before it reads. Both amounts exceed
// what a pipe usually holds, so a tool that sent the whole input before reading would block, with
// the action blocked on its own output in turn.
TEST_F(ActionRunTest, LargeContextToAnActionThatPrintsFirst) {
  fs::path input = fs::path(tmp_.path()) / "input";
  json::Json context = json::Json::object({{"blob", std::string(1 << 20, 'c')}});
  std::vector<std::string> logs;
  InstallScriptedAction(Dir(), ActionScript().Fill(false, 1 << 20, 'o').Out("\n").ReadInput(input));
  Program program = Unchecked(Dir().string());
  std::vector<std::string> logged;
  program.OnLog = [&](const std::string& msg, logging::LogLevel,
                      const std::optional<logging::Fields>&) { logged.push_back(msg); };
  EXPECT_FALSE(program.Execute(context, 1));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            std::string(kMaxLoggedTextBytes, 'o') +
                fmt::format(" [... {} bytes cut ...]", (size_t{1} << 20) - kMaxLoggedTextBytes));
  // The context has a single key, so sorting changes nothing and the sizes can be compared
  // directly.
  EXPECT_EQ(ReadFile(input).size(), json::Dump(context).size());
}

TEST_F(ActionRunTest, InputClosedUnreadIsNoError) {
  struct sigaction current {};
  // A null new action just reads the current one. With SIGPIPE ignored already, writing to a
  // closed pipe would be harmless and the test would prove nothing; at its default the signal
  // would end this process.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "this test needs SIGPIPE at its default";
  // 4 MiB do not fit into a pipe of the usual size, so the tool is still writing when the action
  // closes its end and is bound to meet the broken pipe.
  json::Json context = json::Json::object({{"blob", std::string(4 << 20, 'c')}});
  Recorder recorder;
  EXPECT_FALSE(Run(ActionScript().CloseInput().Out("done\n"), recorder, 1, context));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"done\" none"});
}

// --- Process hygiene ---------------------------------------------------------------------------

TEST_F(ActionRunTest, ChildGetsAStrippedEnvironmentAndNothingElseOfOurs) {
  fs::path dump = fs::path(tmp_.path()) / "dump";
  // Every variable the tool reads for itself is withheld, not only the credentials.
  const std::vector<std::string> withheld = {"ZANDREL_PASSWORD", "ZANDREL_AUTH_TOKEN",
                                             "ZANDREL_ENCRYPTION_KEY", "ZANDREL_INPUT_SECRET",
                                             "ZANDREL_ACTION_TEST_WITHHELD"};
  for (const auto& name : withheld) setenv(name.c_str(), "secret", 1);
  setenv("ACTION_TEST_KEPT", "kept", 1);
  // Opened without close-on-exec, so a plain fork and exec would pass it on. The dump must show
  // just the three standard descriptors.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, previous{};
  // Ignored signals and the signal mask survive an exec. Both are set here so that the child shows
  // the defaults only if the tool resets them itself.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Recorder recorder;
  auto err = Run(ActionScript().Dump(dump), recorder);

  // The mask, the handler, the descriptor and the variables are put back before the first
  // assertion, since a failed one returns at once and would leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  for (const auto& name : withheld) unsetenv(name.c_str());
  unsetenv("ACTION_TEST_KEPT");
  ASSERT_FALSE(err) << err->Text();

  std::istringstream lines(ReadFile(dump));
  std::vector<std::string> fds;
  std::map<std::string, std::string> facts;
  bool kept = false;
  for (std::string line; std::getline(lines, line);) {
    // Each line of the dump is a word, a space and the rest. Descriptors are collected in order,
    // variables are checked on the spot, and the remaining facts are kept by their word.
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.substr(line.find(' ') + 1);
    if (word == "fd") {
      fds.push_back(rest);
    } else if (word == "env") {
      EXPECT_FALSE(rest.starts_with("ZANDREL_")) << rest;
      kept = kept || rest == "ACTION_TEST_KEPT=kept";
    } else {
      facts[word] = rest;
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(facts["sigpipe"], "default");
  EXPECT_EQ(facts["mask"], "empty");
  // The action leads its own process group, so a signal can be sent to the group without touching
  // the tool.
  EXPECT_EQ(facts["pgid"], facts["pid"]);
  // The temporary path may run through a symbolic link, while the action reports the resolved
  // folder; hence the canonical form on the wanted side.
  EXPECT_EQ(facts["cwd"], fs::canonical(Dir()).string());
}

// --- Deadline ----------------------------------------------------------------------------------

void ExpectGone(int pid) {
  // Uses the real clock whatever scaled clock is installed, and polls every 10 ms for up to 10 s.
  // The wait is needed where a process dies shortly after the event that ends it, not at the same
  // moment.
  utils::RealClock clock;
  auto until = clock.Now() + std::chrono::seconds(10);
  while (ProcessAlive(pid) && clock.Now() < until) clock.Sleep(std::chrono::milliseconds(10));
  EXPECT_FALSE(ProcessAlive(pid)) << pid;
}

TEST_F(ActionRunTest, DeadlineKillsTheActionAndEverythingItStarted) {
  // One minute passes in 1.2 s of real time.
  utils::ScopedClock fast(std::make_shared<utils::ScaledClock>(0.02));
  fs::path action_pid = fs::path(tmp_.path()) / "action.pid";
  fs::path grandchild_pid = fs::path(tmp_.path()) / "grandchild.pid";
  fs::path detached_pid = fs::path(tmp_.path()) / "detached.pid";
  Recorder recorder;
  // Measured with the steady clock, which the scaled one does not change. The bound of 60 real
  // seconds is far below the ten minutes the action sleeps, so passing it means the kill worked.
  auto started = std::chrono::steady_clock::now();
  auto err = Run(ActionScript()
                     .IgnoreTerm()
                     .Pid(action_pid)
                     .Grandchild(600000, grandchild_pid)
                     .Detached(detached_pid)
                     .Err("before the kill\n")
                     .Err("half a line")
                     .Sleep(600000),
                 recorder, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(err);
  // The terminated line is the cause behind the kill message. The half line is still in the writer
  // when the process dies and is added at closing, so text printed before a kill is not lost.
  EXPECT_EQ(err->Text(),
            "signal: killed (time-out of 1 minutes passed): before the kill\nhalf a line");
  // Gone by the time the run returns, the one that left the group included.
  for (const auto& file : {action_pid, grandchild_pid, detached_pid}) {
    EXPECT_FALSE(ProcessAlive(ReadPidFile(file))) << file;
  }
}

// Here the action itself ends cleanly and well before the deadline, and what it started must still
// be ended. The cases differ in how far the child has moved away: in the group, out of group and
// session, or a daemon holding the output open.
TEST_F(ActionRunTest, NothingTheActionStartedOutlivesIt) {
  fs::path pid_file = fs::path(tmp_.path()) / "left.pid";
  fs::path go = fs::path(tmp_.path()) / "go";
  struct Case {
    const char* name;
    ActionScript starts;
  };
  const std::vector<Case> cases = {
      {"a child in the group that holds the output", ActionScript().Grandchild(600000, pid_file)},
      {"a child that left the group and session", ActionScript().Detached(pid_file)},
      {"a daemon that keeps the output and writes later",
       ActionScript().Daemon(pid_file, go, "property:{\"name\":\"late\",\"value\":1}\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share both paths. A process id left from the case before would satisfy WaitFile
    // too early, and an old "go" file would let the daemon write at once.
    fs::remove(pid_file);
    fs::remove(go);
    Recorder recorder;
    ActionScript script = c.starts;
    // WaitFile holds the action until the child has written its process id. Without it the action
    // might end before the child exists, and there would be nothing to check.
    auto err = Run(script.WaitFile(pid_file).Out("bye\n"), recorder, 1);
    EXPECT_FALSE(err) << err->Text();
    int pid = ReadPidFile(pid_file);
    EXPECT_FALSE(ProcessAlive(pid)) << pid;
    // Had the daemon survived, this would make it write; the run is over either way.
    std::ofstream(go) << "go";
    EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"bye\" none"});
    // Cleans up after a failed expectation, so a surviving child does not linger for its ten
    // minutes.
    if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(ActionRunTest, ToolIsNotDumpableWhileTheActionRuns) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
  // Starts at a value prctl does not report, so the test also fails when the callback is not
  // reached at all. The reading is taken inside OnLog because that runs while Execute is still
  // under way.
  int while_running = -1;
  InstallScriptedAction(Dir(), ActionScript().Out("running\n"));
  Program program = Unchecked(Dir().string());
  program.OnLog = [&](const std::string&, logging::LogLevel,
                      const std::optional<logging::Fields>&) {
    while_running = ::prctl(PR_GET_DUMPABLE);
  };
  EXPECT_FALSE(program.Execute(json::Json::object(), 1));
  EXPECT_EQ(while_running, 0);
  // The setting belongs to the whole process, so the run has to restore it and not just clear it.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

// --- The file that runs ------------------------------------------------------------------------

TEST_F(ActionRunTest, RunsTheFileItOpenedNotWhatThePathNamesLater) {
  InstallScriptedAction(Dir(), ActionScript().Out("the checked program\n"));
  Program program = Unchecked(Dir().string());
  Recorder recorder;
  recorder.Attach(program);
  std::vector<std::string> checked;
  // Called between the opening and the start of the file. The rename gives the path a new file,
  // while the descriptor still refers to the old one, so the printed text tells which of the two
  // was run.
  program.CheckExecutable = [&](const std::string& path, int fd) {
    checked.push_back(path);
    EXPECT_GE(fd, 0);
    // Replaced once checked: the replacement must not be what runs.
    fs::path swap = Dir() / "swap";
    std::ofstream(swap) << "#!/bin/sh\necho the replacement\n";
    fs::permissions(swap, fs::perms(0755));
    fs::rename(swap, path);
  };
  EXPECT_FALSE(program.Execute(json::Json::object(), 1));
  // One entry: the check runs once for a run, and it is given the path that was chosen.
  EXPECT_EQ(checked, std::vector<std::string>{(Dir() / "linux").string()});
  EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"the checked program\" none"});
}

// Both halves share one process id file, and it must be missing at the end. A throw from the check
// passes through Execute as the error with its text unchanged.
TEST_F(ActionRunTest, FailedCheckOrLinkStartsNothing) {
  fs::path pid_file = fs::path(tmp_.path()) / "pid";
  InstallScriptedAction(Dir(), ActionScript().Pid(pid_file));
  Program program = Unchecked(Dir().string());
  program.CheckExecutable = [](const std::string& path, int) {
    throw errors::Newf("vendor certificate validation failed for file {}: ", path);
  };
  auto err = program.Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "vendor certificate validation failed for file " + (Dir() / "linux").string() + ": ");

  // The link points to the same working script, so nothing but the link itself can be the reason
  // for the failure. The run is unchecked, which shows that the refusal comes from opening the
  // file and not from the check.
  fs::rename(Dir() / "linux", Dir() / "target");
  fs::create_symlink(Dir() / "target", Dir() / "linux");
  err = Unchecked(Dir().string()).Execute(json::Json::object(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "fork/exec " + (Dir() / "linux").string() + ": is a symbolic link");
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(ActionRunTest, ScriptRunsThroughItsDescriptorToo) {
  fs::create_directories(Dir());
  // A #! script is not loaded directly: the kernel starts the interpreter, which then opens the
  // script by a path. Running from a descriptor therefore works only if the interpreter can still
  // reach the file through it. The read puts the context from standard input into the echoed line.
  std::ofstream(Dir() / "linux") << "#!/bin/sh\nread -r context\necho \"got $context\"\n";
  fs::permissions(Dir() / "linux", fs::perms(0755));
  Program program = Unchecked(Dir().string());
  Recorder recorder;
  recorder.Attach(program);
  EXPECT_FALSE(program.Execute(json::Json::object({{"a", 1}}), 1));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"log 3 \"got {\\\"a\\\":1}\" none"});
}

// --- The tool around the action ----------------------------------------------------------

// Starts zandrel-run-action with every signal at its default (this test process may ignore
// SIGPIPE, which a child would otherwise inherit).
pid_t StartRunner(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = tests::support::ActionRunnerProgram();
  argv.push_back(program.data());
  // posix_spawn wants writable, null-terminated strings, so the arguments are copied. argv holds
  // pointers into `program` and `copies`, and neither may change until the spawn has returned.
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
  // The signal sets above take effect only with these flags; without them the child would inherit
  // the handling and mask of the test process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  // The caller must wait for this process with WaitStatus, or it stays behind as a zombie.
  return pid;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  // A signal that interrupts waitpid is no answer from the child, so the call is repeated. Another
  // failure ends the loop and leaves the status at 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST_F(ActionRunTest, ActionDiesWithTheTool) {
  fs::path pid_file = fs::path(tmp_.path()) / "action.pid";
  InstallScriptedAction(Dir(), ActionScript().Pid(pid_file).Sleep(600000));
  pid_t runner = StartRunner({Dir().string(), "1"});
  // Read while the runner is at work, so the action is known to have started. Had the runner been
  // killed earlier, there might have been no action to lose.
  int action = ReadPidFile(pid_file);
  EXPECT_TRUE(ProcessAlive(action));
  ::kill(runner, SIGKILL);
  WaitStatus(runner);
  // SIGKILL cannot be caught, so the runner had no chance to clean up and the action must end by
  // an arrangement made beforehand. Its death follows shortly after the runner's, hence the
  // polling.
  ExpectGone(action);
}

// Runs in a separate process with default signals, so the result does not depend on how the test
// process treats SIGPIPE. The action closes its input at once but lives on for a moment and
// prints, and the runner has to see it through to the end.
TEST_F(ActionRunTest, ToolWithDefaultSigpipeSurvivesAnActionThatClosesItsInput) {
  InstallScriptedAction(Dir(), ActionScript().CloseInput().Sleep(50).Out("closed\n"));
  pid_t runner = StartRunner({Dir().string(), "1", std::to_string(8 << 20)});
  int status = WaitStatus(runner);
  // A runner ended by SIGPIPE would not count as exited, and the message would name the signal.
  // The status is read only after this has been established.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zandrel::action
