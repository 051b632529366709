// The environment of the element kinds' end-to-end tests (one file a kind group): one add-on,
// its simulator with a landing zone, and runs of the binary in its folder, killed (SIGKILL) while
// the server holds one of their requests and run again.
#pragma once

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {

inline constexpr const char* kLandingZone = "solutions";
inline constexpr const char* kUpgradesFrom10 = "policies:\n  upgradesFrom: \"1.0.*\"\n";
// The saves of the instance record.
inline const std::string kInstancePut =
    "/cloudapi/1\\.0\\.0/entities/urn:tarvex:entity:quorix:solutions_add_on_instance:.*";

class KindAddonEnv {
 public:
  explicit KindAddonEnv(support::AddonFixtureOptions options)
      : fixture_(ZANDREL_BIN, std::move(options)) {
    fixture_.TrustVendor();
    zone_ = control().Post("/__sim/landing-zone", SimJson::object());
  }

  support::SimControl& control() { return fixture_.control(); }
  AddonFixture& fixture() { return fixture_; }
  support::SimRecords records() { return fixture_.records(); }
  const SimJson& zone() const { return zone_; }

  std::vector<std::string> Args(const std::string& verb, std::vector<std::string> more) const {
    std::vector<std::string> args = {verb, "instance",     "--name", "prod", "--encryption-key",
                                     kKey, "--log-format", "json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static support::RunOptions Options() { return support::ScaledRun(); }
  ProcessResult Run(const std::string& verb, std::vector<std::string> more = {}) {
    return fixture_.Run(Args(verb, std::move(more)), Options());
  }
  ProcessResult Create(std::vector<std::string> more = {}) {
    return Run("create", std::move(more));
  }
  ProcessResult Delete() { return Run("delete"); }
  ProcessResult Retry() { return Run("retry"); }
  ProcessResult Upgrade(std::vector<std::string> more = {}) {
    return Run("upgrade", std::move(more));
  }
  ProcessResult Rollback() { return Run("rollback"); }
  ProcessResult Publish(std::vector<std::string> more) { return Run("publish", std::move(more)); }
  // Finishes the operation of a run that was killed (its request no longer refreshed).
  ProcessResult Cancel() { return Run("cancel"); }
  // After a killed run: cancel its operation, then retry it; both must succeed.
  void CancelAndRetry() {
    ProcessResult cancelled = Cancel();
    ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
    ProcessResult retried = Retry();
    ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  }

  // Starts `create instance`, waits until the server holds the request of `fault` (a holding
  // rule), kills the run with SIGKILL and reaps it, then removes the rules, which lets the held
  // request go on as its rule says; what the run wrote goes to `killed`.
  void CreateKilledAt(const SimJson& fault, std::vector<std::string> more = {},
                      ProcessResult* killed = nullptr) {
    control().AddFault(fault);
    auto run = fixture_.Start(Args("create", std::move(more)), Options());
    ASSERT_TRUE(fixture_.AwaitFaultHits(1)) << run->Output() << run->Errors();
    run->Kill(SIGKILL);
    ProcessResult r = run->Wait();
    ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
    control().ClearFaults();
    if (killed != nullptr) *killed = std::move(r);
  }

  // Stored entities whose type has this namespace, in store order.
  std::vector<SimJson> Stored(const std::string& nss) { return records().Stored(nss); }
  SimJson Instance() { return records().Instance(); }
  // The instance's resource records as "<name> external|own".
  std::multiset<std::string> Records() {
    std::multiset<std::string> out;
    SimJson instance = Instance();
    if (instance.is_null()) return out;
    for (const auto& r : instance["resources"]) {
      out.insert(r["name"].get<std::string>() + (r["external"].get<bool>() ? " external" : " own"));
    }
    return out;
  }
  // The instance's status; null when there is no instance.
  SimJson Status() {
    SimJson instance = Instance();
    return instance.is_null() ? SimJson() : instance["status"];
  }
  // Waits (real time) until every request on paths matching `path` was answered (the held
  // request of a killed run included).
  bool AwaitAnswered(const std::string& path) {
    return support::AwaitTrue([&] {
      for (const auto& r : control().Journal(0, path)) {
        if (r["status"] == -1) return false;
      }
      return true;
    });
  }
  // Waits (real time) until an entity of that namespace and name is stored: a held request
  // that the server still serves after the run was killed.
  bool AwaitEntity(const std::string& nss, const std::string& name) {
    return support::AwaitTrue([&] {
      for (const auto& e : Stored(nss)) {
        if (e["name"] == name) return true;
      }
      return false;
    });
  }

 private:
  AddonFixture fixture_;
  SimJson zone_;
};

}  // namespace zandrel::tests
