/*
 * Turns the command line into an Options value and holds the usage text. ParseOptions walks the
 * arguments once, flags first and then pairs of name and value, and fails at the first bad one.
 * Defaults that depend on other options are settled after the loop, so the order on the command
 * line does not matter. The run divides by the agent count and the registration rate and relies on
 * the lower bounds set here. The default served rate stays 0, since the run must measure the
 * steady rate first.
 */
#include <algorithm>

#include "base/number.h"
#include "fleet/fleet.h"

namespace tolvanic::fleet {

// Printed as it stands, line breaks and columns included. The defaults are written out by hand, so
// a change to one in Options or ParseOptions needs the same change here.
const char* Usage() {
  return R"(usage: tolvanic-fleet [options]

Starts N real agents against one development platform on 127.0.0.1, each in its own mount
and host-name namespace (its own /var/lib, configuration, state file and /etc/machine-id), under
a supervisor that restarts an agent that exits after the unit's RestartSec. Runs a scenario,
then prints requests per second by endpoint, the herd factor, the times to fresh and to
registered, evidence completeness (lost cycles by agent and cycle, duplicates), registrations
and restarts per agent, and per-agent RSS and CPU per cycle, with a verdict; writes the figures
and a plot of requests per second (requests.svg) to the output directory. Needs root.

  --scenario NAME       steady | outage | amnesia | cold-start | push-back (default steady)
                          steady      the baseline
                          outage      every endpoint answers 503 (or drops, --drop) for
                                      --event-seconds, then recovers
                          amnesia     the platform forgets every server: all register again
                          cold-start  every agent starts in the same second with no state,
                                      against --register-rate registrations a second
                          push-back   the platform serves --served-rate requests a second
                                      and answers 429 with Retry-After above it
  --agents N            agents (default 200)
  --together            start every agent in the same second (cold-start always does)
  --stagger S           spread the starts over S seconds (default one report interval)
  --heartbeat S         heartbeat interval (default 5: the default 30 scaled by 1/6)
  --report S            report interval (default 10: the default 60 scaled by 1/6)
  --steady-seconds S    the steady stretch measured before the event (default 60)
  --event-seconds S     length of the outage or push-back (default 100: ten minutes / 6)
  --tail-seconds S      run on after the event (default six report intervals)
  --restart-seconds S   the supervisor's RestartSec (default 10, as the unit)
  --register-rate N     registrations a second in cold-start (default agents / 20)
  --served-rate N       served rate of push-back (default half the steady rate)
  --down-seconds S      cold-start: registrations answer 503 for S seconds first (a platform
                        down while a fleet is installed), then the rate applies
  --drop                the outage cuts connections rather than answering 503
  --completeness-only   fail only on lost evidence or an agent never registered
  --agent FILE          the agent binary (default beside this build)
  --platform FILE       the development platform binary (default beside this build)
  --out DIR             where figures.txt, figures.json and requests.svg go
                        (default build/fleet/SCENARIO beside this build; "" writes none)
  --keep                keep the work directory (agents' logs, files)
)";
}

// An option given twice keeps its last value, since each one overwrites its field.
base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Flags are matched before a value is looked for. Otherwise a --keep at the end would fail for
    // want of a value, and one further forward would swallow the next option.
    if (name == "--together") {
      o.Together = true;
      continue;
    }
    if (name == "--drop") {
      o.OutageDrops = true;
      continue;
    }
    if (name == "--completeness-only") {
      o.CompletenessOnly = true;
      continue;
    }
    if (name == "--keep") {
      o.Keep = true;
      continue;
    }
    // A name that is not a flag needs a following argument. An unknown name in last place ends
    // here too, before it is looked up, so the message covers both cases.
    if (i + 1 >= args.size()) return base::Fail("unknown option or missing value: " + name);
    // Steps past the value, so the loop's own increment lands on the next option name.
    const std::string& value = args[++i];
    // Both bounds are allowed values, and `out` is written only once the number has passed. For
    // --agents 0 the message reads "--agents wants a whole number from 1 to 5000".
    auto number = [&](int64_t low, int64_t high, int64_t& out) -> base::Status {
      auto n = base::ParseDecimal<int64_t>(value);
      if (!n || *n < low || *n > high) {
        return base::Fail(name + " wants a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
      }
      out = *n;
      return {};
    };
    // Stays a success for the branches that store text; the check after the chain is for the
    // numeric ones.
    base::Status ok;
    if (name == "--scenario") {
      if (std::ranges::find(kScenarios, value) == std::end(kScenarios)) {
        return base::Fail("unknown scenario " + value);
      }
      o.Scenario = value;
    } else if (name == "--agents") {
      // Must not be 0: the starts are spread, and the mean registrations taken, by dividing by
      // this number.
      ok = number(1, 5000, o.Agents);
    } else if (name == "--stagger") {
      // 0 is a real choice here, no spread at all, which is why the unset value is -1.
      ok = number(0, 3600, o.StaggerSeconds);
    } else if (name == "--heartbeat") {
      ok = number(1, 3600, o.Heartbeat);
    } else if (name == "--report") {
      ok = number(1, 3600, o.Report);
    } else if (name == "--steady-seconds") {
      ok = number(5, 86400, o.SteadySeconds);
    } else if (name == "--event-seconds") {
      ok = number(1, 86400, o.EventSeconds);
    } else if (name == "--tail-seconds") {
      ok = number(0, 86400, o.TailSeconds);
    } else if (name == "--restart-seconds") {
      ok = number(0, 3600, o.RestartSeconds);
    } else if (name == "--register-rate") {
      // 0 is refused because it marks the rate as not given.
      ok = number(1, 1000000, o.RegisterRate);
    } else if (name == "--down-seconds") {
      ok = number(0, 86400, o.DownSeconds);
    } else if (name == "--served-rate") {
      ok = number(1, 1000000, o.ServedRate);
    } else if (name == "--agent") {
      o.Agent = value;
    } else if (name == "--platform") {
      o.Platform = value;
    } else if (name == "--out") {
      o.OutDir = value;
    } else {
      return base::Fail("unknown option " + name);
    }
    if (!ok) return base::Fail(ok.error());
  }
  // Waits for the final report interval: --report 20 alone gives a stagger of 20 s and a tail of
  // 120 s, wherever it stands among the arguments.
  if (o.StaggerSeconds < 0) o.StaggerSeconds = o.Report;
  if (o.TailSeconds < 0) o.TailSeconds = 6 * o.Report;
  if (o.Scenario == "cold-start") o.Together = true;
  // 200 agents give 10 registrations a second. Below 20 agents the whole-number division gives 0,
  // so the rate is held at 1 or more.
  if (o.RegisterRate == 0) o.RegisterRate = std::max<int64_t>(1, o.Agents / 20);
  return o;
}

}  // namespace tolvanic::fleet
