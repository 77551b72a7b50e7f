/*
 * Saves, restores and answers the kept results of mirrored requests. An outcome answers its
 * request through SendResponse and writes itself with EncodeContents; a constructor taking a
 * Decoder, or a static Encode, later reads the same bytes back. The saved bytes carry no field
 * names or lengths of optional parts, so a writer and its reader must change together and keep the
 * same order. Flags written early tell the reader which parts follow, and bit 30 of some leading
 * words tells the newer form from the older, shorter one.
 */
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

#include <fmt/format.h>

#include <utility>

#include "common/net/message/Decoder.h"
#include "common/net/message/RefreshEtagMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"

namespace outcome {

// Bits 28 to 31 of the result are dropped to make room for the marker: 55 becomes 0x40000037 and
// -1 becomes 0x4FFFFFFF.
uint32_t WordA(OrvuErr result) { return (static_cast<uint32_t>(result) & 0x0FFFFFFFu) | kWordAMarker; }

OrvuErr WordAResult(uint32_t word) {
  uint32_t low = word & 0x0FFFFFFFu;
  // Bit 27 is the sign of the 28-bit value. The word 0x4FFFFFFF leaves 0x0FFFFFFF, which is filled
  // up to 0xFFFFFFFF and reads as -1; 0x40000037 has the bit clear and stays 55.
  if (low & 0x08000000u) low |= 0xF0000000u;
  return static_cast<OrvuErr>(static_cast<int32_t>(low));
}

void SendSpecial(NetMessage::RespCtx& ctx, uint32_t code, const char* text) {
  ctx.SendResponse(SpecialRespMsg(code, text));
}
void SendRpcRetry(NetMessage::RespCtx& ctx) { SendSpecial(ctx, 1, "Rpc with osds need retry"); }
void SendS3Busy(NetMessage::RespCtx& ctx) { SendSpecial(ctx, 4, "Busy reload or tiering"); }

// The block has no length or version of its own, so a field added here must be added to DecodeRof
// at the same place, and blocks already saved would no longer read correctly.
void EncodeRof(const RenameOpenedInfo& rof, Encoder& enc) {
  enc % rof.renamed % rof.support % rof.new_owner_id % encdec::Str(rof.new_peid, 1) % rof.new_sfid %
      encdec::Str(rof.new_aux, 1);
}

void DecodeRof(RenameOpenedInfo& rof, Decoder& dec) {
  dec % rof.renamed % rof.support % rof.new_owner_id % encdec::Str(rof.new_peid, 1) % rof.new_sfid %
      encdec::Str(rof.new_aux, 1);
}

namespace {

OrvuErr GetResult(Decoder& dec) {
  uint32_t raw = 0;
  dec.Get(raw);
  return static_cast<OrvuErr>(raw);
}

void PutResult(Encoder& enc, OrvuErr err) { enc.Put<uint32_t>(static_cast<uint32_t>(err)); }

// LookupIntentOutcome::GetResult reports these two ahead of other failures.
bool IsDiskError(OrvuErr err) { return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem; }

// The pattern block of an outcome; one without a pattern saves an empty Raid0 block.
void PutPattern(Encoder& enc, const std::unique_ptr<StripePattern>& pattern) {
  if (pattern) {
    enc % *pattern;
    return;
  }
  std::unique_ptr<StripePattern> empty = StripePattern::Create(StripePatternType::kRaid0, 65536, 0);
  enc % *empty;
}

// The stored pattern type is used as it is; no format flag turns patterns into standby ones.
std::unique_ptr<StripePattern> GetPattern(Decoder& dec) {
  // After an earlier read failed the position means nothing, so no pattern is decoded from it and
  // the outcome is left without one.
  if (!dec.Good()) return nullptr;
  return std::unique_ptr<StripePattern>(StripePattern::Decode(dec));
}

// Called by the constructors, so an outcome whose flags announce no S3 block still holds these
// values after a restore, because the reader then leaves s3_info alone.
void ResetS3Defaults(FileS3Info& info) {
  info.buckets.state = S3BucketInfo::kUp;
  info.s3size = -1;
}

}  // namespace
}  // namespace outcome

