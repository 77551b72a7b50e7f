// The destination's side of an open-file move or a cross-server hard link (2061) through the
// server's own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real metadata
// store: local node 3 in mirror group 1, node 4 (a registered metadata server, its buddy and the
// keeper of the moved inodes) sending the insert. What lands, what is refused, a replaced
// renamed-open target, and what a mirrored primary forwards. Runs only inside the test network
// namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kKeeper = 4;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class MovingDentryInsertTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type == RmRofFileInodeMsg::kMsgType) {
        ++rof_removals_;
        return PeerAction::Reply(RmRofFileInodeRespMsg(keeper_result_));
      }
      if (m.header.msg_type == MovingDentryInsertMsg::kMsgType) {
        forwards_.push_back(m.bytes);
        return PeerAction::Reply(MovingDentryInsertRespMsg(0));
      }
      return PeerAction::None();
    };
    src_ = NewDir("D-SRC");
    dst_ = NewDir("D-DST", storetest::DirSpec{.link_id = 3});
    plain_ = NewDir("D-PLN");
    file_ = NewFile(src_, "f");
    record_ = RofRecord("f");
  }
  void TearDown() override {
    if (!rig_) return;
    peer_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  // The record an open-file move sends: the source dentry, marked renamed-open.
  std::vector<char> RofRecord(const std::string& name) {
    auto [err, d] = src_->GetDentry(name);
    EXPECT_EQ(err, OrvuErr::OK);
    std::vector<char> buf(FileInode::kInodeBufLen);
    Dentry copy;
    auto [enc, len] = d->EncodeDentry(buf.data(), static_cast<unsigned>(buf.size()));
    EXPECT_EQ(enc, OrvuErr::OK);
    EXPECT_EQ(copy.DecodeToSelf(buf.data(), len, nullptr, nullptr), OrvuErr::OK);
    copy.set_rof(true);
    auto [again, copy_len] = copy.EncodeDentry(buf.data(), static_cast<unsigned>(buf.size()));
    EXPECT_EQ(again, OrvuErr::OK);
    buf.resize(copy_len);
    return buf;
  }
  MovingDentryInsertMsg Req(const std::string& dir, const std::string& name, uint16_t features = 0x2 | 0x10 | 0x40,
                            uint32_t link = 3) {
    MovingDentryInsertMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from_ei = file_;
    req.from_ei.owner_node_id = kKeeper;
    req.to_dir = EntryInfo(3, "root", dir, "dst", DirEntryType::kDirectory, 0);
    req.new_name = name;
    req.client = 7;
    req.serialized_dentry = record_;
    req.link_id = link;
    req.AddFeatureFlag(features);
    return req;
  }
  Reply Insert(const NetMessage& req) {
    if (!peer_) peer_ = rig_->Connect(true, NodeType::kMds, kKeeper);
    return rig_->Call(peer_.get(), req);
  }
  std::shared_ptr<Dentry> Named(std::shared_ptr<DirInode>& dir, const std::string& name) {
    auto [err, d] = dir->GetDentry(name);
    return err == OrvuErr::OK ? d : nullptr;
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> peer_;
  std::shared_ptr<DirInode> src_;
  std::shared_ptr<DirInode> dst_;
  std::shared_ptr<DirInode> plain_;
  EntryInfo file_;
  std::vector<char> record_;
  std::vector<std::vector<char>> forwards_;
  int rof_removals_ = 0;
  uint32_t keeper_result_ = 0;
};

// The dentry lands as a renamed-open entry: the name file alone with its record in "user.orvu",
// owned by the keeper; a repeat of the same insert answers 0 and changes nothing.
TEST_F(MovingDentryInsertTest, InsertsARenamedOpenDentry) {
  Reply r = Insert(Req("D-DST", "nf"));
  ASSERT_EQ(r.type(), MovingDentryInsertRespMsg::kMsgType);
  EXPECT_EQ(r.code(), 0u);
  std::shared_ptr<Dentry> d = Named(dst_, "nf");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->rof());
  EXPECT_EQ(d->owner(), kKeeper);
  EXPECT_EQ(d->eid(), file_.entry_id);
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-DST", false);
  EXPECT_TRUE(Exists(dentries + "/nf"));
  EXPECT_FALSE(Exists(PersistFS::CalcDentryEidPath(dentries, file_.entry_id)));
  EXPECT_GT(::lgetxattr((dentries + "/nf").c_str(), "user.orvu", nullptr, 0), 0);

  EXPECT_EQ(Insert(Req("D-DST", "nf")).code(), 0u);
  EXPECT_EQ(Named(dst_, "nf")->eid(), file_.entry_id);
}

