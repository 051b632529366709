/*
 * Keeps a transaction as a chain of log entries, each stored as a remote entity that names its
 * predecessor by log id. LoadTransaction rebuilds the chain from the root, NewLog extends it at
 * the head and Pop shortens it from the head. A Log changes its in-memory record first and then
 * sends the whole record through its entity. Logs point back to their transaction weakly, so
 * Previous, IsRoot, IsHead and Resume need the caller to keep the transaction alive.
 */
#include "instance/saga/saga.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "json/time.hpp"
#include "osn/rde/filter.hpp"
#include "utils/json_utils.hpp"
#include "utils/random.hpp"
#include "utils/secrets.hpp"

namespace zandrel::instance::saga {
namespace {

// Appears only in the error text. The version itself is picked by GetLocalVersion from the type
// specification, so the two must be changed together.
constexpr const char* kLocalVersion = "1.0.0";

// Vendor "v", solution "s" and instance "i" give "v.s-i". New entries store this string and later
// searches filter on it, so a different format would no longer match entries already stored.
std::string TransactionId(const std::string& vendor, const std::string& solution_name,
                          const std::string& instance_name) {
  return fmt::format("{}.{}-{}", vendor, solution_name, instance_name);
}

struct Found {
  entity::TypeList<Model> types;
  entity::Type<Model> local;
};

// Keeps the whole type list next to the local type: searches go through the list, while creating
// and updating go through the local type.
Found FindLocalType(const osn::ClientPtr& client) {
  auto types = EntitySpec().GetRemoteTypes(client);
  auto local = types.GetLocalVersion();
  if (!local) {
    throw errors::Newf("solution transaction type with version {} does not exist", kLocalVersion);
  }
  return Found{std::move(types), std::move(*local)};
}

std::vector<entity::Entity<Model>> FindEntries(const entity::TypeList<Model>& types,
                                               const std::string& transaction_id) {
  return types.FindEntities("entity.addonTransactionId==" +
                            osn::rde::EscapeFilterValue(transaction_id));
}

}  // namespace

// --- Log ---

Log::Log(std::weak_ptr<Transaction> transaction, entity::Entity<Model> entity)
    : transaction_(std::move(transaction)), entity_(std::move(entity)) {
  record_ = entity_->Object();
  // SetData assigns by key, which needs an object here.
  if (!record_.data.is_object()) record_.data = json::Json::object();
}

// Throws once Pop has detached the entry, which is how a Log pointer still held by a caller is
// kept from writing.
entity::Entity<Model>& Log::MutableEntity() {
  if (!entity_) throw errors::New("the transaction log entry has been removed");
  return *entity_;
}

void Log::Write() { MutableEntity().Update(record_); }

std::string Log::EntityId() const { return entity_ ? entity_->Identifier() : std::string(); }

bool Log::IsRoot() const {
  auto t = transaction_.lock();
  if (!t || !entity_ || t->Count() == 0) return false;
  return t->Root()->EntityId() == entity_->Identifier();
}

// Compares entity identifiers with the current head. A detached entry or an expired transaction
// answers false, which in turn makes Resume refuse.
bool Log::IsHead() const {
  auto t = transaction_.lock();
  if (!t || !entity_ || t->Count() == 0) return false;
  return t->Head()->EntityId() == entity_->Identifier();
}

// Null for the root, for a popped entry and after the transaction is gone.
LogPtr Log::Previous() const {
  if (record_.previous_id.empty()) return nullptr;
  auto t = transaction_.lock();
  return t ? t->GetLog(record_.previous_id) : nullptr;
}

void Log::SetData(const json::Json& data) {
  if (data.is_null()) return;
  if (!data.is_object()) throw errors::New("transaction log data must be a JSON object");
  json::Json copy = utils::CloneJsonMap(data);
  // Merges top-level keys only: {"a":1,"b":{"x":1}} given {"b":{"y":2}} becomes
  // {"a":1,"b":{"y":2}}. Keys absent from the argument stay.
  for (auto it = copy.begin(); it != copy.end(); ++it) record_.data[it.key()] = it.value();
  Write();
}

void Log::Resume() {
  if (!HasFailed()) {
    throw errors::Newf("cannot resume transaction log in status {}", record_.status);
  }
  if (!IsHead()) {
    throw errors::New("cannnot resume transaction log which is not at the head");
  }
  // Back to running, the one status that Complete and Fail accept.
  record_.status = kStatusRunning;
  record_.error.clear();
  Write();
}

void Log::Complete() {
  if (!IsRunning()) {
    throw errors::Newf("cannot commit transaction log in status {}", record_.status);
  }
  record_.status = kStatusSuccess;
  Write();
}

void Log::Fail(const errors::NodePtr& err) {
  if (!IsRunning()) {
    throw errors::Newf("cannot commit transaction log in status {}", record_.status);
  }
  record_.status = kStatusError;
  // The text goes to the server with the record, so it passes through MaskSecrets first. A null
  // error still marks the entry failed, with an empty text.
  record_.error = err ? utils::MaskSecrets(err->Format(errors::Form::kVerbose)) : "";
  Write();
}

void Log::Finish(const errors::NodePtr& err) {
  if (err) {
    Fail(err);
  } else {
    Complete();
  }
}

// --- Transaction ---

Transaction::Transaction(osn::ClientPtr client, std::string vendor, std::string solution_name,
                         std::string instance_name, entity::Type<Model> type)
    : client_(std::move(client)),
      vendor_(std::move(vendor)),
      solution_name_(std::move(solution_name)),
      instance_name_(std::move(instance_name)),
      type_(std::move(type)) {}

std::string Transaction::Identifier() const {
  return TransactionId(vendor_, solution_name_, instance_name_);
}

LogPtr Transaction::GetLog(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

void Transaction::Append(LogPtr log) {
  // The key is read before the pointer is moved into the list. Duplicates are not checked here:
  // NewLog tests HasLog, and LoadTransaction tracks the ids it has taken.
  index_[log->Identifier()] = log;
  logs_.push_back(std::move(log));
}

LogPtr Transaction::NewLog(const std::string& id, const json::Json& data) {
  if (HasLog(id)) throw errors::Newf("transaction log {} already exist", id);
  if (!data.is_null() && !data.is_object()) {
    throw errors::New("transaction log data must be a JSON object");
  }
  // The random part keeps entity names distinct even when a log id is used again after Pop.
  std::string name = Identifier() + ":" + utils::NewUuid();
  Model m;
  m.log_id = id;
  m.transaction_id = Identifier();
  m.solution_name = solution_name_;
  m.solution_vendor = vendor_;
  m.instance_name = instance_name_;
  // Without a head the predecessor stays empty, which marks the root and is where LoadTransaction
  // starts its walk.
  if (auto head = Head()) m.previous_id = head->Identifier();
  m.status = kStatusRunning;
  m.created_on = json::FormatRfc3339Nano(utils::Now());
  m.data = data.is_null() ? json::Json::object() : data;
  entity::Entity<Model> created = type_.CreateEntity(name, std::move(m));
  if (created.NotResolved()) {
    try {
      created.Resolve();
    } catch (...) {
      // An entry that did not resolve is still part of the log.
    }
  }
  // The transaction must be owned by a shared_ptr, or the back reference is empty. Appending comes
  // after the remote creation, so a failed creation leaves the chain in memory unchanged.
  auto log = std::make_shared<Log>(weak_from_this(), std::move(created));
  Append(log);
  return log;
}

// Deletes remotely first and touches memory afterwards. On an error other than 404 the entry
// remains the head, and Pop can be called again.
void Transaction::Pop() {
  LogPtr head = Head();
  if (!head) return;
  entity::Entity<Model>& e = head->MutableEntity();
  try {
    if (e.NotResolved()) e.Resolve();
    e.Delete(/*invoke_hooks=*/false);
  } catch (const std::exception& ex) {
    // Already gone: an earlier removal whose answer was lost.
    if (errors::StatusCodeOf(ex) != 404) throw;
  }
  index_.erase(head->Identifier());
  logs_.pop_back();
  // Other holders of this Log now see a detached entry: EntityId is empty, Previous is null and
  // writes throw.
  head->transaction_.reset();
  head->entity_.reset();
}

// Going from newest to oldest means that a failure midway leaves a chain still connected to its
// root.
void Transaction::Purge() {
  while (Count() > 0) Pop();
}

// --- Package functions ---

TransactionPtr LoadTransaction(const osn::ClientPtr& client, const std::string& vendor,
                               const std::string& solution_name, const std::string& instance_name) {
  Found found = FindLocalType(client);
  auto entries = FindEntries(found.types, TransactionId(vendor, solution_name, instance_name));
  auto transaction =
      std::make_shared<Transaction>(client, vendor, solution_name, instance_name, found.local);
  // By predecessor; a later entry with the same predecessor replaces an earlier one.
  std::map<std::string, size_t> by_previous;
  for (size_t i = 0; i < entries.size(); ++i) {
    by_previous.insert_or_assign(entries[i].Object().previous_id, i);
  }
  // Stored identifiers may repeat (concurrent runs), so the walk stops at one it has taken.
  std::set<std::string> seen{""};
  std::string current;
  // Entries c (after b), a (no predecessor) and b (after a) come out as a, b, c, whatever order
  // the search returned. An entry that cannot be reached from the root is left out.
  for (;;) {
    auto it = by_previous.find(current);
    if (it == by_previous.end()) break;
    entity::Entity<Model>& e = entries[it->second];
    std::string id = e.Object().log_id;
    // The set starts with the empty string because an entry with an empty id would send the walk
    // back to the root.
    if (!seen.insert(id).second) break;
    // Whatever version an entry was stored under, it is handled through the local one.
    transaction->Append(
        std::make_shared<Log>(transaction, entity::Entity<Model>(e.Record(), found.local, client)));
    current = std::move(id);
  }
  return transaction;
}

void DeleteTransaction(const osn::ClientPtr& client, const std::string& vendor,
                       const std::string& solution_name, const std::string& instance_name) {
  Found found = FindLocalType(client);
  // Works from the search result rather than the chain, so entries that the walk in
  // LoadTransaction leaves out are deleted too. An exception from one deletion ends the loop with
  // the later entries untouched.
  for (auto& e : FindEntries(found.types, TransactionId(vendor, solution_name, instance_name))) {
    e.Delete(/*invoke_hooks=*/false);
  }
}

}  // namespace zandrel::instance::saga
