#pragma once
// Runs a call that is expected to block on a thread of its own, and lets the test wait until it
// really does: until the thread sleeps in the kernel. A test can then wake it and know that the
// wake-up, not luck in the timing, ended the wait.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

class BlockingCall {
 public:
  explicit BlockingCall(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          call();
          done_.store(true);
        }) {}
  ~BlockingCall() { Join(); }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Waits until the call sleeps in the kernel; false when it returned instead.
  bool Blocked() const {
    for (;;) {
      if (done_.load()) return false;
      const pid_t tid = tid_.load();
      if (tid != 0 && state(tid) == 'S') return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Waits until the call has returned.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }

 private:
  // The scheduler state of a thread of this process: R running, S sleeping, ...
  static char state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return '?';
    // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace testsupport
