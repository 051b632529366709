// The Ivra kind against the simulator, through the element dispatch over a real instance entity
// and transaction-log entry, with OVA packages written at test time.
#include "elements/ivra/ivra.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "elements/ivra/common.hpp"
#include "osn/ivra/ivra.hpp"
#include "ova/testing.hpp"
#include "solution/folder.hpp"
#include "tests/support/element_kind_fixture.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::elements::ivra {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::Not;

const Type& Kind() {
  static const bool registered = [] {
    Register(element::TypeRegistration{
        .name = "ivra", .friendly_name = "Ivra", .has_deliverables = true, .requires_slz = true});
    return true;
  }();
  (void)registered;
  return *element::GetManifestType("ivra");
}

class IvraKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    previous_dir_ = std::filesystem::current_path();
    std::ofstream(folder_ / "manifest.yaml") << "name: app\n";
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    solution::detail::ResetFolderCache();
    Zone(Json::object());
    NewInstance();
    NewLogEntry("create-1");
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_dir_.c_str()), 0);
    solution::detail::ResetFolderCache();
    ElementKindTest::TearDown();
  }

  // Seeds the landing zone with `body` (see the simulator's README) and keeps its record.
  void Zone(const Json& body) {
    auto zone = Control().Post("/__sim/landing-zone", body);
    json::FromJson(Json::parse(zone["organization"].dump()), landing_zone_);
  }

  // Writes the element's package: one tar file of `systems` machines.
  void WriteOva(const std::vector<std::string>& systems,
                const std::vector<std::string>& networks = {"VM Network"},
                const std::string& name = "vm.ova") {
    std::filesystem::create_directories(folder_ / "vm");
    std::string descriptor = ova::testing::Descriptor({{"disk1.vmdk", 500}}, systems, networks,
                                                      {{"admin.password", ""}, {"port", ""}});
    // The first property is a password.
    auto at = descriptor.find("ovf:key=\"admin.password\"");
    descriptor.insert(at, "ovf:password=\"true\" ");
    ova::testing::WriteTar(folder_ / ("vm/" + name),
                           {{"vm.ovf", descriptor}, {"disk1.vmdk", ova::testing::Pattern(500, 1)}});
  }

  std::shared_ptr<const solution::Manifest> ManifestWith(const Json& spec,
                                                         const std::string& version = "1.0.0",
                                                         std::vector<std::string> caps = {}) {
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->vendor = "acme";
    manifest->name = "app";
    manifest->version = version;
    manifest->capabilities = std::move(caps);
    manifest->elements.push_back(solution::Element{"vm", "ivra", "", spec, {}});
    return manifest;
  }

  void Run(element::Operation op, const Json& spec, const std::string& version = "1.0.0",
           bool with_landing_zone = true) {
    auto manifest = ManifestWith(spec, version);
    element::Context ctx = ContextFor("vm", manifest, with_landing_zone);
    const solution::Element& element = manifest->elements.front();
    switch (op) {
      case element::Operation::kCreate:
        Kind().Create(ctx, element);
        break;
      case element::Operation::kRemove:
        Kind().Remove(ctx, element);
        break;
      case element::Operation::kClean:
        Kind().Clean(ctx, element);
        break;
      case element::Operation::kUpgrade:
        Kind().Upgrade(ctx, element);
        break;
      case element::Operation::kCommitUpgrade:
        Kind().CommitUpgrade(ctx, element);
        break;
      case element::Operation::kRollbackUpgrade:
        Kind().RollbackUpgrade(ctx, element);
        break;
      default:
        FAIL() << "not used here";
    }
  }

  std::optional<Json> Output(const std::string& key) { return bag_->WithPrefix("vm.")->Get(key); }
  bool StoredSecure(const std::string& key) {
    auto map = bag_->GetInnerMap();
    auto it = map->find("vm." + key);
    return it != map->end() && it->second.is_string() &&
           it->second.get<std::string>().rfind("secure@", 0) == 0;
  }
  // The instantiation bodies the server received.
  std::vector<Json> InstantiationBodies() {
    std::vector<Json> out;
    for (const auto& r : Requests("POST", "/api/vdc/.*/action/instantiateIvraTemplate")) {
      out.push_back(Json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::string> RecordRefs() {
    std::vector<std::string> refs;
    for (const auto& r : StoredInstance().resources) refs.push_back(r->ref);
    return refs;
  }
  std::optional<osn::EntityReference> FindIvra(const std::string& name) {
    return osn::ivra::FindIvraRefByName(*client_, name, landing_zone_.id);
  }

  utils::testing::TempDir folder_;
  std::string previous_dir_;
};

const char* kIvraName = "acme.app-1.0.0-inst-1-vm";

TEST_F(IvraKindTest, ResolvesLandingZoneResources) {
  struct Case {
    const char* name;
    Json zone;
    std::vector<std::string> caps;
    Json spec;
    std::string want;  // "vdc/catalog/storage/net0,net1" or the error
  } cases[] = {
      {"defaults",
       Json::object(),
       {},
       Json{{"networks", Json::array({Json::object()})}},
       "solutions-vdc/solutions-catalog/solutions-storage/solutions-network"},
      {"default over first",
       Json::parse(R"({"vdcs": [{"name": "a", "networks": [{"name": "n1"}, {"name": "n2",
         "isDefault": true}]}, {"name": "b", "isDefault": true}],
         "catalogs": [{"name": "c1"}, {"name": "c2"}]})"),
       {},
       Json{{"networks", Json::array({Json::object()})}},
       "error:vdc b does not have a configured Network"},
      {"capabilities",
       Json::parse(R"({"vdcs": [{"name": "a", "isDefault": true}, {"name": "b",
         "capabilities": ["gpu", "ssd"], "storagePolicies": [{"name": "slow", "isDefault": true},
         {"name": "fast", "capabilities": ["nvme"]}], "networks": [{"name": "n1", "isDefault": true},
         {"name": "n2", "capabilities": ["dmz"]}]}],
         "catalogs": [{"name": "c1", "isDefault": true}, {"name": "c2", "capabilities": ["gpu", "ssd"]}]})"),
       {"gpu", "ssd"},
       Json::parse(
           R"({"storage": {"capabilities": ["nvme"]}, "networks": [{"capabilities": ["dmz"]},
         {}, {"capabilities": ["dmz"]}]})"),
       "b/c2/fast/n2,n1,n2"},
      {"no data centres",
       Json::parse(R"({"vdcs": []})"),
       {},
       Json::object(),
       "error:organization solutions does not have Data Centers"},
      {"no vdc carries",
       Json::object(),
       {"gpu", "ssd"},
       Json::object(),
       "error:organization solutions does not have a VDC with the following capabilitis: gpu, ssd"},
      {"no catalog carries",
       Json::parse(
           R"({"vdcs": [{"name": "a", "capabilities": ["gpu"]}], "catalogs": [{"name": "c"}]})"),
       {"gpu"},
       Json::object(),
       "error:organization solutions does not have a Catalog with the following capabilitis: gpu"},
      {"no storage carries",
       Json::object(),
       {},
       Json::parse(R"({"storage": {"capabilities": ["nvme", "x"]}})"),
       "error:vdc solutions-vdc does not have a Storage Policy with the following capabilitis: "
       "nvme, x"},
      {"no storage at all",
       Json::parse(R"({"vdcs": [{"name": "a", "networks": [{"name": "n"}]}]})"),
       {},
       Json::parse(R"({"storage": {"capabilities": ["nvme"]}, "networks": [{}]})"),
       "a/solutions-catalog//n"},
      {"no network carries",
       Json::object(),
       {},
       Json::parse(R"({"networks": [{"capabilities": ["dmz"]}]})"),
       "error:vdc solutions-vdc does not have a Network with the following capabilitis: dmz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zone(c.zone);
    auto manifest = ManifestWith(c.spec, "1.0.0", c.caps);
    element::Context ctx = ContextFor("vm", manifest);
    SpecIvra spec;
    json::FromJson(c.spec, spec);
    std::string got;
    try {
      OrgResources r = ResolveOrgResources(ctx, spec);
      got = r.vdc.name + "/" + r.catalog.name + "/" +
            (r.storage_policy ? r.storage_policy->name : "") + "/";
      for (size_t i = 0; i < r.networks.size(); ++i) got += (i ? "," : "") + r.networks[i].name;
    } catch (const std::exception& e) {
      got = std::string("error:") + e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(IvraKindTest, CreatesRecordsAndWritesOutputs) {
  WriteOva({"vm-a"});
  Json spec = Json::parse(R"({"networks": [{}], "ovfProperties": [
      {"key": "admin.password", "value": "s3cret"}, {"key": "port", "value": 5}]})");
  Run(element::Operation::kCreate, spec);

  auto found = FindIvra(kIvraName);
  ASSERT_TRUE(found);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{found->id});
  EXPECT_EQ(Output("ivra.id"), Json(found->id));
  EXPECT_EQ(Output("ivra.name"), Json(kIvraName));
  EXPECT_EQ(Output("vdc.name"), Json("solutions-vdc"));
  EXPECT_EQ(Output("admin.password"), Json("s3cret"));
  EXPECT_TRUE(StoredSecure("admin.password"));
  EXPECT_EQ(Output("port"), Json(5));
  EXPECT_FALSE(StoredSecure("port"));
  EXPECT_EQ(Output("network0.subnet.mask"), Json("255.255.255.0"));
  EXPECT_EQ(Output("network0.subnet.prefixLength"), Json("24"));
  ASSERT_TRUE(Output("ip"));
  EXPECT_FALSE(Output("ip")->get<std::string>().empty());
  EXPECT_EQ(osn::ivra::Get(*client_, found->id).status, osn::ivra::kStatusPoweredOn);

  auto bodies = InstantiationBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies[0];
  EXPECT_EQ(body["name"], kIvraName);
  EXPECT_EQ(body["powerOn"], false);
  EXPECT_EQ(body["allEULAsAccepted"], true);
  const Json& net = body["instantiationParams"]["section"][0]["networkConfig"][0];
  EXPECT_EQ(net["configuration"]["fenceMode"], "bridged");
  EXPECT_FALSE(net["configuration"].contains("ipScopes"));
  const Json& item = body["sourcedItem"][0];
  std::string policy = landing_zone_.data_centers[0].storage_policies[0].id;
  EXPECT_EQ(item["storageProfile"]["id"], policy.substr(policy.size() - 36));
  std::string product;
  for (const auto& s : item["instantiationParams"]["section"]) {
    if (s["_type"] == "ProductSectionType") product = s.dump();
  }
  EXPECT_THAT(product, HasSubstr(R"("valueElement":[{"value":"5"}])"));
  // The password reaches no log, and the re-run replaces the Ivra without a second record.
  Control().ClearJournal();
  NewLogEntry("create-2");
  Run(element::Operation::kCreate, spec);
  auto again = FindIvra(kIvraName);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, found->id);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{again->id});
  EXPECT_FALSE(osn::ivra::FindIvraRefById(*client_, found->id, landing_zone_.id));
}

