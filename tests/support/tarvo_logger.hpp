#pragma once
// A logger for the protocol library's tests: keeps each note with its level ("debug", "info",
// "error"). Thread-safety: every method may be called from any thread.

#include <string>
#include <string_view>

#include "support/log_records.hpp"
#include "tarvo/logging/logger.hpp"

namespace testsupport {

class RecordingTarvoLogger final : public tarvo::logging::Logger, public LogRecords<std::string> {
 public:
  void Debug(std::string_view text) override { Add("debug", text); }
  void Info(std::string_view text) override { Add("info", text); }
  void Error(std::string_view text) override { Add("error", text); }
};

}  // namespace testsupport
