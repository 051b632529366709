// The typed entity layer: type handles (realization, removal, lookups, entity creation), lists
// of a type's server versions, and typed entity handles (update under the entity tag with hooks,
// retries and re-reads, resolution, waiting, deletion, behaviour invocation and logs).
//
// One body serves every record type T; T must be complete where these templates are used.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "entity/behavior_log.hpp"
#include "entity/type_spec.hpp"
#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/client.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/filter.hpp"
#include "osn/rde/types.hpp"
#include "osn/task/task.hpp"
#include "progress/progress.hpp"
#include "retry/retry.hpp"
#include "utils/clock.hpp"

namespace zandrel::entity {

template <typename T>
class Entity;

// What every type handle holds and does, whatever its record type.
class TypeBase : public TypeIdentifier {
 public:
  bool Realized() const { return realized_; }
  const json::Json& Schema() const;
  const osn::ClientPtr& GetClient() const { return client_; }
  const TypeSpecBase& SpecBase() const { return *spec_; }
  // True when the schema marks members restricted: the server stores them but never hands them
  // back, so a record as sent differs from the server's.
  bool HidesMembers() const;

  // Adds to the server what it lacks of this version: the interface with its behaviours (for a
  // type with behaviours), the entity type, and the behaviours' access controls. Fails with
  // "entity type <nss>:<version> is already realized" on a realized handle, sending nothing.
  void Realize();
  // Removes the entity type and, for a type with behaviours, its interface.
  void Delete();

  // The filters of the lookups; the values cannot add conditions.
  static std::string NameFilter(const std::string& name);
  static std::string IdFilter(const std::string& id);

 protected:
  TypeBase(TypeIdentifier identifier, bool realized, std::shared_ptr<const json::Json> schema,
           const TypeSpecBase* spec, osn::ClientPtr client);
  // "entity type <nss>:<version> is not realized".
  void EnsureRealized() const;
  void TraceWithName(const char* format, const std::string& name) const;

 private:
  bool realized_ = false;
  std::shared_ptr<const json::Json> schema_;
  const TypeSpecBase* spec_ = nullptr;
  osn::ClientPtr client_;
};

// One version of the entity type of record type T.
template <typename T>
class Type : public TypeBase {
 public:
  Type(TypeIdentifier identifier, bool realized, std::shared_ptr<const json::Json> schema,
       const TypeSpec<T>* spec, osn::ClientPtr client)
      : TypeBase(std::move(identifier), realized, std::move(schema), spec, std::move(client)) {}

  const TypeSpec<T>& Spec() const { return static_cast<const TypeSpec<T>&>(SpecBase()); }

  // Creates an entity of this version and returns the one the creation task names.
  Entity<T> CreateEntity(const std::string& name, T payload) const;
  // The entities of exactly this version matching `filter` (every entity when empty).
  std::vector<Entity<T>> FindEntities(const std::string& filter) const;
  // Entities of that name ("*" in the name matches any run); every entity for an empty name.
  std::vector<Entity<T>> FindEntitiesByName(const std::string& name) const {
    return FindEntities(name.empty() ? std::string() : NameFilter(name));
  }
  std::optional<Entity<T>> GetEntityByName(const std::string& name) const;
  // Reads the entity by id; the realized flag and the record's type are not checked.
  Entity<T> GetEntityById(const std::string& id) const;
};

// The server versions of one type, newest first.
template <typename T>
class TypeList {
 public:
  TypeList(const TypeSpec<T>* spec, osn::ClientPtr client, std::vector<Type<T>> types = {})
      : spec_(spec), client_(std::move(client)), types_(std::move(types)) {}

  const std::vector<Type<T>>& Types() const { return types_; }
  size_t size() const { return types_.size(); }
  bool empty() const { return types_.empty(); }
  const Type<T>& operator[](size_t i) const { return types_[i]; }
  auto begin() const { return types_.begin(); }
  auto end() const { return types_.end(); }

  // The version equal to the type spec's; none for an empty list. Throws std::logic_error
  // for a type spec the tool does not own.
  std::optional<Type<T>> GetLocalVersion() const;
  std::optional<Type<T>> GetLatestVersion() const;
  // The first version equal to `version` (an absent version equals only an absent one).
  std::optional<Type<T>> FindByVersion(const std::optional<semver::Version>& version) const;
  std::optional<Type<T>> FindByIdentifier(const std::string& identifier) const;

