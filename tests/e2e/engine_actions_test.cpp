// Trigger actions run by the instance engine in a process of its own (the engine driver), where
// the tool's death and the action's pipes behave as they do for the real command: the driver
// keeps SIGPIPE at its default disposition, which a test program does not.
#include <csignal>
#include <string>

#include "tests/e2e/engine_driver.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;

constexpr auto kLineTimeout = std::chrono::seconds(60);

class EngineActionsTest : public ::testing::Test {
 protected:
  EngineActionsTest()
      : env_(ZANDREL_BIN, DriverAddon("  - name: perms\n    type: test-rights-bundle\n    spec:\n"
                                      "      name: Acme Perms\n")) {
    env_.TrustVendor();
  }
  ~EngineActionsTest() override {
    for (const auto& name : installed_) fs::remove_all(env_.addon().path() / name);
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
    return WriteDriverScript(env_, scratch_.path() / "script.json", SimJson::array({step}));
  }
  std::unique_ptr<StartedProcess> Start(const std::string& script) {
    // The actions' deadlines stay on the real clock: an hour, far beyond these tests.
    return StartDriver(env_, script, "");
  }
  // Whether the process is gone within ten seconds (real time).
  static bool GoneSoon(int pid) {
    return support::AwaitTrue([&] { return !support::ProcessAlive(pid); });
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

  ASSERT_EQ(driver->KillAndReap().signal, SIGKILL);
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
