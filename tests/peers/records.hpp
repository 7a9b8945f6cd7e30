#pragma once
// What the simulators' fixtures do with the events they record (frames, writes, closes): pick the
// matching ones, and wait until a match arrives. The caller holds the mutex that guards `items`;
// `changed` is notified, under that mutex, whenever an item is added.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace peers {

// The items that match, in order.
template <class T, class Match>
std::vector<T> Matching(const std::vector<T>& items, const Match& match) {
  std::vector<T> out;
  for (const auto& item : items) {
    if (match(item)) out.push_back(item);
  }
  return out;
}

// The first item that matches, waiting up to `timeout` for one; none on time-out.
template <class T, class Match>
std::optional<T> WaitForFirst(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                              const std::vector<T>& items, const Match& match,
                              std::chrono::milliseconds timeout) {
  std::optional<T> found;
  changed.wait_for(lock, timeout, [&] {
    for (const auto& item : items) {
      if (match(item)) {
        found = item;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The items that match once there are at least `count` (fewer on time-out).
template <class T, class Match>
std::vector<T> WaitForMatching(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                               const std::vector<T>& items, const Match& match, std::size_t count,
                               std::chrono::milliseconds timeout) {
  std::vector<T> out;
  changed.wait_for(lock, timeout, [&] {
    out = Matching(items, match);
    return out.size() >= count;
  });
  return out;
}

}  // namespace peers
