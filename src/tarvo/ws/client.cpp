#include "tarvo/ws/client.hpp"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>

#include "tarvo/ws/link.hpp"
#include "tarvo/ws/log.hpp"
#include "tarvo/ws/websocket.hpp"

namespace tarvo::ws {
namespace {

namespace cc = common::concurrency;

common::Error notConnected() {
  return common::Error(std::string(kNotConnectedText));
}
common::Error stoppedWhileConnecting() {
  return common::Error("client stopped while connecting");
}

// Errors go to the library logger; nothing in this system attaches an error queue.
void report(const common::Error& error) {
  Log()->Error(error.Text());
}

std::string base64(std::string_view in) {
  // Base64 gives four characters for every started group of three bytes: 5 bytes make (5 + 2) / 3
  // = 2 groups, so 8 characters. EVP_EncodeBlock also writes a terminating null, which lands on
  // the string's own terminator and is not in the returned count.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An error that is no CloseError, such as a dropped link, counts as expected. Of the close codes,
// 1000 is normal closure, 1001 going away and 1006 a link lost without a close frame; another
// code, say 1011, gets reported.
bool isExpectedClose(const common::Error& error) {
  const auto* close = error.As<CloseError>();
  return close == nullptr || close->Code == 1000 || close->Code == 1001 || close->Code == 1006;
}

}  // namespace

template <class F>
void Client::Tasks::Spawn(std::string name, F&& f) {
  std::list<Task> finished;
  {
    cc::MutexLock lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, after which `it` belongs to the other list and would walk on
      // there. The thread id is compared because a thread cannot join itself.
      auto next = std::next(it);
      if (it->done->load() && it->thread.Id() != std::this_thread::get_id()) {
        finished.splice(finished.end(), tasks_, it);
      }
      it = next;
    }
    // Shared between the task entry and its thread, and set only after the function has returned,
    // so a later Spawn can collect the entry without waiting long.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{cc::NamedThread(std::move(name),
                                          [f = std::forward<F>(f), done]() mutable {
                                            f();
                                            done->store(true);
                                          }),
                          done});
  }
  // `finished` joins its threads here, outside the lock; they have returned or are returning.
}

void Client::Tasks::JoinAll() {
  // Repeats because a task being joined may itself spawn others: a reconnecting write task starts
  // two. The list is swapped out so that the joins happen without the lock, which such a Spawn
  // needs.
  for (;;) {
    std::list<Task> all;
    {
      cc::MutexLock lock(mutex_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    all.clear();
  }
}

Client::Client(cc::Loop& loop, ClientTimeoutConfig timeouts, RandomSource random)
    : loop_(loop),
      random_(random ? std::move(random) : DefaultRandomSource()),
      timeouts_(timeouts) {}

Client::~Client() {
  Stop();
  tasks_.JoinAll();
  // The writer may still be telling the disconnection handler, on the loop.
  if (!loop_.RunningInThisThread()) (void)cc::RunOnLoop(loop_, [] {});
}

void Client::AddOption(DialOption option) {
  cc::MutexLock lock(mutex_);
  dialOptions_.push_back(std::move(option));
}

bool Client::IsConnected() const {
  cc::MutexLock lock(mutex_);
  return connected_;
}

void Client::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.append(user).append(":").append(password);
  SetHeaderValue("Authorization", "Basic " + base64(credentials));
}

void Client::SetHeaderValue(std::string_view name, std::string_view value) {
  cc::MutexLock lock(mutex_);
  // Header names ignore case, so "authorization" replaces "Authorization" instead of adding a
  // second field. Sizes are compared first because string views need no terminator. A change takes
  // effect with the next dial, which copies the headers.
  auto same = std::find_if(header_.begin(), header_.end(), [&](const auto& field) {
    return field.first.size() == name.size() &&
           strncasecmp(field.first.data(), name.data(), name.size()) == 0;
  });
  if (same != header_.end()) {
    same->second = std::string(value);
  } else {
    header_.emplace_back(std::string(name), std::string(value));
  }
}

void Client::SetDisconnectedHandler(DisconnectedHandler handler) {
  cc::MutexLock lock(mutex_);
  onDisconnected_ = std::move(handler);
}

void Client::SetMessageHandler(MessageHandler handler) {
  cc::MutexLock lock(mutex_);
  messageHandler_ = std::move(handler);
}

void Client::SetReconnectedHandler(ReconnectedHandler handler) {
  cc::MutexLock lock(mutex_);
  onReconnected_ = std::move(handler);
}

void Client::SetRequestedSubProtocol(std::string_view name) {
  // Options run on a fresh Dialer at every dial. The search keeps a name requested twice from
  // being offered twice.
  AddOption([name = std::string(name)](Dialer& dialer) {
    auto& offered = dialer.Subprotocols;
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) offered.push_back(name);
  });
}

