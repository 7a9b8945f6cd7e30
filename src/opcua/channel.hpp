#pragma once
// The thin driver of a ChannelSession (channel_session.hpp): the socket, the reader's role and the
// waits. There is no event loop behind it: the thread that waits for a response reads the socket
// itself. A blocking caller writes its request (under the lock, which keeps the chunks' sequence
// numbers in the order they go out), then takes the reader's role if it is free and reads until
// its own response has come, handing every other message read on the way to its waiter; while
// another thread holds the role it sleeps until its response is handed to it or the role to it
// (the holder wakes the next waiter when it leaves). The client's connector is the watcher: it
// has the subscriptions' Publish requests outstanding (Post) and, when idle, waits for the
// socket's readiness without holding the role (Watch), so a caller takes the role at once; when
// bytes come while no caller reads, it takes the role and reads them. Every wait ends at its own
// deadline, at Close, and when the network loop the client was given stops (within one read slice).
//
// Thread-safety: Call, Admit, Abort, RequestClose, Wake and the queries from any thread, several
// at once; Begin, Open, Close and the other steps of the link's life, Post, RunCompleted, Tick and
// Watch on one thread at a time (the connector's, or the owner's of a channel of its own).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "opcua/channel_session.hpp"

namespace common::concurrency {
class Loop;
}

namespace opcua {

class Channel {
 public:
  using Handler = std::function<void(common::Result<Bytes*>)>;

  // `loop`, when given, is the network loop whose stop ends every wait: calls then fail, naming
  // it. Nothing of the channel runs on it.
  Channel(ChannelSettings settings, common::concurrency::Loop* loop);
  // Fails what still waits; the connector's thread and every caller are gone by then.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ---- the link's life (ChannelSession's steps of the same names)
  common::Result<void> Begin(bool connect) GW_EXCLUDES(mu_);
  // Connects the socket to `url` and opens the secure channel under `policy`, reading the answers
  // itself, within one request time-out.
  common::Result<void> Open(const std::string& url, std::shared_ptr<SecurityPolicy> policy)
      GW_EXCLUDES(mu_);
  void SetSessionToken(std::optional<NodeId> token) GW_EXCLUDES(mu_);
  bool SessionActivated() GW_EXCLUDES(mu_);
  void ConnectFailed(const common::Error& cause) GW_EXCLUDES(mu_);
  void Retry(const common::Error& cause) GW_EXCLUDES(mu_);
  // From any thread.
  void RequestClose() GW_EXCLUDES(mu_);
  void Closed() GW_EXCLUDES(mu_);
  // Sends CloseSecureChannel while the channel is up and closes the socket; a server that stops
  // reading gets a second for it. What waits fails.
  void Close() GW_EXCLUDES(mu_);
  // From any thread: the channel numbered `epoch` fails with `why` (a later one stays).
  void Abort(uint64_t epoch, const common::Error& why) GW_EXCLUDES(mu_);

  ChannelSession::State State() const GW_EXCLUDES(mu_);
  // The number of the current (or last) socket.
  uint64_t Epoch() const GW_EXCLUDES(mu_);
  ConnectionState Reported() const GW_EXCLUDES(mu_);
  bool ChannelUp() const GW_EXCLUDES(mu_);
  void TakeReports(std::vector<StateReport>& out) GW_EXCLUDES(mu_);
  std::optional<common::Error> TakeLoss() GW_EXCLUDES(mu_);
  // The error a failed channel ended with.
  common::Error Failure() const GW_EXCLUDES(mu_);

  // ---- requests
  // Whether a request at `gate` may go out now, and into `token` the session's token.
  common::Result<void> Admit(Gate gate, NodeId* token) const GW_EXCLUDES(mu_);
  // Sends one request message (encoding id, header, fields) and waits up to `timeout` for its
  // response, whose body is swapped into `body`; into `epoch` the number of the channel it went
  // over. Not on the network loop's thread.
  common::Result<Bytes*> Call(std::span<const uint8_t> message, Gate gate,
                              std::chrono::milliseconds timeout, Bytes& body, uint64_t* epoch)
      GW_EXCLUDES(mu_);
  // Sends one request message behind Gate::kSession without waiting; `handler` is called exactly
  // once, by RunCompleted, with the response body or the failure (also one of the sending).
  void Post(std::span<const uint8_t> message, std::chrono::milliseconds timeout, Handler handler)
      GW_EXCLUDES(mu_);

  // ---- the watcher
  // Waits until `until`, a Wake, or bytes while no caller reads them (and reads those).
  // `idle`, when given, is told as the wait itself begins (true) and ends (false), so that a
  // watchdog counts the rest as work.
  void Watch(common::SteadyClock::time_point until, const std::function<void(bool idle)>& idle = {})
      GW_EXCLUDES(mu_);
  // Ends the watcher's wait; from any thread, never blocks.
  void Wake();
  // Calls the handlers of the posted requests that have completed, in order.
  void RunCompleted() GW_EXCLUDES(mu_);
  // Requests whose deadline passed fail, the token is renewed when due; the next time for this.
  common::SteadyClock::time_point Tick() GW_EXCLUDES(mu_);

