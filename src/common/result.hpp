#pragma once
// Result<T>: a value or a common::Error. Thread-safety: a value type, like std::optional.

#include <boost/outcome/result.hpp>
#include <boost/outcome/try.hpp>

#include "common/error.hpp"

namespace common {

namespace outcome = boost::outcome_v2;

// Accessing the value of a failed result (or the error of a successful one) is a programming
// error and terminates the process.
template <class T>
using Result = outcome::result<T, Error, outcome::policy::terminate>;

// `return common::Ok();` for Result<void>.
inline auto Ok() {
  return outcome::success();
}

}  // namespace common

// Return a failed Result from the current function, else declare `var` bound to its value:
//   GW_TRY(level, ReadLevel());
#define GW_TRY(var, ...) BOOST_OUTCOME_TRY(var, __VA_ARGS__)
// Return a failed Result from the current function, ignoring a value: GW_TRYV(Write(...));
#define GW_TRYV(...) BOOST_OUTCOME_TRYV(__VA_ARGS__)
