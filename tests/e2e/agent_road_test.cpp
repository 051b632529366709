// The agent road end to end: the binary against ostrane-sim with its fake agent appliance. The
// test plays the server's behaviour executor and the program inside the appliance: a user's
// `create instance` without key (A) is handed to the server; the test runs the agent add-on's
// `create instance` as the solutions service account (B) with A's arguments; B deploys the
// appliance and hands it the encrypted argument set; the test decrypts nothing itself (the
// simulator does), runs the target add-on with that set (C) and reports C's end and log back
// through the appliance; B completes the instance and the test ends A's task with B's outcome.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.hpp"
#include "ova/testing.hpp"
#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

constexpr const char* kServiceAccount = "service-account-solutions-system-user";
constexpr const char* kServicePassword = "sa-pass-4711";
constexpr const char* kApplianceName = "agent-appliance";
constexpr const char* kAgentKey = "k-0815-secret";
// Scaled waits, yet slow enough that the server's answers take little of a retry's time limit.
constexpr const char* kClockScale = "0.01";

support::AddonFixtureOptions TargetOptions() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = "description: Backups.\npolicies:\n  supportsMultipleInstances: true\n" +
                           std::string(support::kDefaultAddonInputs) +
                           "  - name: token\n    secure: true\n    default: tk-default\n"
                           "operations:\n  - name: rotate\n    description: Rotate the keys.\n"
                           "    action: rotate\n"
                           "elements:\n" +
                           support::RoleElement("r1", "Acme R1").Yaml() +
                           support::RoleElement("r2", "Acme R2").Yaml();
  support::AddLoggingAction(o.addon, "rotate");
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

// Keys made at test time, as PEM text.
std::string KeyPem(EVP_PKEY* key, bool private_part) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (private_part) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key);
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}
std::string RsaPrivatePem(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
  return KeyPem(key.get(), true);
}
std::string EcPublicPem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  return KeyPem(key.get(), false);
}

std::string Base64(const std::string& text) { return crypto::Base64Encode(crypto::AsBytes(text)); }

// The JSON log records of a run's standard output, one line each, as the appliance returns them.
std::string JsonLines(const std::string& out) {
  std::string lines;
  for (const auto& record : support::JsonLogRecords(out)) lines += record.dump() + "\n";
  return lines;
}

