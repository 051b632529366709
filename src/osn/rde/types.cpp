#include "osn/rde/types.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "errors/errors.hpp"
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
  params.queries = {Query{"filter", "id==" + EscapeFilterValue(id)}};
  params.expected_status_codes = {200};
  QueryResult<T> page;
  Decode(client.Get(params).body, page);
  if (page.values.empty()) return std::nullopt;
  return std::move(page.values.front());
}

std::string TypePath(const std::string& id) {
  return std::string(kTypesPath) + "/" + PathSegment(id);
}

std::string InterfacePath(const std::string& id) {
  return std::string(kInterfacesPath) + "/" + PathSegment(id);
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
  auto older = [](const AnyEntityType& a, const AnyEntityType& b) {
    auto va = semver::Version::TryParseStrict(a.version);
    auto vb = semver::Version::TryParseStrict(b.version);
    if (va && vb) return va->LessThan(*vb);
    if (va || vb) return !va.has_value();  // an unparsable version is the older one
    return a.version < b.version;
  };
  if (descending) {
    std::sort(begin(), end(), [&](const auto& a, const auto& b) { return older(b, a); });
  } else {
    std::sort(begin(), end(), older);
  }
}

AnyEntityTypeCollection FindTypesByVendorAndNss(Client& client, const std::string& vendor,
                                                const std::string& nss) {
  std::string filter =
      fmt::format("vendor=={};nss=={}", EscapeFilterValue(vendor), EscapeFilterValue(nss));
  auto page = GetAllPages<AnyEntityType>(client, "", kTypesPath, {Query{"filter", filter}});
  return AnyEntityTypeCollection(std::make_move_iterator(page.values.begin()),
                                 std::make_move_iterator(page.values.end()));
}

std::optional<AnyEntityType> FindTypeById(Client& client, const std::string& id) {
  return FindFirstById<AnyEntityType>(client, kTypesPath, id);
}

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
  Decode(client.Post(params).body, type);
}

void DeleteType(Client& client, const std::string& id) {
  DeleteRequestParams params;
  params.url = TypePath(id);
  params.expected_status_codes = {204};
  client.Delete(params);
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

void RealizeTypeBehaviorAccessControls(Client& client, const std::string& type_id,
                                       const std::vector<EntityTypeBehaviorAccessControl>& wanted) {
  std::map<std::string, std::string> levels;
  for (const auto& control : GetTypeBehaviorAccessControls(client, type_id)) {
    levels[control.behavior_id] = control.access_level_id;
  }
  for (const auto& control : wanted) {
    auto it = levels.find(control.behavior_id);
    if (it != levels.end() && it->second == control.access_level_id) continue;
    CreateTypeBehaviorAccessControl(client, type_id, control);
  }
}

std::optional<Interface> FindInterfaceById(Client& client, const std::string& id) {
  return FindFirstById<Interface>(client, kInterfacesPath, id);
}

void CreateInterface(Client& client, Interface& iface) {
  PostRequestParams params;
  params.url = kInterfacesPath;
  params.body = json::ToJson(iface);
  params.expected_status_codes = {201};
  Decode(client.Post(params).body, iface);
}

void DeleteInterface(Client& client, const std::string& id) {
  DeleteRequestParams params;
  params.url = InterfacePath(id);
  params.expected_status_codes = {204};
  client.Delete(params);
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
                               const std::vector<InterfaceBehavior>& wanted) {
  std::set<std::string> names;
  for (const auto& behavior : GetInterfaceBehaviors(client, interface_id)) {
    names.insert(behavior.name);
  }
  for (const auto& behavior : wanted) {
    if (names.count(behavior.name) > 0) continue;
    CreateInterfaceBehavior(client, interface_id, behavior);
  }
}

}  // namespace zandrel::osn::rde
