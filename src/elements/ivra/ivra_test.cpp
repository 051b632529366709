// The Ivra kind against the simulator, through the element dispatch over a real instance entity
// and transaction-log entry, with OVA packages written at test time.
#include "elements/ivra/ivra.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "elements/ivra/common.hpp"
#include "logging/logging.hpp"
#include "osn/ivra/ivra.hpp"
#include "ova/testing.hpp"
#include "solution/folder.hpp"
#include "tests/support/element_kind_fixture.hpp"
#include "tests/support/idle_clock.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::elements::ivra {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Registration comes before the lookup because the pointer is dereferenced unchecked. Doing both
// on each call lets a test run alone or in any order.
const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("ivra");
}

// Tests act through Run, which sends one operation on a one-element manifest through the dispatch,
// and then compare three places: the Ivras on the simulator, the resource record of the stored
// instance, and the outputs in the property bag. Zone and Behave set the server's side up
// beforehand, and the request journal shows what was sent in between.
class IvraKindTest : public tests::support::ElementKindTest {
 protected:
  // The base comes first, since the steps below use its control connection and its instance. The
  // zone is seeded before the instance and the log entry are made, and an empty body gives the
  // simulator's default names such as solutions-vdc.
  void SetUp() override {
    ElementKindTest::SetUp();
    // The template's descriptor wait polls while the descriptor is still being sent: its
    // time limit may only run while the upload waits too.
    previous_clock_ = utils::SetClock(std::make_shared<tests::support::IdleClock>());
    // Saved before the chdir below, or TearDown would have no directory to go back to.
    previous_dir_ = std::filesystem::current_path();
    std::ofstream(folder_ / "manifest.yaml") << "name: app\n";
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    // Only after the chdir: a folder cached under the previous directory would hide the manifest
    // and the packages written here.
    solution::detail::ResetFolderCache();
    Zone(Json::object());
    NewInstance();
    NewLogEntry("create-1");
  }
  // Undoes SetUp in reverse. Behaviours live in the simulator, while the directory, the folder
  // cache and the clock belong to the process, so a leftover of either kind would reach the next
  // test. The directory is left before the fixture's members, and with them the temporary folder,
  // are destroyed.
  void TearDown() override {
    Control().Delete("/__sim/ivras/behaviours");
    ASSERT_EQ(chdir(previous_dir_.c_str()), 0);
    solution::detail::ResetFolderCache();
    utils::SetClock(previous_clock_);
    ElementKindTest::TearDown();
  }

  // Seeds the landing zone with `body` (see the simulator's README) and keeps its record.
  void Zone(const Json& body) {
    // The answer refreshes landing_zone_, which the lookups and the waits use for the
    // organization's id. A test that needs another zone goes through here, so that the server and
    // this copy stay in step.
    auto zone = Control().Post("/__sim/landing-zone", body);
    json::FromJson(Json::parse(zone["organization"].dump()), landing_zone_);
  }

  // Writes the element's package: one tar file of `systems` machines.
  void WriteOva(const std::vector<std::string>& systems,
                const std::vector<std::string>& networks = {"VM Network"},
                const std::string& name = "vm.ova") {
    // A second call with the same name replaces the package; another name puts a second one beside
    // it, which changes how the folder is read.
    std::filesystem::create_directories(folder_ / "vm");
    std::string descriptor = ova::testing::Descriptor({{"disk1.vmdk", 500}}, systems, networks,
                                                      {{"admin.password", ""}, {"port", ""}});
    // The first property is a password.
    auto at = descriptor.find("ovf:key=\"admin.password\"");
    // Inserting in front of the key attribute puts the flag inside the same property tag. The find
    // has to succeed: insert at npos throws std::out_of_range.
    descriptor.insert(at, "ovf:password=\"true\" ");
    // The disk's 500 bytes are the size the descriptor above declares for it; change the two
    // together.
    ova::testing::WriteTar(folder_ / ("vm/" + name),
                           {{"vm.ovf", descriptor}, {"disk1.vmdk", ova::testing::Pattern(500, 1)}});
  }

  // The vendor, name and version given here go into the Ivra's name, and the version into the
  // template's as well. A test that needs a changed package uploaded therefore passes another
  // version.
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

  // Builds a new manifest and context on each call, so two operations share just what was stored:
  // the instance, its outputs, the log entry and the server's state. This is what lets a create be
  // followed by a removal or an upgrade as separate runs.
  void Run(element::Operation op, const Json& spec, const std::string& version = "1.0.0",
           bool with_landing_zone = true) {
    auto manifest = ManifestWith(spec, version);
    element::Context ctx = ContextFor("vm", manifest, with_landing_zone);
    Kind().Run(op, ctx);
  }

