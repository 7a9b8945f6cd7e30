// The gateway binary against the simulated control centre and PLC, in the cases where no
// notification tells the gateway about a request: a process killed while its request stood at 20,
// a PLC that raises its next request before the server samples the answer, and an answer whose
// write fails because the PLC's server is down. Every request must still end in 30 or 40.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers/cc_sim.hpp"
#include "peers/plc_sim.hpp"
#include "system/gateway_process.hpp"
#include "system/plc_requests.hpp"
#include "system/shared_peers.hpp"

namespace {

using namespace std::chrono_literals;
using peers::CcAnswer;
using peers::PlcValue;
using systest::Gateway;
using systest::kAuthIdTag;
using systest::kAuthStatus;
using testing::HasSubstr;

// The node as the log's logfmt field shows it.
const std::string kAuthStatusField = R"(node="ns=3;s=\"Authorization\".\"requestStatus\"")";

const std::string kUser = "GW-1";
const std::string kPassword = "pw-1";

class ReconcileSystemTest : public systest::PeersSystemTest {
 protected:
  static void SetUpTestSuite() { StartPeers(kUser, kPassword); }

  void SetUp() override {
    PeersSystemTest::SetUp();
    if (HasFatalFailure()) return;
    plc_->Set({{kAuthStatus, PlcValue::UInt16(0)}, {kAuthIdTag, PlcValue::String("04A2B3C4")}});
    plc_->ClearWrites();
    cc_->Answer(systest::BootAnswer("Accepted", 5));
  }

  static void start(Gateway& g) { systest::StartGateway(g, Options()); }
  static std::vector<int> statuses() {
    return systest::WrittenStatuses(*plc_, kAuthStatus, systest::Written::All);
  }
  static bool waitStatuses(std::size_t n, std::chrono::milliseconds timeout) {
    return plc_->WaitForWrites(kAuthStatus, n, timeout).size() >= n;
  }
};

// Killed after writing 20 while the control centre kept the answer: the next process, started
// with the same settings, answers the request with 40 and a warning, without asking again.
TEST_F(ReconcileSystemTest, RequestLeftAtTwentyByAKilledProcessGetsForty) {
  cc_->Answer(CcAnswer::None("Authorize"));
  {
    Gateway first;
    start(first);
    ASSERT_TRUE(cc_->WaitForCall("BootNotification", 20s)) << first.Stderr();
    plc_->Set(kAuthStatus, PlcValue::UInt16(10));
    ASSERT_TRUE(cc_->WaitForCall("Authorize", 10s)) << first.Stderr();
    ASSERT_EQ(statuses(), (std::vector<int>{20}));
    first.Signal(SIGKILL);
    first.Wait();
  }
  Gateway second;
  start(second);
  ASSERT_TRUE(waitStatuses(2, 20s)) << second.Stderr();
  EXPECT_EQ(statuses(), (std::vector<int>{20, 40}));
  EXPECT_EQ(plc_->Get(kAuthStatus), PlcValue::UInt16(40));
  EXPECT_EQ(cc_->Calls("Authorize").size(), 1u);
  const std::string err = second.Stderr();
  EXPECT_THAT(err, HasSubstr("level=warning msg=\"request found at 20 without its exchange: "
                             "writing 40\" " +
                             kAuthStatusField));
}

// The PLC takes the gateway's 40 and at once raises its next request with a good id tag, faster
// than the server samples: the server's value goes from 10 to 10 and no notification comes. The
// read right after the final write finds the new request.
TEST_F(ReconcileSystemTest, RequestRaisedFasterThanTheServerSamplesIsServed) {
  Gateway g;
  start(g);
  ASSERT_TRUE(cc_->WaitForCall("BootNotification", 20s)) << g.Stderr();
  peers::PlcRule fast;
  fast.node = kAuthStatus;
  fast.on = {40};
  fast.times = 1;
  fast.instead = {peers::PlcStep::Set(0, kAuthIdTag, PlcValue::String("04A2B3C4")),
                  peers::PlcStep::Status(0, 10)};
  plc_->Script(fast);
  // An empty id tag: rejected at once with 40, without asking the control centre.
  plc_->Set({{kAuthIdTag, PlcValue::String("")}, {kAuthStatus, PlcValue::UInt16(10)}});
  // The read right after the final write finds it (the 5 s re-read would too).
  ASSERT_TRUE(waitStatuses(3, 20s)) << g.Stderr();
  EXPECT_EQ(statuses(), (std::vector<int>{40, 20, 30}));
  EXPECT_EQ(plc_->Get(kAuthStatus), PlcValue::UInt16(30));
  EXPECT_EQ(cc_->Calls("Authorize").size(), 1u);
}

// The control centre answers while the PLC's server is down (restarted with its values): the write
// of 30 fails, is kept, and is written once the gateway's OPC UA link is back.
TEST_F(ReconcileSystemTest, AnswerWrittenWhileThePlcIsDownIsWrittenWhenItIsBack) {
  cc_->Answer(CcAnswer::Result("Authorize", {{"idTagInfo", {{"status", "Accepted"}}}}).After(1000));
  Gateway g;
  start(g);
  ASSERT_TRUE(cc_->WaitForCall("BootNotification", 20s)) << g.Stderr();
  plc_->Set(kAuthStatus, PlcValue::UInt16(10));
  ASSERT_TRUE(cc_->WaitForCall("Authorize", 10s)) << g.Stderr();
  // Down for longer than the control centre's delay.
  plc_->Restart(/*keepValues=*/true, 3000ms);
  ASSERT_TRUE(g.WaitFor(g.Dir() / "stderr", "msg=\"request outcome kept for the next read\"", 10s))
      << g.Stderr();
  // The client reconnects every 5 s. The failed write never reached the server.
  ASSERT_TRUE(waitStatuses(2, 20s)) << g.Stderr();
  EXPECT_EQ(statuses(), (std::vector<int>{20, 30}));
  EXPECT_EQ(plc_->Get(kAuthStatus), PlcValue::UInt16(30));
  EXPECT_EQ(cc_->Calls("Authorize").size(), 1u);
  EXPECT_THAT(g.Stderr(),
              HasSubstr("level=info msg=\"kept request outcome written\" " + kAuthStatusField));
}

}  // namespace
