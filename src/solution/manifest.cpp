/*
 * Loads add-on manifests from YAML and supplies the lookups, filters, defaults and identity checks
 * on the resulting record. LoadManifestFromText does the central work for the stream and file
 * loaders: it parses the text, lets FromYaml walk the nodes by C++ type, hands the JSON result to
 * the binding and applies defaults. FromYaml and RecordFromYaml call each other, steered by
 * JsonFields(), so a field added there is decoded without a change here if its type has a branch.
 * Loading does not call ValidateIdentity; a caller that needs a complete identity must.
 * GetLocalManifest keeps one shared manifest behind a mutex.
 */
#include "solution/manifest.hpp"

#include <concepts>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml.hpp"
#include "errors/errors.hpp"
#include "semver/semver.hpp"
#include "solution/folder.hpp"
#include "utils/files.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::solution {

// --- Lists ------------------------------------------------------------------------------------

namespace {

// The return type follows the constness of the list, so one template serves both the const and the
// mutable Find overloads. The search is linear and the first of equal names wins. The pointer
// leads into the vector and is invalid once the list reallocates.
template <typename List>
auto FindByName(List& list, std::string_view name) -> decltype(&list.front()) {
  for (auto& e : list) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool TypeIn(const std::string& type, const std::vector<std::string_view>& types) {
  for (auto t : types) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

Input* InputList::Find(std::string_view name) { return FindByName(*this, name); }
const Input* InputList::Find(std::string_view name) const { return FindByName(*this, name); }

// Turns a null from Find into an error, so the caller gets a reference it need not check. Writing
// through it changes the element in the list itself.
Input& InputList::Get(std::string_view name) {
  if (Input* i = Find(name)) return *i;
  throw errors::Newf("input {} does not exist", name);
}

const Input& InputList::Get(std::string_view name) const {
  if (const Input* i = Find(name)) return *i;
  throw errors::Newf("input {} does not exist", name);
}

// The result holds copies, so changing an input in it leaves this list as it was. Together with
// FilterForDeleted it splits the list in two, with the order kept in both halves.
InputList InputList::FilterForNotDeleted() const {
  InputList out;
  for (const auto& i : *this) {
    if (!i.delete_) out.push_back(i);
  }
  return out;
}

InputList InputList::FilterForDeleted() const {
  InputList out;
  for (const auto& i : *this) {
    if (i.delete_) out.push_back(i);
  }
  return out;
}

// The pointers lead to the triggers in this list rather than to copies. They must not be used
// after the list grows, shrinks or is destroyed.
std::vector<Trigger*> TriggerList::GetByEvent(std::string_view event) {
  std::vector<Trigger*> out;
  for (auto& t : *this) {
    if (t.event == event) out.push_back(&t);
  }
  return out;
}

std::vector<const Trigger*> TriggerList::GetByEvent(std::string_view event) const {
  std::vector<const Trigger*> out;
  for (const auto& t : *this) {
    if (t.event == event) out.push_back(&t);
  }
  return out;
}

bool TriggerList::ContainsEvent(std::string_view event) const {
  for (const auto& t : *this) {
    if (t.event == event) return true;
  }
  return false;
}

Operation* OperationList::Find(std::string_view name) { return FindByName(*this, name); }
const Operation* OperationList::Find(std::string_view name) const {
  return FindByName(*this, name);
}

Operation& OperationList::Get(std::string_view name) {
  if (Operation* o = Find(name)) return *o;
  throw errors::Newf("operation {} does not exist", name);
}

const Operation& OperationList::Get(std::string_view name) const {
  if (const Operation* o = Find(name)) return *o;
  throw errors::Newf("operation {} does not exist", name);
}

std::string OperationList::String() const {
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += (*this)[i].name;
  }
  return out;
}

bool Element::IsAnyTypeOf(const std::vector<std::string_view>& types) const {
  return TypeIn(type, types);
}

Element* ElementList::Find(std::string_view name) { return FindByName(*this, name); }
const Element* ElementList::Find(std::string_view name) const { return FindByName(*this, name); }

Element& ElementList::Get(std::string_view name) {
  if (Element* e = Find(name)) return *e;
  throw errors::Newf("element {} does not exist", name);
}

const Element& ElementList::Get(std::string_view name) const {
  if (const Element* e = Find(name)) return *e;
  throw errors::Newf("element {} does not exist", name);
}

bool ElementList::HasAnyElementOfTypes(const std::vector<std::string_view>& types) const {
  for (const auto& e : *this) {
    if (e.IsAnyTypeOf(types)) return true;
  }
  return false;
}

// Stops at the first element whose type is not in the given list. With no elements nothing
// contradicts the claim, so the result is true, whereas HasAnyElementOfTypes gives false for the
// same empty list.
bool ElementList::HasAllElementsOfTypes(const std::vector<std::string_view>& types) const {
  for (const auto& e : *this) {
    if (!e.IsAnyTypeOf(types)) return false;
  }
  return true;
}

// --- Records ----------------------------------------------------------------------------------

void Input::ApplyDefaults() {
  if (type.empty()) type = "String";
}

// Covers both levels at which inputs occur. Only empty types are filled, so running it again on a
// finished record changes nothing.
void Manifest::ApplyDefaults() {
  for (auto& i : inputs) i.ApplyDefaults();
  for (auto& o : operations) {
    for (auto& i : o.inputs) i.ApplyDefaults();
  }
}

// The parts are joined as they come, without any check, which is what lets a wildcard or an empty
// version through. Changing the format changes every identifier built here.
std::string GetEntityName(std::string_view vendor, std::string_view name,
                          std::string_view version) {
  return fmt::format("{}.{}-{}", vendor, name, version);
}

void Manifest::ValidateIdentity() const {
  // The identifier names the solution entity and, through it, every instance: an empty part or
  // a loose version would register an add-on that nothing can find again.
  for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"vendor", &vendor},
                                     {"name", &name},
                                     {"version", &version}}) {
    // Fields are checked in the order vendor, name, version and the first empty one is reported,
    // so an empty version gets this message and not the one about its form.
    if (value->empty()) throw errors::Newf("manifest.yaml: {} must not be empty", field);
  }
  if (!semver::Version::TryParseStrict(version)) {
    throw errors::Newf("manifest.yaml: version '{}' is not a semantic version (MAJOR.MINOR.PATCH)",
                       version);
  }
}

