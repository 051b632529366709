// The typed sections ("_type") of the server's Ivra documents in the JSON flavour of its legacy
// API, for groups of virtual machines (Ivras) and for their machines. Section lists decode each
// section into the record of its kind; kinds the tool does not model become base sections. Every
// record keeps the members it does not model (keep.hpp).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/ivra/keep.hpp"
#include "osn/network/network.hpp"
#include "osn/references.hpp"
#include "osn/task/task.hpp"

namespace zandrel::osn::ivra {

using IvraSectionType = std::string;
using VmSectionType = std::string;
using VmSectionProductPropertyType = std::string;

// Section kinds the tool reads.
inline constexpr const char* kLeaseSettingsSectionType = "LeaseSettingsSectionType";
// Lookups compare these texts with a section's "_type" as whole, case-sensitive strings, so they
// must stay exactly as the server spells them.
inline constexpr const char* kNetworkConfigSectionType = "NetworkConfigSectionType";
// Differs from kNetworkConfigSectionType by one word, yet it is a separate kind:
// IvraSectionNetwork carries only names and descriptions, while IvraSectionNetworkConfig carries
// the full network settings.
inline constexpr const char* kNetworkSectionType = "NetworkSectionType";
inline constexpr const char* kStartupSectionType = "StartupSectionType";
// From here on the kinds belong to machines. The getters of VirtualMachineSectionList look
// sections up by them, and passing one to a group list finds nothing unless that list holds a
// section of the same "_type".
inline constexpr const char* kProductSectionType = "ProductSectionType";
inline constexpr const char* kVmSpecSectionType = "VmSpecSectionType";
inline constexpr const char* kGuestCustomizationSectionType = "GuestCustomizationSectionType";
inline constexpr const char* kNetworkConnectionSectionType = "NetworkConnectionSectionType";
inline constexpr const char* kVirtualHardwareSectionType = "VirtualHardwareSectionType";

// The status of a template ready for use (and of a powered-off group).
inline constexpr int kStatusPoweredOff = 8;
// The figures are codes and not a scale: powered on (4) is smaller than powered off (8), so test
// them for equality and not with < or >.
inline constexpr int kStatusPoweredOn = 4;

// A text with its message id, as group sections describe themselves.
struct SectionInfo {
  std::string value;
  std::string msgid;

  // Neither member has an omit flag, so both keys are written even when the texts are empty.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("value", &SectionInfo::value),
                           json::F("msgid", &SectionInfo::msgid));
  }
};

// Gives a section record its JSON operations and copies, by its own type.
template <typename Self, typename Base>
struct SectionOf : Base {
  // The cast is valid because each record passes itself as Self. It makes the binding use the
  // JsonFields of Self, which is how a call through the interface writes the members of the
  // derived record and not just the head. A record that derives from another record without going
  // through SectionOf again would inherit the parent's version and lose its own members.
  json::Json ToJson() const override { return json::ToJson(static_cast<const Self&>(*this)); }
  // Fills the existing object. The record type is fixed before this call, so an object of the
  // wrong kind cannot turn into the right one here; the record has to be created by its "_type"
  // first.
  void FromJson(const json::Json& j) override { json::FromJson(j, static_cast<Self&>(*this)); }
  // Copies with the copy constructor of Self, so the dynamic type survives. Base::Interface
  // reaches the abstract class through any number of SectionOf layers, which gives every record of
  // a family the same return type.
  std::unique_ptr<typename Base::Interface> Clone() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
};

// A list of polymorphic sections with value semantics: copying the list copies its sections.
// Lookups answer pointers into the list, so changing a found section changes the list.
template <typename Interface>
class SectionList {
 public:
  using SectionPtr = std::unique_ptr<Interface>;