// ---- RenameOutcome ----

RenameOutcome::RenameOutcome(OrvuErr renameErr) {
  // Turning RofFile into OK also makes NeedExecuteSlave true, so the secondary executes this
  // rename; the reply tells the case apart by its feature flag.
  if (renameErr == OrvuErr::RofFile) {
    flags_ |= kFlagRofFile;
    result_ = OrvuErr::OK;
  } else {
    result_ = renameErr;
  }
}

RenameOutcome::RenameOutcome(Decoder& dec) {
  uint32_t word = 0;
  dec.Get(word);
  flags_ = word & 0xFFu;
  if (word & kErrorMarker) {
    uint32_t err = (word >> 8) & 0xFFFFFu;
    // The result has 20 bits here, with bit 19 as its sign. The word 0x4FFFFF00 gives flags 0 and
    // 0xFFFFF, which extends to -1; 0x40000200 gives flags 0 and result 2.
    if (err & 0x80000u) err |= 0xFFF00000u;
    result_ = static_cast<OrvuErr>(static_cast<int32_t>(err));
  }
}

void RenameOutcome::EncodeContents(Encoder& enc) const {
  // The mask keeps a negative result from spilling into bit 30 and above. Results from -524288 to
  // 524287 survive the trip; others lose their high bits.
  uint32_t err = (static_cast<uint32_t>(result_) & 0xFFFFFu) << 8;
  enc.Put<uint32_t>((flags_ & 0xFFu) | err | kErrorMarker);
}

void RenameOutcome::SendResponse(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "RenameOutcome rename_err={} flags={}", OrvuErrToStr(result_), flags_);
  RenameRespMsg reply(static_cast<uint32_t>(result_));
  if (flags_ & kFlagRofFile) reply.AddFeatureFlag(0x1);
  ctx.SendResponse(reply);
}

// ---- MovingDentryInsertOutcome ----

MovingDentryInsertOutcome::MovingDentryInsertOutcome(Decoder& dec) {
  uint32_t word = 0;
  dec.Get(word);
  result_ = outcome::WordAResult(word);
  // The older form ends after the result, so a further read would run into whatever follows. The
  // reserved word is kept and written back unchanged by EncodeContents.
  if (word & outcome::kWordAMarker) dec.Get(reserved_);
}

void MovingDentryInsertOutcome::EncodeContents(Encoder& enc) const {
  enc.Put<uint32_t>(outcome::WordA(result_));
  enc.Put<uint32_t>(reserved_);
}

// ---- MovingFileInsertOutcome ----

MovingFileInsertOutcome::MovingFileInsertOutcome(OrvuErr result, std::string inodeBuf, IdMap idMap, bool with_map)
    : result_(result), inode_buf_(std::move(inodeBuf)), id_map_(std::move(idMap)) {
  // The flag, not the map's size, decides whether a map is written, so with_map and an empty map
  // save a count of 0.
  if (with_map || !id_map_.empty()) flags_ |= kFlagIdMap;
}

