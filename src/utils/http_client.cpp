#include "utils/http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <optional>

namespace utils {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

common::Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  HttpUrl u;
  std::string_view rest;
  if (url.rfind("https://", 0) == 0) {
    u.Tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    return common::Errorf("unsupported URL {:?}: the scheme must be http or https",
                          std::string(url));
  }
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return common::Error("unsupported URL: user information in the address");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error("invalid URL: unclosed IPv6 address");
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("invalid URL: text after IPv6 address");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.Host.empty()) return common::Error("invalid URL: no host");
  if (port.empty()) {
    u.Port = u.Tls ? "443" : "80";
  } else {
    for (char c : port) {
      if (c < '0' || c > '9') return common::Error("invalid URL: port is not a number");
    }
    u.Port = std::string(port);
  }
  u.Target = target.empty() ? std::string("/") : std::string(target);
  if (u.Target.front() == '?') u.Target.insert(0, "/");
  return u;
}

namespace {

bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string hostHeader(const HttpUrl& u) {
  std::string h = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (u.Port != (u.Tls ? "443" : "80")) h += ":" + u.Port;
  return h;
}

common::Error timedOut(std::string_view url, std::chrono::milliseconds timeout) {
  return common::Errorf("POST {}: timed out after {} ms", url, timeout.count());
}

// One request on the loop, from name resolution to the response or the deadline. It owns what it
// uses, so it may outlast the caller's wait; every step runs on the loop's thread.
template <bool Tls, class Stream>
class Exchange final : public std::enable_shared_from_this<Exchange<Tls, Stream>> {
 public:
  using Done = common::concurrency::Completion<HttpResponse>;

  // `tls` (null for plain HTTP) outlives the stream that refers to it.
  template <class... StreamArgs>
  Exchange(net::io_context& ioc, std::shared_ptr<ssl::context> tls, HttpUrl u,
           bhttp::request<bhttp::string_body> req, std::chrono::milliseconds timeout,
           std::size_t maxBody, std::string url, StreamArgs&&... streamArgs)
      : tls_(std::move(tls)),
        stream_(ioc, std::forward<StreamArgs>(streamArgs)...),
        resolver_(ioc),
        deadline_(ioc),
        u_(std::move(u)),
        req_(std::move(req)),
        timeout_(timeout),
        url_(std::move(url)) {
    parser_.body_limit(maxBody);
  }

  Stream& stream() { return stream_; }

  void Start(Done done) {
    done_.emplace(std::move(done));
    auto self = this->shared_from_this();
    deadline_.expires_after(timeout_);
    deadline_.async_wait([self](beast::error_code ec) {
      if (ec || self->finished_) return;
      // A pending operation fails once the socket is closed; the flag stops the next one.
      self->timedOut_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      self->socket().close(ignored);
    });
    resolver_.async_resolve(u_.Host, u_.Port,
                            [self](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec || self->timedOut_) return self->finish("resolve", ec);
                              self->connect(results);
                            });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  void connect(const tcp::resolver::results_type& results) {
    auto self = this->shared_from_this();
    net::async_connect(socket(), results, [self](beast::error_code ec, const tcp::endpoint&) {
      if (ec || self->timedOut_) return self->finish("connect", ec);
      if constexpr (Tls) {
        self->stream_.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
          if (ec || self->timedOut_) return self->finish("TLS handshake", ec);
          self->write();
        });
      } else {
        self->write();
      }
    });
  }

  void write() {
    auto self = this->shared_from_this();
    bhttp::async_write(stream_, req_, [self](beast::error_code ec, std::size_t) {
      if (ec || self->timedOut_) return self->finish("write", ec);
      bhttp::async_read(self->stream_, self->buffer_, self->parser_,
                        [self](beast::error_code ec, std::size_t) {
                          if (ec || self->timedOut_) return self->finish("read", ec);
                          self->finish("", {});
                        });
    });
  }

  void finish(std::string_view stage, beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    beast::error_code ignored;
    socket().close(ignored);
    if (timedOut_) return (*done_)(timedOut(url_, timeout_));
    if (ec) return (*done_)(common::Errorf("POST {}: {}: {}", url_, stage, ec.message()));
    HttpResponse r;
    r.Status = parser_.get().result_int();
    r.Body = std::move(parser_.get().body());
    (*done_)(std::move(r));
  }

  std::shared_ptr<ssl::context> tls_;
  Stream stream_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  HttpUrl u_;
  bhttp::request<bhttp::string_body> req_;
  std::chrono::milliseconds timeout_;
  std::string url_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
  std::optional<Done> done_;
  bool timedOut_ = false;
  bool finished_ = false;
};

}  // namespace

