/*
 * Tests the usage record, its timing, the choice of collector and the machine id. Where reports
 * matter, the tests finish an operation and then ask a RecordingCollector which records it was
 * handed; exact durations come from a fake clock or from given time points. Tests of the free
 * functions install a collector for the whole process and end with SetCollector(nullptr), which
 * puts the void one back for the tests that follow.
 */
#include "analytics/analytics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "analytics/collector_test_fixture.hpp"
#include "config/registry.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "global/global.hpp"
#include "utils/background.hpp"

namespace zandrel::analytics {
namespace {

using namespace std::chrono_literals;

using testing::AwaitLiveTasks;
using testing::RecordingCollector;

// The id is not empty, which a report with a client needs in order to be sent.
ClientFacts SampleClient() { return ClientFacts{"10.6.0.23456789", "38.1", true, "novp-7"}; }

TEST(ReportTest, RecordKeysInOrder) {
  HexatronReport r;
  // These lists fill the structs in the order their fields are declared, while the key order
  // checked below comes from JsonFields. Reordering fields of the same type would swap values here
  // without a compile error.
  r.cli = {"linux", "amd64", "1.2.3", "Production", "aB3dE5gH7jK9", "cli"};
  r.osn = {"10.6.0.23456789", "38.1", true, "novp-7"};
  r.add_on = {"acme", "backup", "1.0.0"};
  r.operation = {"instance.create", "ERROR", "boom", "", 1.235};
  r.target = TargetInfo{"inst-1", "instance", "backup", "solution"};
  EXPECT_EQ(
      json::Marshal(r),
      R"({"@table":"zandrel","schema_version":"v0",)"
      R"("cli":{"os_platform":"linux","os_arch":"amd64","version":"1.2.3","environment":"Production",)"
      R"("execution_id":"aB3dE5gH7jK9","execution_context":"cli"},)"
      R"("osn":{"version":"10.6.0.23456789","api_version":"38.1","service_account":true,)"
      R"("osn_instance":"novp-7"},)"
      R"("add_on":{"vendor":"acme","name":"backup","version":"1.0.0"},)"
      R"("operation":{"name":"instance.create","status":"ERROR","error":"boom","errorCode":"",)"
      R"("duration_seconds":1.235},)"
      R"("target":{"name":"inst-1","type":"instance","parent_name":"backup","parent_type":"solution"}})");
  // Without a target the key is left out; an empty target object is still written.
  r.target.reset();
  // The two closing braces end the operation and the whole record, so a "target" key of any kind
  // after the duration would fail this.
  EXPECT_TRUE(json::Marshal(r).ends_with(R"("duration_seconds":1.235}})"));
  r.target = TargetInfo{};
  EXPECT_TRUE(json::Marshal(r).ends_with(
      R"("target":{"name":"","type":"","parent_name":"","parent_type":""}})"));
}

TEST(ReportTest, DurationRoundsToMillisecondsHalvesAwayFromZero) {
  auto t0 = utils::FakeClock::DefaultStart();
  struct Case {
    std::chrono::nanoseconds elapsed;
    double want;
  };
  // The pairs sit on both sides of a half. 1'234'499'999 ns plus 500'000 is 1'234'999'999, cut to
  // 1234 ms; 2'999'500'000 ns plus 500'000 is exactly 3'000'000'000, so 3000 ms.
  std::vector<Case> cases = {
      {1'234'567'800ns, 1.235}, {0ns, 0.0},
      {499'999ns, 0.0},         {500'000ns, 0.001},
      {1'000'500'000ns, 1.001}, {2'999'500'000ns, 3.0},
      {1'234'499'999ns, 1.234}, {3'600'000'000'000ns, 3600.0},
  };
  for (const auto& c : cases) {
    // Exact comparison works because whole milliseconds divided by 1000.0 give the double nearest
    // to the decimal value, the same one the literal stands for.
    EXPECT_EQ(RoundedSeconds(t0, t0 + c.elapsed), c.want) << c.elapsed.count() << " ns";
  }
  // A clock going backwards rounds away from zero as well.
  EXPECT_EQ(RoundedSeconds(t0 + 500'000ns, t0), -0.001);
}

TEST(ReportTest, FinishingMeasuresOnTheClockAndFillsTheRecord) {
  auto clock = std::make_shared<utils::FakeClock>(true);
  // Replaces the clock behind utils::Now for this test, and must be in place before Report takes
  // the start time.
  utils::ScopedClock scoped(clock);
  auto collector = std::make_shared<RecordingCollector>();

  auto finish = collector->Report("solution.create", TargetInfo{"backup", "solution", "", ""},
                                  [] { return SampleClient(); });
  // Advancing between Report and the finishing call makes up the whole duration: 1'234'567'800 ns
  // rounds to 1235 ms, the 1.235 expected below.
  clock->Advance(1'234'567'800ns);
  finish(nullptr);
  auto reports = collector->Submitted();
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r.operation.name, "solution.create");
  EXPECT_EQ(r.operation.status, "SUCCESS");
  EXPECT_EQ(r.operation.error, "");
  EXPECT_EQ(r.operation.error_code, "");
  EXPECT_EQ(r.operation.duration_seconds, 1.235);
  EXPECT_EQ(r.osn.version, "10.6.0.23456789");
  EXPECT_EQ(r.osn.api_version, "38.1");
  EXPECT_TRUE(r.osn.service_account);
  EXPECT_EQ(r.osn.osn_instance, "novp-7");
  ASSERT_TRUE(r.target.has_value());
  EXPECT_EQ(r.target->name, "backup");
  // The build's facts and this run's identity.
  EXPECT_EQ(r.cli.os_platform, "linux");
  // Taken from the build, so the test is not tied to one processor, though the line above does tie
  // it to Linux.
  EXPECT_EQ(r.cli.os_arch, platform::ArchName());
  EXPECT_EQ(r.cli.version, global::Version());
  EXPECT_EQ(r.cli.environment, global::Environment());
  EXPECT_EQ(r.cli.execution_id, global::ExecutionId());
  EXPECT_EQ(r.cli.execution_context, "cli");
  // The test program does not run in an add-on folder.
  EXPECT_EQ(r.add_on.vendor, "");
  EXPECT_EQ(r.add_on.name, "");
  EXPECT_EQ(r.add_on.version, "");
}

TEST(ReportTest, FailureCarriesTheVerboseErrorText) {
  auto collector = std::make_shared<RecordingCollector>();
  auto finish = collector->Report("instance.delete", std::nullopt, nullptr);
  errors::NodePtr err;
  try {
    // Throwing and catching gives the error a real call stack, which the verbose form is expected
    // to show.
    throw errors::Wrap(errors::New("entity is locked"), {"could not delete instance"});
  } catch (...) {
    err = errors::FromCurrentException();
  }
  finish(err);
  auto reports = collector->Submitted();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].operation.status, "ERROR");
  // Equality also shows that masking leaves a text without secrets unchanged.
  EXPECT_EQ(reports[0].operation.error, err->Format(errors::Form::kVerbose));
  // The inner cause has to appear, not just the outer message "could not delete instance".
  EXPECT_NE(reports[0].operation.error.find("entity is locked"), std::string::npos);
  // The verbose form carries the call stack, down to this test.
  EXPECT_NE(reports[0].operation.error.find("analytics_test.cpp"), std::string::npos)
      << reports[0].operation.error;
  EXPECT_FALSE(reports[0].target.has_value());
}

TEST(ReportTest, ClientDecidesWhetherAndWhatIsSent) {
  auto collector = std::make_shared<RecordingCollector>();

  // A client that never received a usage-data id: no report, and no worker is started.
  collector->Report("trust", std::nullopt, [] {
    ClientFacts c = SampleClient();
    c.novp_id = "";
    return c;
  })(nullptr);
  // A started worker would raise the count above 1, so the empty id must have ended the finishing
  // function before that point.
  EXPECT_EQ(utils::LiveTasks(), 1);
  EXPECT_TRUE(collector->Submitted().empty());

  // No client at all: sent, with empty server values.
  collector->Report("bootstrap", std::nullopt, nullptr)(nullptr);
  auto reports = collector->Submitted();
  // No client and a client without an id are different cases: the first is reported, the second is
  // dropped.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::Marshal(reports[0].osn),
            R"({"version":"","api_version":"","service_account":false,"osn_instance":""})");

  // The client is read when the operation ends: an id received meanwhile counts.
  std::string novp_id;
  // The source captures `novp_id` by reference and is not called yet; the variable is still empty
  // at this point.
  auto finish = collector->Report("instance.get", std::nullopt, [&] {
    ClientFacts c;
    c.novp_id = novp_id;
    return c;
  });
  novp_id = "arrived-later";
  finish(nullptr);
  reports = collector->Submitted();
  // Had the client been read in Report, the id would have been empty, the report dropped and the
  // count still 1.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].osn.osn_instance, "arrived-later");
  EXPECT_FALSE(reports[1].osn.service_account);
}

TEST(CollectorTest, DisabledReportingUsesTheVoidCollector) {
  ConfigureCollector(true);
  auto void_collector = GetCollector();
  // The void collector's class is private to its own source file, so the test can only show that
  // this is not a HexatronCollector.
  EXPECT_EQ(dynamic_cast<HexatronCollector*>(void_collector.get()), nullptr);
  // Nothing is started, whatever the client.
  Report("instance.create", TargetInfo{}, SampleClient())(nullptr);
  // This call and the one before have what a HexatronCollector needs to send a report, a client
  // with an id or no client at all, so only the void collector explains that no worker starts.
  Report("instance.create", std::nullopt)(errors::New("failed").node());
  EXPECT_EQ(utils::LiveTasks(), 1);
  EXPECT_NO_THROW(void_collector->Submit(HexatronReport{}));

  ConfigureCollector(false);
  auto real = std::dynamic_pointer_cast<HexatronCollector>(GetCollector());
  ASSERT_NE(real, nullptr);
  // Compared with MachineId rather than a fixed text, so it holds on a machine without hardware
  // addresses too, where both are empty.
  EXPECT_EQ(real->InstanceId(), MachineId());
  SetCollector(nullptr);
  EXPECT_EQ(dynamic_cast<HexatronCollector*>(GetCollector().get()), nullptr);
}

TEST(CollectorTest, PackageReportGoesToTheInstalledCollector) {
  auto recorder = std::make_shared<RecordingCollector>();
  // Must come before Report, which picks the collector when the operation starts and not when it
  // ends.
  SetCollector(recorder);
  Report("element.create", TargetInfo{"role-a", "role", "backup", "solution"},
         SampleClient())(nullptr);
  // Cannot lose the report: the finishing function has run, and its worker holds the recorder
  // itself.
  SetCollector(nullptr);
  auto reports = recorder->Submitted();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].operation.name, "element.create");
  EXPECT_EQ(reports[0].osn.osn_instance, "novp-7");
}

// The outcome reaches the report; an error of the model is thrown on as it is, any other failure
// once wrapped into the model with its call stack, and the report holds what is thrown.
TEST(CollectorTest, RunReportedReportsWhatItThrows) {
  auto recorder = std::make_shared<RecordingCollector>();
  SetCollector(recorder);
  const TargetInfo target{"role-a", "role", "backup", "solution"};
  RunReported("element.create", target, nullptr, [] {});

  // Kept outside the work so that its node can be compared with the one that comes out.
  const errors::ZandrelError ours = errors::New("entity is locked");
  errors::NodePtr thrown_ours;
  try {
    RunReported("element.delete", std::nullopt, nullptr, [&] { throw ours; });
  } catch (const errors::ZandrelError& e) {
    thrown_ours = e.node();
  }

  errors::NodePtr thrown_foreign;
  try {
    // std::out_of_range is not an errors::Error, so it takes the wrapping path; reaching the
    // handler below proves that it came out as a ZandrelError.
    RunReported("instance.create", std::nullopt, nullptr,
                [] { throw std::out_of_range("no such key"); });
  } catch (const errors::ZandrelError& e) {
    thrown_foreign = e.node();
    EXPECT_NE(e.GetStack(), nullptr);
    EXPECT_EQ(e.Text(), "no such key");
  }
  SetCollector(nullptr);

  // Compares pointers: the very same node must arrive, not a copy or a wrapped one with equal
  // text.
  EXPECT_EQ(thrown_ours, ours.node());
  ASSERT_NE(thrown_foreign, nullptr);
  auto reports = recorder->Submitted();
  ASSERT_EQ(reports.size(), 3u);
  // Each report is submitted by its own worker, so the order of arrival is not fixed. By name it
  // becomes element.create, element.delete, instance.create, which the indexes below rely on.
  std::sort(reports.begin(), reports.end(), [](const HexatronReport& a, const HexatronReport& b) {
    return a.operation.name < b.operation.name;
  });
  EXPECT_EQ(reports[0].operation.name, "element.create");
  EXPECT_EQ(reports[0].operation.status, "SUCCESS");
  // TargetInfo has no equality operator, so the JSON forms are compared.
  EXPECT_EQ(json::Marshal(*reports[0].target), json::Marshal(target));
  EXPECT_EQ(reports[1].operation.name, "element.delete");
  EXPECT_EQ(reports[1].operation.error, ours.Format(errors::Form::kVerbose));
  EXPECT_FALSE(reports[1].target.has_value());
  EXPECT_EQ(reports[2].operation.name, "instance.create");
  EXPECT_EQ(reports[2].operation.status, "ERROR");
  // The verbose text includes the call stack, so equality shows that the report was made from the
  // wrapped error that was thrown, not from the original exception.
  EXPECT_EQ(reports[2].operation.error, thrown_foreign->Format(errors::Form::kVerbose));
  EXPECT_NE(reports[2].operation.error.find("analytics_test.cpp"), std::string::npos);
}

TEST(MachineIdTest, HashesSortedAddressesWithTheBuildWords) {
  // Spells out the OS word instead of asking the platform for it, so a change of that word, which
  // would change existing ids, fails here.
  std::string suffix = "linux" + platform::ArchName();
  auto sha = [](const std::string& text) {
    return crypto::HexEncode(crypto::HashBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  };
  platform::HardwareAddress eth = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
  platform::HardwareAddress wlan = {0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb7};
  EXPECT_EQ(ComputeMachineId(std::nullopt), "");
  EXPECT_EQ(ComputeMachineId(std::vector<platform::HardwareAddress>{}), "");
  std::string id = ComputeMachineId(std::vector{eth, wlan});
  // `eth` was passed first, but the expected text starts with 00:1b because the addresses are
  // sorted. They are joined without a separator, so "b7" runs straight into "02".
  EXPECT_EQ(id, sha("00:1b:44:11:3a:b702:42:ac:11:00:02" + suffix));
  // SHA-256 yields 32 bytes, and each takes two hexadecimal digits.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(ComputeMachineId(std::vector{wlan, eth}), id);
  // Duplicates count.
  EXPECT_EQ(ComputeMachineId(std::vector{eth, eth}),
            sha("02:42:ac:11:00:0202:42:ac:11:00:02" + suffix));
}

}  // namespace
}  // namespace zandrel::analytics
