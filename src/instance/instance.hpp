// The instance record: the payload of the entity that holds one instance of an add-on (entity
// name "<vendor>.<name>-<version>-<instance name>"). It remembers which add-on version the
// instance runs, its status and operation history, where it is published, the runtime that made
// it, its properties, the server objects its elements made or adopted, and each element's state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "instance/entity_spec.hpp"
#include "instance/property_bag.hpp"
#include "json/binding.hpp"
#include "osn/client.hpp"
#include "solution/manifest.hpp"

namespace zandrel::entity {
template <typename T>
class Entity;
}  // namespace zandrel::entity

namespace zandrel::instance {

// "PENDING" (handed to the agent appliance), "IN_PROGRESS" (running in this process), "READY",
// "FAILED".
using Status = std::string;
inline constexpr const char* kStatusPending = "PENDING";
inline constexpr const char* kStatusInProgress = "IN_PROGRESS";
inline constexpr const char* kStatusReady = "READY";
inline constexpr const char* kStatusFailed = "FAILED";

// The tool's own operations: "CREATE", "DELETE", "PUBLISH", "UPGRADE", "ROLLBACK".
using Operation = std::string;
inline constexpr const char* kOperationCreate = "CREATE";
inline constexpr const char* kOperationDelete = "DELETE";
inline constexpr const char* kOperationPublish = "PUBLISH";
inline constexpr const char* kOperationUpgrade = "UPGRADE";
inline constexpr const char* kOperationRollback = "ROLLBACK";

// One entry of the operation history.
struct Request {
  Status status;
  Operation operation;
  std::string error;
  std::string invocation_id;
  std::string started_by;
  std::string started_on;    // RFC 3339 with nanoseconds
  std::string completed_on;  // RFC 3339 with nanoseconds; empty while running

  bool IsRunning() const { return status == kStatusPending || status == kStatusInProgress; }
  bool HasCompleted() const { return status == kStatusReady || status == kStatusFailed; }
  bool HasSucceeded() const { return status == kStatusReady; }
  bool HasFailed() const { return status == kStatusFailed; }

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("status", &Request::status), json::F("operation", &Request::operation),
        json::F("error", &Request::error), json::F("invocationId", &Request::invocation_id),
        json::F("startedBy", &Request::started_by), json::F("startedOn", &Request::started_on),
        json::F("completedOn", &Request::completed_on, json::kOmitEmpty));
  }
};

// The history, oldest first. Pointers answered point into the list and stay valid until the
// list changes.
struct RequestList : std::vector<Request> {
  using std::vector<Request>::vector;
  // The newest entry, or null.
  Request* Last();
  const Request* Last() const;
  // The oldest entry that is running, or null.
  Request* FindFirstRunning();
  const Request* FindFirstRunning() const;
  // The newest entry of that operation, or null.
  Request* FindLastByOperation(std::string_view operation);
  const Request* FindLastByOperation(std::string_view operation) const;
  // From the newest entry back: a "READY" entry ends the search with none; the first "FAILED"
  // entry of that operation is the answer.
  Request* FindLastFailedByOperation(std::string_view operation);
  const Request* FindLastFailedByOperation(std::string_view operation) const;

  // The history questions the instance commands ask, answered here only.
  // A running operation: the oldest running entry (FindFirstRunning).
  // Partly created: the newest creation did not end "READY" (its elements may be half made).
  bool IsPartlyCreated() const;
  // Partly deleted: a deletion was started once (elements may be gone).
  bool IsPartlyDeleted() const;
  // The newest failed upgrade, when no operation succeeded after it (what a rollback undoes);
  // running entries and failed entries of other operations (a failed rollback) are passed over.
  const Request* FindNewestFailedUpgrade() const;
  // A pending operation: the newest entry, when it is "PENDING" (an operation another run
  // handed over to be carried out).
  const Request* FindPending() const;
  // The newest entry, when it is a creation that failed (a creation to resume).
  const Request* FindFailedCreation() const;
};

// A server object an element made (or found, when external) and may have to remove later.
struct Resource {
  std::string name;
  std::string ref;    // the object's identifier or reference
  std::string owner;  // the element's name
  bool external = false;
  std::string created_by;
  std::string created_on;  // RFC 3339 with nanoseconds

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("name", &Resource::name), json::F("ref", &Resource::ref),
        json::F("owner", &Resource::owner), json::F("external", &Resource::external),
        json::F("createdBy", &Resource::created_by), json::F("createdOn", &Resource::created_on));
  }
};

using ResourcePtr = std::shared_ptr<Resource>;

// The resources in the order they were added. Entries are shared, so a pointer handed out keeps
// referring to the stored entry while the list grows or shrinks. Null entries (a null in the
// stored JSON) are skipped by the searches.
struct ResourceList : std::vector<ResourcePtr> {
  using std::vector<ResourcePtr>::vector;
  // The first resource with that reference, or null.
  ResourcePtr Find(std::string_view ref) const;
  // The resources of that element, in list order.
  std::vector<ResourcePtr> FindByElement(std::string_view owner) const;
  // Removes every resource of that element; answers how many.
  int RemoveAllByElement(std::string_view owner);
  // Removes the newest resource of that element and reference; answers whether there was one.
  bool RemoveByElement(std::string_view owner, std::string_view ref);
};

