/*
 * Checks the Ivra records by decoding JSON text, querying or changing the result, and comparing
 * what is written back. One large document serves the round-trip and group lookup tests, while
 * Machine() builds small machines from a section list alone. The remaining tests cover the choice
 * of section class, the queries over machine lists, the media check and the JSON of an
 * instantiation request. Everything runs in memory without a client.
 */
#include "osn/ivra/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/ivra/ivra.hpp"

namespace zandrel::osn::ivra {
namespace {

using json::Json;

// Object equality without regard to key order.
nlohmann::json Plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Holds members that VirtualApplication and VirtualMachine do not list, such as "dateCreated" and
// "bootOptions", and section kinds without a class of their own. Empty values are spelled as the
// writer spells them, for example "file": null, because the round trip compares the whole
// document. The two network-config sections let the lookup test tell the first from the second.
const char* kIvraDocument = R"({
  "id": "urn:tarvex:ivra:11111111-2222-3333-4444-555555555555",
  "href": "https://h/api/Ivra/ivra-11111111-2222-3333-4444-555555555555",
  "name": "app", "type": "application/vnd.quorix.tarvex.ivra+json",
  "link": [{"id": "", "href": "https://h/x", "name": "", "type": "t", "rel": "up"}],
  "deployed": true, "status": 4,
  "files": {"file": null}, "tasks": {"task": null},
  "dateCreated": "2024-01-01T00:00:00Z",
  "ovfDescriptorUploaded": true,
  "section": [
    {"_type": "LeaseSettingsSectionType", "info": {"value": "", "msgid": ""},
     "deploymentLeaseInSeconds": 3600, "renewable": true},
    {"_type": "NetworkConfigSectionType", "info": {"value": "nets", "msgid": ""},
     "networkConfig": [{"networkName": "first", "configuration": {
        "parentNetwork": {"id": "urn:tarvex:network:1", "name": "lz-net"},
        "fenceMode": "bridged", "macLearning": "on",
        "ipScopes": {"ipScope": [{"isInherited": false, "gateway": "10.0.0.1",
          "netmask": "255.255.255.0", "subnetPrefixLength": 24, "dns1": "", "dns2": "",
          "dnsSuffix": "", "isEnabled": true, "ipRanges": null, "allocatedIpAddresses": null,
          "subAllocations": null, "ipv6": "off"}]}}}]},
    {"_type": "NetworkConfigSectionType", "info": {"value": "second", "msgid": ""}},
    {"_type": "CustomGroupSectionType", "info": {"value": "", "msgid": ""},
     "custom": [1, 2, 3]}
  ],
  "children": {"vm": [{
    "id": "urn:tarvex:vm:aaaa", "href": "https://h/api/Ivra/vm-aaaa", "type": "vm+json",
    "name": "machine-1", "description": "", "status": 4, "deployed": true,
    "encrypted": false, "needsCustomization": false, "nestedHypervisorEnabled": false,
    "bootOptions": {"bootDelay": 0},
    "section": [
      {"_type": "DiskSectionType", "id": 7, "disk": [{"sizeMb": 2048}]},
      {"_type": "VirtualHardwareSectionType", "transport": "", "info": null,
       "required": false, "system": null,
       "item": [{"resourceType": {"value": "3"}, "virtualQuantity": {"value": 2},
                 "required": false, "configuration": {"x": 1}}],
       "any": [{"_type": "ExtraConfigType", "key": "guestinfo.a", "value": "1",
                "required": false}]}
    ]}]}
})";

