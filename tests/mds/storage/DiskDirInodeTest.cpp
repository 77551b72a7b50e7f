/*
 * Pins the stored form of a directory inode: a fixed sample is encoded, compared byte for byte
 * with a hand-built record, then decoded and compared member by member. Records of formats 3 and 4
 * are assembled by hand, because the encoder writes format 5, and damaged copies of a good record
 * must be refused with a matching log line. Encoding also changes the object in memory, so the
 * order of encode and compare matters.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/StripePattern.h"
#include "mds/storage/DiskDirInode.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/support/LogCapture.h"

namespace {

const char* const kPath = "inodes/3A/7F/dir-1";

// Raid0, chunk 524288, pool 2, default 3, targets 11, 12, 13.
std::string PatternBlock() {
  WireBuilder b;
  b.u32(32).u32(1).u32(524288).u16(2).u32(3).u16list({11, 12, 13});
  return b.bytes();
}

DiskDirInode Sample() {
  DiskDirInode d;
  d.feature_flags = DiskDirInode::kFlagMirror;
  d.stat.flags = 1;
  d.stat.mode = 040755;
  d.stat.uid = 1000;
  d.stat.gid = 100;
  d.stat.target_blocks = {4};
  d.stat.btime = {10, 11};
  d.stat.atime = {12, 13};
  d.stat.mtime = {14, 15};
  d.stat.ctime = {16, 17};
  d.nr_subdirs = 2;
  d.nr_subfiles = 9;
  d.eid = "dir-1";
  d.peid = "root";
  d.owner_mds = 3;
  d.parent_mds = 4;
  d.pattern = StripePattern::Create(StripePatternType::kRaid0, 524288, 2, 3);
  d.pattern->MutableStripeOsds().assign({11, 12, 13});
  d.project_id = 0x55;
  d.tiering_id = 6;
  d.s3link_id = 7;
  return d;
}

// Takes a non-const reference because EncodeSelf also updates the object, so d afterwards carries
// the written feature flags. A failed encode comes back as an empty string.
std::string Encode(DiskDirInode& d) {
  char buf[8192];
  auto [err, len] = d.EncodeSelf(buf, sizeof(buf));
  return err == OrvuErr::OK ? std::string(buf, len) : std::string();
}

OrvuErr Decode(DiskDirInode& d, const std::string& rec, bool standby = false) {
  return d.DecodeToSelf(rec.data(), static_cast<unsigned>(rec.size()), kPath, standby);
}

// Leaves out type and fmt_ver, which a caller has to check itself. The ASSERT keeps a null pattern
// from being dereferenced; it returns from this helper alone, so the last four checks are skipped
// while the calling test goes on.
void ExpectSameMembers(const DiskDirInode& a, const DiskDirInode& b) {
  EXPECT_EQ(a.feature_flags, b.feature_flags);
  EXPECT_EQ(a.stat.flags, b.stat.flags);
  EXPECT_EQ(a.stat.mode, b.stat.mode);
  EXPECT_EQ(a.stat.uid, b.stat.uid);
  EXPECT_EQ(a.stat.gid, b.stat.gid);
  EXPECT_EQ(a.stat.target_blocks, b.stat.target_blocks);
  EXPECT_EQ(a.stat.btime, b.stat.btime);
  EXPECT_EQ(a.stat.atime, b.stat.atime);
  EXPECT_EQ(a.stat.mtime, b.stat.mtime);
  EXPECT_EQ(a.stat.ctime, b.stat.ctime);
  EXPECT_EQ(a.nr_subdirs, b.nr_subdirs);
  EXPECT_EQ(a.nr_subfiles, b.nr_subfiles);
  EXPECT_EQ(a.eid, b.eid);
  EXPECT_EQ(a.peid, b.peid);
  EXPECT_EQ(a.owner_mds, b.owner_mds);
  EXPECT_EQ(a.parent_mds, b.parent_mds);
  ASSERT_TRUE(a.pattern && b.pattern);
  EXPECT_TRUE(a.pattern->IsStripeEntryEquals(*b.pattern));
  EXPECT_EQ(a.project_id, b.project_id);
  EXPECT_EQ(a.tiering_id, b.tiering_id);
  EXPECT_EQ(a.s3link_id, b.s3link_id);
}

TEST(DiskDirInodeTest, GoldenBytesAndRoundTrip) {
  DiskDirInode d = Sample();
  std::string rec = Encode(d);
  // Sample sets the mirror flag alone: its 0x10 and the 0x6a added by the writer give 0x7a. Encode
  // has to run before the member comparison below for d to hold the full set.
  EXPECT_EQ(d.feature_flags, 0x7a) << "the writer adds 0x6a in memory too";
  WireBuilder expected;
  expected.u8(4).u8(5).u16(0x7a).u32(2);
  expected.u32(1).u32(040755).u32(16).u32(1).u64(4);
  for (int64_t t = 10; t < 18; ++t) expected.i64(t);
  expected.u32(1000).u32(100);
  expected.u32(9).str4("dir-1").str4("root").u32(3).u32(4).raw(PatternBlock()).u64(0x55).u32(6).u32(7);
  EXPECT_EQ(rec, expected.bytes());

  DiskDirInode back;
  back.fmt_ver = 0;
  ASSERT_EQ(Decode(back, rec), OrvuErr::OK);
  EXPECT_EQ(back.fmt_ver, 5);
  ExpectSameMembers(back, d);
}

// A format-4 record without 0x2, 0x8 and 0x20: subdirs after the stat block, whole seconds,
// mode after uid and gid; ends with the pattern or with a lone tiering id.
std::string OldRecord(uint8_t format, uint16_t flags, bool trailingTieringId) {
  WireBuilder b;
  b.u8(4).u8(format).u16(flags);
  b.i64(10).i64(12).i64(14).i64(16).u32(1000).u32(100).u32(040700);
  b.u32(2).u32(9).str4("dir-1").str4("root").u32(3).u32(4).raw(PatternBlock());
  if (flags & DiskDirInode::kFlagProjId) b.u64(0x55);
  if (trailingTieringId) b.u32(6);
  return b.bytes();
}

TEST(DiskDirInodeTest, OlderFormatsReadTheirLayout) {
  for (uint8_t format : {3, 4}) {
    SCOPED_TRACE(int(format));
    DiskDirInode d;
    // Values the records do not contain, so the checks can tell a member left alone (nanoseconds
    // 99, stat flags 7) from one that is overwritten or zeroed (tiering id 6, s3link id 0).
    d.stat.btime = {1, 99};
    d.stat.flags = 7;
    d.tiering_id = 33;
    d.s3link_id = 44;
    ASSERT_EQ(Decode(d, OldRecord(format, 0x10, true)), OrvuErr::OK);
    EXPECT_EQ(d.fmt_ver, format);
    EXPECT_EQ(d.stat.btime, (StatTime{10, 99})) << "whole seconds; nanoseconds untouched";
    EXPECT_EQ(d.stat.ctime.sec, 16);
    EXPECT_EQ(d.stat.mode, 040700u);
    EXPECT_EQ(d.stat.flags, 7u) << "no stat flags in this layout";
    EXPECT_EQ(d.nr_subdirs, 2u);
    EXPECT_EQ(d.nr_subfiles, 9u);
    EXPECT_EQ(d.parent_mds, 4u);
    EXPECT_EQ(d.tiering_id, 6u);
    EXPECT_EQ(d.s3link_id, 0u);

    // Set again because the previous decode left 6: without a trailing id the decoder has to write
    // 0, not keep what the object held.
    d.tiering_id = 33;
    ASSERT_EQ(Decode(d, OldRecord(format, 0x10, false)), OrvuErr::OK);
    EXPECT_EQ(d.tiering_id, 0u);

    ASSERT_EQ(Decode(d, OldRecord(format, 0x50, true)), OrvuErr::OK);
    EXPECT_EQ(d.project_id, 0x55u);
    EXPECT_EQ(d.tiering_id, 6u);

    // Other trailing lengths are no tiering id.
    std::string odd = OldRecord(format, 0x10, false) + std::string(6, '\0');
    ASSERT_EQ(Decode(d, odd), OrvuErr::OK);
    EXPECT_EQ(d.tiering_id, 0u);
  }
}

TEST(DiskDirInodeTest, RefusedRecords) {
  LogCapture log;
  DiskDirInode d = Sample();
  std::string rec = Encode(d);
  struct Case {
    std::string rec;
    const char* line;
  };
  // Byte 0 is the type, byte 1 the format, bytes 2 and 3 the little-endian flags. Setting 0x4 in
  // byte 2 turns 0x7a into 0x7e (126), and 0x2 in byte 3 turns it into 0x27a (634), as the log
  // lines below show.
  std::string wrongType = rec;
  wrongType[0] = 3;
  std::string badFormat = rec;
  badFormat[1] = 6;
  std::string flag4 = rec;
  flag4[2] |= 0x4;
  std::string flag200 = rec;
  flag200[3] |= 0x2;
  // The prefixes stop at different stages: one byte lacks the format, which then reads as 0; three
  // bytes hold the format but half of the flags, which also read as 0; dropping the last four
  // bytes passes both header checks and fails in the body, where the s3link id is gone.
  const Case cases[] = {
      {"", "Found incompatible dirinode fmtver=0"},
      {wrongType, "Failed to decode dirinode type=3 f=inodes/3A/7F/dir-1"},
      {badFormat, "Found incompatible dirinode fmtver=6"},
      {rec.substr(0, 1), "Found incompatible dirinode fmtver=0"},
      {rec.substr(0, 3), "Found incompatible features used=0 incompat=false"},
      {flag4, "Found incompatible features used=126 incompat=true"},
      {flag200, "Found incompatible features used=634 incompat=true"},
      {rec.substr(0, rec.size() - 4), "Failed to decode f=inodes/3A/7F/dir-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DiskDirInode back;
    EXPECT_EQ(Decode(back, c.rec), OrvuErr::InternalError);
    EXPECT_TRUE(log.Contains(c.line)) << log.Read();
  }
  EXPECT_TRUE(log.Contains("[WARN")) << "the wrong kind is a warning";

  // Every cut of a format-5 record fails.
  for (size_t cut = 0; cut < rec.size(); ++cut) {
    // Unlike the older layouts, where the tiering id may be absent, format 5 has no optional tail,
    // so even a record one byte short is refused.
    DiskDirInode back;
    EXPECT_EQ(Decode(back, rec.substr(0, cut)), OrvuErr::InternalError) << cut;
  }
}

TEST(DiskDirInodeTest, WritingNeedsRoomForTheWholeRecord) {
  LogCapture log;
  DiskDirInode d = Sample();
  std::string rec = Encode(d);
  // The encode into a roomy buffer is used to learn the size. This buffer fits it exactly, so the
  // limit is tried from both sides: n bytes succeed, n - 1 fail with length 0.
  std::string buf(rec.size(), '\0');
  auto [okErr, okLen] = d.EncodeSelf(buf.data(), static_cast<unsigned>(buf.size()));
  EXPECT_EQ(okErr, OrvuErr::OK);
  EXPECT_EQ(okLen, rec.size());
  auto [shortErr, shortLen] = d.EncodeSelf(buf.data(), static_cast<unsigned>(buf.size() - 1));
  EXPECT_EQ(shortErr, OrvuErr::InternalError);
  EXPECT_EQ(shortLen, 0u);
  EXPECT_TRUE(log.Contains("Failed to encode dir=dir-1 peid=root ser=" + std::to_string(rec.size()) +
                           " buf=" + std::to_string(rec.size() - 1)));
  EXPECT_TRUE(log.Contains("Backtrace:") || log.Contains("Note: No symbols for backtrace available"));
  auto [nullErr, nullLen] = d.EncodeSelf(nullptr, 8192);
  EXPECT_EQ(nullErr, OrvuErr::InternalError);
  EXPECT_EQ(nullLen, 0u);
  d.pattern.reset();
  EXPECT_EQ(d.EncodeSelf(buf.data(), 8192).first, OrvuErr::InternalError) << "no pattern, no readable record";
}

TEST(DiskDirInodeTest, StandbyFormatAndText) {
  DiskDirInode d = Sample();
  std::string rec = Encode(d);
  DiskDirInode standby;
  ASSERT_EQ(Decode(standby, rec, true), OrvuErr::OK);
  EXPECT_EQ(standby.pattern->type(), StripePatternType::kStandby);

  std::string text = d.ToStr();
  // Encode ran before, so the flags print as 122. The numbers are decimal: mode 040755 is 16877,
  // project 0x55 is 85. The times follow the order btime, ctime, mtime, atime, which is not the
  // order in the record.
  EXPECT_EQ(text,
            "type=dir fmt_ver=5 feature_flags=122 stat.flags=1 stat.mode=16877 stat.uid=1000 stat.gid=100 "
            "stat.btime=10.11 stat.ctime=16.17 stat.mtime=14.15 stat.atime=12.13 stripe_size=524288 "
            "stripe_type=Raid0 nr_subdirs=2 nr_subfiles=9 eid=dir-1 peid=root owner_mds=3 parent_mds=4 "
            "tiering_id=6 project_id=85 s3link_id=7");
  // ToStr has to cope with a missing pattern, although EncodeSelf refuses one.
  d.pattern.reset();
  d.type = 3;
  std::string bare = d.ToStr();
  EXPECT_NE(bare.find("type=file "), std::string::npos);
  EXPECT_NE(bare.find("stripe_size=0 stripe_type=None"), std::string::npos);
}

}  // namespace
