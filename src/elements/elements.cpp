/*
 * Holds the fixed table of element kinds and answers a few questions about a manifest's elements.
 * RegisterAll copies the table into the element registry, and lookups by manifest type go to that
 * registry, so it has to run before GetManifestType or HasAnyElementRequiresSLZ can succeed.
 * Handlers are not called here: the table only stores them in Type objects, which run them later
 * through Type::Run. The name check reads nothing but the manifest and works without the registry.
 */
#include "elements/elements.hpp"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "elements/ivra/ivra.hpp"
#include "elements/network/network.hpp"
#include "elements/networkpolicy/networkpolicy.hpp"
#include "elements/rde/rde.hpp"
#include "elements/rdei/rdei.hpp"
#include "elements/right/right.hpp"
#include "elements/role/role.hpp"
#include "elements/service/service.hpp"
#include "elements/serviceaccount/serviceaccount.hpp"
#include "elements/uiplugin/uiplugin.hpp"
#include "elements/user/user.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements {

namespace {

using element::MakeType;

// The ten kinds, in registration order: one row each, naming its spec record, descriptors and
// handlers. Plugging a kind in is one row here (and its package in this folder's
// CMakeLists.txt).
const std::vector<TypePtr>& Kinds() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The named initializers must follow the field order of Kind or the row does not compile.
  // A field left out keeps its default: "network-policy" names no publish_to_tenants, so its
  // handler is null and that operation fails for the kind.
  static const std::vector<TypePtr> kinds = {
      MakeType<networkpolicy::SpecNetworkPolicy>({
          .name = "network-policy",
          .friendly_name = "Network Policy",
          .create = networkpolicy::Create,
          .remove = networkpolicy::Remove,
          .clean = networkpolicy::Remove,
          .upgrade = network::UpgradeHandler<networkpolicy::SpecNetworkPolicy>,
          .commit_upgrade = network::CommitUpgradeHandler<networkpolicy::SpecNetworkPolicy>,
          .rollback_upgrade = network::RollbackUpgradeHandler<networkpolicy::SpecNetworkPolicy>,
      }),
      MakeType<rde::SpecDefinedEntity>({
          .name = "defined-entity",
          .friendly_name = "Defined Entity Types",
          .has_deliverables = true,
          .create = rde::Create,
          .remove = rde::Remove,
          .clean = rde::Remove,
          .upgrade = rde::Upgrade,
          .commit_upgrade = rde::CommitUpgrade,
          .rollback_upgrade = rde::RollbackUpgrade,
      }),
      MakeType<rdei::SpecDefinedEntityInstance>({
          .name = "defined-entity-instance",
          .friendly_name = "Defined Entity",
          .create = rdei::Create,
          .remove = rdei::Remove,
          .clean = rdei::Remove,
          .upgrade = rdei::Upgrade,
          .commit_upgrade = rdei::CommitUpgrade,
          .rollback_upgrade = rdei::RollbackUpgrade,
      }),
      MakeType<right::SpecRightsBundle>({
          .name = "rights-bundle",
          .friendly_name = "Rights Bundle",
          .is_mutable = true,
          .create = right::Create,
          .remove = right::Remove,
          .clean = right::Remove,
          .upgrade = right::Upgrade,
          .commit_upgrade = right::CommitUpgrade,
          .rollback_upgrade = right::RollbackUpgrade,
          .publish_to_tenants = right::PublishToTenants,
      }),
      MakeType<role::SpecRole>({
          .name = "role",
          .friendly_name = "Role",
          .create = role::Create,
          .remove = role::Remove,
          .clean = role::Remove,
          .upgrade = role::Upgrade,
          .commit_upgrade = role::CommitUpgrade,
          .rollback_upgrade = role::RollbackUpgrade,
          .publish_to_tenants = role::PublishToTenants,
      }),
      MakeType<service::SpecService>({
          .name = "service",
          .friendly_name = "Network Service",
          .create = service::Create,
          .remove = service::Remove,
          .clean = service::Remove,
          .upgrade = network::UpgradeHandler<service::SpecService>,
          .commit_upgrade = network::CommitUpgradeHandler<service::SpecService>,
          .rollback_upgrade = network::RollbackUpgradeHandler<service::SpecService>,
      }),
      MakeType<serviceaccount::SpecServiceAccount>({
          .name = "service-account",
          .friendly_name = "Service Account",
          .create = serviceaccount::Create,
          .remove = serviceaccount::Remove,
          .clean = serviceaccount::Remove,
          .upgrade = serviceaccount::Upgrade,
          .commit_upgrade = serviceaccount::CommitUpgrade,
          .rollback_upgrade = serviceaccount::RollbackUpgrade,
      }),
      MakeType<uiplugin::SpecUiPlugin>({
          .name = "ui-plugin",
          .friendly_name = "UI Plugin",
          .has_deliverables = true,
          .create = uiplugin::Create,
          .remove = uiplugin::Remove,
          .clean = uiplugin::Remove,
          .upgrade = uiplugin::Upgrade,
          .commit_upgrade = uiplugin::CommitUpgrade,
          .rollback_upgrade = uiplugin::RollbackUpgrade,
          .publish_to_tenants = uiplugin::PublishToTenants,
      }),
      MakeType<user::SpecUser>({
          .name = "user",
          .friendly_name = "User",
          .create = user::Create,
          .remove = user::Remove,
          .clean = user::Remove,
          .upgrade = user::Upgrade,
          .commit_upgrade = user::CommitUpgrade,
          .rollback_upgrade = user::RollbackUpgrade,
      }),
      MakeType<ivra::SpecIvra>({
          .name = "ivra",
          .friendly_name = "Ivra",
          .has_deliverables = true,
          .requires_slz = true,
          .create = ivra::Create,
          .remove = ivra::Remove,
          .clean = ivra::Clean,
          .upgrade = ivra::Upgrade,
          .commit_upgrade = ivra::CommitUpgrade,
          .rollback_upgrade = ivra::RollbackUpgrade,
      }),
  };
  return kinds;
}

}  // namespace

