/*
 * Cancels the operation running on an instance: directly when an encryption key is given,
 * otherwise by invoking "cancel instance" on the server. On the direct road CancelInstance checks
 * the key, CancelRequest marks the request and runs a CancelOperation behind a progress display,
 * and the instance record is then reloaded and completed if its carrier left it open. The order
 * matters, as the record is written only after the wait has succeeded. The request handle is
 * shared between these steps and is read afresh during the wait.
 */
#include "cmd/instance/cancel/cancel.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "errors/errors.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "osn/client.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::cancel {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace req = ::zandrel::instance::request;

namespace {

// The character is taken as unsigned because std::toupper has undefined behaviour for negative
// values, which bytes above 127 can be in a plain char.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class CancelOperation : public progress::Operation {
 public:
  // The title reads request_ and not the parameter, which has been moved from by then. This relies
  // on request_ being declared before tracker_, since members are initialised in that order.
  explicit CancelOperation(req::RequestPtr request)
      : request_(std::move(request)),
        tracker_(std::make_shared<progress::Tracker>(
            fmt::format("Cancelling operation {}", Upper(request_->Operation())))) {}

  progress::TrackerPtr GetTracker() override { return tracker_; }

  std::any Run() override {
    // The carrier's clock may differ from ours: only changes of the timer count, timed here.
    req::LivenessWatch watch(request_);
    const utils::TimePoint first = utils::Now();
    const utils::TimePoint last_allowed = first + limit_;
    // Being due at once makes the first look immediate. With a limit of 600 s and a delay of 5 s,
    // the looks fall at 0, 5, 10 and so on up to 600 s; the next would be due at 605 s, and the
    // wait gives up instead.
    utils::TimePoint due = first;
    for (;;) {
      utils::TimePoint now = utils::Now();
      if (due > now) utils::Sleep(due - now);
      // Taken before the look, so the delay counts from start to start: after a look of 2 s the
      // loop sleeps 3 s, and after one of 7 s it does not sleep.
      const utils::TimePoint started = utils::Now();
      std::optional<req::Liveness> known = watch.Look();
      if (known == req::Liveness::kEnded) return {};
      // Taking over does not end the loop; a later look has to see the request as ended. A look
      // with no verdict just leads to the next one.
      if (known == req::Liveness::kDead) TakeOver();
      due = started + delay_;
      if (due > last_allowed) break;
    }
    throw errors::Newf("timed out while waiting for request: {}", request_->Identifier());
  }

 private:
  // The carrier is gone: its running steps and the request end as cancelled.
  void TakeOver() {
    logging::WithFields({{"request", request_->Identifier()}})
        .Debug("The operation no longer refreshes its request, finishing it");
    const errors::NodePtr cancelled = req::ErrCancel().node();
    // The steps are failed before the request is finished, so that a finished request does not
    // still show running steps.
    request_->FailAllRunningTasks(cancelled);
    try {
      request_->Finish(cancelled);
    } catch (...) {
      // The carrier may have finished the request in the meantime; that ends the wait too.
      request_->Reload();
      if (request_->IsRunning()) throw;
    }
  }

  req::RequestPtr request_;
  progress::TrackerPtr tracker_;
  utils::Duration limit_ = kCancelLimit;
  utils::Duration delay_ = kCancelDelay;
};

}  // namespace

std::shared_ptr<progress::Operation> NewCancelOperation(req::RequestPtr request) {
  return std::make_shared<CancelOperation>(std::move(request));
}

void CancelRequest(const req::RequestPtr& request) {
  progress::Progress display;
  if (logging::CurrentConfiguration().silent) display.SetOutput(nullptr);
  if (!request->IsRunning()) return;
  // A request that already carries the mark, for instance from an earlier cancel that timed out,
  // is not marked again; this run just joins the wait.
  if (!request->IsCancelRequested()) {
    try {
      request->RequestCancel();
    } catch (...) {
      // The operation may have ended since the request was read: nothing is left to cancel.
      request->Reload();
      if (request->IsRunning()) throw;
      return;
    }
  }
  display.Track(NewCancelOperation(request));
  auto [results, ok] = display.Run();
  if (results.empty()) throw errors::New("cancel wait ended without a result");
  // The operation's own error, such as the timeout, is thrown on here, so a normal return means
  // that the wait succeeded.
  if (results.front().error) errors::Throw(results.front().error);
}

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags) { BindNameAndKeyFlags(flags); }