  // Answers the readable value even for an entry stored secure, so it says nothing about how the
  // value is kept; StoredSecure does. Empty when the element wrote no such output.
  std::optional<Json> Output(const std::string& key) { return bag_->WithPrefix("vm.")->Get(key); }
  // Looks at the raw map, past the decoding that Output goes through, and tests for the marker at
  // the very start of the text. A missing key answers false, so the tests pair it with a check of
  // the value.
  bool StoredSecure(const std::string& key) {
    auto map = bag_->GetInnerMap();
    auto it = map->find("vm." + key);
    return it != map->end() && it->second.is_string() &&
           it->second.get<std::string>().rfind("secure@", 0) == 0;
  }
  // The instantiation bodies the server received.
  std::vector<Json> InstantiationBodies() {
    // Covers the journal since it was last cleared. The bodies are journalled as text and parsed
    // here.
    std::vector<Json> out;
    for (const auto& r : Requests("POST", "/api/vdc/.*/action/instantiateIvraTemplate")) {
      out.push_back(Json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  // The order is kept as stored, and the upgrade test relies on it: the old Ivra first, then the
  // new one.
  std::vector<std::string> RecordRefs() {
    std::vector<std::string> refs;
    for (const auto& r : StoredInstance().resources) refs.push_back(r->ref);
    return refs;
  }
  // Sets the Ivra's status on the server and answers the record read then.
  osn::ivra::VirtualApplication Status(const std::string& id, int status) {
    // The control paths take the bare UUID, which is the last 36 characters of the id: 32 digits
    // and 4 hyphens. A shorter id would make the subtraction wrap and substr throw.
    Control().Post("/__sim/ivras/" + id.substr(id.size() - 36) + "/status", {{"status", status}});
    return osn::ivra::Get(*client_, id);
  }
  // Empty when the organization has no Ivra of that name, so the tests use it both to find one and
  // to prove that one is gone.
  std::optional<osn::EntityReference> FindIvra(const std::string& name) {
    return osn::ivra::FindIvraRefByName(*client_, name, landing_zone_.id);
  }
  // How the simulator's Ivras of matching names behave (guest script, task outcomes).
  void Behave(const Json& behaviour) { Control().Post("/__sim/ivras/behaviours", behaviour); }
  // A guest that publishes `entries` after `reads` reads of the running Ivra, step by step.
  static Json Guest(std::vector<std::pair<int, Json>> steps) {
    Json out = Json::array();
    // The braces build an object, not an array, because each inner pair starts with a string. The
    // steps keep the order in which they were given.
    for (auto& [reads, entries] : steps)
      out.push_back({{"after_reads", reads}, {"entries", entries}});
    return out;
  }
  void Await(const osn::task::Task& task) {
    // Ends only with the server task. Without the wait, the next read could still see the status
    // from before the power-off.
    osn::task::AwaitOptions silent;
    silent.silent = true;
    task.Await(*client_, landing_zone_.id, &silent);
  }

  // Removed with the fixture, after TearDown has moved the process out of it.
  utils::testing::TempDir folder_;
  std::string previous_dir_;
  std::shared_ptr<utils::Clock> previous_clock_;
};

// Vendor, dot, name, version, instance and element, joined by hyphens. It holds for version 1.0.0,
// the default of Run; an upgrade to 1.1.0 looks for acme.app-1.1.0-inst-1-vm.
const char* kIvraName = "acme.app-1.0.0-inst-1-vm";

// Calls the resolver directly and creates no Ivra. A default wins over the first entry, and there
// is no falling back: in the second case data centre b is the default and has no network, which is
// an error although a has two.
TEST_F(IvraKindTest, ResolvesLandingZoneResources) {
  // In the "capabilities" case gpu and ssd pass over the defaults a and c1 and lead to b and c2,
  // nvme picks "fast" over the default "slow", and the three network entries dmz, none, dmz give
  // n2, n1, n2. One network may thus serve several entries.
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
    // Seeded before the context is made, since the context is built for the zone as it stands
    // then.
    Zone(c.zone);
    auto manifest = ManifestWith(c.spec, "1.0.0", c.caps);
    element::Context ctx = ContextFor("vm", manifest);
    SpecIvra spec;
    // Decoded by hand because the dispatch, which would hand the handler a decoded spec, is
    // bypassed here.
    json::FromJson(c.spec, spec);
    std::string got;
    try {
      OrgResources r = ResolveOrgResources(ctx, spec);
      // The policy is absent when the data centre has none, which leaves an empty part between two
      // slashes, as in "a/solutions-catalog//n".
      got = r.vdc.name + "/" + r.catalog.name + "/" +
            (r.storage_policy ? r.storage_policy->name : "") + "/";
      for (size_t i = 0; i < r.networks.size(); ++i) got += (i ? "," : "") + r.networks[i].name;
    } catch (const std::exception& e) {
      // Errors go into the same string as results, so a case that should fail but resolves shows
      // what it resolved to.
      got = std::string("error:") + e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// Follows one creation through record, outputs and request body, then creates again over the
// existing Ivra.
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
  // The descriptor marks this property as a password, so the output is stored secure yet reads
  // back in clear. "port" has no such mark and stays plain.
  EXPECT_EQ(Output("admin.password"), Json("s3cret"));
  EXPECT_TRUE(StoredSecure("admin.password"));
  EXPECT_EQ(Output("port"), Json(5));
  EXPECT_FALSE(StoredSecure("port"));
  // The default network has a 24-bit prefix. The mask is derived from it, and the prefix length is
  // written as text, not as a number.
  EXPECT_EQ(Output("network0.subnet.mask"), Json("255.255.255.0"));
  EXPECT_EQ(Output("network0.subnet.prefixLength"), Json("24"));
  // The server picks the address, so only its presence is checked. The assert guards the
  // dereference on the next line.
  ASSERT_TRUE(Output("ip"));
  EXPECT_FALSE(Output("ip")->get<std::string>().empty());
  EXPECT_EQ(osn::ivra::Get(*client_, found->id).status, osn::ivra::kStatusPoweredOn);

  auto bodies = InstantiationBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies[0];
  EXPECT_EQ(body["name"], kIvraName);
  // Instantiated powered off although it ends powered on: the power-on is a separate, later step,
  // and a failed instantiation never gets that far.
  EXPECT_EQ(body["powerOn"], false);
  EXPECT_EQ(body["allEULAsAccepted"], true);
  const Json& net = body["instantiationParams"]["section"][0]["networkConfig"][0];
  EXPECT_EQ(net["configuration"]["fenceMode"], "bridged");
  // A bridged network takes its addressing from the organization's network, so the request carries
  // no scopes of its own.
  EXPECT_FALSE(net["configuration"].contains("ipScopes"));
  const Json& item = body["sourcedItem"][0];
  std::string policy = landing_zone_.data_centers[0].storage_policies[0].id;
  // The request names the policy by the bare UUID, without the prefix that the landing zone's id
  // has.
  EXPECT_EQ(item["storageProfile"]["id"], policy.substr(policy.size() - 36));
  std::string product;
  // Sections are found by type because their positions shift with what the spec asks for.
  for (const auto& s : item["instantiationParams"]["section"]) {
    if (s["_type"] == "ProductSectionType") product = s.dump();
  }
  EXPECT_THAT(product, HasSubstr(R"("valueElement":[{"value":"5"}])"));
  // The password reaches no log, and the re-run replaces the Ivra without a second record.
  Control().ClearJournal();
  // A new log entry makes this a second creation over the same instance. The Ivra of that name is
  // replaced, so the id changes while the record still holds one entry.
  NewLogEntry("create-2");
  Run(element::Operation::kCreate, spec);
  auto again = FindIvra(kIvraName);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, found->id);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{again->id});
  // Looked up by its old id: the first Ivra is gone from the server and not merely from the
  // record.
  EXPECT_FALSE(osn::ivra::FindIvraRefById(*client_, found->id, landing_zone_.id));
}

// The journal is cleared after the setup, whose own requests would otherwise count. An empty
// method matches any, so zero means that the descriptor alone was enough to refuse.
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
  // Now the descriptor and its disk lie directly in the folder. It declares two machines on
  // purpose: the single-machine error can only come from having read this descriptor.
  std::ofstream(folder_ / "vm/vm.ovf")
      << ova::testing::Descriptor({{"disk1.vmdk", 10}}, {"x", "y"}, {"VM Network"});
  std::ofstream(folder_ / "vm/disk1.vmdk") << ova::testing::Pattern(10, 2);
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
            "Ivra 'vm' should contain a single virtual machine.");
}

