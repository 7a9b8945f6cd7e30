#pragma once
// A network loop (an io_context) run on a thread of its own.
// Thread-safety: Context() may be used from any thread; construct and destroy from one owner.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace tarvo::ws {

class NetworkLoop {
 public:
  // Starts the loop's thread; the loop runs until destruction, also when it has nothing to do.
  NetworkLoop();
  // Stops the loop, abandoning pending work, and joins its thread. Destroy the clients that use
  // the loop before it.
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  boost::asio::io_context& Context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::jthread thread_;
};

}  // namespace tarvo::ws
