#pragma once
// Text forms of the records the gateway logs. The default form lists the field values in field
// order, {<nil>  Accepted}; the form with field names, {CurrentTime:... Status:Accepted}, is used
// only where a record text asks for the names. An absent record is <nil>.
// Thread-safety: pure functions.

#include <optional>
#include <string>

#include "tarvo/v10/core/messages.hpp"
#include "tarvo/v10/types/types.hpp"

namespace gateway {

// Default form: {<expiry date> <parent id tag> <status>}.
std::string IdTagInfoText(const std::optional<tarvo::v10::types::IdTagInfo>& info);
// With field names: {CurrentTime:<time> Interval:<seconds> Status:<status>}.
std::string BootConfirmationText(const tarvo::v10::core::BootNotificationConfirmation& conf);

}  // namespace gateway