// How B is started: more options, the agent inputs as given (a missing one left out), the
// server's certificate file or not.
struct AgentArgs {
  std::vector<std::string> extra;
  std::map<std::string, std::string> inputs = {
      {"name", "backup"}, {"vendor", "acme"}, {"version", "1.0.0"}};
  bool certificate = true;
  std::string clock_scale = kClockScale;
  std::map<std::string, std::string> env;  // more variables of the run
};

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

  static support::RunOptions Scaled() { return support::ScaledRun(kClockScale); }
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
  std::pair<std::vector<std::string>, support::RunOptions> AgentRun(const SimJson& incoming,
                                                                    const AgentArgs& how = {}) {
    return AgentRunText(Base64(incoming.dump()), how);
  }
  std::pair<std::vector<std::string>, support::RunOptions> AgentRunText(
      const std::string& arguments, const AgentArgs& how = {}) {
    std::vector<std::string> args = {"create", "instance", "--name", "prod"};
    for (const auto& [name, value] : how.inputs) {
      args.insert(args.end(), {"--input-" + name, value});
    }
    args.insert(args.end(), {"--input-arguments", arguments});
    args.insert(args.end(), how.extra.begin(), how.extra.end());
    args = Json(args);
    auto connection = ServiceConnection();
    for (size_t i = 0; i < connection.size(); ++i) {
      if (!how.certificate && connection[i] == "--certificate-file") {
        ++i;
        continue;
      }
      args.push_back(connection[i]);
    }
    support::RunOptions options = Scaled();
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = how.clock_scale;
    for (const auto& [name, value] : how.env) options.env[name] = value;
    options.connection = false;
    options.cwd = agent_.path().string();
    return {args, options};
  }
  ProcessResult RunAgent(const SimJson& incoming, const AgentArgs& how = {}) {
    auto [args, options] = AgentRun(incoming, how);
    return env_.Run(args, options);
  }
  std::unique_ptr<support::StartedProcess> StartAgent(const SimJson& incoming,
                                                      const AgentArgs& how = {}) {
    auto [args, options] = AgentRun(incoming, how);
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
      support::WaitRealTime(std::chrono::milliseconds(20));
    }
    return SimJson();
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
                   {"encryption-key", kAgentKey}};
  }

  // The invocations of a behaviour ("createInstance" or "invoke") seen so far.
  std::vector<SimJson> Invocations(const std::string& behavior) {
    std::vector<SimJson> out;
    SimJson all = env_.control().Get("/__sim/rde/invocations");
    for (const auto& inv : all) {
      if (inv["behavior"].get<std::string>().find(behavior) != std::string::npos &&
          inv["arguments"].is_object()) {
        out.push_back(inv);
      }
    }
    return out;
  }
  SimJson AwaitInvocation(const std::string& behavior, size_t count,
                          support::StartedProcess& invoker) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto found = Invocations(behavior);
      if (found.size() >= count) return found[count - 1];
      support::WaitRealTime(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no invocation of " << behavior << ": " << invoker.Output()
                  << invoker.Errors();
    return SimJson();
  }
  // Holds the next invocation of `behavior` running until the test ends its task.
  void HoldInvocation(const std::string& behavior, const std::string& invocation_id = "") {
    SimJson rule = {{"operation", "invoke"}, {"behavior", behavior}, {"script", {"running"}}};
    if (!invocation_id.empty()) rule["invocation_id"] = invocation_id;
    env_.control().Post("/__sim/rde/task-rules", rule);
  }
  // What the server's executor hands the agent: the invocation's arguments, its context and
  // the key it keeps for the instance.
  SimJson HandedOver(const SimJson& invocation) {
    SimJson incoming = invocation["arguments"];
    incoming["context"] = {
        {"owner", "admin"}, {"invocationId", invocation["id"]}, {"taskId", invocation["task"]}};
    incoming["encryption-key"] = kAgentKey;
    return incoming;
  }
  // The executor ends the invocation with the agent run's outcome and log.
  void EndInvocation(const SimJson& invocation, const ProcessResult& agent_run) {
    env_.control().Post("/__sim/rde/invocations",
                        {{"entity", invocation["entity"]},
                         {"behavior", invocation["behavior"]},
                         {"invocation_id", invocation["id"]},
                         {"log", JsonLines(agent_run.out + "\n" + agent_run.err)}});
    SimJson step = agent_run.exit_code == 0
                       ? SimJson("success")
                       : SimJson{{"status", "error"}, {"error", "the agent run failed"}};
    env_.control().Post("/__sim/tasks/" + invocation["task"].get<std::string>(),
                        {{"script", {step}}});
  }
  // B with the handed-over set, and C as the appliance once B has handed it the set; answers
  // B's and C's results.
  std::pair<ProcessResult, ProcessResult> AgentAndAppliance(const SimJson& incoming,
                                                            size_t appliance_run) {
    auto b = StartAgent(incoming);
    SimJson run = AwaitApplianceRun(appliance_run);
    EXPECT_TRUE(run.is_object()) << b->Output() << b->Errors();
    if (!run.is_object()) return {b->Wait(), ProcessResult{}};
    EXPECT_THAT(run["problems"], IsEmpty()) << run.dump();
    ProcessResult c = RunAppliance(run["arguments"]);
    env_.control().Post("/__sim/agent/finish", {{"name", kApplianceName},
                                                {"code", std::to_string(c.exit_code)},
                                                {"log", JsonLines(c.out + "\n" + c.err)}});
    return {b->Wait(std::chrono::seconds(120)), c};
  }
  std::vector<std::string> TaskOperations(const std::string& request_key) {
    std::vector<std::string> out;
    for (const auto& t : records_.Stored("solutions_add_on_task")) {
      if (t["entity"]["addonTaskRequestId"] == request_key) out.push_back(t["entity"]["operation"]);
    }
    return out;
  }
  bool TemplateKept() {
    SimJson state = env_.control().State();
    for (const auto& t : state["landing"]["templates"]) {
      if (t["name"].get<std::string>().find("solutions-agent") != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> UserCreate() {
    return Json({"create", "instance", "--name", "prod", "--iso", (files_ / "backup.iso").string(),
                 "--input-retention-days", "3", "--input-token", "tk-secret-77"});
  }
  void HandOver(const std::string& invocation_id);

  AddonFixture env_;
  support::SimRecords records_ = env_.records();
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
  env_.control().Post("/__sim/agent/finish", {{"name", kApplianceName},
                                              {"code", std::to_string(c.exit_code)},
                                              {"log", JsonLines(c.out + "\n" + c.err)}});
  ProcessResult r = b->Wait(std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY") << instance.dump();
  auto requests = records_.Stored("solutions_add_on_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["entity"]["status"], "success");
  EXPECT_EQ(requests[0]["entity"]["invocationId"], "inv-1");
  EXPECT_THAT(support::LogMessages(r.out, "info"), Contains("Realizing r2 (Role)"));
  EXPECT_FALSE(ApplianceExists());
}

void AgentRoadTest::HandOver(const std::string& invocation_id) {
  Appliance({{"kind", "external"}});
  HoldInvocation("createInstance", invocation_id);
  auto a = env_.Start(UserCreate(), Scaled());
  SimJson invocation = AwaitInvocation("createInstance", 1, *a);
  ASSERT_TRUE(invocation.is_object());
  if (!invocation_id.empty()) {
    EXPECT_EQ(invocation["id"], invocation_id);
  }
  auto [b, c] = AgentAndAppliance(HandedOver(invocation), 1);
  ASSERT_EQ(c.exit_code, 0) << c.out << c.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EndInvocation(invocation, b);
  ProcessResult ra = a->Wait(std::chrono::seconds(120));
  ASSERT_EQ(ra.exit_code, 0) << ra.out << ra.err;

  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY") << instance.dump();
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  auto requests = records_.Stored("solutions_add_on_request");
  ASSERT_EQ(requests.size(), 1u);
  const SimJson& request = requests[0]["entity"];
  EXPECT_EQ(request["status"], "success");
  EXPECT_EQ(request["invocationId"], invocation["id"]);
  auto tasks = TaskOperations(request["addonRequestId"]);
  EXPECT_THAT(tasks, Contains("Deploying agent VM"));
  EXPECT_THAT(tasks, Contains("Deleting agent VM"));
  EXPECT_THAT(tasks, Contains("Realizing r2 (Role)"));
  // C's records come back through B's replay, and through A's replay of B's log.
  EXPECT_THAT(support::LogMessages(b.out, "info"), Contains("Realizing r2 (Role)"));
  EXPECT_THAT(support::LogMessages(ra.out, "info"), Contains("Realizing r2 (Role)"));
  EXPECT_FALSE(ApplianceExists());
  EXPECT_TRUE(TemplateKept());
}

TEST_F(AgentRoadTest, HandOverWithTheTaskIdAsInvocationId) { HandOver(""); }

TEST_F(AgentRoadTest, HandOverWithADistinctInvocationId) { HandOver("inv-distinct-0042"); }

TEST_F(AgentRoadTest, FailedApplianceRunFailsTheInstanceAndARetryWithoutKeyResumesIt) {
  Appliance({{"kind", "external"}});
  HoldInvocation("createInstance");
  auto a = env_.Start(UserCreate(), Scaled());
  SimJson invocation = AwaitInvocation("createInstance", 1, *a);
  ASSERT_TRUE(invocation.is_object());
  // The second role's creation is refused once, in C.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/roles$"},
                           {"skip", 1},
                           {"count", 1},
                           {"status", 400},
                           {"body", {{"message", "no roles today"}}}});
  auto [b, c] = AgentAndAppliance(HandedOver(invocation), 1);
  EXPECT_EQ(c.exit_code, 1) << c.out;
  EXPECT_EQ(b.exit_code, 1) << b.out;
  EXPECT_THAT(support::LogMessages(b.out + "\n" + b.err, "error"),
              Contains(::testing::StartsWith("Operation completed with error 1")));
  // The appliance's last error is the cause, kept in the request's error text.
  std::string request_error = records_.Stored("solutions_add_on_request").back()["entity"]["error"];
  EXPECT_THAT(request_error, HasSubstr("operation completed with error 1"));
  EXPECT_THAT(request_error, HasSubstr("no roles today"));
  EndInvocation(invocation, b);
  EXPECT_NE(a->Wait(std::chrono::seconds(120)).exit_code, 0);
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "error");
  EXPECT_FALSE(ApplianceExists());

  // `retry instance` without key is handed over the same way; the agent reads the failed
  // request's inputs and the appliance's run resumes where C stopped.
  HoldInvocation("invoke");
  auto a2 = env_.Start(Json({"retry", "instance", "--name", "prod"}), Scaled());
  SimJson retry = AwaitInvocation("invoke", 1, *a2);
  ASSERT_TRUE(retry.is_object());
  EXPECT_EQ(retry["arguments"]["operation"], "retry instance");
  auto [b2, c2] = AgentAndAppliance(HandedOver(retry), 2);
  SimJson set = AwaitApplianceRun(2)["arguments"];
  EXPECT_EQ(set["input-retention-days"], 3);
  EXPECT_EQ(set["input-token"], "tk-secret-77");
  EXPECT_EQ(set["operation"], "retry instance");
  EXPECT_EQ(c2.exit_code, 0) << c2.out << c2.err;
  ASSERT_EQ(b2.exit_code, 0) << b2.out << b2.err;
  EXPECT_THAT(support::LogMessages(c2.out, "info"), Not(Contains("Realizing r1 (Role)")));
  EndInvocation(retry, b2);
  ProcessResult ra2 = a2->Wait(std::chrono::seconds(120));
  EXPECT_EQ(ra2.exit_code, 0) << ra2.out << ra2.err;
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_FALSE(ApplianceExists());
}

TEST_F(AgentRoadTest, KilledAgentRunIsCancelledAndRetriedOverItsLeftAppliance) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "hang"}});
  auto b = StartAgent(Incoming());
  SimJson run = AwaitApplianceRun(1);
  ASSERT_TRUE(run.is_object()) << b->Output() << b->Errors();
  b->Kill();
  b->Wait();
  EXPECT_EQ(records_.Instance()["status"], "PENDING");
  EXPECT_TRUE(ApplianceExists());

  // The handed-over cancel: the carrier is gone, so the wait ends the request and the instance
  // fails.
  ProcessResult cancel = RunAgent(Incoming("cancel instance"));
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "error");

  // The retry removes what the dead run left of the appliance first, then runs to the end.
  Appliance(
      {{"kind", "success"}, {"records", {{{"level", "info"}, {"msg", "appliance says hello"}}}}});
  ProcessResult retry = RunAgent(Incoming("retry instance"));
  ASSERT_EQ(retry.exit_code, 0) << retry.out << retry.err;
  EXPECT_THAT(support::LogMessages(retry.out, "info"), Contains("appliance says hello"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_FALSE(ApplianceExists());
  EXPECT_EQ(ApplianceState()["runs"].size(), 2u);
}

TEST_F(AgentRoadTest, WithoutTheTargetIsoTheRunFailsAndRemovesTheAppliance) {
  ProcessResult reg = env_.Run({"create", "solution"});
  ASSERT_EQ(reg.exit_code, 0) << reg.out << reg.err;
  Appliance({{"kind", "success"}});
  ProcessResult r = RunAgent(Incoming());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(support::LogMessages(r.out + "\n" + r.err, "error"),
              Contains("Missing add-on ISO file"));
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "error");
  EXPECT_FALSE(ApplianceExists());
}