MovingFileInsertOutcome::MovingFileInsertOutcome(Decoder& dec) {
  uint32_t word = 0;
  uint32_t len = 0;
  dec.Get(word);
  dec.Get(len);
  result_ = outcome::WordAResult(word);
  const bool extra = (word & outcome::kWordAMarker) != 0;
  // Tested before anything is copied, so a corrupt length cannot cause a large allocation. The
  // result is already set at this point, while the buffer, flags and map stay empty.
  if (len > outcome::kMaxInodeBufLen) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to deal MovingFileInsertOutcome as inode_buflen={} more than 8k", len);
    dec.Fail();
    return;
  }
  // The copy below reads the decoder's memory directly and has no bounds check of its own. After a
  // failure here, the Good() test further down keeps the map from being read.
  if (len > dec.Remaining()) {
    dec.Fail();
  } else {
    inode_buf_.assign(dec.data() + dec.position(), len);
    dec.Skip(len);
  }
  if (extra) {
    dec.Get(flags_);
    if ((flags_ & kFlagIdMap) && dec.Good()) {
      uint32_t count = 0;
      dec.Get(count);
      // Each entry is at least its key and its inner count.
      if (!encdec::CountFits(dec, count, 8)) {
        dec.Fail();
      } else {
        for (uint32_t i = 0; i < count && dec.Good(); ++i) {
          uint32_t key = 0;
          uint32_t inner = 0;
          dec.Get(key);
          dec.Get(inner);
          // An inner entry is exactly a key and a value, 8 bytes together, so a count of 100 needs
          // 800 more bytes. The test bounds the loop before it starts.
          if (!encdec::CountFits(dec, inner, 8)) {
            dec.Fail();
            break;
          }
          // Creates the entry even when the inner count is 0, so a key without pairs survives
          // saving and restoring. A key that appears twice adds to the same inner map, and emplace
          // keeps the first value of a repeated inner key.
          std::map<uint32_t, uint32_t>& m = id_map_[key];
          for (uint32_t j = 0; j < inner && dec.Good(); ++j) {
            uint32_t k = 0;
            uint32_t v = 0;
            dec.Get(k);
            dec.Get(v);
            if (dec.Good()) m.emplace(k, v);
          }
        }
      }
    }
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "MovingFileInsertOutcome move_err={} inode_buflen={} has_extra_info={} flags={}",
           OrvuErrToStr(result_), len, extra, flags_);
}

void MovingFileInsertOutcome::EncodeContents(Encoder& enc) const {
  enc.Put<uint32_t>(outcome::WordA(result_));
  // The reader refuses more than kMaxInodeBufLen bytes, so whoever builds the outcome must keep
  // the buffer within 8192.
  enc.Put<uint32_t>(static_cast<uint32_t>(inode_buf_.size()));
  enc.PutBlock(inode_buf_.data(), inode_buf_.size());
  enc.Put<uint32_t>(flags_);
  if (flags_ & kFlagIdMap) {
    enc.Put<uint32_t>(static_cast<uint32_t>(id_map_.size()));
    // Both map levels are walked in ascending key order, so equal maps give equal bytes.
    for (const auto& [key, inner] : id_map_) {
      enc.Put<uint32_t>(key);
      enc.Put<uint32_t>(static_cast<uint32_t>(inner.size()));
      for (const auto& [k, v] : inner) {
        enc.Put<uint32_t>(k);
        enc.Put<uint32_t>(v);
      }
    }
  }
}

// ---- CloseFileOutcome, CleanupOutcome ----

CloseFileOutcome::CloseFileOutcome(OrvuErr result, const RenameOpenedInfo* rof, std::string entryId)
    : result_(result), entry_id_(std::move(entryId)) {
  // Holds for a close without rename information; a given rof replaces the whole block, this field
  // included.
  rof_.support = true;
  if (rof != nullptr) {
    rof_ = *rof;
    flags_ |= kFlagRenameInfo;
  }
}

CloseFileOutcome::CloseFileOutcome(Decoder& dec) {
  // Set before reading because a saved close without kFlagRenameInfo has no block that would
  // supply it.
  rof_.support = true;
  uint32_t word = 0;
  dec.Get(word);
  result_ = outcome::WordAResult(word);
  // A word without the marker ends the contents, which leaves flags_ at 0 and so restores a close
  // without rename information.
  if (word & outcome::kWordAMarker) {
    dec.Get(flags_);
    if (flags_ & kFlagRenameInfo) outcome::DecodeRof(rof_, dec);
  }
}

