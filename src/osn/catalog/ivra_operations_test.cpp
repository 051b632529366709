/*
 * Takes groups of machines through their life on a simulated landing zone: instantiating, finding,
 * powering, snapshots, renaming, hardware changes, mounting media and deleting. The set-up uploads
 * one template, and each test instantiates its own group from it. Operations that change a group
 * or machine answer with a task, which is awaited before the state is read back, since an earlier
 * read could still show the old state. Some checks also look at the recorded requests, to pin down
 * paths and bodies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/catalog/catalog.hpp"
#include "osn/catalog/landing_test_fixture.hpp"
#include "osn/ivra/ivra.hpp"
#include "ova/testing.hpp"

namespace zandrel::osn::ivra {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;

// Holds what instantiating needs: a virtual data center, a network in it, and an uploaded template
// with one machine.
class IvraOperationsTest : public osn::testing::LandingTest {
 protected:
  // The base set-up must run first, as it provides the client, catalog and organization used here.
  // The data center comes before the network, which names its id.
  void SetUp() override {
    LandingTest::SetUp();
    vdc_ = Control().Post("/__sim/vdcs", {{"name", "lz-vdc"}, {"org", osn::testing::kTenantOrg}});
    network_ = Control().Post(
        "/__sim/networks",
        {{"name", "lz-net"}, {"org", osn::testing::kTenantOrg}, {"vdc", vdc_["id"]}});
    std::string path = dir_ / "agent.ova";
    // The names chosen here are relied on later: "VM Network" is the network that Instantiate
    // maps, and the single machine is the one it renames. The disk's 1000 bytes match the size in
    // the descriptor.
    ova::testing::WriteTar(
        path, {{"agent.ovf", ova::testing::Descriptor({{"disk1.vmdk", 1000}}, {"agent-vm"},
                                                      {"VM Network"}, {{"solution.key", "v"}})},
               {"disk1.vmdk", ova::testing::Pattern(1000, 1)}});
    auto appliance = ova::Load(path);
    auto item = catalog::UploadIvraTemplateFile(*client_, catalog_id_, org_id_, "agent", "",
                                                *appliance, catalog::kUploadModeReuse);
    template_ = GetTemplate(*client_, item.entity.id);
    // The upload's own requests are dropped, so tests count only what they cause themselves.
    Control().ClearJournal();
  }

  // Instantiates the template, bridging its network to the landing-zone network.
  VirtualApplication Instantiate(const std::string& name) {
    InstantiateIvraTemplateParams params;
    params.name = name;
    params.all_eulas_accepted = true;
    params.source = template_.reference;
    auto lz = network::GetNetwork(*client_, network_["id"], org_id_);
    InstantiateIvraSectionNetworkConfig networks;
    IvraSectionNetworkConfigNetwork entry;
    // Must be the network's name in the template's descriptor; the entry ties that name to the
    // landing-zone network.
    entry.network_name = "VM Network";
    entry.configuration.parent_network = lz.ToReference();
    entry.configuration.fence_mode = "bridged";
    networks.network_config.push_back(entry);
    params.instantiation_params.Add(networks);
    const VirtualMachine& vm = template_.children.vm.at(0);
    InstantiateVmTemplate item;
    item.source = vm.ToReference();
    // The machine is named after the group: "group-1" gives "group-1-vm".
    item.vm_general_params = InstantiateVmTemplateGeneralParams{name + "-vm"};
    item.instantiation_params.emplace();
    // A copy, so changing the allocation mode below leaves `template_` as it was. The section must
    // exist, as the pointer is used unchecked.
    VirtualMachineSectionNetworkConnection connections = *vm.sections.GetNetworkConnectionSection();
    connections.network_connections.at(0).ip_address_allocation_mode = "POOL";
    item.instantiation_params->sections.Add(connections);
    params.sourced_item.push_back(item);
    VirtualApplication created = InstantiateIvraTemplate(*client_, vdc_["id"], params);
    // Callers get the group only when its creation tasks have ended. The returned object is still
    // the answer to the first request, so current state has to be read again by id.
    for (const auto& t : created.tasks.task) t.Await(*client_, org_id_);
    return created;
  }

  // For operations that answer with a task: returns when the task has ended.
  void Wait(const task::Task& t) {
    task::AwaitOptions options;
    options.silent = true;
    t.Await(*client_, org_id_, &options);
  }

  tests::support::SimJson vdc_, network_;
  VirtualApplicationTemplate template_;
};

// The steps follow one group from creation to deletion and depend on their order.
TEST_F(IvraOperationsTest, InstantiateFindAndPower) {
  VirtualApplication created = Instantiate("group-1");
  EXPECT_EQ(created.reference.name, "group-1");
  EXPECT_FALSE(created.tasks.task.empty());
  auto post = Requests("POST", "/api/vdc/.*/action/instantiateIvraTemplate");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0]["headers"]["content-type"], "application/*+json");
  EXPECT_EQ(post[0]["headers"]["accept"], "application/*+json;version=38.1");

  // Found by id (URN or UUID) and by name; a name holding filter characters finds nothing.
  std::string urn = created.reference.id;
  // The last 36 characters of the URN are the UUID.
  std::string uuid = urn.substr(urn.size() - 36);
  EXPECT_EQ(FindIvraRefById(*client_, urn, org_id_)->name, "group-1");
  EXPECT_EQ(FindIvraRefByName(*client_, "group-1", org_id_)->id, urn);
  // Names holding what filters reserve are refused before any request.
  for (const char* odd : {"group-*", "x,name==group-1", "a;b", "(group-1)", "a\\b"}) {
    EXPECT_THAT(ErrorOf([&] { FindIvraRefByName(*client_, odd, org_id_); }),
                HasSubstr("holds a character that server filters reserve"))
        << odd;
  }
  EXPECT_EQ(FindIvraRefByName(*client_, "group-1", org_id_)->id, urn);

  Control().ClearJournal();
  EXPECT_EQ(Get(*client_, urn).status, 8);
  EXPECT_EQ(Get(*client_, uuid).reference.name, "group-1");
  auto gets = Requests("GET", "/api/Ivra/ivra-.*");
  // The URN and the bare UUID must lead to the same path, "/api/Ivra/ivra-" and the UUID.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["path"], "/api/Ivra/ivra-" + uuid);
  EXPECT_EQ(gets[1]["path"], "/api/Ivra/ivra-" + uuid);

  Wait(PowerOn(*client_, urn));
  VirtualApplication on = Get(*client_, urn);
  // Powering on takes the status from 8, seen above, to 4.
  EXPECT_EQ(on.status, 4);
  ASSERT_EQ(on.children.vm.size(), 1u);
  EXPECT_EQ(on.children.vm[0].name, "group-1-vm");
  // A pooled connection takes an address of the landing-zone network's range.
  EXPECT_EQ(on.children.vm.ExtractPrimaryIp(), "192.168.100.10");
  auto lz_parent = on.section.GetNetworkConfigSection()->network_configs.at(0).configuration;
  EXPECT_EQ(lz_parent.parent_network.name, "lz-net");

  // A powered-on group cannot be deleted; powered off it can.
  EXPECT_THAT(ErrorOf([&] { Delete(*client_, urn); }), HasSubstr("is powered on"));
  Control().ClearJournal();
  Wait(PowerOff(*client_, urn));
  auto off = Requests("POST", ".*/action/undeploy");
  ASSERT_EQ(off.size(), 1u);
  // Powering off is sent as an undeploy with its action set to "powerOff".
  EXPECT_EQ(off[0]["body"], R"({"UndeployIvraParams":{"UndeployPowerAction":"powerOff"}})");
  Wait(Delete(*client_, urn));
  // A search for a deleted group answers empty instead of throwing, whereas Get on an unknown id
  // throws, as the last test shows.
  EXPECT_FALSE(FindIvraRefById(*client_, urn, org_id_));
}