  // Entities of every version; each is bound to the version its "entityType" names, and
  // entities of versions not in the list are left out.
  std::vector<Entity<T>> FindEntities(const std::string& filter) const;
  std::vector<Entity<T>> FindEntitiesByName(const std::string& name) const {
    return FindEntities(name.empty() ? std::string() : TypeBase::NameFilter(name));
  }
  std::optional<Entity<T>> FindEntityById(const std::string& id) const;
  // Fails with "entity <id> does not exist" when there is none.
  Entity<T> GetEntityById(const std::string& id) const;
  std::optional<Entity<T>> GetEntityByName(const std::string& name) const;

 private:
  const TypeSpec<T>* spec_;
  osn::ClientPtr client_;
  std::vector<Type<T>> types_;
};

inline constexpr utils::Duration kAwaitDefaultLimit = std::chrono::seconds(120);
inline constexpr utils::Duration kAwaitDefaultDelay = std::chrono::seconds(5);
inline constexpr utils::Duration kDeleteRetryDelay = std::chrono::seconds(5);
inline constexpr utils::Duration kDeleteRetryLimit = std::chrono::seconds(180);

template <typename T>
struct AwaitOptions {
  utils::Duration limit{0};  // 0: 120 seconds
  utils::Duration delay{0};  // 0: 5 seconds
  bool silent = false;
  std::string message;
  std::function<bool(const T&)> predicate;  // an extra condition on the payload; may be empty
};

template <typename T>
struct ProgressOperationOptions {
  std::string message;
  utils::Duration limit{0};
  utils::Duration delay{0};
  std::function<bool(const T&)> predicate;
};

namespace detail {
// Calls `read` at once and then every `delay` (from the start of the previous read) while no
// more than `limit` (at most 24 hours) has passed since the first; returns when it answers
// true. When the schedule ends first, fails with "timed out while waiting for entity: <name>"
// (`last_name` of the record read last). Failures of `read` end the wait at once.
void PollUntilReady(utils::Duration limit, utils::Duration delay, const std::function<bool()>& read,
                    const std::function<std::string()>& last_name);
void AwaitTaskSilently(osn::Client& client, const osn::task::Task& task);
void AwaitTaskUndetermined(osn::Client& client, const osn::task::Task& task);
void TraceEntity(const char* format, const std::string& spec_name, const logging::Fields& fields);
}  // namespace detail

// The wait of Await: reads the entity until it has left "PRE_CREATED" and the predicate holds.
template <typename T>
class ProgressOperation : public progress::Operation {
 public:
  ProgressOperation(osn::ClientPtr client, std::string entity_id,
                    const ProgressOperationOptions<T>& options)
      : limit_(options.limit == utils::Duration::zero() ? kAwaitDefaultLimit : options.limit),
        delay_(options.delay == utils::Duration::zero() ? kAwaitDefaultDelay : options.delay),
        entity_id_(std::move(entity_id)),
        predicate_(options.predicate),
        client_(std::move(client)),
        tracker_(
            std::make_shared<progress::Tracker>(options.message, 0, progress::Units::kNumber)) {}

  progress::TrackerPtr GetTracker() override { return tracker_; }
  // The record read last (an osn::rde::Entity<T>); failures throw.
  std::any Run() override { return RunEntity(); }

  osn::rde::Entity<T> RunEntity() {
    // While bars are drawn the reads write no trace records; with a silent display they do.
    osn::ClientPtr reader = client_->WithLogging(progress::IsSilent());
    osn::rde::Entity<T> last;
    detail::PollUntilReady(
        limit_, delay_,
        [&] {
          last = osn::rde::GetEntity<T>(*reader, entity_id_);
          if (last.state == osn::rde::kStatePreCreated) return false;
          return !predicate_ || predicate_(last.entity);
        },
        [&] { return last.name; });
    return last;
  }

 private:
  utils::Duration limit_;
  utils::Duration delay_;
  std::string entity_id_;
  std::function<bool(const T&)> predicate_;
  osn::ClientPtr client_;
  progress::TrackerPtr tracker_;
};

template <typename T>
std::shared_ptr<ProgressOperation<T>> NewProgressOperation(
    osn::ClientPtr client, const std::string& entity_id,
    const ProgressOperationOptions<T>& options) {
  return std::make_shared<ProgressOperation<T>>(std::move(client), entity_id, options);
}

// The handle of one entity of record type T.
template <typename T>
class Entity {
 public:
  // A hook receives the handle; a failure is thrown.
  using Hook = std::function<void(Entity&)>;

  Entity(osn::rde::Entity<T> record, entity::Type<T> type, osn::ClientPtr client)
      : rde_(std::move(record)), type_(std::move(type)), client_(std::move(client)) {}

