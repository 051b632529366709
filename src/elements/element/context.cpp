/*
 * Builds the context one element operation works with and maintains the instance's resource
 * records through it. A scope's shared fields are copied into each new context, then the element,
 * owner, logger and transaction view are added. Record look-ups and edits go through the resource
 * store, and an edit that changed something ends in a save of the whole instance record through
 * the shared entity handle. Without a store the resource calls throw a logic error.
 */
#include "elements/element/context.hpp"

#include <stdexcept>

#include "errors/errors.hpp"

namespace zandrel::elements::element {

namespace {
instance::ResourceStore& Store(const Context& ctx) {
  if (!ctx.resources) throw std::logic_error("element context has no resource store");
  return *ctx.resources;
}
}  // namespace

Context Scope::For(const solution::Element& element, instance::saga::LogPtr log) const {
  Context ctx;
  static_cast<Shared&>(ctx) = *this;
  // An element of the shared manifest is referred to, any other (a test's, a dropped element of
  // an older version) is copied.
  const solution::Element* listed = nullptr;
  if (manifest) {
    for (const auto& e : manifest->elements) {
      // Matched by address, not by name: an equal copy of a listed element does not count as
      // listed.
      if (&e == &element) listed = &e;
    }
  }
  // The first form shares ownership of the whole manifest while pointing at one element, so the
  // element stays valid as long as the context holds it.
  ctx.element = listed != nullptr ? std::shared_ptr<const solution::Element>(manifest, listed)
                                  : std::make_shared<const solution::Element>(element);
  ctx.element_name = element.name;
  if (instance && instance->requests.Last() != nullptr) {
    ctx.owner = instance->requests.Last()->started_by;
  }
  ctx.logger = logging::Get().WithFields({{"element", element.name}});
  // The store goes into the new context only, as the scope is const; each such call builds another
  // store over the same record.
  if (!ctx.resources && instance) ctx.resources = instance::NewResourceStore(instance, siblings);
  if (log) ctx.transaction_log = NewTransactionLog(std::move(log));
  return ctx;
}

TransactionLog& Context::Transaction() const {
  if (transaction_log) return *transaction_log;
  // The empty view holds no state (it reads nothing and writes nothing), so one serves all.
  static TransactionLog empty;
  return empty;
}

Context Context::WithPropertyPrefix(const std::string& prefix) const {
  Context copy = *this;  // shared pointers: the record, store, view and handle stay shared
  if (properties) copy.properties = properties->WithPrefix(prefix);
  return copy;
}

bool Context::HasResource(const std::string& ref) const {
  return Store(*this).Find(ref) != nullptr;
}

bool Context::IsResourceReferencedBySiblings(const std::string& ref) const {
  return FindResourceReferencedBySiblings(ref) != nullptr;
}

instance::ResourcePtr Context::FindResourceReferencedBySiblings(const std::string& ref) const {
  return Store(*this).FindInSiblings(ref);
}

std::vector<instance::ResourcePtr> Context::GetResources() const {
  return Store(*this).FindByElement(element_name);
}

bool Context::IsOwnResource(const std::string& ref) const {
  for (const auto& r : GetResources()) {
    if (r && r->ref == ref) return true;
  }
  return false;
}

instance::ResourcePtr Context::FirstResource() const {
  std::vector<instance::ResourcePtr> own = GetResources();
  return own.empty() ? nullptr : own.front();
}

bool Context::AddNewResource(const std::string& ref, const std::string& name) {
  return AddResource(ref, name, false);
}

bool Context::AddExistingResource(const std::string& ref, const std::string& name) {
  instance::ResourcePtr sibling = FindResourceReferencedBySiblings(ref);
  return AddResource(ref, name, sibling ? sibling->external : true);
}

bool Context::AddResource(const std::string& ref, const std::string& name, bool external) {
  instance::ResourceStore& store = Store(*this);
  // The search covers the whole instance, so the record found may belong to another element; its
  // name and flag are updated while its owner and creator stay.
  if (instance::ResourcePtr found = store.Find(ref)) {
    bool changed = false;
    if (found->name != name) {
      found->name = name;
      changed = true;
    }
    if (found->external != external) {
      found->external = external;
      changed = true;
    }
    if (!changed) return false;
  } else {
    std::string creator = owner;
    // The creator stays empty when there is neither an owner nor a client with a session.
    if (creator.empty() && client) {
      if (auto session = client->CurrentSession()) creator = session->User().name;
    }
    store.Add(ref, name, element_name, creator, external);
  }
  // Comes after the edit because the save takes the record as it stands in memory.
  SaveInstance();
  return true;
}

bool Context::RemoveResource(const std::string& ref) {
  bool removed = Store(*this).RemoveByElement(element_name, ref);
  if (removed) SaveInstance();
  return removed;
}

int Context::RemoveAllResource() {
  int removed = Store(*this).RemoveAllByElement(element_name);
  if (removed > 0) SaveInstance();
  return removed;
}

void Context::SaveInstance() const {
  // Without an entity, edits live only in the in-memory record and no save is attempted.
  if (!entity_instance) return;
  if (!instance) throw std::logic_error("element context has an instance entity but no record");
  entity_instance->Update(*instance);
}

}  // namespace zandrel::elements::element
