/*
 * Compares the payloads of the open, close, truncate, migrate and lookup-intent messages with byte
 * strings built by hand. The small wire helpers each mirror a sample value, so a message is filled
 * from one and its expected bytes from the other. ExpectRoundTrip then encodes, decodes with the
 * sender's flags and encodes again. Feature flags and the forwarded flag decide which fields are
 * present, so many tests also set fields that must stay off the wire.
 */
#include <gtest/gtest.h>

#include "common/net/message/OpenCloseMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

EntryInfo Parent() { return EntryInfo(3, "root", "1-A", "dir", DirEntryType::kDirectory, 0); }
// The owner id 3 comes first in the EntryInfo constructor but last on the wire, after type, flags
// and the three strings. Parent() and this helper must be changed together.
WireBuilder& ParentWire(WireBuilder& w) { return w.entry(1, 0, "root", "1-A", "dir", 3); }
EntryInfo File() { return EntryInfo(3, "1-A", "2-B", "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined); }
WireBuilder& FileWire(WireBuilder& w) { return w.entry(2, 1, "1-A", "2-B", "f", 3); }
// The sender trailer of a forwarded message: the node type byte, 1 for kMds, and then the node id,
// matching SetOrigin(NodeType::kMds, 12).
WireBuilder& Trailer(WireBuilder& w) { return w.u8(1).u32(12); }

// Eight different values, so that two swapped fields show up in the bytes.
DynamicFileAttribs Attrs() { return DynamicFileAttribs{1, 2, 3, 4, 5, 6, 7, 8}; }
// Bit 0 of the format adds the values 5 and 7, bit 1 adds the hot size 8. Format 0 thus has five
// 8-byte fields (40 bytes), format 1 seven (56) and format 3 all eight (64).
WireBuilder& AttrsWire(WireBuilder& w, int fmt) {
  w.u64(1).i64(2).u64(3).i64(4);
  if (fmt & 1) w.i64(5);
  w.i64(6);
  if (fmt & 1) w.i64(7);
  if (fmt & 2) w.i64(8);
  return w;
}
// The leading word counts the whole list including its own 8-byte head, followed by the number of
// records. One record in format 1 gives 8 + 56 = 64.
WireBuilder& AttrsList(WireBuilder& w, int fmt) {
  return AttrsWire(w.u32(8 + DynamicFileAttribs::WireLen(fmt)).u32(1), fmt);
}

// The second encoding catches fields that decode into the wrong place or get lost. The payload
// does not tell which optional fields it has, so out's flags are handed to the decoder. A failed
// ASSERT leaves only this helper; the calling test runs on with in as it is.
template <class M>
void ExpectRoundTrip(const M& out, const std::string& expected, M& in) {
  std::string wire = PayloadOf(out);
  EXPECT_EQ(wire, expected);
  ASSERT_TRUE(DecodeInto(in, wire, out.feature_flags(), 0, out.msg_flags()));
  EXPECT_EQ(PayloadOf(in), expected);
}

TEST(LookupIntentMsgTest, IntentWithoutFieldGroupsCarriesOnlyTheHead) {
  LookupIntentMsg msg;
  msg.intent = 0x10;
  msg.pei = Parent();
  msg.name = "abc";
  msg.flag = 7;
  msg.uid = 9;
  WireBuilder w;
  // flag and uid are set above but do not appear here, because this intent has no field group that
  // carries them.
  ParentWire(w.u32(0x10)).str4("abc");
  LookupIntentMsg in;
  ExpectRoundTrip(msg, w.bytes(), in);

  msg.set_feature_flags(LookupIntentMsg::kFlagFileEvent);
  msg.fe.path = "/dir/abc";
  msg.fe.type_word = 4;
  WireBuilder wfe;
  // The event adds its type word, its path and a zero byte for the missing second path.
  ParentWire(wfe.u32(0x10)).str4("abc").u32(4).str1("/dir/abc").u8(0);
  LookupIntentMsg in2;
  ExpectRoundTrip(msg, wfe.bytes(), in2);
  EXPECT_EQ(in2.fe.path, "/dir/abc");
  // Without its feature flag, shared reads as 1.
  EXPECT_EQ(in2.shared, 1u);
}

TEST(LookupIntentMsgTest, ForwardedCreateAndOpen) {
  LookupIntentMsg msg;
  msg.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentOpen;
  msg.set_feature_flags(LookupIntentMsg::kFlagTimestampsNs | LookupIntentMsg::kFlagExtraValue |
                        LookupIntentMsg::kFlagChunkAttribs | LookupIntentMsg::kFlagShared);
  msg.set_msg_flags(kMsgFlagForwarded);
  msg.SetOrigin(NodeType::kMds, 12);
  msg.pei = Parent();
  msg.name = "n";
  msg.flag = 0x41;
  msg.shared = 3;
  msg.extra_value = 0x55;
  msg.client = 17;
  msg.sfid = 18;
  msg.chunk_attribs = {Attrs()};
  msg.uid = 1000;
  msg.gid = 100;
  msg.mode = 0644;
  msg.umask = 022;
  msg.preferred_targets = {101, 102};
  msg.new_eid = "3-C";
  msg.pattern = std::make_unique<Raid0Pattern>(65536, 1, 2);
  msg.pattern->MutableStripeOsds() = {101, 102};
  msg.parent_timestamps.mtime.sec = 5;
  msg.file_timestamps.btime.nsec = 6;

  // The pattern is encoded on its own and inserted as raw bytes, so this test fixes its position
  // and not its layout.
  std::string pattern = EncodeExact([&](Encoder& e) { e % *msg.pattern; });
  WireBuilder w;
  ParentWire(w.u32(0xA)).str4("n");
  w.u32(0x41).u32(3).u64(0x55).u32(17).u32(18);
  AttrsList(w, 1);
  // The extra value is written a second time here, between gid and mode; the first copy follows
  // shared.
  w.u32(1000).u32(100).u64(0x55).u32(0644).u32(022).u16list({101, 102});
  w.str1("3-C").raw(pattern);
  // Timestamps travel as pairs of seconds and nanoseconds in the order btime, ctime, mtime, atime.
  // The parent's mtime seconds are therefore the fifth number, and the file's btime nanoseconds
  // are the second number on the next line.
  w.i64(0).i64(0).i64(0).i64(0).i64(5).i64(0).i64(0).i64(0);
  w.i64(0).i64(6).zeros(48);
  Trailer(w);
  LookupIntentMsg in;
  ExpectRoundTrip(msg, w.bytes(), in);
  EXPECT_EQ(in.origin_node_id(), 12u);
  DynamicFileAttribs noHotSize = Attrs();
  noHotSize.hot_size = 0;  // format 1 does not carry it
  EXPECT_EQ(in.chunk_attribs.front(), noHotSize);
  ASSERT_NE(in.pattern, nullptr);
  EXPECT_TRUE(in.pattern->IsStripeEntryEquals(*msg.pattern));

  // Not forwarded: no session-file id, eid, pattern or timestamps, and no trailer.
  msg.set_msg_flags(0);
  msg.set_feature_flags(0);
  WireBuilder plain;
  ParentWire(plain.u32(0xA)).str4("n");
  // With the feature flags cleared, shared, both copies of the extra value and the attribute list
  // are gone as well.
  plain.u32(0x41).u32(17).u32(1000).u32(100).u32(0644).u32(022).u16list({101, 102});
  EXPECT_EQ(PayloadOf(msg), plain.bytes());
}

TEST(OpenFileMsgTest, FlagVariants) {
  OpenFileMsg msg;
  msg.client_id = 44;
  msg.flags = 2;
  msg.ei = File();
  msg.share_mode = 7;
  WireBuilder w;
  FileWire(w.u32(44).u32(2));
  OpenFileMsg in;
  ExpectRoundTrip(msg, w.bytes(), in);
  EXPECT_EQ(in.share_mode, 1u);  // absent: 1

  msg.set_feature_flags(OpenFileMsg::kFlagProjectQuota | OpenFileMsg::kFlagShareMode | OpenFileMsg::kFlagTimestampsNs |
                        OpenFileMsg::kFlagChunkAttribs);
  msg.set_msg_flags(kMsgFlagForwarded);
  msg.SetOrigin(NodeType::kClient, 12);
  msg.project_value = 99;
  msg.sfid = 5;
  msg.file_handle = "fh";
  msg.chunk_attribs = {Attrs()};
  WireBuilder fw;
  // The project value sits between the client id and the flags, and the timestamps come before the
  // entry.
  fw.u32(44).u64(99).u32(2).u32(7).u32(5).str4("fh").times(0, true);
  FileWire(fw);
  AttrsList(fw, 1);
  // The same trailer as above, but with node type 3 for kClient.
  fw.u8(3).u32(12);
  // These are the values of times(0, true): each pair starts 10 higher, with the nanoseconds one
  // above the seconds.
  msg.file_timestamps = {{0, 1}, {10, 11}, {20, 21}, {30, 31}};
  OpenFileMsg in2;
  ExpectRoundTrip(msg, fw.bytes(), in2);
  EXPECT_NE(in2.ToStr().find("projquota=true second=true"), std::string::npos);
}

TEST(CloseFileMsgTest, S3BlockFormsAndChunkAttribFormat) {
  struct Case {
    uint16_t flags;
    std::string s3;
  };
  WireBuilder full, ids, shortForm;
  // This form drops the two state bytes 3 and 1 after the bucket ids but keeps everything behind
  // them.
  full.u32(5).u32(6).u8(3).u8(1).u32(1).u32(2).u32(3).str4("key");
  ids.u32(5).u32(6).u32(1).u32(2).u32(3).str4("key");
  // The short form ends after ons3.
  shortForm.u32(5).u32(6).u8(3).u8(1).u32(1);
  // kFlagS3Short is also set in the first two S3 cases, which shows that each of the longer forms
  // takes precedence over it.
  const Case cases[] = {
      {0, ""},
      {CloseFileMsg::kFlagS3Full | CloseFileMsg::kFlagS3Short, full.bytes()},
      {CloseFileMsg::kFlagS3BucketIds | CloseFileMsg::kFlagS3Short, ids.bytes()},
      {CloseFileMsg::kFlagS3Short, shortForm.bytes()},
  };
  for (const Case& c : cases) {
    CloseFileMsg msg;
    msg.set_feature_flags(c.flags);
    msg.client_id = 8;
    msg.s3.buckets = S3BucketInfo{5, 6, 3, 1};
    msg.s3.ons3 = 1;
    msg.s3.link = 2;
    msg.s3.strip = 3;
    msg.s3.key = "key";
    msg.fh = "h";
    msg.ei = File();
    msg.maxidx = 4;
    WireBuilder w;
    w.u32(8).raw(c.s3).str4("h");
    FileWire(w).u32(4);
    CloseFileMsg in;
    ExpectRoundTrip(msg, w.bytes(), in);
  }

  CloseFileMsg msg;
  msg.set_feature_flags(CloseFileMsg::kFlagChunkAttribs | CloseFileMsg::kFlagTimestampsNs |
                        CloseFileMsg::kFlagChunkHotSize | CloseFileMsg::kFlagFileEvent);
  msg.chunk_attribs = {Attrs()};
  msg.ei = File();
  msg.fe.path = "/p";
  WireBuilder w;
  w.u32(0).str4("");
  FileWire(w).u32(0);
  // kFlagTimestampsNs adds no timestamps to this message. Together with kFlagChunkHotSize it goes
  // with records in format 3, which include the hot size.
  AttrsList(w, 3);
  w.u32(0).str1("/p").u8(0);
  CloseFileMsg in;
  ExpectRoundTrip(msg, w.bytes(), in);
  EXPECT_EQ(in.chunk_attribs.front().hot_size, 8);

  // Records in another format than the header announces do not add up.
  CloseFileMsg wrong;
  EXPECT_FALSE(DecodeInto(wrong, w.bytes(), CloseFileMsg::kFlagChunkAttribs | CloseFileMsg::kFlagFileEvent));
}

TEST(TruncFileMsgTest, ChunkAttribsOnlyWhenForwarded) {
  TruncFileMsg msg;
  msg.size = 4096;
  msg.ei = File();
  msg.chunk_attribs = {Attrs()};
  msg.set_feature_flags(TruncFileMsg::kFlagTimestampsNs | TruncFileMsg::kFlagExtraValue);
  msg.extra_value = 1;
  WireBuilder w;
  // chunk_attribs is filled but stays off the wire, since the message is not yet forwarded.
  FileWire(w.u64(4096).u64(1));
  TruncFileMsg in;
  ExpectRoundTrip(msg, w.bytes(), in);
  EXPECT_TRUE(in.chunk_attribs.empty());

  msg.set_msg_flags(kMsgFlagForwarded);
  msg.set_feature_flags(TruncFileMsg::kFlagTimestampsNs | TruncFileMsg::kFlagChunkHotSize |
                        TruncFileMsg::kFlagFileEvent);
  msg.SetOrigin(NodeType::kMds, 12);
  WireBuilder fw;
  FileWire(fw.u64(4096));
  // After the attributes come four empty timestamps of 16 bytes each, then an event with type 0
  // and an empty path. The extra value is gone because its flag was dropped.
  AttrsList(fw, 3).zeros(64).u32(0).str1("").u8(0);
  fw.u8(1).u32(12);
  TruncFileMsg in2;
  ExpectRoundTrip(msg, fw.bytes(), in2);
  EXPECT_EQ(in2.chunk_attribs.size(), 1u);
}

TEST(MigrateFileMsgTest, ListsAndNoFeatureBits) {
  MigrateFileMsg msg;
  msg.first_targets = {1, 2};
  msg.second_targets = {3};
  msg.third_list = {7};
  msg.ei = File();
  WireBuilder w;
  // The third list has 4-byte elements: its length word is 8 + 4 = 12, then the count 1 and the
  // value 7.
  w.u16list({1, 2}).u16list({3}).u32(12).u32(1).u32(7);
  FileWire(w);
  MigrateFileMsg in;
  ExpectRoundTrip(msg, w.bytes(), in);
  EXPECT_EQ(msg.GetFeatureMask(), 0);

  // A forged count is refused before anything is allocated.
  MigrateFileMsg forged;
  // The length of 10 bytes has room for a single 2-byte element, while the count claims
  // 0x7FFFFFFF.
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(8 + 2).u32(0x7FFFFFFF).u16(1).bytes(), 0));
}

}  // namespace

