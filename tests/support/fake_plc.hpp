#pragma once
// A PLC held in memory for unit tests of the layers above plc: node values by id, scripted answers
// of reads and writes, a record of every operation (and of the waits of the code under test,
// through the sleeper) and of every write, and watchers (MonitorNode) to which the test delivers
// data changes. Thread-safety: every method may be called from any thread. A user of this header
// links the plc library.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "plc/link_events.hpp"
#include "plc/node_access.hpp"

namespace testsupport {

struct PlcWrite {
  std::string node;
  plc::Value value;
  bool operator==(const PlcWrite&) const = default;
};

// A node without a value reads as an error. MonitorNode keeps the callback (until the end);
// Raise calls the callbacks of a node on the caller's thread. RestoreLink calls the link-restored
// callbacks, as the client does when the connection to the PLC is back.
class FakePlc final : public plc::NodeAccess {
 public:
  // What reads of `node` return once its scripted answers are used up; writes that take set it
  // too.
  void Set(const std::string& node, plc::Value value) {
    std::lock_guard lock(mutex_);
    values_[node] = std::move(value);
  }
  void Unset(const std::string& node) {
    std::lock_guard lock(mutex_);
    values_.erase(node);
  }
  // The answers of the node's next reads, in order.
  void Answer(const std::string& node, std::vector<common::Result<plc::Value>> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) reads_[node].push_back(std::move(a));
  }
  void ClearAnswers() {
    std::lock_guard lock(mutex_);
    reads_.clear();
  }
  // What a write returns, by its operation text ("write N Int16 7"); unset ones are Good.
  void AnswerWrite(const std::string& operation, common::Result<plc::StatusCode> result) {
    std::lock_guard lock(mutex_);
    writeAnswers_.insert_or_assign(operation, std::move(result));
  }
  void ClearWriteAnswers() {
    std::lock_guard lock(mutex_);
    writeAnswers_.clear();
  }

  // "read N", "write N UInt16 10", "check N UInt16 0", "wait 1000ms", in order.
  std::vector<std::string> Ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  void ClearOps() {
    std::lock_guard lock(mutex_);
    ops_.clear();
  }
  // The writes (plain and checked), in order.
  std::vector<PlcWrite> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::vector<PlcWrite> WritesTo(const std::string& node) const {
    std::vector<PlcWrite> out;
    for (auto& w : Writes()) {
      if (w.node == node) out.push_back(w);
    }
    return out;
  }

  // Records each wait as an operation instead of sleeping.
  std::function<void(std::chrono::milliseconds)> Sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      ops_.push_back("wait " + std::to_string(d.count()) + "ms");
    };
  }

  // Sets the node and delivers the change to its watchers, as the subscription would.
  void Raise(const std::string& node, plc::Value value) {
    Set(node, value);
    Notify(node, std::move(value));
  }
  // Delivers a change of the node to its watchers without setting it: a notification that comes
  // late, after the node has moved on.
  void Notify(const std::string& node, plc::Value value) {
    std::vector<plc::MonitorCallback> callbacks;
    {
      std::lock_guard lock(mutex_);
      for (auto& [n, cb] : watchers_) {
        if (n == node) callbacks.push_back(cb);
      }
    }
    plc::DataChangeMessage m;
    m.NodeId = node;
    m.Val = std::move(value);
    for (auto& cb : callbacks) cb(plc::Subscription{1}, m);
  }
  // The link to the PLC is back.
  void RestoreLink() { link_.Notify(); }
  plc::LinkWatch OnLinkRestored(plc::LinkCallback callback) override {
    return link_.Add(std::move(callback));
  }
  // Waits until `n` writes (plain and checked, also refused ones) were made.
  bool WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
  }
  bool WaitForWatchers(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return watchers_.size() >= n; });
  }
  std::size_t Watchers() const {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }
  // As stopping the client: later watches fail.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  common::Result<plc::Value> ReadValue(std::string_view nodeId) override {
    std::lock_guard lock(mutex_);
    ops_.push_back("read " + std::string(nodeId));
    if (auto it = reads_.find(nodeId); it != reads_.end() && !it->second.empty()) {
      auto r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = values_.find(nodeId); it != values_.end()) return it->second;
    return common::Errorf("BadNodeIdUnknown: {}", nodeId);
  }
  common::Result<plc::StatusCode> WriteValue(std::string_view nodeId,
                                             const plc::Value& value) override {
    return write("write", nodeId, value);
  }
  common::Result<plc::StatusCode> WriteAndCheckValue(std::string_view nodeId,
                                                     const plc::Value& value) override {
    return write("check", nodeId, value);
  }
  common::Result<void> MonitorNode(std::string_view nodeId,
                                   plc::MonitorCallback callback) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return common::Errorf("cannot watch {}: the client is stopped", nodeId);
    watchers_.emplace_back(std::string(nodeId), std::move(callback));
    changed_.notify_all();
    return common::Ok();
  }

 private:
  common::Result<plc::StatusCode> write(const char* kind, std::string_view nodeId,
                                        const plc::Value& value) {
    std::lock_guard lock(mutex_);
    ops_.push_back(fmt::format("{} {} {} {}", kind, nodeId, plc::TypeName(value), value));
    writes_.push_back({std::string(nodeId), value});
    changed_.notify_all();
    common::Result<plc::StatusCode> r = plc::Good;
    if (auto it = writeAnswers_.find(ops_.back()); it != writeAnswers_.end()) r = it->second;
    if (r && plc::IsGood(r.value())) values_[std::string(nodeId)] = value;
    return r;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, plc::Value, std::less<>> values_;
  std::map<std::string, std::deque<common::Result<plc::Value>>, std::less<>> reads_;
  std::map<std::string, common::Result<plc::StatusCode>, std::less<>> writeAnswers_;
  std::vector<std::string> ops_;
  std::vector<PlcWrite> writes_;
  std::vector<std::pair<std::string, plc::MonitorCallback>> watchers_;
  bool stopped_ = false;
  plc::LinkEvents link_;
};

}  // namespace testsupport
