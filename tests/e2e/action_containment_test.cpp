// What an action cannot get at or leave behind, with the real binary against the simulator: the
// run's secrets never reach the console, the log file or the server through what an action
// prints, the error stored from an action stays small whatever it prints, nothing an action
// starts outlives its step, an interrupted run ends its action and its session, the tool's
// command line shows no secret, and an action runs only as a file of the verified package.
#include <string.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pw-Qz81-xV7c";
constexpr const char* kContainmentKey = "key-7Hq2-zP9d";
constexpr const char* kInput = "in-Lk3v-9RtE";
constexpr const char* kProperty = "prop-Wd4c-1NmA";
// A secret that JSON writers escape in different ways (ü"<&>-Rk7); its ASCII end is in every
// form of it, so a form of it that leaked is found by that end.
constexpr const char* kOddSecret = "\xc3\xbc\"<&>-Rk7";
constexpr const char* kOddSecretEnd = "-Rk7";
// Far above what the filter keeps of an action's error (a few KiB, plus the error's own lines).
constexpr size_t kStoredErrorBound = 32 * 1024;

support::AddonFixtureOptions AddonOptions(const fs::path& scratch) {
  support::AddonFixtureOptions o;
  o.password = kPassword;
  o.addon.manifest_extra =
      "description: Containment.\n"
      "policies:\n"
      "  supportsMultipleInstances: true\n"
      "inputs:\n"
      "  - name: secret\n"
      "    type: String\n"
      "    title: Secret\n"
      "    description: A secret of the user\n"
      "    secure: true\n"
      "triggers:\n"
      "  - event: PreCreate\n    action: setter\n"
      "  - event: PreCreate\n    action: misbehave\n    timeout: 1\n"
      "elements:\n" +
      support::RoleElement("r1", "Contained R1").Yaml();
  // Keeps its context (for the access token the run was given) and sets a secure property,
  // which the next action receives decrypted.
  support::AddLoggingAction(
      o.addon, "setter",
      ActionScript()
          .ReadInput(scratch / "setter.json")
          .Out(fmt::format(
              "property:{{\"name\":\"db-password\",\"value\":\"{}\",\"secure\":true}}\n",
              kProperty))
          .Out("property:{\"name\":\"odd-secret\",\"value\":\"\\u00fc\\\"<&>-Rk7\",\"secure\":"
               "true}\n"));
  support::AddLoggingAction(o.addon, "misbehave");
  return o;
}

class ContainmentTest : public ::testing::Test {
 protected:
  ContainmentTest() : env_(ZANDREL_BIN, AddonOptions(scratch_.path())) { env_.TrustVendor(); }

