// The control API under /__sim/: tests and the demo read and steer the simulator through it.
// It needs no login, is never faulted and is not journaled.
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Turns the "script" list into task steps. A plain string is short for a step with that status,
// progress 0 and no error, so ["running", {"status": "error", "progress": 40, "error": "disk
// full"}] gives ("running", 0, "") and ("error", 40, "disk full"). Without a "script" member the
// result is empty; creating a task accepts that, replacing a script does not.
std::vector<TaskStep> ReadScript(const Json& j) {
  std::vector<TaskStep> script;
  if (!j.contains("script")) return script;
  for (const auto& step : j["script"]) {
    if (step.is_string()) {
      script.push_back(TaskStep{step.get<std::string>(), 0, ""});
      continue;
    }
    script.push_back(
        TaskStep{Text(step, "status", "running"), step.value("progress", 0), Text(step, "error")});
  }
  return script;
}

// The state is passed along because the URL is built by it and is not a member of the transfer.
Json TransferJson(const Transfer& t, const State& st) {
  return Json{{"id", t.id},
              {"url", st.TransferUrl(t)},
              {"file_name", t.file_name},
              {"size", t.size},
              {"received", t.received},
              {"ranges", t.ranges},
              {"duplicates", t.duplicates},
              {"complete", t.complete},
              {"sha256", t.sha256}};
}

}  // namespace

// Writes the core state into `out`, each part under its own key. Other dumps add to the same
// object, so a key used here must not be used by them.
void DumpCore(State& st, Json& out) {
  out["settings"] = st.settings.ToJson();
  Json orgs = Json::array();
  for (const auto& [k, o] : st.orgs) orgs.push_back(o.ToJson());
  out["orgs"] = orgs;
  Json users = Json::array();
  for (const auto& [k, u] : st.users) {
    users.push_back(Json{{"id", u.Urn()}, {"name", u.name}, {"org", u.org}, {"roles", u.roles}});
  }
  out["users"] = users;
  Json sessions = Json::array();
  for (const auto& [id, s] : st.sessions) {
    // Whether a session is active is worked out here, by looking its access token up among the
    // valid ones. A session whose token is gone is still listed, with "active" false.
    sessions.push_back(Json{{"id", id},
                            {"user", s.user},
                            {"org", s.org},
                            {"active", st.access_tokens.count(s.access_token) > 0},
                            {"from_refresh_token", !s.refresh_token.empty()}});
  }
  out["sessions"] = sessions;
  Json tasks = Json::array();
  for (const auto& [id, t] : st.tasks) tasks.push_back(st.TaskJson(t));
  out["tasks"] = tasks;
  Json transfers = Json::array();
  for (const auto& [id, t] : st.transfers) transfers.push_back(TransferJson(t, st));
  out["transfers"] = transfers;
  Json faults = Json::array();
  for (const auto& f : st.faults) faults.push_back(f.ToJson());
  out["faults"] = faults;
  // Just the number of entries; the entries themselves are read from the journal route, which can
  // filter them.
  out["journal_size"] = st.journal.size();
}