// Each case creates an Ivra from the same package of two networks and inspects the body the server
// received. The checks read section 0 of the sourced item as the network connections, and look for
// the hardware section by type.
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
         // "Static" with a capital is not the "static" that asks for a pool, so it ends as NONE.
         // The second entry has no assignment, and its default network n1 has a range, hence POOL.
         const Json& conn = body["sourcedItem"][0]["instantiationParams"]["section"][0];
         EXPECT_EQ(conn["networkConnection"][0]["ipAddressAllocationMode"], "NONE");
         EXPECT_EQ(conn["networkConnection"][1]["ipAddressAllocationMode"], "POOL");
         // An index left out of the request counts as 0, the first connection.
         EXPECT_EQ(conn.value("primaryNetworkConnectionIndex", 0), 0);
       }},
      {"primary false still makes its connection primary",
       Json::parse(R"({"networks": [{"assignment": "dynamic"}, {"primary": false}]})"),
       [](const Json& body) {
         const Json& conn = body["sourcedItem"][0]["instantiationParams"]["section"][0];
         // Index 1 is the entry that carries "primary", although its value is false.
         EXPECT_EQ(conn["primaryNetworkConnectionIndex"], 1);
         EXPECT_EQ(conn["networkConnection"][0]["ipAddressAllocationMode"], "DHCP");
       }},
      {"one spec network: the second OVF network keeps its configuration",
       Json::parse(R"({"networks": [{}]})"),
       [](const Json& body) {
         const Json& nets = body["instantiationParams"]["section"][0]["networkConfig"];
         // The network without a spec entry is still listed but stays isolated, and the machine
         // gets a connection for the first one only.
         EXPECT_EQ(nets[1]["configuration"]["fenceMode"], "isolated");
         const Json& conn = body["sourcedItem"][0]["instantiationParams"]["section"][0];
         EXPECT_EQ(conn["networkConnection"].size(), 1u);
       }},
      {"cores alone", Json::parse(R"({"hardwareCustomization": {"coresPerSocket": 2}})"),
       [](const Json& body) {
         // Starts as null and is filled by the loop; with no hardware section in the body, the
         // size check below fails.
         Json hw;
         for (const auto& s : body["sourcedItem"][0]["instantiationParams"]["section"]) {
           if (s["_type"] == "VirtualHardwareSectionType") hw = s;
         }
         ASSERT_EQ(hw["item"].size(), 2u);  // CPU and disk (a storage policy was chosen)
         EXPECT_EQ(hw["item"][0]["elementName"]["value"], "2 virtual CPU(s)");
         // The cores per socket travel as an extension element of the CPU item, not as its
         // quantity.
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
         // The text "2048" is taken as a number. "x" is none, so no CPU item is sent and memory
         // comes first.
         EXPECT_EQ(hw["item"][0]["virtualQuantity"]["value"], 2048);
         // The memory weight is ten for each megabyte: 2048 * 10 = 20480.
         EXPECT_EQ(hw["item"][0]["weight"]["value"], 20480);
       }},
      {"no hardware section without customization",
       Json::parse(R"({"ovfProperties": [{"key": "port", "value": true}]})"),
       [](const Json& body) {
         std::string sections = body["sourcedItem"][0]["instantiationParams"]["section"].dump();
         // The default storage policy alone does not bring the section in; its disk item appears
         // only along with a hardware customization.
         EXPECT_EQ(sections.find("VirtualHardwareSectionType"), std::string::npos);
         EXPECT_THAT(sections, HasSubstr(R"("valueElement":[{"value":"true"}])"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty record under a log entry of its own, and the cleared journal
    // leaves exactly one body to check.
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
  // Two entries against one OVF network, then one against none: the limit is the OVF's count, even
  // when that count is zero.
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Json::parse(R"({"networks": [{}, {}]})"), "1.0.1");
            }),
            "Ivra element vm have more networks than OVA");
  // A package without networks is valid in itself; only the spec's entry makes it fail.
  WriteOva({"vm-a"}, {});
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Json::parse(R"({"networks": [{}]})"), "1.0.2");
            }),
            "Ivra element vm have more networks than OVA");
}

