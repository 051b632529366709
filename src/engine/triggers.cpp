/*
 * Runs the action programs that an add-on's manifest ties to an event and turns what they print
 * into effects on the instance. The builders pick the matching triggers and wrap them in one
 * activity; its run loop builds a fresh JSON context for each trigger and hands it to a program,
 * whose callbacks write properties, child tasks and transaction data through the engine context.
 * That context is read again before each trigger, so a later action sees what an earlier one
 * changed. Failures during a run form one error chain, thrown only after saving, task closing and
 * reporting.
 */
#include "engine/triggers.hpp"

#include <fmt/format.h>

#include "action/filter.hpp"
#include "action/program.hpp"
#include "analytics/analytics.hpp"
#include "elements/element/artifact_dir.hpp"
#include "elements/elements.hpp"
#include "engine/context.hpp"
#include "logging/logging.hpp"
#include "utils/json_utils.hpp"
#include "utils/secrets.hpp"

namespace zandrel::engine {

namespace {

// Keys of this prefix are the tool's own (key check, upgrade marker): no action reads or
// writes them.
constexpr std::string_view kInternalPrefix = instance::kInternalKeyPrefix;

// The callbacks fail once per offending line, and an action may print any number of them: the
// first few failures are kept for the step's error, the rest only counted.
constexpr size_t kMaxCallbackFailures = 10;
// A property name the action gave, as far as an error message shows it.
constexpr size_t kMaxNameInMessageBytes = 256;

// Changes ASCII letters only and ignores the locale, so an action sees the same operation name on
// every machine: "create" becomes "CREATE".
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

json::Json Reference(const osn::EntityReference& ref) { return json::ToJson(ref); }

// Registers the secure inputs among `inputs` (declared by the add-on or by one of its
// operations) as secrets of the run: what an action prints back is masked.
void RegisterSecureInputs(const solution::Manifest& manifest, const json::Json& inputs) {
  // Matches by name alone across the add-on's inputs and those of each operation: a name declared
  // secure in one operation is masked even while another, which declares it plain, is running.
  auto secure = [&](const std::string& name) {
    for (const auto& input : manifest.inputs) {
      if (input.name == name && input.secure) return true;
    }
    for (const auto& operation : manifest.operations) {
      for (const auto& input : operation.inputs) {
        if (input.name == name && input.secure) return true;
      }
    }
    return false;
  };
  // Happens while the context is being built, before the action starts, so its first output line
  // is already masked.
  for (const auto& [key, value] : inputs.items()) {
    if (secure(key)) utils::RegisterSecretValue(value);
  }
}

// Holds for std::vector and for types derived from it. std::string has a value_type too but no
// vector base, so it fails here and is treated as a plain value.
template <typename T>
concept IsList = requires {
  typename T::value_type;
}
&&std::is_base_of_v<std::vector<typename T::value_type>, T>;

// The manifest as actions see it: every field under its JSON key, empty ones included. The
// manifest's records and lists write themselves without their empty fields, so this walks the
// records itself rather than through their writers.
template <typename T>
json::Json EveryField(const T& value) {
  using U = std::remove_cvref_t<T>;
  // Records are taken apart field by field and lists element by element, so an empty field deep
  // inside a nested record still shows up.
  if constexpr (json::Record<U>) {
    std::map<std::string, json::Json> fields;
    std::apply(
        [&](const auto&... field) {
          ((fields[std::string(field.key)] = EveryField(value.*(field.member))), ...);
        },
        U::JsonFields());
    json::Json object = json::Json::object();
    for (auto& [key, v] : fields) object[key] = std::move(v);
    return object;
  } else if constexpr (IsList<U>) {
    json::Json list = json::Json::array();
    for (const auto& e : value) list.push_back(EveryField(e));
    return list;
  } else {
    return utils::NewMapDecoder().WithTagName("json").Decode(value);
  }
}

}  // namespace

std::string ElementKindFriendlyName(const std::string& type) {
  try {
    return elements::GetManifestType(type)->FriendlyName();
  } catch (const std::exception&) {
    // A progress text never fails: an unknown kind fails its element's own step instead.
    return type;
  }
}

// --- Building ------------------------------------------------------------------------------

ActivityPtr BuildTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                  const std::string& event, const solution::Element* element,
                                  const std::string& identifier, const errors::NodePtr& error) {
  std::vector<solution::Trigger> selected;
  for (const solution::Trigger* t : triggers.GetByEvent(event)) selected.push_back(*t);
  // Callers must be ready for null: a list with only PreCreate triggers, asked for PreDelete, ends
  // here.
  if (selected.empty()) return nullptr;
  std::string id = identifier;
  std::optional<solution::Element> copy;
  if (element != nullptr) {
    id += "/element/" + element->name;
    copy = *element;
  }
  return std::make_shared<TriggersActivity>(context, std::move(id), std::move(copy), event, error,
                                            std::move(selected));
}

