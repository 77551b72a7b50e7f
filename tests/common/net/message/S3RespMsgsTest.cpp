#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/S3RespMsgs.h"
#include "common/toolkit/Log.h"
#include "tests/common/net/message/LogCapture.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

std::string EncodeRecord(const auto& rec) {
  return EncodeExact([&](Encoder& e) { e % rec; });
}

TEST(S3CfgTest, EmptyBucketCfgIs78BytesAndDecodesUp) {
  S3BucketCfg cfg;
  cfg.protocol = 0;
  cfg.uri = 0;
  cfg.type = 0;
  cfg.state = 4;
  std::string wire = EncodeRecord(cfg);
  EXPECT_EQ(wire.size(), 78u);
  EXPECT_EQ(wire, WireBuilder()
                      .u32(0).u32(0).str1("").str1("").u8(0).u8(0)
                      .str1("").str1("").str1("").str1("").u8(0).u8(0)
                      .u64(0).u32(0).u64(0).u32(0).u32(0).u32(0).u32(0)
                      .bytes());
  S3BucketCfg in;
  in.state = 1;
  Decoder dec(wire.data(), wire.size());
  dec % in;
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(in.state, 3);
  EXPECT_EQ(in.protocol, 0);
}

TEST(S3CfgTest, BucketCfgEqualityIgnoresTypeOpaqueAndState) {
  S3BucketCfg a;
  a.host = "h1,h2";
  a.secret.Assign("x");
  S3BucketCfg b = a;
  b.type = 7;
  b.opaque_u32_a = 9;
  b.state = 4;
  b.opaque_u32_b = 3;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(std::hash<S3BucketCfg>()(a), std::hash<S3BucketCfg>()(b));
  S3BucketCfg newer = b;
  ++newer.ver;
  EXPECT_FALSE(a == newer);
  b.secret.Assign("y");
  EXPECT_FALSE(a == b);
  // The hash covers the credentials and the id only.
  std::hash<std::string> h;
  a.access.Assign("ak");
  a.bucket_id = 5;
  EXPECT_EQ(std::hash<S3BucketCfg>()(a), h("ak") ^ h("x") ^ size_t{5});
}

TEST(S3CfgTest, NoTextFormShowsCredentials) {
  LogCapture log;
  S3BucketCfg cfg;
  cfg.host = "s3.example";
  cfg.bucket_id = 4;
  cfg.bucket_name = "bk";
  cfg.access.Assign("S3CRET-ACCESS");
  cfg.secret.Assign("S3CRET");
  cfg.token.Assign("S3CRET-TOKEN");
  std::string text = cfg.ToStr();
  std::ostringstream printed;
  PrintTo(cfg, &printed);
  ORVU_LOG(LogTopic::kS3, kLogErr, "bucket={}", cfg.ToStr());
  S3BucketInfoRespMsg reply;
  reply.bucket_cfgs.Sel().push_back(cfg);
  for (const std::string& t : {text, printed.str(), log.Read(), reply.ToStr(), ::testing::PrintToString(cfg)}) {
    EXPECT_EQ(t.find("S3CRET"), std::string::npos) << t;
  }
  EXPECT_NE(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("bucket=4.bk"), std::string::npos);
  // The wire form carries them, as the peers expect.
  EXPECT_NE(EncodeRecord(cfg).find("S3CRET"), std::string::npos);
}

TEST(S3CfgTest, SecretStringWipesOnRelease) {
  SecretString s("S3CRET-LONG-ENOUGH-TO-ALLOCATE-ON-THE-HEAP");
  SecretString moved(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.value(), "S3CRET-LONG-ENOUGH-TO-ALLOCATE-ON-THE-HEAP");
  SecretString other("short");
  other = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(other.value().substr(0, 6), "S3CRET");
}

TEST(S3CfgTest, TieringCfgFormsAndRuntimeWord) {
  S3TieringCfg cfg;
  cfg.buckets.state = 0;
  EXPECT_EQ(EncodeRecord(cfg).size(), 66u);
  std::string shortForm = EncodeExact([&](Encoder& e) { S3TieringCfg::EncodeFmt(kTieringCfgShort, &std::as_const(cfg), e); });
  EXPECT_EQ(shortForm.size(), 58u);

  cfg.runtime_word = 7;
  cfg.tid = 3;
  cfg.eid = "1-2";
  cfg.path = "/d";
  cfg.cold = 600;
  cfg.policy = "1G:60";
  cfg.nr_threads_s3_put = 2;
  cfg.nr_threads_s3_scan = 5;
  cfg.buckets.default_bucket_id = 11;
  std::list<S3TieringCfg> out{cfg};
  std::string wire = EncodeExact([&](Encoder& e) { e % encdec::Collection<true>(std::as_const(out)); });
  std::list<S3TieringCfg> in;
  Decoder dec(wire.data(), wire.size());
  dec % encdec::Collection<true>(in);
  ASSERT_TRUE(dec.Good());
  ASSERT_EQ(in.size(), 1u);
  const S3TieringCfg& got = in.front();
  EXPECT_EQ(got.runtime_word, 0u);
  EXPECT_EQ(got.tid, 3u);
  EXPECT_EQ(got.eid, "1-2");
  EXPECT_EQ(got.path, "/d");
  EXPECT_EQ(got.cold, 600);
  EXPECT_EQ(got.policy, "1G:60");
  EXPECT_EQ(got.nr_threads_s3_scan, 5u);
  EXPECT_EQ(got.buckets.default_bucket_id, 11u);
  EXPECT_NE(got.ToStr().find("tid=3 default=11 backup=0"), std::string::npos);
}