// Each row creates its own instance; the appliance ends at once, so only the set matters.
TEST_F(AgentRoadTest, OutgoingSetCarriesTheRunsConnectionLevelAndTheHandedOverInputs) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}});
  struct Row {
    std::string name;
    SimJson changes;  // members of the incoming set (null: removed)
    AgentArgs how;
    std::function<void(const SimJson&)> check;
  };
  AgentArgs trace;
  trace.extra = {"--trace"};
  AgentArgs debug;
  debug.extra = {"--debug"};
  AgentArgs silent;
  silent.extra = {"--silent"};
  AgentArgs own_key;
  own_key.extra = {"--encryption-key", "own-key-1"};
  AgentArgs no_certificate;
  no_certificate.certificate = false;
  std::vector<Row> rows = {
      {"p1",
       SimJson::object(),
       {},
       [&](const SimJson& set) {
         EXPECT_EQ(set["host"], "127.0.0.1");
         EXPECT_EQ(set["port"], env_.sim().Port());
         EXPECT_FALSE(set["auth-token"].get<std::string>().empty());
         EXPECT_FALSE(set["api-version"].get<std::string>().empty());
         EXPECT_EQ(set["accept"], true);
         EXPECT_EQ(set["no-progress"], true);
         EXPECT_EQ(set["log-format"], "json");
         EXPECT_EQ(set["encryption-key"], kAgentKey);
         EXPECT_EQ(set["debug"], true);
         EXPECT_FALSE(set.contains("trace"));
         EXPECT_THAT(set["certificate"].get<std::string>(), HasSubstr("BEGIN CERTIFICATE"));
         EXPECT_EQ(set["name"], "p1");
         EXPECT_EQ(set["operation"], "create instance");
         EXPECT_EQ(set["scope"], "");
         EXPECT_EQ(set["scope-all"], false);
         EXPECT_EQ(set["context"], Incoming()["context"]);
         // A whole number goes out as the same number.
         EXPECT_EQ(set["input-retention-days"].dump(), "3");
         EXPECT_EQ(set["input-token"], "tk-secret-77");
       }},
      // The incoming level words change nothing; the run's own level decides.
      {"p2",
       {{"trace", true}, {"debug", false}},
       {},
       [](const SimJson& set) {
         EXPECT_EQ(set["debug"], true);
         EXPECT_FALSE(set.contains("trace"));
       }},
      {"p3", SimJson::object(), trace,
       [](const SimJson& set) {
         EXPECT_EQ(set["trace"], true);
         EXPECT_FALSE(set.contains("debug"));
       }},
      {"p4", SimJson::object(), debug, [](const SimJson& set) { EXPECT_EQ(set["debug"], true); }},
      {"p5", SimJson::object(), silent, [](const SimJson& set) { EXPECT_EQ(set["debug"], true); }},
      {"p6",
       {{"scope-all", true}},
       {},
       [](const SimJson& set) { EXPECT_EQ(set["scope-all"], true); }},
      // Without "encryption-key" the key the agent run was given stays.
      {"p7",
       {{"encryption-key", nullptr}},
       own_key,
       [](const SimJson& set) { EXPECT_EQ(set["encryption-key"], "own-key-1"); }},
      {"p8", SimJson::object(), no_certificate,
       [](const SimJson& set) { EXPECT_FALSE(set.contains("certificate")); }},
  };
  size_t run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimJson incoming = Incoming();
    incoming["name"] = row.name;
    for (auto it = row.changes.begin(); it != row.changes.end(); ++it) {
      if (it.value().is_null()) {
        incoming.erase(it.key());
      } else {
        incoming[it.key()] = it.value();
      }
    }
    ProcessResult r = RunAgent(incoming, row.how);
    EXPECT_EQ(r.exit_code, 0) << r.signal
                              << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0)
                              << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    SimJson appliance = ApplianceState();
    ASSERT_EQ(appliance["runs"].size(), ++run) << r.out << r.err;
    const SimJson& last = appliance["runs"].back();
    EXPECT_THAT(last["problems"], IsEmpty());
    row.check(last["arguments"]);
  }

  // "input-" alone names the input of the empty name, which the target does not declare: the
  // request refuses it before anything is handed over.
  SimJson incoming = Incoming();
  incoming["name"] = "p9";
  incoming["input-"] = "empty-name";
  ProcessResult r = RunAgent(incoming);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(support::LogMessages(r.out + "\n" + r.err, "error"),
              Contains("Input  does not exist"));
  EXPECT_EQ(ApplianceState()["runs"].size(), run);
}

