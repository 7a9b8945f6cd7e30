// Settings file loader: any input is read or refused cleanly, and settings that decode are
// written in a form that reads back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configs/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file =
      configs::ParseSettingsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  configs::MapEnvironment env;
  auto decoded = configs::DecodeSettings(file.value(), env);
  if (!decoded) return 0;
  auto again = configs::ParseSettingsFile(configs::RenderSettingsFile(decoded.value()));
  if (!again) std::abort();
  auto redecoded = configs::DecodeSettings(again.value(), env);
  if (!redecoded || !(redecoded.value() == decoded.value())) std::abort();
  return 0;
}