TEST(S3RespMsgsTest, GetS3InfoFullAndCompactForms) {
  GetS3InfoRespMsg out;
  out.bucket_ids = {1, 2};
  out.bucket_cfgs.resize(3);
  out.tiering_ids = {9};
  out.tiering_cfgs.resize(1);
  out.link_cfgs.resize(2);
  out.link_cfgs[0].link_id = 5;
  out.link_cfgs[0].buckets.default_bucket_id = 1;
  out.link_cfgs[1].link_id = 6;
  out.link_cfgs[1].buckets.default_bucket_id = 2;

  GetS3InfoRespMsg full;
  ASSERT_TRUE(DecodeInto(full, PayloadOf(out), 0));
  EXPECT_EQ(full.bucket_ids.size(), 2u);
  EXPECT_EQ(full.bucket_cfgs.size(), 3u);  // not parallel: the receiver must not pair them
  ASSERT_EQ(full.link_cfgs.size(), 2u);
  EXPECT_EQ(full.link_cfgs[1].link_id, 6u);

  out.set_feature_flags(GetS3InfoRespMsg::kFlagCompact);
  std::string compact = PayloadOf(out);
  // tiering ids, one short tiering record, then four u32 of link pairs.
  std::string tail = WireBuilder().u32(24).u32(4).u32(5).u32(1).u32(6).u32(2).bytes();
  EXPECT_EQ(compact.size(), 12u + 8u + 58u + tail.size());
  EXPECT_EQ(compact.substr(compact.size() - tail.size()), tail);
  GetS3InfoRespMsg in;
  in.bucket_ids = {77};
  ASSERT_TRUE(DecodeInto(in, compact, GetS3InfoRespMsg::kFlagCompact));
  EXPECT_TRUE(in.bucket_ids.size() == 1 && in.bucket_cfgs.empty() && in.link_cfgs.empty());
  EXPECT_EQ(in.tiering_cfgs.size(), 1u);

  // A list whose records do not add up to its total length fails.
  std::string bad = PayloadOf(full);
  GetS3InfoRespMsg broken;
  std::string tampered = bad;
  tampered[0] = static_cast<char>(tampered[0] + 1);
  EXPECT_FALSE(DecodeInto(broken, tampered, 0));
  GetS3InfoRespMsg cut;
  EXPECT_FALSE(DecodeInto(cut, bad.substr(0, bad.size() - 1), 0));
}

TEST(S3RespMsgsTest, BucketInfoSetsAndTieringInfoEntries) {
  std::string wire = WireBuilder()
                         .u32(0)
                         .u32(2)
                         .u32(1).u32(8 + 2).u32(1).raw(std::string("a\0", 2))
                         .u32(1).u32(8 + 2).u32(1).raw(std::string("b\0", 2))
                         .bytes();
  S3BucketInfoRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, 2));
  ASSERT_EQ(in.bucket_sets.get().size(), 1u);
  EXPECT_EQ(in.bucket_sets.get().at(1), std::list<std::string>{"b"});

  S3TieringInfoRespMsg ti;
  ti.set_feature_flags(4);
  EXPECT_EQ(PayloadOf(ti), WireBuilder().u32(0).u32(8).u32(0).u32(0).bytes());
  S3TieringInfoRespMsg forged;
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(0).u32(8).u32(0).u32(1000).zeros(20).bytes(), 4));
  S3TieringInfoRespMsg one;
  ASSERT_TRUE(DecodeInto(one, WireBuilder().u32(0).u32(3).u32(8).u32(0).u32(1).u32(4).u64(5).u64(6).bytes(), 6));
  EXPECT_EQ(one.aux_word, 3u);
  EXPECT_EQ(one.entries.get().front(), (S3TieringEntry{4, 5, 6}));
}

TEST(S3RespMsgsTest, RecoverStatOnlyWithOk) {
  ListS3TieringRecoverStatRespMsg msg;
  msg.result = OrvuErr::NotSupported;
  EXPECT_EQ(PayloadOf(msg), WireBuilder().u32(29).bytes());
  S3TieringResyncInfo info{1, 2, 3, true, TieringResyncStatus::kRunning, 4, 5, 6, 7};
  msg.result = OrvuErr::OK;
  msg.info.PointTo(&info);
  ListS3TieringRecoverStatRespMsg in;
  ASSERT_TRUE(DecodeInto(in, PayloadOf(msg), 0));
  EXPECT_EQ(in.info.get(), info);
  EXPECT_STREQ(TieringResyncStatusToStr(TieringResyncStatus::kRunning), "Running");
  EXPECT_STREQ(TieringResyncStatusToStr(static_cast<TieringResyncStatus>(9)), "Unknown");
}

}  // namespace
