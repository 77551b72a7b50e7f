// The bucket-link file operations (2189) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real metadata store: the unused check by name and by the
// file's own entry, the hand-back of a file another group owns, the drop's refusals, and who may
// send it. Node 4 is registered at 127.0.0.1; other requesters come from 10.250.0.1. Runs only
// inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "mds/net/handlers/s3link/BucketLinkFileOpMsgEx.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/FileUses.h"
#include "tests/support/SyncAppDefaults.h"
#include "tests/support/TieringAppDefaults.h"

using s3link::BucketLinkFileOpMsg;
using s3link::BucketLinkFileOpRespMsg;

namespace {

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// The store's application with an S3 store and client pool, for the drop's look at the object.
class DropApp : public storetest::TestApp, public testsupport::TieringAppDefaults, public testsupport::SyncAppDefaults {
 public:
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return nullptr; }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 1; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  AwsS3ClientPool* s3_client_pool() override { return pool; }
  bool GetLinkBucketID(uint32_t link_id, uint32_t* bucket_id) override {
    S3LinkCfg cfg;
    if (!s3.GetS3LinkCfg(link_id, cfg)) return false;
    *bucket_id = cfg.buckets.default_bucket_id;
    return true;
  }

  S3Store s3;
  AwsS3ClientPool* pool = nullptr;
};

class BucketLinkFileOpTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 3;  // the files made here name 3 as their owner
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->SetGroup(3, 4);
    dir_ = NewDir("D1");
  }
  void TearDown() override {
    if (!rig_) return;
    rig_.reset();
    dir_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  BucketLinkFileOpMsg Op(uint32_t op, const std::string& name) {
    BucketLinkFileOpMsg msg;
    msg.op = op;
    msg.name = name;
    msg.parent.entry_id = "D1";
    msg.parent.owner_node_id = 3;
    return msg;
  }
  // The reply, or null when none came.
  std::unique_ptr<BucketLinkFileOpRespMsg> Call(const BucketLinkFileOpMsg& msg, bool from_mds = true) {
    std::unique_ptr<StandardSocket> sock = rig_->Connect(from_mds, NodeType::kMds, from_mds ? 4 : 9);
    mirrorrig::Reply r = rig_->Call(sock.get(), msg);
    auto* resp = dynamic_cast<BucketLinkFileOpRespMsg*>(r.msg.get());
    if (resp == nullptr) return nullptr;
    r.msg.release();
    return std::unique_ptr<BucketLinkFileOpRespMsg>(resp);
  }
  int Result(const BucketLinkFileOpMsg& msg, bool from_mds = true) {
    auto reply = Call(msg, from_mds);
    return reply ? static_cast<int>(reply->result) : -1;
  }
  FileRefOut Ref(EntryInfo& entry) { return store_->RefFile(&entry, false, false, true, false, false); }
  void SetLayer(EntryInfo& entry, uint32_t layer) {
    FileRefOut ref = Ref(entry);
    ASSERT_TRUE(ref.file);
    std::unique_lock lock(ref.file->inode_lock());
    ref.file->disk_inode().tiering_layer = layer;
    ASSERT_EQ(ref.file->SaveToDisk(&entry, true), OrvuErr::OK);
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::shared_ptr<DirInode> dir_;
};

TEST_F(BucketLinkFileOpTest, TheCheckByNameAnswersForFilesOfItsOwnGroup) {
  EntryInfo idle = NewFile(dir_, "idle");
  EntryInfo open = NewFile(dir_, "open");
  FileRefOut held = Ref(open);
  ASSERT_TRUE(held.file);
  ASSERT_TRUE(held.file->MarkOpen(1));

  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "idle")), 0);
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "open")), static_cast<int>(OrvuErr::InUse));
  EXPECT_TRUE(log_.Contains("File is in use ei="));
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "gone")), static_cast<int>(OrvuErr::DontExist));
  EXPECT_TRUE(log_.Contains("Failed to fetch ei f=gone"));
  (void)idle;

  // Uses that ended leave a cached file unused; an open held makes it in use.
  EntryInfo used = NewFile(dir_, "used");
  FileRefOut keep = Ref(used);
  ASSERT_TRUE(keep.file);
  testsupport::OpenCloseSetTwice(*store_, used);
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "used")), 0);
  {
    testsupport::OpenUse reader(*store_, used);
    ASSERT_EQ(reader.err(), OrvuErr::OK);
    EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "used")), static_cast<int>(OrvuErr::InUse));
  }
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "used")), 0);
}

TEST_F(BucketLinkFileOpTest, AFileOfAnotherGroupIsHandedBackAndTheRepeatUsesItsEntry) {
  EntryInfo entry = NewFile(dir_, "f");
  app_.group_id = 1;
  auto reply = Call(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "f"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->result, OrvuErr::RofFile);
  EXPECT_TRUE(reply->IsFeatureFlagSet(BucketLinkFileOpRespMsg::kFlagFileEntry));
  EXPECT_EQ(reply->file.entry_id, entry.entry_id);

  // The repeat names the file itself: name and parent are not looked at.
  BucketLinkFileOpMsg again = Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "no such name");
  again.parent.entry_id = "NOSUCHDIR";
  again.use_file_ei = true;
  again.file = reply->file;
  again.AddFeatureFlag(BucketLinkFileOpMsg::kFlagFileEntry);
  EXPECT_EQ(Result(again), 0);
  FileRefOut held = Ref(entry);
  ASSERT_TRUE(held.file);
  ASSERT_TRUE(held.file->MarkOpen(2));
  EXPECT_EQ(Result(again), static_cast<int>(OrvuErr::InUse));

  // Without the entry flag the request is handled by name, and the name is not there.
  again.ClearFeatureFlag(BucketLinkFileOpMsg::kFlagFileEntry);
  EXPECT_EQ(Result(again), static_cast<int>(OrvuErr::DontExist));
}

