// Mirrored requests around open files: lookup with intents, open, close, truncation, and the
// migration of a file's chunk data. Payloads inside the mirrored frame (MirroredPayloadFrame.h);
// [bit] is a feature_flags bit, fwd a field present only in the copy forwarded to the mirror
// secondary. Strings are padded to 4 unless marked unpadded. A chunk-attribute list is a
// collection with total length of DynamicFileAttribs in the format that the header selects.
//
// LookupIntentMsg (2059, reply 2060):
//   u32 intent, EntryInfo pei, string name,
//   intent 0x1|0x80: EntryInfo ei
//   intent 0x8|0x40 (open block): u32 flag, [0x80] u32 shared, [0x20] u64 extra_value, u32 client,
//     fwd u32 sfid, [0x40] chunk attributes (format 1 with [0x10], else 0)
//   intent 0x2 (create block): u32 uid, u32 gid, [0x20] u64 extra_value, u32 mode, u32 umask,
//     length-checked list of u16 preferred_targets, [0x8] FileEvent fe,
//     fwd: unpadded new eid, stripe pattern block, parent timestamps (64 bytes with [0x10], else 32)
//   no intent 0x2: [0x8] FileEvent fe
//   fwd: file timestamps (as the parent timestamps)
// LookupIntentRespMsg (2060), by its result flags R:
//   u32 R, u32 lookup_result,
//   R 0x10: u32 stat_result, StatData 4113; else R 0x8: u32 stat_result, StatData 17
//   R 0x1: u32 revalidate_result; R 0x2: u32 create_result
//   R 0x4|0x200 (open block): u32 open_result, string fh, stripe pattern block, PathInfo,
//     R 0x20: u64 project_id, S3 state by the first of R 0x400 (FileS3Info 4), 0x100 (2),
//     0x80 (1), 0x40 (0)
//   lookup_result OK or RofFile, or create_result OK: EntryInfo ei
// OpenFileMsg (3001, reply 3002):
//   u32 client_id, [0x8] u64 project_value, u32 flags, [0x20] u32 share_mode, fwd u32 sfid,
//   fwd string file_handle, fwd file timestamps (64 bytes with [0x4], else 32), EntryInfo ei,
//   [0x2] FileEvent fe, [0x10] chunk attributes (format 1 with [0x4], else 0)
// CloseFileMsg (3003, reply 3004):
//   u32 client_id, S3 block (below), string fh, EntryInfo ei, i32 maxidx,
//   [0x4] chunk attributes (format bit 1 with [0x10], bit 2 with [0x200]),
//   fwd file timestamps (64 bytes with [0x10], else 32), [0x8] FileEvent fe
//   S3 block by the highest of these bits: [0x80] S3BucketInfo, u32 ons3, u32 link, u32 strip,
//   string key; [0x40] u32 default bucket, u32 backup bucket, u32 ons3, u32 link, u32 strip,
//   string key; [0x20] S3BucketInfo, u32 ons3; none of them: nothing.
// OpenFileRespMsg (3002):
//   u32 result, S3 state ([0x20] FileS3Info format 4, else [0x10] format 2, else nothing),
//   string fh, PathInfo, stripe pattern block, [0x1] u64 project_id, u64 file_version.
//   Reply bits 0x2, 0x4 and 0x8 only tell the client which of its request bits were seen.
// CloseFileRespMsg (3004):
//   u32 result, [0x1] where a renamed open file went: u8 renamed, u32 new_owner_id, string
//   new_fh, string new_extra, string new_peid.
// TruncFileMsg (2019, reply 2020):
//   s64 size, [0x8] u64 extra_value, EntryInfo ei,
//   fwd chunk attributes (format bit 1 with [0x4], bit 2 with [0x20]),
//   fwd file timestamps (64 bytes with [0x4], else 32), [0x2] FileEvent fe
// MigrateFileMsg (2181, reply 2182; no feature bit accepted):
//   length-checked list of u16 first_targets (the source: where the chunk files are now, one id
//   per stripe position), the same of u16 second_targets (the destination), the same of u32
//   third_list, EntryInfo ei
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileS3Info.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/PayloadFields.h"
#include "common/net/message/S3BucketInfo.h"
#include "common/net/message/StatData.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"

