#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/ResyncRawInodesMsg.h"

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
  EXPECT_EQ(m.GetFeatureMask(), 1);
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

}  // namespace
