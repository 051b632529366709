// The "service-account" element kind: an OAuth client registered for a service account with one
// role, authorized through the device flow on behalf of the operator, so that the add-on's own
// software can later obtain access tokens with the stored refresh token. The client id is an
// output; the device code and the refresh token are stored only encrypted. Every call is made
// without an organization context.
#pragma once

#include <string>
#include <tuple>

#include "elements/element/type.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::serviceaccount {

struct SpecServiceAccount {
  std::string name;  // looked up in lower case, registered as written
  std::string uri;
  std::string software_id;       // a random UUID when empty at creation
  std::string software_version;  // unused: the add-on's version is sent
  std::string role_name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &SpecServiceAccount::name),
                           json::F("uri", &SpecServiceAccount::uri),
                           json::F("softwareId", &SpecServiceAccount::software_id),
                           json::F("softwareVersion", &SpecServiceAccount::software_version),
                           json::F("roleName", &SpecServiceAccount::role_name));
  }
};

// The handlers (context prefixed with the element's name, spec resolved).
void Create(element::Context& ctx, SpecServiceAccount& spec);
void Remove(element::Context& ctx, SpecServiceAccount& spec);
void Upgrade(element::Context& ctx, SpecServiceAccount& spec);
void CommitUpgrade(element::Context& ctx, SpecServiceAccount& spec);
void RollbackUpgrade(element::Context& ctx, SpecServiceAccount& spec);

}  // namespace zandrel::elements::serviceaccount
