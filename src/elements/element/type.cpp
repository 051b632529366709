/*
 * Runs an operation of an element kind and keeps the registry in which kinds are found by name.
 * Run picks the handler, resolves the element's spec through the template engine and the kind's
 * decoder, and hands the record to the handler with a context prefixed for the element. AddType
 * fills the registry, and the lookups share its mutex.
 */
#include "elements/element/type.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "elements/element/artifact_dir.hpp"
#include "elements/element/template.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements {

using element::Operation;

namespace element {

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
  // Reached only for a value outside the enumerators, as the switch has no default.
  return "unknown";
}

}  // namespace element

Type::Type(element::KindBinding binding) : binding_(std::move(binding)) {
  if (binding_.name.empty()) throw std::logic_error("element type registered without a name");
  // Checked once here, so ResolveSpec can call both functions without testing them.
  if (!binding_.new_spec || !binding_.decode) {
    throw std::logic_error(fmt::format("element type {} has no spec record", binding_.name));
  }
  if (!binding_.handlers[static_cast<size_t>(Operation::kCreate)]) {
    throw std::logic_error(fmt::format("element type {} has no Create handler", binding_.name));
  }
}

std::string Type::FriendlyName() const {
  return binding_.friendly_name.empty() ? binding_.name : binding_.friendly_name;
}

void Type::Run(Operation op, element::Context& ctx) const {
  const element::KindBinding::ErasedHandler& handler = binding_.handlers[static_cast<size_t>(op)];
  // Tested before the spec is resolved, so an unsupported operation fails without running template
  // functions.
  if (!handler) {
    throw errors::Newf("element type {} has no {} operation", binding_.name,
                       element::OperationName(op));
  }
  if (!ctx.element) throw std::logic_error("element context has no element");
  const solution::Element& element = *ctx.element;
  ctx.logger
      .WithFields({{"operation", std::string(element::OperationName(op))}, {"type", binding_.name}})
      .Trace("Running element operation");
  // Must come before WithPropertyPrefix, as the handler receives the context derived there and not
  // ctx itself.
  if (binding_.has_deliverables) {
    ctx.artifact_directory = element::GetElementArtifactDir(element.name);
  }
  // Resolved with the unprefixed context, so a template names full property keys such as db.port,
  // while the handler of an element db works under the prefix "db.".
  std::any spec = ResolveSpec(ctx, element);
  element::Context prefixed = ctx.WithPropertyPrefix(element.name + ".");
  handler(prefixed, spec);
}

std::any Type::ResolveSpec(const element::Context& ctx, const solution::Element& element) const {
  // No spec at all gives the kind's default record, and no template is run.
  if (element.spec.is_null()) return binding_.new_spec();
  std::string output;
  try {
    output = element::ExecuteSpecTemplate(ctx, element);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  // The output holds resolved secrets: a parse failure names the position, never the text.
  try {
    // Parsed only as a check; decode below gets the original text. Doing it first means that
    // broken JSON is reported by byte position, before the decoder sees it.
    json::Json parsed = json::Json::parse(output);
    (void)parsed;
  } catch (const json::Json::parse_error& e) {
    throw errors::Newf("resolved spec of element {} is not valid JSON (at byte {})", element.name,
                       e.byte);
  }
  try {
    return binding_.decode(output);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

namespace element {

namespace {

// Both containers hold the same pointers: types serves lookups by name, ordered keeps the order of
// registration. The mutex guards them together.
struct Registry {
  std::mutex mutex;
  std::map<std::string, TypePtr, std::less<>> types;
  std::vector<TypePtr> ordered;
};

Registry& TheRegistry() {
  // Built on first use, so a kind registered during static initialization finds the registry ready
  // whatever the order of the source files.
  static Registry registry;
  return registry;
}

}  // namespace

void AddType(TypePtr type) {
  if (!type) throw std::logic_error("null element type registered");
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  std::string name = type->Name();
  // Tested before either container is changed, so a refused duplicate leaves both as they were.
  if (r.types.contains(name)) {
    throw std::logic_error(fmt::format("element type {} is registered twice", name));
  }
  r.types.emplace(name, type);
  // The move comes last because emplace above still needs its own copy of the pointer.
  r.ordered.push_back(std::move(type));
}

TypePtr FindManifestType(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.types.find(name);
  // The shared pointer is copied under the lock and stays valid after it is released.
  return it == r.types.end() ? nullptr : it->second;
}

TypePtr GetManifestType(const std::string& name) {
  TypePtr type = FindManifestType(name);
  if (!type) throw errors::Newf("invalid element type {}", name);
  return type;
}

std::vector<TypePtr> RegisteredTypes() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // Returns a copy, so callers can loop over the kinds without holding the lock.
  return r.ordered;
}

}  // namespace element

}  // namespace zandrel::elements
