// The size-dependent cold times of a tiering rule. A policy text is at most five items
// "size:coldtime" separated by ",", e.g. "1M:3600,1G:86400": a human size (K M G T P E, powers
// of 1024) and decimal seconds in 1..315360000. Shared by the upload policy and the tiering
// engine's rule reset.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kv {

inline constexpr size_t kMaxPolicyItems = 5;
inline constexpr int64_t kMinPolicyColdTime = 1;
inline constexpr int64_t kMaxPolicyColdTime = 315360000;  // ten years

// Size in bytes to cold time in seconds, ascending by size.
using TieringPolicy = std::map<int64_t, int64_t>;

// False for an invalid text (refusals logged at INFO, topic s3); an empty text is no policy and
// answers true with an empty map. `policy` is cleared first.
bool StrToPolicy(const std::string& text, TieringPolicy& policy);
// The same checks, but the items before the first refused one stay in `policy` (the statistics
// classes of a rule keep them); false when an item was refused or the text is not a list.
bool ParsePolicy(const std::string& text, TieringPolicy& policy);

}  // namespace kv
