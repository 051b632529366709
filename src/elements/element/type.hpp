// Element kinds and their registry.
//
// A kind is a spec record (a type bound with the JSON layer through JsonFields), a handler per
// operation and a few descriptors, stated as one row of the table in src/elements/elements.cpp:
//
//   element::MakeType<role::SpecRole>({
//       .name = "role",
//       .friendly_name = "Role",
//       .create = role::Create,
//       .remove = role::Remove,
//       .clean = role::Remove,
//       ...
//   }),
//
// A record with a "publish" or "scope" field makes the kind scoped (HasScope).
//
// Every element operation runs the same way (Type::Run): on the element the context was built
// for (element::Scope::For), a kind with deliverables gets its folder, the spec is resolved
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
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "elements/element/context.hpp"
#include "json/binding.hpp"
#include "solution/manifest.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::elements::element {

// The element operations, in the order of Kind's handlers.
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

// One kind as the table states it, over its spec record S. A handler receives the prefixed
// context and the resolved spec; a failure is thrown and reaches the caller unchanged. A missing
// handler means the kind has no such operation: asking for it fails naming the kind.
template <typename S>
struct Kind {
  using Handler = void (*)(Context& ctx, S& spec);
  std::string_view name = {};           // the manifest type, such as "role"
  std::string_view friendly_name = {};  // for progress texts; empty: the manifest type
  bool has_deliverables = false;        // the element has a folder in the add-on package
  bool requires_slz = false;            // the element needs the solutions organization
  bool is_mutable = false;
  Handler create = nullptr;
  Handler remove = nullptr;
  Handler clean = nullptr;
  Handler upgrade = nullptr;
  Handler commit_upgrade = nullptr;
  Handler rollback_upgrade = nullptr;
  Handler publish_to_tenants = nullptr;
};

// A kind with its spec record erased, as the registry holds it.
struct KindBinding {
  using ErasedHandler = std::function<void(Context& ctx, std::any& spec)>;
  std::string name;
  std::string friendly_name;
  bool has_deliverables = false;
  bool requires_slz = false;
  bool is_mutable = false;
  // The spec record has a publication section ("publish" or "scope").
  bool has_scope = false;
  std::function<std::any()> new_spec;
  // Decodes the resolved template output (a JSON object text) into a new spec record with the
  // relaxed reading.
  std::function<std::any(std::string_view text)> decode;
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
KindBinding::ErasedHandler Erase(typename Kind<S>::Handler handler) {
  if (handler == nullptr) return nullptr;
  return [handler](Context& ctx, std::any& spec) { handler(ctx, std::any_cast<S&>(spec)); };
}
}  // namespace detail

}  // namespace zandrel::elements::element

namespace zandrel::elements {

// An element kind, as the instance engine sees it: its descriptors and Run.
class Type {
 public:
  // Throws std::logic_error when the binding has no name, no spec record or no create handler.
  explicit Type(element::KindBinding binding);

  // Runs `operation` on the element the context was built for (see the top of this file).
  void Run(element::Operation operation, element::Context& ctx) const;

  // The display name, or the manifest type when the display name is empty.
  std::string FriendlyName() const;
  bool HasDeliverables() const { return binding_.has_deliverables; }
  // The kind's spec record has a publication section ("publish" or "scope").
  bool HasScope() const { return binding_.has_scope; }
  bool IsMutable() const { return binding_.is_mutable; }
  // The manifest type.
  std::string Name() const { return binding_.name; }
  bool RequiresSLZ() const { return binding_.requires_slz; }

 private:
  std::any ResolveSpec(const element::Context& ctx, const solution::Element& element) const;

  element::KindBinding binding_;
};

using TypePtr = std::shared_ptr<const Type>;

}  // namespace zandrel::elements

namespace zandrel::elements::element {

// The kind of table row `kind`, its spec record S erased.
template <json::Record S>
TypePtr MakeType(const Kind<S>& kind) {
  KindBinding binding;
  binding.name = std::string(kind.name);
  binding.friendly_name = std::string(kind.friendly_name);
  binding.has_deliverables = kind.has_deliverables;
  binding.requires_slz = kind.requires_slz;
  binding.is_mutable = kind.is_mutable;
  binding.has_scope = detail::HasPublicationField<S>();
  binding.new_spec = [] { return std::any(S{}); };
  binding.decode = [](std::string_view text) {
    S spec{};
    utils::UnmarshalJsonRelaxed(text, spec);
    return std::any(std::move(spec));
  };
  binding.handlers = {detail::Erase<S>(kind.create),
                      detail::Erase<S>(kind.remove),
                      detail::Erase<S>(kind.clean),
                      detail::Erase<S>(kind.upgrade),
                      detail::Erase<S>(kind.commit_upgrade),
                      detail::Erase<S>(kind.rollback_upgrade),
                      detail::Erase<S>(kind.publish_to_tenants)};
  return std::make_shared<const Type>(std::move(binding));
}

// Adds a kind to the registry. Throws std::logic_error when its manifest type is taken.
void AddType(TypePtr type);
// Adds the kind of table row `kind` (MakeType).
template <json::Record S>
void Register(const Kind<S>& kind) {
  AddType(MakeType(kind));
}

// The kind registered under the manifest type; "invalid element type <name>" otherwise.
elements::TypePtr GetManifestType(const std::string& name);
// The kind, or null.
elements::TypePtr FindManifestType(const std::string& name);
// Every registered kind, in registration order.
std::vector<elements::TypePtr> RegisteredTypes();

}  // namespace zandrel::elements::element