TEST_F(IvraOperationsTest, SnapshotsRenameAndHardwareSection) {
  std::string id = Instantiate("group-2").reference.id;
  std::string vm_id = Get(*client_, id).children.vm.at(0).reference.id;
  Control().ClearJournal();
  Wait(CreateShapshot(*client_, id, false, false));
  // Both flags are written to the body even when they are false.
  EXPECT_EQ(Requests("POST", ".*/action/createSnapshot")[0]["body"],
            R"({"memory":false,"quiesce":false})");

  // The hardware section goes back with every member the tool does not model.
  json::Json hardware = GetVmHardwareSection(*client_, vm_id);
  ASSERT_TRUE(hardware.contains("system"));
  // Added to the raw JSON, not to a typed struct, so that whatever else the server sent stays in
  // it. The comparison after the update would show any member lost on the way.
  hardware["any"].push_back(json::Json{{"_type", "ExtraConfigType"},
                                       {"key", "guestinfo.solution.operation"},
                                       {"value", "create"},
                                       {"required", false}});
  Wait(UpdateVmHardwareSection(*client_, vm_id, hardware));
  EXPECT_EQ(GetVmHardwareSection(*client_, vm_id), hardware);
  // Set directly in the simulator, as a change that does not come from this client. Reading the
  // group must then show both entries side by side.
  Control().Post("/__sim/vms/" + vm_id.substr(vm_id.size() - 36) + "/extra-config",
                 {{"entries", {{"guestinfo.solution.operation.exitcode", "0"}}}});
  auto config = Get(*client_, id).children.vm.ExtractExtraConfig();
  EXPECT_EQ(config["guestinfo.solution.operation"], "create");
  EXPECT_EQ(config["guestinfo.solution.operation.exitcode"], "0");

  // Reverting restores the machine as it was at the snapshot.
  Wait(RevertToCurrentSnapshot(*client_, id));
  // The snapshot was taken before either entry was written, so both are gone and the map is empty,
  // not just back to one entry.
  EXPECT_TRUE(Get(*client_, id).children.vm.ExtractExtraConfig().empty());
  Wait(RemoveAllSnapshots(*client_, id));
  EXPECT_THAT(ErrorOf([&] { RevertToCurrentSnapshot(*client_, id); }), HasSubstr("no snapshot"));

  Wait(Update(*client_, id, json::Json{{"name", "group-2-renamed"}}));
  EXPECT_EQ(Get(*client_, id).reference.name, "group-2-renamed");
  EXPECT_TRUE(FindIvraRefByName(*client_, "group-2-renamed", org_id_));
  // The old name must find nothing, which shows that the group was renamed and not copied.
  EXPECT_FALSE(FindIvraRefByName(*client_, "group-2", org_id_));
}

