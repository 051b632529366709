// Ivras (groups of virtual machines) and their machines: instantiation from a ready template in
// a data centre, power on and off, snapshots, rename, delete, the machines' hardware sections
// (kept verbatim, extra configuration included) and media insertion. Every change runs as a
// task bound to the Ivra, listed on it while it runs. Ivras are answered by the typed query of
// type "Ivra". Behaviours set through the control API script the guest (the extra configuration
// it publishes once powered on) and the outcome and length of the Ivras' tasks.
#include <algorithm>
#include <cstdio>
#include <set>

#include "agent.hpp"
#include "landing.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// The Ivra changes: each reads a JSON body (which may be empty) and answers a task.
const RouteOptions kIvraChange = Accepts(Media::kLegacy).JsonBody();

// Checks length and alphabet only, not where the hyphens stand. The parentheses capture the id
// that the handlers read as Param(1).
constexpr const char* kUuid = "([0-9a-fA-F-]{36})";
constexpr const char* kQueryType = "Ivra";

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
  // The list is rebuilt from nothing, so whoever adds, renames or removes an Ivra must call this
  // afterwards or queries keep answering the old references. Each reference also carries its
  // organisation under kRecordOrg.
  auto& records = st.query_records[kQueryType];
  records.clear();
  for (const auto& [id, i] : Landing(st).ivras) {
    Json ref = IvraReference(st, i);
    ref[kRecordOrg] = i.org;
    records.push_back(std::move(ref));
  }
}

// A negative vm_status means the machines follow the Ivra's own status. PowerOn and undeploy set
// it back to -1.
int MachineStatus(const IvraRecord& i) { return i.vm_status >= 0 ? i.vm_status : i.status; }

// Whether `name` matches `pattern`, where `*` matches any run of characters.
bool GlobMatch(const std::string& pattern, const std::string& name) {
  // star remembers the last wildcard and resume the place in the name where its run ends. On a
  // mismatch the run grows by one and matching restarts behind the star: "web-*1" against "web-11"
  // first lets the star take nothing, runs out of pattern, then gives it the first 1 and succeeds.
  // Unlike WildcardMatch there is no escape character.
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The behaviour of an Ivra of that name: the latest one set whose pattern matches.
const IvraBehaviour* BehaviourFor(State& st, const std::string& name) {
  // The first match from the front wins, so the order of the list is the precedence. The pointer
  // refers into that list and holds only while the list is unchanged.
  for (const auto& b : Landing(st).ivra_behaviours) {
    if (GlobMatch(b.pattern, name)) return &b;
  }
  return nullptr;
}

// The error a task of that operation ends in, or "".
std::string TaskError(State& st, const IvraRecord& i, const std::string& operation) {
  const IvraBehaviour* b = BehaviourFor(st, i.name);
  if (b == nullptr) return "";
  auto it = b->task_errors.find(operation);
  return it == b->task_errors.end() ? "" : it->second;
}

// A task bound to the Ivra: running for the reads its behaviour names (one by default), then
// ended, in error when the behaviour says so for its operation.
Task& IvraTask(State& st, IvraRecord& i, const std::string& operation) {
  const IvraBehaviour* b = BehaviourFor(st, i.name);
  int reads = b == nullptr ? 1 : b->task_reads;
  // With two reads and no error the script is running, running, success; with zero reads the task
  // goes straight to its end. The script governs only what the task shows: changes to the Ivra are
  // made by the callers at once, not when the task ends.
  std::vector<TaskStep> script(static_cast<size_t>(reads), TaskStep{"running", 50, ""});
  std::string error = TaskError(st, i, operation);
  script.push_back(error.empty() ? TaskStep{"success", 100, ""} : TaskStep{"error", 50, error});
  Task& t = st.NewTask(operation, script, operation, "urn:tarvex:ivra:" + i.id, i.org);
  // Listing the id on the Ivra is what lets RequireNoRunningTask find the task and IvraJson show
  // it.
  i.tasks.push_back(t.id);
  return t;
}

// Statuses of an Ivra that runs, fully or in part: power-off applies, deletion is refused.
bool IsRunningStatus(int status) { return status == 4 || status == 10 || status == 21; }

// One read of a running Ivra: its guest publishes what its script has reached by now.
void GuestRead(State& st, IvraRecord& i) {
  // Only a fully powered-on Ivra (status 4) with at least one machine counts reads, and only its
  // first machine plays the guest.
  if (i.status != 4 || i.vms.empty()) return;
  ++i.reads_since_power_on;
  const IvraBehaviour* b = BehaviourFor(st, i.name);
  if (b == nullptr) return;
  VmRecord& first = Landing(st).vms.at(i.vms.front());
  for (const auto& [reads, entries] : b->guest) {
    // An entry set for 2 reads is skipped on the first and second read and appears on the third.
    // From then on it is written again at each read, so a value changed in between is put back,
    // and where two sets share a key the later one in the script wins.
    if (i.reads_since_power_on <= reads) continue;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      SetExtraConfig(first, it.key(), it.value());
      // Each published key is remembered once, so that GuestPowerOff can take away exactly what
      // the script wrote and leave the other extra configuration in place.
      if (std::find(i.guest_keys.begin(), i.guest_keys.end(), it.key()) == i.guest_keys.end()) {
        i.guest_keys.push_back(it.key());
      }
    }
  }
}