void Client::WatchLife(cc::LifeSigns& signs, std::chrono::nanoseconds hungAfter) {
  auto task = signs.Add("ws-read", cc::LifeSigns::Kind::kOnEvents, hungAfter);
  cc::MutexLock lock(mutex_);
  readLife_ = std::move(task);
}

void Client::SetTimeoutConfig(const ClientTimeoutConfig& config) {
  cc::MutexLock lock(mutex_);
  // A running connection keeps the timeouts it was started with; the next dial picks these up.
  timeouts_ = config;
}

common::Result<void> Client::Start(std::string_view url) {
  GW_TRY(ws, dial(url, nullptr));
  if (ws) tasks_.Spawn("ws-read", [this, ws] { readTask(ws); });
  return common::Ok();
}

// One connection at a time: a Start while connected succeeds without dialling; a direct Start
// ends a waiting reconnection loop first; dials are serialised; a dial that a Stop overtook is
// abandoned, so that Stop stays final.
common::Result<Client::ConnectionPtr> Client::dial(std::string_view rawUrl,
                                                   const detail::WebSocket* from) {
  GW_TRY(url, ParseURL(rawUrl));
  std::uint64_t stopCount;
  {
    cc::MutexLock lock(mutex_);
    url_ = std::string(rawUrl);
    if (connected_) return ConnectionPtr();
    if (from == nullptr && reconnectSignal_) reconnectSignal_->Close();
    stopCount = from != nullptr ? from->StopCount() : stopCount_;
  }

  cc::MutexLock dialLock(dialMutex_);
  Dialer dialer;
  Header header;
  ClientTimeoutConfig timeouts;
  std::vector<DialOption> options;
  {
    cc::MutexLock lock(mutex_);
    if (connected_) return ConnectionPtr();
    if (stopCount != stopCount_) return stoppedWhileConnecting();
    timeouts = timeouts_;
    header = header_;
    options = dialOptions_;
  }
  dialer.HandshakeTimeout = timeouts.HandshakeTimeout;
  for (const auto& option : options) option(dialer);

  Log()->Info("connecting to server");
  auto dialing = detail::Dial::Begin(loop_, url, dialer, header);
  {
    cc::MutexLock lock(mutex_);
    dialing_ = dialing;
    if (stopCount != stopCount_) dialing->Cancel(stoppedWhileConnecting());
  }
  auto link = dialing->Wait(dialer.HandshakeTimeout > Duration::zero() ? dialer.HandshakeTimeout
                                                                       : cc::kForever);

  ConnectionPtr ws;
  {
    cc::MutexLock lock(mutex_);
    if (dialing_ == dialing) dialing_.reset();
    if (!link) return link.error();
    if (stopCount != stopCount_) {
      link.value()->Shutdown();
      return stoppedWhileConnecting();
    }
    reconnectSignal_ = std::make_shared<cc::Signal>();
    ws = std::make_shared<detail::WebSocket>(link.value(), loop_, url.ID(), reconnectSignal_,
                                             stopCount_);
    webSocket_ = ws;
    connected_ = true;
  }
  Log()->Infof("connected to server as {}", ws->ID());
  ws->StartWriting(
      timeouts.PingPeriod, timeouts.WriteWait,
      [this, weak = std::weak_ptr<detail::WebSocket>(ws)](std::optional<common::Error> error) {
        auto self = weak.lock();
        if (self && self->ClaimEnd()) closeWith(self, std::move(error));
      });
  // The read deadline runs from the start of the connection.
  ws->StartReading(timeouts.PongWait);
  return ws;
}

void Client::Stop() {
  Log()->Info("closing connection to server");
  std::shared_ptr<detail::Dial> dialing;
  {
    cc::MutexLock lock(mutex_);
    if (connected_) {
      connected_ = false;
      webSocket_->OfferClose(detail::CloseRequest{1000, ""});
    }
    if (reconnectSignal_) reconnectSignal_->Close();
    ++stopCount_;
    dialing = std::move(dialing_);
  }
  if (dialing) dialing->Cancel(stoppedWhileConnecting());
}

