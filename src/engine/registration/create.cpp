#include "engine/registration/create.hpp"

#include <exception>
#include <filesystem>
#include <vector>

#include "analytics/analytics.hpp"
#include "elements/elements.hpp"
#include "engine/bootstrap/context.hpp"
#include "errors/errors.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "osn/catalog/catalog.hpp"
#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"
#include "solution/eula.hpp"
#include "solution/folder.hpp"
#include "solution/icon.hpp"
#include "solution/integrity.hpp"
#include "utils/clock.hpp"

namespace zandrel::engine::registration {

namespace {

constexpr utils::Duration kSaveRetryDelay = std::chrono::seconds(1);
constexpr utils::Duration kSaveRetryLimit = std::chrono::seconds(30);

}  // namespace

// --- Registration ---

CreateContext::CreateContext(osn::ClientPtr c, CreateOptions o)
    : Context(std::move(c)), options(std::move(o)) {}

void CreateContext::Realize() {
  solution::ValidateIntegrityAndSignatureManifestOnlyOperation();
  manifest = solution::GetLocalManifest();
  manifest.ValidateIdentity();
  eula = solution::GetLocalEULA();
  icon = solution::GetLocalIcon();
  // The EULA and the icon are registered as the vendor's: they must be the signed files.
  std::vector<std::filesystem::path> registered_files{solution::GetLocalEULAPath()};
  if (auto icon_path = solution::GetLocalIconPath()) registered_files.emplace_back(*icon_path);
  solution::CheckPackageFiles(solution::GetSolutionFolder(), registered_files);
  CheckIsoFile();
  vendor_certificate = &solution::GetVendorCertificate();
  vendor_certificate->ValidateTrusted(*client, manifest);

  {
    // The tool's types and the solutions organization's rights are granted in one run of
    // grants: one renewal of the token serves them all.
    osn::Client::RenewalHold hold(*client);
    bootstrap::Context boot{client, /*invalidate_access_token=*/true,
                            /*skip_create_types=*/false};
    boot.RealizeSolution();
    boot.EntitleSolutionOrganization();
  }
  solution_types = solution::EntitySpec().GetRemoteTypes(client);

  LoadRemoteSolution();
  LoadSolutionsOrganization(/*entitled=*/true);
  analytics::RunReported("solution.realize", std::nullopt, client.get(),
                         [this] { RealizeSolution(); });
}

void CreateContext::RealizeSolution() {
  const bool with_landing_zone = organization.has_value();
  if (!solution_entity) {
    Create(with_landing_zone);
    if (!with_landing_zone) WarnIsoNotUploaded();
    return;
  }
  AwaitRunning();
  const bool failed = solution_entity->State() == osn::rde::kStateResolutionError ||
                      solution->status == solution::kStatusFailed;
  if (!with_landing_zone) {
    if (failed) RepairWithoutLandingZone();
    WarnIsoNotUploaded();
    return;
  }
  // A registration without origin predates the landing zone, or lost its upload: it is made
  // anew, with the ISO when one is given.
  if (failed || !solution->origin) {
    RepairWithLandingZone();
    return;
  }
  if (options.iso_path.empty()) return;
  if (!solution->origin->catalog_item_id.empty() &&
      CatalogItemExists(solution->origin->catalog_item_id)) {
    return;
  }
  CompleteIsoOrigin();
}

void CreateContext::AwaitRunning() {
  if (!solution->IsRunning()) return;
  entity::AwaitOptions<solution::Solution> wait;
  wait.message = "Waiting for Solution";
  wait.predicate = [](const solution::Solution& s) { return !s.IsRunning(); };
  solution_entity->Await(wait);
  solution_entity->Reload();
  solution = solution_entity->Object();
}

void CreateContext::RepairWithLandingZone() {
  solution::Solution uploaded = *solution;
  uploaded.origin.reset();
  if (!options.iso_path.empty()) UploadIsoOrigin(uploaded);
  SaveRegistration([&](solution::Solution& record) {
    record.origin = uploaded.origin;
    record.status = solution::kStatusReady;
    record.manifest = manifest;
    record.eula = eula;
    record.icon = icon;
  });
  ResolveUnlessResolved();
}

void CreateContext::CompleteIsoOrigin() {
  solution::Solution uploaded = *solution;
  UploadIsoOrigin(uploaded);
  SaveRegistration([&](solution::Solution& record) { record.origin = uploaded.origin; });
}

void CreateContext::RepairWithoutLandingZone() {
  CheckLandingZoneRequirement();
  SaveRegistration([&](solution::Solution& record) {
    record.status = solution::kStatusReady;
    record.manifest = manifest;
    record.eula = eula;
  });
  ResolveUnlessResolved();
}

void CreateContext::SaveRegistration(const std::function<void(solution::Solution&)>& change) {
  // Another command registering the same version may write the entity at the same time: after
  // a conflict the change is made again on the record read anew.
  solution_entity->UpdateWithReload(change, kSaveRetryDelay, kSaveRetryLimit);
  solution = solution_entity->Object();
}

void CreateContext::Create(bool with_landing_zone) {
  if (!with_landing_zone) CheckLandingZoneRequirement();
  solution::Solution record;
  record.status = solution::kStatusReady;
  record.manifest = manifest;
  record.eula = eula;
  record.icon = icon;
  if (with_landing_zone && !options.iso_path.empty()) UploadIsoOrigin(record);
  auto type = solution_types.GetLocalVersion();
  if (!type) {
    throw errors::Newf("solution type with version {} does not exist",
                       solution::EntitySpec().GetVersion()->String());
  }
  solution_entity.emplace(type->CreateEntity(AddonIdentifier(manifest), std::move(record)));
  solution = solution_entity->Object();
  ResolveUnlessResolved();
}

void CreateContext::UploadIsoOrigin(solution::Solution& record) const {
  solution::org::ResourceEntity catalog = FindOrganizationCatalog();
  osn::catalog::CatalogItem item = osn::catalog::UploadMediaFile(
      *client, catalog.id, organization->id, AddonIdentifier(manifest), options.iso_path,
      osn::catalog::kUploadModeReplace);
  solution::Origin origin;
  origin.catalog_item_id = item.id;
  origin.accepted_by =
      options.owner.empty() ? client->CurrentSessionOrFail()->User().name : options.owner;
  origin.accepted_on = json::FormatRfc3339Nano(utils::Now());
  record.origin = std::move(origin);
}

void CreateContext::CheckIsoFile() const {
  if (options.iso_path.empty()) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(options.iso_path, ec);
  // A missing file fails at the upload with the reader's error; an empty one would be imported
  // as nothing.
  if (!ec && size == 0) throw errors::Newf("ISO file '{}' is empty", options.iso_path);
}

bool CreateContext::CatalogItemExists(const std::string& item_id) const {
  auto items = osn::QueryApiAllPages(*client, organization->id, "catalogItem",
                                     {{"filter", "id==" + osn::rde::EscapeFilterValue(item_id)}});
  return !items.empty();
}

void CreateContext::CheckLandingZoneRequirement() const {
  // An element of an unregistered type fails here with "invalid element type <type>".
  if (elements::HasAnyElementRequiresSLZ(manifest)) {
    throw errors::Newf("solutions landing zone is required by solution {}",
                       AddonIdentifier(manifest));
  }
}

void CreateContext::WarnIsoNotUploaded() const {
  // The registration went on without the landing zone, but the user asked for an upload.
  if (options.iso_path.empty()) return;
  logging::WithFields({{"iso", options.iso_path}})
      .Warn("Solutions Organization does not exist, the ISO file was not uploaded");
}

void CreateContext::ResolveUnlessResolved() {
  if (!solution_entity->Resolved()) solution_entity->Resolve();
}

}  // namespace zandrel::engine::registration