void Options::Validate() { ValidateNameFlags().ThrowIfAny(); }

void Options::Run() {
  Validate();
  RunInstanceOperation("cancel-instance",
                       [](engine::Context& context) { RealizeContext(context).Realize(); });
}

// --- Realization ---------------------------------------------------------------------------------

void RealizeContext::Realize() {
  analytics::RunReported("instance.cancel", std::nullopt, context.client.get(), [&] {
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.LoadSolution();
    context.RealizeInstanceTypes();
    // Without a loaded solution the instance stays unset, and the run ends with the warning below
    // instead of an error.
    if (context.solution) context.LoadInstance();
    if (!context.instance) {
      logging::Warn(fmt::format("Instance '{}' does not exist", context.instance_name));
      return;
    }
    if (!context.request || !context.request->IsRunning()) {
      logging::Warn(
          fmt::format("Instance '{}' does not have any running requests", context.instance_name));
      return;
    }
    // The direct road needs the key for the record it may have to write. Without a key the server
    // does the work, which servers below the version tested next cannot.
    if (!context.encryption_key.empty()) {
      CancelInstance();
      return;
    }
    const auto& version = context.client->ProductVersion();
    if (version < osn::VersionSupportsSolutionsOrganization()) {
      throw errors::Newf("encryption key is required to delete solution instance from Ostrane {}",
                         version.String());
    }
    InvokeCancelInstance();
  });
}

void RealizeContext::InvokeCancelInstance() {
  // The command collects no inputs: name, operation and the log level only.
  osn::rde::Arguments arguments = InvocationArguments(context, "cancel instance");
  logging::Debug("Invoking cancel operation");
  // Dereferences the instance entity, so it may be called only once an instance has been found, as
  // Realize makes sure.
  InvokeAndTrack(context, *context.entity_instance, "invoke", arguments,
                 fmt::format("failed to cancel last running operation for instance '{}'",
                             context.instance_name));
}

void RealizeContext::ValidateInstance() {
  if (!context.properties->ValidateEncryption()) {
    throw errors::Newf("invalid encryption key for instance '{}'", context.instance_name);
  }
}

// Needs a loaded instance with a request. Realize and the agent's own cancel both test this before
// they call.
void RealizeContext::CancelInstance() {
  // Must come first: the key is written into the record further down, and a wrong one has to be
  // stopped before the request is marked.
  ValidateInstance();
  // Throws if the request does not end in time, and the record is then left untouched.
  CancelRequest(context.request);
  // The carrier may have completed the instance during the wait. The record is read again before
  // it is copied, so that its result is seen and kept.
  context.entity_instance->Reload();
  inst::Instance record = *context.instance;
  if (record.status == inst::kStatusReady || record.status == inst::kStatusFailed) return;
  // The carrier stopped without completing the instance (it was killed, or lost the server).
  record.encryption_key = context.encryption_key;
  record.status = inst::kStatusFailed;
  if (inst::Request* last = record.requests.Last()) {
    // An entry that has already ended keeps its status, error and time; one still open gets the
    // cancel error and the present time. A record without entries has just its own status changed.
    if (last->status != inst::kStatusReady && last->status != inst::kStatusFailed) {
      last->status = inst::kStatusFailed;
      last->error = req::ErrCancel().what();
      last->completed_on = json::FormatRfc3339Nano(utils::Now());
    }
  }
  context.entity_instance->Update(std::move(record));
  if (context.entity_instance->NotResolved()) context.entity_instance->Resolve();
}

std::shared_ptr<Command> NewCancelCommand() {
  return NewInstanceCommand<Options>("Cancel solution instance request");
}

}  // namespace zandrel::cmd::instance::cancel