TEST_F(IvraKindTest, RefusesAnApplianceOfTwoMachinesBeforeAnyRequest) {
  WriteOva({"vm-a", "vm-b"});
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
            "Ivra 'vm' should contain a single virtual machine.");
  EXPECT_EQ(Count("", "/api/.*"), 0u);
}

TEST_F(IvraKindTest, ReadsAFolderWithoutOrWithSeveralPackagesUnpacked) {
  // Two packages: the folder itself is read, and it holds no descriptor.
  WriteOva({"vm-a"}, {"VM Network"}, "a.ova");
  WriteOva({"vm-a"}, {"VM Network"}, "b.ova");
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
              Not(HasSubstr("single virtual machine")));
  std::filesystem::remove(folder_ / "vm/a.ova");
  std::filesystem::remove(folder_ / "vm/b.ova");
  std::ofstream(folder_ / "vm/vm.ovf")
      << ova::testing::Descriptor({{"disk1.vmdk", 10}}, {"x", "y"}, {"VM Network"});
  std::ofstream(folder_ / "vm/disk1.vmdk") << ova::testing::Pattern(10, 2);
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
            "Ivra 'vm' should contain a single virtual machine.");
}

TEST_F(IvraKindTest, BuildsTheInstantiationRequest) {
  Zone(Json::parse(R"({"vdcs": [{"name": "d", "isDefault": true,
      "networks": [{"name": "n1", "isDefault": true}, {"name": "n2"}],
      "storagePolicies": [{"name": "s", "isDefault": true}]}]})"));
  WriteOva({"vm-a"}, {"net-a", "net-b"});
  struct Case {
    const char* name;
    Json spec;
    std::function<void(const Json& body)> check;
  } cases[] = {
      {"static gives NONE, absent with a pool gives POOL",
       Json::parse(R"({"networks": [{"assignment": "Static"}, {}]})"),
       [](const Json& body) {
         const Json& conn = body["sourcedItem"][0]["instantiationParams"]["section"][0];
         EXPECT_EQ(conn["networkConnection"][0]["ipAddressAllocationMode"], "NONE");
         EXPECT_EQ(conn["networkConnection"][1]["ipAddressAllocationMode"], "POOL");
         EXPECT_EQ(conn.value("primaryNetworkConnectionIndex", 0), 0);
       }},
      {"primary false still makes its connection primary",
       Json::parse(R"({"networks": [{"assignment": "dynamic"}, {"primary": false}]})"),
       [](const Json& body) {
         const Json& conn = body["sourcedItem"][0]["instantiationParams"]["section"][0];
         EXPECT_EQ(conn["primaryNetworkConnectionIndex"], 1);
         EXPECT_EQ(conn["networkConnection"][0]["ipAddressAllocationMode"], "DHCP");
       }},
      {"one spec network: the second OVF network keeps its configuration",
       Json::parse(R"({"networks": [{}]})"),
       [](const Json& body) {
         const Json& nets = body["instantiationParams"]["section"][0]["networkConfig"];
         EXPECT_EQ(nets[1]["configuration"]["fenceMode"], "isolated");
         const Json& conn = body["sourcedItem"][0]["instantiationParams"]["section"][0];
         EXPECT_EQ(conn["networkConnection"].size(), 1u);
       }},
      {"cores alone", Json::parse(R"({"hardwareCustomization": {"coresPerSocket": 2}})"),
       [](const Json& body) {
         Json hw;
         for (const auto& s : body["sourcedItem"][0]["instantiationParams"]["section"]) {
           if (s["_type"] == "VirtualHardwareSectionType") hw = s;
         }
         ASSERT_EQ(hw["item"].size(), 2u);  // CPU and disk (a storage policy was chosen)
         EXPECT_EQ(hw["item"][0]["elementName"]["value"], "2 virtual CPU(s)");
         EXPECT_EQ(hw["item"][0]["any"][0]["value"], 2);
         EXPECT_EQ(hw["item"][1]["hostResource"][0]["otherAttributes"].dump().find("false"),
                   std::string::npos);
       }},
      {"memory as text",
       Json::parse(R"({"hardwareCustomization": {"memorySize": "2048", "numberOfCpus": "x"}})"),
       [](const Json& body) {
         Json hw;
         for (const auto& s : body["sourcedItem"][0]["instantiationParams"]["section"]) {
           if (s["_type"] == "VirtualHardwareSectionType") hw = s;
         }
         EXPECT_EQ(hw["item"][0]["virtualQuantity"]["value"], 2048);
         EXPECT_EQ(hw["item"][0]["weight"]["value"], 20480);
       }},
      {"no hardware section without customization",
       Json::parse(R"({"ovfProperties": [{"key": "port", "value": true}]})"),
       [](const Json& body) {
         std::string sections = body["sourcedItem"][0]["instantiationParams"]["section"].dump();
         EXPECT_EQ(sections.find("VirtualHardwareSectionType"), std::string::npos);
         EXPECT_THAT(sections, HasSubstr(R"("valueElement":[{"value":"true"}])"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstance();
    NewLogEntry("create-" + std::to_string(++n));
    Control().ClearJournal();
    Run(element::Operation::kCreate, c.spec);
    auto bodies = InstantiationBodies();
    ASSERT_EQ(bodies.size(), 1u);
    c.check(bodies[0]);
  }
  // Same-named templates are reused, so the smaller packages go up under new versions.
  WriteOva({"vm-a"}, {"net-a"});
  NewInstance();
  NewLogEntry("create-x");
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Json::parse(R"({"networks": [{}, {}]})"), "1.0.1");
            }),
            "Ivra element vm have more networks than OVA");
  WriteOva({"vm-a"}, {});
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Json::parse(R"({"networks": [{}]})"), "1.0.2");
            }),
            "Ivra element vm have more networks than OVA");
}

