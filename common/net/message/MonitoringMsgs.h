// Monitoring and administration requests without NIC records and their replies (the ones that
// carry NIC lists live in common/nodes/NicStatusMsgs.h). Every payload starts with the u32 compat
// word when the header's compat_flags has kCompatFlagLeadingWord. Integers little-endian; strings
// marked "unpadded" are u32 length, the bytes and one NUL, with the next field right behind it.
//
// HighResStatsRecord, 52 bytes: u64 stats_time_ms, u32 busy_workers, u32 queued_works,
//   u64 bytes_written, u64 bytes_read, u64 net_send_bytes, u64 net_recv_bytes, u32 work_requests.
//   A list of them: u32 count, then the records.
// GetHighResStatsMsg (2051; RequestMdsDataMsg 6003 shares it), feature mask 1:
//   u64 last_stats_time_ms; with bit 1 (kHighResStatsCidrList) the unpadded string cidr_list.
// GetHighResStatsRespMsg (2052), feature mask 7: work_queue_stats; with bit 1
//   (kHighResStatsThreeQueues) the unlink, S3-get and S3-put lists; with bit 2
//   (kHighResStatsFourQueues) the unlink, S3-get, S3-put and comm lists, read after those of bit
//   1 and taking their place; with bit 4 (kHighResStatsResult) i32 result. Every list is a list
//   of HighResStatsRecord. The server sets bit 2, and bit 4 when the request named networks.
// StatOsdPathMsg (2031): u16 value (unused here), feature mask 1.
// StatOsdPathRespMsg (2032): i32 result, i64 space_total, space_free, inodes_total, inodes_free.
// GetNodeInfoMsg (6007), ListLogAuditInfoMsg (2191): no payload; anything sent is ignored.
// GetNodeInfoRespMsg (6008): unpadded node_name, u32 node_id, unpadded cpu_name, u32 cpu_count,
//   u32 cpu_mhz, u32 mem_total, u32 mem_free, unpadded log_file_path.
// ListLogAuditInfoRespMsg (2192): unpadded audit_events, unpadded audit_path.
// DumpNicStatusMsg (1228): one signed byte node_type; an empty payload fails.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"
#include "common/threading/HighResolutionStats.h"

struct HighResStatsRecord {
  static constexpr uint32_t kWireSize = 52;

  uint64_t stats_time_ms = 0;
  HighResolutionStats stats;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->stats_time_ms % obj->stats.busy_workers % obj->stats.queued_works % obj->stats.bytes_written %
        obj->stats.bytes_read % obj->stats.net_bytes_sent % obj->stats.net_bytes_received % obj->stats.work_requests;
  }
};

namespace encdec {
template <>
struct MinWireSize<HighResStatsRecord> {
  static constexpr uint32_t value = HighResStatsRecord::kWireSize;
};
}  // namespace encdec

using HighResStatsList = std::list<HighResStatsRecord>;

class GetHighResStatsMsg : public NetMessageEncDec<GetHighResStatsMsg> {
 public:
  static constexpr uint16_t kMsgType = 2051;
  static constexpr uint16_t kHighResStatsCidrList = 1;

  GetHighResStatsMsg() : NetMessageEncDec(kMsgType) {}
  GetHighResStatsMsg(uint64_t last_stats_time_ms, std::string cidr_list, uint16_t features)
      : GetHighResStatsMsg(kMsgType, last_stats_time_ms, std::move(cidr_list), features) {}

  uint16_t GetFeatureMask() const override { return 1; }

  uint64_t last_stats_time_ms() const { return last_stats_time_ms_; }
  const std::string& cidr_list() const { return cidr_list_; }
  // The comma-separated items of cidr_list, trimmed, without empty ones.
  std::unordered_set<std::string> GetcidrStrSet() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->last_stats_time_ms_;
    if (obj->IsFeatureFlagSet(kHighResStatsCidrList)) ctx % encdec::Str(obj->cidr_list_, 1);
  }

 protected:
  GetHighResStatsMsg(uint16_t type, uint64_t last_stats_time_ms, std::string cidr_list, uint16_t features)
      : NetMessageEncDec(type), last_stats_time_ms_(last_stats_time_ms), cidr_list_(std::move(cidr_list)) {
    set_feature_flags(features);
  }
  explicit GetHighResStatsMsg(uint16_t type) : NetMessageEncDec(type) {}

 private:
  uint64_t last_stats_time_ms_ = 0;
  std::string cidr_list_;
};

class RequestMdsDataMsg : public GetHighResStatsMsg {
 public:
  static constexpr uint16_t kMsgType = 6003;

  RequestMdsDataMsg() : GetHighResStatsMsg(kMsgType) {}
  RequestMdsDataMsg(uint64_t last_stats_time_ms, std::string cidr_list, uint16_t features)
      : GetHighResStatsMsg(kMsgType, last_stats_time_ms, std::move(cidr_list), features) {}
};

class GetHighResStatsRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 2052;
  static constexpr uint16_t kHighResStatsThreeQueues = 1;
  static constexpr uint16_t kHighResStatsFourQueues = 2;
  static constexpr uint16_t kHighResStatsResult = 4;
  // Normal work queues, unlink, S3 get, S3 put, comm.
  static constexpr size_t kGroups = 5;
  using Lists = std::array<HighResStatsList, kGroups>;

  GetHighResStatsRespMsg() : NetMessage(kMsgType), lists_(&own_lists_) {}
  // The handler's form: lists must outlive the message; with_result adds kHighResStatsResult.
  GetHighResStatsRespMsg(const Lists* lists, bool with_result, int32_t result)
      : NetMessage(kMsgType), lists_(lists), result_(result) {
    set_feature_flags(with_result ? kHighResStatsFourQueues | kHighResStatsResult : kHighResStatsFourQueues);
  }
  GetHighResStatsRespMsg(const GetHighResStatsRespMsg&) = delete;
  GetHighResStatsRespMsg& operator=(const GetHighResStatsRespMsg&) = delete;

  uint16_t GetFeatureMask() const override { return 7; }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  const Lists& lists() const { return *lists_; }
  const HighResStatsList& work_queue_stats() const { return (*lists_)[0]; }
  int32_t result() const { return result_; }

 private:
  Lists own_lists_;
  const Lists* lists_;
  int32_t result_ = 0;
};

class StatOsdPathMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kMsgType = 2031;

  explicit StatOsdPathMsg(uint16_t value = 0) : SimpleUInt16Msg(kMsgType, value) {}
  uint16_t GetFeatureMask() const override { return 1; }
};

class StatOsdPathRespMsg : public NetMessageEncDec<StatOsdPathRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2032;

  StatOsdPathRespMsg() : NetMessageEncDec(kMsgType) {}
  StatOsdPathRespMsg(int32_t result, int64_t space_total, int64_t space_free, int64_t inodes_total,
                     int64_t inodes_free)
      : NetMessageEncDec(kMsgType),
        result_(result),
        space_total_(space_total),
        space_free_(space_free),
        inodes_total_(inodes_total),
        inodes_free_(inodes_free) {}

  int32_t result() const { return result_; }
  int64_t space_total() const { return space_total_; }
  int64_t space_free() const { return space_free_; }
  int64_t inodes_total() const { return inodes_total_; }
  int64_t inodes_free() const { return inodes_free_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result_ % obj->space_total_ % obj->space_free_ % obj->inodes_total_ % obj->inodes_free_;
  }

 private:
  int32_t result_ = 0;
  int64_t space_total_ = 0;
  int64_t space_free_ = 0;
  int64_t inodes_total_ = 0;
  int64_t inodes_free_ = 0;
};

class GetNodeInfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 6007;
  GetNodeInfoMsg() : SimpleMsg(kMsgType) {}
};

struct GeneralNodeInfo {
  std::string cpu_name;
  int32_t cpu_mhz = 0;
  int32_t cpu_count = 0;
  int32_t mem_total = 0;
  int32_t mem_free = 0;
  std::string log_file_path;
};

class GetNodeInfoRespMsg : public NetMessageEncDec<GetNodeInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 6008;

  GetNodeInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  GetNodeInfoRespMsg(std::string node_name, uint32_t node_id, GeneralNodeInfo info)
      : NetMessageEncDec(kMsgType), node_name_(std::move(node_name)), node_id_(node_id), info_(std::move(info)) {}

  const std::string& node_name() const { return node_name_; }
  uint32_t node_id() const { return node_id_; }
  const GeneralNodeInfo& info() const { return info_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->node_name_, 1) % obj->node_id_ % encdec::Str(obj->info_.cpu_name, 1) %
        obj->info_.cpu_count % obj->info_.cpu_mhz % obj->info_.mem_total % obj->info_.mem_free %
        encdec::Str(obj->info_.log_file_path, 1);
  }

 private:
  std::string node_name_;
  uint32_t node_id_ = 0;
  GeneralNodeInfo info_;
};

class ListLogAuditInfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 2191;
  ListLogAuditInfoMsg() : SimpleMsg(kMsgType) {}
};

class ListLogAuditInfoRespMsg : public NetMessageEncDec<ListLogAuditInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2192;

  ListLogAuditInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  ListLogAuditInfoRespMsg(std::string events, std::string path)
      : NetMessageEncDec(kMsgType), audit_events_(std::move(events)), audit_path_(std::move(path)) {}

  const std::string& audit_events() const { return audit_events_; }
  const std::string& audit_path() const { return audit_path_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->audit_events_, 1) % encdec::Str(obj->audit_path_, 1);
  }

 private:
  std::string audit_events_;
  std::string audit_path_;
};

class DumpNicStatusMsg : public NetMessageEncDec<DumpNicStatusMsg> {
 public:
  static constexpr uint16_t kMsgType = 1228;

  explicit DumpNicStatusMsg(int8_t node_type = 0) : NetMessageEncDec(kMsgType), node_type_(node_type) {}

  int node_type() const { return node_type_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type_;
  }

 private:
  int8_t node_type_ = 0;
};
