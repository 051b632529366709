// The control API of Ivras: states the API cannot reach, a machine's extra configuration as its
// guest would set it, and the behaviours of the Ivras of matching names (guest scripts, task
// outcomes and lengths, deletions that leave the Ivra).
#include <algorithm>

#include "landing.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

constexpr const char* kUuid = "([0-9a-fA-F-]{36})";

}  // namespace

void RegisterIvraControlRoutes(Router& r) {
  const RouteOptions control = kControlRoute;
  // {"status", "vm_status"}: states the API cannot reach (10, 21), or machines off under an
  // Ivra that is on; the next power change ends the machines' own status.
  r.Post(
      std::string("/__sim/ivras/") + kUuid + "/status",
      [](Call& call) {
        Json body = call.ControlBody();
        IvraRecord& i =
            FindOr404(Landing(call.state).ivras, UuidOf(call.Param(1)), "no Ivra " + call.Param(1));
        if (!body.is_object()) Fail(400, "the body must be a JSON object");
        if (body.contains("status")) {
          if (!body["status"].is_number_integer()) Fail(400, "status must be an integer");
          i.status = body["status"].get<int>();
        }
        if (body.contains("vm_status")) {
          if (!body["vm_status"].is_number_integer()) Fail(400, "vm_status must be an integer");
          i.vm_status = body["vm_status"].get<int>();
        }
        call.Reply(200, IvraJson(call.state, i));
      },
      control);
  r.Post(
      std::string("/__sim/vms/") + kUuid + "/extra-config",
      [](Call& call) {
        Json body = call.ControlBody();
        VmRecord& v =
            FindOr404(Landing(call.state).vms, UuidOf(call.Param(1)), "no VM " + call.Param(1));
        Json* hardware = HardwareSection(v);
        if (hardware == nullptr) Fail(404, "the VM has no virtual hardware section");
        Json entries = body.value("entries", Json::object());
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          SetExtraConfig(v, it.key(), it.value());
        }
        call.Reply(200, *hardware);
      },
      control);
  // {"name" (pattern), "guest": [{"after_reads", "entries"}], "task_errors": {operation: message},
  // "task_reads" = 1, "delete_leaves" = false}; replaces a behaviour of the same pattern.
  r.Post(
      "/__sim/ivras/behaviours",
      [](Call& call) {
        Json body = call.ControlBody();
        if (!body.is_object() || Text(body, "name").empty()) {
          Fail(400, "a behaviour names the Ivras it is for");
        }
        IvraBehaviour b;
        b.pattern = Text(body, "name");
        const Json guest = body.value("guest", Json::array());
        if (!guest.is_array()) Fail(400, "guest must be a list of steps");
        for (const auto& step : guest) {
          if (!step.is_object() || !step.value("after_reads", Json(0)).is_number_integer() ||
              !step.value("entries", Json::object()).is_object()) {
            Fail(400, "a guest step is {\"after_reads\": integer, \"entries\": object}");
          }
          b.guest.emplace_back(step.value("after_reads", 0), step.value("entries", Json::object()));
        }
        const Json errors = body.value("task_errors", Json::object());
        if (!errors.is_object()) Fail(400, "task_errors maps operations to messages");
        for (auto it = errors.begin(); it != errors.end(); ++it) {
          if (!it.value().is_string() || it.value().get<std::string>().empty()) {
            Fail(400, "task_errors maps operations to messages");
          }
          b.task_errors[it.key()] = it.value().get<std::string>();
        }
        const Json reads = body.value("task_reads", Json(1));
        if (!reads.is_number_integer() || reads.get<int>() < 0) {
          Fail(400, "task_reads must be an integer of 0 or more");
        }
        b.task_reads = reads.get<int>();
        b.delete_leaves = body.value("delete_leaves", false);
        auto& list = Landing(call.state).ivra_behaviours;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const IvraBehaviour& o) { return o.pattern == b.pattern; }),
                   list.end());
        list.insert(list.begin(), b);
        call.ReplyEmpty(204);
      },
      control);
  r.Delete(
      "/__sim/ivras/behaviours",
      [](Call& call) {
        Landing(call.state).ivra_behaviours.clear();
        call.ReplyEmpty(204);
      },
      control);
}

}  // namespace zandrel::sim