TEST_F(AgentRoadTest, BadAgentInputsAndSetsFailBeforeAnythingIsCreated) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}});
  struct Row {
    std::string arguments;  // the agent input as given
    AgentArgs how;
    std::string message;  // the printed error's beginning
  };
  auto with = [&](const SimJson& changes) {
    SimJson incoming = Incoming();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null()) {
        incoming.erase(it.key());
      } else {
        incoming[it.key()] = it.value();
      }
    }
    return Base64(incoming.dump());
  };
  AgentArgs no_version;
  no_version.inputs.erase("version");
  AgentArgs other_vendor;
  other_vendor.inputs["vendor"] = "nobody";
  std::vector<Row> rows = {
      {with({{"scope-all", "yes"}}), {}, "Argument set member 'scope-all' must be a boolean"},
      {with({{"context", "c-1"}}), {}, "Argument set member 'context' must be an object"},
      {with({{"name", 5}}), {}, "Argument set member 'name' must be a text"},
      {with({{"context", {{"owner", 7}}}}), {}, ""},
      {"%%%%", {}, "Cannot decode agent input 'arguments'"},
      {Base64("{\"encryption-key\": \"leak-me-not\", oops"),
       {},
       "Agent input 'arguments' is not valid JSON (syntax error at byte"},
      {Base64("[1]"), {}, "Agent input 'arguments' must hold a JSON object"},
      {with({}), no_version, "Agent input 'version' is required"},
      {with({}), other_vendor, "Solution nobody.backup-1.0.0 does not exist"},
      {with({{"encryption-key", nullptr}}), {}, "Encryption key is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    int64_t since = env_.control().Journal().back()["seq"];
    auto [args, options] = AgentRunText(row.arguments, row.how);
    ProcessResult r = env_.Run(args, options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto errors = support::LogMessages(r.out + "\n" + r.err, "error");
    ASSERT_FALSE(errors.empty()) << r.out << r.err;
    EXPECT_THAT(errors.back(), ::testing::StartsWith(row.message));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("leak-me-not")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kAgentKey)));
    EXPECT_THAT(env_.control().Journal(since, "/cloudapi/1\\.0\\.0/entities/.*", "POST"),
                IsEmpty());
    EXPECT_THAT(env_.control().Journal(since, "/api/vdc/.*", "POST"), IsEmpty());
  }
  EXPECT_TRUE(records_.Instance().is_null());
  EXPECT_TRUE(ApplianceState()["runs"].empty());
}

// The appliance's key: 3072 bits (the default) and 2048 bits decrypt; smaller and non-RSA keys
// are refused before anything is encrypted.
TEST_F(AgentRoadTest, ApplianceKeysOf2048BitsAndMoreWorkSmallerOrEcKeysAreRefused) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}}, {{"private_key", RsaPrivatePem(2048)}});
  SimJson incoming = Incoming();
  incoming["name"] = "k2048";
  ProcessResult r = RunAgent(incoming);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(ApplianceState()["runs"].back()["problems"], IsEmpty());
  EXPECT_EQ(ApplianceState()["runs"].back()["arguments"]["name"], "k2048");

  struct Row {
    SimJson key;
    std::string message;
  };
  std::vector<Row> rows = {
      {{{"private_key", RsaPrivatePem(1024)}}, "agent public key is too small: 1024 bits"},
      {{{"public_key", EcPublicPem()}}, "public key is not an RSA key"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Appliance({{"kind", "success"}}, row.key);
    incoming["name"] = "k" + std::to_string(++n);
    ProcessResult refused = RunAgent(incoming);
    EXPECT_EQ(refused.exit_code, 1);
    std::string request_error =
        records_.Stored("solutions_add_on_request").back()["entity"]["error"];
    EXPECT_THAT(request_error, HasSubstr(row.message));
    EXPECT_EQ(ApplianceState()["runs"].size(), 1u);  // nothing was handed over
    EXPECT_FALSE(ApplianceExists());
  }
}

