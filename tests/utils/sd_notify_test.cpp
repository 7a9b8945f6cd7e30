// Reports to the service manager, received on a real AF_UNIX datagram socket as systemd binds it.

#include "utils/sd_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// A bound datagram socket standing in for the service manager's notification socket.
class ManagerSocket {
 public:
  // `name`: a path, or an abstract name with a leading '@'.
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed first, so that a path shorter than the field is followed by a null byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must not be empty and must fit into sun_path, as its length is not checked here.
    std::memcpy(address.sun_path, name.data(), name.size());
    // On Linux an abstract name starts with a null byte, for which '@' is the written form.
    if (name.front() == '@') address.sun_path[0] = '\0';
    // The length covers exactly the bytes of the name. In an abstract name trailing zeros are
    // significant, so passing the full structure size would bind a different name.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }
  bool Bound() const { return bound_; }

  // The next datagram; a datagram to a local socket is queued before sendto returns, so there is
  // nothing to wait for. Empty when none is queued.
  std::string Next() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // A failed receive and an empty datagram both give an empty string. Datagrams above 4096 bytes
    // would arrive cut.
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The random suffix keeps simultaneous runs apart, which matters most for the abstract name, since
// it lies outside the test's own directory.
class SdNotifyTest : public testing::Test {
 protected:
  SdNotifyTest() {
    std::random_device rd;
    unique_ = std::to_string(rd()) + std::to_string(rd());
    dir_ = fs::temp_directory_path() / ("gw-notify-" + unique_);
    fs::create_directories(dir_);
  }
  // The environment belongs to the whole process, so a socket name left set would reach later
  // tests.
  ~SdNotifyTest() override {
    ::unsetenv("NOTIFY_SOCKET");
    fs::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "notify").string(); }
  std::string abstractName() const { return "@gw-notify-" + unique_; }

  std::string unique_;
  fs::path dir_;
};

TEST_F(SdNotifyTest, TheStateArrivesAsOneDatagramAtAPathAndAtAnAbstractName) {
  for (const std::string& name : {path(), abstractName()}) {
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.Bound()) << name;
    ASSERT_TRUE(utils::SendNotification(name, "READY=1")) << name;
    // Sent before anything is received, so the checks also cover order and boundaries: the newline
    // does not split the state into two datagrams.
    ASSERT_TRUE(utils::SendNotification(name, "STATUS=connecting\nMAINPID=42")) << name;
    EXPECT_EQ(manager.Next(), "READY=1") << name;
    EXPECT_EQ(manager.Next(), "STATUS=connecting\nMAINPID=42") << name;
    EXPECT_EQ(manager.Next(), "") << name;
  }
}

// An unset and an empty variable both count as having no manager, which is a successful result
// holding false. The socket is bound throughout, so the empty receive proves that nothing was
// sent.
TEST_F(SdNotifyTest, TheEnvironmentNamesTheSocketAndWithoutItNothingIsSent) {
  ManagerSocket manager(path());
  ASSERT_TRUE(manager.Bound());

  // true: sent, false: nothing to tell, "error": failed.
  auto notify = []() -> std::string {
    auto sent = utils::NotifyServiceManager("READY=1");
    return sent ? (sent.value() ? "true" : "false") : "error: " + sent.error().Text();
  };
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notify(), "false");
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(notify(), "false");
  EXPECT_EQ(manager.Next(), "");

  ::setenv("NOTIFY_SOCKET", path().c_str(), 1);
  EXPECT_EQ(notify(), "true");
  EXPECT_EQ(manager.Next(), "READY=1");
}

TEST_F(SdNotifyTest, AnUnusableSocketIsAnError) {
  // As long as the whole address field, so with the leading slash the path is one byte too long.
  const std::string full(sizeof(sockaddr_un{}.sun_path), 'x');
  const struct {
    std::string socket;
    std::string error;
  } cases[] = {
      {"run/notify",
       "notification socket \"run/notify\": neither an absolute path nor an "
       "abstract name"},
      {"/" + full, "notification socket \"/" + full + "\": name too long"},
      {path(), "notify " + path() + ": no such file or directory"},  // nobody listens
      {abstractName(), "notify " + abstractName() + ": connection refused"},
  };
  for (const auto& c : cases) {
    auto sent = utils::SendNotification(c.socket, "READY=1");
    ASSERT_FALSE(sent) << c.socket;
    EXPECT_EQ(sent.error().Text(), c.error);
  }

  ::setenv("NOTIFY_SOCKET", path().c_str(), 1);
  // This checks for an error, not for a result holding false: a named but unreachable socket
  // differs from an absent one.
  EXPECT_FALSE(utils::NotifyServiceManager("READY=1"));
}

TEST(WatchdogPeriodTest, FromTheEnvironmentForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  // The period is in microseconds, so 60000000 is 60 seconds. Without a process id it applies to
  // whoever reads it. Zero, a negative number, trailing letters and an empty text all mean no
  // watchdog.
  const struct {
    const char* usec;
    std::string pid;  // "": unset
    std::optional<std::chrono::microseconds> period;
  } cases[] = {
      {nullptr, "", std::nullopt},
      {"60000000", "", std::chrono::seconds(60)},
      {"60000000", self, std::chrono::seconds(60)},
      {"60000000", "1", std::nullopt},  // another process's
      {"0", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"60s", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in each round, so no value carries over from the case
    // before.
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(utils::WatchdogPeriod(), c.period) << (c.usec ? c.usec : "unset") << " " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
