// The progress of chunk garbage collection (QueryGcDeletedProgressMsg, 9201; reply
// QueryGcDeletedProgressRespMsg, 9202), asked by an administration tool. The same request can
// pause or resume the collector's timers or reset its progress instead: one action per request,
// the first set of pause, resume, clear; none set is a progress query. Plain messages.
// Request payload (after the optional compat word):
//   u32 query_id, u8 resume, u8 pause, u8 clear, u8 reserved_flag (any non-zero byte is true)
// Reply payload (after the optional compat word):
//   u32 query_id, then four lists of u64, each as u32 total length (8-byte head included),
//   u32 count, the values: deleted_totals, sample_times (system clock, ns since the epoch),
//   deleted_deltas, deleted_plus_estimates (entry i of each is sample i, oldest first);
//   u32 peer_node_id, u8 is_master. Sent with compat flags 1.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"

class QueryGcDeletedProgressMsg : public NetMessageEncDec<QueryGcDeletedProgressMsg> {
 public:
  static constexpr uint16_t kMsgType = 9201;
  static constexpr uint16_t kRespMsgType = 9202;

  QueryGcDeletedProgressMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->query_id % obj->resume % obj->pause % obj->clear % obj->reserved_flag;
  }

  uint32_t query_id = 0;
  bool resume = false;
  bool pause = false;
  bool clear = false;
  bool reserved_flag = false;
};

class QueryGcDeletedProgressRespMsg : public NetMessageEncDec<QueryGcDeletedProgressRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 9202;

  QueryGcDeletedProgressRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->query_id % encdec::Collection<true>(obj->deleted_totals) % encdec::Collection<true>(obj->sample_times) %
        encdec::Collection<true>(obj->deleted_deltas) % encdec::Collection<true>(obj->deleted_plus_estimates) %
        obj->peer_node_id % obj->is_master;
  }

  uint32_t query_id = 0;
  std::vector<uint64_t> deleted_totals;
  std::vector<uint64_t> sample_times;
  std::vector<uint64_t> deleted_deltas;
  std::vector<uint64_t> deleted_plus_estimates;
  uint32_t peer_node_id = 0;
  bool is_master = false;
};