// Checks the mount from three sides: the flag before and after, the request sent, and the image
// named in the machine's settings.
TEST_F(IvraOperationsTest, InsertMedia) {
  std::string vm_id =
      Get(*client_, Instantiate("group-3").reference.id).children.vm.at(0).reference.id;
  EXPECT_FALSE(IsMediaMountedToVm(GetVm(*client_, vm_id)));
  std::string iso = dir_.Write("addon.iso", ova::testing::Pattern(2048, 2));
  auto item = catalog::UploadMediaFile(*client_, catalog_id_, org_id_, "addon.iso", iso,
                                       catalog::kUploadModeReplace);
  Control().ClearJournal();
  // Only the id and the name are given. The request must still carry an href, built from the last
  // 36 characters of the entity id, and the media type, while its id stays empty.
  Wait(InsertMediaToVm(*client_, vm_id, EntityReference{item.entity.id, "addon.iso", "", ""}));
  auto body = nlohmann::json::parse(
      Requests("POST", ".*/media/action/insertMedia")[0]["body"].get<std::string>());
  EXPECT_EQ(body,
            nlohmann::json::parse(fmt::format(
                R"({{"media": {{"id": "", "href": "{}", "name": "addon.iso",
                          "type": "application/vnd.quorix.tarvex.media+json"}}}})",
                Sim().Url("/api/media/" + item.entity.id.substr(item.entity.id.size() - 36)))));
  VirtualMachine vm = GetVm(*client_, vm_id);
  EXPECT_TRUE(IsMediaMountedToVm(vm));
  EXPECT_EQ(vm.sections.GetSpec()->media->media_settings.at(0).media_image->name, "addon.iso");
}

// A 200 is a success code in HTTP, yet not the answer expected for this operation, so the call
// must fail instead of reading a task from the body.
TEST_F(IvraOperationsTest, UnexpectedStatusFails) {
  std::string id = Instantiate("group-4").reference.id;
  Control().AddFault({{"method", "POST"},
                      {"path", ".*/action/deploy"},
                      {"status", 200},
                      {"body", json::Json{{"status", "success"}}}});
  std::string error = ErrorOf([&] { PowerOn(*client_, id); });
  // The error carries the body's text, so the unexpected answer can be seen in it.
  EXPECT_THAT(error, HasSubstr("success"));
  EXPECT_THAT(
      ErrorOf([&] { Get(*client_, "urn:tarvex:ivra:00000000-0000-0000-0000-000000000000"); }),
      HasSubstr("no Ivra"));
}

}  // namespace
}  // namespace zandrel::osn::ivra
