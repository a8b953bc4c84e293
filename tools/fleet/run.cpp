/*
 * Drives one fleet run from an empty work directory to the verdict. Fleet::run calls prepare,
 * scenario and finish in that order on a single thread, and the waits of the last two go through
 * superviseFor, which reaps and restarts agents while it polls the platform's record. The scenario
 * leaves its times and marks in Fleet's fields, and report later cuts the per-second record along
 * them. Failures travel back as base::Status, and the destructor ends the child processes and
 * clears the directory on each way out of run.
 */
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/out.h"
#include "base/text.h"
#include "fleet/fleet.h"
#include "launch/launch.h"

namespace tolvanic::fleet {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Written both to the platform's token file and to each agent's configuration; the two have to
// agree or the agents are not let in.
constexpr const char* kToken = "fleet-server-token";
// Where each agent keeps its own count of its cycles, as it sees its /var/lib.
constexpr const char* kCycleFile = "/var/lib/tolvanic-client/fleet-cycle";
// How long the agents get to deliver what they made before completeness is judged.
constexpr int64_t kSettleIntervals = 4;
constexpr int64_t kSettleExtraSeconds = 30;

void say(const std::string& line) { base::Stdout(line + "\n"); }

// Raised by SIGINT or SIGTERM: the run stops, and its agents and platform are ended with it.
volatile sig_atomic_t interrupted = 0;
// Only sets a flag, as little else is allowed in a signal handler. superviseFor looks at it on
// each pass and leaves early.
void onSignal(int) { interrupted = 1; }

// Wall-clock seconds, because phase limits and marks are compared with the seconds in the
// platform's record. Loops that only measure a duration use the steady clock instead.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The custom monitor that numbers the agent's cycles: the count survives restarts on the
// agent's own disk, and the platform reads it back from the evidence. Shell builtins only, so
// a cycle starts one process for it: 500 agents each starting four a cycle (a command
// substitution, cat, mv) kept two processors far beyond their capacity.
std::string cycleCommand() {
  // With 4 in the file a cycle stores 5 and prints "fleet-cycle 5". n is set to 0 first, so an
  // agent without the file starts at cycle 1.
  return std::string("f=") + kCycleFile +
         "; n=0; [ -f $f ] && read n < $f; n=$((n + 1)); echo $n > $f; echo fleet-cycle $n";
}

// The default mode keeps the token and the configurations to the owner; files that others must
// read or run pass a mode of their own.
base::Status writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  return base::ReplaceFile(path, text, {.temp_prefix = ".fleet-", .mode = mode});
}

// Gives two digits for each byte, so 16 bytes make the 32 digits of a machine id. Returns an empty
// string when the random bytes do not come in full.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return "";
  std::string out;
  for (unsigned char c : raw) out += base::Sprintf("%02x", c);
  return out;
}

// A missing file reads as 0, which is right for an agent that has not finished a cycle yet.
int64_t readNumber(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  return std::atoll(text->c_str());
}

// Memory is what the process holds at the moment of reading; processor time is user plus system
// time since that process started.
struct Usage {
  int64_t RssKb = 0;
  double CpuSeconds = 0;
};

// Gives nothing when the process files cannot be read, as when the process has ended in the
// meantime. A status without a VmRSS line leaves the memory at 0.
std::optional<Usage> usageOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto status = base::ReadFile(base + "/status");
  auto stat = base::ReadFile(base + "/stat");
  if (!status || !stat) return std::nullopt;
  Usage u;
  if (size_t at = status->find("VmRSS:"); at != std::string::npos) {
    u.RssKb = std::atoll(status->c_str() + at + 6);
  }
  // utime and stime are fields 14 and 15; the command name in parentheses may hold blanks.
  const size_t close = stat->rfind(')');
  // Searches from the end because the name may itself contain a parenthesis. Two characters
  // further on starts field 3, so fields 14 and 15 are pieces 11 and 12 of the split, and at least
  // 13 pieces are needed.
  if (close == std::string::npos) return std::nullopt;
  auto fields = base::Split(std::string_view(*stat).substr(close + 2), ' ');
  if (fields.size() < 13) return std::nullopt;
  // The two fields count clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  u.CpuSeconds =
      (std::atof(std::string(fields[11]).c_str()) + std::atof(std::string(fields[12]).c_str())) /
      ticks;
  return u;
}

// Takes a copy because it sorts. For an even count it gives the upper of the two middle values: 1,
// 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Owns the work directory, the platform process and the agents of one run. A pid above zero is a
// child not yet reaped; the field goes back to -1 as soon as it is, so that no signal reaches a
// process that was later given the same number.
class Fleet {
 public:
  explicit Fleet(const Options& options) : o_(options) {}
  ~Fleet() { cleanUp(); }

