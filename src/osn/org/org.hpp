// Organizations: finding one by name.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::org {

// Maps one organization record onto plain fields through a table that pairs JSON keys with
// members. FindByName decodes a page of these records, compares the name inside the reference and
// keeps the match in the client's run cache. The counts and flags of a kept record are therefore
// those of the first successful lookup.
struct Organization {
  EntityReference reference;
  std::string display_name;
  std::string description;
  bool is_enabled = false;
  int org_vdc_count = 0;
  int catalog_count = 0;
  int ivra_count = 0;
  int running_vm_count = 0;
  int user_count = 0;
  int disk_count = 0;
  bool can_publish = false;

  static constexpr auto JsonFields() {
    // Inlining the reference under an empty key means its own keys are read beside displayName,
    // not from a nested object.
    return std::make_tuple(json::F("", &Organization::reference, json::kInline),
                           json::F("displayName", &Organization::display_name),
                           json::F("description", &Organization::description),
                           json::F("isEnabled", &Organization::is_enabled),
                           json::F("orgVdcCount", &Organization::org_vdc_count),
                           json::F("catalogCount", &Organization::catalog_count),
                           json::F("ivraCount", &Organization::ivra_count),
                           json::F("runningVMCount", &Organization::running_vm_count),
                           json::F("userCount", &Organization::user_count),
                           json::F("diskCount", &Organization::disk_count),
                           json::F("canPublish", &Organization::can_publish));
  }
};

// The organization of that name (no organization context), or none. One found is kept for the
// run: asking again sends nothing.
std::optional<Organization> FindByName(Client& client, const std::string& name);

}  // namespace zandrel::osn::org
