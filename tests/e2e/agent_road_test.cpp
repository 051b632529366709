// The agent road end to end: the binary against ostrane-sim with its fake agent appliance. The
// test plays the server's behaviour executor and the program inside the appliance: a user's
// `create instance` without key (A) is handed to the server; the test runs the agent add-on's
// `create instance` as the solutions service account (B) with A's arguments; B deploys the
// appliance and hands it the encrypted argument set; the test decrypts nothing itself (the
// simulator does), runs the target add-on with that set (C) and reports C's end and log back
// through the appliance; B completes the instance and the test ends A's task with B's outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.hpp"
#include "ova/testing.hpp"
#include "tests/support/addon_fixture.hpp"
#include "tests/support/started_process.hpp"

namespace zandrel::tests {
namespace {

using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kServiceAccount = "service-account-solutions-system-user";
constexpr const char* kServicePassword = "sa-pass-4711";
constexpr const char* kApplianceName = "agent-appliance";
constexpr const char* kKey = "k-0815-secret";
constexpr const char* kClockScale = "0.001";

std::string Role(const std::string& element, const std::string& role) {
  return "  - name: " + element + "\n    type: role\n    spec:\n      name: " + role +
         "\n      description: Role of the add-on\n      systemScope: true\n"
         "      rights: [\"Catalog: Publish\"]\n";
}

support::AddonFixtureOptions TargetOptions() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = "description: Backups.\n" + std::string(support::kDefaultAddonInputs) +
                           "  - name: token\n    secure: true\n    default: tk-default\n"
                           "elements:\n" +
                           Role("r1", "Acme R1") + Role("r2", "Acme R2");
  return o;
}

support::AddonSpec AgentSpec() {
  support::AddonSpec spec;
  spec.vendor = "quorix";
  spec.name = "solutions-agent";
  spec.version = "2.0.0";
  spec.manifest_extra = std::string("description: The agent.\n") +
                        "inputs:\n  - name: name\n  - name: vendor\n  - name: version\n"
                        "  - name: arguments\n    secure: true\n"
                        "elements:\n  - name: appliance\n    type: ivra\n    spec:\n"
                        "      name: " +
                        kApplianceName +
                        "\n      networks: [{}]\n"
                        "      readyCondition:\n        guestinfo.solution.key.public: \"\"\n";
  spec.files["appliance/agent.ovf"] =
      ova::testing::Descriptor({{"disk1.vmdk", 400}}, {"agent-vm"}, {"VM Network"});
  spec.files["appliance/disk1.vmdk"] = ova::testing::Pattern(400, 3);
  return spec;
}

std::string Base64(const std::string& text) { return crypto::Base64Encode(crypto::AsBytes(text)); }

// The JSON log records of a run's standard output, one line each, as the appliance returns them.
std::string JsonLines(const std::string& out) {
  std::string lines;
  for (const auto& record : support::JsonLogRecords(out)) lines += record.dump() + "\n";
  return lines;
}

class AgentRoadTest : public ::testing::Test {
 protected:
  AgentRoadTest() : env_(ZANDREL_BIN, TargetOptions()), agent_(AgentSpec()) {
    env_.TrustVendor();
    env_.control().Post("/__sim/certificates",
                        {{"alias", "addon.quorix_fixture"}, {"certificate", agent_.SignerPem()}});
    env_.control().Post("/__sim/landing-zone", SimJson::object());
    env_.control().AddUser(kServiceAccount, kServicePassword, "System");
    support::WriteText(files_ / "backup.iso", "iso image of the add-on");
  }

  support::RunOptions Scaled() {
    support::RunOptions options;
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = kClockScale;
    options.timeout = std::chrono::seconds(120);
    return options;
  }
  std::vector<std::string> Json(std::vector<std::string> args) {
    args.insert(args.end(), {"--log-format", "json"});
    return args;
  }
  // The connection options of the solutions service account.
  std::vector<std::string> ServiceConnection() {
    std::vector<std::string> args = env_.ConnectionArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--username") args[i + 1] = kServiceAccount;
      if (args[i] == "--password") args[i + 1] = kServicePassword;
    }
    return args;
  }
  // B: the agent add-on's `create instance` with the incoming argument set.
  std::pair<std::vector<std::string>, support::RunOptions> AgentRun(
      const SimJson& incoming, const std::string& extra_level = "") {
    std::vector<std::string> args = {"create",
                                     "instance",
                                     "--name",
                                     "prod",
                                     "--input-name",
                                     "backup",
                                     "--input-vendor",
                                     "acme",
                                     "--input-version",
                                     "1.0.0",
                                     "--input-arguments",
                                     Base64(incoming.dump())};
    if (!extra_level.empty()) args.push_back(extra_level);
    args = Json(args);
    auto connection = ServiceConnection();
    args.insert(args.end(), connection.begin(), connection.end());
    support::RunOptions options = Scaled();
    options.connection = false;
    options.cwd = agent_.path().string();
    return {args, options};
  }
  ProcessResult RunAgent(const SimJson& incoming, const std::string& extra_level = "") {
    auto [args, options] = AgentRun(incoming, extra_level);
    return env_.Run(args, options);
  }
  std::unique_ptr<support::StartedProcess> StartAgent(const SimJson& incoming) {
    auto [args, options] = AgentRun(incoming);
    return env_.Start(args, options);
  }
  // C: the target add-on run by the appliance with the decrypted set.
  ProcessResult RunAppliance(const SimJson& set) {
    support::RunOptions options = Scaled();
    options.connection = false;
    options.input = set.dump();
    return env_.Run({"--source", "stdin"}, options);
  }

