// The outcome classes of the mirrored requests: what each executed request keeps so that a
// retry with the same sequence number is answered again without running twice, whether the
// secondary must execute it and whether the session keeps it. MirroredMsgOutcome::Decode builds
// them back from their saved form.
//
// Saved form (little-endian; "unpadded" strings are u32 length, bytes, NUL; "padded" ones add
// zeros up to a multiple of 4 counted from the length word): u32 tag (MsgType), then by tag:
//   ErrCodeOutcome, FlockOutcome tags       u32 result
//   2001 2005 2037 2053                     u32 result, EntryInfo record
//   2023                                    u32 rename flags (see RenameOutcome)
//   3048                                    u32 result, u64 file size, new etag unpadded
//   2061                                    word A; with bit 30 of A: u32 reserved word
//   2041                                    word A, u32 inode buffer length, the buffer; with
//                                           bit 30 of A: u32 flags, and with flags bit 1 the id
//                                           map (u32 count, per entry u32 key, u32 inner count,
//                                           per inner entry u32 key, u32 value)
//   3003                                    word A; with bit 30 of A: u32 flags, and with flags
//                                           bit 0 the RenameOpenedInfo block
//   3039                                    u32 result, RenameOpenedInfo block
//   3001, 2059                              see OpenFileOutcome and LookupIntentOutcome
//   2173                                    u32 result, u32 chunk result, EntryInfo when result 55
//   1226                                    u32 op, for op 1 the string list and the unpadded last
//                                           key, u32 result
// Word A: the result's low 28 bits with bit 30 set; a word without bit 30 is the form of an
// older writer and is the result alone. The result reads back sign-extended from 28 bits.
// RenameOpenedInfo block: u8 renamed, u8 support, u32 new owner, new parent id unpadded, u32 new
// session-file id, second string unpadded.
//
// Outcomes are values with one owner; they take no locks (the session's slot mutex guards them).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileS3Info.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/StatData.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Log.h"
#include "mds/session/MirroredMsgOutcome.h"
#include "mds/session/SessionFile.h"

class Decoder;

namespace outcome {

constexpr uint32_t kWordAMarker = 0x40000000;
constexpr uint32_t kMaxInodeBufLen = 8192;

// The results a request may be retried with; an outcome holding one is not kept.
inline bool IsRetryResult(OrvuErr err) {
  return err == OrvuErr::RpcSendFailed || err == OrvuErr::RpcTimedout || err == OrvuErr::TryAgain;
}

uint32_t WordA(OrvuErr result);
// The result of a word A: its low 28 bits, sign-extended.
OrvuErr WordAResult(uint32_t word);

// The control replies the outcomes answer with in place of their normal reply.
void SendSpecial(NetMessage::RespCtx& ctx, uint32_t code, const char* text);
void SendRpcRetry(NetMessage::RespCtx& ctx);  // code 1 "Rpc with osds need retry"
void SendS3Busy(NetMessage::RespCtx& ctx);    // code 4 "Busy reload or tiering"

// The sender of an outcome's normal reply where that reply's message class comes with the
// request's handler: the handler's code installs it once. Until then the outcome cannot answer;
// it logs that and sends nothing.
template <class Outcome>
struct ReplySender {
  using Fn = void (*)(const Outcome& outcome, NetMessage::RespCtx& ctx);
  static inline std::atomic<Fn> fn{nullptr};

  static void Send(const Outcome& outcome, NetMessage::RespCtx& ctx) {
    if (Fn f = fn.load()) {
      f(outcome, ctx);
      return;
    }
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "No reply for saved outcome msg_type={}", outcome.MsgType());
  }
};

void EncodeRof(const RenameOpenedInfo& rof, Encoder& enc);
void DecodeRof(RenameOpenedInfo& rof, Decoder& dec);

}  // namespace outcome