TEST_F(BucketLinkFileOpTest, TheDropKeepsTheDataOfFilesWhoseOnlyCopyIsLocalOrInUse) {
  EntryInfo local = NewFile(dir_, "local");
  EntryInfo mixed = NewFile(dir_, "mixed");
  SetLayer(local, 1);
  SetLayer(mixed, 2);
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpDropFileData, "local")), static_cast<int>(OrvuErr::NotSupported));
  EXPECT_TRUE(log_.Contains("Failed as file not in mixed mode ei="));
  EXPECT_TRUE(log_.Contains("layer=1"));
  {
    FileRefOut held = Ref(mixed);
    ASSERT_TRUE(held.file);
    ASSERT_TRUE(held.file->MarkOpen(1));
    EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpDropFileData, "mixed")), static_cast<int>(OrvuErr::InUse));
    EXPECT_TRUE(log_.Contains("Failed as file is in use ei="));
    ASSERT_EQ(held.file->MarkClose(&mixed, 1), OrvuErr::OK);
  }
  // No bucket can be asked whether the object is there: the chunks stay.
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpDropFileData, "mixed")), static_cast<int>(OrvuErr::NotSupported));
  EXPECT_TRUE(log_.Contains("Failed to load bucket ei="));
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpDropFileData, "gone")), static_cast<int>(OrvuErr::DontExist));
}

// Against a real object store (s3rver): the chunks go only while the object is there with the
// ETag the file recorded.
TEST_F(BucketLinkFileOpTest, TheDropLooksAtTheObjectFirst) {
  std::string why;
  if (!testpeers::S3rverProcess::Available(&why)) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  testpeers::S3rverProcess server(testpeers::S3rverProcess::Options{false, {"bkt"}});
  AwsS3ClientPool::Settings settings;
  settings.client_request_timeout_ms = 5000;
  AwsS3ClientPool pool(settings);
  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = 7;
  cfg.host = server.path_endpoint();
  cfg.bucket_name = "bkt";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access.Assign("S3RVER");
  cfg.secret.Assign("S3RVER");
  S3LinkCfg link;
  link.link_id = 3;
  link.buckets.default_bucket_id = 7;

  EntryInfo entry = NewFile(dir_, "f");
  auto record = [&](const std::string& etag) {
    FileRefOut ref = Ref(entry);
    ASSERT_TRUE(ref.file);
    std::unique_lock lock(ref.file->inode_lock());
    ref.file->disk_inode().tiering_layer = 2;
    ref.file->disk_inode().s3link_id = 3;
    ref.file->disk_inode().s3_key = "obj/f";
    ref.file->disk_inode().etag = etag;
    ASSERT_EQ(ref.file->SaveToDisk(&entry, true), OrvuErr::OK);
  };
  auto drop = [&] {
    s3link::BucketLinkFileOpMsgEx msg;
    msg.op = BucketLinkFileOpMsg::kOpDropFileData;
    msg.name = "f";
    msg.parent.entry_id = "D1";
    return msg.DropFileData();
  };

  DropApp app;
  app.store = app_.store;
  app.kv = app_.kv;
  app.node_id = 3;
  app.group_id = 3;
  app.pool = &pool;
  app.s3.SyncS3InfoFromList({7}, {cfg}, {}, {}, {link});

  record("abc");
  EXPECT_EQ(drop(), OrvuErr::DontExist) << "no object: the chunks are the only copy";
  server.PutObject("bkt", "obj/f", "data");
  EXPECT_EQ(drop(), OrvuErr::RemoteChanged) << "someone else wrote the object";
  std::shared_ptr<tiering::S3IO> io = tiering::CreateS3IO(cfg.type, &pool);
  io->bucket_cfg() = cfg;
  tiering::Context head;
  head.key = "obj/f";
  ASSERT_TRUE(io->HeadObject(head, false).ok());
  record(head.etag);
  // The file's target is in no cluster map, so the removal has nothing to ask and succeeds.
  EXPECT_EQ(drop(), OrvuErr::OK);
}

TEST_F(BucketLinkFileOpTest, UnknownOpsStrangersAndPathLikeIdsChangeNothing) {
  EntryInfo entry = NewFile(dir_, "f");
  SetLayer(entry, 2);
  // Ids are parts of the store's paths: one that could name another path is refused first.
  for (const char* id : {"..", "D1/../D1", ""}) {
    SCOPED_TRACE(id);
    BucketLinkFileOpMsg drop = Op(BucketLinkFileOpMsg::kOpDropFileData, "f");
    drop.parent.entry_id = id;
    EXPECT_EQ(Result(drop), static_cast<int>(OrvuErr::InvalidArgument));
    BucketLinkFileOpMsg by_entry = Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "f");
    by_entry.use_file_ei = true;
    by_entry.file = entry;
    by_entry.file.entry_id = id;
    by_entry.AddFeatureFlag(BucketLinkFileOpMsg::kFlagFileEntry);
    EXPECT_EQ(Result(by_entry), static_cast<int>(OrvuErr::InvalidArgument));
  }
  for (uint32_t op : {0u, 3u}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Result(Op(op, "f")), 0);
  }
  EXPECT_TRUE(log_.Contains("Unknown bucket-link file op=3"));
  EXPECT_EQ(Result(Op(BucketLinkFileOpMsg::kOpCheckFileUnused, "f"), false),
            static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(log_.Contains("Refused BucketLinkFileOpMsg from unknown sender="));
}

}  // namespace