TEST_F(IvraKindTest, ReadyWaitPollsUntilTheConditionHolds) {
  WriteOva({"vm-a"});
  Json spec = Json::parse(
      R"({"networks": [{}], "timeoutMinutes": 1, "readyCondition": {"guestinfo.gondrix.x": "",
          "guestinfo.solution.key.public": "abc"}})");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, spec); }),
            "timed out waiting for VM properties to become available");
  auto found = FindIvra(kIvraName);
  ASSERT_TRUE(found);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{found->id});  // kept for a later removal

  auto ivra = osn::ivra::Get(*client_, found->id);
  std::string vm = ivra.children.vm.at(0).reference.id;
  Control().Post(
      "/__sim/vms/" + vm.substr(vm.size() - 36) + "/extra-config",
      {{"entries", {{"guestinfo.gondrix.x", "1"}, {"guestinfo.solution.key.public", "abc"}}}});
  auto manifest = ManifestWith(spec);
  element::Context ctx = ContextFor("vm", manifest).WithPropertyPrefix("vm.");
  ctx.element_name = "vm";
  SpecIvra decoded;
  json::FromJson(spec, decoded);
  MakeReady(ctx, decoded, found->id);
  EXPECT_EQ(Output("guestinfo.gondrix.x"), Json("1"));
  EXPECT_FALSE(StoredSecure("guestinfo.gondrix.x"));
  EXPECT_EQ(Output("guestinfo.solution.key.public"), Json("abc"));
  EXPECT_TRUE(StoredSecure("guestinfo.solution.key.public"));

  // A machine off under an Ivra on ends the wait at once, and so does an Ivra off.
  Control().Post("/__sim/ivras/" + found->id.substr(found->id.size() - 36) + "/status",
                 {{"vm_status", 8}});
  EXPECT_EQ(ErrorOf([&] {
              OrgResources r = ResolveOrgResources(ctx, decoded);
              WaitForVmProperties(ctx, decoded, found->id, r);
            }),
            "VM '" + ivra.children.vm.at(0).name + "' is not powered on: status 8");
  osn::task::AwaitOptions silent;
  silent.silent = true;
  osn::ivra::PowerOff(*client_, found->id).Await(*client_, landing_zone_.id, &silent);
  EXPECT_EQ(ErrorOf([&] {
              OrgResources r = ResolveOrgResources(ctx, decoded);
              WaitForVmProperties(ctx, decoded, found->id, r);
            }),
            "Ivra is not powered on: status 8");
}

