// Test helper: the Ostrane simulator for tests, in-process (sim::Server) or as the ostrane-sim
// program in a child process, with a client for its control API (/__sim/, see sim/README.md).
//
//   support::InProcessSim sim;                      // serving at once on 127.0.0.1
//   sim.Control().AddUser("admin", "secret");
//   sim.Control().AddFault({{"method", "GET"}, {"path", "/api/versions"}, {"status", 503}});
//   ... connect to 127.0.0.1:sim.Port() trusting sim.CaFile() ...
//   auto journal = sim.Control().Journal();         // what the server received
//
// A simulator fails the running test when it goes (and at each CheckJournal) if its journal
// shows a request on no route or a 5xx answer that no fault rule injected.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/server.hpp"

namespace zandrel::tests::support {

using SimJson = nlohmann::ordered_json;

// A client of the control API over TLS, trusting the simulator's CA.
class SimControl {
 public:
  SimControl(int port, std::string ca_file);
  ~SimControl();
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  // Raw calls; a status of 300 or more throws std::runtime_error with the answer.
  SimJson Get(const std::string& path);
  SimJson Post(const std::string& path, const SimJson& body);
  void Delete(const std::string& path);

  SimJson State();
  SimJson Settings(const SimJson& changes);
  void AddUser(const std::string& name, const std::string& password,
               const std::string& org = "System");
  std::string NewRefreshToken(const std::string& user, const std::string& org = "System");
  // The access token (a JSON web token) of a new session of the user.
  std::string NewAccessToken(const std::string& user, const std::string& org = "System");
  // Access tokens stop working (all, or one).
  void ExpireTokens(const std::string& token = "");
  // {"method", "path" (regex), "request_body" (regex), "skip", "count", "hold", "status",
  // "delay_ms", "drop", "body"} -> the rule (with its "id").
  SimJson AddFault(const SimJson& fault);
  // Removing the rules lets the requests they hold go on.
  void ClearFaults();
  // A rule with "hold": true keeps each request it takes waiting (in the journal, answer not
  // sent) until ReleaseFault; the request then goes on as the rule says (its "status", "drop",
  // or served normally). A test places a fault on an event this way, never on time:
  //
  //   int id = sim.Control().AddFault({{"method", "PUT"}, {"path", "/.*/entities/.*"},
  //                                    {"hold", true}, {"status", 503}})["id"];
  //   auto run = StartZandrel(...);                    // runs in the background
  //   ASSERT_TRUE(sim.Control().AwaitHeld(id));        // the write has reached the server
  //   run.Kill();                                      // ... or act, then:
  //   sim.Control().ReleaseFault(id);                  // the held write is answered 503
  //
  // Releases the requests rule `id` holds now; answers the rule as it was before.
  SimJson ReleaseFault(int id);
  // Waits (up to `limit`, real time) until rule `id` holds at least `count` requests; false when
  // it does not by then.
  bool AwaitHeld(int id, int count = 1,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  // Entries after `since`, optionally only those whose path matches `path_regex` and whose
  // method is `method`.
  SimJson Journal(int64_t since = 0, const std::string& path_regex = "",
                  const std::string& method = "");
  void ClearJournal();
  // {"operation", "operationName", "owner", "org", "script": [...]} -> the task record.
  SimJson NewTask(const SimJson& task);
  SimJson Task(const std::string& uuid);
  // A transfer URL for `size` bytes -> {"id", "url", ...}.
  SimJson NewTransfer(const std::string& file_name, int64_t size);
  SimJson Transfer(const std::string& id);
  // `count` generated references answered by the typed query of `type`, of organization `org`.
  void SeedQuery(const std::string& type, int count, const std::string& org = "System");
  // The UUID of an organization the simulator knows.
  std::string OrgUuid(const std::string& name);

  // The server API as a client sees it (not the control API).
  // The status of a password login as user@org: 200 when it logs in.
  int PasswordLogin(const std::string& user, const std::string& org, const std::string& password);
  // The status of a refresh-token login at the provider's token endpoint: 200 when it logs in.
  int RefreshLogin(const std::string& refresh_token);
  // GET of `path` with a bearer token, in the tenant context of `org_id` when not empty; a
  // status of 300 or more throws std::runtime_error.
  SimJson ApiGet(const std::string& path, const std::string& token, const std::string& org_id = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a journal shows that no test may leave behind: a request on no route of the simulator
// (the client called something the server does not have), or a 5xx answer that no fault rule
// injected (the simulator failed). One text per such entry.
std::vector<std::string> JournalProblems(const SimJson& journal);

// Where a running simulator is.
class SimEndpoint {
 public:
  virtual ~SimEndpoint() = default;
  virtual int Port() const = 0;
  virtual const std::string& CaFile() const = 0;
  virtual SimControl& Control() = 0;
  // "https://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path = "") const;

  // Fails the running test for every journal problem (JournalProblems) seen since the last
  // check. The destructor checks once more, so a test of its own simulator needs no call.
  void CheckJournal();
  // For a test that calls unknown routes or provokes a simulator failure on purpose: never check
  // this simulator's journal, or pass over what it holds so far.
  void AllowJournalProblems() { check_journal_ = false; }
  void SkipJournalCheck();

 protected:
  // The last check; the destructors of the subclasses call it while the simulator still runs.
  void FinalJournalCheck();
  // The journal entries after `since` (through the control API unless overridden).
  virtual SimJson ReadJournal(int64_t since) { return Control().Journal(since); }

 private:
  bool check_journal_ = true;
  int64_t checked_seq_ = 0;
};

// The simulator in this process.
class InProcessSim : public SimEndpoint {
 public:
  explicit InProcessSim(sim::Options options = {});
  ~InProcessSim() override;

  int Port() const override { return server_.Port(); }
  const std::string& CaFile() const override { return server_.CaFile(); }
  const std::string& CaPem() const { return server_.CaPem(); }
  SimControl& Control() override { return *control_; }
  sim::Server& server() { return server_; }

 protected:
  // Read in-process, so that a simulator whose certificate names another host is checked too.
  SimJson ReadJournal(int64_t since) override;

 private:
  sim::Server server_;
  std::unique_ptr<SimControl> control_;
};

// The ostrane-sim program as a child process; it ends when this object goes (or this process
// dies).
class SimProcess : public SimEndpoint {
 public:
  // `binary` empty: the ostrane-sim of this build. `args` are added to the command line.
  explicit SimProcess(std::vector<std::string> args = {}, std::string binary = "");
  ~SimProcess() override;

  int Port() const override { return port_; }
  const std::string& CaFile() const override { return ca_file_; }
  SimControl& Control() override { return *control_; }
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string ca_file_;
  std::unique_ptr<SimControl> control_;
};

// The path of this build's ostrane-sim program.
std::string SimBinary();

}  // namespace zandrel::tests::support
