/*
 * Runs a WebSocket server on a loopback port, with one thread driving all network work and the
 * tests calling in from their own threads. An accepted connection passes through an optional TLS
 * handshake and the HTTP request, and is then held unanswered, refused, or upgraded and listed as
 * a session. Calls that act on a connection are posted to the loop, so stream state needs no lock.
 * What the loop observes is recorded under a mutex, the server's or the session's, and a condition
 * variable wakes the waiting test.
 */
#include "support/ws_server.hpp"

#include <strings.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Names match without regard to case and the first match wins. The lengths are compared first
// because strncasecmp looks at n.size() characters only, so a mere prefix would match too. A
// missing field gives an empty string.
std::string HandshakeRequest::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

// Takes the oldest message off the queue, so each is returned once. Messages that arrived before
// the session ended can still be fetched afterwards.
std::optional<std::string> ServerSession::NextMessage(Millis timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

// Empty both on a timeout and when the connection ended without a close frame; WaitEnded tells the
// two apart.
std::optional<CloseFrame> ServerSession::WaitClientClose(Millis timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return ended_; });
  return clientClose_;
}

bool ServerSession::WaitEnded(Millis timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

// The count is the total since the session began, not pings arriving after the call.
bool ServerSession::WaitPings(int count, Millis timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pings_ >= count; });
}

void ServerSession::recordMessage(std::string message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
  changed_.notify_all();
}

void ServerSession::recordPing() {
  std::lock_guard lock(mutex_);
  ++pings_;
  changed_.notify_all();
}

// Both fields change under one lock, so a waiter that sees the end also sees its close frame.
void ServerSession::recordEnd(std::optional<CloseFrame> frame) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  clientClose_ = std::move(frame);
  changed_.notify_all();
}

// The mutex guards the lists, counters and refusal settings below it, and changed is notified when
// a connection, handshake or session is added. readMessages is instead changed and read on the
// loop thread.
struct WsTestServer::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::jthread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<ServerSession>> sessions;
  // Connections whose handshake is never answered, kept open.
  std::vector<std::shared_ptr<void>> held;
  int connections = 0;
  int handshakes = 0;
  int refuseCount = 0;
  unsigned refuseStatus = 0;
  std::string refuseBody;

  void accept();
  template <class Stream>
  void serve(std::shared_ptr<Stream> ws);

  void addSession(std::shared_ptr<ServerSession> s) {
    std::lock_guard lock(mutex);
    sessions.push_back(std::move(s));
    changed.notify_all();
  }
};

