// The heartbeat (type 1020): the acknowledgeable datagram by which a node describes itself (the
// request for one, type 1019, is HeartbeatRequestMsg). The message owns its strings, NIC lists
// and feature bits.
//
// Heartbeat payload (little-endian; no leading compat word; [bit] is a feature_flags bit;
// strings are u32 length, bytes and NUL, the ack id padded with zeros to a multiple of 4 counted
// from its length word):
//   feature bits (BitStore wire form), u64 u64_a, u64 u64_b, u32 node_type, u32 version_code,
//   [0x08] version, node_name, ack_id, u32 node_id, u32 root_id, u8 root_mirrored, u8 is_master,
//   u16 port_udp, u16 port_tcp,
//   nic_list: u32 count, NIC records in format 0x1 with [0x02], +0x2 with [0x20], +0x8 with [0x40];
//     without [0x02] only the IPv4 entries are written and counted,
//   [0x04] sync_nic_list: u32 count, records in format 0x1, +0x2 with [0x20], +0x8 with [0x40],
//   [0x10] two strings, [0x80] a string and a u32 (read only; this server never writes them).
// Trailing bytes after the last field are ignored.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/net/message/BitStore.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/sock/NicAddress.h"
#include "common/toolkit/NodeType.h"

class HeartbeatMsg : public AcknowledgeableMsgEncDec<HeartbeatMsg> {
 public:
  static constexpr uint16_t kMsgType = 1020;
  static constexpr uint32_t kVersionCode = 0x04070300;

  static constexpr uint16_t kFlagIpv6 = 0x02;
  static constexpr uint16_t kFlagSyncNics = 0x04;
  static constexpr uint16_t kFlagVersion = 0x08;
  static constexpr uint16_t kFlagExtraStrings = 0x10;
  static constexpr uint16_t kFlagNicState = 0x20;
  static constexpr uint16_t kFlagNicLinkLayer = 0x40;
  static constexpr uint16_t kFlagExtraString80 = 0x80;

  HeartbeatMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return 0xFF; }
  void RemoveIpv6Flag() override { ClearFeatureFlag(kFlagIpv6); }
  void RemoveSyncNicFlag() override { ClearFeatureFlag(kFlagSyncNics); }
  void RemoveVersionInfo() override { ClearFeatureFlag(kFlagVersion); }

  static void Encode(const HeartbeatMsg* obj, Encoder& enc);
  static void Encode(HeartbeatMsg* obj, Decoder& dec);

  // NIC record formats of the two lists under the message's feature flags.
  uint32_t NicFormat() const;
  uint32_t SyncNicFormat() const;

  BitStore feature_bits;
  uint64_t u64_a = 0;
  uint64_t u64_b = 0;
  NodeType node_type = NodeType::kInvalid;
  uint32_t version_code = 0;
  std::string version;
  std::string node_name;
  uint32_t node_id = 0;
  uint32_t root_id = 0;
  bool root_mirrored = false;
  bool is_master = false;
  uint16_t port_udp = 0;
  uint16_t port_tcp = 0;
  std::list<NicAddress> nic_list;
  std::list<NicAddress> sync_nic_list;
  std::string flag10_str_a;
  std::string flag10_str_b;
  std::string flag80_str;
  uint32_t flag80_u32 = 0;
};
