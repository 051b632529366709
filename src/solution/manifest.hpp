// The add-on manifest: manifest.yaml in the add-on folder, and the same record as JSON inside the
// solution entity and the action context (same keys in both).
//
// Decoding, from YAML or JSON, fills absent lists and maps with empty ones and gives an input
// without a type the type "String". An input's default is kept whenever it is declared, also
// when it is false, 0 or "".
#pragma once

#include <initializer_list>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/binding.hpp"

namespace zandrel::solution {

using InputType = std::string;  // "String", "Integer", "Decimal", "Boolean", "Date", "DateTime"
using ViewType = std::string;   // "multiline" lets an input be read from a file as well
using TriggerEvent =
    std::string;  // "PreCreate", "PostCreate", ... (see GetFriendlyTriggerEventName)

struct ManifestRuntime {
  std::string sdk_version;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("sdkVersion", &ManifestRuntime::sdk_version, json::kOmitEmpty));
  }
};

struct ManifestPolicies {
  bool supports_multiple_instances = false;
  std::string upgrades_from;
  bool tenant_scoped = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("supportsMultipleInstances", &ManifestPolicies::supports_multiple_instances),
        json::F("upgradesFrom", &ManifestPolicies::upgrades_from, json::kOmitEmpty),
        json::F("tenantScoped", &ManifestPolicies::tenant_scoped, json::kOmitEmpty));
  }
};

struct Input {
  std::string name;
  InputType type;
  ViewType view;
  std::string title;
  std::string description;
  bool is_array = false;
  bool required = false;
  bool shared = false;
  bool secure = false;
  bool delete_ = false;      // the input belongs to instance deletion, not creation
  json::Json default_value;  // null when no default is declared
  std::string validation;
  std::map<std::string, std::string> values;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<int> min_length;
  std::optional<int> max_length;

  // An empty type becomes "String".
  void ApplyDefaults();

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::make_tuple(
        F("name", &Input::name), F("type", &Input::type, kOmitEmpty),
        F("view", &Input::view, kOmitEmpty), F("title", &Input::title, kOmitEmpty),
        F("description", &Input::description, kOmitEmpty),
        F("isArray", &Input::is_array, kOmitEmpty), F("required", &Input::required, kOmitEmpty),
        F("shared", &Input::shared, kOmitEmpty), F("secure", &Input::secure, kOmitEmpty),
        F("delete", &Input::delete_, kOmitEmpty), F("default", &Input::default_value, kOmitEmpty),
        F("validation", &Input::validation, kOmitEmpty), F("values", &Input::values, kOmitEmpty),
        F("minValue", &Input::min_value, kOmitEmpty), F("maxValue", &Input::max_value, kOmitEmpty),
        F("minLength", &Input::min_length, kOmitEmpty),
        F("maxLength", &Input::max_length, kOmitEmpty));
  }
};

struct InputList : std::vector<Input> {
  using std::vector<Input>::vector;
  // The first input of that name, or null.
  Input* Find(std::string_view name);
  const Input* Find(std::string_view name) const;
  // The input, or the error "input <name> does not exist".
  Input& Get(std::string_view name);
  const Input& Get(std::string_view name) const;
  InputList FilterForNotDeleted() const;
  InputList FilterForDeleted() const;
};

struct Trigger {
  TriggerEvent event;
  std::string action;
  int timeout = 0;  // minutes; the action runner applies 60 when it is 0

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("event", &Trigger::event), json::F("action", &Trigger::action),
                           json::F("timeout", &Trigger::timeout, json::kOmitEmpty));
  }
};

struct TriggerList : std::vector<Trigger> {
  using std::vector<Trigger>::vector;
  // The triggers of that event, in order.
  std::vector<Trigger*> GetByEvent(std::string_view event);
  std::vector<const Trigger*> GetByEvent(std::string_view event) const;
  bool ContainsEvent(std::string_view event) const;
};

struct Operation {
  std::string name;
  std::string description;
  std::string friendly_name;
  InputList inputs;
  std::string action;
  int timeout = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Operation::name),
                           json::F("description", &Operation::description, json::kOmitEmpty),
                           json::F("friendlyName", &Operation::friendly_name),
                           json::F("inputs", &Operation::inputs, json::kOmitEmpty),
                           json::F("action", &Operation::action),
                           json::F("timeout", &Operation::timeout));
  }
};

struct OperationList : std::vector<Operation> {
  using std::vector<Operation>::vector;
  Operation* Find(std::string_view name);
  const Operation* Find(std::string_view name) const;
  // The operation, or the error "operation <name> does not exist".
  Operation& Get(std::string_view name);
  const Operation& Get(std::string_view name) const;
  // The names joined with ",".
  std::string String() const;
};

struct Element {
  std::string name;
  std::string type;  // the element kind ("ivra", "ui-plugin", ...)
  std::string description;
  json::Json spec;  // free-form, decoded by the element kind; null when absent
  TriggerList triggers;

  bool IsAnyTypeOf(const std::vector<std::string_view>& types) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Element::name), json::F("type", &Element::type),
                           json::F("description", &Element::description, json::kOmitEmpty),
                           json::F("spec", &Element::spec, json::kOmitEmpty),
                           json::F("triggers", &Element::triggers, json::kOmitEmpty));
  }
};