// One result; the reply carries it. Used by the requests whose reply is one u32 result.
template <class Resp, uint32_t kTag>
class ErrCodeOutcome : public MirroredMsgOutcome {
 public:
  explicit ErrCodeOutcome(OrvuErr result = OrvuErr::OK) : result_(result) {}
  // The reader of the saved contents.
  explicit ErrCodeOutcome(Decoder& dec) {
    uint32_t raw = 0;
    dec.Get(raw);
    result_ = static_cast<OrvuErr>(raw);
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "ErrCodeOutcome msg_type={} err={}", kTag, OrvuErrToStr(result_));
  }

  void SendResponse(NetMessage::RespCtx& ctx) override {
    if (result_ == OrvuErr::RpcSendFailed) return outcome::SendRpcRetry(ctx);
    if (result_ == OrvuErr::S3WorkerBusy) return outcome::SendS3Busy(ctx);
    ctx.SendResponse(Resp(static_cast<uint32_t>(result_)));
  }
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return kTag; }
  void EncodeContents(Encoder& enc) const override { enc.Put<uint32_t>(static_cast<uint32_t>(result_)); }

 private:
  OrvuErr result_ = OrvuErr::OK;
};

// Whole-file, range and append locks: a lock that must wait is still executed on the secondary.
template <class Resp, uint32_t kTag>
class FlockOutcome : public MirroredMsgOutcome {
 public:
  explicit FlockOutcome(OrvuErr result = OrvuErr::OK) : result_(result) {}
  explicit FlockOutcome(Decoder& dec) {
    uint32_t raw = 0;
    dec.Get(raw);
    result_ = static_cast<OrvuErr>(raw);
  }

  void SendResponse(NetMessage::RespCtx& ctx) override {
    if (result_ == OrvuErr::RpcSendFailed) return outcome::SendRpcRetry(ctx);
    ctx.SendResponse(Resp(static_cast<uint32_t>(result_)));
  }
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK || result_ == OrvuErr::WouldBlock; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return kTag; }
  void EncodeContents(Encoder& enc) const override { enc.Put<uint32_t>(static_cast<uint32_t>(result_)); }

 private:
  OrvuErr result_ = OrvuErr::OK;
};

// Creations that answer the new entry (mkdir, create, local mkdir, create with pattern).
template <uint32_t kTag>
class ErrorAndEntryInfoOutcome : public MirroredMsgOutcome {
 public:
  ErrorAndEntryInfoOutcome(OrvuErr result, EntryInfo entry) : result_(result), entry_(std::move(entry)) {}
  explicit ErrorAndEntryInfoOutcome(Decoder& dec) {
    uint32_t raw = 0;
    dec.Get(raw);
    result_ = static_cast<OrvuErr>(raw);
    dec % entry_;
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "ErrorAndEntryInfoOutcome err={} ei={} msg_type={}", OrvuErrToStr(result_),
             entry_.str(), kTag);
  }

  void SendResponse(NetMessage::RespCtx& ctx) override {
    // Unlike ErrCodeOutcome, a busy S3 worker gets the normal reply with its result.
    if (result_ == OrvuErr::RpcSendFailed) return outcome::SendRpcRetry(ctx);
    outcome::ReplySender<ErrorAndEntryInfoOutcome>::Send(*this, ctx);
  }
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  const EntryInfo* GetEntryInfo() const override { return &entry_; }
  uint32_t MsgType() const override { return kTag; }
  void EncodeContents(Encoder& enc) const override {
    enc.Put<uint32_t>(static_cast<uint32_t>(result_));
    enc % entry_;
  }

  const EntryInfo& entry() const { return entry_; }

 private:
  OrvuErr result_ = OrvuErr::OK;
  EntryInfo entry_;
};

// Rename. A rename that met a renamed-open-file record (RofFile) is recorded as flag bit 0 with
// the result OK. The saved word keeps the flags in its low byte and, under bit 30, the result in
// bits 8 to 27, so a restored outcome answers the real error; a word without bit 30 (older
// writers) restores with the result OK.
class RenameOutcome : public MirroredMsgOutcome {
 public:
  static constexpr uint32_t kFlagRofFile = 0x1;
  static constexpr uint32_t kErrorMarker = 0x40000000;

