/*
 * Turns id tag details and boot confirmations into one-line log text, with every optional value
 * that is absent written as <nil>.
 */
#include "gateway/records.hpp"

#include <fmt/format.h>

namespace gateway {

namespace {
std::string timeText(const std::optional<tarvo::v10::types::DateTime>& t) {
  return t ? t->FormatTimestamp() : std::string("<nil>");
}
}  // namespace

std::string IdTagInfoText(const std::optional<tarvo::v10::types::IdTagInfo>& info) {
  if (!info) return "<nil>";
  // Doubled braces print as single ones; an empty ParentIdTag leaves two spaces in a row.
  return fmt::format("{{{} {} {}}}", timeText(info->ExpiryDate), info->ParentIdTag, info->Status);
}

std::string BootConfirmationText(const tarvo::v10::core::BootNotificationConfirmation& conf) {
  return fmt::format("{{CurrentTime:{} Interval:{} Status:{}}}", timeText(conf.CurrentTime),
                     conf.Interval, conf.Status);
}

}  // namespace gateway
