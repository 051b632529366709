// The entry point of zandrel: runs the command tree, reports a failure once, gives background
// work a bounded time to finish and ends the process without running static destructors under
// workers that may still be alive.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cli/cli.hpp"
#include "elements/elements.hpp"
#include "global/global.hpp"
#include "logging/logging.hpp"
#include "utils/background.hpp"
#include "utils/random.hpp"

int main(int argc, char** argv) {
  using namespace zandrel;
  utils::SeedPseudoRandom();
  global::Initialize();
  elements::RegisterAll();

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
  logging::WithFields({{"tasks", utils::LiveTasks()}}).Trace("Completing background tasks");
  utils::WaitForBackgroundTasks(1, 5);
  utils::ExitProcess(failed ? 1 : 0);
}