using ChunkAttribsList = std::vector<DynamicFileAttribs>;

class LookupIntentMsg : public MirroredMessageBase<LookupIntentMsg> {
 public:
  static constexpr uint16_t kMsgType = 2059;
  static constexpr uint16_t kRespMsgType = 2060;

  // intent bits
  static constexpr uint32_t kIntentEntry = 0x1;  // revalidate
  static constexpr uint32_t kIntentCreate = 0x2;
  static constexpr uint32_t kIntentExclusive = 0x4;
  static constexpr uint32_t kIntentOpen = 0x8;
  static constexpr uint32_t kIntentStat = 0x10;
  static constexpr uint32_t kIntentStatNanos = 0x20;
  static constexpr uint32_t kIntentOpenAlt = 0x40;  // read-only open
  static constexpr uint32_t kIntentEntryAlt = 0x80;  // entry supplied
  static constexpr uint32_t kIntentNoLookup = 0x100;

  static constexpr uint16_t kFlagSendOwner = 0x1;

  static constexpr uint16_t kFlagFileEvent = 0x8;
  static constexpr uint16_t kFlagTimestampsNs = 0x10;  // also the chunk-attribute nanoseconds
  static constexpr uint16_t kFlagExtraValue = 0x20;
  static constexpr uint16_t kFlagChunkAttribs = 0x40;
  static constexpr uint16_t kFlagShared = 0x80;
  static constexpr uint16_t kFlagProjectId = 0x100;
  static constexpr uint16_t kFlagS3Fmt0 = 0x200;  // also: the client knows bucket links
  static constexpr uint16_t kFlagS3Fmt1 = 0x400;
  static constexpr uint16_t kFlagS3Fmt2 = 0x800;
  static constexpr uint16_t kFlagRofSupport = 0x1000;
  static constexpr uint16_t kFlagS3Fmt4 = 0x2000;
  static constexpr uint16_t kFeatureMask = 0x3FF9;

  LookupIntentMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  bool HasEntry() const { return (intent & (kIntentEntry | kIntentEntryAlt)) != 0; }
  bool HasOpen() const { return (intent & (kIntentOpen | kIntentOpenAlt)) != 0; }
  bool HasCreate() const { return (intent & kIntentCreate) != 0; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    bool fwd = obj->IsForwarded();
    bool ns = bit(kFlagTimestampsNs);
    ctx % obj->intent % obj->pei % encdec::Str(obj->name, 4);
    if (obj->HasEntry()) ctx % obj->ei;
    if (obj->HasOpen()) {
      ctx % obj->flag;
      if (bit(kFlagShared)) ctx % obj->shared;
      if (bit(kFlagExtraValue)) ctx % obj->extra_value;
      ctx % obj->client;
      if (fwd) ctx % obj->sfid;
      if (bit(kFlagChunkAttribs)) ctx % encdec::CollectionAs(obj->chunk_attribs, ns ? kDynAttrFmtNsec : 0);
    }
    if (obj->HasCreate()) {
      ctx % obj->uid % obj->gid;
      if (bit(kFlagExtraValue)) ctx % obj->extra_value;
      ctx % obj->mode % obj->umask % encdec::Collection<true>(obj->preferred_targets);
      if (bit(kFlagFileEvent)) ctx % obj->fe;
      if (fwd) {
        ctx % encdec::Str(obj->new_eid, 1) % encdec::Pattern(obj->pattern) %
            encdec::Timestamps(obj->parent_timestamps, ns);
      }
    } else if (bit(kFlagFileEvent)) {
      ctx % obj->fe;
    }
    if (fwd) ctx % encdec::Timestamps(obj->file_timestamps, ns);
  }

