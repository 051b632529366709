/*
 * Converts the mixed section lists of groups and machines between JSON and typed objects, and
 * answers questions that span a whole list of machines. On reading, the list adapters at the end
 * call ReadSections, which picks a class by "_type" through one of the two factories and lets the
 * new section read its own object. On writing, each section produces its own JSON, in list order.
 * The machine queries collect pointers to the sections held inside the machines, so their results
 * depend on that list staying alive.
 */
#include "osn/ivra/records.hpp"

namespace zandrel::osn::ivra {
namespace {

// A missing or non-text "_type" gives "", which sends the section to the fallback branch of the
// factories.
std::string TypeOf(const json::Json& object) {
  auto it = object.find("_type");
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Make is the factory of the list being read. The sections are gathered in a local list and moved
// to out at the end, so a decoding error leaves out as it was. Null empties the list, unlike a
// record, which null leaves unchanged.
template <typename List, typename Make>
void ReadSections(const json::Json& j, List& out, Make make) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) json::detail::Mismatch(j, "array", "section");
  List result;
  for (const auto& object : j) {
    // One element of the wrong kind fails the whole list; it is not skipped.
    if (!object.is_object()) json::detail::Mismatch(object, "object", "section");
    // A section without a textual "_type" is kept as a base section with all its members.
    auto section = make(TypeOf(object));
    section->FromJson(object);
    // Ownership of the section passes to the list here.
    result.Add(std::move(section));
  }
  out = std::move(result);
}

// An empty list gives an empty array here. Whether it appears as null is decided by the flags of
// the field that holds it.
template <typename List>
json::Json WriteSections(const List& list) {
  json::Json out = json::Json::array();
  for (const auto& section : list) out.push_back(section->ToJson());
  return out;
}

// S follows from the element type of out and must be the class the factory creates for that type
// name. A machine with two such sections adds two entries and one with none adds nothing, so
// positions in out are not machine positions.
template <typename S>
void Collect(const VirtualMachineList& vms, std::vector<S*>& out, std::string_view type) {
  for (const auto& vm : vms) {
    for (S* s : vm.sections.template All<S>(type)) out.push_back(s);
  }
}

}  // namespace

// An unlisted type name becomes a base section. A new section class needs a branch here, or its
// objects stay generic.
std::unique_ptr<IvraSection> NewIvraSection(std::string_view type) {
  std::unique_ptr<IvraSection> out;
  if (type == kLeaseSettingsSectionType) {
    out = std::make_unique<IvraSectionLeaseSettings>();
  } else if (type == kNetworkConfigSectionType) {
    out = std::make_unique<IvraSectionNetworkConfig>();
  } else if (type == kNetworkSectionType) {
    out = std::make_unique<IvraSectionNetwork>();
  } else if (type == kStartupSectionType) {
    out = std::make_unique<IvraSectionStartup>();
  } else {
    out = std::make_unique<IvraSectionBase>();
  }
  // The cast requires each class created above to derive from IvraSectionBase. Storing the name as
  // received lets an unknown kind such as "CustomGroupSectionType" keep it.
  static_cast<IvraSectionBase&>(*out).type = std::string(type);
  return out;
}

std::unique_ptr<VirtualMachineSection> NewVirtualMachineSection(std::string_view type) {
  std::unique_ptr<VirtualMachineSection> out;
  if (type == kProductSectionType) {
    out = std::make_unique<VirtualMachineSectionProduct>();
  } else if (type == kVmSpecSectionType) {
    out = std::make_unique<VirtualMachineSectionSpec>();
  } else if (type == kGuestCustomizationSectionType) {
    out = std::make_unique<VirtualMachineSectionGuestCustomization>();
  } else if (type == kNetworkConnectionSectionType) {
    out = std::make_unique<VirtualMachineSectionNetworkConnection>();
  } else if (type == kVirtualHardwareSectionType) {
    out = std::make_unique<VirtualMachineSectionHardware>();
  } else {
    out = std::make_unique<VirtualMachineSectionBase>();
  }
  // As for group sections, each class created above must derive from this base, and unknown names
  // are kept.
  static_cast<VirtualMachineSectionBase&>(*out).type = std::string(type);
  return out;
}

