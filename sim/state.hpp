// The simulator's shared state: everything the server knows, in memory, under one mutex.
//
// The core keeps organizations, users, sessions and tokens, tasks, transfers, query records,
// settings, the fault list and the request journal. Other areas keep their own data in an
// area record of their own type (Area<T>()), so adding an area does not touch this header.
// Every access, core or area, happens with the mutex held (the dispatcher holds it while a
// handler runs).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <typeindex>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace zandrel::sim {

using Json = nlohmann::ordered_json;

struct Organization {
  std::string id;  // UUID
  std::string name;
  Json ToJson() const;  // {"id": "urn:tarvex:org:<uuid>", "name"}
  std::string Urn() const { return "urn:tarvex:org:" + id; }
};

struct User {
  std::string id;  // UUID
  std::string name;
  std::string org;  // organization name
  std::string password;
  std::vector<std::string> roles;  // role names
  std::string Urn() const { return "urn:tarvex:user:" + id; }
};

struct Session {
  std::string id;    // UUID
  std::string user;  // user name
  std::string org;   // organization name
  std::string access_token;
  std::string refresh_token;  // the refresh token it was made from, if any
};

// A refresh token handed out through the control API.
struct RefreshToken {
  std::string user;
  std::string org;
};

// A server task. Each read moves it one step along its script; the last step stays.
struct TaskStep {
  std::string status;  // queued, preRunning, running, success, error, aborted
  int progress = 0;
  std::string error;  // error message for error/aborted
};

struct Task {
  std::string id;  // UUID
  std::string operation;
  std::string operation_name;
  std::string owner_id;
  std::string org;  // organization name, for tenant-context checks by areas
  std::vector<TaskStep> script;
  size_t position = 0;  // step shown now
  bool cancel_requested = false;
  Json result = nullptr;  // {"resultContent", "resultReference"} or null
  const TaskStep& Current() const { return script[position]; }
};

// A chunked upload target. Chunks must arrive in order and contiguous.
struct Transfer {
  std::string id;
  std::string file_name;
  int64_t size = -1;  // -1: not announced; then the Content-Range total sets it
  int64_t received = 0;
  std::vector<std::string> ranges;  // Content-Range values of the accepted chunks
  // The accepted chunks by start: their end and the SHA-256 of their bytes, so that a chunk sent
  // again can be told from one with other bytes.
  std::map<int64_t, std::pair<int64_t, std::string>> chunks;
  int duplicates = 0;  // chunks repeated after they had been accepted
  bool complete = false;
  std::string sha256;                          // hex digest of all bytes (set when complete)
  std::shared_ptr<EVP_MD_CTX> hasher;          // running digest of the accepted chunks
  std::function<void(Transfer&)> on_complete;  // set by areas (media, templates, plugins)
  bool keep_bytes = false;  // keep the accepted bytes (small uploads an area reads, descriptors)
  std::string bytes;
};

// A fault rule: for the next `count` requests whose method and path match (after skipping
// `skip` of them), hold the request until the test releases it (`hold`), wait `delay_ms`, then
// drop the connection, answer `status`, or go on.
struct Fault {
  int id = 0;
  std::string method;  // "*" or a method name
  std::string path;    // regular expression over the whole path
  std::regex path_re;
  // A regular expression searched in the request body; empty: any body. A request whose body
  // the simulator does not read first (a streamed upload) never matches a rule that has one.
  std::string request_body;
  std::optional<std::regex> request_body_re;
  int skip = 0;
  int count = 1;
  int status = 0;  // 0: answer normally
  int delay_ms = 0;
  bool hold = false;
  bool drop = false;
  Json body = nullptr;  // answer body for `status`; null: a JSON error
  int hits = 0;
  int held = 0;      // requests waiting for a release now
  int releases = 0;  // a request held before the n-th release goes on after it
  Json ToJson() const;
};

struct JournalEntry {
  int64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;                                // raw query text
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // up to 64 KiB; larger bodies are cut
  int64_t body_size = 0;
  int status = 0;     // -1 while the request is being answered
  std::string route;  // the pattern of the route it matched; "unknown" when none
  std::string fault;  // "status", "drop", "delay" when a fault was applied
  Json ToJson() const;
};

// The member of a typed-query record that names its organization (never answered).
inline constexpr const char* kRecordOrg = "__org";

