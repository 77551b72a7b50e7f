#include "mds/session/SessionFileStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <thread>
#include <vector>

#include "tests/mds/session/SessionTestSupport.h"

namespace {

using session_test::LogCapture;
using session_test::MakeEntry;
using session_test::RecordingFileOps;
using session_test::Token;

class SessionFileStoreTest : public ::testing::Test {
 protected:
  ~SessionFileStoreTest() override { store_.RemoveAllFiles(); }

  SessionFile* NewFile(uint32_t accessFlags = 2, uint32_t shareAccess = 1, const std::string& eid = "E1") {
    return new SessionFile(MakeEntry(eid), Token<DirInode>(), Token<FileInode>(), accessFlags, shareAccess, true);
  }

  RecordingFileOps ops_;
  SessionFileStore store_{&ops_};
};

TEST_F(SessionFileStoreTest, GeneratedIdsWrapAndSkipIdsInUse) {
  store_.set_last_sfid(0xFFFFFFFFu);
  EXPECT_EQ(store_.AddFile(NewFile()), 0u);

  ASSERT_TRUE(store_.AddFile(NewFile(), 5));
  ASSERT_TRUE(store_.AddFile(NewFile(), 6));
  store_.set_last_sfid(4);
  EXPECT_EQ(store_.AddFile(NewFile()), 7u);
  EXPECT_EQ(store_.last_sfid(), 7u);

  // Given ids and recovery files leave the counter alone.
  ASSERT_TRUE(store_.AddFile(NewFile(), 100));
  SessionFile* recovered = NewFile();
  recovered->id = 200;
  ASSERT_EQ(store_.AddAndRefRecoveryFile(recovered), recovered);
  store_.ReleaseFile(recovered, nullptr);
  EXPECT_EQ(store_.last_sfid(), 7u);
  EXPECT_EQ(store_.GenSessionFileID(), 8u);
  EXPECT_EQ(store_.GetSize(), 6u);
}

TEST_F(SessionFileStoreTest, FreshStoreStartsBelowHalfTheIdRange) {
  for (int i = 0; i < 20; ++i) {
    SessionFileStore store(&ops_);
    EXPECT_LE(store.last_sfid(), 2147483647u);
  }
}

TEST_F(SessionFileStoreTest, RemovalOfAReferencedFileWaitsForTheLastRelease) {
  SessionFile* file = NewFile(/*accessFlags=*/3, /*shareAccess=*/5);
  FileInode* inode = file->fptr.get();
  uint32_t id = store_.AddFile(file);

  ASSERT_EQ(store_.RefFile(id), file);
  ASSERT_EQ(store_.RefFile(id), file);
  EXPECT_FALSE(store_.RemoveFile(id));
  EXPECT_TRUE(file->remove_pending);
  EXPECT_EQ(store_.RefFile(id), file);  // a marked file is still found
  store_.ReleaseFile(file, nullptr);

  EntryInfo releaserEntry = MakeEntry("E-releaser");
  store_.ReleaseFile(file, nullptr);  // one reference left: nothing closed yet
  EXPECT_TRUE(ops_.Calls().empty());
  EXPECT_EQ(store_.GetRefCount(id), 1);

  store_.ReleaseFile(file, &releaserEntry);
  auto calls = ops_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inode, inode);
  EXPECT_EQ(calls[0].entry, &releaserEntry);
  EXPECT_EQ(calls[0].accessFlags, 3u);
  EXPECT_EQ(calls[0].shareAccess, 5u);
  EXPECT_FALSE(calls[0].flag);
  EXPECT_FALSE(calls[0].skipS3Log);
  EXPECT_EQ(store_.RefFile(id), nullptr);
  EXPECT_EQ(store_.GetSize(), 0u);
}

TEST_F(SessionFileStoreTest, UnknownFilesAndIdsChangeNothing) {
  uint32_t id = store_.AddFile(NewFile());
  SessionFile* file = store_.RefFile(id);
  store_.ReleaseFile(file, nullptr);
  ASSERT_TRUE(store_.RemoveFile(id));  // unreferenced: freed at once, never closed

  SessionFile stray;
  stray.id = id;
  store_.ReleaseFile(&stray, nullptr);
  EXPECT_TRUE(store_.RemoveFile(12345));
  EXPECT_EQ(store_.GetSize(), 0u);
  EXPECT_TRUE(ops_.Calls().empty());
}

TEST_F(SessionFileStoreTest, ReleaseOfAnotherFileUnderTheSameIdIsIgnored) {
  uint32_t id = store_.AddFile(NewFile());
  SessionFile* held = store_.RefFile(id);
  SessionFile impostor;
  impostor.id = id;
  store_.ReleaseFile(&impostor, nullptr);
  EXPECT_EQ(store_.GetRefCount(id), 1);
  store_.ReleaseFile(held, nullptr);
  EXPECT_EQ(store_.GetRefCount(id), 0);
}

TEST_F(SessionFileStoreTest, TakenIdsAreRefused) {
  ASSERT_TRUE(store_.AddFile(NewFile(), 4));
  SessionFile* original = store_.RefFile(4);
  store_.ReleaseFile(original, nullptr);

  EXPECT_FALSE(store_.AddFile(NewFile(), 4));  // the refused file is freed (ASan checks the leak)
  EXPECT_EQ(store_.RefFile(4), original);
  store_.ReleaseFile(original, nullptr);

  SessionFile* recovery = NewFile();
  recovery->id = 4;
  EXPECT_EQ(store_.AddAndRefRecoveryFile(recovery), nullptr);
  EXPECT_EQ(recovery->id, 4u);  // still the caller's and still alive
  delete recovery;
  EXPECT_EQ(store_.GetSize(), 1u);
  EXPECT_EQ(store_.GetRefCount(4), 0);
}

