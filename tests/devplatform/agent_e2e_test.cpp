// The built agent against the development platform, over real HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "agent_fixture.h"
#include "support/machine_arch.h"
#include "support/self_signed.h"
#include "support/status.h"

namespace tolvanic::testing {
namespace {

using base::Json;
using std::chrono::seconds;

using AgentE2eTest = AgentFixture;

// The beginning of the line printed on a first registration. The tests wait for it after a start,
// and its absence after a restart shows that the stored identity was used.
constexpr const char* kRegistered = "[tolvanic-client] registered: server_id=";

// True once the platform holds a result for the signed echo command, so the agent has by then
// registered, fetched its monitors, run them and delivered evidence. A server record without that
// result gives false, so the wait goes on.
bool hasResults(const Json& server) { return ResultOf(server, "custom:echo hello").is_object(); }

// Follows one agent from registration to a clean stop, with a correctly signed command and a
// tampered one in the same set of monitors.
TEST_F(AgentE2eTest, RegistersRunsSignedCommandsAndRefusesTamperedOnes) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForLine(kRegistered, seconds(15))) << agent->out() << agent->err();

  const Json server = AwaitServer([](const Json& s) {
    // Results, inventory and heartbeats may arrive at different moments, so the wait asks for them
    // together. The checks below can then read a single snapshot.
    return hasResults(s) && s["inventory"].is_object() && s["heartbeats_received"] >= 1;
  });
  ASSERT_TRUE(server.is_object()) << agent->out() << agent->err();
  EXPECT_EQ(server["client_version"], "0.3.3");
  EXPECT_EQ(server["os"], "linux");
  EXPECT_EQ(server["arch"], MachineArch()) << "the architecture the agent was built for";
  EXPECT_EQ(server["client_fingerprint"].get<std::string>().size(), 64u);

  const Json hello = ResultOf(server, "custom:echo hello");
  EXPECT_EQ(hello["status"], "ok");
  EXPECT_EQ(hello["value"], "exit=0 (expected 0) | hello");
  // The refused command still produces a result, with the reason in both value and error, so the
  // platform can see that it was not run.
  const Json tampered = ResultOf(server, "custom:echo tampered");
  EXPECT_EQ(tampered["status"], "error");
  EXPECT_EQ(tampered["value"], "rejected: missing or invalid command signature");
  EXPECT_EQ(tampered["error"], "monitor signature mismatch \u2014 refusing to execute");
  // The port and URL monitors are pointed at the platform itself, which is known to be listening
  // while the agent reports to it.
  EXPECT_EQ(ResultOf(server, "port:" + std::to_string(platform_->port()))["status"], "ok");
  EXPECT_EQ(ResultOf(server, "url:" + platform_->url() + "/")["status"], "ok");
  for (const char* builtin : {"cpu", "memory", "disk"}) {
    EXPECT_TRUE(ResultOf(server, builtin).is_object()) << builtin;
  }

  const Json& inventory = server["inventory"];
  ASSERT_TRUE(inventory["docker"].is_array());
  EXPECT_EQ(inventory["docker"][0]["name"], "web-frontend");
  EXPECT_EQ(inventory["services"][0]["name"], "nginx");
  EXPECT_TRUE(inventory["mounts"].is_array());

  EXPECT_TRUE(agent->WaitForLine("[reporter] evidence sent OK", seconds(10))) << agent->out();
  const RunResult run = StopAgent(*agent);
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

// Maintenance stops the monitoring cycles but not the heartbeats. The second half restarts the
// agent with the switch off and expects results without a new registration.
TEST_F(AgentE2eTest, MaintenanceSkipsCyclesUntilTheSwitchIsOff) {
  StartPlatform();
  Json tasks = DemoMonitors();
  tasks["maintenance_active"] = true;
  WriteMonitors(tasks);
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForLine("skipped (maintenance active)", seconds(15)))
      << agent->out() << agent->err();
  // Waiting for a heartbeat proves that the agent still reports in maintenance and ensures that
  // Servers() has an entry to index on the next line.
  ASSERT_TRUE(AwaitServer([](const Json& s) { return s["heartbeats_received"] >= 1; }).is_object());
  EXPECT_EQ(Servers()[0]["evidence_received"], 0) << "nothing is sent in maintenance";
  ASSERT_EQ(StopAgent(*agent).exit_code, 0);

  // The switch is read at start (and every poll); a restart keeps the stored identity.
  tasks["maintenance_active"] = false;
  // Has to be written before the agent starts, because the switch is read at start and the next
  // poll would come too late for this test.
  WriteMonitors(tasks);
  agent = StartAgent();
  EXPECT_TRUE(AwaitServer(hasResults).is_object()) << agent->out() << agent->err();
  const RunResult run = StopAgent(*agent);
  // This output belongs to the second agent, so neither the registration line nor the skip line of
  // the first run can appear in it.
  EXPECT_EQ(run.out.find(kRegistered), std::string::npos) << "no second registration";
  EXPECT_EQ(run.out.find("skipped (maintenance active)"), std::string::npos) << run.out;
  EXPECT_EQ(Servers().size(), 1u);
}

