#include "server.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <httplib.h>

#include "certs.hpp"
#include "router.hpp"

namespace zandrel::sim {
namespace {

constexpr size_t kJournalBodyLimit = 64 * 1024;

std::string DefaultCode(int status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 401:
      return "UNAUTHORIZED";
    case 403:
      return "FORBIDDEN";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "METHOD_NOT_ALLOWED";
    case 406:
      return "NOT_ACCEPTABLE";
    case 409:
      return "DUPLICATE_NAME";
    case 412:
      return "PRECONDITION_FAILED";
    case 415:
      return "UNSUPPORTED_MEDIA_TYPE";
    case 416:
      return "RANGE_NOT_SATISFIABLE";
    default:
      return status >= 500 ? "INTERNAL_SERVER_ERROR" : "BAD_REQUEST";
  }
}

void ReplyError(httplib::Response& res, int status, const std::string& message,
                const std::string& code) {
  Json body = {{"majorErrorCode", status},
               {"minorErrorCode", code.empty() ? DefaultCode(status) : code},
               {"message", message}};
  res.status = status;
  res.set_content(body.dump(), "application/json;charset=UTF-8");
}

bool MethodMatches(const std::string& rule, const std::string& method) {
  return rule.empty() || rule == "*" || Lower(rule) == Lower(method);
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<httplib::SSLServer> http;
  Router router;
  Certificates certs;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Waits `ms` milliseconds, or less when the server stops.
  void Delay(int ms) {
    // stop_mu is separate from the state mutex, so a delayed request does not block others. The
    // predicate is tested before sleeping, so a stop that came first ends the wait at once.
    std::unique_lock<std::mutex> lock(stop_mu);
    stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  // Waits until the rule `id` has been released `release` times, is removed, or the server
  // stops (a release stops counting the requests it lets go at once).
  static void HoldUntilReleased(State& st, int id, int release) {
    std::unique_lock<std::mutex> lock(st.mutex());
    // Waiting gives up the state mutex, so other requests can change the rules meanwhile. The rule
    // is looked up by id at each test because a pointer kept across the wait might no longer be
    // valid.
    st.fault_cv.wait(lock, [&] {
      Fault* f = st.FindFault(id);
      return st.stopping || f == nullptr || f->releases >= release;
    });
  }

  void Dispatch(State& st, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
};

void Server::Impl::Dispatch(State& st, const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader* reader) {
  std::smatch match;
  bool method_mismatch = false;
  const Route* route = router.Find(req.method, req.path, match, method_mismatch);
  bool control = route != nullptr && route->options.control;

  JournalEntry entry;
  entry.route = route != nullptr ? route->method + " " + route->pattern_text : "unknown";
  entry.status = -1;
  entry.method = req.method;
  entry.path = req.path;
  {
    auto q = req.target.find('?');
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
  }
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    entry.headers.emplace(Lower(k), v);
  }

  // The body is read first, except for a route that streams it: a fault rule may choose a
  // request by what it carries.
  std::optional<std::string> body;
  // From here on an unset `body` means that the route streams it and nothing has been read yet;
  // drain relies on that.
  if (route == nullptr || !route->options.stream_body) {
    body.emplace();
    if (reader != nullptr) {
      (*reader)([&](const char* data, size_t n) {
        body->append(data, n);
        return true;
      });
    } else {
      *body = req.body;
    }
    entry.body_size = static_cast<int64_t>(body->size());
    entry.body = body->substr(0, kJournalBodyLimit);
  }

  // Faults apply to every request except the control API.
  std::optional<Fault> fault;
  int held_until = 0;  // the release of a holding rule this request waits for
  std::vector<std::string> api_versions;
  if (!control) {
    std::lock_guard<std::mutex> lock(st.mutex());
    api_versions = st.settings.api_versions;
    entry.seq = st.next_seq++;
    // The first rule that fits takes the request. Only requests that pass the method, path and
    // body tests use up `skip`: with skip 2 and count 1, the first two go by, the third is hit and
    // the fourth finds the rule spent. A skipped request is still tried against later rules.
    for (auto& f : st.faults) {
      if (f.count <= 0 || !MethodMatches(f.method, req.method) ||
          !std::regex_match(req.path, f.path_re)) {
        continue;
      }
      // A streamed body has not been read yet, so a rule with a body pattern passes such a route
      // by. The path must match whole, but the body pattern may match anywhere.
      if (f.request_body_re && (!body || !std::regex_search(*body, *f.request_body_re))) {
        continue;
      }
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      --f.count;
      ++f.hits;
      if (f.hold) {
        ++f.held;
        // With releases at 2, this request waits for 3. Others held before that release wait for
        // the same number, so one release lets them all go.
        held_until = f.releases + 1;
        entry.fault = "hold";
      }
      // A copy, because the rule may change or be removed once the mutex is free.
      fault = f;
      break;
    }
    // The entry takes its place on arrival, so the journal keeps arrival order; the rest of
    // it is filled in once the answer is known. A held request is in the journal while it waits.
    st.journal.push_back(entry);
  }
  // Must stay outside the locked block above: HoldUntilReleased takes the same non-recursive
  // mutex.
  if (fault && fault->hold) HoldUntilReleased(st, fault->id, held_until);

  Call call(st, req, res, reader, match);
  call.set_api_versions(std::move(api_versions));
  // Reads a body nobody handles, keeping its head for the journal.
  auto drain = [&] {
    // A body left unread would stay on a kept-alive connection in front of the next request.
    // `body` stays set even after its text is moved into the Call, so a body read earlier is not
    // read again.
    if (!body && reader != nullptr) {
      (*reader)([&](const char* data, size_t n) {
        if (entry.body.size() < kJournalBodyLimit) {
          entry.body.append(data, std::min(n, kJournalBodyLimit - entry.body.size()));
        }
        entry.body_size += static_cast<int64_t>(n);
        return true;
      });
    }
  };

  bool dropped = false;
  try {
    // One rule can combine effects: after a hold or delay the request may still be dropped, given
    // a status, or go on to its route. entry.fault keeps the last effect applied.
    if (fault && fault->delay_ms > 0) {
      Delay(fault->delay_ms);
      entry.fault = "delay";
    }
    if (fault && fault->drop) {
      entry.fault = "drop";
      dropped = true;
      // The status line and headers go out, then the connection closes before the body: the
      // client sees a broken answer, as when a proxy drops the connection.
      res.status = 200;
      res.set_content_provider(1024, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (fault && fault->status != 0) {
      entry.fault = "status";
      drain();
      if (fault->body.is_null()) {
        ReplyError(res, fault->status, "injected fault", "");
      } else {
        res.status = fault->status;
        res.set_content(
            fault->body.is_string() ? fault->body.get<std::string>() : fault->body.dump(),
            "application/json;charset=UTF-8");
      }
    } else if (route == nullptr) {
      drain();
      if (method_mismatch) {
        ReplyError(res, 405, "method " + req.method + " is not allowed on " + req.path, "");
      } else {
        ReplyError(res, 404, "no resource at " + req.path, "");
      }
    } else {
      if (body) {
        call.set_body(std::move(*body));
      } else if (req.has_header("Content-Length")) {
        entry.body_size = std::stoll(req.get_header_value("Content-Length"));
      }
      if (route->options.auth == Auth::kBearer) {
        std::string auth = req.get_header_value("Authorization");
        std::optional<Session> session;
        if (auth.rfind("Bearer ", 0) == 0) {
          std::lock_guard<std::mutex> lock(st.mutex());
          // 7 is the length of "Bearer ". The session is copied under the lock so that it stays
          // usable if another request changes the original, and the lock is gone before Run takes
          // it.
          if (Session* s = st.SessionByToken(auth.substr(7))) session = *s;
        }
        if (!session) {
          if (route->options.stream_body) drain();
          Fail(401,
               auth.empty() ? "This operation is denied: no credentials"
                            : "This operation is denied: the access token is not valid",
               "UNAUTHORIZED");
        }
        call.set_session(std::move(session));
        CheckRouteRights(call, *route);
      }
      call.Run(*route);
    }
  } catch (const HttpError& e) {
    // HttpError does not derive from std::exception, so it needs its own catch. Both catches
    // replace the status and body a handler may have set before it threw.
    ReplyError(res, e.status, e.message, e.code);
  } catch (const std::exception& e) {
    ReplyError(res, 500, std::string("simulator failure: ") + e.what(), "");
  }

  if (!dropped) {
    res.set_header("X-QUORIX-TARVEX-REQUEST-ID", NewUuid());
  }
  if (entry.fault.empty()) entry.fault = call.injected_fault;
  if (control) return;
  std::lock_guard<std::mutex> lock(st.mutex());
  if (!dropped && st.settings.novp_enabled && !st.settings.novp_id.empty()) {
    res.set_header("X-QUORIX-TARVEX-NOVP-ID", st.settings.novp_id);
  }
  // 0 marks a dropped connection; the -1 set on arrival marks a request still waiting for its
  // answer.
  entry.status = dropped ? 0 : res.status;
  // The journal may have been emptied meanwhile; the entry is then gone with it.
  for (auto it = st.journal.rbegin(); it != st.journal.rend(); ++it) {
    // Found by seq, since positions may have shifted while the mutex was free. The search starts
    // at the newest entry, as a request's own is usually near the end.
    if (it->seq == entry.seq) {
      *it = std::move(entry);
      break;
    }
  }
}

Server::Server(Options options)
    : options_(std::move(options)),
      state_(std::make_shared<State>()),
      impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

std::string Server::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void Server::Start() {
  if (thread_.joinable()) return;
  impl_->certs = MakeCertificates("Ostrane Simulator CA " + NewUuid().substr(0, 8),
                                  options_.certificate_names);
  ca_pem_ = impl_->certs.ca_pem;
  server_pem_ = impl_->certs.server_pem;

  ca_file_ = options_.ca_file;
  if (ca_file_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrane-sim-XXXXXX").string();
    // mkdtemp writes the chosen name into the string in place. temp_dir_ is set only here, so Stop
    // leaves a caller's own CA file alone.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    temp_dir_ = tmpl;
    ca_file_ = temp_dir_ + "/ca.pem";
  }
  {
    std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
    out << ca_pem_;
    if (!out) throw std::runtime_error("cannot write " + ca_file_);
  }

  Impl* impl = impl_.get();
  bool send_chain = options_.send_chain;
  // Runs inside the SSLServer constructor, so the certificates must exist already. Returning false
  // leaves the server invalid, which the is_valid test turns into an exception. The add1 call
  // takes its own reference, so impl keeps its hold on the CA certificate.
  impl->http = std::make_unique<httplib::SSLServer>([impl, send_chain](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, impl->certs.server.get()) != 1) return false;
    if (SSL_CTX_use_PrivateKey(&ctx, impl->certs.server_key.get()) != 1) return false;
    if (send_chain && SSL_CTX_add1_chain_cert(&ctx, impl->certs.ca.get()) != 1) return false;
    return true;
  });
  if (!impl->http->is_valid()) throw std::runtime_error("simulator TLS set-up failed");

  int threads = options_.threads;
  // The server deletes the pool itself. A connection occupies a worker while it is served, so a
  // held request uses up a thread, and a request that is to release it needs another free one.
  impl->http->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<size_t>(threads));
  };
  impl->http->set_keep_alive_max_count(10000);
  impl->http->set_keep_alive_timeout(5);
  impl->http->set_read_timeout(30);
  impl->http->set_write_timeout(30);
  impl->http->set_tcp_nodelay(true);
  // The listening socket is kept so that its backlog can be raised after the bind: the default
  // of 5 drops connections when a client opens many at once (a paged read), and each dropped
  // one costs a second before the client tries again.
  std::shared_ptr<int> listen_fd = std::make_shared<int>(-1);
  impl->http->set_socket_options([listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    *listen_fd = sock;
  });

