#pragma once
// Text forms of the confirmations the gateway logs: a record with its field names,
// {Status:Accepted ...}, an absent one as <nil>. Thread-safety: pure functions.

#include <optional>
#include <string>

#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/types/types.hpp"

namespace gateway {

std::string IdTagInfoText(const std::optional<tarvo::v10::types::IdTagInfo>& info);
std::string BootConfirmationText(const tarvo::v10::core::BootNotificationConfirmation& conf);

}  // namespace gateway
