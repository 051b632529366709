/*
 * Gives end-to-end tests a signed add-on folder, a simulator process and a way to run the zandrel
 * binary against both. AddonFolder writes the files of its spec and signs last; its methods that
 * change files sign again, so the signature follows the content. AddonFixture turns arguments and
 * RunOptions into one ProcessOptions, which Run and Start share, so that both see the same command
 * line and environment. The log helpers work on the captured output of a run, each one narrowing
 * the result of the one before: records, messages of a level, steps with a prefix.
 */
#include "tests/support/addon_fixture.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "crypto/certificate.hpp"
#include "tests/support/real_time.hpp"
#include "tests/support/started_process.hpp"

// POSIX leaves the declaration of this variable to the program; RunProcessOptions walks it.
extern char** environ;

namespace zandrel::tests::support {

namespace fs = std::filesystem;

namespace {

// The start of a PNG file: enough for the icon reader, which goes by the extension.
constexpr std::string_view kIconBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The extra YAML comes last and on a line of its own, so it can hold whole top-level blocks. The
// default spec yields "friendlyName: acme backup" followed by the inputs.
std::string ManifestText(const AddonSpec& spec) {
  return fmt::format("vendor: {}\nname: {}\nversion: {}\nfriendlyName: {} {}\n{}", spec.vendor,
                     spec.name, spec.version, spec.vendor, spec.name, spec.manifest_extra);
}

}  // namespace

// The signer is made from spec_, which therefore has to stay declared before signer_ in the class.
AddonFolder::AddonFolder(AddonSpec spec)
    : spec_(std::move(spec)), signer_(MakeChain(spec_.key, spec_.chain)) {
  WriteText(path() / "manifest.yaml", ManifestText(spec_));
  WriteText(path() / "EULA.txt", spec_.eula);
  if (spec_.icon) WriteText(path() / "icon.png", kIconBytes);
  for (const auto& [relative, content] : spec_.files) {
    WriteText(path() / relative, content);
    if (spec_.executables.count(relative) != 0) fs::permissions(path() / relative, fs::perms(0755));
  }
  // Signing waits until every file is in place, since a file written afterwards would not be
  // covered.
  Sign();
}

std::string AddonFolder::SignerPem() const {
  return crypto::EncodeCertificate(signer_.chain.front());
}

// Reads the current spec, so the id follows Rewrite: "acme.backup-1.0.0" becomes
// "acme.backup-2.0.0" after a rewrite to "2.0.0".
std::string AddonFolder::AddonId() const {
  return fmt::format("{}.{}-{}", spec_.vendor, spec_.name, spec_.version);
}

// The new file is not added to spec_, so spec() keeps describing the folder as it was first made.
void AddonFolder::WriteFile(const fs::path& relative, std::string_view content, bool executable) {
  WriteText(path() / relative, content);
  if (executable) fs::permissions(path() / relative, fs::perms(0755));
  Sign();
}

void AddonFolder::Sign() { SignFolder(path(), signer_); }

void AddonFolder::Rewrite(const std::string& version, const std::string& manifest_extra) {
  // The spec is changed before the manifest is written, because ManifestText and AddonId take the
  // version from it. The signer stays, so a certificate stored by TrustVendor still matches.
  spec_.version = version;
  spec_.manifest_extra = manifest_extra;
  WriteText(path() / "manifest.yaml", ManifestText(spec_));
  Sign();
}

RunOptions ScaledRun(const std::string& scale) {
  RunOptions options;
  options.env["ZANDREL_TEST_CLOCK_SCALE"] = scale;
  options.timeout = std::chrono::seconds(120);
  return options;
}

// The first call fixes a wall time and a steady time for the whole test process; later starts are
// that wall time plus the real time elapsed since, multiplied by the speed-up. With "0.01" the
// factor is 100, so a run prepared 3 s after the first call starts 300 s along the line. The
// factor applies to all the elapsed time, so runs that are to stay in order need the same scale.
RunOptions ScaledRunOnOneLine(const std::string& scale) {
  static const auto wall = std::chrono::system_clock::now();
  // Elapsed time is taken from the steady clock so that a change of the system time cannot move
  // the line backwards.
  static const auto steady = std::chrono::steady_clock::now();
  RunOptions options = ScaledRun(scale);
  const double factor = 1.0 / std::stod(scale);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - steady);
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()) +
                  std::chrono::nanoseconds(static_cast<int64_t>(elapsed.count() * factor));
  options.env["ZANDREL_TEST_CLOCK_START"] = std::to_string(at.count());
  return options;
}

