// Replies that carry node lists (Node::EncodeVec / Node::DecodeVec): the node-list reply and the
// version reply. Their header feature_flags say which parts of each node record are present.
//
// GetNodesRespMsg (1018), after the compat word when flagged:
//   with 0x008: u32 short_answer only (written, never read);
//   otherwise: node list, u32 root_node_id, u8 root_is_mirrored, with 0x010: u8 last_page.
//   Record flags: 0x001 ipv6, 0x002 sync_nics, 0x004 version_info, 0x020 no_nics,
//   0x040 extra_strings, 0x080 nic_state, 0x100 nic_link_layer, 0x200 client_identity.
// GetVersionRespMsg (1116): node list with 0x001 ipv6, 0x002 sync_nics, 0x004 version_info.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/net/message/NetMessage.h"
#include "common/nodes/Node.h"

class GetNodesRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 1018;
  static constexpr uint16_t kFlagIpv6 = 0x001;
  static constexpr uint16_t kFlagSyncNics = 0x002;
  static constexpr uint16_t kFlagVersionInfo = 0x004;
  static constexpr uint16_t kFlagShortAnswer = 0x008;
  static constexpr uint16_t kFlagLastPage = 0x010;
  static constexpr uint16_t kFlagNoNics = 0x020;
  static constexpr uint16_t kFlagExtraStrings = 0x040;
  static constexpr uint16_t kFlagNicState = 0x080;
  static constexpr uint16_t kFlagNicLinkLayer = 0x100;
  static constexpr uint16_t kFlagClientIdentity = 0x200;

  GetNodesRespMsg() : NetMessage(kMsgType) {}

  uint16_t GetFeatureMask() const override { return 0x3FF; }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  NodeRecordFlags RecordFlags() const;

  std::vector<std::shared_ptr<Node>> nodes;
  uint32_t root_node_id = 0;
  bool root_is_mirrored = false;
  uint32_t short_answer = 0;
  bool last_page = false;
};

class GetVersionRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 1116;

  GetVersionRespMsg() : NetMessage(kMsgType) {}

  uint16_t GetFeatureMask() const override { return 0x7; }
  void RemoveIpv6Flag() override { ClearFeatureFlag(0x001); }
  void RemoveSyncNicFlag() override { ClearFeatureFlag(0x002); }
  void RemoveVersionInfo() override { ClearFeatureFlag(0x004); }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  NodeRecordFlags RecordFlags() const;

  std::vector<std::shared_ptr<Node>> nodes;
};

// The reply objects of this library's reply types (1018, 1116, 1225, 1229); null for any other type. The
// server's message factory consults it next to the common response table.
std::unique_ptr<NetMessage> CreateNodesResponseMessage(unsigned short type);
