// The "user" element kind: a user account with one role, in the solutions organization (the
// landing zone) or, with "systemScope", in the system organization. Its name and password are
// the element's outputs; the password is stored only encrypted.
#pragma once

#include <string>
#include <tuple>

#include "elements/element/type.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::user {

struct SpecUser {
  std::string username;  // used in lower case
  std::string password;  // generated when empty
  std::string description;
  std::string role_name;
  std::string full_name;  // the username as written when empty
  std::string email;
  std::string provider_type;  // "LOCAL" when empty
  bool system_scope = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("username", &SpecUser::username), json::F("password", &SpecUser::password),
        json::F("description", &SpecUser::description), json::F("roleName", &SpecUser::role_name),
        json::F("fullName", &SpecUser::full_name), json::F("email", &SpecUser::email),
        json::F("providerType", &SpecUser::provider_type),
        json::F("systemScope", &SpecUser::system_scope));
  }
};

// The handlers (context prefixed with the element's name, spec resolved).
void Create(element::Context& ctx, SpecUser& spec);
void Remove(element::Context& ctx, SpecUser& spec);
void Upgrade(element::Context& ctx, SpecUser& spec);
void CommitUpgrade(element::Context& ctx, SpecUser& spec);
void RollbackUpgrade(element::Context& ctx, SpecUser& spec);

}  // namespace zandrel::elements::user