// The state of one installed element.
struct Element {
  std::string name;
  Status status;
  std::string timestamp;  // RFC 3339 with nanoseconds

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Element::name), json::F("status", &Element::status),
                           json::F("timestamp", &Element::timestamp));
  }
};

struct ElementList : std::vector<Element> {
  using std::vector<Element>::vector;
  // The first element state of that name, or null.
  Element* Find(std::string_view name);
  const Element* Find(std::string_view name) const;
  // The same, or the error "element <name> does not exist".
  Element& Get(std::string_view name);
  const Element& Get(std::string_view name) const;
};

// Where the instance is published.
struct Scope {
  bool provider_scoped = false;
  bool tenant_scoped = false;
  std::vector<std::string> tenants;  // organization names as the server spells them
  bool all_tenants = false;

  // The tenant names joined with ",".
  std::string TenantNames() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("providerScoped", &Scope::provider_scoped),
                           json::F("tenantScoped", &Scope::tenant_scoped),
                           json::F("tenants", &Scope::tenants, json::kOmitEmpty),
                           json::F("allTenants", &Scope::all_tenants));
  }
};

// The tool and server that created the instance.
struct Runtime {
  std::string sdk_version;        // the tool's version
  std::string toolchain_version;  // the compiler that built the tool
  std::string osn_version;        // the server's product version
  std::string environment;        // the build's environment name

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("sdkVersion", &Runtime::sdk_version),
                           json::F("toolchainVersion", &Runtime::toolchain_version),
                           json::F("osnVersion", &Runtime::osn_version),
                           json::F("environment", &Runtime::environment));
  }
};

struct Instance {
  std::string name;
  std::string solution_name;
  std::string solution_vendor;
  std::string solution_version;
  Status status;
  std::string prototype;  // id of the solution entity the instance runs
  // The user's key, written with the record. The type's schema marks it restricted: the server
  // stores it and never hands it back, so a record read from the server has it empty, and what
  // tells that an instance was made with a key is its key-check property
  // (HasEncryptionKeyCheck).
  std::string encryption_key;
  std::optional<Scope> scope;
  std::optional<Runtime> runtime;
  // Shared with every property bag made over it (and with copies of the record).
  PropertyMapPtr properties = std::make_shared<PropertyMap>();
  RequestList requests;
  ResourceList resources;
  ElementList elements;

  // A bag over the record's own properties map, without cipher and prefix.
  PropertyBagPtr NewPropertyBag();
  // Whether the instance was made with an encryption key: its properties hold the key-check
  // entry that the key encrypted.
  bool HasEncryptionKeyCheck() const {
    return properties && properties->contains(std::string(kEncryptionCheckKey));
  }
  // Status "READY" or "FAILED".
  bool HasCompleted() const { return status == kStatusReady || status == kStatusFailed; }
  // Removes the first element state of that name; answers whether there was one.
  bool RemoveElement(std::string_view name);
  int RemoveResourcesByElement(std::string_view owner) {
    return resources.RemoveAllByElement(owner);
  }
  bool RemoveResourceByElement(std::string_view owner, std::string_view ref) {
    return resources.RemoveByElement(owner, ref);
  }

  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(
        F("name", &Instance::name), F("addonInstanceSolutionName", &Instance::solution_name),
        F("addonInstanceSolutionVendor", &Instance::solution_vendor),
        F("addonInstanceSolutionVersion", &Instance::solution_version),
        F("status", &Instance::status), F("prototype", &Instance::prototype),
        F("encryptionKey", &Instance::encryption_key),
        F("scope", &Instance::scope, json::kOmitEmpty), F("runtime", &Instance::runtime),
        F("properties", &Instance::properties), F("requests", &Instance::requests),
        F("resources", &Instance::resources), F("elements", &Instance::elements));
  }
};

// "<vendor>.<name>-<version>-<instance name>".
std::string GetEntityName(std::string_view vendor, std::string_view name, std::string_view version,
                          std::string_view instance_name);

// Why `name` cannot be an instance name, or none. Instance names become parts of entity names
// that the server is asked for with filters, so they must not hold the filter syntax's
// characters (";", ",", "=", "*", "(", ")", "\"), white space or control characters.
std::optional<std::string> ValidateInstanceName(std::string_view name);

// The scope for a comma-separated list of tenant (organization) names: each name is looked up
// on the server and stored as the server spells it. Fails with "Organization '<name>' not
// found" for an unknown one, with a validation message for a name holding filter characters,
// and with the server's failure.
Scope ParseScope(osn::Client& client, std::string_view tenants, bool all_tenants);

// This tool's version and environment, the compiler that built it, and the server's product
// version read at login.
Runtime NewRuntime(const osn::Client& client);

// The instance entities of an add-on, of every type version, in the server's order: those
// named "<vendor>.<name>-" followed by a strict semantic version (and "-" and the record's
// instance name). Failures of the query are thrown.
std::vector<entity::Entity<Instance>> GetSolutionInstances(const entity::TypeList<Instance>& types,
                                                           std::string_view vendor,
                                                           std::string_view name);

}  // namespace zandrel::instance

namespace zandrel::json {

// The lists read and write as lists, as the manifest's do.
template <>
struct Adapter<instance::RequestList> : SolutionListAdapter<instance::RequestList> {};
template <>
struct Adapter<instance::ResourceList> : SolutionListAdapter<instance::ResourceList> {};
template <>
struct Adapter<instance::ElementList> : SolutionListAdapter<instance::ElementList> {};

}  // namespace zandrel::json
