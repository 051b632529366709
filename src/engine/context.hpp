// The instance operation context: the one record every instance command works on. It holds the
// server client, the local manifest and vendor chain, the registered add-on version, the instance
// entity with its record, property bag, prototype and siblings, the landing zone, and the
// request, task and transaction log of the running operation; and it opens and closes the
// operation's records on the server.
//
// One scope: what the element operations share is the element::Scope the context holds (its
// client, instance, entity_instance, siblings, properties, manifest, organization and runtime
// are the scope's fields), and every element context is made from it by BuildElementContext.
// One record: Instance is the payload held by the EntityInstance handle itself (not a copy), and
// Properties, the resource store and every element context refer to it and to that one handle,
// so every save carries every change and the entity tag stays current. One manifest: the
// context's manifest is the object every element context shares; loading replaces it.
//
// Where its parts live: loading and the element contexts in context.cpp, the operation's
// lifecycle (instance status, request, transaction log) in lifecycle.cpp, other runs' requests
// in runs.cpp; the input ciphers are free functions in inputs.hpp, the trigger activities in
// triggers.hpp.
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
#include "elements/element/context.hpp"
#include "engine/activity.hpp"
#include "engine/inputs.hpp"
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

namespace zandrel::engine {

// Thrown (this very error value) when another run of the instance ended while this run waited
// for it: what this run read before is stale, so the command starts over from its loads
// (RunInstanceOperation).
const errors::Error& ErrOtherRunEnded();
bool IsOtherRunEnded(const std::exception& e);

struct SolutionContext {
  SolutionContext() = default;
  SolutionContext(const SolutionContext&) = delete;
  SolutionContext& operator=(const SolutionContext&) = delete;