// Plays a creation whose guest publishes nothing, then supplies the entries by hand and finishes
// the job with MakeReady, without a second instantiation.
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
  // Written straight into the machine's extra configuration, past the guest script. The first
  // key's expected value is empty, so "1" meets it; the second has to equal "abc".
  Control().Post(
      "/__sim/vms/" + vm.substr(vm.size() - 36) + "/extra-config",
      {{"entries", {{"guestinfo.gondrix.x", "1"}, {"guestinfo.solution.key.public", "abc"}}}});
  auto manifest = ManifestWith(spec);
  // MakeReady is called outside the dispatch, so the test sets what the handlers expect to find:
  // the output prefix and the element's name. Without the prefix, Output would look under other
  // keys.
  element::Context ctx = ContextFor("vm", manifest).WithPropertyPrefix("vm.");
  ctx.element_name = "vm";
  SpecIvra decoded;
  json::FromJson(spec, decoded);
  MakeReady(ctx, decoded, found->id);
  EXPECT_EQ(Output("guestinfo.gondrix.x"), Json("1"));
  // Both values come from the guest, yet only the key entry is stored secure.
  EXPECT_FALSE(StoredSecure("guestinfo.gondrix.x"));
  EXPECT_EQ(Output("guestinfo.solution.key.public"), Json("abc"));
  EXPECT_TRUE(StoredSecure("guestinfo.solution.key.public"));

  // A machine off under an Ivra on ends the wait at once, and so does an Ivra off.
  Control().Post("/__sim/ivras/" + found->id.substr(found->id.size() - 36) + "/status",
                 {{"vm_status", 8}});
  // Only the machine was set to 8, so the Ivra's own status passes and the message names the
  // machine.
  EXPECT_EQ(ErrorOf([&] {
              OrgResources r = ResolveOrgResources(ctx, decoded);
              WaitForVmProperties(ctx, decoded, found->id, r);
            }),
            "VM '" + ivra.children.vm.at(0).name + "' is not powered on: status 8");
  osn::task::AwaitOptions silent;
  silent.silent = true;
  // Now the Ivra is off as well. The message names the Ivra, which shows that its status is
  // checked before its machine's.
  osn::ivra::PowerOff(*client_, found->id).Await(*client_, landing_zone_.id, &silent);
  EXPECT_EQ(ErrorOf([&] {
              OrgResources r = ResolveOrgResources(ctx, decoded);
              WaitForVmProperties(ctx, decoded, found->id, r);
            }),
            "Ivra is not powered on: status 8");
}

// Scripts what the guest publishes at which read. In "booting, then ready" the first reads see
// "booting" and from the second step on both keys hold, so the wait ends well and stores "ready",
// not the earlier value.
TEST_F(IvraKindTest, ReadyWaitFollowsTheGuest) {
  WriteOva({"vm-a"});
  struct Case {
    const char* name;
    Json guest;
    Json condition;
    std::string error;                  // "" when ready
    // Checked for failing cases too: the time-out case still leaves "booting" among the outputs.
    std::map<std::string, Json> plain;  // outputs stored plain
    std::map<std::string, Json> secure;
  } cases[] = {
      {"no condition: ready at once, outputs written",
       Guest({{0, {{"guestinfo.gondrix.x", "1"}, {"guestinfo.solution.key.public", "pk"}}}}),
       Json::object(),
       "",
       {{"guestinfo.gondrix.x", "1"}},
       {{"guestinfo.solution.key.public", "pk"}}},
      {"booting, then ready",
       Guest(
           {{0, {{"guestinfo.gondrix.state", "booting"}}},
            {2, {{"guestinfo.gondrix.state", "ready"}, {"guestinfo.solution.key.public", "pk"}}}}),
       {{"guestinfo.gondrix.state", "ready"}, {"guestinfo.solution.key.public", ""}},
       "",
       {{"guestinfo.gondrix.state", "ready"}},
       {{"guestinfo.solution.key.public", "pk"}}},
      {"an empty expected value waits for a non-empty one",
       Guest({{0, {{"guestinfo.gondrix.x", ""}}}, {3, {{"guestinfo.gondrix.x", "up"}}}}),
       {{"guestinfo.gondrix.x", ""}},
       "",
       {{"guestinfo.gondrix.x", "up"}},
       {}},
      {"never ready: time-out",
       Guest({{0, {{"guestinfo.gondrix.state", "booting"}}}}),
       {{"guestinfo.gondrix.state", "ready"}},
       "timed out waiting for VM properties to become available",
       {{"guestinfo.gondrix.state", "booting"}},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstance();
    NewLogEntry("create-" + std::to_string(++n));
    // Set before the creation, since the guest script applies to Ivras whose names match. The
    // pattern covers whatever version and instance follow.
    Behave({{"name", "acme.app-*"}, {"guest", c.guest}});
    Json spec = {{"networks", Json::array({Json::object()})},
                 {"timeoutMinutes", 1},
                 {"readyCondition", c.condition}};
    // Time is read from the clock the fixture installed, the one the wait runs on.
    utils::TimePoint start = utils::Now();
    EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, spec); }), c.error);
    if (!c.error.empty()) {
      // A wait that gave up early would raise the same error, so the elapsed time is checked
      // against the spec's one minute.
      EXPECT_GE(utils::Now() - start, std::chrono::minutes(1));
    }
    for (const auto& [key, value] : c.plain) {
      EXPECT_EQ(Output(key), value) << key;
      EXPECT_FALSE(StoredSecure(key)) << key;
    }
    for (const auto& [key, value] : c.secure) {
      EXPECT_EQ(Output(key), value) << key;
      EXPECT_TRUE(StoredSecure(key)) << key;
    }
    // Clears the name for the next case, which creates an Ivra with another guest script.
    Run(element::Operation::kRemove, spec);
  }
}