VirtualMachineSectionHardwareItem* VirtualMachineSectionHardwareItemList::GetResourceType(
    std::string_view resource_type) {
  // The value is generic JSON, so its kind is tested before it is read as text: get<std::string>()
  // throws on a number. A numeric 4 therefore does not match "4". The pointer leads into the
  // vector and is lost when the vector reallocates.
  for (auto& item : *this) {
    if (item.resource_type && item.resource_type->value.is_string() &&
        item.resource_type->value.get<std::string>() == resource_type) {
      return &item;
    }
  }
  return nullptr;
}

const VirtualMachineSectionHardwareItem* VirtualMachineSectionHardwareItemList::GetResourceType(
    std::string_view resource_type) const {
  // The cast relies on the other overload only reading the list; the result is const again on
  // return.
  return const_cast<VirtualMachineSectionHardwareItemList*>(this)->GetResourceType(resource_type);
}

std::vector<VirtualMachineSectionNetworkConnection*>
VirtualMachineList::GetNetworkConnectionSections() const {
  std::vector<VirtualMachineSectionNetworkConnection*> out;
  Collect(*this, out, kNetworkConnectionSectionType);
  return out;
}

std::vector<VirtualMachineSectionGuestCustomization*>
VirtualMachineList::GetGuestCustomizationSections() const {
  std::vector<VirtualMachineSectionGuestCustomization*> out;
  Collect(*this, out, kGuestCustomizationSectionType);
  return out;
}

std::vector<VirtualMachineSectionSpec*> VirtualMachineList::GetVmSpecSections() const {
  std::vector<VirtualMachineSectionSpec*> out;
  Collect(*this, out, kVmSpecSectionType);
  return out;
}

std::map<std::string, std::string> VirtualMachineList::ExtractExtraConfig() const {
  std::map<std::string, std::string> out;
  for (const auto& vm : *this) {
    for (const auto* hardware :
         vm.sections.All<VirtualMachineSectionHardware>(kVirtualHardwareSectionType)) {
      for (const auto& entry : hardware->any) {
        // Assignment through operator[] makes the later entry win: "1" from one machine and "0"
        // from the next leave "0".
        if (!entry.key.empty()) out[entry.key] = entry.value;
      }
    }
  }
  return out;
}

std::string VirtualMachineList::ExtractPrimaryIp() const {
  for (const auto* section : GetNetworkConnectionSections()) {
    const auto& connections = section->network_connections;
    // Sections without connections are passed over; the first one that has any settles the result.
    // With index 2 and one connection the answer is "", even if a later machine has an address.
    if (connections.empty()) continue;
    int index = section->primary_network_connection_index;
    // An index the list does not reach names no connection.
    if (index < 0 || static_cast<size_t>(index) >= connections.size()) return "";
    // An empty address is returned as it is, and the search does not go on.
    return connections[static_cast<size_t>(index)].ip_address;
  }
  return "";
}

}  // namespace zandrel::osn::ivra

namespace zandrel::json {

Json Adapter<osn::ivra::IvraSectionList>::Write(const osn::ivra::IvraSectionList& v) {
  return osn::ivra::WriteSections(v);
}

void Adapter<osn::ivra::IvraSectionList>::Read(const Json& j, osn::ivra::IvraSectionList& out) {
  // The factory passed here is the only thing that separates this reader from the one for machine
  // sections.
  osn::ivra::ReadSections(j, out, osn::ivra::NewIvraSection);
}

Json Adapter<osn::ivra::VirtualMachineSectionList>::Write(
    const osn::ivra::VirtualMachineSectionList& v) {
  return osn::ivra::WriteSections(v);
}

void Adapter<osn::ivra::VirtualMachineSectionList>::Read(
    const Json& j, osn::ivra::VirtualMachineSectionList& out) {
  osn::ivra::ReadSections(j, out, osn::ivra::NewVirtualMachineSection);
}

}  // namespace zandrel::json
