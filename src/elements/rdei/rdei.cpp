/*
 * Manages an entity instance of a given type through creation, upgrade, rollback and removal,
 * acting as the entity's owner when the spec names one. Every operation but CommitUpgrade, which
 * does nothing, first fills an OwnerClient, whose destructor closes the owner's session on the way
 * out. Create and Upgrade then load the type, look the entity up by name and may hand over to
 * Realize, which creates it or takes it over, resolves it and grants the access role. The
 * transaction entry and resource record written there tell later calls which entity is the
 * element's; Remove goes by the records, not by the name.
 */
#include "elements/rdei/rdei.hpp"

#include <algorithm>
#include <memory>

#include "elements/element/context.hpp"
#include "errors/errors.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/filter.hpp"
#include "osn/rde/types.hpp"
#include "osn/role/role.hpp"
#include "osn/task/task.hpp"
#include "osn/user/user.hpp"

namespace zandrel::elements::rdei {
namespace {

using Entity = osn::rde::Entity<json::Json>;

// Bare reasons: the code that throws them adds the owner's label through errors::Wrapf.
constexpr const char* kUserDoesNotExist = "user does not exist";
constexpr const char* kUserIsDisabled = "user is disabled";

// The owner problems that the operations tell apart.
enum class OwnerProblem { kNone, kMissing, kDisabled };

// The client the entity is handled with; the owner's session it opened is closed when the
// operation ends, whatever the outcome.
class OwnerClient {
 public:
  OwnerClient() = default;
  // A copy would share owned_ and close the same session twice.
  OwnerClient(const OwnerClient&) = delete;
  OwnerClient& operator=(const OwnerClient&) = delete;
  ~OwnerClient() {
    // Unset when the element's own client is in use; that session is not ours to close.
    if (!owned_) return;
    try {
      owned_->CloseMySession();
    } catch (const std::exception&) {
      // The session ends with its token's lifetime anyway.
    }
  }
  osn::Client& Get() { return *client_; }

