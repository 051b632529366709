// zandrel-engine-driver: a test program (never installed) that runs one scripted creation
// through the instance engine's driver (context, instance, request, watchdog, activity list,
// commit and completion) in an add-on folder against a server, printing one line per step so
// that a test can kill it at a chosen point and run it again. A rerun resumes as a failed
// creation does: the dead run's request is taken over, its running head entry given up as timed
// out and its running tasks failed, and done steps are skipped.
//
//   zandrel-engine-driver script.json
//   {"host", "port", "ca", "username", "password", "key", "instance",
//    "steps": [{"id", "operation", "kind": "plain" | "wait-file" | "element" | "triggers",
//               "path", "element", "event", "actions", "timeout", "properties"}]}
// An "element" step creates (rolls back: removes) the manifest element of that name through its
// kind; the driver registers the test kind. A "triggers" step is the global trigger activity of
// "event" (identifier "<id>/prelude") running the named actions with "timeout" minutes each,
// with "properties" written into the instance's property bag while it runs (they reach the
// actions' context).
//
// SIGPIPE is put back to its default disposition at start, as a shell starts the tool: the test
// programs that start the driver ignore it, which would hide an action run that raises it.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "elements/element/type.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"
#include "engine/driver.hpp"
#include "engine/triggers.hpp"
#include "errors/errors.hpp"
#include "global/global.hpp"
#include "instance/request/request.hpp"
#include "json/binding.hpp"
#include "osn/client.hpp"
#include "progress/progress.hpp"
#include "solution/manifest.hpp"
#include "tests/support/kind/test_kind.hpp"
#include "utils/clock.hpp"

namespace {

using namespace zandrel;
namespace inst = zandrel::instance;

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads lines as they come
}

// A step that announces itself, and for "wait-file" blocks until the file exists (polling on
// the process clock), so a test can kill the driver inside a step.
class ScriptStep : public engine::Activity {
 public:
  ScriptStep(engine::Context& ctx, json::Json spec, bool rollback)
      : ctx_(ctx), spec_(std::move(spec)), rollback_(rollback) {}
  std::string GetIdentifier() const override { return spec_.value("id", ""); }
  std::string GetOperation() const override { return spec_.value("operation", ""); }
  void Run() override {
    Say("step " + GetIdentifier() + " start");
    if (spec_.value("kind", "plain") == "wait-file") {
      std::string path = spec_.value("path", "");
      while (!std::filesystem::exists(path)) utils::Sleep(std::chrono::milliseconds(20));
    }
    if (spec_.value("kind", "plain") == "element") {
      const auto& element = ctx_.manifest->elements.Get(spec_.value("element", ""));
      auto kind = zandrel::elements::element::GetManifestType(element.type);
      auto element_context = ctx_.BuildElementContext(element);
      if (rollback_) {
        kind->Run(elements::element::Operation::kRemove, element_context);
      } else {
        kind->Run(elements::element::Operation::kCreate, element_context);
      }
    }
    if (!rollback_ && spec_.value("fail", false))
      throw errors::Newf("step {} failed", GetIdentifier());
    Say("step " + GetIdentifier() + " end");
  }

 private:
  engine::Context& ctx_;
  json::Json spec_;
  bool rollback_;
};