void CloseFileOutcome::EncodeContents(Encoder& enc) const {
  enc.Put<uint32_t>(outcome::WordA(result_));
  enc.Put<uint32_t>(flags_);
  if (flags_ & kFlagRenameInfo) outcome::EncodeRof(rof_, enc);
}

// The id is written in upper-case hex without padding: new_sfid 26 and entry id "7-B-1" give
// "1A#7-B-1". A restored outcome yields nothing after the "#" until set_entry_id has been called.
std::string CloseFileOutcome::NewFileHandle() const { return fmt::format("{:X}#{}", rof_.new_sfid, entry_id_); }

// Unlike a close, a cleanup has no marker and no flags: the result takes the full 32 bits and the
// rename block follows unconditionally.
CleanupOutcome::CleanupOutcome(Decoder& dec) {
  rof_.support = true;
  result_ = outcome::GetResult(dec);
  outcome::DecodeRof(rof_, dec);
}

void CleanupOutcome::EncodeContents(Encoder& enc) const {
  outcome::PutResult(enc, result_);
  outcome::EncodeRof(rof_, enc);
}

std::string CleanupOutcome::NewFileHandle() const { return fmt::format("{:X}#{}", rof_.new_sfid, entry_id_); }

// ---- OpenFileOutcome ----

OpenFileOutcome::OpenFileOutcome() { outcome::ResetS3Defaults(s3_info); }
OpenFileOutcome::~OpenFileOutcome() = default;

// Only the flag records the failure; result keeps its default OK. Code that needs the outcome's
// state must therefore use GetResult() and not the field.
std::unique_ptr<OpenFileOutcome> OpenFileOutcome::CommFailed() {
  auto o = std::make_unique<OpenFileOutcome>();
  o->comm_failed = true;
  return o;
}

std::unique_ptr<OpenFileOutcome> OpenFileOutcome::S3Busy() {
  auto o = std::make_unique<OpenFileOutcome>();
  o->s3_busy = true;
  return o;
}

void OpenFileOutcome::SendResponse(NetMessage::RespCtx& ctx) {
  // The two flags come before the result, which is still OK when CommFailed or S3Busy built the
  // outcome and would lead to a normal reply.
  if (comm_failed) return outcome::SendSpecial(ctx, 1, "Comm with osds failed");
  if (s3_busy) return outcome::SendSpecial(ctx, 4, "Mds S3 reload worker busy");
  if (result == OrvuErr::RpcSendFailed) return outcome::SendRpcRetry(ctx);
  outcome::ReplySender<OpenFileOutcome>::Send(*this, ctx);
}

void OpenFileOutcome::EncodeContents(Encoder& enc) const {
  enc % comm_failed % s3_busy;
  if (comm_failed || s3_busy) return;
  outcome::PutResult(enc, result);
  enc % encdec::Str(file_handle, 1);
  outcome::PutPattern(enc, pattern);
  enc % path_info % value_b % open_flag % value_a;
  // All five flags are written, but at most one S3 block follows, that of the highest set flag.
  // With flags 1 and 3 set, format 2 alone is written, and the reader sees both flags and picks
  // format 2 by the same order.
  for (bool f : s3_flags) enc % f;
  if (s3_flags[4]) {
    FileS3Info::EncodeFmt(4, &s3_info, enc);
  } else if (s3_flags[3]) {
    FileS3Info::EncodeFmt(2, &s3_info, enc);
  } else if (s3_flags[2]) {
    FileS3Info::EncodeFmt(1, &s3_info, enc);
  } else if (s3_flags[1]) {
    FileS3Info::EncodeFmt(0, &s3_info, enc);
  } else if (s3_flags[0]) {
    enc % s3_info.buckets % s3_info.ons3;
  }
}

