/*
 * Starts the FUSE server as a child process and learns over a pipe whether the mount came up. A
 * failed step leaves its reason in why_ and server_ at -1, which is what makes ok() false.
 * Teardown kills the server, detaches the mount and then removes the directory, in that order.
 */
#include "support/hung_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvanic::testing {

HungMount::HungMount() {
#ifndef TOLVANIC_HUNG_FS
  why_ = "the hung FUSE file system was not built (libfuse3-dev missing)";
#else
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  char dir[] = "/tmp/tolvanic-hung-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = dir;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  char fd_arg[] = "3";
  char* argv[] = {const_cast<char*>(TOLVANIC_HUNG_FS), dir_.data(), fd_arg, nullptr};
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (err != 0) {
    ::close(ready[0]);
    why_ = std::string("spawn ") + argv[0] + ": " + std::strerror(err);
    return;
  }
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  // The parent's write end is closed by now, so a child that dies early ends the pipe: poll
  // returns 1, read returns 0 and up is false without the full ten-second wait.
  bool up = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Must be set before Abort, which kills and reaps the child through it.
  server_ = pid;
  if (!up) {
    Abort();
    why_ = "the FUSE file system could not be mounted here (see its message above)";
  }
#endif
}

HungMount::~HungMount() {
  Abort();
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::string HungMount::Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

void HungMount::Abort() {
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    int status;
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
    // Lets the destructor call Abort again without signalling a process id that may have been
    // reused.
    server_ = -1;
  }
  if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace tolvanic::testing
