// The copy of a redo-log record on the mirror secondary (SyncRedoLogMsg, 1180; reply
// SyncRedoLogRespMsg, 1181, an i32 result). Sent by the master of a mirror group to its
// secondary: op 1 puts (key, val) into the secondary's redo log, op 2 deletes the key. Not a
// mirrored request: no session, sequence number or entry lock.
// Payload (after the optional compat word; nothing padded):
//   i32 op, u32 n + n bytes + NUL key, u32 m + m bytes + NUL val (the bytes may hold NULs)
// With feature bit kSyncRedoLogKeepDentry an op 2 only drops the record. With feature bit
// kSyncRedoLogMoveRecord the message carries a move record of a mirrored source directory
// instead (the rename folder's DirMoveIntent.h): key is the record's id, val the record; op 1
// keeps it among the open ones, op 2 drops it, op 3 (only with this bit) moves it to the done
// ones. With feature bit kSyncRedoLogFarIntent it carries the master's store intent of a far
// step (a far link of a mirrored file, a mirrored parent's directory made at another server):
// key is the intent's key, val the intent; op 1 keeps the copy, op 2 drops it. A receiver that
// does not know a bit refuses it. The senders use compat flags 1 and no message flags.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class SyncRedoLogMsg : public NetMessageEncDec<SyncRedoLogMsg> {
 public:
  static constexpr uint16_t kMsgType = 1180;
  static constexpr uint16_t kRespMsgType = 1181;

  static constexpr int32_t kOpPut = 1;
  static constexpr int32_t kOpDelete = 2;
  // With op 2: only the record goes, the dentry it describes stays untouched.
  static constexpr uint16_t kSyncRedoLogKeepDentry = 0x1;
  static constexpr uint16_t kSyncRedoLogMoveRecord = 0x2;
  static constexpr int32_t kOpMoveDone = 3;
  static constexpr uint16_t kSyncRedoLogFarIntent = 0x4;
  static constexpr uint16_t kFeatureMask = 0x7;

  SyncRedoLogMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "op={} key={} val_len={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % encdec::Str(obj->key, 1) % encdec::Str(obj->val, 1);
  }

  int32_t op = 0;
  std::string key;
  std::string val;  // the record's value
};
