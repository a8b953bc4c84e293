// A self-signed certificate for 127.0.0.1, made with the openssl command in a temp dir.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tolvanic::testing {

struct SelfSigned {
  std::string CertPath;
  std::string KeyPath;
};

// Writes cert.pem and key.pem (subjectAltName IP:127.0.0.1) into the directory; fails the
// calling test when openssl cannot make them.
SelfSigned MakeSelfSigned(const TempDir& dir);

}  // namespace tolvanic::testing