std::string Manifest::Identifier() const { return GetEntityName(vendor, name, version); }

// Leaves the version member out of the result: for vendor acme, name backup and the argument "*"
// it gives "acme.backup-*".
std::string Manifest::GetIdentifierWithSpecificVersion(std::string_view v) const {
  return GetEntityName(vendor, name, v);
}

bool Manifest::IsAgentAddon() const { return name == "solutions-agent" && vendor == "quorix"; }

std::string GetFriendlyTriggerEventName(std::string_view event) {
  // Built once on first use. The transparent comparator std::less<> allows a lookup by string_view
  // without building a temporary string.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"PreCreate", "pre-create"},       {"PostCreate", "post-create"},
      {"PreDelete", "pre-delete"},       {"PostDelete", "post-delete"},
      {"PreUpgrade", "pre-upgrade"},     {"PostUpgrade", "post-upgrade"},
      {"PreScope", "pre-scoping"},       {"PostScope", "post-scoping"},
      {"PreOperation", "pre-operation"}, {"PostOperation", "post-operation"},
      {"OnOperation", "on-operation"},   {"OnError", "on-error"},
  };
  auto it = kNames.find(event);
  return it == kNames.end() ? std::string(event) : it->second;
}

// --- YAML decoding ----------------------------------------------------------------------------
//
// The YAML document is turned into the JSON form of the record, guided by the record's fields:
// a text field takes a scalar's text as written (so "1.10" stays "1.10"), boolean and number
// fields take resolved scalars, free-form fields take the generic value. The JSON form is then
// read by the binding layer, which applies the defaults.

