// Catalogs and their items: media (an ISO or floppy image uploaded to one transfer link, then
// imported by a task) and Ivra templates (a descriptor uploaded first; once read, the files it
// references are expected at links of their own and an import task runs until they all arrived,
// when the template reaches status 8). Catalogs are seeded through /__sim/catalogs.
#include <algorithm>
#include <regex>

#include "landing.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Serves catalogs, their items and the media and templates behind them, and carries an upload from
// the first request to the end of its import. An upload request stores an item, its media or
// template record and a transfer whose completion callback does the rest: it marks files as
// received, ends the import task and sets the final status. Callbacks hold ids and look the record
// up again, since the item may have been deleted. The records live in the area Landing returns;
// code that adds or removes an item must also update its catalog's list and call SyncItemQuery.
constexpr const char* kUuid = "([0-9a-fA-F-]{36})";
constexpr const char* kCatalogItemMediaType = "application/vnd.quorix.tarvex.catalogItem+json";
// The upload route compares the request's content type with these two values, ignoring case, to
// choose between CreateMediaItem and CreateTemplateItem.
constexpr const char* kUploadMedia = "application/vnd.quorix.tarvex.media+json";
constexpr const char* kUploadTemplate =
    "application/vnd.quorix.tarvex.uploadIvraTemplateParams+json";

Json ItemReference(State& st, const CatalogItemRecord& item) {
  return Json{{"id", "urn:tarvex:catalogitem:" + item.id},
              {"name", item.name},
              {"href", st.base_url + "/api/catalogItem/" + item.id},
              {"type", kCatalogItemMediaType}};
}

// An item's entity id points into either the templates or the media map, and is_template says
// which. The lookups use at, which throws on a missing id, so an item and its entity have to be
// stored and erased together.
Json EntityReference(State& st, const CatalogItemRecord& item) {
  auto& area = Landing(st);
  if (item.is_template) {
    const auto& t = area.templates.at(item.entity);
    return Json{{"href", st.base_url + "/api/IvraTemplate/ivraTemplate-" + t.id},
                {"id", "urn:tarvex:ivratemplate:" + t.id},
                {"name", t.name},
                {"type", kTemplateMediaType}};
  }
  const auto& m = area.media.at(item.entity);
  return Json{{"href", st.base_url + "/api/media/" + m.id},
              {"id", "urn:tarvex:media:" + m.id},
              {"name", m.name},
              {"type", kMediaMediaType}};
}

// Keeps the typed query of catalog items in step with the catalogs. A record carries the URN of
// its catalog, so that the query can be filtered by catalog ("catalog==<urn>").
void SyncItemQuery(State& st) {
  // Rebuilds the list from nothing instead of patching it, so it has to run after each change to
  // the items; a missed call leaves the query with stale records.
  auto& records = st.query_records["catalogItem"];
  records.clear();
  for (const auto& [id, item] : Landing(st).items) {
    Json ref = ItemReference(st, item);
    ref["catalog"] = "urn:tarvex:catalog:" + item.catalog;
    auto catalog = Landing(st).catalogs.find(item.catalog);
    ref[kRecordOrg] = catalog != Landing(st).catalogs.end() ? catalog->second.org : "System";
    records.push_back(std::move(ref));
  }
}

Json ItemJson(State& st, const CatalogItemRecord& item) {
  Json j = ItemReference(st, item);
  j["description"] = item.description;
  j["entity"] = EntityReference(st, item);
  j["versionNumber"] = 1;
  j["isExpired"] = false;
  j["link"] = Json::array({Json{{"rel", "up"},
                                {"href", st.base_url + "/api/catalog/" + item.catalog},
                                {"type", "application/vnd.quorix.tarvex.catalog+json"}}});
  return j;
}

// Each id in the catalog's list must have an item record, because at throws on an unknown one.
// Creation therefore stores the item before it adds the id to the list, and deletion removes both
// before it replies.
Json CatalogJson(State& st, const CatalogRecord& c) {
  auto& area = Landing(st);
  Json items = Json::array();
  for (const auto& id : c.items) items.push_back(ItemReference(st, area.items.at(id)));
  return Json{{"name", c.name},
              {"id", "urn:tarvex:catalog:" + c.id},
              {"href", st.base_url + "/api/catalog/" + c.id},
              {"type", "application/vnd.quorix.tarvex.catalog+json"},
              {"description", c.description},
              {"catalogItems", Json{{"catalogItem", items}}},
              {"isPublished", false},
              {"versionNumber", c.version}};
}