common::Result<void> Client::Write(std::string data) {
  ConnectionPtr ws;
  {
    cc::MutexLock lock(mutex_);
    if (!connected_) return notConnected();
    // Enqueue may wait for room, so it runs on a copy of the pointer without the lock; holding
    // mutex_ would block the clean-up that ends the wait. Success means queued, not sent.
    ws = webSocket_;
  }
  Log()->Debug("queuing data for server");
  // Fails once clean-up has closed the queue, also while waiting for room in it.
  if (!ws->Enqueue(std::move(data))) return notConnected();
  return common::Ok();
}

void Client::readTask(ConnectionPtr ws) {
  while (ws) {
    common::Error failure = readMessages(ws);
    // Unless the writer ended it first (a failed write, Stop's close frame).
    if (ws->ClaimEnd()) {
      Log()->Debug("handling forced close signal");
      closeWith(ws, std::move(failure));
    }
    ws = reconnect(ws);
  }
}

common::Error Client::readMessages(const ConnectionPtr& ws) {
  for (;;) {
    auto message = ws->Read();
    if (!message) {
      // Closes by the server with the usual codes, dropped links and deadlines are no news.
      if (!isExpectedClose(message.error())) {
        report(common::Wrapf(message.error(), "read failed: {}", message.error()));
      }
      return message.error();
    }
    Log()->Debugf("received {} bytes", message.value().size());
    MessageHandler handler;
    std::shared_ptr<cc::LifeSigns::Task> life;
    {
      cc::MutexLock lock(mutex_);
      handler = messageHandler_;
      life = readLife_;
    }
    if (!handler) continue;
    cc::LifeSigns::Unit busy;
    if (life) busy = life->Busy();
    if (auto handled = handler(message.value()); !handled) {
      report(common::Wrapf(handled.error(), "handle failed: {}", handled.error()));
    }
  }
}

void Client::closeWith(const ConnectionPtr& ws, std::optional<common::Error> error) {
  {
    // This has to happen before reconnect, because start returns at once while connected_ is set.
    cc::MutexLock lock(mutex_);
    // A newer connection's state is not this one's to clear.
    if (webSocket_ == ws) connected_ = false;
  }
  // Closes the queue, which releases writers still waiting for room in it.
  ws->Close();
  DisconnectedHandler handler;
  {
    cc::MutexLock lock(mutex_);
    handler = onDisconnected_;
  }
  // Called without the lock, so the handler may use the client. No error means that the close was
  // requested through Stop.
  if (handler) handler(std::move(error));
}

// Runs on the read task of the lost connection. Ends when an attempt succeeds or when Stop (or a
// direct Start) closes the connection's reconnect signal.
Client::ConnectionPtr Client::reconnect(const ConnectionPtr& ws) {
  if (ws->Reconnect().Closed()) return nullptr;
  Log()->Info("started automatic reconnection handler");
  ClientTimeoutConfig timeouts;
  {
    cc::MutexLock lock(mutex_);
    timeouts = timeouts_;
  }
  BackOff backOff(timeouts, random_);
  for (;;) {
    if (ws->Reconnect().WaitFor(backOff.Wait())) return nullptr;
    Log()->Infof("reconnecting... attempt {}", backOff.Attempt());
    std::string url;
    std::shared_ptr<cc::LifeSigns::Task> life;
    {
      cc::MutexLock lock(mutex_);
      url = url_;
      life = readLife_;
    }
    cc::LifeSigns::Unit busy;
    if (life) busy = life->Busy();
    if (auto next = dial(url, ws.get()); next) {
      if (!next.value()) return nullptr;  // connected meanwhile by a direct Start
      Log()->Info("reconnected successfully to server");
      ReconnectedHandler handler;
      {
        cc::MutexLock lock(mutex_);
        handler = onReconnected_;
      }
      if (handler) handler();
      return next.value();
    } else if (ws->Reconnect().Closed()) {
      return nullptr;
    } else {
      report(common::Wrapf(next.error(), "reconnection failed: {}", next.error()));
    }
    backOff.Failed();
  }
}

std::shared_ptr<Client> NewClient(cc::Loop& loop, ClientTimeoutConfig timeouts,
                                  RandomSource random) {
  return std::make_shared<Client>(loop, timeouts, std::move(random));
}

std::shared_ptr<Client> NewTLSClient(cc::Loop& loop, TlsConfig tls, ClientTimeoutConfig timeouts,
                                     RandomSource random) {
  auto client = NewClient(loop, timeouts, std::move(random));
  // Being an option, the configuration is applied to every dial, reconnections included. It is the
  // first one added, so options added later run after it and can change the result.
  client->AddOption([tls = std::move(tls)](Dialer& dialer) { dialer.TLSClientConfig = tls; });
  return client;
}

}  // namespace tarvo::ws