  uint32_t intent = 0;
  EntryInfo pei;
  std::string name;
  EntryInfo ei;
  uint32_t flag = 0;    // open flags
  uint32_t shared = 1;  // share mode
  uint64_t extra_value = 0;  // carried, not interpreted; one member in both blocks
  uint32_t client = 0;  // the client node, key of its session
  uint32_t sfid = 0;    // the session-file id the primary's session holds the file under
  ChunkAttribsList chunk_attribs;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  uint32_t umask = 0;
  std::list<uint16_t> preferred_targets;
  FileEvent fe;
  std::string new_eid;
  std::unique_ptr<StripePattern> pattern;
  MirroredTimestamps parent_timestamps;
  MirroredTimestamps file_timestamps;
};

class LookupIntentRespMsg : public NetMessageEncDec<LookupIntentRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2060;
  // result flags
  static constexpr uint32_t kRevalidate = 0x1;
  static constexpr uint32_t kCreate = 0x2;
  static constexpr uint32_t kOpen = 0x4;
  static constexpr uint32_t kStat = 0x8;
  static constexpr uint32_t kStatNanos = 0x10;
  static constexpr uint32_t kProjectId = 0x20;
  static constexpr uint32_t kS3Fmt0 = 0x40;
  static constexpr uint32_t kS3Fmt1 = 0x80;
  static constexpr uint32_t kS3Fmt2 = 0x100;
  static constexpr uint32_t kOpenReadOnly = 0x200;
  static constexpr uint32_t kS3Fmt4 = 0x400;

  LookupIntentRespMsg() : NetMessageEncDec(kMsgType) {}
  ~LookupIntentRespMsg() override;

  bool HasEntry() const {
    return lookup_result == OrvuErr::OK || lookup_result == OrvuErr::RofFile ||
           ((flags & kCreate) && create_result == OrvuErr::OK);
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    const uint32_t& f = obj->flags;
    ctx % obj->flags % obj->lookup_result;
    if (f & kStatNanos) {
      ctx % obj->stat_result;
      StatData::EncodeFmt(kStatFmtClientNanos, &obj->stat, ctx);
    } else if (f & kStat) {
      ctx % obj->stat_result;
      StatData::EncodeFmt(kStatFmtClient, &obj->stat, ctx);
    }
    if (f & kRevalidate) ctx % obj->revalidate_result;
    if (f & kCreate) ctx % obj->create_result;
    if (f & (kOpen | kOpenReadOnly)) {
      ctx % obj->open_result % encdec::Str(obj->fh, 4) % encdec::Pattern(obj->pattern) % obj->path_info;
      if (f & kProjectId) ctx % obj->project_id;
      if (f & kS3Fmt4) {
        FileS3Info::EncodeFmt(4, &obj->s3_info, ctx);
      } else if (f & kS3Fmt2) {
        FileS3Info::EncodeFmt(2, &obj->s3_info, ctx);
      } else if (f & kS3Fmt1) {
        FileS3Info::EncodeFmt(1, &obj->s3_info, ctx);
      } else if (f & kS3Fmt0) {
        FileS3Info::EncodeFmt(0, &obj->s3_info, ctx);
      }
    }
    if (obj->HasEntry()) ctx % obj->ei;
  }

  uint32_t flags = 0;
  OrvuErr lookup_result = OrvuErr::InternalError;
  OrvuErr stat_result = OrvuErr::InternalError;
  StatData stat;
  OrvuErr revalidate_result = OrvuErr::InternalError;
  OrvuErr create_result = OrvuErr::InternalError;
  OrvuErr open_result = OrvuErr::InternalError;
  std::string fh;
  std::unique_ptr<StripePattern> pattern;
  PathInfo path_info;
  uint64_t project_id = 0;
  FileS3Info s3_info = FileS3Info::Empty();
  EntryInfo ei;
};