  int run() {
    if (auto ready = prepare(); !ready) {
      say("fleet: " + ready.error().message());
      return 2;
    }
    say(base::Sprintf("fleet: scenario %s, %lld agents, work directory %s", o_.Scenario.c_str(),
                      static_cast<long long>(o_.Agents), dir_.c_str()));
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    auto ran = scenario();
    // A signal makes the waits return early without an error, so a scenario cut short can still
    // come back as a success. It is turned into a failure here, before its shortened stretches are
    // judged.
    if (ran && interrupted != 0) ran = base::Fail("interrupted");
    if (!ran) {
      say("fleet: " + ran.error().message());
      stopAgents();
      return 2;
    }
    return finish();
  }

 private:
  // What the supervisor knows of one agent. It runs while Pid is above zero, waits for a start
  // while Pid is -1 and DueAt is set, and has ended for good when both are -1.
  struct Agent {
    std::string Name;
    std::string Dir;
    pid_t Pid = -1;
    int64_t DueAt = -1;  // unix second of the next start; -1: none planned
    int64_t Starts = 0;
    int64_t Failures = 0;  // exits the supervisor restarted
    // The cycle count on disk outlives a restart, while the processor time read from /proc belongs
    // to one process. finish subtracts this value so that both cover the same process.
    int64_t CyclesAtStart = 0;
  };

  // The order matters: the platform is given the token and monitors files at its start, and the
  // agents' configurations need the address it comes up on. A failure returns at once and leaves
  // what was made so far to the destructor.
  base::Status prepare() {
    if (::geteuid() != 0) {
      return base::Fail("needs root: each agent runs in mount and host-name namespaces of its own");
    }
    for (const auto& program : {o_.Agent, o_.Platform}) {
      if (::access(program.c_str(), X_OK) != 0) return base::Fail(program + " is not a program");
    }
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal. Once dir_
    // is set, cleanUp knows what to remove.
    char pattern[] = "/tmp/tolvanic-fleet-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return base::Fail("cannot make a work directory");
    dir_ = pattern;
    if (auto made = base::MkdirAll(dir_ + "/bin", 0755); !made) return made;
    // What the inventory runs, answered at once: the fleet measures the agents, not them.
    for (const char* name : {"systemctl", "sudo", "docker", "ss", "df"}) {
      if (auto w = writeFile(dir_ + "/bin/" + name, "#!/bin/sh\nexit 0\n", 0755); !w) return w;
    }
    if (auto w = writeFile(dir_ + "/token", std::string(kToken) + "\n"); !w) return w;
    const Json monitors = {
        {"role", "fleet"},
        {"monitors", {{"cycle", {{"type", "custom"}, {"command", cycleCommand()}}}}},
        {"maintenance_active", false}};
    if (auto w = writeFile(dir_ + "/monitors.json", monitors.dump()); !w) return w;
    if (auto started = startPlatform(); !started) return started;
    agents_.resize(static_cast<size_t>(o_.Agents));
    for (size_t i = 0; i < agents_.size(); ++i) {
      Agent& a = agents_[i];
      // The same name becomes the agent's host name and is the key it is looked up by in the
      // platform's record. The first agent is fleet-0001.
      a.Name = base::Sprintf("fleet-%04zu", i + 1);
      a.Dir = dir_ + "/agents/" + a.Name;
      // varlib is what the agent will see as /var/lib, so the directory inside it must match the
      // one in kCycleFile.
      if (auto m = base::MkdirAll(a.Dir + "/varlib/tolvanic-client", 0700); !m) return m;
      if (auto w = writeFile(a.Dir + "/machine-id", randomHex(16) + "\n", 0444); !w) return w;
      const Json config = {{"platform_url", url_},
                           {"token", kToken},
                           {"heartbeat_interval_seconds", o_.Heartbeat},
                           {"report_interval_seconds", o_.Report}};
      if (auto w = writeFile(a.Dir + "/config.json", config.dump()); !w) return w;
    }
    return {};
  }

  std::vector<std::string> environment() const {
    return launch::EnvironmentWithPath(dir_ + "/bin");
  }

  base::Status startPlatform() {
    const std::string log = dir_ + "/platform.log";
    // An agent's kept-alive connection holds a request thread while it idles, for up to the
    // library's 5 s keep-alive, and an agent talks to the platform more often than that: with
    // fewer threads than agents, the rest queue for seconds and time out (100 agents with 50
    // threads did not all register within two minutes). A real platform's server does not
    // spend a thread on an idle connection.
    const int64_t threads = o_.Agents + 32;
    // Port 0 lets the system choose a free port. The address is therefore known only from the log,
    // which is awaited below for up to 20 s.
    platform_ =
        launch::Spawn({o_.Platform, "--port", "0", "--token-file", dir_ + "/token", "--monitors",
                       dir_ + "/monitors.json", "--keep", "1", "--threads", std::to_string(threads),
                       "--heartbeat-interval", std::to_string(o_.Heartbeat), "--report-interval",
                       std::to_string(o_.Report)},
                      log, environment());
    if (platform_ < 0) return base::Fail("cannot start " + o_.Platform);
    auto url = launch::AwaitPlatformURL(log, seconds(20));
    if (!url) return base::Fail(url.error());
    url_ = *url;
    return {};
  }

