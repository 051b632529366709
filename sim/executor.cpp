// The scripted behaviour executor (see executor.hpp). Scripts are queued through
// /__sim/executor/scripts; each run keeps the ids of the entities it made so that it knows when
// the invoking client looks at it.
#include "executor.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "modules.hpp"
#include "rde.hpp"

namespace zandrel::sim {
namespace {

// Plays queued scripts against the simulated server, driven by what the client reads rather than
// by a clock. StartScriptedRun turns the first fitting Script into a Run, and AdvanceScriptedRuns
// then moves each run concerned by a read one step on, with Perform choosing the function for each
// action. Those functions create or patch request, task and instance entities, and what they
// cannot do is noted in the run's problems. After the last step End puts the script's result on
// the server task. Scripts and runs live in the state's ExecutorArea, which the control routes
// fill, show and reset.
constexpr const char* kRequestType = "urn:tarvex:type:quorix:solutions_add_on_request:1.0.0";
constexpr const char* kTaskType = "urn:tarvex:type:quorix:solutions_add_on_task:1.0.0";
constexpr const char* kInstanceType = "urn:tarvex:type:quorix:solutions_add_on_instance:1.0.0";
constexpr const char* kRequestNss = "solutions_add_on_request";
constexpr const char* kTaskNss = "solutions_add_on_task";

using SystemTime = std::chrono::system_clock::time_point;

// What one invocation will play. Vendor, solution, instance and started_by are copied into the
// records the run makes, and the first three also build the entity names.
struct Script {
  int id = 0;
  std::string behavior;  // "createInstance" or "invoke"
  std::string entity;    // entity id or name; "" any
  std::string vendor;
  std::string solution;
  std::string instance;
  std::string started_by;
  Json steps = Json::array();  // each an action, or a list of actions taken together
  // The server task shows this from the start of the run until a task_status action or the end of
  // the run replaces it with another step.
  TaskStep initial{"running", 0, ""};
  TaskStep result{"success", 100, ""};

  Json ToJson() const {
    auto step = [](const TaskStep& s) {
      return Json{{"status", s.status}, {"progress", s.progress}, {"error", s.error}};
    };
    return Json{{"id", id},
                {"behavior", behavior},
                {"entity", entity},
                {"vendor", vendor},
                {"solution", solution},
                {"instance", instance},
                {"started_by", started_by},
                {"steps", steps},
                {"initial", step(initial)},
                {"result", step(result)}};
  }
};

// The flag lets FinishTask find the next open task when the action names none; it is the run's own
// note and is not read back from the entity.
struct RunTask {
  std::string entity_id;
  bool running = true;
};

// A script in progress. It owns its script, moved out of the queue, and refers to entities by id
// only, so an entity may vanish between two steps; the patching functions then note a problem.
struct Run {
  Script script;
  Json invoked;  // the record of the entity the behaviour was invoked on
  std::string invocation_id;
  std::string task_uuid;
  size_t position = 0;  // the next step
  bool ended = false;
  std::string request_entity;  // server id of the run's request
  // Ties the records together: it is the request's addonRequestId, each task's addonTaskRequestId
  // and a part of both entity names, while request_entity is the id used to patch or remove the
  // request.
  std::string request_key;     // its own identifier
  int total_steps = 0;
  std::vector<RunTask> tasks;  // in creation order
  // Script mistakes gather here instead of failing the client's read; they show up in the executor
  // dump.
  std::vector<std::string> problems;
  SystemTime last_time{};

