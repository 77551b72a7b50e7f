// The liveness ping between mirror partners and its answer. The partner's database cache thread
// pings to learn whether this server answers; the connection pools send the same ping with
// feature bit kProbeFlag set to test one pair of local and peer interfaces.
//
// Payloads (after the u32 compat word when kCompatFlagLeadingWord is set):
//   MirrorPingMsg 1105: empty
//   MirrorPongMsg 1106: u32 value, always 1 from a live server (layout in SimpleRespMsgs.h)
#pragma once

#include <cstdint>

#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"

class MirrorPingMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 1105;
  // Set by the interface probe of the connection pools; clear on a partner's liveness ping.
  static constexpr uint16_t kProbeFlag = 1;

  MirrorPingMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kProbeFlag; }
  bool IsProbe() const { return IsFeatureFlagSet(kProbeFlag); }
};
