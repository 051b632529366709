// What the Ivra kind's handlers share (internal to the kind).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "elements/element/context.hpp"
#include "elements/ivra/ivra.hpp"
#include "osn/ivra/records.hpp"
#include "solution/org/org.hpp"

namespace zandrel::elements::ivra {

// The landing-zone resources an operation works with, chosen once by ResolveOrgResources.
struct OrgResources {
  solution::org::DataCenter vdc;
  solution::org::ResourceEntity catalog;
  std::optional<solution::org::ResourceEntity> storage_policy;
  std::vector<solution::org::ResourceEntity> networks;  // one per spec network, in spec order
};

// Fails with "solutions landing zone is required" without a landing zone.
const solution::org::Organization& RequireLandingZone(const element::Context& ctx);

OrgResources ResolveOrgResources(const element::Context& ctx, const SpecIvra& spec);
std::string GetIvraName(const element::Context& ctx, const SpecIvra& spec);
// The long form "<vendor>.<name>-<version>-<instance>-<name or element>", always.
std::string LongIvraName(const element::Context& ctx, const SpecIvra& spec);

void PowerOnIvra(const element::Context& ctx, const std::string& ivra_id);
void PowerOffIvra(const element::Context& ctx, const std::string& ivra_id);
// Waits for the Ivra's listed tasks on one display; "failed to create Ivra %s" when one fails.
void WaitForIvraTasks(const element::Context& ctx, const std::string& ivra_id,
                      const std::string& message);
// The ready wait: polls the Ivra, writes the outputs and checks the ready condition.
void WaitForVmProperties(const element::Context& ctx, const SpecIvra& spec,
                         const std::string& ivra_id, const OrgResources& resources);
// Powers the Ivra on when it is not, then runs the ready wait again.
void MakeReady(const element::Context& ctx, const SpecIvra& spec, const std::string& ivra_id);

void CancelIvraRunningTasks(osn::Client& client, const osn::ivra::VirtualApplication& ivra,
                            const std::string& org_id);
void RemoveIvra(osn::Client& client, const osn::ivra::VirtualApplication& ivra,
                const std::string& org_id);

// The instantiation request (builder in instantiate.cpp).
osn::ivra::InstantiateIvraTemplateParams BuildInstantiateParams(
    const element::Context& ctx, const SpecIvra& spec, const std::string& name,
    const osn::ivra::VirtualApplicationTemplate& tmpl, const OrgResources& resources);

// A spec value as the OVF wants it: texts unchanged, integral numbers without exponent,
// booleans as true or false.
std::string PropertyText(const json::Json& value);

}  // namespace zandrel::elements::ivra
