#include "devplatform/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>

#include "base/out.h"
#include "base/text.h"
#include "devplatform/chaos.h"
#include "devplatform/page.h"
#include "devplatform/signing.h"

namespace tolvanic::devplatform {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
// 16 MiB (16 * 1048576 bytes). It is given to the library as the payload limit, so a larger body
// is turned away there and not by the handlers.
constexpr size_t kMaxBody = 16 << 20;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

void say(const std::string& line) { base::Stdout("[devplatform] " + line + "\n"); }

// Agents can send strings that are not valid UTF-8, and the default error handler would throw on
// them. With replace, the bad bytes become U+FFFD and the rest of the reply survives. The -1
// selects compact output without line breaks.
std::string dump(const base::Json& value) {
  return value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(dump(body), kJson);
}

void answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kText);
}

// Returns the member as text, or "" when absent or not a string.
std::string textAt(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// Parses a request body that must be one JSON object; answers 400 otherwise.
std::optional<base::Json> objectBody(const httplib::Request& req, httplib::Response& res) {
  auto parsed = base::ParseJson(req.body);
  if (!parsed || !parsed->is_object()) {
    answer(res, 400,
           "invalid request body: " + (parsed ? "not a JSON object" : parsed.error().message()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool fromLoopback(const httplib::Request& req) {
  return req.remote_addr.starts_with("127.") || req.remote_addr == "::1" ||
         req.remote_addr == "::ffff:127.0.0.1";
}

// Counts results by status for the log line. The map sorts by status, so two "ok" and one
// "critical" give the critical count first, then the ok count. A value that is not an array, or an
// empty one, gives "none".
std::string resultSummary(const base::Json& results) {
  std::map<std::string, int> counts;
  if (results.is_array()) {
    for (const auto& r : results) {
      // An entry that is not an object, or has no status text, is counted under the empty key and
      // printed as "?". It still shows in the total instead of vanishing.
      counts[r.is_object() ? textAt(r, "status") : std::string()]++;
    }
  }
  std::string out;
  for (const auto& [status, n] : counts) {
    out += base::Sprintf("%s%d %s", out.empty() ? "" : ", ", n,
                         status.empty() ? "?" : base::Quote(status).c_str());
  }
  return out.empty() ? "none" : out;
}

}  // namespace

// The store and the task set read options_, not the parameter, which has been moved from by then.
// This relies on options_ being declared before both of them in the class, since members are
// initialized in declaration order.
Platform::Platform(Options options)
    : options_(std::move(options)), store_(options_.Keep), tasks_(options_.MonitorsPath) {}

// A std::thread destroyed while still joinable ends the program, so the accept thread has to be
// joined here if the caller didn't stop the platform.
Platform::~Platform() { Stop(); }

// port_ gets its value in Start(), so the URL is meaningful only after a successful start.
std::string Platform::url() const {
  return base::Sprintf("%s://127.0.0.1:%d", options_.CertPath.empty() ? "http" : "https", port_);
}

// Returns once the server is accepting connections, or with an error. The steps depend on their
// order: the task set is loaded before a port is taken, and options and routes are set before the
// accept loop can hand out requests.
base::Status Platform::Start() {
  if (auto loaded = tasks_.Load(); !loaded) return loaded;
  if (options_.CertPath.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto tls =
        std::make_unique<httplib::SSLServer>(options_.CertPath.c_str(), options_.KeyPath.c_str());
    // The constructor reports no error for a bad certificate or key; this check is the only sign
    // of it.
    if (!tls->is_valid()) {
      return base::Fail("cannot load TLS certificate " + options_.CertPath + " and key " +
                        options_.KeyPath);
    }
    server_ = std::move(tls);
  }
  server_->set_payload_max_length(kMaxBody);
  // With 0 threads the library keeps its own default queue. The server deletes the pool that the
  // factory returns, hence the plain new.
  if (options_.Threads > 0) {
    const size_t threads = options_.Threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  // The library's default adds SO_REUSEPORT, which would let a second platform share a busy
  // port silently; keep only SO_REUSEADDR so a port in use is reported.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  routes();
  // The two bind calls report differently: one returns the chosen port or a negative number, the
  // other only true or false. Both are brought to one form here, the port in use or -1.
  const int port = options_.Port == 0
                       ? server_->bind_to_any_port("127.0.0.1")
                       : (server_->bind_to_port("127.0.0.1", options_.Port) ? options_.Port : -1);
  if (port <= 0) {
    server_.reset();
    return base::Fail(base::Sprintf("cannot listen on 127.0.0.1:%d", options_.Port));
  }
  port_ = port;
  // The flag is set when the accept loop returns for whatever reason. Without it, a loop that
  // fails at once would leave the wait below spinning forever.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    accept_loop_ended_ = true;
  });
  // stop() is a no-op until the accept loop runs, so Stop() right after Start() would hang.
  while (!server_->is_running() && !accept_loop_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop has already ended here, so the join returns promptly. It leaves thread_ not joinable,
  // and a later Stop() skips it.
  if (!server_->is_running()) {
    thread_.join();
    return base::Fail(base::Sprintf("cannot serve on 127.0.0.1:%d", port_));
  }
  return {};
}

// Can be called more than once, and after a failed Start(): the server pointer and the thread are
// both tested first. The destructor relies on this after main has already called it.
void Platform::Stop() {
  // Raised first because a handler may be sleeping in an injected delay. Ending the server waits
  // for its workers, so without this a delay of 60000 ms could hold up the stop for a minute.
  stopping_.Raise();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Registers the handlers on server_, which must exist by now. They capture this, so the platform
// has to outlive the server's threads, which Stop() in the destructor ensures.
void Platform::routes() {
  using httplib::Request;
  using httplib::Response;
  server_->Post("/daemon/v1/register",
                [this](const Request& q, Response& s) { handleRegister(q, s); });
  server_->Get("/daemon/v1/tasks", [this](const Request& q, Response& s) { handleTasks(q, s); });
  server_->Post("/daemon/v1/heartbeat",
                [this](const Request& q, Response& s) { handleHeartbeat(q, s); });
  server_->Post("/daemon/v1/evidence",
                [this](const Request& q, Response& s) { handleEvidence(q, s); });
  auto faults = [this](const Request& q, Response& s) { handleFaults(q, s); };
  server_->Get("/admin/faults", faults);
  server_->Post("/admin/faults", faults);
  server_->Delete("/admin/faults", faults);
  // The mere presence of a "history" parameter asks the store for the history; its value is not
  // read. "now" is sent along so the page can work out ages without using the browser's clock.
  server_->Get("/api/servers", [this](const Request& q, Response& s) {
    s.set_header("Cache-Control", "no-store");
    reply(s, 200,
          {{"now", now()},
           {"servers", store_.Snapshot(now(), q.has_param("history"))},
           {"monitor_names", ResultNames(tasks_.Current())},
           {"refused", store_.Refusals(now())}});
  });
  // Builds a handler that keeps only the view, not a copy of the text. It therefore suits static
  // data such as the page literals; a view of a temporary string would dangle by the first
  // request.
  auto asset = [](std::string_view body, const char* type) {
    return [body, type](const Request&, Response& s) {
      s.set_header("Content-Security-Policy", kPagePolicy);
      s.set_header("X-Content-Type-Options", "nosniff");
      s.set_content(body.data(), body.size(), type);
    };
  };
  fleetRoutes();
  server_->Get("/", asset(PageHtml(), "text/html; charset=utf-8"));
  server_->Get("/app.js", asset(PageScript(), "text/javascript; charset=utf-8"));
  server_->Get("/app.css", asset(PageStyle(), "text/css; charset=utf-8"));
}

// Takes the next pending fault for the endpoint, if there is one. True means the response is
// already written and the caller must return; false means the request goes on as normal, perhaps
// after a delay or with *many_monitors set.
bool Platform::fault(std::string_view endpoint, const httplib::Request& req, httplib::Response& res,
                     bool* many_monitors) {
  auto fault = faults_.Take(endpoint);
  if (!fault) return false;
  // Waits on stopping_ rather than sleeping, so that Stop() can cut the delay short. The delay
  // comes before the other effects and combines with each of them.
  if (fault->DelayMs > 0) {
    stopping_.WaitUntil(std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(fault->DelayMs));
  }
  // A fault that answers without naming a status uses 200.
  const int status = fault->Status != 0 ? fault->Status : 200;
  const std::string what = fault->Cut             ? "connection cut"
                           : !fault->Kind.empty() ? fault->Kind
                           : fault->Answers()     ? base::Sprintf("answered %d", status)
                                                  : "delayed";
  say(base::Sprintf("fault on %s (%lld left): %s", fault->Endpoint.c_str(),
                    static_cast<long long>(fault->Count), what.c_str()));
  if (fault->Cut) {
    // Headers promise one byte of body that never comes: the client sees the connection drop.
    res.set_content_provider(1, kText, [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (!fault->Kind.empty()) {
    // This kind of fault changes the content of a normal answer, so the handler has to carry on.
    // Callers that pass no pointer just answer as usual.
    if (!ReplacesAnswer(fault->Kind)) {
      if (many_monitors != nullptr) *many_monitors = true;
      return false;
    }
    // The counter gives each broken reply its own number, shared by all endpoints and kinds.
    ServeBroken(fault->Kind, broken_replies_++, req, res, stopping_);
    return true;
  }
  if (!fault->Answers()) return false;
  res.status = status;
  if (!fault->RetryAfter.empty()) res.set_header("Retry-After", fault->RetryAfter);
  res.set_content(fault->Body.value_or("injected fault"), kText);
  return true;
}

// Checks the server token, stores the agent and returns its new id, session token and
// configuration. The injected fault and the rate limit come before the body is parsed, so they
// apply to malformed requests too.
void Platform::handleRegister(const httplib::Request& req, httplib::Response& res) {
  bool many_monitors = false;
  if (fault("register", req, res, &many_monitors)) {
    fleet_.Count(Kind::kRegister, Answer::kFailed, now());
    return;
  }
  if (overRate(registrations_, Kind::kRegister, res)) return;
  auto body = objectBody(req, res);
  if (!body) return;
  if (!SameSecret(textAt(*body, "token"), options_.Token)) {
    say("register refused from " + req.remote_addr + ": invalid server token");
    fleet_.Count(Kind::kRegister, Answer::kRefused, now());
    answer(res, 401, "invalid server token");
    return;
  }
  // Filled by position, so the order here must match the fields of Registration. All of them are
  // text, and a swapped pair would compile without complaint. Missing members become empty
  // strings.
  Registration info{textAt(*body, "hostname"),
                    textAt(*body, "ip_address"),
                    textAt(*body, "os"),
                    textAt(*body, "arch"),
                    textAt(*body, "client_version"),
                    textAt(*body, "client_fingerprint"),
                    req.remote_addr};
  auto creds = store_.Register(info, now());
  if (!creds) {
    answer(res, 500, creds.error().message());
    return;
  }
  fleet_.Count(Kind::kRegister, Answer::kTaken, now());
  fleet_.Registered(info.Hostname, now());
  // The session token is masked because this line goes to standard output, while the agent gets
  // the full token in the reply. Names sent by the agent are quoted.
  say(base::Sprintf("registered %s (%s, version %s) as %s, session token %s",
                    base::Quote(info.Hostname).c_str(), base::Quote(info.IPAddress).c_str(),
                    base::Quote(info.ClientVersion).c_str(), creds->ServerID.c_str(),
                    MaskToken(creds->SessionToken).c_str()));
  // Comes after registration because the monitor list is built with the new session token. One
  // copy of the set supplies both role and monitors, so a reload in between can't mix two
  // versions.
  const TaskSet tasks = many_monitors ? ManyMonitorsSet() : tasks_.Current();
  base::Json config = base::Json::object();
  config["heartbeat_interval_seconds"] = options_.HeartbeatInterval;
  config["report_interval_seconds"] = options_.ReportInterval;
  config["role"] = tasks.Role;
  config["monitors"] = MonitorList(tasks, creds->SessionToken);
  // This local hides the function answer() for the rest of the scope, so the reply below goes
  // through reply().
  base::Json answer = base::Json::object();
  answer["server_id"] = creds->ServerID;
  answer["session_token"] = creds->SessionToken;
  answer["config"] = std::move(config);
  reply(res, 201, answer);
}

// A GET has no body here, so the server id comes from the query and the session token from the
// Authorization header, unlike heartbeats and evidence, which carry both in their JSON.
void Platform::handleTasks(const httplib::Request& req, httplib::Response& res) {
  bool many_monitors = false;
  if (fault("tasks", req, res, &many_monitors)) {
    fleet_.Count(Kind::kTasks, Answer::kFailed, now());
    return;
  }
  if (overRate(served_, Kind::kTasks, res)) return;
  const std::string server_id = req.get_param_value("server_id");
  const std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A header without the exact "Bearer " prefix gives an empty token, which then goes through the
  // same check as a wrong one and is recorded as a refusal.
  const std::string token =
      authorization.starts_with(kBearer) ? authorization.substr(kBearer.size()) : "";
  if (Access access = store_.Check(server_id, token); access != Access::kGranted) {
    say("tasks refused for server " + base::Quote(server_id) + ": " +
        std::string(ReasonText(access)));
    store_.AddRefusal("tasks", server_id, access, req.remote_addr, now());
    fleet_.Count(Kind::kTasks, Answer::kRefused, now());
    answer(res, 401, "unknown server or invalid session token");
    return;
  }
  fleet_.Count(Kind::kTasks, Answer::kTaken, now());
  // The token that passed the check is also the one the task reply is built with, so each agent
  // gets a list made for its own session.
  reply(res, 200, TasksReply(many_monitors ? ManyMonitorsSet() : tasks_.Current(), token));
}

// The common entry for heartbeats and evidence. An empty result means the answer has already been
// written, so the caller must return without touching res. A returned body is an object whose
// server id and session token have been checked.
std::optional<base::Json> Platform::authenticatedBody(Kind kind, std::string_view endpoint,
                                                      const httplib::Request& req,
                                                      httplib::Response& res) {
  if (fault(endpoint, req, res)) {
    fleet_.Count(kind, Answer::kFailed, now());
    return std::nullopt;
  }
  if (overRate(served_, kind, res)) return std::nullopt;
  auto body = objectBody(req, res);
  if (!body) return std::nullopt;
  const std::string server_id = textAt(*body, "server_id");
  // The log and the refusal record keep the exact reason, but the agent gets one text for all of
  // them.
  if (Access access = store_.Check(server_id, textAt(*body, "session_token"));
      access != Access::kGranted) {
    say(std::string(endpoint) + " refused for server " + base::Quote(server_id) + ": " +
        std::string(ReasonText(access)));
    store_.AddRefusal(endpoint, server_id, access, req.remote_addr, now());
    fleet_.Count(kind, Answer::kRefused, now());
    answer(res, 401, "unknown server or invalid session token");
    return std::nullopt;
  }
  fleet_.Count(kind, Answer::kTaken, now());
  return body;
}

void Platform::handleHeartbeat(const httplib::Request& req, httplib::Response& res) {
  auto body = authenticatedBody(Kind::kHeartbeat, "heartbeat", req, res);
  if (!body) return;
  const std::string server_id = textAt(*body, "server_id");
  fleet_.Heartbeat(store_.Hostname(server_id), now());
  // Read before the body is moved into the store on the next step; afterwards the body no longer
  // holds it.
  const std::string last_error = textAt(*body, "last_error");
  if (store_.AddHeartbeat(server_id, std::move(*body), now())) {
    say("first heartbeat from " + server_id);
  }
  if (!last_error.empty()) say(server_id + " reports last error: " + base::Quote(last_error));
  answer(res, 200, "ok");
}

// Counts the evidence for the fleet view, writes a summary to the log and stores the message.
// Everything needed from the body is taken before AddEvidence, which receives it by move.
void Platform::handleEvidence(const httplib::Request& req, httplib::Response& res) {
  auto body = authenticatedBody(Kind::kEvidence, "evidence", req, res);
  if (!body) return;
  const std::string server_id = textAt(*body, "server_id");
  const auto timestamp = body->find("timestamp");
  // A missing or non-integer timestamp is replaced by the time of arrival, so such evidence counts
  // as measured just now.
  fleet_.Evidence(store_.Hostname(server_id),
                  timestamp != body->end() && timestamp->is_number_integer()
                      ? timestamp->get<int64_t>()
                      : now(),
                  CycleOf(*body), now());
  const auto monitors = body->find("monitors");
  const auto discovery = body->find("discovery");
  // Built before the move because monitors and discovery point into the body. The lateness is
  // known only once the store has returned it, so it is appended afterwards.
  std::string line =
      base::Sprintf("evidence from %s: %s%s", server_id.c_str(),
                    resultSummary(monitors != body->end() ? *monitors : base::Json()).c_str(),
                    discovery != body->end() && discovery->is_object() ? ", inventory" : "");
  const int64_t late = store_.AddEvidence(server_id, std::move(*body), now());
  // Kept by the agent through an outage and sent later: say so, as the page does.
  if (late >= kLateAfterSeconds)
    line += base::Sprintf(", %llds late", static_cast<long long>(late));
  say(line);
  answer(res, 200, "ok");
}

// Serves GET, POST and DELETE on one path. Each successful call answers with the list of pending
// faults, so a client sees the result of its change at once; GET changes nothing and goes straight
// to that list.
void Platform::handleFaults(const httplib::Request& req, httplib::Response& res) {
  if (!fromLoopback(req)) {
    answer(res, 403, "admin endpoints answer loopback clients only");
    return;
  }
  if (req.method == "POST") {
    auto parsed = base::ParseJson(req.body);
    if (!parsed) {
      answer(res, 400, "invalid request body: " + parsed.error().message());
      return;
    }
    // One fault or a list of them; nothing is set unless every one parses.
    const base::Json list = parsed->is_array() ? *parsed : base::Json::array({*parsed});
    std::vector<Fault> faults;
    // Parses into a separate vector first. With three faults of which the last is invalid, the
    // request gets 400 and the two good ones are not set. An empty list is accepted and sets
    // nothing.
    for (const base::Json& item : list) {
      auto fault = ParseFault(item);
      if (!fault) {
        answer(res, 400, fault.error().message());
        return;
      }
      faults.push_back(std::move(*fault));
    }
    for (Fault& fault : faults) {
      // Described before the next line moves the fault away.
      say("fault set: " + Describe(fault));
      faults_.Set(std::move(fault));
    }
  } else if (req.method == "DELETE") {
    faults_.Clear();
    say("faults cleared");
  }
  reply(res, 200, faults_.List());
}

}  // namespace tolvanic::devplatform
