/*
 * Runs GetHostCertificates against servers started on the loopback interface and checks the
 * returned chain or the text of the error. Pki issues a server certificate through an intermediate
 * from a fresh root, TlsServer presents that chain from a background thread, and a bare Listener
 * stands for a closed port or a peer that never answers. The tests read each port back from the
 * listener, so no fixed port is needed except in the check of port 0. ErrorOf turns a thrown error
 * into text for the matchers.
 */
#include "crypto/host_certificates.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "crypto/openssl.hpp"
#include "tests/support/package_signer.hpp"
#include "utils/background.hpp"
#include "utils/clock.hpp"

namespace zandrel::crypto {
namespace {

namespace support = tests::support;
using ::testing::HasSubstr;

// A listening socket on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  // Port 0 stays in the zeroed address, so the kernel picks a free port at bind, and getsockname
  // has to read it back afterwards. Once listen has run, the kernel completes connections up to
  // the backlog without an accept; the tests with a silent peer rely on that.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  // May be called more than once: the descriptor is reset to -1, so the destructor after an
  // explicit Close does not close a number that something else may have been given meanwhile. The
  // port number stays readable.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TLS server that presents `chain` (its own certificate first) to every client.
class TlsServer {
 public:
  // The chain must hold at least one certificate, and the key must belong to the first one. The
  // add1 call takes its own reference, so the caller's vector may be a temporary.
  TlsServer(const support::PrivateKey& key, const std::vector<Certificate>& chain) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), chain[0].Native());
    for (size_t i = 1; i < chain.size(); ++i)
      SSL_CTX_add1_chain_cert(ctx_.get(), chain[i].Native());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.Native());
    // Started last, because Serve uses the context at once and must find it with certificates and
    // key in place.
    thread_ = utils::StartBackground([this] { Serve(); });
  }
  // Serve sees the flag after its current poll or client. The join has to finish before the
  // members are destroyed, as the thread uses the listener and the context until it returns.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void Serve() {
    // A client that hangs up early must not end the test process with SIGPIPE.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      // The wait of 20 ms bounds how long an idle server takes to notice stop_; a blocking accept
      // would keep the destructor's join waiting.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), fd);
      // Clients are served one after another. A failed handshake, such as a client that rejects
      // the certificate, just ends this round and leaves the server ready for the next one.
      if (SSL_accept(ssl.get()) == 1) {
        char buf[64];
        SSL_read(ssl.get(), buf, sizeof(buf));  // until the client closes
      }
      // OpenSSL queues errors per thread, so what a failed handshake left behind would otherwise
      // be there still when the next client is handled. The descriptor is closed by hand because
      // SSL_set_fd does not hand over its ownership.
      ClearOpenSslErrors();
      ::close(fd);
    }
  }

  Listener listener_;
  SslCtxPtr ctx_;
  // Written by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The root is declared before the intermediate because members are initialised in declaration
// order and the intermediate is issued by the root.
struct Pki {
  support::Identity root;
  support::Identity intermediate;
  support::PrivateKey server_key = support::PrivateKey::Shared(support::KeyKind::kEcdsa);

  Pki()
      : root(support::MakeSelfSigned(support::PrivateKey::Shared(support::KeyKind::kEcdsa),
                                     {"Test Root CA", true, {}, {}, 30})),
        intermediate{
            support::PrivateKey::Shared(support::KeyKind::kEcdsa),
            support::IssueCertificate(support::PrivateKey::Shared(support::KeyKind::kEcdsa),
                                      {"Test Intermediate CA", true, {}, {}, 30}, root)} {}

  // Gives the server certificate first and its issuer second, the order TlsServer expects. The
  // root is left out, so a verifying client must get its trust anchor from the settings.
  std::vector<Certificate> ServerChain(std::vector<std::string> dns, std::vector<std::string> ips) {
    support::CertificateOptions o{"server", false, std::move(dns), std::move(ips), 30};
    return {support::IssueCertificate(server_key, o, intermediate), intermediate.certificate};
  }
};

// Gives "no error" when the function returns normally, a text that PortZeroMeans443 compares with.
// Exceptions not derived from std::exception pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(HostCertificatesTest, ReturnsThePresentedChainInOrder) {
  Pki pki;
  auto chain = pki.ServerChain({"localhost"}, {"127.0.0.1"});
  TlsServer server(pki.server_key, chain);

  // Without verification any chain is returned; with the root trusted it verifies too.
  EXPECT_EQ(GetHostCertificates("127.0.0.1", server.port(), {false, {}}), chain);
  // The address is covered by the certificate's IP entry and "localhost" in the next check by its
  // DNS entry, so both kinds of name are verified.
  EXPECT_EQ(GetHostCertificates("127.0.0.1", server.port(), {true, {pki.root.certificate}}), chain);
  EXPECT_EQ(GetHostCertificates("localhost", server.port(), {true, {pki.root.certificate}}), chain);
  // An intermediate given as trusted anchors the chain by itself.
  EXPECT_EQ(GetHostCertificates("127.0.0.1", server.port(), {true, {pki.intermediate.certificate}}),
            chain);
}

