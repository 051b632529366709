// ostrane-sim: serves the Ostrane simulator on 127.0.0.1 until it is killed (or, with
// --exit-on-stdin-close, until its standard input closes).
//
//   ostrane-sim [--port N] [--ca-file PATH] [--cert-name NAME]... [--user NAME[@ORG]:PASSWORD]...
//               [--json] [--exit-on-stdin-close]
//
// Prints the port and the CA certificate path, one per line, or one JSON object with --json.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "sim/server.hpp"

namespace {

// Reads the options, starts the server, adds the requested users, prints where it listens and then
// waits in sigwait for a signal to end it. The signals are blocked before the server is made, so
// that none of its threads takes one and main can collect it. A closed standard input is turned
// into a SIGTERM, so both ways of ending reach the same Stop call. Standard output stays empty
// until the users are in place, so a parent that has read the port can use them at once.
void Usage() {
  std::cerr << "usage: ostrane-sim [--port N] [--ca-file PATH] [--cert-name NAME]... "
               "[--user NAME[@ORG]:PASSWORD]... [--json] [--exit-on-stdin-close]\n";
}

}  // namespace

int main(int argc, char** argv) {
  zandrel::sim::Options options;
  std::vector<std::string> names;
  std::vector<std::string> users;
  bool json = false;
  bool watch_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` onto the value it returns, so the loop does not take that value for an option:
    // with "--port 80", `i` goes from 1 to 2 here and to 3 in the loop.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      options.port = std::stoi(value());
    } else if (a == "--ca-file") {
      options.ca_file = value();
    } else if (a == "--cert-name") {
      names.push_back(value());
    } else if (a == "--user") {
      users.push_back(value());
    } else if (a == "--json") {
      json = true;
    } else if (a == "--exit-on-stdin-close") {
      watch_stdin = true;
    } else {
      Usage();
      return 2;
    }
  }
  if (!names.empty()) options.certificate_names = names;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread made from here on inherits it
  // A write to a client that hung up then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  zandrel::sim::Server server(options);
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::cerr << "ostrane-sim: " << e.what() << "\n";
    return 1;
  }
  {
    auto& st = server.state();
    std::lock_guard<std::mutex> lock(st.mutex());
    for (const auto& u : users) {
      auto colon = u.find(':');
      if (colon == std::string::npos) {
        std::cerr << "ostrane-sim: --user wants NAME[@ORG]:PASSWORD\n";
        return 2;
      }
      std::string login = u.substr(0, colon);
      std::string org = "System";
      // The first colon has already split off the password, which may hold more of them:
      // "bob@Acme:a:b" gives login "bob", organization "Acme" and password "a:b".
      auto at = login.rfind('@');
      if (at != std::string::npos) {
        org = login.substr(at + 1);
        login = login.substr(0, at);
      }
      st.AddUser(login, org, u.substr(colon + 1));
    }
  }

  if (json) {
    zandrel::sim::Json out = {{"port", server.Port()}, {"ca_file", server.CaFile()}};
    std::cout << out.dump() << std::endl;
  } else {
    std::cout << server.Port() << "\n" << server.CaFile() << std::endl;
  }

  if (watch_stdin) {
    std::thread([] {
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
      // The signal is blocked, so it stays pending if main has not reached sigwait yet.
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