// Injects three kinds of failure in turn: a temporary 503, a cut connection and a 401. The first
// two must be retried without an error line, while the last must be printed and passed on to the
// platform.
TEST_F(AgentE2eTest, InjectedFaultsAreRetriedOrReported) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitServer(hasResults).is_object()) << agent->out() << agent->err();

  // Two 503s, then the third attempt of the same heartbeat gets through.
  const int64_t before = Servers()[0]["heartbeats_received"];
  // Set after the count has been read, so the wait below needs at least two further heartbeats to
  // be received.
  SetFault({{"endpoint", "heartbeat"}, {"status", 503}, {"count", 2}});
  SetFault({{"endpoint", "evidence"}, {"cut", true}});
  EXPECT_TRUE(AwaitServer([before](const Json& s) {
                return s["heartbeats_received"] > before + 1;
              }).is_object());

  // A refused evidence message is printed and travels in the next heartbeat.
  SetFault({{"endpoint", "evidence"}, {"status", 401}, {"body", "session expired"}});
  EXPECT_TRUE(
      agent->WaitForLine("[reporter] error: evidence failed: 401 session expired", seconds(15)))
      << agent->out();
  // The message reaches the platform through a heartbeat, a route that still works while evidence
  // is being refused.
  EXPECT_TRUE(AwaitServer([](const Json& s) {
                return s["last_error"] == "evidence failed: 401 session expired";
              }).is_object());

  const RunResult run = StopAgent(*agent);
  // Checked after the agent has stopped, when its output is complete. Searching earlier could miss
  // a line still to come.
  EXPECT_EQ(run.out.find("heartbeat error"), std::string::npos) << "503s were retried";
  EXPECT_EQ(run.out.find("[reporter] error: server error"), std::string::npos)
      << "the cut connection was retried";
}

// Restarts the platform with its records lost, so the agent's identity becomes unknown. The agent
// has to register again, switch to the new session token, store the new identity and still deliver
// the evidence refused in between.
TEST_F(AgentE2eTest, APlatformThatLostItsRecordsGetsTheAgentBackWithinAFewHeartbeats) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  const Json before = AwaitServer(hasResults);
  ASSERT_TRUE(before.is_object()) << agent->out() << agent->err();
  // Copied before the restart, because the old id is needed later for comparison and the platform
  // will no longer list it.
  const std::string old_id = before["server_id"];

  RestartPlatform();
  ASSERT_TRUE(agent->WaitForLine("registered again as server_id=", seconds(15))) << agent->out();
  // Evidence is accepted again, its signed commands verified with the new session token.
  const Json after = AwaitServer([](const Json& s) {
    // An "ok" for the signed command needs a signature that verifies under the new session token,
    // so this covers more than the registration itself.
    return ResultOf(s, "custom:echo hello")["status"] == "ok" && s["heartbeats_received"] >= 1;
  });
  ASSERT_TRUE(after.is_object()) << agent->out();
  EXPECT_NE(after["server_id"], old_id);
  EXPECT_EQ(Servers().size(), 1u);
  // The replay of what was kept meanwhile may still be under way.
  EXPECT_TRUE(agent->WaitForLine("[reporter] kept evidence sent: ", seconds(15))) << agent->out();

  const RunResult run = StopAgent(*agent);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(
      run.out.find("[tolvanic-client] the platform no longer knows server_id=" + old_id +
                   ": registered again as server_id=" + after["server_id"].get<std::string>()),
      std::string::npos)
      << run.out;
  // Registered again at the second refused heartbeat, and none refused after it.
  size_t refused = 0;
  // Counts occurrences by searching again from one character past the last match. After a match at
  // 100 the next search starts at 101, and without the ++at it would find the same one without
  // end.
  for (size_t at = 0;
       (at = run.out.find("heartbeat error: heartbeat failed: 401", at)) != std::string::npos;
       ++at) {
    ++refused;
  }
  // Exactly two: a single refusal is not enough to register again, and a third would mean the new
  // identity was not taken up in time.
  EXPECT_EQ(refused, 2u) << run.out;
  // Read after the agent has stopped, so the file cannot change during the check.
  auto state = base::ParseJson(ReadFile(dir_.Path("etc/state.json")));
  ASSERT_OK(state);
  EXPECT_EQ((*state)["server_id"], after["server_id"]) << "the new identity survives a restart";
  // Evidence refused under the old identity was kept and went out under the new one.
  EXPECT_NE(run.out.find("[reporter] kept evidence sent: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("kept evidence dropped"), std::string::npos) << run.out;
}

// The platform refuses evidence with 429 and Retry-After for a stretch: the agent keeps what
// it measured meanwhile and sends it once the platform takes evidence again. The page's data
// shows the live result, and beside it how much came in late and how far back it reaches.
TEST_F(AgentE2eTest, EvidenceKeptThroughRefusalsArrivesLateBesideTheLiveResult) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitServer(hasResults).is_object()) << agent->out() << agent->err();
  // Taken before the fault is set, so the refusals cannot begin earlier than this. The time bounds
  // below count from it.
  const int64_t refused_from = static_cast<int64_t>(std::time(nullptr));
  SetFault({{"endpoint", "evidence"},
            {"status", 429},
            {"body", "slow down"},
            {"retry_after", "1"},
            {"seconds", 13}});
  // Once the platform takes evidence again, its latest result is the live one.
  const Json server = AwaitServer(
      [&](const Json& s) {
        // The refusals last 13 seconds, so a live timestamp beyond refused_from + 13 was measured
        // after they ended. With refused_from at 1000, the live result must be later than 1013,
        // and at least one late delivery must have been counted.
        return s["late_evidence_received"].get<int64_t>() >= 1 &&
               s["evidence"]["timestamp"].get<int64_t>() > refused_from + 13;
      },
      seconds(45));
  ASSERT_TRUE(server.is_object()) << agent->out();
  const RunResult run = StopAgent(*agent);

  // The oldest late evidence must come from the start of the refusals, so the agent kept the first
  // measurements too and not just recent ones. With refused_from at 1000 the accepted range is 998
  // to 1003, which leaves room for the timing of a cycle.
  EXPECT_LE(server["late_evidence_oldest"].get<int64_t>(), refused_from + 3) << server.dump();
  EXPECT_GE(server["late_evidence_oldest"].get<int64_t>(), refused_from - 2) << server.dump();
  // The live result itself must be recent. Replayed evidence up to 13 seconds old must not be
  // shown in its place.
  EXPECT_LT(server["evidence_late_seconds"].get<int64_t>(), 10) << server.dump();
  EXPECT_NE(run.out.find("[reporter] error: evidence failed: 429 slow down"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("dropped"), std::string::npos) << run.out;
}

