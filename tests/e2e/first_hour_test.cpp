// What a newcomer meets in the first hour, end to end: the mistakes of the command line and of
// the add-on folder are reported with their cause and the way out, and the sample add-on of the
// demo (samples/addon, signed at test time) keeps its promise of several instances.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;
using support::AddonFixtureOptions;
using support::RunOptions;

// A loopback port that answers every connection as a plain HTTP server answers bytes it cannot
// read: "400 Bad Request", then it closes.
class PlainHttpServer {
 public:
  // The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one;
  // getsockname then reads back which, and port_ keeps it in host byte order. The thread starts
  // last, because Serve needs a listening fd_.
  PlainHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for Serve to leave it, and only then
  // is the socket closed. Closing first would leave the thread polling a descriptor number that
  // may already belong to something else. An idle server stops within about 20 ms; one waiting for
  // a silent client can take up to 2 seconds.
  ~PlainHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Handles one client at a time on the server's own thread. The 20 ms poll keeps the loop from
  // blocking in accept4, so that it looks at stop_ again even when nobody connects.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pollfd in{client, POLLIN, 0};
      char buffer[4096];
      // Waits up to 2 seconds for the client to speak first, as a TLS client does with its hello.
      // The bytes are read but not looked at; leaving them unread could make the close reset the
      // connection and lose the answer.
      if (::poll(&in, 1, 2000) > 0) (void)::recv(client, buffer, sizeof buffer, 0);
      // The Content-Length of 11 is the length of "Bad Request", blank included, and must change
      // with that text. MSG_NOSIGNAL below keeps a client that has already hung up from killing
      // the test process with SIGPIPE.
      const std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
          "Connection: close\r\n\r\nBad Request";
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while Serve reads it on the other.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port where nothing listens.
int ClosedPort() {
  // Binding to port 0 makes the kernel choose a free number. The socket is closed without a listen
  // call, so a connection to that number meets no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The files of a sample folder by relative path, and which of them are executable.
void AddSampleFiles(const fs::path& folder, support::AddonSpec& spec) {
  // Directories are skipped as entries of their own; they survive in the relative paths, which
  // generic_string writes with forward slashes on every platform.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), folder).generic_string();
    spec.files[relative] = support::ReadText(entry.path());
    // The text read above carries no file mode, so the owner's execute bit is recorded separately,
    // under the same relative path.
    if ((entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
      spec.executables.insert(relative);
    }
  }
}

// The sample add-on of the demo, version 1.0.0, signed at test time, with the landing zone the
// demo seeds.
AddonFixtureOptions SampleAddon() {
  AddonFixtureOptions options;
  options.addon.vendor = "acme";
  options.addon.name = "backup";
  options.addon.version = "1.0.0";
  AddSampleFiles(fs::path(ZANDREL_SAMPLES_DIR) / "addon", options.addon);
  return options;
}

// Lays samples/addon-1.1.0 over the add-on folder: version 1.1.0 of the sample.
void UpgradeSampleTo110(AddonFixture& env) {
  // Files with the same relative path are overwritten and new ones are added. Nothing is deleted,
  // so whatever the overlay does not contain stays as version 1.0.0 had it.
  const fs::path overlay = fs::path(ZANDREL_SAMPLES_DIR) / "addon-1.1.0";
  for (const auto& entry : fs::recursive_directory_iterator(overlay)) {
    if (!entry.is_regular_file()) continue;
    env.addon().WriteFile(fs::relative(entry.path(), overlay), support::ReadText(entry.path()));
  }
}

class FirstHourTest : public ::testing::Test {
 protected:
  // The landing zone and the vendor's trust are set up before a test body runs its first command.
  // GoogleTest builds a new fixture object for each test, so instances made in one test are not
  // seen by the other.
  FirstHourTest() : env_(ZANDREL_BIN, SampleAddon()) {
    env_.control().Post("/__sim/landing-zone", SimJson::object());
    env_.TrustVendor();
  }

  // An instance command with the key and a valid administrator password.
  static std::vector<std::string> Instance(const std::string& verb, const std::string& name,
                                           const std::string& password = "Backup1secret") {
    std::vector<std::string> args = {verb, "instance", "--name", name, "--encryption-key", kKey};
    // The password goes to create alone; for upgrade and delete the parameter has no effect. The
    // default contains a digit because the sample's pre-create check refuses a password without
    // one, which one case below provokes on purpose.
    if (verb == "create") args.insert(args.end(), {"--input-admin-password", password});
    return args;
  }
  ProcessResult Zandrel(const std::vector<std::string>& args, bool connection = true) {
    // Passing false for connection suits commands that bring their own host and login flags, or
    // that are meant to run without any.
    RunOptions options = support::ScaledRunOnOneLine();
    options.connection = connection;
    return env_.Run(args, options);
  }
  // What the server holds of the sample's named objects.
  std::vector<std::string> AcmeObjects() {
    // Collects the names from two kinds of objects, rights bundles first and then roles. Callers
    // therefore compare without regard to order. The rfind call with position 0 tests only the
    // beginning of the name.
    std::vector<std::string> names;
    SimJson state = env_.control().State();
    for (const char* kind : {"rightsBundles", "roles"}) {
      for (const auto& o : state[kind]) {
        std::string name = o["name"];
        if (name.rfind("Acme", 0) == 0) names.push_back(name);
      }
    }
    return names;
  }
  // "" when there is no such instance.
  std::string InstanceStatus(const std::string& name) {
    SimJson record = env_.records().Instance(name);
    return record.is_null() ? "" : record["status"].get<std::string>();
  }

  AddonFixture env_;
};

// The cases share one environment and run in the order listed, each building on what earlier ones
// left. For example, ca.pem is written for the digest case and removed by the next one; if it
// stayed, the later create of "prod" would meet the digest error instead of the password check.
TEST_F(FirstHourTest, MistakesAreReportedWithTheirCauseAndTheWayOut) {
  PlainHttpServer plain_http;
  // Taken while plain_http already holds its port, so the two numbers differ.
  const int closed = ClosedPort();
  auto server = [](const std::string& host, int port) {
    return std::vector<std::string>{
        "get",        "instances", "--host",     host,     "--port",  std::to_string(port),
        "--username", "admin",     "--password", "secret", "--accept"};
  };
  // The fragment common to both way-out lines, used below to count them and to show that they are
  // absent elsewhere.
  const std::string left_failed = "is left FAILED";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> args;
    bool connection;
    std::vector<std::string> expected;  // in the output, in any order
    bool way_out;                       // the line naming the way out follows the failure
  };
  // The whole table is built before the first case runs, so the expected texts can use only what
  // is known by now, such as the two ports and the folder path. Changes to the folder or the
  // server belong in the before functions, which run at their case's turn.
  const std::vector<Case> cases = {
      {"misspelt command without flags",
       nullptr,
       {"craete"},
       false,
       {"Unknown command \"craete\" for \"zandrel\"; did you mean \"create\"?"},
       false},
      {"misspelt command with flags",
       nullptr,
       {"craete", "instance", "--name", "x"},
       true,
       {"Unknown command \"craete\" for \"zandrel\"; did you mean \"create\"?"},
       false},
      {"misspelt sub-command with flags",
       nullptr,
       {"get", "instanse"},
       true,
       {"Unknown command \"instanse\" for \"zandrel get\"; did you mean \"instances\"?"},
       false},
      {"file the signed digest list does not list",
       [&] { support::WriteText(env_.addon().path() / "ca.pem", "-----BEGIN CERTIFICATE-----\n"); },
       Instance("create", "prod"),
       true,
       {"Vendor certificate validation failed for file " +
        (env_.addon().path() / "ca.pem").string() +
        ": not listed in manifest.mf, the signed digest list of the package: remove the file "
        "from the add-on folder, or sign the package again with it"},
       false},
      {"refused connection",
       [&] { fs::remove(env_.addon().path() / "ca.pem"); },
       server("127.0.0.1", closed),
       false,
       {"Ostrane endpoint is not reachable: 127.0.0.1:" + std::to_string(closed) +
        ": connection refused (nothing listens on that port)"},
       false},
      {"unknown host",
       nullptr,
       server("nosuch.invalid", 443),
       false,
       {"Ostrane endpoint is not reachable: nosuch.invalid:443: unknown host: the name "
        "\"nosuch.invalid\" does not resolve"},
       false},
      {"plain HTTP port",
       nullptr,
       server("127.0.0.1", plain_http.port()),
       false,
       {"Ostrane endpoint is not reachable: 127.0.0.1:" + std::to_string(plain_http.port()) +
        ": the port does not speak TLS"},
       false},
      {"create refused by the add-on's pre-create check",
       nullptr,
       Instance("create", "prod", "no-digit-in-this-password"),
       true,
       {"the administrator password needs at least one digit",
        "Instance 'prod' is left FAILED: \"zandrel retry instance --name prod\" resumes the "
        "failed create where it stopped, or \"zandrel delete instance --name prod\" removes "
        "what it made (each with this run's connection flags and --encryption-key)"},
       true},
      {"upgrade failing at a server fault",
       [&] {
         // The instance must exist in version 1.0.0 before the overlay turns the folder into
         // 1.1.0, otherwise there would be nothing to upgrade.
         ProcessResult created = Zandrel(Instance("create", "stage"));
         ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
         UpgradeSampleTo110(env_);
         // Added after the create, so that the create cannot use it up. With a count of 1 it hits
         // a single POST of a global role: the upgrade fails there, and the retry at the end of
         // the test finds the fault spent.
         env_.control().AddFault({{"method", "POST"},
                                  {"path", "/cloudapi/1\\.0\\.0/globalRoles"},
                                  {"count", 1},
                                  {"status", 400},
                                  {"body", {{"message", "no new roles today"}}}});
       },
       Instance("upgrade", "stage"),
       true,
       {"no new roles today",
        "Instance 'stage' is left FAILED: \"zandrel retry instance --name stage\" resumes the "
        "failed upgrade where it stopped, or \"zandrel rollback instance --name stage\" undoes "
        "the steps it completed"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    ProcessResult r = Zandrel(c.args, c.connection);
    // The streams are joined because the expected texts may stand on either one. The way-out line
    // is looked for on standard output alone.
    const std::string output = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << output;
    for (const auto& text : c.expected) EXPECT_THAT(output, HasSubstr(text));
    if (c.way_out) {
      // One line, after the failure.
      EXPECT_EQ(r.out.find(left_failed), r.out.rfind(left_failed)) << r.out;
      // The comparison above also holds when the text is missing, since both searches then return
      // npos. This check rules that out, and together they demand exactly one occurrence.
      EXPECT_NE(r.out.find(left_failed), std::string::npos) << output;
    } else {
      // These mistakes stop the command before any instance is left behind, so advice on a failed
      // instance would mislead.
      EXPECT_THAT(output, Not(HasSubstr(left_failed)));
    }
  }
  // The server's records must agree with what the output claimed about both instances.
  EXPECT_EQ(InstanceStatus("prod"), "FAILED");
  EXPECT_EQ(InstanceStatus("stage"), "FAILED");

  // The ways named lead out: the upgrade resumes, the failed create is removed.
  ProcessResult resumed =
      Zandrel({"retry", "instance", "--name", "stage", "--encryption-key", kKey});
  // The folder still holds version 1.1.0, so the retry can carry the interrupted upgrade through
  // to READY.
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(InstanceStatus("stage"), "READY");
}

// Both instances come from the same package and version, so their server objects can coexist only
// if the names differ. The expected names end in the instance's name for that reason.
TEST_F(FirstHourTest, TwoInstancesOfTheSampleLiveSideBySideAndLeaveOneAfterTheOther) {
  for (const char* name : {"prod", "dev"}) {
    ProcessResult r = Zandrel(Instance("create", name));
    // Fatal, because the checks that follow mean nothing unless both instances exist.
    ASSERT_EQ(r.exit_code, 0) << name << "\n" << r.out << r.err;
  }
  EXPECT_EQ(InstanceStatus("prod"), "READY");
  EXPECT_EQ(InstanceStatus("dev"), "READY");
  EXPECT_THAT(AcmeObjects(), UnorderedElementsAre(
                                 "Acme Backup Operators for prod", "Acme Backup Operators for dev",
                                 "Acme Backup Operator for prod", "Acme Backup Operator for dev"));

  // The first delete must take the two objects of "prod" and leave those of "dev" alone. A delete
  // that matched by add-on rather than by instance would show up here.
  ProcessResult first = Zandrel(Instance("delete", "prod"));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(InstanceStatus("prod"), "");
  EXPECT_EQ(InstanceStatus("dev"), "READY");
  EXPECT_THAT(AcmeObjects(), UnorderedElementsAre("Acme Backup Operators for dev",
                                                  "Acme Backup Operator for dev"));

  ProcessResult second = Zandrel(Instance("delete", "dev"));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(InstanceStatus("dev"), "");
  // With the last instance gone, no named object of the sample may remain.
  EXPECT_THAT(AcmeObjects(), IsEmpty());
}

}  // namespace
}  // namespace zandrel::tests