void OpenFileOutcome::Encode(OpenFileOutcome* obj, Decoder& dec, unsigned fmt) {
  dec % obj->comm_failed % obj->s3_busy;
  if (obj->comm_failed || obj->s3_busy) return;
  obj->result = outcome::GetResult(dec);
  dec % encdec::Str(obj->file_handle, 1);
  obj->pattern = outcome::GetPattern(dec);
  dec % obj->path_info % obj->value_b % obj->open_flag % obj->value_a;
  for (int i = 0; i < 4; ++i) dec % obj->s3_flags[i];
  // Streams up to format 3 hold four flag bytes. Reading a fifth from them would swallow the first
  // byte of the S3 block and shift all that follows; the flag keeps its default false instead.
  if (fmt > 3) dec % obj->s3_flags[4];
  if (obj->s3_flags[4]) {
    FileS3Info::EncodeFmt(4, &obj->s3_info, dec);
  } else if (obj->s3_flags[3]) {
    FileS3Info::EncodeFmt(2, &obj->s3_info, dec);
  } else if (obj->s3_flags[2]) {
    FileS3Info::EncodeFmt(1, &obj->s3_info, dec);
  } else if (obj->s3_flags[1]) {
    FileS3Info::EncodeFmt(0, &obj->s3_info, dec);
  } else if (obj->s3_flags[0]) {
    dec % obj->s3_info.buckets % obj->s3_info.ons3;
  }
}

// ---- LookupIntentOutcome ----

LookupIntentOutcome::LookupIntentOutcome() { outcome::ResetS3Defaults(s3_info); }
LookupIntentOutcome::~LookupIntentOutcome() = default;

bool LookupIntentOutcome::NeedToCache() const {
  // A stat that could not reach the storage servers is asked again, unless the same request
  // changed something that a rerun would do twice.
  if (stat_result == OrvuErr::RpcSendFailed && (flags & (kStatShort | kStatLong)) && !NeedExecuteSlave()) {
    return false;
  }
  // When the request has a create, its result alone decides, and a retryable open result beside it
  // is not looked at.
  if (flags & kCreate) return !outcome::IsRetryResult(create_result);
  if (flags & kOpen) return !outcome::IsRetryResult(open_result);
  return true;
}

bool LookupIntentOutcome::NeedExecuteSlave() const {
  // A create that found the name in use changed nothing, so it does not count by itself; the open
  // test below may still send the request to the secondary. kOpenReadOnly has no part in this.
  if ((flags & kCreate) && create_result == OrvuErr::OK && !existed) return true;
  if (flags & kOpen) return open_result == OrvuErr::OK;
  return false;
}

// Condenses the intents' results into one, first match wins: disk errors, then lookup, revalidate,
// stat, and last open and create. A result counts only if its intent bit is set, because
// unrequested ones keep their default InternalError.
OrvuErr LookupIntentOutcome::GetResult() const {
  const bool create = (flags & kCreate) != 0;
  const bool revalidate = (flags & kRevalidate) != 0;
  const bool stat_on = (flags & (kStatShort | kStatLong)) != 0;
  const bool open = (flags & (kOpen | kOpenReadOnly)) != 0;
  if (create && outcome::IsDiskError(create_result)) return create_result;
  if (revalidate && outcome::IsDiskError(revalidate_result)) return revalidate_result;
  if (stat_on && outcome::IsDiskError(stat_result)) return stat_result;
  if (open && outcome::IsDiskError(open_result)) return open_result;
  // With a create, a failed lookup is expected, since the name is not there yet. It counts only if
  // there was no create or if the create answered AlreadyExist.
  if ((!create || create_result == OrvuErr::AlreadyExist) && lookup_result != OrvuErr::OK) return lookup_result;
  if (revalidate && revalidate_result != OrvuErr::OK) return revalidate_result;
  // When neither the lookup nor the create succeeded there was no entry to stat, so the stat error
  // is passed over in favour of the create's.
  if (stat_on && stat_result != OrvuErr::OK && !(lookup_result != OrvuErr::OK && create_result != OrvuErr::OK)) {
    return stat_result;
  }
  if (open) {
    // An open without a create also comes through here, because create_result is then still
    // InternalError. For kOpen alone with lookup and open both OK, this returns lookup_result,
    // which is OK.
    if (create_result != OrvuErr::OK) {
      if (create) return create_result;
      if (open_result != OrvuErr::OK) return open_result;
      return lookup_result;
    }
    if (open_result != OrvuErr::OK) return open_result;
  }
  return create ? create_result : lookup_result;
}

