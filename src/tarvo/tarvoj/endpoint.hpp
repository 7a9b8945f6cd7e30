#pragma once
// An endpoint of the protocol: its dialect and ordered profiles, the parsing of incoming frames
// into checked records and the building of outgoing frames.
// Thread-safety: set the dialect and add the profiles before use; after that every operation may
// run on several threads at once.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tarvo/tarvo/dialect.hpp"
#include "tarvo/tarvo/profile.hpp"
#include "tarvo/tarvoj/client_state.hpp"
#include "tarvo/tarvoj/frames.hpp"
#include "tarvo/tarvoj/raw_message.hpp"

namespace tarvo::tarvoj {

class Endpoint {
 public:
  tarvo::Dialect Dialect() const { return dialect_; }
  void SetDialect(tarvo::Dialect dialect) { dialect_ = dialect; }

  void AddProfile(std::shared_ptr<const tarvo::Profile> profile);
  const std::vector<std::shared_ptr<const tarvo::Profile>>& Profiles() const { return profiles_; }
  // The first profile, in the order they were added, that holds the feature; nullptr if none.
  const tarvo::Profile* GetProfileForFeature(std::string_view featureName) const;

  // Turns decoded frame elements into a checked frame. Returns nullopt for an answer that no
  // request waits for (noted to the library log). Every failure carries a protocol error
  // (tarvo::AsProtocolError); it names the frame's unique id when one was read, and only those
  // failures are to be answered with a CallError.
  common::Result<std::optional<Message>> ParseMessage(const RawMessage& values,
                                                      ClientState& state) const;

  // A Call for `request` with a fresh unique id. Fails with "Couldn't create Call for unsupported
  // action <action>" (no id drawn) or, when validation is on, with the failure list
  // (AsValidationErrors).
  common::Result<Call> CreateCall(std::shared_ptr<tarvo::Request> request) const;
  // A CallResult answering the Call `uniqueId`. Fails with a NotSupported protocol error when no
  // profile holds the confirmation's feature, or with the failure list.
  common::Result<CallResult> CreateCallResult(std::shared_ptr<tarvo::Response> confirmation,
                                              std::string_view uniqueId) const;
  // A CallError; `details` null means none. Fails with the failure list (an unknown code, an
  // over-long id).
  common::Result<CallError> CreateCallError(std::string_view uniqueId, std::string_view code,
                                            std::string_view description,
                                            nlohmann::json details = nullptr) const;

  // Where CreateCall takes unique ids from: messageIdGenerator unless replaced (tests).
  void SetMessageIdGenerator(std::function<std::string()> generator) {
    idGenerator_ = std::move(generator);
  }

 private:
  tarvo::Dialect dialect_ = tarvo::Dialect::Unset;
  std::vector<std::shared_ptr<const tarvo::Profile>> profiles_;
  std::function<std::string()> idGenerator_;
};

// The format error code of the endpoint's dialect: "FormationViolation" for tarvo 1.0. Any other
// dialect is a programming error (throws std::logic_error "invalid dialect: <n>").
std::string_view FormatErrorType(const Endpoint& endpoint);

}  // namespace tarvo::tarvoj