  // Routes are added before the accept thread starts because the workers read the Router without a
  // lock.
  for (const auto& module : Modules()) module.routes(impl->router);

  State* st = state_.get();
  auto plain = [impl, st](const httplib::Request& req, httplib::Response& res) {
    impl->Dispatch(*st, req, res, nullptr);
  };
  auto with_body = [impl, st](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    impl->Dispatch(*st, req, res, &reader);
  };
  impl->http->Get(".*", plain);
  impl->http->Post(".*", with_body);
  impl->http->Put(".*", with_body);
  impl->http->Patch(".*", with_body);
  impl->http->Delete(".*", with_body);
  impl->http->Options(".*", plain);

  if (options_.port == 0) {
    port_ = impl->http->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("simulator cannot bind 127.0.0.1");
  } else {
    if (!impl->http->bind_to_port("127.0.0.1", options_.port)) {
      throw std::runtime_error("simulator cannot bind 127.0.0.1:" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  if (*listen_fd >= 0) ::listen(*listen_fd, 1024);
  {
    std::lock_guard<std::mutex> lock(st->mutex());
    // Url needs port_, which for port 0 is known only after the bind; setting it before the accept
    // thread starts means handlers find it filled in.
    st->base_url = Url();
  }
  thread_ = std::thread([impl] { impl->http->listen_after_bind(); });
  // A stop before the accept loop runs would be lost (and the loop never end), so Start
  // returns only once it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->http->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("simulator accept loop did not start");
    }
    std::this_thread::yield();
  }
}

void Server::Stop() {
  if (!thread_.joinable()) return;
  {
    // The flag is set under the mutex its waiters use; otherwise a waiter between its test and its
    // sleep could miss the notify.
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->stopping = true;
  }
  state_->fault_cv.notify_all();
  // The waits must be ended first: the accept loop returns only after the workers finish, and a
  // request still held would keep the join waiting.
  impl_->http->stop();
  thread_.join();
  if (!temp_dir_.empty()) {
    // The error_code form reports failure without throwing, which matters because the destructor
    // calls Stop.
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

}  // namespace zandrel::sim
