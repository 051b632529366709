/*
 * Reads an invocation log in one pass and answers questions about the entries it yields. Parsing
 * is all or nothing, so a caller never sees part of a broken log; the searches and the replay then
 * work on the stored entries alone.
 */
#include "entity/behavior_log.hpp"

#include <algorithm>

#include "json/text.hpp"

namespace zandrel::entity {

bool BehaviourLogEntryCollection::HasErrors() const {
  return std::any_of(begin(), end(), [](const BehaviourLogEntry& e) { return e.IsError(); });
}

std::optional<BehaviourLogEntry> BehaviourLogEntryCollection::GetLastError() const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->IsError()) return *it;
  }
  return std::nullopt;
}

void BehaviourLogEntryCollection::LogEntries() const { LogEntries(logging::Get()); }

void BehaviourLogEntryCollection::LogEntries(const logging::Logger& logger) const {
  for (const auto& entry : *this) {
    logger.WithFields(entry.fields).Log(entry.msg, static_cast<uint32_t>(entry.level));
  }
}

BehaviourLogEntryCollection ParseBehaviourLog(std::string_view text) {
  size_t first = text.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of('\n');
  std::string joined = "[";
  // JSON escapes line feeds inside strings, so a raw one can only separate records: two lines
  // `{..}` and `{..}` become `[{..},{..}]`. An empty line between them leaves two commas in a row,
  // which the parser refuses.
  for (char c : text.substr(first, last - first + 1)) joined += c == '\n' ? ',' : c;
  joined += "]";

  json::Json records;
  try {
    records = json::Parse(joined);
  } catch (const std::exception&) {
    return {};
  }
  BehaviourLogEntryCollection out;
  for (const auto& record : records) {
    if (!record.is_object()) return {};
    BehaviourLogEntry entry;
    for (auto it = record.begin(); it != record.end(); ++it) {
      const json::Json& value = it.value();
      // A null member counts as absent: `msg` stays empty, `level` stays info, and no field is
      // added.
      if (value.is_null()) continue;
      if (it.key() == "msg") {
        entry.msg = value.is_string() ? value.get<std::string>() : json::DefaultText(value);
      } else if (it.key() == "level") {
        if (value.is_string()) entry.level = logging::ParseLevel(value.get<std::string>());
      } else {
        entry.fields[it.key()] = value;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zandrel::entity