// What the appliance reports and how the agent run replays it. Each row is one run on an
// instance of its own; the appliance ends as the row says.
TEST_F(AgentRoadTest, ApplianceOutputIsReplayedAndItsExitCodeDecidesTheOutcome) {
  RegisterTarget(*this, env_, files_);
  struct Row {
    std::string name;
    SimJson end;
    SimJson appliance;  // more of the appliance's declaration
    int exit_code;
    std::vector<std::pair<std::string, std::string>> logged;  // (level, message) replayed
    std::string request_error;        // part of the request's error; "" for success
    std::vector<std::string> absent;  // messages that must not appear
  };
  SimJson records = {
      {{"level", "error"}, {"msg", "bad but fine"}},
      {{"level", "WARNING"}, {"msg", "loud warning"}},
      {{"level", "fatal"}, {"msg", "fatal as info"}},
      {{"level", 5}, {"msg", "level not a text"}},
      {{"msg", {{"k", 1}}}},
      {{"level", "error"}, {"msg", ""}},
      {{"level", "info"}, {"msg", "with field"}, {"extra", 7}, {"gone", nullptr}},
  };
  std::vector<Row> rows = {
      // Error records do not fail a run whose code is "0"; levels are read without case.
      {"o1",
       {{"kind", "success"}, {"records", records}},
       SimJson::object(),
       0,
       {{"error", "Bad but fine"},
        {"warning", "loud warning"},
        {"info", "fatal as info"},
        {"info", "level not a text"},
        {"info", "{\"k\":1}"},
        {"info", "with field"}},
       "",
       {}},
      {"o2",
       {{"kind", "failure"}, {"code", "3"}, {"message", "ERROR_MOUNT_CDROM"}},
       SimJson::object(),
       1,
       {{"error", "Unable to mount Solution ISO in agent VM"}},
       "unable to mount Solution ISO in agent VM",
       {}},
      // The last error record is the cause, its text taken as it is.
      {"o3",
       {{"kind", "failure"},
        {"code", "2"},
        {"records",
         {{{"level", "error"}, {"msg", "first"}},
          {{"level", "error"}, {"msg", "100% broken %s"}}}}},
       SimJson::object(),
       1,
       {},
       "100% broken %s",
       {}},
      // A second piece without a first: no output.
      {"o4",
       {{"kind", "success"}, {"records", {{{"msg", "never seen"}}}}, {"piece_size", 8}, {"gap", 1}},
       SimJson::object(),
       0,
       {},
       "",
       {"never seen"}},
      // Two lines around an empty one do not parse, even read again: one error record.
      {"o5",
       {{"kind", "success"}, {"raw", "{\"msg\":\"a\"}\n\n{\"msg\":\"b\"}"}},
       SimJson::object(),
       0,
       {{"error", "{\"msg\":\"a\"}\n\n{\"msg\":\"b\"}"}},
       "",
       {}},
      // The output still being written when the code is read: read again until it parses.
      {"o6",
       {{"kind", "success"},
        {"records", {{{"msg", "late record"}}}},
        {"piece_size", 10},
        {"output_after_code", 1}},
       SimJson::object(),
       0,
       {{"info", "late record"}},
       "",
       {}},
      // Only the target's ISO counts as mounted.
      {"o7",
       {{"kind", "success"}},
       {{"mounted", "other.iso"}},
       1,
       {{"error", "Agent VM has another medium mounted: other.iso"}},
       "agent VM has another medium mounted: other.iso",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Appliance(row.end, row.appliance);
    SimJson incoming = Incoming();
    incoming["name"] = row.name;
    ProcessResult r = RunAgent(incoming);
    std::string out = r.out + "\n" + r.err;
    EXPECT_EQ(r.exit_code, row.exit_code) << out;
    for (const auto& [level, message] : row.logged) {
      EXPECT_THAT(support::LogMessages(out, level), Contains(message)) << out;
    }
    for (const auto& message : row.absent) EXPECT_THAT(out, Not(HasSubstr(message)));
    SimJson request = records_.Stored("solutions_add_on_request").back()["entity"];
    EXPECT_EQ(request["status"], row.exit_code == 0 ? "success" : "error");
    if (!row.request_error.empty()) {
      EXPECT_THAT(request["error"].get<std::string>(), HasSubstr(row.request_error));
    }
    EXPECT_FALSE(ApplianceExists());
  }
  // A replayed record keeps its fields (a null one left out).
  Appliance({{"kind", "success"}, {"records", records}});
  SimJson incoming = Incoming();
  incoming["name"] = "o8";
  ProcessResult r = RunAgent(incoming);
  bool found = false;
  for (const auto& record : support::JsonLogRecords(r.out)) {
    if (record.value("msg", "") != "with field") continue;
    found = true;
    EXPECT_EQ(record["extra"], 7);
    EXPECT_FALSE(record.contains("gone"));
  }
  EXPECT_TRUE(found) << r.out;
}

// Five hours without a final code (36 s of real time: a faster clock would leave the request's
// updates too little real time against its watchdog).
TEST_F(AgentRoadTest, WaitEndsAfterFiveHoursWithoutAFinalCode) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "hang"}});
  AgentArgs slow_enough;
  slow_enough.clock_scale = "0.002";
  // The five hours last longer where the children's clocks are slowed down.
  auto [args, options] = AgentRun(Incoming(), slow_enough);
  options.timeout =
      std::chrono::milliseconds(static_cast<int64_t>(36000 * support::ClockSlowdown()) + 60000);
  ProcessResult r = env_.Run(args, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(support::LogMessages(r.out + "\n" + r.err, "error"),
              Contains("Timed out while waiting for operation to complete"));
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  EXPECT_FALSE(ApplianceExists());
}

TEST_F(AgentRoadTest, WaitEndsOnAMachineOffAndSkipsAnInstanceTheApplianceDeleted) {
  RegisterTarget(*this, env_, files_);
  // The machine goes off while the appliance works.
  Appliance({{"kind", "hang"}});
  SimJson incoming = Incoming();
  incoming["name"] = "w1";
  {
    auto b = StartAgent(incoming);
    ASSERT_TRUE(AwaitApplianceRun(1).is_object()) << b->Output() << b->Errors();
    std::string ivra_id = ApplianceState()["ivra"];
    env_.control().Post("/__sim/ivras/" + ivra_id + "/status", {{"vm_status", 8}});
    ProcessResult r = b->Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(support::LogMessages(r.out + "\n" + r.err, "error"),
                Contains("Agent VM is not powered on: status 8"));
    EXPECT_EQ(records_.Instance()["status"], "FAILED");
  }
  // The appliance's run deleted the instance: the completion skips it, and what it left goes.
  {
    Appliance({{"kind", "external"}});
    incoming["name"] = "w3";
    auto b = StartAgent(incoming);
    ASSERT_TRUE(AwaitApplianceRun(2).is_object()) << b->Output() << b->Errors();
    std::string id;
    for (const auto& e : records_.Stored("solutions_add_on_instance")) {
      if (e["entity"]["name"] == "w3") id = e["id"];
    }
    ASSERT_FALSE(id.empty());
    env_.control().Delete("/__sim/rde/entities/" + id);
    env_.control().Post("/__sim/agent/finish",
                        {{"name", kApplianceName}, {"code", "0"}, {"log", ""}});
    ProcessResult r = b->Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& e : records_.Stored("solutions_add_on_instance"))
      EXPECT_NE(e["entity"]["name"], "w3");
    for (const auto& e : records_.Stored("solutions_add_on_request")) {
      EXPECT_NE(e["entity"]["addonRequestInstanceName"], "w3") << r.out << r.err;
    }
    EXPECT_FALSE(ApplianceExists());
  }
}

