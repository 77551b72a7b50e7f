// The node-id reservation request (type 1039): a server without a stored id asks the master
// management node for one; the answer is RegisterNodeRespMsg (1040, ClusterMapRespMsgs.h), whose
// id 0 means refused. The message owns its strings, NIC lists and feature bits.
//
// Payload (little-endian; after the u32 compat word when compat_flags has
// kCompatFlagLeadingWord; strings are u32 length, bytes and NUL, unpadded; [bit] is a
// feature_flags bit):
//   feature bits (BitStore wire form), u64 reserved_a, u64 reserved_b, node_name,
//   nic_list: u32 count + NIC records, format 1 with [0x01], else the IPv4-only form 0 (IPv6
//     entries are left out and not counted),
//   u32 node_type, u32 version_code, [0x04] version, u32 node_id, u32 root_id,
//   u8 root_mirrored, u16 port_udp, u16 port_tcp,
//   [0x02] sync_nic_list: u32 count + records in format 1,
//   [0x08] two strings, [0x10] a string and a u32 (read only; this server never sets them).
// A payload that ends early leaves the missing fields 0 and fails to decode.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/net/message/BitStore.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/sock/NicAddress.h"
#include "common/toolkit/NodeType.h"

class RegisterNodeMsg : public NetMessageEncDec<RegisterNodeMsg> {
 public:
  static constexpr uint16_t kMsgType = 1039;
  static constexpr uint16_t kFlagIpv6 = 0x01;
  static constexpr uint16_t kFlagSyncNics = 0x02;
  static constexpr uint16_t kFlagVersion = 0x04;
  static constexpr uint16_t kFlagExtraStrings = 0x08;
  static constexpr uint16_t kFlagExtraString10 = 0x10;

  RegisterNodeMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return 0x1F; }
  void RemoveIpv6Flag() override { ClearFeatureFlag(kFlagIpv6); }
  void RemoveSyncNicFlag() override { ClearFeatureFlag(kFlagSyncNics); }
  void RemoveVersionInfo() override { ClearFeatureFlag(kFlagVersion); }

  static void Encode(const RegisterNodeMsg* obj, Encoder& enc);
  static void Encode(RegisterNodeMsg* obj, Decoder& dec);

  uint32_t NicFormat() const;

  BitStore feature_bits;
  uint64_t reserved_a = 0;
  uint64_t reserved_b = 0;
  std::string node_name;
  std::list<NicAddress> nic_list;
  NodeType node_type = NodeType::kInvalid;
  uint32_t version_code = 0;
  std::string version;
  uint32_t node_id = 0;
  uint32_t root_id = 0;
  bool root_mirrored = false;
  uint16_t port_udp = 0;
  uint16_t port_tcp = 0;
  std::list<NicAddress> sync_nic_list;
  std::string flag08_str_a;
  std::string flag08_str_b;
  std::string flag10_str;
  uint32_t flag10_u32 = 0;
};
