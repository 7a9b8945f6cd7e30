#pragma once
// Status reports to the service manager (systemd with Type=notify): one datagram of "KEY=VALUE"
// lines, such as "READY=1", "WATCHDOG=1" or "STATUS=...", sent to the AF_UNIX socket that the
// manager names in the environment variable NOTIFY_SOCKET. Without that variable nothing is sent,
// so the process behaves the same when it is started by hand. Thread-safety: stateless; safe from
// any thread.

#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace utils {

// Sends `state` to the socket named by NOTIFY_SOCKET. true when it was sent, false when the
// variable is unset or empty (nothing to tell), an error when the socket cannot be reached.
common::Result<bool> NotifyServiceManager(std::string_view state);

// Sends `state` to `socket`: a file system path ("/run/systemd/notify") or, with a leading '@', a
// name in the abstract namespace. Never waits: a socket whose queue is full is an error.
common::Result<void> SendNotification(std::string_view socket, std::string_view state);

// The watchdog period the service manager asks for (WatchdogSec= of the unit): WATCHDOG_USEC
// microseconds, when it is set to a positive number and WATCHDOG_PID, if set, names this
// process. Nothing otherwise: the watchdog is off.
std::optional<std::chrono::microseconds> WatchdogPeriod();

}  // namespace utils
