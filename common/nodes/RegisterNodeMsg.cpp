/*
 * Writes and reads the node-id request payload in one fixed field order that both directions must
 * share. The feature bits travel first because they decide the NIC record format and which
 * optional fields follow.
 */
#include "common/nodes/RegisterNodeMsg.h"

#include "common/net/message/EncDec.h"
#include "common/nodes/NodeRecordCodec.h"

uint32_t RegisterNodeMsg::NicFormat() const { return IsFeatureFlagSet(kFlagIpv6) ? nicrecord::kFmtIpv6 : 0; }

void RegisterNodeMsg::Encode(const RegisterNodeMsg* obj, Encoder& enc) {
  enc % obj->feature_bits % obj->reserved_a % obj->reserved_b % encdec::Str(obj->node_name, 1);
  nicrecord::EncodeList(obj->NicFormat(), obj->nic_list, enc);
  enc % obj->node_type % obj->version_code;
  if (obj->IsFeatureFlagSet(kFlagVersion)) enc % encdec::Str(obj->version, 1);
  enc % obj->node_id % obj->root_id % obj->root_mirrored % obj->port_udp % obj->port_tcp;
  if (obj->IsFeatureFlagSet(kFlagSyncNics)) nicrecord::EncodeList(nicrecord::kFmtIpv6, obj->sync_nic_list, enc);
}

// The decoding overload, chosen by the Decoder argument. Each optional field is read only if its
// bit arrived set; otherwise the member keeps its value.
void RegisterNodeMsg::Encode(RegisterNodeMsg* obj, Decoder& dec) {
  dec % obj->feature_bits % obj->reserved_a % obj->reserved_b % encdec::Str(obj->node_name, 1);
  // NicFormat() looks at the feature bits decoded just above, so this cannot move ahead of them.
  nicrecord::DecodeList(obj->NicFormat(), obj->nic_list, dec);
  dec % obj->node_type % obj->version_code;
  if (obj->IsFeatureFlagSet(kFlagVersion)) dec % encdec::Str(obj->version, 1);
  dec % obj->node_id % obj->root_id % obj->root_mirrored % obj->port_udp % obj->port_tcp;
  if (obj->IsFeatureFlagSet(kFlagSyncNics)) nicrecord::DecodeList(nicrecord::kFmtIpv6, obj->sync_nic_list, dec);
  if (obj->IsFeatureFlagSet(kFlagExtraStrings)) {
    dec % encdec::Str(obj->flag08_str_a, 1) % encdec::Str(obj->flag08_str_b, 1);
  }
  if (obj->IsFeatureFlagSet(kFlagExtraString10)) dec % encdec::Str(obj->flag10_str, 1) % obj->flag10_u32;
}
