// The registration of the local add-on version on the server (`create solution`): it checks the
// package and the vendor's trust, makes sure the tool's entity types exist, and then creates,
// repairs or completes the solution entity, uploading the add-on's ISO file to a catalog of the
// landing zone when one is given. The instance commands run the same registration through
// CreateContext.
#pragma once

#include <functional>
#include <string>

#include "engine/registration/context.hpp"
#include "solution/trust.hpp"

namespace zandrel::engine::registration {

// What a registration takes from its command.
struct CreateOptions {
  // The ISO file to upload; empty: no upload.
  std::string iso_path;
  // Who accepts the upload; empty: the session's user.
  std::string owner;
};

struct CreateContext : Context {
  CreateContext(osn::ClientPtr client, CreateOptions options);

  // The process-wide chain of certificate.pem, once read.
  solution::VendorCertificateChain* vendor_certificate = nullptr;
  std::string eula;
  // Data URL; empty when the add-on has no icon.
  std::string icon;
  CreateOptions options;

  // The registration; afterwards the context holds the solution types, entity and record, the
  // manifest and the landing zone. Nothing is written to the server before the package, the
  // manifest, EULA, icon and certificate chain were read and the vendor found trusted.
  void Realize();

 private:
  // Creates, repairs or completes the solution entity, by what the server holds.
  void RealizeSolution();
  // Waits while work on the registration still runs on the server, then reloads it.
  void AwaitRunning();
  void RepairWithLandingZone();
  void CompleteIsoOrigin();
  void RepairWithoutLandingZone();
  // Saves `change` of the registered record, made again on the record read anew after a
  // conflict.
  void SaveRegistration(const std::function<void(solution::Solution&)>& change);
  void Create(bool with_landing_zone);
  // Uploads the ISO to the landing zone's catalog and records where it lies in `record`.
  void UploadIsoOrigin(solution::Solution& record) const;
  // Refuses an empty ISO file before anything is written to the server.
  void CheckIsoFile() const;
  // Whether the catalog item of the recorded origin is still in the landing zone.
  bool CatalogItemExists(const std::string& item_id) const;
  // "solutions landing zone is required by solution <id>" for a manifest that needs one.
  void CheckLandingZoneRequirement() const;
  // Tells the user, when an ISO path was given, that it was not uploaded.
  void WarnIsoNotUploaded() const;
  void ResolveUnlessResolved();
};

}  // namespace zandrel::engine::registration