// Runs two agents in turn against one TLS platform with a self-signed certificate. The first does
// not trust it and has to give up, and the second is handed the certificate and has to work
// normally.
TEST_F(AgentE2eTest, TlsNeedsTheCertificateToBeTrusted) {
  const CertFiles pair = MakeSelfSignedCert(dir_);
  StartPlatform(pair.cert, pair.key);
  WriteMonitors(DemoMonitors());

  auto refused = StartAgent({"SSL_CERT_FILE="});
  // Waits for the agent to exit by itself, with no stop signal sent: a failed registration ends
  // the process with code 1.
  const RunResult run = refused->Wait(seconds(30));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("ERROR: registration failed: ")) << run.err;
  // The failed attempt must leave no server record behind.
  EXPECT_TRUE(Servers().empty());

  // The certificate is self-signed, so the same file serves as the trust anchor that OpenSSL reads
  // from SSL_CERT_FILE.
  auto trusted = StartAgent({"SSL_CERT_FILE=" + pair.cert});
  EXPECT_TRUE(trusted->WaitForLine(kRegistered, seconds(15))) << trusted->err();
  EXPECT_TRUE(AwaitServer(hasResults).is_object()) << trusted->out() << trusted->err();
}

// Sends SIGHUP twice to a running agent and expects a fresh fetch of the monitors both times, with
// the process still alive to be stopped in the normal way.
TEST_F(AgentE2eTest, HangupFetchesTheChangedMonitorsAtOnceAndTheAgentRunsOn) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForLine("[tolvanic-client] running", seconds(15)))
      << agent->out() << agent->err();

  // The task poll's own period is five minutes: only the hangup can bring these in.
  Json tasks = DemoMonitors();
  tasks["monitors"]["reloaded"] = {{"type", "custom"}, {"command", "echo reloaded"}};
  // The changed tasks must be in place before the signal, because the hangup triggers the fetch
  // and a later write would wait for the regular poll.
  WriteMonitors(tasks);
  agent->Signal(SIGHUP);
  EXPECT_TRUE(
      agent->WaitForLine("[tolvanic-client] received hangup, fetching tasks now", seconds(5)))
      << agent->out();
  ASSERT_TRUE(agent->WaitForLine(
      "[tolvanic-client] monitors updated: 7 configured (maintenance=false)", seconds(10)))
      << agent->out() << agent->err();
  // The update line shows that the list was received. This wait shows that the added command also
  // passes its signature check and runs.
  const Json server = AwaitServer(
      [](const Json& s) { return ResultOf(s, "custom:echo reloaded")["status"] == "ok"; });
  EXPECT_TRUE(server.is_object()) << agent->out() << agent->err();

  // A second hangup is served the same way.
  tasks["maintenance_active"] = true;
  WriteMonitors(tasks);
  agent->Signal(SIGHUP);
  // The count stays at 7 because only the maintenance flag changed. The text "maintenance=true"
  // sets this line apart from the one printed after the first hangup.
  EXPECT_TRUE(agent->WaitForLine(
      "[tolvanic-client] monitors updated: 7 configured (maintenance=true)", seconds(10)))
      << agent->out() << agent->err();

  const RunResult run = StopAgent(*agent);
  // A signal of 0 means the process exited instead of being killed. The default action of SIGHUP
  // is to terminate, so this also shows that the agent handles it.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("[tolvanic-client] received terminated, shutting down...\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace tolvanic::testing
