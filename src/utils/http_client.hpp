#pragma once
// A small HTTP(S) client for POST requests, on Boost.Beast over Asio and OpenSSL. HTTPS checks the
// server's certificate chain against the system trust store (plus an optional CA file) and the
// certificate's names against the URL's host, and sends the host name as SNI. Every request has
// one time-out covering name resolution, connect, TLS handshake, write and read.
// Thread-safety: an HttpClient may be used from any number of threads at once, except the thread
// of its network loop: each Post runs on the loop and the calling thread waits for it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrency/loop.hpp"
#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace utils {

struct HttpResponse {
  unsigned Status = 0;
  std::string Body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpUrl {
  bool Tls = false;
  std::string Host;    // without brackets for IPv6
  std::string Port;    // default 80 or 443
  std::string Target;  // path and query, at least "/"
};

// Parses http:// and https:// URLs.
common::Result<HttpUrl> ParseHttpUrl(std::string_view url);

struct HttpClientOptions {
  std::string CaFile;                             // PEM file of further trusted CAs; empty: none
  std::size_t MaxResponseBody = 8 * 1024 * 1024;  // larger answers fail
};

class HttpClient {
 public:
  // A client trusting the system store (and options.CaFile) whose requests run on `loop`, which
  // outlives it.
  static common::Result<HttpClient> Make(common::concurrency::Loop& loop,
                                         HttpClientOptions options = {});

  // POSTs `body` with `headers` (Host, Content-Length and User-Agent are set unless given).
  // Any HTTP status is a response; failures are transport, TLS, time-out and protocol errors.
  common::Result<HttpResponse> Post(std::string_view url, const HttpHeaders& headers,
                                    std::string_view body, std::chrono::milliseconds timeout) const;

 private:
  // Shares the process's one TLS configuration.
  friend common::Result<HttpResponse> HttpPost(common::concurrency::Loop& loop,
                                               std::string_view url, const HttpHeaders& headers,
                                               std::string_view body,
                                               std::chrono::milliseconds timeout);
  HttpClient(common::concurrency::Loop& loop, std::shared_ptr<boost::asio::ssl::context> tls,
             HttpClientOptions options)
      : loop_(&loop), tls_(std::move(tls)), options_(std::move(options)) {}
  common::concurrency::Loop* loop_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HttpClientOptions options_;
};

// HttpClient::Post on `loop` with a client that trusts the system store (one TLS configuration
// for the process, made on first use).
common::Result<HttpResponse> HttpPost(common::concurrency::Loop& loop, std::string_view url,
                                      const HttpHeaders& headers, std::string_view body,
                                      std::chrono::milliseconds timeout);

// Sends one POST: the response, whatever its status, or a transport error.
using Poster = std::function<common::Result<HttpResponse>(
    const std::string& url, const HttpHeaders& headers, const std::string& body,
    std::chrono::milliseconds timeout)>;
// The Poster of HttpPost on `loop`, which outlives it.
Poster HttpPoster(common::concurrency::Loop& loop);

}  // namespace utils
