// Quota, QoS, SLA and client-access replies of the management node. Each payload except that of
// RequestExceededQuotaRespMsg is preceded by the u32 compat word when compat_flags has
// kCompatFlagLeadingWord. "list" is a collection with total length; strings are padded to 4
// unless marked unpadded.
//
// RequestExceededQuotaRespMsg (2080, never a compat word): u16 pool_id, u32 data_type,
//   u32 limit_type, list of u32 ids, u32 result
// GetQuotaInfoRespMsg (2098): u32 value, u32 count, count records of 25 bytes
//   (u64, u64, u32, u32, u8)
// GetDefaultQuotaRespMsg (2110): four u64
// AddProjectQuotaInfoRespMsg (2122): u32, u64, u32
// GetSlaDataRespMsg (6010): u32 value, list of SlaData (two unpadded strings, seven u64)
// ListQosInfoRespMsg (2128): u32 op; op 0: one QosData without its second string; otherwise a
//   list of QosData, the second string present with feature bit 0x1
// ListProjectQuotaInfoRespMsg (2120): u32 op; op 0: ProjectQuotaSingle; op 5 or 6: list of u64;
//   any other op: u8 flag_1, u8 flag_2, list of ProjectQuotaData in the format of
//   ProjectQuotaFormat()
// ListClientAccessMapRespMsg (1096), ListCliAccessMapRespMsg (1122): the client-access map: u32
//   outer count; per entry an unpadded key, u32 inner count, per inner entry an i32 key and a
//   list of ClientAccess in set order.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/toolkit/OrvuErr.h"

enum class QuotaDataType : uint32_t { kUser = 1, kGroup = 2 };
enum class QuotaLimitType : uint32_t { kSize = 1, kInode = 2 };

class RequestExceededQuotaRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 2080;
  RequestExceededQuotaRespMsg() : NetMessage(kMsgType) {}

  void EncodePayload(Encoder& enc) const override { Encode(this, enc); }
  bool DecodePayload(const char* buf, size_t len) override {
    Decoder dec(buf, len);
    Encode(this, dec);
    return dec.Good();
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->pool_id % obj->data_type % obj->limit_type % encdec::Collection<true>(obj->ids) % obj->result;
  }

  uint16_t pool_id = 0;
  QuotaDataType data_type = QuotaDataType::kUser;
  QuotaLimitType limit_type = QuotaLimitType::kSize;
  std::list<uint32_t> ids;  // user or group ids over their quota
  OrvuErr result = OrvuErr::OK;
};

struct QuotaRecord {
  static constexpr uint32_t kWireLen = 25;
  uint64_t value_1 = 0;
  uint64_t value_2 = 0;
  uint32_t word_1 = 0;
  uint32_t word_2 = 0;
  bool flag = false;

  bool operator==(const QuotaRecord&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_1 % obj->value_2 % obj->word_1 % obj->word_2 % obj->flag;
  }
};

class GetQuotaInfoRespMsg : public NetMessageEncDec<GetQuotaInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2098;
  GetQuotaInfoRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value % encdec::Collection<false>(obj->records.Sel());
  }

  uint32_t value = 0;
  SendRef<std::list<QuotaRecord>> records;
};

class GetDefaultQuotaRespMsg : public NetMessageEncDec<GetDefaultQuotaRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2110;
  GetDefaultQuotaRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    for (auto& v : obj->values) ctx % v;
  }

  std::array<uint64_t, 4> values{};
  // Held by the message for its sender; not on the wire.
  std::shared_ptr<void> holder;
  std::string text;
};

class AddProjectQuotaInfoRespMsg : public NetMessageEncDec<AddProjectQuotaInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2122;
  AddProjectQuotaInfoRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->word_1 % obj->value % obj->word_2;
  }

  uint32_t word_1 = 0;
  uint64_t value = 0;
  uint32_t word_2 = 0;
};

struct SlaData {
  std::string text_1;
  std::string text_2;
  std::array<uint64_t, 7> values{};

  bool operator==(const SlaData&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->text_1, 1) % encdec::Str(obj->text_2, 1);
    for (auto& v : obj->values) ctx % v;
  }
};

