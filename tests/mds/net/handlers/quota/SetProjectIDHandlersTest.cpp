// The project-id change (2173) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real metadata store, for what the end-to-end test cannot
// set up: a file that another thread holds exclusively. Runs only inside the test network
// namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/net/message/SetProjectIDMsg.h"
#include "mds/kv/KvConstants.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

constexpr uint32_t kClientId = 77;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class SetProjectIDHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    dir_ = NewDir("D-1");
  }
  void TearDown() override {
    if (!rig_) return;
    dir_.reset();
    client_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  std::unique_ptr<mirrorrig::Reply> Call(const NetMessage& msg) {
    return std::make_unique<mirrorrig::Reply>(rig_->Call(client_.get(), msg));
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<DirInode> dir_;
};

// A file held exclusively by another thread (a move to another server) keeps its id: the file
// reference already refuses it as in use (the inode's own DontExist answers only a hold taken
// after the reference); nothing reaches the project's counters.
TEST_F(SetProjectIDHandlersTest, AFileHeldByAnotherThreadKeepsItsId) {
  CreateFileInfo info = FileInfo("held");
  EntryInfo entry;
  ASSERT_EQ(store_->MakeFile(dir_, &info, Raid0(1 << 20, {101}), &entry, nullptr), OrvuErr::OK);
  FileRefOut ref = store_->RefFile(dir_, &entry, true, false);
  ASSERT_NE(ref.file, nullptr);
  // Thread id 1 is never a worker's.
  ASSERT_TRUE(ref.file->SetExclusiveTid(1));

  SetProjectIDMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0);
  req.parent_entry_info = EntryInfo(3, "root", "D-1", "D-1", DirEntryType::kDirectory, 0);
  req.filename = "held";
  req.file_eid = entry.entry_id;
  req.file_type_id = static_cast<uint8_t>(DirEntryType::kRegularFile);
  req.projid = 5;
  std::unique_ptr<mirrorrig::Reply> reply = Call(req);
  const auto* resp = dynamic_cast<const SetProjectIDRespMsg*>(reply->msg.get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->result, OrvuErr::InUse);
  EXPECT_EQ(resp->chunk_result, OrvuErr::OK);
  {
    std::shared_lock lock(ref.file->inode_lock());
    EXPECT_EQ(ref.file->disk_inode().project_id, 0u);
  }
  std::string counter;
  EXPECT_NE(kv_->Get(kv::kCfProjectQuota, "5:f", &counter), OrvuErr::OK) << "no counter for the new project";
}

}  // namespace
