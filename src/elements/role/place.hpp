// Where a role lives, and the server calls of that place: global roles (no organization
// context), roles of the system organization (no organization context) and tenant roles of
// the solutions organization (its tenant context).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "elements/element/context.hpp"
#include "elements/role/role.hpp"
#include "osn/references.hpp"
#include "osn/role/role.hpp"

namespace zandrel::elements::role {

class Place {
 public:
  enum class Kind { kGlobal, kSystem, kTenant };

  // The place of the spec's role: "global" wins over "systemScope"; neither is a tenant role,
  // which fails with "solution landing zone is required" without a landing zone.
  static Place Of(const SpecRole& spec, const element::Context& ctx);
  // The same, but a tenant role without landing zone answers none.
  static std::optional<Place> Find(const SpecRole& spec, const element::Context& ctx);

  Kind kind() const { return kind_; }
  bool IsGlobal() const { return kind_ == Kind::kGlobal; }
  // The organization context of the calls: the landing zone's id for a tenant role, else empty.
  const std::string& OrganizationId() const { return organization_id_; }

  std::optional<osn::role::Role> FindByName(osn::Client& client, const std::string& name) const;
  osn::role::Role Get(osn::Client& client, const std::string& id) const;
  void Create(osn::Client& client, osn::role::Role& role) const;
  void Update(osn::Client& client, osn::role::Role& role) const;
  void Delete(osn::Client& client, const std::string& id) const;
  std::vector<osn::EntityReference> GetRightRefs(osn::Client& client, const std::string& id) const;
  void AssignRights(osn::Client& client, const std::string& id,
                    const std::vector<osn::EntityReference>& rights) const;

 private:
  Place(Kind kind, std::string organization_id)
      : kind_(kind), organization_id_(std::move(organization_id)) {}

  Kind kind_;
  std::string organization_id_;
};

// Helpers the handlers share.

// Resolves the spec's rights in the role's organization (names matching no right only warn)
// and makes them the role's rights.
void AssignSpecRights(element::Context& ctx, const SpecRole& spec, const Place& place,
                      const std::string& role_id);
// Publishes a global role that has a "publish" section; nothing for any other role.
void PublishRole(element::Context& ctx, const SpecRole& spec, const Place& place,
                 const std::string& role_id);
// The role `id` of the place; a role the server no longer has (404) fails naming it.
osn::role::Role ReadRole(element::Context& ctx, const Place& place, const std::string& id,
                         const std::string& name);
// The external flag of the element's first resource record (false when it has none).
bool FirstRecordExternal(const element::Context& ctx);
// Sets the element's output "name".
void SetOutputName(element::Context& ctx, const std::string& name);

}  // namespace zandrel::elements::role
