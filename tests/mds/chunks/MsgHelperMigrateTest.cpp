// Copying and removing the chunk files of a file migration against the test storage server:
// which positions get a request and what it carries, how the answers fold, the interruption of
// a running copy by another thread, and the removal of one side's chunk files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "common/net/message/MigrateChunkFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/MsgHelperMigrate.h"
#include "mds/storage/MetaStore.h"
#include "tests/mds/chunks/ChunkWireFixture.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testpeers::OssChunk;

constexpr uint16_t kMigrate = MigrateChunkFileMsg::kMsgType;
constexpr uint16_t kUnlink = UnlinkLocalFileMsg::kMsgType;

class MsgHelperMigrateTest : public ChunkWireTest {
 protected:
  // Fills in the file only and leaves the directory empty. Tests that keep their own shared_ptr
  // can still inspect the inode after MigrateFile has released the reference.
  static FileRefOut RefOf(std::shared_ptr<FileInode> inode) {
    FileRefOut ref;
    ref.file = std::move(inode);
    return ref;
  }
  // The owner is written under the inode lock. The copy requests are expected to carry these two
  // ids.
  static void SetOwner(FileInode& inode, uint32_t uid, uint32_t gid) {
    std::unique_lock lock(inode.inode_lock());
    inode.disk_inode().stat.uid = uid;
    inode.disk_inode().stat.gid = gid;
  }
};

// A position is copied only where source and destination differ. In the first case positions 1 and
// 3 differ, giving 102 to 105 and 104 to 106, so just 102 and 104 are asked.
TEST_F(MsgHelperMigrateTest, OnlyMovedPositionsAreCopiedBySourceServer) {
  app_.StartWorkers(2);
  struct Case {
    const char* name;
    StripePatternType type;
    std::vector<uint16_t> source, destination;
    std::set<uint16_t> asked;  // header targets
    uint16_t flag;
  } cases[] = {
      {"two of four", StripePatternType::kRaid0, {101, 102, 103, 104}, {101, 105, 103, 106}, {102, 104}, 0x1},
      {"none moved", StripePatternType::kRaid0, {101, 102}, {101, 102}, {}, 0x1},
      // A mirror group's chunk files are copied by the group's current master.
      {"mirror group", StripePatternType::kMirror, {1}, {2}, {101}, 0x2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_.ClearRecords();
    auto inode = MakeInode(c.type, c.source);
    SetOwner(*inode, 10, 20);
    // Gives every source that will be asked a chunk file to copy. For the mirror case this is
    // target 101, the master of group 1, not the group id.
    for (uint16_t t : c.asked) oss_.store().Put("E", t, OssChunk{});
    FileRefOut ref = RefOf(inode);
    std::vector<uint16_t> source = c.source, destination = c.destination;
    EXPECT_EQ(MsgHelperMigrate::MigrateFile(ref, &source, &destination), OrvuErr::OK);
    EXPECT_TRUE(ref.file) << "kept by a migration that was not interrupted";
    auto recs = oss_.records(kMigrate);
    std::set<uint16_t> asked;
    for (const auto& r : recs) {
      asked.insert(r.target());
      EXPECT_EQ(r.header.feature_flags, c.flag);
      EXPECT_EQ(r.header.user_id, 0xFFFFFFFFu);
      const auto* m = r.As<MigrateChunkFileMsg>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->entry_id, "E");
      EXPECT_EQ(m->path, (PathInfo{1000, "P"}));
      EXPECT_EQ(m->uid, 10u);
      EXPECT_EQ(m->gid, 20u);
      EXPECT_EQ(m->ec_param3, 0);
      // Looks up the position through from_id instead of the header target, since for a mirror
      // file from_id is group 1 while the request goes to target 101. The same position in the
      // destination list must then hold to_id.
      const auto at = std::find(c.source.begin(), c.source.end(), m->from_id);
      ASSERT_NE(at, c.source.end());
      EXPECT_EQ(m->to_id, c.destination[at - c.source.begin()]);
    }
    // Together with the set comparison below, this shows that each expected server was asked
    // exactly once; a repeated request would raise the count but not the set.
    EXPECT_EQ(recs.size(), c.asked.size());
    EXPECT_EQ(asked, c.asked);
  }
  // The test oss copied position 2 (102 -> 105) of the first case.
  EXPECT_TRUE(oss_.store().Get("E", 105).has_value());
}