struct Settings {
  std::vector<std::string> api_versions = {"36.0", "36.1", "37.0", "37.1", "37.2", "38.0", "38.1"};
  std::string product_version = "10.6.0.23456789";
  bool cells_forbidden = false;  // answer the cells list with 403
  int cell_count = 1;
  bool novp_enabled = true;  // send X-QUORIX-TARVEX-NOVP-ID on every answer
  std::string novp_id = "sim-novp-0001";
  int session_idle_timeout_minutes = 30;
  int device_code_expires_in = 600;  // seconds a device authorization stays redeemable
  bool if_match_required = false;    // entity PUT and DELETE without If-Match answer 428
  // Transfer links name this host ("name" or "name:port") instead of the server's own address.
  std::string link_host;
  // Behaviour invocations get an id of their own instead of their task's UUID.
  bool distinct_invocation_ids = false;
  // The members of the session that a password login answers with (servers differ: some give
  // only the id and the user); null: the whole session.
  Json login_answer_members;
  Json ToJson() const;
  void Update(const Json& j);  // only the keys present
};

class State {
 public:
  State();

  std::mutex& mutex() { return mu_; }

  // The server's own address ("https://127.0.0.1:port"), for hrefs and locations.
  std::string base_url;

  Settings settings;
  std::map<std::string, Organization> orgs;          // by lower-case name
  std::map<std::string, User> users;                 // by lower-case "name@org"
  std::map<std::string, Session> sessions;           // by id
  std::map<std::string, std::string> access_tokens;  // token -> session id
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, Task> tasks;          // by UUID
  std::map<std::string, Transfer> transfers;  // by id
  // Legacy query: type -> references; a reference's kRecordOrg member names its organization
  // (absent: System) and is not answered.
  std::map<std::string, std::vector<Json>> query_records;
  std::vector<Fault> faults;
  // The rule `id`, or null once it is removed.
  Fault* FindFault(int id);
  // Held requests wait on it (with mutex()); a release, a removal of the rules and the server's
  // stop wake them.
  std::condition_variable fault_cv;
  bool stopping = false;
  std::vector<JournalEntry> journal;
  int64_t next_seq = 1;
  int next_fault_id = 1;

  // Lookups (mutex held).
  Organization& EnsureOrg(const std::string& name);
  Organization* FindOrg(const std::string& name);
  User* FindUser(const std::string& name, const std::string& org);
  User& AddUser(const std::string& name, const std::string& org, const std::string& password,
                std::vector<std::string> roles = {"System Administrator"});
  Session* SessionByToken(const std::string& access_token);
  // A new session with a fresh access token (JSON-web-token shaped).
  Session& NewSession(const std::string& user, const std::string& org,
                      const std::string& refresh_token = "");
  void EndSession(const std::string& session_id);
  // Drops every access token (or one), as when sessions expire; sessions stay listed.
  void ExpireTokens(const std::string& only_token = "");
  std::string NewRefreshToken(const std::string& user, const std::string& org);
  // A JSON-web-token shaped access token for a new session of the user (as a user would paste).
  std::string NewJwtSession(const std::string& user, const std::string& org);

  Task& NewTask(std::string operation, std::vector<TaskStep> script = {{"success", 100, ""}},
                std::string operation_name = "", std::string owner_id = "", std::string org = "");
  Json TaskJson(const Task& task) const;
  std::string TaskHref(const std::string& uuid) const { return base_url + "/api/task/" + uuid; }

  Transfer& NewTransfer(std::string file_name, int64_t size);
  std::string TransferUrl(const Transfer& t) const {
    return LinkBase() + "/transfer/" + t.id + "/" + t.file_name;
  }
  // The origin transfer links name: the server's own, or the link_host setting's.
  std::string LinkBase() const {
    if (settings.link_host.empty()) return base_url;
    if (settings.link_host.find(':') != std::string::npos) return "https://" + settings.link_host;
    return "https://" + settings.link_host + base_url.substr(base_url.rfind(':'));
  }

  Json SessionJson(const Session& s);
  // The stable URN of a role name in an organization (made on first use).
  std::string RoleUrn(const std::string& role, const std::string& org = "System");
  // Makes `role` in `org` stand for `urn` from now on (roles created or renamed by areas).
  void BindRoleUrn(const std::string& role, const std::string& org, const std::string& urn);

  // Area data of type T, made on first use (mutex held).
  template <typename T>
  T& Area() {
    auto& slot = areas_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> areas_;
  std::map<std::string, std::string> role_ids_;  // by "<lower-case org>/<role>"
};

// A random version-4 UUID.
std::string NewUuid();
std::string Lower(std::string s);
std::string Base64Url(const std::string& bytes);

}  // namespace zandrel::sim
