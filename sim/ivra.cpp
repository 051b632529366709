// Ivras (groups of virtual machines) and their machines: instantiation from a ready template in
// a data centre, power on and off, snapshots, rename, delete, the machines' hardware sections
// (kept verbatim, extra configuration included) and media insertion. Every change runs as a
// task bound to the Ivra, listed on it while it runs. Ivras are answered by the typed query of
// type "Ivra".
#include <algorithm>

#include "agent.hpp"
#include "landing.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

constexpr const char* kUuid = "([0-9a-fA-F-]{36})";
constexpr const char* kQueryType = "Ivra";

IvraRecord& RequireIvra(State& st, const std::string& id) {
  auto& area = Landing(st);
  auto it = area.ivras.find(UuidOf(id));
  if (it == area.ivras.end()) Fail(404, "no Ivra " + id, "NOT_FOUND");
  return it->second;
}

VmRecord& RequireVm(State& st, const std::string& id) {
  auto& area = Landing(st);
  auto it = area.vms.find(UuidOf(id));
  if (it == area.vms.end()) Fail(404, "no VM " + id, "NOT_FOUND");
  return it->second;
}

std::string IvraHref(State& st, const std::string& id) {
  return st.base_url + "/api/Ivra/ivra-" + id;
}

Json IvraReference(State& st, const IvraRecord& i) {
  return Json{{"id", "urn:tarvex:ivra:" + i.id},
              {"name", i.name},
              {"href", IvraHref(st, i.id)},
              {"type", kIvraMediaType}};
}

// Keeps the typed query's references in step with the Ivras.
void SyncQuery(State& st) {
  auto& records = st.query_records[kQueryType];
  records.clear();
  for (const auto& [id, i] : Landing(st).ivras) {
    Json ref = IvraReference(st, i);
    ref[kRecordOrg] = i.org;
    records.push_back(std::move(ref));
  }
}

int MachineStatus(const IvraRecord& i) { return i.vm_status >= 0 ? i.vm_status : i.status; }

Json IvraJson(State& st, const IvraRecord& i) {
  Json vms = Json::array();
  for (const auto& vm_id : i.vms)
    vms.push_back(VmJson(st, Landing(st).vms.at(vm_id), MachineStatus(i)));
  return Json{{"id", "urn:tarvex:ivra:" + i.id},
              {"href", IvraHref(st, i.id)},
              {"name", i.name},
              {"type", kIvraMediaType},
              {"description", i.description},
              {"status", i.status},
              {"deployed", i.status == 4},
              {"ovfDescriptorUploaded", true},
              {"link", Json::array({Json{{"rel", "up"},
                                         {"href", st.base_url + "/api/vdc/" + i.vdc},
                                         {"type", "application/vnd.quorix.tarvex.vdc+json"}}})},
              {"tasks", {{"task", BoundTasks(st, i.tasks, false)}}},
              {"section", i.sections},
              {"children", {{"vm", vms}}}};
}

// A task bound to the Ivra, running on its first read and done on the next.
Task& IvraTask(State& st, IvraRecord& i, const std::string& operation) {
  Task& t = st.NewTask(operation, {{"running", 50, ""}, {"success", 100, ""}}, operation,
                       "urn:tarvex:ivra:" + i.id, i.org);
  i.tasks.push_back(t.id);
  return t;
}

void RequireNoRunningTask(State& st, const IvraRecord& i) {
  if (AnyTaskRunning(st, i.tasks)) {
    Fail(400, "the Ivra " + i.name + " is busy with a running task", "BUSY_ENTITY");
  }
}

// Replaces the sections of `sections` whose kind one of `given` has; product sections are
// replaced as a whole. A hardware section replaces items with the same instance id.
void ApplySections(Json& sections, const Json& given) {
  if (!given.is_array()) return;
  bool products_replaced = false;
  for (const auto& s : given) {
    std::string type = Text(s, "_type");
    if (type.empty()) Fail(400, "an instantiation section has no _type", "BAD_REQUEST");
    if (type == "ProductSectionType") {
      if (!products_replaced) {
        Json kept = Json::array();
        for (const auto& old : sections) {
          if (Text(old, "_type") != type) kept.push_back(old);
        }
        sections = kept;
        products_replaced = true;
      }
      sections.push_back(s);
      continue;
    }
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const Json& old) { return Text(old, "_type") == type; });
    if (it == sections.end()) {
      sections.push_back(s);
    } else if (type == "VirtualHardwareSectionType" && s.contains("item") && s["item"].is_array()) {
      Json merged = *it;
      for (const auto& item : s["item"]) {
        Json& items = merged["item"];
        auto same = std::find_if(items.begin(), items.end(), [&](const Json& old) {
          return old.contains("instanceID") && item.contains("instanceID") &&
                 old["instanceID"] == item["instanceID"];
        });
        if (same == items.end()) {
          items.push_back(item);
        } else {
          *same = item;
        }
      }
      *it = merged;
    } else {
      *it = s;
    }
  }
}

