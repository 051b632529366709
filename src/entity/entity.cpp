/*
 * Carries the parts of the typed entity layer that do not depend on the record type. A type spec
 * describes a type locally and lists its server versions; a type handle ties one version to that
 * spec and a client, and adds it to the server or removes it. The handle's realized flag decides
 * which of the two is allowed and changes only after every server call has succeeded. The
 * functions at the end pace waits, await tasks and write traces.
 */
#include "entity/entity.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace zandrel::entity {

// --- TypeIdentifier ---

std::string TypeIdentifier::Identifier() const {
  return osn::rde::GetTypeIdentifier(vendor_, nss_, VersionText());
}

std::string TypeIdentifier::VersionText() const { return version_ ? version_->String() : ""; }

// --- TypeSpecBase ---

TypeSpecBase::TypeSpecBase(std::string name, std::string description, std::string nss,
                           std::string vendor, const std::string& version,
                           std::optional<json::Json> local_schema,
                           std::vector<BehaviorSpec> behaviors)
    : name_(std::move(name)),
      description_(std::move(description)),
      nss_(std::move(nss)),
      vendor_(std::move(vendor)),
      behaviors_(std::move(behaviors)) {
  // A version counts only together with a local schema; without one it is ignored and `version_`
  // stays empty. A schema with an empty version gives a type without a version.
  if (local_schema) {
    local_schema_ = std::make_shared<const json::Json>(std::move(*local_schema));
    if (!version.empty()) version_ = semver::Version::ParseStrict(version);
  }
}

std::string TypeSpecBase::GetTypeNamespace() const {
  return osn::rde::GetTypeNamespace(vendor_, nss_);
}

void TypeSpecBase::EnsureLocalType() const {
  if (!HasLocalType()) {
    throw std::logic_error(fmt::format("type {} is not owned by extensibility SDK", name_));
  }
}

