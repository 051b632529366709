// What the service-account kind's handlers share (internal to the kind).
#pragma once

#include <optional>
#include <string>

#include "elements/element/context.hpp"
#include "elements/serviceaccount/serviceaccount.hpp"
#include "osn/oauth/oauth.hpp"
#include "osn/role/role.hpp"
#include "osn/serviceaccount/serviceaccount.hpp"

namespace zandrel::elements::serviceaccount {

inline constexpr const char* kClientSnapshotKey = "oauthClient";
inline constexpr const char* kAccountSnapshotKey = "serviceAccount";
inline constexpr const char* kClientIdOutput = "clientId";
inline constexpr const char* kDeviceCodeOutput = "deviceCode";
inline constexpr const char* kRefreshTokenOutput = "refreshToken";

using osn::serviceaccount::ServiceAccount;

// The role named by the spec (no organization); fails with "role '%s' does not exist".
osn::role::Role FindRole(element::Context& ctx, const SpecServiceAccount& spec);

// `text` in lower case: accounts are looked up by their name in lower case.
std::string Lower(std::string text);

// The client id of an account: the last 36 characters of its id.
std::string ClientId(const ServiceAccount& account);

// Steps 2 and 3 of the creation: the grant (a device code approved for the account) and the
// token exchange, resuming from the outputs an earlier run stored.
void GrantAndExchange(element::Context& ctx, const ServiceAccount& account);

}  // namespace zandrel::elements::serviceaccount