  explicit RenameOutcome(OrvuErr renameErr = OrvuErr::OK);
  explicit RenameOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override;
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 2023; }
  void EncodeContents(Encoder& enc) const override;

  uint32_t flags() const { return flags_; }

 private:
  OrvuErr result_ = OrvuErr::OK;
  uint32_t flags_ = 0;
};

class MovingDentryInsertOutcome : public MirroredMsgOutcome {
 public:
  explicit MovingDentryInsertOutcome(OrvuErr result = OrvuErr::OK) : result_(result) {}
  explicit MovingDentryInsertOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override { outcome::ReplySender<MovingDentryInsertOutcome>::Send(*this, ctx); }
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 2061; }
  void EncodeContents(Encoder& enc) const override;

 private:
  OrvuErr result_ = OrvuErr::OK;
  uint32_t reserved_ = 0;
};

class MovingFileInsertOutcome : public MirroredMsgOutcome {
 public:
  static constexpr uint32_t kFlagIdMap = 0x2;
  using IdMap = std::map<uint32_t, std::map<uint32_t, uint32_t>>;

  // An id map, or with_map (sessions carried over without ids to report), sets flags bit 1.
  MovingFileInsertOutcome(OrvuErr result, std::string inodeBuf, IdMap idMap = {}, bool with_map = false);
  explicit MovingFileInsertOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override { outcome::ReplySender<MovingFileInsertOutcome>::Send(*this, ctx); }
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 2041; }
  void EncodeContents(Encoder& enc) const override;

  const std::string& inode_buf() const { return inode_buf_; }
  uint32_t flags() const { return flags_; }
  const IdMap& id_map() const { return id_map_; }

 private:
  OrvuErr result_ = OrvuErr::OK;
  std::string inode_buf_;
  uint32_t flags_ = 0;
  IdMap id_map_;
};

// Close and cleanup of an open file. When the file was renamed to another server while open,
// the reply carries where it went; its new file handle is the hex session-file id, "#" and the
// entry id of the request, which the saved form does not hold: a restored outcome takes it from
// the retried request (set_entry_id) before it answers.
class CloseFileOutcome : public MirroredMsgOutcome {
 public:
  static constexpr uint32_t kFlagRenameInfo = 0x1;

  CloseFileOutcome() { rof_.support = true; }
  CloseFileOutcome(OrvuErr result, const RenameOpenedInfo* rof, std::string entryId);
  explicit CloseFileOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override {
    if (result_ == OrvuErr::RpcSendFailed) return outcome::SendRpcRetry(ctx);
    outcome::ReplySender<CloseFileOutcome>::Send(*this, ctx);
  }
  // Also forwarded when the close failed after the master's handle went (set_handle_gone): the
  // secondary drops its copy of the handle then too.
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK || handle_gone_; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 3003; }
  void set_handle_gone() { handle_gone_ = true; }
  void EncodeContents(Encoder& enc) const override;

  uint32_t flags() const { return flags_; }
  const RenameOpenedInfo& rof() const { return rof_; }
  const std::string& entry_id() const { return entry_id_; }
  void set_entry_id(std::string id) { entry_id_ = std::move(id); }
  // "<new sfid hex>#<entry id>"
  std::string NewFileHandle() const;

 private:
  OrvuErr result_ = OrvuErr::OK;
  uint32_t flags_ = 0;
  RenameOpenedInfo rof_;
  std::string entry_id_;
  bool handle_gone_ = false;  // not saved: only the first execution forwards
};

