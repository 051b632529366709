// The server's Ivra documents in the JSON flavour of its legacy API: groups of virtual machines
// (Ivras), their templates and machines, and the parameters that instantiate them. Their typed
// sections are in sections.hpp. Every document record keeps the members it does not model
// (keep.hpp).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/ivra/keep.hpp"
#include "osn/ivra/sections.hpp"
#include "osn/network/network.hpp"
#include "osn/references.hpp"
#include "osn/task/task.hpp"

namespace zandrel::osn::ivra {

// ---------------------------------------------------------------------------------------------
// Machines, groups and templates

// The reference part of a machine: its name is the machine's own field.
struct VirtualMachineReference {
  std::string id;
  std::string href;
  std::string type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &VirtualMachineReference::id),
                           json::F("href", &VirtualMachineReference::href),
                           json::F("type", &VirtualMachineReference::type));
  }
};

struct FilesList {
  std::vector<FileType> file;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("file", &FilesList::file, json::kNullIfEmpty));
  }
};

struct TasksInProgress {
  std::vector<task::Task> task;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("task", &TasksInProgress::task, json::kNullIfEmpty));
  }
};

struct VirtualMachine {
  VirtualMachineReference reference;
  std::string name;
  std::string description;
  int status = 0;
  bool deployed = false;
  bool encrypted = false;
  bool needs_customization = false;
  bool nested_hypervisor_enabled = false;
  std::optional<EntityReference> storage_profile;
  std::optional<EntityReference> vdc_compute_policy;
  std::optional<FilesList> files;
  VirtualMachineSectionList sections;
  json::Json unknown_members;

  EntityReference ToReference() const {
    return EntityReference{reference.id, name, reference.href, reference.type};
  }

  static constexpr auto JsonFields() {
    using V = VirtualMachine;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(json::F("", &V::reference, json::kInline), json::F("name", &V::name),
                           json::F("description", &V::description), json::F("status", &V::status),
                           json::F("deployed", &V::deployed), json::F("encrypted", &V::encrypted),
                           json::F("needsCustomization", &V::needs_customization),
                           json::F("nestedHypervisorEnabled", &V::nested_hypervisor_enabled),
                           json::F("storageProfile", &V::storage_profile, o),
                           json::F("vdcComputePolicy", &V::vdc_compute_policy, o),
                           json::F("files", &V::files, o),
                           json::F("section", &V::sections, json::kNullIfEmpty));
  }
};

class VirtualMachineList : public std::vector<VirtualMachine> {
 public:
  using ListElementType = VirtualMachine;
  using std::vector<VirtualMachine>::vector;

  // Every network-connection (guest-customization, spec) section of every machine, machines in
  // order, sections in order.
  std::vector<VirtualMachineSectionNetworkConnection*> GetNetworkConnectionSections() const;
  std::vector<VirtualMachineSectionGuestCustomization*> GetGuestCustomizationSections() const;
  std::vector<VirtualMachineSectionSpec*> GetVmSpecSections() const;
  // Key to value of the extra-configuration entries of every machine's hardware sections whose
  // key is not empty; a later entry replaces an earlier one.
  std::map<std::string, std::string> ExtractExtraConfig() const;
  // The address of the primary connection of the first machine whose network-connection section
  // lists connections; empty when there is none, or when the primary index is outside the list.
  std::string ExtractPrimaryIp() const;
};

struct VirtualMachineChildren {
  VirtualMachineList vm;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("vm", &VirtualMachineChildren::vm, json::kNullIfEmpty));
  }
};

// A group of virtual machines.
struct VirtualApplication {
  ReferenceType reference;
  std::vector<LinkType> link;
  bool deployed = false;
  int status = 0;
  FilesList files;
  TasksInProgress tasks;
  IvraSectionList section;
  VirtualMachineChildren children;
  json::Json unknown_members;

  EntityReference ToReference() const { return reference.ToReference(); }

  static constexpr auto JsonFields() {
    using A = VirtualApplication;
    return std::make_tuple(
        json::F("", &A::reference, json::kInline), json::F("link", &A::link, json::kNullIfEmpty),
        json::F("deployed", &A::deployed), json::F("status", &A::status),
        json::F("files", &A::files), json::F("tasks", &A::tasks),
        json::F("section", &A::section, json::kNullIfEmpty), json::F("children", &A::children));
  }
};

// The catalog form of a group, from which groups are instantiated.
struct VirtualApplicationTemplate : VirtualApplication {};

// ---------------------------------------------------------------------------------------------
// Instantiation request

struct InstantiateIvraSection {
  IvraSectionType type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("_type", &InstantiateIvraSection::type));
  }
};

// The group network section of an instantiation.
struct InstantiateIvraSectionNetworkConfig {
  InstantiateIvraSection head{kNetworkConfigSectionType};
  std::vector<IvraSectionNetworkConfigNetwork> network_config;

  static constexpr auto JsonFields() {
    using S = InstantiateIvraSectionNetworkConfig;
    return std::make_tuple(json::F("", &S::head, json::kInline),
                           json::F("networkConfig", &S::network_config, json::kOmitEmpty));
  }
};

struct InstantiationIvraParams {
  std::vector<json::Json> sections;  // arbitrary section objects

  // Appends a section record written as JSON.
  template <typename S>
  void Add(const S& section) {
    sections.push_back(json::ToJson(section));
  }

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("section", &InstantiationIvraParams::sections, json::kNullIfEmpty));
  }
};

struct InstantiateVmTemplateGeneralParams {
  std::string name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &InstantiateVmTemplateGeneralParams::name));
  }
};

struct InstantiateVmTemplateParams {
  VirtualMachineSectionList sections;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("section", &InstantiateVmTemplateParams::sections, json::kNullIfEmpty));
  }
};

// One machine of the template.
struct InstantiateVmTemplate {
  EntityReference source;
  std::optional<InstantiateVmTemplateGeneralParams> vm_general_params;
  std::optional<EntityReference> storage_profile;
  std::optional<EntityReference> compute_policy;
  std::optional<InstantiateVmTemplateParams> instantiation_params;

  static constexpr auto JsonFields() {
    using T = InstantiateVmTemplate;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(json::F("source", &T::source),
                           json::F("vmGeneralParams", &T::vm_general_params, o),
                           json::F("storageProfile", &T::storage_profile, o),
                           json::F("computePolicy", &T::compute_policy, o),
                           json::F("instantiationParams", &T::instantiation_params, o));
  }
};

struct InstantiateIvraTemplateParams {
  std::string name;
  std::string description;
  bool power_on = false;
  bool all_eulas_accepted = false;
  ReferenceType source;  // the template
  bool is_source_delete = false;
  InstantiationIvraParams instantiation_params;
  std::vector<InstantiateVmTemplate> sourced_item;

  static constexpr auto JsonFields() {
    using P = InstantiateIvraTemplateParams;
    return std::make_tuple(
        json::F("name", &P::name), json::F("description", &P::description, json::kOmitEmpty),
        json::F("powerOn", &P::power_on), json::F("allEULAsAccepted", &P::all_eulas_accepted),
        json::F("source", &P::source), json::F("isSourceDelete", &P::is_source_delete),
        json::F("instantiationParams", &P::instantiation_params),
        json::F("sourcedItem", &P::sourced_item, json::kNullIfEmpty));
  }
};

}  // namespace zandrel::osn::ivra