class GetSlaDataRespMsg : public NetMessageEncDec<GetSlaDataRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 6010;
  GetSlaDataRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value % encdec::Collection<true>(obj->records);
  }

  uint32_t value = 0;
  std::list<SlaData> records;
};

constexpr int kQosFmtSecondText = 1;

struct QosData {
  std::array<uint32_t, 3> words{};
  std::array<uint64_t, 7> values{};
  std::string text_1;
  std::string text_2;  // with the QoS format bit only

  bool operator==(const QosData&) const = default;

  template <class This, class Ctx>
  static void EncodeFmt(int format, This obj, Ctx& ctx) {
    for (auto& w : obj->words) ctx % w;
    for (auto& v : obj->values) ctx % v;
    ctx % encdec::Str(obj->text_1, 4);
    if (format & kQosFmtSecondText) ctx % encdec::Str(obj->text_2, 4);
  }
};

class ListQosInfoRespMsg : public NetMessageEncDec<ListQosInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2128;
  static constexpr uint16_t kFlagSecondText = 0x1;

  ListQosInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagSecondText; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op;
    if (obj->op == 0) {
      QosData::EncodeFmt(0, &obj->single, ctx);
    } else {
      int fmt = obj->IsFeatureFlagSet(kFlagSecondText) ? kQosFmtSecondText : 0;
      ctx % encdec::CollectionAs(obj->rules, fmt);
    }
  }

  uint32_t op = 0;
  QosData single;  // op 0
  std::list<QosData> rules;
};

// Per-record format of ProjectQuotaData, built by the reader from the header and op.
constexpr int kPqFmtBase = 1;       // group 2: two u64
constexpr int kPqFmtWords = 2;      // feature bit 0x1: u32, u32, u8
constexpr int kPqFmtValues = 4;     // feature bit 0x2: three u64
constexpr int kPqFmtExtraTail = 8;  // op 3: pq_extra after the words
constexpr int kPqFmtExtra = 16;     // feature bit 0x4: pq_extra, u8, u8

struct ProjectQuotaData {
  std::array<uint64_t, 5> head{};
  std::array<uint64_t, 2> base{};
  std::array<uint64_t, 3> values{};
  uint64_t pq_extra = 0;
  uint8_t extra_flag_1 = 0;
  uint8_t extra_flag_2 = 0;
  std::array<uint32_t, 3> words{};
  uint32_t opt_word_1 = 0;
  uint32_t opt_word_2 = 0;
  uint8_t opt_flag = 0;
  std::string name;

  bool operator==(const ProjectQuotaData&) const = default;

  template <class This, class Ctx>
  static void EncodeFmt(int format, This obj, Ctx& ctx) {
    for (auto& v : obj->head) ctx % v;
    if (format & kPqFmtBase) {
      for (auto& v : obj->base) ctx % v;
    }
    if (format & kPqFmtValues) {
      for (auto& v : obj->values) ctx % v;
    }
    if (format & kPqFmtExtra) ctx % obj->pq_extra % obj->extra_flag_1 % obj->extra_flag_2;
    for (auto& w : obj->words) ctx % w;
    if (format & kPqFmtWords) ctx % obj->opt_word_1 % obj->opt_word_2 % obj->opt_flag;
    if (format & kPqFmtExtraTail) ctx % obj->pq_extra;
    ctx % encdec::Str(obj->name, 4);
  }
};

// The one-project form of op 0; the optional groups follow the feature bits 0x1 to 0x8.
struct ProjectQuotaSingle {
  std::array<uint64_t, 7> values{};
  std::array<uint32_t, 3> words{};
  std::string name;
  uint32_t opt_word_1 = 0;  // 0x1
  uint32_t opt_word_2 = 0;
  uint8_t opt_flag = 0;
  std::array<uint64_t, 3> opt_values{};  // 0x2
  uint64_t extra = 0;                     // 0x4
  uint8_t extra_flag_1 = 0;
  uint8_t extra_flag_2 = 0;
  uint64_t tail = 0;  // 0x8

