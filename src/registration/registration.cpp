#include "registration/registration.h"

namespace tolvanic::registration {
namespace {

// The architecture this binary was compiled for, in the platform's naming; a build for any
// other processor must name its own rather than pass for one of these.
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "registration: name this processor architecture for the platform"
#endif

// Decodes the reply to a registration; the body is freed with the response on return, before
// the caller hands the memory back.
base::Result<RegisterResponse> decodeReply(sys::HttpResponse response) {
  if (response.status != 200 && response.status != 201) {
    return base::Fail(httputil::StatusError("register failed", response));
  }
  auto reply = httputil::ReplyBody(response);
  if (!reply) return base::Fail(std::move(reply.error()));
  return DecodeRegisterResponse(*reply);
}

}  // namespace

base::Result<std::string> EncodeRegisterRequest(const RegisterRequest& request) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("token", request.Token);
  w.Member("hostname", request.Hostname);
  w.Member("ip_address", request.IPAddress);
  w.Member("os", request.OS);
  w.Member("arch", request.Arch);
  w.Member("client_version", request.ClientVersion);
  w.MemberUnlessEmpty("client_fingerprint", request.ClientFingerprint);
  w.EndObject();
  return w.Finish();
}

base::Result<RegisterResponse> DecodeRegisterResponse(std::string_view body) {
  auto json = base::ParseJsonStream(body);
  if (!json) return base::Fail(std::move(json.error()));
  RegisterResponse response;
  base::FieldReader reader(*json);
  reader.Text("server_id", response.ServerID);
  reader.Text("session_token", response.SessionToken);
  if (const base::Json* config = reader.Find("config")) {
    base::FieldReader c(*config);
    c.Int("heartbeat_interval_seconds", response.Config.HeartbeatIntervalSeconds);
    c.Int("report_interval_seconds", response.Config.ReportIntervalSeconds);
    c.Text("role", response.Config.Role);
    if (const base::Json* monitors = c.Find("monitors")) {
      // Moved, not copied: the parsed reply is ours, and a large list need not exist twice.
      response.Config.Monitors = std::move(const_cast<base::Json&>(*monitors));
    }
    if (!c.status()) reader.Fail(c.status().error());
  }
  if (!reader.status()) return base::Fail(reader.status().error());
  return response;
}

base::Result<RegisterResponse> Register(const std::string& platform_url, const std::string& token,
                                        const std::string& hostname, const std::string& ip_address,
                                        const std::string& client_version,
                                        const std::string& fingerprint,
                                        const httputil::Transport& transport, int* status) {
  // What the binary was built for, not detected at run time.
  RegisterRequest request{token, hostname, ip_address, "linux", kArch, client_version, fingerprint};
  auto http_request =
      httputil::NewPlatformPost(platform_url, "register", EncodeRegisterRequest(request));
  if (!http_request) return base::Fail(std::move(http_request.error()));
  http_request->body_cap = httputil::kReplyCap;
  http_request->error_body_cap = httputil::kErrorBodyCap;
  if (status != nullptr) *status = 0;
  return httputil::ExchangeAndDecode(
      transport, [&](sys::HttpClient& client) { return client.Do(*http_request); },
      [status](sys::HttpResponse response) {
        if (status != nullptr) *status = response.status;
        return decodeReply(std::move(response));
      });
}

}  // namespace tolvanic::registration
