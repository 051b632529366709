// The device-code grant of the OAuth token endpoints, which the core's token endpoint hands
// over to the service-account area.
#pragma once

#include <map>
#include <string>

#include "router.hpp"

namespace zandrel::sim {

inline constexpr const char* kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// Answers a token request of grant type kDeviceCodeGrantType made at the token endpoint of
// organization `org` (form members "client_id" and "device_code"). Takes the state lock.
void DeviceCodeToken(Call& call, const std::map<std::string, std::string>& form,
                     const std::string& org);

}  // namespace zandrel::sim