ActivityPtr BuildPreludeTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                         const std::string& event, const solution::Element* element,
                                         const std::string& prefix) {
  return BuildTriggersActivity(context, triggers, event, element, prefix + "/prelude", nullptr);
}

ActivityPtr BuildPostEventTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                           const std::string& event,
                                           const solution::Element* element,
                                           const std::string& prefix) {
  // "/prologue": the identifier stored in transaction logs of earlier runs.
  return BuildTriggersActivity(context, triggers, event, element, prefix + "/prologue", nullptr);
}

ActivityPtr BuildTriggerOperationsActivity(Context& context, const solution::TriggerList& triggers,
                                           const std::string& event,
                                           const solution::Element* element,
                                           const std::string& prefix) {
  return BuildTriggersActivity(context, triggers, event, element, prefix + "/operation", nullptr);
}

ActivityPtr BuildOnErrorTriggersActivity(Context& context, const solution::TriggerList& triggers,
                                         const std::string& prefix, const errors::NodePtr& error) {
  return BuildTriggersActivity(context, triggers, "OnError", nullptr, prefix + "/error", error);
}

// --- The activity --------------------------------------------------------------------------

TriggersActivity::TriggersActivity(Context& context, std::string identifier,
                                   std::optional<solution::Element> element,
                                   solution::TriggerEvent event, errors::NodePtr error,
                                   std::vector<solution::Trigger> triggers)
    : context_(context),
      identifier_(std::move(identifier)),
      element_(std::move(element)),
      event_(std::move(event)),
      error_(std::move(error)),
      triggers_(std::move(triggers)) {}

std::string TriggersActivity::GetOperation() const {
  std::string friendly = solution::GetFriendlyTriggerEventName(event_);
  if (element_) {
    return fmt::format("Executing {} actions for {} ({})", friendly, element_->name,
                       ElementKindFriendlyName(element_->type));
  }
  if (event_ == "OnOperation") return fmt::format("Executing '{}' action", friendly);
  return fmt::format("Executing global '{}' action", friendly);
}

// The context is built inside the loop because each action may have changed properties or
// transaction data. Both calls throw on failure, which leaves the remaining triggers unrun.
void TriggersActivity::Run() {
  for (const auto& trigger : triggers_) {
    json::Json data = BuildTriggerData(trigger);
    ExecuteTrigger(trigger, data);
  }
}

// Reads the engine context as it is now and copes with a missing request, property store,
// instance, transaction or organization; a missing session is an error. `runtime` must be set.
json::Json TriggersActivity::BuildTriggerData(const solution::Trigger& trigger) const {
  Context& ctx = context_;
  json::Json data = json::Json::object();
  data["instanceName"] = ctx.instance_name;
  data["event"] = trigger.event;
  data["operation"] = ctx.request ? Upper(ctx.request->Operation()) : std::string();

  json::Json properties = json::Json::object();
  if (ctx.properties) {
    // Distinct keys in order: appended without a look-up, so many properties cost N log N.
    for (auto& [key, value] : ctx.properties->GetAll()) {
      if (key.rfind(kInternalPrefix, 0) != 0) json::AppendNewMember(properties, key, value);
    }
  }
  json::Json inputs = ctx.inputs.ToJson();
  if (inputs.is_object()) {
    RegisterSecureInputs(*ctx.manifest, inputs);
    // An input hides a stored property of the same name, in this document only: with "size" stored
    // as 1 and given as 42 the action reads 42, and the property store stays at 1.
    if (trigger.event == "OnOperation") {
      for (const auto& [key, value] : inputs.items()) properties[key] = value;
    }
  }
  data["properties"] = std::move(properties);
  // The signed package's own manifest: the registered copy comes from the server.
  data["manifest"] = EveryField(solution::GetLocalManifest());
  data["runtime"] = json::ToJson(*ctx.runtime);
  data["instanceCount"] = ctx.siblings.size() + 1;
  data["scope"] = ctx.instance && ctx.instance->scope ? json::ToJson(*ctx.instance->scope)
                                                      : json::Json(nullptr);
  data["element"] = element_ ? element_->name : std::string();
  data["execution"] = json::ToJson(ctx.execution);
  // The action gets an object in each case: no log, no entry or data of another shape all give {}.
  json::Json transaction = json::Json::object();
  if (ctx.transaction) {
    if (auto head = ctx.transaction->Head(); head && head->GetData().is_object()) {
      transaction = head->GetData();
    }
  }
  data["transaction"] = std::move(transaction);
  if (error_) data["error"] = error_->Text();

  // Thrown before ExecuteTrigger is entered: without a session no process starts and no report is
  // sent.
  auto session = ctx.client ? ctx.client->CurrentSession() : nullptr;
  if (!session) throw errors::Newf("not authenticated with ostrane");
  json::Json osn = json::Json::object();
  osn["host"] = ctx.client->Host();
  osn["port"] = ctx.client->Port();
  osn["accessToken"] = ctx.client->AccessToken();
  osn["apiVersion"] = ctx.client->ApiVersion();
  osn["productVersion"] = ctx.client->ProductVersion().String();
  osn["session"] = {{"user", Reference(session->User())},
                    {"role", Reference(session->Role())},
                    {"org", Reference(session->Org())}};
  osn["certificates"] = ctx.client->Certificates();
  osn["thumbprint"] = ctx.client->Thumbprint();
  data["ostrane"] = std::move(osn);

  logging::LogLevel level = logging::Level();
  data["logging"] = {{"debug", level >= logging::LogLevel::kDebug},
                     {"trace", level >= logging::LogLevel::kTrace},
                     {"format", logging::Format() == logging::LogFormat::kJson ? "json" : "text"}};
  if (ctx.organization) {
    data["organization"] = {
        {"id", ctx.organization->id}, {"name", ctx.organization->name}, {"href", ""}, {"type", ""}};
    if (!ctx.organization->data_centers.empty()) {
      data["dataCenter"] = json::ToJson(ctx.organization->data_centers.front());
    }
  }
  return data;
}

