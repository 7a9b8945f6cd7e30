// Date-time reading from raw JSON values. What reads is written as text that reads again as the
// same second.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo/v10/types/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvo::v10::types::DateTime;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  DateTime dt;
  if (!dt.UnmarshalJSON(raw)) return 0;
  auto text = dt.MarshalJSON();
  if (!text) std::abort();
  DateTime again;
  if (!again.UnmarshalJSON(text.value())) std::abort();
  if (again.Seconds() != dt.Seconds() || again.FormatTimestamp() != dt.FormatTimestamp()) {
    std::abort();
  }
  return 0;
}
