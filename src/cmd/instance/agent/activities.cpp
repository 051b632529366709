// The five steps of an agent run: deploy the appliance, insert the target's ISO, hand over the
// encrypted arguments, wait for the appliance's exit code while replaying its log, and remove
// the appliance.
#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/instance/agent/agent.hpp"
#include "crypto/cipher.hpp"
#include "crypto/encoding.hpp"
#include "elements/element/type.hpp"
#include "json/time.hpp"
#include "osn/catalog/catalog.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/task/task.hpp"
#include "utils/clock.hpp"

namespace zandrel::cmd::instance::agent {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace {

constexpr utils::Duration kPollDelay = std::chrono::seconds(10);
constexpr utils::Duration kWaitLimit = std::chrono::hours(5);
constexpr utils::Duration kOutputRetryDelay = std::chrono::seconds(10);
constexpr int kOutputRetries = 3;
constexpr utils::Duration kVmTaskLimit = std::chrono::seconds(300);

std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

// The failure of a scope-exit step, with the step's earlier failure as its cause.
errors::NodePtr Chain(const errors::NodePtr& previous) {
  // Takes up the exception being handled, so Chain is called from inside a catch block.
  errors::ZandrelError wrapped = errors::WrapCurrent();
  if (previous) wrapped.CausedBy(previous);
  return wrapped.node();
}

// Waits at most 300 s for a change to the appliance's machine; AwaitSilent, used for power
// changes, sets no limit of its own.
void AwaitVmTask(RealizeContext& rc, const osn::task::Task& task) {
  osn::task::AwaitOptions options;
  options.limit = kVmTaskLimit;
  options.silent = true;
  task.Await(*rc.context.client, rc.LandingZoneId(), &options);
}

void AwaitSilent(RealizeContext& rc, const osn::task::Task& task) {
  osn::task::AwaitOptions options;
  options.silent = true;
  task.Await(*rc.context.client, rc.LandingZoneId(), &options);
}

// A step of the agent run, reported to usage data with the target add-on as its target.
class AgentActivity : public engine::Activity {
 public:
  AgentActivity(RealizeContext& rc, std::string identifier, std::string operation,
                std::string usage)
      : rc_(rc),
        identifier_(std::move(identifier)),
        operation_(std::move(operation)),
        usage_(std::move(usage)) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override { return operation_; }
  // Wraps the subclass's Step in usage reporting. The manifest read here is the target's, not the
  // agent's own: vendor "v", name "n" and version "1.0.0" are reported as "v.n-1.0.0".
  void Run() override {
    const sol::Manifest& m = *rc_.context.manifest;
    analytics::TargetInfo target{fmt::format("{}.{}-{}", m.vendor, m.name, m.version), "add-on", "",
                                 ""};
    analytics::RunReported(usage_, target, rc_.context.client.get(), [this] { Step(); });
  }

 protected:
  virtual void Step() = 0;
  // All steps share this one context by reference, so it must outlive them. Element states added
  // by the create step are found here again by the clean step.
  RealizeContext& rc_;

 private:
  std::string identifier_;
  std::string operation_;
  std::string usage_;
};

// Statuses of an Ivra of which some machines run and others do not.
bool RunsInPart(int status) { return status == 10 || status == 21; }

// Saves the target instance as it stands; nothing without an instance entity.
void SaveInstance(RealizeContext& rc) {
  if (!rc.context.entity_instance || !rc.context.instance) return;
  // Passes a copy, so the record in the context stays in place for later steps to change and save
  // again.
  rc.context.entity_instance->Update(inst::Instance(*rc.context.instance));
}

// Creates the agent's elements in manifest order, then sees to it that the Ivra runs. A failing
// element throws out of the loop, so neither the elements after it nor the power step is reached.
class CreateAgentActivity : public AgentActivity {
 public:
  explicit CreateAgentActivity(RealizeContext& rc)
      : AgentActivity(rc, "/agent/create", "Deploying agent VM", "agent.create") {}

