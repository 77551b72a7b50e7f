// Recycle-bin replies of the management node (the history entry of a bucket link that used to
// live here is s3link::LinkHistory, with the link record in s3link/BucketLink.h). Payloads are
// preceded by the u32 compat word when compat_flags has kCompatFlagLeadingWord; strings are
// unpadded; a map is a u32 count and its pairs, and a key that repeats reads over its earlier
// entry.
//
// recycle::RecycleRespMsg (1199): u32 op, i32 err, then when op is 0 or 1 the map of u32 recycle
//   id to recycle::Recycle. 12 bytes for op 1 without bins.
// recycle::RecycleTaskOpRespMsg (1209): u32 op, i32 err, map of u32 key to recycle::RecycleTask.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/OrvuErr.h"

namespace recycle {

// One recycle bin. Wire form, 42 bytes with an empty path:
//   i32 codever, u32 id, string path, u8 active, i64 expire_time, i64 inode_used,
//   i64 space_used, u32 threads
// A default record: codever 0, id 0, empty path, active, expire_time -1 (also "no time given"
// in a list query), no usage, no threads.
struct Recycle {
  static constexpr uint32_t kMinWireLen = 42;
  int32_t codever = 0;   // set by the management node, carried
  uint32_t id = 0;       // the bin's id, also its key in a configuration map; not shown
  std::string path;      // the directory the bin serves, with or without a final "/"
  bool active = true;    // only an active bin takes newly unlinked files
  int64_t expire_time = -1;  // retention in days
  int64_t inode_used = 0;
  int64_t space_used = 0;
  uint32_t threads = 0;

  bool operator==(const Recycle&) const = default;
  // "(codever={} path={} active={} expire_time={} inode_used={} space_used={} threads={})"
  std::string ToStr() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->codever % obj->id % encdec::Str(obj->path, 1) % obj->active % obj->expire_time % obj->inode_used %
        obj->space_used % obj->threads;
  }
};

// One recycle task; the fields are carried, not interpreted. 81 bytes with empty strings.
struct RecycleTask {
  static constexpr uint32_t kMinWireLen = 81;
  uint32_t task_word_1 = 0;
  uint64_t task_value_1 = 0;
  uint32_t task_word_2 = 0;
  uint32_t task_word_3 = 0;
  std::string task_text_1;
  std::string task_text_2;
  std::string task_text_3;
  uint32_t task_word_4 = 0;
  uint64_t task_value_2 = 0;
  uint64_t task_value_3 = 0;
  uint64_t task_value_4 = 0;
  uint64_t task_value_5 = 0;
  uint64_t task_value_6 = 0;
  uint8_t task_flag_1 = 0;  // kept as sent
  uint8_t task_flag_2 = 0;

  bool operator==(const RecycleTask&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->task_word_1 % obj->task_value_1 % obj->task_word_2 % obj->task_word_3 %
        encdec::Str(obj->task_text_1, 1) % encdec::Str(obj->task_text_2, 1) % encdec::Str(obj->task_text_3, 1) %
        obj->task_word_4 % obj->task_value_2 % obj->task_value_3 % obj->task_value_4 % obj->task_value_5 %
        obj->task_value_6 % obj->task_flag_1 % obj->task_flag_2;
  }
};

class RecycleRespMsg : public NetMessageEncDec<RecycleRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1199;

  RecycleRespMsg() : NetMessageEncDec(kMsgType) {}
  // "(op={} err={} mapsize={})"
  std::string ToStr() const override;

  bool CarriesMap() const { return op <= 1; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % obj->err;
    if (obj->CarriesMap()) ctx % encdec::OverwriteMap(obj->recycles, 4 + Recycle::kMinWireLen);
  }

  uint32_t op = 0;
  OrvuErr err = OrvuErr::OK;
  std::map<uint32_t, Recycle> recycles;
};

class RecycleTaskOpRespMsg : public NetMessageEncDec<RecycleTaskOpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1209;

  RecycleTaskOpRespMsg() : NetMessageEncDec(kMsgType) {}
  // "(op={}, err={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % obj->err % encdec::OverwriteMap(obj->tasks, 4 + RecycleTask::kMinWireLen);
  }

  uint32_t op = 0;
  OrvuErr err = OrvuErr::OK;
  std::map<uint32_t, RecycleTask> tasks;
};

// The answer to a deletion from the recycle bin: the u32 result (SimpleIntMsg layout).
class RecycleDeleteFileRespMsg : public NetMessageEncDec<RecycleDeleteFileRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1205;

  explicit RecycleDeleteFileRespMsg(uint32_t value = 0) : NetMessageEncDec(kMsgType), result(static_cast<OrvuErr>(value)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
  }

  OrvuErr result = OrvuErr::OK;
};

}  // namespace recycle