namespace {

// Matches the list structs that inherit from std::vector and also a plain std::vector, since a
// class counts as derived from itself. Both tags and InputList therefore take the same branch in
// FromYaml.
template <typename T>
concept SolutionList = requires {
  typename T::value_type;
}
&&std::derived_from<T, std::vector<typename T::value_type>>;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Only maps with std::string keys match; a map with another key type would reach the static_assert
// at the end of FromYaml.
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

[[noreturn]] void Mismatch(const YAML::Node& n, std::string_view target) {
  std::string value;
  if (n.IsScalar()) value = fmt::format(" `{}`", n.Scalar());
  throw config::YamlError(
      fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into {}",
                  n.Mark().line + 1, config::YamlKind(n), value, target));
}

// Declared ahead of its definition because RecordFromYaml needs it for the fields, while FromYaml
// needs RecordFromYaml for nested records.
template <typename T>
json::Json FromYaml(const YAML::Node& n);

template <typename T>
json::Json RecordFromYaml(const YAML::Node& n, std::string_view type_name) {
  if (!n.IsMap()) Mismatch(n, type_name);
  json::Json obj = json::Json::object();
  for (const auto& kv : n) {
    // Keys that are not scalars cannot name a field and are passed over, as are names that match
    // no field. A string map, in contrast, refuses such keys.
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    // Expands to one comparison for each entry of the JsonFields() tuple. The return in the inner
    // lambda skips just that entry, and the comparison is exact, including case.
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                // The member pointer yields the declared type of the field, and that type selects
                // the FromYaml branch. The value is stored under the same key the binding looks up
                // later.
                if (field.key != key) return;
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
                obj[key] = FromYaml<M>(kv.second);
              }(),
              ...);
        },
        T::JsonFields());
  }
  return obj;
}

// These names appear only in mismatch messages. A record type not listed here still decodes, but
// its errors call it "record".
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, Manifest>) return "solution.Manifest";
  if constexpr (std::is_same_v<T, Input>) return "solution.Input";
  if constexpr (std::is_same_v<T, Trigger>) return "solution.Trigger";
  if constexpr (std::is_same_v<T, Operation>) return "solution.Operation";
  if constexpr (std::is_same_v<T, Element>) return "solution.Element";
  if constexpr (std::is_same_v<T, ManifestRuntime>) return "solution.ManifestRuntime";
  if constexpr (std::is_same_v<T, ManifestPolicies>) return "solution.ManifestPolicies";
  return "record";
}

// "yes", "no", "on" and "off", each in lower, title or upper case; null for anything else.
json::Json OldBoolean(const std::string& text) {
  static const std::pair<const char*, bool> kWords[] = {
      {"yes", true}, {"Yes", true}, {"YES", true}, {"on", true},   {"On", true},   {"ON", true},
      {"no", false}, {"No", false}, {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false}};
  for (const auto& [word, value] : kWords) {
    if (text == word) return value;
  }
  return nullptr;
}

