/*
 * Turns a heartbeat into bytes and back, with the feature flags deciding which optional fields
 * exist and how NIC records are laid out. Both Encode overloads walk the shared fields in the same
 * order and take the NIC formats from the same two helpers, so a change to one needs its match in
 * the other. The flags must be set before either runs, because the payload does not carry them.
 */
#include "common/nodes/HeartbeatMsg.h"

#include "common/net/sock/NetworkCard.h"
#include "common/nodes/NodeRecordCodec.h"

// With kFlagIpv6 and kFlagNicLinkLayer set, the result is 0x1 + 0x8 = 0x9.
uint32_t HeartbeatMsg::NicFormat() const {
  uint32_t format = 0;
  if (IsFeatureFlagSet(kFlagIpv6)) format |= nicrecord::kFmtIpv6;
  if (IsFeatureFlagSet(kFlagNicState)) format |= nicrecord::kFmtState;
  if (IsFeatureFlagSet(kFlagNicLinkLayer)) format |= nicrecord::kFmtLinkLayer;
  return format;
}

// The sync list is always in the IPv6-capable form.
uint32_t HeartbeatMsg::SyncNicFormat() const { return NicFormat() | nicrecord::kFmtIpv6; }

void HeartbeatMsg::Encode(const HeartbeatMsg* obj, Encoder& enc) {
  enc % obj->feature_bits % obj->u64_a % obj->u64_b % obj->node_type % obj->version_code;
  if (obj->IsFeatureFlagSet(kFlagVersion)) enc % encdec::Str(obj->version, 1);
  enc % encdec::Str(obj->node_name, 1) % encdec::Str(obj->ack_id_, 4) % obj->node_id % obj->root_id %
      obj->root_mirrored % obj->is_master % obj->port_udp % obj->port_tcp;
  if (obj->IsFeatureFlagSet(kFlagIpv6)) {
    nicrecord::EncodeList(obj->NicFormat(), obj->nic_list, enc);
  } else {
    // The format lacks the IPv6 bit on this path, so the list is cut to the entries it can carry.
    nicrecord::EncodeList(obj->NicFormat(), NetworkCard::nic_list_ipv4_only(obj->nic_list), enc);
  }
  if (obj->IsFeatureFlagSet(kFlagSyncNics)) nicrecord::EncodeList(obj->SyncNicFormat(), obj->sync_nic_list, enc);
}

// This overload reads, despite its name. It returns nothing, so a failed decode has to be looked
// up in the decoder.
void HeartbeatMsg::Encode(HeartbeatMsg* obj, Decoder& dec) {
  dec % obj->feature_bits % obj->u64_a % obj->u64_b % obj->node_type % obj->version_code;
  if (obj->IsFeatureFlagSet(kFlagVersion)) dec % encdec::Str(obj->version, 1);
  dec % encdec::Str(obj->node_name, 1) % encdec::Str(obj->ack_id_, 4) % obj->node_id % obj->root_id %
      obj->root_mirrored % obj->is_master % obj->port_udp % obj->port_tcp;
  nicrecord::DecodeList(obj->NicFormat(), obj->nic_list, dec);
  if (obj->IsFeatureFlagSet(kFlagSyncNics)) nicrecord::DecodeList(obj->SyncNicFormat(), obj->sync_nic_list, dec);
  if (obj->IsFeatureFlagSet(kFlagExtraStrings)) {
    dec % encdec::Str(obj->flag10_str_a, 1) % encdec::Str(obj->flag10_str_b, 1);
  }
  if (obj->IsFeatureFlagSet(kFlagExtraString80)) dec % encdec::Str(obj->flag80_str, 1) % obj->flag80_u32;
}