class CleanupOutcome : public MirroredMsgOutcome {
 public:
  CleanupOutcome() { rof_.support = true; }
  CleanupOutcome(OrvuErr result, RenameOpenedInfo rof, std::string entryId)
      : result_(result), rof_(std::move(rof)), entry_id_(std::move(entryId)) {}
  explicit CleanupOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override { outcome::ReplySender<CleanupOutcome>::Send(*this, ctx); }
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 3039; }
  void EncodeContents(Encoder& enc) const override;

  const RenameOpenedInfo& rof() const { return rof_; }
  const std::string& entry_id() const { return entry_id_; }
  void set_entry_id(std::string id) { entry_id_ = std::move(id); }
  std::string NewFileHandle() const;

 private:
  OrvuErr result_ = OrvuErr::OK;
  RenameOpenedInfo rof_;
  std::string entry_id_;
};

// Open. Contents:
//   u8 comm-failed, u8 S3-busy; nothing follows when either is set
//   u32 result, file handle unpadded, stripe pattern block, PathInfo (u32, padded string),
//   u64 value B, u8 open flag, u64 value A, u8 s0..s3, u8 s4 (read only with fmt above 3), then
//   the S3 information of the first set flag in the order s4, s3, s2, s1, s0: FileS3Info format
//   4, 2, 1, 0, or (s0) S3BucketInfo and u32 ons3.
// An outcome without a stripe pattern saves an empty Raid0 block in its place, so that the form
// stays readable; its reply does not use it.
class OpenFileOutcome : public MirroredMsgOutcome {
 public:
  OpenFileOutcome();
  ~OpenFileOutcome() override;
  static std::unique_ptr<OpenFileOutcome> CommFailed();
  static std::unique_ptr<OpenFileOutcome> S3Busy();

  // The reader of the saved contents, in the session-store stream format fmt.
  static void Encode(OpenFileOutcome* obj, Decoder& dec, unsigned fmt);

  void SendResponse(NetMessage::RespCtx& ctx) override;
  bool NeedExecuteSlave() const override { return !comm_failed && !s3_busy && result == OrvuErr::OK; }
  // A busy S3 worker or unreachable storage targets left the file as it was: the retry runs again.
  bool NeedToCache() const override {
    return !comm_failed && !s3_busy && !outcome::IsRetryResult(result) && result != OrvuErr::S3WorkerBusy;
  }
  OrvuErr GetResult() const override {
    if (comm_failed) return OrvuErr::RpcSendFailed;
    if (s3_busy) return OrvuErr::S3WorkerBusy;
    return result;
  }
  uint32_t MsgType() const override { return 3001; }
  void EncodeContents(Encoder& enc) const override;

  bool comm_failed = false;
  bool s3_busy = false;
  OrvuErr result = OrvuErr::OK;
  std::string file_handle;
  std::unique_ptr<StripePattern> pattern;
  PathInfo path_info;
  uint64_t value_b = 0;
  bool open_flag = false;
  uint64_t value_a = 0;
  bool s3_flags[5] = {false, false, false, false, false};
  FileS3Info s3_info;
};

// Lookup with intents (revalidate, create, open, stat). Contents:
//   u32 intent flags F, u32 lookup result
//   F & 0x10: StatData format 0x1011, u32 stat result; else F & 0x8: StatData 0x11, u32 stat result
//   u32 revalidate result, u32 create result
//   F & 0x204: u32 open result, file handle unpadded, EntryInfo, stripe pattern block, PathInfo
//   F & 0x20: u64 project id
//   S3 information: F & 0x400 FileS3Info format 4; else 0x100 format 2; 0x80 format 1; 0x40 format 0
class LookupIntentOutcome : public MirroredMsgOutcome {
 public:
  static constexpr uint32_t kRevalidate = 0x1;
  static constexpr uint32_t kCreate = 0x2;
  static constexpr uint32_t kOpen = 0x4;
  static constexpr uint32_t kStatShort = 0x8;
  static constexpr uint32_t kStatLong = 0x10;
  static constexpr uint32_t kProjectId = 0x20;
  static constexpr uint32_t kS3Fmt0 = 0x40;
  static constexpr uint32_t kS3Fmt1 = 0x80;
  static constexpr uint32_t kS3Fmt2 = 0x100;
  static constexpr uint32_t kOpenReadOnly = 0x200;
  static constexpr uint32_t kS3Fmt4 = 0x400;

