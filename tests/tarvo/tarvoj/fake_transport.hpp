#pragma once
// A transport stand-in for dispatcher tests: records what is written, in order, and can refuse
// or hold writes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/concurrency/loop.hpp"
#include "tarvo/ws/client.hpp"

namespace tarvo::tarvoj::testing {

class FakeTransport final : public ws::WsClient {
 public:
  explicit FakeTransport(common::concurrency::Loop& loop) : loop_(loop) {}
  common::concurrency::Loop& NetworkLoop() override { return loop_; }
  void AddOption(ws::DialOption) override {}
  bool IsConnected() const override { return true; }
  void SetBasicAuth(std::string_view, std::string_view) override {}
  void SetDisconnectedHandler(ws::DisconnectedHandler) override {}
  void SetHeaderValue(std::string_view, std::string_view) override {}
  void SetMessageHandler(ws::MessageHandler) override {}
  void SetReconnectedHandler(ws::ReconnectedHandler) override {}
  void SetRequestedSubProtocol(std::string_view) override {}
  void SetTimeoutConfig(const ws::ClientTimeoutConfig&) override {}
  common::Result<void> Start(std::string_view) override { return common::Ok(); }
  void Stop() override {}

  common::Result<void> Write(std::string data) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    // A held write stands for a transport whose queue is still full.
    changed_.wait(lock, [&] { return !hold_; });
    if (refuse_) return common::Error("write refused");
    writes_.push_back(data);
    unread_.push_back(std::move(data));
    changed_.notify_all();
    return common::Ok();
  }

  void RefuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  // While held, Write waits; release lets waiting and later writes through.
  void HoldWrites(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Whether `count` calls of Write have begun within `timeout`.
  bool WaitWriteCalls(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  // Whether `count` messages have been written within `timeout`.
  bool WaitWrites(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
  }
  std::deque<std::string> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // The oldest message not yet taken, waiting up to `timeout`.
  std::optional<std::string> NextWrite(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !unread_.empty(); })) return std::nullopt;
    auto next = std::move(unread_.front());
    unread_.pop_front();
    return next;
  }

 private:
  common::concurrency::Loop& loop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> writes_;
  std::deque<std::string> unread_;
  bool refuse_ = false;
  bool hold_ = false;
  std::size_t entered_ = 0;
};

}  // namespace tarvo::tarvoj::testing