TEST(IvraRecordsTest, RoundTripKeepsMembersTheRecordsDoNotModel) {
  VirtualApplication app;
  json::Unmarshal(kIvraDocument, app);
  // The name sits at the top level of the JSON but lands in the reference, which is an inline
  // field.
  EXPECT_EQ(app.reference.name, "app");
  EXPECT_EQ(app.status, 4);
  // One lease section, two network-config sections and one of an unknown kind. The count is
  // asserted because elements are indexed afterwards.
  ASSERT_EQ(app.section.size(), 4u);
  ASSERT_EQ(app.children.vm.size(), 1u);
  const VirtualMachine& vm = app.children.vm[0];
  EXPECT_EQ(vm.name, "machine-1");
  ASSERT_EQ(vm.sections.size(), 2u);
  // This kind has no branch in the factory, so it shows that the base section keeps the type name
  // it was read with.
  EXPECT_EQ(vm.sections[0].GetType(), "DiskSectionType");
  ASSERT_NE(vm.sections.GetVirtualHardwareSection(), nullptr);

  // Nothing the server sent is lost when the document is written back unchanged.
  EXPECT_EQ(Plain(json::ToJson(app)), Plain(Json::parse(kIvraDocument)));

  // A change of a typed field goes out with the untyped members around it.
  app.section.GetNetworkConfigSection()->network_configs[0].configuration.fence_mode = "isolated";
  // This change lies deeper, in a section of a machine inside the group, so it must pass through
  // every nested writer.
  app.children.vm[0].sections.GetVirtualHardwareSection()->any[0].value = "2";
  Json out = json::ToJson(app);
  // On a JSON value that is not const, operator[] adds null for a missing key, so a lost member
  // shows up here as a failed comparison and not as a crash.
  EXPECT_EQ(out["ovfDescriptorUploaded"], true);
  EXPECT_EQ(out["section"][1]["networkConfig"][0]["configuration"]["fenceMode"], "isolated");
  // Sits right beside the changed "fenceMode", so it shows that writing the change did not drop
  // its neighbour.
  EXPECT_EQ(out["section"][1]["networkConfig"][0]["configuration"]["macLearning"], "on");
  EXPECT_EQ(
      out["section"][1]["networkConfig"][0]["configuration"]["ipScopes"]["ipScope"][0]["ipv6"],
      "off");
  EXPECT_EQ(out["section"][0]["renewable"], true);
  // Index 3 is the section of unknown kind, carried through by the base class.
  EXPECT_EQ(out["section"][3]["custom"], Json::parse("[1,2,3]"));
  EXPECT_EQ(out["children"]["vm"][0]["bootOptions"]["bootDelay"], 0);
  EXPECT_EQ(out["children"]["vm"][0]["section"][0]["disk"][0]["sizeMb"], 2048);
  EXPECT_EQ(out["children"]["vm"][0]["section"][1]["item"][0]["configuration"]["x"], 1);
  EXPECT_EQ(out["children"]["vm"][0]["section"][1]["any"][0]["value"], "2");
  // An explicit false must be written too, not dropped as if it were empty.
  EXPECT_EQ(out["children"]["vm"][0]["section"][1]["any"][0]["required"], false);
}

