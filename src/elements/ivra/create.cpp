// Creation: the appliance's template is uploaded to the landing zone's catalog, instantiated in
// the chosen data centre, powered on and awaited until its machine is ready.
#include <fmt/format.h>

#include <set>

#include "elements/ivra/common.hpp"
#include "errors/errors.hpp"
#include "osn/catalog/catalog.hpp"
#include "osn/ivra/ivra.hpp"
#include "ova/ova.hpp"
#include "utils/files.hpp"

namespace zandrel::elements::ivra {
namespace {

// Reuse mode of the template upload: a same-named item whose import ended well is taken.
constexpr int kUploadReuse = osn::catalog::kUploadModeReuse;

// One ".ova" under the folder is the package; none or several mean the folder is the unpacked
// package itself.
ova::AppliancePtr LoadApplianceFromDir(const std::string& dir) {
  std::vector<std::string> found = utils::FindFilesWithExtension(dir, ".ova");
  if (found.size() == 1) return ova::LoadFile(found.front());
  return ova::LoadDir(dir);
}

osn::ivra::VirtualApplicationTemplate CreateIvraTemplate(const element::Context& ctx,
                                                         const OrgResources& resources,
                                                         ova::Appliance& appliance) {
  const solution::Manifest& m = *ctx.manifest;
  std::string name = fmt::format("{}.{}-{}-{}", m.vendor, m.name, m.version, ctx.element_name);
  std::string description =
      fmt::format("Ivra template for element {} in Solution Add-On {} ({})", ctx.element_name,
                  m.friendly_name.empty() ? m.name : m.friendly_name, m.version);
  osn::catalog::CatalogItem item =
      osn::catalog::UploadIvraTemplateFile(*ctx.client, resources.catalog.id, ctx.organization->id,
                                           name, description, appliance, kUploadReuse);
  return osn::ivra::GetTemplate(*ctx.client, item.entity.id);
}

// The keys of the template's product properties that hold passwords.
std::set<std::string> PasswordProperties(const osn::ivra::VirtualApplicationTemplate& tmpl) {
  std::set<std::string> out;
  for (const auto& vm : tmpl.children.vm) {
    for (const auto* section : vm.sections.GetProductSections()) {
      for (const auto& entry : section->properties) {
        if (entry.property.password) out.insert(entry.property.key);
      }
    }
  }
  return out;
}

}  // namespace

void Create(element::Context& ctx, SpecIvra& spec) {
  const solution::org::Organization& org = RequireLandingZone(ctx);

  ova::AppliancePtr appliance = LoadApplianceFromDir(ctx.artifact_directory);
  if (appliance->GetEnvelop().virtual_systems.size() != 1) {
    throw errors::Newf("Ivra '{}' should contain a single virtual machine.", ctx.element_name);
  }

  OrgResources resources = ResolveOrgResources(ctx, spec);
  ctx.properties->Set("vdc.id", resources.vdc.id);
  ctx.properties->Set("vdc.name", resources.vdc.name);

  std::string name = GetIvraName(ctx, spec);

  // Names carry add-on, version, instance and element: an Ivra of this name is a leftover of
  // an earlier attempt of this very element and is replaced.
  if (auto existing = osn::ivra::FindIvraRefByName(*ctx.client, name, org.id)) {
    ctx.logger.Infof("The Ivra '{}' is in irreversible state and will be recreated.\n", name);
    osn::ivra::VirtualApplication old = osn::ivra::Get(*ctx.client, existing->id);
    RemoveIvra(*ctx.client, old, org.id);
    // Its record would stay first and mislead the in-place upgrade, which reads the first.
    ctx.RemoveResource(existing->id);
  }

  osn::ivra::VirtualApplicationTemplate tmpl = CreateIvraTemplate(ctx, resources, *appliance);

  osn::ivra::InstantiateIvraTemplateParams params =
      BuildInstantiateParams(ctx, spec, name, tmpl, resources);
  osn::ivra::VirtualApplication ivra =
      osn::ivra::InstantiateIvraTemplate(*ctx.client, resources.vdc.id, params);
  // Recorded before its tasks are awaited, so that a failed creation is still removed with the
  // instance.
  ctx.AddResource(ivra.reference.id, ivra.reference.name, false);
  WaitForIvraTasks(ctx, ivra.reference.id, "Creating Ivra");

  ctx.properties->Set("ivra.id", ivra.reference.id);
  ctx.properties->Set("ivra.name", ivra.reference.name);
  std::set<std::string> passwords = PasswordProperties(tmpl);
  for (const OvfProperty& p : spec.ovf_properties) {
    if (passwords.count(p.key)) {
      ctx.properties->SetSecure(p.key, p.value);
    } else {
      ctx.properties->Set(p.key, p.value);
    }
  }

  ctx.logger.WithFields({{"name", ivra.reference.name}}).Info("Starting virtual appliance");
  PowerOnIvra(ctx, ivra.reference.id);
  ctx.logger.WithFields({{"name", ivra.reference.name}}).Info("Waiting for Ivra to boot");
  WaitForVmProperties(ctx, spec, ivra.reference.id, resources);
}

}  // namespace zandrel::elements::ivra
