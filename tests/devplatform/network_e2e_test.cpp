// The built agent reaching the development platform where the network or the trust store is
// not as simple as one address and a hashed certificate directory.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "agent_fixture.h"
#include "base/text.h"
#include "support/black_hole.h"
#include "support/self_signed.h"

namespace tolvanic::testing {
namespace {

using base::Json;
using std::chrono::seconds;

using NetworkE2eTest = AgentFixture;

constexpr const char* kRegisteredLine = "[tolvanic-client] registered: server_id=";

// An argv for StartAgent's `then`: bind-mounts each (source, target) pair, then runs the rest.
std::vector<std::string> bindMounts(const std::vector<std::pair<std::string, std::string>>& binds) {
  std::vector<std::string> argv = {
      "sh", "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 9; shift 2; done; shift; "
      "exec \"$@\"",
      "sh"};
  for (const auto& [source, target] : binds) {
    argv.push_back(source);
    argv.push_back(target);
  }
  argv.push_back("--");
  return argv;
}

// The platform's name resolves to [::1] first, where connection attempts are dropped, and to
// 127.0.0.1 second, where the platform listens: the whole registration has 10 s.
TEST_F(NetworkE2eTest, ANameWhoseFirstAddressDropsConnectionsRegistersThroughTheNext) {
  StartPlatform();
  WriteMonitors(DemoMonitors());
  std::unique_ptr<BlackHole> hole;
  try {
    hole = std::make_unique<BlackHole>("::1", platform_->port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  std::string url = "http://platform.test:" + std::to_string(platform_->port());
  config_path_ = dir_.WriteFile("etc/config.json",
                                Json{{"platform_url", url},
                                     {"token", kAgentToken},
                                     {"heartbeat_interval_seconds", 1},
                                     {"report_interval_seconds", 1}}
                                    .dump(),
                                0600);
  std::string hosts = dir_.WriteFile("hosts", "::1 platform.test\n127.0.0.1 platform.test\n");

  auto agent = StartAgent({}, bindMounts({{hosts, "/etc/hosts"}}));
  EXPECT_TRUE(agent->WaitForLine(kRegisteredLine, seconds(15))) << agent->out() << agent->err();
  // Its later exchanges, on connections of their own, reach the platform too.
  auto reported = [](const Json& server) {
    return ResultOf(server, "custom:echo hello").is_object();
  };
  EXPECT_TRUE(AwaitServer(reported).is_object()) << agent->out() << agent->err();
  const RunResult run = StopAgent(*agent);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
}

std::string realPath(const char* path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path, nullptr), ::free);
  return real ? real.get() : "";
}

// Returns the name OpenSSL looks the certificate's issuer up by in a hashed directory.
std::string hashLinkName(const std::string& cert_path) {
  std::unique_ptr<FILE, decltype(&::fclose)> file(::fopen(cert_path.c_str(), "r"), ::fclose);
  if (!file) return "";
  std::unique_ptr<X509, decltype(&::X509_free)> cert(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), ::X509_free);
  if (!cert) return "";
  return base::Sprintf("%08lx.0", X509_subject_name_hash(cert.get()));
}

// With neither SSL_CERT_FILE nor SSL_CERT_DIR set, OpenSSL's default bundle and directory are
// both trusted: here replaced, in the agent's mount namespace, by a test directory and bundle.
TEST_F(NetworkE2eTest, WithoutTrustVariablesTheDefaultBundleAndDirectoryAreBothUsed) {
  const std::string default_dir = realPath(X509_get_default_cert_dir());
  const std::string default_file = realPath(X509_get_default_cert_file());
  if (default_dir.empty() || default_file.empty()) {
    GTEST_SKIP() << "OpenSSL's default certificate directory or bundle is missing";
  }
  const CertFiles pair = MakeSelfSignedCert(dir_);
  TempDir other_dir;
  const CertFiles other = MakeSelfSignedCert(other_dir);
  StartPlatform(pair.cert, pair.key);
  WriteMonitors(DemoMonitors());
  const std::string platform_ca = ReadFile(pair.cert);
  const std::string unrelated_ca = ReadFile(other.cert);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dir_files;
    std::string bundle;
    bool trusted;
  };
  const Case cases[] = {
      {"a directory without hash links, the certificate in the bundle",
       {{"platform.pem", platform_ca}},
       platform_ca,
       true},
      {"the certificate behind a hash link, an empty bundle",
       {{hashLinkName(pair.cert), platform_ca}},
       "",
       true},
      // The bundle, all behind hash links too, is left unread: the directory alone verifies.
      {"the certificate behind a hash link and in the bundle",
       {{hashLinkName(pair.cert), platform_ca}},
       platform_ca,
       true},
      {"a hash-linked directory, the certificate in the bundle only",
       {{hashLinkName(other.cert), unrelated_ca}},
       unrelated_ca + platform_ca,
       true},
      {"neither holds it", {{"platform.pem", unrelated_ca}}, unrelated_ca, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string certs = "certs" + std::to_string(++n);
    dir_.MakeDir(certs);
    for (const auto& [name, content] : c.dir_files) dir_.WriteFile(certs + "/" + name, content);
    std::string bundle = dir_.WriteFile(certs + ".pem", c.bundle);
    std::vector<std::pair<std::string, std::string>> binds = {{dir_.Path(certs), default_dir}};
    // Where the bundle lies in the directory (Debian's layout), it is mounted over a stand-in.
    if (default_file.starts_with(default_dir + "/")) {
      dir_.WriteFile(certs + default_file.substr(default_dir.size()), "");
    }
    binds.emplace_back(bundle, default_file);

    ::unlink(dir_.Path("etc/state.json").c_str());  // each case registers anew
    auto agent = StartAgent({"SSL_CERT_FILE=", "SSL_CERT_DIR="}, bindMounts(binds));
    if (c.trusted) {
      EXPECT_TRUE(agent->WaitForLine(kRegisteredLine, seconds(15))) << agent->out() << agent->err();
      StopAgent(*agent);
    } else {
      const RunResult run = agent->Wait(seconds(30));
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err.find("tls: failed to verify certificate"), std::string::npos) << run.err;
    }
  }
}

