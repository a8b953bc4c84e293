/*
 * Drives a running Platform over loopback with an httplib client. The fixture starts one on a free
 * port for each of its tests; a test registers servers to get credentials, sends tasks, heartbeat
 * and evidence requests with them, and reads the outcome back from /api/servers. Injected faults
 * go in through /admin/faults and change how later requests are answered. The last two tests build
 * their own Platform, to cover HTTPS and failures to start.
 */
#include "devplatform/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <thread>

#include "devplatform/page.h"
#include "devplatform/signing.h"
#include "support/self_signed.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace tolvanic::devplatform {
namespace {

using base::Json;

constexpr const char* kServerToken = "server-token";

// Port 0 lets the system pick a free port, read back through port() or url() after Start().
// Without a certificate and key the platform is started for plain HTTP.
Options withToken(int port = 0, std::string monitors = "", std::string cert = "",
                  std::string key = "") {
  Options options;
  options.Port = port;
  options.Token = kServerToken;
  options.MonitorsPath = std::move(monitors);
  options.CertPath = std::move(cert);
  options.KeyPath = std::move(key);
  return options;
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitors_ = dir_.WriteFile("monitors.json", R"({"role":"web","monitors":{
      "hello":{"type":"custom","command":"echo hi"},
      "root":{"type":"disk","mount":"/","threshold":90}}})");
    Options options = withToken(0, monitors_);
    // Small enough for a handful of heartbeats to overflow the history.
    options.Keep = 3;
    platform_ = std::make_unique<Platform>(options);
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check that
    // the platform is up.
    ASSERT_OK(platform_->Start());
    client_ = std::make_unique<httplib::Client>(platform_->url());
  }

  // The Result is false when no response came at all, which is how a cut connection shows; a
  // refusal is a true Result with its status.
  httplib::Result post(const std::string& path, const Json& body) {
    return client_->Post(path.c_str(), body.dump(), "application/json");
  }

  // Servers registered without a fingerprint argument all share the default one, so a test that
  // needs them to differ must pass its own. If no response comes, the failure is recorded and
  // empty credentials are returned.
  Credentials registerServer(const std::string& hostname = "web-1",
                             const std::string& fingerprint = std::string(64, 'f')) {
    auto res = post("/daemon/v1/register", {{"token", kServerToken},
                                            {"hostname", hostname},
                                            {"ip_address", "10.0.0.7"},
                                            {"os", "linux"},
                                            {"arch", "amd64"},
                                            {"client_version", "0.3.3"},
                                            {"client_fingerprint", fingerprint}});
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 201) << res->body;
    Json reply = Json::parse(res->body);
    return {reply["server_id"], reply["session_token"]};
  }

  // An empty authorization sends no header at all, rather than a header with an empty value.
  httplib::Result tasks(const std::string& server_id, const std::string& authorization) {
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return client_->Get(("/daemon/v1/tasks?server_id=" + server_id).c_str(), headers);
  }

  // Pass true to read the kept lists, heartbeats and evidence_history, as well as the latest
  // state.
  Json servers(bool history = false) {
    auto res = client_->Get(history ? "/api/servers?history=1" : "/api/servers");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body)["servers"] : Json();
  }

  // Members are destroyed in reverse order: the client first, then the platform, and the directory
  // with its monitors file last.
  testing::TempDir dir_;
  std::string monitors_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PlatformTest, RegisterIssuesFreshCredentialsForTheRightToken) {
  // The wrong token differs from the right one only in the case of its last letter, so the
  // comparison has to be exact to the end. A JSON object without a usable token gets 401, while an
  // array gets 400 even though it contains the right token.
  struct Case {
    std::string_view name, body;
    int status;
    std::string_view reply;
  } refused[] = {
      {"wrong token", R"({"token":"server-tokeN"})", 401, "invalid server token"},
      {"no token", R"({"hostname":"x"})", 401, "invalid server token"},
      {"token of the wrong type", R"({"token":1})", 401, "invalid server token"},
      {"not an object", R"(["server-token"])", 400, "invalid request body: not a JSON object"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = client_->Post("/daemon/v1/register", std::string(c.body), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply);
  }

  // Token and hostname are enough: the other fields that registerServer sends may be left out.
  auto res = post("/daemon/v1/register", {{"token", kServerToken}, {"hostname", "web-1"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);
  const Json reply = Json::parse(res->body);
  const std::string token = reply["session_token"];
  EXPECT_TRUE(reply["server_id"].get<std::string>().starts_with("srv-"));
  EXPECT_EQ(token.size(), 64u);
  const Json& config = reply["config"];
  // withToken sets neither interval, so 30 and 60 are the defaults of Options.
  EXPECT_EQ(config["heartbeat_interval_seconds"], 30);
  EXPECT_EQ(config["report_interval_seconds"], 60);
  EXPECT_EQ(config["role"], "web");
  ASSERT_EQ(config["monitors"].size(), 2u);
  // Here the monitors are a list with the name inside each entry; the tasks reply keys them by
  // name instead.
  EXPECT_EQ(config["monitors"][0]["name"], "hello");
  // The signature covers the command and is keyed with the session token, so the same command is
  // signed differently for each server.
  EXPECT_EQ(config["monitors"][0]["signature"], HmacSha256Hex(token, "echo hi"));

  const Credentials second = registerServer("web-2");
  EXPECT_NE(second.ServerID, reply["server_id"]);
  EXPECT_NE(second.SessionToken, token);
}

TEST_F(PlatformTest, TasksAnswerOnlyTheServersOwnSessionToken) {
  const Credentials a = registerServer("a");
  const Credentials b = registerServer("b");
  // Each row breaks one thing: the header, the token's owner, the scheme or the id. The status and
  // text are the same for all of them, so the reply does not tell an unknown id from a wrong
  // token.
  struct Case {
    std::string_view name;
    std::string server_id, authorization;
  } refused[] = {
      {"no header", a.ServerID, ""},
      {"another server's token", a.ServerID, "Bearer " + b.SessionToken},
      {"not a bearer", a.ServerID, "Basic " + a.SessionToken},
      {"unknown server", "srv-000000000000", "Bearer " + a.SessionToken},
      {"no server id", "", "Bearer " + a.SessionToken},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = tasks(c.server_id, c.authorization);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "unknown server or invalid session token");
  }

  // The refusals above used up nothing: b's own pair still works, and its commands are signed with
  // b's token.
  auto res = tasks(b.ServerID, "Bearer " + b.SessionToken);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Json reply = Json::parse(res->body);
  EXPECT_EQ(reply["monitors"]["hello"]["signature"], HmacSha256Hex(b.SessionToken, "echo hi"));
  EXPECT_EQ(reply["maintenance_active"], false);

  // The new file is written elsewhere and renamed over the old one, so the platform finds either
  // the old content or the new, never half a file. Both temp dirs must be on one filesystem, or
  // rename fails.
  testing::TempDir scratch;
  scratch.WriteFile("next.json", R"({"monitors":{},"maintenance_active":true})");
  ASSERT_EQ(::rename(scratch.Path("next.json").c_str(), monitors_.c_str()), 0);
  res = tasks(b.ServerID, "Bearer " + b.SessionToken);
  ASSERT_TRUE(res);
  // The next poll shows the new file without a restart. It names no role, so the reply says "dev".
  // Comparing the whole body also fixes the order of the keys.
  EXPECT_EQ(res->body, R"({"role":"dev","monitors":{},"maintenance_active":true})");
}

TEST_F(PlatformTest, HeartbeatsAndEvidenceAreCheckedAndKept) {
  const Credentials a = registerServer();
  const Json heartbeat = {{"server_id", a.ServerID},
                          {"session_token", a.SessionToken},
                          {"load_1m", 0.5},
                          {"self_rss_bytes", 1234}};
  for (const char* path : {"/daemon/v1/heartbeat", "/daemon/v1/evidence"}) {
    SCOPED_TRACE(path);
    // A wrong token, an unknown id with a real token, and no token at all.
    for (const Json& body : {Json{{"server_id", a.ServerID}, {"session_token", "x"}},
                             Json{{"server_id", "srv-1"}, {"session_token", a.SessionToken}},
                             Json{{"server_id", a.ServerID}}}) {
      auto res = post(path, body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
    }
    // A body that does not parse is refused with 400, before there are any credentials to judge.
    auto res = client_->Post(path, "{", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }

  // With Keep at 3, uptimes 0 to 4 leave 2, 3 and 4 in the history, while the received count goes
  // on to 5. The error comes only with heartbeat 1, which drops out of the history, so last_error
  // has to be stored apart from it.
  for (int i = 0; i < 5; ++i) {
    Json body = heartbeat;
    body["uptime_seconds"] = i;
    if (i == 1) body["last_error"] = "tasks poll: boom";
    auto res = post("/daemon/v1/heartbeat", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // The null and the empty list are there on purpose: the inventory must come back exactly as
  // sent.
  const Json inventory = {{"docker", nullptr},
                          {"services", Json::array()},
                          {"ports", {{{"port", 22}, {"process", "sshd"}}}},
                          {"mounts", {{{"mount", "/"}, {"total_gb", 9.5}, {"used_pct", 47}}}}};
  Json evidence = {{"server_id", a.ServerID},
                   {"session_token", a.SessionToken},
                   {"monitors", {{{"monitor", "cpu"}, {"status", "ok"}, {"value", "load 0.1"}}}},
                   {"alerts", Json::array()},
                   {"discovery", inventory}};
  ASSERT_EQ(post("/daemon/v1/evidence", evidence)->status, 200);
  // The second report has a new status but no discovery: the first must replace the shown
  // evidence, the second must leave the inventory alone.
  evidence.erase("discovery");
  evidence["monitors"][0]["status"] = "critical";
  ASSERT_EQ(post("/daemon/v1/evidence", evidence)->status, 200);

  const Json list = servers(true);
  ASSERT_EQ(list.size(), 1u);
  const Json& server = list[0];
  EXPECT_EQ(server["hostname"], "web-1");
  EXPECT_EQ(server["remote_addr"], "127.0.0.1");
  EXPECT_EQ(server["heartbeats_received"], 5);
  EXPECT_EQ(server["heartbeats"].size(), 3u) << "only the last 3 are kept";
  EXPECT_EQ(server["heartbeat"]["uptime_seconds"], 4);
  EXPECT_EQ(server["last_error"], "tasks poll: boom") << "the last non-empty error stays";
  EXPECT_EQ(server["evidence"]["monitors"][0]["status"], "critical");
  EXPECT_EQ(server["inventory"], inventory) << "evidence without discovery keeps the inventory";
  // The posted bodies carried the token themselves, so it must be taken out of the kept heartbeats
  // and evidence too; the list was fetched with history to cover those.
  EXPECT_EQ(list.dump().find(a.SessionToken), std::string::npos) << "no session token shown";
}

TEST_F(PlatformTest, PageDataNamesResultsAndShowsRefusalsAndSharedFingerprints) {
  const Credentials a = registerServer("a");
  const Credentials b = registerServer("b");  // the same fingerprint as a
  const Credentials c = registerServer("c", std::string(64, 'c'));
  // The order matters: the rows are expected by latest refusal, and srv-gone is refused twice with
  // another request in between.
  struct Refused {
    const char* path;
    std::string server_id, token;
  } refused[] = {
      {"/daemon/v1/heartbeat", "srv-gone", "x"},
      {"/daemon/v1/evidence", a.ServerID, "stale-token"},
      {"/daemon/v1/tasks", "srv-lost", "z"},
      {"/daemon/v1/heartbeat", "srv-gone", "y"},
      {"/daemon/v1/tasks", b.ServerID, "old-token"},
  };
  // Tasks carries the id in the query and the token in a header; the other two endpoints carry
  // both in the JSON body.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    auto res = std::string_view(r.path) == "/daemon/v1/tasks"
                   ? tasks(r.server_id, "Bearer " + r.token)
                   : post(r.path, {{"server_id", r.server_id}, {"session_token", r.token}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 401);
  }
  // An accepted request must add no row to the refusals.
  ASSERT_EQ(
      post("/daemon/v1/heartbeat", {{"server_id", c.ServerID}, {"session_token", c.SessionToken}})
          ->status,
      200);

  auto res = client_->Get("/api/servers");
  ASSERT_TRUE(res);
  const Json page = Json::parse(res->body);
  // Results are named by what they measure, a custom check by its command and a disk check by its
  // mount; this map leads from there back to the names in the monitors file.
  EXPECT_EQ(page["monitor_names"],
            Json::parse(R"({"custom:echo hi":["hello"],"disk:/":["root"]})"));

  // One row per server id, newest first.
  struct Row {
    std::string server_id, endpoint, reason, hostname;
    int count;
  } want[] = {
      {b.ServerID, "tasks", "wrong session token", "b", 1},
      {"srv-gone", "heartbeat", "unknown server id", "", 2},
      {"srv-lost", "tasks", "unknown server id", "", 1},
      {a.ServerID, "evidence", "wrong session token", "a", 1},
  };
  // Five refusals make four rows. The two for srv-gone, first and fourth in the table, merge into
  // one with count 2, placed by the later one: after b, the fifth, and before srv-lost, the third.
  // An id that was never issued has no hostname to show.
  const Json& rows = page["refused"];
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].server_id);
    EXPECT_EQ(rows[i]["server_id"], want[i].server_id);
    EXPECT_EQ(rows[i]["endpoint"], want[i].endpoint);
    EXPECT_EQ(rows[i]["reason"], want[i].reason);
    EXPECT_EQ(rows[i]["hostname"], want[i].hostname);
    EXPECT_EQ(rows[i]["count"], want[i].count);
    EXPECT_EQ(rows[i]["remote_addr"], "127.0.0.1");
    // The refusal and the page may fall on either side of a second's boundary, hence the slack of
    // 1.
    EXPECT_LE(std::abs(rows[i]["at"].get<int64_t>() - page["now"].get<int64_t>()), 1);
  }
  // A refused token may be a real one gone stale, so the page must not repeat it.
  EXPECT_EQ(res->body.find("stale-token"), std::string::npos);
  EXPECT_EQ(res->body.find("old-token"), std::string::npos);

  const Json& list = page["servers"];
  ASSERT_EQ(list.size(), 3u);
  // Servers a and b share the default fingerprint, so each names the other but not itself; c has
  // its own and gets an empty list rather than a missing key.
  EXPECT_EQ(list[0]["same_fingerprint_as"], Json::array({b.ServerID}));
  EXPECT_EQ(list[1]["same_fingerprint_as"], Json::array({a.ServerID}));
  EXPECT_EQ(list[2]["same_fingerprint_as"], Json::array());
}

TEST_F(PlatformTest, LateEvidenceTakesItsPlaceByItsOwnTimestamp) {
  const Credentials a = registerServer();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The timestamp is the sender's time of measurement, which may lie far before the arrival.
  auto evidence = [&](int64_t timestamp, const char* status) {
    return Json{{"server_id", a.ServerID},
                {"session_token", a.SessionToken},
                {"timestamp", timestamp},
                {"monitors", {{{"monitor", "cpu"}, {"status", status}, {"value", "x"}}}},
                {"alerts", Json::array()}};
  };
  ASSERT_EQ(post("/daemon/v1/evidence", evidence(now, "ok"))->status, 200);
  // Kept by the agent through an hour-long outage, sent after the fresh one.
  ASSERT_EQ(post("/daemon/v1/evidence", evidence(now - 3600, "critical"))->status, 200);

  const Json server = servers(true).at(0);
  EXPECT_EQ(server["evidence"]["monitors"][0]["status"], "ok") << "the newest measurement shows";
  EXPECT_EQ(server["evidence_late_seconds"], 0);
  // Only the hour-old report counts as late, and late_evidence_oldest holds its own timestamp, not
  // its time of arrival.
  EXPECT_EQ(server["late_evidence_received"], 1);
  EXPECT_EQ(server["late_evidence_oldest"], now - 3600);
  // The history is ordered by timestamp: the report that arrived second comes first.
  const Json& history = server["evidence_history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["body"]["timestamp"], now - 3600);
  // At least, not exactly, 3600: the clock may have moved on between taking now and the arrival.
  EXPECT_GE(history[0]["late_seconds"].get<int64_t>(), 3600);
  EXPECT_EQ(history[1]["body"]["timestamp"], now);
}

TEST_F(PlatformTest, FaultsAnswerTheNextRequestsOfTheirEndpoint) {
  const Credentials a = registerServer();
  const std::string bearer = "Bearer " + a.SessionToken;
  // An ASSERT inside the lambda leaves only the lambda; the test itself goes on after a failure
  // here.
  auto setFault = [&](const char* text) {
    auto res = client_->Post("/admin/faults", text, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  };

  // Count 2 covers the next two requests, and the third is handled normally again.
  setFault(R"({"endpoint":"tasks","status":503,"body":"down","count":2})");
  for (int i = 0; i < 2; ++i) {
    auto res = tasks(a.ServerID, bearer);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "down");
  }
  EXPECT_EQ(tasks(a.ServerID, bearer)->status, 200);

  // Without a status the fault answers 200, and without a count it lasts for one request. The body
  // is a JSON string whose text is sent as it stands.
  setFault(R"({"endpoint":"tasks","body":"{\"monitors\":[]}"})");
  auto res = tasks(a.ServerID, bearer);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"monitors":[]})");

  // The first entry is valid, but the second has a string where cut takes a boolean. The empty
  // object read back afterwards also shows that the earlier faults are used up.
  res = client_->Post("/admin/faults",
                      R"([{"endpoint":"register","status":500},{"endpoint":"tasks","cut":"no"}])",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << "a list is set whole or not at all";
  EXPECT_EQ(client_->Get("/admin/faults")->body, "{}");

  setFault(R"({"endpoint":"evidence","status":429,"retry_after":"7"})");
  // This body holds no credentials and would otherwise get 401, so the 429 shows that a fault is
  // answered before they are checked.
  res = post("/daemon/v1/evidence", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->get_header_value("Retry-After"), "7");

  // Faults wait separately for each endpoint: evidence is asked first although it is listed
  // second, and leaves the heartbeat fault in place.
  setFault(R"([{"endpoint":"heartbeat","cut":true},{"endpoint":"evidence","status":502}])");
  EXPECT_EQ(post("/daemon/v1/evidence", {})->status, 502);
  res =
      post("/daemon/v1/heartbeat", {{"server_id", a.ServerID}, {"session_token", a.SessionToken}});
  EXPECT_FALSE(res) << "the connection was cut";
  // The credentials were valid, so a count of 0 shows that the cut came before the heartbeat was
  // recorded.
  EXPECT_EQ(servers()[0]["heartbeats_received"], 0);

  setFault(R"({"endpoint":"register","delay_ms":1})");
  // The count left out above reads back as 1.
  EXPECT_EQ(client_->Get("/admin/faults")->body, R"({"register":{"count":1,"delay_ms":1}})");
  // Sixteen characters are "srv-" and twelve more.
  EXPECT_EQ(registerServer().ServerID.size(), 16u) << "a delay alone is then handled normally";

  res =
      client_->Post("/admin/faults", R"({"endpoint":"nowhere","status":500})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // A fault given in seconds has no count to use up; it reads back as the time left, and deleting
  // the faults ends it early.
  setFault(R"({"endpoint":"evidence","status":503,"seconds":600})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/daemon/v1/evidence", {})->status, 503);
  EXPECT_EQ(client_->Get("/admin/faults")->body,
            R"({"evidence":{"seconds_left":600,"status":503}})")
      << "a stretch lasts its time, however many requests come";
  EXPECT_EQ(client_->Delete("/admin/faults")->body, "{}");
}

TEST_F(PlatformTest, StopCutsAnInjectedDelayShort) {
  auto res = client_->Post("/admin/faults", R"({"endpoint":"register","delay_ms":60000})",
                           "application/json");
  ASSERT_TRUE(res);
  // The thread has a client of its own because the main thread polls through client_ meanwhile. It
  // ignores the result, since the request may end in any way once the platform stops.
  std::thread waiting([url = platform_->url()] {
    httplib::Client client(url);
    (void)client.Post("/daemon/v1/register", "{}", "application/json");
  });
  // Once the fault is taken the request sits in its delay; Stop() must end it, not wait 60 s.
  while (client_->Get("/admin/faults")->body != "{}") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform_->Stop();
  // A std::thread destroyed while still joinable ends the whole program, so it is joined before
  // the test returns.
  waiting.join();
}

TEST_F(PlatformTest, PageIsSelfContainedAndLockedDown) {
  struct Case {
    const char* path;
    std::string_view type, contains;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/app.js\""},
      {"/app.js", "text/javascript; charset=utf-8", "/api/servers"},
      {"/app.css", "text/css; charset=utf-8", ".status-critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client_->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    // The page, its script and its style sheet all carry the same policy, compared with the
    // constant the platform exports.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kPagePolicy);
    EXPECT_NE(res->body.find(c.contains), std::string::npos);
    // No markup is ever built from data, and nothing is loaded from elsewhere.
    EXPECT_EQ(res->body.find("innerHTML"), std::string::npos);
    // This rules out more than links: the letters "http" anywhere in these files, even in a
    // comment or an XML namespace, fail the test.
    EXPECT_EQ(res->body.find("http"), std::string::npos);
  }
}

TEST(PlatformTlsTest, ServesHttpsWithTheGivenCertificate) {
  testing::TempDir dir;
  const testing::CertFiles pair = testing::MakeSelfSignedCert(dir);
  Platform platform(withToken(0, "", pair.cert, pair.key));
  ASSERT_OK(platform.Start());
  ASSERT_TRUE(platform.url().starts_with("https://127.0.0.1:"));

  httplib::Client untrusting(platform.url());
  // Verification is switched on explicitly in both clients, so the CA file is the only difference
  // between the refused and the accepted one.
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/api/servers")) << "a self-signed certificate is not trusted";

  httplib::Client trusting(platform.url());
  // A self-signed certificate is its own issuer, so the certificate itself serves as the CA file.
  trusting.set_ca_cert_path(pair.cert.c_str());
  trusting.enable_server_certificate_verification(true);
  auto res = trusting.Get("/api/servers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(PlatformStartTest, ReportsWhatKeepsItFromStarting) {
  testing::TempDir dir;
  // Stays alive to the end of the test, so that its port is still taken when the first case tries
  // it.
  Platform busy(withToken());
  ASSERT_OK(busy.Start());

  struct Case {
    std::string_view name;
    Options options;
    std::string error;
  } cases[] = {
      {"port in use", withToken(busy.port()),
       "cannot listen on 127.0.0.1:" + std::to_string(busy.port())},
      {"broken monitors file", withToken(0, dir.WriteFile("m.json", "{")), ""},
      {"missing certificate", withToken(0, "", dir.Path("no.pem"), dir.Path("no.key")),
       "cannot load TLS certificate " + dir.Path("no.pem") + " and key " + dir.Path("no.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructing a Platform with bad options is expected to work; the trouble is reported by
    // Start().
    Platform platform(c.options);
    auto started = platform.Start();
    ASSERT_FALSE(started.has_value());
    // An empty error means that only the failure is checked and not its wording, as for the broken
    // monitors file.
    if (!c.error.empty()) {
      EXPECT_EQ(started.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tolvanic::devplatform
