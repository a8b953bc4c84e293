// A FUSE file system whose calls never answer, for tests of what the agent does on a hung
// mount. Usage: tolvanic_hung_fs <mount point> <ready fd> [FUSE options...]
// Files: /ok.log answers ("fine\n"); a lookup of /hang-stat.log, an open of /hang-open.log and
// a read of /hang-read.log never return, and neither does statfs. Writes one byte to the
// ready descriptor once the kernel has connected. The test ends it with SIGKILL, which
// aborts the connection and fails every pending call; so does the end of the thread that
// started it, so a test killed half-way leaves no hung mount behind.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kOkContent = "fine\n";
int ready_fd = -1;

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void* init(fuse_conn_info*, fuse_config* cfg) {
  // No caching of attributes or entries: every stat reaches us.
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  ssize_t ignored = ::write(ready_fd, "r", 1);
  (void)ignored;
  ::close(ready_fd);
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  std::string_view p = path;
  if (p == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (p == "/hang-stat.log") hang();
  if (p == "/ok.log" || p == "/hang-open.log" || p == "/hang-read.log") {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = p == "/ok.log" ? static_cast<off_t>(kOkContent.size()) : 4096;
    return 0;
  }
  return -ENOENT;
}

int open(const char* path, fuse_file_info* fi) {
  if (std::string_view(path) == "/hang-open.log") hang();
  fi->direct_io = 1;  // no page cache: every read reaches us
  return 0;
}

int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (std::string_view(path) != "/ok.log") hang();
  if (offset >= static_cast<off_t>(kOkContent.size())) return 0;
  size_t n = std::min(size, kOkContent.size() - static_cast<size_t>(offset));
  std::memcpy(buf, kOkContent.data() + offset, n);
  return static_cast<int>(n);
}

int statfs(const char*, struct statvfs*) { hang(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) return 3;
  ready_fd = std::atoi(argv[2]);
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = getattr;
  ops.open = open;
  ops.read = read;
  ops.statfs = statfs;
  // Foreground; tests keep fewer calls stuck at once than the default ten worker threads.
  char* args[64] = {argv[0], argv[1], const_cast<char*>("-f")};
  int n = 3;
  for (int i = 3; i < argc && n < 63; ++i) args[n++] = argv[i];
  return fuse_main(n, args, &ops, nullptr);
}
