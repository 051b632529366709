// What the network-policy and service kinds share: each asks the network manager of a
// landing-zone data centre for configuration through one defined entity of the manager's type,
// named after the add-on version, the instance and the element. The kinds differ only in their
// table row and payload.
#pragma once

#include <functional>
#include <string>

#include "elements/element/context.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::network {

// One kind's row.
struct Kind {
  const char* nss;            // entity namespace of vendor "quorix"
  const char* already_exist;  // format with the entity name
  const char* create_text;    // tracker label of the creation task
  const char* remove_text;    // debug text of a removal
};

// "<vendor>.<name>-<version>-<instance>-<element>".
std::string EntityName(const element::Context& ctx);
// "urn:tarvex:type:quorix:<nss>:<version>", the version of the landing zone entity's type.
std::string EntityType(const element::Context& ctx, const Kind& kind);

// Creates the element's entity for the data centre `vdc`; `payload` is the kind's payload, given
// the data centre's network manager id. A re-run of the same transaction adopts its entity.
void Create(element::Context& ctx, const Kind& kind, const std::string& vdc,
            const std::function<json::Json(const std::string& manager_id)>& payload);
// Deletes the entities of the element's records, newest first, and drops the records.
void Remove(element::Context& ctx, const Kind& kind);
// Fails with "not implemented".
void Upgrade(element::Context& ctx);
// Nothing to undo: the upgrade changes nothing before it fails.
void RollbackUpgrade(element::Context& ctx);
void CommitUpgrade(element::Context& ctx);

// The three as handlers of a kind's table row, whatever its spec record.
template <typename S>
void UpgradeHandler(element::Context& ctx, S&) {
  Upgrade(ctx);
}
template <typename S>
void CommitUpgradeHandler(element::Context& ctx, S&) {
  CommitUpgrade(ctx);
}
template <typename S>
void RollbackUpgradeHandler(element::Context& ctx, S&) {
  RollbackUpgrade(ctx);
}

}  // namespace zandrel::elements::network
