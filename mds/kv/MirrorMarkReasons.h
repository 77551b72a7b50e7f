// Reasons the database gives kv::MirrorEnv::SetMirrorNeedsResync where the application tells
// its callers apart.
#pragma once

namespace kv {

// The cache thread's ping of the mirror peer got no answer.
inline constexpr const char* kReasonPingFailed = "Failed to ping peer";

}  // namespace kv
