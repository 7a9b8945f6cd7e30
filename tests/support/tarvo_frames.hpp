#pragma once
// Helpers for tests that parse and build frames: an endpoint with the four tarvo 1.0 profiles, a
// pending-request state the test fills by hand, and checks of profiles and frame outcomes. A user
// of this header links the protocol library.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "support/tarvo_endpoint.hpp"
#include "tarvo/tarvo/error.hpp"
#include "tarvo/tarvoj/client_state.hpp"
#include "tarvo/tarvoj/endpoint.hpp"

namespace testsupport {

class FakeClientState : public tarvo::tarvoj::ClientState {
 public:
  void AddPendingRequest(std::string_view id, std::shared_ptr<tarvo::Request> request) override {
    pending_[std::string(id)] = std::move(request);
  }
  void ClearPendingRequests() override { pending_.clear(); }
  void DeletePendingRequest(std::string_view id) override { pending_.erase(std::string(id)); }
  std::shared_ptr<tarvo::Request> GetPendingRequest(std::string_view id) override {
    auto it = pending_.find(std::string(id));
    return it == pending_.end() ? nullptr : it->second;
  }
  bool HasPendingRequest() override { return !pending_.empty(); }

 private:
  std::map<std::string, std::shared_ptr<tarvo::Request>> pending_;
};

// Decodes and parses one frame text.
inline common::Result<std::optional<tarvo::tarvoj::Message>> ParseText(
    const tarvo::tarvoj::Endpoint& endpoint, std::string_view text,
    tarvo::tarvoj::ClientState& state) {
  GW_TRY(values, tarvo::tarvoj::ParseRawJsonMessage(text));
  return endpoint.ParseMessage(values, state);
}

// The protocol error of a failed parse, or an empty error when it did not fail with one.
inline tarvo::Error ProtocolErrorOf(
    const common::Result<std::optional<tarvo::tarvoj::Message>>& r) {
  if (r) return {};
  const tarvo::Error* e = tarvo::AsProtocolError(r.error());
  return e != nullptr ? *e : tarvo::Error{"<not a protocol error>", r.error().Text(), ""};
}

}  // namespace testsupport

namespace testsupport {

// The profile holds exactly `features`, and each feature's records belong to it.
inline void ExpectProfile(const tarvo::Profile& profile, std::string_view name,
                          const std::vector<std::string>& features) {
  EXPECT_EQ(profile.Name, name);
  std::set<std::string> held;
  for (const auto& [featureName, feature] : profile.Features) {
    held.insert(featureName);
    EXPECT_EQ(feature->GetFeatureName(), featureName);
    EXPECT_EQ(feature->NewRequest()->GetFeatureName(), featureName);
    EXPECT_EQ(feature->NewResponse()->GetFeatureName(), featureName);
    EXPECT_EQ(feature->GetRequestType(), featureName + "Request");
    EXPECT_EQ(feature->GetResponseType(), featureName + "Confirmation");
    EXPECT_EQ(feature->NewRequest()->GetRecordName(), feature->GetRequestType());
    EXPECT_EQ(feature->NewResponse()->GetRecordName(), feature->GetResponseType());
  }
  EXPECT_EQ(held, std::set<std::string>(features.begin(), features.end()));
}

// Parses each frame and compares the outcome: an empty code means the frame must parse.
struct FrameCase {
  std::string frame;
  std::string code;
  std::string description;
};

inline void ExpectFrames(const tarvo::tarvoj::Endpoint& endpoint, tarvo::tarvoj::ClientState& state,
                         const std::vector<FrameCase>& cases) {
  for (const auto& c : cases) {
    auto r = ParseText(endpoint, c.frame, state);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.frame << "\n  -> " << (r ? "" : r.error().Text());
      continue;
    }
    const tarvo::Error e = ProtocolErrorOf(r);
    EXPECT_EQ(e.Code, c.code) << c.frame;
    EXPECT_EQ(e.Description, c.description) << c.frame;
  }
}

// A payload record as its JSON text.
inline std::string JsonOf(const tarvo::Payload& payload) {
  auto text = tarvo::tarvoj::MarshalPayload(payload);
  return text ? text.value() : "error: " + text.error().Text();
}

}  // namespace testsupport
