// The platform's fleet side: its two rate limits, forgetting every server, the fleet record and
// the fleet view.
#include <httplib.h>

#include <ctime>

#include "base/out.h"
#include "base/text.h"
#include "devplatform/fleet_page.h"
#include "devplatform/page.h"
#include "devplatform/server.h"

namespace tolvanic::devplatform {
namespace {

// The error text in handleLimits spells this number out, so change both together.
constexpr int64_t kMaxRate = 1000000;

// Wall-clock time, which can step back; FleetRecord::Count and RateLimit::advance allow for that.
int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// On false the 403 is already written, so the caller only has to return. The last form compared is
// how an IPv6 socket reports an IPv4 client on 127.0.0.1.
bool loopbackOnly(const httplib::Request& req, httplib::Response& res) {
  const bool local = req.remote_addr.starts_with("127.") || req.remote_addr == "::1" ||
                     req.remote_addr == "::ffff:127.0.0.1";
  if (!local) {
    res.status = 403;
    res.set_content("admin endpoints answer loopback clients only", "text/plain; charset=utf-8");
  }
  return local;
}

}  // namespace

// On true the 429 is complete and the handler must stop. Only the refusal is counted here, not a
// request that is let through. A limit of 0 lets everything through, as Admit then returns 0.
bool Platform::overRate(RateLimit& limit, Kind kind, httplib::Response& res) {
  const int64_t retry_after = limit.Admit(nowSeconds());
  if (retry_after == 0) return false;
  fleet_.Count(kind, Answer::kLimited, nowSeconds());
  res.status = 429;
  res.set_header("Retry-After", std::to_string(retry_after));
  res.set_content("over the served rate", "text/plain; charset=utf-8");
  return true;
}

// Serves GET and POST alike: both end with the rates in force, so a POST is answered with what it
// set.
void Platform::handleLimits(const httplib::Request& req, httplib::Response& res) {
  if (!loopbackOnly(req, res)) return;
  if (req.method == "POST") {
    auto doc = base::ParseJson(req.body);
    if (!doc || !doc->is_object()) {
      res.status = 400;
      res.set_content("want {\"served_rate\": N, \"register_rate\": N}", "text/plain");
      return;
    }
    // Both values are checked before either is set, so {"served_rate": 50, "register_rate": -1} is
    // answered 400 and changes nothing. The integer test comes before get<int64_t>(), which throws
    // on a string.
    for (auto [key, limit] :
         {std::pair{"served_rate", &served_}, {"register_rate", &registrations_}}) {
      auto it = doc->find(key);
      if (it == doc->end()) continue;
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxRate) {
        res.status = 400;
        res.set_content(std::string(key) + " wants a whole number from 0 to 1000000", "text/plain");
        return;
      }
    }
    for (auto [key, limit] :
         {std::pair{"served_rate", &served_}, {"register_rate", &registrations_}}) {
      // An absent key leaves its limit alone. Sending the same rate again still restarts that
      // limit's wait at 1 s.
      if (auto it = doc->find(key); it != doc->end()) limit->Set(it->get<int64_t>());
    }
    base::Stdout(base::Sprintf(
        "[devplatform] limits: served rate %lld/s, registrations %lld/s (0: none)\n",
        static_cast<long long>(served_.rate()), static_cast<long long>(registrations_.rate())));
  }
  res.set_content(
      base::Json({{"served_rate", served_.rate()}, {"register_rate", registrations_.rate()}})
          .dump(),
      "application/json");
}

// The handlers capture `this` and server_ is used at once, so it must be set before the call, and
// the Platform must outlive its handlers.
void Platform::fleetRoutes() {
  using httplib::Request;
  using httplib::Response;
  auto limits = [this](const Request& q, Response& s) { handleLimits(q, s); };
  server_->Get("/admin/limits", limits);
  server_->Post("/admin/limits", limits);
  server_->Post("/admin/forget", [this](const Request& q, Response& s) {
    if (!loopbackOnly(q, s)) return;
    // fleet_ is left alone here, so the cycles counted so far still show gaps and repeats after
    // the servers register again.
    store_.Forget();
    base::Stdout("[devplatform] every server forgotten\n");
    s.set_content("forgotten", "text/plain");
  });
  server_->Get("/api/fleet", [this](const Request& q, Response& s) {
    s.set_header("Cache-Control", "no-store");
    const int64_t now = nowSeconds();
    base::Json doc = {{"now", now},
                      {"heartbeat_interval", options_.HeartbeatInterval},
                      {"report_interval", options_.ReportInterval},
                      {"served_rate", served_.rate()},
                      {"longest_wait", served_.LongestWait()},
                      {"register_rate", registrations_.rate()}};
    // The record is for the fleet tool, which wants nothing else: the servers of a large fleet
    // take the store's lock, which every request needs, for long. The page wants only the
    // servers.
    if (!q.has_param("servers_only")) doc["record"] = fleet_.Json();
    // Only the presence of a parameter counts, not its value. With neither, the reply holds both
    // parts; with both, only the header fields above.
    if (!q.has_param("record_only")) {
      doc["servers"] = store_.Brief(now);
      doc["refused"] = store_.Refusals(now);
    }
    // A host name may hold bytes that are not UTF-8, for instance when FleetRecord::host cuts it
    // inside a character. A plain dump() would throw on them; this one writes a replacement
    // character.
    s.set_content(doc.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                  "application/json");
  });
  // Builds a handler that keeps the view, not a copy, so `body` must outlive the server; the
  // literals passed below do.
  auto asset = [](std::string_view body, const char* type) {
    return [body, type](const Request&, Response& s) {
      s.set_header("Content-Security-Policy", kPagePolicy);
      s.set_header("X-Content-Type-Options", "nosniff");
      s.set_content(body.data(), body.size(), type);
    };
  };
  server_->Get("/fleet", asset(FleetPageHtml(), "text/html; charset=utf-8"));
  server_->Get("/fleet.js", asset(FleetPageScript(), "text/javascript; charset=utf-8"));
}

}  // namespace tolvanic::devplatform
