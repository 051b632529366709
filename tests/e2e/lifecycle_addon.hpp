// The add-on of the crash matrix and the fault soak: every kind the engine installs (role,
// rights bundle, defined entity with an instance of its type, UI plugin, Ivra) with global and
// element trigger actions, in
// a version 1.0.0 and a version 1.1.0 that upgrades it; its simulator with a landing zone; and
// the server's state normalised so that two runs of the same operation compare equal.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ova/testing.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/zip_writer.hpp"

namespace zandrel::tests::lifecycle {

// The transaction log's entities (their type and entity paths name its namespace).
inline constexpr const char* kLogPaths = ".*solutions_add_on_saga.*";
// The step tasks' entities.
inline constexpr const char* kTaskPaths = ".*solutions_add_on_task.*";
// The instance's key in every run.
inline constexpr const char* kEncryptionKey = "k-0815";

// The operations a lifecycle test runs, and their command words (in the enum's order).
enum class Operation { kCreate, kUpgrade, kDelete };
inline constexpr std::array<const char*, 3> kOperationWords = {"create", "upgrade", "delete"};
inline const char* OperationName(Operation op) {
  return kOperationWords.at(static_cast<size_t>(op));
}

// How many cells run at once: the machine's cores, at most four.
inline int MatrixThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n == 0 ? 2u : n, 1u, 4u));
}

// Runs body(0) .. body(n - 1), MatrixThreads() of them at a time, and returns once all ended.
inline void InParallel(size_t n, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) body(i);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < MatrixThreads(); ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The UI plugin's archive: a manifest of `version` and a bundle of `bundle_bytes` bytes.
inline std::string PluginZip(const std::string& version, size_t bundle_bytes = 20000) {
  support::TempFolder folder;
  std::string path = (folder.path() / "plugin.zip").string();
  support::WriteZip(path, {{"manifest.json", SimJson{{"urn", "urn:acme:dash"},
                                                     {"name", "dash"},
                                                     {"containerVersion", "9.1.0"},
                                                     {"version", version},
                                                     {"scope", {"tenant"}},
                                                     {"manifestVersion", "1.0.0"},
                                                     {"description", "Dash"},
                                                     {"vendor", "acme"},
                                                     {"license", "MIT"},
                                                     {"link", "https://acme.example"}}
                                                 .dump()},
                           {"bundle.js", std::string(bundle_bytes, 'x')}});
  return ReadBytes(path);
}

inline std::string OvaBytes() {
  std::string descriptor =
      ova::testing::Descriptor({{"disk1.vmdk", 700}}, {"appliance-vm"}, {"mgmt"}, {});
  support::TempFolder scratch;
  std::string path = (scratch.path() / "appliance.ova").string();
  ova::testing::WriteTar(
      path, {{"appliance.ovf", descriptor}, {"disk1.vmdk", ova::testing::Pattern(700, 3)}});
  return ReadBytes(path);
}

// The manifest after friendlyName. Version 1.1.0 renames the role and changes its rights and
// ships a newer plugin; everything else is carried over.
inline std::string Manifest(bool v2) {
  std::string out = "description: Lifecycle.\n";
  if (v2) out += "policies:\n  upgradesFrom: \"1.0.*\"\n";
  out += support::kDefaultAddonInputs;
  out += "triggers:\n";
  for (const char* event :
       {"PreCreate", "PostCreate", "PreUpgrade", "PostUpgrade", "PreDelete", "PostDelete"}) {
    out += support::TriggerYaml(event, "global", "  ");
  }
  out += "elements:\n" +
         support::RoleElement("operators", v2 ? "Acme Operators 2" : "Acme Operators")
             .Description("Operators")
             .Rights(v2 ? "\"Role: View\", \"Audit: View\"" : "\"Catalog: Publish\"")
             .Trigger("PreCreate", "element")
             .Trigger("PostCreate", "element")
             .Trigger("PreUpgrade", "element")
             .Trigger("PreDelete", "element")
             .Trigger("PostDelete", "element")
             .Yaml() +
         "  - name: bundle\n"
         "    type: rights-bundle\n"
         "    spec:\n"
         "      name: Acme Bundle\n"
         "  - name: model\n"
         "    type: defined-entity\n"
         "  - name: record\n"
         "    type: defined-entity-instance\n"
         "    spec:\n"
         "      name: lifecycle-record\n"
         "      vendor: acme\n"
         "      nss: model\n"
         "      version: 1.0.0\n"
         "      entity:\n"
         "        label: kept\n"
         "  - name: web\n"
         "    type: ui-plugin\n"
         "    spec:\n"
         "      publish:\n"
         "        solutionLandingZone: true\n"
         "  - name: appliance\n"
         "    type: ivra\n"
         "    spec:\n"
         "      timeoutMinutes: 10\n";
  return out;
}

