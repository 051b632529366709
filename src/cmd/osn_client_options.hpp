// The server connection options that every command talking to the Ostrane server embeds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.hpp"
#include "cmd/error_list.hpp"
#include "osn/client.hpp"

namespace zandrel::solution {
struct Manifest;
}

namespace zandrel::cmd {

// The default of every command's --port: the configured "port", 443 when it reads as 0, and -1
// (refused by validation) when it is beyond any int.
int ConfiguredPort();

struct OsnClientOptions {
  std::string host;
  int port = 443;
  std::string username;
  std::string password;
  std::string auth_token;
  std::string api_version;
  std::string certificate;
  std::string certificate_file;

  // Registers --host, --port, --username, --password, --auth-token, --api-version,
  // --certificate and --certificate-file on the command's own options, defaults from the
  // configuration keys of the same names (the port 443 when the configured one reads as 0).
  // Help never shows the configured password or token.
  void BindOsnFlags(FlagSet& flags);

  // Every failing check, in order: host, port range, credentials, certificate file.
  Errors ValidateOsnFlags() const;

  // A logged-in server client whose requests carry the operation id built from
  // `operation_name` and the local manifest (retry count 5). The local manifest's error, and
  // every failure of the client's construction, are thrown unchanged.
  std::shared_ptr<osn::Client> CreateOsnClient(std::string_view operation_name) const;
  // The same, tolerating a 403 on the server's cells list (bootstrap and trust).
  std::shared_ptr<osn::Client> CreateOsnClientAllowCellVersionForbidden(
      std::string_view operation_name) const;
};

// The identifier of a command's server requests: "zandrel-<operation>-<vendor>-<name>-<version>"
// with vendor and name stripped of everything but ASCII letters, digits and blanks, and the
// version's "." written as "-". The operation name is used as given.
std::string BuildOperationId(std::string_view operation_name, const solution::Manifest& manifest);

// Runs `work` and then ends the client's session whatever the outcome. The work's outcome
// stands: a session the server already ended is only logged at debug level.
void RunThenEndSession(osn::Client& client, const std::function<void()>& work);

// A command's whole server part: analytics::RunReported inside RunThenEndSession.
void RunReportedSession(const std::string& operation, osn::Client& client,
                        const std::function<void()>& work);

}  // namespace zandrel::cmd
