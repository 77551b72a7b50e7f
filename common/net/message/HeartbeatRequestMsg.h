// The datagram that asks a node for its heartbeat (the management node answers with its
// HeartbeatMsg 1020, NIC states included). Everything it asks is in feature_flags; the payload
// is empty (writing writes nothing, reading accepts any payload).
//
// feature_flags: 0x01 IPv6 addresses, 0x04 sync NICs, 0x08 version information, 0x10 NIC
// states, 0x20 the asker is a client; 0x02 is understood but never cleared here.
#pragma once

#include <cstdint>

#include "common/net/message/SimpleMsg.h"

class HeartbeatRequestMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 1019;
  static constexpr uint16_t kFlagIpv6 = 0x01;
  static constexpr uint16_t kFlagSyncNics = 0x04;
  static constexpr uint16_t kFlagVersionInfo = 0x08;
  static constexpr uint16_t kFlagNicStates = 0x10;
  static constexpr uint16_t kFlagFromClient = 0x20;
  // What a server asks for; a client adds kFlagFromClient.
  static constexpr uint16_t kServerFlags = 0x1D;

  HeartbeatRequestMsg() : SimpleMsg(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0x3F; }
  void RemoveIpv6Flag() override { ClearFeatureFlag(kFlagIpv6); }
  void RemoveSyncNicFlag() override { ClearFeatureFlag(kFlagSyncNics); }
  void RemoveVersionInfo() override { ClearFeatureFlag(kFlagVersionInfo); }
};
