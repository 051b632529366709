/*
 * Turns each operation on groups, machines and templates into one HTTP request of the legacy API
 * and decodes the answer. The operations fill a parameter struct with path, headers, body and the
 * single status they accept, then hand it to the client together with the object to fill. Reads go
 * through GetLegacy and expect 200; changes expect 202 and return a server task, except
 * instantiation, which expects 201 and returns the group. Lookups take another way: a filtered
 * query over all pages, whose answers are compared again here. Nothing is kept between calls.
 */
#include "osn/ivra/ivra.hpp"

#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"

namespace zandrel::osn::ivra {
namespace {

// Groups and machines share the "/api/Ivra/" prefix and differ only in "ivra-" or "vm-" before the
// UUID. For example "urn:tarvex:ivra:11111111-2222-3333-4444-555555555555" becomes
// "/api/Ivra/ivra-11111111-2222-3333-4444-555555555555".
std::string IvraPath(const std::string& id) { return "/api/Ivra/ivra-" + LastUuid(id); }
std::string VmPath(const std::string& id) { return "/api/Ivra/vm-" + LastUuid(id); }

// T is either a typed record or json::Json itself, which keeps the answer as a generic document.
template <typename T>
T GetLegacy(Client& client, const std::string& url) {
  GetRequestParams params;
  params.url = url;
  params.accept = client.HeaderJSONPlusAccept();
  params.expected_status_codes = {200};
  T out;
  client.GetEntity(params, out);
  return out;
}

// Actions without parameters pass std::nullopt as the body; the content type is set in both cases.
task::Task PostForTask(Client& client, const std::string& url, std::optional<json::Json> body) {
  PostRequestParams params;
  params.url = url;
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = Client::HeaderJSONPlusContentType();
  params.body = std::move(body);
  params.expected_status_codes = {202};
  task::Task out;
  client.PostEntity(params, out);
  return out;
}

// The document goes out as given, with no merge with the server's current state, so the caller
// decides which members it holds.
task::Task PutForTask(Client& client, const std::string& url, const json::Json& body) {
  PutRequestParams params;
  params.url = url;
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = Client::HeaderJSONPlusContentType();
  params.body = body;
  params.expected_status_codes = {202};
  task::Task out;
  client.PutEntity(params, out);
  return out;
}

// The filter narrows the result on the server, and the predicate then decides which record counts.
// The first match in the server's order wins.
std::optional<EntityReference> FindFirst(Client& client, const std::string& organization_id,
                                         const std::string& filter,
                                         const std::function<bool(const EntityReference&)>& is) {
  // The reference is not const, so the match can be moved out of the result, which is dropped on
  // return.
  for (auto& ref : QueryApiAllPages(client, organization_id, kQueryType, {{"filter", filter}})) {
    if (is(ref)) return std::move(ref);
  }
  return std::nullopt;
}

}  // namespace

std::optional<EntityReference> FindIvraRefById(Client& client, const std::string& id,
                                               const std::string& organization_id) {
  // The ids may differ in form, one a URN and the other a bare UUID, so equal trailing UUIDs also
  // count as a match.
  return FindFirst(
      client, organization_id, "id==" + rde::EscapeFilterValue(id),
      [&](const EntityReference& ref) { return ref.id == id || LastUuid(ref.id) == LastUuid(id); });
}

std::optional<EntityReference> FindIvraRefByName(Client& client, const std::string& name,
                                                 const std::string& organization_id) {
  // The check comes before the filter is built. The exact comparison below then has the last word
  // on which group is returned.
  rde::RequireFilterSafe(name, "Ivra name");
  return FindFirst(client, organization_id, "name==" + rde::EscapeFilterValue(name),
                   [&](const EntityReference& ref) { return ref.name == name; });
}

VirtualApplication Get(Client& client, const std::string& id) {
  return GetLegacy<VirtualApplication>(client, IvraPath(id));
}

task::Task Update(Client& client, const std::string& id, const json::Json& document) {
  return PutForTask(client, IvraPath(id), document);
}

// Status 202 means accepted, not finished, so the group may still be found until the returned task
// has ended.
task::Task Delete(Client& client, const std::string& id) {
  DeleteRequestParams params;
  params.url = IvraPath(id);
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = Client::HeaderJSONPlusContentType();
  params.expected_status_codes = {202};
  task::Task out;
  client.DeleteEntity(params, out);
  return out;
}

task::Task PowerOn(Client& client, const std::string& id) {
  // The nested braces build {"DeployIvraParams": {"powerOn": true}}: a list of pairs that start
  // with a string becomes an object.
  return PostForTask(client, IvraPath(id) + "/action/deploy",
                     json::Json{{"DeployIvraParams", {{"powerOn", true}}}});
}

task::Task PowerOff(Client& client, const std::string& id) {
  return PostForTask(client, IvraPath(id) + "/action/undeploy",
                     json::Json{{"UndeployIvraParams", {{"UndeployPowerAction", "powerOff"}}}});
}

task::Task CreateShapshot(Client& client, const std::string& id, bool memory, bool quiesce) {
  // Both flags sit at the top level of the body, without the wrapping object that deploy and
  // undeploy use.
  return PostForTask(client, IvraPath(id) + "/action/createSnapshot",
                     json::Json{{"memory", memory}, {"quiesce", quiesce}});
}

task::Task RevertToCurrentSnapshot(Client& client, const std::string& id) {
  return PostForTask(client, IvraPath(id) + "/action/revertToCurrentSnapshot", std::nullopt);
}

task::Task RemoveAllSnapshots(Client& client, const std::string& id) {
  return PostForTask(client, IvraPath(id) + "/action/removeAllSnapshots", std::nullopt);
}

VirtualMachine GetVm(Client& client, const std::string& id) {
  return GetLegacy<VirtualMachine>(client, VmPath(id));
}

json::Json GetVmHardwareSection(Client& client, const std::string& id) {
  return GetLegacy<json::Json>(client, VmPath(id) + "/virtualHardwareSection");
}

task::Task UpdateVmHardwareSection(Client& client, const std::string& id,
                                   const json::Json& section) {
  // Writes to the path GetVmHardwareSection reads from, so a caller can fetch the section, edit it
  // and send it back.
  return PutForTask(client, VmPath(id) + "/virtualHardwareSection", section);
}

task::Task InsertMediaToVm(Client& client, const std::string& id, const EntityReference& media) {
  ReferenceType reference;
  // The link is rebuilt from the id, and media.href is not used, so a reference holding only id
  // and name is enough.
  reference.href = client.Url("/api/media/" + LastUuid(media.id));
  reference.name = media.name;
  reference.type = kMediaType;
  return PostForTask(client, VmPath(id) + "/media/action/insertMedia",
                     json::Json{{"media", json::ToJson(reference)}});
}

VirtualApplication InstantiateIvraTemplate(Client& client, const std::string& vdc_id,
                                           const InstantiateIvraTemplateParams& params) {
  PostRequestParams request;
  request.url = "/api/vdc/" + LastUuid(vdc_id) + "/action/instantiateIvraTemplate";
  request.accept = client.HeaderJSONPlusAccept();
  request.content_type = Client::HeaderJSONPlusContentType();
  request.body = json::ToJson(params);
  // The answer is the new group and not a task, hence 201. Callers find the work still to wait for
  // in the group's tasks.
  request.expected_status_codes = {201};
  VirtualApplication out;
  client.PostEntity(request, out);
  return out;
}

VirtualApplicationTemplate GetTemplate(Client& client, const std::string& id) {
  // The template record inherits the group's fields, so the same binding reads both documents.
  return GetLegacy<VirtualApplicationTemplate>(client,
                                               "/api/IvraTemplate/ivraTemplate-" + LastUuid(id));
}

bool IsMediaMountedToVm(const VirtualMachine& vm) {
  const VirtualMachineSectionSpec* spec = vm.sections.GetSpec();
  // These checks must come first: the machine may have no spec section, the section may have no
  // media part, and front() on an empty list is undefined.
  if (spec == nullptr || !spec->media || spec->media->media_settings.empty()) return false;
  return spec->media->media_settings.front().media_image.has_value();
}

}  // namespace zandrel::osn::ivra
