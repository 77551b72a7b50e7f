/*
 * Turns three monitoring messages into payload bytes and back. The stream carries no field tags,
 * so an encoder and its decoder must walk the same fields in the same order, and a change to one
 * needs the same change in the other. The decoders read straight through and report success
 * through the decoder's state at the end, so a false result can leave the message partly filled.
 */
#include "common/nodes/NicStatusMsgs.h"

#include "common/nodes/NodeRecordCodec.h"

namespace {

// One format serves both NIC lists of the dump reply and of the publish message; encoder and
// decoder share it, so record sizes agree.
constexpr uint32_t kDumpNicFormat = nicrecord::kFmtIpv6 | nicrecord::kFmtState | nicrecord::kFmtLinkLayer;

}  // namespace

void RequestMdsDataRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  const Data& d = data_;
  enc % encdec::Str(d.node_name, 1) % d.node_id;
  nicrecord::EncodeList(IsFeatureFlagSet(kFullNicForm) ? nicrecord::kFmtIpv6 : 0, d.nic_list, enc);
  enc % d.is_root % d.indirect_work_count % d.direct_work_count % d.client_session_count % d.space_total %
      d.space_free % d.inodes_total % d.inodes_free;
  enc % encdec::Collection<false>(*high_res_stats_);
}

bool RequestMdsDataRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  Data& d = data_;
  dec % encdec::Str(d.node_name, 1) % d.node_id;
  nicrecord::DecodeList(IsFeatureFlagSet(kFullNicForm) ? nicrecord::kFmtIpv6 : 0, d.nic_list, dec);
  dec % d.is_root % d.indirect_work_count % d.direct_work_count % d.client_session_count % d.space_total %
      d.space_free % d.inodes_total % d.inodes_free;
  // Decoding the same object twice must not append to the earlier records. The pointer returns to
  // the message's own list because a caller's list is const here.
  own_stats_.clear();
  high_res_stats_ = &own_stats_;
  uint32_t count = 0;
  dec % count;
  // Records stop with the data; a count that promises more than follows fails the decode.
  for (uint32_t i = 0; i < count && dec.Good(); ++i) {
    // With 52-byte records, a count of 2 and 100 bytes left, the first record is read, 48 bytes
    // remain, and the decode fails with one record kept.
    if (dec.Remaining() < HighResStatsRecord::kWireSize) {
      dec.Fail();
      break;
    }
    HighResStatsRecord rec;
    dec % rec;
    own_stats_.push_back(rec);
  }
  return dec.Good();
}

void DumpNicStatusRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  nicrecord::EncodeList(kDumpNicFormat, local_nics, enc);
  nicrecord::EncodeList(kDumpNicFormat, sync_nics, enc);
  enc % result % encdec::Collection<true>(mgr_rows) % encdec::Collection<true>(mds_rows) %
      encdec::Collection<true>(oss_rows);
}

bool DumpNicStatusRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  nicrecord::DecodeList(kDumpNicFormat, local_nics, dec);
  nicrecord::DecodeList(kDumpNicFormat, sync_nics, dec);
  dec % result % encdec::Collection<true>(mgr_rows) % encdec::Collection<true>(mds_rows) %
      encdec::Collection<true>(oss_rows);
  return dec.Good();
}

void PublishNicsStatesMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  enc % node_id % node_type;
  nicrecord::EncodeList(kDumpNicFormat, nics, enc);
  nicrecord::EncodeList(kDumpNicFormat, sync_nics, enc);
}

bool PublishNicsStatesMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  dec % node_id % node_type;
  nicrecord::DecodeList(kDumpNicFormat, nics, dec);
  nicrecord::DecodeList(kDumpNicFormat, sync_nics, dec);
  return dec.Good();
}
