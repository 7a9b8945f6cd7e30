#pragma once
// What the system tests that run the binary against the simulators share: a fixture whose suite
// starts one simulated PLC and one simulated control centre, and whose tests fail (never skip)
// when this machine cannot run the binary or the simulators.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"

namespace systest {

class PeersSystemTest : public testing::Test {
 protected:
  // Starts both simulators (the control centre checks `user`/`password`), or records why not.
  static void StartPeers(const std::string& user, const std::string& password) {
    cannotRun_ = MissingPrerequisite();
    if (!cannotRun_.empty()) return;
    try {
      plc_ = std::make_unique<peers::PlcSim>(peers::PlcSimOptions{.log = {.quiet = true}});
      cc_ = std::make_unique<peers::CcSim>(
          peers::CcSimOptions{.user = user, .password = password, .log = {.quiet = true}});
    } catch (const std::exception& e) {
      cannotRun_ = std::string("the simulators did not start: ") + e.what();
    }
  }
  static void TearDownTestSuite() {
    cc_.reset();
    plc_.reset();
  }

  // A clean slate for each test: no scripted answers, no recorded writes or frames.
  void SetUp() override {
    ASSERT_TRUE(cannotRun_.empty()) << cannotRun_;
    cc_->ClearAnswers();
    plc_->ClearScripts();
    plc_->ClearWrites();
    cc_->ClearFrames();
  }

  static inline std::string cannotRun_;
  static inline std::unique_ptr<peers::PlcSim> plc_;
  static inline std::unique_ptr<peers::CcSim> cc_;
};

}  // namespace systest
