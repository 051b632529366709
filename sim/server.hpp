// The Ostrane simulator: an HTTPS server on 127.0.0.1 that serves, from memory, the REST API
// the tool calls. Made for tests (in-process) and for the ostrane-sim program.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state.hpp"

namespace zandrel::sim {

struct Options {
  int port = 0;  // 0: any free port
  // Names the server certificate is made for (host names and IP addresses).
  std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
  // Where the CA certificate is written; empty: a new temporary folder, removed on Stop.
  std::string ca_file;
  // Whether the server presents its CA after its own certificate.
  bool send_chain = true;
  // Worker threads of the HTTPS server (each open connection holds one).
  int threads = 64;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the certificates, binds 127.0.0.1 and starts serving. Throws std::runtime_error.
  void Start();
  void Stop();

  int Port() const { return port_; }
  const std::string& CaPem() const { return ca_pem_; }
  const std::string& CaFile() const { return ca_file_; }
  // PEM of the server's own certificate.
  const std::string& ServerCertificatePem() const { return server_pem_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "") const;

  State& state() { return *state_; }

 private:
  struct Impl;
  Options options_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  std::string ca_pem_, ca_file_, server_pem_, temp_dir_;
};

}  // namespace zandrel::sim
