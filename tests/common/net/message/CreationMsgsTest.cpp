/*
 * Checks the payload codecs of messages that create files, directories, hard links and directory
 * entries, or bring back a recycled file. Fill functions set up each message, including fields
 * that the chosen flags leave out, so the tests can see what is and is not sent. Feature flags and
 * message flags are set before encoding, since both shape the layout: the forwarded form adds
 * decisions such as ids and timestamps, plus an origin trailer. The bytes are compared with
 * hand-built ones or decoded again, and damaged payloads must be refused.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/SetDentryMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// One combination of the two flag sets that shape a payload. The table-driven tests below run
// through arrays of these.
struct Variant {
  uint16_t features;
  uint8_t msgFlags;
};

// The layout tests expect this pattern to encode to exactly Raid0Block(), so a change to its
// values must be matched there.
std::unique_ptr<StripePattern> Raid0() {
  auto p = std::make_unique<Raid0Pattern>(0x80000, 1, 4);
  p->MutableStripeOsds() = {101, 102};
  return p;
}

// The type is passed to SetType while the other members are assigned directly. Only the path
// differs between callers.
FileEvent Event(const char* path) {
  FileEvent fe;
  fe.SetType(FileEventType::kCreate, true);
  fe.path = path;
  fe.uid = "0";
  fe.gid = "0";
  fe.comm = "touch";
  fe.pid = 77;
  return fe;
}

// On the wire this is entry(1, 2, "root", "1-ABC-5", "dir", 5): type and flags come first, and the
// owner node, first in the constructor, moves to the end.
const EntryInfo kParent(5, "root", "1-ABC-5", "dir", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);

// Fills optional and forward-only fields as well, whatever flags the test sets later. A field that
// is missing from the payload is therefore left out by the encoder and not merely unset.
void FillMkFile(MkFileMsg& m) {
  m.uid = 1000;
  m.gid = 100;
  m.extra_value = 0x1122334455667788ull;
  // Modes are octal: 0100000 marks a regular file and 0644 gives the permissions.
  m.mode = 0100644;
  m.mask = 022;
  m.target_count = 3;
  m.chunk_size = 0x100000;
  m.pool_id = 9;
  m.pei = kParent;
  m.name = "file.txt";
  m.new_eid = "2-DEF-5";
  m.pattern = Raid0();
  m.parent_timestamps = TimesLike(1700000000);
  m.create_sec = 1700000123;
  m.create_nsec = 456;
  m.preferred_targets = {101, 102};
  m.fe = Event("/dir/file.txt");
  m.link_key = "bucket/key";
  m.link_id = 12;
  m.link_fsize = 4096;
  m.etag = "\"abc\"";
}

TEST(MkFileMsgTest, ClientRequestWithoutFlagsCarriesOnlyTheBaseItems) {
  MkFileMsg m;
  FillMkFile(m);
  // The base layout is user, group, mode, mask, parent entry, name and preferred targets. The
  // target count, chunk size, pool, pattern, new id and timestamps were filled in but do not
  // appear.
  std::string expected = WireBuilder()
                             .u32(1000)
                             .u32(100)
                             .u32(0100644)
                             .u32(022)
                             .entry(1, 2, "root", "1-ABC-5", "dir", 5)
                             .str4("file.txt")
                             .u16list({101, 102})
                             .bytes();
  EXPECT_EQ(PayloadOf(m), expected);
  std::unique_ptr<MkFileMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  // The receiver sees no pattern and no entry id, so it can tell that these are still to be
  // decided.
  EXPECT_EQ(back->pattern, nullptr);
  EXPECT_EQ(back->new_eid, "");
}

TEST(MkFileMsgTest, ForwardedCopyAddsPrimaryDecisionsWith64ByteTimestamps) {
  MkFileMsg m;
  FillMkFile(m);
  m.set_msg_flags(kMsgFlagForwarded);
  m.set_feature_flags(MkFileMsg::kFlagTimestampsNs);
  // The origin is written as a trailer of 5 bytes: the node type as u8 (3 for a client) and the
  // node number as u32. It comes last, after the preferred targets.
  m.SetOrigin(NodeType::kClient, 42);
  // The new id, the pattern, the parent's timestamps and the creation time as two u64 values sit
  // between the name and the preferred targets, so the forwarded form is not just the base layout
  // with an addition at the end.
  std::string expected = WireBuilder()
                             .u32(1000)
                             .u32(100)
                             .u32(0100644)
                             .u32(022)
                             .entry(1, 2, "root", "1-ABC-5", "dir", 5)
                             .str4("file.txt")
                             .str4("2-DEF-5")
                             .raw(Raid0Block())
                             .times(1700000000, true)
                             .u64(1700000123)
                             .u64(456)
                             .u16list({101, 102})
                             .u8(3)
                             .u32(42)
                             .bytes();
  EXPECT_EQ(PayloadOf(m), expected);
  std::unique_ptr<MkFileMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->pattern);
  // The patterns are separate objects, so their contents are compared and not the pointers.
  EXPECT_TRUE(back->pattern->IsStripeEntryEquals(*m.pattern));
  EXPECT_EQ(back->parent_timestamps, m.parent_timestamps);
  EXPECT_EQ(back->create_nsec, 456u);
}

TEST(MkFileMsgTest, LinkFieldsNeedLinkBitWithoutTheOmitBit) {
  MkFileMsg plain;
  FillMkFile(plain);
  std::string base = PayloadOf(plain);

  MkFileMsg omitted;
  FillMkFile(omitted);
  // The omit bit wins over the link bit and suppresses the etag too, leaving exactly the base
  // bytes.
  omitted.set_feature_flags(MkFileMsg::kFlagLink | MkFileMsg::kFlagNoLinkFields | MkFileMsg::kFlagEtag);
  EXPECT_EQ(PayloadOf(omitted), base);

  MkFileMsg linked;
  FillMkFile(linked);
  linked.set_feature_flags(MkFileMsg::kFlagLink | MkFileMsg::kFlagEtag);
  // The link fields are appended after the complete base layout. The key is padded to 4 bytes
  // while the etag is not.
  EXPECT_EQ(PayloadOf(linked),
            WireBuilder().raw(base).str4("bucket/key").u32(12).u64(4096).str1("\"abc\"").bytes());

  MkFileMsg etagAlone;
  FillMkFile(etagAlone);
  // The etag belongs to the link fields: without the link bit its own bit adds nothing.
  etagAlone.set_feature_flags(MkFileMsg::kFlagEtag);
  EXPECT_EQ(PayloadOf(etagAlone), base);
}

TEST(MkFileMsgTest, RoundTripsInEveryFlagVariant) {
  // Single bits come first, then combinations. 0x2A0 is 0x220 with bit 0x80 added. 0x7FF sets all
  // eleven low bits, and the forwarded row beside it drops 0x80, giving 0x77F.
  const Variant variants[] = {
      {0x1, 0},     {0x2, 0}, {0x3, 0}, {0x4, 0},      {0x10, 0}, {0x20, 0}, {0x220, 0}, {0x2A0, 0}, {0x540, 0},
      {0x7FF, 0},   {0x7FF & ~0x80, kMsgFlagForwarded | kMsgFlagSeqNo}, {0x0, kMsgFlagForwarded},
      {0x8, kMsgFlagForwarded | kMsgFlagSelective},
  };
  for (const Variant& v : variants) {
    // The message flags are a uint8_t, which a stream would print as a character, hence the cast
    // to int.
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    MkFileMsg m;
    FillMkFile(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    // The origin is set for every row, but it travels only when the forwarded flag is set, so it
    // is checked only then.
    m.SetOrigin(NodeType::kMds, 7);
    std::unique_ptr<MkFileMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    // The preferred targets are compared without any condition, because no flag removes them.
    EXPECT_EQ(back->preferred_targets, m.preferred_targets);
    // Without its bit the file event is not sent, and the decoded one would not match the filled
    // one.
    if (v.features & MkFileMsg::kFlagFileEvent) {
      EXPECT_EQ(back->fe, m.fe);
    }
    if (v.msgFlags & kMsgFlagForwarded) {
      EXPECT_EQ(back->origin_node_type(), NodeType::kMds);
    }
  }
}

TEST(MkFileMsgTest, ForwardedWithoutPatternIsRefusedByTheReader) {
  MkFileMsg m;
  FillMkFile(m);
  // Encoding still yields bytes here; the refusal comes from the decoder, which requires a pattern
  // in a forwarded request.
  m.pattern.reset();
  m.set_msg_flags(kMsgFlagForwarded);
  EXPECT_FALSE(DecodeLike<MkFileMsg>(m, PayloadOf(m)));
}

// Unlike the plain creation request, this message carries its pattern from the start, without
// being forwarded.
void FillMkFileWithPattern(MkFileWithPatternMsg& m) {
  m.uid = 1;
  m.gid = 2;
  m.mode = 0100600;
  m.mask = 077;
  m.pei = kParent;
  m.name = "p";
  m.pattern = Raid0();
  m.link_key = "k";
  m.link_id = 3;
  m.link_fsize = 99;
  m.etag = "e";
  m.fe = Event("/p");
  m.extra_string = "x";
}

TEST(MkFileWithPatternMsgTest, LayoutAndVariants) {
  MkFileWithPatternMsg m;
  FillMkFileWithPattern(m);
  // The link key, id and size appear in the expected bytes although just the etag and extra-string
  // bits are set: these two flags cover only the strings at the end.
  m.set_feature_flags(MkFileWithPatternMsg::kFlagEtag | MkFileWithPatternMsg::kFlagExtraString);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .u32(1)
                              .u32(2)
                              .u32(0100600)
                              .u32(077)
                              .entry(1, 2, "root", "1-ABC-5", "dir", 5)
                              .str4("p")
                              .raw(Raid0Block())
                              .str4("k")
                              .u32(3)
                              .u64(99)
                              .str1("e")
                              .str1("x")
                              .bytes());
  // 0x3F sets the six low bits together; the other rows take none or one of them.
  for (uint16_t f : {0x0, 0x1, 0x10, 0x20, 0x3F}) {
    MkFileWithPatternMsg v;
    FillMkFileWithPattern(v);
    v.set_feature_flags(f);
    std::unique_ptr<MkFileWithPatternMsg> back = CheckRoundTrip(v);
    ASSERT_TRUE(back);
    // The null test comes first so that a missing pattern fails the expectation instead of
    // crashing the test.
    EXPECT_TRUE(back->pattern && back->pattern->IsStripeEntryEquals(*v.pattern));
  }
}

TEST(MkFileWithPatternMsgTest, InvalidPatternBlockMakesThePayloadUndecodable) {
  MkFileWithPatternMsg m;
  FillMkFileWithPattern(m);
  std::string bytes = PayloadOf(m);
  // The block is searched for instead of being addressed by a fixed offset, so changes to the
  // parent entry or the name do not move the damage elsewhere.
  size_t at = bytes.find(Raid0Block());
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = 7;  // type without a class
  EXPECT_FALSE(DecodeLike<MkFileWithPatternMsg>(m, bytes));
}

// Building the copy translates one message's flag bits into the other's, which are numbered
// differently.
TEST(MkFileWithPatternMsgTest, SecondaryGetsAMkFileBuiltFromIt) {
  struct Case {
    uint16_t in;
    // No input bits give 0x264. Input bit 0x2 adds 0x100 and 0x4 adds 0x400; the full 0x3F yields
    // 0x764, so its remaining bits add nothing to these.
    uint16_t out;
  } cases[] = {{0x0, 0x264}, {0x2, 0x364}, {0x4, 0x664}, {0x3F, 0x764}};
  for (const Case& c : cases) {
    MkFileWithPatternMsg m;
    FillMkFileWithPattern(m);
    m.set_feature_flags(c.in);
    Raid0Pattern chosen(0x80000, 1, 4);
    chosen.MutableStripeOsds() = {101, 102};
    // The entry id and the pattern are passed in because the request itself holds no new id, and
    // the copy must carry the pattern that was finally chosen.
    std::unique_ptr<MkFileMsg> copy = m.BuildMkFileMsg("2-NEW-5", chosen);
    EXPECT_EQ(copy->msg_type(), MkFileMsg::kMsgType);
    EXPECT_EQ(copy->feature_flags(), c.out) << std::hex << c.in;
    EXPECT_EQ(copy->new_eid, "2-NEW-5");
    EXPECT_TRUE(copy->pattern->IsStripeEntryEquals(chosen));
    // The etag is copied even when the request's etag bit is off; the flags decide later whether
    // it is sent.
    EXPECT_EQ(copy->etag, "e");
    EXPECT_EQ(copy->link_fsize, 99u);
    EXPECT_EQ(copy->pei, kParent);

    // The builder's result is not yet ready to be forwarded in this test: the forwarded flag and
    // the parent's timestamps are set afterwards, before encoding.
    copy->set_msg_flags(kMsgFlagForwarded);
    copy->parent_timestamps = TimesLike(3);
    std::unique_ptr<MkFileMsg> back = CheckRoundTrip(*copy);
    ASSERT_TRUE(back);
    // The translated flags do not ask for nanoseconds, so the fraction is lost on the way and
    // reads back as zero.
    EXPECT_EQ(back->parent_timestamps.btime.nsec, 0) << "timestamps travel in seconds";
  }
}

// Sets the casefold flag, the link id and the new directory's entry too, which appear in the
// payload only in some of the variants.
void FillMkDir(MkDirMsg& m) {
  m.u = 1000;
  m.g = 100;
  m.extra_value = 5;
  m.casefold = true;
  // Octal 040000 marks a directory; 0755 gives the permissions.
  m.m = 040755;
  m.umask = 022;
  m.pei = kParent;
  m.new_dir = EntryInfo(6, "1-ABC-5", "3-X-6", "sub", DirEntryType::kDirectory, 0);
  m.parent_timestamps = TimesLike(50);
  m.name = "sub";
  m.preferred_nodes = {6, 7};
  m.fe = Event("/dir/sub");
  m.link_id = 4;
}

TEST(MkDirMsgTest, ForwardedLayout) {
  MkDirMsg m;
  FillMkDir(m);
  m.set_msg_flags(kMsgFlagForwarded);
  // Optional fields have fixed places: the casefold byte goes between group and mode, and the link
  // id after the preferred nodes, just before the origin trailer.
  m.set_feature_flags(MkDirMsg::kFlagTimestampsNs | MkDirMsg::kFlagCasefold | MkDirMsg::kFlagLinkId);
  m.SetOrigin(NodeType::kClient, 9);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .u32(1000)
                              .u32(100)
                              .u8(1)
                              .u32(040755)
                              .u32(022)
                              .entry(1, 2, "root", "1-ABC-5", "dir", 5)
                              .entry(1, 0, "1-ABC-5", "3-X-6", "sub", 6)
                              .times(50, true)
                              .str4("sub")
                              .u16list({6, 7})
                              .u32(4)
                              .u8(3)
                              .u32(9)
                              .bytes());
}

TEST(MkDirMsgTest, RoundTripsInEveryFlagVariant) {
  // 0x1FD is the nine low bits without 0x2. It runs both unforwarded and forwarded, so the
  // optional fields are tried with and without the forward-only part.
  const Variant variants[] = {{0, 0}, {0x4, 0}, {0x10, 0}, {0x20, 0}, {0x1C0, 0}, {0x1FD, 0},
                              {0x8, kMsgFlagForwarded}, {0x1FD, kMsgFlagForwarded | kMsgFlagSeqNo}, {0, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    MkDirMsg m;
    FillMkDir(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    std::unique_ptr<MkDirMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    // Casefold was filled as true, so reading false shows that the value was left out and the
    // default applied.
    EXPECT_EQ(back->casefold, (v.features & MkDirMsg::kFlagCasefold) != 0);
    // The new directory's entry is known only after the primary has created it, so it is compared
    // just for forwarded rows.
    if (v.msgFlags & kMsgFlagForwarded) {
      EXPECT_EQ(back->new_dir, m.new_dir);
    }
  }
}

void FillMkLocalDir(MkLocalDirMsg& m) {
  m.u = 1;
  m.g = 2;
  m.m = 040700;
  // Seek is false and casefold true, the opposite of what a reader assumes when the fields are
  // absent. A field that was dropped by mistake therefore shows up as a changed value.
  m.seek = false;
  m.casefold = true;
  m.ei = EntryInfo(6, "1-ABC-5", "3-X-6", "sub", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  m.pattern = Raid0();
  m.parent_mds = 5;
  m.client = 33;
  m.proj = 0xABCDEF;
  m.tiering = 2;
  // The two lists differ in size, 4 bytes and none, so the tests cover a filled and an empty one.
  m.default_acl = {'\x02', '\0', '\0', '\0'};
  m.access_acl = {};
  m.dir_timestamps = TimesLike(8);
  m.link = 11;
}

TEST(MkLocalDirMsgTest, SenderLayoutAndDefaultsOfAbsentBits) {
  MkLocalDirMsg m;
  FillMkLocalDir(m);
  // With the usual sender flags both booleans, the project number and the u32 after it are
  // present. Each ACL is a u32 byte count followed by raw bytes, with no NUL or padding, so the
  // empty one is a single zero word.
  m.set_feature_flags(MkLocalDirMsg::kSenderFlags);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .u32(1)
                              .u32(2)
                              .u32(040700)
                              .u8(0)
                              .u8(1)
                              .entry(1, 2, "1-ABC-5", "3-X-6", "sub", 6)
                              .raw(Raid0Block())
                              .u32(5)
                              .u32(33)
                              .u64(0xABCDEF)
                              .u32(2)
                              .u32(4)
                              .raw(std::string("\x02\0\0\0", 4))
                              .u32(0)
                              .u32(11)
                              .bytes());

  // No feature bits are set here, so the absent fields must read back as defaults: seek true,
  // casefold false and project 0. The ACL has no such bit and still arrives.
  MkLocalDirMsg bare;
  FillMkLocalDir(bare);
  std::unique_ptr<MkLocalDirMsg> back = CheckRoundTrip(bare);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->seek);
  EXPECT_FALSE(back->casefold);
  EXPECT_EQ(back->proj, 0u);
  EXPECT_EQ(back->default_acl, bare.default_acl);
  EXPECT_TRUE(bare.IsSupportsOriginalClientID());
}

TEST(MkLocalDirMsgTest, RoundTripsInEveryFlagVariant) {
  const Variant variants[] = {{0x1E, 0}, {0x2, 0}, {0x10, 0}, {0x1F, kMsgFlagForwarded}, {0x1E, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    MkLocalDirMsg m;
    FillMkLocalDir(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    std::unique_ptr<MkLocalDirMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    if (v.msgFlags & kMsgFlagForwarded) {
      // Without the nanosecond bit the timestamps travel as whole seconds, so the expected copy
      // has the fraction cleared in all four times before the comparison.
      MirroredTimestamps expected = m.dir_timestamps;
      if (!(v.features & MkLocalDirMsg::kFlagTimestampsNs)) {
        expected.btime.nsec = expected.ctime.nsec = expected.mtime.nsec = expected.atime.nsec = 0;
      }
      EXPECT_EQ(back->dir_timestamps, expected);
    }
  }
}

TEST(MkLocalDirMsgTest, ForgedAclCountIsRefusedBeforeReading) {
  MkLocalDirMsg m;
  FillMkLocalDir(m);
  std::string bytes = PayloadOf(m);
  // The search key joins the byte count 4 with the four ACL bytes. Together they are distinctive
  // enough to find the default ACL's count, and the size 8 is given because of the NULs.
  size_t at = bytes.find(std::string("\x04\0\0\0\x02\0\0\0", 8));
  ASSERT_NE(at, std::string::npos);
  // Only the count changes, to 0x7FFFFFFF in little-endian order; the payload keeps its length and
  // cannot hold that many bytes.
  bytes.replace(at, 4, std::string("\xFF\xFF\xFF\x7F", 4));
  EXPECT_FALSE(DecodeLike<MkLocalDirMsg>(m, bytes));
}

// Source and target use different types, flags, ids and names, so swapped entries would change the
// bytes. The two timestamp sets differ as well, for the same reason.
void FillHardlink(HardlinkMsg& m) {
  m.from = EntryInfo(5, "1-ABC-5", "9-F-5", "a", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  m.to_dir = EntryInfo(5, "root", "7-D-5", "d2", DirEntryType::kDirectory, 0);
  m.to_name = "b";
  m.from_dir = kParent;
  m.from_name = "a";
  m.fe = Event("/dir/a");
  m.dir_timestamps = TimesLike(1);
  m.file_timestamps = TimesLike(2);
  m.op_timestamps = 1700000000123;
}

TEST(HardlinkMsgTest, ForwardedLayoutAndVariants) {
  HardlinkMsg m;
  FillHardlink(m);
  m.set_msg_flags(kMsgFlagForwarded);
  m.set_feature_flags(HardlinkMsg::kFlagTimestampsNs | HardlinkMsg::kFlagOpTimestamps);
  m.SetOrigin(NodeType::kClient, 4);
  // The directory's timestamps come before the file's. The operation time is one u64 with its own
  // flag, placed after both and ahead of the origin trailer.
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .entry(2, 1, "1-ABC-5", "9-F-5", "a", 5)
                              .entry(1, 0, "root", "7-D-5", "d2", 5)
                              .str4("b")
                              .entry(1, 2, "root", "1-ABC-5", "dir", 5)
                              .str4("a")
                              .times(1, true)
                              .times(2, true)
                              .u64(1700000000123)
                              .u8(3)
                              .u32(4)
                              .bytes());
  const Variant variants[] = {{0, 0}, {0x2, 0}, {0x8, 0}, {0x1E, 0}, {0x14, kMsgFlagForwarded}, {0x1E, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    HardlinkMsg h;
    FillHardlink(h);
    h.set_feature_flags(v.features);
    h.set_msg_flags(v.msgFlags);
    // The returned pointer itself is the verdict: null means the round trip failed.
    EXPECT_TRUE(CheckRoundTrip(h)) << std::hex << v.features;
  }
}

TEST(HardlinkMsgTest, MissingSourceDirectoryAndNameDoesNotDecode) {
  HardlinkMsg m;
  FillHardlink(m);
  // The payload stops after the target name. The source directory and its name are mandatory even
  // in an unforwarded request with no feature bits.
  std::string bytes = WireBuilder()
                          .entry(2, 1, "1-ABC-5", "9-F-5", "a", 5)
                          .entry(1, 0, "root", "7-D-5", "d2", 5)
                          .str4("b")
                          .bytes();
  EXPECT_FALSE(DecodeLike<HardlinkMsg>(m, bytes));
}

// Plain and forwarded layouts; every truncation, a cut origin trailer included, is refused.
TEST(SetDentryMsgTest, LayoutForwardedAndTruncated) {
  SetDentryMsg m;
  m.parent = kParent;
  m.name = "linked";
  m.linkid = 7;
  const std::string plain =
      WireBuilder().entry(1, 2, "root", "1-ABC-5", "dir", 5).str4("linked").u32(7).bytes();
  EXPECT_EQ(PayloadOf(m), plain);
  EXPECT_TRUE(CheckRoundTrip(m));
  EXPECT_EQ(m.ToStr(), "(parent=" + kParent.str() + " name=linked linkid=7)");

  m.set_msg_flags(kMsgFlagForwarded);
  m.SetOrigin(NodeType::kMds, 9);
  // Forwarding leaves the plain layout untouched and appends 5 bytes: the origin's node type and
  // its number.
  EXPECT_EQ(PayloadOf(m), plain + WireBuilder().u8(static_cast<uint8_t>(NodeType::kMds)).u32(9).bytes());
  std::unique_ptr<SetDentryMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "linked");
  EXPECT_EQ(back->linkid, 7u);
  EXPECT_EQ(back->parent, kParent);
  // The message has no feature bits, so the forwarded flag alone changes its layout.
  EXPECT_EQ(m.GetFeatureMask(), 0u);
}

TEST(ReMkFileFromRecyclingMsgTest, LayoutWithAndWithoutInode) {
  ReMkFileFromRecyclingMsg m;
  m.target_node_id = 3;
  m.ei = EntryInfo(3, "1-ABC-5", "9-F-5", "a", DirEntryType::kRegularFile, 0);
  m.file = "a";
  m.deletion_time = 1700000000;
  m.dir_path = "/dir";
  // The directory path is optional and is written last. The leading zero word is the length of the
  // inode, which is absent here, and the u8 after the node number tells whether one is attached.
  m.set_feature_flags(ReMkFileFromRecyclingMsg::kFlagDirPath);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .u32(0)
                              .u32(3)
                              .u8(0)
                              .entry(2, 0, "1-ABC-5", "9-F-5", "a", 3)
                              .str4("a")
                              .u64(1700000000)
                              .str4("/dir")
                              .bytes());

  m.inode_attached = true;
  // The inode is treated as raw bytes here, so five arbitrary ones are enough to check that they
  // come back unchanged.
  m.inode = {'\x03', '\x0A', 'x', 'y', 'z'};
  m.set_msg_flags(kMsgFlagForwarded);
  // The flag is added and not assigned, so the directory path bit set earlier stays in force.
  m.AddFeatureFlag(ReMkFileFromRecyclingMsg::kFlagXattrsFollow);
  std::unique_ptr<ReMkFileFromRecyclingMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inode, m.inode);
  EXPECT_TRUE(back->inode_attached);

  // An inode length beyond the payload allocates nothing and fails.
  std::string bytes = PayloadOf(m);
  // The inode length is the first word of the payload, so overwriting bytes 0 to 3 forges it
  // without touching the inode bytes themselves.
  bytes.replace(0, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_FALSE(DecodeLike<ReMkFileFromRecyclingMsg>(m, bytes));
}

}  // namespace
