// Entity type specs (TypeSpec): the binding of one of the tool's record types to a server entity
// type (vendor, namespace, version), with the JSON schema the tool holds for it and the
// behaviours the type offers.
//
// This header is light on purpose: record packages declare their TypeSpec with it while
// the record type itself may still be incomplete. The operations that make type handles
// (GetLocalType, GetRemoteTypes) are defined in entity/entity.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/rde/types.hpp"
#include "semver/semver.hpp"

namespace zandrel::entity {

// A behaviour of a type: its name, the server-side executor that runs it, the access level
// granted on it and the time one invocation may take.
struct BehaviorSpec {
  std::string behavior;
  std::string activity;
  std::string access_control;
  int timeout = 0;  // seconds
};

// One version of an entity type: namespace, vendor and (optional) version.
class TypeIdentifier {
 public:
  TypeIdentifier() = default;
  TypeIdentifier(std::string nss, std::string vendor, std::optional<semver::Version> version)
      : nss_(std::move(nss)), vendor_(std::move(vendor)), version_(std::move(version)) {}

  // "urn:tarvex:type:<vendor>:<nss>:<version>".
  std::string Identifier() const;
  const std::string& Nss() const { return nss_; }
  const std::string& Vendor() const { return vendor_; }
  const std::optional<semver::Version>& Version() const { return version_; }
  // The version's semantic-version text, "" when there is none.
  std::string VersionText() const;

 private:
  std::string nss_;
  std::string vendor_;
  std::optional<semver::Version> version_;
};

template <typename T>
class Type;
template <typename T>
class TypeList;

// What every type spec holds, whatever its record type.
class TypeSpecBase {
 public:
  // The version text is parsed (strictly) only when it is not empty and a local schema is given;
  // a text that does not parse is a programming error and throws.
  TypeSpecBase(std::string name, std::string description, std::string nss, std::string vendor,
               const std::string& version, std::optional<json::Json> local_schema,
               std::vector<BehaviorSpec> behaviors);

  const std::string& GetName() const { return name_; }
  const std::string& GetDescription() const { return description_; }
  const std::string& GetNss() const { return nss_; }
  const std::string& GetVendor() const { return vendor_; }
  const std::optional<semver::Version>& GetVersion() const { return version_; }
  const std::vector<BehaviorSpec>& GetBehaviors() const { return behaviors_; }
  // The local schema, null for a type the tool does not own.
  const std::shared_ptr<const json::Json>& GetLocalSchema() const { return local_schema_; }
  // "urn:tarvex:type:<vendor>:<nss>".
  std::string GetTypeNamespace() const;
  // True when the tool owns the type (it holds a local schema).
  bool HasLocalType() const { return local_schema_ != nullptr; }
  // Throws std::logic_error "type <name> is not owned by extensibility SDK" for a type the tool
  // does not own: asking for its local version is a programming error.
  void EnsureLocalType() const;

 protected:
  // Every server version of the type, newest first, each with its parsed version. Failures of
  // the listing are thrown unchanged; a version that does not parse is thrown wrapped.
  std::vector<std::pair<osn::rde::AnyEntityType, semver::Version>> ListRemoteVersions(
      osn::Client& client) const;

 private:
  std::string name_;
  std::string description_;
  std::string nss_;
  std::string vendor_;
  std::optional<semver::Version> version_;
  std::shared_ptr<const json::Json> local_schema_;
  std::vector<BehaviorSpec> behaviors_;
};

// The TypeSpec of the entity type of record type T (which may be incomplete where the
// TypeSpec is only declared).
template <typename T>
class TypeSpec : public TypeSpecBase {
 public:
  using TypeSpecBase::TypeSpecBase;

  // The local version: not realized, with the local schema (throws for a type not owned).
  Type<T> GetLocalType(osn::ClientPtr client) const;
  // The server's versions, newest first; empty when the server has none.
  TypeList<T> GetRemoteTypes(osn::ClientPtr client) const;
};

template <typename T>
TypeSpec<T> NewTypeSpec(std::string name, std::string description, std::string nss,
                        std::string vendor, const std::string& version,
                        std::optional<json::Json> local_schema,
                        std::vector<BehaviorSpec> behaviors = {}) {
  return TypeSpec<T>(std::move(name), std::move(description), std::move(nss), std::move(vendor),
                     version, std::move(local_schema), std::move(behaviors));
}

// The behaviour every behaviour of the tool's own types has: run by "RealizeActivity" and
// granted full control.
BehaviorSpec RealizeActivityBehavior(std::string name, int timeout_seconds);

}  // namespace zandrel::entity