namespace {

common::Result<std::shared_ptr<ssl::context>> makeTlsContext(const HttpClientOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return common::Errorf("loading the system trust store: {}", ec.message());
  if (!options.CaFile.empty()) {
    ctx->load_verify_file(options.CaFile, ec);
    if (ec) return common::Errorf("loading CA file {}: {}", options.CaFile, ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// The TLS configuration of HttpPost, made once.
const common::Result<std::shared_ptr<ssl::context>>& systemTlsContext() {
  static const common::Result<std::shared_ptr<ssl::context>> ctx = makeTlsContext({});
  return ctx;
}

}  // namespace

common::Result<HttpClient> HttpClient::Make(common::concurrency::Loop& loop,
                                            HttpClientOptions options) {
  GW_TRY(ctx, makeTlsContext(options));
  return HttpClient(loop, std::move(ctx), std::move(options));
}

common::Result<HttpResponse> HttpClient::Post(std::string_view url, const HttpHeaders& headers,
                                              std::string_view body,
                                              std::chrono::milliseconds timeout) const {
  GW_TRY(u, ParseHttpUrl(url));
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, u.Target, 11};
  req.set(bhttp::field::host, hostHeader(u));
  req.set(bhttp::field::user_agent, "velto-substrate-delivery/1.0.0");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::string(body);
  req.prepare_payload();

  const std::string text(url);
  auto run = [&](auto exchange) {
    auto done = common::concurrency::AwaitOnLoop<HttpResponse>(
        *loop_, [&](common::concurrency::Completion<HttpResponse> d) { exchange->Start(d); },
        timeout);
    // The request's own deadline and the wait's are the same; whichever notices first speaks.
    if (!done) {
      const common::Error& err = done.error();
      const auto* call = err.Detail<common::concurrency::LoopCallError>();
      if (call != nullptr &&
          call->reason == common::concurrency::LoopCallError::Reason::kTimedOut) {
        return common::Result<HttpResponse>(timedOut(url, timeout));
      }
    }
    return done;
  };
  net::io_context& ioc = loop_->Context();
  if (!u.Tls) {
    return run(std::make_shared<Exchange<false, beast::tcp_stream>>(
        ioc, nullptr, u, std::move(req), timeout, options_.MaxResponseBody, text));
  }
  auto exchange = std::make_shared<Exchange<true, beast::ssl_stream<beast::tcp_stream>>>(
      ioc, tls_, u, std::move(req), timeout, options_.MaxResponseBody, text, *tls_);
  auto& stream = exchange->stream();
  // SNI carries host names only, never address literals.
  if (!isIpAddress(u.Host) && !SSL_set_tlsext_host_name(stream.native_handle(), u.Host.c_str())) {
    return common::Errorf("POST {}: cannot set the TLS server name", url);
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(u.Host));
  return run(std::move(exchange));
}

common::Result<HttpResponse> HttpPost(common::concurrency::Loop& loop, std::string_view url,
                                      const HttpHeaders& headers, std::string_view body,
                                      std::chrono::milliseconds timeout) {
  const auto& ctx = systemTlsContext();
  if (!ctx) return ctx.error();
  return HttpClient(loop, ctx.value(), {}).Post(url, headers, body, timeout);
}

Poster HttpPoster(common::concurrency::Loop& loop) {
  return [&loop](const std::string& url, const HttpHeaders& headers, const std::string& body,
                 std::chrono::milliseconds timeout) {
    return HttpPost(loop, url, headers, body, timeout);
  };
}

}  // namespace utils
