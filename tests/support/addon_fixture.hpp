// Test helper for end-to-end tests: a signed add-on folder made at test time, an ostrane-sim
// process with a seeded administrator, and a runner for the zandrel binary in that folder with
// the connection options of the simulator.
//
//   support::AddonFixture env(ZANDREL_BIN);
//   support::ProcessResult r = env.Run({"bootstrap"});   // + --host ... --accept
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//   support::SimJson state = env.control().State();
//   EXPECT_EQ(env.records().Instance()["status"], "READY");
//
// Usage-data reports are off unless the fixture is asked for them (a run with a report pending
// waits up to half a second at exit); when on, they go to the simulator's collector
// (ZANDREL_NOVP_HOST and SSL_CERT_FILE point at it), so a run never waits for an unreachable one.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/package_signer.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/sim_launcher.hpp"
#include "tests/support/sim_records.hpp"
#include "tests/support/started_process.hpp"

namespace zandrel::tests::support {

class StartedProcess;

// The inputs of the default add-on.
inline constexpr const char* kDefaultAddonInputs = R"(inputs:
  - name: retention-days
    type: Integer
    title: Retention
    description: Days to keep each backup
    default: 30
)";

// What the add-on folder holds.
struct AddonSpec {
  std::string vendor = "acme";
  std::string name = "backup";
  std::string version = "1.0.0";
  // YAML appended to the manifest after vendor, name, version and friendlyName.
  std::string manifest_extra = kDefaultAddonInputs;
  std::string eula = "You accept the terms of this add-on.\n";
  // An icon.png of a few bytes.
  bool icon = true;
  KeyKind key = KeyKind::kRsa;
  ChainKind chain = ChainKind::kSelfSigned;
  // Further files by relative path (an ISO image, action folders, ...).
  std::map<std::string, std::string> files;
  // Relative paths of files (of `files`) made executable (mode 0755).
  std::set<std::string> executables;
};

// A signed add-on folder in a temporary folder, removed on destruction.
class AddonFolder {
 public:
  explicit AddonFolder(AddonSpec spec = {});

  const std::filesystem::path& path() const { return folder_.path(); }
  const AddonSpec& spec() const { return spec_; }
  const SigningIdentity& signer() const { return signer_; }
  // The PEM text of the signing certificate (what `trust` stores).
  std::string SignerPem() const;
  // "<vendor>.<name>-<version>".
  std::string AddonId() const;

  // Writes a file (parents made; mode 0755 when `executable`) and signs the folder again.
  void WriteFile(const std::filesystem::path& relative, std::string_view content,
                 bool executable = false);
  // Rewrites manifest.mf and certificate.pem over the folder as it is now.
  void Sign();
  // Makes the folder another version of the add-on: a new manifest.yaml (version and the YAML
  // after friendlyName), signed again by the same signer.
  void Rewrite(const std::string& version, const std::string& manifest_extra);

 private:
  AddonSpec spec_;
  SigningIdentity signer_;
  TempFolder folder_;
};

struct AddonFixtureOptions {
  AddonSpec addon;
  // The seeded provider administrator.
  std::string username = "admin";
  std::string password = "secret";
  // Further ostrane-sim arguments.
  std::vector<std::string> sim_args;
  // Send usage-data reports (else every run has ZANDREL_DISABLE_NOVP=true).
  bool usage_data = false;
};

struct RunOptions {
  // Variables set for this run (over the fixture's defaults); a variable set to "" is unset.
  std::map<std::string, std::string> env;
  std::string input;
  // Append the connection options (ConnectionArgs) after `args`.
  bool connection = true;
  std::chrono::milliseconds timeout{20000};
  // The folder the run starts in; the fixture's add-on folder when empty.
  std::string cwd;
};

// Options of a run on the test clock sped up by `scale` ("0.01": a hundred times), with a time
// limit that is only a hang guard.
RunOptions ScaledRun(const std::string& scale = "0.01");
// The same, with the child's clock continuing one fast time line that all such runs of this test
// process share, so that the times a run writes come after those of the runs before it (a
// sped-up clock that starts at the real time would go back for every new run).
RunOptions ScaledRunOnOneLine(const std::string& scale = "0.01");

// The records of a run's output written with --log-format json ({"level", "msg", fields...}), in
// order; lines that are not JSON objects (command output) are skipped.
std::vector<SimJson> JsonLogRecords(const std::string& output);
// The messages of those records at `level` ("trace", "debug", "info", "warning", "error").
std::vector<std::string> LogMessages(const std::string& output, const std::string& level);
// The "info" messages that start with one of `prefixes` (the steps and action lines a run
// printed), in order.
std::vector<std::string> LogSteps(const std::string& output,
                                  const std::vector<std::string>& prefixes);

class AddonFixture {
 public:
  // `zandrel_binary`: the program the runs start (ZANDREL_BIN in end-to-end tests).
  explicit AddonFixture(std::string zandrel_binary, AddonFixtureOptions options = {});

  SimProcess& sim() { return *sim_; }
  SimControl& control() { return sim_->Control(); }
  AddonFolder& addon() { return addon_; }
  // What the simulator stores of the add-on's instances.
  SimRecords records() { return SimRecords(control()); }
  const AddonFixtureOptions& options() const { return options_; }

  // --host 127.0.0.1 --port <sim> --username <user> --password <password>
  // --certificate-file <sim CA> --accept
  std::vector<std::string> ConnectionArgs() const;
  // The same with --auth-token in place of the user name and password.
  std::vector<std::string> TokenConnectionArgs(const std::string& token) const;
  // "127.0.0.1:<port>": the collector host of usage-data reports.
  std::string SimHost() const;

  // Runs zandrel in the add-on folder with `args` (the connection options appended unless
  // switched off), without any ZANDREL_ variable of this process's environment. Defaults:
  // ZANDREL_NOVP_HOST = SimHost(), SSL_CERT_FILE = the simulator's CA, and
  // ZANDREL_DISABLE_NOVP = true unless the fixture sends usage data.
  ProcessResult Run(std::vector<std::string> args, const RunOptions& options = {}) const;
  // The same run started and left running (standard input empty), for a test that acts while
  // it runs (kills it, for example).
  std::unique_ptr<StartedProcess> Start(std::vector<std::string> args,
                                        const RunOptions& options = {}) const;
  // Waits (real time, up to `timeout`) until the simulator's fault rules were hit `hits` times
  // in all; false when the time runs out first.
  bool AwaitFaultHits(int hits, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The same, giving up (false) as soon as `gone_wrong` says the run failed before the hits.
  bool AwaitFaultHits(int hits, const std::function<bool()>& gone_wrong,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Puts the add-on's signing certificate into the server's certificate library, as `trust`
  // would.
  void TrustVendor();

 private:
  ProcessOptions RunProcessOptions(std::vector<std::string> args, const RunOptions& options) const;

  std::string binary_;
  AddonFixtureOptions options_;
  AddonFolder addon_;
  std::unique_ptr<SimProcess> sim_;
};

}  // namespace zandrel::tests::support