  SectionList() = default;
  // The list holds unique_ptr, which cannot be copied, so a copy has to be built by cloning
  // section by section.
  SectionList(const SectionList& other) { CopyFrom(other); }
  SectionList& operator=(const SectionList& other) {
    // Without this test a self-assignment would clear the very sections it is about to copy.
    if (this != &other) {
      items_.clear();
      CopyFrom(other);
    }
    return *this;
  }
  // Moving hands over the pointers and not the sections, so pointers obtained earlier from First
  // or All stay valid and now point into the destination list.
  SectionList(SectionList&&) noexcept = default;
  SectionList& operator=(SectionList&&) noexcept = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // Not bounds-checked: `i` must be below size(). Use at() for an index that may be out of range;
  // it throws std::out_of_range.
  Interface& operator[](size_t i) { return *items_[i]; }
  const Interface& operator[](size_t i) const { return *items_[i]; }
  Interface& at(size_t i) { return *items_.at(i); }
  const Interface& at(size_t i) const { return *items_.at(i); }
  // Iteration yields the owning pointers and not the sections, so loop bodies use `->`. Through a
  // const list the pointers cannot be replaced, but the sections they point to can still be
  // changed.
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Appends a copy of `section` and answers the appended one.
  template <typename S>
  S& Add(S section) {
    // S is the static type of the argument. Passing a derived record through a reference to its
    // base record would therefore store only the base part; pass a SectionPtr when the exact type
    // is known only at run time.
    auto owned = std::make_unique<S>(std::move(section));
    // The reference is taken before the move, since `owned` is null afterwards. It stays valid
    // when the vector grows, because growth moves the pointers and leaves the sections where they
    // are; it ends when the section is removed or the list is cleared or assigned to.
    S& added = *owned;
    items_.push_back(std::move(owned));
    return added;
  }
  // The pointer must not be null, as lookups and copies dereference every entry unchecked. A
  // unique_ptr to a derived record must be converted to SectionPtr first; otherwise the template
  // overload above is the better match and fails to compile.
  void Add(SectionPtr section) { items_.push_back(std::move(section)); }

  // The first section of the kind that decoding made a record of type S for, or null.
  template <typename S>
  S* First(std::string_view type) const {
    // A section is found only if its stored kind and its C++ type both fit. New records start with
    // an empty `type`, so a section built in code must have it set before this lookup can see it.
    for (const auto& s : items_) {
      if (s->GetType() != type) continue;
      // A failed cast moves on to the next section instead of ending the search. For example, if a
      // base record labelled "StartupSectionType" precedes an IvraSectionStartup with the same
      // label, First<IvraSectionStartup> answers the second. The method is const but the result is
      // not, because a const unique_ptr still gives access to a mutable object.
      if (auto* typed = dynamic_cast<S*>(s.get())) return typed;
    }
    return nullptr;
  }
  // Every such section, in list order.
  template <typename S>
  std::vector<S*> All(std::string_view type) const {
    // The vector holds borrowed pointers, empty when nothing matches. They must not be deleted and
    // must not outlive the sections in the list.
    std::vector<S*> out;
    for (const auto& s : items_) {
      if (s->GetType() != type) continue;
      if (auto* typed = dynamic_cast<S*>(s.get())) out.push_back(typed);
    }
    return out;
  }

 private:
  // Appends to whatever is already held, so assignment clears the list first. Clone keeps each
  // section's dynamic type and the loop keeps the order.
  void CopyFrom(const SectionList& other) {
    items_.reserve(other.items_.size());
    for (const auto& s : other.items_) items_.push_back(s->Clone());
  }

  // Every entry is expected to be non-null. Sections live on the heap because records of one list
  // differ in type and size.
  std::vector<SectionPtr> items_;
};

// ---------------------------------------------------------------------------------------------
// Group sections

class IvraSection {
 public:
  using Interface = IvraSection;
  // Must stay virtual: lists destroy derived records through pointers to this interface.
  virtual ~IvraSection() = default;
  // Answers the "_type" text, which can name a kind that has no record of its own.
  virtual IvraSectionType GetType() const = 0;
  virtual json::Json ToJson() const = 0;
  virtual void FromJson(const json::Json& j) = 0;
  virtual std::unique_ptr<IvraSection> Clone() const = 0;
};

// The head of every group section; alone, the record of kinds the tool does not model.
struct IvraSectionBase : SectionOf<IvraSectionBase, IvraSection> {
  // Empty until decoded or assigned; no constructor or derived record sets it to match the C++
  // type. Set it by hand on a record created in code.
  IvraSectionType type;
  std::string href;
  std::string osn_type;  // "type" as the server sends it
  SectionInfo info;
  bool required = false;
  // Members of the server's object that JsonFields does not list. Derived sections share this one
  // field, so they do not declare their own.
  json::Json unknown_members;

  // Reports the stored text and not the C++ type, so a base record standing in for an unmodelled
  // kind still answers the kind the server named.
  IvraSectionType GetType() const override { return type; }

  static constexpr auto JsonFields() {
    using S = IvraSectionBase;
    // Two similar keys are kept apart here: "_type" selects the record and is written even when
    // empty, whereas "type" is plain data and is left out when empty.
    return std::make_tuple(json::F("_type", &S::type), json::F("href", &S::href, json::kOmitEmpty),
                           json::F("type", &S::osn_type, json::kOmitEmpty),
                           json::F("info", &S::info),
                           json::F("required", &S::required, json::kOmitEmpty));
  }
};

// The two expirations stay raw JSON, so whatever shape the server uses for them goes back
// unchanged; only the lengths in seconds are decoded, in 64 bits.
struct IvraSectionLeaseSettings : SectionOf<IvraSectionLeaseSettings, IvraSectionBase> {
  int64_t deployment_lease_in_seconds = 0;
  int64_t storage_lease_in_seconds = 0;
  json::Json deployment_lease_expiration;
  json::Json storage_lease_expiration;

