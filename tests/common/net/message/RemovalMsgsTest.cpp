/*
 * Pins the payloads of the messages that remove, rename or move entries, along with redo log
 * records and disposal deletions. For each message a golden test spells out the byte order, and
 * for most a table of flag variants goes through the round-trip check. The fill helpers set the
 * optional fields regardless of the flags, so a field that leaks onto the wire or gets lost there
 * shows up as a difference. Feature flags and the forwarded flag act together: some fields travel,
 * or are read back, only in the forwarded copy, whose payload ends with the sender's node type and
 * id.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// One row of a variant table, feature flags first. The flags live in the header, so they must be
// applied before encoding and be the same when decoding.
struct Variant {
  uint16_t features;
  uint8_t msgFlags;
};

// Shared by the fill helpers and the expected bytes, where they appear as entry(1, 0, ...) and
// entry(2, 1, ...). A change here has to be made in those calls as well.
const EntryInfo kDir(5, "root", "1-ABC-5", "dir", DirEntryType::kDirectory, 0);
const EntryInfo kFile(5, "1-ABC-5", "9-F-5", "a", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);

FileEvent Event(FileEventType type) {
  FileEvent fe;
  fe.SetType(type, false);
  fe.path = "/dir/a";
  return fe;
}

// The values differ from field to field, so two fields swapped on the wire would break the golden
// bytes.
void FillUnlink(UnlinkFileMsg& m) {
  m.extra_value = 77;
  m.pei = kDir;
  m.name = "a";
  m.fe = Event(FileEventType::kUnlink);
  m.parent_timestamps = TimesLike(100);
  m.ei = kFile;
  m.file_timestamps = TimesLike(200);
  m.recycle_id = 6;
  m.op_timestamps = 1700000000999;
}

TEST(UnlinkFileMsgTest, ForwardedCopyCarriesPrimaryDecisionsBeforeTheTrailer) {
  UnlinkFileMsg m;
  FillUnlink(m);
  m.set_msg_flags(kMsgFlagForwarded);
  m.set_feature_flags(UnlinkFileMsg::kForwardFlags);
  // 0xC2 is 0x80 + 0x40 + 0x2. A primary that forwards with these flags sends both sets of
  // timestamps, the file's entry, the recycle id and the operation time.
  EXPECT_EQ(UnlinkFileMsg::kForwardFlags, 0xC2);
  m.SetOrigin(NodeType::kClient, 12);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                              .str4("a")
                              .times(100, true)
                              .entry(2, 1, "1-ABC-5", "9-F-5", "a", 5)
                              .times(200, true)
                              .u32(6)
                              .u64(1700000000999)
                              .u8(3)
                              .u32(12)
                              .bytes());
  // The re-encoding inside this check also proves that the timestamps came back, since they are
  // not compared below.
  std::unique_ptr<UnlinkFileMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ei, kFile);
  EXPECT_EQ(back->recycle_id, 6u);
  EXPECT_EQ(back->op_timestamps, 1700000000999u);
}

TEST(UnlinkFileMsgTest, RecycleFieldsOfAClientRequestAreTrailingBytes) {
  UnlinkFileMsg m;
  FillUnlink(m);
  // No forwarded flag here: the encoder still writes the two fields, but the decoder does not read
  // them. CheckRoundTrip cannot be used, because the copy would re-encode them as zeros and some
  // truncated payloads would be accepted.
  m.set_feature_flags(UnlinkFileMsg::kFlagRecycleId | UnlinkFileMsg::kFlagOpTimestamps);
  std::string bytes = PayloadOf(m);
  EXPECT_EQ(bytes, WireBuilder().entry(1, 0, "root", "1-ABC-5", "dir", 5).str4("a").u32(6).u64(1700000000999).bytes());
  std::unique_ptr<UnlinkFileMsg> back = DecodeLike<UnlinkFileMsg>(m, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->recycle_id, 0u);
  EXPECT_EQ(back->op_timestamps, 0u);
  // Without them the request still decodes.
  EXPECT_TRUE(DecodeLike<UnlinkFileMsg>(m, bytes.substr(0, bytes.size() - 12)));
}

TEST(UnlinkFileMsgTest, RoundTripsInEveryFlagVariant) {
  // The rows without the forwarded flag leave out the recycle id and operation time flags, whose
  // fields would not survive the round trip in a client request.
  const Variant variants[] = {{0, 0},        {0x1, 0},   {0x4, 0},  {0x18, 0},   {0x1D, 0},
                              {0, kMsgFlagForwarded}, {0xC2, kMsgFlagForwarded | kMsgFlagSeqNo},
                              {0xDF, kMsgFlagForwarded}, {0x40, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    UnlinkFileMsg m;
    FillUnlink(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    EXPECT_TRUE(CheckRoundTrip(m));
  }
}

TEST(RmDirMsgTest, LayoutAndVariants) {
  RmDirMsg m;
  m.extra_value = 1;
  m.project_value = 2;
  m.tiering = 3;
  m.pei = kDir;
  m.name = "sub";
  m.fe = Event(FileEventType::kRmdir);
  m.parent_timestamps = TimesLike(9);
  m.set_feature_flags(0x1C);
  // 0x1C sets three bits, and the three optional numbers come before the directory entry, not
  // after the name.
  EXPECT_EQ(PayloadOf(m),
            WireBuilder().u64(1).u64(2).u32(3).entry(1, 0, "root", "1-ABC-5", "dir", 5).str4("sub").bytes());
  const Variant variants[] = {{0, 0}, {0x3F, 0}, {0x1, kMsgFlagForwarded}, {0x3F, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    // One message serves the whole table: the fields stay as they are and only the header flags
    // change.
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    EXPECT_TRUE(CheckRoundTrip(m)) << std::hex << v.features;
  }
}

TEST(RmLocalDirMsgTest, OptionalFieldsFollowTheirFlagsBeforeTheTrailer) {
  RmLocalDirMsg m;
  m.ei = EntryInfo(1, "root", "1-ABC-5", "dir", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  m.client = 77;
  m.opaque_value = 5;
  m.tiering = 9;
  // opaque_value and tiering are set but their flags are not, so the payload stops after the
  // client.
  EXPECT_EQ(PayloadOf(m), WireBuilder().entry(1, 2, "root", "1-ABC-5", "dir", 1).u32(77).bytes());
  m.set_feature_flags(RmLocalDirMsg::kRmLocalDirDropProjectQuota | RmLocalDirMsg::kRmLocalDirTiering);
  m.set_msg_flags(kMsgFlagForwarded | kMsgFlagSeqNo);
  m.SetOrigin(NodeType::kMds, 3);
  // The u64 5 and the u32 9 follow the client in that order; the origin (type 1, id 3) stays last.
  EXPECT_EQ(PayloadOf(m),
            WireBuilder().entry(1, 2, "root", "1-ABC-5", "dir", 1).u32(77).u64(5).u32(9).u8(1).u32(3).bytes());
  EXPECT_EQ(m.ToStr(), "ei=" + m.ei.str() + " client=77 tiering=9");
  const Variant variants[] = {{0, 0}, {0x1, 0}, {0x2, 0}, {0x3, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    std::unique_ptr<RmLocalDirMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back) << std::hex << v.features;
    EXPECT_EQ(back->ei, m.ei);
    EXPECT_EQ(back->client, 77u);
    // The reader has no other source for tiering, so without bit 0x2 it keeps 0.
    EXPECT_EQ(back->tiering, (v.features & 0x2) ? 9u : 0u);
  }
}

TEST(SyncRedoLogMsgTest, UnpaddedStringsKeepTheirNulsAndRefuseAMissingTerminator) {
  SyncRedoLogMsg m;
  m.op = SyncRedoLogMsg::kOpPut;
  m.key = "rmdir:P-1:D-2";
  // The explicit length is needed: built from the bare literal, the string would stop at the first
  // NUL and hold just "a".
  m.val = std::string("a\0b\0c", 5);
  const std::string wire = WireBuilder().u32(1).str1("rmdir:P-1:D-2").str1(std::string("a\0b\0c", 5)).bytes();
  EXPECT_EQ(PayloadOf(m), wire);
  // Op, then length, text and NUL for the 13-byte key and for the 5-byte value: 32 bytes with no
  // padding.
  EXPECT_EQ(wire.size(), 4u + 4 + 13 + 1 + 4 + 5 + 1);
  std::unique_ptr<SyncRedoLogMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->val, m.val);
  EXPECT_EQ(back->ToStr(), "op=1 key=rmdir:P-1:D-2 val_len=5");

  // The byte after the value's length is not NUL; a length beyond the payload.
  std::string no_nul = wire;
  // The last byte is the value's terminator. The length still fits, so only the NUL check can
  // refuse this.
  no_nul.back() = 'x';
  EXPECT_FALSE(DecodeLike<SyncRedoLogMsg>(m, no_nul));
  // The length is close to the 32-bit limit, so a bounds check that adds to it in 32 bits could
  // wrap around.
  std::string too_long = WireBuilder().u32(2).u32(0xFFFFFFF0).raw("rmdir").bytes();
  EXPECT_FALSE(DecodeLike<SyncRedoLogMsg>(m, too_long));
  // 0x1 keeps the dentry of an rmdir record, 0x2 marks a move record, 0x4 a far step's intent.
  EXPECT_EQ(SyncRedoLogMsg().GetFeatureMask(), 7);
}

void FillRename(RenameMsg& m) {
  m.type = DirEntryType::kRegularFile;
  m.from = kDir;
  m.to = EntryInfo(6, "root", "2-B-6", "dir2", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  m.old_name = "a";
  m.new_name = "b";
  m.extra_value = 4;
  m.fe = Event(FileEventType::kRename);
  m.source_timestamps = TimesLike(10);
  m.target_timestamps = TimesLike(20);
  // Client 33 has two pairs and client 34 has none. An empty list must keep its client in the map.
  m.session_files = {{33, {{1, 10}, {2, 11}}}, {34, {}}};
  m.carried = {1, 2, 3, 4, 5, 6, 7};
  m.inode = {'i', 'n', 'o'};
  // Must match the size of inode above; both are set by hand.
  m.inode_len = 3;
  m.recycle_id = 8;
  m.op_timestamps = 123456;
}

TEST(RenameMsgTest, ForwardedLayoutWithSessionMap) {
  RenameMsg m;
  FillRename(m);
  m.set_msg_flags(kMsgFlagForwarded);
  m.set_feature_flags(RenameMsg::kForwardFlags | RenameMsg::kFlagSessionMap | RenameMsg::kFlagInode);
  m.SetOrigin(NodeType::kMds, 2);
  // The session map is written as its count, then per client the id, the number of pairs and the
  // pairs. Client 34 therefore gives 34 and 0. After it the value 3 appears twice before the three
  // bytes "ino", and then come the recycle id, the operation time and the origin.
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .u32(2)
                              .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                              .entry(1, 2, "root", "2-B-6", "dir2", 6)
                              .str4("a")
                              .str4("b")
                              .times(10, true)
                              .times(20, true)
                              .u32(2)
                              .u32(33)
                              .u32(2)
                              .u32(1)
                              .u32(10)
                              .u32(2)
                              .u32(11)
                              .u32(34)
                              .u32(0)
                              .u32(3)
                              .u32(3)
                              .raw("ino")
                              .u32(8)
                              .u64(123456)
                              .u8(1)
                              .u32(2)
                              .bytes());
  std::unique_ptr<RenameMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_files, m.session_files);
  EXPECT_EQ(back->inode, m.inode);
}

TEST(RenameMsgTest, SessionMapOnlyInTheForwardedCopy) {
  RenameMsg m;
  FillRename(m);
  // The flag alone is not enough: without the forwarded flag the writer leaves the map out and the
  // reader does not look for it, so both sides agree on the shorter payload.
  m.set_feature_flags(RenameMsg::kFlagSessionMap);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .u32(2)
                              .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                              .entry(1, 2, "root", "2-B-6", "dir2", 6)
                              .str4("a")
                              .str4("b")
                              .bytes());
  std::unique_ptr<RenameMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->session_files.empty());
}

TEST(RenameMsgTest, RoundTripsInEveryFlagVariant) {
  // Single bits first, then combinations. 0x7FF sets the eleven lowest bits, once as a client
  // request and once as a forwarded copy.
  const Variant variants[] = {{0x1, 0}, {0x4, 0}, {0x8, 0}, {0x10, 0}, {0x80, 0}, {0x400, 0}, {0x7FF, 0},
                              {0x482, kMsgFlagForwarded}, {0x7FF, kMsgFlagForwarded | kMsgFlagSelective}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    RenameMsg m;
    FillRename(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    std::unique_ptr<RenameMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    // The carried block is compared only when its flag is set; otherwise the copy has nothing to
    // compare.
    if (v.features & RenameMsg::kFlagCarriedBlock) {
      EXPECT_EQ(back->carried, m.carried);
    }
  }
}

TEST(RenameMsgTest, ForgedCountsAreRefused) {
  RenameMsg m;
  FillRename(m);
  m.set_msg_flags(kMsgFlagForwarded);
  m.set_feature_flags(RenameMsg::kFlagSessionMap);
  m.session_files = {{33, {{1, 10}}}};
  std::string bytes = PayloadOf(m);
  // Outer count, then the inner count of client 33.
  size_t mapAt = bytes.size() - 5 - 20;
  // Stops the test if the layout has moved; otherwise the forging below could hit another field
  // and be refused for the wrong reason.
  ASSERT_EQ(bytes.substr(mapAt, 4), WireBuilder().u32(1).bytes());
  // Adding 8 skips the outer count and the client id, which leads to the inner count.
  for (size_t at : {mapAt, mapAt + 8}) {
    std::string forged = bytes;
    // The count becomes 0x3FFFFFFF, far more than the remaining bytes could hold, so it must be
    // refused.
    forged.replace(at, 4, std::string("\xFF\xFF\xFF\x3F", 4));
    EXPECT_FALSE(DecodeLike<RenameMsg>(m, forged)) << at;
  }
}

// Sets the optional fields too, so each variant is free to send them or leave them out. The
// serialized file is five raw bytes that the message carries without looking inside.
void FillMovingFile(MovingFileInsertMsg& m) {
  m.from_ei = kFile;
  m.to_dir = kDir;
  m.new_name = "b";
  m.client = 33;
  m.serialized_file = {'\x03', '\x0A', 'r', 'e', 'c'};
  m.project_id = 17;
  m.dir_timestamps = TimesLike(1);
  m.file_timestamps = TimesLike(2);
  m.session_files = {{33, {{4, 40}}}};
  m.session_len = 128;
  m.event_path = "ls";
  m.recycle_id = 5;
  m.path = "/x/b";
  m.op_timestamps = 99;
}

TEST(MovingFileInsertMsgTest, EmptySerializedFileHasNoBytes) {
  MovingFileInsertMsg m;
  FillMovingFile(m);
  // The length word is still written as 0, and the unpadded event path follows it directly.
  m.serialized_file.clear();
  m.set_feature_flags(MovingFileInsertMsg::kFlagEventPath);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .entry(2, 1, "1-ABC-5", "9-F-5", "a", 5)
                              .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                              .str4("b")
                              .u32(33)
                              .u32(0)
                              .str1("ls")
                              .bytes());
  // Round-trips although the event path now begins right where the file bytes would have been.
  EXPECT_TRUE(CheckRoundTrip(m));
  EXPECT_TRUE(m.IsSupportsOriginalClientID());
}

TEST(MovingFileInsertMsgTest, RoundTripsInEveryFlagVariant) {
  const Variant variants[] = {{0, 0}, {0x4, 0}, {0x10, 0}, {0x20, 0}, {0x1FF, 0}, {0x12, kMsgFlagForwarded},
                              {0x1FF, kMsgFlagForwarded}, {0x2, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    MovingFileInsertMsg m;
    FillMovingFile(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    std::unique_ptr<MovingFileInsertMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    // The file bytes do not depend on a flag, so they must come back in every row.
    EXPECT_EQ(back->serialized_file, m.serialized_file);
    // The session map needs both its feature flag and the forwarded flag. The row {0x1FF, 0} has
    // the first without the second, so its copy must have no sessions.
    bool map = (v.features & MovingFileInsertMsg::kFlagSessions) && (v.msgFlags & kMsgFlagForwarded);
    EXPECT_EQ(back->session_files.empty(), !map);
  }
}

TEST(MovingFileInsertMsgTest, SerlenBeyondThePayloadIsRefused) {
  MovingFileInsertMsg m;
  FillMovingFile(m);
  std::string bytes = PayloadOf(m);
  // No flags are set, so the serialized file is the last field: 5 data bytes with the 4-byte
  // length before them.
  size_t serlenAt = bytes.size() - 5 - 4;
  ASSERT_EQ(bytes.substr(serlenAt, 4), WireBuilder().u32(5).bytes());
  // The length goes from 5 to 6, one byte past the end, which is the smallest excess the reader
  // has to notice.
  bytes.replace(serlenAt, 4, std::string("\x06\0\0\0", 4));
  EXPECT_FALSE(DecodeLike<MovingFileInsertMsg>(m, bytes));
}

TEST(MovingDentryInsertMsgTest, LayoutAndVariants) {
  MovingDentryInsertMsg m;
  m.from_ei = kFile;
  m.to_dir = kDir;
  m.new_name = "c";
  m.client = 1;
  m.serialized_dentry = {'d'};
  m.project_id = 2;
  m.dir_timestamps = TimesLike(3);
  m.file_timestamps = TimesLike(4);
  m.sender_string = "s";
  m.primary_word = 5;
  m.link_id = 6;
  m.op_timestamps = 7;
  m.set_msg_flags(kMsgFlagForwarded);
  // project_id is filled in, but these flags do not send it, and no 2 for it appears in the
  // expected bytes.
  m.set_feature_flags(0xF2);
  m.SetOrigin(NodeType::kMds, 3);
  // The two 1 words are the client and the length of the one-byte dentry. No padding follows the
  // dentry, so the timestamps start at an odd distance from it.
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .entry(2, 1, "1-ABC-5", "9-F-5", "a", 5)
                              .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                              .str4("c")
                              .u32(1)
                              .u32(1)
                              .raw("d")
                              .times(3, true)
                              .times(4, true)
                              .str1("s")
                              .u32(5)
                              .u32(6)
                              .u64(7)
                              .u8(1)
                              .u32(3)
                              .bytes());
  const Variant variants[] = {{0, 0}, {0x50, 0}, {0xFF, 0}, {0x82, kMsgFlagForwarded}, {0xFF, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    // The message is reused from the golden part above, so only the two flag sets change from row
    // to row.
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    EXPECT_TRUE(CheckRoundTrip(m)) << std::hex << v.features;
  }
}

// As CheckRoundTrip, except that the payload may end before its last byte, from_err: that
// reads as false.
std::unique_ptr<DeleteDisposalEntriesMsg> DisposalRoundTrip(const DeleteDisposalEntriesMsg& msg) {
  // CheckRoundTrip does not fit here, since it demands that every shortened payload be refused.
  std::string bytes = PayloadOf(msg);
  std::unique_ptr<DeleteDisposalEntriesMsg> back = DecodeLike<DeleteDisposalEntriesMsg>(msg, bytes);
  EXPECT_TRUE(back);
  if (!back) return nullptr;
  EXPECT_EQ(PayloadOf(*back), bytes);
  // The loop stops one cut early: a payload that lacks only its last byte is valid and is decoded
  // separately below.
  for (size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
    EXPECT_FALSE(DecodeLike<DeleteDisposalEntriesMsg>(msg, bytes.substr(0, cut))) << "cut at " << cut;
  }
  std::unique_ptr<DeleteDisposalEntriesMsg> old =
      DecodeLike<DeleteDisposalEntriesMsg>(msg, bytes.substr(0, bytes.size() - 1));
  // Testing the pointer first keeps a refused decode from being dereferenced; it is then reported
  // as a plain failure.
  EXPECT_TRUE(old && !old->from_err);
  return back;
}

// DisposalHead and DisposalTail write these same values by hand, so the three must be changed
// together. from_err is true so that a reader falling back to false can be told apart.
void FillDisposal(DeleteDisposalEntriesMsg& m) {
  m.mirrored = true;
  m.uid = 1;
  m.gid = 2;
  m.tiering = 3;
  m.layer = 4;
  m.pattern = 1;
  m.targets = {101, 102};
  m.eid = "9-F-5";
  m.path_info = {5, "x"};
  m.binfo = {7, 8, S3BucketInfo::kUp, S3BucketInfo::kClean};
  m.peid = "1-ABC-5";
  m.project = 11;
  m.s3_size = 4096;
  m.reserved = {1, 2, 3, 4, 5, 6, 7};
  m.deleted = true;
  m.from_err = true;
}

// The part common to the short and extended forms. The fourth word decides between them:
// 0xFFFFFFFF announces the extension, while in the short form the word is the default bucket id.
std::string DisposalHead(uint32_t word4 = 0xFFFFFFFF) {
  return WireBuilder()
      .u8(1)
      .u32(1)
      .u32(2)
      .u32(word4)
      .u32(3)
      .u32(4)
      .u32(1)
      .u16list({101, 102})
      .str4("9-F-5")
      .u32(5)
      .str4("x")
      .bytes();
}

// The seven reserved values, 1 to 7, come in widths of one u8, three u32 and three u64. Three flag
// bytes follow, of which only the middle one, deleted, is set. from_err comes last and can be left
// out to imitate a payload that ends early.
std::string DisposalTail(bool withFromErr = true) {
  WireBuilder w;
  w.u8(1).u32(2).u32(3).u32(4).u64(5).u64(6).u64(7).u8(0).u8(1).u8(0);
  if (withFromErr) w.u8(1);
  return w.bytes();
}

TEST(DeleteDisposalEntriesMsgTest, ExtendedFormOfTheCollector) {
  DeleteDisposalEntriesMsg m;
  FillDisposal(m);
  // FillDisposal does not touch the header, so these are the values a new message starts with.
  // Feature bit 1 is what makes the extended form possible.
  EXPECT_EQ(m.feature_flags(), 1);
  EXPECT_EQ(m.compat_flags(), 1);
  // Between head and tail comes the extension: the count 2, the bucket info, the parent id without
  // padding, then project and size.
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .raw(DisposalHead())
                              .u16(2)
                              .u32(7)
                              .u32(8)
                              .u8(3)
                              .u8(0)
                              .str1("1-ABC-5")
                              .u64(11)
                              .u64(4096)
                              .raw(DisposalTail())
                              .bytes());
  std::unique_ptr<DeleteDisposalEntriesMsg> back = DisposalRoundTrip(m);
  ASSERT_TRUE(back);
  // In the extended form the default bucket id comes from the bucket info, because the fourth word
  // is taken by the marker.
  EXPECT_EQ(back->DefaultBucketId(), 7u);
  EXPECT_EQ(back->path_info, (PathInfo{5, "x"}));
  EXPECT_EQ(back->s3_size, 4096u);
  EXPECT_TRUE(back->deleted);
  EXPECT_FALSE(back->moved);
  EXPECT_TRUE(back->from_err);
}

TEST(DeleteDisposalEntriesMsgTest, ShortFormsCarryNoProjectOrSize) {
  // Without feature bit 1 the fourth word is the default bucket id; the decoder keeps its
  // starting ext_count and bucket state.
  DeleteDisposalEntriesMsg plain;
  FillDisposal(plain);
  plain.set_feature_flags(0);
  plain.entry_format = 9;
  // No extension lies between head and tail, so the project and size set above are not sent.
  EXPECT_EQ(PayloadOf(plain), DisposalHead(9) + DisposalTail());
  std::unique_ptr<DeleteDisposalEntriesMsg> back = DisposalRoundTrip(plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->project, 0u);
  EXPECT_EQ(back->DefaultBucketId(), 9u);
  EXPECT_EQ(back->binfo.default_bucket_id, 9u);
  // These two did not travel: 2 and kUp are what a new message already holds.
  EXPECT_EQ(back->ext_count, 2);
  EXPECT_EQ(back->binfo.state, S3BucketInfo::kUp);

  DeleteDisposalEntriesMsg otherWord;
  FillDisposal(otherWord);
  // The feature bit is still set here, but a fourth word other than 0xFFFFFFFF also means the
  // short form, so no size arrives.
  otherWord.entry_format = 7;
  back = DisposalRoundTrip(otherWord);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->s3_size, 0u);

  // The count says how many extension values follow: the project needs at least 1, the size at
  // least 2. A count of 5 adds nothing beyond those two and must still round-trip.
  for (uint16_t count : {0, 1, 5}) {
    DeleteDisposalEntriesMsg m;
    FillDisposal(m);
    m.ext_count = count;
    back = DisposalRoundTrip(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->project, count >= 1 ? 11u : 0u);
    EXPECT_EQ(back->s3_size, count >= 2 ? 4096u : 0u);
  }
}

TEST(DeleteDisposalEntriesMsgTest, PayloadEndingAfterMovedReadsFromErrFalse) {
  DeleteDisposalEntriesMsg m;
  FillDisposal(m);
  m.set_feature_flags(0);
  const std::string old = DisposalHead(0) + DisposalTail(false);
  DeleteDisposalEntriesMsg back;
  back.set_feature_flags(0);
  // Set to true beforehand, so the false below must have been written by the decoder and cannot be
  // a leftover default.
  back.from_err = true;
  ASSERT_TRUE(back.DecodePayload(old.data(), old.size()));
  EXPECT_FALSE(back.from_err);
  EXPECT_TRUE(back.deleted);
  // Cut inside the flags: refused.
  const std::string cut = old.substr(0, old.size() - 2);
  DeleteDisposalEntriesMsg bad;
  bad.set_feature_flags(0);
  // Only the last flag is optional. With two of the three flag bytes before it missing, the
  // payload is incomplete.
  EXPECT_FALSE(bad.DecodePayload(cut.data(), cut.size()));
}

TEST(DeleteDisposalEntriesMsgTest, ReplyIs44Bytes) {
  DeleteDisposalEntriesRespMsg r(8);
  // One result word; with the 40-byte message header that makes 44.
  EXPECT_EQ(PayloadOf(r).size(), 4u);
  EXPECT_EQ(r.compat_flags(), 1);
}

}  // namespace
