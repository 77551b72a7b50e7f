// Rename and the two requests with which a rename or a hard link inserts a moved file or dentry
// on the node that owns the target directory. Inside the mirrored frame
// (MirroredPayloadFrame.h); [bit] is a feature_flags bit, fwd a field present only in the copy
// forwarded to the mirror secondary; strings padded to 4 unless marked unpadded; timestamps 64
// bytes with bit 0x2, else 32.
//
// RenameMsg (2023, reply 2024):
//   u32 type (DirEntryType), EntryInfo from, EntryInfo to, string old_name, string new_name,
//   [0x4] u64 extra_value, [0x1] FileEvent fe, fwd: source timestamps, target timestamps,
//   [fwd and 0x40] session-file map, [0x8] 37-byte carried block,
//   [0x10] u32 inode_len + counted bytes inode, [0x80] u32 recycle_id, [0x400] u64 op_timestamps
// MovingFileInsertMsg (2041, reply 2042):
//   EntryInfo from_ei, EntryInfo to_dir, string new_name, u32 client, u32 serlen,
//   serlen raw bytes (the file's inode record), [0x4] u64 project_id,
//   fwd: directory timestamps, file timestamps, [fwd and 0x10] session-file map,
//   [0x10] u32 session_len, [0x20] unpadded event_path, [0x40] u32 recycle_id,
//   [0x80] unpadded path, [0x100] u64 op_timestamps; 0x1 (no field): the attribute stream
//   follows the message, behind the session block of session_len bytes
// MovingFileInsertRespMsg (2042): u32 result, u32 inode_buflen + that many bytes,
//   [0x2] session-file map (old to new ids per client)
// MovingDentryInsertMsg (2061, reply 2062); bit 0x1 carries no field:
//   EntryInfo from_ei, EntryInfo to_dir, string new_name, u32 client, u32 serlen,
//   serlen raw bytes (the dentry record), [0x4] u64 project_id,
//   fwd: directory timestamps, file timestamps, [0x10] unpadded sender_string,
//   [0x20] u32 primary_word, [0x40] u32 link_id, [0x80] u64 op_timestamps
// A session-file map is u32 count, then per client id a u32 key and a map of u32 to u32
// (u32 count, key and value pairs): how the primary re-keyed the client's session files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/CarriedBlock.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PayloadFields.h"
#include "common/toolkit/OrvuErr.h"

class RenameMsg : public MirroredMessageBase<RenameMsg> {
 public:
  static constexpr uint16_t kMsgType = 2023;
  static constexpr uint16_t kRespMsgType = 2024;

  static constexpr uint16_t kFlagFileEvent = 0x1;
  static constexpr uint16_t kFlagTimestampsNs = 0x2;
  static constexpr uint16_t kFlagExtraValue = 0x4;
  static constexpr uint16_t kFlagCarriedBlock = 0x8;
  static constexpr uint16_t kFlagInode = 0x10;
  static constexpr uint16_t kFlagSessionMap = 0x40;
  static constexpr uint16_t kFlagRecycleId = 0x80;
  static constexpr uint16_t kFlagOpTimestamps = 0x400;
  static constexpr uint16_t kFeatureMask = 0x7FF;
  // What the primary sets before forwarding.
  static constexpr uint16_t kForwardFlags = kFlagTimestampsNs | kFlagRecycleId | kFlagOpTimestamps;

  RenameMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    bool fwd = obj->IsForwarded();
    ctx % obj->type % obj->from % obj->to % encdec::Str(obj->old_name, 4) % encdec::Str(obj->new_name, 4);
    if (bit(kFlagExtraValue)) ctx % obj->extra_value;
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (fwd) {
      ctx % encdec::Timestamps(obj->source_timestamps, bit(kFlagTimestampsNs)) %
          encdec::Timestamps(obj->target_timestamps, bit(kFlagTimestampsNs));
    }
    if (fwd && bit(kFlagSessionMap)) ctx % encdec::NestedMap(obj->session_files);
    if (bit(kFlagCarriedBlock)) ctx % obj->carried;
    if (bit(kFlagInode)) ctx % obj->inode_len % encdec::Collection<false>(obj->inode);
    if (bit(kFlagRecycleId)) ctx % obj->recycle_id;
    if (bit(kFlagOpTimestamps)) ctx % obj->op_timestamps;
  }

  DirEntryType type = DirEntryType::kInvalid;
  EntryInfo from;  // source directory
  EntryInfo to;    // target directory
  std::string old_name;
  std::string new_name;
  uint64_t extra_value = 0;  // carried, not interpreted
  FileEvent fe;
  MirroredTimestamps source_timestamps;
  MirroredTimestamps target_timestamps;
  encdec::NestedU32Map session_files;
  CarriedBlock carried;
  uint32_t inode_len = 0;  // the length with which the inode record is decoded
  std::vector<char> inode;
  uint32_t recycle_id = 0;
  uint64_t op_timestamps = 0;  // milliseconds
};

class MovingFileInsertMsg : public MirroredMessageBase<MovingFileInsertMsg> {
 public:
  static constexpr uint16_t kMsgType = 2041;
  static constexpr uint16_t kRespMsgType = 2042;

  static constexpr uint16_t kFlagXattrStream = 0x1;
  static constexpr uint16_t kFlagTimestampsNs = 0x2;
  static constexpr uint16_t kFlagProject = 0x4;
  static constexpr uint16_t kFlagHasLinkRecord = 0x8;
  static constexpr uint16_t kFlagSessions = 0x10;
  static constexpr uint16_t kFlagEventPath = 0x20;
  static constexpr uint16_t kFlagRecycleId = 0x40;
  static constexpr uint16_t kFlagPath = 0x80;
  static constexpr uint16_t kFlagOpTimestamps = 0x100;
  static constexpr uint16_t kFeatureMask = 0x1FF;

  MovingFileInsertMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool IsSupportsOriginalClientID() const override { return true; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    bool fwd = obj->IsForwarded();
    uint32_t serlen = static_cast<uint32_t>(obj->serialized_file.size());
    ctx % obj->from_ei % obj->to_dir % encdec::Str(obj->new_name, 4) % obj->client % serlen;
    // A statement of its own: serlen must have been read before the bytes are.
    ctx % encdec::RawBytes(obj->serialized_file, serlen);
    if (bit(kFlagProject)) ctx % obj->project_id;
    if (fwd) {
      ctx % encdec::Timestamps(obj->dir_timestamps, bit(kFlagTimestampsNs)) %
          encdec::Timestamps(obj->file_timestamps, bit(kFlagTimestampsNs));
    }
    if (fwd && bit(kFlagSessions)) ctx % encdec::NestedMap(obj->session_files);
    if (bit(kFlagSessions)) ctx % obj->session_len;
    if (bit(kFlagEventPath)) ctx % encdec::Str(obj->event_path, 1);
    if (bit(kFlagRecycleId)) ctx % obj->recycle_id;
    if (bit(kFlagPath)) ctx % encdec::Str(obj->path, 1);
    if (bit(kFlagOpTimestamps)) ctx % obj->op_timestamps;
  }

  EntryInfo from_ei;
  EntryInfo to_dir;
  std::string new_name;
  uint32_t client = 0;  // client id of the rename; the receiver keys its session with it
  std::vector<char> serialized_file;
  uint64_t project_id = 0;
  MirroredTimestamps dir_timestamps;
  MirroredTimestamps file_timestamps;
  encdec::NestedU32Map session_files;
  uint32_t session_len = 0;  // session data streamed after the request
  std::string event_path;    // carried and forwarded, not interpreted
  uint32_t recycle_id = 0;   // bin of a replaced entry, chosen by the primary
  std::string path;
  uint64_t op_timestamps = 0;
};

class MovingFileInsertRespMsg : public NetMessageEncDec<MovingFileInsertRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2042;

  static constexpr uint16_t kFlagCurrent = 0x1;
  static constexpr uint16_t kFlagSessionMap = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;
  static constexpr uint32_t kMaxInodeBufLen = 8192;

  MovingFileInsertRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit MovingFileInsertRespMsg(OrvuErr result) : NetMessageEncDec(kMsgType), result(result) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    uint32_t len = static_cast<uint32_t>(obj->inode_buf.size());
    ctx % obj->result % len;
    // A reply never carries more than one inode record.
    if (len > kMaxInodeBufLen) {
      if constexpr (!encdec::kWriting<Ctx>) ctx.Fail();
      return;
    }
    ctx % encdec::RawBytes(obj->inode_buf, len);
    if (obj->IsFeatureFlagSet(kFlagSessionMap)) ctx % encdec::NestedMap(obj->session_files);
  }

  OrvuErr result = OrvuErr::OK;
  std::vector<char> inode_buf;
  encdec::NestedU32Map session_files;  // per client id, old session-file id to new
};

class MovingDentryInsertMsg : public MirroredMessageBase<MovingDentryInsertMsg> {
 public:
  static constexpr uint16_t kMsgType = 2061;
  static constexpr uint16_t kRespMsgType = 2062;

  static constexpr uint16_t kFlagNoReplace = 0x1;  // a hard link: an existing name stays (AlreadyExist)
  static constexpr uint16_t kFlagTimestampsNs = 0x2;
  static constexpr uint16_t kFlagProject = 0x4;
  static constexpr uint16_t kFlagSenderString = 0x10;
  static constexpr uint16_t kFlagPrimaryWord = 0x20;
  static constexpr uint16_t kFlagLinkId = 0x40;
  static constexpr uint16_t kFlagOpTimestamps = 0x80;
  static constexpr uint16_t kFeatureMask = 0xFF;

  MovingDentryInsertMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool IsSupportsOriginalClientID() const override { return true; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    uint32_t serlen = static_cast<uint32_t>(obj->serialized_dentry.size());
    ctx % obj->from_ei % obj->to_dir % encdec::Str(obj->new_name, 4) % obj->client % serlen;
    // A statement of its own: serlen must have been read before the bytes are.
    ctx % encdec::RawBytes(obj->serialized_dentry, serlen);
    if (bit(kFlagProject)) ctx % obj->project_id;
    if (obj->IsForwarded()) {
      ctx % encdec::Timestamps(obj->dir_timestamps, bit(kFlagTimestampsNs)) %
          encdec::Timestamps(obj->file_timestamps, bit(kFlagTimestampsNs));
    }
    if (bit(kFlagSenderString)) ctx % encdec::Str(obj->sender_string, 1);
    if (bit(kFlagPrimaryWord)) ctx % obj->primary_word;
    if (bit(kFlagLinkId)) ctx % obj->link_id;
    if (bit(kFlagOpTimestamps)) ctx % obj->op_timestamps;
  }

  EntryInfo from_ei;
  EntryInfo to_dir;
  std::string new_name;
  uint32_t client = 0;
  std::vector<char> serialized_dentry;
  uint64_t project_id = 0;  // the receiver adds the entry to this project's usage
  MirroredTimestamps dir_timestamps;
  MirroredTimestamps file_timestamps;
  std::string sender_string;
  uint32_t primary_word = 0;
  uint32_t link_id = 0;  // bucket-link id of the source
  uint64_t op_timestamps = 0;
};
