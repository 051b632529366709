/*
 * Reads and writes the data dictionary of a transaction-log entry on behalf of element kinds. The
 * typed getters go through GetValue, which folds a missing entry, data that is no object and an
 * absent key into "none"; each getter then checks the type itself. Type errors name the key and at
 * most the kind of value found, because the data may hold secrets.
 */
#include "elements/element/transaction_log.hpp"

#include <fmt/format.h>

namespace zandrel::elements::element {

namespace {
// The JSON word for a value's type, for messages that must not quote the value itself.
const char* TypeWord(const json::Json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "text";
  if (v.is_array()) return "list";
  if (v.is_object()) return "object";
  // What is left after the tests above, in practice a stored null.
  return "null";
}
}  // namespace

TransactionLog::TransactionLog(instance::saga::LogPtr log) : log_(std::move(log)) {}

std::optional<json::Json> TransactionLog::GetValue(std::string_view key) const {
  if (!log_) return std::nullopt;
  const json::Json& data = log_->Object().data;
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(std::string(key));
  if (it == data.end()) return std::nullopt;
  // Returns a copy, so the result stays usable when the entry's data changes later. A stored null
  // is returned as a value, not as none.
  return *it;
}

bool TransactionLog::GetBool(std::string_view key) const { return GetBoolOrDefault(key, false); }

bool TransactionLog::GetBoolOrDefault(std::string_view key, bool default_value) const {
  std::optional<json::Json> value = GetValue(key);
  // The default covers only an absent value. A stored null passes this test and fails the next one
  // with "holds a null".
  if (!value) return default_value;
  if (!value->is_boolean()) {
    throw errors::New(fmt::format("transaction data '{}' holds a {} where a boolean is expected",
                                  key, TypeWord(*value)));
  }
  return value->get<bool>();
}

std::optional<std::string> TransactionLog::GetText(std::string_view key) const {
  std::optional<json::Json> value = GetValue(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    throw errors::New(fmt::format("transaction data '{}' holds a {} where a text is expected", key,
                                  TypeWord(*value)));
  }
  return value->get<std::string>();
}

void TransactionLog::SetData(const json::Json& data) {
  // Checked before log_ is used, since a view over no entry has a null pointer here.
  if (!log_ || data.is_null()) return;
  log_->SetData(data);
}

errors::ZandrelError TransactionLog::TypeMismatch(std::string_view key,
                                                  const std::exception& cause) {
  // The decoder's text can quote stored values (snapshots may hold secrets): only the key is
  // named.
  (void)cause;
  return errors::New(fmt::format("transaction data '{}' does not have the expected form", key));
}

TransactionLogPtr NewTransactionLog(instance::saga::LogPtr log) {
  return std::make_shared<TransactionLog>(std::move(log));
}

}  // namespace zandrel::elements::element
