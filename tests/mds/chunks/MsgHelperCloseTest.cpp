// Closing chunk files against the test storage server: which targets are asked and how, the
// folding of their answers in both forms, the attributes and hot-size total left in the inode.
#include <gtest/gtest.h>

#include <set>

#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "mds/chunks/MsgHelperClose.h"
#include "tests/mds/chunks/ChunkWireFixture.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testpeers::TestOss;

constexpr uint16_t kClose = CloseChunkMsg::kMsgType;

class MsgHelperCloseTest : public ChunkWireTest {
 protected:
  OrvuErr Close(std::shared_ptr<FileInode>& inode, int maxIdx, std::vector<DynamicFileAttribs>* out = nullptr) {
    return MsgHelperClose::closeChunkFile(7, FileS3Info::Empty(), "1A#E", maxIdx, inode, nullptr, 33, out);
  }
};

TEST_F(MsgHelperCloseTest, ParallelFoldInTargetOrder) {
  app_.StartWorkers(4);
  app_.timeout = RpcTimeoutCfg::Exact(300);
  struct Case {
    OssAnswer first, second;
    OrvuErr result;
    bool second_failed;
  };
  const Case cases[] = {
      {OssAnswer::Result(OrvuErr::InUse), OssAnswer::Result(OrvuErr::OK), OrvuErr::OK, false},
      {OssAnswer::Result(OrvuErr::OK), OssAnswer::Result(OrvuErr::InUse), OrvuErr::InUse, true},
      // The examination stops at target 0's failure, storage-side or of the transport (a silent
      // target is given up after the request client's one retry).
      {OssAnswer::Result(OrvuErr::RpcTimedout), OssAnswer::Result(OrvuErr::IoError), OrvuErr::RpcTimedout, false},
      {OssAnswer::Silence(), OssAnswer::Result(OrvuErr::IoError), OrvuErr::RpcSendFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    oss_.ClearAnswers();
    oss_.ClearRecords();
    oss_.SetAnswer(kClose, 101, c.first);
    oss_.SetAnswer(kClose, 103, c.second);
    auto inode = MakeInode(StripePatternType::kMirror, {1, 2});
    std::vector<DynamicFileAttribs> attrs;
    EXPECT_EQ(Close(inode, 1, &attrs), c.result);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[1].failed, c.second_failed);
    // Each group was asked once, at its master, with the mirror bit.
    auto recs = oss_.records(kClose);
    ASSERT_EQ(recs.size(), c.first.kind == OssAnswer::kSilence ? 3u : 2u);
    std::set<uint16_t> asked;
    for (const auto& r : recs) {
      asked.insert(r.target());
      EXPECT_EQ(r.header.feature_flags, CloseChunkMsg::kBaseFlags | CloseChunkMsg::kFlagMirror);
      EXPECT_EQ(r.header.user_id, 33u);
      ASSERT_NE(r.As<CloseChunkMsg>(), nullptr);
      EXPECT_EQ(r.entry_id, "E");
    }
    EXPECT_EQ(asked, (std::set<uint16_t>{101, 103}));
  }
}

TEST_F(MsgHelperCloseTest, Raid0TargetZeroInTheCallingThread) {
  // No worker at all: the one request goes out from here, without the fallback warning.
  struct Case {
    OssAnswer answer;
    OrvuErr result;
    bool in_use;
  };
  const Case cases[] = {
      {OssAnswer::Result(OrvuErr::InUse), OrvuErr::OK, true},
      {OssAnswer::Result(OrvuErr::IoError), OrvuErr::RemoteFilesystemError, false},
      {OssAnswer::Result(OrvuErr::ReadonlyFilesystem), OrvuErr::RemoteFilesystemError, false},
      {OssAnswer::Drop(), OrvuErr::RpcSendFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    oss_.ClearRecords();
    oss_.SetAnswer(kClose, 105, c.answer);
    auto inode = MakeInode(StripePatternType::kRaid0, {105, 106}, 65536, {65536, 0});
    std::vector<DynamicFileAttribs> attrs;
    OrvuErr err = Close(inode, 0, &attrs);
    if (c.answer.kind == OssAnswer::kDrop) {
      EXPECT_NE(err, OrvuErr::OK);
    } else {
      EXPECT_EQ(err, c.result);
    }
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_TRUE(attrs[0].failed);
    EXPECT_EQ(attrs[0].local_flag, c.in_use);
    EXPECT_FALSE(attrs[1].failed);
    auto recs = oss_.records(kClose);
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].target(), 105);
    EXPECT_EQ(recs[0].header.feature_flags, CloseChunkMsg::kBaseFlags);
    const auto* msg = recs[0].As<CloseChunkMsg>();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->chunk_size, 65536u);
    EXPECT_EQ(msg->client_id, 7u);
    EXPECT_EQ(msg->path, (PathInfo{1000, "P"}));
    EXPECT_EQ(oss_.Count(kClose), c.answer.kind == OssAnswer::kDrop ? recs.size() : 1u);
  }
  EXPECT_TRUE(log_.Contains("Failed to close chunk file err=IoError, convert to err=RemoteFilesystemError"));
  EXPECT_FALSE(log_.Contains("No comm worker runs"));
}

