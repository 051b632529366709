// Test helper: a child process left running while the test watches its output, so the test can
// act at a chosen point (kill it with SIGKILL, for example) and then reap it.
//
//   support::StartedProcess p(DRIVER_BIN, options);
//   ASSERT_TRUE(p.WaitForLine("step /create/b start", std::chrono::seconds(20))) << p.Output();
//   p.Kill();
//   support::ProcessResult r = p.Wait();   // r.signal == SIGKILL
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.hpp"

namespace zandrel::tests::support {

class StartedProcess {
 public:
  // Starts `program` with the options' arguments, environment and working folder; standard
  // input is empty. Throws std::runtime_error when the child cannot be started.
  StartedProcess(const std::string& program, const ProcessOptions& options);
  // Kills and reaps a child still running.
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  int Pid() const { return pid_; }
  // Waits until a complete line of standard output equals `line`; false when the time runs out
  // or the output ends first.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // Standard output and standard error read so far.
  std::string Output() const;
  std::string Errors() const;
  // Sends the signal (once the child was reaped, nothing).
  void Kill(int signal = SIGKILL);
  // Waits for the child to end (killing it when the time runs out) and answers its result.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Kills the child with SIGKILL and reaps it; the running test fails unless that signal ended
  // it.
  ProcessResult KillAndReap();

 private:
  void ReadLoop(int out_fd, int err_fd);

  int pid_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool ended_ = false;  // both streams closed
  std::thread reader_;
};

}  // namespace zandrel::tests::support
