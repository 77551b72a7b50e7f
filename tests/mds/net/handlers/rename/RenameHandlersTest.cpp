// The rename handler (2023) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real metadata store: local node 3 in mirror group 1 with its
// scripted buddy 4 and a client at 10.250.0.1. What a mirrored primary forwards, and the blocked
// bucket link. Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "mds/kv/RecycleKv.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/FileUses.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kClientId = 77;

// Takes the attribute stream that follows a moving file insert (u32 name length, name, u64
// value length, value; a u32 0 ends it) and keeps the names; false when it broke off.
bool TakeAttrStream(const PeerMsg& m, std::vector<std::string>* names) {
  for (;;) {
    uint32_t name_len = 0;
    if (!m.read_more(&name_len, sizeof(name_len))) return false;
    if (name_len == 0) return true;
    if (name_len > 255) return false;
    std::string name(name_len, '\0');
    uint64_t value_len = 0;
    if (!m.read_more(name.data(), name_len) || !m.read_more(&value_len, sizeof(value_len)) || value_len > 65536) {
      return false;
    }
    std::vector<char> value(value_len);
    if (value_len > 0 && !m.read_more(value.data(), value_len)) return false;
    names->push_back(name);
  }
}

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
    // Node 4 is the buddy and also the owner of the far directory "D-T".
    rig_->script.answer = [this](const PeerMsg& m) {
      switch (m.header.msg_type) {
        case RenameMsg::kMsgType:
          forwards_.push_back(m.bytes);
          return PeerAction::Reply(RenameRespMsg(0));
        case MovingFileInsertMsg::kMsgType:
          ++file_inserts_;
          insert_features_ = m.header.feature_flags;
          if (!TakeAttrStream(m, &streamed_attrs_)) return PeerAction::Close();
          return PeerAction::Reply(MovingFileInsertRespMsg(OrvuErr::OK));
        case MovingDentryInsertMsg::kMsgType:
          dentry_inserts_.push_back(m.bytes);
          return PeerAction::Reply(MovingDentryInsertRespMsg(0));
        case RmDirEntryMsg::kMsgType:
          ++withdrawals_;
          return PeerAction::Reply(RmDirEntryRespMsg(0));
        default:
          return PeerAction::None();
      }
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    RenameMsgEx::file_unlink_hook = nullptr;
    RenameMsgEx::rof_transfer_hook = nullptr;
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

  std::string EidOf(std::shared_ptr<DirInode>& dir, const std::string& name) {
    auto [err, d] = dir->GetDentry(name);
    return err == OrvuErr::OK && d ? d->eid() : "<none>";
  }
  // A file whose rof hash directory exists, as on a started server (the store fixture makes
  // only the directory trees it is told of).
  EntryInfo NewRofReadyFile(std::shared_ptr<DirInode>& dir, const std::string& name) {
    EntryInfo e = NewFile(dir, name);
    MakeParents(PersistFS::CalcRofInodePath(e.entry_id));
    return e;
  }
  static EntryInfo FarDir() { return EntryInfo(4, "root", "D-T", "t", DirEntryType::kDirectory, 0); }
  // A rename of dir/name into the far directory.
  Reply MoveFar(const std::string& name, uint16_t features) {
    RenameMsg req = Req(Dir("D-S", false), name, "n" + name, features);
    req.to = FarDir();
    return Call(req);
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::vector<std::vector<char>> forwards_;
  int file_inserts_ = 0;
  uint16_t insert_features_ = 0;
  std::vector<std::string> streamed_attrs_;
  std::vector<std::vector<char>> dentry_inserts_;
  int withdrawals_ = 0;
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

// A file another holder keeps cannot move whole: 9 (also with two links); a running migration
// is asked to give the file up and the client gets 3, not saved, so that its retry runs again
// and moves the file once the migration let it go.
TEST_F(RenameHandlersTest, BusyFileRefusedAndMigrationInterrupted) {
  std::shared_ptr<DirInode> dir = NewDir("D-S");
  EntryInfo busy = NewFile(dir, "b");
  EntryInfo linked = NewFile(dir, "l", 8 << 20);  // a linked file takes S3-sized chunks
  EntryInfo moving = NewFile(dir, "m");
  FileRefOut held = store_->RefFile(dir, &busy, true, false);
  ASSERT_NE(held.file, nullptr);
  {
    FileRefOut l = store_->RefFile(dir, &linked, false, false);
    ASSERT_NE(l.file, nullptr);
    ASSERT_EQ(l.file->AddNrHardlinks(&linked, 1), OrvuErr::OK);
  }
  EXPECT_EQ(MoveFar("b", 0x20).code(), static_cast<uint32_t>(OrvuErr::InUse));
  EXPECT_EQ(MoveFar("l", 0x20).code(), static_cast<uint32_t>(OrvuErr::InUse));

  FileRefOut migration = store_->RefFile(dir, &moving, true, false);
  ASSERT_NE(migration.file, nullptr);
  migration.file->SetMigrationMarks(true, false);
  const size_t mark = log_.Read().size();
  EXPECT_EQ(MoveFar("m", 0x20).code(), static_cast<uint32_t>(OrvuErr::RpcSendFailed));
  EXPECT_TRUE(migration.file->state().migrate_interrupt);
  EXPECT_NE(log_.Read().substr(mark).find("Interrupt in-progress migration eid=" + moving.entry_id),
            std::string::npos);
  EXPECT_EQ(file_inserts_, 0);
  EXPECT_EQ(EidOf(dir, "m"), moving.entry_id);
  // Once the migration has let the file go, the retry moves it: one insert, the name gone here.
  migration.file->SetMigrationMarks(false, true);
  migration = FileRefOut();
  EXPECT_EQ(MoveFar("m", 0x20).code(), 0u);
  EXPECT_EQ(file_inserts_, 1);
  EXPECT_EQ(EidOf(dir, "m"), "<none>");
  EXPECT_EQ(EidOf(dir, "b"), busy.entry_id);
  EXPECT_EQ(EidOf(dir, "l"), linked.entry_id);
}

// Uses that ended do not make a file busy: a file kept cached while it was opened, closed and set
// twice moves whole to the other server; while an open holds it, it is InUse.
TEST_F(RenameHandlersTest, OnlyAHeldUseKeepsTheFileFromMoving) {
  std::shared_ptr<DirInode> dir = NewDir("D-S");
  EntryInfo used = NewFile(dir, "u");
  FileRefOut keep = store_->RefFile(dir, &used, false, false);
  ASSERT_NE(keep.file, nullptr);
  testsupport::OpenCloseSetTwice(*store_, used);
  {
    testsupport::OpenUse open(*store_, used);
    ASSERT_EQ(open.err(), OrvuErr::OK);
    EXPECT_EQ(MoveFar("u", 0x20).code(), static_cast<uint32_t>(OrvuErr::InUse));
    EXPECT_EQ(file_inserts_, 0);
  }
  EXPECT_EQ(MoveFar("u", 0x20).code(), 0u);
  EXPECT_EQ(file_inserts_, 1);
  EXPECT_EQ(EidOf(dir, "u"), "<none>");
}

// A linked file with a pending preload, modified since its creation: its record, keyed by its
// birth time, is found, and the insert says so (0x8), for the destination to keep the preload.
TEST_F(RenameHandlersTest, AFileWithAPreloadRecordMovesWithIt) {
  std::shared_ptr<DirInode> dir = NewDir("D-S", storetest::DirSpec{.link_id = 3});
  EntryInfo linked = NewFile(dir, "l", 8 << 20);  // a linked file takes S3-sized chunks
  int64_t birth = 0;
  {
    FileRefOut ref = store_->RefFile(dir, &linked, false, false);
    ASSERT_NE(ref.file, nullptr);
    std::unique_lock lock(ref.file->inode_lock());
    DiskFileInode& rec = ref.file->disk_inode();
    ASSERT_EQ(rec.s3link_id, 3u);
    birth = rec.stat.btime.sec;
    rec.stat.mtime.sec = birth + 5000;
    ASSERT_EQ(ref.file->SaveToDisk(&linked, true), OrvuErr::OK);
  }
  ASSERT_EQ(kv_->BucketLinkAdd(3, birth, linked.entry_id, "D-S", 0), OrvuErr::OK);
  EXPECT_EQ(MoveFar("l", 0x20).code(), 0u);
  ASSERT_EQ(file_inserts_, 1);
  EXPECT_EQ(insert_features_ & MovingFileInsertMsg::kFlagHasLinkRecord, MovingFileInsertMsg::kFlagHasLinkRecord);
}

// An open file moved with 0x200: only its dentry travels (2061, marked renamed-open, with the
// source's link and the current format bits), the inode goes into the rof area here, and the
// client is told so (reply bit 0x1).
TEST_F(RenameHandlersTest, OpenFileMovesItsDentryOnly) {
  std::shared_ptr<DirInode> dir = NewDir("D-S");
  EntryInfo open = NewRofReadyFile(dir, "o");
  FileRefOut handle = store_->RefFile(dir, &open, true, false);
  ASSERT_NE(handle.file, nullptr);

  Reply r = MoveFar("o", 0x20 | 0x200);
  ASSERT_EQ(r.type(), RenameRespMsg::kMsgType);
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.msg->feature_flags() & 0x1, 0x1);
  ASSERT_EQ(dentry_inserts_.size(), 1u);
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(dentry_inserts_[0].data(), dentry_inserts_[0].size());
  auto* sent = dynamic_cast<MovingDentryInsertMsg*>(msg.get());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->feature_flags(), 0x2 | 0x10 | 0x40);
  EXPECT_EQ(sent->new_name, "no");
  EXPECT_EQ(sent->from_ei.entry_id, open.entry_id);
  Dentry carried;
  ASSERT_EQ(carried.DecodeToSelf(sent->serialized_dentry.data(), static_cast<uint32_t>(sent->serialized_dentry.size()),
                                 nullptr, nullptr),
            OrvuErr::OK);
  EXPECT_TRUE(carried.rof());
  EXPECT_EQ(carried.inode().orig_peid, "D-S");
  EXPECT_EQ(EidOf(dir, "o"), "<none>");
  EXPECT_TRUE(handle.file->is_rof());
  struct stat st {};
  EXPECT_EQ(::stat(PersistFS::CalcRofInodePath(open.entry_id).c_str(), &st), 0);
  EXPECT_EQ(withdrawals_, 0);
  handle = FileRefOut();

  // A file with two links takes the same road.
  EntryInfo linked = NewRofReadyFile(dir, "h");
  {
    FileRefOut l = store_->RefFile(dir, &linked, false, false);
    ASSERT_NE(l.file, nullptr);
    ASSERT_EQ(l.file->AddNrHardlinks(&linked, 1), OrvuErr::OK);
  }
  r = MoveFar("h", 0x20 | 0x200);
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.msg->feature_flags() & 0x1, 0x1);
  EXPECT_EQ(dentry_inserts_.size(), 2u);
  EXPECT_EQ(EidOf(dir, "h"), "<none>");
  EXPECT_EQ(::stat(PersistFS::CalcRofInodePath(linked.entry_id).c_str(), &st), 0);
}

