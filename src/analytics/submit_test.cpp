// Submission of reports to the simulator's collector over real TLS.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "analytics/analytics.hpp"
#include "analytics/collector_test_fixture.hpp"
#include "config/registry.hpp"
#include "osn/client.hpp"
#include "sim/server.hpp"
#include "utils/background.hpp"

namespace zandrel::analytics {
namespace {

using namespace std::chrono_literals;

using testing::AwaitLiveTasks;
using testing::RecordingCollector;

// Gives each test its own simulator and points the collector at it through two process-wide
// settings: the certificate variable and the collector host key. Both are undone afterwards, so
// tests must not run in parallel within one process.
class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.Start();
    // The simulator's certificate is signed by its own CA, which the system store does not hold;
    // without this variable the handshake fails.
    setenv("SSL_CERT_FILE", sim_.CaFile().c_str(), 1);
    config::Set(kCollectorHostKey, "127.0.0.1:" + std::to_string(sim_.Port()));
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    config::Default().Reset();
  }

  // Talks to the simulator's control endpoint: GET reads, POST sets the behaviour, and any other
  // method sends a DELETE. The client is given the CA file directly, so it still works in a test
  // that has unset SSL_CERT_FILE. A failed request or an empty answer yields null.
  json::Json Control(const std::string& method, const std::string& body = "") {
    httplib::SSLClient client("127.0.0.1", sim_.Port());
    client.set_ca_cert_path(sim_.CaFile().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Result res = method == "GET" ? client.Get("/__sim/collector")
                          : method == "POST"
                              ? client.Post("/__sim/collector", body, "application/json")
                              : client.Delete("/__sim/collector");
    EXPECT_TRUE(res) << "control request failed";
    if (!res || res->body.empty()) return nullptr;
    return json::Parse(res->body);
  }
  json::Json Batches() { return Control("GET")["batches"]; }

  static HexatronReport Sample() {
    HexatronReport r;
    r.cli.os_platform = "linux";
    r.operation = {"instance.get", "SUCCESS", "", "", 0.25};
    // The name holds characters that some JSON encoders escape, so the round trip shows that they
    // arrive intact.
    r.add_on = {"acme", "backup <beta> & co", "1.0.0"};
    return r;
  }

  sim::Server sim_;
};

TEST_F(SubmitTest, PostsTheCompactRecordWithoutHeadersOfItsOwn) {
  HexatronCollector collector("machine-1");
  auto report = Sample();
  // These are the three statuses Submit accepts; the same report is sent once under each, which
  // gives the three batches counted below.
  for (int status : {200, 201, 202}) {
    Control("POST", json::Json{{"status", status}}.dump());
    EXPECT_NO_THROW(collector.Submit(report)) << status;
  }
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 3u);
  for (const auto& b : batches) {
    EXPECT_EQ(b["collector"], "zandrel.v0");
    EXPECT_EQ(b["instance"], "machine-1");
    EXPECT_EQ(b["content_type"], "");
    // Compares the raw text, not parsed values, so extra blanks or reordered fields would fail
    // here.
    EXPECT_EQ(b["body"], json::Marshal(report));
  }
  EXPECT_EQ(batches[0]["record"]["add_on"]["name"], "backup <beta> & co");
}

TEST_F(SubmitTest, AnEmptyMachineIdLeavesAnEmptyPathSegment) {
  HexatronCollector collector("");
  collector.Submit(Sample());
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["instance"], "");
}

// Configuring a collector costs nothing; the machine id is computed once, for the first report.
TEST_F(SubmitTest, TheInstanceIdIsComputedWhenTheFirstReportIsSent) {
  // Atomic because the id function can run on a submission worker while the test thread reads the
  // count.
  std::atomic<int> computed = 0;
  auto collector = std::make_shared<HexatronCollector>(std::function<std::string()>([&] {
    ++computed;
    return std::string("lazy-id");
  }));
  auto finish = collector->Report("instance.get", std::nullopt, nullptr);
  EXPECT_EQ(computed, 0);
  finish(nullptr);
  // Lets the first submission finish before the second starts, so the order is fixed: the worker
  // computes the id and the direct call must reuse it. Two batches with a count of 1 prove the
  // reuse.
  EXPECT_TRUE(AwaitLiveTasks(1));
  collector->Submit(Sample());
  EXPECT_EQ(computed, 1);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  for (const auto& b : batches) EXPECT_EQ(b["instance"], "lazy-id");
}

// The 204 case shows that not every 2xx status is a success, and that an empty answer gives an
// empty message. The 302 case shows that a redirect is treated as a failure instead of being
// followed.
TEST_F(SubmitTest, OtherStatusesFailWithTheAnswerText) {
  HexatronCollector collector("machine-1");
  struct Case {
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{500, "collector failure"},
                                         {404, "{\"error\":\"no such collector\"}"},
                                         {204, ""},
                                         {302, "moved"}}) {
    Control("POST", json::Json{{"status", c.status}, {"body", c.body}}.dump());
    try {
      collector.Submit(Sample());
      ADD_FAILURE() << c.status << " was taken for success";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.body) << c.status;
    }
  }
}

// Covers two failures before any HTTP answer exists: a certificate that cannot be verified, and a
// refused connection. Both must arrive as the model's error type.
TEST_F(SubmitTest, TransportFailuresAreWrapped) {
  HexatronCollector collector("machine-1");
  // The simulator's CA is not in the system store.
  unsetenv("SSL_CERT_FILE");
  try {
    collector.Submit(Sample());
    ADD_FAILURE() << "an untrusted collector was accepted";
  } catch (const errors::ZandrelError& e) {
    EXPECT_NE(std::string(e.what()).find("Post \"https://127.0.0.1:"), std::string::npos)
        << e.what();
  }
  // Verification fails during the handshake, before the request is sent, so the simulator must
  // have recorded nothing.
  EXPECT_EQ(Batches().size(), 0u);

  // Nothing listens on port 1.
  config::Set(kCollectorHostKey, "127.0.0.1:1");
  EXPECT_THROW(collector.Submit(Sample()), errors::ZandrelError);
}