  static constexpr auto JsonFields() {
    using S = IvraSectionLeaseSettings;
    // This JsonFields hides the one of the base record, so the head's fields have to be joined in
    // explicitly; without them "_type", "href" and the rest would not be bound. It works because a
    // pointer to a base member also applies to a derived object. Every derived section follows
    // this pattern.
    return std::tuple_cat(
        IvraSectionBase::JsonFields(),
        std::make_tuple(
            json::F("deploymentLeaseInSeconds", &S::deployment_lease_in_seconds, json::kOmitEmpty),
            json::F("storageLeaseInSeconds", &S::storage_lease_in_seconds, json::kOmitEmpty),
            json::F("deploymentLeaseExpiration", &S::deployment_lease_expiration, json::kOmitEmpty),
            json::F("storageLeaseExpiration", &S::storage_lease_expiration, json::kOmitEmpty)));
  }
};

// Both addresses are kept as text and are not checked or ordered here.
struct IvraSectionNetworkConfigIpRange {
  std::string start_address;
  std::string end_address;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("startAddress", &IvraSectionNetworkConfigIpRange::start_address),
                           json::F("endAddress", &IvraSectionNetworkConfigIpRange::end_address));
  }
};

// Exists only because the JSON nests the array in an object. The path to a first address is
// configuration.ipScopes.ipScope[0].ipRanges.ipRange[0].startAddress, with one struct for each
// level.
struct IvraSectionNetworkConfigIpRanges {
  std::vector<IvraSectionNetworkConfigIpRange> ip_range;

  static constexpr auto JsonFields() {
    // An empty vector is written as null and not as [].
    return std::make_tuple(
        json::F("ipRange", &IvraSectionNetworkConfigIpRanges::ip_range, json::kNullIfEmpty));
  }
};

struct IvraSectionNetworkConfigIpScope {
  bool is_inherited = false;
  std::string gateway;
  std::string netmask;
  int subnet_prefix_length = 0;
  std::string dns1;
  std::string dns2;
  std::string dns_suffix;
  bool is_enabled = false;
  // Unset differs from set with no ranges: the latter is still an object, holding "ipRange": null.
  // The field has no omit flag, so the "ipRanges" key is written in either case.
  std::optional<IvraSectionNetworkConfigIpRanges> ip_ranges;
  json::Json allocated_ip_addresses;
  json::Json sub_allocations;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using S = IvraSectionNetworkConfigIpScope;
    return std::make_tuple(
        json::F("isInherited", &S::is_inherited), json::F("gateway", &S::gateway),
        json::F("netmask", &S::netmask), json::F("subnetPrefixLength", &S::subnet_prefix_length),
        json::F("dns1", &S::dns1), json::F("dns2", &S::dns2), json::F("dnsSuffix", &S::dns_suffix),
        json::F("isEnabled", &S::is_enabled), json::F("ipRanges", &S::ip_ranges),
        json::F("allocatedIpAddresses", &S::allocated_ip_addresses),
        json::F("subAllocations", &S::sub_allocations));
  }
};

// The same kind of wrapper as for the ranges: it adds the "ipScope" level around the array.
struct IvraSectionNetworkConfigIpScopes {
  std::vector<IvraSectionNetworkConfigIpScope> ip_scope;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("ipScope", &IvraSectionNetworkConfigIpScopes::ip_scope, json::kNullIfEmpty));
  }
};

// Mixes decoded members, which the tool can read and edit, with raw JSON for the parts it only
// carries along. Turning a raw member into a typed one means its type must also keep members it
// does not know, or they are lost on writing.
struct IvraSectionNetworkConfiguration {
  json::Json backward_compatibility_mode;
  // Check that it is set before going down to the scopes; a configuration can come without any.
  std::optional<IvraSectionNetworkConfigIpScopes> ip_scopes;
  EntityReference parent_network;  // always written, as {} when empty
  std::string fence_mode;
  bool retain_net_info_across_deployments = false;
  json::Json features;
  json::Json syslog_server_settings;
  json::Json router_info;
  json::Json sub_interface;
  json::Json distributed_interface;
  json::Json service_interface;
  bool guest_vlan_allowed = false;
  bool connected = false;
  bool dual_stack_network = false;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using C = IvraSectionNetworkConfiguration;
    // Shared by nearly all fields below. "parentNetwork" deliberately goes without it, as its key
    // has to appear even for an empty reference.
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        json::F("backwardCompatibilityMode", &C::backward_compatibility_mode, o),
        json::F("ipScopes", &C::ip_scopes, o), json::F("parentNetwork", &C::parent_network),
        json::F("fenceMode", &C::fence_mode, o),
        json::F("retainNetInfoAcrossDeployments", &C::retain_net_info_across_deployments, o),
        json::F("features", &C::features, o),
        json::F("syslogServerSettings", &C::syslog_server_settings, o),
        json::F("routerInfo", &C::router_info, o), json::F("subInterface", &C::sub_interface, o),
        json::F("distributedInterface", &C::distributed_interface, o),
        json::F("serviceInterface", &C::service_interface, o),
        json::F("guestVlanAllowed", &C::guest_vlan_allowed, o),
        json::F("connected", &C::connected, o),
        json::F("dualStackNetwork", &C::dual_stack_network, o));
  }
};