void CheckNetworkConfig(State& st, const Json& sections) {
  for (const auto& s : sections) {
    if (Text(s, "_type") != "NetworkConfigSectionType" || !s.contains("networkConfig")) continue;
    for (const auto& n : s["networkConfig"]) {
      const Json& config = n.contains("configuration") ? n["configuration"] : Json::object();
      std::string fence = Text(config, "fenceMode");
      const Json& parent = config.contains("parentNetwork") ? config["parentNetwork"] : Json();
      std::string parent_id = Text(parent, "id");
      if (parent_id.empty() && !Text(parent, "href").empty()) parent_id = Text(parent, "href");
      if (fence == "bridged" && parent_id.empty()) {
        Fail(400, "network " + Text(n, "networkName") + " is bridged without a parent network",
             "BAD_REQUEST");
      }
      if (!parent_id.empty() && Landing(st).networks.count(UuidOf(parent_id)) == 0) {
        Fail(400, "no network " + parent_id, "BAD_REQUEST");
      }
    }
  }
}

void AssignAddresses(State& st, VmRecord& vm) {
  for (auto& s : vm.doc["section"]) {
    if (Text(s, "_type") != "NetworkConnectionSectionType" || !s.contains("networkConnection")) {
      continue;
    }
    for (auto& c : s["networkConnection"]) {
      if (!Text(c, "ipAddress").empty() || Text(c, "ipAddressAllocationMode") == "NONE") continue;
      c["ipAddress"] = "10.20.0." + std::to_string(Landing(st).next_address++);
    }
  }
}

Json* HardwareSection(VmRecord& vm) {
  for (auto& s : vm.doc["section"]) {
    if (Text(s, "_type") == "VirtualHardwareSectionType") return &s;
  }
  return nullptr;
}

void Instantiate(Call& call) {
  call.RequireAccept(Media::kLegacy);
  Json body = call.JsonBody();
  auto lock = call.Lock();
  State& st = call.state;
  auto& area = Landing(st);
  auto vdc_it = area.vdcs.find(UuidOf(call.Param(1)));
  if (vdc_it == area.vdcs.end()) Fail(404, "no data centre " + call.Param(1), "NOT_FOUND");
  VdcRecord& vdc = vdc_it->second;
  RequireOrgAccess(call, vdc.org);
  if (!body.is_object()) Fail(400, "instantiation parameters are required", "BAD_REQUEST");
  std::string name = Text(body, "name");
  if (name.empty()) Fail(400, "an Ivra needs a name", "BAD_REQUEST");
  for (const auto& [id, other] : area.ivras) {
    if (other.vdc == vdc.id && other.name == name) {
      Fail(400, "an Ivra named " + name + " exists in the data centre", "DUPLICATE_NAME");
    }
  }
  const Json& source = body.contains("source") ? body["source"] : Json();
  std::string template_id = Text(source, "id");
  if (template_id.empty()) template_id = Text(source, "href");
  if (template_id.empty()) Fail(400, "the source template is required", "BAD_REQUEST");
  TemplateRecord& t = RequireTemplate(st, template_id);
  if (t.status != 8) Fail(400, "the Ivra template " + t.name + " is not ready", "BAD_REQUEST");

  IvraRecord ivra;
  ivra.id = NewUuid();
  ivra.name = name;
  ivra.description = Text(body, "description");
  ivra.vdc = vdc.id;
  ivra.org = vdc.org;
  ivra.sections = t.sections;
  if (body.contains("instantiationParams") && body["instantiationParams"].is_object()) {
    ApplySections(ivra.sections, body["instantiationParams"].value("section", Json::array()));
  }
  CheckNetworkConfig(st, ivra.sections);
  const Json items = body.contains("sourcedItem") && body["sourcedItem"].is_array()
                         ? body["sourcedItem"]
                         : Json::array();
  for (size_t i = 0; i < t.vms.size(); ++i) {
    VmRecord vm;
    vm.id = NewUuid();
    vm.ivra = ivra.id;
    vm.doc = t.vms[i];
    std::string template_vm = Text(vm.doc, "id");
    for (const char* key : {"id", "href", "type"}) vm.doc.erase(key);
    for (const auto& item : items) {
      std::string source_name = Text(item.value("source", Json::object()), "name");
      std::string source_id = Text(item.value("source", Json::object()), "id");
      if (source_id != template_vm && source_name != Text(vm.doc, "name")) continue;
      if (item.contains("vmGeneralParams") && !Text(item["vmGeneralParams"], "name").empty()) {
        vm.doc["name"] = item["vmGeneralParams"]["name"];
      }
      if (item.contains("storageProfile")) vm.doc["storageProfile"] = item["storageProfile"];
      if (item.contains("instantiationParams") && item["instantiationParams"].is_object()) {
        ApplySections(vm.doc["section"],
                      item["instantiationParams"].value("section", Json::array()));
      }
    }
    ivra.vms.push_back(vm.id);
    area.vms[vm.id] = vm;
  }
  bool power_on = body.value("powerOn", false);
  Task& task = IvraTask(st, ivra, "vdcInstantiateIvra");
  if (power_on) {
    ivra.status = 4;
    for (const auto& vm_id : ivra.vms) AssignAddresses(st, area.vms.at(vm_id));
  }
  (void)task;
  area.ivras[ivra.id] = ivra;
  SyncQuery(st);
  call.Reply(201, IvraJson(st, area.ivras.at(ivra.id)));
}