  // Declares the fake appliance (see the simulator's README).
  SimJson Appliance(const SimJson& end, const SimJson& more = SimJson::object()) {
    SimJson body = {{"name", kApplianceName}, {"key_reads", 1}, {"running_reads", 1}, {"end", end}};
    for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = it.value();
    return env_.control().Post("/__sim/agent", body);
  }
  SimJson ApplianceState() {
    SimJson all = env_.control().Get("/__sim/agent");
    for (const auto& a : all["appliances"]) {
      if (a["name"] == kApplianceName) return a;
    }
    return SimJson();
  }
  // The last run the appliance was given, once it has one.
  SimJson AwaitApplianceRun(size_t runs, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      SimJson a = ApplianceState();
      if (a.is_object() && a["runs"].size() >= runs) return a["runs"][runs - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return SimJson();
  }

  std::vector<SimJson> Stored(const std::string& nss) {
    std::vector<SimJson> out;
    SimJson state = env_.control().State();
    for (const auto& e : state["rde"]["entities"]) {
      if (e["entityType"].get<std::string>().find(":" + nss + ":") != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }
  SimJson Instance() {
    auto found = Stored("solutions_add_on_instance");
    return found.empty() ? SimJson() : found.front()["entity"];
  }
  bool ApplianceExists() {
    SimJson state = env_.control().State();
    for (const auto& i : state["landing"]["ivras"]) {
      if (i["name"] == kApplianceName) return true;
    }
    return false;
  }

  // The incoming set of a handed-over `create instance`.
  SimJson Incoming(const std::string& operation = "create instance") {
    return SimJson{{"operation", operation},
                   {"name", "prod"},
                   {"debug", true},
                   {"input-retention-days", 3},
                   {"input-token", "tk-secret-77"},
                   {"scope", ""},
                   {"scope-all", false},
                   {"context", {{"owner", "admin"}, {"invocationId", "inv-1"}, {"taskId", "t-1"}}},
                   {"encryption-key", kKey}};
  }

  AddonFixture env_;
  support::AddonFolder agent_;
  support::TempFolder files_;
};

// The registered target add-on with its ISO, as A's registration leaves it.
void RegisterTarget(AgentRoadTest& t, AddonFixture& env, const support::TempFolder& files) {
  (void)t;
  ProcessResult r = env.Run({"create", "solution", "--iso", (files / "backup.iso").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(AgentRoadTest, AgentRunCarriesTheOperationThroughTheAppliance) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "external"}});
  auto b = StartAgent(Incoming());
  SimJson run = AwaitApplianceRun(1);
  ASSERT_TRUE(run.is_object()) << b->Output() << b->Errors() << ApplianceState().dump();
  EXPECT_THAT(run["problems"], IsEmpty()) << run.dump();
  SimJson set = run["arguments"];
  ASSERT_TRUE(set.is_object()) << run.dump();

  ProcessResult c = RunAppliance(set);
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  env_.control().Post(
      "/__sim/agent/finish",
      {{"name", kApplianceName}, {"code", std::to_string(c.exit_code)}, {"log", JsonLines(c.out)}});
  ProcessResult r = b->Wait(std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  SimJson instance = Instance();
  EXPECT_EQ(instance["status"], "READY") << instance.dump();
  auto requests = Stored("solutions_add_on_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["entity"]["status"], "success");
  EXPECT_EQ(requests[0]["entity"]["invocationId"], "inv-1");
  EXPECT_THAT(support::LogMessages(r.out, "info"), Contains("Realizing r2 (Role)"));
  EXPECT_FALSE(ApplianceExists());
}

}  // namespace
}  // namespace zandrel::tests