TEST_F(MsgHelperCloseTest, TargetsAskedByHighestUsedIndex) {
  app_.StartWorkers(2);
  // -1: nothing sent, nothing changed.
  auto inode = MakeInode(StripePatternType::kRaid0, {101, 102, 103});
  std::vector<DynamicFileAttribs> untouched(1);
  untouched[0].size = 99;
  EXPECT_EQ(Close(inode, -1, &untouched), OrvuErr::OK);
  EXPECT_EQ(untouched[0].size, 99);
  EXPECT_EQ(oss_.Count(kClose), 0u);

  // Any other negative index is no target either: it must not clear a failed merge.
  oss_.SetAnswer(kClose, 101, OssAnswer::Result(OrvuErr::IoError));
  EXPECT_EQ(Close(inode, 0), OrvuErr::RemoteFilesystemError);
  ASSERT_TRUE(inode->last_update_failed());
  oss_.ClearAnswers();
  oss_.ClearRecords();
  EXPECT_EQ(Close(inode, -2), OrvuErr::OK);
  EXPECT_TRUE(inode->last_update_failed());
  EXPECT_EQ(oss_.Count(kClose), 0u);

  // A pattern without targets: no work, OK.
  auto empty = MakeInode(StripePatternType::kMirror, {});
  EXPECT_EQ(Close(empty, 0), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kClose), 0u);

  // Past the last target: each target once.
  EXPECT_EQ(Close(inode, 9), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kClose), 3u);

  // A mirror file whose handle used group 0 only: one work, to group 1's master.
  oss_.ClearRecords();
  auto mirror = MakeInode(StripePatternType::kMirror, {1, 2});
  std::vector<DynamicFileAttribs> attrs;
  EXPECT_EQ(Close(mirror, 0, &attrs), OrvuErr::OK);
  auto recs = oss_.records(kClose);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target(), 101);
  EXPECT_EQ(attrs[1], DynamicFileAttribs{});
}

TEST_F(MsgHelperCloseTest, HotSizeTotalFromEitherReplyShape) {
  app_.StartWorkers(2);
  DynamicFileAttribs a;
  a.ver = 5;
  a.size = 4096;
  a.hot_size = 1000;
  // Trailing value (bit 0x2 alone) from target 101, record field (bit 0x4) from 102.
  OssAnswer trailing;
  trailing.attrs = a;
  trailing.reply_flags = CloseChunkRespMsg::kFlagTrailingHotSize;
  OssAnswer in_record;
  in_record.attrs = a;
  in_record.attrs->hot_size = 24;
  in_record.reply_flags = CloseChunkRespMsg::kFlagHotSizeInRecord | CloseChunkRespMsg::kFlagTrailingHotSize;
  oss_.SetAnswer(kClose, 101, trailing);
  oss_.SetAnswer(kClose, 102, in_record);
  for (int maxIdx : {0, 1}) {
    SCOPED_TRACE(maxIdx);
    auto inode = MakeInode(StripePatternType::kRaid0, {101, 102});
    EXPECT_EQ(Close(inode, maxIdx), OrvuErr::OK);
    EXPECT_EQ(inode->disk_inode().hot_size, maxIdx == 0 ? 1000u : 1024u);
    EXPECT_EQ(inode->chunk_infos()[0].size, 4096);
  }
  // A reply without either adds nothing.
  oss_.SetAnswer(kClose, 101, OssAnswer::Result(OrvuErr::OK));
  auto inode = MakeInode(StripePatternType::kRaid0, {101});
  inode->disk_inode().hot_size = 77;
  EXPECT_EQ(Close(inode, 0), OrvuErr::OK);
  EXPECT_EQ(inode->disk_inode().hot_size, 0u);
}

TEST_F(MsgHelperCloseTest, UnknownGroupAndAllFailing) {
  app_.StartWorkers(4);
  // Group 9 is unknown: only its slot fails; the others are still asked.
  auto inode = MakeInode(StripePatternType::kMirror, {1, 9, 2});
  std::vector<DynamicFileAttribs> attrs;
  EXPECT_EQ(Close(inode, 2, &attrs), OrvuErr::UnknownOsd);
  EXPECT_EQ(oss_.Count(kClose), 2u);
  EXPECT_TRUE(attrs[1].failed);

  // Every target drops the connection: the call still returns once all works counted.
  oss_.ClearRecords();
  oss_.SetAnswer(kClose, TestOss::kAnyTarget, OssAnswer::Drop());
  auto wide = MakeInode(StripePatternType::kRaid0, {101, 102, 103, 104, 105, 106, 107, 108});
  EXPECT_NE(Close(wide, 7, &attrs), OrvuErr::OK);
  EXPECT_GE(oss_.Count(kClose), 8u);
  EXPECT_TRUE(attrs[0].failed);
}

}  // namespace