// Entries published by the guest do not survive a power-off, so making the element ready again has
// to wait for new ones and must not rely on what it stored before.
TEST_F(IvraKindTest, APowerCycleMakesTheGuestPublishAgain) {
  WriteOva({"vm-a"});
  Behave({{"name", kIvraName}, {"guest", Guest({{1, {{"guestinfo.gondrix.state", "ready"}}}})}});
  Json spec = {{"readyCondition", {{"guestinfo.gondrix.state", "ready"}}}};
  Run(element::Operation::kCreate, spec);
  std::string id = Output("ivra.id")->get<std::string>();
  Await(osn::ivra::PowerOff(*client_, id));
  // Read on the server: the key has disappeared, so the later "ready" cannot be left from the
  // first boot.
  EXPECT_EQ(osn::ivra::Get(*client_, id)
                .children.vm.ExtractExtraConfig()
                .count("guestinfo.gondrix.state"),
            0u);
  // Made ready again: powered on, and the guest's entries come back.
  bag_->WithPrefix("vm.")->Set("guestinfo.gondrix.state", "stale");
  auto manifest = ManifestWith(spec);
  element::Context ctx = ContextFor("vm", manifest).WithPropertyPrefix("vm.");
  ctx.element_name = "vm";
  SpecIvra decoded;
  json::FromJson(spec, decoded);
  MakeReady(ctx, decoded, id);
  // The output was set to "stale" by hand before, so "ready" proves that it was written anew.
  EXPECT_EQ(Output("guestinfo.gondrix.state"), Json("ready"));
  Run(element::Operation::kRemove, spec);
}

// The guest cannot replace what the element writes itself: the Ivra's and the data centre's
// facts (the agent road finds its appliance by "ivra.id"), the OVF properties, the address and
// the subnet facts. Its other keys still arrive.
TEST_F(IvraKindTest, GuestKeysDoNotReplaceTheElementsOwnOutputs) {
  WriteOva({"vm-a"});
  // One value under all of the element's own keys, so any that slips through is recognised by that
  // value.
  Json forged = Json::object();
  for (const char* key : {"ivra.id", "ivra.name", "vdc.id", "vdc.name", "port", "ip",
                          "network0.subnet.mask", "network0.subnet.gateway"}) {
    forged[key] = "forged";
  }
  // The one key the guest may set. It also meets the ready condition, so the creation gets as far
  // as writing outputs.
  forged["guestinfo.gondrix.state"] = "ready";
  Behave({{"name", kIvraName}, {"guest", Guest({{0, forged}})}});
  Json spec = {{"networks", {Json::object()}},
               {"ovfProperties", {{{"key", "port"}, {"value", 5}}}},
               {"readyCondition", {{"guestinfo.gondrix.state", "ready"}}}};
  Run(element::Operation::kCreate, spec);

  auto found = FindIvra(kIvraName);
  ASSERT_TRUE(found);
  EXPECT_EQ(Output("ivra.id"), Json(found->id));
  EXPECT_EQ(Output("ivra.name"), Json(kIvraName));
  EXPECT_EQ(Output("vdc.name"), Json("solutions-vdc"));
  EXPECT_EQ(Output("port"), Json(5));
  EXPECT_EQ(Output("network0.subnet.mask"), Json("255.255.255.0"));
  // These values come from the server and vary with the zone, so they are compared with the forged
  // text only.
  for (const char* key : {"vdc.id", "ip", "network0.subnet.gateway"}) {
    EXPECT_NE(Output(key), Json("forged")) << key;
  }
  EXPECT_EQ(Output("guestinfo.gondrix.state"), Json("ready"));
  Run(element::Operation::kRemove, spec);
}

TEST_F(IvraKindTest, WritesSubnetOutputsOfEachChosenNetwork) {
  Zone(Json::parse(R"({"vdcs": [{"name": "d", "isDefault": true, "networks": [
      {"name": "wide", "capabilities": ["a"], "prefixLength": 0},
      {"name": "lan", "capabilities": ["b"]},
      {"name": "host", "capabilities": ["c"], "prefixLength": 32, "ranges": []}],
      "storagePolicies": [{"name": "s", "isDefault": true}]}]})"));
  WriteOva({"vm-a"}, {"net-a", "net-b", "net-c"});
  // The spec asks for b, a, c while the zone lists a, b, c. The outputs are numbered by the spec's
  // order, so network0 is "lan".
  Json spec = Json::parse(R"({"networks": [{"capabilities": ["b"]}, {"capabilities": ["a"]},
      {"capabilities": ["c"]}]})");
  Run(element::Operation::kCreate, spec);
  EXPECT_EQ(Output("network0.subnet.mask"), Json("255.255.255.0"));
  EXPECT_EQ(Output("network0.subnet.prefixLength"), Json("24"));
  EXPECT_EQ(Output("network1.subnet.mask"), Json("0.0.0.0"));
  EXPECT_EQ(Output("network1.subnet.prefixLength"), Json("0"));
  EXPECT_EQ(Output("network2.subnet.mask"), Json("255.255.255.255"));
  EXPECT_EQ(Output("network2.subnet.prefixLength"), Json("32"));
  // The primary connection (on "lan") took the first address of the pool; the network without
  // a pool got DHCP.
  std::string gateway = Output("network0.subnet.gateway")->get<std::string>();
  // Cuts the gateway at its last dot and adds the host part .10, so the check does not depend on
  // which subnet the simulator handed out.
  EXPECT_EQ(Output("ip"), Json(gateway.substr(0, gateway.rfind('.')) + ".10"));
  // A copy, since InstantiationBodies answers a temporary; a reference into it would dangle after
  // this statement.
  const Json conn =
      InstantiationBodies().at(0)["sourcedItem"][0]["instantiationParams"]["section"][0];
  // No assignment was given and "host" has no range, so the mode falls to DHCP. An explicit
  // "static" would still ask for POOL.
  EXPECT_EQ(conn["networkConnection"][2]["ipAddressAllocationMode"], "DHCP");
  Run(element::Operation::kRemove, spec);
}