TEST(IvraRecordsTest, SectionListsDecodeByKind) {
  // The list mixes four known kinds, one of them twice, with an object that has no "_type" at all.
  VirtualMachineSectionList list;
  json::FromJson(Json::parse(R"([
      {"_type": "VmSpecSectionType", "osType": "linux", "numCpus": 2},
      {"_type": "ProductSectionType", "clazz": "c", "categoryOrProperty": [
         {"_type": "com.quorix.tarvex.api.rest.schema.ovf.ProductSectionProperty",
          "key": "k", "type": "string", "userConfigurable": true, "value": "", "msgid": ""}]},
      {"_type": "GuestCustomizationSectionType", "enabled": true, "computerName": "c1"},
      {"_type": "NetworkConnectionSectionType", "primaryNetworkConnectionIndex": 0,
       "networkConnection": [{"network": "n", "ipAddress": "10.0.0.5",
                              "ipAddressAllocationMode": "POOL"}]},
      {"_type": "ProductSectionType", "clazz": "second"},
      {"id": 3, "note": "a section without a kind"}
  ])"),
                 list);
  ASSERT_EQ(list.size(), 6u);
  ASSERT_NE(list.GetSpec(), nullptr);
  EXPECT_EQ(list.GetSpec()->num_cpus, 2);
  ASSERT_EQ(list.GetProductSections().size(), 2u);
  // The two product sections are not adjacent in the input, so this also checks that the plural
  // lookup keeps list order. The JSON key "clazz" feeds the field class_name.
  EXPECT_EQ(list.GetProductSections()[1]->class_name, "second");
  // at() throws when the properties are missing, which fails the test cleanly, where operator[]
  // would be undefined.
  EXPECT_EQ(list.GetProductSections()[0]->properties.at(0).property.key, "k");
  EXPECT_TRUE(list.GetProductSections()[0]->properties.at(0).property.user_configurable);
  EXPECT_EQ(list.GetGuestCustomizationSection()->computer_name, "c1");
  EXPECT_EQ(list.GetNetworkConnectionSection()->network_connections.at(0).ip_address, "10.0.0.5");
  // With no "_type" the factory receives "" and makes a base section, which still holds the note.
  EXPECT_EQ(list[5].GetType(), "");
  EXPECT_EQ(list[5].ToJson()["note"], "a section without a kind");

  // A primary index of 0 is not written; a base section writes what it holds.
  Json written = json::ToJson(list);
  // Index 3 is the network-connection section, whose input did name the index 0.
  EXPECT_FALSE(written[3].contains("primaryNetworkConnectionIndex"));
  EXPECT_EQ(Plain(written[5]),
            Plain(Json::parse(R"({"id": 3, "note": "a section without a kind"})")));

  // Copies are deep: changing the copy leaves the original alone.
  VirtualMachineSectionList copy = list;
  // The edit goes through a pointer into the copy. If both lists shared their sections, the
  // original would read 8 here and not 2.
  copy.GetSpec()->num_cpus = 8;
  EXPECT_EQ(list.GetSpec()->num_cpus, 2);

  // A member of the wrong kind fails the decoding.
  VirtualMachineSectionList bad;
  // The text itself is valid JSON, so the error must come from decoding "two" as a number, and it
  // must be the binding's own exception type.
  EXPECT_THROW(
      json::FromJson(Json::parse(R"([{"_type": "VmSpecSectionType", "numCpus": "two"}])"), bad),
      json::DecodeError);
  // Here the list reader rejects the element before any section is made.
  EXPECT_THROW(json::FromJson(Json::parse(R"(["not an object"])"), bad), json::DecodeError);
}

TEST(IvraRecordsTest, GroupSectionLookupTakesTheFirst) {
  VirtualApplication app;
  json::Unmarshal(kIvraDocument, app);
  ASSERT_NE(app.section.GetNetworkConfigSection(), nullptr);
  // The document has two sections of this kind, "nets" and "second"; the lookup must give the
  // first.
  EXPECT_EQ(app.section.GetNetworkConfigSection()->info.value, "nets");
  // The lookup answers the section inside the list.
  app.section.GetNetworkConfigSection()->network_configs.clear();
  // A second lookup sees the cleared list, which it would not if the first had answered a copy.
  EXPECT_TRUE(app.section.GetNetworkConfigSection()->network_configs.empty());
  IvraSectionList empty;
  EXPECT_EQ(empty.GetNetworkConfigSection(), nullptr);
}

// The argument is pasted into the JSON text unchecked, so it must be a valid JSON array;
// Machine("[]") parses {"name": "m", "section": []}. Fields not named in that text keep their
// defaults.
VirtualMachine Machine(const std::string& sections) {
  VirtualMachine vm;
  json::FromJson(Json::parse(R"({"name": "m", "section": )" + sections + "}"), vm);
  return vm;
}

TEST(IvraRecordsTest, ExtractExtraConfigLetsTheLaterMachineWin) {
  VirtualMachineList vms;
  // Three entries: a key the second machine sets again, an empty key that must be dropped, and a
  // key found only here.
  vms.push_back(Machine(R"([{"_type": "VirtualHardwareSectionType", "any": [
      {"_type": "t", "key": "guestinfo.solution.operation.exitcode", "value": "1"},
      {"_type": "t", "key": "", "value": "ignored"},
      {"_type": "t", "key": "only.first", "value": "f"}]}])"));
  vms.push_back(Machine(R"([{"_type": "VirtualHardwareSectionType", "any": [
      {"_type": "t", "key": "guestinfo.solution.operation.exitcode", "value": "0"}]}])"));
  // Comparing the whole map also proves that no entry with an empty key slipped in.
  EXPECT_EQ(vms.ExtractExtraConfig(),
            (std::map<std::string, std::string>{{"guestinfo.solution.operation.exitcode", "0"},
                                                {"only.first", "f"}}));
}

