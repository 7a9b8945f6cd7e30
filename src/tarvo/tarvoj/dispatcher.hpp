#pragma once
// The request dispatcher of the RPC client: it sends the client's requests in the order they were
// queued, exactly one at a time, and gives each an answer time-out.
//
// The message pump runs on the network loop: whenever a request is queued, completed, or the
// dispatcher resumes, the loop writes the front request of the queue once the one before it has
// been completed: answered (CompleteRequest), timed out or failed to be written. The answer
// time-out is an alarm on the loop. The dispatcher has no thread of its own.
// A request that ends without an answer is reported to the cancel handler. While the transport is
// down the dispatcher is paused: nothing is written and nothing times out; Resume gives the request
// still in flight a full new time-out, or lets the first queued request go out.
//
//   situation              timer        next
//   idle                   idle (24 h)  SendRequest: written at once
//   waiting for an answer  Timeout      answer, time-out or failed write: completed, next written
//   paused                 idle         Resume: full Timeout for the request in flight, else next
//
// Thread-safety: every operation may run on any thread. The cancel handler runs on the loop (a
// time-out, a failed write) and must not block; it and the `deliver` step of CompleteRequest must
// not call Start, Stop or CompleteRequest of the same dispatcher. Destroy the dispatcher before
// its loop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/concurrency/loop.hpp"
#include "common/concurrency/loop_timer.hpp"
#include "common/concurrency/mutex.hpp"
#include "common/result.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvoj/client_state.hpp"
#include "tarvo/tarvoj/queue.hpp"
#include "tarvo/ws/client.hpp"

namespace tarvo::tarvoj {

using Duration = std::chrono::nanoseconds;

// Told when a dispatched request ends without an answer: on time-out with GenericError "Request
// timed out", after a failed write with InternalError and the write error's text. The error's
// MessageId is the request's unique id.
using CanceledRequestHandler =
    std::function<void(const std::string& requestId, const std::shared_ptr<tarvo::Request>& request,
                       const tarvo::Error& error)>;

inline constexpr std::string_view kNotStartedText =
    "tarvoj client is not started, couldn't send request";
inline constexpr std::string_view kNoNetworkClientText =
    "cannot SendRequest, no network client was set";
inline constexpr std::string_view kRequestTimedOutText = "Request timed out";

struct DispatcherTimings {
  // How long an answer may take, counted from the moment the transport took the request (a wait
  // for the transport's queue does not count).
  Duration Timeout = std::chrono::seconds(30);
};

class ClientDispatcher {
 public:
  virtual ~ClientDispatcher() = default;

  // Completes the request in flight when `requestId` is the front request's id: removes it, clears
  // its pending state, lets the next request go out, then runs `deliver`. Completions and
  // cancellations run one at a time and in the order of the requests, and `deliver` belongs to
  // that step, so whatever it hands on follows the result of the request before. A request is
  // completed once: false (with a note) when it is not the front one, for example after it timed
  // out.
  virtual bool CompleteRequest(std::string_view requestId,
                               const std::function<void()>& deliver = {}) = 0;
  virtual bool IsPaused() const = 0;
  virtual bool IsRunning() const = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Queues the request and tells the pump; never waits for the network.
  virtual common::Result<void> SendRequest(RequestBundle bundle) = 0;
  // The network client's writes happen on the pump, on the network loop.
  virtual void SetNetworkClient(std::shared_ptr<ws::WsClient> client) = 0;
  virtual void SetOnRequestCanceled(CanceledRequestHandler handler) = 0;
  virtual void SetPendingRequestState(std::shared_ptr<ClientState> state) = 0;
  // Used from the next written request on.
  virtual void SetTimeout(Duration timeout) = 0;
  // Starts the message pump; does nothing while it runs.
  virtual void Start() = 0;
  // Ends the message pump, dropping the queued requests without cancel notices; a pump step under
  // way on the loop finishes first.
  virtual void Stop() = 0;
};

class DefaultClientDispatcher final : public ClientDispatcher {
 public:
  // The pump and the time-out run on `loop`.
  DefaultClientDispatcher(std::shared_ptr<RequestQueue> queue, common::concurrency::Loop& loop,
                          DispatcherTimings timings);
  ~DefaultClientDispatcher() override;
  DefaultClientDispatcher(const DefaultClientDispatcher&) = delete;
  DefaultClientDispatcher& operator=(const DefaultClientDispatcher&) = delete;

