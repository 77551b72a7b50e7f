// Monitoring replies that carry NIC records (nicrecord forms), so they live with the NIC codec.
// Each payload starts with the u32 compat word when compat_flags has kCompatFlagLeadingWord;
// "unpadded" strings are u32 length, the bytes and one NUL, nothing after them.
//
// RequestMdsDataRespMsg (6005), feature mask 1: unpadded node_name, u32 node_id, nic_list (u32
//   count, records in the IPv6-capable 40-byte form with feature bit 1, else the 24-byte IPv4
//   form with IPv6 NICs left out), u8 is_root, u32 indirect_work_count, u32 direct_work_count,
//   u32 client_session_count, i64 space_total, space_free, inodes_total, inodes_free, then
//   high_res_stats (u32 count, 52-byte records; reading stops where the data runs out).
// DumpNicStatusRespMsg (1229): local_nics, sync_nics (u32 count, 52-byte records of format
//   1|2|8), u32 result, then mgr_rows, mds_rows, oss_rows, each a collection (u32 total length
//   with its 8 head bytes, u32 count) of rows: u16 node_id, u8 sync_pool, u8 nic_type, unpadded
//   ip, then a collection of the same kind of pairs: unpadded address text, u64 age in seconds.
// PublishNicsStatesMsg (1224): u32 node_id, u32 node_type, nics, sync_nics (u32 count, 52-byte
//   records of format 1|2|8: u32 mark, u8 family, 3 zero, 16-byte address, 16-byte name, u8 type,
//   3 zero, u32 state, u32 link layer). A list cut inside a record keeps the records before it
//   and fails the decode. Answered by PublishNicsStatesRespMsg (1225), the OrvuErr as u32.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/net/message/MonitoringMsgs.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/NicAddress.h"

class RequestMdsDataRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 6005;
  static constexpr uint16_t kFullNicForm = 1;

  struct Data {
    std::string node_name;
    uint32_t node_id = 0;
    std::list<NicAddress> nic_list;
    bool is_root = false;
    uint32_t indirect_work_count = 0;
    uint32_t direct_work_count = 0;
    uint32_t client_session_count = 0;
    int64_t space_total = 0;
    int64_t space_free = 0;
    int64_t inodes_total = 0;
    int64_t inodes_free = 0;
  };

  RequestMdsDataRespMsg() : NetMessage(kMsgType), high_res_stats_(&own_stats_) {}
  // stats must outlive the message.
  RequestMdsDataRespMsg(Data data, const HighResStatsList* stats)
      : NetMessage(kMsgType), data_(std::move(data)), high_res_stats_(stats) {
    set_feature_flags(kFullNicForm);
  }
  RequestMdsDataRespMsg(const RequestMdsDataRespMsg&) = delete;
  RequestMdsDataRespMsg& operator=(const RequestMdsDataRespMsg&) = delete;

  uint16_t GetFeatureMask() const override { return 1; }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  const Data& data() const { return data_; }
  const HighResStatsList& high_res_stats() const { return *high_res_stats_; }

 private:
  Data data_;
  HighResStatsList own_stats_;
  const HighResStatsList* high_res_stats_;
};

struct DumpNicUnreachable {
  std::string ip;
  uint64_t age_secs = 0;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ip, 1) % obj->age_secs;
  }
};

struct DumpNicStatusData {
  uint16_t node_id = 0;
  bool sync_pool = false;
  uint32_t nic_type = 0;
  std::string ip;
  std::vector<DumpNicUnreachable> unreachable;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_id % obj->sync_pool;
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      ctx % static_cast<uint8_t>(obj->nic_type);
    } else {
      int8_t type = 0;
      ctx % type;
      obj->nic_type = static_cast<uint32_t>(static_cast<int32_t>(type));
    }
    ctx % encdec::Str(obj->ip, 1) % encdec::Collection<true>(obj->unreachable);
  }
};

namespace encdec {
template <>
struct MinWireSize<DumpNicUnreachable> {
  static constexpr uint32_t value = 13;
};
template <>
struct MinWireSize<DumpNicStatusData> {
  static constexpr uint32_t value = 17;
};
}  // namespace encdec

class DumpNicStatusRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 1229;

  DumpNicStatusRespMsg() : NetMessage(kMsgType) {}

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  uint32_t result = 0;
  std::list<NicAddress> local_nics;
  std::list<NicAddress> sync_nics;
  std::vector<DumpNicStatusData> mgr_rows;
  std::vector<DumpNicStatusData> mds_rows;
  std::vector<DumpNicStatusData> oss_rows;
};

// The NIC reporter's report of the local NIC lists to the master management node.
class PublishNicsStatesMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 1224;
  static constexpr uint32_t kNicEntryLen = 52;

  PublishNicsStatesMsg() : NetMessage(kMsgType) {}

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  uint32_t node_id = 0;
  uint32_t node_type = 0;
  std::list<NicAddress> nics;
  std::list<NicAddress> sync_nics;
};

class PublishNicsStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1225;
  explicit PublishNicsStatesRespMsg(uint32_t result = 0) : SimpleIntMsg(kMsgType, result) {}
  uint32_t result() const { return value(); }
};
