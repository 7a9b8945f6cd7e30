// Node map loader: any input decodes or fails cleanly; a decoded map is written in a form that
// reads back to the same map, and its JSON form is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "configs/service_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = configs::DecodeServiceConfig(
      std::string_view(reinterpret_cast<const char*>(data), size), configs::DefaultConfig());
  if (!decoded) return 0;
  auto config = decoded.value();
  if (!nlohmann::json::accept(configs::ServiceConfigJson(&config))) std::abort();
  auto back = configs::DecodeServiceConfig(configs::EncodeServiceConfig(config),
                                           configs::SubstrateDeliveryServiceConfig{});
  if (!back) std::abort();
  // A never-filled map is written as {} and reads back empty.
  if (!config.PumpingSourcesByFillingstation) config.PumpingSourcesByFillingstation.emplace();
  if (!(back.value() == config)) std::abort();
  return 0;
}
