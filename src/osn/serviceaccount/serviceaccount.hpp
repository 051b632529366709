// Service accounts: the server identities made for registered OAuth clients, each bound to a
// role, that obtain their tokens through the device authorization grant (osn/oauth). Every
// operation runs in the context of an organization id (empty: none).
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::serviceaccount {

// The server's statuses: "CREATED" and "REQUESTED" may ask for a device authorization;
// "GRANTED" and "ACTIVE" are authorized.
using Status = std::string;

struct ServiceAccount {
  std::string id;
  std::string name;
  std::string software_id;
  std::string software_version;
  std::string uri;
  EntityReference role;
  EntityReference organization;
  Status status;

  // The status is "ACTIVE" or "GRANTED" (case-sensitive).
  bool IsActiveOrGranted() const { return status == "ACTIVE" || status == "GRANTED"; }

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &ServiceAccount::id, json::kOmitEmpty),
        json::F("name", &ServiceAccount::name), json::F("softwareId", &ServiceAccount::software_id),
        json::F("softwareVersion", &ServiceAccount::software_version),
        json::F("uri", &ServiceAccount::uri), json::F("role", &ServiceAccount::role),
        json::F("org", &ServiceAccount::organization), json::F("status", &ServiceAccount::status));
  }
};

// The account with that id (exactly; an empty id finds none without asking), or with that name
// (looked up in lower case, as the server keeps the names), or none.
std::optional<ServiceAccount> FindById(Client& client, const std::string& id,
                                       const std::string& organization_id);
std::optional<ServiceAccount> FindByName(Client& client, const std::string& name,
                                         const std::string& organization_id);
ServiceAccount Get(Client& client, const std::string& id, const std::string& organization_id);
// The server's answer is decoded into `account`.
void Update(Client& client, ServiceAccount& account, const std::string& organization_id);
// Withdraws the account's authorization (it may then ask for a device authorization again).
void Revoke(Client& client, const std::string& id, const std::string& organization_id);
// Deletes the account and waits for the server's deletion task (an indeterminate tracker
// "Deleting").
void Delete(Client& client, const std::string& id, const std::string& organization_id);

}  // namespace zandrel::osn::serviceaccount
