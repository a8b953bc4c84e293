#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "support/self_signed.h"
#include "support/temp_dir.h"
#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

using testing::MakeSelfSignedCert;
using testing::ReadFile;
using testing::TempDir;
using UniqueX509 = std::unique_ptr<X509, decltype(&::X509_free)>;
using UniqueBio = std::unique_ptr<BIO, decltype(&::BIO_free)>;

UniqueX509 parse(const std::string& pem) {
  UniqueBio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), ::BIO_free);
  return UniqueX509(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr), ::X509_free);
}

// Returns the certificate marked as trusted for server authentication only.
std::string withTrustSetting(const std::string& pem) {
  UniqueX509 cert = parse(pem);
  X509_add1_trust_object(cert.get(), OBJ_nid2obj(NID_server_auth));
  UniqueBio out(BIO_new(BIO_s_mem()), ::BIO_free);
  PEM_write_bio_X509_AUX(out.get(), cert.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Both test certificates name one subject, so their links share a hash: <hash>.0, <hash>.1.
TEST(BundleLinkedInDirectory, OnlyWhenTheLookupFindsEveryCertificateAsItIs) {
  TempDir a_dir, b_dir;
  const std::string a = ReadFile(MakeSelfSignedCert(a_dir).cert);
  const std::string b = ReadFile(MakeSelfSignedCert(b_dir).cert);
  const std::string hash = base::Sprintf("%08lx", X509_subject_name_hash(parse(a).get()));
  const std::string link0 = hash + ".0", link1 = hash + ".1", link2 = hash + ".2";
  const std::string unreadable =
      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dir_files;
    std::string bundle;  // "-" for no bundle file
    bool linked;
  };
  const Case cases[] = {
      {"every certificate behind a link of its hash", {{link0, a}, {link1, b}}, a + b, true},
      {"one certificate is not in the directory", {{link0, a}}, a + b, false},
      {"the lookup stops at a gap in the links", {{link0, a}, {link2, b}}, b, false},
      {"in the directory under another name only", {{"a.pem", a}}, a, false},
      {"the directory's has other trust settings", {{link0, withTrustSetting(a)}}, a, false},
      {"the bundle's has other trust settings", {{link0, a}}, withTrustSetting(a), false},
      {"an empty bundle", {}, "", true},
      {"no bundle", {}, "-", true},
      {"a bundle that does not read to its end", {{link0, a}}, a + unreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.MakeDir("certs");
    for (const auto& [name, content] : c.dir_files) dir.WriteFile("certs/" + name, content);
    const std::string bundle =
        c.bundle == "-" ? dir.Path("missing.pem") : dir.WriteFile("bundle.pem", c.bundle);
    EXPECT_EQ(bundleLinkedInDirectory(bundle, dir.Path("certs")), c.linked);
  }

  TempDir dir;
  dir.WriteFile("certs/" + link0, a);
  EXPECT_FALSE(bundleLinkedInDirectory(dir.WriteFile("bundle.pem", a),
                                       dir.Path("certs") + ":" + dir.Path("certs")))
      << "a list of directories";
}

// Returns X509_V_OK when the store trusts the certificate for a TLS server, else the error.
int verifyServer(X509_STORE* store, const std::string& pem) {
  UniqueX509 cert = parse(pem);
  std::unique_ptr<X509_STORE_CTX, decltype(&::X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        ::X509_STORE_CTX_free);
  if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) != 1) return -1;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// The bundle kept encoded trusts what loading it whole would, looked up by subject as needed:
// every certificate of a subject (here both share one), in any order, with its trust settings.
TEST(AddBundleLookup, TrustsWhatLoadingTheWholeBundleWould) {
  TempDir a_dir, b_dir, c_dir;
  const std::string a = ReadFile(MakeSelfSignedCert(a_dir).cert);
  const std::string b = ReadFile(MakeSelfSignedCert(b_dir).cert);
  const std::string c = ReadFile(MakeSelfSignedCert(c_dir, "platform.test").cert);
  std::string rejected;  // a, marked as not to be trusted for server authentication
  {
    UniqueX509 cert = parse(a);
    X509_add1_reject_object(cert.get(), OBJ_nid2obj(NID_server_auth));
    UniqueBio out(BIO_new(BIO_s_mem()), ::BIO_free);
    PEM_write_bio_X509_AUX(out.get(), cert.get());
    char* data = nullptr;
    rejected.assign(data, static_cast<size_t>(BIO_get_mem_data(out.get(), &data)));
  }
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";

  struct Case {
    const char* name;
    std::string bundle;
    std::vector<std::pair<std::string, int>> verified;  // in this order, on one store
    bool loaded;
  };
  const Case cases[] = {
      {"both of one subject, the second asked first",
       a + key + b,
       {{b, X509_V_OK}, {a, X509_V_OK}, {c, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}},
       true},
      {"one of the subject only",
       b,
       {{a, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}, {b, X509_V_OK}},
       true},
      {"a trust setting that rejects it", rejected, {{a, X509_V_ERR_CERT_REJECTED}}, true},
      {"an unreadable bundle adds nothing",
       c + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
       {{c, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}},
       false},
      {"no certificate", key, {}, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    std::unique_ptr<X509_STORE, decltype(&::X509_STORE_free)> store(X509_STORE_new(),
                                                                    ::X509_STORE_free);
    EXPECT_EQ(addBundleLookup(store.get(), dir.WriteFile("bundle.pem", t.bundle)), t.loaded);
    ERR_clear_error();
    for (const auto& [pem, want] : t.verified) EXPECT_EQ(verifyServer(store.get(), pem), want);
  }
}

// The bundle is read again from its file as a verification needs a subject: a file rewritten in
// place or replaced after it was indexed is indexed again, never read at the old offsets.
TEST(AddBundleLookup, ReadsTheBundleAsItIsWhenVerifying) {
  TempDir a_dir, c_dir, d_dir;
  const std::string a = ReadFile(MakeSelfSignedCert(a_dir).cert);
  // Subjects of their own: a store keeps what it found for a subject and asks no further.
  const std::string c = ReadFile(MakeSelfSignedCert(c_dir, "", "/CN=tolvanic-test-c").cert);
  const std::string d = ReadFile(MakeSelfSignedCert(d_dir, "", "/CN=tolvanic-test-d").cert);
  TempDir dir;
  std::unique_ptr<X509_STORE, decltype(&::X509_STORE_free)> store(X509_STORE_new(),
                                                                  ::X509_STORE_free);
  const std::string bundle = dir.WriteFile("bundle.pem", c + "\n" + a);
  ASSERT_TRUE(addBundleLookup(store.get(), bundle));

  // In place and as long as before, so a's old offset holds other bytes: the file's time tells.
  {
    FILE* file = ::fopen(bundle.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    const std::string rewritten = a + "\n" + c;
    ASSERT_EQ(::fwrite(rewritten.data(), 1, rewritten.size(), file), rewritten.size());
    ::fclose(file);
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), later, 0), 0);
  }
  EXPECT_EQ(verifyServer(store.get(), a), X509_V_OK);

  // Replaced by another file: d is trusted, c (not asked for before) no longer.
  const std::string next = dir.WriteFile("next.pem", d);
  ASSERT_EQ(::rename(next.c_str(), bundle.c_str()), 0);
  EXPECT_EQ(verifyServer(store.get(), d), X509_V_OK);
  EXPECT_EQ(verifyServer(store.get(), c), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

  // Rewritten into something that does not read: nothing more is trusted from it.
  dir.WriteFile("bundle.pem",
                "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(verifyServer(store.get(), c), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  // Gone: as a hashed directory without the file, nothing is found, and what was found stays.
  ASSERT_EQ(::unlink(bundle.c_str()), 0);
  EXPECT_EQ(verifyServer(store.get(), c), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(verifyServer(store.get(), d), X509_V_OK);
}

// Verifications on several threads share one bundle lookup while the file is replaced beneath
// them, its certificates reordered: each finds its own certificate, and one that is not in the
// bundle (looked up anew every time, as nothing is kept for it) is never found.
TEST(AddBundleLookup, ThreadsLookUpWhileTheBundleIsReplaced) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::string> certs;
  for (int i = 0; i <= kThreads; ++i) {  // the last one stays out of the bundle
    TempDir cert_dir;
    certs.push_back(
        ReadFile(MakeSelfSignedCert(cert_dir, "", "/CN=tolvanic-test-" + std::to_string(i)).cert));
  }
  auto joined = [&](bool reversed) {
    std::string all;
    for (int i = 0; i < kThreads; ++i) all += certs[reversed ? kThreads - 1 - i : i];
    return all;
  };
  TempDir dir;
  std::unique_ptr<X509_STORE, decltype(&::X509_STORE_free)> store(X509_STORE_new(),
                                                                  ::X509_STORE_free);
  const std::string bundle = dir.WriteFile("bundle.pem", joined(false));
  ASSERT_TRUE(addBundleLookup(store.get(), bundle));

  std::atomic<bool> started{false};
  std::vector<int> own(kThreads, -1), absent_found(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!started) std::this_thread::yield();
      for (int n = 0; n < kRounds; ++n) {
        absent_found[i] += verifyServer(store.get(), certs[kThreads]) == X509_V_OK;
      }
      own[i] = verifyServer(store.get(), certs[i]);
    });
  }
  started = true;
  for (int n = 0; n < kRounds; ++n) {
    const std::string next = dir.WriteFile("next.pem", joined(n % 2 == 0));
    ASSERT_EQ(::rename(next.c_str(), bundle.c_str()), 0);
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(own[i], X509_V_OK) << "certificate " << i;
    EXPECT_EQ(absent_found[i], 0) << "thread " << i;
  }
}
}  // namespace
}  // namespace tolvanic::sys