void RegisterAll() {
  // AddType refuses a manifest type that is already taken, so a second pass over the table would
  // throw at its first row. The flag lets one pass complete, also when several threads call at
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    // The registry shares ownership of the same Type objects as the table; nothing is copied but
    // the pointers. Table order becomes the order in which RegisteredTypes lists the kinds.
    for (const TypePtr& kind : Kinds()) element::AddType(kind);
  });
}

// Spares callers the inner namespace. The result is never null, because an unknown name throws;
// FindManifestType is the lookup that returns null instead.
TypePtr GetManifestType(const std::string& name) { return element::GetManifestType(name); }

// Compares every ordered pair, so the inner test needs to look in one direction only: whichever
// name is the longer gets its turn as b. Two equal names pass, since b must be strictly longer
// than a.
void CheckElementNames(const solution::Manifest& manifest) {
  const auto& elements = manifest.elements;
  for (size_t i = 0; i < elements.size(); ++i) {
    for (size_t j = 0; j < elements.size(); ++j) {
      if (i == j) continue;
      const std::string& a = elements[i].name;
      const std::string& b = elements[j].name;
      // "db" and "db.x": the properties of "db.x" ("db.x.*") sit inside those of "db" ("db.*").
      if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.') {
        // With a = "db" and b = "db.x", b starts with a and b[2] is '.', so the pair is refused.
        // "db" and "db2" pass because b[2] is '2'. The size test comes first and keeps b[a.size()]
        // inside the text.
        throw errors::Newf("elements {} and {} share the property prefix {}.", a, b, a);
      }
    }
  }
}

bool HasAnyElementRequiresSLZ(const solution::Manifest& manifest) {
  // Runs before any type is looked up, so a manifest with both an overlapping name and an unknown
  // type reports the overlap.
  CheckElementNames(manifest);
  for (const auto& element : manifest.elements) {
    // Stops at the first kind that needs the organization. An unknown type after that element is
    // therefore not reported here, while one before it throws.
    if (GetManifestType(element.type)->RequiresSLZ()) return true;
  }
  // Also the answer for a manifest without elements.
  return false;
}

std::string GetElementArtifactDir(const std::string& element_name) {
  return element::GetElementArtifactDir(element_name);
}

}  // namespace zandrel::elements
