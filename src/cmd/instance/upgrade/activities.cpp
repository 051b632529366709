/*
 * Provides the single steps of an instance upgrade and its rollback, and arranges the element
 * steps between their triggers. An element step records the element as in progress, runs the
 * kind's operation and then records it as ready or drops its state, saving the instance record
 * each time; an interrupted run thus leaves a trace that the next one can act on. The commit steps
 * then move the instance to the new version and clean up the elements both versions share. The
 * steps hold references to the upgrade or rollback that owns them and work on its one instance
 * record.
 */
#include "cmd/instance/upgrade/activities.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/instance/operation.hpp"
#include "elements/element/type.hpp"
#include "engine/triggers.hpp"
#include "json/time.hpp"
#include "utils/clock.hpp"

namespace zandrel::cmd::instance::upgrade {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;
using InstanceContext = engine::Context;

namespace {

std::string FriendlyName(const sol::Element& element) {
  return elements::element::GetManifestType(element.type)->FriendlyName();
}

analytics::TargetInfo ElementTarget(const Context& upgrade, const sol::Element& element) {
  return {element.name, element.type, upgrade.AddonIdentifier(), "add-on"};
}

// Sets the state of the element and saves the record (which writes the marker).
void SetElementStatus(InstanceContext& ctx, const std::string& name, const std::string& status) {
  // The change is made on a copy and the whole record is handed to Update, so the state and the
  // rest of the record are saved together.
  inst::Instance record = *ctx.instance;
  record.elements.Get(name).status = status;
  ctx.entity_instance->Update(std::move(record));
}

// Matches by name; a name that isn't there leaves the elements unchanged, though the record is
// still saved.
void RemoveElementState(InstanceContext& ctx, const std::string& name) {
  inst::Instance record = *ctx.instance;
  std::erase_if(record.elements, [&](const inst::Element& e) { return e.name == name; });
  ctx.entity_instance->Update(std::move(record));
}

using elements::element::Operation;

// Runs one kind operation on an element the instance already holds: in progress while it runs,
// ready once it is done.
void ChangeElement(InstanceContext& ctx, const Context& upgrade, const sol::Element& element,
                   Operation operation) {
  auto kind = elements::element::GetManifestType(element.type);
  ctx.instance->elements.Get(element.name);
  // Saved before the operation begins. If the run throws, the ready state below is not reached and
  // the element stays in progress in the record.
  SetElementStatus(ctx, element.name, inst::kStatusInProgress);
  auto element_context = upgrade.BuildElementContext(element);
  kind->Run(operation, element_context);
  SetElementStatus(ctx, element.name, inst::kStatusReady);
}

// Removes an element and forgets its state. One without a state was removed by an earlier run.
// A non-null declared_by is the manifest the element is resolved against instead of the target's.
void RemoveElement(InstanceContext& ctx, const Context& upgrade, const sol::Element& element,
                   std::shared_ptr<const sol::Manifest> declared_by) {
  // Makes removal repeatable: after a run that removed the element but stopped later, the next run
  // finds no state and returns without touching the kind.
  if (ctx.instance->elements.Find(element.name) == nullptr) return;
  auto kind = elements::element::GetManifestType(element.type);
  SetElementStatus(ctx, element.name, inst::kStatusInProgress);
  auto element_context = upgrade.BuildElementContext(element, std::move(declared_by));
  kind->Run(Operation::kRemove, element_context);
  // The state goes last. Were it dropped before the kind's removal, a failure there would leave an
  // object that later runs skip as already removed.
  RemoveElementState(ctx, element.name);
}

// What every element step shares: its identifier, its context and its element.
template <class Owner>
class ElementStep : public engine::Activity {
 public:
  // The text is a format pattern with two places, for the element's name and its kind's friendly
  // name. The owner is kept by reference and must outlive the step.
  ElementStep(std::string id, Owner& owner, sol::Element element, std::string text)
      : id_(std::move(id)), owner_(owner), element_(std::move(element)), text_(std::move(text)) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override {
    // The pattern is a member, not a compile-time constant, so fmt needs the runtime wrapper and
    // checks it when the call is made. A subclass passing a malformed pattern would fail here, not
    // in the build.
    return fmt::format(fmt::runtime(text_), element_.name, FriendlyName(element_));
  }