// A file offers its upload link only while it is incomplete and its transfer still exists. Without
// a transfer the received count is reported as 0.
Json FileJson(State& st, const ExpectedFile& f) {
  Json file = {{"name", f.name}, {"size", f.size}};
  auto it = st.transfers.find(f.transfer);
  file["bytesTransferred"] = it == st.transfers.end() ? 0 : it->second.received;
  if (!f.complete && it != st.transfers.end()) {
    file["link"] = Json::array({Json{{"rel", "upload:default"},
                                     {"href", st.TransferUrl(it->second)},
                                     {"type", "application/octet-stream"}}});
  }
  return file;
}

// Behaviours are matched by the exact item name, and a name without one gets a default
// ImportBehaviour. The callbacks ask at the moment a file arrives, so a test can still set the
// behaviour after the item was created.
ImportBehaviour BehaviourOf(State& st, const std::string& name) {
  auto& b = Landing(st).behaviours;
  auto it = b.find(name);
  return it == b.end() ? ImportBehaviour{} : it->second;
}

// --- Descriptors ---

// The value of the attribute with local name `name` in an element's attribute text.
std::string Attribute(const std::string& attributes, const std::string& name) {
  // The name must follow whitespace or the start of the text, with an optional namespace prefix:
  // asking for "id" finds ovf:id="vm1" and returns vm1, but does not match inside a longer name
  // such as "grid". The name is pasted into the pattern, so it has to be free of regex characters.
  std::regex re("(?:^|\\s)(?:[A-Za-z_][\\w.-]*:)?" + name + "\\s*=\\s*\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(attributes, m, re) ? m[1].str() : "";
}

// The attribute texts of every element with local name `element`, in document order.
std::vector<std::string> Elements(const std::string& xml, const std::string& element) {
  // The word boundary keeps "Network" from matching NetworkSection and "VirtualSystem" from
  // matching VirtualSystemCollection. Closing tags do not match, because a slash follows their
  // opening bracket.
  std::regex re("<(?:[A-Za-z_][\\w.-]*:)?" + element + "\\b([^>]*)>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

Json Value(const Json& v) { return Json{{"value", v}}; }

Json HardwareItem(const std::string& instance, const std::string& type, const std::string& name,
                  const Json& quantity, const std::string& units) {
  return Json{{"elementName", Value(name)},      {"instanceID", Value(instance)},
              {"resourceType", Value(type)},     {"virtualQuantity", Value(quantity)},
              {"allocationUnits", Value(units)}, {"required", false}};
}

// The machine document of one virtual system of a descriptor.
Json MachineDocument(State& st, const std::string& name, const std::vector<std::string>& networks,
                     const Json& properties) {
  // The disk size is given twice and has to agree: 2147483648 bytes here are 2048 times 2^20, the
  // 2048 of the capacity attribute below.
  Json disk = HardwareItem("2000", "17", "Hard disk 1", 2147483648LL, "byte");
  std::string ns = "{http://www.quorix.com/tarvex/v1.5}";
  disk["addressOnParent"] = Value("0");
  disk["hostResource"] = Json::array(
      {Json{{"value", ""},
            {"otherAttributes",
             {{ns + "storageProfileHref", st.base_url + "/api/vdcStorageProfile/default"},
              {ns + "storageProfileOverrideVmDefault", "false"},
              {ns + "capacity", "2048"}}}}});
  Json sections = Json::array();
  sections.push_back(Json{{"_type", "VmSpecSectionType"},
                          {"osType", "otherLinux64Guest"},
                          {"numCpus", 2},
                          {"numCoresPerSocket", 1},
                          {"gondrixVersion", "12"},
                          {"virtualCpuType", "VM64"},
                          {"mediaSection",
                           {{"mediaSettings", Json::array({Json{{"deviceId", "3000"},
                                                                {"mediaType", "ISO"},
                                                                {"mediaState", "DISCONNECTED"},
                                                                {"mediaImage", nullptr},
                                                                {"unitNumber", 0}}})}}}});
  sections.push_back(
      Json{{"_type", "VirtualHardwareSectionType"},
           {"transport", ""},
           {"info", Value("Virtual hardware requirements")},
           {"required", false},
           {"system", {{"virtualSystemType", Value("ivra-19")}}},
           {"item",
            Json::array({HardwareItem("1", "3", "2 virtual CPU(s)", 2, "hertz * 10^6"),
                         HardwareItem("2", "4", "2048 MB of memory", 2048, "byte * 2^20"), disk})},
           {"any", Json::array()}});
  // One adapter per network, in document order: networks A and B get index 0 and 1, and the
  // primary index set below is 0, so A is the primary.
  Json connections = Json::array();
  for (size_t i = 0; i < networks.size(); ++i) {
    connections.push_back(Json{{"network", networks[i]},
                               {"needsCustomization", false},
                               {"networkConnectionIndex", static_cast<int>(i)},
                               {"ipAddress", ""},
                               {"isConnected", true},
                               {"ipAddressAllocationMode", "DHCP"},
                               {"networkAdapterType", "VMXNET3"},
                               {"macAddress", "00:50:56:00:00:0" + std::to_string(i)}});
  }
  sections.push_back(Json{{"_type", "NetworkConnectionSectionType"},
                          {"primaryNetworkConnectionIndex", 0},
                          {"networkConnection", connections}});
  sections.push_back(Json{{"_type", "GuestCustomizationSectionType"},
                          {"required", false},
                          {"enabled", false},
                          {"changeSid", false},
                          {"joinDomainEnabled", false},
                          {"useOrgSettings", false},
                          {"adminPasswordEnabled", true},
                          {"adminPasswordAuto", true},
                          {"adminAutoLogonEnabled", false},
                          {"adminAutoLogonCount", 0},
                          {"resetPasswordRequired", false},
                          {"computerName", name}});
  if (!properties.empty()) {
    sections.push_back(Json{{"_type", "ProductSectionType"},
                            {"info", Value("Information about the installed software")},
                            {"required", false},
                            {"clazz", ""},
                            {"instance", ""},
                            {"product", nullptr},
                            {"vendor", nullptr},
                            {"version", nullptr},
                            {"fullVersion", nullptr},
                            {"productUrl", nullptr},
                            {"vendorUrl", nullptr},
                            {"appUrl", nullptr},
                            {"categoryOrProperty", properties}});
  }
  // The id is new for each machine, so several virtual systems of one descriptor stay apart even
  // when their names are equal.
  std::string id = NewUuid();
  return Json{{"id", "urn:tarvex:vm:" + id},
              {"href", st.base_url + "/api/Ivra/vm-" + id},
              {"type", kVmMediaType},
              {"name", name},
              {"description", ""},
              {"deployed", false},
              {"encrypted", false},
              {"needsCustomization", true},
              {"nestedHypervisorEnabled", false},
              {"dateCreated", "2024-01-01T00:00:00.000Z"},
              {"section", sections}};
}

// Reads a received descriptor: the files it references, its networks, machines and properties.
void ReadDescriptor(State& st, TemplateRecord& t, const std::string& xml) {
  // Networks and properties are gathered over the whole descriptor before the machines are built,
  // since MachineDocument takes both. Each machine gets the full lists, whichever element they
  // stood under.
  std::vector<std::string> networks;
  for (const auto& attributes : Elements(xml, "Network")) {
    std::string name = Attribute(attributes, "name");
    if (!name.empty()) networks.push_back(name);
  }
  Json properties = Json::array();
  for (const auto& attributes : Elements(xml, "Property")) {
    properties.push_back(
        Json{{"_type", "com.quorix.tarvex.api.rest.schema.ovf.ProductSectionProperty"},
             {"value", ""},
             {"msgid", ""},
             {"key", Attribute(attributes, "key")},
             {"type", Attribute(attributes, "type")},
             {"valueAttrib", Attribute(attributes, "value")},
             {"userConfigurable", Attribute(attributes, "userConfigurable") == "true"},
             {"password", Attribute(attributes, "password") == "true"}});
  }
  t.vms = Json::array();
  for (const auto& attributes : Elements(xml, "VirtualSystem")) {
    t.vms.push_back(MachineDocument(st, Attribute(attributes, "id"), networks, properties));
  }
  t.sections = Json::array();
  t.sections.push_back(Json{{"_type", "LeaseSettingsSectionType"},
                            {"info", {{"value", "Lease settings section"}, {"msgid", ""}}},
                            {"deploymentLeaseInSeconds", 0},
                            {"storageLeaseInSeconds", 0}});
  if (!networks.empty()) {
    Json configs = Json::array();
    Json items = Json::array();
    for (const auto& n : networks) {
      configs.push_back(Json{{"networkName", n},
                             {"description", ""},
                             {"isDeployed", false},
                             {"configuration",
                              {{"ipScopes",
                                {{"ipScope", Json::array({Json{{"isInherited", false},
                                                               {"gateway", "192.168.254.1"},
                                                               {"netmask", "255.255.255.0"},
                                                               {"subnetPrefixLength", 24},
                                                               {"dns1", ""},
                                                               {"dns2", ""},
                                                               {"dnsSuffix", ""},
                                                               {"isEnabled", true},
                                                               {"ipRanges", nullptr},
                                                               {"allocatedIpAddresses", nullptr},
                                                               {"subAllocations", nullptr}}})}}},
                               {"fenceMode", "isolated"},
                               {"retainNetInfoAcrossDeployments", false}}}});
      items.push_back(Json{{"name", n}, {"description", {{"value", ""}, {"msgid", ""}}}});
    }
    t.sections.push_back(Json{{"_type", "NetworkConfigSectionType"},
                              {"info", {{"value", "The configuration parameters"}, {"msgid", ""}}},
                              {"networkConfig", configs}});
    t.sections.push_back(Json{{"_type", "NetworkSectionType"},
                              {"info", {{"value", "The list of logical networks"}, {"msgid", ""}}},
                              {"network", items}});
  }
}

void OnContentFileComplete(State* st, const std::string& template_id, const std::string& name);

// Second stage of a template upload: reads the descriptor and opens one transfer and one
// ExpectedFile for each file it names. If it names files, an import task is started that
// OnContentFileComplete ends; if not, the template gets its final status here and no task is made.
// A template deleted meanwhile is ignored.
void OnDescriptorComplete(State* st, const std::string& template_id, Transfer& transfer) {
  auto& area = Landing(*st);
  auto it = area.templates.find(template_id);
  if (it == area.templates.end()) return;
  TemplateRecord& t = it->second;
  // The descriptor is at the front of files because CreateTemplateItem adds it before anything
  // else.
  t.files.front().complete = true;
  ImportBehaviour behaviour = BehaviourOf(*st, t.name);
  // A stalled descriptor counts as received, but no machines, files or task follow and the status
  // stays as it was.
  if (behaviour.descriptor_stall) return;
  ReadDescriptor(*st, t, transfer.bytes);
  for (const auto& attributes : Elements(transfer.bytes, "File")) {
    std::string href = Attribute(attributes, "href");
    if (href.empty()) continue;
    std::string size_text = Attribute(attributes, "size");
    // A File element without a size gets -1, the same marker CreateTemplateItem uses for the
    // descriptor, whose length is not known in advance.
    int64_t size = size_text.empty() ? -1 : std::stoll(size_text);
    Transfer& content = st->NewTransfer(href, size);
    // Captures the template id and the href by value: the callback runs after this function has
    // returned, and the template may be gone by then.
    content.on_complete = [st, template_id, href](Transfer&) {
      OnContentFileComplete(st, template_id, href);
    };
    t.files.push_back(ExpectedFile{href, size, content.id, false});
  }
  if (t.files.size() == 1) {
    // Nothing more to receive: the template is ready at once.
    t.status = behaviour.final_status;
    return;
  }
  // The task has a single step, running with progress 0, and is ended when FinishTask replaces its
  // script.
  Task& import = st->NewTask("vdcUploadOvfContents", {{"running", 0, ""}}, "Importing OVA content",
                             "urn:tarvex:ivratemplate:" + t.id, t.org);
  t.tasks.push_back(import.id);
}

// Marks one file and ends the import once none is missing. With a descriptor and files a and b,
// the arrival of a leaves b incomplete, so the function returns early; the arrival of b makes all
// true and finishes the task.
void OnContentFileComplete(State* st, const std::string& template_id, const std::string& name) {
  auto& area = Landing(*st);
  auto it = area.templates.find(template_id);
  if (it == area.templates.end()) return;
  TemplateRecord& t = it->second;
  bool all = true;
  for (auto& f : t.files) {
    if (f.name == name) f.complete = true;
    all = all && f.complete;
  }
  if (!all || t.tasks.empty()) return;
  ImportBehaviour behaviour = BehaviourOf(*st, t.name);
  // A scripted error ends the task only: the template keeps its earlier status, and its files stay
  // listed as long as that is not 8.
  if (!behaviour.import_error.empty()) {
    FinishTask(*st, t.tasks.back(), "error", behaviour.import_error);
    return;
  }
  FinishTask(*st, t.tasks.back(), "success");
  t.status = behaviour.final_status;
}

// Checks the request before it creates anything, so a refused upload leaves no transfer, task or
// record. It then builds the media record with its transfer and import task and adds the item that
// points at it. The reply is the item document; a client reaches the upload link by following its
// entity to the media document.
Json CreateMediaItem(Call& call, CatalogRecord& catalog, const Json& body) {
  State& st = call.state;
  std::string name = Text(body, "name");
  std::string image_type = Text(body, "imageType");
  if (name.empty()) Fail(400, "media name is required", "BAD_REQUEST");
  // Accepts whole numbers from 0 up; 10.5, -1 and the text "10" are refused. The contains check
  // comes first because a const Json must not be indexed with an absent key.
  if (!body.contains("size") || !body["size"].is_number_integer() ||
      body["size"].get<int64_t>() < 0) {
    Fail(400, "media size must be a number of bytes", "BAD_REQUEST");
  }
  if (image_type != "iso" && image_type != "floppy") {
    Fail(400, "media image type must be iso or floppy: '" + image_type + "'", "BAD_REQUEST");
  }
  auto& area = Landing(st);
  MediaRecord m;
  m.id = NewUuid();
  m.name = name;
  m.org = catalog.org;
  m.image_type = image_type;
  m.size = body["size"].get<int64_t>();
  Transfer& transfer = st.NewTransfer(name, m.size);
  State* state = &st;
  std::string media_id = m.id;
  // Runs when the image has arrived. The import task created below is in the record before the
  // record is stored, so tasks.back() finds it. Of the scripted behaviour only import_error counts
  // for media; descriptor_stall and final_status are not consulted.
  transfer.on_complete = [state, media_id](Transfer&) {
    auto& media = Landing(*state).media;
    auto it = media.find(media_id);
    if (it == media.end()) return;
    MediaRecord& rec = it->second;
    rec.file.complete = true;
    ImportBehaviour behaviour = BehaviourOf(*state, rec.name);
    if (!behaviour.import_error.empty()) {
      FinishTask(*state, rec.tasks.back(), "error", behaviour.import_error);
      return;
    }
    FinishTask(*state, rec.tasks.back(), "success");
    // Skipped after a scripted error, so the media then keeps its earlier status although its file
    // counts as received.
    rec.status = 1;
  };
  m.file = ExpectedFile{name, m.size, transfer.id, false};
  Task& import = st.NewTask("vdcUploadMedia", {{"running", 0, ""}}, "Importing file",
                            "urn:tarvex:media:" + m.id, catalog.org);
  m.tasks.push_back(import.id);
  // The map stores a copy, so the transfer id and the task id have to be in m before this line;
  // later changes to m would be lost.
  area.media[m.id] = m;

  CatalogItemRecord item;
  item.id = NewUuid();
  item.name = name;
  item.description = Text(body, "description");
  item.catalog = catalog.id;
  item.entity = m.id;
  area.items[item.id] = item;
  catalog.items.push_back(item.id);
  ++catalog.version;
  SyncItemQuery(st);
  return ItemJson(st, item);
}

// First stage of a template upload. Only the descriptor is expected at this point and no import
// task exists yet, since the files to import are known only once OnDescriptorComplete has read it.
// The catalog item is made at once, so clients see it while the upload is still under way.
Json CreateTemplateItem(Call& call, CatalogRecord& catalog, const Json& body) {
  State& st = call.state;
  std::string name = Text(body, "name");
  if (name.empty()) Fail(400, "template name is required", "BAD_REQUEST");
  auto& area = Landing(st);
  TemplateRecord t;
  t.id = NewUuid();
  t.name = name;
  t.description = Text(body, "description");
  t.org = catalog.org;
  Transfer& descriptor = st.NewTransfer("descriptor.ovf", -1);
  // OnDescriptorComplete parses the received bytes, so this transfer has to keep them; the other
  // transfers made here do not ask for that.
  descriptor.keep_bytes = true;
  State* state = &st;
  std::string template_id = t.id;
  descriptor.on_complete = [state, template_id](Transfer& tr) {
    OnDescriptorComplete(state, template_id, tr);
  };
  t.files.push_back(ExpectedFile{"descriptor.ovf", -1, descriptor.id, false});
  area.templates[t.id] = t;

  CatalogItemRecord item;
  item.id = NewUuid();
  item.name = name;
  item.description = t.description;
  item.catalog = catalog.id;
  item.is_template = true;
  item.entity = t.id;
  area.items[item.id] = item;
  catalog.items.push_back(item.id);
  ++catalog.version;
  SyncItemQuery(st);
  return ItemJson(st, item);
}

}  // namespace

// Reduces a URN or a prefixed name to its last 36 characters in lower case, so "urn:tarvex:media:"
// followed by a UUID gives that UUID. Text of 36 characters or fewer is only lowered.
std::string UuidOf(const std::string& id) {
  return Lower(id.size() > 36 ? id.substr(id.size() - 36) : id);
}

// Decides which organization the caller acts in and refuses with 403 unless that one owns the
// object. A tenant context names an organization by id and overrides the caller's own; without one
// the caller's own counts, and a System caller passes at once. For example, a System caller whose
// context names organization A is refused an object of B, though without the context the same
// caller would get it.
void RequireOrgAccess(Call& call, const std::string& owner_org) {
  const Session& me = call.RequireSession();
  std::string header = call.TenantContext();
  std::string acting = me.org;
  if (!header.empty()) {
    const Organization* named = nullptr;
    for (const auto& [key, org] : call.state.orgs) {
      if (Lower(org.id) == Lower(header)) named = &org;
    }
    if (named == nullptr) Fail(403, "no organization " + header, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
    // Only a System caller may act for another organization; a tenant may name no organization but
    // its own.
    if (Lower(me.org) != "system" && Lower(named->name) != Lower(me.org)) {
      Fail(403, "the caller may not act in organization " + named->name,
           "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
    }
    acting = named->name;
  } else if (Lower(acting) == "system") {
    return;
  }
  if (Lower(acting) != Lower(owner_org)) {
    Fail(403, "the object belongs to another organization than " + acting,
         "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
}

// Collects the tasks to show with an object, in the order of ids. Waiting and running tasks are
// included, failed and aborted ones only if with_failed is set; successful tasks and ids without a
// task are left out.
Json BoundTasks(State& state, const std::vector<std::string>& ids, bool with_failed) {
  Json out = Json::array();
  for (const auto& id : ids) {
    auto it = state.tasks.find(id);
    if (it == state.tasks.end()) continue;
    const std::string& status = it->second.Current().status;
    bool running = status == "queued" || status == "preRunning" || status == "running";
    bool failed = status == "error" || status == "aborted";
    if (running || (with_failed && failed)) out.push_back(state.TaskJson(it->second));
  }
  return out;
}

// Counts the same three statuses as unfinished as BoundTasks does, so a change to that set has to
// be made in both.
bool AnyTaskRunning(State& state, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = state.tasks.find(id);
    if (it == state.tasks.end()) continue;
    const std::string& status = it->second.Current().status;
    if (status == "queued" || status == "preRunning" || status == "running") return true;
  }
  return false;
}

// Ends a task by replacing its script with one final step. Success sets the progress to 100;
// another status keeps the progress reached, so a task that fails at 40 stays at 40. An unknown id
// is ignored.
void FinishTask(State& state, const std::string& id, const std::string& status,
                const std::string& error) {
  auto it = state.tasks.find(id);
  if (it == state.tasks.end()) return;
  // A task cancelled meanwhile stays aborted.
  if (it->second.Current().status == "aborted") return;
  it->second.script = {
      TaskStep{status, status == "success" ? 100 : it->second.Current().progress, error}};
  // The new script has one step, so the position must go back to 0; an old position of 2 would
  // point past its end.
  it->second.position = 0;
}

// The reply reads files.front(), so a template must have at least one file entry; the upload and
// the seeding route both put the descriptor there.
Json TemplateJson(State& st, const TemplateRecord& t) {
  Json files = Json::array();
  // A template with status 8 reports no files; with another status the expected files are listed,
  // and those still open carry an upload link.
  if (t.status != 8) {
    for (const auto& f : t.files) files.push_back(FileJson(st, f));
  }
  Json vms = Json::array();
  for (const auto& doc : t.vms) {
    Json vm = doc;
    vm["status"] = 8;
    vms.push_back(vm);
  }
  return Json{{"id", "urn:tarvex:ivratemplate:" + t.id},
              {"href", st.base_url + "/api/IvraTemplate/ivraTemplate-" + t.id},
              {"name", t.name},
              {"type", kTemplateMediaType},
              {"description", t.description},
              {"status", t.status},
              {"ovfDescriptorUploaded", t.files.front().complete},
              {"goldMaster", false},
              {"link", Json::array()},
              {"files", {{"file", files}}},
              {"tasks", {{"task", BoundTasks(st, t.tasks, true)}}},
              {"section", t.sections},
              {"children", {{"vm", vms}}}};
}

// The file leaves the reply as soon as it is complete, whatever the status. A failed import task
// stays visible, because BoundTasks is asked for failed ones too.
Json MediaJson(State& st, const MediaRecord& m) {
  Json files = Json::array();
  if (!m.file.complete) files.push_back(FileJson(st, m.file));
  return Json{{"name", m.name},
              {"id", "urn:tarvex:media:" + m.id},
              {"href", st.base_url + "/api/media/" + m.id},
              {"type", kMediaMediaType},
              {"size", m.size},
              {"imageType", m.image_type},
              {"status", m.status},
              {"files", {{"file", files}}},
              {"tasks", {{"task", BoundTasks(st, m.tasks, true)}}}};
}

void RegisterCatalogRoutes(Router& r) {
  r.Get(
      std::string("/api/catalog/") + kUuid,
      [](Call& call) {
        // The lookup comes before the access check, here and in the item, media and template
        // routes below: an unknown id gives 404, a known one of another organization 403.
        CatalogRecord& c = FindOr404(Landing(call.state).catalogs, UuidOf(call.Param(1)),
                                     "no catalog " + call.Param(1));
        RequireOrgAccess(call, c.org);
        call.Reply(200, CatalogJson(call.state, c));
      },
      Accepts(Media::kLegacy));
  r.Post(
      std::string("/api/catalog/") + kUuid + "/action/upload",
      [](Call& call) {
        std::string type = Lower(call.Header("Content-Type"));
        // Parameters after a semicolon are cut off before the comparison; without a semicolon the
        // whole text is kept.
        type = type.substr(0, type.find(';'));
        Json body = call.JsonBody();
        CatalogRecord& c = FindOr404(Landing(call.state).catalogs, UuidOf(call.Param(1)),
                                     "no catalog " + call.Param(1));
        RequireOrgAccess(call, c.org);
        if (type == Lower(kUploadMedia)) {
          call.Reply(201, CreateMediaItem(call, c, body));
        } else if (type == Lower(kUploadTemplate)) {
          call.Reply(201, CreateTemplateItem(call, c, body));
        } else {
          Fail(415, "an upload takes a media or Ivra template description, not " + type,
               "UNSUPPORTED_MEDIA_TYPE");
        }
      },
      Accepts(Media::kLegacy));
  r.Get(
      std::string("/api/catalogItem/") + kUuid,
      [](Call& call) {
        CatalogItemRecord& item = FindOr404(Landing(call.state).items, UuidOf(call.Param(1)),
                                            "no catalog item " + call.Param(1));
        RequireOrgAccess(call, Landing(call.state).catalogs.at(item.catalog).org);
        call.Reply(200, ItemJson(call.state, item));
      },
      Accepts(Media::kLegacy));
  r.Delete(
      std::string("/api/catalogItem/") + kUuid,
      [](Call& call) {
        auto& area = Landing(call.state);
        // A copy, not a reference: the record is erased below, and its id is still needed after
        // that to clean the catalog's list.
        CatalogItemRecord item = FindOr404(Landing(call.state).items, UuidOf(call.Param(1)),
                                           "no catalog item " + call.Param(1));
        CatalogRecord& catalog = area.catalogs.at(item.catalog);
        RequireOrgAccess(call, catalog.org);
        const auto& tasks = item.is_template ? area.templates.at(item.entity).tasks
                                             : area.media.at(item.entity).tasks;
        // A running import blocks deletion. The upload callbacks return at once when their record
        // is gone, so they would not end the task. A template still waiting for its descriptor has
        // no import task and can be deleted.
        if (AnyTaskRunning(call.state, tasks)) {
          Fail(400, "the catalog item " + item.name + " is busy with a running task",
               "BUSY_ENTITY");
        }
        if (item.is_template) {
          area.templates.erase(item.entity);
        } else {
          area.media.erase(item.entity);
        }
        area.items.erase(item.id);
        catalog.items.erase(std::remove(catalog.items.begin(), catalog.items.end(), item.id),
                            catalog.items.end());
        ++catalog.version;
        SyncItemQuery(call.state);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kLegacy));
  r.Get(
      std::string("/api/media/") + kUuid,
      [](Call& call) {
        MediaRecord& m = FindOr404(Landing(call.state).media, UuidOf(call.Param(1)),
                                   "no media " + call.Param(1));
        RequireOrgAccess(call, m.org);
        call.Reply(200, MediaJson(call.state, m));
      },
      Accepts(Media::kLegacy));
  r.Get(
      std::string("/api/IvraTemplate/ivraTemplate-") + kUuid,
      [](Call& call) {
        TemplateRecord& t = FindOr404(Landing(call.state).templates, UuidOf(call.Param(1)),
                                      "no Ivra template " + call.Param(1));
        RequireOrgAccess(call, t.org);
        call.Reply(200, TemplateJson(call.state, t));
      },
      Accepts(Media::kLegacy));

  // --- Control ---
  const RouteOptions control = kControlRoute;
  r.Post(
      "/__sim/catalogs",
      [](Call& call) {
        Json body = call.ControlBody();
        std::string name = Text(body, "name");
        if (name.empty()) Fail(400, "a catalog needs a name");
        Organization& org = call.state.EnsureOrg(Text(body, "org", "System"));
        CatalogRecord c;
        c.id = NewUuid();
        c.name = name;
        c.org = org.name;
        c.description = Text(body, "description");
        Landing(call.state).catalogs[c.id] = c;
        Json out = CatalogJson(call.state, c);
        out["org"] = org.ToJson();
        call.Reply(201, out);
      },
      control);
  // Seeds an item that is already finished: no transfer or task is made and no behaviour is
  // consulted. A template starts with status 8 and media with status 1, the value a successful
  // media import sets.
  r.Post(
      "/__sim/catalog-items",
      [](Call& call) {
        Json body = call.ControlBody();
        State& st = call.state;
        std::string name = Text(body, "name");
        if (name.empty()) Fail(400, "a catalog item needs a name");
        CatalogRecord& catalog = FindOr404(Landing(st).catalogs, UuidOf(Text(body, "catalog")),
                                           "no catalog " + Text(body, "catalog"));
        auto& area = Landing(st);
        CatalogItemRecord item;
        item.id = NewUuid();
        item.name = name;
        item.description = Text(body, "description");
        item.catalog = catalog.id;
        item.is_template = body.value("template", false);
        item.entity = NewUuid();
        if (item.is_template) {
          TemplateRecord t;
          t.id = item.entity;
          t.name = name;
          t.description = item.description;
          t.org = catalog.org;
          t.status = 8;
          // TemplateJson reads the front of files, so even a seeded template needs an entry; it is
          // marked complete, which makes the descriptor count as uploaded.
          t.files.push_back(ExpectedFile{"descriptor.ovf", 0, "", true});
          area.templates[t.id] = t;
        } else {
          MediaRecord m;
          m.id = item.entity;
          m.name = name;
          m.org = catalog.org;
          m.image_type = "iso";
          m.file = ExpectedFile{name, 0, "", true};
          m.status = 1;
          area.media[m.id] = m;
        }
        area.items[item.id] = item;
        catalog.items.push_back(item.id);
        ++catalog.version;
        SyncItemQuery(st);
        call.Reply(201, ItemJson(st, item));
      },
      control);
  r.Post(
      "/__sim/catalog/behaviours",
      [](Call& call) {
        Json body = call.ControlBody();
        std::string name = Text(body, "name");
        if (name.empty()) Fail(400, "a behaviour names the item it is for");
        // The stored behaviour is replaced and not merged, so fields absent from the body return
        // to their defaults: posting only import_error after an earlier final_status of 4 puts
        // final_status back to 8.
        ImportBehaviour b;
        b.import_error = Text(body, "import_error");
        b.descriptor_stall = body.value("descriptor_stall", false);
        b.final_status = body.value("final_status", 8);
        Landing(call.state).behaviours[name] = b;
        call.ReplyEmpty(204);
      },
      control);
  r.Delete(
      "/__sim/catalog/behaviours",
      [](Call& call) {
        Landing(call.state).behaviours.clear();
        call.ReplyEmpty(204);
      },
      control);
}

// Catalogs, media and templates go through the same builders as the public routes, so the dump
// shows the documents a client would read; the other kinds get short summaries.
void DumpLanding(State& st, Json& out) {
  auto& area = Landing(st);
  // The six arrays exist from the start, so a kind without entries is dumped as an empty array and
  // not left out.
  Json landing = {{"vdcs", Json::array()},      {"networks", Json::array()},
                  {"catalogs", Json::array()},  {"media", Json::array()},
                  {"templates", Json::array()}, {"ivras", Json::array()}};
  for (const auto& [id, v] : area.vdcs) {
    landing["vdcs"].push_back(
        Json{{"id", "urn:tarvex:vdc:" + id}, {"name", v.name}, {"org", v.org}});
  }
  for (const auto& [id, n] : area.networks) {
    landing["networks"].push_back(
        Json{{"id", "urn:tarvex:network:" + id}, {"name", n.name}, {"org", n.org}});
  }
  for (const auto& [id, c] : area.catalogs) landing["catalogs"].push_back(CatalogJson(st, c));
  for (const auto& [id, m] : area.media) landing["media"].push_back(MediaJson(st, m));
  for (const auto& [id, t] : area.templates) landing["templates"].push_back(TemplateJson(st, t));
  for (const auto& [id, i] : area.ivras) {
    Json vms = Json::array();
    for (const auto& vm : i.vms) vms.push_back("urn:tarvex:vm:" + vm);
    landing["ivras"].push_back(Json{{"id", "urn:tarvex:ivra:" + id},
                                    {"name", i.name},
                                    {"vdc", "urn:tarvex:vdc:" + i.vdc},
                                    {"status", i.status},
                                    {"vms", vms},
                                    {"snapshot", !i.snapshot.is_null()}});
  }
  out["landing"] = landing;
}

}  // namespace zandrel::sim
