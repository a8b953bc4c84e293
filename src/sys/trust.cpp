#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

using UniqueBio = std::unique_ptr<BIO, decltype(&::BIO_free)>;

bool sameObject(const PemObject& a, const PemObject& b) {
  return a.size == b.size && std::memcmp(a.data, b.data, static_cast<size_t>(a.size)) == 0;
}

// Returns whether a file the lookup reads for the certificate's subject (its hash given) holds
// it with the same encoding, trust settings included.
bool linkedInDirectory(const PemObject& cert, uint32_t hash, const std::string& dir) {
  for (int n = 0; n < kMaxHashLinks; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.%d", hash, n);
    UniqueBio file(BIO_new_file((dir + name).c_str(), "re"), ::BIO_free);
    if (!file) return false;  // the lookup stops at the first missing name too
    for (;;) {
      PemObject linked;
      if (readPemObject(file.get(), linked) != PemRead::kObject) break;
      if (isCertificate(linked) && sameObject(linked, cert)) return true;
    }
  }
  return false;
}

}  // namespace

PemRead readPemObject(BIO* in, PemObject& pem) {
  ERR_set_mark();
  if (PEM_read_bio(in, &pem.name, &pem.header, &pem.data, &pem.size) == 1) {
    ERR_clear_last_mark();
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(pem.header, &cipher) != 1 || cipher.cipher != nullptr) {
      return PemRead::kError;  // encrypted: OpenSSL's own loader refuses it too
    }
    return PemRead::kObject;
  }
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    ERR_clear_last_mark();
    return PemRead::kError;
  }
  ERR_pop_to_mark();  // the end, which is no error
  return PemRead::kEnd;
}

bool isCertificate(const PemObject& pem) {
  return std::strcmp(pem.name, PEM_STRING_X509_TRUSTED) == 0 ||
         std::strcmp(pem.name, PEM_STRING_X509) == 0 ||
         std::strcmp(pem.name, PEM_STRING_X509_OLD) == 0;
}

std::optional<uint32_t> subjectHash(const unsigned char* der, long size) {
  const unsigned char* p = der;
  const unsigned char* const end = der + size;
  long length = 0;
  int tag = 0;
  int tag_class = 0;
  // Reads the next element's header (definite lengths only, within the encoding).
  auto next = [&]() {
    const int r = ASN1_get_object(&p, &length, &tag, &tag_class, end - p);
    return (r & 0x80) == 0 && (r & 1) == 0 && length <= end - p;
  };
  auto sequence = [&]() { return next() && tag == V_ASN1_SEQUENCE && tag_class == 0; };
  // Certificate, tbsCertificate.
  if (!sequence() || !sequence()) return std::nullopt;
  const unsigned char* field = p;
  if (!next()) return std::nullopt;
  if (tag_class == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // the version
    p += length;
    field = p;
    if (!next()) return std::nullopt;
  }
  // The serial number, the signature's algorithm, the issuer, the validity: passed over.
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (skipped > 0 && !next()) return std::nullopt;
    p += length;
    field = p;
  }
  if (!sequence()) return std::nullopt;
  const unsigned char* q = field;
  std::unique_ptr<X509_NAME, decltype(&::X509_NAME_free)> subject(
      d2i_X509_NAME(nullptr, &q, (p + length) - field), ::X509_NAME_free);
  if (!subject) return std::nullopt;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(subject.get(), nullptr, nullptr, &ok);
  if (ok == 0) return std::nullopt;
  return static_cast<uint32_t>(hash);
}

bool bundleLinkedInDirectory(const std::string& bundle, const std::string& dir) {
  if (dir.find(':') != std::string::npos) return false;
  ERR_set_mark();  // a bundle or link that cannot be opened is an answer, not an error
  UniqueBio in(BIO_new_file(bundle.c_str(), "re"), ::BIO_free);
  bool all_linked = true;
  PemRead got = PemRead::kEnd;
  while (in && all_linked) {
    PemObject pem;
    got = readPemObject(in.get(), pem);
    if (got != PemRead::kObject) break;
    if (!isCertificate(pem)) continue;
    const std::optional<uint32_t> hash = subjectHash(pem.data, pem.size);
    all_linked = hash && linkedInDirectory(pem, *hash, dir);
  }
  ERR_pop_to_mark();
  // The bundle ends cleanly where no further object begins; anything else read wrong.
  return all_linked && got == PemRead::kEnd;
}

}  // namespace tolvanic::sys