// One network of a group.
struct IvraSectionNetworkConfigNetwork {
  // Written even when empty, as is "configuration"; the other two members are left out when empty.
  std::string network_name;
  std::string description;
  bool is_deployed = false;
  IvraSectionNetworkConfiguration configuration;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using N = IvraSectionNetworkConfigNetwork;
    return std::make_tuple(json::F("networkName", &N::network_name),
                           json::F("description", &N::description, json::kOmitEmpty),
                           json::F("isDeployed", &N::is_deployed, json::kOmitEmpty),
                           json::F("configuration", &N::configuration));
  }
};

// Networks are held by value, so pointers or references to one of them become invalid when
// `network_configs` grows, unlike pointers to the sections of a list.
struct IvraSectionNetworkConfig : SectionOf<IvraSectionNetworkConfig, IvraSectionBase> {
  std::vector<IvraSectionNetworkConfigNetwork> network_configs;

  static constexpr auto JsonFields() {
    return std::tuple_cat(
        IvraSectionBase::JsonFields(),
        std::make_tuple(json::F("networkConfig", &IvraSectionNetworkConfig::network_configs,
                                json::kOmitEmpty)));
  }
};

// All modelled members are left out when empty, so a default item contributes none of them to the
// JSON. `order` is a value of its own and does not follow from the position in the vector.
struct IvraSectionStartupItem {
  std::string id;
  int order = 0;
  int start_delay = 0;
  bool waiting_for_guest = false;
  int stop_delay = 0;
  std::string start_action;
  std::string stop_action;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using S = IvraSectionStartupItem;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(json::F("id", &S::id, o), json::F("order", &S::order, o),
                           json::F("startDelay", &S::start_delay, o),
                           json::F("waitingForGuest", &S::waiting_for_guest, o),
                           json::F("stopDelay", &S::stop_delay, o),
                           json::F("startAction", &S::start_action, o),
                           json::F("stopAction", &S::stop_action, o));
  }
};

struct IvraSectionStartup : SectionOf<IvraSectionStartup, IvraSectionBase> {
  // The singular name follows the JSON key "item", which holds the whole array.
  std::vector<IvraSectionStartupItem> item;

  static constexpr auto JsonFields() {
    return std::tuple_cat(
        IvraSectionBase::JsonFields(),
        std::make_tuple(json::F("item", &IvraSectionStartup::item, json::kOmitEmpty)));
  }
};

// Here "description" is an object with value and msgid, whereas in IvraSectionNetworkConfigNetwork
// the same key holds plain text. The two types are not interchangeable.
struct IvraSectionNetworkItem {
  std::string name;
  SectionInfo description;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &IvraSectionNetworkItem::name),
                           json::F("description", &IvraSectionNetworkItem::description));
  }
};

struct IvraSectionNetwork : SectionOf<IvraSectionNetwork, IvraSectionBase> {
  std::vector<IvraSectionNetworkItem> network;

  static constexpr auto JsonFields() {
    return std::tuple_cat(
        IvraSectionBase::JsonFields(),
        std::make_tuple(json::F("network", &IvraSectionNetwork::network, json::kOmitEmpty)));
  }
};

class IvraSectionList : public SectionList<IvraSection> {
 public:
  // The first "NetworkConfigSectionType" section, or null.
  IvraSectionNetworkConfig* GetNetworkConfigSection() const {
    // Sections that carry the kind but were not decoded into this record are passed over. The
    // result belongs to the list, and edits through it change what the list later writes.
    return First<IvraSectionNetworkConfig>(kNetworkConfigSectionType);
  }
};

// The record for a group section of kind `type` (base record for kinds not modelled).
std::unique_ptr<IvraSection> NewIvraSection(std::string_view type);

}  // namespace zandrel::osn::ivra