inline support::AddonFixtureOptions AddonOptions() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = Manifest(false);
  auto& f = o.addon.files;
  f["model/interfaces/model.json"] =
      SimJson{{"name", "Model"}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"}}.dump();
  f["model/types/model.json"] =
      SimJson{{"name", "Model"},
              {"vendor", "acme"},
              {"nss", "model"},
              {"version", "1.0.0"},
              {"schema", {{"type", "object"}, {"properties", {{"label", {{"type", "string"}}}}}}},
              {"interfaces", {"urn:tarvex:interface:acme:model:1.0.0"}}}
          .dump();
  f["web/dist/plugin.zip"] = PluginZip("1.0.0");
  f["appliance/appliance.ova"] = OvaBytes();
  support::AddLoggingAction(o.addon, "global");
  support::AddLoggingAction(o.addon, "element");
  return o;
}

// Strings that differ between two runs of the same thing: generated ids and times.
inline std::string NormaliseText(const std::string& s) {
  static const std::regex uuid(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex time(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}[T "
      "][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?");
  // Encrypted values carry a fresh nonce each time they are written.
  if (s.rfind("secure@", 0) == 0) return "secure@<encrypted>";
  // Each folder is signed by a signer of its own.
  if (s.find("-----BEGIN") != std::string::npos) return "<pem>";
  // Addresses come from a pool that does not hand a freed one out again at once.
  static const std::regex ip("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$");
  if (std::regex_match(s, ip)) return "<ip>";
  static const std::regex port("127\\.0\\.0\\.1:[0-9]+");
  std::string out = std::regex_replace(s, uuid, "<id>");
  out = std::regex_replace(out, time, "<time>");
  return std::regex_replace(out, port, "127.0.0.1:<port>");
}

// Ids, tags and times replaced, and every list sorted: the same objects, each as often.
inline SimJson Normalise(const SimJson& v) {
  if (v.is_string()) return NormaliseText(v.get<std::string>());
  if (v.is_object()) {
    SimJson out = SimJson::object();
    for (const auto& [key, value] : v.items()) {
      if (key == "etag" || key == "tag") {
        out[key] = "<tag>";
      } else {
        out[key] = Normalise(value);
      }
    }
    return out;
  }
  if (v.is_array()) {
    std::vector<SimJson> items;
    for (const auto& item : v) items.push_back(Normalise(item));
    std::sort(items.begin(), items.end(),
              [](const SimJson& a, const SimJson& b) { return a.dump() < b.dump(); });
    return SimJson(items);
  }
  return v;
}

// What differs between two normalised states, as a JSON patch (empty when equal).
inline std::string Difference(const SimJson& expected, const SimJson& actual) {
  nlohmann::json diff = nlohmann::json::diff(nlohmann::json::parse(expected.dump()),
                                             nlohmann::json::parse(actual.dump()));
  return diff.empty() ? "" : diff.dump(1);
}

// One add-on folder, its simulator with a landing zone, and the operations on it.
class LifecycleEnv {
 public:
  LifecycleEnv() : fixture_(ZANDREL_BIN, AddonOptions()) {
    fixture_.TrustVendor();
    control().Post("/__sim/landing-zone", SimJson::object());
  }

  support::AddonFixture& fixture() { return fixture_; }
  support::SimControl& control() { return fixture_.control(); }

  static std::vector<std::string> Args(const std::string& verb) {
    return {verb,           "instance",     "--name", "prod", "--encryption-key",
            kEncryptionKey, "--log-format", "json"};
  }
  // Every run of this add-on continues one fast time line, so that the times a run writes
  // are later than those of the runs before it.
  support::RunOptions Options() const {
    auto fast = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - started_steady_) *
                100;
    auto at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started_wall_.time_since_epoch()) +
        fast;
    support::RunOptions o;
    o.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
    o.env["ZANDREL_TEST_CLOCK_START"] = std::to_string(at.count());
    o.timeout = std::chrono::seconds(120);
    return o;
  }
  ProcessResult Run(Operation op) { return fixture_.Run(Args(OperationName(op)), Options()); }
  std::unique_ptr<support::StartedProcess> Start(Operation op) {
    return fixture_.Start(Args(OperationName(op)), Options());
  }
  ProcessResult Retry() { return fixture_.Run(Args("retry"), Options()); }
  ProcessResult Cancel() { return fixture_.Run(Args("cancel"), Options()); }

  // Brings the instance to where `op` starts: nothing before a creation, version 1.0.0 before
  // the upgrade, 1.1.0 before the deletion; the folder holds the version `op` uses.
  void Before(Operation op) {
    if (op == Operation::kCreate) return;
    ProcessResult created = Run(Operation::kCreate);
    ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
    ToVersion2();
    if (op == Operation::kUpgrade) return;
    ProcessResult upgraded = Run(Operation::kUpgrade);
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
  }
  void ToVersion2() {
    fixture_.addon().WriteFile("web/dist/plugin.zip", PluginZip("1.1.0"));
    fixture_.addon().Rewrite("1.1.0", Manifest(true));
  }

  // The sequence number of the newest journal entry.
  int64_t JournalEnd() {
    SimJson journal = control().Journal(0);
    return journal.empty() ? 0 : journal.back()["seq"].get<int64_t>();
  }

  std::vector<SimJson> Stored(const std::string& nss) { return fixture_.records().Stored(nss); }

  // The instance READY at the operation's version with its last request done, or gone after a
  // deletion; the transaction log empty.
  void ExpectFinished(Operation op) {
    auto instances = Stored("solutions_add_on_instance");
    EXPECT_TRUE(Stored("solutions_add_on_saga").empty());
    // The newest request ended in success, none is left running.
    SimJson newest;
    for (const auto& r : Stored("solutions_add_on_request")) {
      EXPECT_NE(r["entity"].value("status", ""), "running") << r.dump();
      if (newest.is_null() ||
          r["entity"].value("startedOn", "") >= newest["entity"].value("startedOn", "")) {
        newest = r;
      }
    }
    if (!newest.is_null()) {
      EXPECT_EQ(newest["entity"]["status"], "success") << newest.dump();
    }
    if (op == Operation::kDelete) {
      EXPECT_TRUE(instances.empty());
      return;
    }
    ASSERT_EQ(instances.size(), 1u);
    const SimJson& instance = instances.front()["entity"];
    EXPECT_EQ(instance["status"], "READY");
    EXPECT_EQ(instance["addonInstanceSolutionVersion"],
              op == Operation::kCreate ? "1.0.0" : "1.1.0");
    // The server never hands the key back; no write of the record may have lost it.
    EXPECT_EQ(instance["encryptionKey"], kEncryptionKey);
    ASSERT_FALSE(instance["requests"].empty());
    EXPECT_EQ(instance["requests"].back()["status"], "READY") << instance["requests"].dump();
  }

  // The server's state without what a run's history changes (sessions, tasks, the journal,
  // the step tasks and request history of the instance), normalised.
  SimJson Normalised() {
    SimJson state = control().State();
    for (const char* key : {"sessions", "tasks", "transfers", "faults", "journal", "journal_size",
                            "journalSize", "settings"}) {
      state.erase(key);
    }
    if (state.contains("rde")) {
      state["rde"].erase("invocations");
      state["rde"].erase("invocation_count");
      SimJson kept = SimJson::array();
      for (auto e : state["rde"]["entities"]) {
        std::string type = e.value("entityType", "");
        if (type.find(":solutions_add_on_task:") != std::string::npos ||
            type.find(":solutions_add_on_request:") != std::string::npos) {
          continue;
        }
        if (type.find(":solutions_add_on_instance:") != std::string::npos) {
          e["entity"].erase("requests");
        }
        kept.push_back(e);
      }
      state["rde"]["entities"] = kept;
    }
    // A catalog counts its changes: an upload that failed half way (a dropped transfer) is
    // removed and made again, so the count grows by two while the catalog holds the same items.
    if (state.contains("landing") && state["landing"].contains("catalogs")) {
      for (auto& catalog : state["landing"]["catalogs"]) catalog.erase("versionNumber");
    }
    return Normalise(state);
  }

 private:
  std::chrono::system_clock::time_point started_wall_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point started_steady_ = std::chrono::steady_clock::now();
  support::AddonFixture fixture_;
};

}  // namespace zandrel::tests::lifecycle
