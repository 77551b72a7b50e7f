#include "common/toolkit/Assert.h"

#include <fmt/format.h>

#include "common/toolkit/Log.h"

void Assert(bool condition, const std::string& text) {
  if (condition || !ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) return;
  // The function name is the check's own, not the caller's: operators search for it.
  Logger::logger_->Log(LogTopic::kGeneral, kLogInfo, "Assert", __LINE__,
                       fmt::format("Unexpected condition {}", text).c_str());
}
