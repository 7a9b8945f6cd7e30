#pragma once
// What the system tests of the PLC's requests share: the request nodes of the default node map
// and the request statuses the binary wrote.

#include <chrono>
#include <string>
#include <vector>

#include "peers/plc_sim.hpp"

namespace systest {

inline const std::string kAuthStatus = R"(ns=3;s="Authorization"."requestStatus")";
inline const std::string kAuthIdTag = R"(ns=3;s="Authorization"."idTag")";
inline const std::string kStartStatus = R"(ns=3;s="StartTransaction"."requestStatus")";
inline const std::string kStartIdTag = R"(ns=3;s="StartTransaction"."idTag")";
inline const std::string kStartDevice = R"(ns=3;s="StartTransaction"."deviceId")";
inline const std::string kStartMeter = R"(ns=3;s="StartTransaction"."meterStart")";
inline const std::string kStartTransaction = R"(ns=3;s="StartTransaction"."transactionId")";
inline const std::string kStopStatus = R"(ns=3;s="StopTransaction"."requestStatus")";
inline const std::string kStopIdTag = R"(ns=3;s="StopTransaction"."idTag")";
inline const std::string kStopMeter = R"(ns=3;s="StopTransaction"."meterStop")";
inline const std::string kStopTransaction = R"(ns=3;s="StopTransaction"."transactionId")";

inline bool IsFinalStatus(const peers::PlcValue& v) {
  return v == peers::PlcValue::UInt16(30) || v == peers::PlcValue::UInt16(40);
}

enum class Written { Taken, All };

// The request statuses clients wrote to `node`, in order: those the PLC took, or every attempt.
inline std::vector<int> WrittenStatuses(const peers::PlcSim& plc, const std::string& node,
                                        Written which = Written::Taken) {
  std::vector<int> out;
  for (const auto& w : plc.WritesTo(node))
    if (which == Written::All || w.status == "Good") out.push_back(w.value.value.get<int>());
  return out;
}

// Raises one request of each kind at once and waits for the three answers: afterwards each of the
// binary's request watchers is known to have its monitored item (a link lost while one is being
// made ends the process at start-up). Clears the PLC's record of written values.
inline bool ServeOneOfEach(peers::PlcSim& plc, std::chrono::milliseconds timeout) {
  using peers::PlcValue;
  plc.ClearWrites();
  plc.Set({{kAuthIdTag, PlcValue::String("WARM-UP")},
           {kStartIdTag, PlcValue::String("WARM-UP")},
           {kStartDevice, PlcValue::Int32(1)},
           {kStartMeter, PlcValue::UInt32(1)},
           {kStopIdTag, PlcValue::String("WARM-UP")},
           {kStopMeter, PlcValue::UInt32(2)},
           {kStopTransaction, PlcValue::Int32(1)},
           {kAuthStatus, PlcValue::UInt16(10)},
           {kStartStatus, PlcValue::UInt16(10)},
           {kStopStatus, PlcValue::UInt16(10)}});
  bool served = true;
  for (const std::string* node : {&kAuthStatus, &kStartStatus, &kStopStatus}) {
    served = served && plc.WaitForWrite(
                           [&](const peers::PlcWrite& w) {
                             return w.node == *node && IsFinalStatus(w.value);
                           },
                           timeout);
  }
  plc.Set({{kAuthStatus, PlcValue::UInt16(0)},
           {kStartStatus, PlcValue::UInt16(0)},
           {kStopStatus, PlcValue::UInt16(0)}});
  plc.ClearWrites();
  return served;
}

}  // namespace systest