 protected:
  // These accessors are what lets one base serve both upgrade and rollback: an owner type must
  // offer a context and an upgrade member.
  InstanceContext& ctx() { return owner_.context; }
  Context& upgrade() { return owner_.upgrade; }
  // Wraps a step's work in a report that carries the element as its target, so subclasses supply
  // just a report name and the work.
  void Reported(const std::string& report, const std::function<void()>& work) {
    analytics::RunReported(report, ElementTarget(owner_.upgrade, element_), ctx().client.get(),
                           work);
  }

  std::string id_;
  Owner& owner_;
  sol::Element element_;
  std::string text_;
};

// Creates an element that the target version adds. ChangeElement does not fit here, since it
// expects the instance to hold the element already.
class UpgradeCreateElementActivity : public ElementStep<RealizeContext> {
 public:
  UpgradeCreateElementActivity(std::string id, RealizeContext& owner, sol::Element element)
      : ElementStep(std::move(id), owner, std::move(element), "Realizing {} ({})") {}
  void Run() override {
    Reported("element.create", [&] {
      auto kind = elements::element::GetManifestType(element_.type);
      inst::Instance record = *ctx().instance;
      // A state can be left from an earlier attempt. It is reused with its original time, so a
      // repeated creation does not add a second entry for the same name.
      if (inst::Element* state = record.elements.Find(element_.name)) {
        state->status = inst::kStatusInProgress;
      } else {
        record.elements.push_back(inst::Element{element_.name, inst::kStatusInProgress,
                                                json::FormatRfc3339Nano(utils::Now())});
      }
      // The entry has to be saved before the kind starts creating. RemoveElement skips elements
      // without a state, so a creation that broke off unrecorded could not be cleaned up by a
      // rollback.
      ctx().entity_instance->Update(std::move(record));
      auto element_context = upgrade().BuildElementContext(element_);
      kind->Run(Operation::kCreate, element_context);
      SetElementStatus(ctx(), element_.name, inst::kStatusReady);
    });
  }
};

// Upgrades an element that the instance already holds, resolved against the target version.
class UpgradeElementActivity : public ElementStep<RealizeContext> {
 public:
  UpgradeElementActivity(std::string id, RealizeContext& owner, sol::Element element)
      : ElementStep(std::move(id), owner, std::move(element), "Upgrading {} ({})") {}
  void Run() override {
    Reported("element.upgrade",
             [&] { ChangeElement(ctx(), upgrade(), element_, Operation::kUpgrade); });
  }
};

// Removes an element of the source version. The target manifest may not declare it, so the source
// manifest is passed on for resolving it.
class UpgradeDeleteElementActivity : public ElementStep<RealizeContext> {
 public:
  UpgradeDeleteElementActivity(std::string id, RealizeContext& owner, sol::Element element)
      : ElementStep(std::move(id), owner, std::move(element), "Deleting {} ({})") {}
  void Run() override {
    Reported("element.delete", [&] {
      // The element is resolved against the version that declared it.
      RemoveElement(ctx(), upgrade(), element_, upgrade().source_manifest);
    });
  }
};

// Moves the instance record to the target version: the entity's name, the solution's name, vendor
// and version, and the prototype. Until this step succeeds, the record still names the source
// version.
class UpgradeCommitInstanceActivity : public engine::Activity {
 public:
  UpgradeCommitInstanceActivity(std::string id, RealizeContext& owner)
      : id_(std::move(id)), owner_(owner) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override { return "Updating instance metadata"; }
  void Run() override {
    Context& upgrade = owner_.upgrade;
    InstanceContext& ctx = owner_.context;
    const std::string addon = upgrade.AddonIdentifier();
    const analytics::TargetInfo target{addon, "add-on", "", ""};
    analytics::RunReported("instance.upgrade.commit", target, ctx.client.get(), [&] {
      auto& entity = *ctx.entity_instance;
      // The old name and a full copy of the record are taken before anything changes. A reference
      // would not do, because the shared record changes along with the update.
      const std::string previous_name = entity.Name();
      const inst::Instance previous = *ctx.instance;
      // Joins the solution entity's name and the instance's name with a dash: "crm-2" and "prod"
      // give "crm-2-prod".
      entity.UpdateName(
          fmt::format("{}-{}", ctx.solution_entity_instance->Name(), ctx.instance->name));
      inst::Instance record = *ctx.instance;
      record.solution_name = ctx.manifest->name;
      record.solution_vendor = ctx.manifest->vendor;
      record.solution_version = ctx.manifest->version;
      record.prototype = upgrade.target_prototype;
      try {
        entity.Update(std::move(record));
      } catch (...) {
        // The handle holds the refused record now: the completion's save would switch the
        // version without the rest of the commit. It goes back to what the server holds.
        entity.UpdateName(previous_name);
        // Restores exactly the four fields set above and leaves the rest alone. A field added to
        // the commit must be added here too, or a refused update would leave its new value behind.
        ctx.instance->solution_name = previous.solution_name;
        ctx.instance->solution_vendor = previous.solution_vendor;
        ctx.instance->solution_version = previous.solution_version;
        ctx.instance->prototype = previous.prototype;
        // Passed on after the restore, so the step still counts as failed.
        throw;
      }
    });
  }