// The handed-over operation is checked against the target instance before anything changes.
TEST_F(AgentRoadTest, OperationsAreValidatedAgainstTheInstanceBeforeAnythingChanges) {
  RegisterTarget(*this, env_, files_);
  // "v" is ready; "f" failed its creation.
  Appliance({{"kind", "success"}});
  SimJson ready = Incoming();
  ready["name"] = "v";
  ASSERT_EQ(RunAgent(ready).exit_code, 0);
  Appliance({{"kind", "failure"}, {"code", "4"}});
  SimJson failed = Incoming();
  failed["name"] = "f";
  ASSERT_EQ(RunAgent(failed).exit_code, 1);
  Appliance({{"kind", "success"}});
  size_t runs = ApplianceState()["runs"].size();

  struct Row {
    std::string name;
    std::string operation;
    std::string message;  // the error; "" for a warning only
    std::string warning;
  };
  const std::string target = "acme.backup-1.0.0";
  std::vector<Row> rows = {
      {"v", "create instance", "Instance 'v' already exist", ""},
      {"nobody", "delete instance", "Instance 'nobody' does not exist for solution " + target, ""},
      {"nobody", "publish instance", "Instance 'nobody' does not exist for solution " + target, ""},
      {"nobody", "invoke backup instance",
       "Instance 'nobody' does not exist for solution " + target, ""},
      // A retry with no request to retry names the missing instance.
      {"nobody", "retry instance", "Instance 'nobody' does not exist for solution " + target, ""},
      {"nobody", "upgrade instance", "Instance 'nobody' does not exist for solution " + target, ""},
      {"v", "rollback instance", "Instance 'v' must be in failed state to rollback", ""},
      {"f", "rollback instance upgrade", "Cannot rollback partially created instance", ""},
      {"f", "upgrade instance", "Cannot upgrade partially created instance", ""},
      {"v", "retry instance", "Cannot retry operation 'create'", ""},
      {"v", "retry instance upgrade", "Cannot retry operation 'upgrade'", ""},
      {"v", "invoke instance", "Unsupported operation invoke instance", ""},
      {"v", "invoke nope instance", "Operation nope does not exist", ""},
      {"nobody", "cancel instance", "", "Instance 'nobody' does not exist"},
      {"v", "cancel instance", "", "Instance 'v' does not have any running requests"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.operation);
    SimJson incoming = Incoming(row.operation);
    incoming["name"] = row.name;
    SimJson before = env_.control().State()["rde"]["entities"];
    int64_t since = env_.control().Journal().back()["seq"];
    ProcessResult r = RunAgent(incoming);
    std::string out = r.out + "\n" + r.err;
    if (row.message.empty()) {
      EXPECT_EQ(r.exit_code, 0) << out;
      EXPECT_THAT(support::LogMessages(out, "warning"), Contains(row.warning)) << out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << out;
      EXPECT_THAT(support::LogMessages(out, "error"), Contains(row.message)) << out;
    }
    // Nothing written: no entity changed, no appliance deployed.
    EXPECT_EQ(env_.control().State()["rde"]["entities"], before);
    EXPECT_THAT(env_.control().Journal(since, "/api/vdc/.*", "POST"), IsEmpty());
  }
  EXPECT_EQ(ApplianceState()["runs"].size(), runs);

  // A wrong key fails when the instance is read.
  SimJson wrong = Incoming("delete instance");
  wrong["name"] = "v";
  wrong["encryption-key"] = "not-the-key";
  ProcessResult r = RunAgent(wrong);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(support::LogMessages(r.out + "\n" + r.err, "error"),
              Contains("Instance 'v' has invalid encryption key"));

  // Delete of an instance without element states completes without an appliance.
  ProcessResult deleted = RunAgent([&] {
    SimJson d = Incoming("delete instance");
    d["name"] = "v";
    return d;
  }());
  EXPECT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  for (const auto& e : records_.Stored("solutions_add_on_instance"))
    EXPECT_NE(e["entity"]["name"], "v");
  EXPECT_EQ(ApplianceState()["runs"].size(), runs);
}

// No output of an agent run at trace level holds the key, the token, the secure input or the
// argument set in any of its forms.
TEST_F(AgentRoadTest, SecretsReachNoOutputEvenAtTrace) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}, {"records", {{{"msg", "appliance done"}}}}});
  SimJson incoming = Incoming();
  AgentArgs trace;
  trace.extra = {"--trace"};
  ProcessResult r = RunAgent(incoming, trace);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string out = r.out + r.err;
  SimJson set = ApplianceState()["runs"].back()["arguments"];
  std::string hex;
  for (const auto& put : env_.control().Journal(0, ".*/virtualHardwareSection", "PUT")) {
    SimJson body = SimJson::parse(put["body"].get<std::string>());
    for (const auto& e : body["any"]) {
      if (e["key"] == "guestinfo.solution.operation.arguments") hex = e["value"];
    }
  }
  ASSERT_FALSE(hex.empty());
  std::vector<std::string> secrets = {kAgentKey,
                                      "tk-secret-77",
                                      set["auth-token"].get<std::string>(),
                                      Base64(incoming.dump()).substr(0, 40),
                                      hex.substr(0, 40),
                                      hex.substr(hex.size() - 40),
                                      "\"encryption-key\""};
  for (const auto& secret : secrets) EXPECT_THAT(out, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(support::LogMessages(r.out, "info"), Contains("appliance done"));
  EXPECT_THAT(out, HasSubstr("Operation is running"));  // it is a trace-level run
}