  bool CompleteRequest(std::string_view requestId,
                       const std::function<void()>& deliver = {}) override
      GW_EXCLUDES(deliveryMutex_, mutex_);
  bool IsPaused() const override GW_EXCLUDES(mutex_);
  bool IsRunning() const override GW_EXCLUDES(mutex_);
  void Pause() override GW_EXCLUDES(mutex_);
  void Resume() override GW_EXCLUDES(mutex_);
  common::Result<void> SendRequest(RequestBundle bundle) override GW_EXCLUDES(mutex_);
  void SetNetworkClient(std::shared_ptr<ws::WsClient> client) override GW_EXCLUDES(mutex_);
  void SetOnRequestCanceled(CanceledRequestHandler handler) override GW_EXCLUDES(mutex_);
  void SetPendingRequestState(std::shared_ptr<ClientState> state) override GW_EXCLUDES(mutex_);
  void SetTimeout(Duration timeout) override GW_EXCLUDES(mutex_);
  void Start() override GW_EXCLUDES(mutex_);
  void Stop() override GW_EXCLUDES(mutex_);

 private:
  // Asks the loop for a pump step.
  void wake();
  // On the loop: writes the front request while one may go out.
  void pump() GW_EXCLUDES(deliveryMutex_, mutex_);
  // On the loop: the alarm of the answer time-out.
  void timedOut() GW_EXCLUDES(deliveryMutex_, mutex_);
  // Removes the front request when it is `requestId` and makes the pump ready; the caller wakes
  // the pump.
  std::shared_ptr<const RequestBundle> completeLocked(std::string_view requestId)
      GW_REQUIRES(mutex_);
  // Completes the request in flight `requestId` without an answer and tells the cancel handler.
  void cancelRequest(const std::string& requestId, const tarvo::Error& error)
      GW_EXCLUDES(deliveryMutex_, mutex_);

  const std::shared_ptr<RequestQueue> requestQueue_;
  common::concurrency::Loop& loop_;

  // Orders completions and cancellations together with what they hand on.
  common::concurrency::Mutex deliveryMutex_;

  mutable common::concurrency::Mutex mutex_ GW_ACQUIRED_AFTER(deliveryMutex_);
  bool running_ GW_GUARDED_BY(mutex_) = false;
  bool ready_ GW_GUARDED_BY(mutex_) = false;  // the next request may be written
  bool paused_ GW_GUARDED_BY(mutex_) = false;
  // The answer time-out of the request in flight; common::SteadyClock::time_point::max() while none
  // runs.
  common::SteadyClock::time_point deadline_ GW_GUARDED_BY(mutex_) =
      common::SteadyClock::time_point::max();
  std::string inFlight_ GW_GUARDED_BY(mutex_);  // unique id of the written, unanswered request
  Duration timeout_ GW_GUARDED_BY(mutex_);
  std::shared_ptr<ClientState> pendingRequestState_ GW_GUARDED_BY(mutex_);
  std::shared_ptr<ws::WsClient> network_ GW_GUARDED_BY(mutex_);
  CanceledRequestHandler onRequestCancel_ GW_GUARDED_BY(mutex_);

  // Last: its fires use the members above.
  common::concurrency::LoopAlarm alarm_;
};

// A dispatcher over `queue` on `loop` with the default 30 s time-out (unless given) and a fresh
// pending state; not running, not paused.
std::shared_ptr<DefaultClientDispatcher> NewDefaultClientDispatcher(
    std::shared_ptr<RequestQueue> queue, common::concurrency::Loop& loop,
    DispatcherTimings timings = {});

}  // namespace tarvo::tarvoj
