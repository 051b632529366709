/*
 * Creates real clients against an in-process server simulator and checks what they send and which
 * refusals they accept. The fixture moves the process into a temporary folder holding a manifest,
 * because client creation reads the manifest of the current folder. The simulator's journal of
 * requests serves as evidence of what was or was not sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/osn_client_options.hpp"
#include "solution/folder.hpp"
#include "tests/support/sim_launcher.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::cmd {
namespace {

namespace fs = std::filesystem;

class OsnClientCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // The name and vendor hold characters the operation id drops: "back-up!" becomes "backup",
    // while "acme co." loses its dot but keeps the blank.
    std::ofstream(dir_ / "manifest.yaml") << "name: back-up!\nvendor: acme co.\nversion: 1.2.0\n";
    Enter(dir_.path());
    sim_.Control().AddUser("admin", "admin-secret");
    options_.host = "127.0.0.1";
    options_.port = sim_.Port();
    options_.username = "admin";
    options_.password = "admin-secret";
    options_.certificate_file = sim_.CaFile();
  }
  // Going back to the earlier folder here happens before the temporary folder member is destroyed.
  void TearDown() override { Enter(previous_); }

  void Enter(const fs::path& dir) {
    fs::current_path(dir);
    // The folder and the manifest are cached, so a change of directory must drop both or the next
    // lookup could return the previous folder's manifest.
    solution::detail::ResetFolderCache();
    solution::detail::ResetManifestCache();
  }

  fs::path previous_;
  utils::testing::TempDir dir_;
  tests::support::InProcessSim sim_;
  OsnClientOptions options_;
};

TEST_F(OsnClientCreateTest, EveryRequestCarriesTheOperationId) {
  auto client = options_.CreateOsnClient("bootstrap");
  EXPECT_EQ(client->RetryCount(), 5);
  EXPECT_EQ(client->OperationId(), "zandrel-bootstrap-acme co-backup-1-2-0");
  auto journal = sim_.Control().Journal();
  // Without this check the loop below would pass on an empty journal.
  ASSERT_FALSE(journal.empty());
  for (const auto& r : journal) {
    EXPECT_EQ(r["headers"]["x-quorix-tarvex-client-request-id"],
              "zandrel-bootstrap-acme co-backup-1-2-0");
  }
}

TEST_F(OsnClientCreateTest, OnlyTheTolerantFormAcceptsAForbiddenCellsList) {
  sim_.Control().Settings({{"cells_forbidden", true}});
  try {
    options_.CreateOsnClient("trust");
    // FAIL returns from the test without throwing, so the handler below sees only the client's own
    // error.
    FAIL() << "expected the 403";
  } catch (const std::exception& e) {
    EXPECT_EQ(errors::StatusCodeOf(e), 403);
  }
  auto client = options_.CreateOsnClientAllowCellVersionForbidden("trust");
  EXPECT_EQ(client->ProductVersion().String(), "0.0.0-MISSING");
  EXPECT_FALSE(client->SupportsSolutionsOrganization());
}

// The empty folder makes the manifest lookup fail, and the empty journal shows that this happens
// before the first request.
TEST_F(OsnClientCreateTest, WithoutALocalManifestNothingIsSent) {
  utils::testing::TempDir empty;
  Enter(empty.path());
  EXPECT_THROW(options_.CreateOsnClient("bootstrap"), std::exception);
  EXPECT_TRUE(sim_.Control().Journal().empty());
}

}  // namespace
}  // namespace zandrel::cmd
