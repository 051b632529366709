/*
 * Deletes the local solution version from the server, provided that no instance still depends on
 * it. DeleteContext::Delete loads the manifest, the types and the remote solution in that order,
 * since each lookup uses the one before, and then collects the blocking instances. Only when there
 * are none are the catalog items removed and, last of all, the solution entity.
 */
#include "cmd/solution/delete.hpp"

#include <exception>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "engine/bootstrap/context.hpp"
#include "errors/errors.hpp"
#include "instance/entity_spec.hpp"
#include "instance/instance.hpp"
#include "instance/upgrade_state.hpp"
#include "logging/logging.hpp"
#include "osn/catalog/catalog.hpp"
#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"

namespace zandrel::cmd::solution {

namespace sol = ::zandrel::solution;

namespace {
// Elements of this type have a catalog item of their own.
constexpr const char* kIvraKind = "ivra";
}  // namespace

// Maps the name of each catalog item that belongs to the solution to the label used in the log.
// With the identifier "acme.backup-1.2.0", an element "vm" of the template type adds
// "acme.backup-1.2.0-vm".
std::map<std::string, std::string> CatalogArtifacts(const sol::Manifest& manifest) {
  const std::string id = engine::registration::AddonIdentifier(manifest);
  std::map<std::string, std::string> artifacts{{id, "solution ISO"}};
  for (const auto& element : manifest.elements) {
    if (element.type == kIvraKind) {
      artifacts[fmt::format("{}-{}", id, element.name)] = "Ivra Template";
    }
  }
  return artifacts;
}

// Compares the full name: for solution "acme.backup-1.2.0" and instance "db" only the entity
// "acme.backup-1.2.0-db" fits.
bool IsInstanceOfVersion(const std::string& entity_name, const std::string& instance_name,
                         const std::string& solution_name) {
  return entity_name == solution_name + "-" + instance_name;
}

// --- Options ---

void DeleteOptions::Validate() const {
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  errs.ThrowIfAny();
}

void DeleteOptions::Run() const {
  Validate();
  osn::ClientPtr client = CreateOsnClient("delete-solution");
  RunThenEndSession(*client, [&] { DeleteContext(client).Delete(); });
}

std::shared_ptr<Command> NewDeleteCommand() {
  auto options = std::make_shared<DeleteOptions>();
  auto command = std::make_shared<Command>("solution", "Delete solution Add-On from Ostrane");
  options->BindOsnFlags(command->Flags());
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

// --- Removal ---

DeleteContext::DeleteContext(osn::ClientPtr c)
    : Context(c), instance_types(&instance::EntitySpec(), c) {}

// Everything that can refuse the delete comes before the first removal, so a refused run leaves
// the catalog items and the solution in place.
void DeleteContext::Delete() {
  analytics::RunReported("solution.delete", std::nullopt, client.get(), [this] {
    manifest = sol::GetLocalManifest();
    vendor_certificate = &sol::GetVendorCertificate();
    // The certificate is checked against the server before the solution is looked up.
    vendor_certificate->ValidateTrusted(*client, manifest);

    // Only looks the types up: removal never creates them.
    engine::bootstrap::Context{client, /*invalidate_access_token=*/true, /*skip_create_types=*/true}
        .RealizeSolution();
    solution_types = sol::EntitySpec().GetRemoteTypes(client);
    LoadInstanceTypes();

    // Without solution types there is nothing to search, so the entity stays unset and the error
    // below reports the solution as missing.
    if (!solution_types.empty()) LoadRemoteSolution();
    if (!solution_entity) {
      throw errors::Newf("solution '{}' does not exist",
                         engine::registration::AddonIdentifier(manifest));
    }
    LoadInstances();
    if (!instances.empty()) {
      throw errors::Newf("solution {} cannot be deleted due to {} present instance(s)",
                         engine::registration::AddonIdentifier(manifest), instances.size());
    }
    bool invoke_hooks = true;
    if (!solution_entity->Resolved()) {
      try {
        solution_entity->Resolve();
      } catch (const std::exception& e) {
        // An entity that cannot be resolved cannot run its hooks, but must not be left behind.
        invoke_hooks = false;
        logging::WithFields({{"name", solution_entity->Name()}, {"error", e.what()}})
            .Warn("Solution Add-On cannot be resolved, it is deleted without running its hooks");
      }
    }
    // Catalog items are removed only if the organization could be loaded; otherwise this step is
    // skipped and the solution is still deleted.
    if (LoadSolutionsOrganization()) DeleteCatalogArtifacts();
    solution_entity->Delete(invoke_hooks);
  });
}

void DeleteContext::LoadInstanceTypes() {
  logging::Trace("Looking for Solutions Add-On Instance type");
  instance_types = instance::EntitySpec().GetRemoteTypes(client);
  for (const auto& type : instance_types) {
    logging::WithFields({{"version", type.VersionText()}})
        .Debug("Found existing Solutions Add-On Instance types");
  }
}

// Collects the instances that block the delete, in two passes: those of this version, then those
// of other versions with an unfinished upgrade from it. Needs solution_entity to be set.
void DeleteContext::LoadInstances() {
  logging::Trace("Looking for Solution Add-On Instances");
  const std::string& solution_name = solution_entity->Name();
  instances.clear();
  // The solution's name is taken literally; only the trailing wildcard is one.
  auto found =
      instance_types.FindEntities("name==" + osn::rde::EscapeFilterValue(solution_name) + "-*");
  for (const auto& e : found) {
    // The wildcard finds too much: for "acme.backup-1.2.0" it also matches
    // "acme.backup-1.2.0-rc-db", which is instance "db" of another version. The exact comparison
    // drops it.
    if (IsInstanceOfVersion(e.Name(), e.Object().name, solution_name)) {
      instances.push_back(e.Object());
    }
  }
  // An instance of another version whose upgrade from this one is unfinished needs this
  // version's manifest to finish or roll back.
  const std::string& id = solution_entity->Identifier();
  for (const auto& e :
       instance::GetSolutionInstances(instance_types, manifest.vendor, manifest.name)) {
    // The first pass has these already; counting them twice would make the number in the error
    // message wrong.
    if (IsInstanceOfVersion(e.Name(), e.Object().name, solution_name)) continue;
    if (!e.Object().properties) continue;
    std::optional<instance::UpgradeState> marker;
    try {
      marker = instance::GetUpgradeState(*e.Object().properties);
    } catch (const std::exception&) {
      // A marker that cannot be read cannot name this version either.
    }
    if (marker && marker->source_prototype == id) instances.push_back(e.Object());
  }
}

// Goes through each catalog of the organization and deletes the items whose names are in the
// artifact map. Other items are left alone.
void DeleteContext::DeleteCatalogArtifacts() {
  const auto artifacts = CatalogArtifacts(manifest);
  const std::string& org_id = organization->id;
  for (const auto& catalog : organization->catalogs) {
    // All pages are read before the first deletion, so removing items cannot shift the paging.
    auto items =
        osn::QueryApiAllPages(*client, org_id, "catalogItem",
                              {{"filter", "catalog==" + osn::rde::EscapeFilterValue(catalog.id)}});
    for (const auto& item : items) {
      auto artifact = artifacts.find(item.name);
      if (artifact == artifacts.end()) continue;
      logging::WithFields({{"org", org_id}, {"catalog", catalog.name}})
          .Infof("Deleting {} from catalog", artifact->second);
      osn::catalog::DeleteCatalogItem(*client, item.id, org_id);
    }
  }
}

}  // namespace zandrel::cmd::solution
