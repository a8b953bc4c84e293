#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "sys/trust_internal.h"

namespace tolvanic::sys {
namespace {

using UniqueBio = std::unique_ptr<BIO, decltype(&::BIO_free)>;
using UniqueFile = std::unique_ptr<FILE, decltype(&::fclose)>;
using UniqueX509 = std::unique_ptr<X509, decltype(&::X509_free)>;
using UniqueCrl = std::unique_ptr<X509_CRL, decltype(&::X509_CRL_free)>;

// The most text one object of the bundle may span, with what precedes it since the last one:
// a certificate is a few kB, so a larger span is taken for a damaged file, and no lookup reads
// more than this at once.
constexpr off_t kMaxObjectSpan = 1 << 20;

// The file's stamp tells whether it is the one indexed. A rewrite within the times' resolution
// that keeps its size can only hide certificates: what a lookup reads is parsed from the file
// as it is and must name the subject asked for.
bool stamp(FILE* file, base::FileStamp& out) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) return false;
  out = base::FileStamp::Of(st);
  return true;
}

// Where each certificate of the bundle lies in the file, by the hash of its subject.
struct Entry {
  uint32_t hash;
  uint32_t size;  // the span's bytes, at most kMaxObjectSpan
  uint64_t offset;
  bool operator<(const Entry& other) const { return hash < other.hash; }
};

// A bundle as an index into its file; lookups on any thread share it, one at a time.
struct Bundle {
  explicit Bundle(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::mutex mu;
  base::FileStamp indexed;     // guarded by mu
  std::vector<Entry> entries;  // sorted by hash; guarded by mu
};

// Returns the object as a certificate ("TRUSTED CERTIFICATE": with its trust settings); null
// when it is another kind of object or does not parse.
UniqueX509 certificateOf(const PemObject& pem) {
  if (!isCertificate(pem)) return UniqueX509(nullptr, ::X509_free);
  const bool trusted = std::strcmp(pem.name, PEM_STRING_X509_TRUSTED) == 0;
  const unsigned char* p = pem.data;
  return UniqueX509(trusted ? d2i_X509_AUX(nullptr, &p, pem.size) : d2i_X509(nullptr, &p, pem.size),
                    ::X509_free);
}

// Indexes the bundle's objects as OpenSSL's own file loader takes them: certificates and
// revocation lists; other objects are passed over. Returns false at anything it cannot read.
bool indexBundle(FILE* file, std::vector<Entry>& entries, std::vector<UniqueCrl>& crls) {
  UniqueBio in(BIO_new_fp(file, BIO_NOCLOSE), ::BIO_free);
  if (!in) return false;
  off_t start = 0;
  for (;;) {
    PemObject pem;
    const PemRead got = readPemObject(in.get(), pem);
    if (got != PemRead::kObject) return got == PemRead::kEnd;
    // The BIO reads the FILE line by line, so its position is where the object ended.
    const off_t end = ::ftello(file);
    if (end < start || end - start > kMaxObjectSpan) return false;
    if (std::strcmp(pem.name, PEM_STRING_X509_CRL) == 0) {
      const unsigned char* p = pem.data;
      UniqueCrl crl(d2i_X509_CRL(nullptr, &p, pem.size), ::X509_CRL_free);
      if (!crl) return false;
      crls.push_back(std::move(crl));
    } else {
      if (isCertificate(pem)) {
        const std::optional<uint32_t> hash = subjectHash(pem.data, pem.size);
        if (!hash) return false;
        entries.push_back(
            {*hash, static_cast<uint32_t>(end - start), static_cast<uint64_t>(start)});
      }
    }
    start = end;
  }
}

// Indexes the open file again when it is not the one indexed last; its revocation lists join
// the store. A file that cannot be read to its end leaves the index empty.
void reindexIfChanged(Bundle& bundle, FILE* file, X509_STORE* store) {
  base::FileStamp now;
  if (!stamp(file, now)) {
    bundle.entries.clear();
    return;
  }
  if (now == bundle.indexed) return;
  bundle.indexed = now;
  std::vector<Entry> entries;
  std::vector<UniqueCrl> crls;
  if (!indexBundle(file, entries, crls)) entries.clear();
  std::stable_sort(entries.begin(), entries.end());
  entries.shrink_to_fit();
  bundle.entries = std::move(entries);
  for (const UniqueCrl& crl : crls) X509_STORE_add_crl(store, crl.get());
}

// Reads the certificate whose object spans the entry's bytes of the file; null when the bytes
// are not one.
UniqueX509 readEntry(FILE* file, const Entry& entry) {
  std::string text(entry.size, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(::fileno(file), text.data() + got, text.size() - got,
                        static_cast<off_t>(entry.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UniqueX509(nullptr, ::X509_free);
    got += static_cast<size_t>(n);
  }
  UniqueBio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), ::BIO_free);
  PemObject pem;
  if (!in || readPemObject(in.get(), pem) != PemRead::kObject)
    return UniqueX509(nullptr, ::X509_free);
  return certificateOf(pem);
}

// Returns the bundle's certificates with the subject, read from the file as it is now.
std::vector<UniqueX509> certificatesNamed(Bundle& bundle, X509_STORE* store,
                                          const X509_NAME* name) {
  std::vector<UniqueX509> found;
  // Opened per lookup, as a hashed directory's file is: no descriptor is held between them.
  UniqueFile file(::fopen(bundle.path.c_str(), "re"), ::fclose);
  if (!file) return found;
  const Entry key{static_cast<uint32_t>(X509_NAME_hash_ex(name, nullptr, nullptr, nullptr)), 0, 0};
  std::lock_guard lock(bundle.mu);
  reindexIfChanged(bundle, file.get(), store);
  auto [first, last] = std::equal_range(bundle.entries.begin(), bundle.entries.end(), key);
  for (auto it = first; it != last; ++it) {
    UniqueX509 cert = readEntry(file.get(), *it);
    if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0) {
      found.push_back(std::move(cert));
    }
  }
  return found;
}

// Adds the bundle's certificates with the subject asked for to the store and answers with the
// store's own, as the lookup in a hashed directory does: `ret` gets no reference of its own,
// which the caller takes.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || bundle == nullptr || store == nullptr) return 0;
  bool added = false;
  ERR_set_mark();
  for (const UniqueX509& cert : certificatesNamed(*bundle, store, name)) {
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
  UniqueFile file(::fopen(path.c_str(), "re"), ::fclose);
  if (!file) return false;
  auto bundle = std::make_unique<Bundle>(path);
  std::vector<UniqueCrl> crls;
  if (!stamp(file.get(), bundle->indexed) || !indexBundle(file.get(), bundle->entries, crls)) {
    return false;
  }
  if (bundle->entries.empty() && crls.empty()) {
    ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
    return false;
  }
  std::stable_sort(bundle->entries.begin(), bundle->entries.end());
  bundle->entries.shrink_to_fit();
  for (const UniqueCrl& crl : crls) X509_STORE_add_crl(store, crl.get());
  if (bundle->entries.empty()) return true;
  X509_LOOKUP_METHOD* method = bundleMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, bundle.get()) != 1) return false;
  bundle.release();  // the lookup owns it now, freed with the store
  return true;
}

}  // namespace tolvanic::sys
