#pragma once
// A small HTTP(S) server on 127.0.0.1 for tests: records every request and answers with a fixed
// status and body, or never answers. Runs on its own thread; the destructor stops and joins it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Options {
    unsigned status = 200;
    std::string body = "ok";
    bool neverAnswer = false;
    std::string certFile, keyFile;  // both set: TLS
  };

  explicit TestHttpServer(Options options) : options_(std::move(options)) {
    namespace net = boost::asio;
    if (!options_.certFile.empty()) {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.certFile);
      tls_->use_private_key_file(options_.keyFile, net::ssl::context::pem);
    }
    acceptor_.open(net::ip::tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestHttpServer() {
    ioc_.stop();
    thread_.join();
  }

  unsigned short Port() const { return port_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  template <class Stream>
  struct Session : std::enable_shared_from_this<Session<Stream>> {
    template <class... A>
    explicit Session(TestHttpServer* s, A&&... args)
        : server(s), stream(std::forward<A>(args)...) {}
    void start() {
      if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
        read();
      } else {
        stream.async_handshake(boost::asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](boost::system::error_code ec) {
                                 if (!ec) self->read();
                               });
      }
    }
    void read() {
      namespace http = boost::beast::http;
      http::async_read(
          stream, buffer, req,
          [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            self->server->record(self->req);
            if (self->server->options_.neverAnswer) {
              std::lock_guard lock(self->server->mu_);
              self->server->held_.push_back(self);
              return;
            }
            self->res.result(self->server->options_.status);
            self->res.version(11);
            self->res.body() = self->server->options_.body;
            self->res.keep_alive(false);
            self->res.prepare_payload();
            http::async_write(self->stream, self->res,
                              [self](boost::system::error_code, std::size_t) {});
          });
    }
    TestHttpServer* server;
    Stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec,
                                  boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      if (tls_) {
        std::make_shared<Session<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>>(
            this, std::move(socket), *tls_)
            ->start();
      } else {
        std::make_shared<Session<boost::asio::ip::tcp::socket>>(this, std::move(socket))->start();
      }
      accept();
    });
  }
  void record(const boost::beast::http::request<boost::beast::http::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  Options options_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<void>> held_;
  std::thread thread_;
};

}  // namespace testsupport
