/*
 * Wraps file system calls so that failures come back as values naming the operation and path.
 * ReplaceFile ties much of it together: it writes a temporary file beside the target, closes it
 * and renames it into place, so a reader opening the path finds the old content or the new, not a
 * mixture. The path helpers work on text alone and do not consult symbolic links.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace tolvanic::base {
namespace {

// GRND_NONBLOCK keeps a call early in boot from waiting for the entropy pool; a mix of the pid and
// a stack address then stands in.
uint32_t randomNumber() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    // Only the name's uniqueness depends on it, and O_EXCL guards that.
    value = static_cast<uint32_t>(::getpid()) * 2654435761u ^
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value));
  }
  return value;
}

// Creates prefix + digits + ".tmp" in dir exclusively; a clash draws another number.
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, std::string_view prefix,
                                                    mode_t mode) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinPath(dir, std::string(prefix) + std::to_string(randomNumber()) + ".tmp");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(name)};
    // Only a name clash is worth another try; a missing directory or denied access would not go
    // away with a new number.
    if (errno != EEXIST) return Fail(PathError("open", name, errno));
  }
  return Fail(PathError("open", JoinPath(dir, std::string(prefix) + "*.tmp"), EEXIST));
}

void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Forgotten even when close fails: Linux has normally released the number by then, and closing
  // it again could hit a descriptor opened since.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Status WriteFully(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // write may take only part of the data; the rest goes in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int ReadToEnd(int fd, std::string& out, size_t max_bytes) {
  char buf[16384];
  size_t added = 0;
  for (;;) {
    // Never more than one byte past the bound: a capped reader of an endless source reads
    // what it keeps, and that byte tells a source that ends at the bound from a larger one.
    const size_t want = std::min(sizeof buf, max_bytes - added + 1);
    ssize_t n = ::read(fd, buf, want == 0 ? sizeof buf : want);  // 0: no bound, the sum wrapped
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    size_t got = static_cast<size_t>(n);
    // With a bound of 10, the first read asks for 11 bytes. A 12-byte source can return 11, so 10
    // are kept and the result is EFBIG; a 10-byte one returns 10, then 0 at its end, and succeeds.
    if (got > max_bytes - added) {
      out.append(buf, max_bytes - added);
      return EFBIG;
    }
    out.append(buf, got);
    added += got;
  }
}

Result<std::string> ReadFile(const std::string& path, const ReadOptions& options, int* err) {
  if (err != nullptr) *err = 0;
  auto fail = [&](std::string_view op, int e) {
    if (err != nullptr) *err = e;
    return Fail(PathError(op, path, e));
  };
  int flags = O_RDONLY | O_CLOEXEC | (options.nonblocking ? O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return fail("open", errno);
  std::string data;
  struct stat st;
  // The size is only a hint for the reservation: files in /proc report 0, and a file may grow
  // while it is read.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min(static_cast<size_t>(st.st_size), options.max_bytes));
  }
  if (int e = ReadToEnd(fd.get(), data, options.max_bytes); e != 0) return fail("read", e);
  return data;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirPath(path);
  // Makes missing ancestors first: for /a/b/c with only /a present, the inner call makes /a/b.
  // These tests end the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because lstat may overwrite errno.
    int e = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../b" gives "b". A ".." with nothing to cancel is kept in a relative path ("../x") and
      // dropped in a rooted one, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part cleaned, so that "/x" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // An empty dir adds no slash, which would turn a relative name into a rooted path.
  if (!joined.empty()) joined += '/';
  joined += name;
  return CleanPath(joined);
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  // Made in the target's directory, because rename cannot cross file systems.
  auto temp = createTemp(DirPath(path), options.temp_prefix, options.mode);
  if (!temp) return Fail(temp.error());
  auto& [fd, temp_path] = *temp;
  bool renamed = false;
  struct RemoveTemp {
    const std::string& path;
    const bool& renamed;
    // Covers each early return below; after the rename the temporary name is gone and must be left
    // alone.
    ~RemoveTemp() {
      if (!renamed) ::unlink(path.c_str());
    }
  } remove_temp{temp_path, renamed};

  struct stat st;
  // The umask may have narrowed the mode given to open, so an existing file's permissions are set
  // explicitly. With no regular file there, the mode from creation stands.
  if (options.keep_mode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return Fail(PathError("chmod", temp_path, errno));
  }
  if (auto written = WriteFully(fd.get(), data, temp_path); !written) return written;
  // Synced before the rename, so that a crash does not leave the target's name on data that had
  // not reached the disk.
  if (options.sync && ::fsync(fd.get()) != 0) return Fail(PathError("sync", temp_path, errno));
  // Closed by hand rather than by the destructor, since some file systems report a failed write
  // only at close.
  if (int e = fd.reset(); e != 0) return Fail(PathError("close", temp_path, e));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return Fail(Error("rename " + temp_path + " " + path + ": " + ErrnoText(errno)));
  }
  renamed = true;
  // Asks for the rename itself to be made durable; a failure here is not reported, as the new file
  // is already in place.
  if (options.sync) syncDir(DirPath(path));
  return {};
}

}  // namespace tolvanic::base
