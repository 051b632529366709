// The agent's in-memory state, its resource store, and the extra-configuration and log formats
// of the appliance.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/instance/agent/agent.hpp"
#include "crypto/encoding.hpp"
#include "json/time.hpp"
#include "utils/clock.hpp"
#include "utils/text.hpp"

namespace zandrel::cmd::instance::agent {

namespace inst = ::zandrel::instance;

namespace {

// Keeps the agent's resources in memory for as long as someone holds the store. Add hands out the
// same shared object that the list holds, so a change made through the returned pointer shows in
// later look-ups.
class AgentResourceStore : public inst::ResourceStore {
 public:
  // Room for the first few entries; more can be added.
  AgentResourceStore() { list_.reserve(4); }

  inst::ResourcePtr Add(const std::string& ref, const std::string& name, const std::string& owner,
                        const std::string& created_by, bool external) override {
    // The fields take name before ref, the reverse of the parameters. Both are strings, so a
    // mix-up would still compile.
    auto r = std::make_shared<inst::Resource>(inst::Resource{
        name, ref, owner, external, created_by, json::FormatRfc3339Nano(utils::Now())});
    list_.push_back(r);
    return r;
  }
  inst::ResourcePtr Find(std::string_view ref) const override { return list_.Find(ref); }
  std::vector<inst::ResourcePtr> FindByElement(std::string_view owner) const override {
    return list_.FindByElement(owner);
  }
  // The agent's objects are its own: no sibling shares them.
  inst::ResourcePtr FindInSiblings(std::string_view) const override { return nullptr; }
  // Returns the live list and not a copy, so changes by the caller act on the store.
  inst::ResourceList& GetAll() override { return list_; }
  int RemoveAllByElement(std::string_view owner) override {
    return list_.RemoveAllByElement(owner);
  }
  bool RemoveByElement(std::string_view owner, std::string_view ref) override {
    return list_.RemoveByElement(owner, ref);
  }

