#include "gateway/capture_process.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace gateway {

namespace types = tarvo::v10::types;

namespace sd = substrate_delivery;

}  // namespace gateway
