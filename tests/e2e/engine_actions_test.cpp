// Trigger actions run by the instance engine in a process of its own (the engine driver), where
// the tool's death and the action's pipes behave as they do for the real command: the driver
// keeps SIGPIPE at its default disposition, which a test program does not.
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/action_script.hpp"
#include "tests/support/addon_fixture.hpp"
#include "tests/support/started_process.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;
using support::ActionScript;
using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using support::StartedProcess;
using ::testing::HasSubstr;

constexpr auto kLineTimeout = std::chrono::seconds(60);

class EngineActionsTest : public ::testing::Test {
 protected:
  EngineActionsTest() : env_(ZANDREL_BIN, Options()) { env_.TrustVendor(); }
  ~EngineActionsTest() override {
    for (const auto& name : installed_) fs::remove_all(env_.addon().path() / name);
  }

  static support::AddonFixtureOptions Options() {
    support::AddonFixtureOptions o;
    // The server's solution schema wants a description and elements in the stored manifest.
    o.addon.manifest_extra =
        "description: Backups.\n"
        "elements:\n"
        "  - name: perms\n"
        "    type: test-rights-bundle\n"
        "    spec:\n"
        "      name: Acme Perms\n";
    return o;
  }

  void Action(const std::string& name, const ActionScript& script) {
    installed_.push_back(name);
    support::InstallScriptedAction(env_.addon().path() / name, script);
    // An action runs only as a file of the verified package.
    env_.addon().Sign();
  }
  // A creation whose one step runs the global PreCreate triggers of these actions.
  std::string Script(const SimJson& actions, const SimJson& properties = SimJson::object()) {
    SimJson step = {{"id", "/create"},    {"kind", "triggers"},       {"event", "PreCreate"},
                    {"actions", actions}, {"properties", properties}, {"timeout", 0}};
    SimJson script = {{"host", "127.0.0.1"},
                      {"port", env_.sim().Port()},
                      {"ca", env_.sim().CaFile()},
                      {"username", env_.options().username},
                      {"password", env_.options().password},
                      {"key", "driver-key-0815"},
                      {"instance", "prod"},
                      {"steps", SimJson::array({step})}};
    fs::path path = scratch_.path() / "script.json";
    std::ofstream(path) << script.dump();
    return path.string();
  }
  std::unique_ptr<StartedProcess> Start(const std::string& script) {
    support::ProcessOptions o;
    o.args = {script};
    o.cwd = env_.addon().path().string();
    // The actions' deadlines stay on the real clock: an hour, far beyond these tests.
    return std::make_unique<StartedProcess>(ZANDREL_ENGINE_DRIVER, o);
  }
  // Passes real time without sleeping the thread directly.
  static void WaitRealTime(std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, d, [] { return false; });
  }
  // Whether the process is gone within ten seconds (real time).
  static bool GoneSoon(int pid) {
    for (int i = 0; i < 500; ++i) {
      if (!support::ProcessAlive(pid)) return true;
      WaitRealTime(std::chrono::milliseconds(20));
    }
    return false;
  }

  AddonFixture env_;
  support::TempFolder scratch_;
  std::vector<std::string> installed_;
};

TEST_F(EngineActionsTest, KilledToolLeavesNoActionRunning) {
  fs::path pid_file = scratch_.path() / "sleeper.pid";
  // Waits for a file that never comes: only the tool's death can end it early.
  Action("sleeper", ActionScript().Pid(pid_file).WaitFile(scratch_.path() / "never"));
  auto driver = Start(Script(SimJson::array({"sleeper"})));
  ASSERT_TRUE(driver->WaitForLine("step /create/prelude start", kLineTimeout))
      << driver->Output() << driver->Errors();
  int action = support::ReadPidFile(pid_file);
  ASSERT_GT(action, 0);
  ASSERT_TRUE(support::ProcessAlive(action));

  driver->Kill(SIGKILL);
  ProcessResult r = driver->Wait();
  ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
  EXPECT_TRUE(GoneSoon(action)) << "action " << action << " outlived the tool";
}

TEST_F(EngineActionsTest, ActionThatNeverReadsItsInputDoesNotKillTheTool) {
  // A context far larger than a pipe buffer: the writer is still writing when the action
  // closes its input, so the write fails with EPIPE (with SIGPIPE at its default disposition
  // a raised signal would end the driver).
  Action("deaf", ActionScript().CloseInput().Out("log:{\"msg\":\"not listening\"}\n").Exit(0));
  ProcessResult r = Start(Script(SimJson::array({"deaf"}), {{"blob", std::string(1 << 20, 'x')}}))
                        ->Wait(std::chrono::minutes(2));
  EXPECT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("sigpipe default\n"));
  EXPECT_THAT(r.out, HasSubstr("step /create/prelude end\n"));
  EXPECT_THAT(r.out, HasSubstr("\ndone\n")) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace zandrel::tests
