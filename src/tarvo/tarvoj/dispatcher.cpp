#include "tarvo/tarvoj/dispatcher.hpp"

#include "tarvo/tarvoj/log.hpp"
#include "tarvo/tarvoj/state.hpp"

namespace tarvo::tarvoj {

namespace {

namespace cc = common::concurrency;

// The timer's period while nothing is in flight.
constexpr auto kIdle = std::chrono::hours(24);
}  // namespace

DefaultClientDispatcher::DefaultClientDispatcher(std::shared_ptr<RequestQueue> queue,
                                                 DispatcherTimings timings)
    : requestQueue_(std::move(queue)),
      timeout_(timings.Timeout),
      pendingRequestState_(NewClientState()) {}

DefaultClientDispatcher::~DefaultClientDispatcher() {
  Stop();
  cc::MutexLock life(lifecycleMutex_);
  if (pump_.Joinable()) pump_.Join();
}

bool DefaultClientDispatcher::IsPaused() const {
  cc::MutexLock lock(mutex_);
  return paused_;
}

bool DefaultClientDispatcher::IsRunning() const {
  cc::MutexLock lock(mutex_);
  return running_ && !closing_;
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

void DefaultClientDispatcher::Start() {
  cc::MutexLock life(lifecycleMutex_);
  {
    cc::MutexLock lock(mutex_);
    if (running_ && !closing_) return;
  }
  // A pump that was asked to end (from its own thread) finishes first: never two pumps.
  if (pump_.Joinable()) pump_.Join();
  cc::MutexLock lock(mutex_);
  running_ = true;
  closing_ = false;
  requestSignal_ = false;
  readyForDispatch_ = false;
  inFlight_.clear();
  deadline_ = Clock::now() + kIdle;
  pump_ = cc::NamedThread("cc-dispatch", [this] { messagePump(); });
}

void DefaultClientDispatcher::Stop() {
  cc::MutexLock life(lifecycleMutex_);
  {
    cc::MutexLock lock(mutex_);
    if (!running_ || closing_) return;
    closing_ = true;
    changed_.notify_all();
  }
  // From the pump's own thread (a cancel handler that stops) the pump ends after it returns.
  if (pump_.Id() != std::this_thread::get_id()) pump_.Join();
}

void DefaultClientDispatcher::Pause() {
  cc::MutexLock lock(mutex_);
  deadline_ = Clock::now() + kIdle;
  paused_ = true;
  changed_.notify_all();
}

void DefaultClientDispatcher::Resume() {
  cc::MutexLock lock(mutex_);
  if (!paused_) return;
  paused_ = false;
  if (!running_) return;
  if (!inFlight_.empty()) {
    // The request in flight is not written again; it gets a full new period for its answer.
    deadline_ = Clock::now() + timeout_;
  } else {
    readyForDispatch_ = true;
  }
  changed_.notify_all();
}

common::Result<void> DefaultClientDispatcher::SendRequest(RequestBundle bundle) {
  {
    cc::MutexLock lock(mutex_);
    if (!network_) return common::Error(std::string(kNoNetworkClientText));
    // Checked under the lock that the ending pump takes, so nothing is queued behind its clean-up.
    if (!running_ || closing_) return common::Error(std::string(kNotStartedText));
    GW_TRYV(requestQueue_->Push(std::move(bundle)));
    requestSignal_ = true;
  }
  // Woken once the mutex is free: a pump woken under it would run into it at once and sleep again.
  changed_.notify_all();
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
    deadline_ = Clock::now() + kIdle;
  }
  Log().Debugf("removed request {} from front of queue", requestId);
  readyForDispatch_ = true;
  return front;
}

bool DefaultClientDispatcher::CompleteRequest(std::string_view requestId,
                                              const std::function<void()>& deliver) {
  cc::MutexLock order(deliveryMutex_);
  {
    cc::MutexLock lock(mutex_);
    if (!completeLocked(requestId)) return false;
  }
  changed_.notify_all();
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
  changed_.notify_all();
  if (handler) handler(requestId, bundle->Call.Payload, error);
}

void DefaultClientDispatcher::messagePump() {
  // Only a completion or Resume makes the pump ready again, so one request is in flight at most.
  bool ready = true;
  cc::UniqueLock lock(mutex_);
  for (;;) {
    while (!closing_ && !requestSignal_ && !readyForDispatch_ && Clock::now() < deadline_) {
      changed_.wait_until(lock, deadline_);
    }
    if (closing_) {
      // Queued requests are dropped without cancel notices.
      requestQueue_->Init();
      if (!inFlight_.empty() && pendingRequestState_) {
        pendingRequestState_->DeletePendingRequest(inFlight_);
      }
      inFlight_.clear();
      running_ = false;
      closing_ = false;
      return;
    }
    requestSignal_ = false;
    if (readyForDispatch_) {
      ready = true;
      readyForDispatch_ = false;
    }
    if (Clock::now() >= deadline_) {
      deadline_ = Clock::now() + kIdle;
      if (!inFlight_.empty()) {
        const std::string id = inFlight_;
        lock.unlock();
        cancelRequest(id, tarvo::NewError(GenericError, kRequestTimedOutText, id));
        lock.lock();
        continue;
      }
    }
    if (paused_ || !ready || requestQueue_->IsEmpty()) continue;

    auto bundle = requestQueue_->Peek();
    const std::string id = bundle->Call.UniqueId;
    inFlight_ = id;
    if (pendingRequestState_) pendingRequestState_->AddPendingRequest(id, bundle->Call.Payload);
    ready = false;
    auto network = network_;
    lock.unlock();
    // Writing may wait while the transport still holds an earlier message, so it runs unlocked;
    // that wait is no part of the answer's time.
    auto written = network ? network->Write(bundle->Data)
                           : common::Result<void>(common::Error(std::string(kNoNetworkClientText)));
    if (!written) {
      cancelRequest(id, tarvo::NewError(InternalError, written.error().Text(), id));
    } else {
      cc::MutexLock timer(mutex_);
      // Unless an answer came first, or the link dropped meanwhile (Resume sets the time then).
      if (inFlight_ == id && !paused_) deadline_ = Clock::now() + timeout_;
    }
    Log().Infof("dispatched request {} to server", id);
    Log().Debugf("sent JSON message to server: {}", bundle->Data);
    lock.lock();
  }
}

std::shared_ptr<DefaultClientDispatcher> NewDefaultClientDispatcher(
    std::shared_ptr<RequestQueue> queue, DispatcherTimings timings) {
  return std::make_shared<DefaultClientDispatcher>(std::move(queue), timings);
}

}  // namespace tarvo::tarvoj
