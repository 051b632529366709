// Creation of the server client from the connection options.
#include "cmd/osn_client_options.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd {
namespace {
// Transient failures are tried again this many times.
constexpr int kClientRetryCount = 5;

// Shared by both public forms, which differ only in the last argument. The options are copied as
// they are, without validation, so callers run ValidateOsnFlags beforehand if they want its
// messages.
std::shared_ptr<osn::Client> CreateClient(const OsnClientOptions& options,
                                          std::string_view operation_name,
                                          bool accept_missing_product_version) {
  // Loading the manifest comes first: if it throws, no client has been made and no request has
  // gone out.
  const solution::Manifest& manifest = solution::GetLocalManifest();
  osn::ClientConfig config;
  config.host = options.host;
  config.port = options.port;
  config.username = options.username;
  config.password = options.password;
  config.auth_token = options.auth_token;
  config.api_version = options.api_version;
  config.certificate = options.certificate;
  config.certificate_file = options.certificate_file;
  // The id is fixed for the client's lifetime, so a client made for one operation keeps that name
  // in its requests.
  config.operation_id = BuildOperationId(operation_name, manifest);
  config.retry_count = kClientRetryCount;
  config.accept_missing_product_version = accept_missing_product_version;
  return osn::NewClient(config);
}

}  // namespace

std::shared_ptr<osn::Client> OsnClientOptions::CreateOsnClient(
    std::string_view operation_name) const {
  return CreateClient(*this, operation_name, false);
}

// Passing true lets construction go on when the cells list is forbidden; the client then reports a
// placeholder product version.
std::shared_ptr<osn::Client> OsnClientOptions::CreateOsnClientAllowCellVersionForbidden(
    std::string_view operation_name) const {
  return CreateClient(*this, operation_name, true);
}

}  // namespace zandrel::cmd
