#include "elements/elements.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "elements/ivra/ivra.hpp"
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

// A kind's package binds its spec record and handlers to the registration it is given:
//   void Register(const element::TypeRegistration& registration);
using BindFunction = void (*)(const element::TypeRegistration&);

struct KindEntry {
  element::TypeRegistration registration;
  bool has_scope;     // stands in for the spec record's publication section until the kind is bound
  BindFunction bind;  // null until the kind is built: its operations fail naming it
};

// The ten kinds, in registration order. Plugging a kind in is one change: its Register in the
// last column (and its package in this folder's CMakeLists.txt).
const std::vector<KindEntry>& Kinds() {
  static const std::vector<KindEntry> kinds = {
      {{"network-policy", "Network Policy", false, false, false}, false, networkpolicy::Register},
      {{"defined-entity", "Defined Entity Types", true, false, false}, false, rde::Register},
      {{"defined-entity-instance", "Defined Entity", false, false, false}, false, rdei::Register},
      {{"rights-bundle", "Rights Bundle", false, false, true}, true, right::Register},
      {{"role", "Role", false, false, false}, true, role::Register},
      {{"service", "Network Service", false, false, false}, false, service::Register},
      {{"service-account", "Service Account", false, false, false},
       false,
       serviceaccount::Register},
      {{"ui-plugin", "UI Plugin", true, false, false}, true, uiplugin::Register},
      {{"user", "User", false, false, false}, false, user::Register},
      {{"ivra", "Ivra", true, true, false}, false, ivra::Register},
  };
  return kinds;
}

}  // namespace

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const KindEntry& kind : Kinds()) {
      if (kind.bind) {
        kind.bind(kind.registration);
        // The table's scope flag must agree with the spec record the kind brought.
        if (GetManifestType(kind.registration.name)->HasScope() != kind.has_scope) {
          throw std::logic_error("element type " + kind.registration.name +
                                 ": publication section does not match its registration");
        }
      } else {
        kind.registration.RegisterPending(kind.has_scope);
      }
    }
  });
}

TypePtr GetManifestType(const std::string& name) { return element::GetManifestType(name); }

void CheckElementNames(const solution::Manifest& manifest) {
  const auto& elements = manifest.elements;
  for (size_t i = 0; i < elements.size(); ++i) {
    for (size_t j = 0; j < elements.size(); ++j) {
      if (i == j) continue;
      const std::string& a = elements[i].name;
      const std::string& b = elements[j].name;
      // "db" and "db.x": the properties of "db.x" ("db.x.*") sit inside those of "db" ("db.*").
      if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.') {
        throw errors::Newf("elements {} and {} share the property prefix {}.", a, b, a);
      }
    }
  }
}

bool HasAnyElementRequiresSLZ(const solution::Manifest& manifest) {
  CheckElementNames(manifest);
  for (const auto& element : manifest.elements) {
    if (GetManifestType(element.type)->RequiresSLZ()) return true;
  }
  return false;
}

std::string GetElementArtifactDir(const std::string& element_name) {
  return element::GetElementArtifactDir(element_name);
}

}  // namespace zandrel::elements
