#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

using UniqueFile = std::unique_ptr<FILE, decltype(&::fclose)>;
using UniqueX509 = std::unique_ptr<X509, decltype(&::X509_free)>;

UniqueX509 readCertificate(FILE* file) {
  // With its trust settings, as both the bundle and a directory's files are read.
  return UniqueX509(PEM_read_X509_AUX(file, nullptr, nullptr, nullptr), ::X509_free);
}

// Returns whether a file the lookup reads for the certificate's subject holds it.
bool linkedInDirectory(X509* cert, const std::string& dir) {
  const std::string want = certificateEncoding(cert);
  if (want.empty()) return false;
  const unsigned long hash = X509_subject_name_hash(cert);
  for (int n = 0; n < kMaxHashLinks; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.%d", hash, n);
    UniqueFile file(::fopen((dir + name).c_str(), "re"), ::fclose);
    if (!file) return false;  // the lookup stops at the first missing name too
    for (UniqueX509 linked = readCertificate(file.get()); linked;
         linked = readCertificate(file.get())) {
      if (certificateEncoding(linked.get()) == want) return true;
    }
  }
  return false;
}

}  // namespace

std::string certificateEncoding(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509_AUX(cert, &der);
  if (size <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

bool bundleLinkedInDirectory(const std::string& bundle, const std::string& dir) {
  if (dir.find(':') != std::string::npos) return false;
  UniqueFile file(::fopen(bundle.c_str(), "r"), ::fclose);
  if (!file) return true;
  bool all_linked = true;
  ERR_set_mark();
  for (UniqueX509 cert = readCertificate(file.get()); cert && all_linked;
       cert = readCertificate(file.get())) {
    all_linked = linkedInDirectory(cert.get(), dir);
  }
  // The bundle ends cleanly where no further certificate begins; anything else read wrong.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_pop_to_mark();
  return all_linked && clean_end && !::ferror(file.get());
}

}  // namespace tolvanic::sys
