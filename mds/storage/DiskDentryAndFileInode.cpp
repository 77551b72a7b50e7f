/*
 * Turns the dentry and file inode held by one object into a single binary record and back. The
 * encode entry points only choose the record kind and share one writer, which puts a common 8-byte
 * header before a short directory body or a longer file body. Decoding checks the header first,
 * fills dentry_ and inode_ as it reads, then supplies values for fields that older file formats
 * lack. Writer and reader rely on the same field order and string alignment, so a change to one
 * needs its match in the other.
 */
#include "mds/storage/DiskDentryAndFileInode.h"

#include "common/net/message/EncDec.h"
#include "common/net/message/StatData.h"
#include "common/toolkit/Log.h"

namespace {

// Directory records of this format are still read, but without a trailing link id.
constexpr uint8_t kDirDentryFormatOld = 3;
constexpr uint8_t kFileFormatOldest = 7;
// Used for both writing and reading strings; a different value on one side would shift the fields
// that follow.
constexpr uint32_t kStringAlign = 4;
// A 4-byte key plus a 4-byte value.
constexpr uint32_t kMapPairLen = 8;

}  // namespace

DirEntryType DiskDentryAndFileInode::EntryTypeFromMode(uint32_t mode) {
  // The top four bits of the 16-bit mode hold the file type: 0x81a4 (octal 100644) masks to
  // 0x8000, a regular file. A mode of 0 falls through to kInvalid.
  switch (mode & 0xf000) {
    case 0x4000: return DirEntryType::kDirectory;
    case 0x8000: return DirEntryType::kRegularFile;
    case 0xa000: return DirEntryType::kSymlink;
    case 0x6000: return DirEntryType::kBlockDevice;
    case 0x2000: return DirEntryType::kCharDevice;
    case 0x1000: return DirEntryType::kFifo;
    case 0xc000: return DirEntryType::kSocket;
    default: return DirEntryType::kInvalid;
  }
}

std::pair<OrvuErr, uint32_t> DiskDentryAndFileInode::EncodeDentry(char* buf, unsigned len) {
  DiskMetaType kind =
      dentry_.entry_type == DirEntryType::kDirectory ? DiskMetaType::kMetaDirDentry : DiskMetaType::kMetaFileDentry;
  return EncodeTypedDentry(kind, buf, len);
}

std::pair<OrvuErr, uint32_t> DiskDentryAndFileInode::EncodeFileInode(char* buf, unsigned len) {
  // A missing entry type is derived from the mode and stays set in dentry_ afterwards. The inlined
  // flag then decides whether the record is marked as a file dentry or as an inode stored on its
  // own.
  if (dentry_.entry_type == DirEntryType::kInvalid) dentry_.entry_type = EntryTypeFromMode(inode_.stat.mode);
  DiskMetaType kind = (dentry_.feature_flags & DiskDentry::kFlagInlined) ? DiskMetaType::kMetaFileDentry
                                                                         : DiskMetaType::kMetaFileInode;
  return EncodeTypedDentry(kind, buf, len);
}

std::pair<OrvuErr, uint32_t> DiskDentryAndFileInode::EncodeTypedDentry(DiskMetaType kind, char* buf, unsigned len) {
  // The owner is written with 32 bits, and without this flag DecodeDentry would read just 16 of
  // them and misplace what follows.
  dentry_.feature_flags |= DiskDentry::kFlagOwner32;
  bool isDir = dentry_.entry_type == DirEntryType::kDirectory;
  // A file record without a pattern could not be read back.
  if (buf == nullptr || len == 0 || (!isDir && !inode_.pattern)) return {OrvuErr::InternalError, 0};

  // A directory's format carries only a directory's kind, whichever record was asked for: the
  // readers refuse any other pair.
  if (isDir) kind = DiskMetaType::kMetaDirDentry;
  Encoder enc(buf, len);
  // Kind and format take one byte each, the flags two, the entry type one and the padding three,
  // so the body starts at byte 8.
  enc % static_cast<uint8_t>(kind) % (isDir ? kDirDentryFormat : kFileFormat) % dentry_.feature_flags %
      static_cast<uint8_t>(dentry_.entry_type) % encdec::Pad{3};
  if (isDir) {
    enc % encdec::Str(std::as_const(dentry_.eid), kStringAlign) % dentry_.owner_node_id % dentry_.s3link_id;
  } else {
    EncodeFileBody(enc);
  }
  // The single writes are not checked; a buffer that proved too small shows up here, and the
  // caller gets length 0.
  if (!enc.Ok()) return {OrvuErr::InternalError, 0};
  return {OrvuErr::OK, enc.position()};
}