// A powered-off guest publishes nothing: its entries go, and its script starts again at the
// next power-on.
void GuestPowerOff(State& st, IvraRecord& i) {
  if (!i.vms.empty()) {
    VmRecord& first = Landing(st).vms.at(i.vms.front());
    // A null value makes SetExtraConfig remove the entry. This must come before the key list is
    // cleared, since the list is the only record of what was published.
    for (const auto& key : i.guest_keys) SetExtraConfig(first, key, nullptr);
  }
  i.guest_keys.clear();
  i.reads_since_power_on = 0;
}

// Called before a change is made, so a request refused as busy leaves the Ivra as it was.
void RequireNoRunningTask(State& st, const IvraRecord& i) {
  if (AnyTaskRunning(st, i.tasks)) {
    Fail(400, "the Ivra " + i.name + " is busy with a running task", "BUSY_ENTITY");
  }
}

// Replaces the sections of `sections` whose kind one of `given` has; product sections are
// replaced as a whole. A hardware section replaces items with the same instance id.
void ApplySections(Json& sections, const Json& given) {
  // Works in place and may throw part of the way through, so the caller should pass a copy that is
  // not stored yet, as Instantiate does. Anything but an array is ignored.
  if (!given.is_array()) return;
  bool products_replaced = false;
  for (const auto& s : given) {
    std::string type = Text(s, "_type");
    if (type.empty()) Fail(400, "an instantiation section has no _type", "BAD_REQUEST");
    if (type == "ProductSectionType") {
      // The old product sections are dropped once, at the first product section given. Later ones
      // are then only appended: a template with products A and B given P and Q ends with P and Q,
      // whereas dropping at each step would lose P.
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
      // Only the items are merged here; the other members of the existing hardware section stay as
      // they are. The merge is made on a copy that then takes the section's place.
      Json merged = *it;
      for (const auto& item : s["item"]) {
        Json& items = merged["item"];
        auto same = std::find_if(items.begin(), items.end(), [&](const Json& old) {
          return old.contains("instanceID") && item.contains("instanceID") &&
                 old["instanceID"] == item["instanceID"];
        });
        // An item without an instanceID matches nothing and is therefore appended, as is one with
        // a new id.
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
      // The conditional yields a temporary, whose life the reference extends to the end of the
      // loop body, so the empty object is valid to read from.
      const Json& config = n.contains("configuration") ? n["configuration"] : Json::object();
      std::string fence = Text(config, "fenceMode");
      const Json& parent = config.contains("parentNetwork") ? config["parentNetwork"] : Json();
      std::string parent_id = Text(parent, "id");
      // The id is preferred and the href is the fallback; UuidOf brings either to the key of the
      // network map.
      if (parent_id.empty() && !Text(parent, "href").empty()) parent_id = Text(parent, "href");
      if (fence == "bridged" && parent_id.empty()) {
        Fail(400, "network " + Text(n, "networkName") + " is bridged without a parent network",
             "BAD_REQUEST");
      }
      // A parent that is named must exist whatever the fence mode, while only a bridged network is
      // obliged to name one.
      if (!parent_id.empty() && Landing(st).networks.count(UuidOf(parent_id)) == 0) {
        Fail(400, "no network " + parent_id, "BAD_REQUEST");
      }
    }
  }
}

// The UUID of the landing-zone network the Ivra's network of that name is bridged to, or "".
std::string BridgedParent(const IvraRecord& i, const std::string& network_name) {
  for (const auto& s : i.sections) {
    if (Text(s, "_type") != "NetworkConfigSectionType" || !s.contains("networkConfig")) continue;
    for (const auto& n : s["networkConfig"]) {
      // The first entry with the network's name decides. If it is not bridged or names no parent
      // the answer is empty, and later entries are not consulted.
      if (Text(n, "networkName") != network_name) continue;
      const Json& config = n.contains("configuration") ? n["configuration"] : Json::object();
      if (Text(config, "fenceMode") != "bridged" || !config.contains("parentNetwork")) return "";
      std::string parent = Text(config["parentNetwork"], "id");
      if (parent.empty()) parent = Text(config["parentNetwork"], "href");
      return parent.empty() ? "" : UuidOf(parent);
    }
  }
  return "";
}

// Packs the four numbers with the first one in the highest byte, so addresses compare in their
// natural order: 10, 0, 0 and 5 give 0x0A000005. Text that does not start with four dotted numbers
// gives 0, which the pool search treats as no address.
uint32_t ParseIpv4(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The reverse of ParseIpv4: each shift brings one byte down and the mask cuts off those above it,
// so 0x0A000005 is written as 10, 0, 0 and 5 with dots between.
std::string FormatIpv4(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// The first address of the network's pool that no pooled connection holds, or "" when the pool
// is exhausted.
std::string FreePoolAddress(State& st, const std::string& network) {
  // Nothing stores which addresses are taken; they are gathered anew from the connections of every
  // Ivra's machines. An address is thus free again once its machine is erased, and stays taken
  // while the machine is merely powered off.
  auto& area = Landing(st);
  std::set<std::string> used;
  for (const auto& [id, ivra] : area.ivras) {
    for (const auto& vm_id : ivra.vms) {
      // at() throws for an id without a record, so a machine listed on a stored Ivra must also be
      // in the machine map. Instantiate stores the machines first and the delete route erases both
      // together.
      for (const auto& s : area.vms.at(vm_id).doc["section"]) {
        if (Text(s, "_type") != "NetworkConnectionSectionType" ||
            !s.contains("networkConnection")) {
          continue;
        }
        for (const auto& c : s["networkConnection"]) {
          if (Text(c, "ipAddressAllocationMode") == "POOL" &&
              BridgedParent(ivra, Text(c, "network")) == network) {
            used.insert(Text(c, "ipAddress"));
          }
        }
      }
    }
  }
  // The network must exist, because at() throws otherwise; AssignAddresses checks that before it
  // calls.
  const NetworkRecord& n = area.networks.at(network);
  for (const auto& [start, end] : n.ranges) {
    // A start that cannot be parsed is 0 and skips the range, and so does an unreadable end, since
    // no start is then small enough. In a range whose last numbers run from 5 to 7 with 5 held,
    // the answer ends in 6.
    for (uint32_t ip = ParseIpv4(start), last = ParseIpv4(end); ip != 0 && ip <= last; ++ip) {
      if (used.count(FormatIpv4(ip)) == 0) return FormatIpv4(ip);
      // Leaves before the increment, so a range ending at the highest 32-bit value does not wrap
      // round to 0.
      if (ip == last) break;
    }
  }
  return "";
}

// Power-on: a pooled connection takes an address of its network's pool, a DHCP one is leased
// one, a manual one keeps its own and NONE gets none. Addresses outlive power cycles.
void AssignAddresses(State& st, IvraRecord& ivra, VmRecord& vm) {
  // Each address is written into the stored machine before the next connection is handled.
  // FreePoolAddress sees it there, so two pooled connections of one machine get different
  // addresses.
  for (auto& s : vm.doc["section"]) {
    if (Text(s, "_type") != "NetworkConnectionSectionType" || !s.contains("networkConnection")) {
      continue;
    }
    for (auto& c : s["networkConnection"]) {
      std::string mode = Text(c, "ipAddressAllocationMode");
      if (mode == "NONE") {
        c["ipAddress"] = "";
        continue;
      }
      // An address already present is kept, which is how it survives a power cycle. A manual
      // connection without one stays empty.
      if (!Text(c, "ipAddress").empty() || mode == "MANUAL") continue;
      if (mode == "POOL") {
        std::string parent = BridgedParent(ivra, Text(c, "network"));
        if (!parent.empty() && Landing(st).networks.count(parent) != 0) {
          // An exhausted pool gives an empty text and does not stop the power-on. As the address
          // is still empty, the next power-on tries again.
          c["ipAddress"] = FreePoolAddress(st, parent);
        }
        continue;
      }
      // Reached by DHCP and by any mode not handled above, a missing one included. The counter is
      // shared by all networks: at 7 it gives an address ending in 7 and moves on to 8.
      c["ipAddress"] = "10.20.0." + std::to_string(Landing(st).next_address++);
    }
  }
}

void PowerOn(State& st, IvraRecord& i) {
  i.status = 4;
  i.vm_status = -1;
  // Starts the guest's script from its first read. It is counted anew even if the Ivra was already
  // running.
  i.reads_since_power_on = 0;
  for (const auto& vm : i.vms) AssignAddresses(st, i, Landing(st).vms.at(vm));
}

// The data centre's list is searched for the result of UuidOf, so an id and an href of the same
// policy both match.
bool NamesPolicyOf(const VdcRecord& vdc, const std::string& id) {
  return std::find(vdc.storage_policies.begin(), vdc.storage_policies.end(), UuidOf(id)) !=
         vdc.storage_policies.end();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length is compared first, because the subtraction would wrap round for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The checks the server makes on a machine's sections in an instantiation: known allocation
// modes (a pool only where the Ivra network bridges a network with an address range), storage
// profiles of the data centre, and product values that are texts.
void CheckMachineSections(State& st, const VdcRecord& vdc, const IvraRecord& ivra,
                          const Json& sections) {
  // Reads the Ivra's own network sections through BridgedParent, so the Ivra-level parameters must
  // already be applied to it. It throws at the first fault found and changes nothing.
  static const std::set<std::string> kModes = {"POOL", "DHCP", "MANUAL", "NONE"};
  if (!sections.is_array()) return;
  for (const auto& s : sections) {
    std::string type = Text(s, "_type");
    if (type == "NetworkConnectionSectionType" && s.contains("networkConnection")) {
      for (const auto& c : s["networkConnection"]) {
        std::string mode = Text(c, "ipAddressAllocationMode");
        if (kModes.count(mode) == 0) {
          Fail(400, "unknown IP address allocation mode '" + mode + "'", "BAD_REQUEST");
        }
        if (mode != "POOL") continue;
        std::string parent = BridgedParent(ivra, Text(c, "network"));
        auto it = Landing(st).networks.find(parent);
        if (parent.empty() || it == Landing(st).networks.end() || it->second.ranges.empty()) {
          Fail(400,
               "network " + Text(c, "network") +
                   " has no IP pool: POOL needs a bridged network with an IP range",
               "BAD_REQUEST");
        }
      }
    } else if (type == "VirtualHardwareSectionType" && s.contains("item")) {
      for (const auto& item : s["item"]) {
        if (!item.contains("hostResource") || !item["hostResource"].is_array()) continue;
        for (const auto& host : item["hostResource"]) {
          if (!host.contains("otherAttributes") || !host["otherAttributes"].is_object()) continue;
          for (auto it = host["otherAttributes"].begin(); it != host["otherAttributes"].end();
               ++it) {
            // Compares only the end of the attribute's name, so a name with a prefix in front is
            // checked as well. A value that is not a string counts as an empty reference and is
            // looked up as such.
            if (!EndsWith(it.key(), "storageProfileHref")) continue;
            std::string href = it.value().is_string() ? it.value().get<std::string>() : "";
            if (!NamesPolicyOf(vdc, href)) {
              Fail(400, "storage profile " + href + " is not a policy of the data centre",
                   "BAD_REQUEST");
            }
          }
        }
      }
    } else if (type == "ProductSectionType" && s.contains("categoryOrProperty")) {
      for (const auto& p : s["categoryOrProperty"]) {
        if (!p.contains("valueElement") || !p["valueElement"].is_array()) continue;
        for (const auto& v : p["valueElement"]) {
          if (!v.contains("value") || !v["value"].is_string()) {
            Fail(400, "the value of product property " + Text(p, "key") + " must be a text",
                 "BAD_REQUEST");
          }
        }
      }
    }
  }
}

// All checks come before the first write to the landing area, so a refused request leaves neither
// an Ivra nor machines behind. The new records are built as local copies and stored once complete.
void Instantiate(Call& call) {
  const Json& body = call.json();
  State& st = call.state;
  auto& area = Landing(st);
  VdcRecord& vdc = FindOr404(area.vdcs, UuidOf(call.Param(1)), "no data centre " + call.Param(1));
  RequireOrgAccess(call, vdc.org);
  if (!body.is_object()) Fail(400, "instantiation parameters are required", "BAD_REQUEST");
  std::string name = Text(body, "name");
  if (name.empty()) Fail(400, "an Ivra needs a name", "BAD_REQUEST");
  for (const auto& [id, other] : area.ivras) {
    // Names must be unique within one data centre only; the same name may exist in another.
    if (other.vdc == vdc.id && other.name == name) {
      Fail(400, "an Ivra named " + name + " exists in the data centre", "DUPLICATE_NAME");
    }
  }
  const Json& source = body.contains("source") ? body["source"] : Json();
  std::string template_id = Text(source, "id");
  if (template_id.empty()) template_id = Text(source, "href");
  if (template_id.empty()) Fail(400, "the source template is required", "BAD_REQUEST");
  TemplateRecord& t =
      FindOr404(Landing(st).templates, UuidOf(template_id), "no Ivra template " + template_id);
  if (t.status != 8) Fail(400, "the Ivra template " + t.name + " is not ready", "BAD_REQUEST");

  IvraRecord ivra;
  ivra.id = NewUuid();
  ivra.name = name;
  ivra.description = Text(body, "description");
  ivra.vdc = vdc.id;
  ivra.org = vdc.org;
  // A copy, so the parameters applied next change this Ivra and not the template.
  ivra.sections = t.sections;
  if (body.contains("instantiationParams") && body["instantiationParams"].is_object()) {
    ApplySections(ivra.sections, body["instantiationParams"].value("section", Json::array()));
  }
  // Runs on the merged sections, so networks that come from the template are checked along with
  // those of the request.
  CheckNetworkConfig(st, ivra.sections);
  const Json items = body.contains("sourcedItem") && body["sourcedItem"].is_array()
                         ? body["sourcedItem"]
                         : Json::array();
  // Every sourced item names a machine of the template, by id or reference.
  for (const auto& item : items) {
    const Json& src = item.is_object() && item.contains("source") ? item["source"] : Json();
    std::string src_id = Text(src, "id");
    if (src_id.empty()) src_id = Text(src, "href");
    bool known = !src_id.empty() && std::any_of(t.vms.begin(), t.vms.end(), [&](const Json& vm) {
      return UuidOf(Text(vm, "id")) == UuidOf(src_id);
    });
    if (!known) {
      Fail(400, "sourced item '" + src_id + "' names no machine of the template", "BAD_REQUEST");
    }
    if (item.contains("storageProfile")) {
      const Json& profile = item["storageProfile"];
      std::string id = Text(profile, "id");
      std::string href = Text(profile, "href");
      // At least one of id and href is required, and each one given must name a policy of this
      // data centre. A valid id does not excuse a wrong href.
      if ((id.empty() && href.empty()) || (!id.empty() && !NamesPolicyOf(vdc, id)) ||
          (!href.empty() && !NamesPolicyOf(vdc, href))) {
        Fail(400,
             "storage profile " + (id.empty() ? href : id) +
                 " is not a policy of the data centre " + vdc.name,
             "BAD_REQUEST");
      }
    }
    if (item.contains("instantiationParams") && item["instantiationParams"].is_object()) {
      CheckMachineSections(st, vdc, ivra,
                           item["instantiationParams"].value("section", Json::array()));
    }
  }
  // Every machine of the template is made, whether or not a sourced item names it; the items only
  // adjust the machines they match.
  for (size_t i = 0; i < t.vms.size(); ++i) {
    VmRecord vm;
    vm.id = NewUuid();
    vm.ivra = ivra.id;
    vm.doc = t.vms[i];
    // The template's id is read before the next line erases it, since the items are matched by it.
    // The erasing matters because VmJson copies the document over the machine's own members, and
    // the template's id, href and type would replace the new ones.
    std::string template_vm = UuidOf(Text(vm.doc, "id"));
    for (const char* key : {"id", "href", "type"}) vm.doc.erase(key);
    for (const auto& item : items) {
      // Reading source without a test relies on the earlier loop, which refused any item lacking
      // one. When several items name the same machine they apply in turn, and the later one wins.
      std::string source_id = Text(item["source"], "id");
      if (source_id.empty()) source_id = Text(item["source"], "href");
      if (UuidOf(source_id) != template_vm) continue;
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
  area.ivras[ivra.id] = ivra;
  // From here on the stored record is used, not the local one, because the task list and the power
  // state must land on what later requests read.
  IvraRecord& made = area.ivras.at(ivra.id);
  // A failed creation leaves the Ivra behind, powered off.
  bool failed = !TaskError(st, made, "vdcInstantiateIvra").empty();
  IvraTask(st, made, "vdcInstantiateIvra");
  if (body.value("powerOn", false) && !failed) PowerOn(st, made);
  // Runs last, so that the typed query includes the new Ivra from this reply on.
  SyncQuery(st);
  call.Reply(201, IvraJson(st, made));
}

// Runs `change` on the Ivra named by the path and answers its task. A task scripted to fail
// only checks the request (`fails`) and changes nothing.
void IvraAction(Call& call, const std::string& operation,
                const std::function<void(State&, IvraRecord&, const Json&, bool fails)>& change) {
  // The order is lookup, access, busy check, change, task. If the change throws, no task is
  // created and the client gets the error instead. The callback is therefore expected to finish
  // its checks before it alters anything.
  const Json& body = call.json();
  IvraRecord& ivra =
      FindOr404(Landing(call.state).ivras, UuidOf(call.Param(1)), "no Ivra " + call.Param(1));
  RequireOrgAccess(call, ivra.org);
  RequireNoRunningTask(call.state, ivra);
  change(call.state, ivra, body, !TaskError(call.state, ivra, operation).empty());
  call.ReplyTask(IvraTask(call.state, ivra, operation));
}

// Holds copies of the machines' documents by machine id, together with the Ivra's status. Name and
// description are not included, so a later revert leaves a rename in place.
Json SnapshotOf(State& st, const IvraRecord& ivra) {
  Json vms = Json::object();
  for (const auto& id : ivra.vms) vms[id] = Landing(st).vms.at(id).doc;
  return Json{{"status", ivra.status}, {"vms", vms}};
}

}  // namespace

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

// The pointer leads into the machine's document, so writes through it change the stored machine.
// It must not be used after the section array has grown or been replaced.
Json* HardwareSection(VmRecord& vm) {
  if (!vm.doc.contains("section") || !vm.doc["section"].is_array()) return nullptr;
  for (auto& s : vm.doc["section"]) {
    if (Text(s, "_type") == "VirtualHardwareSectionType") return &s;
  }
  return nullptr;
}

// Sets (or, with a null value, removes) an extra-configuration entry of the machine.
void SetExtraConfig(VmRecord& vm, const std::string& key, const Json& value) {
  Json* hardware = HardwareSection(vm);
  if (hardware == nullptr) return;
  // Indexing creates the member when it is missing, and anything that is not an array is replaced
  // by an empty one, so the search below can rely on an array.
  Json& any = (*hardware)["any"];
  if (!any.is_array()) any = Json::array();
  auto same =
      std::find_if(any.begin(), any.end(), [&](const Json& e) { return Text(e, "key") == key; });
  if (value.is_null()) {
    if (same != any.end()) any.erase(same);
    return;
  }
  // An existing entry is replaced as a whole at its place, so a key set again keeps its position
  // and appears once.
  Json entry = {{"_type", "ExtraConfigType"}, {"key", key}, {"value", value}, {"required", false}};
  if (same == any.end()) {
    any.push_back(entry);
  } else {
    *same = entry;
  }
}

Json VmJson(State& st, const VmRecord& vm, int status) {
  Json out = {{"id", "urn:tarvex:vm:" + vm.id},
              {"href", st.base_url + "/api/Ivra/vm-" + vm.id},
              {"type", kVmMediaType},
              {"status", status}};
  for (auto it = vm.doc.begin(); it != vm.doc.end(); ++it) out[it.key()] = it.value();
  // Written after the document's members are copied, so the computed value wins over any deployed
  // member in the document.
  out["deployed"] = status == 4;
  return out;
}

void RegisterIvraRoutes(Router& r) {
  r.Post(std::string("/api/vdc/") + kUuid + "/action/instantiateIvraTemplate", Instantiate,
         Accepts(Media::kLegacy).JsonBody());

  const std::string ivra = std::string("/api/Ivra/ivra-") + kUuid;
  r.Get(
      ivra,
      [](Call& call) {
        IvraRecord& i =
            FindOr404(Landing(call.state).ivras, UuidOf(call.Param(1)), "no Ivra " + call.Param(1));
        RequireOrgAccess(call, i.org);
        // Both calls come before the reply is built, so what this read causes the guest to publish
        // is already in its own answer.
        AgentObserveRead(call.state, i);
        GuestRead(call.state, i);
        call.Reply(200, IvraJson(call.state, i));
      },
      Accepts(Media::kLegacy));
  r.Put(
      ivra,
      [](Call& call) {
        IvraAction(call, "vdcUpdateIvra",
                   [](State& st, IvraRecord& i, const Json& body, bool fails) {
                     if (!body.is_object())
                       Fail(400, "an Ivra update is a JSON object", "BAD_REQUEST");
                     // A missing name falls back to the present one, so an update may carry the
                     // description alone. An empty name that is sent is refused.
                     std::string name = Text(body, "name", i.name);
                     if (name.empty()) Fail(400, "an Ivra needs a name", "BAD_REQUEST");
                     for (const auto& [id, other] : Landing(st).ivras) {
                       // The Ivra's own entry is left out of the comparison; otherwise an update
                       // that keeps the name would clash with itself.
                       if (id != i.id && other.vdc == i.vdc && other.name == name) {
                         Fail(400, "an Ivra named " + name + " exists in the data centre",
                              "DUPLICATE_NAME");
                       }
                     }
                     // Placed after the checks, so a request scripted to fail is still refused
                     // when it is invalid, and otherwise gets a task but no change.
                     if (fails) return;
                     i.name = name;
                     i.description = Text(body, "description", i.description);
                     SyncQuery(st);
                   });
      },
      kIvraChange);
  r.Delete(
      ivra,
      [](Call& call) {
        State& st = call.state;
        IvraRecord& i =
            FindOr404(Landing(st).ivras, UuidOf(call.Param(1)), "no Ivra " + call.Param(1));
        RequireOrgAccess(call, i.org);
        RequireNoRunningTask(st, i);
        // Statuses 4, 10 and 21 all count as running here, so a partly running Ivra must be
        // undeployed first as well.
        if (IsRunningStatus(i.status)) {
          Fail(400, "the Ivra " + i.name + " is powered on", "BAD_REQUEST");
        }
        const IvraBehaviour* b = BehaviourFor(st, i.name);
        bool stays =
            (b != nullptr && b->delete_leaves) || !TaskError(st, i, "vdcDeleteIvra").empty();
        // The Ivra is kept either because the task is scripted to fail or because delete_leaves is
        // set. In the second case alone the task can end in success with the Ivra still there.
        if (stays) {
          call.ReplyTask(IvraTask(st, i, "vdcDeleteIvra"));
          return;
        }
        int reads = b == nullptr ? 1 : b->task_reads;
        std::vector<TaskStep> script(static_cast<size_t>(reads), TaskStep{"running", 50, ""});
        script.push_back(TaskStep{"success", 100, ""});
        // The script is built as in IvraTask, but the task is not listed on the Ivra, whose record
        // is about to go. It must be created before the erasing, since it takes the id and
        // organisation from that record.
        Task& task =
            st.NewTask("vdcDeleteIvra", script, "vdcDeleteIvra", "urn:tarvex:ivra:" + i.id, i.org);
        auto& area = Landing(st);
        // The machines go first, because their ids are read from the Ivra's record. After the next
        // statement i refers to nothing and must not be used.
        for (const auto& vm : i.vms) area.vms.erase(vm);
        area.ivras.erase(i.id);
        SyncQuery(st);
        call.ReplyTask(task);
      },
      Accepts(Media::kLegacy));
  r.Post(
      ivra + "/action/deploy",
      [](Call& call) {
        IvraAction(call, "vdcDeployIvra",
                   [](State& st, IvraRecord& i, const Json& body, bool fails) {
                     if (!body.is_object() || !body.contains("DeployIvraParams")) {
                       Fail(400, "DeployIvraParams are required", "BAD_REQUEST");
                     }
                     // Without powerOn the request still gets its task, but the status does not
                     // change.
                     if (!fails && body["DeployIvraParams"].value("powerOn", false)) PowerOn(st, i);
                   });
      },
      kIvraChange);
  r.Post(
      ivra + "/action/undeploy",
      [](Call& call) {
        IvraAction(
            call, "vdcUndeployIvra", [](State& st, IvraRecord& i, const Json& body, bool fails) {
              if (!body.is_object() || !body.contains("UndeployIvraParams") ||
                  Text(body["UndeployIvraParams"], "UndeployPowerAction") != "powerOff") {
                Fail(400, "UndeployIvraParams with UndeployPowerAction powerOff are required",
                     "BAD_REQUEST");
              }
              // Undeploying a stopped Ivra is an error and not a silent success; the check comes
              // before the scripted failure, so it holds in both cases.
              if (!IsRunningStatus(i.status)) {
                Fail(400, "the Ivra " + i.name + " is not running", "BAD_REQUEST");
              }
              if (fails) return;
              i.status = 8;
              i.vm_status = -1;
              // Removes the guest's entries from the first machine. The machines' addresses are
              // left alone.
              GuestPowerOff(st, i);
            });
      },
      kIvraChange);
  r.Post(
      ivra + "/action/createSnapshot",
      [](Call& call) {
        IvraAction(
            call, "vdcCreateSnapshot", [](State& st, IvraRecord& i, const Json& body, bool fails) {
              // Both members must be present as JSON booleans, but their values have no further
              // effect.
              if (!body.is_object() || !body.contains("memory") || !body["memory"].is_boolean() ||
                  !body.contains("quiesce") || !body["quiesce"].is_boolean()) {
                Fail(400, "a snapshot needs the booleans memory and quiesce", "BAD_REQUEST");
              }
              // There is one snapshot per Ivra, so a new one replaces the last.
              if (!fails) i.snapshot = SnapshotOf(st, i);
            });
      },
      kIvraChange);
  r.Post(
      ivra + "/action/revertToCurrentSnapshot",
      [](Call& call) {
        IvraAction(call, "vdcRevertToSnapshot",
                   [](State& st, IvraRecord& i, const Json&, bool fails) {
                     if (i.snapshot.is_null())
                       Fail(400, "the Ivra " + i.name + " has no snapshot", "BAD_REQUEST");
                     if (fails) return;
                     // Brings back the status along with the documents, so an Ivra captured while
                     // running is running again after the revert, even if it was powered off
                     // since.
                     i.status = i.snapshot["status"].get<int>();
                     for (const auto& id : i.vms) {
                       // The whole document is replaced, which also undoes changes to the hardware
                       // section, extra configuration and addresses. A machine the snapshot does
                       // not hold keeps its document.
                       if (i.snapshot["vms"].contains(id))
                         Landing(st).vms.at(id).doc = i.snapshot["vms"][id];
                     }
                   });
      },
      kIvraChange);
  r.Post(
      ivra + "/action/removeAllSnapshots",
      [](Call& call) {
        IvraAction(call, "vdcRemoveAllSnapshots",
                   [](State&, IvraRecord& i, const Json&, bool fails) {
                     // Succeeds without a snapshot too; setting null is what makes a later revert
                     // answer that there is none.
                     if (!fails) i.snapshot = nullptr;
                   });
      },
      kIvraChange);

  const std::string vm = std::string("/api/Ivra/vm-") + kUuid;
  r.Get(
      vm,
      [](Call& call) {
        VmRecord& v =
            FindOr404(Landing(call.state).vms, UuidOf(call.Param(1)), "no VM " + call.Param(1));
        // A machine carries no organisation of its own, so its Ivra is looked up to decide access.
        IvraRecord& i = FindOr404(Landing(call.state).ivras, UuidOf(v.ivra), "no Ivra " + v.ivra);
        RequireOrgAccess(call, i.org);
        // Unlike a read of the Ivra, this one does not call GuestRead, so polling a machine does
        // not move the guest's script forward.
        AgentObserveRead(call.state, i);
        call.Reply(200, VmJson(call.state, v, MachineStatus(i)));
      },
      Accepts(Media::kLegacy));
  r.Get(
      vm + "/virtualHardwareSection",
      [](Call& call) {
        VmRecord& v =
            FindOr404(Landing(call.state).vms, UuidOf(call.Param(1)), "no VM " + call.Param(1));
        IvraRecord& i = FindOr404(Landing(call.state).ivras, UuidOf(v.ivra), "no Ivra " + v.ivra);
        RequireOrgAccess(call, i.org);
        // Called before the section is looked up, so the pointer is taken from the document as it
        // stands after the call.
        AgentObserveHardwareRead(call.state, i);
        Json* hardware = HardwareSection(v);
        if (hardware == nullptr) Fail(404, "the VM has no virtual hardware section", "NOT_FOUND");
        call.Reply(200, *hardware);
      },
      Accepts(Media::kLegacy));
  r.Put(
      vm + "/virtualHardwareSection",
      [](Call& call) {
        const Json& body = call.json();
        VmRecord& v =
            FindOr404(Landing(call.state).vms, UuidOf(call.Param(1)), "no VM " + call.Param(1));
        IvraRecord& i = FindOr404(Landing(call.state).ivras, UuidOf(v.ivra), "no Ivra " + v.ivra);
        RequireOrgAccess(call, i.org);
        if (!body.is_object())
          Fail(400, "a virtual hardware section is a JSON object", "BAD_REQUEST");
        // A body without _type is taken to be a hardware section; only a different type is
        // refused.
        if (Text(body, "_type", "VirtualHardwareSectionType") != "VirtualHardwareSectionType") {
          Fail(400, "not a virtual hardware section: " + Text(body, "_type"), "BAD_REQUEST");
        }
        Json* hardware = HardwareSection(v);
        // A copy, because the section is overwritten next and the observer is handed the earlier
        // state to compare with. A machine without the section gives an empty object.
        Json before = hardware == nullptr ? Json::object() : *hardware;
        if (hardware == nullptr) {
          v.doc["section"].push_back(body);
        } else {
          *hardware = body;  // kept as sent
        }
        AgentObserveHardwareWrite(call.state, i, v, before);
        call.ReplyTask(IvraTask(call.state, i, "vdcUpdateVmHardware"));
      },
      Accepts(Media::kLegacy).JsonBody());
  r.Post(
      vm + "/media/action/insertMedia",
      [](Call& call) {
        const Json& body = call.json();
        State& st = call.state;
        VmRecord& v = FindOr404(Landing(st).vms, UuidOf(call.Param(1)), "no VM " + call.Param(1));
        IvraRecord& i = FindOr404(Landing(st).ivras, UuidOf(v.ivra), "no Ivra " + v.ivra);
        RequireOrgAccess(call, i.org);
        const Json& media = body.is_object() && body.contains("media") ? body["media"] : Json();
        std::string href = Text(media, "href");
        std::string prefix = st.base_url + "/api/media/";
        // rfind from position 0 tests whether the href begins with this server's media path; what
        // follows the prefix is then taken as the media's id.
        if (href.rfind(prefix, 0) != 0 || Text(media, "type") != kMediaMediaType) {
          Fail(400, "the media reference must name a media of this server: " + href, "BAD_REQUEST");
        }
        MediaRecord& m = FindOr404(Landing(st).media, UuidOf(href.substr(prefix.size())),
                                   "no media " + href.substr(prefix.size()));
        if (m.status != 1) Fail(400, "the media " + m.name + " is not ready", "BAD_REQUEST");
        bool inserted = false;
        for (auto& s : v.doc["section"]) {
          if (Text(s, "_type") != "VmSpecSectionType" || !s.contains("mediaSection")) continue;
          // The first section that has a drive is used, and always its first drive. An image
          // already set there is replaced.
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
        // Checked before the task is created, so a machine without a drive gets an error and no
        // task.
        if (!inserted) Fail(400, "the VM has no media drive", "BAD_REQUEST");
        call.ReplyTask(IvraTask(st, i, "vdcInsertMedia"));
      },
      Accepts(Media::kLegacy).JsonBody());
}

}  // namespace zandrel::sim
