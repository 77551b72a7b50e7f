/*
 * Keeps one fixed time window per peer address in a process-wide map guarded by one mutex. Admit
 * reads the clock, finds or creates the peer's window, restarts it when it is over, and then
 * either charges the line to the window or counts it as suppressed.
 */
#include "common/toolkit/PeerLogLimiter.h"

#include <cctype>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/Time.h"

namespace {

struct PeerWindow {
  int64_t start_ms = 0;
  uint32_t written = 0;
  uint64_t suppressed = 0;
};

// Looked up by the peer's text as given: a line that is admitted costs no allocation.
struct PeerHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using PeerMap = std::unordered_map<std::string, PeerWindow, PeerHash, std::equal_to<>>;

std::mutex g_peer_log_mutex;
PeerMap& PeerWindows() {
  // Never deleted, so code that logs during static destruction still finds a live map.
  static auto* windows = new PeerMap();
  return *windows;
}

int64_t CoarseNowMs() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// "10.0.0.1:4711" and "10.0.0.1:4712" are one peer.
std::string_view AddressOf(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == peer.size()) return peer;
  for (size_t i = colon + 1; i < peer.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(peer[i]))) return peer;
  }
  return peer.substr(0, colon);
}

}  // namespace

bool PeerLogLimiter::Admit(std::string_view peer, uint64_t* suppressed) {
  *suppressed = 0;
  const int64_t now = CoarseNowMs();
  std::lock_guard<std::mutex> lock(g_peer_log_mutex);
  auto& windows = PeerWindows();
  const std::string_view key = AddressOf(peer);
  auto it = windows.find(key);
  if (it == windows.end()) {
    if (windows.size() >= kMaxPeers) {
      // erase returns the next iterator, which keeps the walk valid while entries go. The scan
      // runs only for an untracked peer that meets a full map.
      for (auto w = windows.begin(); w != windows.end();) {
        w = now - w->second.start_ms >= kWindowMs ? windows.erase(w) : std::next(w);
      }
      if (windows.size() >= kMaxPeers) windows.clear();
    }
    it = windows.emplace(std::string(key), PeerWindow{now, 0, 0}).first;
  }
  PeerWindow& w = it->second;
  if (now - w.start_ms >= kWindowMs) {
    w.start_ms = now;
    w.written = 0;
  }
  if (w.written >= kBurst) {
    ++w.suppressed;
    return false;
  }
  ++w.written;
  *suppressed = w.suppressed;
  w.suppressed = 0;
  return true;
}

void PeerLogLimiter::Reset() {
  std::lock_guard<std::mutex> lock(g_peer_log_mutex);
  PeerWindows().clear();
}

std::string PeerLogLimiter::KeyOf(const IpAddr& addr) {
  std::string text = addr.ToStr();
  constexpr std::string_view kMapped = "::ffff:";
  if (text.size() > kMapped.size() && text.compare(0, kMapped.size(), kMapped) == 0 &&
      text.find('.') != std::string::npos) {
    text.erase(0, kMapped.size());
  }
  return text;
}

std::string PeerLogLimiter::CurrentPeer(std::string_view fallback) {
  const IpAddr* origin = RequestOrigin::Current();
  return origin != nullptr ? KeyOf(*origin) : std::string(fallback);
}
