// The rename handler (2023) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real metadata store: local node 3 in mirror group 1 with its
// scripted buddy 4 and a client at 10.250.0.1. What a mirrored primary forwards, and the blocked
// bucket link. Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/kv/RecycleKv.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kClientId = 77;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class RenameHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type != RenameMsg::kMsgType) return PeerAction::None();
      forwards_.push_back(m.bytes);
      return PeerAction::Reply(RenameRespMsg(0));
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    if (!rig_) return;
    client_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  static EntryInfo Dir(const std::string& id, bool mirrored) {
    return mirrored ? EntryInfo(1, "root", id, "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                    : EntryInfo(3, "root", id, "d", DirEntryType::kDirectory, 0);
  }
  static RenameMsg Req(const EntryInfo& dir, const std::string& from, const std::string& to, uint16_t features) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kRegularFile;
    req.from = dir;
    req.to = dir;
    req.old_name = from;
    req.new_name = to;
    req.AddFeatureFlag(features);
    return req;
  }
  // A mirrored directory, owned by mirror group 1 as the server makes one.
  std::shared_ptr<DirInode> GroupDir(const std::string& id) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, 1000, 100, 1, 0, 0, *p, true, false, false, 0);
    d.SetParentInfo("root", 1);
    MakeParents(PersistFS::CalcDirDentriesPath(id, true));
    MakeParents(PersistFS::CalcInodePath(id, true));
    EXPECT_EQ(store_->MakeDir(d), OrvuErr::OK);
    return store_->RefDir(id, true, true, false).dir;
  }
  Reply Call(const NetMessage& msg) { return rig_->Call(client_.get(), msg); }
  std::unique_ptr<RenameMsg> Forward(size_t i) {
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(forwards_.at(i).data(), forwards_.at(i).size());
    auto* rename = dynamic_cast<RenameMsg*>(msg.get());
    if (rename == nullptr) return nullptr;
    msg.release();
    return std::unique_ptr<RenameMsg>(rename);
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::vector<std::vector<char>> forwards_;
};

// A file renamed over another under a bin: one forward with 0x482, the primary's time, bin and
// both sets of times, none of the client's own values; the retry answers from the saved outcome.
TEST_F(RenameHandlersTest, MirroredPrimaryForwardsItsChoicesOnce) {
  std::shared_ptr<DirInode> dir = GroupDir("D-M");
  ASSERT_NE(dir, nullptr);
  EntryInfo a = NewFile(dir, "a");
  EntryInfo b = NewFile(dir, "b");
  MakeParents(PersistFS::CalcInodePath(b.entry_id, true));
  app_.recycle_bins["/r/b"] = 7;
  RenameMsg req = Req(Dir("D-M", true), "a", "b",
                      0x20 | RenameMsg::kFlagFileEvent | RenameMsg::kFlagRecycleId | RenameMsg::kFlagOpTimestamps);
  req.fe.path = "/r/a";
  req.fe.has_second_path = true;
  req.fe.second_path = "/r/b";
  req.recycle_id = 3;
  req.op_timestamps = 1234;
  req.AddMsgFlag(kMsgFlagSeqNo);
  req.set_seqno(5);

  Reply r = Call(req);
  ASSERT_EQ(r.type(), RenameRespMsg::kMsgType);
  EXPECT_EQ(r.code(), 0u);
  ASSERT_EQ(forwards_.size(), 1u);
  std::unique_ptr<RenameMsg> fwd = Forward(0);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_EQ(fwd->feature_flags() & 0x482, 0x482);
  EXPECT_EQ(fwd->recycle_id, 7u);
  EXPECT_NE(fwd->op_timestamps, 1234u);
  EXPECT_EQ(fwd->origin_node_id(), kClientId);
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(b.entry_id, rec), OrvuErr::OK);
  EXPECT_EQ(rec.recycle_id, 7u);
  EXPECT_EQ(rec.del_time, fwd->op_timestamps);
  StatData st;
  dir->Stat(st, nullptr, nullptr);
  EXPECT_EQ(fwd->source_timestamps.mtime.sec, st.mtime.sec);
  EXPECT_EQ(fwd->source_timestamps.mtime.nsec, st.mtime.nsec);
  EntryInfo renamed = a;
  FileRefOut file = store_->RefFile(dir, &renamed, false, false);
  ASSERT_NE(file.file, nullptr);
  const StatData fst = file.file->GetStat(false).second;
  EXPECT_EQ(fwd->target_timestamps.ctime.sec, fst.ctime.sec);
  EXPECT_EQ(fwd->target_timestamps.ctime.nsec, fst.ctime.nsec);

  // The retry: the saved result, no second forward.
  r = Call(req);
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(forwards_.size(), 1u);
}

// A blocked link refuses a link-aware client; without a block it renames.
TEST_F(RenameHandlersTest, BlockedLinkRefusesTheRename) {
  std::shared_ptr<DirInode> dir = NewDir("D-L", storetest::DirSpec{.link_id = 5});
  NewFile(dir, "f", MetaStore::kMinS3ChunkSize);
  rig_->app.blocked_link = [](uint32_t id) { return id == 5; };
  const size_t mark = log_.Read().size();
  Reply r = Call(Req(Dir("D-L", false), "f", "g", 0x20));
  EXPECT_EQ(r.code(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_NE(log_.Read().substr(mark).find("Blocked io link=5 msg=Rename"), std::string::npos);
  EXPECT_EQ(dir->GetDentry("g").first, OrvuErr::DontExist);
  rig_->app.blocked_link = nullptr;
  EXPECT_EQ(Call(Req(Dir("D-L", false), "f", "g", 0x20)).code(), 0u);
  EXPECT_TRUE(forwards_.empty());
}

}  // namespace
