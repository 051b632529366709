// Test helper: a loopback TCP forwarder between a client and a server that can break
// connections on purpose, for failures no HTTP server produces on its own (a connection that
// closes before any answer). Bytes pass unchanged, so TLS to the server works through it.
//
//   support::TcpProxy proxy(sim.Port());   // listening at once on 127.0.0.1:proxy.Port()
//   proxy.DropNext(2);                     // the next two connections close unanswered
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace zandrel::tests::support {

class TcpProxy {
 public:
  // Forwards to 127.0.0.1:`target_port`.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }

  // The next `n` connections accepted are closed at once, nothing read or written. Every
  // forwarded connection open now is closed first (before this returns), so that a client
  // holding a kept-alive connection has to open a new one for its next request.
  void DropNext(int n);

  // Connections accepted so far, dropped ones included.
  int Accepted();
  // Connections dropped so far.
  int Dropped();

 private:
  struct Link;
  void Loop();
  void Wake();

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the loop's poll

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool running_ = true;
  int drop_ = 0;
  int accepted_ = 0;
  int dropped_ = 0;
  int close_requests_ = 0;  // closings of the open connections asked for ...
  int closes_done_ = 0;     // ... and carried out by the loop
  std::exception_ptr failure_;

  std::thread thread_;
};

}  // namespace zandrel::tests::support