  // --- Accessors and local changes ---
  const std::string& Identifier() const { return rde_.id; }
  const std::string& Name() const { return rde_.name; }
  const osn::rde::EntityState& State() const { return rde_.state; }
  bool Resolved() const { return rde_.state == osn::rde::kStateResolved; }
  bool NotResolved() const { return rde_.state == osn::rde::kStatePreCreated; }
  // The payload of the record held now. A re-read replaces the record: copy the payload to keep
  // the one read before.
  const T& Object() const { return rde_.entity; }
  const osn::rde::Entity<T>& Record() const { return rde_; }
  const entity::Type<T>& Type() const { return type_; }
  const osn::ClientPtr& GetClient() const { return client_; }
  void UpdateName(std::string name) { rde_.name = std::move(name); }
  void UpdateType(const entity::Type<T>& type) {
    type_ = type;
    rde_.entity_type = type.Identifier();
  }

  void RegisterPreUpdateHook(Hook hook) { pre_update_hooks_.push_back(std::move(hook)); }
  void RegisterPostUpdateHook(Hook hook) { post_update_hooks_.push_back(std::move(hook)); }
  void RegisterPreUpdateHooks(std::vector<Hook> hooks) {
    for (auto& h : hooks) pre_update_hooks_.push_back(std::move(h));
  }
  void RegisterPostUpdateHooks(std::vector<Hook> hooks) {
    for (auto& h : hooks) post_update_hooks_.push_back(std::move(h));
  }
  void UnregisterAllHooks() {
    pre_update_hooks_.clear();
    post_update_hooks_.clear();
  }

  // --- Server operations ---
  // Puts the payload into the record, runs the pre-update hooks, sends the record under its
  // entity tag, waits for the server's task and runs the post-update hooks.
  void Update(T payload) {
    detail::TraceEntity("Updating {} entity", SpecName(), {{"name", rde_.name}});
    rde_.entity = std::move(payload);
    RunHooks(pre_update_hooks_);
    auto task = osn::rde::UpdateEntity(*client_, rde_);
    // The server validates a changed entity again; a failed resolution is pending once more.
    if (rde_.state == osn::rde::kStateResolutionError) rde_.state = osn::rde::kStatePreCreated;
    if (task) detail::AwaitTaskSilently(*client_, *task);
    RunHooks(post_update_hooks_);
  }

  void UpdateIfChanged(T payload, bool changed) {
    if (changed) Update(std::move(payload));
  }

  // Update repeated by the retry policy until it succeeds; the entity tag is not refreshed
  // between attempts.
  void UpdateWithRetry(const T& payload, utils::Duration delay, utils::Duration limit) {
    retry::New().WithDelay(delay).WithLimit(limit).StartWithError([&] { Update(payload); });
  }

  // Applies `change` to the payload held now and updates; after a failed update the entity is
  // re-read and the next attempt applies the change to the fresh payload.
  void UpdateWithReload(const std::function<void(T&)>& change, utils::Duration delay,
                        utils::Duration limit) {
    retry::New().WithDelay(delay).WithLimit(limit).StartWithError([&] {
      T payload = rde_.entity;
      change(payload);
      try {
        Update(std::move(payload));
      } catch (...) {
        std::exception_ptr update_failure = std::current_exception();
        Reload();  // its failure becomes the attempt's
        std::rethrow_exception(update_failure);
      }
    });
  }

  // Re-reads the record and runs the post-update hooks; a failed read keeps the record.
  void Reload() {
    rde_ = osn::rde::GetEntity<T>(*client_, rde_.id);
    RunHooks(post_update_hooks_);
  }

