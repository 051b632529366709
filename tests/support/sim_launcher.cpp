#include "tests/support/sim_launcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "json/binding.hpp"
#include "tests/support/real_time.hpp"

namespace zandrel::tests::support {

struct SimControl::Impl {
  explicit Impl(int port, const std::string& ca_file) : http("127.0.0.1", port) {
    http.set_ca_cert_path(ca_file.c_str());
    http.enable_server_certificate_verification(true);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    // A hang guard only: some control calls do real work first (declaring an agent appliance
    // makes a 3072-bit RSA key), which takes half a minute on a loaded machine.
    http.set_read_timeout(120);
  }
  httplib::SSLClient http;
  std::mutex mu;  // one request at a time on the kept-alive connection
  std::chrono::steady_clock::time_point last_use{};

  // The simulator closes a connection idle for 5 s; a request sent on it just then fails with a
  // read error. A connection idle for a while is closed here first, so a fresh one is opened.
  // Called with mu held.
  httplib::SSLClient& Fresh() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_use > std::chrono::seconds(3)) http.stop();
    last_use = now;
    return http;
  }
};

namespace {

SimJson Check(const httplib::Result& r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + httplib::to_string(r.error()));
  if (r->status >= 300) {
    throw std::runtime_error(what + ": " + std::to_string(r->status) + " " + r->body);
  }
  if (r->body.empty()) return nullptr;
  // The tool's reader builds the same value in N log N: a state holding an instance with
  // thousands of properties would take seconds with the standard reader.
  return json::Parse(r->body);
}

}  // namespace

SimControl::SimControl(int port, std::string ca_file)
    : impl_(std::make_unique<Impl>(port, ca_file)) {}
SimControl::~SimControl() = default;

SimJson SimControl::Get(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Check(impl_->Fresh().Get(path.c_str()), "GET " + path);
}

SimJson SimControl::Post(const std::string& path, const SimJson& body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Check(impl_->Fresh().Post(path.c_str(), body.dump(), "application/json"), "POST " + path);
}

void SimControl::Delete(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Check(impl_->Fresh().Delete(path.c_str()), "DELETE " + path);
}

SimJson SimControl::State() { return Get("/__sim/state"); }
SimJson SimControl::Settings(const SimJson& changes) { return Post("/__sim/settings", changes); }

void SimControl::AddUser(const std::string& name, const std::string& password,
                         const std::string& org) {
  Post("/__sim/users", {{"name", name}, {"password", password}, {"org", org}});
}

std::string SimControl::NewRefreshToken(const std::string& user, const std::string& org) {
  return Post("/__sim/tokens", {{"kind", "refresh"}, {"user", user}, {"org", org}})["token"];
}

std::string SimControl::NewAccessToken(const std::string& user, const std::string& org) {
  return Post("/__sim/tokens", {{"kind", "access"}, {"user", user}, {"org", org}})["token"];
}

void SimControl::ExpireTokens(const std::string& token) {
  SimJson body = SimJson::object();
  if (!token.empty()) body["token"] = token;
  Post("/__sim/sessions/expire", body);
}

SimJson SimControl::AddFault(const SimJson& fault) { return Post("/__sim/faults", fault); }
void SimControl::ClearFaults() { Delete("/__sim/faults"); }

SimJson SimControl::ReleaseFault(int id) {
  return Post("/__sim/faults/" + std::to_string(id) + "/release", SimJson::object());
}

bool SimControl::AwaitHeld(int id, int count, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll(5);
  return AwaitTrue(
      [&] {
        for (const auto& f : Get("/__sim/faults")) {
          if (f.value("id", 0) == id && f.value("held", 0) >= count) return true;
        }
        return false;
      },
      static_cast<int>(limit / kPoll) + 1, kPoll);
}

SimJson SimControl::Journal(int64_t since, const std::string& path_regex,
                            const std::string& method) {
  httplib::Params params{{"since", std::to_string(since)}};
  if (!path_regex.empty()) params.emplace("path", path_regex);
  if (!method.empty()) params.emplace("method", method);
  std::string path = httplib::append_query_params("/__sim/journal", params);
  return Get(path);
}

void SimControl::ClearJournal() { Delete("/__sim/journal"); }
SimJson SimControl::NewTask(const SimJson& task) { return Post("/__sim/tasks", task); }
SimJson SimControl::Task(const std::string& uuid) { return Get("/__sim/tasks/" + uuid); }

SimJson SimControl::NewTransfer(const std::string& file_name, int64_t size) {
  return Post("/__sim/transfers", {{"file_name", file_name}, {"size", size}});
}

SimJson SimControl::Transfer(const std::string& id) { return Get("/__sim/transfers/" + id); }

void SimControl::SeedQuery(const std::string& type, int count, const std::string& org) {
  Post("/__sim/query/" + type, {{"count", count}, {"org", org}});
}

