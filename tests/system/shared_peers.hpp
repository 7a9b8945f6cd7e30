#pragma once
// What the system tests that run the binary against the simulators share: a fixture whose suite
// starts one simulated PLC and one simulated control centre, and whose tests fail (never skip)
// when this machine cannot run the binary or the simulators, with the binary started against them
// and interrupted; the control centre's boot answer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"

namespace systest {

// The control centre's answer to the binary's boot notification ("${now}": the current time,
// which the binary's clock window holds).
inline peers::CcAnswer BootAnswer(const std::string& status, int interval,
                                  const std::string& time = "${now}") {
  return peers::CcAnswer::Result(
      "BootNotification", {{"currentTime", time}, {"interval", interval}, {"status", status}});
}

class PeersSystemTest : public testing::Test {
 protected:
  // Starts both simulators (the control centre checks `user`/`password`), or records why not.
  static void StartPeers(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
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

  // The binary against both simulators, with the suite's credentials.
  static GatewayOptions Options() {
    return {.user = user_, .password = password_, .ccUrl = cc_->Url(), .opcuaPort = plc_->Port()};
  }
  // Starts the binary and waits until it has registered with the simulated control centre.
  static void StartRegistered(Gateway& g, const GatewayOptions& options) {
    using namespace std::chrono_literals;
    const int connections = cc_->ConnectionCount();
    StartGateway(g, options);
    ASSERT_TRUE(cc_->WaitForConnections(connections + 1, 20s)) << g.Stderr();
    ASSERT_TRUE(cc_->WaitForCall("BootNotification", 20s)) << g.Stderr();
  }

  // SIGINT ends the binary at once with status 0.
  static void Interrupt(Gateway& g) {
    g.Signal(SIGINT);
    const int status = g.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << g.Stderr();
    EXPECT_EQ(WEXITSTATUS(status), 0) << g.Stderr();
  }

  static inline std::string user_;
  static inline std::string password_;
  static inline std::string cannotRun_;
  static inline std::unique_ptr<peers::PlcSim> plc_;
  static inline std::unique_ptr<peers::CcSim> cc_;
};

}  // namespace systest
