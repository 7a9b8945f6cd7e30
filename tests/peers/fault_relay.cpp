/*
 * Relays TCP connections through a single loop thread, which owns the sockets, the list of links
 * and the fault flags. Each direction of a link goes round read, forward, write and read again,
 * with one buffer in use at a time, so a slow receiver holds back the sender. The public methods
 * that change something post it to the loop and wait until it is done, while the counters are
 * atomics that can be read from any thread. Stop closes everything by the same route before it
 * ends the loop.
 */
#include "peers/fault_relay.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>
#include <utility>

namespace peers {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One direction of a relayed connection: what it read and has not written yet.
struct Pump {
  tcp::socket* from = nullptr;
  tcp::socket* to = nullptr;
  std::array<char, 16 * 1024> buffer{};
  std::size_t held = 0;    // bytes read, to be written
  error_code readError{};  // the read ended the stream; passed on when forwarding resumes
  bool parked = false;     // waiting for Resume
  std::atomic<std::uint64_t>* counter = nullptr;
};

}  // namespace

// Everything below runs on the relay's loop thread, except the atomics and Stop.
struct FaultRelay::Impl {
  // One accepted connection and its connection to the peer.
  struct Link : std::enable_shared_from_this<Link> {
    explicit Link(Impl& relay, tcp::socket accepted)
        : relay(relay), client(std::move(accepted)), peer(client.get_executor()) {
      // The pumps point into the link itself, so a link must stay where it was created; it is held
      // by shared_ptr and not moved.
      up.from = &client;
      up.to = &peer;
      up.counter = &relay.bytesUp;
      down.from = &peer;
      down.to = &client;
      down.counter = &relay.bytesDown;
    }

    void start(const tcp::endpoint& target) {
      // The handlers hold a reference to the link, which keeps it and its pumps alive after it has
      // left the list. A failed connect closes the accepted side as well.
      peer.async_connect(target, [self = shared_from_this()](error_code ec) {
        if (ec) return self->close();
        self->read(self->up);
        self->read(self->down);
      });
    }

    void read(Pump& p) {
      if (closed) return;
      p.from->async_read_some(asio::buffer(p.buffer),
                              [self = shared_from_this(), &p](error_code ec, std::size_t n) {
                                if (self->closed) return;
                                p.held = n;
                                // The error is stored rather than acted on, so that during a stall
                                // not even the end of a stream gets through.
                                p.readError = ec;
                                self->forward(p);
                              });
    }

    void forward(Pump& p) {
      if (closed) return;
      // A parked pump has no read outstanding, so it holds at most one buffer of 16 KiB; further
      // bytes wait in the system's socket buffers.
      if (relay.stalled) {
        p.parked = true;
        return;
      }
      p.parked = false;
      // The end of either direction closes the whole link; a half-close is not relayed as such.
      if (p.readError) return close();
      *p.counter += p.held;
      // async_write completes only when all held bytes are written or an error occurs, so the next
      // read may overwrite the buffer.
      asio::async_write(*p.to, asio::buffer(p.buffer.data(), p.held),
                        [self = shared_from_this(), &p](error_code ec, std::size_t) {
                          if (self->closed) return;
                          if (ec) return self->close();
                          self->read(p);
                        });
    }

    void resume() {
      // Only parked pumps are restarted, as the others have a read or write under way. If the
      // first forward closes the link, the second returns at once.
      if (up.parked) forward(up);
      if (down.parked) forward(down);
    }

    void close() {
      if (closed) return;
      // The relay's list may hold the last reference.
      const auto keep = shared_from_this();
      closed = true;
      error_code ignored;
      // Closing the sockets cancels their operations, whose handlers then see `closed` and return.
      client.close(ignored);
      peer.close(ignored);
      relay.links.remove(shared_from_this());
      relay.open = static_cast<int>(relay.links.size());
    }

    Impl& relay;
    tcp::socket client;
    tcp::socket peer;
    Pump up;
    Pump down;
    bool closed = false;
  };

  Impl(int targetPort, int port, const std::string& targetHost)
      : acceptor(io),
        target(asio::ip::make_address(targetHost), static_cast<unsigned short>(targetPort)) {
    const tcp::endpoint local(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    // With port 0 the system picks the port, so the real one is read back here.
    localPort = acceptor.local_endpoint().port();
  }

  void accept() {
    acceptor.async_accept([self = this](error_code ec, tcp::socket socket) {
      // A closed acceptor ends the accept loop; after any other error it goes on accepting.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!ec) {
        ++self->accepted;
        if (self->refusing) {
          error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
        } else {
          auto link = std::make_shared<Link>(*self, std::move(socket));
          self->links.push_back(link);
          self->open = static_cast<int>(self->links.size());
          link->start(self->target);
        }
      }
      self->accept();
    });
  }

  void cutAll() {
    // close() removes each link from the list.
    while (!links.empty()) links.front()->close();
  }

  // Runs `f` on the loop and waits for it; nothing once the loop has ended.
  template <class F>
  void call(F&& f) {
    // The lambda refers to locals of this call, which the wait keeps alive. It must not be used on
    // the loop thread, which would then wait for itself.
    if (stopped) return;
    std::promise<void> done;
    auto ready = done.get_future();
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    ready.wait();
  }

  asio::io_context io;
  // Keeps run() going even when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor;
  tcp::endpoint target;
  int localPort = 0;
  std::list<std::shared_ptr<Link>> links;
  bool stalled = false;
  bool refusing = false;
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> bytesDown{0};
  std::atomic<bool> stopped{false};
  std::thread thread;
};

FaultRelay::FaultRelay(int targetPort, int port, std::string targetHost)
    : impl_(std::make_shared<Impl>(targetPort, port, targetHost)) {
  // Started before the thread exists, so the loop already has its first accept when it begins to
  // run.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  ::pthread_setname_np(impl_->thread.native_handle(), "fault-relay");
}

FaultRelay::~FaultRelay() {
  Stop();
}

int FaultRelay::Port() const {
  return impl_->localPort;
}

void FaultRelay::Cut() {
  impl_->call([this] { impl_->cutAll(); });
}

void FaultRelay::Refuse(bool on) {
  impl_->call([this, on] { impl_->refusing = on; });
}

void FaultRelay::Stall() {
  impl_->call([this] { impl_->stalled = true; });
}

void FaultRelay::Resume() {
  impl_->call([this] {
    impl_->stalled = false;
    impl_->refusing = false;
    // resume() may close a link, which removes it from the list.
    auto links = impl_->links;
    for (auto& link : links) link->resume();
  });
}

int FaultRelay::Accepted() const {
  return impl_->accepted;
}
int FaultRelay::Open() const {
  return impl_->open;
}
std::uint64_t FaultRelay::BytesUp() const {
  return impl_->bytesUp;
}
std::uint64_t FaultRelay::BytesDown() const {
  return impl_->bytesDown;
}

void FaultRelay::Stop() {
  if (impl_->stopped) return;
  impl_->call([this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->cutAll();
    impl_->work.reset();
  });
  // Set only after the closing work above, because call() does nothing once this is true.
  impl_->stopped = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace peers
