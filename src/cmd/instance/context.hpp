// The instance operation context: the one record every instance command works on. It holds the
// server client, the local manifest and vendor chain, the registered add-on version, the instance
// entity with its record, property bag, prototype and siblings, the landing zone, and the
// request, task and transaction log of the running operation; and it opens and closes the
// operation's records on the server.
//
// One record: Instance is the payload held by the EntityInstance handle itself (not a copy), and
// Properties, the resource store and every element context refer to it and to that one handle,
// so every save carries every change and the entity tag stays current.
//
//   auto ctx = Context::New(client, "prod", key, inputs, execution);
//   ctx->RealizeSolution("");          // or LoadSolution()
//   ctx->RealizeInstanceTypes();
//   ctx->LoadInstance();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/execution_context.hpp"
#include "cmd/instance/activity.hpp"
#include "cmd/instance/inputs.hpp"
#include "elements/element/context.hpp"
#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/instance.hpp"
#include "instance/property_bag.hpp"
#include "instance/request/request.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"
#include "osn/client.hpp"
#include "solution/manifest.hpp"
#include "solution/org/org.hpp"
#include "solution/solution.hpp"
#include "solution/trust.hpp"

namespace zandrel::cmd::instance {

namespace sol = ::zandrel::solution;
namespace inst = ::zandrel::instance;

struct SolutionContext {
  // The registered add-on version; absent until loaded or when not registered.
  std::optional<sol::Solution> solution;
  std::optional<entity::TypeList<sol::Solution>> solution_entity_types;
  std::optional<entity::Entity<sol::Solution>> solution_entity_instance;
  // The local manifest, replaced by the registered one when the solution is loaded.
  sol::Manifest manifest;
  // The process-wide chain of the local add-on.
  sol::VendorCertificateChain* vendor_certificate = nullptr;
};

struct SolutionInstanceContext {
  std::string instance_name;
  std::string encryption_key;
  bool has_instance_ownership = false;
  std::optional<entity::TypeList<inst::Instance>> entity_types;
  // The instance entity; null when the instance does not exist.
  std::shared_ptr<entity::Entity<inst::Instance>> entity_instance;
  // The record held by entity_instance (shares its ownership); null with it.
  std::shared_ptr<inst::Instance> instance;
  std::vector<entity::Entity<inst::Instance>> siblings;
  // A bag over the record's own properties map, with the user's key as cipher when given.
  inst::PropertyBagPtr properties;
  // The registered version the instance runs; absent when that version is gone.
  std::optional<sol::Solution> instance_prototype;
};

struct OrgContext {
  std::optional<sol::org::Organization> organization;
  std::optional<entity::Entity<sol::org::Organization>> organization_entity_instance;
};

struct RequestContext {
  inst::request::RequestPtr request;
  inst::request::Collection requests;
  inst::task::TaskPtr task;
  inst::saga::TransactionPtr transaction;
  // The log entry of the step being run (its own, whatever the head is meanwhile); null
  // between steps.
  inst::saga::LogPtr step_log;
  bool has_request_ownership = false;
};

class Context : public SolutionContext,
                public SolutionInstanceContext,
                public OrgContext,
                public RequestContext {
 public:
  // Fails with "not authenticated with ostrane" without a session, with the manifest's or the
  // chain's read failure, and with "vendor certificate is not trusted".
  static std::unique_ptr<Context> New(osn::ClientPtr client, std::string instance_name,
                                      std::string encryption_key,
                                      std::optional<InputCollection> inputs,
                                      ExecutionContext execution);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  osn::ClientPtr client;
  inst::Runtime runtime;
  ExecutionContext execution;
  InputCollection inputs;
  bool is_solutions_service_account = false;

  // The solutions service account running the platform's agent add-on.
  bool IsAgentAddon() const;

  // --- Loading ---
  void RealizeInstanceTypes();
  // Registers or repairs the add-on version (uploading the ISO when a path is given) and takes
  // the registration's solution, types, manifest and landing zone.
  void RealizeSolution(const std::string& iso_path);
  void LoadSolution();
  void LoadSolutionByName(const std::string& name);
  void LoadInstance();
  // Drops every hook of the instance entity but the context's own refresh: for a helper whose
  // hooks must not outlive it.
  void RestoreInstanceHooks();
  void LoadSolutionsOrganization();
  void CreateInstance(const std::string& operation, const std::string& status,
                      const std::string& scope, bool scope_all);
  void CreateInstanceInProgress(const std::string& operation, const std::string& scope,
                                bool scope_all);
  void CreateInstancePending(const std::string& operation, const std::string& scope,
                             bool scope_all);
  // The solution record with that entity id (cached); none when there is no such entity.
  std::optional<sol::Solution> FindSolutionById(const std::string& id);
  // The prototype, or "solution %s of instance '%s' does not exist" for steps that need it.
  const sol::Solution& RequireInstancePrototype() const;

  // --- Operation lifecycle ---
  void StartInstanceOperation(const std::string& operation, const std::string& status);
  void StartInstanceOperationInProgress(const std::string& operation);
  void StartInstanceOperationPending(const std::string& operation);
  // Marks the instance "READY", or "FAILED" with `err`, and throws the resulting error: `err`
  // itself, or the completion's failure with `err` as its cause. A successful "DELETE" removes
  // the entity instead; when that removal fails, the instance is marked "FAILED" with its failure
  // (a rerun of the deletion finishes the job) and that failure is thrown. Records keep the
  // failure text: the message chain, without call stacks.
  // `also`, when given, is applied to the record with the completion's own change (so a re-read
  // after a conflict cannot undo it).
  void CompleteInstanceOperation(const errors::NodePtr& err,
                                 const std::function<void(inst::Instance&)>& also = nullptr);
  // The same for a day-2 operation, in memory only, on the last request entry.
  void CompleteInvokeInstanceOperation(const errors::NodePtr& err);
  void CreateRequest(const std::string& operation, int total_steps);
  void CreateOperationRequest(const std::string& operation, const sol::InputList& definitions,
                              int total_steps);
  json::Json EncryptInputs(const json::Json& inputs) const;
  json::Json DecryptInputs(const json::Json& inputs) const;
  json::Json EncryptOperationInputs(const json::Json& inputs,
                                    const sol::InputList& definitions) const;
  json::Json DecryptOperationInputs(const json::Json& inputs,
                                    const sol::InputList& definitions) const;
  // The element context of an element operation: the same record, entity handle and bag, a
  // resource store over them, and the transaction data of the head entry (none without a log).
  elements::element::Context BuildElementContext(const sol::Element& element) const;
  void LoadTransaction();
  // With `err`: fails a running head entry. Without: pops every entry from the head.
  void CommitTransaction(const errors::NodePtr& err);

  // --- Other runs of the instance (runs.cpp) ---
  // The instance's requests, read again (oldest first); the newest becomes the current one.
  void LoadRequests();
  // The solutions service account carrying an operation that another run prepared for it: the
  // instance was left "PENDING" for it, or the request belongs to the invocation it carries out.
  bool IsHandedOver(const inst::request::Request& request) const;
  // Whether the run carrying a running request is alive, dead or done; watched once per run and
  // request (a live run shows itself at its next watchdog refresh, a dead one only after the
  // watchdog interval and 5 s).
  inst::request::Liveness RequestLiveness(const inst::request::RequestPtr& request);
  // The refusal of an operation while `operation` runs on the instance: "instance has a running
  // operation '<operation>'", which a live run adds that it still runs and how to stop it, and
  // for a run known dead a warning line says that it is gone and names `zandrel cancel
  // instance`.
  errors::ZandrelError RunningOperationError(const std::string& operation,
                                             std::optional<inst::request::Liveness> liveness);
  // The name of a request's operation as the instance's history writes operations.
  static std::string RequestOperationName(const inst::request::Request& request);
  // Refuses the operation while the instance's history holds a running entry.
  void ValidateNoRunningOperation();
  // Completes the request of a dead run whose operation the instance's history shows ended
  // "READY" (the run died after its work, before finishing its request).
  void SettleCompletedRequests();
  // Fails a dead run's request and its running tasks ("operation cancelled by user" when a
  // cancel was asked for, else "operation timed out").
  void FinishDeadRequest(const inst::request::RequestPtr& request);
  // Deletes those of `requests` that no run carries (ended, or their run dead) with their tasks.
  void PurgeRequests(const inst::request::Collection& requests);
  // Without an instance record: removes the instance's requests with their tasks and its
  // transaction log; a live run's request and tasks stay, and so does the log while one runs.
  void PurgeInstanceLeftovers();
  // Whether this run's new instance is the one of its name that the server lists first.
  bool HoldsFirstInstanceOfName();
  // Removes this run's new instance entity and its request again (another run's creation of the
  // name came first).
  void WithdrawCreation();
  // Forgets the instance entity and its record (the instance is gone, or is no longer this
  // run's to complete).
  void DropInstanceEntity() { DetachInstance(); }

  // --- Trigger activities (triggers.cpp) ---
  // The triggers of `triggers` whose event is `event`, in order, as one activity named
  // `identifier` (+ "/element/<name>" for an element's triggers); null when none matches.
  ActivityPtr BuildTriggersActivity(const sol::TriggerList& triggers, const std::string& event,
                                    const sol::Element* element, const std::string& identifier,
                                    const errors::NodePtr& error);
  ActivityPtr BuildPreludeTriggersActivity(const sol::TriggerList& triggers,
                                           const std::string& event, const sol::Element* element,
                                           const std::string& prefix);
  ActivityPtr BuildPrologueTriggersActivity(const sol::TriggerList& triggers,
                                            const std::string& event, const sol::Element* element,
                                            const std::string& prefix);
  ActivityPtr BuildTriggerOperationsActivity(const sol::TriggerList& triggers,
                                             const std::string& event, const sol::Element* element,
                                             const std::string& prefix);
  ActivityPtr BuildOnErrorTriggersActivity(const sol::TriggerList& triggers,
                                           const std::string& prefix, const errors::NodePtr& error);

 private:
  Context() = default;
  // The context refresh: the context follows the record the entity holds now.
  void UpdateContextFromInstance(entity::Entity<inst::Instance>& entity);
  void AdoptInstanceEntity(std::shared_ptr<entity::Entity<inst::Instance>> entity);
  void DetachInstance();
  std::string Owner() const;
  // Whether the server no longer has the instance entity (it answers 404 for it).
  bool InstanceEntityGone() const;

  std::map<std::string, sol::Solution> solution_cache_;
  // What was learnt of other runs' requests, by request id.
  std::map<std::string, inst::request::Liveness> liveness_;
};

}  // namespace zandrel::cmd::instance
