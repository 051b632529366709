/*
 * Fetches a server's certificate chain and prints it as PEM, optionally copying the same text to a
 * file. Options are bound first and checked at the start of a run; the chain is then fetched whole
 * before any output begins. The file wrapper turns system call failures into errors and owns the
 * descriptor until it is closed.
 */
#include "cmd/certificate/certificate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "cmd/error_list.hpp"
#include "cmd/osn_client_options.hpp"
#include "config/registry.hpp"
#include "crypto/certificate.hpp"
#include "crypto/host_certificates.hpp"
#include "errors/errors.hpp"

namespace zandrel::cmd::certificate {

namespace {

// The output file, closed when the command ends.
class OutputFile {
 public:
  // Creates the file (permissions 0644) or empties an existing one.
  explicit OutputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) Fail("open");
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would share the descriptor, and both destructors would close it.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(std::string_view text) {
    // One write may take part of the text: if 600 of 1000 bytes are accepted, the next round
    // offers the remaining 400. An interrupted call wrote nothing and is simply repeated.
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("write");
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // A failed close can lose what was written; it is reported like a failed write.
  void Close() {
    int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again when
    // Fail throws.
    fd_ = -1;
    if (::close(fd) != 0) Fail("close");
  }

 private:
  [[noreturn]] void Fail(const char* operation) {
    // Reads errno, so it must be called directly after the failed system call.
    throw errors::Newf("{} {}: {}", operation, path_, std::strerror(errno));
  }

  std::string path_;
  int fd_ = -1;
};

}  // namespace

void GetOptions::BindFlags(FlagSet& flags) {
  flags.String(&host, "host", config::GetString("host"), "Ostrane url");
  flags.Int(&port, "port", ConfiguredPort(), "Ostrane port");
  flags.StringP(&output, "output", "o", config::GetString("output"),
                "File to store fetched certificates.");
}

void GetOptions::Validate() const {
  Errors errs = NewErrorList();
  if (host.empty()) errs.Add("Flag host is required.");
  if (port < 1 || port > 65535) errs.Add("Flag port must be between 1 and 65535.");
  errs.ThrowIfAny();
}

void GetOptions::Run() const {
  Validate();
  // The chain is fetched to be inspected, so it is not verified: self-signed and expired
  // certificates are shown as well.
  crypto::TlsSettings settings;
  settings.verify = false;
  std::vector<crypto::Certificate> chain = crypto::GetHostCertificates(host, port, settings);
  // Opened only after the fetch has succeeded, because opening empties an existing file; an
  // unreachable host leaves the old content in place.
  std::unique_ptr<OutputFile> file;
  if (!output.empty()) {
    try {
      file = std::make_unique<OutputFile>(output);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  }
  for (const auto& certificate : chain) {
    std::string pem = crypto::EncodeCertificate(certificate);
    std::cout << pem;
    // Shows each certificate before the file write that follows, which may throw.
    std::cout.flush();
    if (file) file->Write(pem);
  }
  if (file) file->Close();
}

std::shared_ptr<Command> NewGetCommand() {
  auto options = std::make_shared<GetOptions>();
  auto command = std::make_shared<Command>("certificates", "Fetch server certificates");
  command->AddAlias("certificate");
  options->BindFlags(command->Flags());
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::certificate