// Runs `change` on the Ivra named by the path and answers its task.
void IvraAction(Call& call, const std::string& operation,
                const std::function<void(State&, IvraRecord&, const Json&)>& change) {
  call.RequireAccept(Media::kLegacy);
  Json body = call.JsonBody();
  auto lock = call.Lock();
  IvraRecord& ivra = RequireIvra(call.state, call.Param(1));
  RequireOrgAccess(call, ivra.org);
  RequireNoRunningTask(call.state, ivra);
  change(call.state, ivra, body);
  call.ReplyTask(IvraTask(call.state, ivra, operation));
}

Json SnapshotOf(State& st, const IvraRecord& ivra) {
  Json vms = Json::object();
  for (const auto& id : ivra.vms) vms[id] = Landing(st).vms.at(id).doc;
  return Json{{"status", ivra.status}, {"vms", vms}};
}

}  // namespace

Json VmJson(State& st, const VmRecord& vm, int status) {
  Json out = {{"id", "urn:tarvex:vm:" + vm.id},
              {"href", st.base_url + "/api/Ivra/vm-" + vm.id},
              {"type", kVmMediaType},
              {"status", status}};
  for (auto it = vm.doc.begin(); it != vm.doc.end(); ++it) out[it.key()] = it.value();
  out["deployed"] = status == 4;
  return out;
}

