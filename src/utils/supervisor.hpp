#pragma once
// What the service manager hears from the running process, looked after by one thread (the main
// thread, between its other waits):
//
//   watchdog   with a watchdog period (WATCHDOG_USEC), "WATCHDOG=1" at half of it, but only
//              while every registered task shows life (LifeSigns). The first silent task is
//              named in one error record and the pings stop for good: the service manager then
//              ends the process and starts it again. Without a period nothing of this runs.
//   status     "STATUS=<line>" whenever the line has changed, at most once per statusGap.
//   record     the same figures in an information record every recordEvery.
//
// Thread-safety: Look is for one thread; the functions it is given are called on that thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/life_signs.hpp"
#include "common/result.hpp"
#include "utils/logger.hpp"

namespace utils {

struct SupervisorOptions {
  // The service manager's watchdog period; nothing: no pings and no looks at the tasks.
  std::optional<std::chrono::microseconds> watchdog{};
  // The tasks whose life the pings stand for; required with a watchdog period.
  const common::concurrency::LifeSigns* lifeSigns = nullptr;
  // The status line now; empty: no status is sent.
  std::function<std::string()> status{};
  // Writes the information record with the status figures; empty: none.
  std::function<void()> record{};
  // Sends one notification ("WATCHDOG=1", "STATUS=..."): utils::NotifyServiceManager in the
  // process.
  std::function<common::Result<bool>(std::string_view)> notify{};
  const Logger* log = nullptr;  // required
  std::chrono::milliseconds statusGap{1000};
  std::chrono::milliseconds recordEvery{3600 * 1000};
};

class Supervisor {
 public:
  // Throws std::invalid_argument without a logger or notify, or with a watchdog period but no
  // life signs.
  explicit Supervisor(SupervisorOptions options);

  // One look at `now`: a ping when one is due and every task shows life, the status line when it
  // changed, the record when it is due.
  void Look(common::SteadyClock::time_point now);
  // How long to wait between looks: a second, or less for a short watchdog period.
  common::SteadyClock::duration Period() const;
  // Whether the pings have stopped because a task fell silent.
  bool PingsStopped() const { return pingsStopped_; }

 private:
  void watchdog(common::SteadyClock::time_point now);
  void status(common::SteadyClock::time_point now);

  SupervisorOptions options_;
  common::SteadyClock::duration pingEvery_{};
  std::optional<common::SteadyClock::time_point> nextPing_;
  bool pingsStopped_ = false;
  // A failed ping is logged once until one goes through again.
  bool pingFailed_ = false;
  std::string lastStatus_;
  std::optional<common::SteadyClock::time_point> lastStatusAt_;
  std::optional<common::SteadyClock::time_point> nextRecord_;
};

}  // namespace utils