// Section lists are JSON arrays whose objects are decoded by their "_type".
namespace zandrel::json {
// The list is no record with JsonFields, so it needs an adapter of its own. The specialization has
// to be declared before anything binds an IvraSectionList field, hence its place directly after
// the class. It applies to exactly this type and not to SectionList or classes derived from it.
template <>
struct Adapter<osn::ivra::IvraSectionList> {
  static constexpr Kind kKind = Kind::kOther;
  static Json Write(const osn::ivra::IvraSectionList& v);
  static void Read(const Json& j, osn::ivra::IvraSectionList& out);
  // Lets a field of this type take part in flags such as kOmitEmpty: a list without sections
  // counts as empty, one with a default section does not.
  static bool IsEmpty(const osn::ivra::IvraSectionList& v) { return v.empty(); }
};
}  // namespace zandrel::json

namespace zandrel::osn::ivra {

// ---------------------------------------------------------------------------------------------
// Machine sections

// The server's wrapped value.
struct VirtualMachineSectionValue {
  // Raw JSON, so a number and a text stay distinct: 10 and "10" are written back as they came.
  // Code that compares values has to mind the JSON type.
  json::Json value;
  std::map<std::string, json::Json> other_attributes;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("value", &VirtualMachineSectionValue::value),
                           json::F("otherAttributes", &VirtualMachineSectionValue::other_attributes,
                                   json::kOmitEmpty));
  }
};
using SectionValue = std::optional<VirtualMachineSectionValue>;

// Mirrors IvraSection but shares no base with it, so the compiler rejects a group section added to
// a machine list and the other way round.
class VirtualMachineSection {
 public:
  using Interface = VirtualMachineSection;
  virtual ~VirtualMachineSection() = default;
  virtual VmSectionType GetType() const = 0;
  virtual json::Json ToJson() const = 0;
  virtual void FromJson(const json::Json& j) = 0;
  virtual std::unique_ptr<VirtualMachineSection> Clone() const = 0;
};

// The head of every machine section; alone, the record of kinds the tool does not model.
struct VirtualMachineSectionBase : SectionOf<VirtualMachineSectionBase, VirtualMachineSection> {
  // As with group sections, empty until decoded or assigned, and the getters of
  // VirtualMachineSectionList cannot find a record while it is.
  VmSectionType type;
  // Raw JSON, because only its presence matters here: it is carried along in whatever form the
  // server uses.
  json::Json id;
  json::Json unknown_members;

  VmSectionType GetType() const override { return type; }

  static constexpr auto JsonFields() {
    using S = VirtualMachineSectionBase;
    // Unlike the group head, an empty "_type" is left out here and not written as an empty text.
    return std::make_tuple(json::F("_type", &S::type, json::kOmitEmpty),
                           json::F("id", &S::id, json::kOmitEmpty));
  }
};

// No modelled member has an omit flag, so all four keys are written, "mediaImage" even when the
// optional is unset.
struct VirtualMachineSectionSpecMediaSettings {
  std::string device_id;
  std::string media_type;
  std::string media_state;
  std::optional<EntityReference> media_image;  // the inserted medium
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using M = VirtualMachineSectionSpecMediaSettings;
    return std::make_tuple(json::F("deviceId", &M::device_id), json::F("mediaType", &M::media_type),
                           json::F("mediaState", &M::media_state),
                           json::F("mediaImage", &M::media_image));
  }
};

// Wraps the array in an object, since the JSON nests it as mediaSection.mediaSettings.
struct VirtualMachineSectionSpecMedia {
  std::vector<VirtualMachineSectionSpecMediaSettings> media_settings;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("mediaSettings", &VirtualMachineSectionSpecMedia::media_settings,
                                   json::kNullIfEmpty));
  }
};

// The fields added here are written even when empty or zero, so a spec sent back states all of
// them. Start from the section the server sent and change single members; a fresh record would
// state zero CPUs and an empty system type.
struct VirtualMachineSectionSpec : SectionOf<VirtualMachineSectionSpec, VirtualMachineSectionBase> {
  std::string operating_system_type;
  int num_cpus = 0;
  int num_cores_per_socket = 0;
  std::string gondrix_version;  // the version of the guest tools
  std::string virtual_cpu_type;
  // Unset when there is no media object. Check it before reading `media_settings`, whose vector
  // may be empty as well.
  std::optional<VirtualMachineSectionSpecMedia> media;

  static constexpr auto JsonFields() {
    using S = VirtualMachineSectionSpec;
    return std::tuple_cat(VirtualMachineSectionBase::JsonFields(),
                          std::make_tuple(json::F("osType", &S::operating_system_type),
                                          json::F("numCpus", &S::num_cpus),
                                          json::F("numCoresPerSocket", &S::num_cores_per_socket),
                                          json::F("gondrixVersion", &S::gondrix_version),
                                          json::F("virtualCpuType", &S::virtual_cpu_type),
                                          json::F("mediaSection", &S::media)));
  }
};

