#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/ResyncProjectQuotaDataMsg.h"
#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/net/message/ResyncSessionStoreMsg.h"

namespace {

template <class M>
std::vector<char> Payload(const M& m) {
  Encoder measure;
  m.EncodePayload(measure);
  std::vector<char> out(measure.position());
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  m.EncodePayload(enc);
  return out;
}

TEST(ResyncRawInodesMsg, LayoutByFeatureFlagsAndTruncations) {
  ResyncRawInodesMsg m;
  m.base_path = "inodes/3A";
  m.has_xattrs = true;
  m.whole_dir = false;
  m.is_casefold = true;
  m.set_feature_flags(4 | 8);
  std::vector<char> p = Payload(m);
  std::vector<char> want = {9, 0, 0, 0, 'i', 'n', 'o', 'd', 'e', 's', '/', '3', 'A', 0, 1, 0, 1};
  EXPECT_EQ(p, want);
  EXPECT_EQ(m.ToStr(), "(base_path=inodes/3A has_xattrs=true whole_dir=false is_casefold=true)");

  ResyncRawInodesMsg got;
  got.set_feature_flags(4 | 8);
  ASSERT_TRUE(got.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(got.base_path, "inodes/3A");
  EXPECT_TRUE(got.has_xattrs);
  EXPECT_TRUE(got.is_casefold);

  // Without bit 8 the casefold byte is neither written nor read.
  m.set_feature_flags(1);
  EXPECT_EQ(Payload(m).size(), p.size() - 1);
  // Every cut of the payload is refused, as is a path without its NUL.
  for (size_t len = 0; len < p.size(); ++len) {
    ResyncRawInodesMsg cut;
    cut.set_feature_flags(4 | 8);
    EXPECT_FALSE(cut.DecodePayload(p.data(), len)) << len;
  }
  std::vector<char> noNul = p;
  noNul[13] = 'x';
  ResyncRawInodesMsg bad;
  bad.set_feature_flags(8);
  EXPECT_FALSE(bad.DecodePayload(noNul.data(), noNul.size()));
  // A huge length claims more than the buffer holds.
  std::vector<char> huge = {-1, -1, -1, -1, 'a', 0, 1, 1, 1};
  EXPECT_FALSE(bad.DecodePayload(huge.data(), huge.size()));

  // The receiver gets the path in normal form.
  m.base_path = "dentries//x/";
  m.set_feature_flags(8);
  std::vector<char> q = Payload(m);
  ResyncRawInodesMsg norm;
  norm.set_feature_flags(8);
  ASSERT_TRUE(norm.DecodePayload(q.data(), q.size()));
  EXPECT_EQ(norm.base_path, "dentries/x");
}

TEST(ResyncKVMsg, ColumnFamilyAndTheOptionalWord) {
  ResyncKVMsg m(12);
  EXPECT_EQ(Payload(m), (std::vector<char>{12, 0, 0, 0}));
  EXPECT_EQ(m.GetFeatureMask(), ResyncKVMsg::kFlagExtra | ResyncKVMsg::kFlagMoveRecords);
  // The move-record stream adds no field.
  ResyncKVMsg records(0);
  records.set_feature_flags(ResyncKVMsg::kFlagMoveRecords);
  EXPECT_EQ(Payload(records), (std::vector<char>{0, 0, 0, 0}));
  ResyncKVMsg withExtra(6);
  withExtra.set_feature_flags(1);
  withExtra.extra = 0x0102;
  std::vector<char> p = Payload(withExtra);
  EXPECT_EQ(p, (std::vector<char>{6, 0, 0, 0, 2, 1}));
  ResyncKVMsg got;
  got.set_feature_flags(1);
  ASSERT_TRUE(got.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(got.cf, 6);
  EXPECT_FALSE(got.DecodePayload(p.data(), 5));
  ResyncKVMsg plain;
  EXPECT_FALSE(plain.DecodePayload(p.data(), 3));
}

TEST(ResyncKVLogMsg, OneFlagByteBothWays) {
  ResyncKVLogMsg m;
  EXPECT_EQ(m.GetFeatureMask(), 3);
  EXPECT_EQ(Payload(m), (std::vector<char>{0}));
  m.has_xattrs = true;
  m.set_feature_flags(3);
  std::vector<char> p = Payload(m);
  EXPECT_EQ(p, (std::vector<char>{1}));
  EXPECT_EQ(m.ToStr(), "(has_xattrs=true)");
  ResyncKVLogMsg got;
  ASSERT_TRUE(got.DecodePayload(p.data(), p.size()));
  EXPECT_TRUE(got.has_xattrs);
  // Any non-zero byte reads as true; an empty payload is refused.
  const char two = 2;
  ASSERT_TRUE(got.DecodePayload(&two, 1));
  EXPECT_TRUE(got.has_xattrs);
  EXPECT_FALSE(ResyncKVLogMsg().DecodePayload(p.data(), 0));
}

TEST(ResyncSessionStoreMsg, TypeAndLengthGoldenBytes) {
  const char store[] = "abc";
  ResyncSessionStoreMsg m(NodeType::kClient, store, 0x0102030405ull);
  std::vector<char> p = Payload(m);
  EXPECT_EQ(p, (std::vector<char>{3, 0, 0, 0, 5, 4, 3, 2, 1, 0, 0, 0}));
  EXPECT_EQ(m.ToStr(), "type=client buflen=4328719365");
  EXPECT_EQ(m.GetFeatureMask(), 0);
  ResyncSessionStoreMsg got;
  ASSERT_TRUE(got.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(got.type, 3u);
  EXPECT_EQ(got.buflen, 0x0102030405ull);
  for (size_t len = 0; len < p.size(); ++len) EXPECT_FALSE(got.DecodePayload(p.data(), len)) << len;
  // With the compat word first.
  m.header().compat_flags = 2;
  m.set_compat_word(0x11);
  std::vector<char> c = Payload(m);
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(c[0], 0x11);
  ResyncSessionStoreMsg gotc;
  gotc.header().compat_flags = 2;
  ASSERT_TRUE(gotc.DecodePayload(c.data(), c.size()));
  EXPECT_EQ(gotc.buflen, 0x0102030405ull);
  EXPECT_FALSE(gotc.DecodePayload(c.data(), 15));
  // Names of the types in log lines; any other value as its number.
  ResyncSessionStoreMsg mds(NodeType::kMds, nullptr, 0);
  EXPECT_EQ(mds.ToStr(), "type=mds buflen=0");
  mds.type = 9;
  EXPECT_EQ(mds.ToStr(), "type=9 buflen=0");
}

TEST(ResyncProjectQuotaDataMsg, SizeGoldenBytes) {
  ResyncProjectQuotaDataMsg m(0x1020);
  std::vector<char> p = Payload(m);
  EXPECT_EQ(p, (std::vector<char>{0x20, 0x10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.GetFeatureMask(), 0);
  ResyncProjectQuotaDataMsg got;
  ASSERT_TRUE(got.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(got.size, 0x1020u);
  EXPECT_FALSE(got.DecodePayload(p.data(), 7));
}

}  // namespace
