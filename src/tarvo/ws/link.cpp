/*
 * Dials a WebSocket connection with Beast and wraps the open stream in a Link whose operations run
 * on one strand. Dial::Begin picks a plain or TLS stream, creates the link on a fresh strand and
 * starts a DialOp, whose handlers each launch the next step until finish records the outcome.
 * Wait, Cancel and finish compete for that single outcome under a mutex: the first one recorded
 * stands, and a connection completed after it is closed. After success the same link serves the
 * caller, and stream failures reach its completion handlers as errors, with typed details where
 * the cause is known.
 */
#include "tarvo/ws/link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

#include "common/concurrency/mutex.hpp"
#include "netbase/tls_client.hpp"
#include "tarvo/ws/errors.hpp"

namespace tarvo::ws::detail {
namespace {

namespace cc = common::concurrency;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Builds the read failure for a server's close frame. Code 1001 with reason "bye" gives
// "connection closed by the server with code 1001 (bye)"; without a reason the parentheses are
// left out.
common::Error closeError(const websocket::close_reason& reason) {
  // A close frame without a status code reads as 1005 (no status received).
  CloseError detail{reason.code == websocket::close_code::none ? 1005 : int(reason.code),
                    std::string(reason.reason.data(), reason.reason.size())};
  std::string text = fmt::format("connection closed by the server with code {}", detail.Code);
  if (!detail.Reason.empty()) text += fmt::format(" ({})", detail.Reason);
  return common::Error::WithDetail(std::move(text), std::move(detail));
}

// Each operation is posted to the stream's strand, so buffer_, onPong_ and shut_ need no mutex.
// The completion handlers hold a shared pointer to the link, which keeps the stream alive until
// they have run.
template <class Stream>
class BeastLink final : public Link, public std::enable_shared_from_this<BeastLink<Stream>> {
 public:
  // The TLS context, when there is one, outlives the stream that refers to it.
  template <class... StreamArgs>
  explicit BeastLink(std::shared_ptr<ssl::context> tls, StreamArgs&&... args)
      : tls_(std::move(tls)), ws_(std::forward<StreamArgs>(args)...) {
    // Captures a plain `this`: shared_from_this does not work yet in a constructor, and a shared
    // pointer stored in the link's own stream would keep the link alive forever.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Runs inside a read, on the loop; `this` is alive while the read is.
      if (kind == websocket::frame_type::pong && onPong_) onPong_();
    });
  }

