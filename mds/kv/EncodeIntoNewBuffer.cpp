/*
 * Logs a failed encode as a warning with buffer length and caller context, formatting only when
 * that level is enabled.
 */
#include "mds/kv/EncodeIntoNewBuffer.h"

#include "common/toolkit/Log.h"

namespace kv {

void LogEncodeFailure(uint32_t bufLen, const CallContext& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogWarn)) {
    Logger::logger_->Log(LogTopic::kGeneral, kLogWarn, "EncodeIntoNewBuffer", __LINE__,
                         fmt::format("Failed to encode buflen={} ctx={}", bufLen, ctx.ToStr()).c_str());
  }
}

}  // namespace kv
