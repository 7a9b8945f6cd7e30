#pragma once
// The process's clocks, spelt one way everywhere: SteadyClock for periods, deadlines and
// time-outs; SystemClock for wall-clock stamps; WallClock, the wall-time source that a component
// takes where its tests set the time (read directly, steady time needs no injecting: tests of
// deadlines use short real periods).
// Thread-safety: a WallClock is not changed after construction; Now() is as safe from any thread
// as its source (the system clock's is).

#include <chrono>
#include <functional>
#include <utility>

namespace common {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// The wall time: the system clock unless a source was given. Cheap to copy.
class WallClock {
 public:
  using time_point = SystemClock::time_point;
  using Source = std::function<time_point()>;

  WallClock() = default;
  // A test's own time (an empty source is the system clock).
  explicit WallClock(Source source) : source_(std::move(source)) {}
  // Always the same instant.
  static WallClock Fixed(time_point t) {
    return WallClock([t] { return t; });
  }

  time_point Now() const { return source_ ? source_() : SystemClock::now(); }

 private:
  Source source_;
};

}  // namespace common