// A "triggers" step: the trigger activity itself, announced like the other steps.
class TriggersStep : public engine::Activity {
 public:
  TriggersStep(engine::Context& ctx, json::Json spec) : ctx_(ctx), spec_(std::move(spec)) {
    solution::TriggerList triggers;
    for (const auto& action : spec_.value("actions", json::Json::array())) {
      triggers.push_back({spec_.value("event", "PreCreate"), action.get<std::string>(),
                          spec_.value("timeout", 0)});
    }
    inner_ = BuildPreludeTriggersActivity(ctx_, triggers, spec_.value("event", "PreCreate"),
                                          nullptr, spec_.value("id", ""));
    if (!inner_) throw errors::Newf("step {} selects no trigger", spec_.value("id", ""));
  }
  std::string GetIdentifier() const override { return inner_->GetIdentifier(); }
  std::string GetOperation() const override { return inner_->GetOperation(); }
  void Run() override {
    Say("step " + GetIdentifier() + " start");
    // The properties are for the actions' context only: they are taken out again so that the
    // instance saved at the end does not carry them.
    json::Json properties = spec_.value("properties", json::Json::object());
    for (const auto& [key, value] : properties.items()) ctx_.properties->Set(key, value);
    auto take_out = [&] {
      for (const auto& [key, value] : properties.items()) ctx_.properties->Set(key, nullptr);
    };
    try {
      inner_->Run();
    } catch (...) {
      take_out();
      throw;
    }
    take_out();
    Say("step " + GetIdentifier() + " end");
  }

 private:
  engine::Context& ctx_;
  json::Json spec_;
  engine::ActivityPtr inner_;
};

engine::ActivityPtr MakeStep(engine::Context& ctx, const json::Json& spec) {
  if (spec.value("kind", "plain") == "triggers") return std::make_shared<TriggersStep>(ctx, spec);
  return std::make_shared<ScriptStep>(ctx, spec, false);
}

// The plan of the script: a creation of the instance with the script's steps, resumed as a
// failed creation is (a dead run's request taken over, its running head entry given up as timed
// out, its running tasks failed), or with `rollback` the undoing of the steps the log holds,
// newest first, under a request of its own.
int Drive(const json::Json& script) {
  osn::ClientConfig config;
  config.host = script.value("host", "127.0.0.1");
  config.port = script.value("port", 0);
  config.username = script.value("username", "");
  config.password = script.value("password", "");
  config.certificate_file = script.value("ca", "");
  config.operation_id = "engine-driver";
  config.retry_count = 5;
  osn::ClientPtr client = osn::Client::New(config);

  auto ctx =
      engine::Context::New(client, script.value("instance", ""), script.value("key", ""), {}, {});
  ctx->RealizeSolution("");
  ctx->RealizeInstanceTypes();
  ctx->LoadInstance();
  Say("loaded");
  const bool rollback = script.value("rollback", false);

  engine::ActivityList list;
  if (rollback) {
    const json::Json& steps = script["steps"];
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      list.push_back(std::make_shared<ScriptStep>(*ctx, *it, /*rollback=*/true));
    }
  } else {
    for (const auto& step : script["steps"]) list.push_back(MakeStep(*ctx, step));
  }

  engine::Plan plan;
  plan.rollback = rollback;
  plan.stale_task_error = &inst::request::ErrCancel();
  if (rollback) {
    plan.request_operation = "rollback";
    plan.activities = [&] { return list.FilterOutNotExecutedActivities(ctx->transaction.get()); };
  } else {
    plan.request_operation = "create";
    plan.instance_operation = inst::kOperationCreate;
    plan.create_instance = engine::NewInstance{};
    plan.activities = [&] { return list; };
    Say(ctx->instance ? "resumed" : "created");
  }
  errors::NodePtr failure;
  try {
    engine::RunPlan(*ctx, std::move(plan));
    Say(rollback ? "rolled back" : "executed");
  } catch (...) {
    failure = errors::FromCurrentException();
    Say("failed: " + failure->Text());
  }
  Say(failure ? "done: " + failure->Text() : "done");
  return failure ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  zandrel::global::Initialize();
  zandrel::progress::SetSilent(true);
  zandrel::tests::support::RegisterTestKind();
  if (argc != 2) {
    std::cerr << "usage: zandrel-engine-driver script.json\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    auto script = zandrel::json::Json::parse(in);
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    Say(pipe_action.sa_handler == SIG_DFL ? "sigpipe default" : "sigpipe not default");
    int rc = Drive(script);
    std::fflush(nullptr);
    std::_Exit(rc);
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << std::endl;
    std::_Exit(1);
  }
}
