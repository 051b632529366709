// The entry point of zandrel: runs the command tree, reports a failure once, gives background
// work a bounded time to finish and ends the process without running static destructors under
// workers that may still be alive. SIGINT, SIGTERM, SIGHUP and SIGQUIT stop it as a kill would,
// but cleanly.
#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli/cli.hpp"
#include "cmd/next_steps.hpp"
#include "elements/elements.hpp"
#include "global/global.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "platform/arguments.hpp"
#include "platform/termination.hpp"
#include "utils/background.hpp"
#include "utils/clock.hpp"
#include "utils/interrupt.hpp"
#include "utils/random.hpp"

namespace {

// How long the clean-ups of an interruption (ending the server session) may take.
constexpr zandrel::utils::Duration kStopLimit = zandrel::instance::request::kStopBudget;

// Stops where the command is, as a kill would, so that its operation can be resumed by running
// it again; but the running action ends with everything it started, and the server session is
// closed.
void RunCleanupsAndFlush() {
  using namespace zandrel;
  auto done = std::make_shared<utils::Signal>();
  std::thread([done] {
    utils::RunInterruptCleanups();
    done->Notify();
  }).detach();
  utils::GetClock().WaitFor(*done, kStopLimit);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

[[noreturn]] void Stop(int signal) {
  using namespace zandrel;
  const char* name = ::sigabbrev_np(signal);
  logging::Warnf("SIG{} received: stopping; run the command again to resume its operation",
                 name != nullptr ? name : std::to_string(signal));
  RunCleanupsAndFlush();
  platform::EndBySignal(signal);
}

// The run could not renew its request in time: another run may soon take it for gone, so it
// stops first, as an interruption stops it (its action ends with everything it started, and the
// request is released where the server still answers), and fails.
[[noreturn]] void StopOnLostLease(const std::string& instance, const std::string& why) {
  using namespace zandrel;
  logging::WithFields({{"name", instance}, {"error", why}})
      .Error(errors::New(
          "The operation's request could not be renewed on the server in time: stopping before "
          "another run may take the instance over; run the command again to resume its "
          "operation"));
  RunCleanupsAndFlush();
  utils::ExitProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zandrel;
  platform::BlockTerminationSignals();
  platform::KeepArguments(argc, argv);
  utils::SeedPseudoRandom();
  global::Initialize();
  elements::RegisterAll();
  platform::WatchTerminationSignals(Stop);
  instance::request::SetLeaseLostHandler(StopOnLostLease);

  std::vector<std::string> os_args(argv, argv + argc);
  bool failed = false;
  try {
    cmd::cli::Run(os_args, std::cin);
  } catch (const std::exception& e) {
    failed = true;
    logging::Error(e);
  } catch (...) {
    failed = true;
    logging::Error(errors::FromCurrentException());
  }
  // After a failed instance operation: the commands that resume or undo it.
  if (std::string way_out = cmd::TakeFollowUp(); failed && !way_out.empty()) {
    logging::Info(way_out);
  }
  logging::WithFields({{"tasks", utils::LiveTasks()}}).Trace("Completing background tasks");
  utils::WaitForBackgroundTasks(1, 5);
  utils::ExitProcess(failed ? 1 : 0);
}
