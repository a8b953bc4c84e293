/*
 * Loads the agent's configuration from a file and writes an example of one. LoadConfig reads the
 * text, lets decode choose the format by extension, then replaces unusable intervals and insists
 * on a platform URL and a token. The decoders fill in a Config that already holds its defaults, so
 * a setting absent from the file keeps them. Warnings go to stderr and do not stop the load.
 * WriteExampleConfig builds its text first and touches the file only afterwards.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/out.h"
#include "base/text.h"
#include "config/decode_internal.h"

namespace tolvanic::config {
namespace {

// The extension is the text from the last dot of the final path element; lower-cased.
std::string extension(std::string_view path) {
  // `i` stays one past the character looked at, so the unsigned index can count down to the start
  // without wrapping.
  for (size_t i = path.size(); i > 0; --i) {
    char ch = path[i - 1];
    // A dot in a directory name does not count: "/etc/agent.d/config" has no extension, while
    // "/etc/agent.d/Main.YML" gives ".yml".
    if (ch == '/') break;
    if (ch == '.') return base::ToLowerAscii(path.substr(i - 1));
  }
  return "";
}

base::Status decode(std::string_view path, std::string_view text, Config& config,
                    std::vector<std::string>& unknown_keys) {
  std::string ext = extension(path);
  if (ext == ".yml" || ext == ".yaml") {
    if (auto decoded = decodeYamlConfig(text, config, unknown_keys); !decoded) {
      return base::Fail(base::Error::Wrap("invalid YAML config: %w", decoded.error()));
    }
    return {};
  }
  if (ext == ".json") {
    if (auto decoded = decodeJsonConfig(text, config, unknown_keys); !decoded) {
      return base::Fail(base::Error::Wrap("invalid JSON config: %w", decoded.error()));
    }
    return {};
  }
  // The errors of both attempts are dropped, so the caller sees only the final message.
  if (decodeJsonConfig(text, config, unknown_keys)) return {};
  // The YAML attempt starts from whatever the failed JSON attempt filled in; only the keys
  // of the reading that succeeds are reported.
  unknown_keys.clear();
  if (decodeYamlConfig(text, config, unknown_keys)) return {};
  return base::Fail("config file is neither valid JSON nor YAML");
}

// An interval <= 0 would stop its loop for good; the default keeps the agent useful.
void defaultNonPositive(std::string_view key, int64_t& interval, int64_t fallback) {
  if (interval > 0) return;
  base::Stderr(base::Sprintf("WARNING: config: %s is %lld, must be positive; using %lld\n",
                             std::string(key).c_str(), static_cast<long long>(interval),
                             static_cast<long long>(fallback)));
  interval = fallback;
}

}  // namespace

base::Result<Config> LoadConfig(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(
        base::Error::Wrap("cannot access config file: %w", base::PathError("stat", path, errno)));
  }
  mode_t perm = st.st_mode & 0777;
  // 044 is the read bit of group and of others: 0640 warns, 0600 does not.
  if ((perm & 044) != 0) {
    base::Stderr(
        base::Sprintf("WARNING: config file %s has loose permissions (%o). Run: chmod 600 %s\n",
                      path.c_str(), static_cast<unsigned>(perm), path.c_str()));
  }
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Error::Wrap("cannot read config file: %w", text.error()));

  Config config;
  // Neither path is a key the decoders know, so the file cannot change them.
  config.ConfigPath = path;
  config.StatePath = base::JoinPath(base::DirPath(path), "state.json");
  std::vector<std::string> unknown_keys;
  if (auto decoded = decode(path, *text, config, unknown_keys); !decoded) {
    return base::Fail(decoded.error());
  }
  // Reached only after a successful decode, so a refused file prints no warnings about its keys.
  for (const auto& key : unknown_keys) {
    base::Stderr("WARNING: config: unknown key " + base::Quote(key) + " ignored\n");
  }
  // The spool size is not corrected here, because 0 is a valid setting there.
  defaultNonPositive(kHeartbeatInterval, config.HeartbeatInterval, kDefaultHeartbeatInterval);
  defaultNonPositive(kReportInterval, config.ReportInterval, kDefaultReportInterval);
  // Tests for emptiness, so a missing key and an empty string are refused alike.
  if (config.PlatformURL.empty()) return base::Fail("platform_url is required in config");
  if (config.Token.empty()) return base::Fail("token is required in config");
  return config;
}

// The spool size is not written, so a configuration loaded from the example gets the built-in
// default for it.
base::Status WriteExampleConfig(const std::string& path, const std::string& platform_url,
                                const std::string& token) {
  base::JsonWriter writer(2);
  writer.BeginObject();
  writer.Member(kHeartbeatInterval, kDefaultHeartbeatInterval);
  writer.Member("log_level", "info");
  writer.Member("platform_url", platform_url);
  writer.Member(kReportInterval, kDefaultReportInterval);
  writer.Member("token", token);
  writer.EndObject();
  auto text = writer.Finish();
  // Nothing has been opened yet, so a failure here leaves an existing file as it was.
  if (!text) return base::Fail(text.error());

  // Opened without O_TRUNC, so the old contents stay until the mode is settled. The 0600 applies
  // only when this call creates the file.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  // The file holds the token: an existing file readable by others is narrowed before its
  // old contents go and the token goes in.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return base::Fail(base::PathError("chmod", path, errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) return base::Fail(base::PathError("truncate", path, errno));
  if (auto written = base::WriteFully(fd.get(), *text, path); !written) return written;
  // Closed explicitly because some write errors surface only at close, and a destructor could not
  // return them.
  if (int e = fd.reset(); e != 0) return base::Fail(base::PathError("close", path, e));
  return {};
}

}  // namespace tolvanic::config
