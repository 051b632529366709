/*
 * Connects to a server over TCP, runs a TLS client handshake and returns the certificates the
 * server presented. The socket is non-blocking: when the connection or the handshake has to wait,
 * control goes to one polling method, which throws once a deadline shared by both phases has
 * passed. Failures in either phase carry two texts, a technical message with the address and a
 * shorter cause for the user. The signal guard and the socket are created before the TLS objects
 * and so outlive them.
 */
#include "crypto/host_certificates.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "crypto/openssl.hpp"
#include "errors/errors.hpp"

namespace zandrel::crypto {

namespace {

// "10s", or "250ms" for a limit that is not whole seconds.
std::string FormatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Leaves -1 behind, so the moved-from object does not close the descriptor that now belongs to
  // this one.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    // The previous descriptor passes to `other`, whose destructor closes it.
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keeps a write to a socket the peer closed from ending the process: SIGPIPE is blocked on this
// thread while the connection lives, and one raised meanwhile is taken off again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers a SIGPIPE that was already waiting, so that the destructor leaves it for its
    // rightful receiver.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        timespec zero{0, 0};
        // The signal must be taken off before the old mask returns, or unblocking would deliver
        // it. The zero time-out keeps this from hanging if it is already gone.
        while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Holds the address text, the limit and one deadline fixed at construction. Time spent waiting for
// one address is therefore no longer available for the next one or for the handshake.
class Dialer {
 public:
  Dialer(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)),
        timeout_(timeout),
        deadline_(std::chrono::steady_clock::now() + timeout) {}

  // `reason`: the cause as the user is told it; `what` by default.
  [[noreturn]] void Fail(const std::string& what, std::string reason = "") const {
    if (reason.empty()) reason = what;
    throw ConnectError(errors::Newf("connect to {}: {}", address_, what), std::move(reason));
  }

  // Waits until `fd` is ready for `events`; throws when the deadline passes first. `connected`:
  // the TCP connection stands and the TLS answer is awaited.
  void Wait(int fd, short events, bool connected = false) const {
    for (;;) {
      // Checked on every pass, so a poll interrupted by a signal goes on with the time left and
      // does not start the limit afresh.
      if (std::chrono::steady_clock::now() >= deadline_) {
        std::string limit = FormatLimit(timeout_);
        Fail(fmt::format("i/o timeout after {}", limit),
             connected ? fmt::format("connected, but no TLS answer within {} (is the port plain "
                                     "HTTP, or another service?)",
                                     limit)
                       : fmt::format("no answer within {}", limit));
      }
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline. The deadline can also pass between the two clock readings; the lower
      // bound of 0 below matters then, since a negative time-out makes poll wait without end.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      // poll also returns for an error or hang-up on the socket. The caller finds that out from
      // its next step, SO_ERROR or SSL_connect.
      if (n > 0) return;
      if (n < 0 && errno != EINTR) Fail(std::strerror(errno));
    }
  }

  // Tries the resolved addresses in order and returns the first socket that connects; if none
  // does, the last recorded error is thrown. A time-out is different: Wait throws, which ends the
  // whole attempt without trying further addresses.
  Socket Connect(const std::string& host, int port) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      // For EAI_SYSTEM the real cause is in errno; the resolver's own text would only say that a
      // system error occurred.
      std::string what = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      Fail(what, fmt::format("unknown host: the name \"{}\" does not resolve ({})", host, what));
    }
    // Frees the address list on every exit, including the throws from Wait and Fail.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

    std::string last_error = "no address";
    int last_errno = 0;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      Socket s(
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
      if (s.get() < 0) {
        last_error = std::strerror(errno);
        continue;
      }
      if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return s;
      // EINPROGRESS means that the non-blocking connect goes on in the background; any other error
      // rules out this address only.
      if (errno != EINPROGRESS) {
        last_errno = errno;
        last_error = std::strerror(errno);
        continue;
      }
      Wait(s.get(), POLLOUT);
      int err = 0;
      socklen_t len = sizeof(err);
      // Being writable shows only that the attempt has ended. SO_ERROR tells whether it succeeded.
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return s;
      last_errno = err;
      last_error = std::strerror(err);
    }
    if (last_errno == ECONNREFUSED) {
      Fail(last_error, "connection refused (nothing listens on that port)");
    }
    Fail(last_error);
  }

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
};

