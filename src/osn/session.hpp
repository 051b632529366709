// The current login session, as the server describes it, and the answer of a token endpoint.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/references.hpp"

namespace zandrel::osn {

// The user name of the solutions service account, in the organization "system".
inline constexpr const char* kSolutionsServiceAccount = "service-account-solutions-system-user";

class Session {
 public:
  virtual ~Session() = default;
  virtual std::string Id() const = 0;
  // True for the solutions service account (user and organization compared ignoring case).
  virtual bool IsSolutionsServiceAccount() const = 0;
  virtual EntityReference Org() const = 0;
  // The first role reference; an empty reference when there is none.
  virtual EntityReference Role() const = 0;
  virtual int SessionIdleTimeoutMinutes() const = 0;
  virtual EntityReference User() const = 0;
  // "<user name>@<organization name>".
  virtual std::string UserNameWithOrg() const = 0;
};

// The decoded answer of the current-session request.
struct SessionType : public Session {
  std::string id;
  EntityReference user;
  EntityReference org;
  std::string location;
  std::vector<std::string> roles;
  std::vector<EntityReference> role_refs;
  int session_idle_timeout_minutes = 0;

  std::string Id() const override { return id; }
  bool IsSolutionsServiceAccount() const override;
  EntityReference Org() const override { return org; }
  EntityReference Role() const override;
  int SessionIdleTimeoutMinutes() const override { return session_idle_timeout_minutes; }
  EntityReference User() const override { return user; }
  std::string UserNameWithOrg() const override { return user.name + "@" + org.name; }
  // Whether it holds what the current-session read gives: its id, the user's and the
  // organization's id and name, and a role reference with an id. Rights are granted to the role
  // and the service-account test reads the user and organization names.
  bool IsComplete() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &SessionType::id), json::F("user", &SessionType::user),
        json::F("org", &SessionType::org), json::F("location", &SessionType::location),
        json::F("roles", &SessionType::roles), json::F("roleRefs", &SessionType::role_refs),
        json::F("sessionIdleTimeoutMinutes", &SessionType::session_idle_timeout_minutes));
  }
};

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string refresh_token;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("access_token", &OAuthToken::access_token),
                           json::F("token_type", &OAuthToken::token_type),
                           json::F("expires_in", &OAuthToken::expires_in),
                           json::F("refresh_token", &OAuthToken::refresh_token));
  }
};

}  // namespace zandrel::osn
