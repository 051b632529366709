// Test fixture of the client tests: one in-process simulator per test suite, seeded users, a
// fake clock per test (retry back-offs and task waits take no real time) and journal helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "osn/client.hpp"
#include "tests/support/sim_launcher.hpp"
#include "utils/clock.hpp"

namespace zandrel::osn::testing {

inline constexpr const char* kAdmin = "admin";
inline constexpr const char* kAdminPassword = "admin-secret-4711";
inline constexpr const char* kTenantUser = "alice";
inline constexpr const char* kTenantPassword = "alice-secret-0815";
inline constexpr const char* kTenantOrg = "Acme";

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new tests::support::InProcessSim();
    sim_->Control().AddUser(kAdmin, kAdminPassword, "System");
    sim_->Control().AddUser(kTenantUser, kTenantPassword, kTenantOrg);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    Control().ClearFaults();
    Control().Settings({{"api_versions", {"37.0", "37.1", "38.0", "38.1"}},
                        {"product_version", "10.6.0.1"},
                        {"cells_forbidden", false},
                        {"cell_count", 1},
                        {"novp_enabled", true},
                        {"novp_id", "novp-1"},
                        {"if_match_required", true},
                        {"login_answer_members", nullptr}});
    Control().ClearJournal();
    clock_ = std::make_shared<utils::FakeClock>();
    previous_clock_ = utils::SetClock(clock_);
  }
  void TearDown() override {
    sim_->CheckJournal();
    utils::SetClock(previous_clock_);
  }

  static tests::support::InProcessSim& Sim() { return *sim_; }
  static tests::support::SimControl& Control() { return sim_->Control(); }

  ClientConfig Config() const {
    ClientConfig c;
    c.host = "127.0.0.1";
    c.port = sim_->Port();
    c.username = kAdmin;
    c.password = kAdminPassword;
    c.certificate_file = sim_->CaFile();
    c.operation_id = "zandrel-test-op";
    c.retry_count = 5;
    return c;
  }

  ClientPtr Connect(const ClientConfig& config) { return Client::New(config); }
  ClientPtr Connect() { return Client::New(Config()); }

  // Journal entries whose method is `method` ("" any) and whose path matches `path_regex`.
  tests::support::SimJson Requests(const std::string& method, const std::string& path_regex) {
    return Control().Journal(0, path_regex, method);
  }
  size_t Count(const std::string& method, const std::string& path_regex) {
    return Requests(method, path_regex).size();
  }

  std::shared_ptr<utils::FakeClock> clock_;

 private:
  std::shared_ptr<utils::Clock> previous_clock_;
  static inline tests::support::InProcessSim* sim_ = nullptr;
};

// The message of what `fn` throws ("" when nothing is thrown).
template <typename F>
std::string ErrorOf(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zandrel::osn::testing
