// Element kinds and their registry.
//
// A kind is a spec record (a type bound with the JSON layer through JsonFields) and a handler
// per operation:
//
//   struct SpecRole {
//     std::string name;
//     std::vector<std::string> rights;
//     std::optional<Publish> publish;   // a "publish" or "scope" field makes the kind scoped
//     static constexpr auto JsonFields() { ... }
//   };
//
//   void Register(const element::TypeRegistration& registration) {
//     element::Handlers<SpecRole> h;
//     h.create = [](element::Context& ctx, SpecRole& spec) { ... };
//     h.remove = ...;                    // every handler the kind has
//     registration.Register<SpecRole>(std::move(h));
//   }
//
// Every element operation runs the same dispatch: the element is found again in the manifest by
// the context's ElementName, a kind with deliverables gets its folder, the spec is resolved
// through the property templates with the caller's (unprefixed) property bag, and the handler
// runs on a copy of the context whose property bag carries "<element>." as prefix.
//
// Ownership rule of every kind's Create: look the server object up by name first. A found
// object is the element's own, and is adopted (recorded, outputs written) instead of created,
// when the transaction data holds the element's snapshot key (this transaction created it in an
// earlier attempt) or the instance's resource records hold it for this element
// (Context::IsOwnResource: a run killed after its log entry was popped, or between recording and
// logging). Otherwise the kind fails with its "already exist" message (the defined-entity and UI
// plugin kinds take it over as external instead). A new object's snapshot is written to the
// transaction data before the object is created, and the object is recorded right after.
//
// The registry is filled once at start-up (elements::RegisterAll) and only read afterwards.
#pragma once

#include <any>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "elements/element/context.hpp"
#include "json/binding.hpp"
#include "solution/manifest.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::elements {

// An element kind, as the instance engine sees it. The seven element operations run the
// dispatch described above; the descriptors answer from the registration.
class Type {
 public:
  virtual ~Type() = default;

  virtual void Clean(element::Context& ctx, const solution::Element& element) const = 0;
  virtual void CommitUpgrade(element::Context& ctx, const solution::Element& element) const = 0;
  virtual void Create(element::Context& ctx, const solution::Element& element) const = 0;
  // The display name, or the manifest type when the display name is empty.
  virtual std::string FriendlyName() const = 0;
  virtual bool HasDeliverables() const = 0;
  // The kind's spec record has a publication section ("publish" or "scope").
  virtual bool HasScope() const = 0;
  virtual bool IsMutable() const = 0;
  // The manifest type.
  virtual std::string Name() const = 0;
  // A new, empty spec record of the kind (std::any holding the record type).
  virtual std::any NewSpec() const = 0;
  virtual void PublishToTenants(element::Context& ctx, const solution::Element& element) const = 0;
  virtual void Remove(element::Context& ctx, const solution::Element& element) const = 0;
  virtual bool RequiresSLZ() const = 0;
  virtual void RollbackUpgrade(element::Context& ctx, const solution::Element& element) const = 0;
  virtual void Upgrade(element::Context& ctx, const solution::Element& element) const = 0;
};

using TypePtr = std::shared_ptr<const Type>;

}  // namespace zandrel::elements

namespace zandrel::elements::element {

// The element operations, in the order of Handlers' members.
enum class Operation {
  kCreate,
  kRemove,
  kClean,
  kUpgrade,
  kCommitUpgrade,
  kRollbackUpgrade,
  kPublishToTenants,
};
inline constexpr size_t kOperationCount = 7;
// "Create", "Remove", ...
std::string_view OperationName(Operation op);

// A kind's handlers over its spec record S. A handler receives the prefixed context and the
// resolved spec; a failure is thrown and reaches the caller unchanged. An empty handler means
// the kind has no such operation (only PublishToTenants may be missing): asking for it fails
// naming the kind.
template <typename S>
struct Handlers {
  using Handler = std::function<void(Context& ctx, S& spec)>;
  Handler create;
  Handler remove;
  Handler clean;
  Handler upgrade;
  Handler commit_upgrade;
  Handler rollback_upgrade;
  Handler publish_to_tenants;
};

// The type-erased form of a kind's spec record and handlers, made by TypeRegistration::Register.
struct KindBinding {
  using ErasedHandler = std::function<void(Context& ctx, std::any& spec)>;
  std::function<std::any()> new_spec;
  // Decodes the resolved template output (a JSON object text) into a new spec record with the
  // relaxed reading.
  std::function<std::any(std::string_view text)> decode;
  bool has_scope = false;
  std::array<ErasedHandler, kOperationCount> handlers;
};

namespace detail {
// True when the record has a field keyed "publish" or "scope" (any letter case).
template <json::Record S>
bool HasPublicationField() {
  bool found = false;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              std::string key(field.key);
              for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              if (key == "publish" || key == "scope") found = true;
            }(),
            ...);
      },
      S::JsonFields());
  return found;
}

template <typename S>
KindBinding::ErasedHandler Erase(std::function<void(Context&, S&)> handler) {
  if (!handler) return nullptr;
  return [handler = std::move(handler)](Context& ctx, std::any& spec) {
    handler(ctx, std::any_cast<S&>(spec));
  };
}
}  // namespace detail

// One kind's registration: its descriptors here, its spec record and handlers through Register.
struct TypeRegistration {
  std::string name;           // the manifest type, such as "role"
  std::string friendly_name;  // display name for progress texts
  bool has_deliverables = false;
  bool requires_slz = false;
  bool is_mutable = false;

  // Adds the kind with spec record S and its handlers to the registry. Throws
  // std::logic_error when the type is registered already or no create handler is given.
  template <json::Record S>
  void Register(Handlers<S> handlers) const {
    KindBinding binding;
    binding.new_spec = [] { return std::any(S{}); };
    binding.decode = [](std::string_view text) {
      S spec{};
      utils::UnmarshalJsonRelaxed(text, spec);
      return std::any(std::move(spec));
    };
    binding.has_scope = detail::HasPublicationField<S>();
    binding.handlers = {detail::Erase<S>(std::move(handlers.create)),
                        detail::Erase<S>(std::move(handlers.remove)),
                        detail::Erase<S>(std::move(handlers.clean)),
                        detail::Erase<S>(std::move(handlers.upgrade)),
                        detail::Erase<S>(std::move(handlers.commit_upgrade)),
                        detail::Erase<S>(std::move(handlers.rollback_upgrade)),
                        detail::Erase<S>(std::move(handlers.publish_to_tenants))};
    RegisterBinding(std::move(binding));
  }

  // Adds a kind whose spec record and handlers are not built yet: its descriptors answer, and
  // every operation (and NewSpec) fails naming the kind. `has_scope` stands in for the
  // publication section of the missing spec record.
  void RegisterPending(bool has_scope) const;

  // Adds a kind from its erased binding (what Register<S> builds).
  void RegisterBinding(KindBinding binding) const;
};

// The kind registered under the manifest type; "invalid element type <name>" otherwise.
elements::TypePtr GetManifestType(const std::string& name);
// The kind, or null.
elements::TypePtr FindManifestType(const std::string& name);
// Every registered kind, in registration order.
std::vector<elements::TypePtr> RegisteredTypes();

}  // namespace zandrel::elements::element
