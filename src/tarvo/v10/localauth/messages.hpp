#pragma once
// The records of the LocalAuthListManagement profile with their field tables and enumerations.
// Thread-safety: plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/tarvo/payload.hpp"
#include "tarvo/tarvo/schema.hpp"
#include "tarvo/v10/profile_names.hpp"
#include "tarvo/v10/types/types.hpp"

namespace tarvo::v10::localauth {

using UpdateType = std::string;
inline constexpr std::string_view UpdateTypeDifferential = "Differential";
inline constexpr std::string_view UpdateTypeFull = "Full";
inline constexpr std::array UpdateTypeValues{UpdateTypeDifferential, UpdateTypeFull};
inline constexpr schema::Check isValidUpdateType = schema::IsOneOf<UpdateTypeValues>;
inline constexpr schema::CustomRule updateType16{"updateType16", isValidUpdateType};

using UpdateStatus = std::string;
inline constexpr std::string_view UpdateStatusAccepted = "Accepted";
inline constexpr std::string_view UpdateStatusFailed = "Failed";
inline constexpr std::string_view UpdateStatusNotSupported = "NotSupported";
inline constexpr std::string_view UpdateStatusVersionMismatch = "VersionMismatch";
inline constexpr std::array UpdateStatusValues{UpdateStatusAccepted, UpdateStatusFailed,
                                               UpdateStatusNotSupported,
                                               UpdateStatusVersionMismatch};
inline constexpr schema::Check isValidUpdateStatus = schema::IsOneOf<UpdateStatusValues>;
inline constexpr schema::CustomRule updateStatus{"updateStatus", isValidUpdateStatus};

// clang-format off

// One entry of the local list. A present IdTagInfo is checked by its own rules.
struct AuthorizationData {
  std::string IdTag;
  std::optional<types::IdTagInfo> IdTagInfo;

  // Compares the tag and the optional info member by member; comparing two vectors of entries
  // relies on it.
  bool operator==(const AuthorizationData&) const = default;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("IdTag",     "idTag",     &AuthorizationData::IdTag,     Always,    required, max(20)),
        Field("IdTagInfo", "idTagInfo", &AuthorizationData::IdTagInfo, OmitEmpty));
  }
};

struct GetLocalListVersionRequest final : tarvo::Request {
  TARVO_PAYLOAD(GetLocalListVersionRequest, "GetLocalListVersion")
  static constexpr auto Fields() { return schema::Table(); }
};

struct GetLocalListVersionConfirmation final : tarvo::Response {
  // The lower bound is -1 here but 0 in SendLocalListRequest, so -1 can be reported as a version
  // but not sent as one. The default 0 is within both ranges.
  TARVO_PAYLOAD(GetLocalListVersionConfirmation, "GetLocalListVersion")
  std::int32_t ListVersion = 0;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("ListVersion", "listVersion", &GetLocalListVersionConfirmation::ListVersion, Always, gte(-1)));
  }
};

struct SendLocalListRequest final : tarvo::Request {
  TARVO_PAYLOAD(SendLocalListRequest, "SendLocalList")
  std::int32_t ListVersion = 0;
  // The optional keeps "no list given" apart from a list with no entries. With dive the rules go
  // down into the entries, so a single IdTag of 21 characters is enough to make the request
  // invalid.
  std::optional<std::vector<AuthorizationData>> LocalAuthorizationList;
  // The type is qualified because the member has the same name; unqualified, UpdateType would
  // change its meaning within the class.
  localauth::UpdateType UpdateType;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("ListVersion",            "listVersion",            &SendLocalListRequest::ListVersion,            Always,    gte(0)),
        Field("LocalAuthorizationList", "localAuthorizationList", &SendLocalListRequest::LocalAuthorizationList, OmitEmpty, omitempty, dive),
        Field("UpdateType",             "updateType",             &SendLocalListRequest::UpdateType,             Always,    required, updateType16));
  }
};

struct SendLocalListConfirmation final : tarvo::Response {
  TARVO_PAYLOAD(SendLocalListConfirmation, "SendLocalList")
  UpdateStatus Status;

  static constexpr auto Fields() {
    using namespace schema;
    return Table(
        Field("Status", "status", &SendLocalListConfirmation::Status, Always, required, updateStatus));
  }
};

// clang-format on

}  // namespace tarvo::v10::localauth