// Field order must match DecodeV7ForFile. Optional fields are written only when their feature flag
// is set, since the reader uses the same flags to know whether they are there. The pattern is
// dereferenced unchecked: EncodeTypedDentry has already refused a file without one.
void DiskDentryAndFileInode::EncodeFileBody(Encoder& enc) const {
  const DiskFileInode& in = inode_;
  enc % in.feature_flags % uint32_t{0} % encdec::Stat(in.stat, kStatFmtFileRecord);
  if (in.feature_flags & DiskFileInode::kFlagOrigUid) enc % in.orig_parent_uid;
  if (in.feature_flags & DiskFileInode::kFlagOrigPeid) enc % encdec::Str(in.orig_peid, kStringAlign);
  enc % encdec::Str(std::as_const(dentry_.eid), kStringAlign) % *in.pattern % in.version % in.tiering_layer;
  if (in.feature_flags & DiskFileInode::kFlagProjectId) enc % in.project_id;
  enc % in.tiering_id % in.s3link_id % in.hot_size % encdec::Str(in.s3_key, kStringAlign) %
      encdec::Str(in.etag, kStringAlign) % in.s3_size % dentry_.owner_node_id % dentry_.is_rof;
  static const FlagsMap kEmpty;
  // Unless both maps are attached, two empty ones are written, so the record still ends with two
  // maps.
  bool haveMaps = granted_map_ != nullptr && shared_map_ != nullptr;
  enc % encdec::Map(haveMaps ? std::as_const(*granted_map_) : kEmpty) %
      encdec::Map(haveMaps ? std::as_const(*shared_map_) : kEmpty);
}

DentryDecodeResult DiskDentryAndFileInode::DecodeDentry(const char* buf, unsigned len) {
  DentryDecodeResult res;
  // A null buffer is handled as an empty one.
  if (buf == nullptr) len = 0;
  // Kind, format and flags need 1 + 1 + 2 bytes. Whatever part of kind and format is present is
  // still reported to the caller.
  if (len < 4) {
    if (len > 0) res.kind = static_cast<uint8_t>(buf[0]);
    if (len > 1) res.format = static_cast<uint8_t>(buf[1]);
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode feature flags");
    res.failed = "size";
    return res;
  }
  Decoder dec(buf, len);
  uint16_t flags = 0;
  dec % res.kind % res.format % flags;
  // Checked before anything is stored in dentry_, so a record with unsupported flags leaves the
  // object unchanged.
  if (!CheckFeatureFlagsCompat(flags, SupportedDentryFeatureFlags())) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Incompatible flags={} supported={}", flags, SupportedDentryFeatureFlags());
    res.err = OrvuErr::NotSupported;
    res.failed = "feature flags";
    return res;
  }
  // The kind names what follows: a directory's format carries a directory dentry, a file's a file
  // dentry or a file inode stored on its own. Any other kind is damage, never read past.
  const bool dirFormat = res.format == kDirDentryFormatOld || res.format == kDirDentryFormat;
  const bool kindFits = dirFormat ? res.kind == static_cast<uint8_t>(DiskMetaType::kMetaDirDentry)
                                  : res.kind == static_cast<uint8_t>(DiskMetaType::kMetaFileDentry) ||
                                        res.kind == static_cast<uint8_t>(DiskMetaType::kMetaFileInode);
  if (!kindFits) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid kind={} format={}", res.kind, res.format);
    res.failed = "kind";
    return res;
  }
  dentry_.feature_flags = flags;
  uint8_t entryType = 0;
  dec % entryType % encdec::Pad{3};  // a 4-byte record fails here with entry type 0
  // A directory is written in a directory's format and nothing else is: a record whose entry type
  // and format disagree is damage (written again it would take the other format under its kind).
  if (dec.Good() && dirFormat != (entryType == static_cast<uint8_t>(DirEntryType::kDirectory))) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid entry type={} format={}", entryType, res.format);
    res.failed = "kind";
    return res;
  }
  dentry_.entry_type = static_cast<DirEntryType>(entryType);

  if (res.format == kDirDentryFormatOld || res.format == kDirDentryFormat) {
    std::string eid;
    dec % encdec::Str(eid, kStringAlign);
    dentry_.eid = eid;
    inode_.eid = eid;
    // Records without the flag hold a 16-bit owner, which is widened into the 32-bit field.
    if (flags & DiskDentry::kFlagOwner32) {
      dec % dentry_.owner_node_id;
    } else {
      uint16_t owner16 = 0;
      dec % owner16;
      dentry_.owner_node_id = owner16;
    }
    dentry_.s3link_id = 0;
    // Only the trailing link id may be missing: without an id or an owner the dentry is unusable.
    if (!dec.Good() || eid.empty()) return res;
    uint32_t consumed = dec.position();
    // One to three leftover bytes are not taken as a link id: it stays 0, and they are not counted
    // in the consumed length.
    if (res.format == kDirDentryFormat && dec.Remaining() >= 4) {
      dec % dentry_.s3link_id;
      consumed = dec.position();
    }
    res.length = consumed;
    res.err = OrvuErr::OK;
    res.failed = nullptr;
    return res;
  }

  if (res.format < kFileFormatOldest || res.format > kFileFormat) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid format={}", res.format);
    res.failed = "version";
    return res;
  }
  DecodeV7ForFile(dec, res.format);
  if (!dec.Good()) return res;

  // Fields the format did not carry get fixed values, so a reused object does not keep those of an
  // earlier record.
  if (res.format < 8) {
    inode_.s3link_id = 0;
    inode_.hot_size = 0;
    inode_.s3_key.clear();
  }
  if (res.format < 9) inode_.etag = kEtagInvalid;
  // An owner of 0 is treated like a missing one. A format 9 record, for example, gets the mirror
  // group id if its inode has the mirrored flag, otherwise the local node id.
  if (res.format < kFileFormat || dentry_.owner_node_id == 0) {
    dentry_.owner_node_id = (inode_.feature_flags & DiskFileInode::kFlagMirrored) ? mirror_group_id_ : local_node_id_;
  }
  res.length = dec.position();
  res.err = OrvuErr::OK;
  res.failed = nullptr;
  return res;
}

