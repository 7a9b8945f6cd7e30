#pragma once
// The module-wide logger of tarvoj: a VoidLogger unless another one is installed.
// Thread-safety: Log and SetLogger may be called from any thread.

#include "tarvo/logging/logger.hpp"

namespace tarvo::tarvoj {

logging::Logger& Log();
// Installs `logger` (nullptr restores the VoidLogger). The logger must outlive its use.
void SetLogger(logging::Logger* logger);

}  // namespace tarvo::tarvoj
