/*
 * Searches and edits the lists of the instance record, and builds the names, scope and runtime
 * facts that go into it. The answers about the history rest on requests being appended oldest
 * first. ParseScope refuses names with filter characters before it asks the server, while
 * GetSolutionInstances escapes its prefix and then checks every returned name again, taking apart
 * the layout that GetEntityName puts together.
 */
#include "instance/instance.hpp"

#include <algorithm>

#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "global/global.hpp"
#include "json/text.hpp"
#include "osn/org/org.hpp"
#include "osn/rde/filter.hpp"
#include "semver/semver.hpp"
#include "solution/manifest.hpp"
#include "utils/text.hpp"

namespace zandrel::instance {
namespace {

// The return type follows the constness of the list, a plain pointer for a mutable list and a
// pointer to const for a const one, so one template serves both overloads of a search.
template <typename List, typename Pred>
auto FindLast(List& list, Pred pred) -> decltype(&list.front()) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (pred(*it)) return &*it;
  }
  return nullptr;
}

template <typename List, typename Pred>
auto FindFirst(List& list, Pred pred) -> decltype(&list.front()) {
  for (auto& e : list) {
    if (pred(e)) return &e;
  }
  return nullptr;
}

// Success of any operation ends the search. A failed UPGRADE followed by a failed ROLLBACK still
// yields the upgrade, but followed by a READY PUBLISH it yields null.
template <typename List>
auto LastFailed(List& list, std::string_view operation) -> decltype(&list.front()) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // A later success makes every earlier failure history.
    if (it->status == kStatusReady) return nullptr;
    if (it->status == kStatusFailed && it->operation == operation) return &*it;
  }
  return nullptr;
}

// The characters with a meaning in the server's filter syntax, besides white space and
// control characters.
constexpr std::string_view kFilterCharacters = ";,=*()\\";

bool IsFilterSafe(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character; the cast keeps names with non-ASCII letters valid.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || kFilterCharacters.find(c) != std::string_view::npos;
  });
}

std::string FilterCharacterProblem(std::string_view what, std::string_view name) {
  return fmt::format(
      "{} {} is not valid: it must not contain white space, control characters or any of "
      "\";,=*()\\\"",
      what, json::QuoteText(name));
}

}  // namespace

// --- Lists ---

Request* RequestList::Last() { return empty() ? nullptr : &back(); }
const Request* RequestList::Last() const { return empty() ? nullptr : &back(); }

Request* RequestList::FindFirstRunning() {
  return FindFirst(*this, [](const Request& r) { return r.IsRunning(); });
}
const Request* RequestList::FindFirstRunning() const {
  return FindFirst(*this, [](const Request& r) { return r.IsRunning(); });
}

Request* RequestList::FindLastByOperation(std::string_view operation) {
  return FindLast(*this, [&](const Request& r) { return r.operation == operation; });
}
const Request* RequestList::FindLastByOperation(std::string_view operation) const {
  return FindLast(*this, [&](const Request& r) { return r.operation == operation; });
}

Request* RequestList::FindLastFailedByOperation(std::string_view operation) {
  return LastFailed(*this, operation);
}
const Request* RequestList::FindLastFailedByOperation(std::string_view operation) const {
  return LastFailed(*this, operation);
}

bool RequestList::IsPartlyCreated() const {
  const Request* created = FindLastByOperation(kOperationCreate);
  // A creation that is still pending or in progress counts too. Later operations of other kinds do
  // not change the answer.
  return created != nullptr && created->status != kStatusReady;
}

bool RequestList::IsPartlyDeleted() const {
  // The status is not looked at, so a deletion counts whether it is running, failed or ready.
  return FindLastByOperation(kOperationDelete) != nullptr;
}

const Request* RequestList::FindNewestFailedUpgrade() const {
  return FindLastFailedByOperation(kOperationUpgrade);
}

const Request* RequestList::FindPending() const {
  // Only the last entry is considered: a PENDING entry with another one after it is not reported.
  const Request* last = Last();
  return last != nullptr && last->status == kStatusPending ? last : nullptr;
}

const Request* RequestList::FindFailedCreation() const {
  const Request* last = Last();
  return last != nullptr && last->operation == kOperationCreate && last->HasFailed() ? last
                                                                                     : nullptr;
}

ResourcePtr ResourceList::Find(std::string_view ref) const {
  for (const auto& r : *this) {
    if (r && r->ref == ref) return r;
  }
  return nullptr;
}

std::vector<ResourcePtr> ResourceList::FindByElement(std::string_view owner) const {
  std::vector<ResourcePtr> out;
  for (const auto& r : *this) {
    if (r && r->owner == owner) out.push_back(r);
  }
  return out;
}

int ResourceList::RemoveAllByElement(std::string_view owner) {
  // Null entries belong to no element and stay in the list.
  auto removed = std::erase_if(*this, [&](const ResourcePtr& r) { return r && r->owner == owner; });
  return static_cast<int>(removed);
}

