#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/out.h"
#include "base/text.h"
#include "base/workers.h"
#include "launch/launch.h"
#include "soak/soak.h"

namespace tolvanic::soak {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kToken = "soak-server-token";
// Healthy at the end long enough that check threads kept from the faults' busiest moments have
// idled past their limit and ended: what is left at rest is then comparable with the start.
constexpr int64_t kSettleSeconds =
    std::chrono::duration_cast<seconds>(base::kWorkerIdleLimit).count() + 20;
// As long as the settle: check threads are kept for the busiest moment of the last idle limit,
// and the busiest of a few cycles is not that of a few hundred (how a cycle's checks interleave
// decides how many run at once), so a shorter warm-up can see fewer than rest keeps.
constexpr int64_t kWarmupSeconds = kSettleSeconds;
constexpr int64_t kRecoveryWait = 60;  // waited for, past the 30 s limit, to say how long

void say(const std::string& line) { base::Stdout(line + "\n"); }

// Programs the agent's checks and inventory call that this machine may lack.
constexpr const char* kStubs[][2] = {
    {"systemctl",
     "[ \"$1\" = is-active ] && { echo active; exit 0; }\n"
     "printf 'nginx.service loaded active running web server\\n'\n"},
    {"sudo",
     "case \"$3\" in inspect) echo running ;;\n"
     "*) printf 'web\\tnginx:1.25\\tUp 3 hours\\t0.0.0.0:8080->80/tcp\\n' ;; esac\n"},
    {"docker", "exit 1\n"},
};

std::string signalText(int status) {
  if (WIFSIGNALED(status)) return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
  return base::Sprintf("exit status %d", WEXITSTATUS(status));
}

std::string lastLines(const std::string& path, size_t count) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  auto lines = base::Split(*text, '\n');
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    out += "  | " + std::string(lines[i]) + "\n";
  }
  return out;
}

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options) {}
  ~Soak() { cleanUp(); }

  int run() {
    if (auto ready = prepare(); !ready) {
      say("soak: " + ready.error().message());
      return 2;
    }
    Outcome outcome;
    phases(outcome);
    say(base::Sprintf(
        "baseline (warm-up): %lld threads at most, %lld fds at least; RSS reference at "
        "%lld s: %lld kB; end: %lld kB RSS, %lld kB HWM, %lld threads, %lld fds",
        (long long)outcome.Baseline.Threads, (long long)outcome.Baseline.Fds,
        (long long)outcome.Reference.At, (long long)outcome.Reference.RssKb,
        (long long)outcome.End.RssKb, (long long)outcome.End.HwmKb, (long long)outcome.End.Threads,
        (long long)outcome.End.Fds));
    say(base::Sprintf("recovery: %s; stop: %s in %lld ms; children left: %lld",
                      outcome.RecoverySeconds < 0
                          ? "none"
                          : (std::to_string(outcome.RecoverySeconds) + " s").c_str(),
                      outcome.StopStatus ? ("status " + std::to_string(*outcome.StopStatus)).c_str()
                                         : "not ended",
                      (long long)outcome.StopMs, (long long)outcome.ChildrenLeft));
    const auto reasons = Verdict(outcome);
    if (reasons.empty()) {
      say("PASS");
      return 0;
    }
    say("FAIL");
    for (const auto& reason : reasons) say("  - " + reason);
    return 1;
  }

 private:
  base::Status prepare() {
    if (::geteuid() != 0) {
      return base::Fail(
          "needs root: the agent runs in a private mount namespace, its /var/lib "
          "on an overlay in the work directory");
    }
    for (const auto& program : {options_.Agent, options_.Platform}) {
      if (::access(program.c_str(), X_OK) != 0) return base::Fail(program + " is not a program");
    }
    char pattern[] = "/tmp/tolvanic-soak-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return base::Fail("cannot make a work directory");
    dir_ = pattern;
    // Orphans of the agent's commands come to this process, so none can hide.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (auto made = base::MkdirAll(dir_ + "/bin", 0755); !made) return made;
    for (const auto& [name, body] : kStubs) {
      const std::string path = dir_ + "/bin/" + name;
      if (auto written = writeFile(path, std::string("#!/bin/sh\n") + body); !written) {
        return written;
      }
      ::chmod(path.c_str(), 0755);
    }
    if (auto w = writeFile(dir_ + "/token", std::string(kToken) + "\n"); !w) return w;
    if (auto w = writeFile(dir_ + "/app.log", "INFO up\nERROR upstream timed out\n"); !w) return w;
    if (auto started = startPlatform(); !started) return started;
    if (auto w = writeFile(dir_ + "/monitors.json", monitors().dump()); !w) return w;
    return writeFile(dir_ + "/config.json", Json{{"platform_url", url_},
                                                 {"token", kToken},
                                                 {"heartbeat_interval_seconds", 1},
                                                 {"report_interval_seconds", 1}}
                                                .dump());
  }

  static base::Status writeFile(const std::string& path, const std::string& text) {
    return base::ReplaceFile(path, text, {.temp_prefix = ".soak-", .mode = 0600});
  }

  base::Status startPlatform() {
    const std::string log = dir_ + "/platform.log";
    platform_ = launch::Spawn({options_.Platform, "--port", "0", "--token-file", dir_ + "/token",
                               "--monitors", dir_ + "/monitors.json", "--keep", "2",
                               "--heartbeat-interval", "1", "--report-interval", "1"},
                              log, environment());
    if (platform_ < 0) return base::Fail("cannot start " + options_.Platform);
    auto url = launch::AwaitPlatformURL(log, seconds(10));
    if (!url) return base::Fail(url.error().message() + ":\n" + lastLines(log, 20));
    url_ = *url;
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    return {};
  }

  // One monitor of every check type.
  Json monitors() const {
    return {{"role", "soak"},
            {"monitors",
             {{"root", {{"type", "disk"}, {"mount", "/"}, {"threshold", 99}}},
              {"platform-port", {{"type", "port"}, {"port", port_}}},
              {"soak", {{"type", "process"}, {"name", "tolvanic-soak"}}},
              {"web-service", {{"type", "service"}, {"name", "nginx"}}},
              {"web-container", {{"type", "docker"}, {"name", "web"}}},
              {"web-health", {{"type", "docker_health"}, {"name", "web"}}},
              {"dashboard", {{"type", "url"}, {"url", url_ + "/"}}},
              {"app-log",
               {{"type", "log"},
                {"path", dir_ + "/app.log"},
                {"pattern", "ERROR"},
                {"window_lines", 50}}},
              {"hello", {{"type", "custom"}, {"command", "echo soak"}}}}},
            {"maintenance_active", false}};
  }

  std::vector<std::string> environment() const {
    return launch::EnvironmentWithPath(dir_ + "/bin");
  }

  base::Status startAgent() {
    // /var/lib (tasks cache, spool) on an overlay in the work directory, in a mount namespace
    // of the agent's own: unshare and sh exec into the agent, which keeps the pid.
    const std::string layer = dir_ + "/varlib";
    const std::string script = "set -e\nmkdir -p '" + layer + "/up' '" + layer + "/work'\n" +
                               "mount -t overlay overlay -o 'lowerdir=/var/lib,upperdir=" + layer +
                               "/up,workdir=" + layer + "/work' /var/lib\nexec \"$@\"\n";
    agent_ = launch::Spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                            options_.Agent, "--config", dir_ + "/config.json"},
                           dir_ + "/agent.log", environment());
    if (agent_ < 0) return base::Fail("cannot start " + options_.Agent);
    started_ = Clock::now();
    return {};
  }

  // Returns whether the agent still runs; notes how it ended otherwise. Reaps the orphans
  // that came to this process meanwhile: a command killed with its process group leaves
  // its children to the subreaper, dead.
  bool alive(Outcome& outcome) {
    if (agent_ < 0) return false;
    reap(outcome);
    return agent_ > 0 && platform_ > 0;
  }

  void reap(Outcome& outcome) {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid == platform_) {
        platform_ = -1;
        outcome.Crash = "the development platform ended (" + signalText(status) + ")";
      } else if (pid == agent_) {
        agent_ = -1;
        outcome.Crash = signalText(status) + base::Sprintf(" at %lld s", (long long)elapsed()) +
                        "; the end of agent.log:\n" + lastLines(dir_ + "/agent.log", 30);
      }
    }
  }

  int64_t elapsed() const {
    return std::chrono::duration_cast<seconds>(Clock::now() - started_).count();
  }

  std::optional<Sample> sample(const std::string& step) {
    auto taken = SampleProcess(agent_);
    if (!taken) return std::nullopt;
    taken->At = elapsed();
    taken->Step = step;
    return *taken;
  }

  bool admin(const std::string& method, const Json& body = nullptr) {
    httplib::Client client(url_);
    client.set_read_timeout(10, 0);
    auto res = method == "DELETE" ? client.Delete("/admin/faults")
                                  : client.Post("/admin/faults", body.dump(), "application/json");
    return res && res->status == 200;
  }

  // Returns the heartbeats and evidence the platform accepted, over every registration.
  std::optional<std::pair<int64_t, int64_t>> accepted() {
    httplib::Client client(url_);
    client.set_read_timeout(10, 0);
    auto res = client.Get("/api/servers");
    if (!res || res->status != 200) return std::nullopt;
    auto doc = base::ParseJson(res->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::pair<int64_t, int64_t> sums{0, 0};
    for (const Json& server : (*doc)["servers"]) {
      sums.first += server.value("heartbeats_received", int64_t{0});
      sums.second += server.value("evidence_received", int64_t{0});
    }
    return sums;
  }

  void phases(Outcome& outcome) {
    if (auto started = startAgent(); !started) {
      outcome.Crash = started.error().message();
      return;
    }
    // Healthy first: the agent must register and report before any fault.
    const auto first_deadline = Clock::now() + seconds(60);
    for (;;) {
      if (!alive(outcome)) return;
      auto sums = accepted();
      if (sums && sums->second > 0) break;
      if (Clock::now() > first_deadline) {
        outcome.Crash =
            "no evidence accepted within 60 s of the start while healthy; agent.log:\n" +
            lastLines(dir_ + "/agent.log", 30);
        return;
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
    // Every loop of the agent has then talked to the platform once: the task poll too.
    ::kill(agent_, SIGHUP);
    std::this_thread::sleep_for(seconds(2));
    say(TableHeader());
    // Check threads are kept between cycles, as many as the busiest moment of a healthy cycle
    // (the inventory's) needed: the most seen in the warm-up is what rest may keep.
    if (!leastOver(kWarmupSeconds, "healthy (warm-up)", outcome, outcome.Baseline,
                   /*most_threads=*/true)) {
      return;
    }
    say(TableRow(outcome.Baseline));
    const auto start_fds = Descriptors(agent_);
    if (!chaos(outcome)) return;
    recover(outcome);
    if (!leastOver(kSettleSeconds, "healthy (end)", outcome, outcome.End)) return;
    say(TableRow(outcome.End));
    if (outcome.End.Fds > outcome.Baseline.Fds) {
      say("descriptors after the warm-up:");
      for (const auto& fd : start_fds) say("  " + fd);
      say("descriptors at the end:");
      for (const auto& fd : Descriptors(agent_)) say("  " + fd);
    }
    stop(outcome);
  }

  // Samples every second for `span` s: the least threads (the most, if asked) and descriptors,
  // the last memory.
  bool leastOver(int64_t span, const std::string& step, Outcome& outcome, Sample& out,
                 bool most_threads = false) {
    bool first = true;
    for (int64_t i = 0; i < span; ++i) {
      std::this_thread::sleep_for(seconds(1));
      if (!alive(outcome)) return false;
      auto s = sample(step);
      if (!s) continue;
      if (first) {
        out = *s;
        first = false;
      }
      const int64_t threads = most_threads ? std::max(out.Threads, s->Threads)
                                           : std::min(out.Threads, s->Threads),
                    fds = std::min(out.Fds, s->Fds), children = std::min(out.Children, s->Children);
      out = *s;
      out.Threads = threads;
      out.Fds = fds;
      out.Children = children;
    }
    return true;
  }

  bool chaos(Outcome& outcome) {
    const auto plan = Plan(options_.Seed, options_.Minutes * 60);
    const int64_t reference_at = std::min(options_.ReferenceSeconds, options_.Minutes * 30);
    const auto chaos_start = Clock::now();
    auto next_sample = chaos_start;
    bool have_reference = false;
    for (const Step& step : plan) {
      admin("DELETE");
      if (!step.Faults.empty()) admin("POST", step.Faults);
      if (step.Hangup) ::kill(agent_, SIGHUP);
      const auto step_end = Clock::now() + seconds(step.Seconds);
      while (Clock::now() < step_end) {
        std::this_thread::sleep_for(std::min<Clock::duration>(seconds(1), step_end - Clock::now()));
        if (!alive(outcome)) return false;
        if (Clock::now() < next_sample) continue;
        next_sample += seconds(options_.SampleSeconds);
        auto s = sample(step.Label);
        if (!s) continue;
        say(TableRow(*s));
        const auto in_chaos =
            std::chrono::duration_cast<seconds>(Clock::now() - chaos_start).count();
        if (!have_reference && in_chaos >= reference_at) {
          outcome.Reference = *s;
          have_reference = true;
        }
      }
    }
    if (!have_reference) outcome.Reference = outcome.Baseline;
    return true;
  }

  void recover(Outcome& outcome) {
    admin("DELETE");
    // The task set may be a broken one from a fault; a hangup makes the agent fetch it now.
    ::kill(agent_, SIGHUP);
    const auto healthy_at = Clock::now();
    const auto before = accepted().value_or(std::pair<int64_t, int64_t>{0, 0});
    while (Clock::now() < healthy_at + seconds(kRecoveryWait)) {
      std::this_thread::sleep_for(milliseconds(500));
      if (!alive(outcome)) return;
      auto now = accepted();
      // Two heartbeats, so one in flight when the faults were cleared cannot count alone.
      if (now && now->first >= before.first + 2 && now->second >= before.second + 1) {
        outcome.RecoverySeconds =
            std::chrono::duration_cast<seconds>(Clock::now() - healthy_at).count();
        return;
      }
    }
  }

  void stop(Outcome& outcome) {
    const auto asked = Clock::now();
    ::kill(agent_, SIGTERM);
    int status = 0;
    bool ended = false;
    while (Clock::now() < asked + seconds(10)) {
      if (::waitpid(agent_, &status, WNOHANG) == agent_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    outcome.StopMs = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
    if (ended && WIFEXITED(status)) outcome.StopStatus = WEXITSTATUS(status);
    if (!ended) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, nullptr, 0);
    }
    agent_ = -1;
    // Orphans reach this process (the subreaper) once their parent is gone; the dead ones
    // are reaped first, the living are left behind.
    std::this_thread::sleep_for(milliseconds(500));
    reap(outcome);
    for (pid_t child : ChildrenOf(::getpid())) {
      if (child == platform_) continue;
      say("left behind: " + describe(child));
      ++outcome.ChildrenLeft;
    }
  }

  static std::string describe(pid_t pid) {
    auto cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text = cmdline ? *cmdline : "";
    std::replace(text.begin(), text.end(), '\0', ' ');
    return std::to_string(pid) + " " + text;
  }

  void cleanUp() {
    for (pid_t child : ChildrenOf(::getpid())) {
      if (child != platform_) ::kill(child, SIGKILL);
    }
    if (platform_ > 0) ::kill(platform_, SIGTERM);
    // Reap every child: the platform, the agent if still there, and any orphan.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    if (dir_.empty()) return;
    if (options_.Keep) {
      say("work directory kept: " + dir_);
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  Options options_;
  std::string dir_;
  std::string url_;
  int port_ = 0;
  pid_t platform_ = -1;
  pid_t agent_ = -1;
  Clock::time_point started_;
};

}  // namespace

int Run(const Options& options) {
  say(base::Sprintf("soak: %lld minutes of faults, seed %llu, agent %s", (long long)options.Minutes,
                    (unsigned long long)options.Seed, options.Agent.c_str()));
  Soak soak(options);
  return soak.run();
}

}  // namespace tolvanic::soak
