// .env parser: any input parses or fails cleanly; parsed names are never empty and never hold
// '=' or a line break.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configs/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto vars = configs::ParseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!vars) return 0;
  for (const auto& [k, v] : vars.value()) {
    if (k.empty() || k.find_first_of("=\n") != std::string::npos) std::abort();
  }
  return 0;
}
