// Unlinking chunk files against the test storage server: which form runs, what each request
// carries, and how the per-target answers fold (unknown targets are not failures).
#include <gtest/gtest.h>

#include <set>

#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/chunks/MsgHelperUnlink.h"
#include "tests/mds/chunks/ChunkWireFixture.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testpeers::OssChunk;

constexpr uint16_t kUnlink = UnlinkLocalFileMsg::kMsgType;

class MsgHelperUnlinkTest : public ChunkWireTest {
 protected:
  static void SetProject(FileInode& inode, uint64_t id) {
    std::unique_lock lock(inode.inode_lock());
    inode.disk_inode().project_id = id;
  }
};

TEST_F(MsgHelperUnlinkTest, EveryTargetAskedWithTheLowProjectBits) {
  app_.StartWorkers(2);
  struct Case {
    StripePatternType type;
    std::vector<uint16_t> ids;
    long size;
    std::set<uint16_t> asked;
    uint16_t flags;
  } cases[] = {
      {StripePatternType::kRaid0, {101}, -1, {101}, 0x18},     // in the calling thread
      {StripePatternType::kRaid0, {101}, 4096, {101}, 0x58},
      {StripePatternType::kRaid0, {101, 102}, -1, {101, 102}, 0x18},  // two works
      {StripePatternType::kMirror, {1}, -1, {101}, 0x19},      // the group's master
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    oss_.ClearRecords();
    auto inode = MakeInode(c.type, c.ids);
    SetProject(*inode, 0x100000005);
    for (uint16_t t : c.asked) oss_.store().Put("E", t, OssChunk{});
    EXPECT_EQ(MsgHelperUnlink::unlinkChunkFilesInternal(inode, 0xFFFFFFFF, true, true, c.size), OrvuErr::OK);
    auto recs = oss_.records(kUnlink);
    std::set<uint16_t> asked;
    for (const auto& r : recs) {
      asked.insert(r.target());
      EXPECT_EQ(r.header.feature_flags, c.flags);
      EXPECT_EQ(r.header.user_id, 0xFFFFFFFFu);
      const auto* m = r.As<UnlinkLocalFileMsg>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->entry_id, "E");
      EXPECT_EQ(m->path, (PathInfo{1000, "P"}));
      EXPECT_EQ(m->project_id, 5u);
      EXPECT_TRUE(m->s3_seek);
      EXPECT_TRUE(m->caller_flag);
      EXPECT_EQ(m->size, c.size);
    }
    EXPECT_EQ(recs.size(), c.asked.size());
    EXPECT_EQ(asked, c.asked);
    // The test oss removed the chunk files it was asked to.
    for (uint16_t t : c.asked) EXPECT_FALSE(oss_.store().Get("E", t).has_value());
  }
}

TEST_F(MsgHelperUnlinkTest, FirstRealFailureInTargetOrderAndUnknownTargetsPass) {
  app_.StartWorkers(2);
  struct Case {
    std::vector<uint16_t> ids;
    OssAnswer first, second;
    OrvuErr result;
  } cases[] = {
      {{101, 102}, OssAnswer::Result(OrvuErr::IoError), OssAnswer::Result(OrvuErr::NoSpaceLeft), OrvuErr::IoError},
      {{101, 102}, OssAnswer::Result(OrvuErr::UnknownOsd), OssAnswer::Result(OrvuErr::NoSpaceLeft),
       OrvuErr::NoSpaceLeft},
      // Target 999 is not in the cluster map: not asked, not a failure.
      {{999, 102}, OssAnswer::Result(OrvuErr::OK), OssAnswer::Result(OrvuErr::OK), OrvuErr::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    oss_.ClearAnswers();
    oss_.ClearRecords();
    oss_.SetAnswer(kUnlink, c.ids[0], c.first);
    oss_.SetAnswer(kUnlink, c.ids[1], c.second);
    auto inode = MakeInode(StripePatternType::kRaid0, c.ids);
    EXPECT_EQ(MsgHelperUnlink::unlinkChunkFilesInternal(inode, 0xFFFFFFFF, false, false, -1), c.result);
  }
  // A mirror group unknown to the map does not fail the call either.
  oss_.ClearAnswers();
  auto inode = MakeInode(StripePatternType::kMirror, {1, 77});
  EXPECT_EQ(MsgHelperUnlink::unlinkChunkFilesInternal(inode, 0xFFFFFFFF, true, false, -1), OrvuErr::OK);
}

TEST_F(MsgHelperUnlinkTest, SequentialFoldAndNoTargets) {
  // Sequential form: a storage-side failure is the call's, an unknown target is not.
  oss_.SetAnswer(kUnlink, 101, OssAnswer::Result(OrvuErr::IoError));
  auto one = MakeInode(StripePatternType::kRaid0, {101});
  EXPECT_EQ(MsgHelperUnlink::unlinkChunkFileSequential(one, 0, true, false, -1), OrvuErr::IoError);
  auto unknown = MakeInode(StripePatternType::kRaid0, {999, 101});
  oss_.SetAnswer(kUnlink, 101, OssAnswer::Result(OrvuErr::OK));
  EXPECT_EQ(MsgHelperUnlink::unlinkChunkFileSequential(unknown, 0, true, false, -1), OrvuErr::OK);
  oss_.ClearRecords();
  auto none = MakeInode(StripePatternType::kRaid0, {});
  EXPECT_EQ(MsgHelperUnlink::unlinkChunkFilesInternal(none, 0, true, false, -1), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kUnlink), 0u);
}

}  // namespace
