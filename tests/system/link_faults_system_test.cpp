// The PLC's authorization requests served by the gateway binary across faults of its OPC UA link,
// made by a fault relay between the binary and the simulated PLC: a link cut for a few seconds
// while a request is raised or while its exchange runs, and a half-open link, stalled for longer
// than the OPC UA request time-out, that swallows the final write. Each request ends in 30, with
// one Authorize. The binary runs with its production timings; each fault starts soon after the
// start, so it is over before the OPC UA keep-alive's first read (25 s), which would end the
// process while the link is down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peers/cc_sim.hpp"
#include "peers/fault_relay.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"
#include "system/plc_requests.hpp"
#include "system/shared_peers.hpp"

namespace {

using namespace std::chrono_literals;
using peers::CcAnswer;
using peers::FaultRelay;
using peers::PlcValue;
using systest::Gateway;
using systest::kAuthIdTag;
using systest::kAuthStatus;

const std::string kUser = "GW-LINK";
const std::string kPassword = "pw-link";

class LinkFaultsSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers(kUser, kPassword); }

  void SetUp() override {
    PeersSystemTest::SetUp();
    if (HasFatalFailure()) return;
    plc_->Set(kAuthStatus, PlcValue::UInt16(0));
  }

  // Starts the binary with its OPC UA link through `relay` and waits for its registration.
  void start(Gateway& g, const FaultRelay& relay) {
    systest::GatewayOptions o = Options();
    o.opcuaPort = relay.Port();
    StartRegistered(g, o);
    if (HasFatalFailure()) return;
    // The OPC UA client keeps to the address it was given, not the server's own endpoint URL.
    EXPECT_GE(relay.Open(), 1);
    ASSERT_TRUE(systest::ServeOneOfEach(*plc_, 15s)) << g.Stderr();
    cc_->ClearFrames();
  }

  static void raise(const std::string& idTag) {
    plc_->Set({{kAuthIdTag, PlcValue::String(idTag)}, {kAuthStatus, PlcValue::UInt16(10)}});
  }
  static std::optional<peers::PlcWrite> waitForFinal(std::chrono::milliseconds timeout) {
    return plc_->WaitForWrite(
        [](const peers::PlcWrite& w) {
          return w.node == kAuthStatus && w.status == "Good" && systest::IsFinalStatus(w.value);
        },
        timeout);
  }
  static std::size_t authorizeCalls(const std::string& idTag) {
    std::size_t n = 0;
    for (const auto& f : cc_->Calls("Authorize")) n += f.Payload().value("idTag", "") == idTag;
    return n;
  }
};

// When the link breaks: before the request is raised (its 10 changes while nobody watches), or
// after the gateway took it (20) and asked the control centre, which answers while the link is
// down, so the final write cannot go out at that moment.
TEST_F(LinkFaultsSystemTest, LinkCutForAFewSecondsAroundAnAuthorization) {
  struct Case {
    const char* name;
    bool raiseDuringCut;
  };
  for (const Case c :
       {Case{"raised while the link is down", true}, Case{"taken, then the link breaks", false}}) {
    SCOPED_TRACE(c.name);
    plc_->ClearWrites();
    cc_->ClearFrames();
    FaultRelay relay(plc_->Port());
    Gateway g;
    start(g, relay);
    if (HasFatalFailure()) return;
    const std::string idTag = c.raiseDuringCut ? "CUT-RAISED" : "CUT-TAKEN";
    const int accepted = relay.Accepted();

    if (c.raiseDuringCut) {
      relay.Refuse(true);
      relay.Cut();
      raise(idTag);
    } else {
      cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Accepted"}}}})
                      .After(1000)
                      .Times(1));
      raise(idTag);
      ASSERT_TRUE(plc_->WaitForWrite(kAuthStatus, PlcValue::UInt16(20), 10s)) << g.Stderr();
      ASSERT_TRUE(cc_->WaitForCall("Authorize", 10s)) << g.Stderr();
      relay.Refuse(true);
      relay.Cut();
    }
    // The link stays down for a few seconds: new connections are closed at once.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(waitForFinal(0ms)) << "a final status written while the link was down";
    const auto back = std::chrono::system_clock::now();
    relay.Refuse(false);

    const auto final = waitForFinal(20s);
    ASSERT_TRUE(final) << g.Stderr();
    EXPECT_GE(final->time, back);
    EXPECT_EQ(systest::WrittenStatuses(*plc_, kAuthStatus), (std::vector<int>{20, 30}));
    EXPECT_EQ(authorizeCalls(idTag), 1u);
    // It came back through the relay.
    EXPECT_GT(relay.Accepted(), accepted);
    EXPECT_TRUE(g.Running()) << g.Stderr();
    Interrupt(g);
    plc_->Set(kAuthStatus, PlcValue::UInt16(0));
  }
}

// The control centre answers while the link is half-open: the final 30 goes into the stalled link
// and the request times out after 10 s (the client then drops the connection). The stall ends in a
// cut, so the write never reaches the PLC; the gateway must still write 30 once the link is back.
TEST_F(LinkFaultsSystemTest, FinalWriteLostInAStallLongerThanTheRequestTimeOut) {
  FaultRelay relay(plc_->Port());
  Gateway g;
  start(g, relay);
  if (HasFatalFailure()) return;
  cc_->Answer(
      CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Accepted"}}}}).After(500).Times(1));
  raise("STALL-1");
  // Once the control centre has the request, the gateway waits for its answer (0.5 s): the final
  // write goes out into the stall and times out well before the stall ends.
  ASSERT_TRUE(cc_->WaitForCall("Authorize", 10s)) << g.Stderr();
  relay.Stall();

  std::this_thread::sleep_for(12s);
  relay.Cut();
  const auto back = std::chrono::system_clock::now();
  relay.Resume();
  EXPECT_EQ(systest::WrittenStatuses(*plc_, kAuthStatus), (std::vector<int>{20}));

  const auto final = waitForFinal(20s);
  ASSERT_TRUE(final) << g.Stderr();
  EXPECT_GE(final->time, back);
  EXPECT_EQ(systest::WrittenStatuses(*plc_, kAuthStatus), (std::vector<int>{20, 30}));
  EXPECT_EQ(authorizeCalls("STALL-1"), 1u);
  EXPECT_TRUE(g.Running()) << g.Stderr();
  Interrupt(g);
}

}  // namespace