bool ResourceList::RemoveByElement(std::string_view owner, std::string_view ref) {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (*it && (*it)->owner == owner && (*it)->ref == ref) {
      // A reverse iterator's base() is one past the element it refers to, so the base() of the
      // next one is the element itself. For the last of three entries, it.base() is end() and
      // std::next(it).base() is index 2.
      erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

Element* ElementList::Find(std::string_view name) {
  return FindFirst(*this, [&](const Element& e) { return e.name == name; });
}
const Element* ElementList::Find(std::string_view name) const {
  return FindFirst(*this, [&](const Element& e) { return e.name == name; });
}

Element& ElementList::Get(std::string_view name) {
  if (Element* e = Find(name)) return *e;
  throw errors::Newf("element {} does not exist", name);
}
const Element& ElementList::Get(std::string_view name) const {
  if (const Element* e = Find(name)) return *e;
  throw errors::Newf("element {} does not exist", name);
}

// --- Records ---

std::string Scope::TenantNames() const {
  std::string out;
  for (const auto& t : tenants) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

PropertyBagPtr Instance::NewPropertyBag() {
  // A record read with "properties": null gets its map here, so that what the bag stores is
  // kept with the record.
  if (!properties) properties = std::make_shared<PropertyMap>();
  // The namespace is needed: inside this member the plain name would find the member itself, not
  // the free function.
  return instance::NewPropertyBag(properties);
}

bool Instance::RemoveElement(std::string_view name) {
  auto it = std::find_if(elements.begin(), elements.end(),
                         [&](const Element& e) { return e.name == name; });
  if (it == elements.end()) return false;
  // Pointers and references that ElementList gave out for this element or later ones are invalid
  // from here on.
  elements.erase(it);
  return true;
}

// --- Package operations ---

std::string GetEntityName(std::string_view vendor, std::string_view name, std::string_view version,
                          std::string_view instance_name) {
  // "acme", "app", "1.0.0" and "prod" give "acme.app-1.0.0-prod".
  return fmt::format("{}-{}", solution::GetEntityName(vendor, name, version), instance_name);
}

std::optional<std::string> ValidateInstanceName(std::string_view name) {
  if (IsFilterSafe(name)) return std::nullopt;
  return FilterCharacterProblem("instance name", name);
}

Scope ParseScope(osn::Client& client, std::string_view tenants, bool all_tenants) {
  Scope scope;
  scope.provider_scoped = true;
  // Empty parts are dropped but the others are not trimmed: ",,Acme," looks up "Acme" once, while
  // "Acme, System" is refused at " System" because of the space.
  for (const auto& tenant : utils::StringSplitRemoveEmpty(tenants, ",")) {
    // The name goes into the server's filter, where these characters would add conditions.
    if (!IsFilterSafe(tenant)) throw errors::New(FilterCharacterProblem("tenant name", tenant));
    auto org = osn::org::FindByName(client, tenant);
    if (!org) throw errors::Newf("Organization '{}' not found", tenant);
    scope.tenants.push_back(org->reference.name);
  }
  // With all_tenants set and no names given, the scope is tenant scoped although its tenant list
  // is empty.
  scope.tenant_scoped = !scope.tenants.empty() || all_tenants;
  scope.all_tenants = all_tenants;
  return scope;
}

Runtime NewRuntime(const osn::Client& client) {
  // The values are matched to the fields of Runtime by position. All four are strings, so a
  // changed order would still compile and store them under the wrong names.
  return Runtime{global::Version(), global::RuntimeVersion(), client.ProductVersion().String(),
                 global::Environment()};
}

std::vector<entity::Entity<Instance>> GetSolutionInstances(const entity::TypeList<Instance>& types,
                                                           std::string_view vendor,
                                                           std::string_view name) {
  // The closing dash keeps out add-ons whose names merely start alike: "v.app-" does not match
  // "v.apple-1.0.0-prod".
  const std::string prefix = fmt::format("{}.{}-", vendor, name);
  // Vendor and name are taken literally; only the trailing wildcard is one.
  auto found = types.FindEntities("name==" + osn::rde::EscapeFilterValue(prefix) + "*");
  std::vector<entity::Entity<Instance>> out;
  for (auto& e : found) {
    std::string_view rest = e.Name();
    // The server may match names loosely; only names that really begin so are the add-on's.
    if (rest.substr(0, prefix.size()) != prefix) continue;
    rest.remove_prefix(prefix.size());
    // The instance name comes from the record and is not found by looking for a dash, since a
    // version may hold dashes itself: "2.0.0-rc.1-test" with the record name "test" leaves
    // "2.0.0-rc.1". A name without this ending is kept whole and must then be a version by itself.
    const std::string suffix = "-" + e.Object().name;
    // The size is compared first because the subtraction is unsigned and would wrap for a shorter
    // rest.
    if (rest.size() >= suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
      rest.remove_suffix(suffix.size());
    }
    // The strict parse separates versions from longer add-on names: "1.0.0" passes, "beta" and
    // "extra-1.0.0" do not. The entity is moved only here, after the last use of its name and
    // record.
    if (semver::Version::TryParseStrict(rest)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zandrel::instance
