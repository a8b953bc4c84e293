// fleet: `make fleet`. N real agents, each in its own mount and host-name namespace with its own
// /var/lib, configuration, state file and machine id, against one development platform, under a
// supervisor that restarts an agent that exits as the shipped unit would. A scenario (steady,
// outage, amnesia, cold-start, push-back) acts on the platform; the figures come from the
// platform's own record and the agents' files. The parts here are pure (figures, verdicts, the
// plot); run.cpp drives the processes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvanic::fleet {

// The scenarios, as --scenario names them.
inline constexpr std::string_view kScenarios[] = {"steady", "outage", "amnesia", "cold-start",
                                                  "push-back"};

struct Options {
  std::string Scenario = "steady";
  int64_t Agents = 200;
  bool Together = false;        // all agents in the same second, else spread over StaggerSeconds
  int64_t StaggerSeconds = -1;  // -1: one report interval
  int64_t Heartbeat = 5;        // seconds: the defaults (30, 60) scaled down by 6
  int64_t Report = 10;
  int64_t SteadySeconds = 60;     // measured before the scenario's event
  int64_t EventSeconds = 100;     // outage or push-back length (a 10-minute outage scaled by 6)
  int64_t TailSeconds = -1;       // after the event; -1: 6 report intervals
  int64_t RestartSeconds = 10;    // the unit's RestartSec, scaled as the run wants
  int64_t RegisterRate = 0;       // cold-start's registrations per second; 0: agents / 20
  int64_t DownSeconds = 0;        // cold-start: registrations answer 503 for this long first
  int64_t ServedRate = 0;         // push-back's rate; 0: half the steady rate
  bool OutageDrops = false;       // the outage cuts connections instead of answering 503
  bool CompletenessOnly = false;  // the verdict looks only at lost evidence and registration
  std::string Agent;              // the agent binary
  std::string Platform;           // the development platform binary
  std::string OutDir;             // figures and the plot
  bool Keep = false;              // keep the work directory
};

// Parses the command line (without the program name); fails naming the bad option.
[[nodiscard]] base::Result<Options> ParseOptions(const std::vector<std::string>& args);
const char* Usage();

// Requests of one second, by endpoint (register, tasks, heartbeat, evidence) and answer (taken,
// 429, 401, failed), as the platform's record gives them.
struct Second {
  int64_t At = 0;
  int64_t Counts[4][4] = {};
  int64_t Total() const;
  int64_t OfKind(int kind) const;
  int64_t Limited() const;
  int64_t Taken() const;
};

// Reads the "seconds" rows of the platform's record.
std::vector<Second> ParseSeconds(const base::Json& record);

// Mean requests per second over [from, to), by endpoint and in all, counting seconds with no
// request as zero; and the busiest second.
struct Rates {
  double Kind[4] = {};
  double All = 0;
  double Taken = 0;
  double Limited = 0;
  int64_t Peak = 0;
  int64_t PeakAt = 0;
};
Rates RatesOver(const std::vector<Second>& seconds, int64_t from, int64_t to);

// A mark on the plot: a moment of the run and what happened then.
struct Mark {
  int64_t At = 0;
  std::string Label;
};

// Returns an SVG plot of requests per second over the run: all requests, each endpoint and the
// 429s, with the marks as labelled vertical lines.
std::string Plot(const std::vector<Second>& seconds, const std::vector<Mark>& marks,
                 const std::string& title);

// Evidence completeness of one agent: the cycles it made (its own count on its disk) against
// the cycles the platform received.
struct Completeness {
  std::string Host;
  int64_t Made = 0;
  int64_t Received = 0;  // distinct cycles, of those made
  int64_t Duplicates = 0;
  std::vector<int64_t> Lost;  // at most the first few, see LostCount
  int64_t LostCount = 0;
  int64_t Registrations = 0;
};

// Returns the completeness of the host from the platform's record of it ({"cycles",
// "max_cycle", "duplicates", "missing", "missing_count", "registrations"}; null when the
// platform never heard of it) and the cycles it made.
Completeness CompletenessOf(const std::string& host, const base::Json& recorded, int64_t made);

// Runs the fleet, printing the figures and PASS or FAIL with the reasons. Returns 0 on PASS, 1
// on FAIL and 2 when it could not be set up or run (the reason printed).
int Run(const Options& options);

}  // namespace tolvanic::fleet