  LookupIntentOutcome();
  ~LookupIntentOutcome() override;
  static void Encode(LookupIntentOutcome* obj, Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override;
  bool NeedExecuteSlave() const override;
  bool NeedToCache() const override;
  OrvuErr GetResult() const override;
  uint32_t MsgType() const override { return 2059; }
  void EncodeContents(Encoder& enc) const override;

  uint32_t flags = 0;
  OrvuErr lookup_result = OrvuErr::InternalError;
  StatData stat;
  OrvuErr stat_result = OrvuErr::InternalError;
  OrvuErr revalidate_result = OrvuErr::InternalError;
  OrvuErr create_result = OrvuErr::InternalError;
  OrvuErr open_result = OrvuErr::InternalError;
  std::string fh;
  EntryInfo ei;
  std::unique_ptr<StripePattern> pattern;
  PathInfo path_info;
  uint64_t project_id = 0;
  FileS3Info s3_info;
  // The create found the name in use and made nothing; not part of the saved form.
  bool existed = false;
};

class RefreshEtageOutcome : public MirroredMsgOutcome {
 public:
  RefreshEtageOutcome(OrvuErr result = OrvuErr::OK, int64_t fileSize = 0, std::string newEtag = {})
      : result_(result), file_size_(fileSize), new_etag_(std::move(newEtag)) {}
  explicit RefreshEtageOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override;
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 3048; }
  void EncodeContents(Encoder& enc) const override;

  int64_t file_size() const { return file_size_; }
  const std::string& new_etag() const { return new_etag_; }

 private:
  OrvuErr result_ = OrvuErr::OK;
  int64_t file_size_ = 0;
  std::string new_etag_;
};

// Project id change. The entry found by name travels only with the result RofFile (flag bit 2).
class SetProjectIDOutcome : public MirroredMsgOutcome {
 public:
  static constexpr uint32_t kFlagFileEntry = 0x2;

  SetProjectIDOutcome(OrvuErr result = OrvuErr::OK, OrvuErr chunkResult = OrvuErr::OK, const EntryInfo* fileEi = nullptr);
  explicit SetProjectIDOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override;
  bool NeedExecuteSlave() const override { return result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 2173; }
  void EncodeContents(Encoder& enc) const override;

  OrvuErr chunk_result() const { return chunk_result_; }
  uint32_t flags() const { return flags_; }
  const EntryInfo& file_ei() const { return file_ei_; }

 private:
  OrvuErr result_ = OrvuErr::OK;
  OrvuErr chunk_result_ = OrvuErr::OK;
  uint32_t flags_ = 0;
  EntryInfo file_ei_;
};

// The bucket-link record operations (type 1226): the reply's op, listed values, last key and
// result, answered unchanged on every replay.
class LinkKvMsgOutcome : public MirroredMsgOutcome {
 public:
  static constexpr uint32_t kOpList = 1;
  static constexpr uint32_t kOpDelete = 2;

  LinkKvMsgOutcome(uint32_t op = 0, OrvuErr result = OrvuErr::OK, std::vector<std::string> values = {},
                   std::string lastKey = {})
      : op_(op), result_(result), values_(std::move(values)), last_key_(std::move(lastKey)) {}
  explicit LinkKvMsgOutcome(Decoder& dec);

  void SendResponse(NetMessage::RespCtx& ctx) override { outcome::ReplySender<LinkKvMsgOutcome>::Send(*this, ctx); }
  bool NeedExecuteSlave() const override { return op_ == kOpDelete && result_ == OrvuErr::OK; }
  bool NeedToCache() const override { return !outcome::IsRetryResult(result_); }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 1226; }
  void EncodeContents(Encoder& enc) const override;

  uint32_t op() const { return op_; }
  const std::vector<std::string>& values() const { return values_; }
  const std::string& last_key() const { return last_key_; }

 private:
  uint32_t op_ = 0;
  OrvuErr result_ = OrvuErr::OK;
  std::vector<std::string> values_;
  std::string last_key_;
};
