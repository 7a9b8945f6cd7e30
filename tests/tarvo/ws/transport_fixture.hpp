#pragma once
// Shared parts of the transport tests: an observer of the client's handlers, and a fixture with a
// network loop, shrunk timings and a logger that keeps the library's notes and reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrency/loop.hpp"
#include "support/tarvo_logger.hpp"
#include "support/ws_server.hpp"
#include "support/ws_timeouts.hpp"
#include "tarvo/ws/client.hpp"
#include "tarvo/ws/log.hpp"

namespace tarvo::ws {

using namespace std::chrono_literals;
using testsupport::RecordingTarvoLogger;
using testsupport::WsTestServer;
using testsupport::WsTestTimeouts;

// Records every handler call of a client.
class Observer {
 public:
  void Attach(WsClient& client) {
    client.SetMessageHandler([this](std::string_view data) -> common::Result<void> {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(data);
      changed_.notify_all();
      return common::Ok();
    });
    client.SetDisconnectedHandler([this](std::optional<common::Error> error) {
      std::lock_guard lock(mutex_);
      disconnections_.push_back(std::move(error));
      changed_.notify_all();
    });
    client.SetReconnectedHandler([this] {
      std::lock_guard lock(mutex_);
      ++reconnections_;
      changed_.notify_all();
    });
  }

  bool WaitMessages(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return wait(timeout, [&] { return messages_.size() >= n; });
  }
  bool WaitDisconnections(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return wait(timeout, [&] { return disconnections_.size() >= n; });
  }
  bool WaitReconnections(int n, std::chrono::milliseconds timeout = 5s) {
    return wait(timeout, [&] { return reconnections_ >= n; });
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::optional<common::Error>> Disconnections() const {
    std::lock_guard lock(mutex_);
    return disconnections_;
  }
  int Reconnections() const {
    std::lock_guard lock(mutex_);
    return reconnections_;
  }

 private:
  template <class P>
  bool wait(std::chrono::milliseconds timeout, P p) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, p);
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::optional<common::Error>> disconnections_;
  int reconnections_ = 0;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(logger_); }
  void TearDown() override { SetLogger(nullptr); }

  std::shared_ptr<Client> MakeClient(ClientTimeoutConfig timeouts = WsTestTimeouts()) {
    auto client = NewClient(loop_, timeouts);
    observer_.Attach(*client);
    return client;
  }

  common::concurrency::Loop loop_{"ws-loop"};
  std::shared_ptr<RecordingTarvoLogger> logger_ = std::make_shared<RecordingTarvoLogger>();
  Observer observer_;
};

}  // namespace tarvo::ws