struct ElementList : std::vector<Element> {
  using std::vector<Element>::vector;
  Element* Find(std::string_view name);
  const Element* Find(std::string_view name) const;
  // The element, or the error "element <name> does not exist".
  Element& Get(std::string_view name);
  const Element& Get(std::string_view name) const;
  bool HasAnyElementOfTypes(const std::vector<std::string_view>& types) const;
  // True for an empty list.
  bool HasAllElementsOfTypes(const std::vector<std::string_view>& types) const;
};

struct Manifest {
  std::string name;
  std::string version;
  std::string vendor;
  std::string osn_version;
  std::string friendly_name;
  std::string description;
  ManifestRuntime runtime;
  ManifestPolicies policies;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> tags;
  std::vector<std::string> capabilities;
  std::vector<std::string> resources;
  InputList inputs;
  TriggerList triggers;
  OperationList operations;
  ElementList elements;

  // Inputs (also those of operations) get their defaults. Lists and maps are never absent in
  // this representation, so nothing else needs filling.
  void ApplyDefaults();

  // Refuses, naming manifest.yaml and the field, an empty vendor, name or version and a version
  // that is no strict semantic version.
  void ValidateIdentity() const;

  // "<vendor>.<name>-<version>".
  std::string Identifier() const;
  std::string GetIdentifierWithSpecificVersion(std::string_view version) const;
  // The platform's agent add-on (vendor "quorix", name "solutions-agent").
  bool IsAgentAddon() const;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::make_tuple(
        F("name", &Manifest::name), F("version", &Manifest::version),
        F("vendor", &Manifest::vendor), F("osnVersion", &Manifest::osn_version, kOmitEmpty),
        F("friendlyName", &Manifest::friendly_name),
        // "description" and "elements" are always written: the solution type's schema requires
        // them.
        F("description", &Manifest::description), F("runtime", &Manifest::runtime),
        F("policies", &Manifest::policies), F("metadata", &Manifest::metadata, kOmitEmpty),
        F("tags", &Manifest::tags, kOmitEmpty),
        F("capabilities", &Manifest::capabilities, kOmitEmpty),
        F("resources", &Manifest::resources, kOmitEmpty),
        F("inputs", &Manifest::inputs, kOmitEmpty), F("triggers", &Manifest::triggers, kOmitEmpty),
        F("operations", &Manifest::operations, kOmitEmpty), F("elements", &Manifest::elements));
  }
};

// "<vendor>.<name>-<version>" from loose values ("*" as version makes a name filter, an empty
// version a name prefix).
std::string GetEntityName(std::string_view vendor, std::string_view name, std::string_view version);

// "pre-create" for "PreCreate" and so on; the event itself when it has no friendly name.
std::string GetFriendlyTriggerEventName(std::string_view event);

// Reading. Decoding failures are thrown wrapped with a stack.
Manifest LoadManifest(std::istream& in);
Manifest LoadManifestFromText(std::string_view text);
Manifest LoadManifestFromFile(const std::string& path);

// The manifest of the local add-on, read from manifest.yaml of the add-on folder on the first
// successful call and kept for the rest of the process; a failed call keeps nothing.
Manifest& GetLocalManifest();
// The same, for callers without an error path of their own (it throws the same error).
inline Manifest& GetLocalManifestOrPanic() { return GetLocalManifest(); }

}  // namespace zandrel::solution

namespace zandrel::json {

// The list types read and write as lists.
template <typename L>
struct SolutionListAdapter {
  static Json Write(const L& list) {
    Json arr = Json::array();
    for (const auto& e : list) arr.push_back(ToJson(e));
    return arr;
  }
  static void Read(const Json& j, L& out) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) detail::Mismatch(j, "array", "");
    L result;
    result.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) ReadValue(j[i], result[i], "");
    out = std::move(result);
  }
  static bool IsEmpty(const L& list) { return list.empty(); }
  static constexpr Kind kKind = Kind::kList;
};

// Records whose decoding ends with their defaults.
template <typename R>
struct SolutionRecordAdapter {
  static Json Write(const R& v) {
    Json obj = Json::object();
    WriteFields(v, obj);
    return obj;
  }
  static void Read(const Json& j, R& out) {
    if (j.is_null()) return;
    if (!j.is_object()) detail::Mismatch(j, "object", "");
    detail::ReadRecord(j, out, "");
    out.ApplyDefaults();
  }
  static bool IsEmpty(const R&) { return false; }
  static constexpr Kind kKind = Kind::kRecord;
};

template <>
struct Adapter<solution::InputList> : SolutionListAdapter<solution::InputList> {};
template <>
struct Adapter<solution::TriggerList> : SolutionListAdapter<solution::TriggerList> {};
template <>
struct Adapter<solution::OperationList> : SolutionListAdapter<solution::OperationList> {};
template <>
struct Adapter<solution::ElementList> : SolutionListAdapter<solution::ElementList> {};
template <>
struct Adapter<solution::Input> : SolutionRecordAdapter<solution::Input> {};
template <>
struct Adapter<solution::Manifest> : SolutionRecordAdapter<solution::Manifest> {};

}  // namespace zandrel::json
