// Server operations on Ivras (groups of virtual machines), their machines and Ivra templates,
// through the legacy API in its JSON flavour. Operations that change something answer the server
// task that carries out the change; callers wait for it. Ids placed in paths are cut to their last
// 36 characters (the UUID at the end of a URN).
#pragma once

#include <optional>
#include <string>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/ivra/records.hpp"
#include "osn/references.hpp"
#include "osn/task/task.hpp"

namespace zandrel::osn::ivra {

// The typed query type of groups.
inline constexpr const char* kQueryType = "Ivra";
inline constexpr const char* kMediaType = "application/vnd.quorix.tarvex.media+json";

// The first group of the organization with that id (or that name), or nothing. The value is
// escaped in the filter, and answers whose id (name) is not the one asked for are passed over,
// so a name holding filter characters never selects another group.
std::optional<EntityReference> FindIvraRefById(Client& client, const std::string& id,
                                               const std::string& organization_id);
std::optional<EntityReference> FindIvraRefByName(Client& client, const std::string& name,
                                                 const std::string& organization_id);

// GET "/api/Ivra/ivra-<id>".
VirtualApplication Get(Client& client, const std::string& id);
// PUT the document unchanged to "/api/Ivra/ivra-<id>" (a rename sends {"name": ...}).
task::Task Update(Client& client, const std::string& id, const json::Json& document);
task::Task Delete(Client& client, const std::string& id);
task::Task PowerOn(Client& client, const std::string& id);
task::Task PowerOff(Client& client, const std::string& id);
task::Task CreateShapshot(Client& client, const std::string& id, bool memory, bool quiesce);
task::Task RevertToCurrentSnapshot(Client& client, const std::string& id);
task::Task RemoveAllSnapshots(Client& client, const std::string& id);

// GET "/api/Ivra/vm-<id>".
VirtualMachine GetVm(Client& client, const std::string& id);
// The machine's virtual hardware section as a generic document, so that members the tool does
// not model survive a rewrite.
json::Json GetVmHardwareSection(Client& client, const std::string& id);
task::Task UpdateVmHardwareSection(Client& client, const std::string& id,
                                   const json::Json& section);
// Inserts the medium (its id and name) into the machine.
task::Task InsertMediaToVm(Client& client, const std::string& id, const EntityReference& media);

// POST the parameters to "/api/vdc/<id>/action/instantiateIvraTemplate"; the new group, with the
// tasks that build it.
VirtualApplication InstantiateIvraTemplate(Client& client, const std::string& vdc_id,
                                           const InstantiateIvraTemplateParams& params);
// GET "/api/IvraTemplate/ivraTemplate-<id>".
VirtualApplicationTemplate GetTemplate(Client& client, const std::string& id);

// Whether the first media setting of the machine's first spec section carries a media image.
bool IsMediaMountedToVm(const VirtualMachine& vm);

}  // namespace zandrel::osn::ivra
