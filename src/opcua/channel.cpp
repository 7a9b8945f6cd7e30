/*
 * Lets many threads share one TCP connection, with one of them at a time holding the reading role.
 * The holder receives bytes without the lock, gives them to `session_` under `mu_`, and the
 * responses go to stack-allocated slots or to queued posts. A blocking caller takes the role if it
 * is free and otherwise sleeps on a futex; when no caller needs the socket, epoll watches it for
 * the thread in Watch(). Wake-ups are collected under `mu_` and sent after it is released, through
 * takeWakes() and wake(). After a step that may end the session, syncSocket() must run so that the
 * socket goes with it.
 */
#include "opcua/channel.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <climits>
#include <system_error>

#include "common/clock.hpp"
#include "common/concurrency/loop.hpp"
#include "opcua/status_codes.hpp"

namespace opcua {

using common::Result;
using common::concurrency::LoopCallError;
using common::concurrency::MutexLock;
using common::concurrency::UniqueLock;
using std::chrono::milliseconds;

namespace {

// Tags kept in `epoll_event.data.u32`, by which Watch() tells the eventfd from the socket.
constexpr uint32_t kWakeData = 0;
constexpr uint32_t kSocketData = 1;

// The futex call works on a plain 32-bit word, so the atomic must be nothing more than that word;
// the assertion stops the build where it is not.
uint32_t* word(std::atomic<uint32_t>* a) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(a);
}

// A waiter may have seen its hand-over and gone before this wakes it: the wake then goes to a word
// no one waits on, which the kernel ignores.
void futexWake(std::atomic<uint32_t>* a) {
  ::syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Until `a` is no longer `seen`, a wake-up, or `deadline` (the steady clock is CLOCK_MONOTONIC,
// the clock of FUTEX_WAIT_BITSET's absolute time-out).
void futexWait(std::atomic<uint32_t>& a, uint32_t seen, common::SteadyClock::time_point deadline) {
  // No deadline means no time-out. In both forms the kernel returns at once if the word no longer
  // equals `seen`, so a change made between the caller's unlock and this call is not slept
  // through. Results are ignored because the callers loop and look at the state again.
  if (deadline == common::SteadyClock::time_point::max()) {
    ::syscall(SYS_futex, word(&a), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    return;
  }
  // Splits the absolute time for `timespec`: 12.5 s since the epoch gives 12 seconds and 500000000
  // nanoseconds.
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
  ::syscall(SYS_futex, word(&a), FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

std::string errnoText(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Rounds up, so that 0.3 ms left waits 1 ms instead of spinning with a zero time-out until the
// deadline. A deadline in the past gives 0, and `most` caps the rest.
int millisUntil(common::SteadyClock::time_point deadline, milliseconds most) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - common::SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, most.count()));
}

}  // namespace

// ------------------------------------------------------------------ the waiters

void Channel::Slot::Done(Result<Bytes*> response) {
  // Swapping gives the waiter the response without copying it. `body` is null in the slots that
  // Open() makes, but those are not passed to Send() and just wait for a hand-over.
  channel.mu_.AssertHeld();
  if (response) {
    body->swap(*response.value());
  } else {
    error = response.error();
  }
  done = true;
  // Changing the word matters even before the waiter sleeps: one that has read the old value and
  // released the lock returns from futexWait() at once.
  word.fetch_add(1, std::memory_order_release);
  // The holder of the role reading its own response needs no wake-up.
  if (sleeping) channel.toWake_.push_back(&word);
}

// Keeps its own copy of the body, since the handler runs later, from RunCompleted(), when the
// receive buffer may hold something else.
void Channel::Posted::Done(Result<Bytes*> response) {
  channel.mu_.AssertHeld();
  if (response) {
    body = *response.value();
  } else {
    error = response.error();
  }
  channel.complete(this);
}

// Appends to a first-in, first-out list that owns its entries: RunCompleted() or the destructor
// deletes them. The caller holds `mu_`.
void Channel::complete(Posted* posted) {
  posted->next = nullptr;
  if (completedTail_ != nullptr) {
    completedTail_->next = posted;
  } else {
    completed_ = posted;
  }
  completedTail_ = posted;
  // The watcher's own thread needs no eventfd signal, because Watch() looks at the list before it
  // sleeps.
  if (std::this_thread::get_id() != watcher_) wakeWatcher_ = true;
}

// Swaps the pending words into a per-thread vector, so both vectors keep their capacity and are
// reused. The result points into that vector: pass it to wake() on the same thread, before the
// next takeWakes() there clears it.
Channel::Wakes Channel::takeWakes() {
  thread_local std::vector<std::atomic<uint32_t>*> words;
  words.clear();
  words.swap(toWake_);
  const Wakes wakes{&words, wakeWatcher_};
  wakeWatcher_ = false;
  return wakes;
}

// Call without `mu_`, so that the woken threads do not run straight into a lock that their waker
// still holds.
void Channel::wake(const Wakes& wakes) {
  if (wakes.words != nullptr) {
    for (auto* w : *wakes.words) futexWake(w);
    wakes.words->clear();
  }
  if (wakes.watcher) Wake();
}

// The eventfd adds up its writes, so several wakes before the watcher reads it become one. A write
// that fails because the counter is full loses nothing: the descriptor is readable already.
void Channel::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

// Adds at the tail, so handOver() offers the role in order of arrival. The slot lives on the
// waiter's stack and must be unlinked before that frame ends.
void Channel::enqueue(Slot& slot) {
  slot.next = nullptr;
  Slot** at = &waiting_;
  while (*at != nullptr) at = &(*at)->next;
  *at = &slot;
}

// Harmless for a slot that is not in the list.
void Channel::unlink(Slot& slot) {
  for (Slot** at = &waiting_; *at != nullptr; at = &(*at)->next) {
    if (*at == &slot) {
      *at = slot.next;
      break;
    }
  }
  slot.next = nullptr;
}

// ------------------------------------------------------------------ Channel

Channel::Channel(ChannelSettings settings, common::concurrency::Loop* loop)
    : settings_(settings),
      loop_(loop),
      epfd_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      session_(std::move(settings)) {
  // Registered without EPOLLONESHOT, unlike the socket: a wake sent while the watcher is busy
  // stays pending until Watch() reads the counter.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kWakeData;
  if (epfd_ >= 0 && wakeFd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

Channel::~Channel() {
  {
    MutexLock lock(mu_);
    if (session_.Live())
      session_.Fail(StatusError(status::BadConnectionClosed, "connection closed"));
    if (fd_ >= 0) ::close(fd_);
    if (deferredClose_ >= 0) ::close(deferredClose_);
    fd_ = deferredClose_ = -1;
    // Completions that were not collected by RunCompleted() are freed here without running their
    // handlers.
    while (completed_ != nullptr) {
      std::unique_ptr<Posted> p(completed_);
      completed_ = p->next;
    }
    completedTail_ = nullptr;
  }
  if (epfd_ >= 0) ::close(epfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Without a loop there is nothing to stop, and waits end by response, failure or deadline.
bool Channel::loopStopped() const {
  return loop_ != nullptr && loop_->Stopped();
}

// ---- the link's life

Result<void> Channel::Begin(bool connect) {
  MutexLock lock(mu_);
  return session_.Begin(connect);
}

void Channel::SetSessionToken(std::optional<NodeId> token) {
  MutexLock lock(mu_);
  session_.SetSessionToken(std::move(token));
}

bool Channel::SessionActivated() {
  MutexLock lock(mu_);
  return session_.SessionActivated();
}

// The pattern of the state changes below: change the session under the lock, let syncSocket() drop
// the socket if the session is no longer live, collect the wake-ups, and send them once the lock
// is released.
void Channel::ConnectFailed(const common::Error& cause) {
  Wakes w;
  {
    MutexLock lock(mu_);
    session_.ConnectFailed(cause);
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

void Channel::Retry(const common::Error& cause) {
  Wakes w;
  {
    MutexLock lock(mu_);
    session_.Retry(cause);
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

void Channel::RequestClose() {
  Wakes w;
  {
    MutexLock lock(mu_);
    session_.RequestClose();
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

void Channel::Closed() {
  Wakes w;
  {
    MutexLock lock(mu_);
    session_.Closed();
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

void Channel::Abort(uint64_t epoch, const common::Error& why) {
  Wakes w;
  {
    MutexLock lock(mu_);
    // Open() raises the epoch for each new socket, so a complaint about connection 3 that arrives
    // when connection 4 is up leaves 4 alone.
    if (epoch != epoch_ || !session_.Live()) return;
    session_.Fail(why);
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

ChannelSession::State Channel::State() const {
  MutexLock lock(mu_);
  return session_.GetState();
}

uint64_t Channel::Epoch() const {
  MutexLock lock(mu_);
  return epoch_;
}

ConnectionState Channel::Reported() const {
  MutexLock lock(mu_);
  return session_.Reported();
}

bool Channel::ChannelUp() const {
  MutexLock lock(mu_);
  return session_.ChannelUp();
}

void Channel::TakeReports(std::vector<StateReport>& out) {
  MutexLock lock(mu_);
  session_.TakeReports(out);
}

std::optional<common::Error> Channel::TakeLoss() {
  MutexLock lock(mu_);
  return session_.TakeLoss();
}

// Returns a copy, because the session's own error may change as soon as the lock is released.
common::Error Channel::Failure() const {
  MutexLock lock(mu_);
  if (session_.Failure()) return *session_.Failure();
  return NotConnected();
}

// Tries the resolved addresses in turn and returns the first connected socket, which the caller
// then owns. Runs without `mu_`, taking it just to look at the state. The deadline is shared by
// all addresses, so a slow first one uses up the time of the others.
Result<int> Channel::dial(const std::string& url, const EndpointAddress& address,
                          common::SteadyClock::time_point deadline) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(address.host, address.port, ec);
  if (ec) {
    return StatusError(status::BadTcpEndpointUrlInvalid,
                       fmt::format("cannot resolve {}: {}", url, ec.message()));
  }
  const auto timedOut = [&] {
    return StatusError(status::BadTimeout, fmt::format("connecting to {} timed out", url));
  };
  // Reported if the resolver gives no address at all; otherwise the last failure replaces it.
  int lastError = ECONNREFUSED;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    const int fd =
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // On a non-blocking socket EINPROGRESS means that the attempt goes on; any other error moves
    // to the next address.
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        ::close(fd);
        continue;
      }
      // In slices, after each of which a Close may have cut the attempt short.
      for (;;) {
        {
          MutexLock lock(mu_);
          if (session_.GetState() != ChannelSession::State::kPreparing) {
            ::close(fd);
            return session_.Failure() ? *session_.Failure()
                                      : StatusError(status::BadConnectionClosed, "closing");
          }
        }
        if (common::SteadyClock::now() >= deadline) {
          ::close(fd);
          return timedOut();
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, millisUntil(deadline, kReadSlice)) > 0) break;
      }
      // poll() reports the socket once the attempt is decided either way; SO_ERROR tells success
      // (0) from failure.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        lastError = error;
        ::close(fd);
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Blocking, so that a caller waiting for its answer sleeps in recv() itself (one system call
    // where poll() and recv() would be two); everything else passes MSG_DONTWAIT. The wait is cut
    // into slices, after each of which the caller looks at its deadline and the loop's stop.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // `receiveTimeout_` mirrors the socket's SO_RCVTIMEO, and a new socket starts with none.
    // Without this reset, a value left from the previous socket could equal kReadSlice, the option
    // would not be set, and recv() would block without end.
    receiveTimeout_ = milliseconds(0);
    setReceiveTimeout(fd, kReadSlice);
    return fd;
  }
  return StatusError(
      status::BadCommunicationError,
      fmt::format(
          "cannot connect to {}: {}", url,
          boost::system::error_code(lastError, boost::system::system_category()).message()));
}

// Waits for the last reader of the old socket to leave, dials, installs the socket and drives the
// handshake, all under one deadline. The session must be in kPreparing when dialing ends.
Result<void> Channel::Open(const std::string& url, std::shared_ptr<SecurityPolicy> policy) {
  const common::SteadyClock::time_point deadline =
      common::SteadyClock::now() + settings_.requestTimeout;
  GW_TRY(address, ParseEndpointUrl(url));
  {
    // A caller may still be leaving the previous socket; the receive buffer is its until then.
    UniqueLock lock(mu_);
    // This slot expects no response; it is queued so that leaveRole() can wake it through
    // handOver().
    Slot slot(*this, nullptr);
    while (reading_ && common::SteadyClock::now() < deadline) {
      enqueue(slot);
      // Read under the lock, before unlocking: a hand-over in between changes the word, and
      // futexWait() then returns at once.
      const uint32_t seen = slot.word.load(std::memory_order_acquire);
      slot.sleeping = true;
      lock.unlock();
      futexWait(slot.word, seen, deadline);
      lock.lock();
      slot.sleeping = false;
      unlink(slot);
    }
    if (reading_) {
      return StatusError(status::BadTimeout, fmt::format("connecting to {} timed out", url));
    }
  }
  GW_TRY(fd, dial(url, address, deadline));
  UniqueLock lock(mu_);
  // The lock was free during dial(), so a close may have come in. The new descriptor is still
  // known to this thread alone and is closed here.
  if (session_.GetState() != ChannelSession::State::kPreparing) {
    ::close(fd);
    return session_.Failure() ? *session_.Failure()
                              : StatusError(status::BadConnectionClosed, "closing");
  }
  // From here on the channel owns the descriptor, and syncSocket() sees to its closing.
  fd_ = fd;
  ++epoch_;
  interest_ = 0;
  rx_.Reset(session_.ReceiveCapacity());
  if (epfd_ >= 0) {
    epoll_event ev{};
    // Added with no input or output events, which matches `interest_` being 0. arm() and disarm()
    // modify this entry and rely on its being there.
    ev.events = EPOLLONESHOT;
    ev.data.u32 = kSocketData;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }
  Result<void> r = session_.Dialed(url, std::move(policy), common::SteadyClock::now());
  if (r) {
    flush();
    Slot slot(*this, nullptr);
    const Outcome outcome = waitFor(slot, deadline, [&]() GW_REQUIRES(mu_) {
      const auto s = session_.GetState();
      return s != ChannelSession::State::kHello && s != ChannelSession::State::kOpening;
    });
    // The state is checked before the outcome, so a handshake that finishes just as the deadline
    // passes or the loop stops still counts as success.
    const auto state = session_.GetState();
    if (state == ChannelSession::State::kActivating) {
      r = common::Ok();
    } else if (outcome == Outcome::kStopped) {
      r = common::concurrency::detail::LoopCallFailure(*loop_, LoopCallError::Reason::kStopped);
      session_.Fail(r.error());
    } else if (state == ChannelSession::State::kHello || state == ChannelSession::State::kOpening) {
      r = StatusError(status::BadTimeout, fmt::format("connecting to {} timed out", url));
      session_.Fail(r.error());
    } else {
      r = session_.Failure() ? *session_.Failure() : NotConnected();
    }
  }
  // If the handshake failed, the session is no longer live and this closes the socket installed
  // above.
  syncSocket();
  const Wakes w = takeWakes();
  lock.unlock();
  wake(w);
  return r;
}

void Channel::Close() {
  Wakes w;
  {
    UniqueLock lock(mu_);
    session_.CloseChannel();
    // Holds syncSocket() back while the last output goes out. The lock is released during poll(),
    // and another thread could otherwise close the descriptor under it.
    lingering_ = true;
    flush();
    // A server that stops reading must not keep the socket open.
    if (!session_.Output().empty() && fd_ >= 0) {
      pollfd p{fd_, POLLOUT, 0};
      lock.unlock();
      ::poll(&p, 1, 1000);
      lock.lock();
      flush();
    }
    lingering_ = false;
    // What one wait of at most a second did not get out is dropped.
    session_.Output().clear();
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

// ---- the socket

void Channel::setReceiveTimeout(int fd, milliseconds timeout) {
  // Spares a system call in the usual case, where successive reads use the same slice. The field
  // is used without `mu_`: it belongs to the holder of the reading role, or to dial() once the old
  // reader has left.
  if (timeout == receiveTimeout_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval tv{
      static_cast<time_t>(seconds.count()),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
  // Remembered just on success, so that a failed call is tried again at the next read.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receiveTimeout_ = timeout;
}

// Call with `mu_` held. May fail the session and set `fd_` to -1, so callers look at `fd_` again
// afterwards.
void Channel::flush() {
  if (fd_ < 0) return;
  Bytes& out = session_.Output();
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_DONTWAIT because the socket itself is blocking and the lock is held; MSG_NOSIGNAL turns
    // the SIGPIPE of a closed connection into an error.
    const ssize_t n =
        ::send(fd_, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // Saved first, since the calls below may overwrite `errno`.
    const int error = errno;
    out.clear();
    session_.Fail(StatusError(status::BadConnectionClosed,
                              fmt::format("sending failed: {}", errnoText(error))));
    syncSocket();
    return;
  }
  if (sent == out.size()) {
    out.clear();
  } else {
    // Keeps the unsent tail: of 1000 bytes with 600 sent, 400 remain at the front.
    out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(sent));
    // The rest goes once the socket takes more: the reader or the watcher sees to it.
    arm();
  }
}

// Closes the socket once the session is not live; does nothing while it is, so it can follow any
// step.
void Channel::syncSocket() {
  if (fd_ < 0 || lingering_ || session_.Live()) return;
  // A reader of the socket wakes up and leaves; it closes the socket then.
  ::shutdown(fd_, SHUT_RDWR);
  // The reader uses the descriptor outside the lock. Closing it now would let the kernel give its
  // number to another file while recv() is still using it, so leaveRole() closes it.
  if (reading_ && readingFd_ == fd_) {
    deferredClose_ = fd_;
  } else {
    ::close(fd_);
  }
  // Also tells the reader, which compares its own descriptor with `fd_`, that the connection is
  // over.
  fd_ = -1;
  interest_ = 0;
  // The connector learns of it.
  if (std::this_thread::get_id() != watcher_) wakeWatcher_ = true;
}

void Channel::arm() {
  // The watcher stays off the socket while a caller reads it; leaveRole() comes back here through
  // handOver() when no one is waiting.
  if (!watched_ || fd_ < 0 || reading_ || epfd_ < 0) return;
  uint32_t want = EPOLLIN | EPOLLRDHUP;
  if (!session_.Output().empty()) want |= EPOLLOUT;
  // `interest_` holds the mask the kernel has now, without EPOLLONESHOT, so an unchanged wish
  // costs no system call.
  if (want == interest_) return;
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ev.data.u32 = kSocketData;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd_, &ev);
  interest_ = want;
}

void Channel::disarm() {
  if (interest_ == 0 || fd_ < 0) return;
  // Before the request goes out, so that the watcher does not wake for its answer.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u32 = kSocketData;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd_, &ev);
  interest_ = 0;
}

// Call with `mu_` held and the role free. The descriptor is noted separately because `fd_` may
// become -1 while the reader is still at work.
void Channel::takeRole() {
  reading_ = true;
  readingFd_ = fd_;
  disarm();
}

// `reading_` must be cleared before handOver(), which returns at once while it is set.
void Channel::leaveRole() {
  reading_ = false;
  readingFd_ = -1;
  if (deferredClose_ >= 0) {
    ::close(deferredClose_);
    deferredClose_ = -1;
  }
  handOver();
}

// Wakes the first waiter still without a response; those that are done leave by themselves. The
// role is offered, not assigned: the woken thread takes it in waitFor() if it is still free. The
// caller must send the wake-up with takeWakes() and wake().
void Channel::handOver() {
  if (reading_) return;
  for (Slot* s = waiting_; s != nullptr; s = s->next) {
    if (!s->done) {
      s->word.fetch_add(1, std::memory_order_release);
      toWake_.push_back(&s->word);
      return;
    }
  }
  arm();
}

// Enter and leave with `mu_` held; it is released while reading or sleeping. `holding` says that
// the caller has taken the role already, as Call() does before it sends. Each round checks for
// completion, then either reads for all or sleeps until the reader signals.
template <class Done>
Channel::Outcome Channel::waitFor(Slot& slot, common::SteadyClock::time_point deadline, Done done,
                                  bool holding) {
  Outcome outcome = Outcome::kDeadline;
  // Woken by a hand-over of the role, which goes on to the next waiter if this one leaves.
  bool handed = false;
  for (bool waited = false;; waited = true) {
    // Skipped while holding the role, so that the role is given up through leaveRole() below.
    if (!holding && done()) {
      outcome = Outcome::kDone;
      break;
    }
    if (waited && loopStopped()) {
      outcome = Outcome::kStopped;
      break;
    }
    if (holding || (!reading_ && fd_ >= 0)) {
      if (!holding) takeRole();
      holding = false;
      handed = false;
      const int fd = fd_;
      // Sampled under the lock, since read() starts without it.
      const bool outputWaits = !session_.Output().empty();
      mu_.unlock();
      const Outcome o = read(fd, deadline, done, outputWaits);
      mu_.lock();
      leaveRole();
      // A response may have come in while the lock was being taken again, so done() decides first.
      // After the other outcomes the next round finds either done() true or the socket gone.
      if (o == Outcome::kDeadline || o == Outcome::kStopped) {
        outcome = done() ? Outcome::kDone : o;
        break;
      }
      continue;
    }
    if (!reading_) {
      // No socket and no reader: nothing will come.
      outcome = Outcome::kFailed;
      break;
    }
    if (common::SteadyClock::now() >= deadline) break;
    // Another thread reads: it hands over the response, or the role when it leaves.
    enqueue(slot);
    const uint32_t seen = slot.word.load(std::memory_order_acquire);
    // Wake-ups collected so far, such as a hand-over from leaveRole(), must go out before this
    // thread sleeps, or their receivers would sleep on.
    const Wakes w = takeWakes();
    // Set under the lock, so that Slot::Done() knows a wake-up is needed.
    slot.sleeping = true;
    mu_.unlock();
    wake(w);
    futexWait(slot.word, seen, deadline);
    mu_.lock();
    slot.sleeping = false;
    unlink(slot);
    handed = true;
  }
  // A sleeper cannot tell a hand-over from another wake-up, so it passes the role on in either
  // case. Otherwise the role could lie free while others sleep.
  if (handed) handOver();
  return outcome;
}

// Runs without `mu_`, by the holder of the role, who alone uses `rx_` meanwhile. Here kDeadline as
// the result of received() means "read on".
template <class Done>
Channel::Outcome Channel::read(int fd, common::SteadyClock::time_point deadline, Done done,
                               bool outputWaits) {
  for (;;) {
    if (common::SteadyClock::now() >= deadline) return Outcome::kDeadline;
    std::span<uint8_t> space = rx_.Space();
    ssize_t n = -1;
    if (outputWaits) {
      // Bytes wait to go out (the socket was full): write them as it takes more.
      pollfd p{fd, POLLIN | POLLOUT, 0};
      const int ready = ::poll(&p, 1, millisUntil(deadline, kReadSlice));
      if (ready > 0 && (p.revents & POLLOUT) != 0) {
        MutexLock lock(mu_);
        if (fd != fd_) return Outcome::kFailed;
        flush();
        outputWaits = !session_.Output().empty();
      }
      if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      } else {
        // Sends a poll() that brought no input down the same path as a recv() that timed out.
        errno = EAGAIN;
      }
    } else {
      // recv() returns at the first bytes, at the slice's end, or when a failure or Close shuts
      // the socket down.
      setReceiveTimeout(fd, std::min<milliseconds>(
                                std::max<milliseconds>(std::chrono::ceil<milliseconds>(
                                                           deadline - common::SteadyClock::now()),
                                                       milliseconds(1)),
                                kReadSlice));
      // The time-out set above is at least 1 ms, because zero in SO_RCVTIMEO means no limit: 0.4
      // ms left becomes 1 ms, and 10 minutes becomes kReadSlice.
      n = ::recv(fd, space.data(), space.size(), 0);
    }
    if (n > 0) {
      const Outcome o = received(fd, static_cast<size_t>(n), done, outputWaits);
      if (o != Outcome::kDeadline) return o;
      continue;
    }
    // A result of 0 is the peer's orderly close and leaves `errno` unset; socketFailed() takes
    // error 0 to mean just that.
    const int error = n == 0 ? 0 : errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (loopStopped()) return Outcome::kStopped;
      MutexLock lock(mu_);
      // Another thread may have completed the request during the slice, for instance by failing
      // the session.
      if (done()) return Outcome::kDone;
      if (fd != fd_) return Outcome::kFailed;
      continue;
    }
    socketFailed(fd, error);
    return Outcome::kFailed;
  }
}

template <class Done>
Channel::Outcome Channel::received(int fd, size_t n, Done done, bool& outputWaits) {
  Outcome outcome = Outcome::kDeadline;  // read on
  Wakes w;
  {
    MutexLock lock(mu_);
    rx_.Commit(n);
    if (fd != fd_) {
      // The channel failed or closed while these bytes came: they are nobody's.
      outcome = Outcome::kFailed;
    } else {
      auto ok = session_.OnReceived(rx_, common::SteadyClock::now());
      // Sends what the session has queued. It comes before syncSocket() and the `fd_` test because
      // sending can itself fail the session.
      flush();
      syncSocket();
      outputWaits = !session_.Output().empty();
      // Checked before failure, so a response that came in the same bytes as a fatal error still
      // reaches its caller.
      if (done()) {
        outcome = Outcome::kDone;
      } else if (!ok || fd_ < 0) {
        outcome = Outcome::kFailed;
      }
    }
    w = takeWakes();
  }
  wake(w);
  return outcome;
}

void Channel::socketFailed(int fd, int error) {
  Wakes w;
  {
    MutexLock lock(mu_);
    // A socket shut down on purpose (a failure found elsewhere, Close) is no news.
    if (fd == fd_ && session_.Live()) {
      session_.Fail(
          error == 0 ? StatusError(status::BadConnectionClosed, "connection closed by the server")
                     : StatusError(status::BadConnectionClosed,
                                   fmt::format("connection failed: {}", errnoText(error))));
    }
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

// ---- requests

Result<void> Channel::Admit(Gate gate, NodeId* token) const {
  MutexLock lock(mu_);
  return session_.Admit(gate, token);
}

// Sends one request and blocks until its response, failure, deadline or the loop's stop. On
// success the result points to the caller's `body`. The slot is on this stack, so the session must
// have completed or forgotten it before the return.
Result<Bytes*> Channel::Call(std::span<const uint8_t> message, Gate gate, milliseconds timeout,
                             Bytes& body, uint64_t* epoch) {
  if (loopStopped()) {
    return common::concurrency::detail::LoopCallFailure(*loop_, LoopCallError::Reason::kStopped);
  }
  const common::SteadyClock::time_point now = common::SteadyClock::now();
  const common::SteadyClock::time_point deadline = now + timeout;
  Slot slot(*this, &body);
  UniqueLock lock(mu_);
  // Admission and sending share one hold of the lock, so the state cannot change between them.
  GW_TRYV(session_.Admit(gate, nullptr));
  if (fd_ < 0) return NotConnected();
  auto id = session_.Send(message, deadline, &slot, now);
  if (!id) {
    syncSocket();
    const Wakes w = takeWakes();
    lock.unlock();
    wake(w);
    return id.error();
  }
  // Names the connection the request went out on, for a later Abort().
  if (epoch != nullptr) *epoch = epoch_;
  // The role is taken before the request goes out, so that the watcher does not wake for its
  // answer.
  bool lead = !reading_;
  if (lead) takeRole();
  flush();
  if (lead && fd_ < 0) {
    // Sending failed the channel.
    leaveRole();
    // With the role given up, waitFor() must start without it and finds the failure by itself.
    lead = false;
  }
  const Outcome outcome = waitFor(
      slot, deadline, [&]() GW_REQUIRES(mu_) { return slot.done; }, lead);
  if (!slot.done && outcome == Outcome::kDeadline) {
    // As every request past its deadline: timed out, or the server is taken as gone.
    session_.Tick(std::max(common::SteadyClock::now(), deadline));
    flush();
  }
  if (!slot.done) {
    // Removes the session's pointer to the slot before this frame ends.
    session_.Forget(id.value());
    slot.error =
        outcome == Outcome::kStopped
            ? common::concurrency::detail::LoopCallFailure(*loop_, LoopCallError::Reason::kStopped)
            : (session_.Failure() ? *session_.Failure() : NotConnected());
  }
  syncSocket();
  const Wakes w = takeWakes();
  lock.unlock();
  wake(w);
  if (slot.error) return *slot.error;
  return slot.body;
}

// Returns without waiting for the response. A refused request also goes through the completed
// list, so the handler is not run inside Post() and is not called with `mu_` held.
void Channel::Post(std::span<const uint8_t> message, milliseconds timeout, Handler handler) {
  auto posted = std::make_unique<Posted>(*this, std::move(handler));
  Wakes w;
  {
    MutexLock lock(mu_);
    const common::SteadyClock::time_point now = common::SteadyClock::now();
    auto admitted = session_.Admit(Gate::kSession, nullptr);
    Result<uint32_t> id =
        admitted ? session_.Send(message, now + timeout, posted.get(), now) : admitted.error();
    if (id) {
      // Given up before flush(), which may fail the session: once queued, the object belongs to
      // the completed list.
      posted.release();  // the session's until it completes
      flush();
    } else {
      posted->error = id.error();
      complete(posted.release());
    }
    syncSocket();
    w = takeWakes();
  }
  wake(w);
}

// ---- the watcher

void Channel::RunCompleted() {
  // Detaches the whole list under the lock and runs the handlers without it, so that they may call
  // back into the channel. What they complete meanwhile waits for the next run.
  Posted* list = nullptr;
  {
    MutexLock lock(mu_);
    list = completed_;
    completed_ = completedTail_ = nullptr;
  }
  while (list != nullptr) {
    std::unique_ptr<Posted> p(list);
    list = p->next;
    Handler handler = std::move(p->handler);
    if (p->error) {
      handler(*p->error);
    } else {
      // The body lives as long as this iteration; a handler that needs it longer must take its
      // contents.
      handler(&p->body);
    }
  }
}

// Lets the session act on deadlines that have passed and returns the next one.
common::SteadyClock::time_point Channel::Tick() {
  Wakes w;
  common::SteadyClock::time_point next;
  {
    MutexLock lock(mu_);
    session_.Tick(common::SteadyClock::now());
    flush();
    syncSocket();
    next = session_.NextDeadline();
    w = takeWakes();
  }
  wake(w);
  return next;
}

// One round of the watcher: sleeps until a wake, a socket event or `until`, reads what is there
// and returns. Call it again for more.
void Channel::Watch(common::SteadyClock::time_point until,
                    const std::function<void(bool idle)>& idle) {
  {
    MutexLock lock(mu_);
    // From now on arm() takes effect, and work completed on this thread skips the eventfd.
    watched_ = true;
    watcher_ = std::this_thread::get_id();
    arm();
    // Posted requests completed meanwhile are handled first.
    if (completed_ != nullptr) return;
  }
  int timeout = -1;
  if (until != common::SteadyClock::time_point::max())
    timeout = millisUntil(until, milliseconds(INT_MAX));
  epoll_event events[2];
  if (idle) idle(true);
  // On an error or a signal `n` is -1, the loop below does not run, and the call returns as after
  // a time-out.
  const int n = ::epoll_wait(epfd_, events, 2, timeout);
  if (idle) idle(false);
  uint32_t socketEvents = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kWakeData) {
      uint64_t count = 0;
      // Reading sets the counter back to zero; otherwise the next epoll_wait() would return at
      // once.
      [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
    } else {
      socketEvents = events[i].events;
    }
  }
  if (socketEvents == 0) return;
  int fd = -1;
  {
    MutexLock lock(mu_);
    // Taking the event disarmed it (one-shot) until arm() arms it again.
    interest_ = 0;
    // A caller may have taken the role since the event; it arms the socket or hands over when it
    // leaves.
    if (reading_ || fd_ < 0) return;
    if ((socketEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) flush();
    if ((socketEvents & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0 || fd_ < 0) {
      // The socket was just writable, or flush() closed it; arm() asks again for input, and for
      // output if some is left.
      arm();
      return;
    }
    takeRole();
    fd = fd_;
  }
  // What has come, without waiting for more.
  const auto nothing = []() { return false; };
  for (;;) {
    std::span<uint8_t> space = rx_.Space();
    const ssize_t got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) {
      bool outputWaits = false;
      if (received(fd, static_cast<size_t>(got), nothing, outputWaits) != Outcome::kDeadline) {
        break;
      }
      // A short read means the socket was empty: 300 bytes into 8192 of space ends the loop, while
      // a full buffer may have more behind it.
      if (static_cast<size_t>(got) < space.size()) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    socketFailed(fd, got == 0 ? 0 : errno);
    break;
  }
  Wakes w;
  {
    MutexLock lock(mu_);
    // Offers the role to a caller that queued up while this thread was reading, or arms the socket
    // again.
    leaveRole();
    w = takeWakes();
  }
  wake(w);
}

}  // namespace opcua
