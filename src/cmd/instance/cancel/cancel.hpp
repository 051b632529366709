// `cancel instance`: stops the operation running on an instance. The canceller never touches the
// other process: it marks the operation's request as cancelling (the carrier stops before its
// next activity), waits until the request has left "running", and then marks the instance and
// its last entry failed. When the carrier no longer refreshes the request's watchdog, the wait
// finishes the request itself. Without an encryption key the server is asked to do it.
//
// The wait is shared with the agent road:
//   progress::Progress display;
//   display.Track(cancel::NewCancelOperation(request));
//   auto [results, ok] = display.Run();   // ok once the request has left "running"
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/context.hpp"
#include "instance/request/request.hpp"
#include "progress/progress.hpp"
#include "utils/clock.hpp"

namespace zandrel::cmd::instance::cancel {

// How long the wait lasts at most, and how often it reads the request.
inline constexpr utils::Duration kCancelLimit = std::chrono::minutes(10);
inline constexpr utils::Duration kCancelDelay = std::chrono::seconds(5);

// No inputs: the flags are the server's, --name and --encryption-key.
struct Options : InstanceOptions {
  void BindFlags(FlagSet& flags);
  void Validate();
  void Run();
};

class RealizeContext {
 public:
  explicit RealizeContext(engine::Context& context) : context(context) {}

  void Realize();
  void InvokeCancelInstance();
  void CancelInstance();
  void ValidateInstance();

  engine::Context& context;
};

// Marks a running request as cancelling (unless it is already) and waits behind a progress
// display until it has left "running". A request that is not running is left alone.
void CancelRequest(const ::zandrel::instance::request::RequestPtr& request);

// The wait: reads the request at once and then every 5 s for up to 10 min, and succeeds once it
// is no longer "running". The carrier's liveness is judged on this process's clock: when the
// request's watchdog timer has not changed for more than its interval plus 5 s since this wait
// last saw it change, the request's running tasks and the request are failed with "operation
// cancelled by user". Runs out with "timed out while waiting for request: <addonRequestId>".
// The request handle is reloaded by the wait (use it from no other thread meanwhile).
std::shared_ptr<progress::Operation> NewCancelOperation(
    ::zandrel::instance::request::RequestPtr request);

std::shared_ptr<Command> NewCancelCommand();

}  // namespace zandrel::cmd::instance::cancel
