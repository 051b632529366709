// Test fixture of the instance context and activity list tests: the in-process simulator, a
// signed add-on folder as the working folder (its vendor trusted), and a context made the way
// the instance commands make it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/context.hpp"
#include "instance/request/entity_spec.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"
#include "solution/folder.hpp"
#include "solution/integrity.hpp"
#include "solution/trust.hpp"
#include "tests/support/addon_fixture.hpp"
#include "tests/support/kind/test_kind.hpp"

namespace zandrel::engine::testing {

using tests::support::SimJson;

inline constexpr const char* kKey = "user-key-4711";

// The server's solution schema wants a description and elements in the stored manifest.
inline constexpr const char* kManifestExtra = R"(description: Backups.
elements:
  - name: operators
    type: rights-bundle
    spec:
      rights: []
  - name: perms
    type: test-rights-bundle
    spec:
      name: Acme Perms
policies:
  supportsMultipleInstances: true
inputs:
  - name: size
    type: Integer
    default: 3
  - name: password
    secure: true
  - name: tags
    isArray: true
)";

class ContextSimTest : public osn::testing::SimTest {
 protected:
  static void SetUpTestSuite() {
    SimTest::SetUpTestSuite();
    tests::support::RegisterTestKind();
    tests::support::AddonSpec spec;
    spec.manifest_extra = kManifestExtra;
    addon_ = new tests::support::AddonFolder(spec);
    previous_dir_ = new std::filesystem::path(std::filesystem::current_path());
    std::filesystem::current_path(addon_->path());
    ResetProcessCaches();
  }
  static void TearDownTestSuite() {
    std::filesystem::current_path(*previous_dir_);
    ResetProcessCaches();
    delete previous_dir_;
    delete addon_;
    SimTest::TearDownTestSuite();
  }
  static void ResetProcessCaches() {
    solution::detail::ResetFolderCache();
    solution::detail::ResetManifestCache();
    solution::detail::ResetEulaCache();
    solution::detail::ResetIconCache();
    solution::detail::ResetVendorCertificateCache();
    solution::detail::ResetIntegrityFlags();
  }

  void SetUp() override {
    SimTest::SetUp();
    // Certificates are judged by the clock: it starts at the real time.
    clock_ = std::make_shared<utils::FakeClock>(true, std::chrono::system_clock::now());
    utils::SetClock(clock_);
    Control().Delete("/__sim/rde");
    Control().Delete("/__sim/executor");
    progress::SetSilent(true);
    client_ = Connect();
    Control().Post("/__sim/certificates",
                   {{"alias", "addon.acme_fixture"}, {"certificate", addon_->SignerPem()}});
  }

  // A context made and loaded as create does it (registering the add-on version).
  std::unique_ptr<Context> Load(const std::string& name, const std::string& key = kKey,
                                InputCollection inputs = {}) {
    auto ctx = Context::New(client_, name, key, std::move(inputs), {});
    ctx->RealizeSolution("");
    ctx->RealizeInstanceTypes();
    ctx->LoadInstance();
    return ctx;
  }

  // A context holding a new instance "IN_PROGRESS" with a running request of its own.
  std::unique_ptr<Context> Created(const std::string& name, InputCollection inputs = {}) {
    auto ctx = Load(name, kKey, std::move(inputs));
    ctx->LoadTransaction();
    ctx->CreateOperationRequest("create", ctx->manifest->inputs, 0);
    ctx->CreateInstance("CREATE", instance::kStatusInProgress, "", false);
    return ctx;
  }

  SimJson Stored(const std::string& id) {
    return Control().Get("/__sim/rde/entities/" + id)["record"];
  }
  void PatchStored(const std::string& id, const SimJson& patch) {
    Control().Post("/__sim/rde/entities/" + id, {{"patch", patch}});
  }
  // The stored entities whose type identifier contains `nss`.
  std::vector<SimJson> StoredOfType(const std::string& nss) {
    std::vector<SimJson> out;
    SimJson all = Control().State();
    for (const auto& e : all["rde"]["entities"]) {
      if (e["entityType"].get<std::string>().find(":" + nss + ":") != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }

  osn::ClientPtr client_;
  static inline tests::support::AddonFolder* addon_ = nullptr;
  static inline std::filesystem::path* previous_dir_ = nullptr;
};

}  // namespace zandrel::engine::testing
