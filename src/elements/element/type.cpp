#include "elements/element/type.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "elements/element/artifact_dir.hpp"
#include "elements/element/template.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::element {

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kCreate:
      return "Create";
    case Operation::kRemove:
      return "Remove";
    case Operation::kClean:
      return "Clean";
    case Operation::kUpgrade:
      return "Upgrade";
    case Operation::kCommitUpgrade:
      return "CommitUpgrade";
    case Operation::kRollbackUpgrade:
      return "RollbackUpgrade";
    case Operation::kPublishToTenants:
      return "PublishToTenants";
  }
  return "unknown";
}

namespace {

// One registered kind: the registration's descriptors, the erased spec record and handlers
// (absent for a kind not built yet), and the dispatch shared by all kinds.
class ElemType : public elements::Type {
 public:
  ElemType(TypeRegistration registration, std::optional<KindBinding> binding, bool has_scope)
      : reg_(std::move(registration)), binding_(std::move(binding)), has_scope_(has_scope) {}

  void Clean(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kClean, ctx, e);
  }
  void CommitUpgrade(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kCommitUpgrade, ctx, e);
  }
  void Create(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kCreate, ctx, e);
  }
  std::string FriendlyName() const override {
    return reg_.friendly_name.empty() ? reg_.name : reg_.friendly_name;
  }
  bool HasDeliverables() const override { return reg_.has_deliverables; }
  bool HasScope() const override { return has_scope_; }
  bool IsMutable() const override { return reg_.is_mutable; }
  std::string Name() const override { return reg_.name; }
  std::any NewSpec() const override {
    if (!binding_) throw NotBuilt();
    return binding_->new_spec();
  }
  void PublishToTenants(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kPublishToTenants, ctx, e);
  }
  void Remove(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kRemove, ctx, e);
  }
  bool RequiresSLZ() const override { return reg_.requires_slz; }
  void RollbackUpgrade(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kRollbackUpgrade, ctx, e);
  }
  void Upgrade(Context& ctx, const solution::Element& e) const override {
    Dispatch(Operation::kUpgrade, ctx, e);
  }

 private:
  errors::ZandrelError NotBuilt() const {
    return errors::Newf("element type {} is not supported by this build", reg_.name);
  }

  // The element argument is not used: the element is found again by the context's name, so the
  // spec always comes from the manifest the context carries.
  void Dispatch(Operation op, Context& ctx, const solution::Element& /*element*/) const {
    if (!binding_) throw NotBuilt();
    const KindBinding::ErasedHandler& handler = binding_->handlers[static_cast<size_t>(op)];
    if (!handler) {
      throw errors::Newf("element type {} has no {} operation", reg_.name, OperationName(op));
    }
    if (!ctx.manifest) throw std::logic_error("element context has no manifest");
    const solution::Element& found = ctx.manifest->elements.Get(ctx.element_name);
    ctx.logger.WithFields({{"operation", std::string(OperationName(op))}, {"type", reg_.name}})
        .Trace("Running element operation");
    if (reg_.has_deliverables) ctx.artifact_directory = GetElementArtifactDir(found.name);
    std::any spec = ResolveSpec(ctx, found);
    Context prefixed = ctx.WithPropertyPrefix(found.name + ".");
    handler(prefixed, spec);
  }

  std::any ResolveSpec(const Context& ctx, const solution::Element& element) const {
    if (element.spec.is_null()) return binding_->new_spec();
    std::string output;
    try {
      output = ExecuteSpecTemplate(ctx, element);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
    // The output holds resolved secrets: a parse failure names the position, never the text.
    try {
      json::Json parsed = json::Json::parse(output);
      (void)parsed;
    } catch (const json::Json::parse_error& e) {
      throw errors::Newf("resolved spec of element {} is not valid JSON (at byte {})", element.name,
                         e.byte);
    }
    try {
      return binding_->decode(output);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  }

  TypeRegistration reg_;
  std::optional<KindBinding> binding_;
  bool has_scope_ = false;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, elements::TypePtr, std::less<>> types;
  std::vector<elements::TypePtr> ordered;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void Add(const TypeRegistration& reg, std::shared_ptr<const ElemType> type) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (reg.name.empty()) throw std::logic_error("element type registered without a name");
  if (r.types.contains(reg.name)) {
    throw std::logic_error(fmt::format("element type {} is registered twice", reg.name));
  }
  r.types.emplace(reg.name, type);
  r.ordered.push_back(std::move(type));
}

}  // namespace

void TypeRegistration::RegisterPending(bool has_scope) const {
  Add(*this, std::make_shared<const ElemType>(*this, std::nullopt, has_scope));
}

void TypeRegistration::RegisterBinding(KindBinding binding) const {
  if (!binding.new_spec || !binding.decode) {
    throw std::logic_error(fmt::format("element type {} has no spec record", name));
  }
  if (!binding.handlers[static_cast<size_t>(Operation::kCreate)]) {
    throw std::logic_error(fmt::format("element type {} has no Create handler", name));
  }
  bool has_scope = binding.has_scope;
  Add(*this, std::make_shared<const ElemType>(*this, std::move(binding), has_scope));
}

elements::TypePtr FindManifestType(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.types.find(name);
  return it == r.types.end() ? nullptr : it->second;
}

elements::TypePtr GetManifestType(const std::string& name) {
  elements::TypePtr type = FindManifestType(name);
  if (!type) throw errors::Newf("invalid element type {}", name);
  return type;
}

std::vector<elements::TypePtr> RegisteredTypes() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.ordered;
}

}  // namespace zandrel::elements::element
