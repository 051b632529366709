/*
 * Each query fetches the simulator's state through the control client, copies out the entities
 * whose type names one namespace, and reduces them to records or short texts a test can compare.
 * The instance, request, task and log queries build on Stored, which builds on StoredEntities; the
 * role queries read the state directly. Results are copies, so changing one alters nothing in the
 * simulator: a change is sent with PatchInstance, which FailInstanceAsCancelWould also uses.
 */
#include "tests/support/sim_records.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace zandrel::tests::support {

namespace {

std::string OperationAndStatus(const SimJson& record) {
  return record["operation"].get<std::string>() + ":" + record["status"].get<std::string>();
}

std::string IdAndStatus(const SimJson& log_entry) {
  return log_entry["addonTransactionLogId"].get<std::string>() + ":" +
         log_entry["status"].get<std::string>();
}

}  // namespace

std::vector<SimJson> StoredEntities(SimControl& control, const std::string& nss) {
  std::vector<SimJson> out;
  SimJson state = control.State();
  for (const auto& e : state["rde"]["entities"]) {
    // The colons on both sides demand a whole segment of the type: solutions_add_on_task does not
    // match a type that holds :solutions_add_on_task_x:.
    if (e["entityType"].get<std::string>().find(":" + nss + ":") != std::string::npos) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<SimJson> SimRecords::Stored(const std::string& nss) const {
  return StoredEntities(*control_, nss);
}

SimJson SimRecords::InstanceEntity(const std::string& name) const {
  for (const auto& e : Stored(kInstanceNss)) {
    if (name.empty() || e["entity"]["name"] == name) return e;
  }
  return SimJson();
}

SimJson SimRecords::Instance(const std::string& name) const {
  SimJson entity = InstanceEntity(name);
  return entity.is_null() ? SimJson() : entity["entity"];
}

SimJson SimRecords::OnlyInstanceEntity() const {
  auto found = Stored(kInstanceNss);
  // EXPECT_EQ does not stop the function, so a wrong count still yields a value: null for no
  // entity, the first one for several.
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? SimJson() : found.front();
}

SimJson SimRecords::OnlyInstance() const { return OnlyInstanceEntity()["entity"]; }

std::vector<std::string> SimRecords::History(const std::string& name) const {
  std::vector<std::string> out;
  SimJson instance = Instance(name);
  if (instance.is_null()) return out;
  for (const auto& r : instance["requests"]) out.push_back(OperationAndStatus(r));
  return out;
}

void SimRecords::PatchInstance(const SimJson& entity_patch, const std::string& name) const {
  // The instance must exist: without one, "id" is null and its conversion to a string throws
  // before anything is sent.
  control_->Post("/__sim/rde/entities/" + InstanceEntity(name)["id"].get<std::string>(),
                 {{"patch", {{"entity", entity_patch}}}});
}

void SimRecords::FailInstanceAsCancelWould(const std::string& name) const {
  SimJson requests = Instance(name)["requests"];
  if (!requests.empty()) {
    SimJson& last = requests.back();
    // A last entry already READY or FAILED stays as it is, but the record itself still becomes
    // FAILED. An entry in another state is changed in the local copy, and the whole list is then
    // sent back.
    if (last["status"] != "READY" && last["status"] != "FAILED") {
      last["status"] = "FAILED";
      last["error"] = "operation cancelled by user";
      last["completedOn"] = "2026-01-01T00:00:00.000000000Z";
    }
  }
  PatchInstance({{"status", "FAILED"}, {"requests", requests}}, name);
}

std::vector<SimJson> SimRecords::Requests(const std::string& name) const {
  std::vector<SimJson> out;
  for (const auto& e : Stored(kRequestNss)) {
    if (name.empty() || e["entity"]["addonRequestInstanceName"] == name) {
      out.push_back(e["entity"]);
    }
  }
  return out;
}

std::vector<std::string> SimRecords::Tasks() const {
  std::vector<std::string> out;
  for (const auto& t : Stored(kTaskNss)) out.push_back(OperationAndStatus(t["entity"]));
  return out;
}

std::vector<std::string> SimRecords::LogEntries() const {
  std::vector<std::string> out;
  for (const auto& e : Stored(kLogNss)) out.push_back(IdAndStatus(e["entity"]));
  return out;
}

std::vector<std::string> SimRecords::Chain() const {
  std::map<std::string, SimJson> by_previous;
  // An entry without previousId is filed under the empty string, which makes it the root. When two
  // entries share a previousId, the later one in store order replaces the earlier.
  for (const auto& e : Stored(kLogNss)) by_previous[e["entity"].value("previousId", "")] = e;
  std::vector<std::string> out;
  // Say the store holds b (previousId a), then a (no previousId). The empty key finds a, key a
  // finds b, key b finds nothing, so the result is a, b.
  std::string previous;
  // Bounded: a log whose entries loop would otherwise never end.
  while (by_previous.contains(previous) && out.size() < 100) {
    const SimJson& e = by_previous[previous];
    out.push_back(IdAndStatus(e["entity"]));
    previous = e["entity"]["addonTransactionLogId"];
  }
  return out;
}

SimJson SimRecords::Role(const std::string& name) const {
  SimJson state = control_->State();
  for (const auto& role : state["roles"]) {
    if (role.value("name", "") == name) return role;
  }
  return SimJson();
}

std::vector<std::string> SimRecords::RoleNames(const std::string& prefix) const {
  std::vector<std::string> out;
  SimJson state = control_->State();
  for (const auto& r : state["roles"]) {
    std::string name = r.value("name", "");
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

std::map<std::string, std::pair<std::string, std::vector<std::string>>> SimRecords::Roles(
    const std::string& prefix) const {
  SimJson state = control_->State();
  std::map<std::string, std::string> right_names;
  // Roles list their rights by id, so the names come from the same state; an id absent there gives
  // an empty name.
  for (const auto& r : state["rights"]) right_names[r["id"]] = r["name"];
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& role : state["roles"]) {
    std::string name = role.value("name", "");
    if (name.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> rights;
    for (const auto& id : role["rights"]) rights.push_back(right_names[id]);
    std::sort(rights.begin(), rights.end());
    out[name] = {role.value("description", ""), rights};
  }
  return out;
}

}  // namespace zandrel::tests::support
