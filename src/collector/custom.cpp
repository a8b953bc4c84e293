#include <nettle/memops.h>

#include "base/sha256.h"
#include "base/text.h"
#include "collector/collector_internal.h"

namespace tolvanic::collector {
namespace {

constexpr size_t kShownOutput = 300;

}  // namespace

bool VerifyCustomSignature(std::string_view key, std::string_view message,
                           std::string_view signature) {
  if (key.empty() || message.empty() || signature.empty()) return false;
  std::string want = base::HmacSha256Hex(key, message);
  std::string got = base::ToLowerAscii(signature);
  if (got.size() != want.size()) return false;
  return ::nettle_memeql_sec(got.data(), want.data(), want.size()) != 0;
}

MonitorResult CheckCustom(const std::string& command, int64_t expect_exit, int64_t timeout_seconds,
                          const std::string& session_token, const std::string& signature) {
  std::string name = "custom:" + command;
  if (!VerifyCustomSignature(session_token, command, signature)) {
    return newResult(std::move(name), kStatusError,
                     std::string("rejected: missing or invalid command signature"),
                     "monitor signature mismatch \u2014 refusing to execute");
  }
  sys::Command shell;
  shell.argv = {"sh", "-c", command};
  shell.timeout = timeLimit(timeout_seconds, 30);
  // Only 300 bytes of the trimmed output are shown, so 64 KiB of it are kept: any shorter
  // output gives exactly the result the whole output would, and a longer one differs only
  // when white space runs from its start, or from within its first 301 shown bytes, up to
  // the cap.
  shell.output_cap = kCustomOutputCap;
  sys::CommandResult run = sys::RunCommand(shell);
  if (!run.started) {
    return newResult(std::move(name), kStatusError, "execution error: " + run.start_error,
                     run.start_error);
  }
  int64_t exit_code = run.signal != 0 ? -1 : run.exit_code;
  std::string output(base::TrimSpace(run.output));
  if (output.size() > kShownOutput) {
    output.resize(kShownOutput);
    output += "...";
  }
  std::string value =
      base::Sprintf("exit=%lld (expected %lld) | ", (long long)exit_code, (long long)expect_exit);
  value += output;  // appended, not formatted: the output may hold NUL bytes
  return newResult(std::move(name), exit_code == expect_exit ? kStatusOK : kStatusCritical,
                   std::move(value));
}

}  // namespace tolvanic::collector
