// sys: how a bundle of trusted certificates joins the trust store: whether the default bundle
// adds anything to the default certificate directory, and a bundle kept as an index of its file
// and looked up by subject as needed; apart, so tests can hand them files of their own.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvanic::sys {

// A directory lookup tries "<hash>.0", "<hash>.1", ... until one is missing; a subject with
// more certificates than this is taken for one the directory may lack.
inline constexpr int kMaxHashLinks = 64;

// One object of a PEM file: its name and contents (decoded from base64), freed with it.
struct PemObject {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;

  PemObject() = default;
  PemObject(const PemObject&) = delete;
  PemObject& operator=(const PemObject&) = delete;
  ~PemObject() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

enum class PemRead { kObject, kEnd, kError };

// Reads the next object of the PEM input: kEnd where no further object begins, kError at
// anything that does not read or an encrypted object (OpenSSL's own loader refuses it too).
PemRead readPemObject(BIO* in, PemObject& pem);

// Returns whether the object is a certificate: "CERTIFICATE", "X509 CERTIFICATE" or "TRUSTED
// CERTIFICATE" (one with its trust settings).
bool isCertificate(const PemObject& pem);

// Returns the hash of the certificate's subject as X509_subject_name_hash gives it, from its
// encoding, reading only the fields before the subject: decoding whole certificates decodes
// each key, which maps every key type's code and fills OpenSSL's caches for good. Nothing when
// the encoding is not that of a certificate up to its subject.
std::optional<uint32_t> subjectHash(const unsigned char* der, long size);

// Returns whether every certificate in the PEM bundle is also in the directory, behind one of
// the hash links its lookup reads ("<subject hash>.<n>"), with the same encoding and trust
// settings (compared as encoded, no certificate decoded): then
// reading the bundle would add nothing the directory does not give. A bundle that cannot be
// opened (nor read, so) adds nothing. Returns false when any certificate is missing or differs,
// the bundle cannot be read to its end, or `dir` names a list of directories.
bool bundleLinkedInDirectory(const std::string& bundle, const std::string& dir);

// Adds the PEM bundle's trust to the store as X509_STORE_load_file would (its certificates, with
// their trust settings, and its revocation lists), but keeps only where each certificate lies in
// the file, by subject hash, and reads it from the file when a verification looks its subject up,
// as the lookup in a hashed directory does: parsed, a system bundle holds about 1 MB for good;
// indexed, 16 bytes a certificate. A file rewritten or replaced since is indexed again at the
// next lookup. Returns false, adding nothing, when the file cannot be read to its end or an
// object in it spans more than 1 MiB (OpenSSL's error queue may say why).
bool addBundleLookup(X509_STORE* store, const std::string& bundle);

}  // namespace tolvanic::sys
