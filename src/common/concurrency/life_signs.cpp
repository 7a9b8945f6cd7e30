/*
 * Keeps the time of each task's last beat and the start of its unfinished work, and finds a task
 * that has passed its limit. Busy enters a start time and hands out a Unit, whose end removes the
 * entry through done. Silent puts the caller's `now` to the live tasks through SilentAt. The
 * registry's mutex and a task's mutex are not held together, so they need no locking order.
 */
#include "common/concurrency/life_signs.hpp"

#include <algorithm>
#include <utility>

#include "common/clock.hpp"

namespace common::concurrency {

LifeSigns::Unit::~Unit() {
  // A default-made or moved-from Unit has no task and ends nothing.
  if (task_) task_->done(id_);
}

LifeSigns::Unit::Unit(Unit&& other) noexcept
    : task_(std::move(other.task_)), id_(std::exchange(other.id_, 0)) {}

LifeSigns::Unit& LifeSigns::Unit::operator=(Unit&& other) noexcept {
  if (this != &other) {
    // The work this Unit stood for ends here, before it takes over the other's.
    if (task_) task_->done(id_);
    task_ = std::move(other.task_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

LifeSigns::Task::Task(std::string name, Kind kind, SteadyClock::duration limit)
    : name_(std::move(name)), kind_(kind), limit_(limit), lastBeat_(SteadyClock::now()) {}

void LifeSigns::Task::Beat() {
  MutexLock lock(mu_);
  lastBeat_ = SteadyClock::now();
}

LifeSigns::Unit LifeSigns::Task::Busy() {
  std::uint64_t id;
  {
    MutexLock lock(mu_);
    // The number and the start time are taken under one lock, so the order of ids is also the
    // order of times.
    id = ++nextUnit_;
    busy_.emplace(id, SteadyClock::now());
  }
  // The Unit shares ownership, so a task with work under way stays watched even after its handle
  // is dropped. shared_from_this needs a Task held by a shared_ptr, as Add makes it.
  return Unit(shared_from_this(), id);
}

void LifeSigns::Task::done(std::uint64_t id) {
  MutexLock lock(mu_);
  busy_.erase(id);
}

void LifeSigns::Task::SetLimit(SteadyClock::duration limit) {
  MutexLock lock(mu_);
  limit_ = limit;
}

std::optional<LifeSigns::Task::Quiet> LifeSigns::Task::SilentAt(SteadyClock::time_point now) const {
  MutexLock lock(mu_);
  SteadyClock::time_point since;
  if (kind_ == Kind::kPeriodic) {
    since = lastBeat_;
  } else {
    if (busy_.empty()) return std::nullopt;
    // Units are numbered in the order they began: the first is the oldest.
    since = busy_.begin()->second;
  }
  // Exactly the limit still counts as life: with a limit of 5 s and a beat at 10 s, 15 s gives
  // nothing and 16 s gives 6 s. A beat later than `now` gives a negative span, hence nothing.
  if (now - since <= limit_) return std::nullopt;
  return Quiet{now - since, limit_};
}

std::shared_ptr<LifeSigns::Task> LifeSigns::Add(std::string name, Kind kind,
                                                SteadyClock::duration limit) {
  auto task = std::make_shared<Task>(std::move(name), kind, limit);
  MutexLock lock(mu_);
  tasks_.push_back(task);
  return task;
}

std::optional<LifeSigns::Silence> LifeSigns::Silent(SteadyClock::time_point now) const {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    MutexLock lock(mu_);
    // Tasks whose owners have gone are forgotten.
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(),
                                [](const std::weak_ptr<Task>& t) { return t.expired(); }),
                 tasks_.end());
    for (const auto& t : tasks_) {
      if (auto task = t.lock()) tasks.push_back(std::move(task));
    }
  }
  // Asked in order of registration, after the registry's lock is released; the shared pointers
  // keep the tasks alive meanwhile.
  for (const auto& task : tasks) {
    if (auto quiet = task->SilentAt(now)) return Silence{task->Name(), quiet->since, quiet->limit};
  }
  return std::nullopt;
}

}  // namespace common::concurrency
