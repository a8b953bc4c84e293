// Loopback servers for the HTTP client tests: a cpp-httplib server (plain or TLS) on a free
// port of 127.0.0.1, a raw listener that plays a proxy, and a self-signed certificate.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tolvanic::testing {

// A cpp-httplib server bound to 127.0.0.1 on construction; Start after adding the handlers.
class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
  // HTTPS with the certificate and key files.
  LoopbackServer(const std::string& cert_path, const std::string& key_path);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Starts serving; keep_alive false closes every connection after one answer, which also
  // makes the server's destructor quick.
  void Start(bool keep_alive = false);
  // Returns "http://127.0.0.1:PORT" + path (https for a TLS server).
  std::string Url(const std::string& path) const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

// A gate that handlers wait at until the test opens it (or a long bound passes), so a slow
// answer never outlives the test.
class Gate {
 public:
  void Open();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A TCP listener on 127.0.0.1 that records the first line of each request it receives and
// answers every one with `reply`, then closes the connection.
class RawListener {
 public:
  explicit RawListener(std::string reply);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::vector<std::string> RequestLines();

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

struct CertFiles {
  std::string cert;
  std::string key;
};

// Writes a self-signed certificate for IP 127.0.0.1 (no host name) and its key into dir.
CertFiles MakeSelfSignedCert(const TempDir& dir);

}  // namespace tolvanic::testing