TEST(IvraRecordsTest, ExtractPrimaryIp) {
  // A section without connections, which the search must pass over.
  const std::string none = R"([{"_type": "NetworkConnectionSectionType"}])";
  // The index counts from 0, so 1 picks the second connection, 10.0.0.2.
  const std::string two = R"([{"_type": "NetworkConnectionSectionType",
      "primaryNetworkConnectionIndex": 1, "networkConnection": [
        {"network": "a", "ipAddress": "10.0.0.1"}, {"network": "b", "ipAddress": "10.0.0.2"}]}])";
  // Index 2 points past a list of one connection.
  const std::string beyond = R"([{"_type": "NetworkConnectionSectionType",
      "primaryNetworkConnectionIndex": 2, "networkConnection": [{"ipAddress": "10.0.0.1"}]}])";
  const std::string negative = R"([{"_type": "NetworkConnectionSectionType",
      "primaryNetworkConnectionIndex": -1, "networkConnection": [{"ipAddress": "10.0.0.1"}]}])";
  // The connection exists but has no address yet, so it still ends the search.
  const std::string empty_address = R"([{"_type": "NetworkConnectionSectionType",
      "networkConnection": [{"ipAddress": ""}]}])";
  struct Case {
    std::vector<std::string> machines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{none, two}, "10.0.0.2"},
      {{two, beyond}, "10.0.0.2"},
      {{beyond, two}, ""},  // the first machine with connections decides
      {{negative}, ""},
      {{empty_address, two}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh list for each case keeps machines of earlier cases out of the result.
    VirtualMachineList vms;
    for (const auto& m : cases[i].machines) vms.push_back(Machine(m));
    EXPECT_EQ(vms.ExtractPrimaryIp(), cases[i].want) << "case " << i;
  }
}

TEST(IvraRecordsTest, MachineNameIsItsOwnField) {
  VirtualMachine vm = Machine("[]");
  vm.reference.id = "urn:tarvex:vm:1";
  EXPECT_EQ(vm.name, "m");
  // The name in the reference comes from the machine's own field. The members of EntityReference
  // are in the order id, name, href, type.
  EXPECT_EQ(vm.ToReference(), (EntityReference{"urn:tarvex:vm:1", "m", "", ""}));
  Json out = json::ToJson(vm);
  EXPECT_EQ(out["name"], "m");
  // The two empty fields are written differently: an unset optional with kOmitEmpty leaves no key,
  // while an empty list with kNullIfEmpty writes null, although the input had [].
  EXPECT_FALSE(out.contains("storageProfile"));
  EXPECT_TRUE(out["section"].is_null());
}

TEST(IvraRecordsTest, GetResourceTypeComparesText) {
  VirtualMachineSectionHardware hardware;
  // The first item holds the number 4 and the second has no resource type, so both are passed
  // over. The last two both hold the text "4".
  json::FromJson(Json::parse(R"({"_type": "VirtualHardwareSectionType", "item": [
      {"elementName": {"value": "number"}, "resourceType": {"value": 4}},
      {"elementName": {"value": "none"}},
      {"elementName": {"value": "text"}, "resourceType": {"value": "4"}},
      {"elementName": {"value": "later"}, "resourceType": {"value": "4"}}]})"),
                 hardware);
  auto* item = hardware.items.GetResourceType("4");
  ASSERT_NE(item, nullptr);
  // The element name tells which item was picked: "text" and not "later" means the first textual
  // match.
  EXPECT_EQ(item->element_name->value, "text");
  EXPECT_EQ(hardware.items.GetResourceType("17"), nullptr);
}