// One virtual device.
struct VirtualMachineSectionHardwareItem {
  // Reading such a member takes two steps: see that the optional is set, then look at its `value`.
  // For {"resourceType": {"value": "10"}} resource_type is set and resource_type->value is the
  // text "10"; without the key there is no value to read.
  SectionValue element_name;
  SectionValue description;
  SectionValue instance_id;
  SectionValue resource_type;
  SectionValue resource_sub_type;
  SectionValue address_on_parent;
  SectionValue virtual_quantity;
  SectionValue virtual_quantity_units;
  SectionValue allocation_units;
  SectionValue weight;
  SectionValue limit;
  SectionValue reservation;
  // A plain list of wrapped values, so an empty vector stands for absence and no optional is
  // needed. The JSON key is the singular "hostResource".
  std::vector<VirtualMachineSectionValue> host_resources;
  // Free-form objects, in contrast to the typed `any` of the whole hardware section.
  std::vector<std::map<std::string, json::Json>> any;
  bool required = false;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using I = VirtualMachineSectionHardwareItem;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        json::F("elementName", &I::element_name, o), json::F("description", &I::description, o),
        json::F("instanceID", &I::instance_id, o), json::F("resourceType", &I::resource_type, o),
        json::F("resourceSubType", &I::resource_sub_type, o),
        json::F("addressOnParent", &I::address_on_parent, o),
        json::F("virtualQuantity", &I::virtual_quantity, o),
        json::F("virtualQuantityUnits", &I::virtual_quantity_units, o),
        json::F("allocationUnits", &I::allocation_units, o), json::F("weight", &I::weight, o),
        json::F("limit", &I::limit, o), json::F("reservation", &I::reservation, o),
        json::F("hostResource", &I::host_resources, o), json::F("any", &I::any, o),
        json::F("required", &I::required));
  }
};

// Adds a lookup to an ordinary vector. std::vector has no virtual destructor, so a list must not
// be deleted through a pointer to its base.
class VirtualMachineSectionHardwareItemList
    : public std::vector<VirtualMachineSectionHardwareItem> {
 public:
  using ListElementType = VirtualMachineSectionHardwareItem;
  using std::vector<VirtualMachineSectionHardwareItem>::vector;

  // The first item whose resource type value is the text `resource_type` (a number of the same
  // figure does not match), or null.
  VirtualMachineSectionHardwareItem* GetResourceType(std::string_view resource_type);
  // Like the version above, it answers a pointer into the vector's own storage. Adding or erasing
  // items can invalidate it, so look the item up again after such a change.
  const VirtualMachineSectionHardwareItem* GetResourceType(std::string_view resource_type) const;
};

// An entry of a hardware section's "any" list; the machine's extra configuration is among them.
struct VirtualMachineSectionHardwareAny {
  // The kind of the entry, under "_type" like that of sections, but it selects no record: every
  // entry is read into this one struct.
  std::string type;
  std::string key;
  std::string value;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("_type", &VirtualMachineSectionHardwareAny::type),
                           json::F("key", &VirtualMachineSectionHardwareAny::key),
                           json::F("value", &VirtualMachineSectionHardwareAny::value));
  }
};

struct VirtualMachineSectionHardware
    : SectionOf<VirtualMachineSectionHardware, VirtualMachineSectionBase> {
  std::string transport;
  // A wrapped value with an optional around it, whereas group sections use SectionInfo for the
  // same key.
  SectionValue info;
  bool required = false;
  std::map<std::string, json::Json> system;
  VirtualMachineSectionHardwareItemList items;
  std::vector<VirtualMachineSectionHardwareAny> any;

  static constexpr auto JsonFields() {
    using S = VirtualMachineSectionHardware;
    // The empty containers "system", "item" and "any" are written as null and keep their keys,
    // unlike the omitted lists of group sections.
    return std::tuple_cat(
        VirtualMachineSectionBase::JsonFields(),
        std::make_tuple(json::F("transport", &S::transport), json::F("info", &S::info),
                        json::F("required", &S::required),
                        json::F("system", &S::system, json::kNullIfEmpty),
                        json::F("item", &S::items, json::kNullIfEmpty),
                        json::F("any", &S::any, json::kNullIfEmpty)));
  }
};

// One network adapter.
struct NetworkConnection {
  std::string network;  // the network's name
  bool needs_customization = false;
  // An explicit number sent by the server, not the position in `network_connections`. Nothing here
  // keeps the two in step when adapters are added, removed or reordered.
  int network_connection_index = 0;
  std::string ip_address;
  bool is_connected = false;
  network::AllocationMode ip_address_allocation_mode;
  std::string network_adapter_type;