// After the far dentry exists, a failed removal of the source name (a disk error, answered as
// such), or a failed transfer into the rof area, withdraws the far dentry (2057) and leaves the
// source name in place; without 0x200 an open file stays busy.
TEST_F(RenameHandlersTest, OpenFileMoveUndoesTheFarDentryOnFailure) {
  std::shared_ptr<DirInode> dir = NewDir("D-S");
  EntryInfo open = NewRofReadyFile(dir, "o");
  FileRefOut handle = store_->RefFile(dir, &open, true, false);
  ASSERT_NE(handle.file, nullptr);
  EXPECT_EQ(MoveFar("o", 0x20).code(), static_cast<uint32_t>(OrvuErr::InUse));
  EXPECT_TRUE(dentry_inserts_.empty());

  RenameMsgEx::file_unlink_hook = [] { return OrvuErr::IoError; };
  Reply failed = MoveFar("o", 0x20 | 0x200);
  EXPECT_EQ(failed.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(failed.text(), "Disk error");
  EXPECT_EQ(withdrawals_, 1);
  EXPECT_EQ(EidOf(dir, "o"), open.entry_id);
  RenameMsgEx::file_unlink_hook = nullptr;

  RenameMsgEx::rof_transfer_hook = [] { return OrvuErr::NoSpaceLeft; };
  EXPECT_EQ(MoveFar("o", 0x20 | 0x200).code(), static_cast<uint32_t>(OrvuErr::NoSpaceLeft));
  EXPECT_EQ(withdrawals_, 2);
  EXPECT_EQ(EidOf(dir, "o"), open.entry_id);
  EXPECT_EQ(dentry_inserts_.size(), 2u);
  handle = FileRefOut();
}

}  // namespace
