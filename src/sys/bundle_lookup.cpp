#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

using UniqueBio = std::unique_ptr<BIO, decltype(&::BIO_free)>;
using UniqueX509 = std::unique_ptr<X509, decltype(&::X509_free)>;
using UniqueCrl = std::unique_ptr<X509_CRL, decltype(&::X509_CRL_free)>;

// A bundle's certificates as their encodings (with their trust settings), found by the hash
// of their subject; read-only once made, so lookups on any thread share it.
struct Bundle {
  struct Entry {
    unsigned long hash;
    size_t offset;
    size_t size;
    bool operator<(const Entry& other) const { return hash < other.hash; }
  };
  std::string encodings;
  std::vector<Entry> entries;  // sorted by hash
};

// One object of a PEM file: its name and contents.
struct PemObject {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  ~PemObject() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Reads the bundle's objects as OpenSSL's own file loader takes them: certificates (a
// "TRUSTED CERTIFICATE" with its trust settings) and revocation lists; other objects are
// passed over. Returns false at anything it cannot read, or an encrypted object.
bool readBundle(BIO* in, Bundle& bundle, std::vector<UniqueCrl>& crls) {
  for (;;) {
    PemObject pem;
    if (PEM_read_bio(in, &pem.name, &pem.header, &pem.data, &pem.size) != 1) {
      const unsigned long last = ERR_peek_last_error();
      if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        return false;
      }
      ERR_clear_error();  // the end of the file
      return true;
    }
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(pem.header, &cipher) != 1 || cipher.cipher != nullptr) {
      return false;
    }
    const unsigned char* p = pem.data;
    if (std::strcmp(pem.name, PEM_STRING_X509_CRL) == 0) {
      UniqueCrl crl(d2i_X509_CRL(nullptr, &p, pem.size), ::X509_CRL_free);
      if (!crl) return false;
      crls.push_back(std::move(crl));
      continue;
    }
    const bool trusted = std::strcmp(pem.name, PEM_STRING_X509_TRUSTED) == 0;
    if (!trusted && std::strcmp(pem.name, PEM_STRING_X509) != 0 &&
        std::strcmp(pem.name, PEM_STRING_X509_OLD) != 0) {
      continue;
    }
    UniqueX509 cert(trusted ? d2i_X509_AUX(nullptr, &p, pem.size) : d2i_X509(nullptr, &p, pem.size),
                    ::X509_free);
    if (!cert) return false;
    const std::string encoding = certificateEncoding(cert.get());
    if (encoding.empty()) return false;
    bundle.entries.push_back(
        {X509_subject_name_hash(cert.get()), bundle.encodings.size(), encoding.size()});
    bundle.encodings += encoding;
  }
}

// Makes the bundle's certificates with the subject asked for, adds them to the store and
// answers with the store's own, as the lookup in a hashed directory does: `ret` gets no
// reference of its own, which the caller takes.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* bundle = static_cast<const Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || bundle == nullptr || store == nullptr) return 0;
  const Bundle::Entry key{X509_NAME_hash_ex(name, nullptr, nullptr, nullptr), 0, 0};
  auto [first, last] = std::equal_range(bundle->entries.begin(), bundle->entries.end(), key);
  bool added = false;
  ERR_set_mark();
  for (auto it = first; it != last; ++it) {
    const auto* p = reinterpret_cast<const unsigned char*>(bundle->encodings.data() + it->offset);
    UniqueX509 cert(d2i_X509_AUX(nullptr, &p, static_cast<long>(it->size)), ::X509_free);
    if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), name) != 0) continue;
    added = X509_STORE_add_cert(store, cert.get()) == 1 || added;
  }
  ERR_pop_to_mark();
  if (!added) return 0;
  int found = 0;
  X509_STORE_lock(store);
  X509_OBJECT* kept =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  if (kept != nullptr && X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(kept)) == 1) {
    X509_free(X509_OBJECT_get0_X509(ret));  // the store's reference keeps it
    found = 1;
  }
  X509_STORE_unlock(store);
  return found;
}

void freeBundle(X509_LOOKUP* lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
}

// The method, made once: a store keeps a pointer to it for its life.
X509_LOOKUP_METHOD* bundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tolvanic bundle by subject");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, bySubject);
      X509_LOOKUP_meth_set_free(m, freeBundle);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool addBundleLookup(X509_STORE* store, const std::string& path) {
  UniqueBio in(BIO_new_file(path.c_str(), "r"), ::BIO_free);
  if (!in) return false;
  auto bundle = std::make_unique<Bundle>();
  std::vector<UniqueCrl> crls;
  if (!readBundle(in.get(), *bundle, crls)) return false;
  if (bundle->entries.empty() && crls.empty()) {
    ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
    return false;
  }
  std::stable_sort(bundle->entries.begin(), bundle->entries.end());
  bundle->encodings.shrink_to_fit();
  for (const UniqueCrl& crl : crls) X509_STORE_add_crl(store, crl.get());
  if (bundle->entries.empty()) return true;
  X509_LOOKUP_METHOD* method = bundleMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, bundle.get()) != 1) return false;
  bundle.release();  // the lookup owns it now, freed with the store
  return true;
}

}  // namespace tolvanic::sys
