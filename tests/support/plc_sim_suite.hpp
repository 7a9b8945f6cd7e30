#pragma once
// A fixture for peer tests against the simulated PLC (node-opcua, tests/peers): the simulator takes
// seconds to start, so a suite shares one, started in SetUpTestSuite, and each test starts with no
// scripts and no recorded writes. Thread-safety: as PlcSim. A user of this header links the peers
// library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers/plc_sim.hpp"
#include "support/wait.hpp"

namespace testsupport {

// `Suite` is the fixture that derives from this one, so that each suite has a simulator of its
// own. A suite that needs other options defines SetUpTestSuite and calls StartSim.
template <class Suite>
class PlcSimSuite : public testing::Test {
 protected:
  static void StartSim(peers::PlcSimOptions options = {}) {
    sim = std::make_unique<peers::PlcSim>(std::move(options));
  }
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { sim.reset(); }

  void SetUp() override {
    plc.ClearScripts();
    plc.ClearWrites();
  }

  // The sessions the simulator has reported, once there are `n` (it reports them a moment after
  // it activated them), or those there are when `limit` has passed.
  std::vector<peers::PlcSession> WaitForSessions(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    WaitFor([&] { return plc.Sessions().size() >= n; }, limit);
    return plc.Sessions();
  }

  static inline std::unique_ptr<peers::PlcSim> sim;
  peers::PlcSim& plc = *sim;
};

// The simulator's secured form: endpoints of security levels 1 and 3, and one user.
inline peers::PlcSimOptions SecureSimOptions(const std::string& user, const std::string& password) {
  peers::PlcSimOptions o;
  o.secure = true;
  o.secureLevels = {1, 3};
  o.user = user;
  o.password = password;
  return o;
}

}  // namespace testsupport