void LookupIntentOutcome::SendResponse(NetMessage::RespCtx& ctx) {
  // Needs no look at the flags: without a stat intent the field holds InternalError, which does
  // not match. The test comes first, so a stat to be retried is answered this way even if the
  // create succeeded.
  if (stat_result == OrvuErr::RpcSendFailed) return outcome::SendSpecial(ctx, 1, "Stat need retry");
  if (GetResult() == OrvuErr::RpcSendFailed) return outcome::SendRpcRetry(ctx);
  outcome::ReplySender<LookupIntentOutcome>::Send(*this, ctx);
}

void LookupIntentOutcome::EncodeContents(Encoder& enc) const {
  // The flags lead because the reader works out from them which of the later parts are present.
  enc % flags;
  outcome::PutResult(enc, lookup_result);
  // If both stat bits are set, the long form wins and one stat block is written; the reader tests
  // the bits in the same order.
  if (flags & kStatLong) {
    StatData::EncodeFmt(kStatFmtClientNanos, &stat, enc);
    outcome::PutResult(enc, stat_result);
  } else if (flags & kStatShort) {
    StatData::EncodeFmt(kStatFmtClient, &stat, enc);
    outcome::PutResult(enc, stat_result);
  }
  // These two are written whether or not they were asked for, so their place does not depend on
  // intent bits.
  outcome::PutResult(enc, revalidate_result);
  outcome::PutResult(enc, create_result);
  // The project id and S3 bits matter only past this point: without an open bit, neither part is
  // written even if its bit is set.
  if ((flags & (kOpen | kOpenReadOnly)) == 0) return;
  outcome::PutResult(enc, open_result);
  enc % encdec::Str(fh, 1) % ei;
  outcome::PutPattern(enc, pattern);
  enc % path_info;
  if (flags & kProjectId) enc % project_id;
  if (flags & kS3Fmt4) {
    FileS3Info::EncodeFmt(4, &s3_info, enc);
  } else if (flags & kS3Fmt2) {
    FileS3Info::EncodeFmt(2, &s3_info, enc);
  } else if (flags & kS3Fmt1) {
    FileS3Info::EncodeFmt(1, &s3_info, enc);
  } else if (flags & kS3Fmt0) {
    FileS3Info::EncodeFmt(0, &s3_info, enc);
  }
}

// Takes the same branches as EncodeContents, driven by the flags it has just read. Fields whose
// part is absent keep what the constructor gave them, so obj should be freshly built.
void LookupIntentOutcome::Encode(LookupIntentOutcome* obj, Decoder& dec) {
  dec % obj->flags;
  obj->lookup_result = outcome::GetResult(dec);
  if (obj->flags & kStatLong) {
    StatData::EncodeFmt(kStatFmtClientNanos, &obj->stat, dec);
    obj->stat_result = outcome::GetResult(dec);
  } else if (obj->flags & kStatShort) {
    StatData::EncodeFmt(kStatFmtClient, &obj->stat, dec);
    obj->stat_result = outcome::GetResult(dec);
  }
  obj->revalidate_result = outcome::GetResult(dec);
  obj->create_result = outcome::GetResult(dec);
  if ((obj->flags & (kOpen | kOpenReadOnly)) == 0) return;
  obj->open_result = outcome::GetResult(dec);
  dec % encdec::Str(obj->fh, 1) % obj->ei;
  obj->pattern = outcome::GetPattern(dec);
  dec % obj->path_info;
  if (obj->flags & kProjectId) dec % obj->project_id;
  if (obj->flags & kS3Fmt4) {
    FileS3Info::EncodeFmt(4, &obj->s3_info, dec);
  } else if (obj->flags & kS3Fmt2) {
    FileS3Info::EncodeFmt(2, &obj->s3_info, dec);
  } else if (obj->flags & kS3Fmt1) {
    FileS3Info::EncodeFmt(1, &obj->s3_info, dec);
  } else if (obj->flags & kS3Fmt0) {
    FileS3Info::EncodeFmt(0, &obj->s3_info, dec);
  }
}

