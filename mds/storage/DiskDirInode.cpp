/*
 * Turns a directory inode into its stored record and back. Write and DecodeToSelf walk the fields
 * in the same order and both take the stat layout from StatFormat, so a change on one side needs
 * the same change on the other. feature_flags steers both: EncodeSelf raises its bits before
 * writing, and DecodeToSelf reads it before the fields that depend on it.
 */
#include "mds/storage/DiskDirInode.h"

#include "common/net/message/EncDec.h"
#include "common/toolkit/Log.h"
#include "mds/storage/StoreLog.h"

namespace {

constexpr uint32_t kStringAlign = 4;

// Raising kFormat widens this range by itself and also shifts the kFormat test near the end of
// DecodeToSelf, so format 5 would then need its own case there.
bool IsKnownFormat(uint8_t format) { return format >= 3 && format <= DiskDirInode::kFormat; }

}  // namespace

// With kWriteFlags set this gives 0x100 | 0x10 | 0x1000 = 0x1110; a record with neither flag gives
// plain 0x100.
StatDataFormat DiskDirInode::StatFormat() const {
  StatDataFormat fmt = kStatFmtNoSize;
  if (feature_flags & kFlagStatFlags) fmt |= kStatFmtFlags;
  if (feature_flags & kFlagNano) fmt |= kStatFmtNanos;
  return fmt;
}

void DiskDirInode::Write(Encoder& enc) const {
  enc % static_cast<uint8_t>(DiskMetaType::kMetaDirInode) % kFormat % feature_flags;
  if (feature_flags & kFlagEarlySubdirs) enc % nr_subdirs;
  enc % encdec::Stat(stat, StatFormat());
  if (!(feature_flags & kFlagEarlySubdirs)) enc % nr_subdirs;
  enc % nr_subfiles % encdec::Str(eid, kStringAlign) % encdec::Str(peid, kStringAlign) % owner_mds % parent_mds;
  if (pattern) enc % *pattern;
  if (feature_flags & kFlagProjId) enc % project_id;
  enc % tiering_id % s3link_id;
}

std::pair<OrvuErr, uint32_t> DiskDirInode::EncodeSelf(char* buf, unsigned len) {
  // Must come before Write, which picks the layout from these bits. Other bits, such as
  // kFlagMirror, are kept.
  feature_flags |= kWriteFlags;
  Encoder enc(buf, len);
  Write(enc);
  // A record without a pattern could not be read back.
  if (enc.Ok() && pattern) return {OrvuErr::OK, enc.position()};
  ORVU_LOG(LogTopic::kStates, kLogErr, "Failed to encode dir={} peid={} ser={} buf={}", eid, peid, enc.position(),
           len);
  storelog::LogBacktrace();
  return {OrvuErr::InternalError, 0};
}

OrvuErr DiskDirInode::DecodeToSelf(const char* buf, unsigned len, std::string path, bool patternFormat,
                                   const char** failed) {
  auto fail = [failed](const char* what) {
    if (failed != nullptr) *failed = what;
    return OrvuErr::InternalError;
  };
  if (buf == nullptr) len = 0;
  if (len == 0) {
    type = 0;
    fmt_ver = 0;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Found incompatible dirinode fmtver={}", 0);
    return fail("size");
  }
  type = static_cast<uint8_t>(buf[0]);
  if (type != static_cast<uint8_t>(DiskMetaType::kMetaDirInode)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to decode dirinode type={} f={}", type, path);
    return fail("type");
  }
  // A lone type byte yields format 0, which IsKnownFormat refuses.
  fmt_ver = len > 1 ? static_cast<uint8_t>(buf[1]) : 0;
  if (!IsKnownFormat(fmt_ver)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Found incompatible dirinode fmtver={}", fmt_ver);
    return fail("version");
  }
  Decoder dec(buf, len);
  dec.Skip(2);
  if (len < 4) {
    feature_flags = 0;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Found incompatible features used={} incompat={}", 0, false);
    return fail("size");
  }
  dec % feature_flags;
  // Bits 0, 2 and 9 to 15 refuse the record before the stat is touched; the writer's 0x6a shares
  // no bit with 0xfe05.
  if (feature_flags & kIncompatFlags) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Found incompatible features used={} incompat={}", feature_flags, true);
    return fail("feature flags");
  }

  // Zeroing first keeps a value from before the call from surviving a cut-short record.
  auto u32OrZero = [&dec](uint32_t& field) {
    field = 0;
    dec % field;
  };
  if (feature_flags & kFlagEarlySubdirs) u32OrZero(nr_subdirs);
  dec % encdec::Stat(stat, StatFormat());
  if (!(feature_flags & kFlagEarlySubdirs)) u32OrZero(nr_subdirs);
  u32OrZero(nr_subfiles);
  dec % encdec::Str(eid, kStringAlign) % encdec::Str(peid, kStringAlign);
  u32OrZero(owner_mds);
  u32OrZero(parent_mds);
  pattern.reset(StripePattern::DecodeFmt(patternFormat ? kStripePatternFormatStandby : 0, dec));
  if (feature_flags & kFlagProjId) {
    project_id = 0;
    dec % project_id;
  }
  // The older formats carry tiering_id only when exactly four bytes are left; any other remainder
  // sets both ids to 0.
  if (fmt_ver == kFormat) {
    u32OrZero(tiering_id);
    u32OrZero(s3link_id);
  } else if (dec.Remaining() == 4) {
    dec % tiering_id;
    s3link_id = 0;
  } else {
    tiering_id = 0;
    s3link_id = 0;
  }
  // The reads above are not checked one by one; this test turns a field cut short into a refusal.
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode f={}", path);
    return fail("field");
  }
  return OrvuErr::OK;
}

// Any type but 4 prints as "file", including the 0 that an empty buffer leaves.
std::string DiskDirInode::ToStr() const {
  return fmt::format(
      "type={} fmt_ver={} feature_flags={} stat.flags={} stat.mode={} stat.uid={} stat.gid={} stat.btime={}.{} "
      "stat.ctime={}.{} stat.mtime={}.{} stat.atime={}.{} stripe_size={} stripe_type={} nr_subdirs={} "
      "nr_subfiles={} eid={} peid={} owner_mds={} parent_mds={} tiering_id={} project_id={} s3link_id={}",
      type == static_cast<uint8_t>(DiskMetaType::kMetaDirInode) ? "dir" : "file", fmt_ver, feature_flags, stat.flags,
      stat.mode, stat.uid, stat.gid, stat.btime.sec, stat.btime.nsec, stat.ctime.sec, stat.ctime.nsec, stat.mtime.sec,
      stat.mtime.nsec, stat.atime.sec, stat.atime.nsec, pattern ? pattern->chunk_size() : 0,
      pattern ? pattern->TypeToStr() : std::string("None"), nr_subdirs, nr_subfiles, eid, peid, owner_mds, parent_mds,
      tiering_id, project_id, s3link_id);
}