// OpenSSL comes with the TLS module the agent loads from beside its own program at the first
// https:// exchange: an agent speaking plain HTTP never maps it, and one that cannot load it
// fails the exchange, naming where it looked, and goes on as after any failed registration.
TEST_F(NetworkE2eTest, OpenSslIsLoadedOnlyForHttps) {
  auto mapped = [](const Process& agent) {
    return ReadFile("/proc/" + std::to_string(agent.pid()) + "/maps");
  };
  StartPlatform();
  WriteMonitors(DemoMonitors());
  {
    auto agent = StartAgent();
    ASSERT_TRUE(agent->WaitForLine(kRegisteredLine, seconds(15))) << agent->out() << agent->err();
    ASSERT_FALSE(AwaitServer([](const Json& s) { return s.contains("evidence"); }).is_null());
    const std::string maps = mapped(*agent);
    EXPECT_EQ(maps.find("libssl"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libcrypto"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("/tls.so"), std::string::npos) << maps;
    StopAgent(*agent);
  }

  const CertFiles pair = MakeSelfSignedCert(dir_);
  StartPlatform(pair.cert, pair.key);
  ::unlink(dir_.Path("etc/state.json").c_str());
  {
    auto agent = StartAgent({"SSL_CERT_FILE=" + pair.cert});
    ASSERT_TRUE(agent->WaitForLine(kRegisteredLine, seconds(15))) << agent->out() << agent->err();
    const std::string maps = mapped(*agent);
    EXPECT_NE(maps.find("/libssl.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find("/tls.so"), std::string::npos) << maps;
    StopAgent(*agent);
  }

  const std::string module_dir =
      (std::filesystem::path(BinaryPath()).parent_path() / "../lib/tolvanic-client")
          .lexically_normal()
          .string();
  ::unlink(dir_.Path("etc/state.json").c_str());
  auto agent = StartAgent({"SSL_CERT_FILE=" + pair.cert},
                          bindMounts({{dir_.MakeDir("no-module"), module_dir}}));
  const RunResult run = agent->Wait(seconds(30));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("tls: cannot load " + module_dir + "/tls.so: "), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace tolvanic::testing
