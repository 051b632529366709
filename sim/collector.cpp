// The usage-data collector: accepts the reports the tool posts and keeps them for the control
// API. Tests can make it answer with another status or never answer at all.
//
//   POST /hx/api/collectors/<collector>/instances/<machine>/batch   a report
//   GET    /__sim/collector   {"status", "body", "never_answer", "batches": [...]}
//   POST   /__sim/collector   {"status": 500, "body": "text", "never_answer": true} (keys given)
//   DELETE /__sim/collector   forgets the batches and restores the defaults
// A request already held by "never answer" stays held until the server stops.
#include <climits>

#include "modules.hpp"

namespace zandrel::sim {
namespace {

const char* const kBatchPath = "/hx/api/collectors/([^/]+)/instances/([^/]*)/batch";

struct CollectorArea {
  std::vector<Json> batches;
  int status = 200;
  std::string body;
  // "Never answer" is a delay fault on the batch path, so a stopping server still ends it.
  int hang_fault = 0;
};

Json SettingsJson(const CollectorArea& area) {
  return Json{{"status", area.status}, {"body", area.body}, {"never_answer", area.hang_fault != 0}};
}

void SetNeverAnswer(State& st, CollectorArea& area, bool on) {
  if (!on) {
    std::erase_if(st.faults, [&](const Fault& f) { return f.id == area.hang_fault; });
    area.hang_fault = 0;
    return;
  }
  if (area.hang_fault != 0) return;
  Fault f;
  f.method = "POST";
  f.path = kBatchPath;
  f.path_re = std::regex(f.path);
  f.count = INT_MAX;
  f.delay_ms = INT_MAX;
  f.id = st.next_fault_id++;
  area.hang_fault = f.id;
  st.faults.push_back(f);
}

}  // namespace

void DumpCollector(State& st, Json& out) {
  auto& area = st.Area<CollectorArea>();
  Json j = SettingsJson(area);
  j["batch_count"] = area.batches.size();
  out["collector"] = j;
}

void RegisterCollectorRoutes(Router& r) {
  r.Post(
      kBatchPath,
      [](Call& call) {
        Json batch = {{"collector", call.Param(1)},
                      {"instance", call.Param(2)},
                      {"content_type", call.Header("Content-Type")},
                      {"body", call.Body()}};
        try {
          batch["record"] = Json::parse(call.Body());
        } catch (const std::exception&) {
          batch["record"] = nullptr;
        }
        auto& area = call.state.Area<CollectorArea>();
        area.batches.push_back(std::move(batch));
        call.res.status = area.status;
        call.res.set_content(area.body, "text/plain; charset=utf-8");
        // Another status is the test's doing, as a fault rule's would be.
        if (area.status != 200) call.injected_fault = "status";
      },
      RouteOptions().WithoutLogin());

  const RouteOptions control = kControlRoute;
  r.Get(
      "/__sim/collector",
      [](Call& call) {
        auto& area = call.state.Area<CollectorArea>();
        Json out = SettingsJson(area);
        out["batches"] = area.batches;
        call.Reply(200, out);
      },
      control);
  r.Post(
      "/__sim/collector",
      [](Call& call) {
        Json j;
        try {
          j = call.Body().empty() ? Json::object() : Json::parse(call.Body());
        } catch (const std::exception& e) {
          Fail(400, std::string("malformed JSON: ") + e.what());
        }
        auto& area = call.state.Area<CollectorArea>();
        try {
          if (j.contains("status")) area.status = j["status"].get<int>();
          if (j.contains("body")) area.body = j["body"].get<std::string>();
          if (j.contains("never_answer")) {
            SetNeverAnswer(call.state, area, j["never_answer"].get<bool>());
          }
        } catch (const Json::exception& e) {
          Fail(400, e.what());
        }
        call.Reply(200, SettingsJson(area));
      },
      control);
  r.Delete(
      "/__sim/collector",
      [](Call& call) {
        auto& area = call.state.Area<CollectorArea>();
        SetNeverAnswer(call.state, area, false);
        area = CollectorArea{};
        call.ReplyEmpty(204);
      },
      control);
}

}  // namespace zandrel::sim
