/*
 * Creates and removes the single defined entity through which an element asks a network manager
 * for configuration; the kinds differ only in their `Kind` row and payload. Creation notes the
 * payload in the transaction, sends the entity, records it on the instance and only then waits for
 * the task. That note and the resource records let a repeated creation tell its own entity from a
 * stranger's, so the order of these steps matters. Removal works from the records alone and drops
 * each one once its entity is gone.
 */
#include "elements/network/network.hpp"

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/filter.hpp"
#include "osn/task/task.hpp"

namespace zandrel::elements::network {
namespace {

constexpr const char* kVendor = "quorix";

bool IsNotFound(const std::exception& e) { return errors::StatusCodeOf(e) == 404; }

void AwaitTask(element::Context& ctx, const osn::task::Task& task, const std::string& message,
               bool silent) {
  osn::task::AwaitOptions options;
  options.undetermined = true;
  options.silent = silent;
  options.message = message;
  task.Await(*ctx.client, "", &options);
}

std::string TypeVersion(const element::Context& ctx) {
  if (!ctx.organization_entity_instance) throw errors::New("solutions landing zone is required");
  return ctx.organization_entity_instance->Type().VersionText();
}

}  // namespace

std::string EntityName(const element::Context& ctx) {
  return fmt::format("{}-{}-{}", ctx.manifest->Identifier(), ctx.instance->name, ctx.element_name);
}

std::string EntityType(const element::Context& ctx, const Kind& kind) {
  return fmt::format("urn:tarvex:type:{}:{}:{}", kVendor, kind.nss, TypeVersion(ctx));
}

void Create(element::Context& ctx, const Kind& kind, const std::string& vdc,
            const std::function<json::Json(const std::string& manager_id)>& payload) {
  if (!ctx.organization) throw errors::Newf("VDC '{}' does not exist", vdc);
  const solution::org::DataCenter& dc = ctx.organization->GetDataCenter(vdc);
  if (dc.network_manager_id.empty()) {
    throw errors::Newf("VDC '{}' does not have a network manager", vdc);
  }
  const std::string name = EntityName(ctx);
  const std::string version = TypeVersion(ctx);

  // Only an entity of exactly this name counts: the filter is matched by the server.
  auto found = osn::rde::FindEntities<json::Json>(*ctx.client, kVendor, kind.nss, version,
                                                  "name==" + osn::rde::EscapeFilterValue(name));
  for (const auto& entity : found) {
    if (entity.name != name) continue;
    // Either proof of ownership is enough: this transaction noted the name before creating, or the
    // instance already records the id. Without one, the entity belongs to someone else and must
    // not be adopted.
    if (!ctx.Transaction().GetValue(name) && !ctx.IsOwnResource(entity.id)) {
      throw errors::New(fmt::format(fmt::runtime(kind.already_exist), name));
    }
    // An earlier attempt may have ended between the creation and the record.
    ctx.AddResource(entity.id, entity.name, false);
    return;
  }

  json::Json body = payload(dc.network_manager_id);
  // Written before the request, so that a run cut short after the creation still finds the name
  // here and adopts the entity.
  ctx.Transaction().SetData(json::Json{{name, body}});

  osn::rde::Entity<json::Json> entity;
  entity.name = name;
  entity.entity_type = EntityType(ctx, kind);
  entity.owner = osn::rde::EntityOwner{};
  entity.org = osn::rde::EntityOrg{};
  entity.entity = std::move(body);
  osn::task::Task task = osn::rde::CreateEntity(*ctx.client, entity);
  // `CreateEntity` has filled in the id. Recording it before the wait keeps the entity removable
  // even if its task fails.
  ctx.AddResource(entity.id, entity.name, false);
  AwaitTask(ctx, task, kind.create_text, false);
}

void Remove(element::Context& ctx, const Kind& kind) {
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // A copy, because the record it comes from is dropped further down while the name is still
    // needed.
    const std::string ref = (*it)->ref;
    osn::rde::Entity<json::Json> entity;
    try {
      entity = osn::rde::GetEntity<json::Json>(*ctx.client, ref);
    } catch (const std::exception& e) {
      // Only an entity the server no longer has lets the record go; any other failure keeps
      // it, or the entity would be left behind unrecorded.
      if (!IsNotFound(e)) throw;
      ctx.RemoveResource(ref);
      continue;
    }
    ctx.logger.WithFields({{"name", entity.name}, {"typeId", entity.entity_type}})
        .Debug(kind.remove_text);
    if (entity.state == osn::rde::kStatePreCreated) {
      try {
        osn::rde::ResolveEntity(*ctx.client, entity.id);
      } catch (const std::exception&) {
        // The deletion below tells whether the entity can go.
      }
    }
    try {
      // The first try deletes with hooks, the second without them. If the second one throws too,
      // the record below is kept and the removal can be run again.
      if (auto task = osn::rde::DeleteEntity(*ctx.client, entity.id, true)) {
        AwaitTask(ctx, *task, "Deleting entity", false);
      }
    } catch (const std::exception&) {
      if (auto task = osn::rde::DeleteEntity(*ctx.client, entity.id, false)) {
        AwaitTask(ctx, *task, "Deleting entity", true);
      }
    }
    ctx.RemoveResource(ref);
  }
}

void Upgrade(element::Context&) { throw errors::New("not implemented"); }

void RollbackUpgrade(element::Context&) {}

void CommitUpgrade(element::Context&) {}

}  // namespace zandrel::elements::network
