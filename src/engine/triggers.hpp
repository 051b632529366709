// Trigger activities: the actions of the manifest's triggers of one event, run one after the
// other with the action context on their standard input, their protocol lines turned into log
// records, instance properties, child tasks and transaction-log data; and the builders that make
// them for an operation's steps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/activity.hpp"
#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "solution/manifest.hpp"

namespace zandrel::engine {

class Context;

// What one action run may set through its property lines: more are refused with a message
// naming the action (the instance record, which holds them, is written whole on every update).
inline constexpr size_t kMaxActionProperties = 10000;
// Names and JSON values together.
inline constexpr size_t kMaxActionPropertyBytes = 4 * 1024 * 1024;

class TriggersActivity : public Activity {
 public:
  TriggersActivity(Context& context, std::string identifier,
                   std::optional<solution::Element> element, solution::TriggerEvent event,
                   errors::NodePtr error, std::vector<solution::Trigger> triggers);

  std::string GetIdentifier() const override { return identifier_; }
  // "Executing global '<event>' action", "Executing '<event>' action" (on-operation) or
  // "Executing <event> actions for <element> (<kind>)".
  std::string GetOperation() const override;
  // Runs the triggers in order; the first failure ends the activity.
  void Run() override;

  // The document an action receives on standard input (keys sorted when encoded). Fails with
  // "not authenticated with ostrane" when the client holds no session.
  json::Json BuildTriggerData(const solution::Trigger& trigger) const;

  const std::vector<solution::Trigger>& Triggers() const { return triggers_; }
  const std::optional<solution::Element>& Element() const { return element_; }
  const solution::TriggerEvent& Event() const { return event_; }
  const errors::NodePtr& Error() const { return error_; }
  // The manifest that declares the element when it is not the context's: the removal actions of
  // an element that an upgrade drops come from the version being left.
  void SetElementManifest(std::shared_ptr<const solution::Manifest> manifest) {
    element_manifest_ = std::move(manifest);
  }

 private:
  void ExecuteTrigger(const solution::Trigger& trigger, const json::Json& data);

  Context& context_;
  std::string identifier_;
  std::optional<solution::Element> element_;
  solution::TriggerEvent event_;
  errors::NodePtr error_;
  std::vector<solution::Trigger> triggers_;
  std::shared_ptr<const solution::Manifest> element_manifest_;
};

// The triggers of `triggers` whose event is `event`, in order, as one activity named `identifier`
// (+ "/element/<name>" for an element's triggers); null when none matches.
ActivityPtr BuildTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                  const std::string& event, const solution::Element* element,
                                  const std::string& identifier, const errors::NodePtr& error);
// The triggers run before a step: "<prefix>/prelude".
ActivityPtr BuildPreludeTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                         const std::string& event, const solution::Element* element,
                                         const std::string& prefix);
// The triggers run after a step (its post-event): "<prefix>/prologue", the identifier logs keep.
ActivityPtr BuildPostEventTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                           const std::string& event,
                                           const solution::Element* element,
                                           const std::string& prefix);
// A day-2 operation's triggers: "<prefix>/operation".
ActivityPtr BuildTriggerOperationsActivity(Context& context, const solution::TriggerList& triggers,
                                           const std::string& event,
                                           const solution::Element* element,
                                           const std::string& prefix);
// The "OnError" triggers after a failure `error`: "<prefix>/error".
ActivityPtr BuildOnErrorTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                         const std::string& prefix, const errors::NodePtr& error);

// The friendly name of an element kind for progress texts ("Role" for "role"); the type as
// written when no kind of that name is registered.
std::string ElementKindFriendlyName(const std::string& type);

}  // namespace zandrel::engine
