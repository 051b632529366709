// The transaction log of an instance: one entity per executed activity, chained in execution
// order by "previousId", each with a status and the data its element kind keeps to resume,
// roll back or clean up the step. Operations skip the activities whose entry succeeded, resume
// the failed head, append entries for new activities, and pop or purge entries from the head.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/saga/entity_spec.hpp"
#include "json/binding.hpp"
#include "osn/client.hpp"

namespace zandrel::instance::saga {

// "running", "success" or "error".
using Status = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusError = "error";

struct Model {
  std::string log_id;          // the activity's identifier; unique within a transaction
  std::string transaction_id;  // "<vendor>.<name>-<instance>"
  std::string solution_name;
  std::string solution_vendor;
  std::string instance_name;
  std::string previous_id;  // the entry before this one; empty for the root
  Status status;
  std::string created_on;  // RFC 3339, UTC
  std::string error;
  json::Json data = json::Json::object();

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("addonTransactionLogId", &Model::log_id),
        json::F("addonTransactionId", &Model::transaction_id),
        json::F("addonTransactionSolutionName", &Model::solution_name),
        json::F("addonTransactionSolutionVendor", &Model::solution_vendor),
        json::F("addonTransactionInstanceName", &Model::instance_name),
        json::F("previousId", &Model::previous_id, json::kOmitEmpty),
        json::F("status", &Model::status), json::F("createdOn", &Model::created_on),
        json::F("error", &Model::error, json::kOmitEmpty), json::F("data", &Model::data));
  }
};

class Transaction;
class Log;
using LogPtr = std::shared_ptr<Log>;
using TransactionPtr = std::shared_ptr<Transaction>;

// One entry of a transaction. Entry writes are single updates under the entity tag.
class Log {
 public:
  Log(std::weak_ptr<Transaction> transaction, entity::Entity<Model> entity);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The record as last written (kept after a pop).
  const Model& Object() const { return record_; }
  const std::string& Identifier() const { return record_.log_id; }
  const std::string& Status() const { return record_.status; }
  bool IsRunning() const { return record_.status == kStatusRunning; }
  bool HasSucceeded() const { return record_.status == kStatusSuccess; }
  bool HasFailed() const { return record_.status == kStatusError; }
  // Whether the entry is the first or the last of its transaction (false once popped).
  bool IsRoot() const;
  bool IsHead() const;
  // True once popped: the entry holds neither its transaction nor its entity.
  bool IsDeleted() const { return !entity_.has_value(); }
  // The server's id of the entity; empty once popped.
  std::string EntityId() const;
  // The entry named by "previousId", or null (the root, or a predecessor not in the
  // transaction).
  LogPtr Previous() const;

  // The record's data itself: changes are written by the entry's next update.
  json::Json& GetData() { return record_.data; }
  // Copies `data` (a JSON object) through JSON, sets each of its keys in the data and writes
  // the entry (an empty object still writes it); null data writes nothing.
  void SetData(const json::Json& data);
  // A failed head entry goes back to "running" without its error ("cannot resume transaction
  // log in status <status>", "cannnot resume transaction log which is not at the head").
  void Resume();
  // A running entry becomes "success", or "error" with the error's verbose text ("cannot
  // commit transaction log in status <status>" otherwise).
  void Complete();
  void Fail(const errors::NodePtr& err);
  void Finish(const errors::NodePtr& err);

 private:
  friend class Transaction;
  void Write();
  entity::Entity<Model>& MutableEntity();

  std::weak_ptr<Transaction> transaction_;
  std::optional<entity::Entity<Model>> entity_;
  Model record_;
};

// The chained entries of one instance, root first, head last. Loaded at the start of an
// operation and changed only through its own operations.
class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  Transaction(osn::ClientPtr client, std::string vendor, std::string solution_name,
              std::string instance_name, entity::Type<Model> type);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "<vendor>.<name>-<instance>".
  std::string Identifier() const;
  size_t Count() const { return logs_.size(); }
  const std::vector<LogPtr>& Logs() const { return logs_; }
  LogPtr Head() const { return logs_.empty() ? nullptr : logs_.back(); }
  LogPtr Root() const { return logs_.empty() ? nullptr : logs_.front(); }
  bool HasLog(const std::string& id) const { return index_.contains(id); }
  LogPtr GetLog(const std::string& id) const;

  // Appends a running entry (resolved at once) after the head and makes it the head;
  // "transaction log <id> already exist" when the transaction holds the identifier.
  LogPtr NewLog(const std::string& id, const json::Json& data = nullptr);
  // Removes the head from the server and from the transaction; nothing when empty.
  void Pop();
  // Pops until empty; the first failure stops and is thrown.
  void Purge();

 private:
  friend TransactionPtr LoadTransaction(const osn::ClientPtr&, const std::string&,
                                        const std::string&, const std::string&);
  void Append(LogPtr log);

  osn::ClientPtr client_;
  std::string vendor_;
  std::string solution_name_;
  std::string instance_name_;
  entity::Type<Model> type_;
  std::vector<LogPtr> logs_;
  std::map<std::string, LogPtr> index_;  // by entry identifier
};

// Reads the instance's entries and chains them from the root (the entry without predecessor).
// Entries the chain does not reach stay on the server but are not loaded; a chain that comes
// back to an identifier it has taken ends there.
TransactionPtr LoadTransaction(const osn::ClientPtr& client, const std::string& vendor,
                               const std::string& solution_name, const std::string& instance_name);
// Deletes every entry of the instance on the server, chained or not, in the order the query
// answers them; the first failure stops and is thrown.
void DeleteTransaction(const osn::ClientPtr& client, const std::string& vendor,
                       const std::string& solution_name, const std::string& instance_name);

}  // namespace zandrel::instance::saga