namespace {

// The open reply: the S3 block by reply bits 0x20 and 0x10 (0x20 first), the project id by 0x1;
// bits 0x2, 0x4 and 0x8 change no bytes.
TEST(OpenFileRespMsgTest, ReplyBitsSelectTheOptionalFields) {
  // Fills every optional field whatever the bits say, so differences between two results come from
  // the bits alone.
  auto wire_of = [](uint16_t bits) {
    OpenFileRespMsg msg;
    msg.set_feature_flags(bits);
    msg.result = OrvuErr::OK;
    msg.s3.ons3 = 1;
    msg.s3.key = "k";
    msg.s3.etag = "e";
    msg.s3.s3size = 9;
    msg.fh = "1A2B#5-ABC-1";
    msg.path_info = PathInfo{1000, "1-A"};
    msg.pattern = std::make_unique<Raid0Pattern>(65536, 1, 2);
    msg.pattern->MutableStripeOsds() = {101, 102};
    msg.project_id = 5;
    msg.file_version = 7;
    return PayloadOf(msg);
  };
  const std::string plain = wire_of(0);
  EXPECT_EQ(wire_of(0x2 | 0x4 | 0x8), plain);
  // Without S3 block and project id: result, fh, PathInfo, pattern, version.
  EXPECT_EQ(plain.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(plain.substr(plain.size() - 8), WireBuilder().u64(7).bytes());
  EXPECT_EQ(wire_of(0x1).size(), plain.size() + 8);
  // The block sizes are taken as differences from the plain reply. The 0x20 form is 8 bytes
  // longer, and it is the only one that brings s3size back below.
  const size_t fmt2 = wire_of(0x10).size() - plain.size();
  const size_t fmt4 = wire_of(0x20).size() - plain.size();
  EXPECT_EQ(fmt4, fmt2 + 8);
  EXPECT_EQ(wire_of(0x30), wire_of(0x20));

  // 0x14 joins the smaller S3 form with a bit that changes no bytes, and 0x3F sets all six bits.
  for (uint16_t bits : {0x0, 0x1, 0x10, 0x20, 0x14, 0x3F}) {
    SCOPED_TRACE(bits);
    OpenFileRespMsg in;
    const std::string wire = wire_of(bits);
    ASSERT_TRUE(DecodeInto(in, wire, bits, 0, 0));
    EXPECT_EQ(in.fh, "1A2B#5-ABC-1");
    EXPECT_EQ(in.path_info, (PathInfo{1000, "1-A"}));
    ASSERT_NE(in.pattern, nullptr);
    EXPECT_EQ(in.pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{101, 102}));
    EXPECT_EQ(in.file_version, 7u);
    EXPECT_EQ(in.project_id, (bits & 0x1) ? 5u : 0u);
    EXPECT_EQ(in.s3.key, (bits & 0x30) ? "k" : "");
    // s3size stays at -1 unless the 0x20 form carried it.
    EXPECT_EQ(in.s3.s3size, (bits & 0x20) ? 9 : -1);
    // A cut reply does not decode.
    OpenFileRespMsg cut;
    // The last 8 bytes are the file version, so cutting one byte leaves that field incomplete in
    // each variant.
    EXPECT_FALSE(DecodeInto(cut, wire.substr(0, wire.size() - 1), bits, 0, 0));
  }
}

TEST(CloseFileRespMsgTest, RenamedBlockOnlyWithBitOne) {
  CloseFileRespMsg plain(OrvuErr::InUse);
  // Without the bit the reply is just the 4-byte result.
  EXPECT_EQ(PayloadOf(plain), WireBuilder().u32(static_cast<uint32_t>(OrvuErr::InUse)).bytes());
  CloseFileRespMsg renamed(OrvuErr::OK);
  renamed.set_feature_flags(CloseFileRespMsg::kFlagRenamed);
  renamed.renamed = true;
  renamed.new_owner_id = 4;
  renamed.new_fh = "3F#2-B";
  renamed.new_extra = "x";
  renamed.new_peid = "9-C";
  const std::string expected = WireBuilder().u32(0).u8(1).u32(4).str4("3F#2-B").str4("x").str4("9-C").bytes();
  CloseFileRespMsg in;
  ExpectRoundTrip(renamed, expected, in);
  EXPECT_EQ(in.new_fh, "3F#2-B");
  EXPECT_EQ(in.new_peid, "9-C");
  EXPECT_EQ(in.new_owner_id, 4u);
}

}  // namespace