// ---- RefreshEtageOutcome ----

RefreshEtageOutcome::RefreshEtageOutcome(Decoder& dec) {
  // The result is a plain 32-bit value here, without the marker of word A.
  result_ = outcome::GetResult(dec);
  dec % file_size_ % encdec::Str(new_etag_, 1);
}

void RefreshEtageOutcome::EncodeContents(Encoder& enc) const {
  outcome::PutResult(enc, result_);
  enc % file_size_ % encdec::Str(new_etag_, 1);
}

void RefreshEtageOutcome::SendResponse(NetMessage::RespCtx& ctx) {
  // The size and etag are left out of this reply, which asks the client to try again.
  if (result_ == OrvuErr::RpcSendFailed) return outcome::SendSpecial(ctx, 1, "Failed to refresh need retry");
  ctx.SendResponse(RefreshEtagRespMsg(result_, file_size_, new_etag_));
}

// ---- SetProjectIDOutcome ----

SetProjectIDOutcome::SetProjectIDOutcome(OrvuErr result, OrvuErr chunkResult, const EntryInfo* fileEi)
    : result_(result), chunk_result_(chunkResult) {
  // The entry is copied, so the caller's pointer need not outlive the call. With a result other
  // than RofFile it is ignored.
  if (result_ == OrvuErr::RofFile && fileEi != nullptr) {
    file_ei_ = *fileEi;
    flags_ |= kFlagFileEntry;
  }
}

SetProjectIDOutcome::SetProjectIDOutcome(Decoder& dec) {
  result_ = outcome::GetResult(dec);
  chunk_result_ = outcome::GetResult(dec);
  // The writer sets the entry flag exactly with the result RofFile.
  if (result_ == OrvuErr::RofFile) {
    dec % file_ei_;
    flags_ |= kFlagFileEntry;
  }
}

void SetProjectIDOutcome::EncodeContents(Encoder& enc) const {
  outcome::PutResult(enc, result_);
  outcome::PutResult(enc, chunk_result_);
  if (flags_ & kFlagFileEntry) enc % file_ei_;
}

// No result is turned into a special reply here: even RpcSendFailed goes out in the normal reply,
// next to the chunk result.
void SetProjectIDOutcome::SendResponse(NetMessage::RespCtx& ctx) {
  SetProjectIDRespMsg reply;
  reply.result = result_;
  reply.chunk_result = chunk_result_;
  if (flags_ & kFlagFileEntry) {
    reply.AddFeatureFlag(SetProjectIDRespMsg::kFlagFileEntry);
    reply.file_ei = file_ei_;
  }
  ctx.SendResponse(reply);
}

// ---- LinkKvMsgOutcome ----

LinkKvMsgOutcome::LinkKvMsgOutcome(Decoder& dec) {
  dec % op_;
  if (op_ == kOpList) {
    // The operator is named in full because neither a Decoder nor a vector of strings belongs to
    // namespace encdec, so a plain % would not search there.
    encdec::operator%(dec, values_);
    dec % encdec::Str(last_key_, 1);
  }
  result_ = outcome::GetResult(dec);
}

// The result comes last, after the optional list. Values or a last key held with an op other than
// kOpList are not saved, so a restored outcome has them empty.
void LinkKvMsgOutcome::EncodeContents(Encoder& enc) const {
  enc % op_;
  if (op_ == kOpList) {
    encdec::operator%(enc, values_);
    enc % encdec::Str(last_key_, 1);
  }
  outcome::PutResult(enc, result_);
}