TEST_F(SessionFileStoreTest, RemoveAllFilesHandsOverEveryFileAndNamesTheReferencedOnes) {
  ASSERT_TRUE(store_.AddFile(NewFile(), 9));
  ASSERT_TRUE(store_.AddFile(NewFile(), 3));
  SessionFile* three = store_.RefFile(3);

  std::list<SessionFile*> files;
  std::list<uint32_t> referenced;
  store_.RemoveAllFiles(&files, &referenced);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.front(), three);
  EXPECT_EQ(files.back()->id, 9u);
  EXPECT_EQ(referenced, std::list<uint32_t>{3});
  EXPECT_EQ(store_.GetSize(), 0u);
  EXPECT_EQ(store_.RefFile(3), nullptr);
  for (SessionFile* file : files) delete file;  // still allocated: the caller owns them
}

TEST_F(SessionFileStoreTest, MergeKeepsLocalFileOnIdClash) {
  LogCapture log;
  ASSERT_TRUE(store_.AddFile(NewFile(1), 12));
  SessionFile* local = store_.RefFile(12);
  store_.ReleaseFile(local, nullptr);
  store_.set_last_sfid(40);

  {
    SessionFileStore other(&ops_);
    ASSERT_TRUE(other.AddFile(NewFile(2), 12));
    ASSERT_TRUE(other.AddFile(NewFile(2), 13));
    store_.MergeSessionFiles(&other);
  }  // other's index goes without freeing the moved files

  EXPECT_EQ(store_.GetSize(), 2u);
  EXPECT_EQ(store_.RefFile(12), local);
  store_.ReleaseFile(local, nullptr);
  SessionFile* moved = store_.RefFile(13);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->af, 2u);
  store_.ReleaseFile(moved, nullptr);
  EXPECT_EQ(store_.last_sfid(), 40u);
  EXPECT_NE(log.Read().find("Found same sfid local=(id=c eid=E1 af=1"), std::string::npos);
}

TEST_F(SessionFileStoreTest, FailedCloseAtLastReleaseIsLoggedAndTheFileIsGone) {
  LogCapture log;
  ops_.result = OrvuErr::IoError;
  ASSERT_TRUE(store_.AddFile(NewFile(), 0xAB));
  SessionFile* file = store_.RefFile(0xAB);
  EXPECT_FALSE(store_.RemoveFile(0xAB));
  EntryInfo releaserEntry = MakeEntry("E9", "P9", "name9");
  store_.ReleaseFile(file, &releaserEntry);
  EXPECT_EQ(store_.GetSize(), 0u);
  EXPECT_NE(log.Read().find("Faild to close file sfid=AB peid=P9 eid=E9 fname=name9 err=IoError"),
            std::string::npos);
}

TEST_F(SessionFileStoreTest, FileWithoutInodeIsFreedWithoutClose) {
  SessionFile* file = new SessionFile();
  ASSERT_TRUE(store_.AddFile(file, 1));
  ASSERT_EQ(store_.RefFile(1), file);
  EXPECT_FALSE(store_.RemoveFile(1));
  store_.ReleaseFile(file, nullptr);
  EXPECT_EQ(store_.GetSize(), 0u);
  EXPECT_TRUE(ops_.Calls().empty());
}

TEST_F(SessionFileStoreTest, DecoderDefaults) {
  SessionFile file;
  EXPECT_EQ(file.sa, 1u);
  EXPECT_TRUE(file.rof.support);
  EXPECT_FALSE(file.rof.renamed);
  EXPECT_EQ(file.af, 0u);
  EXPECT_EQ(file.id, 0u);
  EXPECT_FALSE(file.remove_pending);
  EXPECT_EQ(file.rof.ToStr(), "(renamed=false support=true new_owner_id=0 new_peid= new_sfid=0)");
}

// Requests reference and release one file on many threads while it is removed: the inode is
// closed exactly once, by whichever release comes last.
TEST_F(SessionFileStoreTest, ConcurrentReleasesCloseAMarkedFileOnce) {
  for (int round = 0; round < 50; ++round) {
    ops_.calls.clear();
    uint32_t id = store_.AddFile(NewFile());
    constexpr int kThreads = 6;
    std::vector<SessionFile*> refs;
    for (int i = 0; i < kThreads; ++i) refs.push_back(store_.RefFile(id));

    std::atomic<bool> go{false};
    std::vector<std::future<void>> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.push_back(std::async(std::launch::async, [&, i] {
        while (!go) std::this_thread::yield();
        SessionFile* extra = store_.RefFile(id);
        if (extra) store_.ReleaseFile(extra, nullptr);
        store_.ReleaseFile(refs[i], nullptr);
      }));
    }
    EXPECT_FALSE(store_.RemoveFile(id));
    go = true;
    for (auto& t : threads) t.get();
    EXPECT_EQ(ops_.Calls().size(), 1u);
    EXPECT_EQ(store_.GetSize(), 0u);
  }
}

}  // namespace
