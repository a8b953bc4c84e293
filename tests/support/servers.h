// Loopback servers for tests and benchmarks of HTTP clients: a cpp-httplib server (plain or
// TLS) on a free port of 127.0.0.1, a raw listener that answers every request with fixed bytes
// (a proxy, a slow target); support/self_signed.h makes a certificate for the TLS one.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/self_signed.h"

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

// A TCP listener on 127.0.0.1 that reads each request's head, records its first line and,
// `delay` later, answers with `reply` and closes the connection. A connection closed before a
// whole head arrived (a port check) gets no answer. Each connection has a thread of its own,
// so many slow answers overlap; the destructor ends them all.
class RawListener {
 public:
  explicit RawListener(std::string reply,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  // Returns the first lines of the requests answered so far, in the order they came.
  std::vector<std::string> RequestLines();

 private:
  void acceptLoop();
  void answer(int conn);

  base::UniqueFd fd_;
  int port_ = 0;
  const std::string reply_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::string> lines_;
  std::set<int> open_;  // connections being answered
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvanic::testing