// First a refusal reached through a spec, then four bodies spoilt by hand that are sent straight
// to the instantiation call. They hold the simulator to the rules that the other tests rely on.
TEST_F(IvraKindTest, TheServerRefusesWhatItCannotInstantiate) {
  Zone(Json::parse(R"({"vdcs": [
      {"name": "d", "isDefault": true, "networks": [{"name": "n", "isDefault": true},
       {"name": "bare", "capabilities": ["bare"], "ranges": []}],
       "storagePolicies": [{"name": "s", "isDefault": true}]},
      {"name": "other", "storagePolicies": [{"name": "s2", "isDefault": true}]}]})"));
  WriteOva({"vm-a"});
  // "static" asks for a pool the network does not have.
  EXPECT_THAT(
      ErrorOf([&] {
        // The capability steers the choice to "bare", whose range list is empty. With the
        // assignment explicit, POOL is requested anyway and the server refuses it.
        Run(element::Operation::kCreate,
            Json::parse(R"({"networks": [{"assignment": "static", "capabilities": ["bare"]}]})"));
      }),
      HasSubstr("POOL needs a bridged network with an IP range"));
  EXPECT_FALSE(FindIvra(kIvraName));
  // A request the builder made, spoilt one way at a time.
  Run(element::Operation::kCreate, Json::parse(R"({"networks": [{}], "ovfProperties": [
      {"key": "port", "value": 5}]})"));
  // Taken from the back because the refused request above is in the journal too.
  Json good = InstantiationBodies().back();
  Run(element::Operation::kRemove, Json::object());
  std::string vdc = landing_zone_.data_centers[0].id;
  // A real policy of the zone, but one that belongs to the second data centre; the request goes to
  // the first.
  std::string other_policy = landing_zone_.data_centers[1].storage_policies[0].id;
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    std::string want;
  } cases[] = {
      {"unknown machine",
       [](Json& b) {
         b["sourcedItem"][0]["source"]["id"] = "urn:tarvex:vm:00000000-0000-0000-0000-000000000000";
       },
       "names no machine of the template"},
      {"storage policy of another data centre",
       [&](Json& b) {
         b["sourcedItem"][0]["storageProfile"]["id"] =
             other_policy.substr(other_policy.size() - 36);
       },
       "is not a policy of the data centre"},
      {"unknown allocation mode",
       [](Json& b) {
         // "STATIC" is the spec's word in capitals, not a mode of the request, where the builder
         // sends POOL, DHCP or NONE.
         b["sourcedItem"][0]["instantiationParams"]["section"][0]["networkConnection"][0]
          ["ipAddressAllocationMode"] = "STATIC";
       },
       "unknown IP address allocation mode 'STATIC'"},
      {"product value as a number",
       [](Json& b) {
         // Only a property that already carries a value is changed. The builder sends texts, so
         // the number 5 in place of "5" is what gets refused.
         for (auto& s : b["sourcedItem"][0]["instantiationParams"]["section"]) {
           if (s["_type"] != "ProductSectionType") continue;
           for (auto& p : s["categoryOrProperty"]) {
             if (p.contains("valueElement")) p["valueElement"][0]["value"] = 5;
           }
         }
       },
       "must be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that the spoilt parts do not add up and each refusal has one
    // cause.
    Json body = good;
    // A name of its own, which lets the last check show that none of the refused requests left an
    // Ivra behind.
    body["name"] = "spoilt";
    c.spoil(body);
    osn::ivra::InstantiateIvraTemplateParams params;
    // Goes through the typed parameters, as the element's own request does, so the spoilt value
    // has to survive the decoding to reach the server.
    json::FromJson(body, params);
    EXPECT_THAT(ErrorOf([&] { osn::ivra::InstantiateIvraTemplate(*client_, vdc, params); }),
                HasSubstr(c.want));
  }
  EXPECT_FALSE(FindIvra("spoilt"));
}

// Runs into the time-out twice with the log captured: once waiting on a secure key, whose actual
// value must be masked, and once on a plain key, whose value is shown.
TEST_F(IvraKindTest, DebugLogShowsTheReadyReasonWithoutSecrets) {
  std::ostringstream log;
  logging::Configuration config;
  // The most talkative level, so that the checks for hidden values cover the detailed lines too.
  config.level = logging::LogLevel::kTrace;
  config.format = logging::LogFormat::kJson;
  config.out = &log;
  config.err = &log;
  logging::Configure(config);
  WriteOva({"vm-a"});
  Behave({{"name", "acme.app-*"},
          {"guest", Guest({{0,
                            {{"guestinfo.gondrix.state", "booting"},
                             {"guestinfo.solution.key.public", "pk-hidden"}}}})}});
  Json spec = Json::parse(R"({"timeoutMinutes": 1, "ovfProperties": [
      {"key": "admin.password", "value": "ovf-hidden"}],
      "readyCondition": {"guestinfo.solution.key.public": "other"}})");
  // The guest publishes another value than "other", so the condition never holds and the wait logs
  // its reason until time runs out.
  std::string error = ErrorOf([&] { Run(element::Operation::kCreate, spec); });
  Run(element::Operation::kRemove, spec);
  // The same guest, now judged by the plain key: it stays at "booting" while "ready" is expected.
  spec["readyCondition"] = {{"guestinfo.gondrix.state", "ready"}};
  NewInstance();
  NewLogEntry("create-2");
  std::string plain_error = ErrorOf([&] { Run(element::Operation::kCreate, spec); });
  // Restores the default before the test ends: the configuration points to the local stream, which
  // is destroyed on return.
  logging::Configure(logging::Configuration{});
  EXPECT_EQ(error, "timed out waiting for VM properties to become available");
  EXPECT_EQ(plain_error, error);
  // The expected value comes from the spec and is printed, while the one found on the machine is
  // replaced by "(secure)".
  EXPECT_THAT(log.str(), HasSubstr("property 'guestinfo.solution.key.public' value expected "
                                   "'other' but still '(secure)'"));
  EXPECT_THAT(log.str(),
              HasSubstr("property 'guestinfo.gondrix.state' value expected 'ready' but still "
                        "'booting'"));
  EXPECT_THAT(log.str(), Not(HasSubstr("pk-hidden")));
  EXPECT_THAT(log.str(), Not(HasSubstr("ovf-hidden")));
  Run(element::Operation::kRemove, spec);
}