  void Misbehave(const ActionScript& script) {
    env_.addon().WriteFile("misbehave/script", support::LoggingActionScript("misbehave", script));
  }
  fs::path LogFile(const std::string& instance) const {
    return scratch_.path() / (instance + ".log");
  }
  std::vector<std::string> Args(const std::string& instance) const {
    return {"create",         "instance", "--name",     instance,
            "--input-secret", kInput,     "--log-file", LogFile(instance).string()};
  }
  // `scale`: the tool's clock factor ("" for the real clock).
  support::RunOptions Options(const std::string& scale) const {
    support::RunOptions o;
    o.env["ZANDREL_ENCRYPTION_KEY"] = kContainmentKey;
    if (!scale.empty()) o.env["ZANDREL_TEST_CLOCK_SCALE"] = scale;
    o.timeout = std::chrono::minutes(3);
    return o;
  }
  // The secrets of the run: the access token as the first action was given it.
  std::vector<std::string> Secrets() {
    SimJson context = SimJson::parse(support::ReadText(scratch_.path() / "setter.json"));
    return {kPassword,    kContainmentKey, kInput, kProperty, context["ostrane"]["accessToken"],
            kOddSecretEnd};
  }
  // Where a secret must not be: the console, the run's log file, what the server stores and
  // every request body it received. The instance record keeps the key in its field for it, which
  // the server's schema marks private and secure.
  void ExpectNoSecretAnywhere(const ProcessResult& r, const std::string& instance) {
    std::string server = env_.control().State().dump();
    for (const auto& entry : env_.control().Journal()) server += entry.value("body", "");
    const std::string stored_key = fmt::format("\"encryptionKey\":\"{}\"", kContainmentKey);
    for (size_t at; (at = server.find(stored_key)) != std::string::npos;) {
      server.erase(at, stored_key.size());
    }
    const std::string log = support::ReadText(LogFile(instance));
    for (const auto& secret : Secrets()) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      EXPECT_EQ(server.find(secret), std::string::npos) << secret;
    }
  }
  // Every error text the server stores (request, instance history, tasks, transaction log).
  std::vector<std::string> StoredErrors() {
    std::vector<std::string> out;
    auto walk = [&](auto& self, const SimJson& v) -> void {
      if (v.is_object()) {
        for (const auto& [key, e] : v.items()) {
          if (key == "error" && e.is_string()) out.push_back(e);
          self(self, e);
        }
      } else if (v.is_array()) {
        for (const auto& e : v) self(self, e);
      }
    };
    walk(walk, env_.control().State()["rde"]["entities"]);
    return out;
  }
  fs::path Scratch(const std::string& name) const { return scratch_.path() / name; }

  support::TempFolder scratch_;  // made before the add-on, whose actions write into it
  AddonFixture env_;
  support::SimRecords records_ = env_.records();
};

// The files a misbehaving action writes or waits for.
struct MisbehaviourFiles {
  fs::path context;  // its context, as it received it
  fs::path pid;      // the action's pid
  fs::path left;     // the pid of what it started
  fs::path never;    // a file that never comes
};

struct Misbehaviour {
  std::string name;
  std::function<ActionScript(const MisbehaviourFiles&)> script;
  std::string scale;  // of the tool's clock; the action's time-out is a minute
  bool succeeds = false;
  std::string message;         // in the tool's output (where a message begins with a capital)
  size_t kept_properties = 0;  // of those it set
  // Further properties the action set: stored encrypted, or as it printed them.
  std::vector<std::string> secure_properties = {};
  SimJson clear_properties = SimJson::object();
  std::vector<std::string> warnings = {};  // on the console
  std::vector<std::string> stored = {};    // texts written to the server (transaction data)
};

// The name stands for the case in test output (not the bytes of the whole record).
void PrintTo(const Misbehaviour& m, std::ostream* out) { *out << m.name; }

