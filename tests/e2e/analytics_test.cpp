// Usage-data reports end to end: real commands report to the simulator's collector over TLS.
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

using support::RunOptions;
using ::testing::MatchesRegex;

// A fixture that sends usage data.
support::AddonFixtureOptions Reporting() {
  // Usage data is the single setting changed here. A test that needs more, such as its own
  // password, takes this result and sets further fields before building the fixture.
  support::AddonFixtureOptions options;
  options.usage_data = true;
  return options;
}

// Asks the simulator anew on each call and returns a copy, so it has to be called after the
// command whose report is wanted.
SimJson Batches(AddonFixture& env) { return env.control().Get("/__sim/collector")["batches"]; }

// Makes the package's manifest differ from what was signed, so commands fail after logging in.
void AlterManifest(AddonFixture& env) {
  // Appends one key to the text already there. The addition starts without a line break, so it
  // relies on the manifest ending in one.
  support::WriteText(env.addon().path() / "manifest.yaml",
                     support::ReadText(env.addon().path() / "manifest.yaml") + "description: x\n");
}

// Returns the keys in the object's own order, so ElementsAre checks field order as well as
// presence. The expected lists below are not alphabetical, which means SimJson has to keep the
// order of the document.
std::vector<std::string> Keys(const SimJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(AnalyticsTest, CommandSendsOneRecordWithItsFacts) {
  AddonFixture env(ZANDREL_BIN, Reporting());
  ProcessResult r = env.Run({"get", "instances"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  SimJson batches = Batches(env);
  // The next line takes the first batch, so a wrong count has to end the test here.
  ASSERT_EQ(batches.size(), 1u) << batches.dump();
  const SimJson& batch = batches[0];
  EXPECT_EQ(batch["collector"], "zandrel.v0");
  // MatchesRegex tests the whole string: the value is either exactly 64 lower-case hex digits or
  // empty.
  EXPECT_THAT(batch["instance"].get<std::string>(), MatchesRegex("([0-9a-f]{64})?"));
  EXPECT_EQ(batch["content_type"], "");

  const SimJson& record = batch["record"];
  EXPECT_THAT(Keys(record),
              ElementsAre("@table", "schema_version", "cli", "osn", "add_on", "operation"));
  EXPECT_EQ(record["@table"], "zandrel");
  EXPECT_EQ(record["schema_version"], "v0");

  const SimJson& cli = record["cli"];
  EXPECT_THAT(Keys(cli), ElementsAre("os_platform", "os_arch", "version", "environment",
                                     "execution_id", "execution_context"));
  EXPECT_EQ(cli["os_platform"], "linux");
  EXPECT_THAT(cli["os_arch"].get<std::string>(), MatchesRegex("amd64|arm64"));
  EXPECT_EQ(cli["version"], "HEAD");
  EXPECT_EQ(cli["environment"], "Development");
  EXPECT_EQ(cli["execution_id"].get<std::string>().size(), 12u);
  EXPECT_EQ(cli["execution_context"], "cli");

  // An empty object changes no setting, and the reply supplies the expected values, so they follow
  // the simulator instead of being repeated here.
  SimJson settings = env.control().Settings(SimJson::object());
  // Compares the whole object, so an extra or missing field fails too. The API version expected is
  // the last one in the simulator's list.
  EXPECT_EQ(record["osn"], (SimJson{{"version", settings["product_version"]},
                                    {"api_version", settings["api_versions"].back()},
                                    {"service_account", false},
                                    {"osn_instance", settings["novp_id"]}}));
  EXPECT_EQ(record["add_on"],
            (SimJson{{"vendor", "acme"}, {"name", "backup"}, {"version", "1.0.0"}}));

  const SimJson& operation = record["operation"];
  EXPECT_THAT(Keys(operation),
              ElementsAre("name", "status", "error", "errorCode", "duration_seconds"));
  EXPECT_EQ(operation["name"], "instance.get");
  EXPECT_EQ(operation["status"], "SUCCESS");
  EXPECT_EQ(operation["error"], "");
  EXPECT_EQ(operation["errorCode"], "");
  // The value must be a number before get<double> reads it below.
  ASSERT_TRUE(operation["duration_seconds"].is_number());
  EXPECT_GE(operation["duration_seconds"].get<double>(), 0.0);
  // Besides a stuck timer, the upper bound catches a wrong unit: a run of 0.3 seconds reported in
  // milliseconds would read 300.
  EXPECT_LT(operation["duration_seconds"].get<double>(), 20.0);
}

// Has the server return the login password inside a huge error text, then checks the four places
// where that text could surface: standard output, error output, the log file and the usage report.
TEST(AnalyticsTest, AServerErrorEchoingASecretIsMaskedAndCutWhereverItGoes) {
  support::AddonFixtureOptions options = Reporting();
  // An unusual text, so that finding it in an output can't be a chance match.
  options.password = "pw-Echo-93kd";
  AddonFixture env(ZANDREL_BIN, options);
  support::TempFolder scratch;
  const std::string log_file = (scratch.path() / "run.log").string();
  // An error document that echoes the password it was sent, and runs to 10 MB.
  const std::string echo = "login admin with pw-Echo-93kd refused; " + std::string(10 << 20, 'x');
  // The pattern is limited to the type, entity and interface paths, so other requests still get
  // normal answers. The high count keeps the error in place for repeated requests.
  env.control().AddFault({{"method", "*"},
                          {"path", "/cloudapi/1\\.0\\.0/(entityTypes|entities|interfaces).*"},
                          {"count", 1000},
                          {"status", 400},
                          {"body", {{"minorErrorCode", "BAD_REQUEST"}, {"message", echo}}}});
  ProcessResult r = env.Run({"get", "instances", "--log-file", log_file});
  ASSERT_EQ(r.exit_code, 1);
  // The words on both sides of the mask must survive: just the password is replaced, not the whole
  // message.
  EXPECT_THAT(r.err, HasSubstr("login admin with [REDACTED] refused; xxx"));
  EXPECT_THAT(r.err, HasSubstr(" bytes cut ...]"));
  SimJson batches = Batches(env);
  ASSERT_EQ(batches.size(), 1u);
  const std::string reported = batches[0]["record"]["operation"]["error"];
  const std::string log = support::ReadText(log_file);
  for (const std::string* text : std::vector<const std::string*>{&r.out, &r.err, &log, &reported}) {
    // The failure text is limited to 2000 characters because an uncut message would print about 10
    // MB.
    EXPECT_EQ(text->find("pw-Echo-93kd"), std::string::npos) << text->substr(0, 2000);
    // The limit is 65536 bytes against more than 10485760 in the server's message, so a place that
    // forgets to cut fails clearly.
    EXPECT_LT(text->size(), 64u * 1024);
  }
  EXPECT_THAT(reported, HasSubstr("[REDACTED]"));
}

// A failed command must still send its report, with the error text and the call stacks in the same
// field.
TEST(AnalyticsTest, FailedCommandReportsTheErrorWithItsStacks) {
  AddonFixture env(ZANDREL_BIN, Reporting());
  AlterManifest(env);
  ProcessResult r = env.Run({"bootstrap"});
  ASSERT_EQ(r.exit_code, 1);
  SimJson batches = Batches(env);
  ASSERT_EQ(batches.size(), 1u);
  const SimJson& operation = batches[0]["record"]["operation"];
  EXPECT_EQ(operation["name"], "bootstrap");
  EXPECT_EQ(operation["status"], "ERROR");
  const std::string error = operation["error"];
  // The report starts the message in lower case, while the error output checked in
  // CollectorFailureLeavesTheExitStatusAlone starts it with a capital.
  EXPECT_THAT(error, ::testing::StartsWith("vendor certificate validation failed for file "));
  EXPECT_THAT(error, HasSubstr("/manifest.yaml"));
  // Stack frames name source files, so this path shows that the stacks were included.
  EXPECT_THAT(error, HasSubstr("zandrel/src/"));
}

TEST(AnalyticsTest, NothingIsSentWhenSwitchedOffOrWithoutUsageDataId) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool novp_enabled;
  };
  const std::vector<Case> cases = {
      {"--disable-novp", {"trust", "--disable-novp"}, true},
      {"no usage-data id from the server", {"trust"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case gives an empty collector and journal, so a report from the first case
    // can't affect the second.
    AddonFixture env(ZANDREL_BIN, Reporting());
    // In the first case this stays true, which leaves the command-line flag as the one reason for
    // silence.
    env.control().Settings({{"novp_enabled", c.novp_enabled}});
    ProcessResult r = env.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Batches(env).empty());
    // The journal is checked as well as the batches, which also rules out a report request that
    // did not end up as a batch.
    EXPECT_TRUE(env.control().Journal(0, "/hx/.*").empty());
    // The command did its work all the same.
    EXPECT_EQ(env.control().State()["certificateLibrary"].size(), 1u);
  }
}

// Runs one good and one failing command while the collector answers 500. Each must end with the
// status of its own work and print nothing of the collector's reply.
TEST(AnalyticsTest, CollectorFailureLeavesTheExitStatusAlone) {
  AddonFixture env(ZANDREL_BIN, Reporting());
  env.control().Post("/__sim/collector", {{"status", 500}, {"body", "collector is down"}});
  ProcessResult ok = env.Run({"trust"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // The good run has to come first, because the manifest is not restored.
  AlterManifest(env);
  ProcessResult failed = env.Run({"trust"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, HasSubstr("Vendor certificate validation failed"));
  for (const auto* r : {&ok, &failed}) {
    EXPECT_THAT(r->out + r->err, ::testing::Not(HasSubstr("collector is down")));
  }
  // Both reports were received (and answered with 500).
  SimJson batches = Batches(env);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["record"]["operation"]["status"], "SUCCESS");
  EXPECT_EQ(batches[1]["record"]["operation"]["status"], "ERROR");
}

TEST(AnalyticsTest, CollectorThatNeverAnswersDoesNotHoldTheExit) {
  AddonFixture env(ZANDREL_BIN, Reporting());
  env.control().Post("/__sim/collector", {{"never_answer", true}});
  // Time runs ten times faster: the exit wait gives up after half a second, while the report's
  // own time-out (a second and a half) has not yet passed.
  RunOptions options;
  options.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.1";
  options.env[support::kKeepClockScale] = "1";
  // The value is both the expected exit code and the index of the run. Hits add up over the two
  // runs, so the wait below asks for 1 and then 2.
  for (int exit_code : {0, 1}) {
    SCOPED_TRACE(exit_code);
    if (exit_code == 1) AlterManifest(env);
    // Start returns while the process is still running, which lets the test note when the report
    // arrives.
    auto run = env.Start({"trust"}, options);
    // The exit wait starts when the report reaches the collector; only that wait is timed, so a
    // loaded machine's slower run does not count.
    ASSERT_TRUE(env.AwaitFaultHits(exit_code + 1)) << run->Output() << run->Errors();
    auto reported = std::chrono::steady_clock::now();
    ProcessResult r = run->Wait(std::chrono::seconds(20));
    auto held = std::chrono::steady_clock::now() - reported;
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    EXPECT_FALSE(r.timed_out);
    // Three seconds leaves ample room over the half-second exit wait. The 20 seconds above just
    // end a run that hangs.
    EXPECT_LT(held, std::chrono::seconds(3));
  }
  // Both reports reached the collector, which held them without answering.
  int held = 0;
  // The collector's fault is recognised by its path, and its hits are summed over both runs. A
  // total of 2 also shows that neither run sent its report twice.
  for (const auto& fault : env.control().Get("/__sim/faults")) {
    if (fault["path"].get<std::string>().find("/hx/") != std::string::npos)
      held += fault["hits"].get<int>();
  }
  EXPECT_EQ(held, 2);
}

}  // namespace
}  // namespace zandrel::tests
