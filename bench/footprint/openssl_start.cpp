// What starting OpenSSL costs a process that links it: VmRSS and the resident pages of
// libcrypto's mappings after nothing, after OPENSSL_init_ssl with the error strings (what
// Debian's cpp-httplib does when it is loaded) and after one SHA-256 (which starts it too).
// Each case runs in a program of its own: the program runs itself once per case.
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long kbOf(const std::string& line) { return std::atol(line.c_str() + line.find(':') + 1); }

void report(const char* what) {
  long rss = 0, crypto = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = kbOf(line);
  }
  std::ifstream smaps("/proc/self/smaps");
  bool in_crypto = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') < line.find(' ')) {  // a mapping's header line: "start-end perms ..."
      in_crypto = line.find("libcrypto.so") != std::string::npos;
    } else if (in_crypto && line.starts_with("Rss:")) {
      crypto += kbOf(line);
    }
  }
  std::printf("%-44s VmRSS %6ld kB   libcrypto Rss %6ld kB\n", what, rss, crypto);
}

}  // namespace

int main(int argc, char** argv) {
  const char* cases[] = {"links OpenSSL, calls nothing", "OPENSSL_init_ssl with the error strings",
                         "one SHA256()"};
  if (argc == 2) {
    int i = std::atoi(argv[1]);
    if (i == 1) {
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    } else if (i == 2) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>("x"), 1, digest);
    }
    report(cases[i]);
    return 0;
  }
  for (int i = 0; i < 3; ++i) {
    std::string which = std::to_string(i);
    pid_t pid = ::fork();
    if (pid == 0) {
      char* args[] = {argv[0], which.data(), nullptr};
      ::execv("/proc/self/exe", args);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