void RegisterIvraRoutes(Router& r) {
  r.Post(std::string("/api/vdc/") + kUuid + "/action/instantiateIvraTemplate", Instantiate);

  const std::string ivra = std::string("/api/Ivra/ivra-") + kUuid;
  r.Get(ivra, [](Call& call) {
    call.RequireAccept(Media::kLegacy);
    auto lock = call.Lock();
    IvraRecord& i = RequireIvra(call.state, call.Param(1));
    RequireOrgAccess(call, i.org);
    AgentObserveRead(call.state, i);
    call.Reply(200, IvraJson(call.state, i));
  });
  r.Put(ivra, [](Call& call) {
    IvraAction(call, "vdcUpdateIvra", [](State& st, IvraRecord& i, const Json& body) {
      if (!body.is_object()) Fail(400, "an Ivra update is a JSON object", "BAD_REQUEST");
      std::string name = Text(body, "name", i.name);
      if (name.empty()) Fail(400, "an Ivra needs a name", "BAD_REQUEST");
      for (const auto& [id, other] : Landing(st).ivras) {
        if (id != i.id && other.vdc == i.vdc && other.name == name) {
          Fail(400, "an Ivra named " + name + " exists in the data centre", "DUPLICATE_NAME");
        }
      }
      i.name = name;
      i.description = Text(body, "description", i.description);
      SyncQuery(st);
    });
  });
  r.Delete(ivra, [](Call& call) {
    call.RequireAccept(Media::kLegacy);
    auto lock = call.Lock();
    State& st = call.state;
    IvraRecord& i = RequireIvra(st, call.Param(1));
    RequireOrgAccess(call, i.org);
    RequireNoRunningTask(st, i);
    if (i.status == 4) Fail(400, "the Ivra " + i.name + " is powered on", "BAD_REQUEST");
    Task& task = st.NewTask("vdcDeleteIvra", {{"success", 100, ""}}, "vdcDeleteIvra",
                            "urn:tarvex:ivra:" + i.id, i.org);
    auto& area = Landing(st);
    for (const auto& vm : i.vms) area.vms.erase(vm);
    area.ivras.erase(i.id);
    SyncQuery(st);
    call.ReplyTask(task);
  });
  r.Post(ivra + "/action/deploy", [](Call& call) {
    IvraAction(call, "vdcDeployIvra", [](State& st, IvraRecord& i, const Json& body) {
      if (!body.is_object() || !body.contains("DeployIvraParams")) {
        Fail(400, "DeployIvraParams are required", "BAD_REQUEST");
      }
      if (body["DeployIvraParams"].value("powerOn", false)) {
        i.status = 4;
        i.vm_status = -1;
        for (const auto& vm : i.vms) AssignAddresses(st, Landing(st).vms.at(vm));
      }
    });
  });
  r.Post(ivra + "/action/undeploy", [](Call& call) {
    IvraAction(call, "vdcUndeployIvra", [](State&, IvraRecord& i, const Json& body) {
      if (!body.is_object() || !body.contains("UndeployIvraParams") ||
          Text(body["UndeployIvraParams"], "UndeployPowerAction") != "powerOff") {
        Fail(400, "UndeployIvraParams with UndeployPowerAction powerOff are required",
             "BAD_REQUEST");
      }
      if (i.status != 4) Fail(400, "the Ivra " + i.name + " is not running", "BAD_REQUEST");
      i.status = 8;
      i.vm_status = -1;
    });
  });
  r.Post(ivra + "/action/createSnapshot", [](Call& call) {
    IvraAction(call, "vdcCreateSnapshot", [](State& st, IvraRecord& i, const Json& body) {
      if (!body.is_object() || !body.contains("memory") || !body["memory"].is_boolean() ||
          !body.contains("quiesce") || !body["quiesce"].is_boolean()) {
        Fail(400, "a snapshot needs the booleans memory and quiesce", "BAD_REQUEST");
      }
      i.snapshot = SnapshotOf(st, i);
    });
  });
  r.Post(ivra + "/action/revertToCurrentSnapshot", [](Call& call) {
    IvraAction(call, "vdcRevertToSnapshot", [](State& st, IvraRecord& i, const Json&) {
      if (i.snapshot.is_null()) Fail(400, "the Ivra " + i.name + " has no snapshot", "BAD_REQUEST");
      i.status = i.snapshot["status"].get<int>();
      for (const auto& id : i.vms) {
        if (i.snapshot["vms"].contains(id)) Landing(st).vms.at(id).doc = i.snapshot["vms"][id];
      }
    });
  });
  r.Post(ivra + "/action/removeAllSnapshots", [](Call& call) {
    IvraAction(call, "vdcRemoveAllSnapshots",
               [](State&, IvraRecord& i, const Json&) { i.snapshot = nullptr; });
  });

  const std::string vm = std::string("/api/Ivra/vm-") + kUuid;
  r.Get(vm, [](Call& call) {
    call.RequireAccept(Media::kLegacy);
    auto lock = call.Lock();
    VmRecord& v = RequireVm(call.state, call.Param(1));
    IvraRecord& i = RequireIvra(call.state, v.ivra);
    RequireOrgAccess(call, i.org);
    AgentObserveRead(call.state, i);
    call.Reply(200, VmJson(call.state, v, MachineStatus(i)));
  });
  r.Get(vm + "/virtualHardwareSection", [](Call& call) {
    call.RequireAccept(Media::kLegacy);
    auto lock = call.Lock();
    VmRecord& v = RequireVm(call.state, call.Param(1));
    IvraRecord& i = RequireIvra(call.state, v.ivra);
    RequireOrgAccess(call, i.org);
    AgentObserveHardwareRead(call.state, i);
    Json* hardware = HardwareSection(v);
    if (hardware == nullptr) Fail(404, "the VM has no virtual hardware section", "NOT_FOUND");
    call.Reply(200, *hardware);
  });
  r.Put(vm + "/virtualHardwareSection", [](Call& call) {
    call.RequireAccept(Media::kLegacy);
    Json body = call.JsonBody();
    auto lock = call.Lock();
    VmRecord& v = RequireVm(call.state, call.Param(1));
    IvraRecord& i = RequireIvra(call.state, v.ivra);
    RequireOrgAccess(call, i.org);
    if (!body.is_object()) Fail(400, "a virtual hardware section is a JSON object", "BAD_REQUEST");
    if (Text(body, "_type", "VirtualHardwareSectionType") != "VirtualHardwareSectionType") {
      Fail(400, "not a virtual hardware section: " + Text(body, "_type"), "BAD_REQUEST");
    }
    Json* hardware = HardwareSection(v);
    Json before = hardware == nullptr ? Json::object() : *hardware;
    if (hardware == nullptr) {
      v.doc["section"].push_back(body);
    } else {
      *hardware = body;  // kept as sent
    }
    AgentObserveHardwareWrite(call.state, i, v, before);
    call.ReplyTask(IvraTask(call.state, i, "vdcUpdateVmHardware"));
  });
  r.Post(vm + "/media/action/insertMedia", [](Call& call) {
    call.RequireAccept(Media::kLegacy);
    Json body = call.JsonBody();
    auto lock = call.Lock();
    State& st = call.state;
    VmRecord& v = RequireVm(st, call.Param(1));
    IvraRecord& i = RequireIvra(st, v.ivra);
    RequireOrgAccess(call, i.org);
    const Json& media = body.is_object() && body.contains("media") ? body["media"] : Json();
    std::string href = Text(media, "href");
    std::string prefix = st.base_url + "/api/media/";
    if (href.rfind(prefix, 0) != 0 || Text(media, "type") != kMediaMediaType) {
      Fail(400, "the media reference must name a media of this server: " + href, "BAD_REQUEST");
    }
    MediaRecord& m = RequireMedia(st, href.substr(prefix.size()));
    if (m.status != 1) Fail(400, "the media " + m.name + " is not ready", "BAD_REQUEST");
    bool inserted = false;
    for (auto& s : v.doc["section"]) {
      if (Text(s, "_type") != "VmSpecSectionType" || !s.contains("mediaSection")) continue;
      auto& settings = s["mediaSection"]["mediaSettings"];
      if (!settings.is_array() || settings.empty()) continue;
      settings[0]["mediaImage"] = Json{{"href", st.base_url + "/api/media/" + m.id},
                                       {"id", "urn:tarvex:media:" + m.id},
                                       {"name", m.name},
                                       {"type", kMediaMediaType}};
      settings[0]["mediaState"] = "CONNECTED";
      inserted = true;
      break;
    }
    if (!inserted) Fail(400, "the VM has no media drive", "BAD_REQUEST");
    call.ReplyTask(IvraTask(st, i, "vdcInsertMedia"));
  });

  // --- Control ---
  const RouteOptions control = kControlRoute;
  // {"status", "vm_status"}: states the API cannot reach (10, 21), or machines off under an
  // Ivra that is on; the next power change ends the machines' own status.
  r.Post(
      std::string("/__sim/ivras/") + kUuid + "/status",
      [](Call& call) {
        Json body = call.ControlBody();
        auto lock = call.Lock();
        IvraRecord& i = RequireIvra(call.state, call.Param(1));
        if (!body.is_object()) Fail(400, "the body must be a JSON object");
        if (body.contains("status")) {
          if (!body["status"].is_number_integer()) Fail(400, "status must be an integer");
          i.status = body["status"].get<int>();
        }
        if (body.contains("vm_status")) {
          if (!body["vm_status"].is_number_integer()) Fail(400, "vm_status must be an integer");
          i.vm_status = body["vm_status"].get<int>();
        }
        call.Reply(200, IvraJson(call.state, i));
      },
      control);
  r.Post(
      std::string("/__sim/vms/") + kUuid + "/extra-config",
      [](Call& call) {
        Json body = call.ControlBody();
        auto lock = call.Lock();
        VmRecord& v = RequireVm(call.state, call.Param(1));
        Json* hardware = HardwareSection(v);
        if (hardware == nullptr) Fail(404, "the VM has no virtual hardware section");
        Json& any = (*hardware)["any"];
        if (!any.is_array()) any = Json::array();
        Json entries = body.value("entries", Json::object());
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          auto same = std::find_if(any.begin(), any.end(),
                                   [&](const Json& e) { return Text(e, "key") == it.key(); });
          Json entry = {{"_type", "ExtraConfigType"},
                        {"key", it.key()},
                        {"value", it.value()},
                        {"required", false}};
          if (same == any.end()) {
            any.push_back(entry);
          } else {
            *same = entry;
          }
        }
        call.Reply(200, *hardware);
      },
      control);
}

}  // namespace zandrel::sim