std::string SimControl::OrgUuid(const std::string& name) {
  SimJson state = State();
  for (const auto& org : state["orgs"]) {
    if (org.value("name", "") == name) {
      std::string urn = org["id"];
      return urn.substr(urn.size() - 36);
    }
  }
  throw std::runtime_error("the simulator has no organization " + name);
}

namespace {
constexpr const char* kApiAccept = "application/json;version=38.0";
}  // namespace

int SimControl::PasswordLogin(const std::string& user, const std::string& org,
                              const std::string& password) {
  std::string path =
      org == "System" ? "/cloudapi/1.0.0/sessions/provider" : "/cloudapi/1.0.0/sessions";
  httplib::Headers headers{{"Accept", kApiAccept},
                           httplib::make_basic_authentication_header(user + "@" + org, password)};
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto r = impl_->Fresh().Post(path, headers, "", "application/json");
  if (!r) throw std::runtime_error("POST " + path + ": " + httplib::to_string(r.error()));
  return r->status;
}

int SimControl::RefreshLogin(const std::string& refresh_token) {
  httplib::Headers headers{{"Accept", "application/json"}};
  httplib::Params form{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto r = impl_->Fresh().Post("/oauth/provider/token", headers, form);
  if (!r) throw std::runtime_error("POST /oauth/provider/token: " + httplib::to_string(r.error()));
  return r->status;
}

SimJson SimControl::ApiGet(const std::string& path, const std::string& token,
                           const std::string& org_id) {
  httplib::Headers headers{{"Accept", kApiAccept}, {"Authorization", "Bearer " + token}};
  if (!org_id.empty()) headers.emplace("X-QUORIX-TARVEX-TENANT-CONTEXT", org_id);
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Check(impl_->Fresh().Get(path, headers), "GET " + path);
}

std::string SimEndpoint::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(Port()) + path;
}

std::vector<std::string> JournalProblems(const SimJson& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal) {
    std::string what = e.value("method", "") + " " + e.value("path", "");
    int status = e.value("status", 0);
    // A fault rule answers before any route is looked at.
    if (e.value("route", "") == "unknown" && !e.value("faulted", false)) {
      out.push_back(what + ": no such route in the simulator (" + std::to_string(status) + ")");
    } else if (status >= 500 && !e.value("faulted", false)) {
      out.push_back(what + ": the simulator answered " + std::to_string(status) +
                    " without a fault rule: " + e.value("body", std::string()));
    }
  }
  return out;
}

void SimEndpoint::CheckJournal() {
  if (!check_journal_) return;
  SimJson journal = ReadJournal(checked_seq_);
  for (const auto& e : journal) checked_seq_ = std::max(checked_seq_, e.value("seq", int64_t{0}));
  for (const auto& problem : JournalProblems(journal)) ADD_FAILURE() << problem;
}

void SimEndpoint::SkipJournalCheck() {
  for (const auto& e : ReadJournal(checked_seq_)) {
    checked_seq_ = std::max(checked_seq_, e.value("seq", int64_t{0}));
  }
}

void SimEndpoint::FinalJournalCheck() {
  try {
    CheckJournal();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot read the simulator's journal: " << e.what();
  }
}

InProcessSim::InProcessSim(sim::Options options) : server_(std::move(options)) {
  server_.Start();
  control_ = std::make_unique<SimControl>(server_.Port(), server_.CaFile());
}

SimJson InProcessSim::ReadJournal(int64_t since) {
  sim::State& st = server_.state();
  std::lock_guard<std::mutex> lock(st.mutex());
  SimJson out = SimJson::array();
  for (const auto& e : st.journal) {
    if (e.seq > since) out.push_back(e.ToJson());
  }
  return out;
}

InProcessSim::~InProcessSim() {
  FinalJournalCheck();
  control_.reset();
  server_.Stop();
}

std::string SimBinary() { return ZANDREL_SIM_BIN; }

SimProcess::SimProcess(std::vector<std::string> args, std::string binary) {
  if (binary.empty()) binary = SimBinary();
  std::vector<std::string> argv_text = {binary, "--json", "--exit-on-stdin-close"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("ostrane-sim: cannot make pipes");
  }
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("ostrane-sim: cannot fork");
  if (pid_ == 0) {
    // The simulator goes with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      throw std::runtime_error("ostrane-sim did not report its port");
    }
    char buf[512];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("ostrane-sim ended before reporting its port");
    line.append(buf, static_cast<size_t>(n));
  }
  SimJson info = SimJson::parse(line.substr(0, line.find('\n')));
  port_ = info["port"].get<int>();
  ca_file_ = info["ca_file"].get<std::string>();
  control_ = std::make_unique<SimControl>(port_, ca_file_);
}

SimProcess::~SimProcess() {
  if (control_) FinalJournalCheck();
  control_.reset();
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the simulator ends when its input closes
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      poll(nullptr, 0, 10);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

}  // namespace zandrel::tests::support
