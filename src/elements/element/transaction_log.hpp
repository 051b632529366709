// The element kinds' view of the running transaction-log entry: the entry's "data" dictionary,
// where a kind keeps the snapshots that let a re-run recognise the objects it created itself and
// let a rollback find the state before an upgrade.
//
// A view without an entry (an operation outside a transaction, such as the agent appliance's own
// elements) reads as empty and skips writes, so kinds never need to ask whether a log exists.
// Every write passes through JSON: a record written with SetData reads back as a dictionary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "instance/saga/saga.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::element {

class TransactionLog;
using TransactionLogPtr = std::shared_ptr<TransactionLog>;

class TransactionLog {
 public:
  // A view over `log`; a null log gives a view that reads empty.
  explicit TransactionLog(instance::saga::LogPtr log = nullptr);

  // False for a view over no entry.
  bool HasLog() const { return log_ != nullptr; }
  const instance::saga::LogPtr& Log() const { return log_; }

  // The stored value, or none (absent key, or no entry).
  std::optional<json::Json> GetValue(std::string_view key) const;
  // The stored boolean, false when absent. A stored value of another type fails naming the key
  // (actions can write anything into the data).
  bool GetBool(std::string_view key) const;
  // The stored boolean, `default_value` when absent; another type fails naming the key.
  bool GetBoolOrDefault(std::string_view key, bool default_value) const;
  // The stored text, none when absent; another type fails naming the key.
  std::optional<std::string> GetText(std::string_view key) const;
  // The stored value decoded into T (a snapshot record, a list of records, ...), none when
  // absent; a value that does not fit T fails naming the key.
  template <typename T>
  std::optional<T> GetAs(std::string_view key) const {
    std::optional<json::Json> value = GetValue(key);
    if (!value) return std::nullopt;
    T out{};
    try {
      json::FromJson(*value, out);
    } catch (const std::exception& e) {
      throw TypeMismatch(key, e);
    }
    return out;
  }
  // Merges the keys of `data` (a JSON object) into the entry's data and saves the entry; null
  // data, or a view over no entry, does nothing. The save's failure is thrown.
  void SetData(const json::Json& data);

 private:
  static errors::ZandrelError TypeMismatch(std::string_view key, const std::exception& cause);

  instance::saga::LogPtr log_;
};

// The view over `log` (which may be null).
TransactionLogPtr NewTransactionLog(instance::saga::LogPtr log);

}  // namespace zandrel::elements::element
