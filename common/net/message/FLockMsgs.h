// The lock requests of clients and the lock-grant datagram.
//
// FLockEntryMsg (3025, reply FLockEntryRespMsg 3026) and FLockAppendMsg (3029, reply 3030): a
// whole-file or an append lock; FLockRangeMsg (3027, reply 3028): a POSIX or Windows byte-range
// lock. All three are mirrored requests (MirroredPayloadFrame.h around the fields below) and are
// answered by one u32 result. Strings are u32 length, bytes, NUL, padded to 4 unless unpadded.
//   3025, 3029: u32 client_id, i64 fd, i32 pid, u32 lock_flags, EntryInfo entry_info,
//               string file_handle_id, string lock_id, [0x2] FileEvent file_event.
//               Feature bits: 0x1 rof support, 0x2 file event.
//   3027:       u32 client_id, u64 start, u64 end, i32 pid, u32 lock_flags, EntryInfo entry_info,
//               string file_handle_id, string lock_id, [0x40] FileEvent file_event.
//               Feature bits: 0x1 Windows byte-range lock, 0x20 rof support, 0x40 file event.
// file_handle_id is the client's handle: the session-file id in hexadecimal before the first
// "#" (no "#": id 0), then text the server does not read.
//
// LockGrantedMsg (3023): the acknowledgeable datagram that tells a client its waiting lock was
// granted; the client answers AckMsg (4003) with ack_id. No compat word.
//   string lock_id, string ack_id, u32 granter_node_id.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"

// The session-file id a handle names: hexadecimal before the first "#"; 0 without "#" or digits.
uint32_t SessionFileIdOfHandle(const std::string& handle);

// The fields the whole-file and the append request share; M is the request's own class.
template <class M>
class FLockEntryMsgBase : public MirroredMessageBase<M> {
 public:
  static constexpr uint16_t kFlagRofSupport = 0x1;
  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "ei={} fe={}": the lock fields are not printed.
  std::string ToStr() const override { return "ei=" + entry_info.str() + " fe=" + file_event.ToStr(); }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client_id % obj->fd % obj->pid % obj->lock_flags % obj->entry_info %
        encdec::Str(obj->file_handle_id, 4) % encdec::Str(obj->lock_id, 4);
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->file_event;
  }

  uint32_t client_id = 0;
  int64_t fd = 0;
  int32_t pid = 0;
  uint32_t lock_flags = 0;
  EntryInfo entry_info;
  std::string file_handle_id;
  std::string lock_id;
  FileEvent file_event;

 protected:
  explicit FLockEntryMsgBase(uint16_t type) : MirroredMessageBase<M>(type) {}
};

class FLockEntryMsg : public FLockEntryMsgBase<FLockEntryMsg> {
 public:
  static constexpr uint16_t kMsgType = 3025;
  static constexpr uint16_t kRespMsgType = 3026;
  FLockEntryMsg() : FLockEntryMsgBase(kMsgType) {}
};

class FLockAppendMsg : public FLockEntryMsgBase<FLockAppendMsg> {
 public:
  static constexpr uint16_t kMsgType = 3029;
  static constexpr uint16_t kRespMsgType = 3030;
  FLockAppendMsg() : FLockEntryMsgBase(kMsgType) {}
};

class FLockRangeMsg : public MirroredMessageBase<FLockRangeMsg> {
 public:
  static constexpr uint16_t kMsgType = 3027;
  static constexpr uint16_t kRespMsgType = 3028;
  static constexpr uint16_t kFlagWindows = 0x01;
  static constexpr uint16_t kFlagRofSupport = 0x20;
  static constexpr uint16_t kFlagFileEvent = 0x40;
  static constexpr uint16_t kFeatureMask = 0x61;

  FLockRangeMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "ei={} fe={} range={}-{}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client_id % obj->start % obj->end % obj->pid % obj->lock_flags % obj->entry_info %
        encdec::Str(obj->file_handle_id, 4) % encdec::Str(obj->lock_id, 4);
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->file_event;
  }

  uint32_t client_id = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  int32_t pid = 0;
  uint32_t lock_flags = 0;
  EntryInfo entry_info;
  std::string file_handle_id;
  std::string lock_id;
  FileEvent file_event;
};

class LockGrantedMsg : public AcknowledgeableMsgEncDec<LockGrantedMsg> {
 public:
  static constexpr uint16_t kMsgType = 3023;

  LockGrantedMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->lock_id, 4) % encdec::Str(obj->ack_id_, 4) % obj->granter_node_id;
  }

  std::string lock_id;
  uint32_t granter_node_id = 0;
};