  // True when the record can be read by its id, false on any failure.
  bool Exists() const {
    try {
      osn::rde::GetEntity<T>(*client_, rde_.id);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Deletes the entity (resolving a "PRE_CREATED" one first, whatever the outcome) and waits
  // for the server's task. The handle keeps its record.
  void Delete(bool invoke_hooks) {
    detail::TraceEntity("Deleting {} entity", SpecName(), {{"name", rde_.name}});
    if (rde_.state == osn::rde::kStatePreCreated) {
      try {
        EnsureResolved();
      } catch (...) {
        // The deletion goes on: an entity that cannot be resolved can still be removed.
      }
    }
    auto task = osn::rde::DeleteEntity(*client_, rde_.id, invoke_hooks);
    if (task) detail::AwaitTaskSilently(*client_, *task);
  }

  // Delete every 5 seconds for up to 180 seconds; the last failure is thrown.
  void DeleteWithRetry(bool invoke_hooks) {
    retry::New().WithDelay(kDeleteRetryDelay).WithLimit(kDeleteRetryLimit).StartWithError([&] {
      Delete(invoke_hooks);
    });
  }

  // Asks the server to resolve the entity; the record takes the state answered.
  void Resolve() {
    if (Resolved()) {
      throw errors::Newf("{} entity {} is already resolved", SpecName(), rde_.name);
    }
    osn::rde::EntityResolveResult result = osn::rde::ResolveEntity(*client_, rde_.id);
    rde_.state = result.state;
    if (result.state == osn::rde::kStateResolved) return;
    if (!result.message.empty()) throw errors::New(result.message);
    throw errors::Newf("failed to resolve entity {} of type {}", rde_.name, type_.Identifier());
  }

  void EnsureResolved() {
    if (NotResolved()) Resolve();
  }

  // Waits, with a progress tracker, until the entity has left "PRE_CREATED" and the predicate
  // holds; answers the payload read last. The handle's record is not replaced.
  T Await(const AwaitOptions<T>& options) {
    progress::Progress display;
    if (options.silent) display.SetOutput(nullptr);
    display.Track(
        NewProgressOperation<T>(client_, rde_.id,
                                ProgressOperationOptions<T>{options.message, options.limit,
                                                            options.delay, options.predicate}));
    auto [results, ok] = display.Run();
    if (results.empty()) throw errors::New("entity wait ended without a result");
    if (results.front().error) errors::Throw(results.front().error);
    return std::any_cast<osn::rde::Entity<T>>(results.front().value).entity;
  }

  // --- Behaviours ---
  // The URN of a behaviour of this entity's type version.
  std::string BehaviorIdentifier(const std::string& behavior) const {
    return osn::rde::GetInterfaceBehaviorIdentifier(behavior, type_.Vendor(), type_.Nss(),
                                                    type_.VersionText());
  }

  // Invokes the behaviour; answers its server task, or none. The outcome is not awaited.
  std::optional<osn::task::Task> InvokeBehavior(
      const std::string& behavior, const osn::rde::Arguments& arguments,
      const std::optional<osn::rde::Arguments>& manifest = std::nullopt) {
    detail::TraceEntity("Invoking {} entity function", SpecName(),
                        {{"name", rde_.name}, {"function", behavior}});
    return osn::rde::InvokeEntityBehavior(*client_, rde_.id, BehaviorIdentifier(behavior),
                                          arguments, manifest);
  }

  // Invokes and waits for the invocation's task behind an indeterminate tracker.
  void InvokeBehaviorAndWait(const std::string& behavior, const osn::rde::Arguments& arguments,
                             const std::optional<osn::rde::Arguments>& manifest = std::nullopt) {
    auto task = InvokeBehavior(behavior, arguments, manifest);
    if (task) detail::AwaitTaskUndetermined(*client_, *task);
  }

  // The entries of one invocation's log. An empty log gives an empty collection; a failed read
  // of an empty answer is thrown.
  BehaviourLogEntryCollection GetBehaviorInvocationJsonLogs(const std::string& behavior,
                                                            const std::string& invocation_id) {
    std::string text;
    std::exception_ptr failure;
    try {
      text = osn::rde::GetEntityBehaviorInvocationLogs(*client_, rde_.id,
                                                       BehaviorIdentifier(behavior), invocation_id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (text.empty()) {
      if (failure) std::rethrow_exception(failure);
      return {};
    }
    return ParseBehaviourLog(text);
  }

 private:
  const std::string& SpecName() const { return type_.SpecBase().GetName(); }

  void RunHooks(const std::vector<Hook>& hooks) {
    // A hook may register further hooks; those run from the next update on.
    std::vector<Hook> current = hooks;
    for (auto& hook : current) hook(*this);
  }

  osn::rde::Entity<T> rde_;
  entity::Type<T> type_;
  osn::ClientPtr client_;
  std::vector<Hook> pre_update_hooks_;
  std::vector<Hook> post_update_hooks_;
};

// --- TypeSpec ---

template <typename T>
Type<T> TypeSpec<T>::GetLocalType(osn::ClientPtr client) const {
  EnsureLocalType();
  return Type<T>(TypeIdentifier(GetNss(), GetVendor(), GetVersion()), false, GetLocalSchema(), this,
                 std::move(client));
}

template <typename T>
TypeList<T> TypeSpec<T>::GetRemoteTypes(osn::ClientPtr client) const {
  std::vector<Type<T>> types;
  for (auto& [server_type, version] : ListRemoteVersions(*client)) {
    types.emplace_back(TypeIdentifier(server_type.nss, server_type.vendor, std::move(version)),
                       true, std::make_shared<const json::Json>(std::move(server_type.schema)),
                       this, client);
  }
  return TypeList<T>(this, std::move(client), std::move(types));
}

// --- Type ---

template <typename T>
Entity<T> Type<T>::CreateEntity(const std::string& name, T payload) const {
  TraceWithName("Creating {} entity", name);
  EnsureRealized();
  osn::rde::Entity<T> record;
  record.name = name;
  record.entity_type = Identifier();
  record.entity = std::move(payload);
  osn::rde::CreateEntity(*GetClient(), record);
  // The creation task names the new entity (another entity of the same name may exist), and the
  // answer carries its tag: the record as sent is the server's, new and not yet resolved. Only a
  // type hiding members is read back, so that the handle holds what the server hands out.
  if (record.id.empty()) {
    throw errors::Newf("failed to create {} entity {}", SpecBase().GetName(), name);
  }
  if (HidesMembers() || record.GetEntityTag().empty()) return GetEntityById(record.id);
  record.state = osn::rde::kStatePreCreated;
  return Entity<T>(std::move(record), *this, GetClient());
}

template <typename T>
std::vector<Entity<T>> Type<T>::FindEntities(const std::string& filter) const {
  EnsureRealized();
  auto records = osn::rde::FindEntities<T>(*GetClient(), Vendor(), Nss(), VersionText(), filter);
  std::vector<Entity<T>> out;
  out.reserve(records.size());
  for (auto& r : records) out.emplace_back(std::move(r), *this, GetClient());
  return out;
}

template <typename T>
std::optional<Entity<T>> Type<T>::GetEntityByName(const std::string& name) const {
  // The filter treats "*" as a pattern: only an entity of exactly this name is the answer.
  for (auto& e : FindEntitiesByName(name)) {
    if (e.Name() == name) return std::move(e);
  }
  return std::nullopt;
}

template <typename T>
Entity<T> Type<T>::GetEntityById(const std::string& id) const {
  return Entity<T>(osn::rde::GetEntity<T>(*GetClient(), id), *this, GetClient());
}

// --- TypeList ---

template <typename T>
std::optional<Type<T>> TypeList<T>::GetLocalVersion() const {
  if (types_.empty()) return std::nullopt;
  spec_->EnsureLocalType();
  return FindByVersion(spec_->GetVersion());
}

template <typename T>
std::optional<Type<T>> TypeList<T>::GetLatestVersion() const {
  if (types_.empty()) return std::nullopt;
  return types_.front();
}

template <typename T>
std::optional<Type<T>> TypeList<T>::FindByVersion(
    const std::optional<semver::Version>& version) const {
  for (const auto& t : types_) {
    bool equal = t.Version().has_value() == version.has_value() &&
                 (!version.has_value() || t.Version()->Equal(*version));
    if (equal) return t;
  }
  return std::nullopt;
}

template <typename T>
std::optional<Type<T>> TypeList<T>::FindByIdentifier(const std::string& identifier) const {
  for (const auto& t : types_) {
    if (t.Identifier() == identifier) return t;
  }
  return std::nullopt;
}

template <typename T>
std::vector<Entity<T>> TypeList<T>::FindEntities(const std::string& filter) const {
  if (types_.empty()) return {};
  const Type<T>& first = types_.front();
  auto records =
      osn::rde::FindEntities<T>(*first.GetClient(), first.Vendor(), first.Nss(), "", filter);
  std::vector<Entity<T>> out;
  for (auto& r : records) {
    auto version = FindByIdentifier(r.entity_type);
    if (!version) {
      // A version made on the server after this list was read.
      logging::Debugf("Skipping entity {} of entity type {}, which is not in the list", r.name,
                      r.entity_type);
      continue;
    }
    out.emplace_back(std::move(r), std::move(*version), first.GetClient());
  }
  return out;
}

template <typename T>
std::optional<Entity<T>> TypeList<T>::FindEntityById(const std::string& id) const {
  auto found = FindEntities(TypeBase::IdFilter(id));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

template <typename T>
Entity<T> TypeList<T>::GetEntityById(const std::string& id) const {
  auto found = FindEntityById(id);
  if (!found) throw std::runtime_error("entity " + id + " does not exist");
  return std::move(*found);
}

template <typename T>
std::optional<Entity<T>> TypeList<T>::GetEntityByName(const std::string& name) const {
  // The filter treats "*" as a pattern: only an entity of exactly this name is the answer.
  for (auto& e : FindEntitiesByName(name)) {
    if (e.Name() == name) return std::move(e);
  }
  return std::nullopt;
}

}  // namespace zandrel::entity