namespace {

// One connection, over a plain or a TLS stream. Each pending operation holds a shared pointer to
// the session, which keeps it alive until the handler has run.
template <class Stream>
class Session final : public ServerSession, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(WsTestServer::Impl& server, Args&&... args)
      : server_(server), ws_(std::forward<Args>(args)...), timer_(ws_.get_executor()) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object. After a failed TLS handshake nothing further is started.
  void Run() {
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (!ec) self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  // Beast allows one write at a time, so a text is only queued while another is being written, and
  // writeNext picks it up later.
  void Send(std::string text) override {
    post([text = std::move(text)](Session& s) mutable {
      s.outbox_.push_back(std::move(text));
      if (!s.writing_) s.writeNext();
    });
  }

  void SendEvery(Millis period, std::string text) override {
    post([period, text = std::move(text)](Session& s) mutable { s.tick(period, std::move(text)); });
  }

  // The close waits in pendingClose_ until the outbox is empty, so texts sent earlier still go out
  // first.
  void Close(std::uint16_t code, std::string reason) override {
    post([code, reason = std::move(reason)](Session& s) mutable {
      websocket::close_reason cr(code);
      cr.reason = reason;
      s.pendingClose_ = cr;
      if (!s.writing_) s.writeNext();
    });
  }

  // Cuts the TCP connection without a close frame, as a lost peer would.
  void Drop() override {
    post([](Session& s) {
      s.dropped_ = true;
      s.timer_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(s.ws_).socket().close(ignored);
      // A running read fails on the closed socket and records the end itself; without one it is
      // recorded here.
      if (!s.server_.options.readMessages) s.recordEnd(std::nullopt);
    });
  }

 private:
  template <class F>
  void post(F&& f) {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  void readRequest() {
    if (!server_.options.answerHandshakes) {
      std::lock_guard lock(server_.mutex);
      // This reference keeps the socket open; without it the session would be destroyed on return
      // and the client would see a disconnect.
      server_.held.push_back(this->shared_from_this());
      return;
    }
    // Read below the WebSocket layer, so that the fields can be kept and a plain HTTP refusal sent
    // before any upgrade.
    http::async_read(ws_.next_layer(), buffer_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  void onRequest() {
    request_.target = std::string(req_.target());
    for (const auto& field : req_) {
      request_.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    bool refuse = false;
    {
      // Counting and the decision to refuse share one lock. Refused handshakes count too: after
      // RefuseNext(2, 503, "busy") two requests get 503 and the third is upgraded, making three
      // handshakes.
      std::lock_guard lock(server_.mutex);
      ++server_.handshakes;
      if (server_.refuseCount > 0) {
        --server_.refuseCount;
        refuse = true;
        res_.result(server_.refuseStatus);
        res_.body() = server_.refuseBody;
      }
      server_.changed.notify_all();
    }
    if (refuse) {
      res_.version(11);
      res_.set(http::field::content_type, "text/plain");
      res_.keep_alive(false);
      res_.prepare_payload();
      http::async_write(ws_.next_layer(), res_,
                        [self = this->shared_from_this()](beast::error_code, std::size_t) {
                          beast::error_code ignored;
                          beast::get_lowest_layer(self->ws_).socket().shutdown(
                              tcp::socket::shutdown_both, ignored);
                          beast::get_lowest_layer(self->ws_).close();
                        });
      return;
    }
    // Select the first offered sub-protocol, as servers commonly do.
    std::string offered(req_[http::field::sec_websocket_protocol]);
    // An offer of "a, b" gives "a". Without a comma find returns npos and the whole text is taken;
    // without the field the result is empty and the response names no protocol.
    std::string chosen = offered.substr(0, offered.find(','));
    ws_.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    // Captures a plain pointer, as a shared one stored in the session's own stream would keep the
    // session alive for good. Beast handles control frames while reading, so pings go uncounted
    // when no read runs.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) recordPing();
    });
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Listed only after a successful upgrade, when the request's target and fields are complete.
      self->server_.addSession(self);
      if (self->server_.options.readMessages) self->read();
    });
  }

  void read() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->timer_.cancel();
        // Beast reports this error after a close handshake, when reason() holds the peer's code
        // and text. Other errors mean the connection ended without one.
        if (ec == websocket::error::closed) {
          const auto& r = self->ws_.reason();
          self->recordEnd(CloseFrame{r.code, std::string(r.reason.data(), r.reason.size())});
        } else {
          self->recordEnd(std::nullopt);
        }
        return;
      }
      auto message = beast::buffers_to_string(self->rbuf_.data());
      // async_read appends to the buffer, so leftovers would become the start of the next message.
      self->rbuf_.consume(self->rbuf_.size());
      if (const auto& answer = self->server_.options.answer) {
        if (auto reply = answer(message)) {
          self->outbox_.push_back(std::move(*reply));
          if (!self->writing_) self->writeNext();
        }
      }
      // Recorded after the reply is queued, so a text the test sends on seeing this message
      // follows the reply.
      self->recordMessage(std::move(message));
      self->read();
    });
  }

  // Sends the outbox one text at a time, calling itself from each completion, and starts a pending
  // close once it is empty.
  void writeNext() {
    if (dropped_) return;
    if (outbox_.empty()) {
      writing_ = false;
      if (pendingClose_) {
        auto cr = *pendingClose_;
        pendingClose_.reset();
        ws_.async_close(cr, [self = this->shared_from_this()](beast::error_code) {
          // With reading on, the read loop records the end and the client's close frame.
          if (!self->server_.options.readMessages) self->recordEnd(std::nullopt);
        });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The buffer only refers to the text, so it stays at the front until the write completes.
    // Appending to a deque leaves its existing elements in place.
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->outbox_.pop_front();
                      if (ec) {
                        self->outbox_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
  }

  // Queues the text at once and again after each period. Setting the expiry cancels a pending
  // wait, so a second SendEvery replaces the first.
  void tick(Millis period, std::string text) {
    if (dropped_) return;
    outbox_.push_back(text);
    if (!writing_) writeNext();
    timer_.expires_after(period);
    timer_.async_wait([self = this->shared_from_this(), period, text](beast::error_code ec) {
      if (!ec) self->tick(period, text);
    });
  }

  WsTestServer::Impl& server_;
  Stream ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  beast::flat_buffer rbuf_;
  // Request and response are members because the asynchronous read and write use them after the
  // starting function has returned.
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::deque<std::string> outbox_;
  std::optional<websocket::close_reason> pendingClose_;
  bool writing_ = false;
  bool dropped_ = false;
};

}  // namespace

// Counts a connection before any TLS or HTTP exchange, then accepts the next. An accept error ends
// the chain.
void WsTestServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      ++connections;
      changed.notify_all();
    }
    if (options.tls) {
      auto s = std::make_shared<Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
          *this, std::move(socket), *options.tls);
      s->Run();
    } else {
      auto s =
          std::make_shared<Session<websocket::stream<beast::tcp_stream>>>(*this, std::move(socket));
      s->Run();
    }
    accept();
  });
}

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts, since run() returns at once when it has no work. The socket
  // already listens, so clients can connect as soon as the constructor returns.
  impl_->accept();
  impl_->thread = std::jthread([this] { impl_->ioc.run(); });
}

