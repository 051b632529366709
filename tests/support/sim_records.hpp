// Test helper: what the simulator stores of an add-on's instances, read through its control
// API the way the end-to-end tests look at it: the instance records, their requests, step
// tasks and transaction log, and the roles on the server.
//
//   support::SimRecords records = env.records();
//   EXPECT_EQ(records.Instance()["status"], "READY");
//   EXPECT_THAT(records.History(), ElementsAre("CREATE:READY"));
//
// Every call reads the simulator's state anew; nothing is cached.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sim_launcher.hpp"

namespace zandrel::tests::support {

// The stored entities whose type identifier names the namespace `nss`
// ("solutions_add_on_instance", ...), in store order.
std::vector<SimJson> StoredEntities(SimControl& control, const std::string& nss);

class SimRecords {
 public:
  // The type namespaces of the tool's own records.
  static constexpr const char* kInstanceNss = "solutions_add_on_instance";
  static constexpr const char* kRequestNss = "solutions_add_on_request";
  static constexpr const char* kTaskNss = "solutions_add_on_task";
  static constexpr const char* kLogNss = "solutions_add_on_saga";

  explicit SimRecords(SimControl& control) : control_(&control) {}

  // The stored entities of namespace `nss`, in store order.
  std::vector<SimJson> Stored(const std::string& nss) const;

  // The stored entity ({"id", "name", "etag", "entity", ...}) of the instance named `name`, or
  // the first one when `name` is empty; null when there is none.
  SimJson InstanceEntity(const std::string& name = "") const;
  // Its record (the entity's "entity"); null when there is none.
  SimJson Instance(const std::string& name = "") const;
  // The same where the test expects exactly one instance: any other count fails the test.
  SimJson OnlyInstanceEntity() const;
  SimJson OnlyInstance() const;
  // The instance's own history: "<operation>:<status>" of each entry of its "requests".
  std::vector<std::string> History(const std::string& name = "") const;
  // Merges `entity_patch` into the stored record of the instance, past the server's rules.
  void PatchInstance(const SimJson& entity_patch, const std::string& name = "") const;
  // Marks the stored instance record failed as `cancel instance` does for a run that is gone:
  // the record and its newest running history entry "FAILED" ("operation cancelled by user").
  void FailInstanceAsCancelWould(const std::string& name = "") const;

  // The request records (each entity's "entity"), in store order (oldest first); only those of
  // the instance named `name` when it is not empty.
  std::vector<SimJson> Requests(const std::string& name = "") const;
  // The step tasks as "<operation>:<status>", in store order.
  std::vector<std::string> Tasks() const;
  // The transaction log's entries as "<id>:<status>", in store order.
  std::vector<std::string> LogEntries() const;
  // The transaction log as it loads: "<id>:<status>" from the root along "previousId".
  // Entries outside the chain are left out (compare its size with LogEntries()).
  std::vector<std::string> Chain() const;

  // The role of that name as the simulator dumps it; null when there is none.
  SimJson Role(const std::string& name) const;
  // The names of the server's roles that start with `prefix`, in store order.
  std::vector<std::string> RoleNames(const std::string& prefix = "Acme") const;
  // Those roles by name: {description, the names of their rights, sorted}.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> Roles(
      const std::string& prefix = "Acme") const;

 private:
  SimControl* control_;
};

}  // namespace zandrel::tests::support