class OpenFileMsg : public MirroredMessageBase<OpenFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 3001;
  static constexpr uint16_t kRespMsgType = 3002;

  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFlagTimestampsNs = 0x4;  // set by the primary before forwarding
  static constexpr uint16_t kFlagProjectQuota = 0x8;
  static constexpr uint16_t kFlagChunkAttribs = 0x10;
  static constexpr uint16_t kFlagShareMode = 0x20;
  static constexpr uint16_t kFeatureMask = 0x3FFF;

  OpenFileMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    bool ns = bit(kFlagTimestampsNs);
    ctx % obj->client_id;
    if (bit(kFlagProjectQuota)) ctx % obj->project_value;
    ctx % obj->flags;
    if (bit(kFlagShareMode)) ctx % obj->share_mode;
    if (obj->IsForwarded()) {
      ctx % obj->sfid % encdec::Str(obj->file_handle, 4) % encdec::Timestamps(obj->file_timestamps, ns);
    }
    ctx % obj->ei;
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (bit(kFlagChunkAttribs)) ctx % encdec::CollectionAs(obj->chunk_attribs, ns ? kDynAttrFmtNsec : 0);
  }

  uint32_t client_id = 0;  // the session in which the file is opened
  uint64_t project_value = 0;  // carried with the project-quota bit
  uint32_t flags = 0;
  uint32_t share_mode = 1;
  uint32_t sfid = 0;
  std::string file_handle;
  MirroredTimestamps file_timestamps;
  EntryInfo ei;
  FileEvent fe;
  ChunkAttribsList chunk_attribs;
};

// The S3 state of a file as the client knows it when it closes the file.
struct CloseS3Info {
  S3BucketInfo buckets;
  uint32_t ons3 = 0;
  uint32_t link = 0;
  uint32_t strip = 0;
  std::string key;
  std::string etag;     // not on the wire
  uint64_t s3size = 0;  // not on the wire

  bool operator==(const CloseS3Info&) const = default;
  // "(buckets={} ons3={} link={} key={} strip={} etag={} s3size={})"
  std::string ToStr() const;
};

class CloseFileMsg : public MirroredMessageBase<CloseFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 3003;
  static constexpr uint16_t kRespMsgType = 3004;

  static constexpr uint16_t kFlagCancelAppendLocks = 0x2;
  static constexpr uint16_t kFlagChunkAttribs = 0x4;
  static constexpr uint16_t kFlagFileEvent = 0x8;
  static constexpr uint16_t kFlagTimestampsNs = 0x10;  // set by the primary before forwarding
  static constexpr uint16_t kFlagS3Short = 0x20;
  static constexpr uint16_t kFlagS3BucketIds = 0x40;
  static constexpr uint16_t kFlagS3Full = 0x80;
  static constexpr uint16_t kFlagChunkHotSize = 0x200;
  static constexpr uint16_t kFeatureMask = 0x7FE;

  CloseFileMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  int ChunkAttribsFormat() const {
    return (IsFeatureFlagSet(kFlagTimestampsNs) ? kDynAttrFmtNsec : 0) |
           (IsFeatureFlagSet(kFlagChunkHotSize) ? kDynAttrFmtHotSize : 0);
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->client_id;
    auto& s3 = obj->s3;
    if (bit(kFlagS3Full)) {
      ctx % s3.buckets % s3.ons3 % s3.link % s3.strip % encdec::Str(s3.key, 4);
    } else if (bit(kFlagS3BucketIds)) {
      ctx % s3.buckets.default_bucket_id % s3.buckets.backup_bucket_id % s3.ons3 % s3.link % s3.strip %
          encdec::Str(s3.key, 4);
    } else if (bit(kFlagS3Short)) {
      ctx % s3.buckets % s3.ons3;
    }
    ctx % encdec::Str(obj->fh, 4) % obj->ei % obj->maxidx;
    if (bit(kFlagChunkAttribs)) ctx % encdec::CollectionAs(obj->chunk_attribs, obj->ChunkAttribsFormat());
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->file_timestamps, bit(kFlagTimestampsNs));
    if (bit(kFlagFileEvent)) ctx % obj->fe;
  }

  uint32_t client_id = 0;
  CloseS3Info s3;
  std::string fh;  // file handle of the open
  EntryInfo ei;
  int32_t maxidx = 0;  // the highest chunk index written through the handle; -1: none
  ChunkAttribsList chunk_attribs;
  MirroredTimestamps file_timestamps;
  FileEvent fe;
};

