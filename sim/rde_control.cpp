// The entity store's control API (/__sim/rde/...): seeded types, interfaces and entities, changes
// behind the client's back (a stale entity tag), per-read scripts, and task rules that script
// the tasks of creations, updates, deletions and behaviour invocations together with the
// invocation log.
#include "modules.hpp"
#include "rde.hpp"
#include "rde_store.hpp"

namespace zandrel::sim {

void RegisterRdeControlRoutes(Router& r) {
  const RouteOptions c = kControlRoute;
  r.Delete(
      "/__sim/rde",
      [](Call& call) {
        Rde(call) = RdeArea{};
        call.ReplyEmpty(204);
      },
      c);
  // A type record as given (no checks), for versions the API would refuse.
  r.Post(
      "/__sim/rde/types",
      [](Call& call) {
        Json body = call.ControlBody();
        if (Text(body, "id").empty()) {
          body["id"] = "urn:tarvex:type:" + Text(body, "vendor") + ":" + Text(body, "nss") + ":" +
                       Text(body, "version");
        }
        Rde(call).types.push_back(body);
        call.Reply(201, body);
      },
      c);
  // An interface record as given (what an earlier installation left); id made when absent.
  r.Post(
      "/__sim/rde/interfaces",
      [](Call& call) {
        Json body = call.ControlBody();
        if (Text(body, "id").empty()) {
          body["id"] = "urn:tarvex:interface:" + Text(body, "vendor") + ":" + Text(body, "nss") +
                       ":" + Text(body, "version");
        }
        if (FindInterface(Rde(call), Text(body, "id")) == nullptr) {
          Rde(call).interfaces.push_back(body);
        }
        call.Reply(201, body);
      },
      c);
  // An entity as given: {"entityType", "name", "entity", "state" = "PRE_CREATED", "id"?}.
  r.Post(
      "/__sim/rde/entities",
      [](Call& call) {
        Json body = call.ControlBody();
        call.Reply(201, SeedEntity(call.state, body));
      },
      c);
  r.Get(
      "/__sim/rde/entities/" + kRdeSeg,
      [](Call& call) {
        StoredEntity& e = RequireEntity(call, call.Param(1));
        call.Reply(200, Json{{"record", e.record},
                             {"etag", e.etag},
                             {"access_controls", e.access_controls},
                             {"reads", e.reads},
                             {"read_position", e.read_position}});
      },
      c);
  // Removes the entity now, as another writer would.
  r.Delete(
      "/__sim/rde/entities/" + kRdeSeg,
      [](Call& call) {
        if (!RemoveEntity(call.state, call.Param(1))) Fail(404, "no entity " + call.Param(1));
        call.ReplyEmpty(204);
      },
      c);
  // {"patch": a merge patch applied now, as another writer would (a new entity tag)} and/or
  // {"reads": [merge patches, one applied at each read, the last one staying]}.
  r.Post(
      "/__sim/rde/entities/" + kRdeSeg,
      [](Call& call) {
        Json body = call.ControlBody();
        RdeArea& a = Rde(call);
        StoredEntity& e = RequireEntity(call, call.Param(1));
        if (body.contains("patch")) {
          e.record.merge_patch(body["patch"]);
          e.etag = NewEtag(a);
        }
        if (body.contains("reads")) {
          e.reads = body["reads"].get<std::vector<Json>>();
          e.read_position = 0;
        }
        call.Reply(200, Json{{"record", e.record}, {"etag", e.etag}});
      },
      c);
  // {"operation", "entity", "behavior", "script", "log", "invocation_id", "count" = 1}.
  r.Post(
      "/__sim/rde/task-rules",
      [](Call& call) {
        Json body = call.ControlBody();
        TaskRule rule;
        rule.operation = Text(body, "operation");
        if (rule.operation != "create" && rule.operation != "update" &&
            rule.operation != "delete" && rule.operation != "invoke") {
          Fail(400, "operation must be create, update, delete or invoke");
        }
        rule.entity = Text(body, "entity");
        rule.behavior = Text(body, "behavior");
        rule.script = ReadScript(body.value("script", Json::array()));
        if (rule.script.empty()) rule.script = kSucceeded;
        rule.log = Text(body, "log");
        rule.invocation_id = Text(body, "invocation_id");
        rule.count = body.value("count", 1);
        Rde(call).rules.push_back(rule);
        call.Reply(201, rule.ToJson());
      },
      c);
  r.Delete(
      "/__sim/rde/task-rules",
      [](Call& call) {
        Rde(call).rules.clear();
        call.ReplyEmpty(204);
      },
      c);
  r.Get(
      "/__sim/rde/invocations",
      [](Call& call) {
        Json out = Json::array();
        for (const auto& inv : Rde(call).invocations) out.push_back(inv.ToJson());
        call.Reply(200, out);
      },
      c);
  // {"entity", "behavior", "invocation_id", "log"}: the log of that invocation (made when new).
  r.Post(
      "/__sim/rde/invocations",
      [](Call& call) {
        Json body = call.ControlBody();
        RdeArea& a = Rde(call);
        for (auto& inv : a.invocations) {
          if (inv.entity_id == Text(body, "entity") && inv.behavior_id == Text(body, "behavior") &&
              inv.id == Text(body, "invocation_id")) {
            inv.log = Text(body, "log");
            call.Reply(200, inv.ToJson());
            return;
          }
        }
        Invocation inv;
        inv.id = Text(body, "invocation_id").empty() ? NewUuid() : Text(body, "invocation_id");
        inv.entity_id = Text(body, "entity");
        inv.behavior_id = Text(body, "behavior");
        inv.log = Text(body, "log");
        a.invocations.push_back(inv);
        call.Reply(201, inv.ToJson());
      },
      c);
}

}  // namespace zandrel::sim
