#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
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
  const std::string unreadable = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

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

}  // namespace
}  // namespace tolvanic::sys
