/*
 * Decides from version and message type whether a message may go to a peer, and adds heartbeat
 * feature bits for peers that are new enough. Both gates rest on VerionSupport, which compares
 * versions as numbers, component by component.
 */
#include "common/nodes/NodesTk.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/net/message/NetMessage.h"

namespace {

// Empty pieces are dropped: "7..2." gives 7 and 2, and an empty text gives no components.
std::vector<std::string> Components(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

// False when the component is not a whole decimal number.
bool ParseComponent(const std::string& text, long long* out) {
  // strtoll sets errno only on failure, so a stale ERANGE from an earlier call would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

constexpr uint16_t kHeartbeatRequest = 1019;
constexpr uint16_t kHeartbeat = 1020;
constexpr uint16_t kRefreshNicsStates = 1052;
constexpr uint16_t kMirrorPing = 1105;
constexpr uint16_t kSetOsdBlock = 2157;
constexpr uint16_t kReadChunk = 3019;

}  // namespace

namespace NodesTk {

bool VerionSupport(const std::string& peer_version, const std::string& required) {
  std::vector<std::string> peer = Components(peer_version);
  const std::vector<std::string> req = Components(required);
  // The build components take no part in the comparison, so the caller must pass them: a bare
  // "7.2.0" is cut to "7" and fails against "7.2.0".
  if (peer.size() >= 2) peer.resize(peer.size() - 2);
  for (size_t i = 0; i < peer.size(); ++i) {
    if (i >= req.size()) return true;
    long long p = 0;
    long long r = 0;
    if (!ParseComponent(peer[i], &p)) return false;
    if (!ParseComponent(req[i], &r)) return true;
    if (p > r) return true;
    if (p < r) return false;
  }
  return peer.size() >= req.size();
}

bool NodeSupport(const NetMessage* msg, const std::string& peer_version, NodeType peer_type) {
  if (!msg) return true;
  const char* minimum = nullptr;
  switch (msg->msg_type()) {
    case kHeartbeatRequest:
      if (msg->IsFeatureFlagSet(0x10) || msg->IsFeatureFlagSet(0x20)) minimum = "7.2.0";
      break;
    case kRefreshNicsStates:
      minimum = "7.2.0";
      break;
    case kMirrorPing:
      if (msg->IsFeatureFlagSet(0x01)) minimum = "7.3.0.0";
      break;
    case kSetOsdBlock:
      if (peer_type == NodeType::kMds || (peer_type == NodeType::kOss && msg->IsFeatureFlagSet(0x02)))
        minimum = "7.2.0.2";
      break;
    case kReadChunk:
      if (msg->compat_flags() & 0x02) minimum = "7.3.0.0";
      break;
    default:
      break;
  }
  return !minimum || VerionSupport(peer_version, minimum);
}

void NodeMsgPreProcess(NetMessage* msg, const std::string& peer_version) {
  if (msg && msg->msg_type() == kHeartbeat && VerionSupport(peer_version, "7.2.0")) msg->AddFeatureFlag(0x60);
}

}  // namespace NodesTk
