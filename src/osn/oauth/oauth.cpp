/*
 * Sends the requests of client registration and of the device flow, one request per function, over
 * the caller's connected client. Nothing is kept between calls: the caller carries the client id,
 * the user code and the device code from one step to the next. The order is register, request the
 * authorization, grant the user code, then redeem the device code.
 */
#include "osn/oauth/oauth.hpp"

namespace zandrel::osn::oauth {
namespace {
constexpr const char* kForm = "application/x-www-form-urlencoded";
}  // namespace

// The same object is request and result: it is turned into JSON while the parameters are built,
// before the answer is decoded into it.
void RegisterClient(osn::Client& client, Client& registration) {
  client.PostEntity(PostRequestParams{.url = "/oauth/provider/register",
                                      .body = json::ToJson(registration),
                                      .expected_status_codes = {200}},
                    registration);
}

DeviceAuthorization RequestDeviceAuthorization(osn::Client& client, const std::string& client_id) {
  DeviceAuthorization authorization;
  client.PostEntity(PostRequestParams{.url = "/oauth/provider/device_authorization",
                                      .accept = "application/json",
                                      .content_type = kForm,
                                      .values = FormValues{{"client_id", {client_id}}},
                                      .expected_status_codes = {200}},
                    authorization);
  return authorization;
}

void GrantDevice(osn::Client& client, const std::string& user_code) {
  // Success is a 204, which has no body, so nothing is decoded.
  client.Post(PostRequestParams{.url = "/cloudapi/1.0.0/deviceLookup/grant",
                                .body = json::Json{{"userCode", user_code}},
                                .expected_status_codes = {204}});
}

// Does not wait for the approval itself; a caller that wants to wait has to call again.
Token RetrieveTokenByDeviceCode(osn::Client& client, const std::string& client_id,
                                const std::string& device_code) {
  Token token;
  client.PostEntity(PostRequestParams{.url = "/oauth/provider/token",
                                      .accept = "application/json",
                                      .content_type = kForm,
                                      .values = FormValues{{"grant_type", {kDeviceCodeGrantType}},
                                                           {"client_id", {client_id}},
                                                           {"device_code", {device_code}}},
                                      .expected_status_codes = {200}},
                    token);
  return token;
}

}  // namespace zandrel::osn::oauth
