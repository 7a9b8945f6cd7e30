#pragma once
// What the long-lived tasks of the process show of their life, for a supervisor that tells the
// service manager whether the process is well. Each task is registered under the name of its
// thread with a limit:
//
//   periodic   Beat at every tick; silent when no beat came within the limit
//   on events  a Unit for each piece of work it takes up; silent when one has run longer than
//              the limit. Waiting for the next event is no sign of trouble, however long it lasts.
//
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/deadline.hpp"
#include "common/concurrency/mutex.hpp"

namespace common::concurrency {

class LifeSigns {
 public:
  enum class Kind { kPeriodic, kOnEvents };

  class Task;
  // One piece of work of a task, from its making to its end.
  class Unit {
   public:
    Unit() = default;
    ~Unit();
    Unit(Unit&& other) noexcept;
    Unit& operator=(Unit&& other) noexcept;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

   private:
    friend class Task;
    Unit(std::shared_ptr<Task> task, std::uint64_t id) : task_(std::move(task)), id_(id) {}
    std::shared_ptr<Task> task_;
    std::uint64_t id_ = 0;
  };

  class Task : public std::enable_shared_from_this<Task> {
   public:
    Task(std::string name, Kind kind, SteadyClock::duration limit);
    const std::string& Name() const { return name_; }
    Kind TaskKind() const { return kind_; }

    // A periodic task's tick.
    void Beat() GW_EXCLUDES(mu_);
    // A task on events takes up a piece of work; it ends with the Unit.
    [[nodiscard]] Unit Busy() GW_EXCLUDES(mu_);
    void SetLimit(SteadyClock::duration limit) GW_EXCLUDES(mu_);

    // How long the task has been silent at `now` beyond what it shows, or nothing while it shows
    // life: a periodic one since its last beat (or its registration), one on events since the
    // start of its oldest piece of work.
    struct Quiet {
      SteadyClock::duration since;
      SteadyClock::duration limit;
    };
    std::optional<Quiet> SilentAt(SteadyClock::time_point now) const GW_EXCLUDES(mu_);

   private:
    friend class Unit;
    void done(std::uint64_t id) GW_EXCLUDES(mu_);

    const std::string name_;
    const Kind kind_;
    mutable Mutex mu_;
    SteadyClock::duration limit_ GW_GUARDED_BY(mu_);
    SteadyClock::time_point lastBeat_ GW_GUARDED_BY(mu_);
    std::uint64_t nextUnit_ GW_GUARDED_BY(mu_) = 0;
    // The pieces of work under way and when each began.
    std::map<std::uint64_t, SteadyClock::time_point> busy_ GW_GUARDED_BY(mu_);
  };

  // Registers a task; it is watched as long as the handle lives.
  std::shared_ptr<Task> Add(std::string name, Kind kind, SteadyClock::duration limit)
      GW_EXCLUDES(mu_);

  struct Silence {
    std::string name;
    SteadyClock::duration since;
    SteadyClock::duration limit;
  };
  // The first registered task that is silent at `now`, or nothing.
  std::optional<Silence> Silent(SteadyClock::time_point now) const GW_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable std::vector<std::weak_ptr<Task>> tasks_ GW_GUARDED_BY(mu_);
};

}  // namespace common::concurrency
