/*
 * Covers custom commands, which run through the shell only when they carry a valid signature.
 * VerifyCustomSignature is tested alone against HMAC-SHA256 in hex, then CheckCustom is tested for
 * refusals, exit codes, output and a missing shell. Tests that need the command to run sign it
 * with sign() under the same token they pass in; otherwise they would see only the refusal.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>

#include "base/text.h"
#include "collector/collector.h"
#include "expect.h"
#include "support/path_stubs.h"
#include "support/temp_dir.h"

namespace tolvanic::collector {
namespace {

constexpr std::string_view kToken = "session-token-1";
constexpr std::string_view kRefusedValue = "rejected: missing or invalid command signature";
// The escapes are the UTF-8 bytes of a dash. The space after the last one matters: a hex digit
// there would be read as part of the escape.
constexpr std::string_view kRefusedError =
    "monitor signature mismatch \xe2\x80\x94 refusing to execute";

// Calls OpenSSL directly and writes each MAC byte as two lowercase digits, so the 32 bytes of
// SHA-256 become 64 characters.
std::string sign(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += base::Sprintf("%02x", mac[i]);
  return hex;
}

TEST(VerifyCustomSignature, AcceptsOnlyTheExactHmac) {
  // RFC 4231, test case 2.
  const std::string rfc = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  struct Case {
    std::string_view name;
    std::string key;
    std::string message;
    std::string signature;
    bool want;
  };
  // The case of the hex digits is ignored, but nothing is trimmed: one trailing space or line feed
  // fails. "One digit differs" replaces only the final 3 with a 4. The rows with an empty key or
  // message carry the HMAC of those same inputs, so their refusal cannot be put down to a
  // mismatch.
  const Case cases[] = {
      {"known vector", "Jefe", "what do ya want for nothing?", rfc, true},
      {"capital letters", "Jefe", "what do ya want for nothing?",
       "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843", true},
      {"trailing space", "Jefe", "what do ya want for nothing?", rfc + " ", false},
      {"trailing line feed", "Jefe", "what do ya want for nothing?", rfc + "\n", false},
      {"one character of the message differs", "Jefe", "what do ya want for nothing!", rfc, false},
      {"another key", "jefe", "what do ya want for nothing?", rfc, false},
      {"one digit differs", "Jefe", "what do ya want for nothing?", rfc.substr(0, 63) + "4", false},
      {"empty key", "", "m", sign("", "m"), false},
      {"empty message", "k", "", sign("k", ""), false},
      {"empty signature", "k", "m", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyCustomSignature(c.key, c.message, c.signature), c.want);
  }
}

TEST(CheckCustom, RefusedCommandsAreNeverStarted) {
  testing::TempDir dir;
  // Creating this file is the command's only effect, so its absence after the loop shows that no
  // case started the command.
  std::string marker = dir.Path("ran");
  std::string command = "touch " + marker;
  std::string good = sign(kToken, command);
  struct Case {
    std::string_view name;
    std::string token;
    std::string signature;
  };
  // `good` is valid for this command under kToken, so each row that uses it fails because of its
  // token alone. In the last row the signed text is one space longer than the command, which is
  // enough to change the HMAC.
  const Case cases[] = {
      {"no signature", std::string(kToken), ""},
      {"no session token", "", good},
      {"signed with another token", "other", good},
      {"signature for another command", std::string(kToken), sign(kToken, command + " ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(CheckCustom(command, 0, 5, c.token, c.signature), "custom:" + command, "error",
                 std::string(kRefusedValue), std::string(kRefusedError));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CheckCustom, ExitCodesAndOutput) {
  struct Case {
    std::string_view name;
    std::string command;
    int64_t expect;
    std::string status;
    std::string value;
  };
  const std::string zeros301(301, '0');
  // Standard output and standard error come back as one text, trimmed at the ends and then cut at
  // 300 bytes with "..." added. The order shows in the row with 2000 leading spaces: cutting first
  // would lose the x. A command killed at the deadline reports exit -1, which is ok if -1 was
  // expected. With exec, sleep takes the shell's place, so killing that one process ends it.
  const Case cases[] = {
      {"echo", "echo hi", 0, "ok", "exit=0 (expected 0) | hi"},
      {"expected non-zero exit", "exit 3", 3, "ok", "exit=3 (expected 3) | "},
      {"unexpected exit", "echo out; echo err >&2; exit 2", 0, "critical",
       "exit=2 (expected 0) | out\nerr"},
      {"301 bytes are cut", "printf '%0301d' 0", 0, "ok",
       "exit=0 (expected 0) | " + zeros301.substr(0, 300) + "..."},
      {"300 bytes stay whole", "printf '%0300d' 0", 0, "ok",
       "exit=0 (expected 0) | " + zeros301.substr(0, 300)},
      {"white space trimmed before the cut", "printf '%2000s' ''; printf 'x\\n\\n'", 0, "ok",
       "exit=0 (expected 0) | x"},
      {"several lines run as one script", "a=1\nb=2\necho $((a+b))", 0, "ok",
       "exit=0 (expected 0) | 3"},
      {"killed at the deadline", "echo before; exec sleep 30", 0, "critical",
       "exit=-1 (expected 0) | before"},
      {"killed at the deadline as expected", "exec sleep 30", -1, "ok", "exit=-1 (expected -1) | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the time limit, kept short because two cases wait until it runs out.
    ExpectResult(CheckCustom(c.command, c.expect, 1, std::string(kToken), sign(kToken, c.command)),
                 "custom:" + c.command, c.status, c.value);
  }
}

TEST(CheckCustom, LongCommandNamesTheMonitorWhole) {
  // The # turns the padding into a shell comment, so the command still exits with 0. 6 + 494
  // characters make 500, well past the 300 at which output is cut.
  std::string command = "true #" + std::string(494, 'x');
  ASSERT_EQ(command.size(), 500u);
  MonitorResult r = CheckCustom(command, 0, 5, std::string(kToken), sign(kToken, command));
  EXPECT_EQ(r.Monitor, "custom:" + command);
  EXPECT_EQ(r.Status, "ok");
}

TEST(CheckCustom, MissingShellIsAnExecutionError) {
  // The signature is valid, so the check gets past the refusal and fails on finding sh. The value
  // carries a prefix that the error field lacks.
  testing::PathStubs stubs;
  ::setenv("PATH", stubs.dir().c_str(), 1);  // restored by the stubs' destructor
  std::string why = R"(exec: "sh": executable file not found in $PATH)";
  ExpectResult(CheckCustom("echo hi", 0, 5, std::string(kToken), sign(kToken, "echo hi")),
               "custom:echo hi", "error", "execution error: " + why, why);
}

}  // namespace
}  // namespace tolvanic::collector