  // The registered add-on version; absent until loaded or when not registered.
  std::optional<solution::Solution> solution;
  std::optional<entity::TypeList<solution::Solution>> solution_entity_types;
  std::optional<entity::Entity<solution::Solution>> solution_entity_instance;
  // The process-wide chain of the local add-on.
  solution::VendorCertificateChain* vendor_certificate = nullptr;
};

struct SolutionInstanceContext {
  std::string instance_name;
  std::string encryption_key;
  bool has_instance_ownership = false;
  std::optional<entity::TypeList<instance::Instance>> entity_types;
  // The registered version the instance runs; absent when that version is gone.
  std::optional<solution::Solution> instance_prototype;
};

struct RequestContext {
  instance::request::RequestPtr request;
  instance::request::Collection requests;
  instance::task::TaskPtr task;
  instance::saga::TransactionPtr transaction;
  // The log entry of the step being run (its own, whatever the head is meanwhile); null
  // between steps.
  instance::saga::LogPtr step_log;
  bool has_request_ownership = false;
};

// What the operation shares with its element operations (client, instance entity and record,
// siblings, property bag, manifest, landing zone, runtime) is the one element scope it holds:
// the context reads and replaces those fields there, so every element context it makes sees
// them as they are at that moment.
class Context : public SolutionContext,
                public SolutionInstanceContext,
                public RequestContext,
                private elements::element::Scope {
 public:
  // The server client.
  using Scope::client;
  // The instance entity, null when the instance does not exist, and the record it holds
  // (sharing its ownership; null with it).
  using Scope::entity_instance;
  using Scope::instance;
  // The other instances of the add-on.
  using Scope::siblings;
  // A bag over the record's own properties map, with the user's key as cipher when given.
  using Scope::properties;
  // The local manifest, replaced by the registered one when the solution is loaded; every
  // element context shares it (none copies it).
  using Scope::manifest;
  // The landing zone and its entity; none when the server has none.
  using Scope::organization;
  using Scope::organization_entity_instance;
  // This run's runtime record; always present.
  using Scope::runtime;

  // Fails with "not authenticated with ostrane" without a session, with the manifest's or the
  // chain's read failure, and with "vendor certificate is not trusted".
  static std::unique_ptr<Context> New(osn::ClientPtr client, std::string instance_name,
                                      std::string encryption_key,
                                      std::optional<InputCollection> inputs,
                                      cmd::ExecutionContext execution);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  cmd::ExecutionContext execution;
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
  // The solution record with that entity id (cached); none when there is no such entity.
  std::optional<solution::Solution> FindSolutionById(const std::string& id);
  // The prototype, or "solution %s of instance '%s' does not exist" for steps that need it.
  const solution::Solution& RequireInstancePrototype() const;

  // --- Element contexts ---
  // What the element operations of this operation share, as the context holds it now.
  const elements::element::Scope& ElementScope() const { return *this; }
  // The element context of an element operation: the scope's, with the transaction data of the
  // step's own entry (the head's outside a step; none without a log). `declared_by`, when given,
  // is the manifest that declares the element when it is not the operation's (an element that
  // an upgrade drops).
  elements::element::Context BuildElementContext(
      const solution::Element& element,
      std::shared_ptr<const solution::Manifest> declared_by = nullptr) const;

  // --- Operation lifecycle (lifecycle.cpp) ---
  // A running entry of `operation` (left by a run that is gone) is resumed, not added again.
  void StartInstanceOperation(const std::string& operation, const std::string& status);
  // A day-2 operation's claim of the instance: the record, with this run's runtime, written
  // under the tag it was read with (a 412 when another run wrote it since).
  void ClaimInstance();
  // Marks the instance "READY", or "FAILED" with `err`, and throws the resulting error: `err`
  // itself, or the completion's failure with `err` as its cause. A successful "DELETE" removes
  // the entity instead; when that removal fails, the instance is marked "FAILED" with its failure
  // (a rerun of the deletion finishes the job) and that failure is thrown. Records keep the
  // failure text: the message chain, without call stacks.
  // `also`, when given, is applied to the record with the completion's own change (so a re-read
  // after a conflict cannot undo it).
  void CompleteInstanceOperation(const errors::NodePtr& err,
                                 const std::function<void(instance::Instance&)>& also = nullptr);
  // The same for a day-2 operation, in memory only, on the last request entry.
  void CompleteInvokeInstanceOperation(const errors::NodePtr& err);
  void CreateOperationRequest(const std::string& operation, const solution::InputList& definitions,
                              int total_steps);
  void LoadTransaction();
  // With `err`: fails a running head entry. Without: pops every entry from the head.
  void CommitTransaction(const errors::NodePtr& err);

  // --- Other runs of the instance (runs.cpp) ---
  // The instance's requests, read again (oldest first); the newest becomes the current one.
  void LoadRequests();
  // The solutions service account carrying an operation that another run prepared for it: the
  // instance was left "PENDING" for it, or the request belongs to the invocation it carries out.
  bool IsHandedOver(const instance::request::Request& request) const;
  // Whether the run carrying a running request is alive, dead or done; watched once per run and
  // request (a live run shows itself at its next watchdog refresh, a dead one only after the
  // watchdog interval and 5 s, a stopped one at once). A run that ended while this one waited
  // for it changed the instance: ErrOtherRunEnded() is thrown, and the command starts over from its
  // loads.
  instance::request::Liveness RequestLiveness(const instance::request::RequestPtr& request);
  // The refusal of an operation while `operation` runs on the instance: "instance has a running
  // operation '<operation>'", which a live run adds that it still runs and how to stop it, and
  // for a run known dead a warning line says that it is gone and names `zandrel cancel
  // instance`.
  errors::ZandrelError RunningOperationError(const std::string& operation,
                                             std::optional<instance::request::Liveness> liveness);
  // The name of a request's operation as the instance's history writes operations.
  static std::string RequestOperationName(const instance::request::Request& request);
  // Refuses the operation while the instance's history holds a running entry, unless that
  // entry is of `resumes` (this command's own operation, "CREATE", ...) and the run behind it is
  // gone (dead or stopped): true then, and this run resumes that operation.
  bool ValidateNoRunningOperation(const std::string& resumes = "");
  // Completes the request of a dead run whose operation the instance's history shows ended
  // "READY" (the run died after its work, before finishing its request).
  void SettleCompletedRequests();
  // Fails a dead run's request and its running tasks ("operation cancelled by user" when a
  // cancel was asked for, else "operation timed out").
  void FinishDeadRequest(const instance::request::RequestPtr& request);
  // Deletes those of `requests` that no run carries (ended, or their run dead) with their tasks.
  void PurgeRequests(const instance::request::Collection& requests);
  // Without an instance record, and when no version of the add-on has an instance of the name:
  // removes the instance's requests with their tasks and its transaction log; a live run's
  // request and tasks stay, and so does the log while one runs.
  void PurgeInstanceLeftovers();
  // Whether any version of the add-on has an instance of this name.
  bool InstanceOfNameExists();
  // Whether this run's new instance is the one of its name that the server lists first.
  bool HoldsFirstInstanceOfName();
  // Removes this run's new instance entity and its request again (another run's creation of the
  // name came first).
  void WithdrawCreation();
  // Forgets the instance entity and its record (the instance is gone, or is no longer this
  // run's to complete).
  void DropInstanceEntity() { DetachInstance(); }

 private:
  Context() = default;
  // The context refresh: the context follows the record the entity holds now.
  void UpdateContextFromInstance(entity::Entity<instance::Instance>& entity);
  void AdoptInstanceEntity(std::shared_ptr<entity::Entity<instance::Instance>> entity);
  void DetachInstance();
  std::string Owner() const;
  // Whether the server no longer has the instance entity (it answers 404 for it).
  bool InstanceEntityGone() const;

  std::map<std::string, solution::Solution> solution_cache_;
  // What was learnt of other runs' requests, by request id.
  std::map<std::string, instance::request::Liveness> liveness_;
  // `requests` was read by LoadInstance and not used by LoadRequests yet.
  bool requests_fresh_ = false;
};

}  // namespace zandrel::engine