// Failures go into `failure` instead of leaving at once, so that saving properties, closing the
// task and sending the report still happen. The chain is thrown at the very end.
void TriggersActivity::ExecuteTrigger(const solution::Trigger& trigger, const json::Json& data) {
  Context& ctx = context_;
  // The callbacks below come from the action's two output reader threads, but the runner hands
  // each line over under the one lock its two streams share and joins both readers before
  // Execute returns: they never run at once, nor after Execute. They take no lock of their own.
  std::optional<errors::ZandrelError> failure;
  // A later failure is shown first, the earlier ones as its cause.
  auto record = [&](const errors::ZandrelError& err) {
    errors::ZandrelError wrapped = err;
    // An error that already heads the chain is not made its own cause. With A recorded first and B
    // second, B is thrown with A beneath it.
    if (failure && failure->node() != wrapped.node()) wrapped.CausedBy(failure->node());
    failure = wrapped;
  };
  auto record_current = [&](std::vector<std::string> messages = {}) {
    record(errors::WrapCurrent(std::move(messages)));
  };
  size_t callback_failures = 0;
  auto record_callback_failure = [&] {
    // The counter runs on past the limit, because the summary after the run needs the total.
    if (++callback_failures <= kMaxCallbackFailures) record_current();
  };

  analytics::TargetInfo target{trigger.action, trigger.event, "", ""};
  std::optional<analytics::FinishFunction> finish;
  instance::task::TaskPtr open_task;
  // A failed look-up is kept rather than thrown, so the report below is opened and closed for it
  // as well.
  try {
    if (element_) {
      // A manifest given through SetElementManifest comes first, as the context's own no longer
      // declares a dropped element. An element that the chosen manifest lacks fails here.
      const solution::Manifest& declaring = element_manifest_ ? *element_manifest_ : *ctx.manifest;
      const solution::Element& element = declaring.elements.Get(element_->name);
      target.parent_name = element.name;
      target.parent_type = element.type;
    } else {
      target.parent_name =
          fmt::format("{}.{}-{}", ctx.manifest->vendor, ctx.manifest->name, ctx.manifest->version);
      target.parent_type = "add-on";
    }
  } catch (...) {
    record_current();
  }
  finish = analytics::Report("trigger.execute", target, ctx.client.get());

  try {
    // Skips the run when the look-up failed. The catch at the end of this block recognises the
    // same node and does not record it twice.
    if (failure) errors::Throw(failure->node());
    logging::Logger logger =
        logging::WithFields({{"event", trigger.event}, {"action", trigger.action}});
    logger.Info("Triggering action");
    std::string dir = elements::element::GetElementArtifactDir(trigger.action);

    bool properties_changed = false;
    size_t property_count = 0;
    size_t property_bytes = 0;
    bool properties_refused = false;
    action::Program program(dir);
    program.name = trigger.action;
    program.OnLog = [&](const std::string& message, logging::LogLevel level,
                        const std::optional<logging::Fields>& fields) {
      logging::Logger out = fields ? logger.WithFields(*fields) : logger;
      out.Write(level, message);
    };
    // Exceptions stay inside the callback and become recorded failures, so one refused line does
    // not keep later ones from being handled.
    program.OnProperty = [&](const std::string& name, const json::Json& value, bool secure) {
      try {
        // The tool's own entries (the key check, the upgrade marker) are not the action's to
        // write: a changed key check would lock the user out of the instance.
        if (name.empty() || name.rfind(kInternalPrefix, 0) == 0) {
          throw errors::Newf("action {} may not set property '{}'", trigger.action,
                             action::FilterText(name, kMaxNameInMessageBytes));
        }
        // Past a limit the remaining lines are dropped silently, which leaves one failure for the
        // limit and not one per line.
        if (properties_refused) return;
        property_bytes += name.size() + json::Dump(value).size();
        // With a limit of 10000, the 10000th property is accepted and the 10001st is the first
        // refused; setting one name twice counts as two.
        if (++property_count > kMaxActionProperties) {
          properties_refused = true;
          throw errors::Newf("action {} set more than {} properties: the rest were refused",
                             trigger.action, kMaxActionProperties);
        }
        if (property_bytes > kMaxActionPropertyBytes) {
          properties_refused = true;
          throw errors::Newf(
              "action {} set more than {} bytes of properties: the rest were refused",
              trigger.action, kMaxActionPropertyBytes);
        }
        if (!ctx.properties) throw errors::New("instance has no property bag");
        // Raised before the write, so the instance is saved even when this write or a later line
        // fails.
        properties_changed = true;
        if (secure) {
          ctx.properties->SetSecure(name, value);
        } else {
          ctx.properties->Set(name, value);
        }
      } catch (...) {
        record_callback_failure();
      }
    };
    program.OnTask = [&](const std::string& operation, const json::Json& task_data) {
      if (!ctx.task) {
        logging::Debugf("action {} reported task '{}' outside a task; ignored", trigger.action,
                        operation);
        return;
      }
      // A new task line means that the previous step is done: after "step one", the line "step
      // two" completes the first before the second opens.
      if (open_task) {
        try {
          open_task->Complete();
        } catch (...) {
          record_callback_failure();
          open_task.reset();
          return;
        }
      }
      try {
        open_task = ctx.task->NewTask(operation, task_data);
      } catch (...) {
        // When NewTask throws, the variable still holds the task completed above, which must not
        // be finished again.
        open_task.reset();
        record_callback_failure();
      }
    };
    if (ctx.transaction) {
      program.OnTransactionLog = [&](const json::Json& transaction_data) {
        try {
          auto head = ctx.transaction->Head();
          if (!head) throw errors::New("transaction log has no entry");
          head->SetData(transaction_data);
        } catch (...) {
          record_callback_failure();
        }
      };
    }

    // The callbacks above fire inside this call. A failed action comes back as a value, not an
    // exception, so the steps below still run.
    std::optional<errors::ZandrelError> run_error = program.Execute(data, trigger.timeout);
    // Recorded after the run so that the count stands above the ten kept failures: 5001 failures
    // give "4991 more".
    if (callback_failures > kMaxCallbackFailures) {
      record(errors::Newf("{} more failures in handling the output of action {} were left out",
                          callback_failures - kMaxCallbackFailures, trigger.action));
    }
    if (run_error) {
      record(errors::Wrapf(*run_error, "failed to execute trigger {}", trigger.action));
    }
    // One save for the whole run, not one per line, and also after a failed action: what it set
    // before failing is kept.
    if (properties_changed) {
      try {
        ctx.entity_instance->Update(ctx.entity_instance->Object());
      } catch (...) {
        record_current();
      }
    }
    // The action had the session's token and may have ended the session. Checking here names the
    // action instead of leaving a later request to fail without a hint.
    try {
      ctx.client->ValidateSession();
    } catch (const std::exception& e) {
      record(errors::Wrapf(e, "ostrane session was closed by action {}", trigger.action));
    }
  } catch (...) {
    if (!failure || errors::FromCurrentException() != failure->node()) record_current();
  }
  // Closed with the outcome of the whole run: the last step counts as successful only if nothing
  // failed, not even a refused property.
  if (open_task) {
    try {
      open_task->Finish(failure ? failure->node() : nullptr);
    } catch (...) {
      record_current();
    }
  }
  (*finish)(failure ? failure->node() : nullptr);
  if (failure) throw *failure;
}

}  // namespace zandrel::engine
