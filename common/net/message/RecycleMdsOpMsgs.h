// The administration request on the recycle bins of one metadata server and its reply. Payloads
// are preceded by the u32 compat word when compat_flags has kCompatFlagLeadingWord; strings are
// u32 length, the bytes and one NUL, unpadded.
//
// recycle::RecycleMdsOpMsg (1200): u32 op, u32 recycle_id; only for op 101 (ListFiles) then the
//   recycle::Recycle query, string path_prefix, string prev, u8 last, u32 num. Bytes after the
//   last field are ignored; an empty payload is refused.
// recycle::RecycleMdsOpRespMsg (1201): u32 err, then u32 op (the reverse of the field order);
//   op 101: u32 count and per entry in RecycleCompare order the key (string) and the encoded
//   recycle::RecycleKv; op 102: the configuration map (u32 count, per entry u32 id and the
//   encoded recycle::Recycle).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/RecycleKv.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/ReplyRefs.h"
#include "common/toolkit/OrvuErr.h"

namespace recycle {

enum RecycleMdsOp : uint32_t {
  kRecycleOpDeleteRegular = 100,
  kRecycleOpListFiles = 101,
  kRecycleOpGetStat = 102,
};

// The least bytes one page entry takes on the wire: an empty key and a record of empty strings.
inline constexpr uint32_t kMinPageEntryLen = 5 + RecycleKv::kFixedLen;
// Wire size of one page entry.
uint32_t PageEntryWireLen(const std::string& key, const RecycleKv& kv);

namespace detail {
struct PageRef {
  RecycleKvMap& m;
};
struct ConstPageRef {
  const RecycleKvMap& m;
};
Encoder& operator%(Encoder& enc, ConstPageRef r);
Decoder& operator%(Decoder& dec, PageRef r);
inline ConstPageRef Page(const RecycleKvMap& m) { return {m}; }
inline PageRef Page(RecycleKvMap& m) { return {m}; }
}  // namespace detail

class RecycleMdsOpMsg : public NetMessageEncDec<RecycleMdsOpMsg> {
 public:
  static constexpr uint16_t kMsgType = 1200;
  static constexpr uint32_t kDefaultNum = 100;

  RecycleMdsOpMsg() : NetMessageEncDec(kMsgType) {}
  // "(op={}, recycle_id='{}', recycle='{}', prev={}, num={}, last={})"
  std::string ToStr() const override;

  bool IsListFiles() const { return op == kRecycleOpListFiles; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % obj->recycle_id;
    if (obj->IsListFiles()) {
      ctx % obj->recycle % encdec::Str(obj->path_prefix, 1) % encdec::Str(obj->prev, 1) % obj->last % obj->num;
    }
  }

  uint32_t op = 0;
  uint32_t recycle_id = 0;
  Recycle recycle;
  std::string path_prefix;
  std::string prev;
  bool last = false;
  uint32_t num = kDefaultNum;
};

class RecycleMdsOpRespMsg : public NetMessageEncDec<RecycleMdsOpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1201;
  // err, op and the page's count.
  static constexpr uint32_t kListFixedLen = 12;

  RecycleMdsOpRespMsg() : NetMessageEncDec(kMsgType) {}
  RecycleMdsOpRespMsg(uint32_t op, OrvuErr err) : NetMessageEncDec(kMsgType), op(op), err(err) {}
  // "(op={}, err={}, map={})" with the number of page entries.
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->err % obj->op;
    if (obj->op == kRecycleOpListFiles) ctx % detail::Page(obj->map);
    if (obj->op == kRecycleOpGetStat) ctx % encdec::OverwriteMap(obj->cfg_map, 4 + Recycle::kMinWireLen);
  }

  uint32_t op = 0;
  OrvuErr err = OrvuErr::OK;
  RecycleKvMap map;
  std::map<uint32_t, Recycle> cfg_map;
};

}  // namespace recycle
