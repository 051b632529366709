/*
 * Runs a child whose standard output and error go into two pipes, which a reader thread drains
 * into strings while the test waits for a line or for the end. mu_ guards the two strings and
 * ended_, and cv_ announces changes to them. reaped_ is read and set without that lock, so Kill
 * and Wait must not run in two threads at once.
 */
#include "tests/support/started_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/process_spawn.hpp"

namespace zandrel::tests::support {

StartedProcess::StartedProcess(const std::string& program, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  try {
    pid_ = SpawnProcess(program, options, -1, out_pipe[1], err_pipe[1]);
  } catch (...) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw;
  }
  // The parent must give up its write ends: as long as one stays open, the reader sees no end of
  // that stream and ended_ is not set.
  close(out_pipe[1]);
  close(err_pipe[1]);
  reader_ =
      std::thread([this, out_fd = out_pipe[0], err_fd = err_pipe[0]] { ReadLoop(out_fd, err_fd); });
}

StartedProcess::~StartedProcess() {
  if (!reaped_) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void StartedProcess::ReadLoop(int out_fd, int err_fd) {
  char buffer[8192];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    int n = 0, out_i = -1, err_i = -1;
    // Only open streams are polled, packed from index 0: once stdout is closed, stderr takes index
    // 0 and out_i stays -1, which drain skips.
    if (out_fd >= 0) fds[out_i = n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[err_i = n++] = {err_fd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, int& fd, std::string& sink) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
      }
    };
    drain(out_i, out_fd, out_);
    drain(err_i, err_fd, err_);
    cv_.notify_all();
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool StartedProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto has_line = [&] {
    std::size_t start = 0;
    while (true) {
      std::size_t end = out_.find('\n', start);
      if (end == std::string::npos) return false;
      if (out_.compare(start, end - start, line) == 0 && end - start == line.size()) return true;
      start = end + 1;
    }
  };
  // The second check is for a wake-up by ended_: a line that came before the end still counts, a
  // last piece without a newline does not.
  return cv_.wait_for(lock, timeout, [&] { return has_line() || ended_; }) && has_line();
}

std::string StartedProcess::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string StartedProcess::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void StartedProcess::Kill(int signal) {
  // A reaped pid can be given to another process, which must not get the signal.
  if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

ProcessResult StartedProcess::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The limit covers the closing of both streams; waitpid below then blocks until the child is
      // gone.
      if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) {
        result_.timed_out = true;
        kill(pid_, SIGKILL);
      }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
    // Once the reader has finished, out_ and err_ no longer change, so the copies below are
    // complete.
    if (reader_.joinable()) reader_.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  result_.out = out_;
  result_.err = err_;
  return result_;
}

ProcessResult StartedProcess::KillAndReap() {
  Kill(SIGKILL);
  ProcessResult r = Wait();
  // A child that ended by itself before the signal came reports an exit code, not SIGKILL, and so
  // fails the test.
  EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
  return r;
}

}  // namespace zandrel::tests::support
