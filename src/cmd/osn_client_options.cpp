/*
 * Turns connection flags into checked options and brackets server work with the end of its
 * session. Binding takes defaults from the configuration, and validation later collects every
 * problem from the parsed values without contacting the server. For the work itself,
 * RunReportedSession wraps it in usage reporting and RunThenEndSession closes the session around
 * both, on success, failure or interruption.
 */
#include "cmd/osn_client_options.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "config/registry.hpp"
#include "logging/logging.hpp"
#include "solution/manifest.hpp"
#include "utils/files.hpp"
#include "utils/interrupt.hpp"
#include "utils/text.hpp"

namespace zandrel::cmd {

int ConfiguredPort() {
  // A configured port beyond any int is kept out of range, so validation refuses it rather than
  // a cut-down value passing as another port.
  int64_t configured = config::GetInt("port");
  // Text that is not a number, such as "x", also reads as 0 and so gives 443.
  if (configured == 0) return 443;
  // The range is compared in 64 bits before the cast. This is only the range of int, so 70000
  // passes here and is refused by ValidateOsnFlags.
  if (configured >= std::numeric_limits<int>::min() &&
      configured <= std::numeric_limits<int>::max()) {
    return static_cast<int>(configured);
  }
  return -1;
}

void OsnClientOptions::BindOsnFlags(FlagSet& flags) {
  int configured_port = ConfiguredPort();
  flags.String(&host, "host", config::GetString("host"), "Ostrane url");
  flags.Int(&port, "port", configured_port, "Ostrane port");
  flags.String(&username, "username", config::GetString("username"),
               "Ostrane username (exclusive with token)");
  flags.String(&password, "password", config::GetString("password"),
               "Ostrane password (exclusive with token)");
  flags.HideDefault("password");
  flags.String(&auth_token, "auth-token", config::GetString("auth-token"),
               "Ostrane API/refresh token (exclusive with username and password)");
  flags.HideDefault("auth-token");
  flags.String(&api_version, "api-version", config::GetString("api-version"),
               "Ostrane API version");
  flags.String(&certificate, "certificate", config::GetString("certificate"),
               "Trusted PEM certificates for Ostrane");
  flags.String(&certificate_file, "certificate-file", config::GetString("certificate-file"),
               "File with trusted PEM certificates for Ostrane");
}

Errors OsnClientOptions::ValidateOsnFlags() const {
  Errors errs;
  if (host.empty()) errs.Add("Flag host is required.");
  if (port < 1 || port > 65535) errs.Add("Flag port must be between 1 and 65535.");
  // At most one credentials message is added. A token doesn't excuse half a pair: a username and
  // token without a password still gives "Flag password is required.", while a token with a
  // complete pair passes.
  if (username.empty() && password.empty() && auth_token.empty()) {
    errs.Add("Ostrane API token or username and password is required.");
  } else if (username.empty() && !password.empty()) {
    errs.Add("Flag username is required.");
  } else if (!username.empty() && password.empty()) {
    errs.Add("Flag password is required.");
  }
  // An empty path means no file was given and is not checked; a folder counts as a missing file.
  if (!certificate_file.empty() && !utils::FileExists(certificate_file)) {
    errs.Add(fmt::format("Ostrane certificate file '{}' does not exist.", certificate_file));
  }
  return errs;
}

std::string BuildOperationId(std::string_view operation_name, const solution::Manifest& manifest) {
  // Works on a copy, as the manifest is const. Only dots change: "1.2.0" becomes "1-2-0" and other
  // characters stay.
  std::string version = manifest.version;
  for (char& c : version) {
    if (c == '.') c = '-';
  }
  return fmt::format("zandrel-{}-{}-{}-{}", operation_name,
                     utils::ReplaceAllNonAlphanumericCharacters(manifest.vendor),
                     utils::ReplaceAllNonAlphanumericCharacters(manifest.name), version);
}

void RunThenEndSession(osn::Client& client, const std::function<void()>& work) {
  // Interrupted, the process stops where it is, but it leaves no session open on the server.
  utils::InterruptCleanup end_session([&client] { client.CloseMySession(); });
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    // The exception is kept rather than passed on at once, so that the same closing code runs for
    // both outcomes.
    failure = std::current_exception();
  }
  try {
    client.CloseMySession();
  } catch (const std::exception& e) {
    // Swallowed so that a failed close neither hides the work's own exception nor turns a success
    // into a failure.
    logging::Debugf("Closing the session failed: {}", e.what());
  }
  if (failure) std::rethrow_exception(failure);
}

void RunReportedSession(const std::string& operation, osn::Client& client,
                        const std::function<void()>& work) {
  // Reporting is the inner layer because it is given the client, whose session must still be open
  // at that point.
  RunThenEndSession(client,
                    [&] { analytics::RunReported(operation, std::nullopt, &client, work); });
}

}  // namespace zandrel::cmd
