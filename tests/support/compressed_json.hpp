#pragma once
// Reading back the settings' compressed JSON values (gzip, then base64) in tests. Thread-safety:
// a plain function. A user of this header links utils.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "utils/gzip.hpp"

namespace testsupport {

// The JSON in `compressed`, its keys in their written order; a step that fails fails the test and
// gives null.
inline nlohmann::ordered_json ExpandJson(const std::string& compressed) {
  auto gz = utils::Base64Decode(compressed);
  EXPECT_TRUE(gz) << gz.error();
  if (!gz) return nullptr;
  auto text = utils::Gunzip(gz.value());
  EXPECT_TRUE(text) << text.error();
  if (!text) return nullptr;
  return nlohmann::ordered_json::parse(text.value());
}

}  // namespace testsupport
