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

// Runs one request on `stream` to completion or until the deadline passes.
template <bool Tls, class Stream>
common::Result<HttpResponse> exchange(net::io_context& ioc, Stream& stream, const HttpUrl& u,
                                      bhttp::request<bhttp::string_body>& req,
                                      std::chrono::milliseconds timeout, std::size_t maxBody,
                                      std::string_view url) {
  tcp::resolver resolver(ioc);
  net::steady_timer deadline(ioc);
  auto& socket = beast::get_lowest_layer(stream).socket();
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(maxBody);
  bool timedOut = false;
  bool done = false;
  beast::error_code failure;
  std::string_view stage;

  auto finish = [&](std::string_view st, beast::error_code ec) {
    if (done) return;
    done = true;
    failure = ec;
    stage = st;
    deadline.cancel();
    beast::error_code ignored;
    socket.close(ignored);
  };
  deadline.expires_after(timeout);
  deadline.async_wait([&](beast::error_code ec) {
    if (ec || done) return;
    // A pending operation fails once the socket is closed; the flag stops the next one.
    timedOut = true;
    resolver.cancel();
    beast::error_code ignored;
    socket.close(ignored);
  });

  resolver.async_resolve(
      u.Host, u.Port, [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec || timedOut) return finish("resolve", ec);
        net::async_connect(socket, results, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec || timedOut) return finish("connect", ec);
          auto send = [&](beast::error_code ec) {
            if (ec || timedOut) return finish("TLS handshake", ec);
            bhttp::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
              if (ec || timedOut) return finish("write", ec);
              bhttp::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                if (ec || timedOut) return finish("read", ec);
                finish("", {});
              });
            });
          };
          if constexpr (Tls) {
            stream.async_handshake(ssl::stream_base::client, send);
          } else {
            send({});
          }
        });
      });
  ioc.run();

  if (timedOut) return common::Errorf("POST {}: timed out after {} ms", url, timeout.count());
  if (failure) return common::Errorf("POST {}: {}: {}", url, stage, failure.message());
  HttpResponse r;
  r.Status = parser.get().result_int();
  r.Body = std::move(parser.get().body());
  return r;
}

}  // namespace

common::Result<HttpClient> HttpClient::Make(HttpClientOptions options) {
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
  return HttpClient(std::move(ctx), std::move(options));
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

  net::io_context ioc;
  if (!u.Tls) {
    beast::tcp_stream stream(ioc);
    return exchange<false>(ioc, stream, u, req, timeout, options_.MaxResponseBody, url);
  }
  beast::ssl_stream<beast::tcp_stream> stream(ioc, *tls_);
  // SNI carries host names only, never address literals.
  if (!isIpAddress(u.Host) && !SSL_set_tlsext_host_name(stream.native_handle(), u.Host.c_str())) {
    return common::Errorf("POST {}: cannot set the TLS server name", url);
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(u.Host));
  return exchange<true>(ioc, stream, u, req, timeout, options_.MaxResponseBody, url);
}

common::Result<HttpResponse> HttpPost(std::string_view url, const HttpHeaders& headers,
                                      std::string_view body, std::chrono::milliseconds timeout) {
  static const common::Result<HttpClient> client = HttpClient::Make();
  if (!client) return client.error();
  return client.value().Post(url, headers, body, timeout);
}

}  // namespace utils
