/*
 * Checks the on-disk records of dentries and file inodes by comparing encoded bytes with records
 * built field by field, then decoding bytes back into fresh objects. FileFields feeds both
 * FileRecord, which writes the expected bytes, and FillFile, which sets the matching objects, so a
 * golden test needs the two to agree value for value. Encode and Decode wrap the codec, which
 * works directly on the dentry, inode and maps it is given. Later tests take a good record and cut
 * it, damage one byte or change its format to pin down what is refused, what is filled in and what
 * is left alone.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/StripePattern.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/support/LogCapture.h"

namespace {

// These two differ from each other and from the owner 9 that file records store, so an expected
// owner shows whether it was read from the record, filled with the mirror group or filled with the
// local node.
constexpr uint32_t kMirrorGroup = 77;
constexpr uint32_t kLocalNode = 5;

using FlagsMap = DiskDentryAndFileInode::FlagsMap;

// A Raid0 block: chunk 0x80000, pool 1, default 4, targets 101 and 102.
std::string PatternBlock() {
  // The leading 30 is the byte length of the whole block, itself included: 18 bytes of fixed
  // fields and 12 for the target list. Adding a target means raising it too.
  WireBuilder b;
  b.u32(30).u32(1).u32(0x80000).u16(1).u32(4).u16list({101, 102});
  return b.bytes();
}

std::shared_ptr<StripePattern> Pattern() {
  // These arguments and targets must stay equal to the values in PatternBlock, because the golden
  // test compares encoded objects with that block. Each call makes a new object, which lets a test
  // change one pattern without touching another.
  std::shared_ptr<StripePattern> p(StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 4));
  p->MutableStripeOsds().assign({101, 102});
  return p;
}

// What a file record holds beyond its pattern, in the values both the builder and the objects use.
struct FileFields {
  // 0x11 combines the inlined bit 0x1 with the 32-bit owner bit 0x10. The encoder sets 0x10 by
  // itself, so a test value without it would not match the bytes written.
  uint16_t dentryFlags = 0x11;
  uint8_t entryType = 2;
  // Each of these bits makes FileRecord write one optional field. Clearing a bit removes the
  // field's bytes and moves whatever follows forward.
  uint32_t inodeFlags = DiskFileInode::kFlagOrigPeid | DiskFileInode::kFlagOrigUid | DiskFileInode::kFlagProjectId;
  uint32_t owner = 9;
  bool withMaps = true;
};

// A file record of the given format, built field by field from the record tables.
std::string FileRecord(uint8_t kind, uint8_t format, const FileFields& f) {
  WireBuilder b;
  // The head is eight bytes: kind at 0, format at 1, flags at 2 and 3 with the low byte first,
  // entry type at 4, then padding. Tests that damage a record by index rely on these offsets.
  b.u8(kind).u8(format).u16(f.dentryFlags).u8(f.entryType).zeros(3);
  b.u32(f.inodeFlags).u32(0);
  // stat 0x1010: flags (sparse), mode, block counts, times with ns, size, nlink, aux, uid, gid
  b.u32(1).u32(0x81a4).u32(8 + 16).u32(2).u64(10).u64(20);
  // Eight values, 100 to 107, stand for four pairs of seconds and nanoseconds in the order btime,
  // atime, mtime, ctime. FillFile uses the same numbers, so swapped times or halves show up as a
  // byte difference.
  for (int64_t t = 100; t < 108; ++t) b.i64(t);
  b.i64(4096).u32(1).u32(0xabc).u32(1000).u32(100);
  // Optional fields carry no marker of their own; the flags written earlier are the reader's only
  // sign that they are there. The original uid must come before the original parent id, and the
  // project id waits until after version and tiering layer.
  if (f.inodeFlags & DiskFileInode::kFlagOrigUid) b.u32(999);
  if (f.inodeFlags & DiskFileInode::kFlagOrigPeid) b.str4("peid-orig");
  b.str4("f-eid1").raw(PatternBlock()).u64(3).u32(1);
  if (f.inodeFlags & DiskFileInode::kFlagProjectId) b.u64(0x1234);
  b.u32(6);
  // Each newer format appends to the one before, so these conditions add up: format 9 gets the
  // fields of 8 plus the etag, and format 10 gets all of them. A format 7 record ends at the
  // tiering id.
  if (format >= 8) b.u32(8).u64(55).str4("key/a");
  if (format >= 9) b.str4("etag-1");
  if (format >= 10) {
    b.u64(777).u32(f.owner).u8(0);
    // Granted map first, then shared. Each is an entry count followed by key and value pairs, so
    // this writes {4: 2} and an empty map. Leaving both out is also a valid end for format 10.
    if (f.withMaps) b.u32(1).u32(4).u32(2).u32(0);
  }
  return b.bytes();
}

// Repeats the literals of FileRecord, so a value changed here must be changed there as well. The
// original uid, original parent id and project id are set whatever the flags say; the flags decide
// whether they reach the record.
void FillFile(DiskDentry& d, DiskFileInode& in, const FileFields& f) {
  d.eid = "f-eid1";
  d.entry_type = static_cast<DirEntryType>(f.entryType);
  d.owner_node_id = f.owner;
  d.feature_flags = f.dentryFlags;
  in.feature_flags = f.inodeFlags;
  in.stat.flags = 1;
  in.stat.mode = 0x81a4;
  in.stat.target_blocks = {10, 20};
  in.stat.btime = {100, 101};
  in.stat.atime = {102, 103};
  in.stat.mtime = {104, 105};
  in.stat.ctime = {106, 107};
  in.stat.size = 4096;
  in.stat.nlink = 1;
  in.stat.stat_aux = 0xabc;
  in.stat.uid = 1000;
  in.stat.gid = 100;
  in.orig_parent_uid = 999;
  in.orig_peid = "peid-orig";
  in.eid = "f-eid1";
  in.pattern = Pattern();
  in.version = 3;
  in.tiering_layer = 1;
  in.project_id = 0x1234;
  in.tiering_id = 6;
  in.s3link_id = 8;
  in.hot_size = 55;
  in.s3_key = "key/a";
  in.etag = "etag-1";
  in.s3_size = 777;
}

// Returns just the bytes written, so a refused write that reports length 0 gives an empty string.
// Encoding can also change the dentry behind the codec: it adds the 32-bit owner flag and fills in
// an unset entry type.
std::string Encode(DiskDentryAndFileInode& codec, bool asFileInode, OrvuErr* err = nullptr) {
  char buf[4096];
  auto [e, len] = asFileInode ? codec.EncodeFileInode(buf, sizeof(buf)) : codec.EncodeDentry(buf, sizeof(buf));
  if (err) *err = e;
  return std::string(buf, len);
}

struct Decoded {
  DiskDentry dentry;
  DiskFileInode inode;
  // The maps start with entries no test record holds. After a decode, {99, 99} or {98, 98} still
  // being there means the map was not touched, while an empty map means a stored empty map
  // replaced it.
  FlagsMap granted{{99, 99}};
  FlagsMap shared{{98, 98}};
  DentryDecodeResult res;
};

// Passing false for withMaps gives the codec null map pointers, and fmt chooses how the stripe
// pattern is read. The codec points into d and is not used after the return, so handing d back by
// value is fine.
Decoded Decode(const std::string& rec, bool withMaps = true, StripePatternFormat fmt = 0) {
  Decoded d;
  DiskDentryAndFileInode codec(d.dentry, d.inode, withMaps ? &d.granted : nullptr, withMaps ? &d.shared : nullptr,
                               kMirrorGroup, kLocalNode, fmt);
  d.res = codec.DecodeDentry(rec.data(), static_cast<unsigned>(rec.size()));
  return d;
}

TEST(DiskDentryAndFileInodeTest, DirectoryDentryGoldenBytesAndRoundTrip) {
  DiskDentry d;
  DiskFileInode in;
  d.eid = "dir-7";
  d.entry_type = DirEntryType::kDirectory;
  d.owner_node_id = 0x10203;
  d.feature_flags = DiskDentry::kFlagMirrored;
  d.s3link_id = 42;
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, kMirrorGroup, kLocalNode, 0);
  OrvuErr err;
  std::string rec = Encode(codec, false, &err);
  ASSERT_EQ(err, OrvuErr::OK);
  WireBuilder expected;
  // The first eight bytes come out as 02 04 18 00 01 00 00 00. The flags were set to 0x8, and the
  // writer's 0x10 makes them 0x18, which tells a reader that the owner takes four bytes.
  expected.u8(2).u8(4).u16(0x18).u8(1).zeros(3).str4("dir-7").u32(0x10203).u32(42);
  EXPECT_EQ(rec, expected.bytes());
  EXPECT_EQ(d.feature_flags, 0x18) << "the writer sets the 32-bit owner flag in the dentry too";
  // Asked for as a file inode, a directory's record still takes the directory's kind, the only
  // one its format carries for the readers.
  EXPECT_EQ(Encode(codec, true), expected.bytes());

  Decoded back = Decode(rec);
  EXPECT_EQ(back.res.err, OrvuErr::OK);
  EXPECT_EQ(back.res.kind, 2);
  EXPECT_EQ(back.res.format, 4);
  EXPECT_EQ(back.res.length, rec.size());
  EXPECT_EQ(back.dentry.eid, "dir-7");
  EXPECT_EQ(back.inode.eid, "dir-7");
  EXPECT_EQ(back.dentry.owner_node_id, 0x10203u);
  EXPECT_EQ(back.dentry.s3link_id, 42u);
  EXPECT_EQ(back.dentry.entry_type, DirEntryType::kDirectory);
}

TEST(DiskDentryAndFileInodeTest, FileRecordGoldenBytesKindsAndRoundTrip) {
  FileFields f;
  for (bool inlined : {true, false}) {
    SCOPED_TRACE(inlined);
    // Bit 0x1 of the dentry flags picks the kind when a file inode is asked for: set gives kind 1,
    // clear gives kind 3. The rest of the record is the same for both.
    f.dentryFlags = inlined ? 0x11 : 0x10;
    DiskDentry d;
    DiskFileInode in;
    FillFile(d, in, f);
    FlagsMap granted{{4, 2}};
    FlagsMap shared;
    DiskDentryAndFileInode codec(d, in, &granted, &shared, kMirrorGroup, kLocalNode, 0);
    OrvuErr err;
    std::string rec = Encode(codec, true, &err);
    ASSERT_EQ(err, OrvuErr::OK);
    EXPECT_EQ(rec, FileRecord(inlined ? 1 : 3, 10, f));
    // EncodeDentry of a file entry always gives a file dentry.
    EXPECT_EQ(Encode(codec, false)[0], 1);

    Decoded back = Decode(rec);
    ASSERT_EQ(back.res.err, OrvuErr::OK);
    EXPECT_EQ(back.res.kind, inlined ? 1 : 3);
    EXPECT_EQ(back.res.format, 10);
    EXPECT_EQ(back.res.length, rec.size());
    // Inode equality leaves out version, etag and tiering layer, so a round trip that lost them
    // would still pass here. That is why version and etag are checked separately below.
    EXPECT_TRUE(back.inode == in);
    EXPECT_EQ(back.inode.version, 3u);
    EXPECT_EQ(back.inode.etag, "etag-1");
    EXPECT_EQ(back.dentry.owner_node_id, 9u);
    EXPECT_EQ(back.dentry.eid, "f-eid1");
    EXPECT_EQ(back.granted, granted);
    EXPECT_EQ(back.shared, shared);
  }
}

TEST(DiskDentryAndFileInodeTest, UnsetEntryTypeIsTakenFromTheMode) {
  FileFields f;
  DiskDentry d;
  DiskFileInode in;
  FillFile(d, in, f);
  d.entry_type = DirEntryType::kInvalid;
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, kMirrorGroup, kLocalNode, 0);
  std::string rec = Encode(codec, true);
  // Stops the test before rec[4] is read from an empty string, which is what a failed encode would
  // return.
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[4], 2);
  EXPECT_EQ(d.entry_type, DirEntryType::kRegularFile) << "the dentry keeps the type";
  EXPECT_EQ(Decode(rec).dentry.entry_type, DirEntryType::kRegularFile);

  // The type sits in the top four bits of the mode: 0x41ed masked with 0xf000 is 0x4000, a
  // directory. In the last row, 0x01a4 has no type bits and 0xf1a4 has a pattern that matches no
  // file type, so both give kInvalid.
  const std::pair<uint32_t, DirEntryType> modes[] = {
      {0x41ed, DirEntryType::kDirectory},  {0xa1ff, DirEntryType::kSymlink}, {0x61b0, DirEntryType::kBlockDevice},
      {0x21b0, DirEntryType::kCharDevice}, {0x11b6, DirEntryType::kFifo},    {0xc1ed, DirEntryType::kSocket},
      {0x01a4, DirEntryType::kInvalid},    {0xf1a4, DirEntryType::kInvalid},
  };
  for (auto [mode, type] : modes) EXPECT_EQ(DiskDentryAndFileInode::EntryTypeFromMode(mode), type) << mode;
}

TEST(DiskDentryAndFileInodeTest, FormatThreeDirectoryOwnerWidthFollowsFlag) {
  WireBuilder narrow;
  // Flags 0x8 lack the 0x10 bit, so the owner is stored in two bytes. Reading four here would run
  // past the end of the record. The wide record below differs in that bit and takes the full
  // 0x12345678.
  narrow.u8(2).u8(3).u16(0x8).u8(1).zeros(3).str4("d3").u16(0x1234);
  Decoded a = Decode(narrow.bytes());
  EXPECT_EQ(a.res.err, OrvuErr::OK);
  EXPECT_EQ(a.res.format, 3);
  EXPECT_EQ(a.dentry.owner_node_id, 0x1234u);
  EXPECT_EQ(a.res.length, narrow.size());

  WireBuilder wide;
  wide.u8(2).u8(3).u16(0x10).u8(1).zeros(3).str4("d3").u32(0x12345678);
  Decoded b = Decode(wide.bytes());
  EXPECT_EQ(b.res.err, OrvuErr::OK);
  EXPECT_EQ(b.dentry.owner_node_id, 0x12345678u);
  EXPECT_EQ(b.dentry.s3link_id, 0u);
}

TEST(DiskDentryAndFileInodeTest, DirectoryDentryToleratesOnlyAMissingLinkId) {
  WireBuilder full;
  full.u8(2).u8(4).u16(0x10).u8(1).zeros(3).str4("d4").u32(3).u32(8);
  const std::string& rec = full.bytes();

  // Format 4 ends with a four-byte link id. Dropping exactly those bytes is accepted: the id reads
  // as 0, and the reported length is that of the shortened record.
  Decoded noLink = Decode(rec.substr(0, rec.size() - 4));
  EXPECT_EQ(noLink.res.err, OrvuErr::OK);
  EXPECT_EQ(noLink.dentry.owner_node_id, 3u);
  EXPECT_EQ(noLink.dentry.s3link_id, 0u);
  EXPECT_EQ(noLink.res.length, rec.size() - 4);

  // Cut inside the owner, inside the eid, right after the head; and an empty eid.
  for (size_t cut : {rec.size() - 6, size_t{12}, size_t{8}, size_t{4}}) {
    SCOPED_TRACE(cut);
    Decoded d = Decode(rec.substr(0, cut));
    EXPECT_EQ(d.res.err, OrvuErr::InternalError);
    EXPECT_EQ(d.res.length, 0u);
  }
  WireBuilder empty;
  empty.u8(2).u8(4).u16(0x10).u8(1).zeros(3).str4("").u32(3).u32(8);
  EXPECT_EQ(Decode(empty.bytes()).res.err, OrvuErr::InternalError);
}

TEST(DiskDentryAndFileInodeTest, OlderFileFormatsFillMissingFields) {
  for (uint8_t format : {7, 8, 9}) {
    for (bool mirrored : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format=" << int(format) << " mirrored=" << mirrored);
      FileFields f;
      if (mirrored) f.inodeFlags |= DiskFileInode::kFlagMirrored;
      std::string rec = FileRecord(1, format, f);
      Decoded d;
      // These values are set before decoding, which the Decode helper cannot do. Formats below 10
      // do not store them, so finding them unchanged afterwards shows that the decoder leaves such
      // fields alone instead of resetting them.
      d.inode.s3_size = 31;
      d.dentry.is_rof = true;
      DiskDentryAndFileInode codec(d.dentry, d.inode, &d.granted, &d.shared, kMirrorGroup, kLocalNode, 0);
      DentryDecodeResult res = codec.DecodeDentry(rec.data(), static_cast<unsigned>(rec.size()));
      ASSERT_EQ(res.err, OrvuErr::OK);
      EXPECT_EQ(res.format, format);
      EXPECT_EQ(res.length, rec.size());
      // These formats store no owner, so it comes from the codec's constructor arguments. The
      // mirrored flag of the inode, not of the dentry, chooses the group 77 over the node 5.
      EXPECT_EQ(d.dentry.owner_node_id, mirrored ? kMirrorGroup : kLocalNode);
      EXPECT_EQ(d.inode.tiering_id, 6u);
      EXPECT_EQ(d.inode.project_id, 0x1234u);
      EXPECT_EQ(d.inode.etag, format == 9 ? "etag-1" : "ETAG_INVALID");
      EXPECT_EQ(d.inode.s3_key, format == 7 ? "" : "key/a");
      EXPECT_EQ(d.inode.hot_size, format == 7 ? 0u : 55u);
      EXPECT_EQ(d.inode.s3link_id, format == 7 ? 0u : 8u);
      EXPECT_EQ(d.inode.s3_size, 31u) << "kept";
      EXPECT_TRUE(d.dentry.is_rof) << "kept";
      EXPECT_EQ(d.granted, (FlagsMap{{99, 99}})) << "kept";
    }
  }
}

TEST(DiskDentryAndFileInodeTest, FormatTenEndsAndOwnerFill) {
  FileFields f;
  f.withMaps = false;
  Decoded noMaps = Decode(FileRecord(1, 10, f));
  ASSERT_EQ(noMaps.res.err, OrvuErr::OK);
  EXPECT_EQ(noMaps.granted, (FlagsMap{{99, 99}})) << "a record ending after is_rof leaves the maps";
  EXPECT_EQ(noMaps.shared, (FlagsMap{{98, 98}}));
  EXPECT_EQ(noMaps.dentry.owner_node_id, 9u) << "a stored owner is kept";

  // A stored owner of 0 counts as unset and is filled by the same rule as in older formats: the
  // local node, or the mirror group once the inode is flagged as mirrored.
  f.owner = 0;
  f.withMaps = true;
  Decoded zero = Decode(FileRecord(1, 10, f));
  ASSERT_EQ(zero.res.err, OrvuErr::OK);
  EXPECT_EQ(zero.dentry.owner_node_id, kLocalNode);
  f.inodeFlags |= DiskFileInode::kFlagMirrored;
  EXPECT_EQ(Decode(FileRecord(1, 10, f)).dentry.owner_node_id, kMirrorGroup);

  // Without map pointers the stored maps are read past: the whole record is consumed.
  std::string rec = FileRecord(1, 10, f);
  Decoded skipped = Decode(rec, false);
  EXPECT_EQ(skipped.res.err, OrvuErr::OK);
  EXPECT_EQ(skipped.res.length, rec.size());
}

TEST(DiskDentryAndFileInodeTest, OrigUidDefaultsToStatUidAndRepeatedMapKeyKeepsLast) {
  FileFields f;
  // With no flags set, the record has no original uid, no original parent id and no project id.
  // The original uid then falls back to the stat uid 1000, and the project id reads as 0.
  f.inodeFlags = 0;
  f.withMaps = false;
  std::string rec = FileRecord(1, 10, f);
  // Two granted entries share key 4, with values 1 and then 3; the later one wins. The final zero
  // is the shared map's count, which empties that map.
  rec += WireBuilder().u32(2).u32(4).u32(1).u32(4).u32(3).u32(0).bytes();
  Decoded d = Decode(rec);
  ASSERT_EQ(d.res.err, OrvuErr::OK);
  EXPECT_EQ(d.inode.orig_parent_uid, 1000u);
  EXPECT_EQ(d.inode.project_id, 0u);
  EXPECT_EQ(d.granted, (FlagsMap{{4, 3}}));
  EXPECT_TRUE(d.shared.empty());
}

TEST(DiskDentryAndFileInodeTest, RefusedRecords) {
  LogCapture log;
  FileFields f;
  std::string good = FileRecord(1, 10, f);

  std::string badDentryFlags = good;
  // Index 2 is the low byte of the dentry flags. 0x31 is 49, and of its bits only 0x20 is outside
  // the supported 671 (0x29f). This case gives NotSupported, while an unsupported inode flag gives
  // InternalError.
  badDentryFlags[2] = 0x31;  // 0x20 is not supported
  Decoded a = Decode(badDentryFlags);
  EXPECT_EQ(a.res.err, OrvuErr::NotSupported);
  EXPECT_EQ(a.res.kind, 1);
  EXPECT_EQ(a.res.format, 10);
  EXPECT_TRUE(log.Contains("Incompatible flags=49 supported=671"));
  EXPECT_EQ(a.dentry.feature_flags, 0) << "the dentry is not changed";

  // The three default flags add up to 560, so 0x2 makes 562, and 0x2 is not part of the supported
  // 1017 (0x3f9). The string good was built earlier and keeps its valid flags for the cases below.
  f.inodeFlags |= 0x2;
  Decoded b = Decode(FileRecord(1, 10, f));
  EXPECT_EQ(b.res.err, OrvuErr::InternalError);
  EXPECT_TRUE(log.Contains("Incompatible dentry feature_flags=562 supported=1017"));
  EXPECT_TRUE(log.Contains("DecodeV7ForFile"));

  for (char format : {5, 6, 11, 0}) {
    std::string rec = good;
    rec[1] = format;
    Decoded d = Decode(rec);
    EXPECT_EQ(d.res.err, OrvuErr::InternalError);
    EXPECT_EQ(d.res.format, static_cast<uint8_t>(format));
    EXPECT_TRUE(log.Contains("Invalid format=" + std::to_string(format)));
  }

  // A kind its format does not carry: a file's or a directory's inode kind, a directory's kind
  // on a file record and back, a damaged byte.
  WireBuilder dir;
  dir.u8(2).u8(4).u16(0x10).u8(1).zeros(3).str4("dir-7").u32(3).u32(0);
  const std::string goodDir = dir.bytes();
  ASSERT_EQ(Decode(goodDir).res.err, OrvuErr::OK);
  const struct {
    const std::string* record;
    char kind;
  } kinds[] = {{&good, 2}, {&good, 4}, {&good, 0}, {&good, 0x54}, {&goodDir, 1}, {&goodDir, 3}, {&goodDir, 0x57}};
  for (const auto& k : kinds) {
    std::string rec = *k.record;
    // Only the kind byte changes, so the format alone decides which kinds fit: format 10 belongs
    // to files and format 4 to directories. The check must come before the body is read, as the
    // empty eid confirms.
    rec[0] = k.kind;
    Decoded d = Decode(rec);
    EXPECT_EQ(d.res.err, OrvuErr::InternalError) << int(k.kind);
    EXPECT_STREQ(d.res.failed, "kind") << int(k.kind);
    EXPECT_TRUE(d.dentry.eid.empty()) << "nothing read past the head";
    EXPECT_TRUE(log.Contains("Invalid kind=" + std::to_string(static_cast<uint8_t>(k.kind)) + " format=" +
                             std::to_string(static_cast<uint8_t>(rec[1]))));
  }

  // An entry type its format does not carry: a directory in a file's format and a file in a
  // directory's; written again, either would take the other format under its kind.
  const struct {
    const std::string* record;
    char type;
  } types[] = {{&good, 1}, {&goodDir, 2}, {&goodDir, 0}};
  for (const auto& t : types) {
    std::string rec = *t.record;
    // A wrong entry type also reports "kind" as the failed step, so the result alone does not
    // separate the two cases; the log message does.
    rec[4] = t.type;
    Decoded d = Decode(rec);
    EXPECT_EQ(d.res.err, OrvuErr::InternalError) << int(t.type);
    EXPECT_STREQ(d.res.failed, "kind") << int(t.type);
    EXPECT_TRUE(log.Contains("Invalid entry type=" + std::to_string(static_cast<uint8_t>(t.type)) + " format=" +
                             std::to_string(static_cast<uint8_t>(rec[1]))));
  }

  // Three bytes hold the kind, the format and half of the flags. The first two are still reported
  // with the error, so a caller can say what sort of record was cut short.
  Decoded shortRec = Decode(good.substr(0, 3));
  EXPECT_EQ(shortRec.res.err, OrvuErr::InternalError);
  EXPECT_EQ(shortRec.res.kind, 1);
  EXPECT_EQ(shortRec.res.format, 10);
  EXPECT_TRUE(log.Contains("Failed to decode feature flags"));
}

TEST(DiskDentryAndFileInodeTest, EveryCutOrDamageOfAFileRecordFails) {
  FileFields f;
  // The maps are left out on purpose. A format 10 record may end right after is_rof, so with maps
  // present one of the cuts below would be a valid record and the loop would fail.
  f.withMaps = false;
  std::string rec = FileRecord(1, 10, f);
  LogCapture log;  // keeps the pattern's own lines out of the test output
  for (size_t cut = 0; cut < rec.size(); ++cut) {
    Decoded d = Decode(rec.substr(0, cut));
    EXPECT_EQ(d.res.err, OrvuErr::InternalError) << cut;
    EXPECT_EQ(d.res.length, 0u) << cut;
  }
  // A bad NUL after the eid, and a block-count collection whose length lies.
  std::string badNul = rec;
  size_t eidAt = rec.find("f-eid1");
  // The eid has six characters, so its terminating NUL is at offset 6 from its start. The length
  // before it is still right, which means the terminator itself is checked.
  badNul[eidAt + 6] = 'x';
  EXPECT_EQ(Decode(badNul).res.err, OrvuErr::InternalError);
  std::string badCollection = rec;
  // Offset 24 is the low byte of the block-count collection's length: 8 bytes of head, 8 of inode
  // flags and padding, then stat flags and mode. The true length is 24, made of two header words
  // and two 8-byte counts, so 32 contradicts the count of 2.
  badCollection[24] = 32;
  EXPECT_EQ(Decode(badCollection).res.err, OrvuErr::InternalError);
  // A map count that the remaining bytes cannot hold.
  std::string hugeMap = rec + WireBuilder().u32(0x10000000).bytes();
  EXPECT_EQ(Decode(hugeMap).res.err, OrvuErr::InternalError);
}

TEST(DiskDentryAndFileInodeTest, WritingNeedsRoomForTheWholeRecord) {
  FileFields f;
  DiskDentry d;
  DiskFileInode in;
  FillFile(d, in, f);
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, kMirrorGroup, kLocalNode, 0);
  std::string rec = Encode(codec, true);
  ASSERT_FALSE(rec.empty());
  std::string buf(rec.size(), '\0');
  auto [errExact, lenExact] = codec.EncodeFileInode(buf.data(), static_cast<unsigned>(buf.size()));
  EXPECT_EQ(errExact, OrvuErr::OK);
  EXPECT_EQ(lenExact, rec.size());
  // One byte less than the record needs is refused outright and reports length 0, so a caller
  // never gets the length of a partial record.
  auto [errShort, lenShort] = codec.EncodeFileInode(buf.data(), static_cast<unsigned>(buf.size() - 1));
  EXPECT_EQ(errShort, OrvuErr::InternalError);
  EXPECT_EQ(lenShort, 0u);
  auto [errNull, lenNull] = codec.EncodeDentry(nullptr, 4096);
  EXPECT_EQ(errNull, OrvuErr::InternalError);
  EXPECT_EQ(lenNull, 0u);

  in.pattern.reset();
  auto [errNoPattern, lenNoPattern] = codec.EncodeFileInode(buf.data(), 4096);
  EXPECT_EQ(errNoPattern, OrvuErr::InternalError) << "a file record without a pattern could not be read back";
  EXPECT_EQ(lenNoPattern, 0u);
}

TEST(DiskDentryAndFileInodeTest, StandbyFormatKeepsEcBlocksAligned) {
  FileFields f;
  DiskDentry d;
  DiskFileInode in;
  FillFile(d, in, f);
  auto ec = std::make_shared<ECPattern>(0x80000, 1, 4);
  ec->MutableStripeOsds().assign({1, 2, 3});
  ec->data_blocks = 2;
  in.pattern = ec;
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, kMirrorGroup, kLocalNode, 0);
  std::string rec = Encode(codec, true);
  // The standby format changes how the pattern is decoded, not how the record is written. An EC
  // pattern keeps its type, and s3_size, stored after it, would come out wrong if the decoder
  // consumed the wrong number of pattern bytes.
  Decoded back = Decode(rec, true, kStripePatternFormatStandby);
  ASSERT_EQ(back.res.err, OrvuErr::OK);
  ASSERT_TRUE(back.inode.pattern);
  EXPECT_EQ(back.inode.pattern->type(), StripePatternType::kEC);
  EXPECT_EQ(back.inode.s3_size, 777u) << "fields after the pattern are in place";

  // The codec refers to the inode instead of keeping a copy, so it writes the new pattern without
  // being built again. A Raid0 block read in this format comes back as a standby pattern.
  in.pattern = Pattern();
  Decoded raid = Decode(Encode(codec, true), true, kStripePatternFormatStandby);
  ASSERT_EQ(raid.res.err, OrvuErr::OK);
  EXPECT_EQ(raid.inode.pattern->type(), StripePatternType::kStandby);
}

TEST(DiskFileInodeTest, EqualityCoversStoredFieldsOnly) {
  FileFields f;
  DiskDentry d;
  DiskFileInode a;
  FillFile(d, a, f);
  DiskFileInode b = a;
  b.pattern = Pattern();  // an equal pattern in another object
  EXPECT_TRUE(a == b);
  b.etag = "other";
  b.version = 99;
  b.tiering_layer = 2;
  EXPECT_TRUE(a == b) << "etag, version and tiering layer do not take part";

  // Each change touches one thing that equality must notice. The pattern is covered twice, once by
  // its contents and once by its absence, since one side may have no pattern.
  const std::function<void(DiskFileInode&)> changes[] = {
      [](DiskFileInode& x) { x.feature_flags ^= 0x80; },
      [](DiskFileInode& x) { x.stat.mtime.nsec++; },
      [](DiskFileInode& x) { x.stat.stat_aux++; },
      [](DiskFileInode& x) { x.stat.target_blocks[1]++; },
      [](DiskFileInode& x) { x.eid += "x"; },
      [](DiskFileInode& x) { x.pattern->MutableStripeOsds()[0] = 7; },
      [](DiskFileInode& x) { x.pattern.reset(); },
      [](DiskFileInode& x) { x.orig_peid.clear(); },
      [](DiskFileInode& x) { x.hot_size++; },
      [](DiskFileInode& x) { x.s3_size = 0; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    DiskFileInode c = a;
    // Copying the inode shares its pattern object. Without a new pattern here, changing the
    // targets through c would change a as well, and the two would still compare equal.
    c.pattern = Pattern();
    changes[i](c);
    EXPECT_FALSE(a == c) << i;
    // Both directions are checked because a missing pattern may be on either side of the
    // comparison.
    EXPECT_FALSE(c == a) << i;
  }
  // Two inodes without a pattern are equal, so the comparison has to handle null on both sides.
  // The checks after it fix the defaults of a new inode, including an s3_size with every bit set.
  DiskFileInode noPatternA("e");
  DiskFileInode noPatternB("e");
  EXPECT_TRUE(noPatternA == noPatternB);
  EXPECT_EQ(DiskFileInode().feature_flags, DiskFileInode::kFlagProjectId);
  EXPECT_EQ(noPatternA.s3_size, ~uint64_t{0});
  EXPECT_EQ(noPatternA.tiering_layer, 1u);
}

}  // namespace