TEST_F(SubmitTest, ACollectorThatNeverAnswersTimesOutOnTheClock) {
  // 15 s of the clock last 150 ms.
  utils::ScopedClock scoped(std::make_shared<utils::ScaledClock>(0.01));
  Control("POST", R"({"never_answer": true})");
  HexatronCollector collector("machine-1");
  // Real time is measured on the steady clock, which the scaled clock does not affect. The lower
  // bound leaves 10 ms below the expected 150 ms for rounding; the upper bound would catch a
  // time-out that ran in real seconds.
  auto start = std::chrono::steady_clock::now();
  try {
    collector.Submit(Sample());
    ADD_FAILURE() << "Submit returned";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within 15 seconds"), std::string::npos)
        << e.what();
  }
  auto real = std::chrono::steady_clock::now() - start;
  EXPECT_GE(real, 140ms);
  EXPECT_LT(real, 3s);
}

// The exit of the program waits at most 5 seconds for background work; a submission to a
// collector that never answers (15 s time-out) must not hold it longer.
TEST_F(SubmitTest, TheExitWaitDoesNotWaitForASilentCollector) {
  // At this scale the 5 second exit wait lasts 100 ms and the 15 second submission time-out 300
  // ms, so about 200 ms lie between them for the checks that follow.
  utils::ScopedClock scoped(std::make_shared<utils::ScaledClock>(0.02));
  Control("POST", R"({"never_answer": true})");
  auto collector = std::make_shared<HexatronCollector>("machine-1");
  collector->Report("bootstrap", std::nullopt, nullptr)(nullptr);
  // A count of 1 is the level at which these tests consider all submission workers ended, so 2
  // means that one submission is in flight.
  EXPECT_EQ(utils::LiveTasks(), 2);
  auto start = std::chrono::steady_clock::now();
  utils::WaitForBackgroundTasks(1, 5);
  auto waited = std::chrono::steady_clock::now() - start;
  // 5 seconds of the clock, and the submission is still waiting for its answer.
  EXPECT_GE(waited, 95ms);
  // Proves that the wait ended by its own limit and not because the submission had finished.
  EXPECT_EQ(utils::LiveTasks(), 2);
  // It gives up by itself after its own 15 seconds.
  EXPECT_TRUE(AwaitLiveTasks(1));
}

// Two separate failures meet here: the operation fails, which belongs in the record, and the
// collector answers 500, which must stay invisible to the user.
TEST_F(SubmitTest, AFailedSubmissionIsNeitherRaisedNorReported) {
  Control("POST", R"({"status": 500, "body": "collector failure"})");
  auto collector = std::make_shared<HexatronCollector>("machine-1");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto finish =
      collector->Report("instance.create", TargetInfo{"inst", "instance", "", ""}, nullptr);
  // The error passed in is the operation's result and gives the record its ERROR status; the
  // collector's 500 plays no part in that.
  EXPECT_NO_THROW(finish(errors::New("create failed").node()));
  // The submission runs in the background and ends by itself.
  EXPECT_TRUE(AwaitLiveTasks(1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The simulator records a batch even when it answers with a failure, so the content can still be
  // checked.
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["record"]["operation"]["status"], "ERROR");
  EXPECT_EQ(batches[0]["record"]["target"]["name"], "inst");
}

// The facts of a real client, read when the operation ends.
TEST_F(SubmitTest, ReportsCarryTheFactsOfAServerClient) {
  {
    // The simulator is already serving on this state, so changes are made under its mutex.
    std::lock_guard<std::mutex> lock(sim_.state().mutex());
    sim_.state().AddUser("admin", "System", "secret");
    sim_.state().AddUser("service-account-solutions-system-user", "System", "secret");
  }
  auto connect = [&](const std::string& user) {
    osn::ClientConfig config;
    config.host = "127.0.0.1";
    config.port = sim_.Port();
    config.username = user;
    config.password = "secret";
    config.certificate_file = sim_.CaFile();
    return osn::Client::New(config);
  };
  auto recorder = std::make_shared<RecordingCollector>();
  SetCollector(recorder);
  auto admin = connect("admin");
  Report("instance.get", std::nullopt, admin.get())(nullptr);
  // The temporary client lives until the end of the full expression, so it still exists when the
  // trailing call reads its facts.
  Report("trust", std::nullopt, connect("service-account-solutions-system-user").get())(nullptr);
  // A server that sends no usage-data id gets no report.
  {
    std::lock_guard<std::mutex> lock(sim_.state().mutex());
    sim_.state().settings.novp_enabled = false;
  }
  // Connects anew after the setting changed, so this client cannot carry an id obtained earlier.
  Report("bootstrap", std::nullopt, connect("admin").get())(nullptr);
  // Removes the recorder before the assertions, so a failed ASSERT that leaves the test early
  // cannot pass it on to the next one.
  SetCollector(nullptr);

  auto reports = recorder->Submitted();
  // Three operations were finished but two reports are expected, since the last client had no id.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(json::Marshal(reports[0].osn),
            R"({"version":"10.6.0.23456789","api_version":")" + admin->ApiVersion() +
                R"(","service_account":false,"osn_instance":"sim-novp-0001"})");
  EXPECT_EQ(reports[0].osn.api_version, "38.1");
  EXPECT_TRUE(reports[1].osn.service_account);
  EXPECT_EQ(reports[1].operation.name, "trust");
}

}  // namespace
}  // namespace zandrel::analytics
