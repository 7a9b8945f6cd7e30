#pragma once
// Servers that receive the gateway's diagnostics uploads in the system tests: an FTP(S) server
// (tests/peers/upload/ftp_server.py on Debian's python3-pyftpdlib) run as a child process, and a
// TCP listener that accepts and never says a word. Thread-safety: one test thread each.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace systest {

struct FtpServerOptions {
  std::filesystem::path root;  // where uploads land
  std::string user;
  std::string password;
  std::filesystem::path tlsCert{};  // both set: explicit FTPS (AUTH TLS), both channels encrypted
  std::filesystem::path tlsKey{};
  std::filesystem::path log{};  // the server's own log; empty: <root>.log
};

class FtpServer {
 public:
  // Returns once the server listens; throws std::runtime_error (with the server's log) when it
  // does not, e.g. without python3-pyftpdlib.
  explicit FtpServer(FtpServerOptions o) : options_(std::move(o)) {
    if (options_.log.empty()) options_.log = options_.root.string() + ".log";
    std::filesystem::create_directories(options_.root);
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/peers/upload/ftp_server.py",
        "--root",           options_.root.string(),
        "--user",           options_.user,
        "--password",       options_.password};
    if (!options_.tlsCert.empty()) {
      args.insert(args.end(),
                  {"--tls-cert", options_.tlsCert.string(), "--tls-key", options_.tlsKey.string()});
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("ftp server: pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int log = ::open(options_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // "listening <port>\n"
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) {
      stop();
      throw std::runtime_error(
          "the FTP server (python3-pyftpdlib, from scripts/setup) did not "
          "start: " +
          testsupport::ReadFile(options_.log));
    }
    port_ = std::stoi(line.substr(10));
  }
  ~FtpServer() { stop(); }
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int Port() const { return port_; }
  std::string Log() const { return testsupport::ReadFile(options_.log); }

 private:
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input does
    stdin_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  FtpServerOptions options_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace systest