std::vector<std::pair<osn::rde::AnyEntityType, semver::Version>> TypeSpecBase::ListRemoteVersions(
    osn::Client& client) const {
  osn::rde::AnyEntityTypeCollection types =
      osn::rde::FindTypesByVendorAndNss(client, vendor_, nss_);
  // The order matters to callers: the type list built from this result takes its first element as
  // the latest version.
  types.SortVersions(true);
  std::vector<std::pair<osn::rde::AnyEntityType, semver::Version>> out;
  out.reserve(types.size());
  for (auto& t : types) {
    // The version is read from `t`, so it is parsed before `t` is moved into the result. A single
    // version that does not parse fails the whole listing.
    semver::Version version;
    try {
      version = semver::Version::ParseStrict(t.version);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
    out.emplace_back(std::move(t), std::move(version));
  }
  return out;
}

BehaviorSpec RealizeActivityBehavior(std::string name, int timeout_seconds) {
  return BehaviorSpec{std::move(name), "RealizeActivity", osn::rde::kFullControlAccessLevel,
                      timeout_seconds};
}

// --- TypeBase ---

TypeBase::TypeBase(TypeIdentifier identifier, bool realized,
                   std::shared_ptr<const json::Json> schema, const TypeSpecBase* spec,
                   osn::ClientPtr client)
    : TypeIdentifier(std::move(identifier)),
      realized_(realized),
      schema_(std::move(schema)),
      spec_(spec),
      client_(std::move(client)) {}

const json::Json& TypeBase::Schema() const {
  // The static null value lets a handle without a schema still return a reference that outlives
  // the call.
  static const json::Json kNone;
  return schema_ ? *schema_ : kNone;
}

namespace {

// Searches depth first and stops at the first hit. The key counts at any depth and whatever its
// value, so `{"a":[{"x-tarvex-restricted":false}]}` is marked too.
bool MarksRestricted(const json::Json& schema) {
  if (schema.is_object()) {
    for (const auto& [key, value] : schema.items()) {
      if (key == "x-tarvex-restricted" || MarksRestricted(value)) return true;
    }
  } else if (schema.is_array()) {
    for (const auto& value : schema) {
      if (MarksRestricted(value)) return true;
    }
  }
  return false;
}

}  // namespace

bool TypeBase::HidesMembers() const { return schema_ && MarksRestricted(*schema_); }

std::string TypeBase::NameFilter(const std::string& name) {
  // Names may carry "*" patterns; ";" and "," stay part of the name.
  return "name==" + osn::rde::EscapeFilterValue(name, /*keep_wildcards=*/true);
}

std::string TypeBase::IdFilter(const std::string& id) {
  return "id==" + osn::rde::EscapeFilterValue(id);
}

void TypeBase::EnsureRealized() const {
  if (!realized_) throw errors::Newf("entity type {}:{} is not realized", Nss(), VersionText());
}

// The spec is held by plain pointer, so it must outlive every handle that refers to it.
void TypeBase::TraceWithName(const char* format, const std::string& name) const {
  detail::TraceEntity(format, spec_->GetName(), {{"name", name}});
}

namespace {

// Another run realizing the same type at the same moment can create an object between this run's
// look-up and its creation, and the server refuses the second creation. The object being there
// is all this step needs, so a refused creation is looked up once more before it counts.
// Answers whether this run created the object.
template <typename Find, typename Create>
bool CreateUnlessPresent(const Find& find, const Create& create) {
  if (find()) return false;
  try {
    create();
  } catch (const std::exception&) {
    if (find()) return false;
    // The object is still absent, so the creation's own error goes to the caller. If the second
    // look-up throws, its error takes that place.
    throw;
  }
  return true;
}

}  // namespace

// The order follows the references: the interface comes before the type that names it, and the
// access controls come last because they need both the type and the behaviours. Interface and type
// are looked up before they are created, and the flag is set only at the end, so a call that
// failed part way can be repeated on the same handle.
void TypeBase::Realize() {
  if (realized_) throw errors::Newf("entity type {}:{} is already realized", Nss(), VersionText());
  osn::Client& client = *client_;
  const std::string version = VersionText();
  const std::string interface_id = osn::rde::GetInterfaceIdentifier(Vendor(), Nss(), version);
  const std::string type_id = Identifier();
  const auto& behaviors = spec_->GetBehaviors();

  if (!behaviors.empty()) {
    const bool interface_created = CreateUnlessPresent(
        [&] { return osn::rde::FindInterfaceById(client, interface_id).has_value(); },
        [&] {
          osn::rde::Interface iface{interface_id, spec_->GetName(), version, Vendor(), Nss(), true};
          osn::rde::CreateInterface(client, iface);
        });
    std::vector<osn::rde::InterfaceBehavior> wanted;
    for (const auto& b : behaviors) {
      std::string id =
          osn::rde::GetInterfaceBehaviorIdentifier(b.behavior, Vendor(), Nss(), version);
      osn::rde::InterfaceBehavior behavior;
      behavior.id = id;
      behavior.ref = id;
      behavior.name = b.behavior;
      behavior.execution.type = "Activity";
      behavior.execution.id = b.activity;
      behavior.execution.execution_properties = {{"invocation_timeout", b.timeout}};
      wanted.push_back(std::move(behavior));
    }
    osn::rde::RealizeInterfaceBehaviors(client, interface_id, wanted, interface_created);
  }

  const bool type_created =
      CreateUnlessPresent([&] { return osn::rde::FindTypeById(client, type_id).has_value(); },
                          [&] {
                            osn::rde::AnyEntityType type;
                            type.id = type_id;
                            type.name = spec_->GetName();
                            type.description = spec_->GetDescription();
                            type.nss = Nss();
                            type.vendor = Vendor();
                            type.version = version;
                            type.schema = Schema();
                            if (!behaviors.empty()) type.interfaces = {interface_id};
                            type.readonly = true;
                            osn::rde::CreateType(client, type);
                          });
  if (!behaviors.empty()) {
    std::vector<osn::rde::EntityTypeBehaviorAccessControl> wanted;
    for (const auto& b : behaviors) {
      // The identifier is built from the same parts as in the interface step, so each access
      // control points at a behaviour listed there.
      wanted.push_back(
          {osn::rde::GetInterfaceBehaviorIdentifier(b.behavior, Vendor(), Nss(), version),
           b.access_control});
    }
    osn::rde::RealizeTypeBehaviorAccessControls(client, type_id, wanted, type_created);
  }
  realized_ = true;
}

// Goes in the reverse order of Realize: the type names the interface, so the type is removed
// first.
void TypeBase::Delete() {
  if (!realized_) throw errors::Newf("entity type {}:{} is not realized", Nss(), VersionText());
  osn::rde::DeleteType(*client_, Identifier());
  if (!spec_->GetBehaviors().empty()) {
    osn::rde::DeleteInterface(*client_,
                              osn::rde::GetInterfaceIdentifier(Vendor(), Nss(), VersionText()));
  }
  realized_ = false;
}

// --- detail ---

namespace detail {

// With a limit of 12 seconds, a delay of 5 and quick reads, reads start at 0, 5 and 10; the next
// would be due at 15, so the wait fails right after the third without sleeping out the limit. A
// read that takes 7 seconds is followed by the next one at once. The first read happens even with
// a zero limit, so `last_name` is asked only after a read.
void PollUntilReady(utils::Duration limit, utils::Duration delay, const std::function<bool()>& read,
                    const std::function<std::string()>& last_name) {
  constexpr utils::Duration kMaxPolling = std::chrono::hours(24);
  const utils::TimePoint first = utils::Now();
  // Capping the limit before the addition also keeps a huge limit from overflowing the time point.
  const utils::TimePoint last_allowed = first + std::min(limit, kMaxPolling);
  utils::TimePoint due = first;
  for (;;) {
    utils::TimePoint now = utils::Now();
    if (due > now) utils::Sleep(due - now);
    utils::TimePoint started = utils::Now();
    if (read()) return;
    // The next read is due one delay after this one started, or at once if this one took
    // longer; it starts only within the limit.
    due = std::max(started + delay, utils::Now());
    if (due > last_allowed) break;
  }
  throw errors::Newf("timed out while waiting for entity: {}", last_name());
}

void AwaitTaskSilently(osn::Client& client, const osn::task::Task& task) {
  osn::task::AwaitOptions options;
  options.silent = true;
  task.Await(client, "", &options);
}

void AwaitTaskUndetermined(osn::Client& client, const osn::task::Task& task) {
  osn::task::AwaitOptions options;
  options.undetermined = true;
  task.Await(client, "", &options);
}

// The format is known only at run time, so fmt checks it during the call and throws if it does not
// fit the single argument. `Creating {} entity` takes the spec name in its braces; the entity's
// name travels in the fields.
void TraceEntity(const char* format, const std::string& spec_name, const logging::Fields& fields) {
  logging::WithFields(fields).Trace(fmt::format(fmt::runtime(format), spec_name));
}

}  // namespace detail

}  // namespace zandrel::entity
