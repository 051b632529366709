// Shared by the simulator's landing-zone areas (data centres and networks, catalogs with their
// media and Ivra templates, Ivras and their machines): their data and the checks they share.
// Everything here runs with the state lock held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "router.hpp"
#include "state.hpp"

namespace zandrel::sim {

struct VdcRecord {
  std::string id;  // UUID
  std::string name;
  std::string org;                            // organization name
  std::vector<std::string> storage_policies;  // policy UUIDs
};

struct NetworkRecord {
  std::string id;  // UUID
  std::string name;
  std::string org;
  std::string vdc;  // UUID, may be empty
  std::string gateway;
  int prefix_length = 24;
  std::string dns1, dns2, dns_suffix;
  std::vector<std::pair<std::string, std::string>> ranges;  // start, end
  std::string fence_mode = "natRouted";
};

struct CatalogRecord {
  std::string id;  // UUID
  std::string name;
  std::string org;
  std::string description;
  std::vector<std::string> items;  // item UUIDs, in the order added
  int version = 1;
};

struct CatalogItemRecord {
  std::string id;  // UUID
  std::string name;
  std::string description;
  std::string catalog;  // UUID
  bool is_template = false;
  std::string entity;  // media or template UUID
};

// A file a media or template expects, with its transfer.
struct ExpectedFile {
  std::string name;
  int64_t size = -1;
  std::string transfer;  // transfer id
  bool complete = false;
};

struct MediaRecord {
  std::string id;  // UUID
  std::string name;
  std::string org;
  std::string image_type;
  int64_t size = 0;
  ExpectedFile file;
  std::vector<std::string> tasks;  // task UUIDs bound to the media
  int status = 0;                  // 1 once imported
};

struct TemplateRecord {
  std::string id;  // UUID
  std::string name;
  std::string description;
  std::string org;
  int status = 0;                   // 8: ready
  std::vector<ExpectedFile> files;  // the descriptor first
  std::vector<std::string> tasks;
  Json sections = Json::array();  // group sections made from the descriptor
  Json vms = Json::array();       // machine documents made from the descriptor
};

struct IvraRecord {
  std::string id;  // UUID
  std::string name;
  std::string description;
  std::string vdc;  // UUID
  std::string org;
  int status = 8;      // 8 powered off, 4 powered on
  int vm_status = -1;  // the machines' status when set by control, else theirs follows the Ivra's
  Json sections = Json::array();
  std::vector<std::string> vms;  // machine UUIDs, in order
  std::vector<std::string> tasks;
  Json snapshot = nullptr;              // {"status", "vms": {uuid: doc}} of the current snapshot
  int reads_since_power_on = 0;         // reads of the Ivra since it was last powered on
  std::vector<std::string> guest_keys;  // extra-config keys its guest script published
};

// How the Ivras of matching names behave (set through /__sim/ivras/behaviours).
struct IvraBehaviour {
  std::string pattern;  // Ivra name; `*` matches any run of characters
  // The guest: after `reads` reads of the running Ivra, these entries appear in the first
  // machine's extra configuration.
  std::vector<std::pair<int, Json>> guest;
  std::map<std::string, std::string> task_errors;  // by operation: the task ends in this error
  int task_reads = 1;                              // reads a task runs before it ends
  bool delete_leaves = false;                      // a delete succeeds but the Ivra stays
};

struct VmRecord {
  std::string id;  // UUID
  std::string ivra;
  Json doc;  // the machine document without id, href and status
};

// How the import of a media or template of a given name goes (set through /__sim/).
struct ImportBehaviour {
  std::string import_error;       // the import task ends in error with this message
  bool descriptor_stall = false;  // a received descriptor is never read
  int final_status = 8;           // a template's status once its import succeeded
};

struct LandingArea {
  std::map<std::string, VdcRecord> vdcs;
  std::map<std::string, NetworkRecord> networks;
  std::map<std::string, CatalogRecord> catalogs;
  std::map<std::string, CatalogItemRecord> items;
  std::map<std::string, MediaRecord> media;
  std::map<std::string, TemplateRecord> templates;
  std::map<std::string, IvraRecord> ivras;
  std::map<std::string, VmRecord> vms;
  std::map<std::string, ImportBehaviour> behaviours;  // by item name
  std::vector<IvraBehaviour> ivra_behaviours;         // the latest first
  // The network managers of the landing zone's data centres: manager id -> data centre URN.
  std::map<std::string, std::string> network_managers;
  int next_address = 10;
};

inline LandingArea& Landing(State& state) { return state.Area<LandingArea>(); }

// Media types of the legacy documents.
inline constexpr const char* kMediaMediaType = "application/vnd.quorix.tarvex.media+json";
inline constexpr const char* kTemplateMediaType = "application/vnd.quorix.tarvex.ivraTemplate+json";
inline constexpr const char* kIvraMediaType = "application/vnd.quorix.tarvex.ivra+json";
inline constexpr const char* kVmMediaType = "application/vnd.quorix.tarvex.vm+json";

// The last 36 characters of an id or URN (its UUID), in lower case.
std::string UuidOf(const std::string& id);

// Fails with 403 unless the request may act on an object of `owner_org`: a tenant-context
// header must name the owner (and a tenant caller may only name its own organization); a caller
// of the system organization without the header may act anywhere.
void RequireOrgAccess(Call& call, const std::string& owner_org);

// The records of the listed tasks that are still running (and, with `with_failed`, those that
// ended in error or aborted), in order.
Json BoundTasks(State& state, const std::vector<std::string>& ids, bool with_failed);
// Whether a listed task still runs.
bool AnyTaskRunning(State& state, const std::vector<std::string>& ids);
// Sets a task's script to one final step.
void FinishTask(State& state, const std::string& id, const std::string& status,
                const std::string& error = "");

// Documents (lock held).
Json IvraJson(State& state, const IvraRecord& i);
Json TemplateJson(State& state, const TemplateRecord& t);
Json MediaJson(State& state, const MediaRecord& m);
Json VmJson(State& state, const VmRecord& vm, int status);

// The virtual hardware section of a machine, or null.
Json* HardwareSection(VmRecord& vm);
// Sets (or, with a null value, removes) an extra-configuration entry of the machine.
void SetExtraConfig(VmRecord& vm, const std::string& key, const Json& value);

}  // namespace zandrel::sim