 private:
  // One waiting caller: its response (or the reader's role) is handed to it through `word`, a
  // futex word, so that a hand-over wakes it directly and a late wake-up touches nothing.
  struct Slot final : ChannelSession::Waiter {
    explicit Slot(Channel& c, Bytes* b) : channel(c), body(b) {}
    void Done(common::Result<Bytes*> response) override;
    Channel& channel;
    Bytes* body;
    std::optional<common::Error> error;
    bool done = false;
    bool sleeping = false;  // in futexWait
    std::atomic<uint32_t> word{0};
    Slot* next = nullptr;  // in waiting_
  };
  // One posted request, until its handler has run.
  struct Posted final : ChannelSession::Waiter {
    Posted(Channel& c, Handler h) : channel(c), handler(std::move(h)) {}
    void Done(common::Result<Bytes*> response) override;
    Channel& channel;
    Handler handler;
    Bytes body;
    std::optional<common::Error> error;
    Posted* next = nullptr;  // in completed_
  };
  enum class Outcome { kDone, kDeadline, kStopped, kFailed };

  // Connects a socket to `url`'s address by `deadline`; -1 and the error on failure. Gives up when
  // the attempt is cut short meanwhile.
  common::Result<int> dial(const std::string& url, const EndpointAddress& address,
                           common::SteadyClock::time_point deadline) GW_EXCLUDES(mu_);
  // Until `done()` holds (under the lock) or `deadline` passes: as the reader, or waiting for the
  // role or the response to be handed over. `holding`: the role is this thread's already.
  template <class Done>
  Outcome waitFor(Slot& slot, common::SteadyClock::time_point deadline, Done done,
                  bool holding = false) GW_REQUIRES(mu_);
  // The reader's loop, without the lock: reads until `done()` or `deadline`; `outputWaits`: bytes
  // wait to go out.
  template <class Done>
  Outcome read(int fd, common::SteadyClock::time_point deadline, Done done, bool outputWaits)
      GW_EXCLUDES(mu_);
  // The reader read `n` bytes from `fd` into rx_: its messages. kFailed when the channel
  // failed (or `fd` is no longer the channel's socket).
  template <class Done>
  Outcome received(int fd, size_t n, Done done, bool& outputWaits) GW_EXCLUDES(mu_);
  // The reader's socket failed: 0, the server closed it, or the errno of the failed call.
  void socketFailed(int fd, int error) GW_EXCLUDES(mu_);
  void takeRole() GW_REQUIRES(mu_);
  // Hands the role to the first caller still waiting, or the socket to the watcher.
  void leaveRole() GW_REQUIRES(mu_);
  void handOver() GW_REQUIRES(mu_);
  void enqueue(Slot& slot) GW_REQUIRES(mu_);
  void unlink(Slot& slot) GW_REQUIRES(mu_);
  // Arms the watcher's readiness of the socket: input while no one reads, output while bytes wait.
  void arm() GW_REQUIRES(mu_);
  void disarm() GW_REQUIRES(mu_);
  // Writes what the session has to send, as far as the socket takes it now.
  void flush() GW_REQUIRES(mu_);
  // Shuts the socket down once the session no longer wants it; closes it once no one reads.
  void syncSocket() GW_REQUIRES(mu_);
  void complete(Posted* posted) GW_REQUIRES(mu_);
  // The waiters handed something meanwhile (and the watcher, if it must look): taken under the
  // lock, woken after it.
  struct Wakes {
    std::vector<std::atomic<uint32_t>*>* words = nullptr;
    bool watcher = false;
  };
  Wakes takeWakes() GW_REQUIRES(mu_);
  void wake(const Wakes& wakes);
  bool loopStopped() const;
  void setReceiveTimeout(int fd, std::chrono::milliseconds timeout);

  const ChannelSettings settings_;
  common::concurrency::Loop* const loop_;
  // The watcher's epoll set: the socket (one-shot, data 1) and wakeFd_ (data 0).
  const int epfd_;
  const int wakeFd_;  // an eventfd

  mutable common::concurrency::Mutex mu_;
  ChannelSession session_ GW_GUARDED_BY(mu_);
  int fd_ GW_GUARDED_BY(mu_) = -1;             // the socket, while the session wants it
  uint64_t epoch_ GW_GUARDED_BY(mu_) = 0;      // counts sockets
  bool lingering_ GW_GUARDED_BY(mu_) = false;  // Close waits for its last bytes to go out
  bool reading_ GW_GUARDED_BY(mu_) = false;    // the reader's role is held
  int readingFd_ GW_GUARDED_BY(mu_) = -1;      // the socket its holder reads
  // A socket shut down while its reader still reads it: closed when the reader leaves, so that
  // its number is not taken by another file meanwhile.
  int deferredClose_ GW_GUARDED_BY(mu_) = -1;
  bool watched_ GW_GUARDED_BY(mu_) = false;  // a watcher uses the epoll set
  std::thread::id watcher_ GW_GUARDED_BY(mu_);
  uint32_t interest_ GW_GUARDED_BY(mu_) = 0;  // armed in epfd_
  Slot* waiting_ GW_GUARDED_BY(mu_) = nullptr;
  Posted* completed_ GW_GUARDED_BY(mu_) = nullptr;
  Posted* completedTail_ GW_GUARDED_BY(mu_) = nullptr;
  std::vector<std::atomic<uint32_t>*> toWake_ GW_GUARDED_BY(mu_);
  bool wakeWatcher_ GW_GUARDED_BY(mu_) = false;

  // The reader's (see reading_).
  static constexpr std::chrono::milliseconds kReadSlice{50};
  ReceiveBuffer rx_;
  std::chrono::milliseconds receiveTimeout_{0};  // the socket's SO_RCVTIMEO
};

}  // namespace opcua
