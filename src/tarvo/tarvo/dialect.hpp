#pragma once
// Protocol dialects. Thread-safety: constants.

namespace tarvo {

// The dialect an endpoint speaks; it decides the code of frame format errors.
enum class Dialect : int {
  Unset = 0,
  // tarvo 1.0: format errors are "FormationViolation".
  Tarvo10 = 1,
};

}  // namespace tarvo