 protected:
  void Step() override {
    for (const auto& element : rc_.agent.manifest->elements) CreateElement(element);
    // Has to follow the loop, because LoadAgentIvra throws while the property with the Ivra's id
    // is not set.
    osn::ivra::VirtualApplication ivra = rc_.LoadAgentIvra();
    if (ivra.status != osn::ivra::kStatusPoweredOn) {
      // Only an Ivra that runs in part can be powered off; one that is off is only powered on.
      if (RunsInPart(ivra.status)) {
        // With status 10 or 21 the power-off is awaited before the power-on is sent, so the two
        // tasks do not overlap.
        AwaitSilent(rc_, osn::ivra::PowerOff(*rc_.context.client, ivra.reference.id));
      }
      AwaitSilent(rc_, osn::ivra::PowerOn(*rc_.context.client, ivra.reference.id));
    }
  }

 private:
  void CreateElement(const sol::Element& element) {
    // The state is entered before any work starts, so that a failure at any later point has an
    // entry to mark as failed.
    rc_.agent.elements.push_back(inst::Element{element.name, inst::kStatusInProgress, NowText()});
    errors::NodePtr failure;
    try {
      // Inside the try block, so a failed save keeps the element from being created and marks it
      // as failed.
      SaveInstance(rc_);
      auto kind = elements::element::GetManifestType(element.type);
      elements::element::Context ec = rc_.BuildElementContext(element);
      kind->Run(elements::element::Operation::kCreate, ec);
      // Looked up by name again rather than kept as a pointer from the push_back, since such a
      // pointer would dangle once the vector grew.
      if (auto* state = rc_.agent.FindElement(element.name)) state->status = inst::kStatusReady;
    } catch (...) {
      failure = errors::WrapCurrent().node();
      if (auto* state = rc_.agent.FindElement(element.name)) state->status = inst::kStatusFailed;
    }
    // Saves the outcome after success and failure alike. If this save fails as well, its error is
    // the one thrown and the element's failure becomes its cause; nothing is thrown until both
    // have been tried.
    try {
      SaveInstance(rc_);
    } catch (...) {
      failure = Chain(failure);
    }
    if (failure) errors::Throw(failure);
  }
};

// Mounts the target's ISO in the appliance's first machine. It fails when the solution does not
// name a catalog item, and it sends no second insert when that same ISO is already mounted.
class InsertMediaToAgentActivity : public AgentActivity {
 public:
  explicit InsertMediaToAgentActivity(RealizeContext& rc)
      : AgentActivity(rc, "/agent/insertMedia", "Inserting add-on ISO to agent VM",
                      "agent.insertMedia") {}

 protected:
  void Step() override {
    osn::Client& client = *rc_.context.client;
    osn::ivra::VirtualApplication ivra = rc_.LoadAgentIvra();
    osn::ivra::VirtualMachine vm = osn::ivra::GetVm(client, rc_.FirstVm(ivra).reference.id);
    const auto& solution = rc_.context.solution;
    if (!solution || !solution->origin || solution->origin->catalog_item_id.empty()) {
      throw errors::New("missing add-on ISO file");
    }
    osn::catalog::CatalogItem item = osn::catalog::GetCatalogItem(
        client, solution->origin->catalog_item_id, rc_.LandingZoneId());
    if (osn::ivra::IsMediaMountedToVm(vm)) {
      // Only the target's own ISO will do: the appliance would run whatever it finds mounted.
      const auto& mounted = *vm.sections.GetSpec()->media->media_settings.front().media_image;
      if (SameObject(mounted.id, item.entity.id)) {
        logging::Debug("ISO is already mounted to agent VM");
        return;
      }
      throw errors::Newf("agent VM has another medium mounted: {}",
                         mounted.name.empty() ? mounted.id : mounted.name);
    }
    AwaitVmTask(rc_, osn::ivra::InsertMediaToVm(client, vm.reference.id, item.entity));
  }

