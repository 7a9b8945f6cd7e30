#include "utils/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <optional>

#include "netbase/tls_client.hpp"
#include "netbase/url.hpp"

namespace utils {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr netbase::UrlRefusals kRefusals{
    "unsupported URL: user information in the address", "invalid URL: unclosed IPv6 address",
    "invalid URL: text after IPv6 address", "invalid URL: no host"};

}  // namespace

common::Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  HttpUrl u;
  auto split = netbase::SplitScheme(url);
  if (split && split->scheme == "https") {
    u.Tls = true;
  } else if (!split || split->scheme != "http") {
    return common::Errorf("unsupported URL {:?}: the scheme must be http or https",
                          std::string(url));
  }
  GW_TRY(parts, netbase::SplitAuthority(split->rest, netbase::kWebSyntax, kRefusals));
  if (!netbase::AllDigits(parts.port)) return common::Error("invalid URL: port is not a number");
  u.Host = std::string(parts.host);
  u.Port = parts.port.empty() ? (u.Tls ? "443" : "80") : std::string(parts.port);
  u.Target = netbase::RequestTarget(std::string(parts.target));
  return u;
}

namespace {

std::string hostHeader(const HttpUrl& u) {
  return netbase::HostAndPort(
      u.Host, u.Port != (u.Tls ? "443" : "80") ? std::string_view(u.Port) : std::string_view());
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
  auto ctx = netbase::NewTlsClientContext(netbase::ServerBugWorkarounds::kOff);
  if (auto roots = netbase::AddSystemRoots(*ctx); !roots) {
    return common::Errorf("loading the system trust store: {}", roots.error().Text());
  }
  if (!options.CaFile.empty()) {
    // CA and CRL entries of a PEM file, refused when it holds neither.
    boost::system::error_code ec;
    ctx->load_verify_file(options.CaFile, ec);
    if (ec) return common::Errorf("loading CA file {}: {}", options.CaFile, ec.message());
  }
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
  if (!netbase::CheckServerName(exchange->stream().native_handle(), u.Host,
                                netbase::PartialWildcards::kAccepted)) {
    return common::Errorf("POST {}: cannot set the TLS server name", url);
  }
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
