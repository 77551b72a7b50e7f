// The debug command "quotaexceeded": the answer text for the words after the command word,
// "<target id> <uid|gid> <size|inode>" (the last two in either order). Words are split at single
// spaces and compared exactly. The Debug request dispatches here by its first word.
#pragma once

#include <sstream>
#include <string>

class ExceededQuotaPerOsd;
class ExceededQuotaStore;

namespace DebugInfo {

inline constexpr const char* kOpQuotaExceeded = "quotaexceeded";

// Reads the data-type and limit-type words until the text ends and lists the selected ids of
// store, a heading line first, one id per line.
std::string processOpQuotaExceeded(std::istringstream& words, const ExceededQuotaStore& store);

// The whole command: the target id (low 16 bits of a decimal number; non-numbers read as 0), the
// enforcement switch, the target's store, then processOpQuotaExceeded.
std::string QuotaExceededCommand(std::istringstream& words, const ExceededQuotaPerOsd& stores,
                                 bool quota_enforcement);

}  // namespace DebugInfo