// Picks the decoding by the target type, not by what the node looks like. The order of branches
// matters: bool is itself an integral type, so it has to be tested before the integer branch.
template <typename T>
json::Json FromYaml(const YAML::Node& n) {
  // An absent or null node becomes JSON null for every target type, so the branches below see only
  // real values and no mismatch is raised for an empty field.
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if constexpr (std::is_same_v<T, json::Json>) {
    return config::YamlToJson(n);
  } else if constexpr (IsOptional<T>::value) {
    return FromYaml<typename T::value_type>(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!n.IsScalar()) Mismatch(n, "string");
    return n.Scalar();
  } else if constexpr (std::is_same_v<T, bool>) {
    json::Json v = n.IsScalar() ? config::ResolveScalar(n) : json::Json();
    // A field that can only be a boolean also takes the older spellings, written plain.
    if (!v.is_boolean() && n.IsScalar() && n.Tag() == "?") v = OldBoolean(n.Scalar());
    if (!v.is_boolean()) Mismatch(n, "bool");
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    json::Json v = n.IsScalar() ? config::ResolveScalar(n) : json::Json();
    if (!v.is_number_integer() && !v.is_number_unsigned()) Mismatch(n, "int");
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    json::Json v = n.IsScalar() ? config::ResolveScalar(n) : json::Json();
    // Whole numbers pass too, so "minValue: 1" is accepted for a double field.
    if (!v.is_number()) Mismatch(n, "float64");
    return v;
  } else if constexpr (IsStringMap<T>::value) {
    if (!n.IsMap()) Mismatch(n, "map");
    json::Json obj = json::Json::object();
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) Mismatch(kv.first, "string");
      obj[kv.first.Scalar()] = FromYaml<typename T::mapped_type>(kv.second);
    }
    return obj;
  } else if constexpr (SolutionList<T>) {
    if (!n.IsSequence()) Mismatch(n, "list");
    json::Json arr = json::Json::array();
    for (const auto& e : n) arr.push_back(FromYaml<typename T::value_type>(e));
    return arr;
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated, and an
    // unsupported field type then stops the build instead of failing at run time.
    static_assert(json::Record<T>, "no YAML decoding for this type");
    return RecordFromYaml<T>(n, TypeName<T>());
  }
}

}  // namespace

Manifest LoadManifestFromText(std::string_view text) {
  try {
    YAML::Node doc = config::ParseYaml(text);
    json::Json value = FromYaml<Manifest>(doc);
    Manifest m;
    // A document that is just a null leaves the record as constructed. Text with nothing in it
    // does not get this far, because parsing it throws.
    if (!value.is_null()) json::FromJson(value, m);
    m.ApplyDefaults();
    return m;
  } catch (const errors::Error&) {
    // Errors of the project's own type pass unchanged so that they are not wrapped twice; other
    // exceptions, such as those of the YAML library, are wrapped below.
    throw;
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

Manifest LoadManifest(std::istream& in) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw errors::New("could not read manifest");
  return LoadManifestFromText(text.str());
}

Manifest LoadManifestFromFile(const std::string& path) {
  // Reading stays outside the try block, so the path is added here only to parsing and decoding
  // failures.
  std::string text = utils::detail::ReadFileText(path);
  try {
    return LoadManifestFromText(text);
  } catch (const std::exception& e) {
    // The file's name tells the user which document to mend.
    throw errors::Wrapf(e, "{}", path);
  }
}

namespace {
// Guards the pointer below, for loading as well as for resetting. It does not cover what callers
// do with the manifest afterwards.
std::mutex g_manifest_mu;
std::unique_ptr<Manifest> g_manifest;
}  // namespace

// The lock is held during the whole load, so threads that arrive together wait and share one
// result. The mutex is not recursive: nothing called from here may call GetLocalManifest again.
// The returned reference is mutable and shared by all callers.
Manifest& GetLocalManifest() {
  std::lock_guard<std::mutex> lock(g_manifest_mu);
  if (g_manifest) return *g_manifest;
  std::string folder = GetSolutionFolder();
  auto manifest =
      std::make_unique<Manifest>(LoadManifestFromFile(utils::JoinPath(folder, "manifest.yaml")));
  // Stored only after the load succeeded. If it throws, the pointer stays null and the next call
  // tries again.
  g_manifest = std::move(manifest);
  return *g_manifest;
}

namespace detail {
// Destroys the kept manifest, so references obtained from GetLocalManifest before this call must
// not be used afterwards.
void ResetManifestCache() {
  std::lock_guard<std::mutex> lock(g_manifest_mu);
  g_manifest.reset();
}
}  // namespace detail

}  // namespace zandrel::solution
