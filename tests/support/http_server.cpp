/*
 * Serves HTTP or HTTPS on a loopback port from one background thread that runs the io_context.
 * Each accepted connection becomes a session that reads one request, records it, then either
 * answers with the configured status and body or stays open in silence. The test's thread reads
 * the recorded requests through the same mutex that the server thread appends under, and a
 * condition variable wakes it when one arrives. The options do not change after construction, so
 * sessions read them without the lock.
 */
#include "support/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace testsupport {

class TestHttpServer::Impl {
 public:
  using Options = TestHttpServer::Options;
  using Request = TestHttpServer::Request;

  explicit Impl(TestHttpServer::Options options) : options_(std::move(options)) {
    namespace net = boost::asio;
    if (!options_.certFile.empty()) {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.certFile);
      tls_->use_private_key_file(options_.keyFile, net::ssl::context::pem);
    }
    acceptor_.open(net::ip::tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, so the real number is read back from the acceptor
    // below.
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts: run() returns at once when the
    // io_context has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    // Ends run() even while accepts or reads are pending; the join must follow before the members
    // that the handlers use are destroyed.
    ioc_.stop();
    thread_.join();
  }

  unsigned short Port() const { return port_; }
  std::string Url(const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate counts all requests since the start, so ones that came before the call count
    // too; false means the timeout passed with fewer than n.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Pending handlers hold a shared_ptr to the session, which keeps its stream and buffers alive;
  // when the last one goes, the connection closes. It must therefore be created with make_shared
  // before start() is called.
  template <class Stream>
  struct Session : std::enable_shared_from_this<Session<Stream>> {
    template <class... A>
    explicit Session(Impl* s, A&&... args) : server(s), stream(std::forward<A>(args)...) {}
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
            // Recorded before the answer is sent, so a client that has its response can rely on
            // Requests() containing its request.
            self->server->record(self->req);
            if (self->server->options_.neverAnswer) {
              std::lock_guard lock(self->server->mu_);
              // Without this reference the session would end with the handler and the client would
              // see a closed connection instead of waiting.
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
    Impl* server;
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
      // Each accept takes one connection, so the next is queued here; an accept error ends the
      // loop.
      accept();
    });
  }
  void record(const boost::beast::http::request<boost::beast::http::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      // "Content-Type" is stored as "content-type"; of a repeated header the last value stays.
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

TestHttpServer::TestHttpServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
TestHttpServer::~TestHttpServer() = default;
unsigned short TestHttpServer::Port() const {
  return impl_->Port();
}
std::string TestHttpServer::Url(const std::string& host) const {
  return impl_->Url(host);
}
bool TestHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  return impl_->WaitForRequests(n, timeout);
}
std::vector<TestHttpServer::Request> TestHttpServer::Requests() {
  return impl_->Requests();
}

}  // namespace testsupport
