/*
 * Lists the local add-on's instances by reading their entities from the server, copying the
 * records and printing them. Run checks the options, opens the client and readies access to the
 * entity type before it queries by vendor and name. PrintInstances then chooses the format: JSON
 * and YAML go through ListInstances, which changes the record type so that the encryption key is
 * left out, while the table builds its own rows from selected values.
 */
#include "cmd/instance/get/get.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "engine/bootstrap/context.hpp"
#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/entity_spec.hpp"
#include "logging/logging.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::get {

namespace {

namespace model = zandrel::instance;

// Statuses not listed here, such as kStatusPending, come out as an empty cell through Display.
const std::map<std::string, std::string>& InstanceStatusDisplayMap() {
  static const std::map<std::string, std::string> kMap = {
      {model::kStatusInProgress, "In Progress"},
      {model::kStatusReady, "Ready"},
      {model::kStatusFailed, "Failed"},
  };
  return kMap;
}

const std::map<std::string, std::string>& InstanceOperationDisplayMap() {
  static const std::map<std::string, std::string> kMap = {
      {model::kOperationCreate, "Creating"},       {model::kOperationDelete, "Deleting"},
      {model::kOperationPublish, "Publishing"},    {model::kOperationUpgrade, "Upgrading"},
      {model::kOperationRollback, "Rolling back"},
  };
  return kMap;
}

// What the table shows for a key missing from its map: an empty cell.
std::string Display(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// A running instance shows what is being done to it: in progress with an upgrade as last request
// gives "Upgrading". Without requests it falls back to "In Progress", but an operation missing
// from the map gives an empty cell, not that fallback.
std::string StatusText(const model::Instance& instance) {
  if (instance.status == model::kStatusInProgress) {
    if (const model::Request* last = instance.requests.Last()) {
      return Display(InstanceOperationDisplayMap(), last->operation);
    }
  }
  return Display(InstanceStatusDisplayMap(), instance.status);
}

}  // namespace

void Options::Validate() const {
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  errs.AddErrors(ValidateOutputFlags());
  errs.ThrowIfAny();
}

void Options::Run() const {
  Validate();
  osn::ClientPtr client = CreateOsnClient("get-instances");
  RunReportedSession("instance.get", *client, [&] {
    // Grant the rights to read the instances; the type is only looked up, never created.
    engine::bootstrap::RealizeEntityType(engine::bootstrap::Context{client, true, true},
                                         model::EntitySpec());
    entity::TypeList<model::Instance> types = model::EntitySpec().GetRemoteTypes(client);
    const solution::Manifest& manifest = solution::GetLocalManifest();
    std::vector<model::Instance> instances;
    // The version is not part of the query, so instances running other versions of the add-on are
    // listed too.
    for (auto& found : model::GetSolutionInstances(types, manifest.vendor, manifest.name)) {
      instances.push_back(found.Object());
    }
    PrintInstances(instances);
  });
}

void Options::PrintInstances(const std::vector<model::Instance>& instances) const {
  // Tested before the format, so an empty result prints this plain sentence even for JSON or YAML.
  if (instances.empty()) {
    // Holds the mutex shared with logging until the flush, so that log lines cannot break into the
    // message.
    std::lock_guard<std::mutex> lock(logging::OutputMutex());
    std::ostream& stream = out != nullptr ? *out : std::cout;
    stream << "No instances found\n";
    stream.flush();
    return;
  }
  if (output_format == "json") {
    PrintJson(ListInstances(instances));
  } else if (output_format == "yaml") {
    PrintYaml(ListInstances(instances));
  } else {
    PrintInstanceTable(instances);
  }
}

void Options::PrintInstanceTable(const std::vector<model::Instance>& instances) const {
  std::vector<TableRow> rows;
  rows.reserve(instances.size());
  for (const auto& instance : instances) rows.push_back(InstanceTableRow(instance));
  PrintTable({"Name", "Ready", "Status", "Scope", "Resources"}, rows);
}

std::vector<ListedInstance> ListInstances(const std::vector<model::Instance>& instances) {
  std::vector<ListedInstance> listed;
  listed.reserve(instances.size());
  // The copy still holds the key in memory; it is ListedInstance's field list that keeps it out of
  // the output. Printing the plain records instead would expose it.
  for (const auto& instance : instances) listed.push_back(ListedInstance{instance});
  return listed;
}

TableRow InstanceTableRow(const model::Instance& instance) {
  // Both numbers come from the elements recorded on the instance, not from the manifest: three
  // recorded elements with two ready give "2/3".
  auto ready =
      std::count_if(instance.elements.begin(), instance.elements.end(),
                    [](const model::Element& e) { return e.status == model::kStatusReady; });
  std::string scope = "provider";
  // The provider is always named; a tenant-scoped instance reads "tenant, provider", and one
  // without a scope just "provider".
  if (instance.scope && instance.scope->tenant_scoped) scope = "tenant, " + scope;
  return {instance.name, fmt::format("{}/{}", ready, instance.elements.size()),
          StatusText(instance), scope, std::to_string(instance.resources.size())};
}

std::shared_ptr<Command> NewGetCommand() {
  auto options = std::make_shared<Options>();
  auto command = std::make_shared<Command>("instances", "Display one or many instances.");
  command->AddAlias("instance");
  options->BindOsnFlags(command->Flags());
  options->BindOutputFlags(command->Flags());
  // The flags are bound to this options object, so the callback holds a shared pointer that keeps
  // it alive after this function returns.
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::instance::get
