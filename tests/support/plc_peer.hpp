#pragma once
// The simulated PLC (node-opcua, tests/peers) with one OPC UA client of ours connected to it, for
// a suite of peer tests: both take a while to start, so a suite makes one in SetUpTestSuite and
// each test clears the simulator's scripts and writes. The client checks writes after 50 ms and
// sends no keep-alive reads. Thread-safety: as PlcSim and OpcuaClient. A user of this header links
// the peers and plc libraries.

#include <chrono>
#include <memory>

#include "peers/plc_sim.hpp"
#include "plc/client_setup.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace testsupport {

class PlcPeer {
 public:
  explicit PlcPeer(peers::PlcSimOptions options = {})
      : sim(std::make_unique<peers::PlcSim>(std::move(options))) {
    plc::OpcuaSetup setup;
    setup.workDir = dir_.path();
    setup.log = &log_.log;
    setup.loop = &loop_;
    setup.timings.checkWait = std::chrono::milliseconds(50);
    setup.timings.keepAliveInterval = std::chrono::hours(1);
    client = plc::NewOpcuaClient(sim->EndpointUrl(), setup);
  }
  ~PlcPeer() {
    client.reset();
    sim.reset();
  }
  PlcPeer(const PlcPeer&) = delete;
  PlcPeer& operator=(const PlcPeer&) = delete;

 private:
  TempDir dir_;
  RecordingLogger log_;
  // Outlives the client, which does its network work on it.
  common::concurrency::Loop loop_{"plc-peer"};

 public:
  std::unique_ptr<peers::PlcSim> sim;
  std::shared_ptr<plc::OpcuaClient> client;  // null when it could not connect
};

}  // namespace testsupport
