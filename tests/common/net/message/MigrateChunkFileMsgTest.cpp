// The chunk-copy request of a file migration: its exact layout (the entry id unpadded, the
// parent id padded to 4, the fields after the entry id unaligned), the round trip with its
// truncations, and a string that does not end in NUL.
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/MigrateChunkFileMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

TEST(MigrateChunkFileMsgTest, LayoutRoundTripAndBadString) {
  PathInfo path{0x1234, "ABCDE"};
  MigrateChunkFileMsg m;
  m.set_feature_flags(MigrateChunkFileMsg::kFlagEC);
  m.entry_id = "E1";
  m.from_id = 101;
  m.to_id = 105;
  m.uid = 10;
  m.gid = 20;
  m.path_ref = &path;
  m.ec_param3 = -2;
  m.ec_param4 = 3;
  const std::string bytes = PayloadOf(m);
  // entry id 4 + 2 + 1, ids 2 + 2, uid and gid 4 + 4, orig uid 4, parent id 4 + 5 + 1 + 2, 8 + 4.
  ASSERT_EQ(bytes.size(), 7u + 4 + 8 + 4 + 12 + 12);
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x02\0\0\0E1\0", 7));
  uint16_t from = 0;
  std::memcpy(&from, bytes.data() + 7, 2);
  EXPECT_EQ(from, 101);
  EXPECT_EQ(bytes.substr(23, 12), std::string("\x05\0\0\0ABCDE\0\0\0", 12));

  std::unique_ptr<MigrateChunkFileMsg> back = CheckRoundTrip(m);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->entry_id, "E1");
  EXPECT_EQ(back->to_id, 105);
  EXPECT_EQ(back->path, path);
  EXPECT_EQ(back->ec_param3, -2);
  EXPECT_EQ(back->ec_param4, 3u);

  std::string bad = bytes;
  bad[6] = 'x';  // the entry id's NUL
  EXPECT_FALSE(DecodeLike<MigrateChunkFileMsg>(m, bad));
}

}  // namespace
