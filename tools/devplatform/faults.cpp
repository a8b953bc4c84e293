/*
 * Turns a JSON description of a fault into a checked Fault, keeps at most one pending fault per
 * endpoint and hands it out request by request. ParseFault refuses bad shapes and combinations, so
 * the table checks nothing itself. Set stores a fault under its endpoint, Take uses it up, and
 * List and Describe render it as JSON or as a line of text. The table's methods share one map
 * under one mutex and return copies, so a caller can act on a fault, even a long delay, without
 * holding the lock.
 */
#include "devplatform/faults.h"

#include <algorithm>

#include "base/text.h"

namespace tolvanic::devplatform {
namespace {

// Reads an optional integer member within [low, high].
base::Status readInt(const base::Json& doc, const char* key, int64_t low, int64_t high,
                     int64_t& out) {
  auto it = doc.find(key);
  // An absent or null member succeeds and leaves `out` as it was, which is how the defaults in
  // Fault survive.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number_integer() || *it < low || *it > high) {
    return base::Fail(base::Sprintf("\"%s\" must be an integer from %lld to %lld", key,
                                    static_cast<long long>(low), static_cast<long long>(high)));
  }
  out = it->get<int64_t>();
  return {};
}

// Joins the names from kFaultKinds itself, so the error message follows the array.
std::string kindNames() {
  std::string names;
  for (std::string_view kind : kFaultKinds) {
    names += (names.empty() ? "" : ", ") + std::string(kind);
  }
  return names;
}

}  // namespace

base::Result<Fault> ParseFault(const base::Json& doc) {
  if (!doc.is_object()) return base::Fail("a fault must be a JSON object");
  Fault fault;
  auto endpoint = doc.find("endpoint");
  if (endpoint == doc.end() || !endpoint->is_string() ||
      std::ranges::find(kFaultEndpoints, endpoint->get<std::string>()) ==
          std::end(kFaultEndpoints)) {
    // These names are written out by hand, so they must change together with kFaultEndpoints.
    return base::Fail("\"endpoint\" must be one of register, tasks, heartbeat, evidence");
  }
  fault.Endpoint = endpoint->get<std::string>();
  // readInt writes an int64_t while Status is an int; the range makes the cast below lossless, and
  // 0 still means that no status was given.
  int64_t status = 0;
  if (auto s = readInt(doc, "status", 100, 599, status); !s) return base::Fail(s.error());
  fault.Status = static_cast<int>(status);
  if (auto s = readInt(doc, "delay_ms", 0, 60000, fault.DelayMs); !s) return base::Fail(s.error());
  if (auto s = readInt(doc, "count", 1, 1000000, fault.Count); !s) return base::Fail(s.error());
  if (auto s = readInt(doc, "seconds", 1, 86400, fault.Seconds); !s) return base::Fail(s.error());
  // Count defaults to 1, so its value cannot tell whether the caller gave one; the document is
  // asked instead.
  if (fault.Seconds > 0 && doc.contains("count") && !doc["count"].is_null()) {
    return base::Fail("a fault lasts \"count\" requests or \"seconds\", not both");
  }
  // An empty string is still a body and makes the fault answer, while null or an absent member
  // leaves Body unset.
  if (auto body = doc.find("body"); body != doc.end() && !body->is_null()) {
    if (!body->is_string()) return base::Fail("\"body\" must be a string");
    fault.Body = body->get<std::string>();
  }
  if (auto cut = doc.find("cut"); cut != doc.end() && !cut->is_null()) {
    if (!cut->is_boolean()) return base::Fail("\"cut\" must be true or false");
    fault.Cut = cut->get<bool>();
  }
  if (auto kind = doc.find("kind"); kind != doc.end() && !kind->is_null()) {
    if (!kind->is_string() ||
        std::ranges::find(kFaultKinds, kind->get<std::string>()) == std::end(kFaultKinds)) {
      return base::Fail("\"kind\" must be one of " + kindNames());
    }
    fault.Kind = kind->get<std::string>();
    // Needs Status, Body and Cut already read above. A delay or a duration may still accompany a
    // kind.
    if (fault.Cut || fault.Status != 0 || fault.Body) {
      return base::Fail("\"kind\" goes alone: not with \"status\", \"body\" or \"cut\"");
    }
    if (fault.Kind == "many_monitors" && fault.Endpoint != "register" &&
        fault.Endpoint != "tasks") {
      return base::Fail("\"many_monitors\" is a fault of register and tasks only");
    }
  }
  if (auto retry = doc.find("retry_after"); retry != doc.end() && !retry->is_null()) {
    // The value becomes a header line, so control characters such as CR and LF must not pass. The
    // type test comes first because get<std::string>() throws on other types.
    const bool printable =
        retry->is_string() && !retry->get<std::string>().empty() &&
        retry->get<std::string>().size() <= 64 &&
        std::ranges::all_of(retry->get<std::string>(), [](char c) { return c >= ' ' && c <= '~'; });
    if (!printable) return base::Fail("\"retry_after\" must be 1-64 printable ASCII characters");
    // This also rules out a kind, which cannot have a status, and a body given without one.
    if (fault.Status == 0) return base::Fail("\"retry_after\" goes with a \"status\"");
    fault.RetryAfter = retry->get<std::string>();
  }
  // many_monitors does not count as answering, so the kind is tested apart. A fault with only a
  // count or a duration would change nothing and is refused.
  if (fault.Kind.empty() && !fault.Answers() && fault.DelayMs == 0) {
    return base::Fail(
        "a fault needs one of \"status\", \"body\", \"cut\", \"kind\" or \"delay_ms\"");
  }
  return fault;
}