  // Either ctx.client or, after the owner's login, the same client as owned_. GetOwnerClient sets
  // it and must therefore run before Get.
  osn::ClientPtr client_;
  osn::ClientPtr owned_;
  OwnerProblem problem = OwnerProblem::kNone;
  std::string label;  // "<username as written>@<organization>"
};

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for non-ASCII bytes.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Creation, lookup and the key of the transaction entry must agree on the name, so they all take
// it from here.
std::string EntityName(const element::Context& ctx, const SpecDefinedEntityInstance& spec) {
  return spec.name.empty() ? ctx.element_name : spec.name;
}

std::string TypeId(const SpecDefinedEntityInstance& spec) {
  return osn::rde::GetTypeIdentifier(spec.vendor, spec.nss, spec.version);
}

// Opens the owner's client into `out`. The user problems are left in `out.problem` for the
// caller to report as its operation needs.
void GetOwnerClient(element::Context& ctx, const SpecDefinedEntityInstance& spec,
                    OwnerClient& out) {
  // Set before the early returns, so Get also works when the spec has no owner.
  out.client_ = ctx.client;
  if (!spec.owner) return;
  const OwnerInfo& owner = *spec.owner;
  std::string org_id, org_login, org_label;
  // System scope needs no ctx.organization and leaves org_id unset. Any other owner is looked up
  // in the context's organization, so without one the operation stops here.
  if (owner.system_scope) {
    org_login = "system";
    org_label = "System";
  } else {
    if (!ctx.organization) throw errors::New("solutions landing zone is required");
    org_id = ctx.organization->id;
    org_login = ctx.organization->name;
    org_label = ctx.organization->name;
  }
  // The label keeps the spelling of the spec, while lookup and login use lower case: "Admin" in
  // organization "Acme" is reported as "Admin@Acme" but logs in as "admin".
  out.label = owner.username + "@" + org_label;
  std::string name = Lower(owner.username);
  std::optional<osn::user::User> user = osn::user::FindByName(*ctx.client, name, org_id);
  if (!user) {
    out.problem = OwnerProblem::kMissing;
    return;
  }
  // Checked before the login, so a disabled owner is reported as a problem and no session is
  // attempted.
  if (!user->enabled) {
    out.problem = OwnerProblem::kDisabled;
    return;
  }
  out.owned_ = ctx.client->WithCredentials(name, owner.password, org_login);
  out.client_ = out.owned_;
}

// The owner client for Create, Upgrade and RollbackUpgrade: both user problems fail, named
// after the owner.
void RequireOwnerClient(element::Context& ctx, const SpecDefinedEntityInstance& spec,
                        OwnerClient& out) {
  GetOwnerClient(ctx, spec, out);
  if (out.problem == OwnerProblem::kNone) return;
  errors::ZandrelError inner =
      errors::New(out.problem == OwnerProblem::kMissing ? kUserDoesNotExist : kUserIsDisabled);
  throw errors::Wrapf(inner, "{}", out.label);
}

// A null value counts as no entry. Create and RollbackUpgrade take an entry as the sign that this
// activity set out to create the entity of that name.
bool HasEntry(const element::Context& ctx, const std::string& name) {
  std::optional<json::Json> value = ctx.Transaction().GetValue(name);
  return value.has_value() && !value->is_null();
}

// With `wrap` the error names the type, as Create and RollbackUpgrade ask; Upgrade passes false
// and the original exception goes on unchanged.
osn::rde::AnyEntityType LoadType(element::Context& ctx, const std::string& type_id, bool wrap) {
  try {
    return osn::rde::GetType(*ctx.client, type_id);
  } catch (const std::exception& e) {
    if (!wrap) throw;
    throw errors::Wrapf(e, "error loading entity type {}", type_id);
  }
}

// The entity of that exact name among those the server finds for the type.
std::optional<Entity> FindByName(element::Context& ctx, const osn::rde::AnyEntityType& type,
                                 const std::string& name) {
  for (auto& entity :
       osn::rde::FindEntities<json::Json>(*ctx.client, type.vendor, type.nss, type.version,
                                          "name==" + osn::rde::EscapeFilterValue(name))) {
    // Compared again on this side, so a near match is skipped: for "web", a returned "Web" does
    // not count. Of several equal names the first wins.
    if (entity.name == name) return std::move(entity);
  }
  return std::nullopt;
}

// An exception that is not a StatusError gives a null pointer and so false, which makes Remove
// rethrow it.
bool IsNotFound(const std::exception& e) {
  const auto* status = dynamic_cast<const errors::StatusError*>(&e);
  return status != nullptr && status->StatusCode() == 404;
}

void DoDeleteEntity(element::Context& ctx, osn::Client& client, const std::string& entity_id,
                    bool invoke_hooks) {
  std::optional<osn::task::Task> task = osn::rde::DeleteEntity(client, entity_id, invoke_hooks);
  // No task, or one with an empty id, means there is nothing to wait for.
  if (task && !task->id.empty()) {
    osn::task::AwaitOptions options;
    options.undetermined = true;
    options.message = "Deleting entity";
    options.silent = !invoke_hooks;
    osn::task::Await(client, task->id, "", options);
  }
  (void)ctx;
}

// Calls go through `client`, so with an owner in the spec the deletion runs in the owner's
// session. RollbackUpgrade passes the type it has loaded; Remove passes none, and it is read here.
void DeleteEntity(element::Context& ctx, osn::Client& client, const Entity& entity,
                  const std::optional<osn::rde::AnyEntityType>& type) {
  ctx.logger.WithFields({{"name", entity.name}, {"typeId", entity.entity_type}})
      .Debug("Deleting defined entity instance");
  osn::rde::AnyEntityType read;
  const osn::rde::AnyEntityType& the_type =
      type ? *type : (read = osn::rde::GetType(client, entity.entity_type));
  if (entity.state == osn::rde::kStatePreCreated) {
    try {
      osn::rde::ResolveEntity(client, entity.id);
    } catch (const std::exception&) {
      // A failed resolve does not stop the deletion.
    }
  }
  // Success returns before the plain deletion below; an exception, from the request or from the
  // wait, falls through to it.
  if (the_type.hooks && the_type.hooks->count("PreDelete") > 0) {
    try {
      DoDeleteEntity(ctx, client, entity.id, true);
      return;
    } catch (const std::exception& e) {
      ctx.logger.WithFields({{"entityId", entity.id}})
          .Warnf("Deleting with hooks failed, deleting without: {}", e.what());
    }
  }
  DoDeleteEntity(ctx, client, entity.id, false);
}

// Creation steps from the entity's creation on (none found) or from its resolution (taken over).
void Realize(element::Context& ctx, const SpecDefinedEntityInstance& spec, OwnerClient& owner,
             const osn::rde::AnyEntityType& type, std::optional<Entity> found) {
  std::string name = EntityName(ctx, spec);
  std::string type_id = TypeId(spec);
  Entity entity;
  // An entity taken over keeps its content, since spec.entity is not applied to it; only
  // resolution and the role grant remain.
  if (found) {
    entity = std::move(*found);
    // Recorded here too: the earlier attempt may have ended before it recorded the entity.
    ctx.AddResource(entity.id, entity.name, false);
  } else {
    // Null content becomes an empty object, because HasEntry would read a null entry as none.
    json::Json content = spec.entity.is_null() ? json::Json::object() : spec.entity;
    // Written before the server call, so that after a failure further on HasEntry can still tie
    // the entity to this activity, and a repeated Create takes it over instead of refusing it.
    ctx.Transaction().SetData(json::Json{{name, content}});
    entity.name = name;
    entity.entity_type = type_id;
    entity.owner = osn::rde::EntityOwner{};
    entity.org = osn::rde::EntityOrg{};
    entity.entity = content;
    osn::task::Task created = osn::rde::CreateEntity(owner.Get(), entity);
    // Recorded before the wait, the resolution and the grant, so that a failure in any of them
    // still leaves Remove a record to work from.
    ctx.AddResource(entity.id, name, false);
    // Assumed, not read back; only the hook branch below replaces it with the server's state.
    entity.state = osn::rde::kStatePreCreated;
    if (!created.id.empty() && type.hooks && type.hooks->count("PostCreate") > 0) {
      osn::task::AwaitOptions options;
      options.undetermined = true;
      options.message = "Creating entity";
      osn::task::Await(*ctx.client, created.id, "", options);
      // Read again once the task is over, so the check below goes by the current state and skips
      // the resolution if the entity is already resolved.
      entity = osn::rde::GetEntity<json::Json>(owner.Get(), entity.id);
    }
  }
  if (entity.state != osn::rde::kStateResolved) {
    osn::rde::EntityResolveResult result = osn::rde::ResolveEntity(owner.Get(), entity.id);
    // The call can return normally and still report another state; that becomes an error here,
    // before any access is granted.
    if (result.state != osn::rde::kStateResolved) {
      throw errors::Newf("entity instance is invalid: {}", result.message);
    }
  }
  if (spec.access_control_role.empty()) return;
  ctx.logger
      .WithFields(
          {{"name", ctx.element_name}, {"typeId", type_id}, {"role", spec.access_control_role}})
      .Debug("Granting access to defined entity instance");
  std::optional<osn::role::Role> role =
      osn::role::FindGlobalByName(*ctx.client, spec.access_control_role);
  // By now the entity exists and is recorded, so an unknown role name fails the operation but
  // leaves the entity in place.
  if (!role) throw errors::Newf("unable to find global role '{}'", spec.access_control_role);
  // Posted only when missing: a resumed run must not be refused a second, identical grant.
  for (const auto& control : osn::rde::GetEntityAccessControls(owner.Get(), entity.id)) {
    // Both parts must match: a grant to the same role at another access level does not count, and
    // full control is then added beside it.
    if (control.member_id == role->reference.id &&
        control.access_level_id == osn::rde::kFullControlAccessLevel) {
      return;
    }
  }
  osn::rde::CreateEntityAccessControl(
      owner.Get(), entity.id,
      osn::rde::EntityAccessControl{"MembershipAccessControlGrant",
                                    osn::rde::kFullControlAccessLevel, role->reference.id});
}

}  // namespace

// The owner is checked first, so a missing or disabled one fails before anything is created or
// recorded.
void Create(element::Context& ctx, SpecDefinedEntityInstance& spec) {
  OwnerClient owner;
  RequireOwnerClient(ctx, spec, owner);
  std::string type_id = TypeId(spec);
  ctx.logger.WithFields({{"name", ctx.element_name}, {"typeId", type_id}})
      .Debug("Creating defined entity instance");
  osn::rde::AnyEntityType type = LoadType(ctx, type_id, true);
  std::string name = EntityName(ctx, spec);
  std::optional<Entity> found = FindByName(ctx, type, name);
  // The element's own: this activity's entry names it, or the instance records it for the
  // element (a run whose log entry was already cleared).
  if (found && !HasEntry(ctx, name) && !ctx.IsOwnResource(found->id)) {
    throw errors::Newf("entity instance {} already exist", name);
  }
  Realize(ctx, spec, owner, type, std::move(found));
}

void Upgrade(element::Context& ctx, SpecDefinedEntityInstance& spec) {
  OwnerClient owner;
  RequireOwnerClient(ctx, spec, owner);
  std::string type_id = TypeId(spec);
  ctx.logger.WithFields({{"name", ctx.element_name}, {"typeId", type_id}})
      .Debug("Creating defined entity instance");
  osn::rde::AnyEntityType type = LoadType(ctx, type_id, false);
  // An existing entity is left untouched: its content, state and role grant are not looked at, and
  // no transaction entry is written for it.
  if (FindByName(ctx, type, EntityName(ctx, spec))) return;
  Realize(ctx, spec, owner, type, std::nullopt);
}

// Upgrade either adds an entity or changes nothing, so no replaced object is waiting to be
// removed.
void CommitUpgrade(element::Context&, SpecDefinedEntityInstance&) {}

void RollbackUpgrade(element::Context& ctx, SpecDefinedEntityInstance& spec) {
  OwnerClient owner;
  RequireOwnerClient(ctx, spec, owner);
  std::string name = EntityName(ctx, spec);
  // Upgrade writes no entry when the entity was already there, so this keeps rollback from
  // deleting an entity that Upgrade merely found.
  if (!HasEntry(ctx, name)) return;
  osn::rde::AnyEntityType type = LoadType(ctx, TypeId(spec), true);
  std::optional<Entity> found = FindByName(ctx, type, name);
  // The entry precedes the creation, so it can exist without an entity if the creation failed.
  if (!found) return;
  DeleteEntity(ctx, owner.Get(), *found, type);
  ctx.RemoveResource(found->id);
}

void Remove(element::Context& ctx, SpecDefinedEntityInstance& spec) {
  OwnerClient owner;
  GetOwnerClient(ctx, spec, owner);
  // A missing owner ends the removal with all records dropped and no delete request sent. A
  // disabled owner is an error instead, and the records stay.
  if (owner.problem == OwnerProblem::kMissing) {
    ctx.RemoveAllResource();
    return;
  }
  if (owner.problem == OwnerProblem::kDisabled) {
    throw errors::Wrapf(errors::New(kUserIsDisabled), "{}", owner.label);
  }
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::string ref = (*it)->ref;
    std::optional<Entity> entity;
    try {
      entity = osn::rde::GetEntity<json::Json>(owner.Get(), ref);
    } catch (const std::exception& e) {
      // Only a missing entity is gone; any other failure keeps the record for a later run.
      if (!IsNotFound(e)) throw;
    }
    // Empty here means the server answered 404, so only the record is left to drop.
    if (entity) DeleteEntity(ctx, owner.Get(), *entity, std::nullopt);
    // Dropped one at a time, so a run that fails midway leaves only the records not yet dealt
    // with.
    ctx.RemoveResource(ref);
  }
}

}  // namespace zandrel::elements::rdei