 private:
  // Ids and URNs of one object end in the same UUID.
  static bool SameObject(const std::string& a, const std::string& b) {
    // A UUID is 36 characters long as text, so "urn:x:media:" followed by a UUID is cut down to
    // the UUID alone. A shorter id is compared whole, and letter case does not count.
    auto tail = [](const std::string& id) {
      std::string t = id.size() > 36 ? id.substr(id.size() - 36) : id;
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    // An empty first id matches nothing, not even another empty one.
    return !a.empty() && tail(a) == tail(b);
  }
};

// Hands the operation over: it reads the machine's hardware section, puts the encrypted arguments
// and a fresh exit code into the extra configuration, and sends the section back. The waiting step
// then polls the exit code entry.
class UpdateAgentVmExtraConfigActivity : public AgentActivity {
 public:
  explicit UpdateAgentVmExtraConfigActivity(RealizeContext& rc)
      : AgentActivity(rc, "/agent/updateVmExtraConfig",
                      "Updating agent VM with add-on configuration", "agent.updateVmExtraConfig") {}

 protected:
  void Step() override {
    osn::Client& client = *rc_.context.client;
    osn::ivra::VirtualApplication ivra = rc_.LoadAgentIvra();
    const std::string vm_id = rc_.FirstVm(ivra).reference.id;
    // Kept as raw JSON, so every member other than "any" goes back just as it was read.
    json::Json section = osn::ivra::GetVmHardwareSection(client, vm_id);
    if (!section.is_object() || !section.contains("any")) {
      throw errors::Newf("virtual machine {} does not have extra config properties",
                         ivra.reference.name);
    }
    json::Json entries = ExtractExtraConfigFromSection(section);
    std::string encrypted;
    {
      // The plain arguments exist only in this block; the string is destroyed before the update is
      // sent, and only the encrypted text leaves.
      std::string text = rc_.BuildArguments();
      auto cipher = crypto::NewAsymmetricCipher(rc_.LoadAgentPublicKey());
      // Checked before anything is encrypted or written: a 2048-bit key passes, while a 1024-bit
      // one ends the step with the machine's configuration untouched.
      if (cipher->Bits() < kMinimumKeyBits) {
        throw errors::Newf("agent public key is too small: {} bits", cipher->Bits());
      }
      encrypted = cipher->Encrypt(crypto::AsBytes(text));
    }
    entries = SetVmExtraConfigProperty(std::move(entries), kArgumentsKey, encrypted);
    // The waiting step reads "-1" as scheduled. Without this reset, a "0" left by an earlier
    // operation would end the wait at its first poll, before the new operation had run.
    entries = SetVmExtraConfigProperty(std::move(entries), kExitCodeKey, "-1");
    section["any"] = std::move(entries);
    AwaitVmTask(rc_, osn::ivra::UpdateVmHardwareSection(client, vm_id, section));
  }
};

// Polls for the exit code, replays the appliance's log, and refreshes the target instance whether
// or not the operation succeeded.
class WaitOperationToCompleteActivity : public AgentActivity {
 public:
  explicit WaitOperationToCompleteActivity(RealizeContext& rc)
      : AgentActivity(rc, "/agent/waitOperationToComplete", "", "agent.waitOperationToComplete") {}

  // The appliance's log records, read again (at most three times, 10 s apart) while they do not
  // parse: the appliance may still be writing them.
  std::vector<CommandLogEntry> GetCommandOutputLog(json::Json entries, const std::string& vm_id) {
    std::string text;
    // Counts the repeated reads, not the attempts: text that never parses is tried four times,
    // with three pauses of 10 s between, 30 s in all.
    for (int retries = 0;; ++retries) {
      text = JoinCommandOutput(entries);
      // An empty list of records also counts as parsed, so an appliance that wrote no output
      // causes no pause.
      if (auto records = ParseCommandOutput(text)) return *records;
      if (retries >= kOutputRetries) break;
      utils::Sleep(kOutputRetryDelay);
      entries = ExtractExtraConfigFromSection(
          osn::ivra::GetVmHardwareSection(*rc_.context.client, vm_id));
    }
    // Output that stays unreadable is not lost: Finish logs it as an error record and, when the
    // exit code is not "0", attaches it as the cause.
    return UnparsedCommandOutput(text);
  }