void FaultTable::Set(Fault fault, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // For a counted fault this equals `now` and is not read, since Take and List look at Seconds
  // first.
  auto until = now + std::chrono::seconds(fault.Seconds);
  // The key is copied first: the right side of the assignment below is evaluated before the left,
  // when fault.Endpoint has already been moved from.
  std::string endpoint = fault.Endpoint;
  faults_[endpoint] = Pending{std::move(fault), until};
}

std::optional<Fault> FaultTable::Take(std::string_view endpoint, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(endpoint);
  if (it == faults_.end()) return std::nullopt;
  // A copy, because the entry may be erased below before the fault is returned.
  Fault fault = it->second.fault;
  if (fault.Seconds > 0) {
    if (now < it->second.until) return fault;
    faults_.erase(it);
    return std::nullopt;
  }
  // With Count 2, the first request stores and returns 1; the second reaches 0, erases the entry
  // and returns 0, still as a fault to apply.
  if (--it->second.fault.Count <= 0) faults_.erase(it);
  fault.Count -= 1;  // what remains after this request
  return fault;
}

void FaultTable::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

base::Json FaultTable::List(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  base::Json list = base::Json::object();
  for (const auto& [endpoint, pending] : faults_) {
    const Fault& fault = pending.fault;
    base::Json item = base::Json::object();
    if (fault.Seconds > 0) {
      if (now >= pending.until) continue;  // over; removed at its endpoint's next request
      // Whole seconds left, rounded up so a running stretch never shows 0.
      auto left = std::chrono::ceil<std::chrono::seconds>(pending.until - now);
      item["seconds_left"] = left.count();
    } else {
      item["count"] = fault.Count;
    }
    if (fault.Status != 0) item["status"] = fault.Status;
    if (fault.Body) item["body"] = *fault.Body;
    if (!fault.RetryAfter.empty()) item["retry_after"] = fault.RetryAfter;
    if (fault.DelayMs != 0) item["delay_ms"] = fault.DelayMs;
    if (fault.Cut) item["cut"] = true;
    if (!fault.Kind.empty()) item["kind"] = fault.Kind;
    list[endpoint] = std::move(item);
  }
  return list;
}

std::string Describe(const Fault& fault) {
  std::string what;
  if (fault.DelayMs > 0)
    what = base::Sprintf("delay %lld ms", static_cast<long long>(fault.DelayMs));
  auto add = [&what](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
  // One branch is described, in the order cut, kind, status or body. A body without a status reads
  // as status 200. A delay of 500 ms with status 503 gives "delay 500 ms, status 503".
  if (fault.Cut) {
    add("cut the connection");
  } else if (!fault.Kind.empty()) {
    add(fault.Kind);
  } else if (fault.Status != 0 || fault.Body) {
    add(base::Sprintf("status %d", fault.Status != 0 ? fault.Status : 200));
    if (fault.Body) add("body " + base::Quote(*fault.Body));
    if (!fault.RetryAfter.empty()) add("Retry-After " + base::Quote(fault.RetryAfter));
  }
  if (fault.Seconds > 0) {
    return base::Sprintf("%s: %s for the next %lld s", fault.Endpoint.c_str(), what.c_str(),
                         static_cast<long long>(fault.Seconds));
  }
  // In a copy returned by Take, Count is what remains, so the last one reads "for the next 0
  // requests".
  return base::Sprintf("%s: %s for the next %lld request%s", fault.Endpoint.c_str(), what.c_str(),
                       static_cast<long long>(fault.Count), fault.Count == 1 ? "" : "s");
}

}  // namespace tolvanic::devplatform