TEST_F(IvraKindTest, RemoveAndClean) {
  WriteOva({"vm-a"});
  Run(element::Operation::kCreate, Json::object());
  auto found = FindIvra(kIvraName);
  ASSERT_TRUE(found);

  // Without a landing zone nothing is reached and the record stays.
  Run(element::Operation::kRemove, Json::object(), "1.0.0", false);
  EXPECT_EQ(RecordRefs().size(), 1u);

  Run(element::Operation::kRemove, Json::object());
  EXPECT_TRUE(RecordRefs().empty());
  EXPECT_FALSE(FindIvra(kIvraName));
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/undeploy"), 1u);

  // An Ivra the record never reached is found by name.
  Run(element::Operation::kCreate, Json::object());
  auto record = StoredInstance().resources;
  ASSERT_EQ(record.size(), 1u);
  element::Context ctx = ContextFor("vm", ManifestWith(Json::object()));
  ctx.RemoveResource(record[0]->ref);
  Run(element::Operation::kClean, Json::object());
  EXPECT_FALSE(FindIvra(kIvraName));

  // A vanished Ivra's record is dropped.
  Run(element::Operation::kCreate, Json::object());
  auto again = FindIvra(kIvraName);
  ASSERT_TRUE(again);
  osn::task::AwaitOptions silent;
  silent.silent = true;
  osn::ivra::PowerOff(*client_, again->id).Await(*client_, landing_zone_.id, &silent);
  osn::ivra::Delete(*client_, again->id).Await(*client_, landing_zone_.id, &silent);
  Run(element::Operation::kRemove, Json::object());
  EXPECT_TRUE(RecordRefs().empty());
}

