#include "sys/http.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace tolvanic::sys {
namespace {

// Idle easy handles kept for reuse, each with its own kept-alive connections. Enough for the
// agent's three loops and the start-up sequence to find a warm handle; the extra handles a
// large collection run opens are closed when it ends.
constexpr size_t kMaxIdleHandles = 4;
// Ten requests in all: the first and nine redirects.
constexpr long kMaxRedirects = 9;
// The body of an answer settled by its headers is drained, to keep the connection, only up to
// this many bytes and for about this long (libcurl checks on an idle transfer about once a
// second); past either the exchange ends, complete.
constexpr size_t kSettledDrainBytes = 16 << 10;
constexpr std::chrono::milliseconds kSettledDrainTime{200};

// The process-wide libcurl state: global init once, a share object for the DNS cache and
// TLS sessions, and the pool of idle easy handles. Connections are not put into the share
// object: libcurl does not support a shared connection cache used from concurrent threads
// (KNOWN_BUGS 11.11), so each handle keeps its own and one thread uses a handle at a time.
class Curl {
 public:
  static Curl& Get() {
    static Curl curl;
    return curl;
  }

  // Returns an idle handle (the most recently used one, whose connections are warmest) or a
  // new one; nullptr when libcurl cannot make one.
  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr && share_ != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    return handle;
  }

  // Takes the handle back; it keeps its connections for the next exchange.
  void Release(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(pool_mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  Curl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Curl::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Curl::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Curl() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
    if (share_ != nullptr) curl_share_cleanup(share_);
    curl_global_cleanup();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Curl*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Curl*>(self)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

// An easy handle borrowed from the pool for one exchange.
class Handle {
 public:
  Handle() : handle_(Curl::Get().Acquire()) {}
  ~Handle() {
    if (handle_ != nullptr) Curl::Get().Release(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Returns the first non-empty variable of the two, or "".
std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = ::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Returns the URL's scheme in lower case, or "" when it has none.
std::string schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':' && i > 0) return base::ToLowerAscii(url.substr(0, i));
    if (!letter && !(i > 0 && other)) break;
  }
  return "";
}

// Returns the URL with a password in its user part shown as "***", for messages.
std::string redacted(std::string url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.replace(colon + 1, at - colon - 1, "***");
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Returns the error for headers that would smuggle extra lines into the request.
std::optional<std::string> checkHeaders(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return "net/http: invalid header field name " + base::Quote(name);
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return "net/http: invalid header field value for " + base::Quote(name);
    }
  }
  return std::nullopt;
}

// What the callbacks learn while the exchange runs.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool in_headers = false;     // inside a response's header block
  int block_status = 0;        // the status line of that block
  std::string block_location;  // its Location, or ""
  std::string downgrade;       // a redirect refused for leaving https for http: its location
  bool redirect_body = false;  // the body being received belongs to a followed redirect
  bool got_final_headers = false;
  bool stopped = false;  // we ended the transfer on purpose (headers only, or body cap)
  // The final status settled the exchange at its headers; its body is being drained.
  bool settled = false;
  std::chrono::steady_clock::time_point settled_at{};
  size_t drained = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto fields = base::Fields(line);
    t->in_headers = true;
    t->block_status = fields.size() > 1 ? std::atoi(std::string(fields[1]).c_str()) : 0;
    t->block_location.clear();
    return line.size();
  }
  if (!t->in_headers) return line.size();  // trailers after a body
  std::string_view trimmed = base::TrimSpace(line);
  if (!trimmed.empty()) {
    constexpr std::string_view kLocation = "location:";
    if (trimmed.size() > kLocation.size() &&
        base::EqualFold(trimmed.substr(0, kLocation.size()), kLocation)) {
      t->block_location = base::TrimSpace(trimmed.substr(kLocation.size()));
    }
    return line.size();
  }
  t->in_headers = false;
  if (t->block_status >= 100 && t->block_status < 200) return line.size();
  // libcurl follows every 3xx that names a location (or fails past the limit), so its body
  // is not ours; any other answer is the final one.
  t->redirect_body = t->block_status >= 300 && t->block_status < 400 && !t->block_location.empty();
  if (t->redirect_body) {
    // Every hop is checked, not only the first: requests carry tokens, which must never
    // travel in plain text once the exchange was secured. A relative location keeps https.
    const char* current = nullptr;
    curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &current);
    if (current != nullptr && schemeOf(current) == "https" &&
        schemeOf(t->block_location) == "http") {
      t->downgrade = t->block_location;
      return 0;  // ends the transfer before libcurl follows
    }
    return line.size();
  }
  t->response.status = t->block_status;
  t->response.body.clear();
  t->response.truncated = false;
  t->got_final_headers = true;
  if (t->request->headers_only) {
    t->stopped = true;
    return 0;  // ends the transfer: the body is never read
  }
  const auto& settling = t->request->settled_by_headers;
  if (std::find(settling.begin(), settling.end(), t->block_status) != settling.end()) {
    t->settled = true;
    t->settled_at = std::chrono::steady_clock::now();
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (t->redirect_body) return len;
  if (t->settled) {
    t->drained += len;
    if (t->drained <= kSettledDrainBytes) return len;
    t->stopped = true;
    return 0;  // more than a short answer: the rest is not worth reading
  }
  std::string& body = t->response.body;
  size_t room = t->request->body_cap - std::min(body.size(), t->request->body_cap);
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  body.append(data, room);
  t->response.truncated = true;
  t->stopped = true;
  return 0;  // ends the transfer; the caller gets what fits
}

