// The "ivra" element kind: one virtual appliance of the add-on, deployed from the element's OVA
// as an Ivra in the solutions organization (the landing zone), powered on and awaited until its
// machine publishes the facts the add-on needs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "elements/element/type.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::ivra {

using UpgradeStrategy = std::string;    // "Replace", else in place
using NetworkAssignment = std::string;  // "", "auto", "static", "dynamic"

// The value stays raw JSON, so a number or a boolean keeps its type on the way to the outputs: a
// port given as 5 is stored as the number 5, while the instantiation request carries it as the
// text "5".
struct OvfProperty {
  std::string key;
  json::Json value;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("key", &OvfProperty::key),
                           json::F("value", &OvfProperty::value));
  }
};

// Plain members decode to false, zero or empty when the spec leaves them out. Only the optional
// around this struct in SpecIvra tells "no customization asked for" from "asked for with
// defaults".
struct GuestCustomization {
  bool change_sid = false;
  bool join_domain_enabled = false;
  bool use_org_settings = false;
  std::string domain_name;
  std::string domain_user_name;
  std::string domain_user_password;
  std::string machine_object_ou;
  bool admin_password_enabled = false;
  bool admin_password_auto = false;
  std::string admin_password;
  bool admin_auto_logon_enabled = false;
  int admin_auto_logon_count = 0;
  bool reset_password_required = false;
  std::string customization_script;
  std::string computer_name;

  // Pairs each JSON key with its member; a new member needs its own entry here, or the binding
  // does not know it. The keys do not follow the member names by rule: machineObjectOU ends in two
  // capitals.
  static constexpr auto JsonFields() {
    using G = GuestCustomization;
    return std::make_tuple(
        json::F("changeSid", &G::change_sid), json::F("joinDomainEnabled", &G::join_domain_enabled),
        json::F("useOrgSettings", &G::use_org_settings), json::F("domainName", &G::domain_name),
        json::F("domainUserName", &G::domain_user_name),
        json::F("domainUserPassword", &G::domain_user_password),
        json::F("machineObjectOU", &G::machine_object_ou),
        json::F("adminPasswordEnabled", &G::admin_password_enabled),
        json::F("adminPasswordAuto", &G::admin_password_auto),
        json::F("adminPassword", &G::admin_password),
        json::F("adminAutoLogonEnabled", &G::admin_auto_logon_enabled),
        json::F("adminAutoLogonCount", &G::admin_auto_logon_count),
        json::F("resetPasswordRequired", &G::reset_password_required),
        json::F("customizationScript", &G::customization_script),
        json::F("computerName", &G::computer_name));
  }
};

// Entries match the OVF's networks by position. Fewer entries than the OVF has are accepted, more
// are refused with an error.
struct Network {
  // The spelling counts: "static" asks for POOL and "dynamic" for DHCP, while "Static" ends as
  // NONE. When it is empty the chosen network decides: POOL if it has an address range, DHCP if
  // not.
  NetworkAssignment assignment;
  // Its presence decides, not its value: an entry with primary set to false still becomes the
  // primary connection. Hence the optional.
  std::optional<bool> primary;
  std::optional<bool> disconnected;
  // Empty picks the data centre's default network; otherwise a network carrying these is needed,
  // and finding none is an error.
  std::vector<std::string> capabilities;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("assignment", &Network::assignment),
                           json::F("primary", &Network::primary),
                           json::F("disconnected", &Network::disconnected),
                           json::F("capabilities", &Network::capabilities));
  }
};

// An unmatched capability is an error only where the data centre has storage policies. Where it
// has none, no policy is chosen and creation goes on.
struct Storage {
  std::vector<std::string> capabilities;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("capabilities", &Storage::capabilities));
  }
};

// Numbers or numeric texts; 0 or below, or no number, keeps the OVF's value.
struct Hardware {
  json::Json number_of_cpus;
  json::Json cores_per_socket;
  json::Json memory_size;  // megabytes

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("numberOfCpus", &Hardware::number_of_cpus),
                           json::F("coresPerSocket", &Hardware::cores_per_socket),
                           json::F("memorySize", &Hardware::memory_size));
  }
};

struct SpecIvra {
  std::string name;  // the element name when empty
  // Compared with its case: "replace" upgrades in place.
  UpgradeStrategy upgrade_strategy;
  std::vector<OvfProperty> ovf_properties;
  std::optional<GuestCustomization> guest_customization;
  std::vector<Network> networks;
  Storage storage;
  std::optional<Hardware> hardware_customization;
  int timeout_minutes = 0;  // 0: 5 minutes
  // Property key to expected value. An empty value is met by any non-empty one, and an empty map
  // is met at once.
  std::map<std::string, std::string> ready_condition;

  static constexpr auto JsonFields() {
    using S = SpecIvra;
    return std::make_tuple(json::F("name", &S::name),
                           json::F("upgradeStrategy", &S::upgrade_strategy),
                           json::F("ovfProperties", &S::ovf_properties),
                           json::F("guestCustomization", &S::guest_customization),
                           json::F("networks", &S::networks), json::F("storage", &S::storage),
                           json::F("hardwareCustomization", &S::hardware_customization),
                           json::F("timeoutMinutes", &S::timeout_minutes),
                           json::F("readyCondition", &S::ready_condition));
  }
};

// The handlers (context prefixed with the element's name, spec resolved).
void Create(element::Context& ctx, SpecIvra& spec);
// Without a landing zone in the context it reaches nothing and keeps the record, so that a later
// removal can still find the Ivra.
void Remove(element::Context& ctx, SpecIvra& spec);
// Also looks the Ivra up by its name, which covers a creation that failed before its record was
// written.
void Clean(element::Context& ctx, SpecIvra& spec);
// Leaves the old state recoverable, either as the old Ivra powered off or as a snapshot, until
// CommitUpgrade or RollbackUpgrade settles it.
void Upgrade(element::Context& ctx, SpecIvra& spec);
void CommitUpgrade(element::Context& ctx, SpecIvra& spec);
void RollbackUpgrade(element::Context& ctx, SpecIvra& spec);

}  // namespace zandrel::elements::ivra
