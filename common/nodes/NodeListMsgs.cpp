#include "common/nodes/NodeListMsgs.h"

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/nodes/NicStatusMsgs.h"

NodeRecordFlags GetNodesRespMsg::RecordFlags() const {
  NodeRecordFlags f;
  f.ipv6 = IsFeatureFlagSet(kFlagIpv6);
  f.sync_nics = IsFeatureFlagSet(kFlagSyncNics);
  f.version_info = IsFeatureFlagSet(kFlagVersionInfo);
  f.no_nics = IsFeatureFlagSet(kFlagNoNics);
  f.extra_strings = IsFeatureFlagSet(kFlagExtraStrings);
  f.nic_state = IsFeatureFlagSet(kFlagNicState);
  f.nic_link_layer = IsFeatureFlagSet(kFlagNicLinkLayer);
  f.client_identity = IsFeatureFlagSet(kFlagClientIdentity);
  return f;
}

void GetNodesRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc.Put(compat_word());
  if (IsFeatureFlagSet(kFlagShortAnswer)) {
    enc.Put(short_answer);
    return;
  }
  Node::EncodeVec(nodes, RecordFlags(), enc);
  enc.Put(root_node_id);
  enc.Put(static_cast<uint8_t>(root_is_mirrored ? 1 : 0));
  if (IsFeatureFlagSet(kFlagLastPage)) enc.Put(static_cast<uint8_t>(last_page ? 1 : 0));
}

bool GetNodesRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec.Get(word);
    set_compat_word(word);
  }
  Node::DecodeVec(nodes, RecordFlags(), dec);
  dec.Get(root_node_id);
  dec.Get(root_is_mirrored);
  if (IsFeatureFlagSet(kFlagLastPage)) dec.Get(last_page);
  return dec.Good();
}

NodeRecordFlags GetVersionRespMsg::RecordFlags() const {
  NodeRecordFlags f;
  f.ipv6 = IsFeatureFlagSet(0x001);
  f.sync_nics = IsFeatureFlagSet(0x002);
  f.version_info = IsFeatureFlagSet(0x004);
  return f;
}

void GetVersionRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc.Put(compat_word());
  Node::EncodeVec(nodes, RecordFlags(), enc);
}

bool GetVersionRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec.Get(word);
    set_compat_word(word);
  }
  Node::DecodeVec(nodes, RecordFlags(), dec);
  return dec.Good();
}

std::unique_ptr<NetMessage> CreateNodesResponseMessage(unsigned short type) {
  switch (type) {
    case GetNodesRespMsg::kMsgType: return std::make_unique<GetNodesRespMsg>();
    case GetVersionRespMsg::kMsgType: return std::make_unique<GetVersionRespMsg>();
    case PublishNicsStatesRespMsg::kMsgType: return std::make_unique<PublishNicsStatesRespMsg>();
    case DumpNicStatusRespMsg::kMsgType: return std::make_unique<DumpNicStatusRespMsg>();
    default: return nullptr;
  }
}
