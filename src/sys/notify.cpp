#include "sys/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"

namespace tolvanic::sys {

base::Status Notify(std::string_view socket_name, std::string_view state) {
  const std::string name(socket_name);
  auto fail = [&](std::string_view reason) {
    return base::Fail("notify " + name + ": " + std::string(reason));
  };
  if (name.empty() || (name[0] != '/' && name[0] != '@')) {
    return fail("not an absolute path or an abstract name");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs room for its terminating NUL; an abstract name is counted, not terminated.
  if (name.size() > sizeof address.sun_path - (name[0] == '/' ? 1 : 0)) {
    return fail("name too long");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(base::ErrnoText(errno));
  ssize_t sent;
  do {
    // Never blocks: a manager that does not read its socket must not wedge a loop.
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(base::ErrnoText(errno));
  if (static_cast<size_t>(sent) != state.size()) return fail("short send");
  return {};
}

}  // namespace tolvanic::sys