// The record layer's verdicts on an answer that is not a TLS record: the first bytes carry no
// TLS version ("HTTP/1.1 400 ..." from a plain HTTP server) or an impossible length.
bool AnswerIsNotTls(unsigned long error) {
  // Reason codes are numbered separately in each OpenSSL library, so a match means something only
  // once the library is known to be SSL.
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Literals need separate treatment twice: the certificate check compares them as addresses, not
// names, and they are not sent as the server name. The buffer fits the larger IPv6 form, and its
// content is not used.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

SslCtxPtr NewContext(const std::string& host, const TlsSettings& settings) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw errors::New("tls: " + TakeOpenSslError("cannot create a TLS context"));
  // Returns before any root or host name is set up, so neither plays a part when verification is
  // off.
  if (!settings.verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (settings.roots.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      throw errors::New("tls: " + TakeOpenSslError("cannot load the system trust store"));
    }
  } else {
    // The system trust store is not loaded in this branch, so the given roots are the only
    // anchors.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& root : settings.roots) {
      if (X509_STORE_add_cert(store, root.Native()) != 1) {
        ClearOpenSslErrors();  // the same certificate twice
      }
    }
    // A trusted certificate anchors the chain even when it is not self-signed.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  // Makes the host check part of chain verification, so a certificate for another name fails the
  // handshake itself. SSL_new copies these parameters, so they must be set before the connection
  // object is created.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  int ok = IsIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) throw errors::New("tls: " + TakeOpenSslError("invalid host name"));
  return ctx;
}

}  // namespace

std::vector<Certificate> GetHostCertificates(const std::string& host, int port,
                                             const TlsSettings& settings) {
  if (port == 0) port = 443;
  Dialer dialer(fmt::format("{}:{}", host, port), settings.timeout);
  // Must be in place before the handshake and stay until after SSL_shutdown, since both write to a
  // socket that the peer may have closed.
  SigpipeGuard sigpipe;
  Socket socket = dialer.Connect(host, port);

  ClearOpenSslErrors();
  SslCtxPtr ctx = NewContext(host, settings);
  // SSL_set_fd does not take ownership of the descriptor. `socket` closes it, after `ssl`,
  // declared later, has been destroyed.
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    throw errors::New("tls: " + TakeOpenSslError("cannot set up the connection"));
  }
  // A server with several names on one port chooses its certificate by this value. The extension
  // allows host names only, not IP literals.
  if (!IsIpLiteral(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());

  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a leftover entry could make an
    // ordinary wait look like a failure.
    ClearOpenSslErrors();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    // Not a failure: the handshake needs more bytes from the server. Once they arrive, the next
    // SSL_connect continues where this one stopped.
    if (err == SSL_ERROR_WANT_READ) {
      dialer.Wait(socket.get(), POLLIN, /*connected=*/true);
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      dialer.Wait(socket.get(), POLLOUT, /*connected=*/true);
      continue;
    }
    std::string reason;
    std::string cause;
    long verify = SSL_get_verify_result(ssl.get());
    // Tested first because the verify result names what is wrong with the chain. OpenSSL can
    // record a bad result even when verification is off, so the setting is tested too.
    if (settings.verify && verify != X509_V_OK) {
      reason =
          fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
      ClearOpenSslErrors();
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      reason = errno != 0 ? std::strerror(errno) : "connection closed by the server";
      if (errno == 0) cause = "the server closed the connection during the TLS handshake";
    } else {
      // Peeking leaves the entry in the queue for the message built below.
      if (AnswerIsNotTls(ERR_peek_error())) {
        cause = "the port does not speak TLS (it answered in plain text, as plain HTTP does)";
      }
      reason = TakeOpenSslError("handshake failed");
    }
    if (cause.empty()) cause = "tls handshake failed: " + reason;
    throw ConnectError(errors::Newf("tls handshake with {}: {}", dialer.address(), reason),
                       std::move(cause));
  }

  std::vector<Certificate> chain;
  // On the client side this stack starts with the server's own certificate. It belongs to the
  // connection, so it is not freed here; when it is null, the result is empty.
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      chain.push_back(Certificate::FromX509(sk_X509_value(sent, i)));
    }
  }
  // Sends the closing notice without waiting for the server's. Its result does not matter, as the
  // chain is already collected, but errors it queued are cleared so that they do not surface in
  // later TLS work on this thread.
  SSL_shutdown(ssl.get());
  ClearOpenSslErrors();
  return chain;
}

}  // namespace zandrel::crypto
