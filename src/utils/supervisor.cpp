/*
 * Does the periodic duties of a supervised process: watchdog pings, a status line and a recurring
 * record callback. Look runs one round for the time it is given, and Period gives the interval
 * that suits the rounds. The due times and last results live in members that Look changes without
 * a lock, so rounds must not overlap.
 */
#include "utils/supervisor.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/clock.hpp"
#include "utils/logger.hpp"

namespace utils {

namespace cc = common::concurrency;

namespace {

std::string seconds(common::SteadyClock::duration d) {
  // Drops the fraction: 1.9 seconds reads "1s".
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Supervisor::Supervisor(SupervisorOptions options) : options_(std::move(options)) {
  if (options_.log == nullptr) throw std::invalid_argument("Supervisor: no logger");
  if (!options_.notify) throw std::invalid_argument("Supervisor: no notify");
  if (options_.watchdog) {
    if (options_.lifeSigns == nullptr) throw std::invalid_argument("Supervisor: no life signs");
    // Pinging at half the period leaves room for a late round: a 30 s watchdog is pinged every 15
    // s.
    pingEvery_ = std::chrono::duration_cast<common::SteadyClock::duration>(*options_.watchdog) / 2;
  }
}

common::SteadyClock::duration Supervisor::Period() const {
  common::SteadyClock::duration period = std::chrono::seconds(1);
  // Looks twice per ping interval when that is under a second: a 2 s watchdog gives 500 ms. The 10
  // ms floor stops a tiny period from causing a busy loop.
  if (options_.watchdog) period = std::min(period, pingEvery_ / 2);
  return std::max<common::SteadyClock::duration>(period, std::chrono::milliseconds(10));
}

void Supervisor::Look(common::SteadyClock::time_point now) {
  if (options_.watchdog) watchdog(now);
  status(now);
  if (options_.record) {
    // The first round only starts the timer, so the first record comes a full recordEvery later.
    if (!nextRecord_) nextRecord_ = now + options_.recordEvery;
    if (now >= *nextRecord_) {
      options_.record();
      nextRecord_ = now + options_.recordEvery;
    }
  }
}

void Supervisor::watchdog(common::SteadyClock::time_point now) {
  if (pingsStopped_) return;
  // Checked before the ping's due time, so silence is noticed in any round. The flag then ends the
  // pings for good, even if the task recovers.
  if (auto silent = options_.lifeSigns->Silent(now)) {
    pingsStopped_ = true;
    options_.log->WithField("thread", silent->name)
        .WithField("silent", seconds(silent->since))
        .WithField("limit", seconds(silent->limit))
        .Errorf("watchdog: task {} shows no sign of life: no more pings to the service manager",
                silent->name);
    return;
  }
  if (nextPing_ && now < *nextPing_) return;
  if (auto sent = options_.notify("WATCHDOG=1"); !sent) {
    // Warns once per run of failures; a successful ping arms the warning again.
    if (!pingFailed_) {
      options_.log->Warnf("Unable to ping the service manager's watchdog: {}", sent.error().Text());
    }
    pingFailed_ = true;
  } else {
    pingFailed_ = false;
  }
  nextPing_ = now + pingEvery_;
}

void Supervisor::status(common::SteadyClock::time_point now) {
  if (!options_.status) return;
  // A change within the gap isn't lost: a later round compares the current line with the last one
  // sent.
  if (lastStatusAt_ && now - *lastStatusAt_ < options_.statusGap) return;
  std::string line = options_.status();
  if (line == lastStatus_) return;
  // A notification that fails is tried again with the next change.
  if (auto sent = options_.notify("STATUS=" + line); !sent) return;
  lastStatus_ = std::move(line);
  lastStatusAt_ = now;
}

}  // namespace utils