TEST(HostCertificatesTest, VerificationFailures) {
  Pki pki;
  TlsServer server(pki.server_key, pki.ServerChain({"elsewhere.example"}, {}));
  Pki other;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    TlsSettings settings;
    const char* error;
  };
  // The first two cases lack the right anchor. The last one trusts the right root, which leaves
  // the name as the only reason to fail.
  const std::vector<Case> cases = {
      {"unknown issuer in the system store", {true, {}}, "certificate verification failed"},
      {"another root", {true, {other.root.certificate}}, "certificate verification failed"},
      {"name mismatch", {true, {pki.root.certificate}}, "mismatch"},
  };
  for (const auto& c : cases) {
    std::string error =
        ErrorOf([&] { GetHostCertificates("127.0.0.1", server.port(), c.settings); });
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
    EXPECT_THAT(error, HasSubstr(address)) << c.name;
  }
  // With verification off the same server yields its two certificates, server and intermediate,
  // which shows that the failures above came from verification and not from the connection.
  EXPECT_EQ(GetHostCertificates("127.0.0.1", server.port(), {false, {}}).size(), 2u);
}

// Opening and closing a listener yields a port number that was free a moment ago and has no
// listener now.
TEST(HostCertificatesTest, ConnectFailureNamesTheAddress) {
  Listener closed;
  int port = closed.port();
  closed.Close();
  EXPECT_THAT(ErrorOf([&] {
                GetHostCertificates("127.0.0.1", port, {false, {}});
              }),
              HasSubstr("127.0.0.1:" + std::to_string(port)));
}

TEST(HostCertificatesTest, PortZeroMeans443) {
  std::string error = ErrorOf([] { GetHostCertificates("127.0.0.1", 0, {false, {}}); });
  // The test cannot control port 443 of the machine, so a successful call is skipped; any failure
  // still has to name the port that 0 was turned into.
  if (error == "no error") GTEST_SKIP() << "something answers TLS on port 443 here";
  EXPECT_THAT(error, HasSubstr("127.0.0.1:443"));
}

TEST(HostCertificatesTest, GivesUpWhenThePeerNeverAnswersWithinTheLimit) {
  // The kernel accepts the connection, but nobody ever answers the TLS handshake.
  Listener silent;
  // Pins the default limit, which the test then shortens to keep the run quick.
  EXPECT_EQ(TlsSettings{}.timeout, std::chrono::seconds(10));
  TlsSettings settings{false, {}};
  settings.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  std::string error = ErrorOf([&] { GetHostCertificates("127.0.0.1", silent.port(), settings); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(error, HasSubstr("i/o timeout after 300ms"));
  // The lower bound shows that the call really waited. The upper bound of 5 s lies below the 10 s
  // default, so a call that ignored the 300 ms setting would fail here.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Each cause must arrive as a ConnectError whose Reason starts with the expected words; another
// exception type escapes the catch and fails the test.
TEST(HostCertificatesTest, ConnectFailuresSayTheirCause) {
  Listener closed;
  const int closed_port = closed.port();
  closed.Close();
  Listener silent;
  TlsSettings quick{false, {}};
  quick.timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string name;
    std::string host;
    int port;
    std::string reason;
  };
  // The unknown host case ends at an open parenthesis because the words after it are left
  // unchecked; hence the prefix match. Names under .invalid are reserved and never resolve.
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1", closed_port, "connection refused (nothing listens on that port)"},
      {"unknown host", "nosuch.invalid", 443,
       "unknown host: the name \"nosuch.invalid\" does not resolve ("},
      {"no TLS answer", "127.0.0.1", silent.port(),
       "connected, but no TLS answer within 300ms (is the port plain HTTP, or another service?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      GetHostCertificates(c.host, c.port, quick);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "connected";
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.Reason(), ::testing::StartsWith(c.reason));
      // The error itself keeps the address and the system's words.
      EXPECT_THAT(e.what(), HasSubstr(c.host + ":" + std::to_string(c.port)));
    }
  }
}

}  // namespace
}  // namespace zandrel::crypto
