/*
 * Forwards bytes both ways between each accepted client and a new connection to the target port,
 * all on one background thread that polls a wake pipe, the listener and the open links. The links
 * belong to that thread alone and need no lock; the counters and flags shared with callers are
 * guarded by mu_. DropNext and the destructor change them and write to the pipe to interrupt the
 * poll. DropNext then waits on cv_ until the loop has acted, while the destructor joins the thread
 * before closing what it polls.
 */
#include "tests/support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/background.hpp"

namespace zandrel::tests::support {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error("tcp proxy: " + what + ": " + std::strerror(errno));
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

// One forwarded connection: side 0 is the client's, side 1 the server's.
struct TcpProxy::Link {
  int fd[2] = {-1, -1};
  std::string pending[2];         // read from side i, still to be written to the other side
  bool eof[2] = {false, false};   // side i sends nothing more ...
  bool shut[2] = {false, false};  // ... and that end was passed on to the other side
  bool broken = false;

  ~Link() {
    CloseFd(fd[0]);
    CloseFd(fd[1]);
  }
  bool Done() const { return broken || (shut[0] && shut[1]); }

  // Writes what side i sent to the other side, as far as it takes it now.
  void Flush(int i) {
    if (pending[i].empty()) return;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process. A partial send keeps the rest: of 1000 bytes with 600 taken, 400 wait for
    // the next POLLOUT.
    ssize_t n = ::send(fd[1 - i], pending[i].data(), pending[i].size(), MSG_NOSIGNAL);
    if (n >= 0) {
      pending[i].erase(0, static_cast<size_t>(n));
    } else if (!Transient(errno)) {
      broken = true;
    }
  }

  void Read(int i, std::vector<char>& buffer) {
    ssize_t n = ::recv(fd[i], buffer.data(), buffer.size(), 0);
    if (n > 0) {
      // assign overwrites, so pending[i] must be empty here; the loop asks for POLLIN only then.
      pending[i].assign(buffer.data(), static_cast<size_t>(n));
      Flush(i);
    } else if (n == 0 || !Transient(errno)) {
      // A reset reaches the other side as an orderly end, after the bytes read before it.
      eof[i] = true;
    }
  }

  // Only the writing half is shut, and only after the last pending bytes went out, so a side that
  // has finished sending can still receive the answer.
  void PassOnEnds() {
    for (int i = 0; i < 2; ++i) {
      if (eof[i] && pending[i].empty() && !shut[i]) {
        ::shutdown(fd[1 - i], SHUT_WR);
        shut[i] = true;
      }
    }
  }
};

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  try {
    // Both ends are non-blocking: draining the pipe must stop when it is empty, and Wake must not
    // wait when it is full.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw SystemError("pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw SystemError("socket");
    sockaddr_in a = Loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw SystemError("bind");
    }
    if (::listen(listener_, 64) != 0) throw SystemError("listen");
    socklen_t len = sizeof a;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw SystemError("getsockname");
    }
    port_ = ntohs(a.sin_port);
  } catch (...) {
    CloseFd(listener_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    throw;
  }
  // Started last, since Loop uses the sockets at once; clients that connect earlier wait in the
  // listen backlog.
  thread_ = utils::StartBackground([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  CloseFd(listener_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void TcpProxy::DropNext(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  drop_ += n;
  // One pass of the loop can serve several calls: with tickets 1 and 2 open, closes_done_ goes to
  // 2 and both callers return. The wait gives up mu_, which the loop needs to get there.
  int ticket = ++close_requests_;
  Wake();
  cv_.wait(lock, [&] { return closes_done_ >= ticket || !running_; });
  if (closes_done_ < ticket) {
    if (failure_) std::rethrow_exception(failure_);
    throw std::runtime_error("tcp proxy: stopped");
  }
}

int TcpProxy::Accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int TcpProxy::Dropped() {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void TcpProxy::Wake() {
  char c = 1;
  // A full pipe already holds a wake-up.
  if (::write(wake_[1], &c, 1) < 0) return;
}

void TcpProxy::Loop() {
  std::vector<std::unique_ptr<Link>> links;
  std::vector<char> buffer(kChunk);
  std::vector<pollfd> fds;
  try {
    for (;;) {
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      for (const auto& l : links) {
        for (int i = 0; i < 2; ++i) {
          short events = 0;
          // A side is read only when its previous bytes are delivered, so a slow receiver holds
          // back its sender and at most kChunk bytes wait per direction.
          if (!l->eof[i] && l->pending[i].empty()) events |= POLLIN;
          if (!l->pending[1 - i].empty()) events |= POLLOUT;
          // A socket nothing is wanted from stays out, so that its hang-up does not spin us.
          fds.push_back({events != 0 ? l->fd[i] : -1, events, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw SystemError("poll");
      }

      if (fds[0].revents != 0) {
        // The pipe is emptied before the flags are read; a request made later writes a new byte
        // and wakes the next poll.
        while (::read(wake_[0], buffer.data(), buffer.size()) > 0) {
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) break;
        if (closes_done_ < close_requests_) {
          links.clear();
          closes_done_ = close_requests_;
          cv_.notify_all();
          continue;  // the poll results name closed sockets
        }
      }

      for (size_t k = 0; k < links.size(); ++k) {
        Link& l = *links[k];
        for (int i = 0; i < 2 && !l.broken; ++i) {
          // fds starts with the pipe and the listener, then has two entries per link: link 1, side
          // 1 is at 2 + 2 + 1 = 5. links must keep its order until this pass is over, so removing
          // and adding come after it.
          const pollfd& p = fds[2 + 2 * k + static_cast<size_t>(i)];
          if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            l.Read(i, buffer);
          }
          if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) {
            l.Flush(1 - i);
          }
        }
        if (!l.broken) l.PassOnEnds();
      }
      std::erase_if(links, [](const auto& l) { return l->Done(); });

      if (fds[1].revents & POLLIN) {
        for (;;) {
          int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (client < 0) break;
          bool drop = false;
          {
            std::lock_guard<std::mutex> lock(mu_);
            ++accepted_;
            if (drop_ > 0) {
              drop = true;
              --drop_;
              ++dropped_;
            }
          }
          auto link = std::make_unique<Link>();
          link->fd[0] = client;
          if (drop) continue;  // the link closes the socket untouched
          // Left blocking so that connect reports success or failure right here; it is made
          // non-blocking afterwards, before the loop polls it.
          link->fd[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (link->fd[1] < 0) continue;
          sockaddr_in target = Loopback(target_port_);
          if (::connect(link->fd[1], reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            continue;  // the client sees its connection close
          }
          ::fcntl(link->fd[1], F_SETFL, ::fcntl(link->fd[1], F_GETFL) | O_NONBLOCK);
          int one = 1;
          for (int fd : link->fd) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          links.push_back(std::move(link));
        }
      }
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::current_exception();
  }
  links.clear();
  std::lock_guard<std::mutex> lock(mu_);
  // Releases a DropNext still waiting, which would otherwise wait for a loop that has ended.
  running_ = false;
  cv_.notify_all();
}

}  // namespace zandrel::tests::support
