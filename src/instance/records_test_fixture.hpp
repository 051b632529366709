// Test fixture of the request, task, transaction-log and tracking tests: the simulator with an
// empty entity store and executor per test, a logged-in client, a silent progress display, the
// tool's types realized on demand, and readers of what the simulator stores.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"

namespace zandrel::instance::testing {

using tests::support::SimJson;

// The file (base name) of the innermost frame of the call stack that the failure of `fn`
// captured where it arose; empty when `fn` did not fail with an error of the model that has one.
template <typename F>
std::string ThrowSiteOf(F&& fn) {
  try {
    fn();
  } catch (const errors::ZandrelError& e) {
    auto stack = e.GetStack();
    if (stack && !stack->Addresses().empty()) return stack->StackTrace().front().FileBase();
  } catch (...) {
  }
  return "";
}

class RecordSimTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Control().Delete("/__sim/rde");
    Control().Delete("/__sim/executor");
    progress::SetSilent(true);
    client_ = Connect();
  }

  template <typename T>
  static void Realize(const entity::TypeSpec<T>& spec, const osn::ClientPtr& client) {
    spec.GetLocalType(client).Realize();
  }

  // The stored entity record {"id", "name", "entity", "state", ...}.
  SimJson Stored(const std::string& id) {
    return Control().Get("/__sim/rde/entities/" + id)["record"];
  }
  // Changes the stored record as another process would (the entity tag changes).
  void PatchStored(const std::string& id, const SimJson& patch) {
    Control().Post("/__sim/rde/entities/" + id, {{"patch", patch}});
  }
  // Stores an entity of type `type_id` as given; answers its id.
  std::string Seed(const std::string& type_id, const std::string& name, const SimJson& entity,
                   const std::string& state = "RESOLVED") {
    auto r = Control().Post(
        "/__sim/rde/entities",
        {{"entityType", type_id}, {"name", name}, {"entity", entity}, {"state", state}});
    return r["record"]["id"];
  }
  // "METHOD path" of the requests received since the journal was cleared, API prefix removed.
  std::vector<std::string> Sent(const std::string& path_regex = "") {
    std::vector<std::string> out;
    for (const auto& r : Control().Journal(0, path_regex)) {
      std::string path = r["path"];
      const std::string prefix = "/cloudapi/1.0.0";
      if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  osn::ClientPtr client_;
};

}  // namespace zandrel::instance::testing