TEST_F(IvraKindTest, RemoveIvraPowersOffOnlyWhatRuns) {
  WriteOva({"vm-a"});
  struct Case {
    int status;
    size_t power_offs;
  } cases[] = {{8, 0}, {4, 1}, {10, 1}, {21, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    NewInstance();
    NewLogEntry("create-" + std::to_string(++n));
    Run(element::Operation::kCreate, Json::object());
    std::string id = Output("ivra.id")->get<std::string>();
    Control().Post("/__sim/ivras/" + id.substr(id.size() - 36) + "/status", {{"status", c.status}});
    Control().ClearJournal();
    RemoveIvra(*client_, osn::ivra::Get(*client_, id), landing_zone_.id);
    EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/undeploy"), c.power_offs);
    EXPECT_FALSE(osn::ivra::FindIvraRefById(*client_, id, landing_zone_.id));
  }
}

TEST_F(IvraKindTest, ReplacingUpgradeCommitsToTheNewIvra) {
  WriteOva({"vm-a"});
  Json spec = Json{{"upgradeStrategy", "Replace"}};
  Run(element::Operation::kCreate, spec);
  auto old = FindIvra(kIvraName);
  ASSERT_TRUE(old);
  // Rolled back: the new Ivra goes, the old one runs again.
  Run(element::Operation::kUpgrade, spec, "1.1.0");
  auto discarded = FindIvra("acme.app-1.1.0-inst-1-vm");
  ASSERT_TRUE(discarded);
  Run(element::Operation::kRollbackUpgrade, spec, "1.1.0");
  EXPECT_FALSE(FindIvra("acme.app-1.1.0-inst-1-vm"));
  EXPECT_EQ(osn::ivra::Get(*client_, old->id).status, osn::ivra::kStatusPoweredOn);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{old->id});

  Run(element::Operation::kUpgrade, spec, "1.1.0");
  auto fresh = FindIvra("acme.app-1.1.0-inst-1-vm");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(osn::ivra::Get(*client_, old->id).status, osn::ivra::kStatusPoweredOff);
  EXPECT_EQ(RecordRefs(), (std::vector<std::string>{old->id, fresh->id}));
  Run(element::Operation::kCommitUpgrade, spec, "1.1.0");
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{fresh->id});
  EXPECT_FALSE(FindIvra(kIvraName));
  // The simulator outlives the test: its Ivra names must not linger for the next ones.
  Run(element::Operation::kRemove, spec, "1.1.0");
  EXPECT_FALSE(FindIvra("acme.app-1.1.0-inst-1-vm"));
}

TEST_F(IvraKindTest, InPlaceUpgradeRenamesAtCommitAndKeepsTheNameOnRollback) {
  WriteOva({"vm-a"});
  Json spec = Json{{"upgradeStrategy", "replace"}};  // lower case: in place
  Run(element::Operation::kCreate, spec);
  auto ivra = FindIvra(kIvraName);
  ASSERT_TRUE(ivra);
  Run(element::Operation::kUpgrade, spec, "1.1.0");
  Run(element::Operation::kRollbackUpgrade, spec, "1.1.0");
  EXPECT_TRUE(FindIvra(kIvraName));
  Run(element::Operation::kUpgrade, spec, "1.1.0");
  Run(element::Operation::kCommitUpgrade, spec, "1.1.0");
  auto renamed = FindIvra("acme.app-1.1.0-inst-1-vm");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, ivra->id);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{ivra->id});
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/createSnapshot"), 2u);
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/removeAllSnapshots"), 2u);
}

}  // namespace
}  // namespace zandrel::elements::ivra
