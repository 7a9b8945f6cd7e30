/*
 * The work guard keeps run() from returning while idle; destruction stops and joins.
 */
#include "tarvo/ws/network_loop.hpp"

namespace tarvo::ws {

NetworkLoop::NetworkLoop()
    : guard_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

NetworkLoop::~NetworkLoop() {
  guard_.reset();
  context_.stop();
  thread_.join();
}

}  // namespace tarvo::ws
