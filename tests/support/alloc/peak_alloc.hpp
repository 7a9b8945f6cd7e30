#pragma once
// The most memory an operation holds at once, as operator new counts it. Linking the peak_alloc
// library replaces the global operator new and delete of the executable, so link it only into test
// executables that measure. Thread-safety: the counters are atomic; a measurement counts the
// allocations of every thread, so measure while one thread runs.

#include <cstddef>

namespace testsupport {

class PeakAllocation {
 public:
  // Starts measuring from the bytes live now.
  PeakAllocation();
  // The most bytes live at once since the start, above those live at the start.
  std::size_t Bytes() const;

 private:
  std::size_t base_;
};

}  // namespace testsupport