  bool operator==(const ProjectQuotaSingle&) const = default;

  template <class This, class Ctx>
  static void EncodeFmt(uint16_t features, This obj, Ctx& ctx) {
    for (auto& v : obj->values) ctx % v;
    for (auto& w : obj->words) ctx % w;
    ctx % encdec::Str(obj->name, 4);
    if (features & 0x1) ctx % obj->opt_word_1 % obj->opt_word_2 % obj->opt_flag;
    if (features & 0x2) {
      for (auto& v : obj->opt_values) ctx % v;
    }
    if (features & 0x4) ctx % obj->extra % obj->extra_flag_1 % obj->extra_flag_2;
    if (features & 0x8) ctx % obj->tail;
  }
};

class ListProjectQuotaInfoRespMsg : public NetMessageEncDec<ListProjectQuotaInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2120;
  static constexpr uint16_t kFeatureMask = 0xF;

  ListProjectQuotaInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFeatureMask; }

  int ProjectQuotaFormat() const {
    return kPqFmtBase | (IsFeatureFlagSet(0x1) ? kPqFmtWords : 0) | (IsFeatureFlagSet(0x2) ? kPqFmtValues : 0) |
           (op == 3 ? kPqFmtExtraTail : 0) | (IsFeatureFlagSet(0x4) ? kPqFmtExtra : 0);
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op;
    if (obj->op == 0) {
      ProjectQuotaSingle::EncodeFmt(obj->feature_flags(), &obj->single, ctx);
    } else if (obj->op == 5 || obj->op == 6) {
      ctx % encdec::Collection<true>(obj->ids);
    } else {
      ctx % obj->flag_1 % obj->flag_2 % encdec::CollectionAs(obj->projects, obj->ProjectQuotaFormat());
    }
  }

  uint32_t op = 0;
  ProjectQuotaSingle single;
  bool flag_1 = false;
  bool flag_2 = false;
  std::list<ProjectQuotaData> projects;
  std::list<uint64_t> ids;
};

// One client-access rule. Wire form: u32 kind, u32 key_a, i32 key_b, i32 key_c, i32 key_d,
// i32 extra; kind 3: unpadded text; kinds 4 and 5: the 16-byte address as four u32.
struct ClientAccess {
  static constexpr uint32_t kMinWireLen = 24;
  int32_t kind = 6;
  uint32_t key_a = 0;
  int32_t key_b = 0;
  int32_t key_c = 0;
  int32_t key_d = -1;
  int32_t extra = -1;
  std::string text;
  std::array<uint32_t, 4> address{};

  // The kind first, then within one kind as that kind orders its rules; rules that compare
  // equal are the same element of a set.
  bool operator<(const ClientAccess& other) const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->kind % obj->key_a % obj->key_b % obj->key_c % obj->key_d % obj->extra;
    if (obj->kind == 3) ctx % encdec::Str(obj->text, 1);
    if (obj->kind == 4 || obj->kind == 5) {
      for (auto& w : obj->address) ctx % w;
    }
  }
};

using ClientAccessMap = std::map<std::string, std::map<int32_t, std::set<ClientAccess>>>;

Encoder& operator%(Encoder& enc, const ClientAccessMap& map);
Decoder& operator%(Decoder& dec, ClientAccessMap& map);

class ListClientAccessMapRespMsg : public NetMessageEncDec<ListClientAccessMapRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1096;
  ListClientAccessMapRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->access.Sel();
  }

  SendRef<ClientAccessMap> access;
};

class ListCliAccessMapRespMsg : public NetMessageEncDec<ListCliAccessMapRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1122;
  ListCliAccessMapRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->access;
  }

  ClientAccessMap access;
};

namespace encdec {
template <>
struct MinWireSize<QuotaRecord> {
  static constexpr uint32_t value = QuotaRecord::kWireLen;
};
template <>
struct MinWireSize<ClientAccess> {
  static constexpr uint32_t value = ClientAccess::kMinWireLen;
};
template <>
struct MinWireSize<SlaData> {
  static constexpr uint32_t value = 5 + 5 + 56;
};
}  // namespace encdec
