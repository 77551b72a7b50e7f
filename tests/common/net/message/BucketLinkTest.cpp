// The bucket-link record: its versioned binary form and its texts.
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/s3link/BucketLink.h"
#include "tests/common/net/message/WireBuilder.h"

using s3link::BucketLink;

namespace {

std::string Wire(const BucketLink& link) {
  return EncodeExact([&](Encoder& e) { e % link; });
}

bool DecodeWire(BucketLink& link, const std::string& wire) {
  Decoder dec(wire.data(), wire.size());
  dec % link;
  return dec.Good() && dec.position() == wire.size();
}

// Every field set to a value of its own.
void Fill(BucketLink& l) {
  l.id = 2;
  l.dir = "/d";
  l.state = 3;
  l.owned_by_agent = true;
  l.agent = 4;
  l.import_cfg = {5, 2, "ip", "ia", 3, true, 77, 78};
  l.export_cfg = {6, 7, "ep", "ea", 2, ".s", 1, 79, 80};
  l.subscribe_cfg.sub_text1 = "t1";
  l.subscribe_cfg.subscribed = 1;
  l.subscribe_cfg.sub_word = 9;
  l.subscribe_cfg.subscribe_byte1 = 10;
  l.subscribe_cfg.subscribe_byte2 = 11;
  l.import_progress = {12, 13, 14, "mk", 15, 99};
  l.export_progress = {16, 17, 98};
  l.subscribe_progress = {18, 19};
  l.history = {20, "s", "e", 21, 22, 23, 24, 25, 26, 27};
  l.clean_cfg = {-28, "tm"};
  l.subject_to_s3 = true;
}

TEST(BucketLinkTest, FullRecordFieldOrder) {
  BucketLink link;
  Fill(link);
  std::string expected = WireBuilder()
                             .u32(6).u32(2).str1("/d").u8(3).u8(1).u32(4)
                             .u32(5).u8(2).str1("ip").str1("ia").u8(3).u8(1)
                             .u32(6).u8(7).str1("ep").str1("ea").u8(2).str1(".s").u8(1)
                             .u8(1).u8(9).str1("t1").u8(10).u8(11)
                             .u64(12).u64(13).u64(14).str1("mk").u64(15)
                             .u64(16).u64(17)
                             .u64(18).u64(19)
                             .u8(20).str1("s").str1("e").u64(21).u64(22).u64(23).u64(24).u64(25).u64(26).u32(27)
                             .i64(-28).str1("tm")
                             .u8(1)
                             .bytes();
  EXPECT_EQ(Wire(link), expected);

  BucketLink back;
  ASSERT_TRUE(DecodeWire(back, expected));
  EXPECT_EQ(Wire(back), expected);
  // Not encoded: the thread and strip counts, the subscribe texts and the run errors.
  EXPECT_EQ(back.import_cfg.threads, 0u);
  EXPECT_EQ(back.export_cfg.strips, 16u);
  EXPECT_EQ(back.import_progress.import_error, 0u);
  EXPECT_EQ(back.export_progress.export_error, 0u);

  EXPECT_EQ(Wire(BucketLink()).size(), 215u);
}

TEST(BucketLinkTest, VersionsCarryTheirOptionalParts) {
  struct Case {
    uint32_t ver;
    size_t size;  // of a new record
  };
  // v1: no import_all, etag_scope, filter_time, history, clean, subject_to_s3.
  const Case cases[] = {{1, 126}, {2, 191}, {3, 199}, {4, 212}, {5, 212}, {6, 215}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    BucketLink out;
    out.ver = c.ver;
    EXPECT_EQ(Wire(out).size(), c.size);

    // The fields an older version lacks keep what the target held before the read.
    Fill(out);
    out.ver = c.ver;
    out.import_cfg.import_all = false;
    out.subject_to_s3 = false;
    BucketLink in;
    in.import_cfg.import_all = true;
    in.export_cfg.etag_scope = 7;
    in.import_progress.filter_time = 555;
    in.history.listed = 444;
    in.history.end_time = "kept";
    in.clean_cfg.timer = "kept";
    in.subject_to_s3 = true;
    ASSERT_TRUE(DecodeWire(in, Wire(out)));
    EXPECT_EQ(in.ver, c.ver);
    EXPECT_EQ(in.dir, "/d");
    EXPECT_EQ(in.subscribe_progress.subscribe_count2, 19u);
    EXPECT_EQ(in.import_cfg.import_all, c.ver < 6);
    EXPECT_EQ(in.export_cfg.etag_scope, c.ver >= 6 ? 1 : 7);
    EXPECT_EQ(in.import_progress.filter_time, c.ver >= 3 ? 15u : 555u);
    EXPECT_EQ(in.history.listed, c.ver >= 2 ? 21u : 444u);
    EXPECT_EQ(in.history.end_time, c.ver >= 2 ? "e" : "kept");
    EXPECT_EQ(in.clean_cfg.timer, c.ver >= 4 ? "tm" : "kept");
    EXPECT_EQ(in.subject_to_s3, c.ver < 6);
  }
}

TEST(BucketLinkTest, WideFieldsTravelAsTheirLowByte) {
  BucketLink out;
  out.subscribe_cfg.subscribed = 0x101;
  out.subscribe_cfg.sub_word = 0x2FF;
  std::string wire = Wire(out);
  // ver, id, dir, state, owned_by_agent, agent, import part, export part: 58 bytes.
  EXPECT_EQ(static_cast<uint8_t>(wire[58]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(wire[59]), 0xFF);
  BucketLink in;
  ASSERT_TRUE(DecodeWire(in, wire));
  EXPECT_EQ(in.subscribe_cfg.subscribed, 1u);
  EXPECT_EQ(in.subscribe_cfg.sub_word, 0xFFu);
}

TEST(BucketLinkTest, DamagedRecordsFail) {
  BucketLink out;
  out.dir = "/abc";
  std::string wire = Wire(out);
  std::string no_nul = wire;
  no_nul[8 + 4 + 4] = 'x';  // the NUL after "/abc"
  BucketLink in;
  in.dir = "old";
  Decoder dec(no_nul.data(), no_nul.size());
  dec % in;
  EXPECT_FALSE(dec.Good());
  EXPECT_TRUE(in.dir.empty());

  for (size_t cut : {size_t{0}, size_t{3}, size_t{100}, wire.size() - 1}) {
    SCOPED_TRACE(cut);
    BucketLink part;
    Decoder d(wire.data(), cut);
    d % part;
    EXPECT_FALSE(d.Good());
  }
  // A string length beyond the bytes fails without reading past them.
  std::string forged = WireBuilder().u32(6).u32(1).u32(0xFFFFFFF0).raw("ab").bytes();
  BucketLink f;
  Decoder d(forged.data(), forged.size());
  d % f;
  EXPECT_FALSE(d.Good());
}

TEST(BucketLinkTest, Texts) {
  EXPECT_EQ(BucketLink().ToStr(),
            "(ver=6 id=0 dir= state=Invalid agent=0 icfg=(bid=0 threads=0 strips=16 scope=All preload=Meta) "
            "ecfg=(bid=0 scope=DirtyOnly name=Same etag_scope=DontCheckETag threads=0 strips=16) "
            "iprog=(0_0/0 marker=) eprog=0/0 clean=(cold_time=0 timer=) subject_to_s3=false)");

  struct Case {
    void (*set)(BucketLink&);
    const char* text;
  };
  const Case cases[] = {
      {[](BucketLink& l) { l.state = 4; }, "state=Imported "},
      {[](BucketLink& l) { l.state = 10; }, "state=ExportFailed "},
      {[](BucketLink& l) { l.state = 12; }, "state=Unexpected "},
      {[](BucketLink& l) { l.state = 255; }, "state=Unexpected "},
      {[](BucketLink& l) { l.import_cfg.scope = 2, l.import_cfg.pattern = "abc"; }, "scope=Pattern=abc "},
      {[](BucketLink& l) { l.import_cfg.scope = 3, l.import_cfg.prefix = "p/"; }, "scope=Prefix=p/ "},
      {[](BucketLink& l) { l.import_cfg.scope = 9; }, "threads=0 strips=16 scope=Invalid "},
      {[](BucketLink& l) { l.import_cfg.preload = 2; }, "preload=Meta+Data)"},
      {[](BucketLink& l) { l.import_cfg.preload = 0; }, "preload=Invalid)"},
      {[](BucketLink& l) { l.export_cfg.scope = 6, l.export_cfg.pattern = "*.o"; }, "scope=DirtyWithPattern=*.o "},
      {[](BucketLink& l) { l.export_cfg.scope = 7, l.export_cfg.prefix = "x"; }, "scope=DirtyWithPrefix=x "},
      {[](BucketLink& l) { l.export_cfg.scope = 0; }, "ecfg=(bid=0 scope=Invalid "},
      {[](BucketLink& l) { l.export_cfg.name = 2, l.export_cfg.suffix = ".bak"; }, "name=Suffix=.bak "},
      {[](BucketLink& l) { l.export_cfg.etag_scope = 1; }, "etag_scope=CheckETag "},
      {[](BucketLink& l) { l.export_cfg.etag_scope = 2; }, "etag_scope=Invalid "},
      {[](BucketLink& l) { l.import_progress = {3, 2, 1, "m", 0, 0}; }, "iprog=(2_1/3 marker=m)"},
      {[](BucketLink& l) { l.export_progress = {9, 4, 0}; }, "eprog=4/9 "},
      {[](BucketLink& l) { l.subject_to_s3 = true; }, "subject_to_s3=true)"},
  };
  for (const Case& c : cases) {
    BucketLink link;
    c.set(link);
    EXPECT_NE(link.ToStr().find(c.text), std::string::npos) << c.text << " in " << link.ToStr();
  }
}

}  // namespace
