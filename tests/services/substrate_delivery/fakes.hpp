#pragma once
// Fixtures of the service tests: a tracer that records its points and a node map with short node
// ids. The PLC they run against is testsupport::FakePlc (support/fake_plc.hpp).

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clouds/velto/trace.hpp"
#include "configs/service_config.hpp"

namespace svctest {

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
