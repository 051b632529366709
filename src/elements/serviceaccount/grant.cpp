// The device flow of an account, resumable: a stored device code means this instance approved
// a grant, a stored refresh token that the exchange was done. Neither secret ever reaches a log
// line, an error text or the transaction data.
#include "elements/serviceaccount/common.hpp"
#include "osn/client.hpp"

namespace zandrel::elements::serviceaccount {
namespace {

std::string StoredText(const element::Context& ctx, const char* key) {
  std::optional<json::Json> value = ctx.properties->Get(key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

struct Grant {
  std::string device_code;
  bool fresh = false;  // step 2 made this code now
};

// Step 2.
Grant EnsureGrant(element::Context& ctx, const ServiceAccount& account) {
  Grant grant{StoredText(ctx, kDeviceCodeOutput)};
  std::string status = account.status;
  if (grant.device_code.empty() && account.IsActiveOrGranted()) {
    // Authorized by someone else, or by a run whose code was lost: start over.
    osn::serviceaccount::Revoke(*ctx.client, account.id, "");
    status = "CREATED";
  }
  if (status == "CREATED" || status == "REQUESTED") {
    osn::oauth::DeviceAuthorization authorization =
        osn::oauth::RequestDeviceAuthorization(*ctx.client, ClientId(account));
    ctx.properties->SetSecure(kDeviceCodeOutput, authorization.device_code);
    osn::oauth::GrantDevice(*ctx.client, authorization.user_code);
    grant = Grant{authorization.device_code, true};
  }
  return grant;
}

// The OAuth error code of a refused token request ("" for any other failure).
std::string OAuthErrorOf(const osn::UnexpectedStatusError& e) {
  json::Json body = json::Json::parse(e.response().body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return "";
  return body["error"].get<std::string>();
}

void Exchange(element::Context& ctx, const ServiceAccount& account, const Grant& grant) {
  osn::oauth::Token token =
      osn::oauth::RetrieveTokenByDeviceCode(*ctx.client, ClientId(account), grant.device_code);
  ctx.properties->SetSecure(kRefreshTokenOutput, token.refresh_token);
}

}  // namespace

void GrantAndExchange(element::Context& ctx, const ServiceAccount& account) {
  Grant grant = EnsureGrant(ctx, account);
  // A refresh token from before a new grant died with the revoke that preceded the grant.
  if (!grant.fresh && !StoredText(ctx, kRefreshTokenOutput).empty()) return;
  try {
    Exchange(ctx, account, grant);
    return;
  } catch (const osn::UnexpectedStatusError& e) {
    // The stored code outlived its lifetime, or was redeemed by a run that ended before it kept
    // the refresh token: authorize once more. Any other refusal ends the operation.
    const std::string error = OAuthErrorOf(e);
    if (error != "expired_token" && error != "invalid_grant") throw;
  }
  ctx.logger.Infof("device code of service account '{}' is no longer valid; authorizing again",
                   account.name);
  osn::serviceaccount::Revoke(*ctx.client, account.id, "");
  ctx.properties->Set(kDeviceCodeOutput, nullptr);
  ServiceAccount revoked = account;
  revoked.status = "CREATED";
  Exchange(ctx, account, EnsureGrant(ctx, revoked));
}

}  // namespace zandrel::elements::serviceaccount
