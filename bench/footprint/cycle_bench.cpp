// CPU per reporter cycle with no monitors: the collection run of the three built-in checks
// and the encoding of the evidence message, measured as process CPU (all threads) per cycle.
#include <sys/resource.h>

#include <cstdio>
#include <ctime>

#include "reporter/reporter.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  using namespace tolvanic;
  constexpr int kCycles = 500;
  const double start = cpuSeconds();
  size_t bytes = 0;
  for (int i = 0; i < kCycles; ++i) {
    collector::CollectorResult run = collector::RunAll({}, "token");
    reporter::EvidenceRequest m{"id",
                                "token",
                                static_cast<int64_t>(std::time(nullptr)),
                                std::move(run.Monitors),
                                std::move(run.Alerts),
                                std::nullopt};
    auto body = reporter::EncodeEvidence(m);
    if (body) bytes += body->size();
  }
  const double per_cycle_ms = (cpuSeconds() - start) * 1000 / kCycles;
  std::printf(
      "reporter cycle, no monitors (3 built-in checks + encoding): %.3f ms CPU per cycle "
      "over %d cycles (%zu bytes encoded)\n",
      per_cycle_ms, kCycles, bytes);
  return 0;
}
