/*
 * Runs a Node.js simulator as a child process and exchanges JSON lines with it: commands go to its
 * standard input, replies and events come back on its descriptor 3. The constructor spawns the
 * child and blocks until it reports that it is listening. From then on a reader thread sorts the
 * incoming lines, storing replies by id for the Call that waits for them and handing other events
 * to the callback. The two sides share their state under one mutex and one condition variable.
 * Stop ends the child first and then the reader.
 */
#include "peers/peer_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace peers {
namespace {

using namespace std::chrono_literals;

// To be used right after the failing call, before another one changes errno.
std::string errnoText(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Returns the first directory entry holding an executable of that name. Empty entries are skipped:
// "/a::/b" is cut at 0 to 2, 3 to 3 (skipped) and 4 to 6.
std::optional<std::filesystem::path> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Both ends close on exec and sit above the descriptors the child gets (0 to 3), so that the
// dup2 calls of the spawn never meet one of them.
void socketPair(int fds[2]) {
  int raw[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0) {
    throw PeerError(errnoText("socketpair"));
  }
  for (int i = 0; i < 2; ++i) {
    // Picks the lowest free descriptor from 10 up, with close-on-exec set again, as a duplicate
    // does not inherit that flag.
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  if (fds[0] < 0 || fds[1] < 0) throw PeerError(errnoText("fcntl"));
}

// Frees the spawn actions on every way out of the constructor, exceptions included.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::filesystem::path PeerProcess::DefaultPeersDir() {
  return GW_PEERS_DIR;
}

PeerProcess::PeerProcess(PeerProcessOptions options) : options_(std::move(options)) {
  const std::filesystem::path dir =
      options_.peersDir.empty() ? DefaultPeersDir() : options_.peersDir;
  // Node and the npm package are checked before the spawn, so that the error names the missing
  // piece instead of a child that ended early.
  auto node = findOnPath("node");
  if (!node) {
    throw PeerError(fmt::format("{} simulator: node (Node.js) is not on PATH; run scripts/setup",
                                options_.name));
  }
  if (!options_.requiredModule.empty() &&
      !std::filesystem::exists(dir / "node_modules" / options_.requiredModule / "package.json")) {
    throw PeerError(fmt::format("{} simulator: npm package {} is missing in {}; run scripts/setup",
                                options_.name, options_.requiredModule,
                                (dir / "node_modules").string()));
  }

  std::vector<std::string> argv{node->string(), (dir / options_.script).string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  argv.push_back("--control");
  // These pointers lead into the strings of argv, which must not change until the spawn; the list
  // has to end with a null.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int commands[2];
  int events[2];
  socketPair(commands);
  socketPair(events);
  SpawnActions actions;
  // The copies made by dup2 do not close on exec, so the child keeps 0 and 3 and loses the
  // originals. The actions run in the order they are added.
  posix_spawn_file_actions_adddup2(actions.get(), commands[1], 0);
  posix_spawn_file_actions_adddup2(actions.get(), events[1], 3);
  const PeerLog& log = options_.log;
  // Quiet wins over a log file. Standard output is opened first and standard error then copied
  // from it; with neither setting, standard output joins standard error.
  if (log.quiet || !log.file.empty()) {
    const std::string file = log.quiet ? "/dev/null" : log.file.string();
    posix_spawn_file_actions_addopen(actions.get(), 1, file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), 2, 1);
  }
  // posix_spawn returns its error code instead of setting errno. The parent closes the child's
  // ends right after it, since holding events[1] open would keep the reader from ever seeing the
  // end of the stream.
  const int rc =
      ::posix_spawn(&pid_, argv[0].c_str(), actions.get(), nullptr, cargv.data(), environ);
  ::close(commands[1]);
  ::close(events[1]);
  commands_ = commands[0];
  events_ = events[0];
  if (rc != 0) {
    ::close(commands_);
    ::close(events_);
    throw PeerError(fmt::format("{} simulator: cannot start {}: {}", options_.name, argv[0],
                                std::strerror(rc)));
  }
  reader_ = std::jthread([this] { readLoop(); });

  std::unique_lock lock(mutex_);
  // Ends on the first of listening, a reported start error or the end of the child; `done` is
  // false only when the time ran out.
  const bool done = changed_.wait_for(lock, options_.startTimeout,
                                      [&] { return listening_ || startError_ || ended_; });
  if (listening_) return;
  std::string why = startError_ ? *startError_
                    : done
                        ? describeEnd()
                        : fmt::format("did not listen within {} ms", options_.startTimeout.count());
  // Stop takes this mutex and joins the reader, which needs it too, so it must be free by now.
  // Stop is called here because the destructor does not run when a constructor throws.
  lock.unlock();
  Stop();
  throw PeerError(fmt::format("{} simulator: {} (its log: {})", options_.name, why,
                              log.file.empty() ? "standard error" : log.file.string()));
}

PeerProcess::~PeerProcess() {
  Stop();
}

nlohmann::json PeerProcess::Listening() const {
  std::lock_guard lock(mutex_);
  return listening_.value_or(nlohmann::json::object());
}

// Several threads may call at once: writeMutex_ keeps each line whole, and the id leads each reply
// to its own caller.
nlohmann::json PeerProcess::Call(nlohmann::json command, std::chrono::milliseconds timeout) {
  long id;
  {
    std::lock_guard lock(mutex_);
    if (ended_) throw PeerError(fmt::format("{} simulator: {}", options_.name, describeEnd()));
    id = nextId_++;
  }
  command["id"] = id;
  // dump() escapes line breaks inside strings, so the one added here is the only one and ends the
  // command.
  const std::string line = command.dump() + "\n";
  {
    std::lock_guard lock(writeMutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      // A send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a write to an
      // ended child into an error instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(commands_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw PeerError(fmt::format("{} simulator: {}", options_.name, errnoText("send")));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || ended_; })) {
    throw PeerError(fmt::format("{} simulator: no answer to {} within {} ms", options_.name,
                                command.value("cmd", "?"), timeout.count()));
  }
  // The reply is looked up before the end is reported, so an answer that came just before the
  // child ended still counts.
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    throw PeerError(fmt::format("{} simulator: {}", options_.name, describeEnd()));
  }
  nlohmann::json reply = std::move(it->second);
  replies_.erase(it);
  // A reply without "ok" counts as a failure; a successful one without "result" gives null.
  if (!reply.value("ok", false)) {
    throw PeerError(fmt::format("{} simulator: {} failed: {}", options_.name,
                                command.value("cmd", "?"), reply.value("error", "?")));
  }
  return reply.contains("result") ? reply["result"] : nlohmann::json();
}

// The first call does the work; a later one returns at once.
void PeerProcess::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // End of its standard input tells the simulator to shut down.
  ::shutdown(commands_, SHUT_WR);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t r;
    // waitpid gives 0 while the child still runs. It is polled every 10 ms until the grace period
    // is over, then the child is killed and reaped.
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Wakes the reader even if a grandchild still holds the other end.
  ::shutdown(events_, SHUT_RDWR);
  // Joined before the descriptors are closed, so that the reader cannot receive on a number that
  // has been reused.
  if (reader_.joinable()) reader_.join();
  ::close(commands_);
  ::close(events_);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void PeerProcess::readLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(events_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read may end anywhere in a line, so the unfinished rest stays in the buffer for the next
    // one. After `{"a"` and then `:1}` with a line break and `{"b`, one line is handled and `{"b`
    // remains.
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      handleLine(buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void PeerProcess::handleLine(const std::string& line) {
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  // Lines that are not JSON objects are ignored; the parse gives a discarded value instead of
  // throwing.
  if (!message.is_object()) return;
  if (message.contains("id") && message["id"].is_number_integer()) {
    const long id = message["id"].get<long>();
    std::lock_guard lock(mutex_);
    replies_[id] = std::move(message);
    changed_.notify_all();
    return;
  }
  const std::string event = message.value("event", "");
  {
    std::lock_guard lock(mutex_);
    if (event == "listening") {
      listening_ = std::move(message);
      changed_.notify_all();
      return;
    }
    // An error before listening means that the start failed and wakes the constructor; a later one
    // is an ordinary event for the callback.
    if (event == "error" && !listening_) {
      startError_ = message.value("error", "failed");
      changed_.notify_all();
      return;
    }
  }
  // Runs on the reader thread with the mutex released. The callback must not use Call, whose reply
  // only this thread could read.
  if (options_.onEvent) options_.onEvent(message);
}

// The caller must hold mutex_, which guards stopped_.
std::string PeerProcess::describeEnd() const {
  return stopped_ ? "stopped" : "the simulator ended unexpectedly";
}

}  // namespace peers