std::vector<SimJson> JsonLogRecords(const std::string& output) {
  std::vector<SimJson> records;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // The last line may lack its line feed; it then ends at the end of the output, and start moves
    // past it to end the loop.
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    // With exceptions switched off, a line that starts with "{" but is not valid JSON gives a
    // discarded value, which is_object() turns away.
    SimJson record = SimJson::parse(line, nullptr, false);
    if (record.is_object() && record.contains("msg")) records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> LogMessages(const std::string& output, const std::string& level) {
  std::vector<std::string> messages;
  for (const auto& record : JsonLogRecords(output)) {
    // A record without a level compares as "" and so matches no named level. The "msg" key is sure
    // to exist, as JsonLogRecords drops records without it, but its value has to be a string for
    // get to succeed.
    if (record.value("level", "") == level) messages.push_back(record["msg"].get<std::string>());
  }
  return messages;
}

std::vector<std::string> LogSteps(const std::string& output,
                                  const std::vector<std::string>& prefixes) {
  std::vector<std::string> steps;
  for (const auto& msg : LogMessages(output, "info")) {
    for (const auto& prefix : prefixes) {
      // Searching backwards from position 0 can match only at the start of the message, which
      // makes this a prefix test.
      if (msg.rfind(prefix, 0) == 0) {
        steps.push_back(msg);
        // A message that fits several prefixes is listed once.
        break;
      }
    }
  }
  return steps;
}

// addon_ is built from options_, so options_ has to stay declared before it. The simulator is
// seeded with the same user name and password that ConnectionArgs passes to the runs.
AddonFixture::AddonFixture(std::string zandrel_binary, AddonFixtureOptions options)
    : binary_(std::move(zandrel_binary)), options_(std::move(options)), addon_(options_.addon) {
  std::vector<std::string> args = {"--user", options_.username + ":" + options_.password};
  args.insert(args.end(), options_.sim_args.begin(), options_.sim_args.end());
  sim_ = std::make_unique<SimProcess>(std::move(args));
  // The end-to-end suite runs against the strictest server: entity writes need their tag.
  sim_->Control().Settings({{"if_match_required", true}});
}

std::vector<std::string> AddonFixture::ConnectionArgs() const {
  return {"--host",
          "127.0.0.1",
          "--port",
          std::to_string(sim_->Port()),
          "--username",
          options_.username,
          "--password",
          options_.password,
          "--certificate-file",
          sim_->CaFile(),
          "--accept"};
}

std::vector<std::string> AddonFixture::TokenConnectionArgs(const std::string& token) const {
  return {"--host",
          "127.0.0.1",
          "--port",
          std::to_string(sim_->Port()),
          "--auth-token",
          token,
          "--certificate-file",
          sim_->CaFile(),
          "--accept"};
}

std::string AddonFixture::SimHost() const { return fmt::format("127.0.0.1:{}", sim_->Port()); }

// Builds the environment in layers: ZANDREL_ variables of this process are removed, then the
// fixture's defaults are laid down, then the entries of the run replace defaults of the same name.
ProcessOptions AddonFixture::RunProcessOptions(std::vector<std::string> args,
                                               const RunOptions& options) const {
  ProcessOptions process;
  process.args = std::move(args);
  if (options.connection) {
    auto connection = ConnectionArgs();
    process.args.insert(process.args.end(), connection.begin(), connection.end());
  }
  process.cwd = options.cwd.empty() ? addon_.path().string() : options.cwd;
  process.input = options.input;
  process.timeout = options.timeout;
  // The caller's own ZANDREL_ settings must not leak into the run.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("ZANDREL_", 0) == 0) {
      // Only the name is kept: "ZANDREL_X=1" gives "ZANDREL_X".
      process.unset_env.push_back(entry.substr(0, entry.find('=')));
    }
  }
  std::map<std::string, std::string> env = {{"ZANDREL_NOVP_HOST", SimHost()},
                                            {"SSL_CERT_FILE", sim_->CaFile()}};
  if (!options_.usage_data) env["ZANDREL_DISABLE_NOVP"] = "true";
  for (const auto& [name, value] : options.env) env[name] = value;
  for (auto& [name, value] : env) {
    // An empty value means removal, not an empty variable. Setting SSL_CERT_FILE to "" for a run
    // thus drops the fixture's default as well.
    if (value.empty()) {
      process.unset_env.push_back(name);
    } else {
      process.env[name] = value;
    }
  }
  return process;
}

ProcessResult AddonFixture::Run(std::vector<std::string> args, const RunOptions& options) const {
  return RunProcess(binary_, RunProcessOptions(std::move(args), options));
}

std::unique_ptr<StartedProcess> AddonFixture::Start(std::vector<std::string> args,
                                                    const RunOptions& options) const {
  return std::make_unique<StartedProcess>(binary_, RunProcessOptions(std::move(args), options));
}

bool AddonFixture::AwaitFaultHits(int hits, std::chrono::milliseconds timeout) {
  return AwaitFaultHits(
      hits, [] { return false; }, timeout);
}

// The hits are looked at before `gone_wrong`, so a run that reached the count and then failed
// still gives true. A timeout of zero gives false without asking the simulator.
bool AddonFixture::AwaitFaultHits(int hits, const std::function<bool()>& gone_wrong,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Summed from zero in every round, because the simulator reports running totals per rule;
    // adding to the last sum would count hits twice.
    int total = 0;
    for (const auto& f : control().Get("/__sim/faults")) total += f.value("hits", 0);
    if (total >= hits) return true;
    if (gone_wrong()) return false;
    WaitRealTime(std::chrono::milliseconds(20));
  }
  return false;
}

// The alias carries the vendor, "addon.acme_fixture" for the default spec.
void AddonFixture::TrustVendor() {
  control().Post("/__sim/certificates", {{"alias", "addon." + addon_.spec().vendor + "_fixture"},
                                         {"certificate", addon_.SignerPem()}});
}

}  // namespace zandrel::tests::support
