#include "peers/uaserver/uaserver_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peers/peer_process.hpp"

extern char** environ;

namespace peers {

namespace {

constexpr int kStartTimeoutMs = 30000;  // a key pair is made at start

std::string errnoText(const char* what) {
  return fmt::format("uaserver: {}: {}", what, std::strerror(errno));
}

// The first line the child writes to `fd`, within the start time-out; empty if none.
std::string firstLine(int fd) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kStartTimeoutMs) <= 0) return {};
    if (::read(fd, &c, 1) != 1) return {};
    line += c;
  }
  return line;
}

}  // namespace

UaServerProcess::UaServerProcess(std::vector<std::string> args) {
  args.insert(args.begin(), {GW_UASERVER_PATH, "--exit-with-parent"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw PeerError(errnoText("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = ::posix_spawn(&pid_, GW_UASERVER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    errno = rc;
    throw PeerError(errnoText("spawn"));
  }
  const std::string line = firstLine(out[0]);
  ::close(out[0]);
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "listening %u", &port) != 1 || port == 0 || port > 65535) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw PeerError(fmt::format("uaserver did not start (it printed \"{}\")", line));
  }
  port_ = static_cast<uint16_t>(port);
}

UaServerProcess::~UaServerProcess() {
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string UaServerProcess::EndpointUrl() const {
  return fmt::format("opc.tcp://127.0.0.1:{}", port_);
}

}  // namespace peers
