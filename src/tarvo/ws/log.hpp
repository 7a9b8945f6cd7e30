#pragma once
// The module's logger handle. It holds a VoidLogger until SetLogger installs another.
// Thread-safety: both functions may be called from any thread.

#include <memory>

#include "tarvo/logging/logger.hpp"

namespace tarvo::ws {

std::shared_ptr<logging::Logger> Log();
// Installs `logger`; nullptr restores the VoidLogger.
void SetLogger(std::shared_ptr<logging::Logger> logger);

}  // namespace tarvo::ws
