// An in-process platform on 127.0.0.1 for tests of the agent's exchanges: it records every
// request (method, path, query, headers, body) and answers from a script per endpoint.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tolvanic::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request target exactly as received (path and query)
  std::string query;   // the raw text after '?', or ""
  std::vector<std::pair<std::string, std::string>> headers;  // as received, sorted by name
  std::string body;
  std::chrono::steady_clock::time_point at;
  int remote_port = 0;  // the client's port: one per connection

  // Returns the value of the header (case-insensitive name), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One scripted answer.
struct Answer {
  enum class Kind {
    kNormal,       // status and body
    kCutMidBody,   // promises the body's length, sends half of it, then closes the connection
    kNeverAnswer,  // holds the request until the platform is destroyed
    kHuge,         // status and `huge_bytes` bytes of 'x'
  };
  int status = 200;
  std::string body;
  Kind kind = Kind::kNormal;
  size_t huge_bytes = 0;
  std::string location{};  // sent as the Location header when not empty
  std::string retry_after{};  // sent as the Retry-After header when not empty
};

class FakePlatform {
 public:
  // Starts listening on a free loopback port. Default answers: register 201 with server id
  // "srv-1" and session token "tok-1"; tasks 200 with no monitors; heartbeat and evidence 200.
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Returns "http://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }

  // Queues answers for the next requests to the path ("/daemon/v1/tasks"); once they are used
  // up the path's default answers again.
  void Script(const std::string& path, std::vector<Answer> answers);
  // Replaces the default answer of the path.
  void SetDefault(const std::string& path, Answer answer);

  // Returns the requests received so far for the path, or all of them for "".
  std::vector<RecordedRequest> Requests(const std::string& path = "") const;
  // Waits until at least n requests for the path have arrived; returns whether they did.
  bool WaitForRequests(const std::string& path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  Answer next(const std::string& path);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, Answer> defaults_;
  bool closing_ = false;
};

// Endpoint paths of the platform.
inline constexpr const char* kRegisterPath = "/daemon/v1/register";
inline constexpr const char* kTasksPath = "/daemon/v1/tasks";
inline constexpr const char* kHeartbeatPath = "/daemon/v1/heartbeat";
inline constexpr const char* kEvidencePath = "/daemon/v1/evidence";

}  // namespace tolvanic::testing
