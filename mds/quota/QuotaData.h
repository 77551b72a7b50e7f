// The result of an exceeded-quota membership test, and its text for log lines.
#pragma once

#include <cstdint>

enum class QuotaExceededErrorType : uint32_t {
  kNotExceeded = 0,
  kUserSize = 1,
  kUserInode = 2,
  kGroupSize = 3,
  kGroupInode = 4,
};

namespace QuotaData {

// "Unknown Type" for a value outside 0 to 4.
const char* QuotaExceededErrorTypeToStr(QuotaExceededErrorType type);

}  // namespace QuotaData