 protected:
  void Step() override {
    // The wait's failure is held back until the instance has been reloaded, so whatever runs after
    // a failed operation also sees the current record.
    errors::NodePtr failure;
    try {
      Wait();
    } catch (...) {
      failure = errors::WrapCurrent().node();
    }
    // The appliance's run may have changed or deleted the target instance.
    if (rc_.context.entity_instance) {
      // A failed reload is logged and not rethrown, so it neither turns a successful operation
      // into a failure nor hides the failure of the wait.
      try {
        rc_.context.entity_instance->Reload();
      } catch (const std::exception& e) {
        logging::WithFields({{"name", rc_.context.instance_name}, {"error", std::string(e.what())}})
            .Warn("Instance could not be read after the agent's operation and is taken as gone");
        rc_.context.DropInstanceEntity();
      }
    }
    if (failure) errors::Throw(failure);
  }

 private:
  void Wait() {
    osn::Client& client = *rc_.context.client;
    osn::ivra::VirtualApplication ivra = rc_.LoadAgentIvra();
    const std::string vm_id = rc_.FirstVm(ivra).reference.id;
    const utils::TimePoint start = utils::Now();
    while (true) {
      osn::ivra::VirtualMachine vm = osn::ivra::GetVm(client, vm_id);
      // Tested at each poll before the exit code is read, so an appliance that has stopped ends
      // the wait at once instead of holding it until the time limit.
      if (vm.status != osn::ivra::kStatusPoweredOn) {
        throw errors::Newf("agent VM is not powered on: status {}", vm.status);
      }
      json::Json entries =
          ExtractExtraConfigFromSection(osn::ivra::GetVmHardwareSection(client, vm_id));
      std::string code = GetVmExtraConfigProperty(entries, kExitCodeKey);
      if (code == "-1") logging::Trace("Operation is scheduled for execution");
      if (code == "-2") logging::Trace("Operation is running");
      // An empty code, from a missing or null entry, means not finished yet, just like "-1" and
      // "-2". Any other text ends the wait, and Finish decides what it means.
      if (!code.empty() && code != "-1" && code != "-2") {
        Finish(code, std::move(entries), vm_id);
        return;
      }
      // Measures up to the moment of the next poll. After 4 h 59 min 50 s the sum is exactly 5 h
      // and one more poll follows; a second later it gives up without sleeping.
      if (utils::Now() + kPollDelay - start > kWaitLimit) break;
      utils::Sleep(kPollDelay);
    }
    throw errors::New("timed out while waiting for operation to complete");
  }

  // Replays the log before judging the code, so the records appear for failed operations too. The
  // latest record of level error or panic is remembered as the possible cause.
  void Finish(const std::string& code, json::Json entries, const std::string& vm_id) {
    errors::NodePtr last_error;
    // The call works on its own copy, which it may replace with later reads; the exit message
    // below still comes from the entries read together with the exit code.
    for (const auto& record : GetCommandOutputLog(entries, vm_id)) {
      logging::Get().WithFields(record.fields).Log(record.msg, static_cast<uint32_t>(record.level));
      if (record.level == logging::LogLevel::kError || record.level == logging::LogLevel::kPanic) {
        last_error = errors::New(record.msg).node();
      }
    }
    // The code decides, not the log: with "0" the step succeeds even when error records were
    // replayed.
    if (code == "0") {
      logging::Debug("Operation completed successfully");
      return;
    }
    // A mount failure is reported by itself, without the exit code or the last error record.
    if (GetVmExtraConfigProperty(entries, kExitMessageKey) == "ERROR_MOUNT_CDROM") {
      throw errors::New("unable to mount Solution ISO in agent VM");
    }
    errors::ZandrelError err = errors::Newf("operation completed with error {}", code);
    // With code "2" and a last error record "disk full", the error reads "operation completed with
    // error 2" and has "disk full" as its cause.
    if (last_error) err.CausedBy(last_error);
    throw err;
  }
};

// Cleans the agent's elements in reverse manifest order, so the one created last goes first. A
// failure stops the loop: with elements A and B, a failing B leaves A in place.
class CleanAgentActivity : public AgentActivity {
 public:
  explicit CleanAgentActivity(RealizeContext& rc)
      : AgentActivity(rc, "/agent/clean", "Deleting agent VM", "agent.clean") {}

