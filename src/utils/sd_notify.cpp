#include "utils/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/sys_error.hpp"

namespace utils {

common::Result<void> SendNotification(std::string_view socket, std::string_view state) {
  if (socket.empty() || (socket.front() != '/' && socket.front() != '@')) {
    return common::Errorf(
        "notification socket \"{}\": neither an absolute path nor an abstract name", socket);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The kernel takes the length from the address size, so a name that fills sun_path needs no
  // terminating zero.
  if (socket.size() > sizeof(address.sun_path)) {
    return common::Errorf("notification socket \"{}\": name too long", socket);
  }
  std::memcpy(address.sun_path, socket.data(), socket.size());
  // An abstract name starts with a zero byte in place of the '@'.
  if (socket.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Errorf("notification socket: {}", common::ErrnoText(errno));
  // Never waits: a manager that does not read its socket must not hold up the sender.
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) return common::SysError("notify", socket, sendError);
  if (static_cast<std::size_t>(sent) != state.size()) {
    return common::Errorf("notify {}: {} of {} bytes sent", socket, sent, state.size());
  }
  return common::Ok();
}

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(usec, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || *usec == '-') return std::nullopt;
  // Meant for another process (one that started us and passed its environment on).
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(value));
}

common::Result<bool> NotifyServiceManager(std::string_view state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return false;
  GW_TRYV(SendNotification(socket, state));
  return true;
}

}  // namespace utils
