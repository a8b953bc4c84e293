/*
 * Runs the openssl command once to write a fresh P-256 key and a matching certificate valid for
 * two days, then returns both paths.
 */
#include "support/self_signed.h"

#include <stdexcept>

#include "sys/runner.h"

namespace tolvanic::testing {

CertFiles MakeSelfSignedCert(const TempDir& dir, const std::string& host_name,
                             const std::string& subject) {
  CertFiles files{dir.Path("cert.pem"), dir.Path("key.pem")};
  auto r = sys::RunCommand(sys::Command{
      .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", files.key, "-out", files.cert,
               "-days", "2", "-subj", subject, "-addext",
               "subjectAltName=IP:127.0.0.1" + (host_name.empty() ? "" : ",DNS:" + host_name)}});
  if (!r.Ok()) throw std::runtime_error("openssl: " + r.ErrorText() + ": " + r.output);
  return files;
}

}  // namespace tolvanic::testing
