/*
 * Wires the `trust` leaf: flags are parsed into options, the options are validated and open a
 * client, and a reported session then runs the trust step. That step reads the vendor chain,
 * checks the package and asks the server before it adds anything, so a repeated run ends at the
 * query.
 */
#include "cmd/trust/trust.hpp"

#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"
#include "solution/manifest.hpp"
#include "solution/trust.hpp"

namespace zandrel::cmd::trust {

void Options::Validate() const {
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  errs.ThrowIfAny();
}

void Options::Run() const {
  Validate();
  // A caller who may not list the server's cells can still trust a vendor.
  osn::ClientPtr client = CreateOsnClientAllowCellVersionForbidden("trust");
  RunReportedSession("trust", *client, [&] { Context{client}.Realize(); });
}

void Context::Realize() const {
  try {
    solution::VendorCertificateChain& chain = solution::GetVendorCertificate();
    // Runs before the trust query and the upload, so a package on which it throws adds nothing to
    // the library.
    solution::ValidateIntegrityAndSignatureManifestOnlyOperation();
    const solution::Manifest& manifest = solution::GetLocalManifest();
    if (chain.IsTrusted(*client, manifest)) {
      logging::Info("Solution add-on certificate is already trusted");
      return;
    }
    logging::Info("Adding solution add-on certificate to Ostrane certificate library");
    chain.Trust(*client, manifest);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  } catch (...) {
    throw errors::WrapCurrent();
  }
}

std::shared_ptr<Command> NewCommand() {
  auto options = std::make_shared<Options>();
  auto command =
      std::make_shared<Command>("trust", "Trust Solution Add-On certificate with Ostrane");
  options->BindOsnFlags(command->Flags());
  // Capturing the shared pointer keeps the flag-bound options alive after this function returns.
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::trust
