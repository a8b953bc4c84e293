/*
 * Runs an HTTP server on a loopback port inside the test process and lets the test decide what it
 * answers. GET, POST, PUT and DELETE share one handler, which records the request and picks its
 * answer under mu_, then wakes the waiters and writes the answer with the lock released. The
 * test's own thread reads the recorded list and changes scripts and defaults under the same mutex.
 * Destruction has to raise closing_ before it waits for the server thread, because a handler may
 * be parked on cv_.
 */
#include "support/fake_platform.h"

#include <httplib.h>

#include <stdexcept>

#include "base/text.h"

namespace tolvanic::testing {

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

FakePlatform::FakePlatform() : server_(std::make_unique<httplib::Server>()) {
  defaults_[kRegisterPath] = {201, R"({"server_id":"srv-1","session_token":"tok-1","config":{}})"};
  defaults_[kTasksPath] = {200, R"({"role":"web","monitors":{},"maintenance_active":false})"};
  defaults_[kHeartbeatPath] = {200, "{}"};
  defaults_[kEvidencePath] = {200, "{}"};

  // Idle kept-alive connections hold a worker until this passes; keep shutdown quick.
  server_->set_keep_alive_timeout(1);
  // A kept connection is never closed for its count of requests (the library's default closes
  // it after five), so tests can count the connections a client uses.
  server_->set_keep_alive_max_count(1 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    // The query stays empty without a '?'; a target "/a?x=1" gives "x=1".
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    r.remote_port = req.remote_port;
    Answer answer;
    {
      // Recording and choosing happen under one lock, so concurrent requests use up scripted
      // answers in the order in which they appear in requests_.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      answer = next(req.path);
    }
    cv_.notify_all();
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
    switch (answer.kind) {
      case Answer::Kind::kNormal:
        res.set_content(answer.body, "application/json");
        break;
      case Answer::Kind::kCutMidBody: {
        // The provider runs after this handler has returned, so the lambda shares ownership of the
        // body instead of pointing into the local answer.
        auto body = std::make_shared<std::string>(answer.body);
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // For a 10-byte body the first call, at offset 0, sends 5
                                   // bytes; the next comes with offset 5 and returns false, which
                                   // ends the response short of its promised length.
                                   if (offset > 0) return false;  // cut: close the connection
                                   return sink.write(body->data(), body->size() / 2);
                                 });
        break;
      }
      case Answer::Kind::kHuge: {
        res.set_content_provider(answer.huge_bytes, "application/json",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // One shared 64 KiB chunk serves a response of whatever size
                                   // without holding it in memory. The min keeps the last piece
                                   // within the promise: 100000 bytes go out as 65536 and then
                                   // 34464.
                                   static const std::string chunk(64 << 10, 'x');
                                   (void)offset;
                                   return sink.write(chunk.data(), std::min(chunk.size(), length));
                                 });
        break;
      }
      case Answer::Kind::kNeverAnswer: {
        std::unique_lock lock(mu_);
        // The wait releases mu_, so other requests are still recorded and answered meanwhile.
        // Wakes for new requests leave closing_ false and the handler goes back to sleep.
        cv_.wait(lock, [this] { return closing_; });
        res.status = 503;
        break;
      }
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake platform: cannot bind 127.0.0.1");
  // The port is already known here. The constructor returns only once the server runs, so a
  // destructor that follows at once has a running server to stop.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePlatform::~FakePlatform() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a handler between testing closing_ and going to sleep cannot
    // miss the wake-up.
    closing_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakePlatform::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePlatform::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  // Answers are appended behind those left from earlier calls for the same path.
  auto& queue = scripts_[path];
  for (auto& a : answers) queue.push_back(std::move(a));
}

void FakePlatform::SetDefault(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  defaults_[path] = std::move(answer);
}

// The caller must hold mu_. Scripted answers go first and are used up; the default is copied and
// stays. With two answers scripted, the third request gets the default, and a path with neither
// gets 404.
Answer FakePlatform::next(const std::string& path) {
  if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = defaults_.find(path); it != defaults_.end()) return it->second;
  return {404, "not found"};
}

std::vector<RecordedRequest> FakePlatform::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (path.empty()) return requests_;
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakePlatform::WaitForRequests(const std::string& path, size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is taken afresh before waiting and after each wake, so requests that came before the
  // call count too. On timeout the result is that of a last check.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_) count += path.empty() || r.path == path;
    return count >= n;
  });
}

}  // namespace tolvanic::testing
