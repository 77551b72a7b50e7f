/*
 * Parses a rule's "size:coldtime" text into a map, checking the items from left to right and
 * stopping at the first one it refuses. ParsePolicy does all the checking; StrToPolicy wraps it
 * for callers that want the whole policy or none of it.
 */
#include "mds/kv/TieringPolicy.h"

#include <vector>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/UnitTools.h"

namespace kv {

namespace {

// The length of the largest cold time's text, 315360000.
constexpr size_t kMaxColdTimeDigits = 9;

}  // namespace

bool StrToPolicy(const std::string& text, TieringPolicy& policy) {
  if (ParsePolicy(text, policy)) return true;
  // ParsePolicy keeps what it read before a refusal: "1M:3600,1G:0" leaves the 1M class behind,
  // which must not pass for a policy.
  policy.clear();
  return false;
}

bool ParsePolicy(const std::string& text, TieringPolicy& policy) {
  policy.clear();
  std::vector<std::string> items;
  StringTk::explode(text, ',', &items);
  if (items.empty()) return true;
  if (items.size() > kMaxPolicyItems) return false;
  if (text.back() == ',') {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to analysis policy, can not ends up with comma");
    return false;
  }
  for (const std::string& item : items) {
    std::vector<std::string> pieces;
    StringTk::explode(item, ':', &pieces);
    if (pieces.size() != 2) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to analysis policy, you must specify size,coldtime");
      return false;
    }
    int64_t size = UnitTools::HumanStrToInt64(pieces[0]);
    if (size <= 0) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to analysis policy, size must >= 0");
      return false;
    }
    // A longer text is not converted but becomes 0, which the range check refuses; "0000000060"
    // therefore fails despite its value.
    int64_t cold = pieces[1].size() > kMaxColdTimeDigits ? 0 : StringTk::StrToInt64(pieces[1]);
    if (cold < kMinPolicyColdTime || cold > kMaxPolicyColdTime) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to analysis coldtime. min={}, max={}", kMinPolicyColdTime,
               kMaxPolicyColdTime);
      return false;
    }
    // Sizes are compared in bytes: "1024K:60,1M:90" fails at its second item, as both are 1048576.
    if (!policy.emplace(size, cold).second) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to analysis policy, duplicate size found");
      return false;
    }
  }
  return true;
}

}  // namespace kv