  Stream& Stream_() { return ws_; }
  // onConnect calls this before finish publishes the link, which is why RemoteAddr can be read
  // without a lock afterwards.
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }

  // The handler is swapped on the strand, so never while the control callback is running it. An
  // empty function turns the notification off.
  void OnPong(std::function<void()> handler) override {
    post([handler = std::move(handler)](BeastLink& self) mutable {
      self.onPong_ = std::move(handler);
    });
  }

  void Read(ReadDone done) override {
    post([done = std::move(done)](BeastLink& self) mutable {
      if (self.shut_) return done(common::Error("connection closed"));
      // async_read appends to the buffer; without the clear, a message would begin with the bytes
      // of the one before it.
      self.buffer_.clear();
      self.ws_.async_read(self.buffer_, [self = self.shared_from_this(), done = std::move(done)](
                                            beast::error_code ec, std::size_t) {
        // Beast reports a received close frame as error::closed and keeps its code and text in
        // reason(). Other failures, such as a reset or an oversized message, have no close frame
        // to report.
        if (ec == websocket::error::closed) return done(closeError(self->ws_.reason()));
        if (ec) return done(common::Errorf("read: {}", ec.message()));
        // The message is copied out first, so `done` may start the next read, which clears the
        // buffer.
        done(beast::buffers_to_string(self->buffer_.data()));
      });
    });
  }

  void WriteText(std::shared_ptr<const std::string> data, Done done) override {
    post([data = std::move(data), done = std::move(done)](BeastLink& self) mutable {
      if (self.shut_) return done(common::Error("write: connection closed"));
      self.ws_.text(true);
      // net::buffer only refers to the bytes; the handler's copy of `data` keeps them in place
      // until the write has ended.
      self.ws_.async_write(net::buffer(*data),
                           [data, done = std::move(done), self = self.shared_from_this()](
                               beast::error_code ec, std::size_t) {
                             if (ec) return done(common::Errorf("write: {}", ec.message()));
                             done(common::Ok());
                           });
    });
  }

  // Success means the ping was written, not that it was answered. The pong arrives through the
  // control callback and needs a read in progress.
  void Ping(Done done) override {
    post([done = std::move(done)](BeastLink& self) mutable {
      if (self.shut_) return done(common::Error("ping: connection closed"));
      self.ws_.async_ping(
          {}, [done = std::move(done), self = self.shared_from_this()](beast::error_code ec) {
            if (ec) return done(common::Errorf("ping: {}", ec.message()));
            done(common::Ok());
          });
    });
  }

  void Close(std::uint16_t code, std::string text, Done done) override {
    post([code, text = std::move(text), done = std::move(done)](BeastLink& self) mutable {
      if (self.shut_) return done(common::Error("close: connection closed"));
      websocket::close_reason reason(code);
      // The text may have at most 123 bytes, since a control frame carries 125 and the code takes
      // 2; Beast's fixed-size string throws on a longer one.
      reason.reason = text;
      self.ws_.async_close(
          reason, [done = std::move(done), self = self.shared_from_this()](beast::error_code ec) {
            if (ec) return done(common::Errorf("close: {}", ec.message()));
            done(common::Ok());
          });
    });
  }

  void Shutdown() override {
    post([](BeastLink& self) { self.ShutdownNow(); });
  }

  // On the loop only.
  void ShutdownNow() {
    // Set before the socket closes, so operations posted earlier but not yet started fail at once
    // instead of using a closed stream. Calling this again is harmless, which the dial relies on
    // when both finish and stop get here.
    shut_ = true;
    beast::error_code ignored;
    // No close frame is sent. The error is ignored because the socket may not be connected yet;
    // the close that follows makes pending operations complete with an error.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  template <class F>
  void post(F&& f) {
    // net::post never runs `f` inside the calling function, so a `done` handler is not called
    // before the operation's method has returned control to the strand, even when the link is
    // already shut.
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  // Null for a plain stream. Must stay declared before ws_: members are destroyed in reverse
  // order, so the stream goes first.
  std::shared_ptr<ssl::context> tls_;
  Stream ws_;
  beast::flat_buffer buffer_;
  std::function<void()> onPong_;
  bool shut_ = false;
};

// Resolve, connect, TLS handshake for secure URLs, WebSocket upgrade. Every step runs on the
// connection's strand; Cancel and the time-out end it from outside through `cancelled_`.
template <class Stream>
class DialOp final : public Dial, public std::enable_shared_from_this<DialOp<Stream>> {
 public:
  using Outcome = common::Result<std::shared_ptr<Link>>;

  // link_ must stay declared before resolver_, which takes its executor from it and so shares the
  // strand.
  DialOp(cc::Loop& loop, std::shared_ptr<BeastLink<Stream>> link, URL url, Dialer dialer,
         Header header)
      : link_(std::move(link)),
        resolver_(link_->Stream_().get_executor()),
        url_(std::move(url)),
        dialer_(std::move(dialer)),
        header_(std::move(header)),
        loop_(loop) {}

  // Kept apart from the constructor because shared_from_this needs an owning shared pointer to
  // exist.
  void Run() {
    net::post(resolver_.get_executor(), [self = this->shared_from_this()] { self->resolve(); });
  }

  Outcome Wait(std::chrono::nanoseconds timeout) override {
    auto waited = cc::AwaitOnLoop<std::shared_ptr<Link>>(
        loop_,
        [&](cc::Completion<std::shared_ptr<Link>> done) {
          cc::MutexLock lock(mutex_);
          // The dial may have ended before anyone waited; its stored outcome is then delivered
          // directly. Otherwise finish or Cancel completes the waiter.
          if (result_) return done(*result_);
          waiter_ = std::move(done);
        },
        timeout);
    if (waited) return waited;
    const common::Error& failure = waited.error();
    // A LoopCallError means that the waiting itself failed, for instance by time-out. Any other
    // error is the dial's own outcome and is returned unchanged.
    const auto* call = failure.Detail<cc::LoopCallError>();
    if (call == nullptr) return waited;
    {
      cc::MutexLock lock(mutex_);
      // An outcome that came at the last moment still counts.
      if (result_) return *result_;
      const bool timedOut = call->reason == cc::LoopCallError::Reason::kTimedOut;
      // Recording the outcome before stop makes a later finish find the dial ended, so a
      // connection that succeeds just after the limit is closed rather than leaked.
      result_ = timedOut
                    ? common::Error::WithDetail(
                          fmt::format("dial {}: opening handshake timed out", url_.HostHeader()),
                          TimeoutError{})
                    : waited.error();
    }
    stop();
    cc::MutexLock lock(mutex_);
    return *result_;
  }

  void Cancel(common::Error why) override {
    std::optional<cc::Completion<std::shared_ptr<Link>>> waiter;
    {
      cc::MutexLock lock(mutex_);
      // A dial that has ended is left alone: its connection belongs to the caller now.
      if (result_) return;
      result_ = why;
      // Taken out under the lock but called after it is released, so that the completion never
      // runs while mutex_ is held.
      waiter = std::exchange(waiter_, std::nullopt);
    }
    if (waiter) (*waiter)(why);
    stop();
  }

 private:
  void stop() {
    // cancelled_ and the link belong to the strand, hence the post. Aborted steps still get their
    // handlers called, and so may a step that had already succeeded; both see cancelled_ and go no
    // further.
    net::post(resolver_.get_executor(), [self = this->shared_from_this()] {
      self->cancelled_ = true;
      self->resolver_.cancel();
      self->link_->ShutdownNow();
    });
  }

  // Records the outcome unless the dial has already ended (cancelled or timed out), in which case
  // a connection made meanwhile is closed again.
  void finish(Outcome outcome) {
    bool taken = false;
    std::optional<cc::Completion<std::shared_ptr<Link>>> waiter;
    {
      cc::MutexLock lock(mutex_);
      if (!result_) {
        result_ = outcome;
        waiter = std::exchange(waiter_, std::nullopt);
        taken = true;
      }
    }
    // Without a waiter the outcome stays in result_ for a later Wait.
    if (waiter) (*waiter)(outcome);
    // The link stays open in one case only: a success that was recorded here. A failed dial and a
    // success that came too late both close it. Must run on the strand, as ShutdownNow requires.
    if (!taken || !outcome) link_->ShutdownNow();
  }

  void fail(std::string text) { finish(common::Error(std::move(text))); }

  void resolve() {
    // Cancel may have come before this first step got its turn.
    if (cancelled_) return;
    resolver_.async_resolve(
        url_.Host, url_.Port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
          self->onResolve(ec, std::move(found));
        });
  }

  void onResolve(beast::error_code ec, tcp::resolver::results_type found) {
    if (cancelled_) return;
    if (ec) return fail(fmt::format("dial {}: resolve: {}", url_.HostHeader(), ec.message()));
    // Tries the resolved addresses in order until one accepts.
    beast::get_lowest_layer(link_->Stream_())
        .async_connect(found,
                       [self = this->shared_from_this()](beast::error_code ec, tcp::endpoint peer) {
                         self->onConnect(ec, peer);
                       });
  }

  void onConnect(beast::error_code ec, const tcp::endpoint& peer) {
    if (cancelled_) return;
    if (ec) return fail(fmt::format("dial {}: connect: {}", url_.HostHeader(), ec.message()));
    auto address = peer.address();
    link_->SetRemoteAddr(address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                                         : fmt::format("{}:{}", address.to_string(), peer.port()));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Must precede the handshake, whose first message already carries the server name.
      if (auto r = prepareTls(); !r) return finish(r.error());
      link_->Stream_().next_layer().async_handshake(
          ssl::stream_base::client,
          [self = this->shared_from_this()](beast::error_code ec) { self->onTlsHandshake(ec); });
    } else {
      upgrade();
    }
  }

  // Server name indication and verification of the server's certificate against the URL's host.
  common::Result<void> prepareTls() {
    // Compiles for TlsStream only. The plain dial never instantiates this function, because its
    // sole call sits in the discarded branch of onConnect.
    if (!netbase::CheckServerName(link_->Stream_().next_layer().native_handle(), url_.Host,
                                  netbase::PartialWildcards::kRefused)) {
      return common::Errorf("dial {}: cannot verify the host name", url_.HostHeader());
    }
    return common::Ok();
  }

  void onTlsHandshake(beast::error_code ec) {
    if (cancelled_) return;
    if (ec) {
      std::string text = fmt::format("dial {}: tls handshake: {}", url_.HostHeader(), ec.message());
      TlsHandshakeError detail;
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        // The handshake's error code says only that verification failed; OpenSSL's verify result
        // tells why, such as an expired certificate or a host name mismatch.
        long verify = SSL_get_verify_result(link_->Stream_().next_layer().native_handle());
        if (verify != X509_V_OK) {
          detail = {verify, X509_verify_cert_error_string(verify)};
          text += fmt::format(": {}", detail.VerifyText);
        }
      }
      return finish(common::Error::WithDetail(std::move(text), std::move(detail)));
    }
    upgrade();
  }

  void upgrade() {
    auto& ws = link_->Stream_();
    // The transport keeps its own deadlines; the stream's would count any frame as a sign of life.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.read_message_max(dialer_.MaxMessageSize);
    // Beast rejects a write buffer below 8 bytes, so a setting of 0 becomes 8 while 1024 stays as
    // it is.
    ws.write_buffer_bytes(std::max<std::size_t>(dialer_.WriteBufferSize, 8));
    std::string protocols;
    for (const auto& p : dialer_.Subprotocols) {
      if (!protocols.empty()) protocols += ", ";
      protocols += p;
    }
    ws.set_option(websocket::stream_base::decorator(
        [header = header_, protocols](websocket::request_type& req) {
          // set replaces a field of the same name, so of two equal names the later wins. The
          // sub-protocols come last and override such a field in the header: "a" and "b" are sent
          // as "a, b".
          for (const auto& [name, value] : header) req.set(name, value);
          if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
        }));
    // response_ is a member because the handshake fills it asynchronously and onUpgrade reads it
    // afterwards.
    ws.async_handshake(
        response_, url_.HostHeader(), url_.Target,
        [self = this->shared_from_this()](beast::error_code ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(beast::error_code ec) {
    if (cancelled_) return;
    if (ec == websocket::error::upgrade_declined) {
      HttpConnectionError refused;
      refused.Message =
          fmt::format("dial {}: websocket handshake: {}", url_.HostHeader(), ec.message());
      refused.HttpCode = static_cast<int>(response_.result_int());
      auto reason = response_.reason();
      // A server may leave the reason phrase out; the standard one for the code is used then, so a
      // bare 401 still reads "401 Unauthorized".
      if (reason.empty()) reason = http::obsolete_reason(response_.result());
      refused.HttpStatus = fmt::format("{} {}", refused.HttpCode, std::string_view(reason));
      refused.Details = response_.body();
      return finish(refused.ToError());
    }
    if (ec) {
      return fail(fmt::format("dial {}: websocket handshake: {}", url_.HostHeader(), ec.message()));
    }
    finish(std::static_pointer_cast<Link>(link_));
  }

  // Shared with the caller after success. result_ refers to it too, so whoever keeps the Dial also
  // keeps the link object.
  std::shared_ptr<BeastLink<Stream>> link_;
  tcp::resolver resolver_;
  URL url_;
  Dialer dialer_;
  Header header_;
  websocket::response_type response_;
  bool cancelled_ = false;  // on the strand only

  cc::Loop& loop_;
  // Guards the hand-over of the outcome between the strand and the callers' threads. Wait reads
  // url_ without it, which works because url_ never changes after construction.
  cc::Mutex mutex_;
  // The outcome once the dial has ended, and the caller waiting for it.
  std::optional<Outcome> result_ GW_GUARDED_BY(mutex_);
  // A single slot: a second concurrent Wait would replace the first one's completion, so only one
  // caller may wait at a time.
  std::optional<cc::Completion<std::shared_ptr<Link>>> waiter_ GW_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<Dial> Dial::Begin(cc::Loop& loop, const URL& url, const Dialer& dialer,
                                  const Header& header) {
  if (!url.Secure) {
    // The strand runs this connection's handlers one after another, even if several threads run
    // the loop.
    auto link = std::make_shared<BeastLink<PlainStream>>(nullptr, net::make_strand(loop.Context()));
    auto op = std::make_shared<DialOp<PlainStream>>(loop, std::move(link), url, dialer, header);
    op->Run();
    return op;
  }
  std::shared_ptr<ssl::context> context;
  if (dialer.TLSClientConfig) {
    context = dialer.TLSClientConfig->SharedContext();
  } else {
    auto system = TlsConfig::System();
    if (!system) {
      // Dial fails through Wait with the reason.
      struct Failed final : Dial {
        common::Error why;
        explicit Failed(common::Error e) : why(std::move(e)) {}
        common::Result<std::shared_ptr<Link>> Wait(std::chrono::nanoseconds) override {
          return why;
        }
        void Cancel(common::Error) override {}
      };
      // Begin thus returns a Dial on every path, and callers learn of any failure in one place,
      // Wait.
      return std::make_shared<Failed>(system.error());
    }
    context = system.value().SharedContext();
  }
  // Stays valid after the move below, since the link then owns the context.
  auto& contextRef = *context;
  auto link = std::make_shared<BeastLink<TlsStream>>(std::move(context),
                                                     net::make_strand(loop.Context()), contextRef);
  auto op = std::make_shared<DialOp<TlsStream>>(loop, std::move(link), url, dialer, header);
  op->Run();
  return op;
}

}  // namespace tarvo::ws::detail
