// The instantiation request: binds the appliance's OVF networks to the landing zone's networks
// and sets each machine's connections, hardware, product properties and guest customization.
// Sections that need no change are left out, so the server keeps the template's values.
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "elements/ivra/common.hpp"
#include "errors/errors.hpp"
#include "osn/network/network.hpp"
#include "utils/text.hpp"

namespace zandrel::elements::ivra {
namespace {

namespace oi = osn::ivra;

// Sent as the type of the storage profile reference on each machine.
constexpr const char* kStorageProfileType = "application/vnd.quorix.tarvex.vdcStorageProfile+xml";
// Only product section entries of exactly this type take a value from the spec; others go out as
// the template has them.
constexpr const char* kProductSectionPropertyType =
    "com.quorix.tarvex.api.rest.schema.ovf.ProductSectionProperty";

// The last 36 characters (the UUID at the end of a URN), or the whole text when shorter.
std::string Tail36(const std::string& id) {
  return id.size() > 36 ? id.substr(id.size() - 36) : id;
}

// Gives the value an empty attribute set, so attributes the template had on a replaced value are
// not carried over.
oi::VirtualMachineSectionValue Wrapped(json::Json value) {
  return oi::VirtualMachineSectionValue{std::move(value), {}};
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  // The size test must come first: with a shorter text the subtraction below would wrap around.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An OVF network's counterpart in the landing zone, with the spec entry that asked for it. The
// spec pointer points into the builder's SpecIvra and is valid only as long as that record is.
struct InstantiateIvraNetwork {
  osn::network::Network network;
  const Network* spec = nullptr;
};

// Builds one request and is then spent, because Build moves the result out. The network section is
// built first; it fills networks_ and found_section_, which the connections of each machine are
// derived from.
class InstantiateIvraBuilder {
 public:
  InstantiateIvraBuilder(const element::Context& ctx, const SpecIvra& spec,
                         const oi::VirtualApplicationTemplate& tmpl, const OrgResources& resources)
      : ctx_(ctx), spec_(spec), tmpl_(tmpl), resources_(resources) {}

  oi::InstantiateIvraTemplateParams Build(const std::string& name) {
    params_.name = name;
    // The machine stays off here; Create powers it on itself once the instantiation tasks have
    // ended and the outputs are written.
    params_.power_on = false;
    params_.all_eulas_accepted = true;
    params_.source = osn::ReferenceType{tmpl_.reference.id, tmpl_.reference.href,
                                        tmpl_.reference.name, tmpl_.reference.type};
    params_.is_source_delete = false;
    // Must precede the loop: with networks_ still empty and found_section_ false, no machine would
    // get its connections.
    BuildIvraNetworkSection();
    for (const oi::VirtualMachine& vm : tmpl_.children.vm) {
      oi::InstantiateVmTemplate item;
      item.source = vm.ToReference();
      item.vm_general_params = oi::InstantiateVmTemplateGeneralParams{vm.name};
      if (resources_.storage_policy) {
        std::string id = Tail36(resources_.storage_policy->id);
        item.storage_profile = osn::EntityReference{
            id, resources_.storage_policy->name, ctx_.client->Url("/api/vdcStorageProfile/" + id),
            kStorageProfileType};
      }
      oi::InstantiateVmTemplateParams sections;
      BuildVmNetworkConnections(sections, vm);
      BuildVmVirtualHardwareSection(sections, vm);
      BuildVmProductSection(sections, vm);
      BuildVmGuestCustomizationSection(sections, vm);
      // A machine without any changed section is still listed as a sourced item, just without
      // instantiation parameters.
      if (!sections.sections.empty()) item.instantiation_params = std::move(sections);
      params_.sourced_item.push_back(std::move(item));
    }
    return std::move(params_);
  }

 private:
  // Matches networks by position, not by name: the first spec network takes the first OVF network,
  // and so on. With three OVF networks and two in the spec, the first two are bridged to
  // landing-zone networks and the third keeps its template configuration.
  void BuildIvraNetworkSection() {
    const oi::IvraSectionNetworkConfig* section = tmpl_.section.GetNetworkConfigSection();
    size_t count = section ? section->network_configs.size() : 0;
    // Checked before anything else: spec networks the appliance lacks would describe networks
    // its machine is never on.
    if (spec_.networks.size() > count) {
      throw errors::Newf("Ivra element {} have more networks than OVA", ctx_.element_name);
    }
    if (count == 0) return;
    found_section_ = true;
    oi::InstantiateIvraSectionNetworkConfig out;
    for (size_t i = 0; i < count; ++i) {
      const oi::IvraSectionNetworkConfigNetwork& ovf = section->network_configs[i];
      oi::IvraSectionNetworkConfigNetwork entry;
      entry.network_name = ovf.network_name;
      entry.description = ovf.description;
      if (i < spec_.networks.size()) {
        InstantiateIvraNetwork mapped;
        // The index is valid because ResolveOrgResources yields one network per spec network, in
        // the same order.
        mapped.network = osn::network::GetNetwork(*ctx_.client, resources_.networks[i].id,
                                                  ctx_.organization->id);
        mapped.spec = &spec_.networks[i];
        osn::EntityReference ref = mapped.network.ToReference();
        entry.configuration.parent_network = ref;
        entry.configuration.fence_mode = "bridged";
        // Keyed by the OVF name, since that is the name a machine's connections use.
        networks_[ovf.network_name] = std::move(mapped);
      } else {
        entry.configuration = ovf.configuration;
      }
      out.network_config.push_back(std::move(entry));
    }
    params_.instantiation_params.Add(out);
  }

  // Rebuilds the machine's connections from the template's, keeping only those on a network bound
  // by the spec.
  void BuildVmNetworkConnections(oi::InstantiateVmTemplateParams& item,
                                 const oi::VirtualMachine& vm) {
    if (!found_section_) return;
    const oi::VirtualMachineSectionNetworkConnection* section =
        vm.sections.GetNetworkConnectionSection();
    if (!section) return;
    oi::VirtualMachineSectionNetworkConnection out;
    out.type = section->type;
    out.id = section->id;
    out.primary_network_connection_index = section->primary_network_connection_index;
    for (size_t i = 0; i < section->network_connections.size(); ++i) {
      const oi::NetworkConnection& conn = section->network_connections[i];
      auto mapped = networks_.find(conn.network);
      // The network was not covered by the spec, so this connection is left out of the section
      // sent.
      if (mapped == networks_.end()) continue;
      const Network& wanted = *mapped->second.spec;
      oi::NetworkConnection sent;
      sent.network = conn.network;
      sent.needs_customization = conn.needs_customization;
      sent.network_connection_index = conn.network_connection_index;
      sent.network_adapter_type = conn.network_adapter_type;
      // The template's address is not carried over; the allocation mode set below decides how the
      // machine gets one.
      sent.ip_address = "";
      // An absent "disconnected" keeps the template's state; a stated one is inverted, so true
      // gives is_connected = false.
      sent.is_connected = wanted.disconnected ? !*wanted.disconnected : conn.is_connected;
      // Automatic assignment depends on the bound network: the pool when it has an IP range, DHCP
      // otherwise.
      if (wanted.assignment.empty() || wanted.assignment == "auto") {
        sent.ip_address_allocation_mode = mapped->second.network.HasIpRange()
                                              ? osn::network::kAllocationModePool
                                              : osn::network::kAllocationModeDhcp;
      } else if (wanted.assignment == "static") {
        sent.ip_address_allocation_mode = osn::network::kAllocationModePool;
      } else if (wanted.assignment == "dynamic") {
        sent.ip_address_allocation_mode = osn::network::kAllocationModeDhcp;
      } else {
        // Any other text selects no allocation rather than failing.
        sent.ip_address_allocation_mode = osn::network::kAllocationModeNone;
      }
      // Any stated "primary", false included, makes this connection the primary one.
      if (wanted.primary) out.primary_network_connection_index = static_cast<int>(i);
      out.network_connections.push_back(std::move(sent));
    }
    if (out.network_connections.empty()) return;
    item.sections.Add(std::move(out));
  }

  // Sends copies of only the hardware items that change, each based on the template's item so that
  // its remaining fields survive.
  void BuildVmVirtualHardwareSection(oi::InstantiateVmTemplateParams& item,
                                     const oi::VirtualMachine& vm) {
    // This also governs the disk item below: a storage policy alone does not produce a hardware
    // section.
    if (!spec_.hardware_customization) return;
    const oi::VirtualMachineSectionHardware* section = vm.sections.GetVirtualHardwareSection();
    if (!section) return;
    const Hardware& hw = *spec_.hardware_customization;
    // Zero or a negative number counts as not stated and leaves the template's value.
    int64_t cpus = utils::AsInt(hw.number_of_cpus);
    int64_t cores = utils::AsInt(hw.cores_per_socket);
    int64_t memory = utils::AsInt(hw.memory_size);
    oi::VirtualMachineSectionHardwareItemList items;

    if (cpus > 0 || cores > 0) {
      if (const auto* cpu = section->items.GetResourceType("3")) {
        oi::VirtualMachineSectionHardwareItem copy = *cpu;
        // Four CPUs give quantity 4 with weight and limit 4000. When only cores are stated, the
        // template's CPU count and these figures remain.
        if (cpus > 0) {
          copy.element_name = Wrapped(fmt::format("{} virtual CPU(s)", cpus));
          copy.virtual_quantity = Wrapped(cpus);
          copy.allocation_units = Wrapped("hertz * 10^6");
          copy.weight = Wrapped(cpus * 1000);
          copy.limit = Wrapped(cpus * 1000);
        }
        if (cores > 0) {
          copy.any = {{{"_type", json::Json("CoresPerSocketType")}, {"value", json::Json(cores)}}};
        }
        items.push_back(std::move(copy));
      }
    }
    if (memory > 0) {
      if (const auto* mem = section->items.GetResourceType("4")) {
        oi::VirtualMachineSectionHardwareItem copy = *mem;
        copy.element_name = Wrapped(fmt::format("{} MB of memory", memory));
        copy.virtual_quantity = Wrapped(memory);
        copy.allocation_units = Wrapped("byte * 2^20");
        // The quantity is in units of 2^20 bytes, so 2048 means 2048 MB, and its weight becomes
        // 20480.
        copy.weight = Wrapped(memory * 10);
        items.push_back(std::move(copy));
      }
    }
    if (resources_.storage_policy) {
      const auto* disk = section->items.GetResourceType("17");
      if (disk && !disk->host_resources.empty()) {
        oi::VirtualMachineSectionHardwareItem copy = *disk;
        copy.address_on_parent.reset();
        std::string href =
            ctx_.client->Url("/api/vdcStorageProfile/" + resources_.storage_policy->id);
        for (oi::VirtualMachineSectionValue& host : copy.host_resources) {
          std::map<std::string, json::Json> attributes;
          for (const auto& [key, value] : host.other_attributes) {
            // Matched by ending, so a key keeps whatever prefix the template gave it. Attributes
            // are only replaced, never added: a host resource lacking these keys stays without
            // them.
            if (EndsWith(key, "storageProfileHref")) {
              attributes[key] = href;
            } else if (EndsWith(key, "storageProfileOverrideVmDefault")) {
              attributes[key] = "true";
            } else {
              attributes[key] = value;
            }
          }
          host.other_attributes = std::move(attributes);
        }
        items.push_back(std::move(copy));
      }
    }
    if (items.empty()) return;
    // The section's own fields come from the template, but its item list is replaced by the
    // changed items alone.
    oi::VirtualMachineSectionHardware out = *section;
    out.items = std::move(items);
    item.sections.Add(std::move(out));
  }

  // Writes the spec's OVF properties into copies of the machine's product sections. A spec key
  // that no section declares is ignored without an error.
  void BuildVmProductSection(oi::InstantiateVmTemplateParams& item, const oi::VirtualMachine& vm) {
    if (spec_.ovf_properties.empty()) return;
    std::vector<oi::VirtualMachineSectionProduct*> sections = vm.sections.GetProductSections();
    if (sections.empty()) return;
    std::map<std::string, const json::Json*> wanted;
    // Points into spec_ instead of copying values. For a key listed twice, the later entry wins.
    for (const OvfProperty& p : spec_.ovf_properties) wanted[p.key] = &p.value;
    std::vector<oi::VirtualMachineSectionProduct> copies;
    bool changed = false;
    for (const auto* section : sections) {
      oi::VirtualMachineSectionProduct copy = *section;
      for (auto& entry : copy.properties) {
        if (entry.type != kProductSectionPropertyType) continue;
        auto it = wanted.find(entry.property.key);
        if (it == wanted.end()) continue;
        // Replaces the whole list of values with a single one, as text.
        entry.property.value_element = {Wrapped(PropertyText(*it->second))};
        changed = true;
      }
      copies.push_back(std::move(copy));
    }
    // One match is enough to send all product sections, unchanged ones included; without a match
    // none is sent.
    if (!changed) return;
    for (auto& copy : copies) item.sections.Add(std::move(copy));
  }

  // Needs the section in the template; the spec cannot add customization to a machine without it.
  // A spec customization replaces the template's settings as a whole instead of merging with them,
  // while without one the template's section is sent again.
  void BuildVmGuestCustomizationSection(oi::InstantiateVmTemplateParams& item,
                                        const oi::VirtualMachine& vm) {
    const oi::VirtualMachineSectionGuestCustomization* section =
        vm.sections.GetGuestCustomizationSection();
    if (!section) return;
    oi::VirtualMachineSectionGuestCustomization out;
    if (spec_.guest_customization) {
      const GuestCustomization& g = *spec_.guest_customization;
      out.type = oi::kGuestCustomizationSectionType;
      out.enabled = true;
      out.change_sid = g.change_sid;
      out.join_domain_enabled = g.join_domain_enabled;
      out.use_org_settings = g.use_org_settings;
      out.domain_name = g.domain_name;
      out.domain_user_name = g.domain_user_name;
      out.domain_user_password = g.domain_user_password;
      out.machine_object_ou = g.machine_object_ou;
      out.admin_password_enabled = g.admin_password_enabled;
      out.admin_password_auto = g.admin_password_auto;
      out.admin_password = g.admin_password;
      out.admin_auto_logon_enabled = g.admin_auto_logon_enabled;
      out.admin_auto_logon_count = g.admin_auto_logon_count;
      out.reset_password_required = g.reset_password_required;
      out.customization_script = g.customization_script;
      out.computer_name = g.computer_name;
    } else {
      out = *section;
    }
    out.required = false;
    // The copied section would otherwise carry the template's own section id and machine id into
    // the new machine's request.
    out.id = json::Json();
    out.virtual_machine_id.clear();
    item.sections.Add(std::move(out));
  }

  oi::InstantiateIvraTemplateParams params_;
  const element::Context& ctx_;
  const SpecIvra& spec_;
  const oi::VirtualApplicationTemplate& tmpl_;
  const OrgResources& resources_;
  // Set when the template has at least one network configuration, even if the spec binds none of
  // them.
  bool found_section_ = false;
  std::map<std::string, InstantiateIvraNetwork> networks_;
};

}  // namespace

// Texts are returned first because dump() would put quotes around them.
std::string PropertyText(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound keeps the cast inside the range of int64_t, and the finite test keeps out infinity
    // and NaN. So 8080.0 becomes "8080", while 2.5 fails the whole-number test and is printed as
    // "2.5".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  if (value.is_null()) return "";
  // Arrays and objects end up here and become their JSON text.
  return value.dump();
}

oi::InstantiateIvraTemplateParams BuildInstantiateParams(const element::Context& ctx,
                                                         const SpecIvra& spec,
                                                         const std::string& name,
                                                         const oi::VirtualApplicationTemplate& tmpl,
                                                         const OrgResources& resources) {
  // The builder holds references to the arguments, which is sound because it lives only for this
  // expression.
  return InstantiateIvraBuilder(ctx, spec, tmpl, resources).Build(name);
}

}  // namespace zandrel::elements::ivra