// Withdrawing the insert (2057, as a move that could not give up its source name sends it)
// removes exactly what the insert made, the name file, answers 0, and leaves no file behind in
// the directory (no entry-id file and no temporary rof name); the file count is back.
TEST_F(MovingDentryInsertTest, WithdrawRemovesExactlyTheRenamedOpenDentry) {
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-DST", false);
  auto files = [&dentries] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dentries)) {
      if (!e.is_directory()) out.push_back(e.path().lexically_relative(dentries).string());
    }
    return out;
  };
  const std::vector<std::string> before = files();
  ASSERT_EQ(Insert(Req("D-DST", "nf")).code(), 0u);
  RmDirEntryMsg rm;
  rm.header().compat_flags = kCompatFlagDefault;
  rm.parent_info = EntryInfo(3, "root", "D-DST", "dst", DirEntryType::kDirectory, 0);
  rm.entry_name = "nf";
  Reply r = Insert(rm);
  ASSERT_EQ(r.type(), RmDirEntryMsg::kRespMsgType) << r.text();
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(Named(dst_, "nf"), nullptr);
  EXPECT_EQ(files(), before);
  std::shared_lock lock(dst_->lock());
  EXPECT_EQ(dst_->disk_inode().nr_subfiles, 0u);
}

// Refusals that leave the directory as it was.
TEST_F(MovingDentryInsertTest, RefusalsChangeNothing) {
  Dentry sub(DirEntryType::kDirectory, "sub", "D-SUB", 3);
  ASSERT_EQ(dst_->CreateDentry(sub, "", false), OrvuErr::OK);
  EntryInfo taken = NewFile(plain_, "taken");
  struct Case {
    const char* what;
    std::string dir;
    std::string name;
    uint16_t features;
    uint32_t link;
    std::vector<char> record;
    OrvuErr want;
    const char* log;
  };
  const std::vector<char> garbage(40, '\x7f');
  const Case cases[] = {
      {"another bucket link", "D-DST", "n1", 0x2 | 0x40, 7, record_, OrvuErr::PermissionDenied,
       "MovingDentryInsert not in same bucketlink"},
      {"no link carried", "D-DST", "n2", 0x2, 3, record_, OrvuErr::PermissionDenied, "from_linkID=0 to_linkID=3"},
      {"a directory under the name", "D-DST", "sub", 0x2 | 0x40, 3, record_, OrvuErr::AlreadyExist, "err=AlreadyExist"},
      {"a hard link keeps the name", "D-PLN", "taken", 0x1 | 0x2 | 0x40, 0, record_, OrvuErr::AlreadyExist, "err=AlreadyExist"},
      {"a sender of another version", "D-DST", "n3", 0x40, 3, record_, OrvuErr::TryAgain, "mimatched oss version"},
      {"a record that does not decode", "D-DST", "n4", 0x2 | 0x40, 3, garbage, OrvuErr::InternalError,
       "Failed to decode filedentry"},
  };
  for (const Case& c : cases) {
    MovingDentryInsertMsg req = Req(c.dir, c.name, c.features, c.link);
    req.serialized_dentry = c.record;
    const size_t mark = log_.Read().size();
    Reply r = Insert(req);
    EXPECT_EQ(r.code(), static_cast<uint32_t>(c.want)) << c.what;
    EXPECT_NE(log_.Read().substr(mark).find(c.log), std::string::npos) << c.what;
  }
  // A name of an inode that another server (5) keeps: that keeper alone inserts it.
  {
    MovingDentryInsertMsg req = Req("D-DST", "n5");
    req.from_ei.owner_node_id = 5;
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Insert(req).code(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
    EXPECT_NE(log_.Read().substr(mark).find("Refused MovingDentryInsertMsg dir=D-SRC from sender="), std::string::npos);
  }
  EXPECT_EQ(rof_removals_, 0);
  EXPECT_EQ(Named(dst_, "sub")->eid(), "D-SUB");
  EXPECT_EQ(Named(plain_, "taken")->eid(), taken.entry_id);
  for (const char* name : {"n1", "n2", "n3", "n4", "n5"}) EXPECT_EQ(Named(dst_, name), nullptr) << name;
}

// An insert that waited here (queued behind other work, or in a stopped server) while its
// sender gave up is dropped when its turn comes: the sender closed the connection and withdraws
// the name and lowers the file's count on the missing answer, so a late name would outlive the
// count that covered it.
TEST_F(MovingDentryInsertTest, AnInsertWhoseSenderGaveUpWhileItWaitedIsDropped) {
  LogCapture log(kLogWarn);
  peer_ = rig_->Connect(true, NodeType::kMds, kKeeper);
  rig_->Send(peer_.get(), Req("D-DST", "late"));
  // The listener takes the request and queues its work; the sender gives up meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer_.reset();
  rig_->box.RunNext();
  EXPECT_TRUE(log.Contains("Dropped a dentry insert whose sender gave up name=late")) << log.Read();
  EXPECT_EQ(Named(dst_, "late"), nullptr);
  // A sender that waits is served as before.
  EXPECT_EQ(Insert(Req("D-DST", "late")).code(), 0u);
  ASSERT_NE(Named(dst_, "late"), nullptr);
}

// Only a registered metadata server may insert.
TEST_F(MovingDentryInsertTest, RefusesASenderThatIsNoMetadataServer) {
  peer_ = rig_->Connect(false, NodeType::kClient, 7);
  EXPECT_EQ(Insert(Req("D-DST", "nf")).code(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Named(dst_, "nf"), nullptr);
}

// A renamed-open target is replaced: its keeper is asked once to drop a link, and the insert
// stands also when the keeper fails that; a plain file target is replaced as well.
TEST_F(MovingDentryInsertTest, ReplacesATargetAndAsksItsKeeperOnce) {
  // The target: another file of the keeper, moved in the same way before.
  EntryInfo first = NewFile(src_, "g");
  MovingDentryInsertMsg earlier = Req("D-DST", "r");
  earlier.from_ei = first;
  earlier.from_ei.owner_node_id = kKeeper;
  earlier.serialized_dentry = RofRecord("g");
  ASSERT_EQ(Insert(earlier).code(), 0u);
  ASSERT_TRUE(Named(dst_, "r")->rof());
  keeper_result_ = static_cast<uint32_t>(OrvuErr::IoError);
  EXPECT_EQ(Insert(Req("D-DST", "r")).code(), 0u);
  EXPECT_EQ(rof_removals_, 1);
  EXPECT_EQ(Named(dst_, "r")->eid(), file_.entry_id);

  EntryInfo plain_old = NewFile(plain_, "p");
  MovingDentryInsertMsg req = Req("D-PLN", "p", 0x2 | 0x10);
  EXPECT_EQ(Insert(req).code(), 0u);
  EXPECT_EQ(Named(plain_, "p")->eid(), file_.entry_id);
  EXPECT_NE(plain_old.entry_id, file_.entry_id);
  EXPECT_EQ(rof_removals_, 1);
}

// A mirrored primary forwards once with full times and its operation time (0x2|0x80) and
// answers a repeat from the saved outcome.
TEST_F(MovingDentryInsertTest, MirroredPrimaryForwardsOnce) {
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  DirInode d("D-M", 040755, 1000, 100, 1, 0, 0, *p, true, false, false, 0);
  d.SetParentInfo("root", 1);
  MakeParents(PersistFS::CalcDirDentriesPath("D-M", true));
  MakeParents(PersistFS::CalcInodePath("D-M", true));
  ASSERT_EQ(store_->MakeDir(d), OrvuErr::OK);
  std::shared_ptr<DirInode> mirrored = store_->RefDir("D-M", true, true, false).dir;
  ASSERT_NE(mirrored, nullptr);
  MovingDentryInsertMsg req = Req("D-M", "nf", 0x2 | 0x10 | 0x40, 0);
  req.to_dir = EntryInfo(1, "root", "D-M", "m", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  req.AddMsgFlag(kMsgFlagSeqNo);
  req.set_seqno(9);

  Reply r = Insert(req);
  EXPECT_EQ(r.code(), 0u);
  ASSERT_EQ(forwards_.size(), 1u);
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(forwards_[0].data(), forwards_[0].size());
  auto* fwd = dynamic_cast<MovingDentryInsertMsg*>(msg.get());
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_EQ(fwd->feature_flags() & 0xA2, 0x82);
  EXPECT_NE(fwd->op_timestamps, 0u);
  StatData st;
  mirrored->Stat(st, nullptr, nullptr);
  EXPECT_EQ(fwd->dir_timestamps.mtime.sec, st.mtime.sec);
  EXPECT_TRUE(Named(mirrored, "nf")->rof());

  EXPECT_EQ(Insert(req).code(), 0u);
  EXPECT_EQ(forwards_.size(), 1u);
}

// A mirrored primary waits for each of its locks at most lock_timeout_ms: the destination
// directory, the new name, the inserted file and the file it would replace. Any one held
// elsewhere answers "Get lock timeout" with nothing made and nothing saved, so the same number
// runs once the lock is free.
TEST_F(MovingDentryInsertTest, MirroredPrimaryTimesOutOnAHeldLock) {
  std::shared_ptr<DirInode> mirrored = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  ASSERT_NE(mirrored, nullptr);
  const EntryInfo replaced = NewFile(mirrored, "old");
  EntryLockStore* locks = rig_->app.sessions.GetEntryLockStore();
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> hold;
  };
  const Case cases[] = {
      {"directory", [&] { return std::make_shared<DirIDLock>(locks, "D-M", false); }},
      {"name", [&] { return std::make_shared<ParentNameLock>(locks, "D-M", "old"); }},
      {"inserted file", [&] { return std::make_shared<FileIDLock>(locks, file_.entry_id); }},
      {"replaced file", [&] { return std::make_shared<FileIDLock>(locks, replaced.entry_id); }},
  };
  uint64_t seqno = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MovingDentryInsertMsg req = Req("D-M", "old", 0x2 | 0x10 | 0x40, 0);
    req.to_dir = EntryInfo(1, "root", "D-M", "m", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(++seqno);
    {
      std::shared_ptr<void> held = c.hold();
      Reply r = Insert(req);
      EXPECT_EQ(r.code(), 1u);
      EXPECT_EQ(r.text(), "Get lock timeout");
      ASSERT_NE(Named(mirrored, "old"), nullptr);
      EXPECT_EQ(Named(mirrored, "old")->eid(), replaced.entry_id);
      EXPECT_TRUE(forwards_.empty());
    }
    peer_.reset();  // a refused request leaves its connection
  }
  // Every lock free again: the last number runs now.
  MovingDentryInsertMsg req = Req("D-M", "old", 0x2 | 0x10 | 0x40, 0);
  req.to_dir = EntryInfo(1, "root", "D-M", "m", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  req.AddMsgFlag(kMsgFlagSeqNo);
  req.set_seqno(seqno);
  EXPECT_EQ(Insert(req).code(), 0u);
  ASSERT_NE(Named(mirrored, "old"), nullptr);
  EXPECT_EQ(Named(mirrored, "old")->eid(), file_.entry_id);
  EXPECT_EQ(forwards_.size(), 1u);
}

}  // namespace