void RegisterControlRoutes(Router& r) {
  const RouteOptions c = kControlRoute;

  r.Get(
      "/__sim/state",
      [](Call& call) {
        // Modules without a dump function are skipped. The others fill the same object one after
        // another, so the reply is a single object with the keys of all of them.
        Json out = Json::object();
        for (const auto& m : Modules()) {
          if (m.dump != nullptr) m.dump(call.state, out);
        }
        call.Reply(200, out);
      },
      c);
  r.Post(
      "/__sim/settings",
      [](Call& call) {
        Json j = call.ControlBody();
        try {
          call.state.settings.Update(j);
        } catch (const Json::exception& e) {
          // A setting of the wrong JSON type is the caller's mistake, so it is answered with 400.
          Fail(400, e.what());
        }
        call.Reply(200, call.state.settings.ToJson());
      },
      c);
  r.Post(
      "/__sim/orgs",
      [](Call& call) {
        Json j = call.ControlBody();
        std::string name = Text(j, "name");
        if (name.empty()) Fail(400, "name is required");
        call.Reply(201, call.state.EnsureOrg(name).ToJson());
      },
      c);
  r.Post(
      "/__sim/users",
      [](Call& call) {
        Json j = call.ControlBody();
        std::string name = Text(j, "name");
        if (name.empty()) Fail(400, "name is required");
        // Given roles replace this default instead of adding to it: {"roles": ["Auditor"]} passes
        // on just "Auditor".
        std::vector<std::string> roles = {"System Administrator"};
        if (j.contains("roles")) roles = j["roles"].get<std::vector<std::string>>();
        User& u = call.state.AddUser(name, Text(j, "org", "System"), Text(j, "password"), roles);
        call.Reply(201, Json{{"id", u.Urn()}, {"name", u.name}, {"org", u.org}});
      },
      c);
  // {"kind": "refresh" | "access", "user", "org"}: a refresh token, or the access token (a JSON
  // web token) of a new session, for a seeded user.
  r.Post(
      "/__sim/tokens",
      [](Call& call) {
        Json j = call.ControlBody();
        std::string kind = Text(j, "kind", "refresh");
        std::string org = Text(j, "org", "System");
        // The user must exist already; this route does not create one. The lookup comes before the
        // check of `kind`, so an unknown user gives 404 even if the kind is wrong too.
        User* u = &FindOr404(call.state.FindUser(Text(j, "user"), org),
                             "no user " + Text(j, "user") + "@" + org);
        std::string token;
        if (kind == "refresh") {
          token = call.state.NewRefreshToken(u->name, u->org);
        } else if (kind == "access") {
          token = call.state.NewJwtSession(u->name, u->org);
        } else {
          Fail(400, "kind is refresh or access");
        }
        call.Reply(201, Json{{"token", token}});
      },
      c);
  // {"token": optional}: access tokens stop working, as when sessions time out.
  r.Post(
      "/__sim/sessions/expire",
      [](Call& call) {
        Json j = call.ControlBody();
        call.state.ExpireTokens(Text(j, "token"));
        call.ReplyEmpty(204);
      },
      c);

  r.Post(
      "/__sim/faults",
      [](Call& call) {
        Json j = call.ControlBody();
        Fault f;
        f.method = Text(j, "method", "*");
        f.path = Text(j, "path", ".*");
        // The pattern is compiled when the rule is created, so a bad one is refused here with 400
        // and no rule is stored.
        try {
          f.path_re = std::regex(f.path);
        } catch (const std::regex_error& e) {
          Fail(400, std::string("bad path pattern: ") + e.what());
        }
        f.request_body = Text(j, "request_body", "");
        // An empty request_body means the rule has no body pattern, and `request_body_re` stays
        // unset.
        if (!f.request_body.empty()) {
          try {
            f.request_body_re = std::regex(f.request_body);
          } catch (const std::regex_error& e) {
            Fail(400, std::string("bad request_body pattern: ") + e.what());
          }
        }
        // Missing members get neutral values, except `count`, which is 1. So {"status": 503} gives
        // skip 0, count 1, no delay, no drop and no hold; a rule for more requests must say so in
        // `count`.
        f.skip = j.value("skip", 0);
        f.count = j.value("count", 1);
        f.status = j.value("status", 0);
        f.delay_ms = j.value("delay_ms", 0);
        f.drop = j.value("drop", false);
        f.hold = j.value("hold", false);
        if (j.contains("body")) f.body = j["body"];
        // Ids come from the counter the collector's "never answer" rule also uses, so they do not
        // clash. The id is taken after validation, so a refused rule uses none up. The collector
        // reads 0 as "no rule", so the counter must not hand out 0.
        f.id = call.state.next_fault_id++;
        call.state.faults.push_back(f);
        call.Reply(201, f.ToJson());
      },
      c);
  r.Get(
      "/__sim/faults",
      [](Call& call) {
        Json out = Json::array();
        for (const auto& f : call.state.faults) out.push_back(f.ToJson());
        call.Reply(200, out);
      },
      c);
  // Lets the requests a holding rule holds now go on (handled as the rule says).
  r.Post(
      "/__sim/faults/([0-9]+)/release",
      [](Call& call) {
        int id = std::stoi(call.Param(1));
        Fault* rule = call.state.FindFault(id);
        // Called just for its check: without a rule of that id the request ends with 404, so the
        // pointer can be used below.
        FindOr404(rule, "no fault rule " + call.Param(1));
        // The reply is built before the counters change, so it shows the rule as it stood while
        // still holding.
        Json out = rule->ToJson();
        // Every request held now goes on: none is held any more.
        ++rule->releases;
        rule->held = 0;
        // Comes after the counters are changed, so a woken request finds the release already
        // recorded. All waiters are woken because they share one condition variable, whichever
        // rule holds them.
        call.state.fault_cv.notify_all();
        call.Reply(200, out);
      },
      c);
  r.Delete(
      "/__sim/faults",
      [](Call& call) {
        call.state.faults.clear();
        // Requests the removed rules held go on.
        call.state.fault_cv.notify_all();
        call.ReplyEmpty(204);
      },
      c);

  // ?since=SEQ (entries after it) &path=REGEX &method=M
  r.Get(
      "/__sim/journal",
      [](Call& call) {
        // Entries must have a greater sequence number: since=5 starts at 6. A test can note the
        // last number it saw and ask just for what came later.
        int64_t since = call.HasQuery("since") ? std::stoll(call.Query("since")) : 0;
        std::optional<std::regex> path;
        // Compiled once, before the loop. The pattern must match the whole path: "/api" does not
        // find "/api/org", while "/api/.*" does.
        if (call.HasQuery("path")) path = std::regex(call.Query("path"));
        std::string method = call.Query("method");
        Json out = Json::array();
        for (const auto& e : call.state.journal) {
          if (e.seq <= since) continue;
          if (path && !std::regex_match(e.path, *path)) continue;
          // Case does not matter, so method=get finds GET. Without a method this filter is off.
          if (!method.empty() && Lower(method) != Lower(e.method)) continue;
          out.push_back(e.ToJson());
        }
        call.Reply(200, out);
      },
      c);
  r.Delete(
      "/__sim/journal",
      [](Call& call) {
        call.state.journal.clear();
        call.ReplyEmpty(204);
      },
      c);

  // {"operation", "operationName", "owner", "org", "script": ["running", {"status", "progress",
  // "error"}, ...]}
  r.Post(
      "/__sim/tasks",
      [](Call& call) {
        Json j = call.ControlBody();
        Task& t = call.state.NewTask(Text(j, "operation", "simulated task"), ReadScript(j),
                                     Text(j, "operationName"), Text(j, "owner"), Text(j, "org"));
        // `t` refers to the stored task, so the result is kept with it and not just shown in this
        // reply.
        if (j.contains("result")) t.result = j["result"];
        call.Reply(201, call.state.TaskJson(t));
      },
      c);
  // {"script": [...]}: the task's remaining steps, from its next read on (a test playing the
  // server's executor ends an invocation's task so).
  r.Post(
      "/__sim/tasks/([^/]+)",
      [](Call& call) {
        Json j = call.ControlBody();
        std::vector<TaskStep> script = ReadScript(j);
        if (script.empty()) Fail(400, "script must be a non-empty list");
        // Tasks are looked up by lower-case id, so an id written in capitals is found too; the
        // error message repeats it as it was sent.
        Task& task = FindOr404(call.state.tasks, Lower(call.Param(1)), "no task " + call.Param(1));
        // The position counts steps of the old script, so it must be reset together with it. A
        // task at position 3 that is given a one-step script would otherwise point past the end.
        task.script = std::move(script);
        task.position = 0;
        call.Reply(200, call.state.TaskJson(task));
      },
      c);
  r.Get(
      "/__sim/tasks/([^/]+)",
      [](Call& call) {
        Task& task = FindOr404(call.state.tasks, Lower(call.Param(1)), "no task " + call.Param(1));
        Json out = call.state.TaskJson(task);
        out["position"] = task.position;
        call.Reply(200, out);
      },
      c);

  // {"records": [...]} or {"count": N, "prefix": "item"}: the references a typed query of that
  // type answers.
  r.Post(
      "/__sim/query/([^/]+)",
      [](Call& call) {
        Json j = call.ControlBody();
        std::string type = call.Param(1);
        std::vector<Json> records;
        // Given records are stored as they are, and "count" and "prefix" are then ignored.
        // Otherwise records are made up: type "vm" with count 2 gives the names "vm-1" and "vm-2",
        // each with a new id that its href repeats.
        if (j.contains("records")) {
          for (const auto& rec : j["records"]) records.push_back(rec);
        } else {
          int count = j.value("count", 0);
          std::string prefix = Text(j, "prefix", type);
          for (int i = 1; i <= count; ++i) {
            std::string id = NewUuid();
            records.push_back(Json{{"id", "urn:tarvex:" + type + ":" + id},
                                   {"name", prefix + "-" + std::to_string(i)},
                                   {"href", "/api/" + type + "/" + id},
                                   {"type", "application/vnd.tarvex." + type + "+json"},
                                   {kRecordOrg, Text(j, "org", "System")}});
          }
        }
        // Replaces the earlier records of this type and does not add to them, so an empty body,
        // which means count 0, clears them.
        call.state.query_records[type] = records;
        call.Reply(201, Json{{"count", records.size()}});
      },
      c);

  // {"file_name", "size"}: a new transfer URL.
  r.Post(
      "/__sim/transfers",
      [](Call& call) {
        Json j = call.ControlBody();
        // The default is an int64_t because its type decides what value() returns; with a plain -1
        // a size such as 5000000000 would not fit.
        Transfer& t =
            call.state.NewTransfer(Text(j, "file_name", "file"), j.value("size", int64_t{-1}));
        call.Reply(201, TransferJson(t, call.state));
      },
      c);
  r.Get(
      "/__sim/transfers/([^/]+)",
      [](Call& call) {
        call.Reply(200, TransferJson(FindOr404(call.state.transfers, call.Param(1),
                                               "no transfer " + call.Param(1)),
                                     call.state));
      },
      c);
}

}  // namespace zandrel::sim
