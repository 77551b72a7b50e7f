// Rate limit for the WARN and ERR lines one peer causes: each peer (its address; a trailing
// ":port" is ignored) may write kBurst such lines per kWindowMs; further ones are counted, and
// the first line the peer may write again is preceded by one line "suppressed N lines from
// peer=<peer>". At most kMaxPeers peers are tracked, so the limiter itself is bounded: when
// full, the peers whose window is over are forgotten, and if none is, all of them. Any thread.
// Time is the coarse monotonic clock of Time (a test may replace its source).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/toolkit/IpAddr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"

class PeerLogLimiter {
 public:
  static constexpr uint32_t kBurst = 10;
  static constexpr uint32_t kWindowMs = 2000;
  static constexpr size_t kMaxPeers = 4096;

  // True when a line of the peer may be written now; *suppressed then holds the lines of that
  // peer dropped since its last written one (0 if none).
  static bool Admit(std::string_view peer, uint64_t* suppressed);
  // Forgets every peer.
  static void Reset();

  // The text an address counts under (::ffff:a.b.c.d as a.b.c.d).
  static std::string KeyOf(const IpAddr& addr);
  // The peer whose request this thread serves: the request's address (RequestOrigin) when it has
  // one, so that all connections of one address share a budget; else fallback.
  static std::string CurrentPeer(std::string_view fallback);
  // A failed request's result that tells of the server's own storage: its line is never limited.
  static bool IsOwnFault(OrvuErr result) {
    return result == OrvuErr::IoError || result == OrvuErr::ReadonlyFilesystem ||
           result == OrvuErr::SaveError;
  }
};

// ORVU_LOG for a line a peer causes: WARN, ERR and FATAL lines go through the peer's rate limit.
#define ORVU_LOG_PEER(peer, topic, level, ...)                                                       \
  do {                                                                                               \
    if (ORVU_LOG_ENABLED(topic, level)) {                                                            \
      uint64_t orvu_suppressed_ = 0;                                                                 \
      if ((level) > kLogWarn || PeerLogLimiter::Admit((peer), &orvu_suppressed_)) {                  \
        if (orvu_suppressed_ != 0) {                                                                 \
          Logger::logger_->Log((topic), (level), __func__, __LINE__,                                 \
                               fmt::format("suppressed {} lines from peer={}", orvu_suppressed_,     \
                                           (peer)).c_str());                                         \
        }                                                                                            \
        Logger::logger_->Log((topic), (level), __func__, __LINE__, fmt::format(__VA_ARGS__).c_str()); \
      }                                                                                              \
    }                                                                                                \
  } while (0)

// The line of a request that failed with result, in a handler that has the request's ctx: limited
// per peer (CurrentPeer) unless the result is the server's own storage fault (IsOwnFault).
#define ORVU_LOG_FAILED_REQ(ctx, result, topic, level, ...)                          \
  do {                                                                               \
    if (PeerLogLimiter::IsOwnFault(result)) {                                        \
      ORVU_LOG((topic), (level), __VA_ARGS__);                                       \
    } else if (ORVU_LOG_ENABLED(topic, level)) {                                     \
      const std::string orvu_peer_ = PeerLogLimiter::CurrentPeer((ctx).peer_name()); \
      ORVU_LOG_PEER(orvu_peer_, (topic), (level), __VA_ARGS__);                      \
    }                                                                                \
  } while (0)