  static constexpr auto JsonFields() {
    using N = NetworkConnection;
    return std::make_tuple(
        json::F("network", &N::network), json::F("needsCustomization", &N::needs_customization),
        json::F("networkConnectionIndex", &N::network_connection_index),
        json::F("ipAddress", &N::ip_address), json::F("isConnected", &N::is_connected),
        json::F("ipAddressAllocationMode", &N::ip_address_allocation_mode),
        json::F("networkAdapterType", &N::network_adapter_type));
  }
};

struct VirtualMachineSectionNetworkConnection
    : SectionOf<VirtualMachineSectionNetworkConnection, VirtualMachineSectionBase> {
  // Stored apart from the adapters, so removing an adapter leaves it unchanged; adjust it too if
  // it referred to that one.
  int primary_network_connection_index = 0;
  std::vector<NetworkConnection> network_connections;

  static constexpr auto JsonFields() {
    using S = VirtualMachineSectionNetworkConnection;
    return std::tuple_cat(
        VirtualMachineSectionBase::JsonFields(),
        std::make_tuple(json::F("primaryNetworkConnectionIndex",
                                &S::primary_network_connection_index, json::kOmitEmpty),
                        json::F("networkConnection", &S::network_connections, json::kOmitEmpty)));
  }
};

// Decides per member what an empty value means in the JSON: switches and the logon count are
// written in any case, so that a false reaches the server as an explicit false, while empty texts
// are left out. Clearing a text therefore drops its key and does not send an empty text.
struct VirtualMachineSectionGuestCustomization
    : SectionOf<VirtualMachineSectionGuestCustomization, VirtualMachineSectionBase> {
  bool required = false;
  bool enabled = false;
  bool change_sid = false;
  std::string virtual_machine_id;
  bool join_domain_enabled = false;
  bool use_org_settings = false;
  std::string domain_name;
  std::string domain_user_name;
  // This and `admin_password` are ordinary text fields, so the output of ToJson contains whatever
  // they hold.
  std::string domain_user_password;
  std::string machine_object_ou;
  bool admin_password_enabled = false;
  bool admin_password_auto = false;
  std::string admin_password;
  bool admin_auto_logon_enabled = false;
  int admin_auto_logon_count = 0;
  bool reset_password_required = false;
  std::string customization_script;
  std::string computer_name;

  static constexpr auto JsonFields() {
    using S = VirtualMachineSectionGuestCustomization;
    constexpr unsigned o = json::kOmitEmpty;
    return std::tuple_cat(
        VirtualMachineSectionBase::JsonFields(),
        std::make_tuple(json::F("required", &S::required), json::F("enabled", &S::enabled),
                        json::F("changeSid", &S::change_sid),
                        json::F("virtualMachineId", &S::virtual_machine_id, o),
                        json::F("joinDomainEnabled", &S::join_domain_enabled),
                        json::F("useOrgSettings", &S::use_org_settings),
                        json::F("domainName", &S::domain_name, o),
                        json::F("domainUserName", &S::domain_user_name, o),
                        json::F("domainUserPassword", &S::domain_user_password, o),
                        json::F("machineObjectOU", &S::machine_object_ou, o),
                        json::F("adminPasswordEnabled", &S::admin_password_enabled),
                        json::F("adminPasswordAuto", &S::admin_password_auto),
                        json::F("adminPassword", &S::admin_password, o),
                        json::F("adminAutoLogonEnabled", &S::admin_auto_logon_enabled),
                        json::F("adminAutoLogonCount", &S::admin_auto_logon_count),
                        json::F("resetPasswordRequired", &S::reset_password_required),
                        json::F("customizationScript", &S::customization_script, o),
                        json::F("computerName", &S::computer_name, o)));
  }
};

// Uses the same two keys as SectionInfo. They must stay different from all keys of
// VirtualMachineSectionProductProperty, since both structs are flattened into one object.
struct VirtualMachineSectionProductCategory {
  std::string value;
  std::string msgid;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("value", &VirtualMachineSectionProductCategory::value),
                           json::F("msgid", &VirtualMachineSectionProductCategory::msgid));
  }
};

struct VirtualMachineSectionProductProperty {
  SectionValue label;
  SectionValue description;
  std::string key;
  // Bound to the key "type", the data type of the property; the kind of the entry is the outer
  // "_type".
  std::string property_type;
  std::string value_attribute;
  bool user_configurable = false;
  // A flag on the property and not a secret itself.
  bool password = false;
  // A property can carry its value as the text `value_attribute` or in this list. Nothing here
  // reconciles the two, so code that changes a value has to know which one is in use.
  std::vector<VirtualMachineSectionValue> value_element;

