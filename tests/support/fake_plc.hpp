#pragma once
// Fakes for the service tests: a PLC held in memory that records every operation (and the waits
// of the services, through the sleeper) in one list, and a tracer that records its points.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clouds/velto/trace.hpp"
#include "common/result.hpp"
#include "configs/service_config.hpp"
#include "plc/node_access.hpp"
#include "services/substrate_delivery/handler.hpp"

namespace svctest {

class FakePlc : public plc::NodeAccess {
 public:
  // What reads return once a node's scripted answers are used up (writes that take set it too).
  std::map<std::string, plc::Value, std::less<>> values;
  // The answers of a node's next reads, in order.
  std::map<std::string, std::deque<common::Result<plc::Value>>, std::less<>> reads;
  // What a write returns, by its operation text ("write N Int16 7"); default Good.
  std::map<std::string, plc::WriteResult, std::less<>> writeAnswers;
  // "read N", "write N UInt16 10", "check N UInt16 0", "wait 1000ms", in order.
  std::vector<std::string> ops;

  void Answer(const std::string& node, std::vector<common::Result<plc::Value>> answers) {
    for (auto& a : answers) reads[node].push_back(std::move(a));
  }

  common::Result<plc::Value> ReadValue(std::string_view nodeId) override {
    ops.push_back("read " + std::string(nodeId));
    if (auto it = reads.find(nodeId); it != reads.end() && !it->second.empty()) {
      auto r = it->second.front();
      it->second.pop_front();
      return r;
    }
    if (auto it = values.find(nodeId); it != values.end()) return it->second;
    return common::Error("BadNodeIdUnknown");
  }
  plc::WriteResult WriteValue(std::string_view nodeId, const plc::Value& value) override {
    return write("write", nodeId, value);
  }
  plc::WriteResult WriteAndCheckValue(std::string_view nodeId, const plc::Value& value) override {
    return write("check", nodeId, value);
  }
  void MonitorNode(std::string_view, plc::MonitorCallback) override {}

  substrate_delivery::Sleeper Sleeper() {
    return [this](std::chrono::milliseconds d) {
      ops.push_back("wait " + std::to_string(d.count()) + "ms");
    };
  }

 private:
  plc::WriteResult write(const char* kind, std::string_view nodeId, const plc::Value& value) {
    ops.push_back(fmt::format("{} {} {} {}", kind, nodeId, plc::TypeName(value), value));
    plc::WriteResult r{plc::Good, std::nullopt};
    if (auto it = writeAnswers.find(ops.back()); it != writeAnswers.end()) r = it->second;
    if (!r.Err && plc::IsGood(r.Status)) values[std::string(nodeId)] = value;
    return r;
  }
};

// Points as "name param direction value error".
class FakeTracer : public clouds::velto::Tracer {
 public:
  std::vector<std::string> points;
  void InfluxDbTrace(const clouds::velto::Trace& trace, std::string_view traceParam,
                     std::string_view direction, double value,
                     std::string_view errorMessage) override {
    points.push_back(
        fmt::format("{} {} {} {} {}", trace.traceName, traceParam, direction, value, errorMessage));
  }
};

// A node map with short node ids.
inline std::shared_ptr<const configs::SubstrateDeliveryServiceConfig> ShortNodeMap() {
  auto c = std::make_shared<configs::SubstrateDeliveryServiceConfig>();
  c->GetStorageLocationNode = {"loc.status", "loc.material", "loc.type", "loc.id"};
  c->RequestManureStation = {"manure.status", "manure.location", "manure.type"};
  c->GetStorageLevel = {"level.status", "level.type", "level.value"};
  c->RequestGate = {"gate.status", "gate.gate", "gate.type", ""};
  return c;
}

}  // namespace svctest