std::vector<Misbehaviour> Misbehaviours() {
  // Long lines, as many a tool prints: the bytes, not the count of lines, are what piles up.
  const std::string flood_line = "warning: cache is cold, retrying " + std::string(466, '.');
  return {
      {"PrintsItsContextToBothStreamsAndFails",
       [](const MisbehaviourFiles& f) {
         return ActionScript()
             .ReadInput(f.context)
             .CatFile(false, f.context)
             .CatFile(true, f.context)
             .Exit(1);
       },
       "", false, "Failed to execute trigger misbehave: exit status 1"},
      {"FloodsStandardErrorWithTensOfMegabytes",
       [flood_line](const MisbehaviourFiles& f) {
         return ActionScript()
             .ReadInput(f.context)
             .CatFile(true, f.context)
             .Lines(true, 40000, flood_line);
       },
       "", false, "bytes cut ...]"},
      {"IgnoresSigtermPastItsTimeOutAndLeavesASetsidGrandchild",
       [](const MisbehaviourFiles& f) {
         return ActionScript().IgnoreTerm().Pid(f.pid).Detached(f.left).WaitFile(f.left).Sleep(
             600000);
       },
       "0.01", false, "signal: killed (time-out of 1 minutes passed)"},
      {"KeepsStandardOutputOpenInADaemon",
       [](const MisbehaviourFiles& f) {
         return ActionScript()
             .Pid(f.pid)
             .Daemon(f.left, f.never, "property:{\"name\":\"late\",\"value\":1}\n")
             .WaitFile(f.left);
       },
       "", true, ""},
      {"SetsMorePropertiesThanTheBound",
       [](const MisbehaviourFiles&) { return ActionScript().Props(10001, "many-"); }, "", false,
       "Action misbehave set more than 10000 properties: the rest were refused", 10000},
      {"SetsMorePropertyBytesThanTheBound",
       [](const MisbehaviourFiles&) { return ActionScript().Props(6, "many-", 1000000); }, "",
       false, "Action misbehave set more than 4194304 bytes of properties: the rest were refused",
       4},
      // Secrets of the run in what an action hands the tool to keep: stored encrypted, with a
      // warning that names the property and not the value; the rest as the action printed it.
      {"PutsSecretsIntoPropertyValues",
       [](const MisbehaviourFiles&) {
         return ActionScript()
             .Out(fmt::format(
                 "output: {{\"name\": \"dsn\", \"value\": \"postgres://app:{}@db\"}}\n", kInput))
             .OutWithToken("output:{\"name\":\"leakTok\",\"value\":\"@TOKEN@\"}\n")
             .Out(fmt::format("property:{{\"name\":\"nested\",\"value\":{{\"db\":[\"{}\"]}}}}\n",
                              kProperty))
             // As an ASCII-only, HTML-safe JSON writer escapes it.
             .Out(
                 "property:{\"name\":\"reencoded\",\"value\":\"\\u00fc\\\"\\u003c\\u0026\\u003e-"
                 "Rk7\"}\n")
             .Out("output:{\"name\":\"plain\",\"value\":\"as printed\"}\n");
       },
       "",
       true,
       "",
       0,
       {"dsn", "leakTok", "nested", "reencoded"},
       SimJson{{"plain", "as printed"}},
       {"action misbehave set property 'dsn' to a value holding a secret of the run: it is stored "
        "as a secure property",
        "action misbehave set property 'leakTok' to a value holding a secret of the run"}},
      {"PutsASecretIntoAPropertyName",
       [](const MisbehaviourFiles&) {
         return ActionScript().Out(
             fmt::format("property:{{\"name\":\"name-{}\",\"value\":\"v\"}}\n", kInput));
       },
       "", false,
       "action misbehave may not set property 'name-[REDACTED]': its name holds a secret of the "
       "run"},
      {"PutsSecretsIntoTransactionData",
       [](const MisbehaviourFiles&) {
         return ActionScript()
             .Out(fmt::format("transaction:{{\"leakDb\":\"{}\",\"keepTx\":\"kept\"}}\n", kInput))
             .OutWithToken("transaction:{\"leakTok\":\"Bearer @TOKEN@\"}\n");
       },
       "",
       true,
       "",
       0,
       {},
       SimJson::object(),
       {"action misbehave wrote transaction data holding a secret of the run: the secret was "
        "masked"},
       {"\"leakDb\":\"[REDACTED]\"", "\"keepTx\":\"kept\"", "\"leakTok\":\"Bearer [REDACTED]\""}},
      // The forms a JSON writer gives a secret: ASCII only (\u00fc), HTML-safe (\u003c), both.
      {"PrintsSecretsReEncoded",
       [](const MisbehaviourFiles&) {
         return ActionScript()
             .Out(R"({"v": "\u00fc\"<&>-Rk7"})"
                  "\n")
             .Out("{\"v\":\"\xc3\xbc\\\"\\u003c\\u0026\\u003e-Rk7\"}\n")
             .Out(R"(task:{"operation":"\u00fc\"\u003c\u0026\u003e-Rk7"})"
                  "\n")
             .Err(R"(warning: {"v": "\u00FC\"<&>-Rk7"})"
                  "\n");
       },
       "", false, "Failed to execute trigger misbehave: warning: {"},
      // Server writes an action drives are bounded as its properties are.
      {"FloodsTaskLines",
       [](const MisbehaviourFiles&) { return ActionScript().Lines(false, 2000, "task:step"); }, "",
       false, "action misbehave reported more than 100 tasks: the rest were refused"},
      {"FloodsTransactionLines",
       [](const MisbehaviourFiles&) {
         return ActionScript().Lines(false, 2000, "transaction:{\"n\":1}");
       },
       "", false,
       "action misbehave wrote transaction data more than 100 times: the rest was refused"},
      // A line that is not for the tool does not fail the step.
      {"PrintsAPlainOutputLine",
       [](const MisbehaviourFiles&) {
         return ActionScript().Out(fmt::format("output: configuration written for {}\n", kInput));
       },
       "",
       true,
       "",
       0,
       {},
       SimJson::object(),
       {"line whose payload is not a JSON object with a name and a value was ignored"}},
  };
}