 private:
  std::string id_;
  RealizeContext& owner_;
};

// Runs the commit operation on the elements both versions have. The whole loop is one step with
// one identifier, so after a failure partway a repeated step starts again from the last element,
// including those already done.
class UpgradeCommitElementActivity : public engine::Activity {
 public:
  UpgradeCommitElementActivity(std::string id, RealizeContext& owner)
      : id_(std::move(id)), owner_(owner) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override { return "Performing post-upgrade cleanup"; }
  void Run() override {
    Context& upgrade = owner_.upgrade;
    InstanceContext& ctx = owner_.context;
    const analytics::TargetInfo target{"", "", upgrade.AddonIdentifier(), "add-on"};
    analytics::RunReported("instance.upgrade.clean", target, ctx.client.get(), [&] {
      const auto& elements = ctx.manifest->elements;
      // Goes through the target manifest backwards. With source elements A and B and target
      // elements A, B and C, it skips C and commits B, then A.
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        const sol::Element& element = *it;
        // An element the source version lacked was created, not upgraded, so it has nothing to
        // commit.
        if (upgrade.source_manifest->elements.Find(element.name) == nullptr) continue;
        ChangeElement(ctx, upgrade, element, Operation::kCommitUpgrade);
      }
    });
  }

 private:
  std::string id_;
  RealizeContext& owner_;
};

// Undoes the upgrade of an element that existed before it. The element is marked in progress and
// then ready, just as in the upgrade itself.
class RollbackElementActivity : public ElementStep<RollbackContext> {
 public:
  RollbackElementActivity(std::string id, RollbackContext& owner, sol::Element element)
      : ElementStep(std::move(id), owner, std::move(element), "Rolling back element {} ({})") {}
  void Run() override {
    Reported("element.rollback",
             [&] { ChangeElement(ctx(), upgrade(), element_, Operation::kRollbackUpgrade); });
  }
};

// Removes an element during a rollback. If the upgrade never got as far as recording it, there is
// no state and the step does nothing.
class RollbackDeleteElementActivity : public ElementStep<RollbackContext> {
 public:
  RollbackDeleteElementActivity(std::string id, RollbackContext& owner, sol::Element element)
      : ElementStep(std::move(id), owner, std::move(element), "Deleting element {} ({})") {}
  void Run() override {
    // The null manifest means the element is resolved against the target version, the opposite of
    // the upgrade's own delete step.
    Reported("element.delete", [&] { RemoveElement(ctx(), upgrade(), element_, nullptr); });
  }
};

}  // namespace

