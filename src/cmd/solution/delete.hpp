// `delete solution`: removes the registration of the local add-on version from the server: the
// catalog items that registration and the Ivra elements uploaded to the landing zone, then the
// solution entity. It refuses while instances of this version exist and never creates entity
// types.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/osn_client_options.hpp"
#include "engine/registration/context.hpp"
#include "instance/instance.hpp"
#include "solution/trust.hpp"

namespace zandrel::cmd::solution {

struct DeleteOptions : OsnClientOptions {
  // The connection option messages, together.
  void Validate() const;
  void Run() const;
};

struct DeleteContext : engine::registration::Context {
  explicit DeleteContext(osn::ClientPtr client);

  ::zandrel::solution::VendorCertificateChain* vendor_certificate = nullptr;
  // Every server version of the instance type, newest first.
  entity::TypeList<::zandrel::instance::Instance> instance_types;
  // The instances of this add-on version.
  std::vector<::zandrel::instance::Instance> instances;

  void Delete();

 private:
  void LoadInstanceTypes();
  void LoadInstances();
  void DeleteCatalogArtifacts();
};

// The catalog items of an add-on version, by item name, with the label its log line shows: the
// add-on identifier ("solution ISO"), and "<identifier>-<element>" for each Ivra element
// ("Ivra Template").
std::map<std::string, std::string> CatalogArtifacts(const ::zandrel::solution::Manifest& manifest);

// Whether an instance entity named `entity_name`, whose record names the instance
// `instance_name`, belongs to the add-on version registered as `solution_name`. The server's
// name filter "<solution name>-*" also matches the instances of versions that merely begin with
// this one ("1.0.0-rc1" for "1.0.0").
bool IsInstanceOfVersion(const std::string& entity_name, const std::string& instance_name,
                         const std::string& solution_name);

// The leaf "solution" of `delete`.
std::shared_ptr<Command> NewDeleteCommand();

}  // namespace zandrel::cmd::solution