// Both kinds of file record share one layout, so this is the same decode with only the error and
// length passed on.
std::pair<OrvuErr, uint32_t> DiskDentryAndFileInode::DecodeFileInode(const char* buf, unsigned len) {
  DentryDecodeResult res = DecodeDentry(buf, len);
  return {res.err, res.length};
}

// Reads the file body of all accepted formats: newer fields come after older ones, so an older
// record simply returns early. It reports failure through the decoder's state, which DecodeDentry
// checks afterwards.
void DiskDentryAndFileInode::DecodeV7ForFile(Decoder& dec, uint8_t format) {
  DiskFileInode& in = inode_;
  uint32_t flags = 0;
  dec % flags;
  if (!CheckFeatureFlagsCompat(flags, SupportedDentryV5FileInodeFeatureFlags())) {
    // Marks the decoder as failed, because this method has no return value to carry the refusal.
    dec.Fail();
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Incompatible dentry feature_flags={} supported={}", flags,
             SupportedDentryV5FileInodeFeatureFlags());
    return;
  }
  in.feature_flags = flags;
  dec % encdec::Pad{4} % encdec::Stat(in.stat, kStatFmtFileRecord);
  if (flags & DiskFileInode::kFlagOrigUid) {
    dec % in.orig_parent_uid;
  } else {
    // Without a stored original uid, the one just read from the stat data is used, so the stat
    // must be decoded first.
    in.orig_parent_uid = in.stat.uid;
  }
  if (flags & DiskFileInode::kFlagOrigPeid) dec % encdec::Str(in.orig_peid, kStringAlign);
  std::string eid;
  dec % encdec::Str(eid, kStringAlign);
  dentry_.eid = eid;
  in.eid = std::move(eid);
  in.pattern.reset(StripePattern::DecodeFmt(pattern_format_, dec));

  dec % in.version % in.tiering_layer;
  if (flags & DiskFileInode::kFlagProjectId) dec % in.project_id;
  dec % in.tiering_id;
  if (format < 8) return;
  dec % in.s3link_id % in.hot_size % encdec::Str(in.s3_key, kStringAlign);
  if (format < 9) return;
  dec % encdec::Str(in.etag, kStringAlign);
  if (format < kFileFormat) return;
  dec % in.s3_size % dentry_.owner_node_id % dentry_.is_rof;
  // The maps are optional at the end of the record.
  if (dec.Remaining() == 0) return;
  if (granted_map_ != nullptr && shared_map_ != nullptr) {
    DecodeFlagsMap(dec, *granted_map_);
    DecodeFlagsMap(dec, *shared_map_);
  } else {
    // The maps are still read, into a throwaway, so that the reported length covers them and
    // damage in them is noticed.
    FlagsMap unused;
    DecodeFlagsMap(dec, unused);
    DecodeFlagsMap(dec, unused);
  }
}

void DiskDentryAndFileInode::DecodeFlagsMap(Decoder& dec, FlagsMap& map) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return;
  map.clear();
  // Tested before the loop, so a damaged count cannot drive it past the data: 1000 pairs would
  // need 8000 remaining bytes. The map has already been emptied by then.
  if (!encdec::CountFits(dec, count, kMapPairLen)) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    uint32_t value = 0;
    dec % key % value;
    map[key] = value;  // a repeated key keeps the last value
  }
}