class MisbehavingActionTest : public ContainmentTest,
                              public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehavingActionTest, LeaksNoSecretStoresLittleAndLeavesNothing) {
  const Misbehaviour& c = GetParam();
  const MisbehaviourFiles files{Scratch("context.json"), Scratch("action.pid"), Scratch("left.pid"),
                                Scratch("never")};
  Misbehave(c.script(files));
  // What the run finds on the server is not the action's: no action line may change it.
  SimJson before = env_.control().State()["rde"]["entities"];
  const size_t requests_before = env_.control().Journal().size();
  ProcessResult r = env_.Run(Args("misbehaved"), Options(c.scale));
  EXPECT_EQ(r.exit_code, c.succeeds ? 0 : 1) << r.err.substr(0, 4000);
  if (!c.message.empty()) {
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  for (const auto& warning : c.warnings) EXPECT_THAT(r.out, HasSubstr(warning));
  SimJson after = env_.control().State()["rde"]["entities"];
  for (const auto& [id, entity] : before.items()) {
    EXPECT_EQ(after.value(id, SimJson()), entity) << id;
  }
  // A flood of task or transaction lines drives a bounded number of requests.
  EXPECT_LT(env_.control().Journal().size() - requests_before, 1000u);

  ExpectNoSecretAnywhere(r, "misbehaved");
  for (const auto& error : StoredErrors()) EXPECT_LE(error.size(), kStoredErrorBound);
  for (const auto& file : {files.pid, files.left}) {
    if (fs::exists(file)) {
      EXPECT_FALSE(support::ProcessAlive(support::ReadPidFile(file))) << file;
    }
  }
  // What a daemon would print after the action ended never reaches the instance.
  SimJson properties = records_.Instance("misbehaved")["properties"];
  EXPECT_FALSE(properties.contains("late"));
  size_t many = 0;
  for (const auto& [key, value] : properties.items()) many += key.starts_with("many-") ? 1 : 0;
  EXPECT_EQ(many, c.kept_properties);
  for (const auto& name : c.secure_properties) {
    ASSERT_TRUE(properties.contains(name)) << name;
    EXPECT_THAT(properties[name].get<std::string>(), ::testing::StartsWith("secure@")) << name;
  }
  for (const auto& [name, value] : c.clear_properties.items()) EXPECT_EQ(properties[name], value);
  // The setter's secure property is still its own, encrypted.
  EXPECT_THAT(properties["db-password"].get<std::string>(), ::testing::StartsWith("secure@"));
  // (A committed transaction log is gone from the server; its writes are in the journal.)
  std::string written;
  for (const auto& entry : env_.control().Journal()) written += entry.value("body", "");
  for (const auto& text : c.stored) EXPECT_NE(written.find(text), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Each, MisbehavingActionTest, ::testing::ValuesIn(Misbehaviours()),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) {
                           return info.param.name;
                         });

class InterruptTest : public ContainmentTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, RunEndsItsActionAndSessionAndCanBeRunAgain) {
  const fs::path env_dump = Scratch("env");
  const fs::path peek = Scratch("peek");
  const fs::path pid = Scratch("action.pid");
  const fs::path left = Scratch("left.pid");
  const int signal = GetParam();
  Misbehave(
      ActionScript().Dump(env_dump).Peek(peek).Detached(left).WaitFile(left).Pid(pid).WaitFile(
          Scratch("never")));
  const std::string instance = "stopped";
  std::vector<std::string> args = Args(instance);
  auto run = env_.Start(args, Options(""));
  int action = support::ReadPidFile(pid);