// Ends a settled answer whose body does not come at once.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (!t->settled || std::chrono::steady_clock::now() - t->settled_at < kSettledDrainTime) return 0;
  t->stopped = true;
  return 1;
}

std::string titleCase(std::string_view method) {
  std::string out = base::ToLowerAscii(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Returns the reason of a failed exchange in the words a user of the agent reads.
std::string failureReason(CURL* h, CURLcode code, const Transfer& t, const char* detail,
                          std::chrono::milliseconds timeout) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::Sprintf("timeout after %lld ms %s", static_cast<long long>(timeout.count()),
                           t.got_final_headers ? "reading body" : "awaiting headers");
    case CURLE_TOO_MANY_REDIRECTS:
      return base::Sprintf("stopped after %ld redirects", kMaxRedirects + 1);
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) return base::ErrnoText(static_cast<int>(os_errno));
      break;
    }
    default:
      break;
  }
  std::string text = *detail != '\0' ? detail : curl_easy_strerror(code);
  // Lower-case like the other reasons ("could not resolve host: x"), keeping "SSL ...".
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

CurlClient::CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

base::Result<HttpResponse> CurlClient::Do(const HttpRequest& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  if (!isToken(method)) return base::Fail("net/http: invalid method " + base::Quote(method));
  auto fail = [&](const std::string& url, const std::string& reason) {
    return base::Fail(titleCase(method) + " " + base::Quote(redacted(url)) + ": " + reason);
  };
  if (auto bad = checkHeaders(request)) return fail(request.url, *bad);
  std::string scheme = schemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return fail(request.url, "unsupported protocol scheme " + base::Quote(scheme));
  }

  Handle handle;
  CURL* h = handle.get();
  if (h == nullptr) return fail(request.url, "cannot create an HTTP transfer");
  Transfer transfer;
  transfer.handle = h;
  transfer.request = &request;
  char detail[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(0, timeout_.count())));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The trust store as the hashed directory, not the bundle file: the same roots, about
  // 1 MB less resident memory. SSL_CERT_FILE and SSL_CERT_DIR replace them as usual.
  const char* cert_file = ::getenv("SSL_CERT_FILE");
  const char* cert_dir = ::getenv("SSL_CERT_DIR");
  curl_easy_setopt(h, CURLOPT_CAINFO, cert_file != nullptr && *cert_file ? cert_file : nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH,
                   cert_dir != nullptr && *cert_dir ? cert_dir : "/etc/ssl/certs");

  // libcurl reads only some of the usual variables (not HTTP_PROXY): choose the proxy here.
  // Loopback addresses are never proxied.
  std::string proxy = scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy")
                                        : envFirst("HTTP_PROXY", "http_proxy");
  std::string no_proxy = envFirst("NO_PROXY", "no_proxy");
  if (base::TrimSpace(no_proxy) != "*") {
    no_proxy += no_proxy.empty() ? "" : ",";
    no_proxy += "localhost,127.0.0.0/8,::1";
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  // Only the caller's headers: drop libcurl's Accept, Expect and form Content-Type.
  Slist headers(curl_slist_append(nullptr, "Accept:"));
  curl_slist_append(headers.get(), "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || base::EqualFold(name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist_append(headers.get(), line.c_str());
  }
  if (!has_content_type) curl_slist_append(headers.get(), "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !request.body.empty()) {
    // Sent whole on every request, including after a 307 or 308; 301 to 303 turn a POST
    // into a GET as browsers do.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (!request.settled_by_headers.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  CURLcode code = curl_easy_perform(h);
  const bool ended_on_purpose =
      transfer.stopped && (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK);
  if (code == CURLE_OK || ended_on_purpose) {
    if (!transfer.got_final_headers) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = static_cast<int>(status);
    }
    return std::move(transfer.response);
  }
  std::string url = request.url;
  const char* where = nullptr;
  if (!transfer.downgrade.empty()) {
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where != nullptr) {
      url = where;
    }
    return fail(url, "refused to follow a redirect from https to http: " +
                         base::Quote(redacted(transfer.downgrade)));
  }
  CURLINFO info = code == CURLE_TOO_MANY_REDIRECTS ? CURLINFO_REDIRECT_URL : CURLINFO_EFFECTIVE_URL;
  if (curl_easy_getinfo(h, info, &where) == CURLE_OK && where != nullptr && *where != '\0') {
    url = where;
  }
  return fail(url, failureReason(h, code, transfer, detail, timeout_));
}

}  // namespace tolvanic::sys