// An upgrade's completion that meets another writer's change re-reads the instance; the marker's
// removal is part of the completion's change, so the re-read cannot bring it back.
TEST_F(AgentRoadTest, UpgradeCompletionMeetingAConflictKeepsTheMarkerRemoved) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}});
  auto instance_id = [&](const std::string& name) {
    for (const auto& e : records_.Stored("solutions_add_on_instance")) {
      if (e["entity"]["name"] == name) return e["id"].get<std::string>();
    }
    return std::string();
  };
  auto mark = [&](const std::string& name) {
    std::string id = instance_id(name);
    SimJson marker = {{"sourcePrototype", "p-old"},
                      {"targetPrototype", "p-new"},
                      {"properties", SimJson::object()}};
    env_.control().Post(
        "/__sim/rde/entities/" + id,
        {{"patch", {{"entity", {{"properties", {{"__zandrel_upgrade__", marker}}}}}}}});
    return id;
  };
  auto marked = [&](const std::string& name) {
    for (const auto& e : records_.Stored("solutions_add_on_instance")) {
      if (e["entity"]["name"] == name)
        return e["entity"]["properties"].contains("__zandrel_upgrade__");
    }
    return false;
  };
  for (const char* name : {"u1", "u2"}) {
    SimJson incoming = Incoming();
    incoming["name"] = name;
    ASSERT_EQ(RunAgent(incoming).exit_code, 0);
  }
  // The first upgrade counts the instance's writes; the second meets a conflict at its last.
  std::string id1 = mark("u1");
  ASSERT_TRUE(marked("u1"));
  int64_t since = env_.control().Journal().back()["seq"];
  SimJson upgrade = Incoming("upgrade instance");
  upgrade["name"] = "u1";
  ProcessResult first = RunAgent(upgrade);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_FALSE(marked("u1"));
  size_t writes = env_.control().Journal(since, ".*/entities/" + id1, "PUT").size();
  ASSERT_GT(writes, 0u);

  std::string id2 = mark("u2");
  env_.control().AddFault({{"method", "PUT"},
                           {"path", ".*/entities/" + id2},
                           {"skip", static_cast<int>(writes) - 1},
                           {"count", 1},
                           {"status", 412}});
  since = env_.control().Journal().back()["seq"];
  upgrade["name"] = "u2";
  ProcessResult second = RunAgent(upgrade);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(env_.control().Journal(since, ".*/entities/" + id2, "PUT").size(), writes + 1);
  EXPECT_FALSE(marked("u2"));
  SimJson record;
  for (const auto& e : records_.Stored("solutions_add_on_instance")) {
    if (e["entity"]["name"] == "u2") record = e["entity"];
  }
  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["requests"].back()["operation"], "UPGRADE");
}

// The agent's property bag is ciphered with the configured passphrase: the appliance's public
// key goes through it, so a run with another passphrase still hands over a set the appliance
// decrypts; the passphrase itself reaches no output.
TEST_F(AgentRoadTest, ConfiguredPassphraseCiphersTheBagAndStaysOutOfTheOutput) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}, {"records", {{{"msg", "appliance done"}}}}});
  const std::string passphrase = "harbour-lantern-93";
  AgentArgs how;
  how.extra = {"--trace"};
  how.env["ZANDREL_AGENT_PASSPHRASE"] = passphrase;
  ProcessResult r = RunAgent(Incoming(), how);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson run = ApplianceState()["runs"].back();
  EXPECT_THAT(run["problems"], IsEmpty()) << run.dump();
  EXPECT_EQ(run["arguments"]["operation"], "create instance");
  EXPECT_THAT(support::LogMessages(r.out, "info"), Contains("appliance done"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(passphrase)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("probe-vessel")));
}

// An appliance that is not on once its element is made is powered on again before its
// configuration is edited; one that runs in part (status 10) is powered off first, one that is
// off (status 8) cannot be and is only powered on.
TEST_F(AgentRoadTest, ApplianceNotOnIsPowerCycledBeforeItsConfigurationIsWritten) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "success"}});
  struct Row {
    std::string name;
    int status;
    std::vector<std::string> calls;  // power changes and configuration writes, in order
  };
  // The first "on" is the element's own power-on.
  std::vector<Row> rows = {
      {"p10", 10, {"on", "off", "on", "write"}},
      {"p8", 8, {"on", "on", "write"}},
  };
  std::string previous_ivra;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int64_t since = env_.control().Journal().back()["seq"];
    // Every read of an Ivra is held until the test lets it go, so that the appliance's status
    // changes between the read that shows it ready and the deploy step's own read.
    int reads = env_.control().AddFault({{"method", "GET"},
                                         {"path", "/api/Ivra/ivra-[^/]+$"},
                                         {"count", 100000},
                                         {"hold", true}})["id"];
    SimJson incoming = Incoming();
    incoming["name"] = row.name;
    auto b = StartAgent(incoming);
    SimJson appliance;
    bool published = false;
    while (!published) {
      ASSERT_TRUE(env_.control().AwaitHeld(reads)) << b->Output() << b->Errors();
      appliance = ApplianceState();
      published = appliance.is_object() && appliance["ivra"].is_string() &&
                  appliance["ivra"] != previous_ivra && appliance.value("key_published", false);
      if (!published) env_.control().ReleaseFault(reads);
    }
    std::string ivra_id = appliance["ivra"];
    previous_ivra = ivra_id;
    env_.control().Post("/__sim/ivras/" + ivra_id + "/status", {{"status", row.status}});
    // The held read and every later one go on.
    env_.control().ClearFaults();
    ProcessResult r = b->Wait(std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    SimJson run = ApplianceState()["runs"].back();
    EXPECT_THAT(run["problems"], IsEmpty()) << run.dump();
    EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "success");

    std::vector<std::string> calls;
    for (const auto& entry : env_.control().Journal(since)) {
      std::string path = entry["path"];
      std::string method = entry["method"];
      if (method == "POST" && path.find(ivra_id) != std::string::npos &&
          path.ends_with("/action/undeploy")) {
        SimJson body = SimJson::parse(entry["body"].get<std::string>());
        EXPECT_EQ(body["UndeployIvraParams"]["UndeployPowerAction"], "powerOff");
        calls.push_back("off");
      } else if (method == "POST" && path.find(ivra_id) != std::string::npos &&
                 path.ends_with("/action/deploy")) {
        calls.push_back("on");
      } else if (method == "PUT" && path.ends_with("/virtualHardwareSection")) {
        calls.push_back("write");
      }
    }
    // The appliance's removal powers it off after the configuration's write.
    ASSERT_GE(calls.size(), row.calls.size()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + row.calls.size()), row.calls)
        << ::testing::PrintToString(calls);
    EXPECT_FALSE(ApplianceExists());
  }
}

