// sys: the root directory under which host files (/proc, /sys, /etc, /dev, /var) are read,
// so readers can be pointed at fixture trees in tests.
#pragma once

#include <string>
#include <string_view>

namespace tolvanic::sys {

class HostRoot {
 public:
  // dir "/" reads the real host.
  explicit HostRoot(std::string dir = "/") : dir_(std::move(dir)) {}
  static const HostRoot& System() {
    static const HostRoot root;
    return root;
  }
  // Returns the host path (absolute, like "/proc/loadavg") under this root.
  std::string Path(std::string_view host_path) const {
    if (dir_ == "/" || dir_.empty()) return std::string(host_path);
    std::string out = dir_;
    if (out.back() == '/') out.pop_back();
    out += host_path;
    return out;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace tolvanic::sys