TEST(IvraRecordsTest, MediaMountCheck) {
  struct Case {
    std::string sections;
    bool want;
  };
  // The cases fail one check after another: no spec section, no media part, no settings, and a
  // first setting with a null image. In that fourth case the second setting does have an image,
  // which must not count.
  const std::vector<Case> cases = {
      {"[]", false},
      {R"([{"_type": "VmSpecSectionType"}])", false},
      {R"([{"_type": "VmSpecSectionType", "mediaSection": {"mediaSettings": []}}])", false},
      {R"([{"_type": "VmSpecSectionType", "mediaSection": {"mediaSettings": [
          {"deviceId": "1", "mediaImage": null}, {"mediaImage": {"id": "m"}}]}}])",
       false},
      {R"([{"_type": "VmSpecSectionType", "mediaSection": {"mediaSettings": [
          {"deviceId": "1", "mediaImage": {"id": "urn:tarvex:media:1", "name": "iso"}}]}}])",
       true},
  };
  // The section text is printed on failure, since the cases have no names.
  for (const auto& c : cases)
    EXPECT_EQ(IsMediaMountedToVm(Machine(c.sections)), c.want) << c.sections;
}

TEST(IvraRecordsTest, InstantiationRequestJson) {
  InstantiateIvraTemplateParams params;
  params.name = "group";
  params.all_eulas_accepted = true;
  // The order here is id, href, name, type, unlike EntityReference, which takes the name second.
  // Swapping the two would still compile.
  params.source = ReferenceType{"urn:tarvex:ivratemplate:1", "https://h/t", "tpl", "t+json"};
  Json bare = json::ToJson(params);
  // The empty description is left out, while false flags are written and the empty lists appear as
  // null.
  EXPECT_EQ(Plain(bare), Plain(Json::parse(R"({"name": "group", "powerOn": false,
      "allEULAsAccepted": true, "source": {"id": "urn:tarvex:ivratemplate:1",
      "href": "https://h/t", "name": "tpl", "type": "t+json"}, "isSourceDelete": false,
      "instantiationParams": {"section": null}, "sourcedItem": null})")));

  // The "_type" needs no assignment, because the head member already starts with the
  // network-config type.
  InstantiateIvraSectionNetworkConfig network;
  IvraSectionNetworkConfigNetwork entry;
  entry.network_name = "first";
  entry.configuration.fence_mode = "bridged";
  network.network_config.push_back(entry);
  // Add converts the section to JSON at once, so it must be filled first; later changes to network
  // would not reach the request.
  params.instantiation_params.Add(network);
  InstantiateVmTemplate item;
  item.source = EntityReference{"urn:tarvex:vm:1", "m", "", ""};
  item.vm_general_params = InstantiateVmTemplateGeneralParams{"m"};
  // Gives the optional a value, which the access through -> further down needs.
  item.instantiation_params.emplace();
  VirtualMachineSectionNetworkConnection connections;
  // The section is built directly and not by the factory that stores the type name, so the test
  // sets it.
  connections.type = kNetworkConnectionSectionType;
  // A value other than 0 is needed for the index to appear in the output.
  connections.primary_network_connection_index = 1;
  item.instantiation_params->sections.Add(connections);
  // push_back stores a copy, so the item has to be complete by now.
  params.sourced_item.push_back(item);
  Json full = json::ToJson(params);
  // The parent network was never set, yet it is written as an empty object and not left out.
  EXPECT_EQ(Plain(full["instantiationParams"]["section"][0]),
            Plain(Json::parse(R"({"_type": "NetworkConfigSectionType", "networkConfig": [
                {"networkName": "first", "configuration": {"parentNetwork": {},
                 "fenceMode": "bridged"}}]})")));
  // The unset storage profile and compute policy leave no key, and neither do the empty href and
  // type of the source.
  EXPECT_EQ(Plain(full["sourcedItem"][0]), Plain(Json::parse(R"({"source": {
      "id": "urn:tarvex:vm:1", "name": "m"}, "vmGeneralParams": {"name": "m"},
      "instantiationParams": {"section": [{"_type": "NetworkConnectionSectionType",
      "primaryNetworkConnectionIndex": 1}]}})")));
}

}  // namespace
}  // namespace zandrel::osn::ivra
