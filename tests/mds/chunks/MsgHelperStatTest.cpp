// Stat through the metadata store over a seeded metadata directory: when the stored values
// answer and when every target is asked, the refresh's error mapping, and directories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/chunks/ChunkWireFixture.h"
#include "tests/support/FileSeeder.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testsupport::FileSeeder;

constexpr uint16_t kStat = GetChunkFileAttribsMsg::kMsgType;

OssAnswer Reported(uint64_t ver, int64_t size) {
  DynamicFileAttribs a;
  a.ver = ver;
  a.size = size;
  a.mtime_s = 700;
  a.atime_s = 700;
  OssAnswer answer;
  answer.attrs = a;
  return answer;
}

class MsgHelperStatTest : public ChunkWireTest {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "chunkstat_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"root", "", "", true}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D1", "root", "plain"}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"M1", "root", "mirrored", true}), OrvuErr::OK);
      auto [err, entry] = seeder->MakeFile({"D1", false, "a", StripePatternType::kRaid0, 65536, {101, 102}});
      ASSERT_EQ(err, OrvuErr::OK);
      file_ = entry;
    }
    // A fresh store: nothing is cached.
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = StoreApp::OfCurrentThread()->meta_kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(2);
  }
  void TearDown() override {
    app_.StopWorkers();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, 1, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }
  OrvuErr Stat(EntryInfo entry, StatData& st) { return MsgHelperStat::Stat(&entry, 0, st, nullptr, nullptr, false); }

  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  EntryInfo file_;
};

TEST_F(MsgHelperStatTest, ClosedFileAnswersFromTheInodeAndAWriterMakesEveryStatAsk) {
  StatData st;
  unsigned parent_mds = 9;
  EntryInfo entry = file_;
  EXPECT_EQ(MsgHelperStat::Stat(&entry, 0, st, &parent_mds, nullptr, false), OrvuErr::OK);
  EXPECT_EQ(parent_mds, 0u);
  EXPECT_EQ(oss_.Count(kStat), 0u);

  entry = file_;
  MsgHelperClose::OpenResult open = MsgHelperClose::OpenFile(7, 0x1A, &entry, 2, 1);
  ASSERT_EQ(open.err, OrvuErr::OK);
  ASSERT_NE(open.file, nullptr);
  oss_.SetAnswer(kStat, 101, Reported(2, 65536));
  oss_.SetAnswer(kStat, 102, Reported(2, 100));
  EXPECT_EQ(Stat(file_, st), OrvuErr::OK);
  EXPECT_EQ(st.size, 65636);
  EXPECT_EQ(oss_.Count(kStat), 2u);
  oss_.SetAnswer(kStat, 102, Reported(3, 65536));
  EXPECT_EQ(Stat(file_, st), OrvuErr::OK);
  EXPECT_EQ(st.size, 131072);
  EXPECT_EQ(oss_.Count(kStat), 4u);
}

TEST_F(MsgHelperStatTest, StorageFailureIsRemoteAndTheNextStatAsksAgain) {
  // A reader keeps the inode in memory, where the failed merge is remembered.
  EntryInfo reader = file_;
  MsgHelperClose::OpenResult open = MsgHelperClose::OpenFile(7, 0x1B, &reader, 1, 1);
  ASSERT_EQ(open.err, OrvuErr::OK);
  oss_.SetAnswer(kStat, 101, Reported(2, 4096));
  oss_.SetAnswer(kStat, 102, OssAnswer::Result(OrvuErr::IoError));
  EntryInfo entry = file_;
  StatData st;
  EXPECT_EQ(MsgHelperStat::refreshDynAttribs(&entry, false, 0, &st, false), OrvuErr::RemoteFilesystemError);
  EXPECT_EQ(st.size, 4096);  // filled from the targets that answered
  EXPECT_TRUE(log_.Contains("Failed to refresh attribs err=IoError changto=RemoteFsError"));
  EXPECT_EQ(oss_.Count(kStat), 2u);

  // Nobody writes, but the merge was incomplete: the stat asks both again, then no more.
  oss_.SetAnswer(kStat, 102, Reported(2, 0));
  EXPECT_EQ(Stat(file_, st), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kStat), 4u);
  EXPECT_EQ(Stat(file_, st), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kStat), 4u);

  // The persisting refresh saves a full success, and answers a failure without saving.
  entry = file_;
  EXPECT_EQ(MsgHelperStat::refreshDynAttribs(&entry, true, 0, nullptr, false), OrvuErr::OK);
  oss_.SetAnswer(kStat, 101, OssAnswer::Result(OrvuErr::ReadonlyFilesystem));
  EXPECT_EQ(MsgHelperStat::refreshDynAttribs(&entry, true, 0, nullptr, false), OrvuErr::RemoteFilesystemError);

  // A file the store does not have.
  EntryInfo missing = file_;
  missing.entry_id = "NOPE";
  EXPECT_NE(Stat(missing, st), OrvuErr::OK);
}

TEST_F(MsgHelperStatTest, DirectoriesReadWhenUncachedAndOwnedLocally) {
  StatData st;
  unsigned parent_mds = 0;
  std::string parent_eid;
  EntryInfo plain(1, "root", "D1", "plain", DirEntryType::kDirectory, 0);
  EXPECT_EQ(MsgHelperStat::Stat(&plain, 0, st, &parent_mds, &parent_eid, false), OrvuErr::OK);
  EXPECT_EQ(parent_eid, "root");
  // Read for this stat alone: still not in the cache.
  EXPECT_EQ(seeder_->store().RefDir("D1", false, false, true).dir, nullptr);

  // A cached mirrored directory answers only on the owning group.
  EntryInfo mirrored(1, "root", "M1", "mirrored", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  DirRefOut held = seeder_->store().RefDir("M1", true, false, false);
  ASSERT_NE(held.dir, nullptr);
  st = StatData();
  st.size = 12345;
  app_.group_id = 2;
  EXPECT_EQ(MsgHelperStat::Stat(&mirrored, 0, st, nullptr, nullptr, false), OrvuErr::NotOwner);
  EXPECT_EQ(st.size, 12345);
  app_.group_id = 1;
  EXPECT_EQ(MsgHelperStat::Stat(&mirrored, 0, st, nullptr, nullptr, false), OrvuErr::OK);
  EXPECT_EQ(oss_.Count(kStat), 0u);
}

}  // namespace
