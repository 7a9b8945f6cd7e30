#pragma once
// A Node.js simulator of tests/peers run as a child process and driven over its control channel:
// JSON commands, one per line, on the child's standard input; JSON replies and events, one per
// line, on the child's file descriptor 3. The child ends when its standard input closes, so it
// never outlives this process. Thread-safety: every method may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// A simulator that cannot be started or that refuses or fails a command. Tests meet it as an
// uncaught exception, which GoogleTest reports as a failure with this text.
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the simulators' output goes.
struct PeerLog {
  std::filesystem::path file{};  // empty: to this process's standard error
  bool quiet = false;            // drop it
};

struct PeerProcessOptions {
  std::string name{};                // "plc", "cc": names the simulator in error texts
  std::string script{};              // relative to the peers folder, e.g. "plc/server.js"
  std::string requiredModule{};      // an npm package the script needs, e.g. "node-opcua"
  std::vector<std::string> args{};   // after the script; "--control" is added
  std::filesystem::path peersDir{};  // empty: tests/peers of the source tree
  PeerLog log{};
  std::chrono::milliseconds startTimeout{30000};
  // Events other than "listening", called on the channel's reader thread in arrival order.
  std::function<void(const nlohmann::json&)> onEvent{};
};

class PeerProcess {
 public:
  // Starts the simulator and returns once it reports "listening". Throws PeerError when node or
  // the npm packages are missing, or when the simulator fails or does not listen in time.
  explicit PeerProcess(PeerProcessOptions options);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The simulator's "listening" event.
  nlohmann::json Listening() const;

  // Sends a command ({"cmd": ...}) and returns its result; throws PeerError with the
  // simulator's error text, or when it does not answer in time or has ended.
  nlohmann::json Call(nlohmann::json command,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Ends the simulator: closes its standard input, waits up to `grace`, then kills it. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // tests/peers of the source tree.
  static std::filesystem::path DefaultPeersDir();

 private:
  void readLoop();
  void handleLine(const std::string& line);
  std::string describeEnd() const;

  PeerProcessOptions options_;
  pid_t pid_ = -1;
  int commands_ = -1;  // our ends of the two socket pairs: the child's standard input
  int events_ = -1;    // and its descriptor 3

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<nlohmann::json> listening_;
  std::optional<std::string> startError_;
  std::map<long, nlohmann::json> replies_;
  long nextId_ = 1;
  bool ended_ = false;    // the channel closed: the simulator ended
  bool stopped_ = false;  // Stop() ran
  std::mutex writeMutex_;
  std::jthread reader_;
};

}  // namespace peers
