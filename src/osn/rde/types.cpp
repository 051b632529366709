/*
 * Looks up, creates and deletes entity types and interfaces over REST, and adds behaviours and
 * access controls that the server lacks. The look-ups share the client's run cache, where an
 * absent object is kept as a known answer, so a repeated question costs no request. A namespace
 * listing also answers look-ups by type id, which makes FindTypesOfNamespaces worth calling before
 * many single look-ups. Creating or deleting updates the cache on success and drops the affected
 * entries on failure. Behaviours and access controls bypass the cache: the two realize functions
 * read them through AddMissing and post what is missing.
 */
#include "osn/rde/types.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "osn/changed_namespaces.hpp"
#include "osn/paging.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/filter.hpp"
#include "semver/semver.hpp"

namespace zandrel::osn::rde {
namespace {

constexpr const char* kTypesPath = "/cloudapi/1.0.0/entityTypes";
constexpr const char* kInterfacesPath = "/cloudapi/1.0.0/interfaces";

template <typename T>
void Decode(const std::string& body, T& out) {
  detail::DecodeInto(body, out);
}

// One request with only the id filter; the first of the answer's values, or none.
template <typename T>
std::optional<T> FindFirstById(Client& client, const std::string& url, const std::string& id) {
  GetRequestParams params;
  params.url = url;
  // The id is escaped because it becomes part of a filter expression rather than a path, where
  // PathSegment is used instead.
  params.queries = {Query{"filter", "id==" + EscapeFilterValue(id)}};
  params.expected_status_codes = {200};
  QueryResult<T> page;
  Decode(client.Get(params).body, page);
  // No match is an ordinary answer here, not an error; a failed request leaves by exception, so
  // callers can keep none as a fact.
  if (page.values.empty()) return std::nullopt;
  return std::move(page.values.front());
}

std::string TypePath(const std::string& id) {
  return std::string(kTypesPath) + "/" + PathSegment(id);
}

std::string InterfacePath(const std::string& id) {
  return std::string(kInterfacesPath) + "/" + PathSegment(id);
}

using Area = RunCache::Area;

// The namespace URN a type URN belongs to (the URN without its version).
std::string NamespaceOf(const std::string& type_id) {
  // Cuts at the last colon: "urn:tarvex:type:acme:disk:1.2.0" gives "urn:tarvex:type:acme:disk".
  // The result has to equal what GetTypeNamespace builds, because both serve as the key of the
  // listed versions. A text without a colon gives an empty namespace.
  auto colon = type_id.rfind(':');
  return colon == std::string::npos ? std::string() : type_id.substr(0, colon);
}

// What this run knows of the type: from a look-up by id, or from the listed versions of its
// namespace. None when it does not know.
std::optional<std::optional<AnyEntityType>> KnownType(const RunCache& cache,
                                                      const std::string& id) {
  // The outer optional says whether the answer is known, the inner one whether the type exists. A
  // kept none therefore comes back as a filled outer optional, and the caller sends no request.
  if (auto kept = cache.Find<std::optional<AnyEntityType>>(Area::kEntityType, id)) return *kept;
  if (auto listed = cache.Find<AnyEntityTypeCollection>(Area::kEntityTypes, NamespaceOf(id))) {
    for (const auto& type : *listed) {
      if (type.id == id) return std::optional<AnyEntityType>(type);
    }
    // A kept listing holds all versions of its namespace, so an id missing from it is known not to
    // exist. The typed empty optional matters: std::nullopt would mean "not known" and cause a
    // request.
    return std::optional<AnyEntityType>();
  }
  return std::nullopt;
}

// After a write of the type that failed, whether it (and its rights) exist is unknown: the next
// look-ups ask.
void ForgetType(RunCache& cache, const std::string& id) {
  // Both entries must go, since KnownType would otherwise still answer from the one that stayed.
  cache.Forget(Area::kEntityType, id);
  cache.Forget(Area::kEntityTypes, NamespaceOf(id));
  NoteTypeNamespaceChanged(cache, NamespaceOf(id));
}

// After this run created (`type`) or removed (none) the type `id`: the look-ups and the listed
// versions of its namespace follow, and the rights of its namespace are read again.
void TypeChanged(RunCache& cache, const std::string& id, const std::optional<AnyEntityType>& type) {
  cache.Keep(Area::kEntityType, id, type);
  const std::string ns = NamespaceOf(id);
  // Only a listing that is already kept is changed. Starting one with just this type would make
  // KnownType report the namespace's other versions as absent.
  if (auto listed = cache.Find<AnyEntityTypeCollection>(Area::kEntityTypes, ns)) {
    AnyEntityTypeCollection versions = *listed;
    // Removing the id first keeps it from being listed twice when it was already there. The new
    // entry goes to the end, so the kept listing is in no particular version order; callers that
    // need one use SortVersions.
    std::erase_if(versions, [&](const AnyEntityType& t) { return t.id == id; });
    if (type) versions.push_back(*type);
    cache.Keep(Area::kEntityTypes, ns, std::move(versions));
  }
  NoteTypeNamespaceChanged(cache, ns);
}

}  // namespace

std::string GetTypeNamespace(const std::string& vendor, const std::string& nss) {
  return fmt::format("{}{}:{}", kTypeUrnPrefix, vendor, nss);
}

std::string GetTypeIdentifier(const std::string& vendor, const std::string& nss,
                              const std::string& version) {
  return fmt::format("{}{}:{}:{}", kTypeUrnPrefix, vendor, nss, version);
}

std::string GetInterfaceIdentifier(const std::string& vendor, const std::string& nss,
                                   const std::string& version) {
  return fmt::format("{}{}:{}:{}", kInterfaceUrnPrefix, vendor, nss, version);
}

std::string GetInterfaceBehaviorIdentifier(const std::string& behavior, const std::string& vendor,
                                           const std::string& nss, const std::string& version) {
  return fmt::format("{}{}:{}:{}:{}", kBehaviorUrnPrefix, behavior, vendor, nss, version);
}

void AnyEntityTypeCollection::SortVersions(bool descending) {
  // Compares by precedence, not text: "1.10.0", "beta", "1.9.0" sort ascending to "beta", "1.9.0",
  // "1.10.0". When just one side parses, the result is true only if `a` is the one that does not.
  auto older = [](const AnyEntityType& a, const AnyEntityType& b) {
    auto va = semver::Version::TryParseStrict(a.version);
    auto vb = semver::Version::TryParseStrict(b.version);
    if (va && vb) return va->LessThan(*vb);
    if (va || vb) return !va.has_value();  // an unparsable version is the older one
    return a.version < b.version;
  };
  if (descending) {
    // The arguments are swapped rather than the result negated: a negated comparison would be true
    // for equal versions, which std::sort does not allow. The sort is not stable, so versions of
    // equal precedence may end up in either order.
    std::sort(begin(), end(), [&](const auto& a, const auto& b) { return older(b, a); });
  } else {
    std::sort(begin(), end(), older);
  }
}

namespace {

// Lists every version of the types <vendor>:<nss> for each namespace of `nss_list` in one
// request, keeps each namespace's versions and answers them by namespace URN.
std::map<std::string, AnyEntityTypeCollection> ListNamespaces(
    Client& client, const std::string& vendor, const std::vector<std::string>& nss_list) {
  std::map<std::string, AnyEntityTypeCollection> by_namespace;
  std::string any;
  for (const auto& nss : nss_list) {
    // A repeated nss is skipped, so the number of map entries equals the number of nss terms in
    // the filter; the choice of filter form below relies on that.
    if (!by_namespace.emplace(GetTypeNamespace(vendor, nss), AnyEntityTypeCollection()).second) {
      continue;
    }
    any += (any.empty() ? "nss==" : ",nss==") + EscapeFilterValue(nss);
  }
  // Without a namespace there is nothing to ask; FindTypesOfNamespaces gets here when the cache
  // already holds each one it was given.
  if (by_namespace.empty()) return by_namespace;
  // In the filter ";" means and, "," means or. For vendor acme with disk and net the form is
  // "vendor==acme;(nss==disk,nss==net)". The parentheses make the vendor condition apply to both
  // terms, as "and" binds tighter than "or".
  const std::string filter = by_namespace.size() == 1
                                 ? fmt::format("vendor=={};{}", EscapeFilterValue(vendor), any)
                                 : fmt::format("vendor=={};({})", EscapeFilterValue(vendor), any);
  auto page = GetAllPages<AnyEntityType>(client, "", kTypesPath, {Query{"filter", filter}});
  for (auto& type : page.values) {
    // A lone namespace takes the whole answer; among several, each type goes to its own.
    auto it = by_namespace.size() == 1 ? by_namespace.begin()
                                       : by_namespace.find(GetTypeNamespace(type.vendor, type.nss));
    if (it != by_namespace.end()) it->second.push_back(std::move(type));
  }
  // Runs after all types are distributed and also keeps namespaces that got none, so an empty
  // listing later answers "no versions" without a request. If the paging throws, nothing is kept.
  for (const auto& [ns, versions] : by_namespace)
    client.Cache().Keep(Area::kEntityTypes, ns, versions);
  return by_namespace;
}

}  // namespace

AnyEntityTypeCollection FindTypesByVendorAndNss(Client& client, const std::string& vendor,
                                                const std::string& nss) {
  const std::string ns = GetTypeNamespace(vendor, nss);
  if (auto kept = client.Cache().Find<AnyEntityTypeCollection>(Area::kEntityTypes, ns)) {
    return *kept;
  }
  // The key is present because ListNamespaces enters it before asking, even when the server has no
  // such type. The map is a temporary, so its list can be moved out.
  return std::move(ListNamespaces(client, vendor, {nss})[ns]);
}

void FindTypesOfNamespaces(Client& client, const std::string& vendor,
                           const std::vector<std::string>& nss_list) {
  std::vector<std::string> unknown;
  for (const auto& nss : nss_list) {
    if (!client.Cache().Find<AnyEntityTypeCollection>(Area::kEntityTypes,
                                                      GetTypeNamespace(vendor, nss))) {
      unknown.push_back(nss);
    }
  }
  // The returned map is dropped on purpose; the effect wanted here is the filled cache.
  ListNamespaces(client, vendor, unknown);
}

std::optional<AnyEntityType> FindTypeById(Client& client, const std::string& id) {
  if (auto known = KnownType(client.Cache(), id)) return *known;
  // The answer is kept even when it is none, so the same id is asked for once. A type created
  // later in the run must go through CreateType, which replaces that none.
  return *client.Cache().Keep(Area::kEntityType, id,
                              FindFirstById<AnyEntityType>(client, kTypesPath, id));
}

// Neither reads nor fills the cache, so each call asks the server; a missing type surfaces as a
// failed request rather than as none.
AnyEntityType GetType(Client& client, const std::string& id) {
  GetRequestParams params;
  params.url = TypePath(id);
  params.expected_status_codes = {200};
  AnyEntityType type;
  Decode(client.Get(params).body, type);
  return type;
}

void CreateType(Client& client, AnyEntityType& type) {
  PostRequestParams params;
  params.url = kTypesPath;
  params.body = json::ToJson(type);
  params.expected_status_codes = {201};
  // Taken before the request because decoding the answer overwrites `type`, and the failure path
  // still needs the id. An empty id is left out of the body, and the URN is then built from
  // vendor, nss and version.
  const std::string id = type.id.empty() ? type.GetIdentifier() : type.id;
  try {
    // Decoding belongs inside the try: if the answer cannot be read after the server accepted the
    // post, the type may exist although this call fails.
    Decode(client.Post(params).body, type);
  } catch (...) {
    ForgetType(client.Cache(), id);
    throw;
  }
  // The id from the server's answer takes precedence; the one worked out beforehand serves only
  // when the answer carries none.
  TypeChanged(client.Cache(), type.id.empty() ? id : type.id, type);
}

void DeleteType(Client& client, const std::string& id) {
  DeleteRequestParams params;
  params.url = TypePath(id);
  params.expected_status_codes = {204};
  try {
    client.Delete(params);
  } catch (...) {
    ForgetType(client.Cache(), id);
    throw;
  }
  // Stores the absence, so a following FindTypeById answers none without asking.
  TypeChanged(client.Cache(), id, std::nullopt);
}

std::vector<EntityTypeBehaviorAccessControl> GetTypeBehaviorAccessControls(
    Client& client, const std::string& type_id) {
  return GetAllPages<EntityTypeBehaviorAccessControl>(
             client, "", TypePath(type_id) + "/behaviorAccessControls", {})
      .values;
}

void CreateTypeBehaviorAccessControl(Client& client, const std::string& type_id,
                                     const EntityTypeBehaviorAccessControl& access_control) {
  PostRequestParams params;
  params.url = TypePath(type_id) + "/behaviorAccessControls";
  params.body = json::ToJson(access_control);
  params.expected_status_codes = {200};
  client.Post(params);
}

namespace {

// Adds each wanted item `present` does not find in what `read` answers. For an object this run has
// just created the server holds none yet, so nothing is read first; a creation the server then
// refuses (another run added the item meanwhile) reads once and counts as done when it is there.
template <typename Known, typename Item>
void AddMissing(bool created_now, const std::function<Known()>& read,
                const std::vector<Item>& wanted,
                const std::function<bool(const Known&, const Item&)>& present,
                const std::function<void(const Item&)>& create) {
  // Empty means that the server's items have not been read. That state decides below whether a
  // refused creation gets a second look.
  std::optional<Known> known;
  if (!created_now) known = read();
  for (const auto& item : wanted) {
    if (known && present(*known, item)) continue;
    try {
      create(item);
    } catch (...) {
      // With a listing at hand the item was already found missing in it, so the failure is real.
      // Otherwise the listing is read now and also serves the remaining items: if A is created and
      // B refused but present, C is checked against it before being posted.
      if (known) throw;
      known = read();
      // Rethrows the refusal of the creation itself. Should read() fail, its own exception leaves
      // instead.
      if (!present(*known, item)) throw;
    }
  }
}

}  // namespace

void RealizeTypeBehaviorAccessControls(Client& client, const std::string& type_id,
                                       const std::vector<EntityTypeBehaviorAccessControl>& wanted,
                                       bool created_now) {
  using Levels = std::map<std::string, std::string>;
  // The template arguments are spelled out because they cannot be deduced from lambdas passed as
  // std::function.
  AddMissing<Levels, EntityTypeBehaviorAccessControl>(
      created_now,
      [&] {
        Levels levels;
        for (const auto& control : GetTypeBehaviorAccessControls(client, type_id)) {
          levels[control.behavior_id] = control.access_level_id;
        }
        return levels;
      },
      wanted,
      [](const Levels& levels, const EntityTypeBehaviorAccessControl& control) {
        auto it = levels.find(control.behavior_id);
        // Behaviour and level must both match: a behaviour listed with another level still leads
        // to a post of the wanted one.
        return it != levels.end() && it->second == control.access_level_id;
      },
      [&](const EntityTypeBehaviorAccessControl& control) {
        CreateTypeBehaviorAccessControl(client, type_id, control);
      });
}

std::optional<Interface> FindInterfaceById(Client& client, const std::string& id) {
  if (auto kept = client.Cache().Find<std::optional<Interface>>(Area::kInterface, id)) {
    return *kept;
  }
  return *client.Cache().Keep(Area::kInterface, id,
                              FindFirstById<Interface>(client, kInterfacesPath, id));
}

void CreateInterface(Client& client, Interface& iface) {
  PostRequestParams params;
  params.url = kInterfacesPath;
  params.body = json::ToJson(iface);
  params.expected_status_codes = {201};
  // Worked out before decoding can change `iface`, for the same reason as in CreateType.
  const std::string id = iface.id.empty() ? iface.GetIdentifier() : iface.id;
  try {
    Decode(client.Post(params).body, iface);
  } catch (...) {
    client.Cache().Forget(Area::kInterface, id);
    throw;
  }
  // Interfaces have no kept listings, so the entry by id is the only one to update; it replaces a
  // none left by an earlier look-up.
  client.Cache().Keep(Area::kInterface, iface.id.empty() ? id : iface.id,
                      std::optional<Interface>(iface));
}

void DeleteInterface(Client& client, const std::string& id) {
  DeleteRequestParams params;
  params.url = InterfacePath(id);
  params.expected_status_codes = {204};
  try {
    client.Delete(params);
  } catch (...) {
    client.Cache().Forget(Area::kInterface, id);
    throw;
  }
  // The typed empty optional records that the interface is gone, which differs from Forget, after
  // which the next look-up would ask.
  client.Cache().Keep(Area::kInterface, id, std::optional<Interface>());
}

std::vector<InterfaceBehavior> GetInterfaceBehaviors(Client& client,
                                                     const std::string& interface_id) {
  return GetAllPages<InterfaceBehavior>(client, "", InterfacePath(interface_id) + "/behaviors", {})
      .values;
}

void CreateInterfaceBehavior(Client& client, const std::string& interface_id,
                             const InterfaceBehavior& behavior) {
  PostRequestParams params;
  params.url = InterfacePath(interface_id) + "/behaviors";
  params.body = json::ToJson(behavior);
  params.expected_status_codes = {200};
  client.Post(params);
}

void RealizeInterfaceBehaviors(Client& client, const std::string& interface_id,
                               const std::vector<InterfaceBehavior>& wanted, bool created_now) {
  using Names = std::set<std::string>;
  // Names alone decide, so the set holds nothing else of a behaviour; changing the execution of a
  // wanted behaviour does not cause a post while its name exists.
  AddMissing<Names, InterfaceBehavior>(
      created_now,
      [&] {
        Names names;
        for (const auto& behavior : GetInterfaceBehaviors(client, interface_id)) {
          names.insert(behavior.name);
        }
        return names;
      },
      wanted,
      [](const Names& names, const InterfaceBehavior& behavior) {
        return names.count(behavior.name) > 0;
      },
      [&](const InterfaceBehavior& behavior) {
        CreateInterfaceBehavior(client, interface_id, behavior);
      });
}

}  // namespace zandrel::osn::rde
