// The certificate chain that a TLS server presents.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "crypto/certificate.hpp"
#include "errors/errors.hpp"

namespace zandrel::crypto {

struct TlsSettings {
  // Verify the chain and the host name. When false, any chain is accepted (self-signed, expired,
  // issued for another name).
  bool verify = true;
  // The only certificates trusted as roots (or as anchors anywhere in the chain); empty means the
  // system trust store.
  std::vector<Certificate> roots;
  // Connecting and the handshake together must end within this limit. It is measured in real
  // time, not on the process clock: it bounds how long the peer may take to answer, which a
  // test clock that runs faster cannot shorten.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// A connection or handshake that failed, with its cause in the few words a user acts on:
// "connection refused", "unknown host", a time-out, a port that does not speak TLS.
class ConnectError : public errors::ZandrelError {
 public:
  ConnectError(const errors::ZandrelError& error, std::string reason)
      : errors::ZandrelError(error), reason_(std::move(reason)) {}
  // The cause alone, without the address ("connection refused (nothing listens on that
  // port)").
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// Connects to "host:port" (port 0 means 443), runs the TLS handshake with `host` as server name
// and returns the certificates the server sent, its own first. Throws the wrapped connect,
// time-out, handshake or verification error; a failure to connect or to complete the handshake
// is a ConnectError.
std::vector<Certificate> GetHostCertificates(const std::string& host, int port,
                                             const TlsSettings& settings);

}  // namespace zandrel::crypto
