// OAuth 2.0 with the server: registering a client (RFC 7591) and the device authorization grant
// (RFC 8628) through which a service account obtains its tokens. The device code and the
// refresh token are secrets: callers keep them only encrypted and never log them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"

namespace zandrel::osn::oauth {

inline constexpr const char* kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// The registration record.
struct Client {
  std::string client_id;  // filled by the server
  std::string client_name;
  std::vector<std::string> grant_types;
  std::string token_endpoint_auth_method;
  std::string client_uri;
  std::string software_id;
  std::string software_version;
  std::string scope;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("client_id", &Client::client_id, json::kOmitEmpty),
                           json::F("client_name", &Client::client_name),
                           json::F("grant_types", &Client::grant_types, json::kOmitEmpty),
                           json::F("token_endpoint_auth_method",
                                   &Client::token_endpoint_auth_method, json::kOmitEmpty),
                           json::F("client_uri", &Client::client_uri, json::kOmitEmpty),
                           json::F("software_id", &Client::software_id),
                           json::F("software_version", &Client::software_version, json::kOmitEmpty),
                           json::F("scope", &Client::scope));
  }
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("device_code", &DeviceAuthorization::device_code),
                           json::F("user_code", &DeviceAuthorization::user_code),
                           json::F("verification_uri", &DeviceAuthorization::verification_uri),
                           json::F("expires_in", &DeviceAuthorization::expires_in),
                           json::F("interval", &DeviceAuthorization::interval));
  }
};

struct Token {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string refresh_token;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("access_token", &Token::access_token), json::F("token_type", &Token::token_type),
        json::F("expires_in", &Token::expires_in), json::F("refresh_token", &Token::refresh_token));
  }
};

// Registers the client; the server's answer is decoded into `registration` (its client id).
void RegisterClient(osn::Client& client, Client& registration);
// Asks for a device authorization for the OAuth client `client_id`.
DeviceAuthorization RequestDeviceAuthorization(osn::Client& client, const std::string& client_id);
// Approves the user code with the client's own login.
void GrantDevice(osn::Client& client, const std::string& user_code);
// Redeems an approved device code for the tokens of the OAuth client.
Token RetrieveTokenByDeviceCode(osn::Client& client, const std::string& client_id,
                                const std::string& device_code);

}  // namespace zandrel::osn::oauth