 protected:
  void Step() override {
    const auto& elements = rc_.agent.manifest->elements;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) CleanElement(*it);
  }

 private:
  void CleanElement(const sol::Element& element) {
    errors::NodePtr failure;
    try {
      // An element without a state, because the run never reached it, is still cleaned; only the
      // status change is left out.
      if (auto* state = rc_.agent.FindElement(element.name)) {
        state->status = inst::kStatusInProgress;
      }
      auto kind = elements::element::GetManifestType(element.type);
      elements::element::Context ec = rc_.BuildElementContext(element);
      kind->Run(elements::element::Operation::kClean, ec);
      // Reached only after a successful clean. A failed element keeps its state, marked as failed.
      rc_.agent.RemoveElement(element.name);
    } catch (...) {
      failure = errors::WrapCurrent().node();
      if (auto* state = rc_.agent.FindElement(element.name)) state->status = inst::kStatusFailed;
    }
    // As in CreateElement, the outcome is saved either way, and a failed save takes the element's
    // failure as its cause.
    try {
      SaveInstance(rc_);
    } catch (...) {
      failure = Chain(failure);
    }
    if (failure) errors::Throw(failure);
  }
};

}  // namespace

// The order matters: the machine must exist before the ISO and arguments can reach it, and the
// exit code must be reset before polling starts.
engine::ActivityList RealizeContext::BuildAgentActivities() {
  return engine::ActivityList{std::make_shared<CreateAgentActivity>(*this),
                              std::make_shared<InsertMediaToAgentActivity>(*this),
                              std::make_shared<UpdateAgentVmExtraConfigActivity>(*this),
                              std::make_shared<WaitOperationToCompleteActivity>(*this),
                              std::make_shared<CleanAgentActivity>(*this)};
}

engine::ActivityPtr RealizeContext::NewCleanActivity() {
  return std::make_shared<CleanAgentActivity>(*this);
}

// Asks for the Ivra again on each call, so callers see its present status. A missing, non-text or
// empty id is treated alike, as an appliance that was not deployed.
osn::ivra::VirtualApplication RealizeContext::LoadAgentIvra() const {
  std::optional<json::Json> id = agent.properties->Get("appliance.ivra.id");
  if (!id || !id->is_string() || id->get<std::string>().empty()) {
    throw errors::New("agent Ivra is not deployed successfully");
  }
  return osn::ivra::Get(*context.client, id->get<std::string>());
}

// An absent, non-text or empty key stops the handover here, before a cipher is built from it.
std::string RealizeContext::LoadAgentPublicKey() const {
  std::optional<json::Json> key = agent.properties->Get("appliance.guestinfo.solution.key.public");
  if (!key || !key->is_string() || key->get<std::string>().empty()) {
    throw errors::New("agent public key is not available");
  }
  return key->get<std::string>();
}

// Returns a reference into the argument, so the Ivra must outlive its use; the steps keep it in a
// local variable and copy or use the id while it is alive.
const osn::ivra::VirtualMachine& RealizeContext::FirstVm(
    const osn::ivra::VirtualApplication& ivra) const {
  if (ivra.children.vm.empty()) {
    throw errors::Newf("agent Ivra '{}' has no virtual machine", ivra.reference.name);
  }
  return ivra.children.vm.front();
}

// Gives an empty id rather than an error when the context has no organization.
std::string RealizeContext::LandingZoneId() const {
  return context.organization ? context.organization->id : std::string();
}

}  // namespace zandrel::cmd::instance::agent
