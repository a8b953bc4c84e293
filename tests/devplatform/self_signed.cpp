/*
 * Runs the openssl command to write an unencrypted P-256 key and a matching certificate, valid for
 * two days.
 */
#include "self_signed.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvanic::testing {

SelfSigned MakeSelfSigned(const TempDir& dir) {
  SelfSigned pair{dir.Path("cert.pem"), dir.Path("key.pem")};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      pair.KeyPath + "' -out '" + pair.CertPath + "' 2>/dev/null";
  // EXPECT does not stop the function: the paths are returned even if the command failed.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return pair;
}

}  // namespace tolvanic::testing