  // The tool's command line, as every user of the machine sees it, holds no secret value;
  // neither does it as the action sees it, nor the action's environment any of the tool's
  // variables (here the key, the clock and the usage-data settings).
  std::string cmdline = support::ReadText(fmt::format("/proc/{}/cmdline", run->Pid()));
  std::string seen = support::ReadText(peek);
  std::string seen_cmdline = seen.substr(seen.find("\ncmdline ") + 1);
  for (const char* secret : {kPassword, kInput, kContainmentKey}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    EXPECT_EQ(seen_cmdline.find(secret), std::string::npos) << secret;
  }
  EXPECT_THAT(cmdline, HasSubstr("--password"));
  EXPECT_EQ(support::ReadText(env_dump).find("env ZANDREL_"), std::string::npos);
  if (::geteuid() != 0) {
    // (The superuser reads any process's memory and environment, dumpable or not.)
    EXPECT_THAT(seen, HasSubstr("environ denied"));
  }

  run->Kill(signal);
  ProcessResult r = run->Wait(std::chrono::minutes(1));
  EXPECT_EQ(r.signal, signal) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(fmt::format("SIG{} received: stopping", ::sigabbrev_np(signal))));
  EXPECT_FALSE(support::ProcessAlive(action));
  EXPECT_FALSE(support::ProcessAlive(support::ReadPidFile(left)));
  const SimJson state = env_.control().State();
  for (const auto& session : state["sessions"]) {
    EXPECT_FALSE(session.value("active", false)) << session.dump();
  }
  // Stopped where it was, its request released: the rerun resumes the operation at once.
  EXPECT_EQ(records_.Instance(instance)["status"], "IN_PROGRESS");
  Misbehave(ActionScript());
  ProcessResult again = env_.Run(args, Options("0.01"));
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(records_.Instance(instance)["status"], "READY");
}

// A closed terminal or dropped remote session (SIGHUP) and the quit key (SIGQUIT) stop the run
// as SIGINT and SIGTERM do.
INSTANTIATE_TEST_SUITE_P(BySignal, InterruptTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string("SIG") + ::sigabbrev_np(info.param);
                         });

TEST_F(ContainmentTest, HelpShowsNoValueOfASecretOption) {
  support::RunOptions o = Options("");
  o.connection = false;
  o.env["ZANDREL_INPUT_SECRET"] = kInput;
  o.env["ZANDREL_PASSWORD"] = kPassword;
  o.env["ZANDREL_NAME"] = "named-by-env";
  ProcessResult r = env_.Run({"create", "instance", "--help"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("--input-secret string"));
  EXPECT_THAT(r.out, HasSubstr("--encryption-key string"));
  for (const char* secret : {kInput, kContainmentKey, kPassword}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
  // Other options still show the default the environment gives them.
  EXPECT_THAT(r.out, HasSubstr("(default \"named-by-env\")"));
}

TEST_F(ContainmentTest, SymbolicLinkInThePackageIsRefusedBeforeAnythingRuns) {
  // Listed by its target's digest, which the target outside the add-on could change later.
  const fs::path outside = Scratch("outside");
  fs::create_directories(outside);
  support::InstallScriptedAction(outside, ActionScript().Pid(Scratch("ran.pid")));
  fs::path executable = env_.addon().path() / "misbehave" / "linux";
  fs::remove(executable);
  fs::create_symlink(outside / "linux", executable);
  env_.addon().Sign();

  ProcessResult r = env_.Run(Args("linked"), Options("0.01"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Vendor certificate validation failed for file " + executable.string() +
                        ": : symbolic links are not allowed in an add-on package"));
  EXPECT_FALSE(fs::exists(Scratch("ran.pid")));
}

}  // namespace
}  // namespace zandrel::tests
