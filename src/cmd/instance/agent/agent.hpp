// The agent road: the solutions service account, running the platform's agent add-on, carries
// out an instance operation of another add-on (the target) inside an agent appliance. The run
// deploys the appliance (the agent add-on's own elements), inserts the target's ISO, hands the
// operation's arguments to the appliance encrypted under its public key through the extra
// configuration of its machine, waits for the appliance's exit code while replaying its log,
// and removes the appliance. The target instance's request and status are kept as a local run
// keeps them; nothing of the agent's own elements is saved.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elements/element/context.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"
#include "engine/driver.hpp"
#include "engine/inputs.hpp"
#include "errors/errors.hpp"
#include "instance/instance.hpp"
#include "instance/property_bag.hpp"
#include "instance/resource_store.hpp"
#include "json/binding.hpp"
#include "logging/logging.hpp"
#include "osn/ivra/records.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::agent {

// The setting that holds the passphrase of the agent's property bag, and its default.
inline constexpr const char* kPassphraseSetting = "agent-passphrase";
inline constexpr const char* kDefaultPassphrase = "probe-vessel";

// Keys of the appliance's extra configuration.
inline constexpr const char* kArgumentsKey = "guestinfo.solution.operation.arguments";
inline constexpr const char* kExitCodeKey = "guestinfo.solution.operation.exitcode";
inline constexpr const char* kExitMessageKey = "guestinfo.solution.operation.exitmsg";
inline constexpr const char* kOutputKey = "guestinfo.solution.operation.output";

// The smallest appliance key accepted.
inline constexpr int kMinimumKeyBits = 2048;

struct AddOnSolutionIdentifier {
  std::string name;
  std::string vendor;
  std::string version;
  // "<vendor>.<name>-<version>", the name of the target's solution entity.
  std::string String() const;
};

// The in-memory resource store of the agent's elements: starts empty in every run and is never
// saved.
std::shared_ptr<::zandrel::instance::ResourceStore> NewAgentResourceStore();

// The agent state of one run.
struct Agent {
  // The agent add-on's own, shared by the element contexts of its elements.
  std::shared_ptr<const ::zandrel::solution::Manifest> manifest =
      std::make_shared<const ::zandrel::solution::Manifest>();
  std::vector<::zandrel::instance::Element> elements;  // states of its elements
  std::shared_ptr<::zandrel::instance::ResourceStore> resources;
  ::zandrel::instance::PropertyBagPtr properties;
  engine::InputCollection inputs;  // the agent add-on's inputs

  // Removes the first state of that name; true when one was removed.
  bool RemoveElement(const std::string& name);
  ::zandrel::instance::Element* FindElement(const std::string& name);
};

// One record of the appliance's log.
struct CommandLogEntry {
  std::string msg;
  logging::LogLevel level = logging::LogLevel::kInfo;
  logging::Fields fields;
};

// --- Extra configuration (the "any" list of a hardware section) ---

// The "any" list of a hardware section; "virtual machine does not have extra config
// properties" without one.
json::Json ExtractExtraConfigFromSection(const json::Json& section);
// The value of the first "ExtraConfigType" entry of that key; "" when none (or null).
std::string GetVmExtraConfigProperty(const json::Json& entries, const std::string& key);
// Replaces that entry's value, or appends a new entry.
json::Json SetVmExtraConfigProperty(json::Json entries, const std::string& key,
                                    const std::string& value);
// The joined output pieces of the entries, decoded from base64 when they are base64.
std::string JoinCommandOutput(const json::Json& entries);
// The records of a log text of JSON lines; nothing when it does not parse.
std::optional<std::vector<CommandLogEntry>> ParseCommandOutput(const std::string& text);
// The log text as one error record.
std::vector<CommandLogEntry> UnparsedCommandOutput(const std::string& text);

class RealizeContext {
 public:
  RealizeContext(engine::Context& context, std::string scope, bool scope_all);

  // The whole agent run: loading, checks, then the operation the incoming set names.
  void Realize();
  // Reads the agent add-on's inputs into the target identifier and the context.
  void LoadInstanceArguments();
  // The base64 text of the argument set handed to the appliance.
  std::string BuildArguments() const;

  // --- Operations ---
  void Dispatch();
  engine::ActivityList BuildAgentActivities();
  void LoadAgentState();
  // What the agent's element operations share: the target's client, record and landing zone
  // with the agent's own manifest, property bag and in-memory resources.
  elements::element::Scope ElementScope() const;
  elements::element::Context BuildElementContext(const ::zandrel::solution::Element& element) const;

  // --- Appliance ---
  osn::ivra::VirtualApplication LoadAgentIvra() const;
  std::string LoadAgentPublicKey() const;
  // The Ivra's first machine; "agent Ivra '%s' has no virtual machine" without one.
  const osn::ivra::VirtualMachine& FirstVm(const osn::ivra::VirtualApplication& ivra) const;
  std::string LandingZoneId() const;
  engine::ActivityPtr NewCleanActivity();

  engine::Context& context;
  AddOnSolutionIdentifier solution_identifier;
  Agent agent;
  std::string operation;
  std::string scope;
  bool scope_all = false;

 private:
  void CreateInstance();
  void DeleteInstance();
  void PublishInstance();
  void UpgradeInstance();
  void RollbackInstance();
  void InvokeInstance();
  void CancelInstance();
  void RetryInstanceRequest(const std::string& filter);

  void ValidateCreateInstance();
  void ValidateExisting();  // delete, publish, invoke, retry
  void ValidateUpgradeInstance();
  void ValidateRollbackInstance();
  void ValidateCommon();

  // The plan of an operation carried out by the appliance: request `word`, the instance
  // operation started "PENDING" (none when empty), no transaction log; the appliance's steps
  // run when `runs_appliance`, else the operation only completes; a failure removes the
  // appliance.
  engine::Plan NewPlan(const std::string& word, const std::string& instance_operation,
                       bool runs_appliance);
  // An upgrade or rollback that succeeded removes the upgrade state marker with its completion.
  void RemoveMarkerOnSuccess(engine::Plan& plan);
  bool HasElementStates() const;

  bool remove_marker_ = false;
};

}  // namespace zandrel::cmd::instance::agent