// Goes through the ways a record and the server can disagree: no access to the server, an Ivra
// without a record, and a record without an Ivra.
TEST_F(IvraKindTest, RemoveAndClean) {
  WriteOva({"vm-a"});
  Run(element::Operation::kCreate, Json::object());
  auto found = FindIvra(kIvraName);
  ASSERT_TRUE(found);

  // Without a landing zone nothing is reached and the record stays.
  Run(element::Operation::kRemove, Json::object(), "1.0.0", false);
  // Dropping the record here would lose the only pointer to an Ivra that still runs.
  EXPECT_EQ(RecordRefs().size(), 1u);

  Run(element::Operation::kRemove, Json::object());
  EXPECT_TRUE(RecordRefs().empty());
  EXPECT_FALSE(FindIvra(kIvraName));
  // One power-off in all: the removal without a landing zone sent none.
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/undeploy"), 1u);

  // An Ivra the record never reached is found by name.
  Run(element::Operation::kCreate, Json::object());
  auto record = StoredInstance().resources;
  ASSERT_EQ(record.size(), 1u);
  element::Context ctx = ContextFor("vm", ManifestWith(Json::object()));
  // Drops the record but leaves the Ivra running, as if the creation had stopped between the two.
  ctx.RemoveResource(record[0]->ref);
  Run(element::Operation::kClean, Json::object());
  EXPECT_FALSE(FindIvra(kIvraName));

  // A vanished Ivra's record is dropped.
  Run(element::Operation::kCreate, Json::object());
  auto again = FindIvra(kIvraName);
  ASSERT_TRUE(again);
  osn::task::AwaitOptions silent;
  silent.silent = true;
  // Powered off and deleted past the element, each step awaited before the next. The record still
  // names the Ivra, and the removal has to cope with finding nothing there.
  osn::ivra::PowerOff(*client_, again->id).Await(*client_, landing_zone_.id, &silent);
  osn::ivra::Delete(*client_, again->id).Await(*client_, landing_zone_.id, &silent);
  Run(element::Operation::kRemove, Json::object());
  EXPECT_TRUE(RecordRefs().empty());
}

// RemoveIvra decides by the record it is handed and does not read the Ivra again first; the stale
// case depends on that. Status 8 skips the power-off, while 4, 10 and 21 lead to one.
TEST_F(IvraKindTest, RemoveIvra) {
  WriteOva({"vm-a"});
  struct Case {
    const char* name;
    // Prepares the Ivra `id` and answers the record removeIvra is given.
    std::function<osn::ivra::VirtualApplication(const std::string& id)> prepare;
    size_t power_offs;
    size_t cancels;
    std::string error;
  } cases[] = {
      {"off: no power-off", [&](const std::string& id) { return Status(id, 8); }, 0, 0, ""},
      {"on", [&](const std::string& id) { return Status(id, 4); }, 1, 0, ""},
      {"status 10", [&](const std::string& id) { return Status(id, 10); }, 1, 0, ""},
      {"status 21", [&](const std::string& id) { return Status(id, 21); }, 1, 0, ""},
      {"running tasks are cancelled first",
       [&](const std::string& id) {
         // The high read count keeps the snapshot task running. The behaviour is dropped right
         // after, so that the tasks of the removal itself can finish, and the record is read last
         // so that it lists the running task.
         Behave({{"name", "acme.app-*"}, {"task_reads", 1000}});
         osn::ivra::CreateShapshot(*client_, id, false, false);
         Control().Delete("/__sim/ivras/behaviours");
         return osn::ivra::Get(*client_, id);
       },
       1, 1, ""},
      {"a refused power-off is passed over",
       [&](const std::string& id) {
         // Read while the Ivra is on, then the Ivra is switched off. The removal still sends its
         // power-off, which is counted, is refused, and does not stop the deletion.
         auto stale = osn::ivra::Get(*client_, id);  // still on
         Await(osn::ivra::PowerOff(*client_, id));
         return stale;
       },
       1, 0, ""},
      {"a delete that leaves the Ivra",
       [&](const std::string& id) {
         // The deletion runs but the Ivra remains, which the removal has to notice and report by
         // name.
         Behave({{"name", "acme.app-*"}, {"delete_leaves", true}});
         return osn::ivra::Get(*client_, id);
       },
       1, 0, "failed to delete Ivra "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstance();
    NewLogEntry("remove-" + std::to_string(++n));
    Run(element::Operation::kCreate, Json::object());
    std::string id = Output("ivra.id")->get<std::string>();
    osn::ivra::VirtualApplication record = c.prepare(id);
    // Leaves out the requests of the creation and of the preparation, so the counts below belong
    // to RemoveIvra alone.
    Control().ClearJournal();
    std::string want = c.error.empty() ? "" : c.error + Output("ivra.name")->get<std::string>();
    EXPECT_EQ(ErrorOf([&] { RemoveIvra(*client_, record, landing_zone_.id); }), want);
    EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/undeploy"), c.power_offs);
    EXPECT_EQ(Count("POST", "/api/task/.*/action/cancel"), c.cancels);
    // The Ivra may remain exactly in the cases where an error is expected.
    EXPECT_EQ(osn::ivra::FindIvraRefById(*client_, id, landing_zone_.id).has_value(),
              !c.error.empty());
    Control().Delete("/__sim/ivras/behaviours");
    // Tried again once the behaviour is gone, with a record read anew, so that no Ivra is left
    // over.
    if (!c.error.empty()) RemoveIvra(*client_, osn::ivra::Get(*client_, id), landing_zone_.id);
  }
}

// The server accepts the request and only its task fails, so an Ivra exists although the creation
// failed. It has to be recorded, or a removal could not find it.
TEST_F(IvraKindTest, AFailedInstantiationIsRecordedAndRemoved) {
  WriteOva({"vm-a"});
  Behave({{"name", kIvraName}, {"task_errors", {{"vdcInstantiateIvra", "no room left"}}}});
  // Compared in full: the task's own reason, "no room left", is not part of this message.
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
            std::string("failed to create Ivra ") + kIvraName);
  auto found = FindIvra(kIvraName);
  ASSERT_TRUE(found);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{found->id});
  // No power-on is tried on an Ivra whose instantiation failed.
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/deploy"), 0u);
  Run(element::Operation::kRemove, Json::object());
  EXPECT_FALSE(FindIvra(kIvraName));
  EXPECT_TRUE(RecordRefs().empty());
}