  // Starts the agent in namespaces of its own: its /var/lib and /etc/machine-id bound from its
  // directory, its host name its own. unshare and sh exec into the agent, which keeps the pid.
  void startAgent(Agent& a) {
    // $1 is the agent's directory and $2 its host name; shift 2 drops them, so "$@" is the agent
    // with its arguments. set -e ends the script when a mount fails, or the agent would run on the
    // machine's own /var/lib. The private propagation asked of unshare keeps the mounts from
    // showing outside.
    static const std::string script =
        "set -e\nmount --bind \"$1/varlib\" /var/lib\n"
        "mount --bind \"$1/machine-id\" /etc/machine-id\nhostname \"$2\"\nshift 2\nexec \"$@\"\n";
    // Read before the process starts, since the new agent may raise the count at any time after.
    a.CyclesAtStart = cyclesMade(a);
    a.Pid = launch::Spawn({"unshare", "-m", "-u", "--propagation", "private", "sh", "-c", script,
                           "sh", a.Dir, a.Name, o_.Agent, "--config", a.Dir + "/config.json"},
                          a.Dir + "/agent.log", environment());
    // The planned start is used up. A later exit with a failure sets a new one.
    a.DueAt = -1;
    ++a.Starts;
  }

  // Reaps exited agents (planning their restart after RestartSec, as Restart=on-failure
  // would) and starts those due.
  void supervise() {
    // Waits for any child without blocking, and loops because several may have ended since the
    // last pass. The pid then tells the platform from the agents.
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid == platform_) {
        // superviseFor takes this value as a sign that there is nothing left to run against.
        platform_ = -1;
        continue;
      }
      for (Agent& a : agents_) {
        if (a.Pid != pid) continue;
        a.Pid = -1;
        // Death by a signal counts as a failure, like a nonzero exit status; an agent that exits
        // with 0 is not started again. Exits after stopping_ is set are neither counted nor
        // restarted.
        const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (failed && !stopping_) {
          ++a.Failures;
          a.DueAt = unixNow() + o_.RestartSeconds;
        }
      }
    }
    // Read after the reaping, so with a RestartSec of 0 an agent that has just been reaped is
    // started again in the same pass.
    const int64_t now = unixNow();
    for (Agent& a : agents_) {
      if (a.Pid < 0 && a.DueAt >= 0 && a.DueAt <= now && !stopping_) startAgent(a);
    }
  }

  // Supervises for `span` seconds, handing the platform's view to `each` about once a second;
  // stops early when `each` returns true. Returns whether it stopped early.
  bool superviseFor(int64_t span, const std::function<bool(const Json&)>& each = nullptr) {
    // A false result has several causes: the time is up, a signal came, or the platform ended.
    // Only true says that the awaited state was seen.
    const auto end = Clock::now() + seconds(span);
    auto next_look = Clock::now();
    while (Clock::now() < end && interrupted == 0) {
      supervise();
      if (platform_ < 0) return false;
      if (each && Clock::now() >= next_look) {
        // Set before the request, so a slow answer does not add to the pause. An answer that takes
        // longer than a second is followed by another look on the next pass.
        next_look = Clock::now() + seconds(1);
        if (auto view = fleetView(); view && each(*view)) return true;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // A failed request, another status or a body that is not a JSON object all give nothing. The
  // polling loop takes that as not there yet and asks again.
  std::optional<Json> fleetView() {
    httplib::Client client(url_);
    client.set_read_timeout(20, 0);
    auto res = client.Get("/api/fleet?record_only");
    if (!res || res->status != 200) return std::nullopt;
    auto doc = base::ParseJson(res->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
  }

  bool admin(const std::string& path, const Json& body) {
    httplib::Client client(url_);
    client.set_read_timeout(10, 0);
    auto res = client.Post(path, body.dump(), "application/json");
    return res && res->status == 200;
  }

  // Keeps the absolute second for the plot and prints the time since start_, so start_ must be set
  // before the first mark.
  void mark(const std::string& label) {
    marks_.push_back({unixNow(), label});
    say(base::Sprintf("[fleet] +%llds %s", static_cast<long long>(unixNow() - start_),
                      label.c_str()));
  }

  // Returns whether every agent is registered (after `since`) and, when `sending`, its
  // evidence arrived after that registration.
  bool allSending(const Json& view, int64_t since, bool sending = true) const {
    const Json& hosts = view["record"]["hosts"];
    for (const Agent& a : agents_) {
      auto it = hosts.find(a.Name);
      if (it == hosts.end()) return false;
      const int64_t registered = it->value("registered_at", int64_t{0});
      if (registered < since) return false;
      // Evidence from before the registration does not count. An agent registered again at 500
      // whose newest evidence is from 498 is still waiting to send.
      if (sending && it->value("evidence_at", int64_t{0}) < registered) return false;
    }
    return true;
  }

  // Returns whether every agent's newest evidence is from its current cycle: the newest cycle
  // received is the one its own count shows, or the one before while that is on its way.
  bool allFresh(const Json& view) const {
    const Json& hosts = view["record"]["hosts"];
    for (const Agent& a : agents_) {
      auto it = hosts.find(a.Name);
      if (it == hosts.end()) return false;
      // Read from disk anew on each look, since the agents go on making cycles meanwhile. A count
      // of 12 passes with cycle 11 received and fails with 10.
      if (it->value("max_cycle", int64_t{0}) < cyclesMade(a) - 1) return false;
    }
    return true;
  }

  // Reads the file behind kCycleFile from outside the agent's namespace, so the two paths must
  // change together.
  static int64_t cyclesMade(const Agent& a) {
    return readNumber(a.Dir + "/varlib/tolvanic-client/fleet-cycle");
  }

  // Waits, supervising, until `done` holds or `limit` seconds pass; returns the seconds taken,
  // or -1.
  int64_t until(int64_t limit, const std::function<bool(const Json&)>& done) {
    // Works in whole seconds: 0 means reached within the first second, so callers have to test for
    // less than 0 to see a miss.
    const int64_t from = unixNow();
    if (superviseFor(limit, done)) return unixNow() - from;
    return -1;
  }

  // Only plans the starts. No agent runs until supervise finds it due, in the wait that follows.
  void startFleet() {
    start_ = unixNow();
    const int64_t spread = o_.Together ? 0 : o_.StaggerSeconds;
    for (size_t i = 0; i < agents_.size(); ++i) {
      // With 200 agents over 10 s, agent i is due 10 * i / 200 seconds after the start, which
      // makes 20 a second. Started together, they all fall due at once.
      agents_[i].DueAt = start_ + spread * static_cast<int64_t>(i) / o_.Agents;
    }
    mark(o_.Together ? "all start" : base::Sprintf("starts over %llds", (long long)spread));
  }

  // The limit grows with what slows a start. By default 200 agents get 10 + 30 + 60 + 40 = 140 s;
  // cold-start at 10 registrations a second adds 3 * 200 / 10 + 10 * 10 = 160 s.
  base::Status warmUp() {
    const int64_t limit =
        // A loaded machine starts hundreds of agents slowly: a second more per five agents.
        o_.StaggerSeconds + 3 * o_.Report + 60 + o_.Agents / 5 + o_.DownSeconds +
        (o_.Scenario == "cold-start" ? 3 * o_.Agents / o_.RegisterRate + 10 * o_.RestartSeconds
                                     : 0);
    const bool ready = until(limit, [&](const Json& v) { return allSending(v, 0); }) >= 0;
    // Counted from the first planned start, so it includes the spread and, in cold-start, the time
    // registrations were down.
    ready_seconds_ = unixNow() - start_;
    if (!ready) {
      return base::Fail(base::Sprintf("not every agent registered and sent evidence within %llds",
                                      static_cast<long long>(limit)));
    }
    mark(base::Sprintf("all registered and sending (%llds)", (long long)ready_seconds_));
    return {};
  }

  // Both ends are read from the clock rather than reckoned from the option, so the mean is taken
  // over the time that really passed.
  void steady() {
    steady_from_ = unixNow();
    superviseFor(o_.SteadySeconds);
    steady_to_ = unixNow();
  }

  // Cold-start acts first and takes its baseline afterwards; the other scenarios warm up, measure
  // the steady stretch and then act. A new branch has to set event_to_, from which report measures
  // the herd. The plain steady scenario leaves it at 0, and report passes over the herd there.
  base::Status scenario() {
    if (o_.Scenario == "cold-start") {
      // The rate and the fault are posted before the first agent is planned, or the earliest
      // registrations would not meet them.
      admin("/admin/limits", {{"register_rate", o_.RegisterRate}});
      if (o_.DownSeconds > 0) {
        admin("/admin/faults", {{"endpoint", "register"},
                                {"status", 503},
                                {"body", "platform down"},
                                {"seconds", o_.DownSeconds}});
      }
    }
    startFleet();
    // Agents start and fail during this wait, under supervision like any other. Waiting here puts
    // the mark where the fault's time ends, and warmUp then has its full limit for the rest.
    if (o_.DownSeconds > 0 && o_.Scenario == "cold-start") {
      superviseFor(o_.DownSeconds);
      mark("registrations taken again");
    }
    if (auto warm = warmUp(); !warm) return warm;
    if (o_.Scenario == "cold-start") {
      // The herd is the start; the steady stretch after it is the baseline.
      event_from_ = start_;
      // The herd ends here, with the last agent sending. It has to be read before steady() runs,
      // or the baseline would be counted into the herd.
      event_to_ = unixNow();
      steady();
      return {};
    }
    steady();
    event_from_ = unixNow();
    if (o_.Scenario == "outage") {
      // One fault for each endpoint, posted as a single list, so that all four fail from the same
      // moment.
      Json faults = Json::array();
      for (const char* endpoint : {"register", "tasks", "heartbeat", "evidence"}) {
        Json f = {{"endpoint", endpoint}, {"seconds", o_.EventSeconds}};
        if (o_.OutageDrops) {
          f["cut"] = true;
        } else {
          f["status"] = 503;
          f["body"] = "platform down";
        }
        faults.push_back(std::move(f));
      }
      admin("/admin/faults", faults);
      mark("outage");
      superviseFor(o_.EventSeconds);
      // Ends the faults at the moment recovery is marked, whatever is left of their own seconds,
      // so the time to fresh is measured from the right point.
      httplib::Client(url_).Delete("/admin/faults");
      event_to_ = unixNow();
      mark("recovery");
      fresh_seconds_ = until(o_.TailSeconds, [&](const Json& v) { return allFresh(v); });
      // Runs out the rest of the tail: fresh after 12 s of 60 leaves 48 s. The max keeps the -1 of
      // a miss from being subtracted as if it were a time.
      superviseFor(o_.TailSeconds - std::max<int64_t>(fresh_seconds_, 0));
    } else if (o_.Scenario == "amnesia") {
      admin("/admin/forget", Json::object());
      mark("platform forgot every server");
      // The event has no length. Equal times make report leave out the row for the stretch during
      // the event and count the herd from the forgetting on.
      event_to_ = event_from_;
      // One wait gives two figures: the callback notes in passing when all agents are registered
      // again, and the wait ends when they are sending too. By default it lasts at most 60 + 10 *
      // 5 = 110 s.
      registered_sending_seconds_ = until(o_.TailSeconds + 10 * o_.Heartbeat, [&](const Json& v) {
        // Asked only until it has held once, so later looks cannot move the time. Registrations
        // from before the event are too old to count.
        if (registered_seconds_ < 0 && allSending(v, event_from_, /*sending=*/false)) {
          registered_seconds_ = unixNow() - event_from_;
        }
        return allSending(v, event_from_);
      });
      superviseFor(o_.TailSeconds);
    } else if (o_.Scenario == "push-back") {
      served_rate_ = o_.ServedRate;
      if (served_rate_ == 0) {
        auto view = fleetView();
        const auto steady =
            RatesOver(ParseSeconds(view ? (*view)["record"] : Json()), steady_from_, steady_to_);
        // Half of a measured 48.6/s gives 24. It must not fall to 0, because a served rate of 0 is
        // what lifts the limit further down.
        served_rate_ = std::max<int64_t>(1, static_cast<int64_t>(steady.All / 2));
      }
      admin("/admin/limits", {{"served_rate", served_rate_}});
      mark(base::Sprintf("served rate %lld/s", (long long)served_rate_));
      superviseFor(o_.EventSeconds);
      admin("/admin/limits", {{"served_rate", 0}});
      event_to_ = unixNow();
      mark("limit lifted");
      superviseFor(o_.TailSeconds);
    }
    return {};
  }

  void stopAgents() {
    // Set before the first signal, so that supervise only reaps from here on. It is never cleared:
    // no agent can start again in this run, and a second call from the destructor finds none left
    // to stop.
    stopping_ = true;
    for (Agent& a : agents_) {
      if (a.Pid > 0) ::kill(a.Pid, SIGTERM);
    }
    // The deadline is shared by all agents, which were signalled together, so stopping takes about
    // 15 s at most however many there are.
    const auto deadline = Clock::now() + seconds(15);
    while (Clock::now() < deadline &&
           std::ranges::any_of(agents_, [](const Agent& a) { return a.Pid > 0; })) {
      supervise();
      std::this_thread::sleep_for(milliseconds(50));
    }
    for (Agent& a : agents_) {
      // supervise clears the pid of each agent it reaps, so a pid still set belongs to one that
      // outlasted the deadline.
      if (a.Pid > 0) {
        ::kill(a.Pid, SIGKILL);
        ::waitpid(a.Pid, nullptr, 0);
        a.Pid = -1;
      }
    }
  }

  int finish();
  int report(const Json& view, const std::vector<int64_t>& made, const std::vector<double>& rss_mib,
             const std::vector<double>& cpu_ms);

  // Agents go before the platform they talk to, and the directory goes last because the processes
  // keep their logs and files in it. Each step looks at its own field first, so a run that failed
  // halfway through prepare is cleared too.
  void cleanUp() {
    stopAgents();
    if (platform_ > 0) {
      ::kill(platform_, SIGTERM);
      ::waitpid(platform_, nullptr, 0);
      platform_ = -1;
    }
    if (dir_.empty()) return;
    if (o_.Keep) {
      say("work directory kept: " + dir_);
    } else {
      // Runs in the destructor, so a file that cannot be removed must not raise an exception.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  Options o_;
  std::string dir_, url_;
  pid_t platform_ = -1;
  std::vector<Agent> agents_;
  bool stopping_ = false;
  // Unix seconds, comparable with Second::At. The steady and event pairs are handed to RatesOver,
  // which leaves the end second out.
  int64_t start_ = 0, steady_from_ = 0, steady_to_ = 0, event_from_ = 0, event_to_ = 0;
  // For the durations -1 means never reached, and 0 means reached at once.
  int64_t ready_seconds_ = -1, fresh_seconds_ = -1, registered_seconds_ = -1,
          registered_sending_seconds_ = -1, served_rate_ = 0;
  std::vector<Mark> marks_;
};

// The order is fixed: note what was made, let it arrive, measure the agents while they still run,
// read the record, and only then stop them.
int Fleet::finish() {
  // What each agent made by now must arrive; later cycles are not counted.
  std::vector<int64_t> made(agents_.size());
  for (size_t i = 0; i < agents_.size(); ++i) {
    made[i] = cyclesMade(agents_[i]);
  }
  // Agents the platform told to wait (push-back) may still be waiting, their evidence kept.
  const auto before = fleetView();
  const int64_t told_to_wait = before ? before->value("longest_wait", int64_t{0}) : 0;
  // With a report interval of 10 s this waits up to 4 * 10 + 30 = 70 s, plus the longest wait the
  // platform asked for. Running out of time is no error here: what has not arrived shows up as
  // lost in the report.
  until(kSettleIntervals * o_.Report + kSettleExtraSeconds + told_to_wait, [&](const Json& v) {
    const Json& hosts = v["record"]["hosts"];
    for (size_t i = 0; i < agents_.size(); ++i) {
      auto it = hosts.find(agents_[i].Name);
      // An agent that made no cycle has nothing to deliver, and waiting for it would use up the
      // whole limit.
      if (made[i] == 0) continue;
      // Its newest cycle comes first; kept ones are still on their way while any is missing.
      if (it == hosts.end() || it->value("max_cycle", int64_t{0}) < made[i] ||
          it->value("missing_count", int64_t{0}) > 0) {
        return false;
      }
    }
    return true;
  });
  std::vector<double> rss_mib, cpu_ms;
  for (const Agent& a : agents_) {
    // An agent between an exit and its restart has no process to measure and is left out of the
    // medians.
    if (a.Pid <= 0) continue;
    auto usage = usageOf(a.Pid);
    // Covers the running process only: 3 s of processor time over 30 cycles since its start is 100
    // ms a cycle. Without a finished cycle no value is added, as there is nothing to divide by.
    const int64_t cycles = cyclesMade(a) - a.CyclesAtStart;
    if (!usage) continue;
    rss_mib.push_back(static_cast<double>(usage->RssKb) / 1024.0);
    if (cycles > 0) cpu_ms.push_back(usage->CpuSeconds * 1000.0 / static_cast<double>(cycles));
  }
  // Read after the settling wait, so late evidence is in it. Without the record there is nothing
  // to judge, hence the exit status 2 instead of a FAIL.
  auto view = fleetView();
  stopAgents();
  if (!view) {
    say("fleet: cannot read the platform's record at the end");
    return 2;
  }
  return report(*view, made, rss_mib, cpu_ms);
}

int Fleet::report(const Json& view, const std::vector<int64_t>& made,
                  const std::vector<double>& rss_mib, const std::vector<double>& cpu_ms) {
  std::string text;
  // Prints the line and keeps it, so figures.txt holds what was shown on the terminal. Lines that
  // belong in both have to go through here and not through say.
  auto line = [&](const std::string& l) {
    say(l);
    text += l + "\n";
  };
  const std::vector<Second> seconds = ParseSeconds(view["record"]);
  // One past the last recorded second, because RatesOver leaves out its end and that second would
  // otherwise be lost.
  const int64_t end = seconds.empty() ? unixNow() : seconds.back().At + 1;
  double load[3] = {};
  ::getloadavg(load, 3);
  line(base::Sprintf(
      "scenario %s: %lld agents (%s), heartbeat %llds, report %llds, RestartSec %llds",
      o_.Scenario.c_str(), (long long)o_.Agents,
      o_.Together ? "all started in the same second"
                  : base::Sprintf("starts spread over %llds", (long long)o_.StaggerSeconds).c_str(),
      (long long)o_.Heartbeat, (long long)o_.Report, (long long)o_.RestartSeconds));
  line(base::Sprintf(
      "machine: %ld processors, load average %.1f at the end (shared: others compile)",
      ::sysconf(_SC_NPROCESSORS_ONLN), load[0]));
  line("requests/s                 all  register   tasks heartbeat evidence    429  peak");
  // Returns the rates it prints, so the herd factor and the JSON figures rest on the same numbers
  // as the table.
  auto row = [&](const std::string& name, int64_t from, int64_t to) {
    const Rates r = RatesOver(seconds, from, to);
    line(base::Sprintf("%-22s %8.1f %9.1f %7.1f %9.1f %8.1f %6.1f %5lld", name.c_str(), r.All,
                       r.Kind[0], r.Kind[1], r.Kind[2], r.Kind[3], r.Limited, (long long)r.Peak));
    return r;
  };
  const Rates steady = row(base::Sprintf("steady (%llds)", (long long)(steady_to_ - steady_from_)),
                           steady_from_, steady_to_);
  Json figures = {{"scenario", o_.Scenario},
                  {"agents", o_.Agents},
                  {"heartbeat", o_.Heartbeat},
                  {"report", o_.Report},
                  {"restart_seconds", o_.RestartSeconds},
                  {"steady_rate", steady.All}};
  std::vector<std::string> failures;
  double herd = 0;
  if (o_.Scenario != "steady") {
    const bool herd_at_start = o_.Scenario == "cold-start";
    // In cold-start the herd is the start itself, up to the moment all agents send. In the other
    // scenarios it is what follows the event, to the end of the record.
    const int64_t herd_from = herd_at_start ? start_ : event_to_;
    const int64_t herd_to = herd_at_start ? event_to_ : end;
    if (event_to_ > event_from_ && !herd_at_start) {
      row(base::Sprintf("during event (%llds)", (long long)(event_to_ - event_from_)), event_from_,
          event_to_);
    }
    const Rates after =
        row(herd_at_start ? "start until all sending" : "after the event", herd_from, herd_to);
    // The busiest single second against the steady mean: a peak of 90 over 30.0/s gives 3.00.
    // Without a steady rate the factor is 0 instead of a division by zero.
    herd = steady.All > 0 ? static_cast<double>(after.Peak) / steady.All : 0;
    line(base::Sprintf("herd factor %.2f: peak %lld/s at +%llds against steady %.1f/s", herd,
                       (long long)after.Peak, (long long)(after.PeakAt - start_), steady.All));
    figures["herd_factor"] = herd;
    figures["peak"] = after.Peak;
  }
  line(base::Sprintf("all registered and sending: %llds after the first start",
                     (long long)ready_seconds_));
  figures["ready_seconds"] = ready_seconds_;
  if (o_.Scenario == "outage") {
    line(
        base::Sprintf("fresh again: %s after recovery (goal: within 2 report intervals, %llds)",
                      fresh_seconds_ < 0 ? "never" : (std::to_string(fresh_seconds_) + "s").c_str(),
                      (long long)(2 * o_.Report)));
    figures["fresh_seconds"] = fresh_seconds_;
    if (!o_.CompletenessOnly) {
      // A factor of exactly 3 still passes.
      if (herd > 3) failures.push_back(base::Sprintf("herd factor %.2f above 3", herd));
      if (fresh_seconds_ < 0 || fresh_seconds_ > 2 * o_.Report)
        failures.push_back("not every agent fresh within 2 report intervals of recovery");
    }
  }
  if (o_.Scenario == "amnesia") {
    const auto seconds_or_never = [](int64_t v) {
      return v < 0 ? std::string("never") : std::to_string(v) + "s";
    };
    line(base::Sprintf(
        "registered again: %s after the platform forgot (goal: within 5 heartbeat intervals, "
        "%llds); sending again: %s",
        seconds_or_never(registered_seconds_).c_str(), (long long)(5 * o_.Heartbeat),
        seconds_or_never(registered_sending_seconds_).c_str()));
    figures["registered_again_seconds"] = registered_seconds_;
    figures["sending_again_seconds"] = registered_sending_seconds_;
    if (!o_.CompletenessOnly && (registered_seconds_ < 0 || registered_seconds_ > 5 * o_.Heartbeat))
      failures.push_back("not every agent registered again within 5 heartbeat intervals");
  }
  if (o_.Scenario == "cold-start") {
    // Leaves out the second in which all agents came at once, which would hide how well they
    // spread their retries afterwards.
    const Rates start = RatesOver(seconds, start_ + 1, event_to_);
    line(base::Sprintf(
        "registration attempts after the first second: %.1f/s mean against the platform's %lld/s",
        start.Kind[0], (long long)o_.RegisterRate));
    figures["register_attempts_rate"] = start.Kind[0];
  }
  if (o_.Scenario == "push-back") {
    // The first report interval lets the agents meet the limit.
    const Rates held = RatesOver(seconds, event_from_ + o_.Report, event_to_);
    const int64_t longest_wait = view.value("longest_wait", int64_t{0});
    line(base::Sprintf("push-back: served rate %lld/s; offered %.1f/s (429s %.1f/s), taken %.1f/s; "
                       "longest Retry-After %llds",
                       (long long)served_rate_, held.All, held.Limited, held.Taken,
                       (long long)longest_wait));
    figures["served_rate"] = served_rate_;
    figures["longest_wait"] = longest_wait;
    figures["offered_rate"] = held.All;
    figures["taken_rate"] = held.Taken;
    const double s = static_cast<double>(served_rate_);
    // The bounds face opposite ways. For a served rate of 20/s the agents may offer at most 22/s,
    // and at least 18/s must be taken, so falling silent fails as well as pushing too hard.
    if (!o_.CompletenessOnly && (held.All > 1.1 * s || held.Taken < 0.9 * s))
      failures.push_back("the request rate was not held within 10% of the served rate");
  }
  // Completeness, registrations and restarts, agent by agent.
  const Json& hosts = view["record"]["hosts"];
  int64_t made_all = 0, received = 0, duplicates = 0, lost = 0, restarted = 0, restarts = 0;
  // The minimum starts at the largest value so that the first agent replaces it.
  int64_t reg_min = INT64_MAX, reg_max = 0, reg_sum = 0, never = 0, failed_lines = 0;
  std::vector<std::string> lost_lines;
  for (size_t i = 0; i < agents_.size(); ++i) {
    const Agent& a = agents_[i];
    auto it = hosts.find(a.Name);
    // A host absent from the record is passed as null, which makes all its cycles lost and counts
    // it as never registered.
    const Completeness c = CompletenessOf(a.Name, it == hosts.end() ? Json() : *it, made[i]);
    made_all += c.Made;
    received += c.Received;
    duplicates += c.Duplicates;
    lost += c.LostCount;
    if (c.LostCount > 0) {
      std::string cycles;
      for (int64_t n : c.Lost) cycles.append(" ").append(std::to_string(n));
      // The trailing dots appear when more cycles were lost than Lost can hold: 25 lost cycles
      // print the first 20 and " ...".
      lost_lines.push_back(
          base::Sprintf("  %s lost %lld of %lld cycles:%s%s", a.Name.c_str(),
                        (long long)c.LostCount, (long long)c.Made, cycles.c_str(),
                        c.LostCount > static_cast<int64_t>(c.Lost.size()) ? " ..." : ""));
    }
    reg_min = std::min(reg_min, c.Registrations);
    reg_max = std::max(reg_max, c.Registrations);
    reg_sum += c.Registrations;
    if (c.Registrations == 0) ++never;
    restarts += a.Failures;
    if (a.Failures > 0) ++restarted;
    if (auto log = base::ReadFile(a.Dir + "/agent.log")) {
      // Moves one character on after each match; without that the search would find the same line
      // forever.
      for (size_t at = 0; (at = log->find("ERROR: registration failed", at)) != std::string::npos;
           ++at)
        ++failed_lines;
    }
  }
  line(base::Sprintf("evidence: %lld cycles made, %lld received, %lld duplicates, %lld lost",
                     (long long)made_all, (long long)received, (long long)duplicates,
                     (long long)lost));
  // Only the listing stops at 50 agents. The totals and the verdict count them all.
  for (size_t i = 0; i < lost_lines.size() && i < 50; ++i) line(lost_lines[i]);
  if (lost_lines.size() > 50)
    line(base::Sprintf("  ... and %zu agents more", lost_lines.size() - 50));
  line(base::Sprintf(
      "registrations per agent: min %lld, max %lld, mean %.2f; never registered: %lld",
      (long long)(reg_min == INT64_MAX ? 0 : reg_min), (long long)reg_max,
      static_cast<double>(reg_sum) / static_cast<double>(agents_.size()), (long long)never));
  line(
      base::Sprintf("restarts: %lld agents exited and were restarted, %lld restarts in all "
                    "(%lld \"registration failed\" lines)",
                    (long long)restarted, (long long)restarts, (long long)failed_lines));
  auto maxOf = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::ranges::max_element(v);
  };
  line(
      base::Sprintf("per agent: RSS median %.1f MiB, max %.1f MiB; CPU per report cycle median "
                    "%.1f ms, max %.1f ms",
                    median(rss_mib), maxOf(rss_mib), median(cpu_ms), maxOf(cpu_ms)));
  figures["cycles_made"] = made_all;
  figures["cycles_lost"] = lost;
  figures["duplicates"] = duplicates;
  figures["never_registered"] = never;
  figures["registrations_max"] = reg_max;
  figures["restarts"] = restarts;
  figures["rss_median_mib"] = median(rss_mib);
  figures["cpu_per_cycle_median_ms"] = median(cpu_ms);
  // Checked in each scenario and also with --completeness-only, unlike the goals for herd,
  // freshness and rate above.
  if (lost > 0) failures.push_back(base::Sprintf("%lld evidence cycles lost", (long long)lost));
  if (never > 0)
    failures.push_back(base::Sprintf("%lld agents never registered", (long long)never));
  line(failures.empty() ? "PASS" : "FAIL");
  for (const auto& f : failures) line("  - " + f);
  // Set after the last check, since a failure added later would be missing from both the file and
  // the verdict.
  figures["pass"] = failures.empty();
  figures["failures"] = failures;

  // Empty when --out "" was given; the run then only prints, with the same verdict.
  if (!o_.OutDir.empty()) {
    std::vector<Mark> marks;
    for (const Mark& m : marks_) marks.push_back({m.At, m.Label});
    const std::string title = base::Sprintf("requests per second: %s, %lld agents",
                                            o_.Scenario.c_str(), (long long)o_.Agents);
    if (auto made_dir = base::MkdirAll(o_.OutDir, 0755); made_dir) {
      (void)writeFile(o_.OutDir + "/figures.txt", text, 0644);
      (void)writeFile(o_.OutDir + "/figures.json", figures.dump(2), 0644);
      (void)writeFile(o_.OutDir + "/requests.svg", Plot(seconds, marks, title), 0644);
      say("figures and plot written to " + o_.OutDir);
    }
  }
  return failures.empty() ? 0 : 1;
}

}  // namespace

// The local Fleet is destroyed before the caller gets the result, so by then the child processes
// have ended and the work directory is cleared or, with --keep, named.
int Run(const Options& options) {
  Fleet fleet(options);
  return fleet.run();
}

}  // namespace tolvanic::fleet