// Lays out the element steps in the target manifest's order and leaves it to the caller's step
// function which activity each element gets. With A in the old version and A and B in the new one,
// the order is global PreUpgrade, A between PreUpgrade and PostUpgrade, B between PreCreate and
// PostCreate, then global PostUpgrade. Elements that just the old version has get no step here.
engine::ActivityList PlanUpgradeElementSteps(
    Context& upgrade, const sol::Manifest& old,
    const std::function<engine::ActivityPtr(const std::string& id, const sol::Element&,
                                            bool common)>& step) {
  InstanceContext& context = upgrade.context;
  const sol::Manifest& local = *context.manifest;
  const std::string prefix = "/upgrade";
  engine::ActivityList list;
  AppendIfAny(list,
              BuildPreludeTriggersActivity(context, local.triggers, "PreUpgrade", nullptr, prefix));
  for (const sol::Element& element : local.elements) {
    // Matched by name alone. The answer selects both the trigger events and, through the callback,
    // the kind of step, so the two agree.
    const bool common = old.elements.Find(element.name) != nullptr;
    AppendIfAny(
        list, BuildPreludeTriggersActivity(context, element.triggers,
                                           common ? "PreUpgrade" : "PreCreate", &element, prefix));
    // The result is added without a null check, unlike the optional triggers around it, so the
    // callback must return an activity for each element.
    list.push_back(step(fmt::format("{}/element/{}", prefix, element.name), element, common));
    AppendIfAny(list, BuildPostEventTriggersActivity(context, element.triggers,
                                                     common ? "PostUpgrade" : "PostCreate",
                                                     &element, prefix));
  }
  AppendIfAny(list, BuildPostEventTriggersActivity(context, local.triggers, "PostUpgrade", nullptr,
                                                   prefix));
  return list;
}

// The step classes are local to this file, so callers get them through these functions as plain
// activities. The context passed in is stored by reference and must outlive the returned activity.
engine::ActivityPtr NewUpgradeCreateElementActivity(std::string id, RealizeContext& context,
                                                    sol::Element element) {
  return std::make_shared<UpgradeCreateElementActivity>(std::move(id), context, std::move(element));
}

engine::ActivityPtr NewUpgradeElementActivity(std::string id, RealizeContext& context,
                                              sol::Element element) {
  return std::make_shared<UpgradeElementActivity>(std::move(id), context, std::move(element));
}

// Expects an element taken from the source manifest, as the step resolves it there.
engine::ActivityPtr NewUpgradeDeleteElementActivity(std::string id, RealizeContext& context,
                                                    sol::Element element) {
  return std::make_shared<UpgradeDeleteElementActivity>(std::move(id), context, std::move(element));
}

// Takes no element, since the step changes the instance record as a whole.
engine::ActivityPtr NewUpgradeCommitInstanceActivity(std::string id, RealizeContext& context) {
  return std::make_shared<UpgradeCommitInstanceActivity>(std::move(id), context);
}

// One activity covers all shared elements, so a plan needs it just once.
engine::ActivityPtr NewUpgradeCommitElementActivity(std::string id, RealizeContext& context) {
  return std::make_shared<UpgradeCommitElementActivity>(std::move(id), context);
}

engine::ActivityPtr NewRollbackElementActivity(std::string id, RollbackContext& context,
                                               sol::Element element) {
  return std::make_shared<RollbackElementActivity>(std::move(id), context, std::move(element));
}

// Meant for elements that the target version declares, because the step resolves them against that
// version's manifest.
engine::ActivityPtr NewRollbackDeleteElementActivity(std::string id, RollbackContext& context,
                                                     sol::Element element) {
  return std::make_shared<RollbackDeleteElementActivity>(std::move(id), context,
                                                         std::move(element));
}

}  // namespace zandrel::cmd::instance::upgrade