TEST_F(IvraKindTest, CleanFindsTheAgentApplianceByItsOwnName) {
  // The solutions service account names the agent add-on's appliance by the spec alone.
  Control().AddUser(osn::kSolutionsServiceAccount, "sa-secret", "System");
  osn::ClientConfig config = Config();
  config.username = osn::kSolutionsServiceAccount;
  config.password = "sa-secret";
  // Replaces the fixture's client, so the context, the creation and the lookups below all run
  // under this account.
  client_ = Connect(config);
  WriteOva({"vm-a"});
  auto manifest = std::make_shared<solution::Manifest>();
  manifest->vendor = "quorix";
  manifest->name = "solutions-agent";
  manifest->version = "1.0.0";
  Json spec = {{"name", "agent-appliance"}};
  // The element is still called "vm"; the lookup below uses the spec's name, with no vendor,
  // version or instance around it.
  manifest->elements.push_back(solution::Element{"vm", "ivra", "", spec, {}});
  element::Context ctx = ContextFor("vm", manifest);
  Kind().Run(element::Operation::kCreate, ctx);
  auto found = FindIvra("agent-appliance");
  ASSERT_TRUE(found);
  // The creation failed before its record: only the name leads to the appliance.
  ctx.RemoveResource(found->id);
  // Uses the same context, whose record was just emptied, so the lookup by name is the only way
  // left.
  Kind().Run(element::Operation::kClean, ctx);
  EXPECT_FALSE(FindIvra("agent-appliance"));
}

// Upgrades twice from the same old Ivra, rolling back the first time and committing the second.
// The old one has to come through the rollback fit for another upgrade.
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
  // Found before the rollback and gone after it, while the old Ivra is on again and alone in the
  // record.
  EXPECT_FALSE(FindIvra("acme.app-1.1.0-inst-1-vm"));
  EXPECT_EQ(osn::ivra::Get(*client_, old->id).status, osn::ivra::kStatusPoweredOn);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{old->id});

  Run(element::Operation::kUpgrade, spec, "1.1.0");
  auto fresh = FindIvra("acme.app-1.1.0-inst-1-vm");
  ASSERT_TRUE(fresh);
  // Off but not deleted: until the commit it is what a rollback returns to.
  EXPECT_EQ(osn::ivra::Get(*client_, old->id).status, osn::ivra::kStatusPoweredOff);
  // Both stay recorded between upgrade and commit, so that either outcome can find the one it has
  // to delete.
  EXPECT_EQ(RecordRefs(), (std::vector<std::string>{old->id, fresh->id}));
  Run(element::Operation::kCommitUpgrade, spec, "1.1.0");
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{fresh->id});
  EXPECT_FALSE(FindIvra(kIvraName));
  // The simulator outlives the test: its Ivra names must not linger for the next ones.
  Run(element::Operation::kRemove, spec, "1.1.0");
  EXPECT_FALSE(FindIvra("acme.app-1.1.0-inst-1-vm"));
}

// An in-place upgrade that failed before its snapshot (here in the power-on) left nothing to
// revert: the rollback says so and succeeds, and asks the server for no revert.
TEST_F(IvraKindTest, InPlaceRollbackWithoutASnapshotOfTheUpgradeRevertsNothing) {
  WriteOva({"vm-a"});
  Run(element::Operation::kCreate, Json::object());
  auto ivra = FindIvra(kIvraName);
  ASSERT_TRUE(ivra);
  // Switched off so that the upgrade has to power it on first, which is the step made to fail
  // below.
  Await(osn::ivra::PowerOff(*client_, ivra->id));
  NewLogEntry("upgrade-1");
  Control().AddFault(
      {{"method", "POST"}, {"path", "/api/Ivra/ivra-.*/action/deploy"}, {"status", 400}});
  EXPECT_NE(ErrorOf([&] { Run(element::Operation::kUpgrade, Json::object(), "1.1.0"); }), "");
  // Lifted before the rollback, so that nothing the rollback does can fail because of it.
  Control().ClearFaults();
  // Confirms the starting point: the upgrade stopped before any snapshot was taken.
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/createSnapshot"), 0u);

  Control().ClearJournal();
  Run(element::Operation::kRollbackUpgrade, Json::object(), "1.1.0");
  // No action of any kind, so neither a revert nor a power change; the Ivra is left as it was.
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/.*"), 0u);
  EXPECT_TRUE(FindIvra(kIvraName));
}

TEST_F(IvraKindTest, InPlaceUpgradeRenamesAtCommitAndKeepsTheNameOnRollback) {
  WriteOva({"vm-a"});
  Json spec = Json{{"upgradeStrategy", "replace"}};  // lower case: in place
  Run(element::Operation::kCreate, spec);
  auto ivra = FindIvra(kIvraName);
  ASSERT_TRUE(ivra);
  // The name does not change during the upgrade itself, so the rollback has nothing to rename back
  // and the old name still finds the Ivra.
  Run(element::Operation::kUpgrade, spec, "1.1.0");
  Run(element::Operation::kRollbackUpgrade, spec, "1.1.0");
  EXPECT_TRUE(FindIvra(kIvraName));
  Run(element::Operation::kUpgrade, spec, "1.1.0");
  Run(element::Operation::kCommitUpgrade, spec, "1.1.0");
  auto renamed = FindIvra("acme.app-1.1.0-inst-1-vm");
  ASSERT_TRUE(renamed);
  // The same id under the new name: it was renamed and not replaced, and the record needs no
  // second entry.
  EXPECT_EQ(renamed->id, ivra->id);
  EXPECT_EQ(RecordRefs(), std::vector<std::string>{ivra->id});
  // One snapshot and one clearing of snapshots for each of the two upgrades, the one rolled back
  // as well as the one committed.
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/createSnapshot"), 2u);
  EXPECT_EQ(Count("POST", "/api/Ivra/ivra-.*/action/removeAllSnapshots"), 2u);
}

}  // namespace
}  // namespace zandrel::elements::ivra
