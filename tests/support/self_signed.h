// A self-signed certificate for 127.0.0.1, made with the openssl command in a temp dir, for
// the tests' TLS servers and their clients.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tolvanic::testing {

struct CertFiles {
  std::string cert;
  std::string key;
};

// Writes a self-signed certificate for IP 127.0.0.1 (and for the host name, when one is given)
// and its key into dir as cert.pem and key.pem; throws when openssl cannot make them. Every
// certificate names one subject unless another one is given.
CertFiles MakeSelfSignedCert(const TempDir& dir, const std::string& host_name = "",
                             const std::string& subject = "/CN=tolvanic-test");

}  // namespace tolvanic::testing
