// The solution record: the payload of the entity that registers one version of an add-on on the
// server (entity name "<vendor>.<name>-<version>"), with the manifest, EULA and icon of that
// version and, once the ISO was uploaded, where it lies and who accepted the terms.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "json/binding.hpp"
#include "solution/entity_spec.hpp"
#include "solution/manifest.hpp"

namespace zandrel::solution {

// The registration status: "PENDING", "IN_PROGRESS", "READY" or "FAILED" (any other text reads
// as a status that is not running).
using Status = std::string;

inline constexpr const char* kStatusPending = "PENDING";
inline constexpr const char* kStatusInProgress = "IN_PROGRESS";
inline constexpr const char* kStatusReady = "READY";
inline constexpr const char* kStatusFailed = "FAILED";

// Where the uploaded ISO lies and who accepted the terms.
struct Origin {
  std::string url;              // not written by this tool
  std::string catalog_item_id;  // the catalog item holding the uploaded ISO
  std::string accepted_by;
  std::string accepted_on;  // RFC 3339 with nanoseconds

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("url", &Origin::url, json::kOmitEmpty),
                           json::F("catalogItemId", &Origin::catalog_item_id, json::kOmitEmpty),
                           json::F("acceptedBy", &Origin::accepted_by),
                           json::F("acceptedOn", &Origin::accepted_on));
  }
};

struct Solution {
  Status status;
  // Left out when absent: the type's schema wants an object here, so a null would keep a
  // registration without ISO from ever resolving.
  std::optional<Origin> origin;
  std::optional<Manifest> manifest;
  std::string eula;
  std::string icon;  // data URL, or empty

  // Work on the registration still runs on the server ("PENDING" or "IN_PROGRESS").
  bool IsRunning() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("status", &Solution::status),
                           json::F("origin", &Solution::origin, json::kOmitEmpty),
                           json::F("manifest", &Solution::manifest),
                           json::F("eula", &Solution::eula), json::F("icon", &Solution::icon));
  }
};

}  // namespace zandrel::solution