WsTestServer::~WsTestServer() {
  // Once the loop is stopped and its thread joined, no handler can run, so the lists are cleared
  // without the lock.
  impl_->ioc.stop();
  impl_->thread.join();
  // Sessions go before the loop that their sockets belong to.
  impl_->sessions.clear();
  impl_->held.clear();
}

// The socket was bound to port 0, so the port the system picked is read back.
std::uint16_t WsTestServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string WsTestServer::Url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(Port()) + std::string(path);
}

// Replaces what is left of an earlier call rather than adding to it; a count of 0 ends refusing.
void WsTestServer::RefuseNext(int count, unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuseCount = count;
  impl_->refuseStatus = status;
  impl_->refuseBody = std::move(body);
}

// Posted because the loop reads the option without a lock. Turning it off does not stop a session
// that is already reading.
void WsTestServer::SetReadMessages(bool read) {
  net::post(impl_->ioc, [impl = impl_.get(), read] { impl->options.readMessages = read; });
}

// Indexes follow the order of completed upgrades, from 0, and ended sessions keep theirs: index 1
// waits for the second session. Null on timeout.
std::shared_ptr<ServerSession> WsTestServer::WaitSession(std::size_t index, Millis timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->sessions.size() > index; })) {
    return nullptr;
  }
  return impl_->sessions[index];
}

std::size_t WsTestServer::SessionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

int WsTestServer::Handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

bool WsTestServer::WaitHandshakes(int count, Millis timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->handshakes >= count; });
}

// Counts TCP connections, including those whose handshake fails or is held, so it can exceed the
// handshake count.
bool WsTestServer::WaitConnections(int count, Millis timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections >= count; });
}

int WsTestServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::shared_ptr<ssl::context> ServerTlsContext(const PemPair& identity,
                                               const std::string& clientCaPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(net::buffer(identity.certificate));
  ctx->use_private_key(net::buffer(identity.key), ssl::context::pem);
  if (!clientCaPem.empty()) {
    ctx->add_certificate_authority(net::buffer(clientCaPem));
    // Both flags are needed: the first asks for a certificate, the second rejects a client that
    // has none.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

}  // namespace testsupport
