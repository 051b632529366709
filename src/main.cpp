// The entry point of zandrel: runs the command tree, reports a failure once, gives background
// work a bounded time to finish and ends the process without running static destructors under
// workers that may still be alive. SIGINT and SIGTERM stop it as a kill would, but cleanly.
#include <signal.h>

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
#include "logging/logging.hpp"
#include "platform/arguments.hpp"
#include "platform/termination.hpp"
#include "utils/background.hpp"
#include "utils/clock.hpp"
#include "utils/interrupt.hpp"
#include "utils/random.hpp"

namespace {

// How long the clean-ups of an interruption (ending the server session) may take.
constexpr std::chrono::seconds kStopLimit{5};

// Stops where the command is, as a kill would, so that its operation can be resumed by running
// it again; but the running action ends with everything it started, and the server session is
// closed.
[[noreturn]] void Stop(int signal) {
  using namespace zandrel;
  logging::Warnf("{} received: stopping; run the command again to resume its operation",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
  auto done = std::make_shared<utils::Signal>();
  std::thread([done] {
    utils::RunInterruptCleanups();
    done->Notify();
  }).detach();
  utils::GetClock().WaitFor(*done, kStopLimit);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  platform::EndBySignal(signal);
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