 private:
  inst::ResourceList list_;
};

// The contains test has to precede the subscript: on a const JSON object, subscripting a missing
// key is undefined behaviour.
bool IsExtraConfig(const json::Json& entry) {
  return entry.is_object() && entry.contains("_type") && entry["_type"].is_string() &&
         entry["_type"].get<std::string>() == "ExtraConfigType";
}

bool HasKey(const json::Json& entry, const std::string& key) {
  return entry.contains("key") && entry["key"].is_string() &&
         entry["key"].get<std::string>() == key;
}

// Case does not matter, so "WARNING" gives kWarn. A word not listed, such as "notice", becomes
// kInfo.
logging::LogLevel LevelOf(const std::string& text) {
  using utils::EqualFold;
  if (EqualFold(text, "panic")) return logging::LogLevel::kPanic;
  if (EqualFold(text, "error")) return logging::LogLevel::kError;
  if (EqualFold(text, "warn") || EqualFold(text, "warning")) return logging::LogLevel::kWarn;
  if (EqualFold(text, "debug")) return logging::LogLevel::kDebug;
  if (EqualFold(text, "trace")) return logging::LogLevel::kTrace;
  return logging::LogLevel::kInfo;
}

}  // namespace

// The form in which Realize looks the solution up: vendor "acme", name "db" and version "1.2" give
// "acme.db-1.2".
std::string AddOnSolutionIdentifier::String() const {
  return fmt::format("{}.{}-{}", vendor, name, version);
}

std::shared_ptr<inst::ResourceStore> NewAgentResourceStore() {
  return std::make_shared<AgentResourceStore>();
}

// Removes the first element of that name and tells whether there was one. A pointer FindElement
// gave for it is dead afterwards.
bool Agent::RemoveElement(const std::string& name) {
  auto it = std::find_if(elements.begin(), elements.end(),
                         [&](const inst::Element& e) { return e.name == name; });
  if (it == elements.end()) return false;
  elements.erase(it);
  return true;
}

// The pointer leads into the agent's own list. It must not be kept across RemoveElement or
// LoadAgentState, which clears the list.
inst::Element* Agent::FindElement(const std::string& name) {
  auto it = std::find_if(elements.begin(), elements.end(),
                         [&](const inst::Element& e) { return e.name == name; });
  return it == elements.end() ? nullptr : &*it;
}

// Tells three cases apart: no "any" member is an error, a null one means an empty list, and
// anything else must be a list, which is returned as a copy.
json::Json ExtractExtraConfigFromSection(const json::Json& section) {
  if (!section.is_object() || !section.contains("any")) {
    throw errors::New("virtual machine does not have extra config properties");
  }
  const json::Json& any = section["any"];
  if (any.is_null()) return json::Json::array();
  if (!any.is_array()) {
    throw errors::Newf("extra config properties of the virtual machine are not a list but {}",
                       any.type_name());
  }
  return any;
}

// The first entry with the key decides. An absent key, a missing or null value and an empty text
// all give "", so callers cannot tell them apart.
std::string GetVmExtraConfigProperty(const json::Json& entries, const std::string& key) {
  if (!entries.is_array()) return "";
  for (const auto& e : entries) {
    if (!IsExtraConfig(e) || !HasKey(e, key)) continue;
    if (!e.contains("value") || e["value"].is_null()) return "";
    if (!e["value"].is_string()) {
      throw errors::Newf("extra config property {} is not a text but {}", key,
                         e["value"].type_name());
    }
    return e["value"].get<std::string>();
  }
  return "";
}

// Works on its own copy and returns it, so the caller must use the result. For a known key just
// the value changes and the entry's other members stay; an unknown key is appended. A non-list is
// replaced by a new list.
json::Json SetVmExtraConfigProperty(json::Json entries, const std::string& key,
                                    const std::string& value) {
  if (!entries.is_array()) entries = json::Json::array();
  for (auto& e : entries) {
    if (IsExtraConfig(e) && HasKey(e, key)) {
      e["value"] = value;
      return entries;
    }
  }
  entries.push_back(json::Json{
      {"_type", "ExtraConfigType"}, {"key", key}, {"value", value}, {"required", false}});
  return entries;
}

std::string JoinCommandOutput(const json::Json& entries) {
  std::string joined;
  // Pieces are numbered from 1 and the first empty one ends the text: with pieces 1, 2 and 4
  // present, 1 and 2 are joined. Decoding waits for the whole text, because a piece may be cut at
  // a length that is not valid base64 by itself.
  for (int i = 1;; ++i) {
    std::string piece = GetVmExtraConfigProperty(entries, kOutputKey + std::to_string(i));
    if (piece.empty()) break;
    joined += piece;
  }
  try {
    crypto::Bytes decoded = crypto::Base64Decode(joined);
    return std::string(crypto::AsText(decoded));
  } catch (const std::exception&) {
    // Not base64: the appliance wrote its log as it is.
    return joined;
  }
}

// Turns a log of one JSON object per line into a single JSON array by putting commas for the
// newlines: two lines {"a":1} and {"b":2} become [{"a":1},{"b":2}]. Newlines at both ends are cut
// first, as they would leave stray commas. A blank line in the middle gives two commas in a row
// and so nullopt, whereas an empty text gives an empty list.
std::optional<std::vector<CommandLogEntry>> ParseCommandOutput(const std::string& text) {
  size_t first = text.find_first_not_of('\n');
  size_t last = text.find_last_not_of('\n');
  std::string body = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::replace(body.begin(), body.end(), '\n', ',');
  json::Json parsed = json::Json::parse("[" + body + "]", nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  std::vector<CommandLogEntry> out;
  for (const auto& record : parsed) {
    // One line that is not an object makes the whole text count as unparsed.
    if (!record.is_object()) return std::nullopt;
    CommandLogEntry entry;
    for (const auto& [key, value] : record.items()) {
      if (value.is_null()) continue;
      if (key == "msg") {
        // A message of another type is shown as its JSON text.
        entry.msg = value.is_string() ? value.get<std::string>() : value.dump();
      } else if (key == "level") {
        // A level that is not text is dropped, and the entry keeps its default level.
        if (value.is_string()) entry.level = LevelOf(value.get<std::string>());
      } else {
        entry.fields[key] = value;
      }
    }
    // A record without a message is left out together with its other fields.
    if (entry.msg.empty()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Keeps the whole text as one message at error level; an empty text gives no entry.
std::vector<CommandLogEntry> UnparsedCommandOutput(const std::string& text) {
  if (text.empty()) return {};
  return {CommandLogEntry{text, logging::LogLevel::kError, {}}};
}

}  // namespace zandrel::cmd::instance::agent
