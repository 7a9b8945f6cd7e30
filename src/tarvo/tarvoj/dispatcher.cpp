#include "tarvo/tarvoj/dispatcher.hpp"

#include <boost/asio/post.hpp>
#include <optional>

#include "common/clock.hpp"
#include "tarvo/tarvoj/log.hpp"
#include "tarvo/tarvoj/state.hpp"

namespace tarvo::tarvoj {

namespace cc = common::concurrency;

DefaultClientDispatcher::DefaultClientDispatcher(std::shared_ptr<RequestQueue> queue,
                                                 cc::Loop& loop, DispatcherTimings timings)
    : requestQueue_(std::move(queue)),
      loop_(loop),
      timeout_(timings.Timeout),
      pendingRequestState_(NewClientState()),
      alarm_(loop, [this] { timedOut(); }) {}

DefaultClientDispatcher::~DefaultClientDispatcher() {
  Stop();
  alarm_.Stop();
  // A pump step still queued on the loop finds the dispatcher stopped; wait for one under way.
  if (!loop_.RunningInThisThread()) (void)cc::RunOnLoop(loop_, [] {});
}

bool DefaultClientDispatcher::IsPaused() const {
  cc::MutexLock lock(mutex_);
  return paused_;
}

bool DefaultClientDispatcher::IsRunning() const {
  cc::MutexLock lock(mutex_);
  return running_;
}

void DefaultClientDispatcher::SetNetworkClient(std::shared_ptr<ws::WsClient> client) {
  cc::MutexLock lock(mutex_);
  network_ = std::move(client);
}

void DefaultClientDispatcher::SetOnRequestCanceled(CanceledRequestHandler handler) {
  cc::MutexLock lock(mutex_);
  onRequestCancel_ = std::move(handler);
}

void DefaultClientDispatcher::SetPendingRequestState(std::shared_ptr<ClientState> state) {
  cc::MutexLock lock(mutex_);
  pendingRequestState_ = std::move(state);
}

void DefaultClientDispatcher::SetTimeout(Duration timeout) {
  cc::MutexLock lock(mutex_);
  timeout_ = timeout;
}

void DefaultClientDispatcher::wake() {
  boost::asio::post(loop_.Context(), [this] { pump(); });
}

void DefaultClientDispatcher::Start() {
  {
    cc::MutexLock lock(mutex_);
    if (running_) return;
    running_ = true;
    ready_ = true;
    inFlight_.clear();
    deadline_ = common::SteadyClock::time_point::max();
  }
  wake();
}

void DefaultClientDispatcher::Stop() {
  {
    cc::MutexLock lock(mutex_);
    if (!running_) return;
    running_ = false;
    // Queued requests are dropped without cancel notices.
    requestQueue_->Init();
    if (!inFlight_.empty() && pendingRequestState_) {
      pendingRequestState_->DeletePendingRequest(inFlight_);
    }
    inFlight_.clear();
    deadline_ = common::SteadyClock::time_point::max();
  }
  alarm_.Cancel();
  // A pump step or time-out under way on the loop ends before Stop returns.
  if (!loop_.RunningInThisThread()) (void)cc::RunOnLoop(loop_, [] {});
}

void DefaultClientDispatcher::Pause() {
  {
    cc::MutexLock lock(mutex_);
    deadline_ = common::SteadyClock::time_point::max();
    paused_ = true;
  }
  alarm_.Cancel();
}

void DefaultClientDispatcher::Resume() {
  bool inFlight = false;
  Duration timeout{};
  {
    cc::MutexLock lock(mutex_);
    if (!paused_) return;
    paused_ = false;
    if (!running_) return;
    inFlight = !inFlight_.empty();
    if (inFlight) {
      // The request in flight is not written again; it gets a full new period for its answer.
      timeout = timeout_;
      deadline_ = common::SteadyClock::now() + timeout;
    } else {
      ready_ = true;
    }
  }
  if (inFlight) {
    alarm_.Set(timeout);
  } else {
    wake();
  }
}

common::Result<void> DefaultClientDispatcher::SendRequest(RequestBundle bundle) {
  {
    cc::MutexLock lock(mutex_);
    if (!network_) return common::Error(std::string(kNoNetworkClientText));
    if (!running_) return common::Error(std::string(kNotStartedText));
    GW_TRYV(requestQueue_->Push(std::move(bundle)));
  }
  wake();
  return common::Ok();
}

std::shared_ptr<const RequestBundle> DefaultClientDispatcher::completeLocked(
    std::string_view requestId) {
  auto front = requestQueue_->Peek();
  if (!front) {
    Log().Error("attempting to pop front of queue, but queue is empty");
    return nullptr;
  }
  if (front->Call.UniqueId != requestId) {
    Log().Errorf("internal state mismatch: received response for {} but expected response for {}",
                 requestId, front->Call.UniqueId);
    return nullptr;
  }
  requestQueue_->Pop();
  if (pendingRequestState_) pendingRequestState_->DeletePendingRequest(requestId);
  if (inFlight_ == requestId) {
    inFlight_.clear();
    deadline_ = common::SteadyClock::time_point::max();
  }
  Log().Debugf("removed request {} from front of queue", requestId);
  ready_ = true;
  return front;
}

bool DefaultClientDispatcher::CompleteRequest(std::string_view requestId,
                                              const std::function<void()>& deliver) {
  cc::MutexLock order(deliveryMutex_);
  {
    cc::MutexLock lock(mutex_);
    if (!completeLocked(requestId)) return false;
  }
  // The next request may go out while the result is handed on.
  wake();
  if (deliver) deliver();
  return true;
}

void DefaultClientDispatcher::cancelRequest(const std::string& requestId,
                                            const tarvo::Error& error) {
  cc::MutexLock order(deliveryMutex_);
  std::shared_ptr<const RequestBundle> bundle;
  CanceledRequestHandler handler;
  {
    cc::MutexLock lock(mutex_);
    // An answer may have completed it meanwhile; then there is nothing to cancel.
    if (inFlight_ != requestId) return;
    bundle = completeLocked(requestId);
    if (!bundle) return;
    handler = onRequestCancel_;
  }
  if (handler) handler(requestId, bundle->Call.Payload, error);
}

void DefaultClientDispatcher::timedOut() {
  std::string id;
  {
    cc::MutexLock lock(mutex_);
    // Answered, paused or given a new period since the alarm was set.
    if (inFlight_.empty() || paused_ || common::SteadyClock::now() < deadline_) return;
    id = inFlight_;
    deadline_ = common::SteadyClock::time_point::max();
  }
  cancelRequest(id, tarvo::NewError(GenericError, kRequestTimedOutText, id));
  pump();
}

void DefaultClientDispatcher::pump() {
  // Only a completion or Resume makes the pump ready again, so one request is in flight at most.
  for (;;) {
    std::shared_ptr<const RequestBundle> bundle;
    std::shared_ptr<ws::WsClient> network;
    {
      cc::MutexLock lock(mutex_);
      if (!running_ || paused_ || !ready_ || requestQueue_->IsEmpty()) return;
      bundle = requestQueue_->Peek();
      inFlight_ = bundle->Call.UniqueId;
      if (pendingRequestState_)
        pendingRequestState_->AddPendingRequest(inFlight_, bundle->Call.Payload);
      ready_ = false;
      network = network_;
    }
    const std::string id = bundle->Call.UniqueId;
    // On the loop the transport queues without waiting.
    auto written = network ? network->Write(bundle->Data)
                           : common::Result<void>(common::Error(std::string(kNoNetworkClientText)));
    if (!written) {
      cancelRequest(id, tarvo::NewError(InternalError, written.error().Text(), id));
    } else {
      std::optional<Duration> timeout;
      {
        cc::MutexLock lock(mutex_);
        // Unless an answer came first, or the link dropped meanwhile (Resume sets the time then).
        if (inFlight_ == id && !paused_) {
          timeout = timeout_;
          deadline_ = common::SteadyClock::now() + timeout_;
        }
      }
      if (timeout) alarm_.Set(*timeout);
    }
    Log().Infof("dispatched request {} to server", id);
    Log().Debugf("sent JSON message to server: {}", bundle->Data);
  }
}

std::shared_ptr<DefaultClientDispatcher> NewDefaultClientDispatcher(
    std::shared_ptr<RequestQueue> queue, cc::Loop& loop, DispatcherTimings timings) {
  return std::make_shared<DefaultClientDispatcher>(std::move(queue), loop, timings);
}

}  // namespace tarvo::tarvoj