  Json ToJson() const {
    Json task_ids = Json::array();
    for (const auto& t : tasks) task_ids.push_back(t.entity_id);
    return Json{{"script", script.id},
                {"behavior", script.behavior},
                {"invocation_id", invocation_id},
                {"task", task_uuid},
                {"position", position},
                {"ended", ended},
                {"request", request_entity},
                {"tasks", task_ids},
                {"problems", problems}};
  }
};

// Ended runs stay in the list, so the dump still shows them until the DELETE route resets the
// area.
struct ExecutorArea {
  std::vector<Script> scripts;  // waiting for an invocation, in the order queued
  std::vector<Run> runs;
  int next_id = 1;
};

// Reads a step given as a word or an object. A bare word takes progress 0, not the fallback's:
// "success" gives {success, 0}. An object takes missing members from the fallback, so {"status":
// "error"} read over {success, 100} becomes {error, 100}. Anything else, such as the null of an
// absent member, leaves the fallback as it is.
TaskStep ReadStep(const Json& j, TaskStep fallback) {
  if (j.is_string()) return TaskStep{j.get<std::string>(), 0, ""};
  if (!j.is_object()) return fallback;
  return TaskStep{j.value("status", fallback.status), j.value("progress", fallback.progress),
                  Text(j, "error")};
}

// RFC 3339 in UTC with up to nine fraction digits, as the tool writes its records.
std::string Rfc3339(SystemTime t) {
  // Rounding down rather than toward zero keeps the remainder from going negative, even for a time
  // before 1970.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  if (nanos > 0) {
    char fraction[24];
    // The leading zeros carry the value, so the number is padded to nine digits before trailing
    // zeros go: 5 ms is 5000000 ns, printed as "005000000" and cut to ".005". A whole second gets
    // no fraction at all.
    std::snprintf(fraction, sizeof fraction, "%09lld", nanos);
    std::string f = fraction;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// A time later than every time the run has written, so its records keep their order.
std::string NextTime(Run& run) {
  SystemTime now = std::chrono::system_clock::now();
  // The clock may give the same value twice or be set back; one microsecond past the last time
  // still keeps the order strict.
  if (now <= run.last_time) now = run.last_time + std::chrono::microseconds(1);
  run.last_time = now;
  return Rfc3339(now);
}

// Appends one JSON object per line to the invocation's log. A record that brings its own time
// keeps it, and that time does not count for NextTime.
void WriteLog(State& state, Run& run, Json record) {
  if (!record.contains("time")) record["time"] = NextTime(run);
  AppendInvocationLog(state, run.invocation_id, record.dump() + "\n");
}

// Replaces the server task's whole script by one step. Reading a task moves it on only while a
// further step follows, so it stays at this status until the next call. A task that no longer
// exists is passed over.
void SetInvocationTask(State& state, const Run& run, const TaskStep& step) {
  auto it = state.tasks.find(run.task_uuid);
  if (it == state.tasks.end()) return;
  it->second.script = {step};
  it->second.position = 0;
}

// The state a finished record ends in: a failed one lacks "ready", which the tool's schemas
// require, so its resolution fails as it does for the tool.
std::string FinishedState(const std::string& status) {
  return status == "success" ? "RESOLVED" : "RESOLUTION_ERROR";
}

// The finishing fields of a request or task record.
Json Outcome(Run& run, const std::string& status, const std::string& error) {
  // Any status but "success" counts as a failure here: "aborted" gets an error text and no
  // "ready", matching the RESOLUTION_ERROR that FinishedState gives it.
  Json entity = {{"status", status}, {"completedOn", NextTime(run)}};
  if (status == "success") {
    entity["ready"] = true;
  } else {
    entity["error"] = error;
  }
  return entity;
}

void MakeRequest(State& state, Run& run, const Json& action) {
  // Since push_back returns void, this form notes the problem and leaves in one statement; the
  // other actions do the same. A run has at most one request, because its tasks refer to a single
  // request_key.
  if (!run.request_entity.empty()) return run.problems.push_back("the run has a request already");
  if (!HasEntityType(state, kRequestType)) {
    return run.problems.push_back(std::string("entity type ") + kRequestType + " does not exist");
  }
  const Script& s = run.script;
  run.request_key = NewUuid();
  // Kept in the run because FinishRequest later writes it as the number of completed steps.
  run.total_steps = action.value("total_steps", 0);
  // Taken once, so that the start time and the first watchdog time are equal.
  std::string now = NextTime(run);
  Json entity = {
      {"addonRequestId", run.request_key},
      {"addonRequestSolutionName", s.solution},
      {"addonRequestSolutionVendor", s.vendor},
      {"addonRequestInstanceName", s.instance},
      {"operation", Text(action, "operation", s.behavior == "invoke" ? "invoke" : "create")},
      {"status", "running"},
      {"watchdogTimer", now},
      {"watchdogInterval", 15},
      {"inputs", Json::object()},
      {"startedBy", s.started_by},
      {"startedOn", now},
      {"completedSteps", 0},
      {"totalSteps", run.total_steps},
      {"invocationId", Text(action, "invocation_id", run.invocation_id)}};
  Json stored = SeedEntity(
      state, Json{{"entityType", kRequestType},
                  {"name", s.vendor + "." + s.solution + "-" + s.instance + ":" + run.request_key},
                  {"entity", entity}});
  // Set only after the entity exists: from here on tasks can be made, and reading this id moves
  // the run on.
  run.request_entity = Text(stored["record"], "id");
}

void MakeTask(State& state, Run& run, const Json& action) {
  // Without a request there is no request_key for the task to carry, so a script has to put
  // "request" before its first "task".
  if (run.request_entity.empty()) return run.problems.push_back("a task needs the run's request");
  if (!HasEntityType(state, kTaskType)) {
    return run.problems.push_back(std::string("entity type ") + kTaskType + " does not exist");
  }
  const Script& s = run.script;
  // Without a name the task is numbered from one: with two tasks made so far, the next is "step
  // 3".
  std::string operation = Text(action, "operation", "step " + std::to_string(run.tasks.size() + 1));
  std::string key = NewUuid();
  Json entity = {{"addonTaskId", key},
                 {"addonTaskRequestId", run.request_key},
                 {"addonTaskSolutionName", s.solution},
                 {"addonTaskSolutionVendor", s.vendor},
                 {"addonTaskInstanceName", s.instance},
                 {"operation", operation},
                 {"status", "running"},
                 {"startedBy", s.started_by},
                 {"startedOn", NextTime(run)},
                 {"data", action.value("data", Json::object())}};
  if (action.contains("parent")) {
    // A zero-based index into the run's tasks in creation order. A negative number turns into a
    // huge size_t and so fails the range check too. The check comes before SeedEntity, so a
    // refused task leaves no entity behind.
    size_t parent = action.value("parent", 0);
    if (parent >= run.tasks.size())
      return run.problems.push_back("no parent task " + action["parent"].dump());
    // The link is the parent's entity id, not its addonTaskId.
    entity["parentId"] = run.tasks[parent].entity_id;
  }
  Json stored = SeedEntity(state, Json{{"entityType", kTaskType},
                                       {"name", s.vendor + "." + s.solution + "-" + s.instance +
                                                    ":" + run.request_key + ":" + key},
                                       {"entity", entity}});
  // Its place in this list is the index that later "parent" and "task" parameters use, so entries
  // must not be removed or reordered.
  run.tasks.push_back(RunTask{Text(stored["record"], "id"), true});
  WriteLog(state, run, Json{{"level", "info"}, {"msg", operation}});
}

void FinishTask(State& state, Run& run, const Json& action) {
  RunTask* task = nullptr;
  // A named index is taken whether or not that task is still running; one out of range leaves the
  // pointer null and ends as a problem.
  if (action.contains("task")) {
    size_t index = action.value("task", 0);
    if (index < run.tasks.size()) task = &run.tasks[index];
  } else {
    // Without an index the oldest running task is finished: if task 0 is done and tasks 1 and 2
    // are open, task 1 is taken.
    for (auto& t : run.tasks) {
      if (t.running) {
        task = &t;
        break;
      }
    }
  }
  if (task == nullptr) return run.problems.push_back("no task to finish");
  std::string status = Text(action, "status", "success");
  std::string error = Text(action, "error", "step failed");
  // Cleared before the patch, so a task whose entity is gone is not picked again by the next
  // finish_task.
  task->running = false;
  if (!PatchEntity(
          state, task->entity_id,
          Json{{"entity", Outcome(run, status, error)}, {"state", FinishedState(status)}})) {
    return run.problems.push_back("task " + task->entity_id + " is gone");
  }
  // Only the status "error" reaches the log; other failures show in the record alone.
  if (status == "error") WriteLog(state, run, Json{{"level", "error"}, {"msg", error}});
}

void FinishRequest(State& state, Run& run, const Json& action) {
  if (run.request_entity.empty()) return run.problems.push_back("the run has no request");
  std::string status = Text(action, "status", "success");
  std::string error = Text(action, "error", "operation failed");
  Json entity = Outcome(run, status, error);
  // The count goes from 0 straight to the announced total, whatever the status; it does not follow
  // the single tasks.
  entity["completedSteps"] = run.total_steps;
  entity["cancelling"] = false;
  if (!PatchEntity(state, run.request_entity,
                   Json{{"entity", entity}, {"state", FinishedState(status)}})) {
    return run.problems.push_back("request " + run.request_entity + " is gone");
  }
  if (status == "error") WriteLog(state, run, Json{{"level", "error"}, {"msg", error}});
}

// The id of the instance the run works on, or "": the invoked entity for "invoke"; for
// "createInstance" the instance entity named after the invoked solution entity.
std::string RunInstance(State& state, const Run& run) {
  // An invoked entity may have been removed since the run started, so its record is looked up
  // again before the id is used.
  if (run.script.behavior == "invoke") {
    std::string id = Text(run.invoked, "id");
    return EntityRecord(state, id).is_null() ? "" : id;
  }
  // This name must be built like the one in MakeRunInstance. If they differed, the run would not
  // find the instance it had made.
  return FindEntityIdByName(state, kInstanceType,
                            Text(run.invoked, "name") + "-" + run.script.instance);
}

// A resolved instance of the invoked solution entity, as the server makes it for a creation it
// carries out: the solution entity is its prototype, its one request entry the invocation's.
std::string MakeRunInstance(State& state, Run& run, const Json& entry) {
  if (!HasEntityType(state, kInstanceType)) {
    run.problems.push_back(std::string("entity type ") + kInstanceType + " does not exist");
    return "";
  }
  const Script& s = run.script;
  const std::string solution_entity = Text(run.invoked, "name");
  // The solution entity is named "<vendor>.<name>-<version>".
  const std::string prefix = s.vendor + "." + s.solution + "-";
  // With vendor "acme" and solution "addon", the entity "acme.addon-1.2.0" has the prefix
  // "acme.addon-" and gives version "1.2.0". A name of another form gives an empty version.
  std::string version =
      solution_entity.rfind(prefix, 0) == 0 ? solution_entity.substr(prefix.size()) : "";
  Json entity = {{"name", s.instance},
                 {"addonInstanceSolutionName", s.solution},
                 {"addonInstanceSolutionVendor", s.vendor},
                 {"addonInstanceSolutionVersion", version},
                 {"status", Text(entry, "status")},
                 {"prototype", Text(run.invoked, "id")},
                 {"encryptionKey", ""},
                 {"runtime",
                  {{"sdkVersion", ""},
                   {"toolchainVersion", ""},
                   {"osnVersion", state.settings.product_version},
                   {"environment", ""}}},
                 {"properties", Json::object()},
                 {"requests", Json::array({entry})},
                 {"resources", Json::array()},
                 {"elements", Json::array()}};
  Json stored = SeedEntity(state, Json{{"entityType", kInstanceType},
                                       {"name", solution_entity + "-" + s.instance},
                                       {"entity", entity},
                                       {"state", "RESOLVED"}});
  return Text(stored["record"], "id");
}

// Sets the status of the run's instance and of its last request entry, after appending an
// entry when an operation is given; a finished status completes the entry. A creation first
// makes a missing instance, whose entry is then the one set.
void InstanceStatus(State& state, Run& run, const Json& action) {
  std::string status = Text(action, "status");
  if (status.empty()) return run.problems.push_back("instance_status needs a status");
  std::string operation = Text(action, "operation");
  // Built before it is known whether it is needed: it becomes a new instance's first entry or is
  // appended to an existing one. The CREATE default matters only for the new instance, since
  // appending requires an operation.
  Json entry = {{"status", status},
                {"operation", operation.empty() ? "CREATE" : operation},
                {"invocationId", run.invocation_id},
                {"startedBy", run.script.started_by},
                {"startedOn", NextTime(run)}};
  std::string id = RunInstance(state, run);
  bool made = false;
  if (id.empty() && run.script.behavior == "createInstance") {
    id = MakeRunInstance(state, run, entry);
    // MakeRunInstance has already noted the problem.
    if (id.empty()) return;
    made = true;
  }
  if (id.empty()) return run.problems.push_back("the run has no instance");
  // A copy: the changes below take effect only when the patch writes the whole list back.
  Json requests = EntityRecord(state, id)["entity"].value("requests", Json::array());
  // A new instance already holds this entry, so appending it again would list the request twice.
  if (!operation.empty() && !made) requests.push_back(entry);
  if (requests.empty()) return run.problems.push_back("the instance has no request entry");
  // Taken after the append, which may move the elements, and after the empty check, without which
  // back() would be undefined.
  Json& last = requests.back();
  last["status"] = status;
  if (action.contains("error")) last["error"] = Text(action, "error");
  if (status == "READY" || status == "FAILED") last["completedOn"] = NextTime(run);
  PatchEntity(state, id, Json{{"entity", {{"status", status}, {"requests", requests}}}});
}

// Carries out one action, chosen by its "do" member. "idle" does nothing but use up its place, so
// a read can pass without a change.
void Perform(State& state, Run& run, const Json& step) {
  // A bare word is an action without parameters.
  const Json action = step.is_string() ? Json{{"do", step}} : step;
  if (!action.is_object()) return run.problems.push_back("unknown action " + step.dump());
  std::string what = Text(action, "do");
  if (what == "request") {
    MakeRequest(state, run, action);
  } else if (what == "task") {
    MakeTask(state, run, action);
  } else if (what == "finish_task") {
    FinishTask(state, run, action);
  } else if (what == "finish_request") {
    FinishRequest(state, run, action);
  } else if (what == "delete_request") {
    if (!RemoveEntity(state, run.request_entity)) run.problems.push_back("the run has no request");
  } else if (what == "instance_status") {
    InstanceStatus(state, run, action);
  } else if (what == "delete_instance") {
    std::string id = RunInstance(state, run);
    if (id.empty() || !RemoveEntity(state, id)) run.problems.push_back("the run has no instance");
  } else if (what == "task_status") {
    // The action itself is read as the step: its status, progress and error go to the server task,
    // and a bare "task_status" means running at 0.
    SetInvocationTask(state, run, ReadStep(action, TaskStep{"running", 0, ""}));
  } else if (what == "log") {
    // All members but "do" go into the log as they are, so a script can write records of any
    // shape.
    Json record = action;
    record.erase("do");
    WriteLog(state, run, record);
  } else if (what != "idle") {
    run.problems.push_back("unknown action " + action.dump());
  }
}

// An ended run is skipped from then on, which also keeps its position from running past the steps.
void End(State& state, Run& run) {
  run.ended = true;
  SetInvocationTask(state, run, run.script.result);
}

// A run moves on when its server task, its request or one of its tasks is read. The two type names
// concern every run, so one observation of them moves all open runs at once. The instance's id is
// not among the triggers.
bool Concerns(const Run& run, const std::string& observed) {
  if (observed == run.task_uuid || observed == kRequestNss || observed == kTaskNss) return true;
  if (!run.request_entity.empty() && observed == run.request_entity) return true;
  for (const auto& t : run.tasks) {
    if (t.entity_id == observed) return true;
  }
  return false;
}

}  // namespace

// Returns false when no queued script fits. Scripts are tried in the order queued, and a match is
// used up, so two invocations need two scripts.
bool StartScriptedRun(State& state, const Json& entity_record, const std::string& behavior_name,
                      const std::string& invocation_id, const std::string& task_uuid) {
  ExecutorArea& area = state.Area<ExecutorArea>();
  for (auto it = area.scripts.begin(); it != area.scripts.end(); ++it) {
    if (it->behavior != behavior_name) continue;
    // A script without an entity fits any; otherwise the name or the id will do.
    if (!it->entity.empty() && it->entity != Text(entity_record, "id") &&
        it->entity != Text(entity_record, "name")) {
      continue;
    }
    Run run;
    // Moved out before the erase, which makes the iterator invalid; the loop is left by the return
    // below and does not touch it again.
    run.script = std::move(*it);
    area.scripts.erase(it);
    // A snapshot: the run goes on using the id and name the entity had when it was invoked.
    run.invoked = entity_record;
    run.invocation_id = invocation_id;
    run.task_uuid = task_uuid;
    SetInvocationTask(state, run, run.script.initial);
    // With no steps there is nothing for a read to advance, so the result replaces the initial
    // status at once. It also upholds the rule that an open run has a step left.
    if (run.script.steps.empty()) End(state, run);
    area.runs.push_back(std::move(run));
    return true;
  }
  return false;
}

void AdvanceScriptedRuns(State& state, const std::string& observed) {
  for (Run& run : state.Area<ExecutorArea>().runs) {
    // An open run has position < steps.size(), so the index below is in range; every change to End
    // or to the position has to keep that.
    if (run.ended || !Concerns(run, observed)) continue;
    // Moved on before the actions run, so a step that fails is not tried again on the next read.
    const Json& step = run.script.steps[run.position++];
    // A list is performed within one read. With steps ["request", ["task", "task"]] the first read
    // makes the request; the second makes both tasks and ends the run.
    for (const Json& action : step.is_array() ? step : Json::array({step})) {
      // Each action has its own try, so the others of the same step still run after one fails.
      try {
        Perform(state, run, action);
      } catch (const std::exception& e) {
        // A malformed action is the script's fault, not the client's: the read is answered.
        run.problems.push_back("action " + action.dump() + ": " + e.what());
      }
    }
    // The run ends on the read that performs its last step. The task route advances runs before it
    // answers, so that same read already shows the result.
    if (run.position >= run.script.steps.size()) End(state, run);
  }
}

void RegisterExecutorRoutes(Router& r) {
  const RouteOptions c = kControlRoute;
  r.Post(
      "/__sim/executor/scripts",
      [](Call& call) {
        Json body = call.ControlBody();
        Script s;
        s.behavior = Text(body, "behavior");
        if (s.behavior != "createInstance" && s.behavior != "invoke") {
          Fail(400, "behavior must be createInstance or invoke");
        }
        s.entity = Text(body, "entity");
        s.vendor = Text(body, "vendor");
        s.solution = Text(body, "solution");
        s.instance = Text(body, "instance");
        // All three go into the entity names and records, so they are demanded up front rather
        // than when a step needs them.
        if (s.vendor.empty() || s.solution.empty() || s.instance.empty()) {
          Fail(400, "vendor, solution and instance are required");
        }
        s.started_by = Text(body, "started_by", "administrator");
        s.steps = body.value("steps", Json::array());
        if (!s.steps.is_array()) Fail(400, "steps must be a list");
        // An absent member is passed as null, for which ReadStep returns the script's own default.
        s.initial = ReadStep(body.value("initial", Json()), s.initial);
        s.result = ReadStep(body.value("result", Json()), s.result);
        ExecutorArea& area = call.state.Area<ExecutorArea>();
        // Numbered only after every check has passed, so a refused script uses up no id.
        s.id = area.next_id++;
        area.scripts.push_back(s);
        call.Reply(201, s.ToJson());
      },
      c);
  r.Get(
      "/__sim/executor",
      [](Call& call) {
        Json out;
        DumpExecutor(call.state, out);
        call.Reply(200, out["executor"]);
      },
      c);
  r.Delete(
      "/__sim/executor",
      [](Call& call) {
        // Drops waiting scripts and all runs and starts the ids at 1 again. Entities and server
        // tasks that runs have made are not touched here.
        call.state.Area<ExecutorArea>() = ExecutorArea{};
        call.ReplyEmpty(204);
      },
      c);
}

// Adds its part under one key of the given object and leaves the other members alone, so it can
// also fill a larger dump.
void DumpExecutor(State& state, Json& out) {
  ExecutorArea& area = state.Area<ExecutorArea>();
  Json scripts = Json::array();
  for (const auto& s : area.scripts) scripts.push_back(s.ToJson());
  Json runs = Json::array();
  for (const auto& run : area.runs) runs.push_back(run.ToJson());
  out["executor"] = Json{{"scripts", scripts}, {"runs", runs}};
}

}  // namespace zandrel::sim