  static constexpr auto JsonFields() {
    using P = VirtualMachineSectionProductProperty;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        json::F("label", &P::label, o), json::F("description", &P::description, o),
        json::F("key", &P::key, o), json::F("type", &P::property_type, o),
        json::F("valueAttrib", &P::value_attribute, o),
        json::F("userConfigurable", &P::user_configurable, o), json::F("password", &P::password, o),
        json::F("valueElement", &P::value_element, o));
  }
};

// One entry of a product section: a category or a property, as one flat object.
struct VirtualMachineSectionProductCategoryOrProperty {
  // Tells whether `category` or `property` is meant. Both structs exist in every entry, so check
  // this before trusting either.
  VmSectionProductPropertyType type;
  VirtualMachineSectionProductCategory category;
  VirtualMachineSectionProductProperty property;
  json::Json unknown_members;

  static constexpr auto JsonFields() {
    using C = VirtualMachineSectionProductCategoryOrProperty;
    // The empty names go with kInline: the members of both structs are read from and written to
    // the entry's own object, with no nested "category" or "property" level. An entry such as
    // {"_type": ..., "key": "a", "valueAttrib": "b"} fills property.key and
    // property.value_attribute directly.
    return std::make_tuple(json::F("_type", &C::type), json::F("", &C::category, json::kInline),
                           json::F("", &C::property, json::kInline));
  }
};

// The machine's OVF product section with its properties.
struct VirtualMachineSectionProduct
    : SectionOf<VirtualMachineSectionProduct, VirtualMachineSectionBase> {
  SectionValue info;
  bool required = false;
  std::string class_name;
  std::string instance;
  SectionValue product;
  SectionValue vendor;
  SectionValue version;
  SectionValue full_version;
  SectionValue product_url;
  SectionValue vendor_url;
  SectionValue app_url;
  // Categories and properties share one vector so that their order survives; in OVF a category
  // heads the properties that follow it. Sorting or splitting the list would lose that grouping.
  std::vector<VirtualMachineSectionProductCategoryOrProperty> properties;

  static constexpr auto JsonFields() {
    using S = VirtualMachineSectionProduct;
    return std::tuple_cat(
        VirtualMachineSectionBase::JsonFields(),
        std::make_tuple(json::F("info", &S::info), json::F("required", &S::required),
                        json::F("clazz", &S::class_name), json::F("instance", &S::instance),
                        json::F("product", &S::product), json::F("vendor", &S::vendor),
                        json::F("version", &S::version), json::F("fullVersion", &S::full_version),
                        json::F("productUrl", &S::product_url),
                        json::F("vendorUrl", &S::vendor_url), json::F("appUrl", &S::app_url),
                        json::F("categoryOrProperty", &S::properties, json::kNullIfEmpty)));
  }
};

class VirtualMachineSectionList : public SectionList<VirtualMachineSection> {
 public:
  // Like the other single getters, answers null when the machine has no such section, so callers
  // must check. With several of the kind only the first is reachable this way. The result stays
  // owned by the list.
  VirtualMachineSectionSpec* GetSpec() const {
    return First<VirtualMachineSectionSpec>(kVmSpecSectionType);
  }
  VirtualMachineSectionHardware* GetVirtualHardwareSection() const {
    return First<VirtualMachineSectionHardware>(kVirtualHardwareSectionType);
  }
  VirtualMachineSectionNetworkConnection* GetNetworkConnectionSection() const {
    return First<VirtualMachineSectionNetworkConnection>(kNetworkConnectionSectionType);
  }
  VirtualMachineSectionGuestCustomization* GetGuestCustomizationSection() const {
    return First<VirtualMachineSectionGuestCustomization>(kGuestCustomizationSectionType);
  }
  // Every product section, in list order.
  std::vector<VirtualMachineSectionProduct*> GetProductSections() const {
    // Product sections get a plural getter because a machine may have more than one; the result is
    // an empty vector, never null, when there are none.
    return All<VirtualMachineSectionProduct>(kProductSectionType);
  }
};

// The record for a machine section of kind `type` (base record for kinds not modelled).
std::unique_ptr<VirtualMachineSection> NewVirtualMachineSection(std::string_view type);

}  // namespace zandrel::osn::ivra

namespace zandrel::json {
// The counterpart of the adapter for group lists, needed separately because specializations match
// exact types and because the two lists hold unrelated section families.
template <>
struct Adapter<osn::ivra::VirtualMachineSectionList> {
  static constexpr Kind kKind = Kind::kOther;
  static Json Write(const osn::ivra::VirtualMachineSectionList& v);
  static void Read(const Json& j, osn::ivra::VirtualMachineSectionList& out);
  static bool IsEmpty(const osn::ivra::VirtualMachineSectionList& v) { return v.empty(); }
};
}  // namespace zandrel::json
