#pragma once
// Named threads: every thread of the process carries a name of at most 15 characters, so that
// `top -H`, `ps -L` and a core dump show who is who.
// Thread-safety: SetThreadName and ThreadName act on the calling thread; a NamedThread belongs to
// its owner, as a std::jthread does.

#include <concepts>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace common::concurrency {

// The longest name the kernel keeps; longer ones are cut to it.
inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread ("ws-loop", "opcua-pub", ...), cut to kMaxThreadName characters.
void SetThreadName(std::string_view name);
// The calling thread's name.
std::string ThreadName();

// A std::jthread that names itself before it runs its body. The body takes a std::stop_token or
// nothing. The destructor (and move assignment) requests a stop and joins, so an owner that holds
// its threads as members gets them ended in its destructor.
class NamedThread {
 public:
  NamedThread() = default;

  template <class F>
  requires std::invocable<std::decay_t<F>, std::stop_token> || std::invocable<std::decay_t<F>>
  NamedThread(std::string name, F&& body)
      : thread_(
            [name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
              SetThreadName(name);
              if constexpr (std::invocable<std::decay_t<F>, std::stop_token>) {
                std::invoke(body, std::move(stop));
              } else {
                std::invoke(body);
              }
            }) {}

  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept = default;

  bool Joinable() const { return thread_.joinable(); }
  // Asks the body to end through its stop token; false when there is no thread or a stop was
  // asked for already.
  bool RequestStop() { return thread_.request_stop(); }
  void Join() { thread_.join(); }
  std::stop_token StopToken() const { return thread_.get_stop_token(); }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::jthread thread_;
};

}  // namespace common::concurrency