// A failed upgrade retried through the agent: the appliance carries out the retry itself with
// the failed request's inputs, and the instance ends ready.
TEST_F(AgentRoadTest, RetryOfAFailedUpgradeRunsTheUpgradeAgain) {
  RegisterTarget(*this, env_, files_);
  // Made on the real clock: a scaled run's times run ahead of the real ones, so a scaled creation
  // could seem newer than the upgrade that follows it.
  ProcessResult made =
      env_.Run({"create", "instance", "--name", "ru", "--encryption-key", kAgentKey,
                "--input-retention-days", "3", "--input-token", "tk-secret-77"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

  Appliance({{"kind", "failure"}, {"code", "5"}});
  SimJson upgrade = Incoming("upgrade instance");
  upgrade["name"] = "ru";
  upgrade["input-retention-days"] = 9;
  ProcessResult failed = RunAgent(upgrade);
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  EXPECT_EQ(records_.Instance()["requests"].back()["operation"], "UPGRADE");

  Appliance({{"kind", "success"}, {"records", {{{"msg", "upgrade retried"}}}}});
  SimJson retry = Incoming("retry instance upgrade");
  retry["name"] = "ru";
  retry.erase("input-retention-days");
  retry.erase("input-token");
  ProcessResult r = RunAgent(retry);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(support::LogMessages(r.out, "info"), Contains("upgrade retried"));
  SimJson set = ApplianceState()["runs"].back()["arguments"];
  EXPECT_EQ(set["operation"], "retry instance upgrade");
  // The inputs are the failed upgrade's, decrypted from its request.
  EXPECT_EQ(set["input-retention-days"], 9);
  EXPECT_EQ(set["input-token"], "tk-secret-77");
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY") << instance.dump();
  EXPECT_EQ(instance["requests"].back()["operation"], "UPGRADE");
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "success");
  EXPECT_FALSE(ApplianceExists());
}

// The user's `cancel instance` without key asks the server's executor, which hands the cancel to
// the agent; the agent fails the instance whose carrier is gone.
TEST_F(AgentRoadTest, UserCancelWithoutKeyIsHandedToTheAgent) {
  RegisterTarget(*this, env_, files_);
  Appliance({{"kind", "hang"}});
  auto b = StartAgent(Incoming());
  ASSERT_TRUE(AwaitApplianceRun(1).is_object()) << b->Output() << b->Errors();
  b->Kill();
  b->Wait();
  ASSERT_EQ(records_.Instance()["status"], "PENDING");

  HoldInvocation("invoke");
  auto user = env_.Start(Json({"cancel", "instance", "--name", "prod", "--debug"}), Scaled());
  SimJson invocation = AwaitInvocation("invoke", 1, *user);
  ASSERT_TRUE(invocation.is_object());
  // Name, operation and level only: no key, no inputs.
  const SimJson& arguments = invocation["arguments"];
  EXPECT_EQ(arguments.size(), 3u) << arguments.dump();
  EXPECT_EQ(arguments["operation"], "cancel instance");
  EXPECT_EQ(arguments["name"], "prod");
  EXPECT_EQ(arguments["debug"], true);

  ProcessResult agent_cancel = RunAgent(HandedOver(invocation));
  ASSERT_EQ(agent_cancel.exit_code, 0) << agent_cancel.out << agent_cancel.err;
  EndInvocation(invocation, agent_cancel);
  ProcessResult r = user->Wait(std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "error");
  EXPECT_EQ(ApplianceState()["runs"].size(), 1u);
}

// A day-2 operation without key, handed to the agent and carried out by the appliance's run as
// the solutions service account: that run uses the agent's request without finishing it, and the
// agent, which started no instance operation, completes none, whatever the instance's status.
TEST_F(AgentRoadTest, KeylessInvokeIsCarriedOutOnceThroughTheAppliance) {
  RegisterTarget(*this, env_, files_);
  ProcessResult made =
      env_.Run({"create", "instance", "--name", "prod", "--encryption-key", kAgentKey,
                "--input-retention-days", "3", "--input-token", "tk-secret-77"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  std::string id = records_.Stored("solutions_add_on_instance").at(0)["id"];
  size_t runs = 0;
  for (const std::string status : {"READY", "FAILED"}) {
    SCOPED_TRACE("instance " + status);
    if (status == "FAILED") {
      // A publish that failed earlier.
      SimJson entries = records_.Instance()["requests"];
      SimJson failed = entries.back();
      failed["operation"] = "PUBLISH";
      failed["status"] = "FAILED";
      entries.push_back(failed);
      env_.control().Post("/__sim/rde/entities/" + id,
                          {{"patch", {{"entity", {{"status", "FAILED"}, {"requests", entries}}}}}});
    }
    SimJson before = records_.Instance();
    size_t requests = records_.Stored("solutions_add_on_request").size();
    Appliance({{"kind", "external"}});
    HoldInvocation("invoke");
    auto a = env_.Start(Json({"invoke", "rotate", "instance", "--name", "prod"}), Scaled());
    SimJson invocation = AwaitInvocation("invoke", ++runs, *a);
    ASSERT_TRUE(invocation.is_object());
    auto [b, c] = AgentAndAppliance(HandedOver(invocation), runs);
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
    EndInvocation(invocation, b);
    ProcessResult ra = a->Wait(std::chrono::seconds(120));
    EXPECT_EQ(ra.exit_code, 0) << ra.out << ra.err;

    auto messages = support::LogMessages(c.out, "info");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "action rotate"), 1) << c.out;
    auto stored = records_.Stored("solutions_add_on_request");
    ASSERT_EQ(stored.size(), requests + 1);
    EXPECT_EQ(stored.back()["entity"]["operation"], "rotate");
    EXPECT_EQ(stored.back()["entity"]["status"], "success") << stored.back().dump();
    // The instance's status and history are not the invoke's to change.
    EXPECT_EQ(records_.Instance()["status"], before["status"]);
    EXPECT_EQ(records_.Instance()["requests"], before["requests"]);
    EXPECT_FALSE(ApplianceExists());
  }
}

}  // namespace
}  // namespace zandrel::tests
