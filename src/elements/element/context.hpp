// What one element operation works with: the element, the server client, the instance record and
// its entity, the property bag, the resource records, the manifest, the landing zone, the runtime
// record and the transaction data, plus the operations that record the server objects an element
// creates or adopts.
//
// Every element context is made by one builder, Scope::For: an instance operation (the engine,
// the agent road, the tests' fixtures) holds one Scope with what all its element operations
// share, and asks it for the context of an element and that element's own log entry. The
// context shares (never copies) the instance record, the resource store, the manifest and the
// operation's one instance entity handle: a second handle would fall behind on the entity tag,
// and its next save would be refused.
//
// Type::Run hands a kind's handler a copy of that context whose property bag carries the
// element's prefix; the copy shares everything else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elements/element/transaction_log.hpp"
#include "entity/entity.hpp"
#include "instance/instance.hpp"
#include "instance/property_bag.hpp"
#include "instance/resource_store.hpp"
#include "logging/logging.hpp"
#include "osn/client.hpp"
#include "solution/manifest.hpp"
#include "solution/org/org.hpp"

namespace zandrel::elements::element {

using InstanceEntity = entity::Entity<instance::Instance>;
using InstanceEntityPtr = std::shared_ptr<InstanceEntity>;
using OrganizationEntity = entity::Entity<solution::org::Organization>;
using OrganizationEntityPtr = std::shared_ptr<OrganizationEntity>;

// What every element operation of one instance operation shares: the fields an element context
// has in common with the Scope that builds it. The numbers are the context's field numbers.
struct Shared {
  // 1. The server client of the operation.
  osn::ClientPtr client;
  // 6. The record of the instance operated on (shared with the engine and every copy).
  std::shared_ptr<instance::Instance> instance;
  // 7. The operation's one entity handle of that record; null when the record has no entity.
  // When present, every change of the resource records is saved through it at once.
  InstanceEntityPtr entity_instance;
  // 8. The other instances of the same add-on.
  std::vector<InstanceEntity> siblings;
  // 9. The instance's property bag: without prefix for the caller, with the element's prefix in
  // the copy a handler receives.
  instance::PropertyBagPtr properties;
  // 10. The instance's resource records, with look-ups into the siblings' records.
  std::shared_ptr<instance::ResourceStore> resources;
  // 11. The manifest that lists the element.
  std::shared_ptr<const solution::Manifest> manifest;
  // 12. The solutions organization (landing zone); none when the server has none.
  std::optional<solution::org::Organization> organization;
  // 13. The landing zone's entity; null without one.
  OrganizationEntityPtr organization_entity_instance;
  // 14. The instance's runtime record; none when the record has none.
  std::optional<instance::Runtime> runtime;
};

struct Context : Shared {
  // 2. The element operated on, and its name in the manifest.
  std::shared_ptr<const solution::Element> element;
  std::string element_name;
  // 3. The element's folder in the add-on package; set by Type::Run for kinds with
  // deliverables, empty otherwise.
  std::string artifact_directory;
  // 4. The user on whose behalf the operation runs; empty means the session's user.
  std::string owner;
  // 5. Carries the field "element" with the element name.
  logging::Logger logger = logging::Get();
  // 15. The current transaction-log entry's data; null outside a transaction. Read it through
  // Transaction(), which treats a missing view as an empty one.
  TransactionLogPtr transaction_log;

  // The transaction view, or an empty one (reads nothing, skips writes) when there is none.
  TransactionLog& Transaction() const;

  // The copy a handler receives: the same context with the property bag viewed under
  // `prefix`. Everything else is shared.
  Context WithPropertyPrefix(const std::string& prefix) const;

  // --- Resource records (over `resources`) ---
  // A record with this ref exists for the instance.
  bool HasResource(const std::string& ref) const;
  // A sibling instance holds a record with this ref.
  bool IsResourceReferencedBySiblings(const std::string& ref) const;
  // The sibling's record, or null.
  instance::ResourcePtr FindResourceReferencedBySiblings(const std::string& ref) const;
  // The records owned by this element, in store order.
  std::vector<instance::ResourcePtr> GetResources() const;
  // This element's records hold `ref`: the object is the instance's own (see the ownership
  // rule in type.hpp).
  bool IsOwnResource(const std::string& ref) const;
  // The first of GetResources(), or null.
  instance::ResourcePtr FirstResource() const;
  // AddResource(ref, name, false).
  bool AddNewResource(const std::string& ref, const std::string& name);
  // AddResource with the external flag of a sibling's record of the same ref, or true when no
  // sibling holds it.
  bool AddExistingResource(const std::string& ref, const std::string& name);
  // Records (or updates the name and external flag of) the instance's record of `ref` and, when
  // something changed and the instance has an entity, saves it at once. Answers whether
  // something changed; a failed save is thrown.
  bool AddResource(const std::string& ref, const std::string& name, bool external);
  // Drops this element's newest record of `ref`; saves when one was dropped. Answers whether
  // one was dropped; a failed save is thrown.
  bool RemoveResource(const std::string& ref);
  // Drops every record of this element; saves when any was dropped. Answers how many; a failed
  // save is thrown.
  int RemoveAllResource();

 private:
  void SaveInstance() const;
};

// What every element operation of one instance operation shares, and the one builder of their
// contexts.
struct Scope : Shared {
  // In a scope, a null `resources` means a store over the record and the siblings' records, and
  // `manifest` is the operation's one manifest, shared by every element context.

  // The context of an operation on `element`: its owner is the user who started the instance's
  // last request (the session's user without one), and its transaction data is `log`'s (none
  // when null).
  Context For(const solution::Element& element, instance::saga::LogPtr log = nullptr) const;
};

}  // namespace zandrel::elements::element