// Positions 1 and 3 move, so the answers of 102 and 104 decide the result. DontExist counts as
// success. When both fail, as in the last case, position 1 wins with IoError, and the log names
// its destination 105 rather than its source.
TEST_F(MsgHelperMigrateTest, FirstFailureInPositionOrderAndDontExistPasses) {
  app_.StartWorkers(2);
  struct Case {
    OssAnswer at102, at104;
    OrvuErr result;
    const char* line;
  } cases[] = {
      {OssAnswer::Result(OrvuErr::DontExist), OssAnswer::Result(OrvuErr::OK), OrvuErr::OK, nullptr},
      {OssAnswer::Result(OrvuErr::OK), OssAnswer::Result(OrvuErr::NoSpaceLeft), OrvuErr::NoSpaceLeft,
       "Failed to migrate file eid=E group_id=106 err=NoSpaceLeft"},
      {OssAnswer::Result(OrvuErr::IoError), OssAnswer::Result(OrvuErr::NoSpaceLeft), OrvuErr::IoError,
       "Failed to migrate file eid=E group_id=105 err=IoError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    oss_.ClearAnswers();
    oss_.SetAnswer(kMigrate, 102, c.at102);
    oss_.SetAnswer(kMigrate, 104, c.at104);
    auto inode = MakeInode(StripePatternType::kRaid0, {101, 102, 103, 104});
    FileRefOut ref = RefOf(inode);
    std::vector<uint16_t> source{101, 102, 103, 104}, destination{101, 105, 103, 106};
    EXPECT_EQ(MsgHelperMigrate::MigrateFile(ref, &source, &destination), c.result);
    // The log is not cleared between cases, but the two expected lines differ in group and error,
    // so one case cannot satisfy the other.
    if (c.line) {
      EXPECT_TRUE(log_.Contains(c.line)) << log_.Read();
    }
  }
  // A destination list shorter than the source is refused before anything is sent.
  oss_.ClearRecords();
  auto inode = MakeInode(StripePatternType::kRaid0, {101, 102});
  FileRefOut ref = RefOf(inode);
  std::vector<uint16_t> source{101, 102}, destination{105};
  EXPECT_EQ(MsgHelperMigrate::MigrateFile(ref, &source, &destination), OrvuErr::InvalidArgument);
  EXPECT_EQ(oss_.Count(kMigrate), 0u);
}

// Positions 0 and 2 move, and two workers let both copies be in flight together. The interrupt
// arrives while both replies are held back, and MigrateFile may return only after both have been
// counted.
TEST_F(MsgHelperMigrateTest, InterruptEndsAfterEveryRunningCopyCounted) {
  app_.StartWorkers(2);
  constexpr int kHoldMs = 400;
  oss_.SetAnswer(kMigrate, testpeers::TestOss::kAnyTarget, [] {
    OssAnswer a;
    a.delay_ms = kHoldMs;
    return a;
  }());
  auto inode = MakeInode(StripePatternType::kRaid0, {101, 102, 103, 104});
  // The inode starts as migrating and not interrupted, the state in which InterruptMigration is
  // expected to return true.
  inode->SetMigrationMarks(true, false);
  FileRefOut ref = RefOf(inode);
  // The second thread goes through a weak pointer and so adds no lasting reference. The lock
  // succeeds because the test's own inode pointer lives until the end.
  std::weak_ptr<FileInode> weak = inode;
  std::vector<uint16_t> source{101, 102, 103, 104}, destination{105, 102, 106, 104};

  std::thread renamer([&] {
    // Both copies are held by the oss when the mark is set.
    if (oss_.WaitFor(kMigrate, 2, 5000)) {
      EXPECT_TRUE(weak.lock()->InterruptMigration());
    }
  });
  // Started before any request goes out, so the measured time has to cover at least one full hold
  // of 400 ms.
  const auto start = std::chrono::steady_clock::now();
  const OrvuErr err = MsgHelperMigrate::MigrateFile(ref, &source, &destination);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks, so the interrupt has been made and its own expectation has been
  // evaluated by then.
  renamer.join();

  EXPECT_EQ(err, OrvuErr::InUse);
  EXPECT_FALSE(ref.file) << "the caller's reference is released";
  EXPECT_FALSE(ref.dir);
  // Both held replies came back before the call returned.
  EXPECT_GE(waited, std::chrono::milliseconds(kHoldMs));
  // Still the two original copies: the interruption caused no further request.
  EXPECT_EQ(oss_.Count(kMigrate), 2u);
  // Read through the test's own pointer, as ref.file is already empty. The interrupted migration
  // clears its migrating mark but leaves the interrupt mark set.
  const FileInode::State state = inode->state();
  EXPECT_FALSE(state.migrating);
  EXPECT_TRUE(state.migrate_interrupt);
  EXPECT_TRUE(log_.Contains("Failed to migrate file(eid=E) as interrupted by other op"));
}

// Chunk files are removed only from the first list, and only at positions where the two lists
// differ. Lists that are missing or differ in length are refused with UnknownOsd before any
// request is sent.
TEST_F(MsgHelperMigrateTest, UnlinkRemovesOneSideAndReportsOnlyRealFailures) {
  app_.StartWorkers(2);
  PathInfo path{1000, "P"};
  // Lists of different lengths: nothing is sent.
  std::vector<uint16_t> three{101, 102, 103}, four{105, 106, 103, 104};
  EXPECT_EQ(MsgHelperMigrate::UnlinkChunkFiles("E", path, StripePatternType::kRaid0, 0xFFFFFFFF, &three, &four),
            OrvuErr::UnknownOsd);
  EXPECT_EQ(MsgHelperMigrate::UnlinkChunkFiles("E", path, StripePatternType::kRaid0, 0xFFFFFFFF, nullptr, &four),
            OrvuErr::UnknownOsd);
  EXPECT_EQ(oss_.Count(kUnlink), 0u);

  // UknownNode from 101 is tolerated, while IoError from 102 becomes the result and is logged.
  oss_.SetAnswer(kUnlink, 101, OssAnswer::Result(OrvuErr::UknownNode));
  oss_.SetAnswer(kUnlink, 102, OssAnswer::Result(OrvuErr::IoError));
  // Position 2 holds 103 on both sides, so its chunk file is still in use and must not be
  // unlinked. That leaves 101 and 102; the targets 105 and 106 of the other side are not asked.
  std::vector<uint16_t> lose{101, 102, 103}, other{105, 106, 103};
  EXPECT_EQ(MsgHelperMigrate::UnlinkChunkFiles("E", path, StripePatternType::kRaid0, 0xFFFFFFFF, &lose, &other),
            OrvuErr::IoError);
  std::set<uint16_t> asked;
  for (const auto& r : oss_.records(kUnlink)) {
    asked.insert(r.target());
    const auto* m = r.As<UnlinkLocalFileMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->path, path);
    EXPECT_EQ(m->project_id, 0u);
    EXPECT_FALSE(m->s3_seek);
    EXPECT_EQ(r.header.user_id, 0xFFFFFFFFu);
  }
  EXPECT_EQ(asked, (std::set<uint16_t>{101, 102}));
  // Lists 102 alone: 101 was asked too, but its answer does not count as a failure.
  const std::vector<uint16_t> failed{102};
  const std::string line = "Failed to unlink migrate chunks eid=E chunk_path=" +
                           StorageTk::GetFileChunkPath(&path, "E") +
                           " group_ids=" + StringTk::UInt16VecToStr(&failed) + " err=IoError";
  EXPECT_TRUE(log_.Contains(line)) << log_.Read();
}

// A timed wait returns false when the time runs out first and true once the count is at least the
// requested value.
TEST(SynchronizedCounterTimedTest, TimedWaitReportsWhetherTheCountWasReached) {
  SynchronizedCounter counter;
  EXPECT_FALSE(counter.TimedWaitForCount(1, std::chrono::milliseconds(1)));
  std::thread t([&] { counter.IncCount(); });
  // Passes whether the increment comes before or after the wait begins. The ten seconds are only
  // an upper limit, as the wait ends once the count is reached.
  EXPECT_TRUE(counter.TimedWaitForCount(1, std::chrono::seconds(10)));
  t.join();
  // The count is 1 and 0 is asked for, so the condition already holds and even a zero timeout
  // reports true.
  EXPECT_TRUE(counter.TimedWaitForCount(0, std::chrono::nanoseconds(0)));
}

}  // namespace