class OpenFileRespMsg : public NetMessageEncDec<OpenFileRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 3002;
  static constexpr uint16_t kFlagProjectId = 0x1;
  static constexpr uint16_t kFlagSeen80 = 0x2;
  static constexpr uint16_t kFlagSeen100 = 0x4;
  static constexpr uint16_t kFlagSeen200 = 0x8;
  static constexpr uint16_t kFlagS3Fmt2 = 0x10;
  static constexpr uint16_t kFlagS3Fmt4 = 0x20;
  static constexpr uint16_t kFeatureMask = 0x3F;

  OpenFileRespMsg() : NetMessageEncDec(kMsgType) {}
  ~OpenFileRespMsg() override;

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "result={} fh={} version={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagS3Fmt4)) {
      FileS3Info::EncodeFmt(4, &obj->s3, ctx);
    } else if (obj->IsFeatureFlagSet(kFlagS3Fmt2)) {
      FileS3Info::EncodeFmt(2, &obj->s3, ctx);
    }
    ctx % encdec::Str(obj->fh, 4) % obj->path_info % encdec::Pattern(obj->pattern);
    if (obj->IsFeatureFlagSet(kFlagProjectId)) ctx % obj->project_id;
    ctx % obj->file_version;
  }

  OrvuErr result = OrvuErr::OK;
  FileS3Info s3 = FileS3Info::Empty();
  std::string fh;
  PathInfo path_info;
  std::unique_ptr<StripePattern> pattern;
  uint64_t project_id = 0;
  uint64_t file_version = 0;
};

class CloseFileRespMsg : public NetMessageEncDec<CloseFileRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 3004;
  static constexpr uint16_t kFlagRenamed = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;

  CloseFileRespMsg() : NetMessageEncDec(kMsgType) {}
  explicit CloseFileRespMsg(OrvuErr r) : NetMessageEncDec(kMsgType), result(r) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "result={} renamed={} new_owner_id={} new_fh={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagRenamed)) {
      ctx % obj->renamed % obj->new_owner_id % encdec::Str(obj->new_fh, 4) % encdec::Str(obj->new_extra, 4) %
          encdec::Str(obj->new_peid, 4);
    }
  }

  OrvuErr result = OrvuErr::OK;
  bool renamed = false;
  uint32_t new_owner_id = 0;
  std::string new_fh;
  std::string new_extra;
  std::string new_peid;
};

class TruncFileMsg : public MirroredMessageBase<TruncFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 2019;
  static constexpr uint16_t kRespMsgType = 2020;

  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFlagTimestampsNs = 0x4;  // set by the primary before forwarding
  static constexpr uint16_t kFlagExtraValue = 0x8;
  static constexpr uint16_t kFlagChunkHotSize = 0x20;
  static constexpr uint16_t kFeatureMask = 0x7F;

  TruncFileMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  int ChunkAttribsFormat() const {
    return (IsFeatureFlagSet(kFlagTimestampsNs) ? kDynAttrFmtNsec : 0) |
           (IsFeatureFlagSet(kFlagChunkHotSize) ? kDynAttrFmtHotSize : 0);
  }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->size;
    if (obj->IsFeatureFlagSet(kFlagExtraValue)) ctx % obj->extra_value;
    ctx % obj->ei;
    if (obj->IsForwarded()) {
      ctx % encdec::CollectionAs(obj->chunk_attribs, obj->ChunkAttribsFormat()) %
          encdec::Timestamps(obj->file_timestamps, obj->IsFeatureFlagSet(kFlagTimestampsNs));
    }
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
  }

  int64_t size = 0;  // new file length; negative is refused
  uint64_t extra_value = 0;  // carried, not interpreted
  EntryInfo ei;
  ChunkAttribsList chunk_attribs;
  MirroredTimestamps file_timestamps;
  FileEvent fe;
};

class MigrateFileMsg : public MirroredMessageBase<MigrateFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 2181;
  static constexpr uint16_t kRespMsgType = 2182;

  MigrateFileMsg() : MirroredMessageBase(kMsgType) {}

  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->first_targets) % encdec::Collection<true>(obj->second_targets) %
        encdec::Collection<true>(obj->third_list) % obj->ei;
  }

  std::vector<uint16_t> first_targets;   // where the chunk files are now
  std::vector<uint16_t> second_targets;  // where the chunk files go, position by position
  std::vector<uint32_t> third_list;      // carried, not interpreted
  EntryInfo ei;
};
