#pragma once
// The services' results as the tests compare them: the error (or none) and the record (the value,
// else what a failure carries, else the empty record).

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "services/substrate_delivery/substrate_delivery.hpp"

namespace substrate_delivery {

template <class T>
std::optional<common::Error> ErrorOf(const common::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

template <class T>
T ValueOf(const common::Result<T>& r) {
  if (r) return r.value();
  if (const ServiceValue* record = RecordOf(r.error())) {
    if constexpr (std::is_same_v<T, ServiceValue>) {
      return *record;
    } else if (const T* v = std::get_if<T>(record)) {
      return *v;
    }
  }
  return T{};
}

inline void ExpectServiceError(const std::optional<common::Error>& err, int code,
                               std::string_view message) {
  ASSERT_TRUE(err.has_value()) << "no error, expected code " << code;
  const Error* e = err->As<Error>();
  ASSERT_NE(e, nullptr) << "not a service error: " << err->Text();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
}

}  // namespace substrate_delivery
