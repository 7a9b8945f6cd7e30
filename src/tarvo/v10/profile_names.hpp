#pragma once
// Names of the four profiles of the tarvo1.0 dialect.

#include <string_view>

namespace tarvo::v10 {
namespace core {
inline constexpr std::string_view ProfileName = "Core";
}
namespace firmware {
inline constexpr std::string_view ProfileName = "FirmwareManagement";
}
namespace remotetrigger {
inline constexpr std::string_view ProfileName = "RemoteTrigger";
}
namespace localauth {
inline constexpr std::string_view ProfileName = "LocalAuthListManagement";
}
}  // namespace tarvo::v10
