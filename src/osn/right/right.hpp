// Rights and rights bundles: the catalogue of the server's rights, the selection of rights by
// name, bundle key or service namespace together with the rights they imply, and the
// operations on rights bundles (groups of rights published to tenant organizations).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"
#include "osn/request.hpp"

namespace zandrel::osn::right {

// A right as the server lists it.
struct Right {
  EntityReference reference;  // id and name
  std::string description;
  std::string bundle_key;
  std::string category;
  std::string service_namespace;
  std::string right_type;
  std::vector<EntityReference> implied_rights;  // granted together with this one

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("", &Right::reference, json::kInline), json::F("description", &Right::description),
        json::F("bundleKey", &Right::bundle_key), json::F("category", &Right::category),
        json::F("serviceNamespace", &Right::service_namespace),
        json::F("rightType", &Right::right_type), json::F("impliedRights", &Right::implied_rights));
  }
};

struct Bundle {
  EntityReference reference;
  std::string description;
  std::string bundle_key;
  bool read_only = false;
  bool publish_all = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("", &Bundle::reference, json::kInline),
                           json::F("description", &Bundle::description),
                           json::F("bundleKey", &Bundle::bundle_key, json::kOmitEmpty),
                           json::F("readOnly", &Bundle::read_only, json::kOmitEmpty),
                           json::F("publishAll", &Bundle::publish_all, json::kOmitEmpty));
  }
};

// Every right of the server (all pages of "/cloudapi/1.0.0/rights", sorted by name), in the
// context of `organization_id` (empty: none), with `queries` added. Read once per run and
// query; after this run created or removed an entity type, only the rights of that type's
// namespaces are read again (the whole list when queries were added or a namespace cannot be
// named in a filter).
std::vector<Right> GetAll(Client& client, const std::string& organization_id,
                          const std::vector<Query>& queries = {});

// The rights of the service namespace and of the namespace followed by ":admin", in catalogue
// order. A namespace holding a character reserved in server filters is refused.
std::vector<Right> GetNamespaceRights(Client& client, const std::string& organization_id,
                                      const std::string& service_namespace);

// The rights whose name, bundle key or service namespace is one of `names` (exact and
// case-sensitive), each with the rights it implies; every right once, as a reference with id
// and name (an implied right reached first keeps the reference as listed). Names that match
// nothing are warned about, not failed. No names: no request and no rights.
std::vector<EntityReference> FilterRights(Client& client, const std::vector<std::string>& names,
                                          const std::string& organization_id);

// The bundle with that id (exactly; an empty id finds none without asking) or name, or none.
std::optional<Bundle> FindBundleById(Client& client, const std::string& id);
std::optional<Bundle> FindBundleByName(Client& client, const std::string& name);
Bundle GetBundle(Client& client, const std::string& id);
// Create and update decode the server's answer into `bundle` (which so learns its id).
void CreateBundle(Client& client, Bundle& bundle);
void UpdateBundle(Client& client, Bundle& bundle);
void DeleteBundle(Client& client, const std::string& id);
// The references of the bundle's rights, sorted by name.
std::vector<EntityReference> GetRightRefsFromBundle(Client& client, const std::string& id);
// The bundle then holds exactly `rights`.
void AssignRightsToBundle(Client& client, const std::string& id,
                          const std::vector<EntityReference>& rights);
// Publishes the bundle to exactly `tenants` (organization references).
void BundlePublish(Client& client, const std::string& id,
                   const std::vector<EntityReference>& tenants);
void BundlePublishAll(Client& client, const std::string& id);

// What rights bundles and roles share, addressed by the record's URL (in the context of
// `organization_id`; empty: none): the references of its rights sorted by name, replacing them,
// and publishing it to tenants.
std::vector<EntityReference> GetRightRefsAt(Client& client, const std::string& record_url,
                                            const std::string& organization_id = "");
void AssignRightsAt(Client& client, const std::string& record_url,
                    const std::vector<EntityReference>& rights,
                    const std::string& organization_id = "");
void PublishAt(Client& client, const std::string& record_url,
               const std::vector<EntityReference>& tenants);
void PublishAllAt(Client& client, const std::string& record_url);

}  // namespace zandrel::osn::right
