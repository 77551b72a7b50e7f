// The extended-attribute change (2107) and the directory-pattern change (2047) through the
// server's own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real metadata
// store: local node 3 in mirror group 1 with its scripted buddy 4, a client at 10.250.0.1, and a
// scripted master management node for the root's pattern report (1218). Runs only inside the
// test network namespace.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreSys.h"
#include "mds/storage/XattrTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

constexpr uint32_t kClientId = 77;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

template <class M>
std::unique_ptr<M> Decoded(const std::vector<char>& bytes) {
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(bytes.data(), bytes.size());
  if (!msg || !dynamic_cast<M*>(msg.get())) return nullptr;
  return std::unique_ptr<M>(dynamic_cast<M*>(msg.release()));
}

std::vector<char> Bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// The raw local attribute, as getxattr(2) reads it; "<none>" when missing.
std::string LocalValue(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), (std::string(xattr::kUserXattrPrefix) + name).c_str(), buf, sizeof(buf));
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

class XAttrPatternHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->app.op_stats = &ops_;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type != SetXAttrMsg::kMsgType && m.header.msg_type != SetDirPatternMsg::kMsgType) {
        return PeerAction::None();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      buddy_got_.push_back(m.bytes);
      return PeerAction::Reply(SimpleIntMsg(static_cast<uint16_t>(m.header.msg_type + 1), 0));
    };
    mgr_ = std::make_unique<ScriptedPeer>(
        [this](const PeerMsg& m) {
          if (m.header.msg_type != SetOssPatternMsg::kMsgType) return PeerAction::None();
          {
            std::lock_guard<std::mutex> lock(mutex_);
            mgr_got_.push_back(m.bytes);
          }
          if (mgr_close_.load()) return PeerAction::Close();
          return PeerAction::Reply(SetOssPatternRespMsg(mgr_result_.load()));
        },
        "127.0.0.1");
    std::list<NicAddress> lo(rig_->app.local_nics->begin(), rig_->app.local_nics->end());
    rig_->app.mgr = std::make_shared<Node>("mgr", 1, 0, mgr_->port(), lo, nullptr);
    rig_->app.mgr->set_node_type(NodeType::kMgr);
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    dir_ = NewDir("D-1");
  }
  void TearDown() override {
    if (!rig_) return;
    storesys::SetFaultHook(nullptr);
    dir_.reset();
    client_.reset();
    rig_.reset();
    mgr_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  static EntryInfo DirEi(const std::string& id, bool mirrored = false) {
    return mirrored ? EntryInfo(1, "root", id, "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                    : EntryInfo(3, "root", id, "d", DirEntryType::kDirectory, 0);
  }
  static std::unique_ptr<SetXAttrMsg> XReq(const EntryInfo& ei, const std::string& name, const std::string& value,
                                           uint32_t flags = 0) {
    auto req = std::make_unique<SetXAttrMsg>();
    req->header().compat_flags = kCompatFlagDefault;
    req->ei = ei;
    req->name = name;
    req->value = Bytes(value);
    req->flags = flags;
    return req;
  }
  static std::unique_ptr<SetDirPatternMsg> PReq(const EntryInfo& ei, uint32_t chunk, bool with_uid = false,
                                                uint32_t uid = 0) {
    auto req = std::make_unique<SetDirPatternMsg>();
    req->header().compat_flags = kCompatFlagDefault;
    req->set_user_id(0);
    req->ei = ei;
    req->pattern = StripePattern::Create(StripePatternType::kRaid0, chunk, 1, 4);
    if (with_uid) {
      req->AddFeatureFlag(SetDirPatternMsg::kFlagUid);
      req->uid = uid;
    }
    return req;
  }
  int Call(const NetMessage& msg, StandardSocket* sock = nullptr) {
    Reply r = rig_->Call(sock ? sock : client_.get(), msg);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  std::string Since(size_t mark) { return log_.Read().substr(mark); }
  static uint32_t ChunkOf(DirInode& dir) {
    std::unique_ptr<StripePattern> p = dir.GetStripePatternClone();
    return p ? p->chunk_size() : 0;
  }
  size_t BuddyCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buddy_got_.size();
  }
  std::vector<char> BuddyLast() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buddy_got_.empty() ? std::vector<char>() : buddy_got_.back();
  }
  std::vector<std::vector<char>> MgrGot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mgr_got_;
  }
  // The set-attribute operations counted for the client's address.
  uint64_t XattrOps() {
    uint64_t n = 0;
    for (const NodeOpStats::ClientStatsInfo& c : ops_.ClientStatsMapToVec()) {
      if (c.op_counter.counters.size() > MetaOpCounter_SetXAttr) n += c.op_counter.counters[MetaOpCounter_SetXAttr].Read();
    }
    return n;
  }
  // Moves the inode of an inlined file out of its dentry into its own inode file, as a hard link
  // leaves it.
  void SeparateInode(EntryInfo& file) {
    auto [err, raw] = FileInode::CreateFromEi(&file, true, false);
    ASSERT_EQ(err, OrvuErr::OK);
    std::unique_ptr<FileInode> inode(raw);
    const std::string inodePath = PersistFS::CalcInodePath(file.entry_id, false);
    MakeParents(inodePath);
    { std::ofstream(inodePath).flush(); }
    inode->SetIsInlined(false);
    ASSERT_EQ(inode->SaveToDisk(&file, false), OrvuErr::OK);
    const std::string eidPath = PersistFS::CalcDentryEidPath(dir_->dentry_cache().dentries_path(), file.entry_id);
    ASSERT_EQ(unlink(eidPath.c_str()), 0);
  }

  MetaNodeOpStats ops_;
  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<ScriptedPeer> mgr_;
  std::atomic<uint32_t> mgr_result_{0};
  std::atomic<bool> mgr_close_{false};
  std::mutex mutex_;
  std::vector<std::vector<char>> buddy_got_;
  std::vector<std::vector<char>> mgr_got_;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<DirInode> dir_;
};

// The create and replace flags on each kind of holder: the directory's dentry directory, the
// dentry file of an inlined file, the inode file of a file whose inode left its dentry.
TEST_F(XAttrPatternHandlersTest, XattrFlagsOnEachHolder) {
  EntryInfo inlined = NewFile(dir_, "in");
  EntryInfo separate = NewFile(dir_, "out");
  ASSERT_NO_FATAL_FAILURE(SeparateInode(separate));
  const std::string dp = dir_->dentry_cache().dentries_path();
  const struct {
    const char* what;
    EntryInfo ei;
    std::string path;
  } holders[] = {
      {"dir", DirEi("D-1"), dp},
      {"inlined", inlined, PersistFS::CalcDentryEidPath(dp, inlined.entry_id)},
      {"separate", separate, PersistFS::CalcInodePath(separate.entry_id, false)},
  };
  const struct {
    uint32_t flags;
    const char* value;
    OrvuErr result;
    const char* stored;
  } steps[] = {
      {2, "r", OrvuErr::NoDataAvailable, "<none>"},  // replace-only on a missing attribute
      {0, "v1", OrvuErr::OK, "v1"},                  // creates
      {0, "v2", OrvuErr::OK, "v2"},                  // replaces
      {1, "v3", OrvuErr::AlreadyExist, "v2"},        // create-only on an existing one
      {2, "v4", OrvuErr::OK, "v4"},
      {0, "", OrvuErr::OK, ""},  // an empty value is stored with length 0
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.what);
    int i = 0;
    for (const auto& s : steps) {
      SCOPED_TRACE(i++);
      EXPECT_EQ(Call(*XReq(h.ei, "color", s.value, s.flags)), static_cast<int>(s.result));
      EXPECT_EQ(LocalValue(h.path, "color"), s.stored);
    }
    EXPECT_EQ(Call(*XReq(h.ei, "fresh", "x", 1)), 0);
    EntryInfo e = h.ei;
    xattr::ValueResult back = MdsXattr::GetXattr(&e, "fresh", 16);
    EXPECT_EQ(back.err, OrvuErr::OK);
    EXPECT_EQ(std::string(back.value.begin(), back.value.end()), "x");
  }
  EXPECT_EQ(LocalValue(PersistFS::CalcDentryEidPath(dp, separate.entry_id), "color"), "<none>");
}

// A name the local call would cut or reject is refused before any lookup; a missing directory
// answers its reference's error and is not counted; a blocked link answers 24 even with the
// feature switched off, which otherwise answers 29 (counted).
TEST_F(XAttrPatternHandlersTest, XattrRefusalsInTheirOrder) {
  EXPECT_EQ(Call(*XReq(DirEi("D-1"), "", "v")), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Call(*XReq(DirEi("D-1"), std::string("a\0b", 3), "v")), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(LocalValue(dir_->dentry_cache().dentries_path(), "a"), "<none>");
  EXPECT_EQ(XattrOps(), 0u);

  EXPECT_EQ(Call(*XReq(DirEi("D-none"), "a", "v")), static_cast<int>(OrvuErr::DontExist));
  // Ids that would leave the tree find nothing.
  EntryInfo escape = NewFile(dir_, "esc");
  escape.parent_entry_id = "../..";
  EXPECT_NE(Call(*XReq(escape, "a", "v")), 0);
  EXPECT_NE(Call(*XReq(DirEi("../../D-1"), "a", "v")), 0);
  EXPECT_NE(Call(*PReq(DirEi("../../D-1"), 65536)), 0);
  EXPECT_EQ(XattrOps(), 0u) << "counted after the reference only";

  std::shared_ptr<DirInode> linked = NewDir("D-L", storetest::DirSpec{.link_id = 5});
  rig_->app.blocked_link = [](uint32_t id) { return id == 5; };
  rig_->app.cfg.enable_client_xattr.value = false;
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*XReq(DirEi("D-L"), "a", "v")), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(XattrOps(), 0u);
  EXPECT_EQ(Call(*XReq(DirEi("D-1"), "a", "v")), static_cast<int>(OrvuErr::NotSupported));
  EXPECT_EQ(XattrOps(), 1u);
  rig_->app.blocked_link = nullptr;
  EXPECT_EQ(Call(*XReq(DirEi("D-L"), "a", "v")), static_cast<int>(OrvuErr::NotSupported));
  rig_->app.cfg.enable_client_xattr.value = true;
  EXPECT_EQ(Call(*XReq(DirEi("D-L"), "a", "v")), 0);
  const std::string log = Since(mark);
  EXPECT_NE(log.find("Blocked io link=5 msg=SetXattr"), std::string::npos) << log;
  EXPECT_NE(log.find("Received a set xattr msg, but client-side extended attributes are disabled in config"),
            std::string::npos)
      << log;
}

// The primary of a mirrored directory forwards one copy with the times it left (nanoseconds),
// none for a failed request, and answers a retry from the saved outcome; the secondary applies
// the forwarded times.
TEST_F(XAttrPatternHandlersTest, XattrOnTheMirror) {
  std::shared_ptr<DirInode> dir = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  auto req = XReq(DirEi("D-M", true), "a", "v");
  req->AddMsgFlag(kMsgFlagSeqNo);
  req->set_seqno(5);
  ASSERT_EQ(Call(*req), 0);
  ASSERT_EQ(BuddyCount(), 1u);
  auto fwd = Decoded<SetXAttrMsg>(BuddyLast());
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_TRUE(fwd->IsFeatureFlagSet(SetXAttrMsg::kFlagTimestampsNs));
  EXPECT_EQ(fwd->name, "a");
  EXPECT_EQ(fwd->origin_node_id(), kClientId);
  StatData st;
  dir->Stat(st, nullptr, nullptr);
  EXPECT_EQ(fwd->entry_timestamps.ctime.sec, st.ctime.sec);
  EXPECT_EQ(fwd->entry_timestamps.ctime.nsec, st.ctime.nsec);
  EXPECT_EQ(fwd->entry_timestamps.mtime.nsec, st.mtime.nsec);
  EXPECT_EQ(fwd->entry_timestamps.btime.sec, st.btime.sec);

  // The retry: the saved result, no second forward.
  EXPECT_EQ(Call(*req), 0);
  EXPECT_EQ(BuddyCount(), 1u);
  // A failed request stays here.
  auto refused = XReq(DirEi("D-M", true), "a", "w", 1);
  refused->AddMsgFlag(kMsgFlagSeqNo);
  refused->set_seqno(6);
  refused->set_seqdone(5);
  EXPECT_EQ(Call(*refused), static_cast<int>(OrvuErr::AlreadyExist));
  EXPECT_EQ(BuddyCount(), 1u);

  // As the secondary: the primary's times.
  rig_->SetGroup(4, 3);
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  auto copy = XReq(DirEi("D-M", true), "b", "v");
  copy->AddMsgFlag(kMsgFlagForwarded);
  copy->AddFeatureFlag(SetXAttrMsg::kFlagTimestampsNs);
  copy->SetOrigin(NodeType::kClient, kClientId);
  copy->entry_timestamps.btime = {1600000000, 1};
  copy->entry_timestamps.ctime = {1600000001, 2};
  copy->entry_timestamps.mtime = {1600000002, 3};
  copy->entry_timestamps.atime = {1600000003, 4};
  ASSERT_EQ(Call(*copy, buddy.get()), 0);
  dir->Stat(st, nullptr, nullptr);
  EXPECT_EQ(st.btime, (StatTime{1600000000, 1}));
  EXPECT_EQ(st.ctime, (StatTime{1600000001, 2}));
  EXPECT_EQ(st.mtime, (StatTime{1600000002, 3}));
  EXPECT_EQ(st.atime, (StatTime{1600000003, 4}));
  EXPECT_EQ(LocalValue(dir->dentry_cache().dentries_path(), "b"), "v");
  EXPECT_EQ(BuddyCount(), 1u);
}

// The user check and the chunk-size rule at their edges, in this order; a missing directory; a
// blocked link; a failed save keeps the old pattern.
TEST_F(XAttrPatternHandlersTest, PatternChecks) {
  const struct {
    bool with_uid;
    uint32_t uid;      // the feature's field, else the header's user
    uint32_t chunk;
    OrvuErr result;
  } cases[] = {
      {true, 0, 65536, OrvuErr::OK},
      {true, 0, 2147483648u, OrvuErr::OK},
      {true, 0, 65535, OrvuErr::InternalError},
      {true, 0, 98304, OrvuErr::InternalError},
      {true, 0, 196608, OrvuErr::InternalError},
      {true, 1000, 65535, OrvuErr::PermissionDenied},  // before the chunk size
      {true, 1000, 65536, OrvuErr::PermissionDenied},
      {false, 0, 131072, OrvuErr::OK},
      {false, 1000, 131072, OrvuErr::PermissionDenied},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    const uint32_t before = ChunkOf(*dir_);
    auto req = PReq(DirEi("D-1"), c.chunk, c.with_uid, c.with_uid ? c.uid : 0);
    if (!c.with_uid) req->set_user_id(c.uid);
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(*req), static_cast<int>(c.result));
    EXPECT_EQ(ChunkOf(*dir_), c.result == OrvuErr::OK ? c.chunk : before);
    if (c.result == OrvuErr::InternalError) {
      EXPECT_NE(Since(mark).find("Received an invalid pattern. chunk_size=" + std::to_string(c.chunk)),
                std::string::npos);
    }
  }
  EXPECT_EQ(Call(*PReq(DirEi("D-none"), 65536)), static_cast<int>(OrvuErr::NotDir));

  std::shared_ptr<DirInode> linked = NewDir("D-L", storetest::DirSpec{.link_id = 5});
  rig_->app.blocked_link = [](uint32_t id) { return id == 5; };
  size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*PReq(DirEi("D-L"), 65536)), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_NE(Since(mark).find("Blocked io link=5 msg=SetDirPattern"), std::string::npos) << Since(mark);
  EXPECT_EQ(ChunkOf(*linked), 1u << 20);

  // The inode file's save fails (a full disk; a disk error would get the framework's own control
  // reply): the old pattern stays.
  const uint32_t before = ChunkOf(*dir_);
  storesys::SetFaultHook([](storesys::Call call, const std::string&) {
    return call == storesys::Call::kSetxattr || call == storesys::Call::kFsetxattr ? ENOSPC : 0;
  });
  mark = log_.Read().size();
  EXPECT_EQ(Call(*PReq(DirEi("D-1"), 262144)), static_cast<int>(ErrnoToOrvuErr(ENOSPC)));
  storesys::SetFaultHook(nullptr);
  EXPECT_EQ(ChunkOf(*dir_), before);
  EXPECT_NE(Since(mark).find("Failed to set stripe pattern. dir_eid=D-1"), std::string::npos) << Since(mark);
  EXPECT_TRUE(MgrGot().empty()) << "only the root is reported";
}

// The root: on its owner one report whose payload is the pattern block alone; the client's
// result does not depend on it; the secondary sends none; a non-owner answers NotOwner.
TEST_F(XAttrPatternHandlersTest, RootPatternReport) {
  app_.root = NewDir("tesk");
  const EntryInfo root(3, "", "tesk", "", DirEntryType::kDirectory, 0);
  size_t mark = log_.Read().size();
  ASSERT_EQ(Call(*PReq(root, 524288)), 0);
  std::vector<std::vector<char>> got = MgrGot();
  ASSERT_EQ(got.size(), 1u);
  {
    const std::vector<char>& b = got[0];
    ASSERT_GE(b.size(), kMsgHeaderLen);
    NetMessageHeader h = NetMessageHeader::Parse(b.data(), b.size());
    EXPECT_EQ(h.compat_flags, kCompatFlagDefault);
    EXPECT_EQ(h.feature_flags, 0);
    EXPECT_EQ(h.msg_flags, 0);
    EXPECT_EQ(h.user_id, 0xFFFFFFFFu);
    std::vector<char> block(b.begin() + kMsgHeaderLen, b.end());
    auto decoded = std::make_unique<SetOssPatternMsg>();
    decoded->header() = h;
    ASSERT_TRUE(decoded->DecodePayload(b.data() + kMsgHeaderLen, b.size() - kMsgHeaderLen));
    ASSERT_NE(decoded->pattern, nullptr);
    EXPECT_EQ(decoded->pattern->chunk_size(), 524288u);
    uint32_t len = 0;
    ASSERT_GE(block.size(), 4u);
    std::memcpy(&len, block.data(), 4);
    EXPECT_EQ(len, block.size()) << "nothing but the block";
  }
  EXPECT_EQ(ChunkOf(*app_.root), 524288u);

  // Unreachable, closing, unknown or refusing mgr: the client still gets OK.
  mgr_result_ = static_cast<uint32_t>(OrvuErr::InternalError);
  EXPECT_EQ(Call(*PReq(root, 1048576)), 0);
  mgr_result_ = 0;
  mgr_close_ = true;
  EXPECT_EQ(Call(*PReq(root, 2097152)), 0);
  mgr_close_ = false;
  std::shared_ptr<Node> mgr = rig_->app.mgr;
  rig_->app.mgr.reset();
  EXPECT_EQ(Call(*PReq(root, 4194304)), 0);
  rig_->app.mgr = mgr;
  EXPECT_EQ(ChunkOf(*app_.root), 4194304u);
  // The closed connection is tried again by the request client, so the mgr may see it twice.
  const size_t reports = MgrGot().size();
  EXPECT_GE(reports, 3u);
  std::string log = Since(mark);
  EXPECT_NE(log.find("Failed to set root pattern err=InternalError"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to comm with mgr node"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to reference master mgr"), std::string::npos) << log;

  // Not the owner: NotOwner, nothing stored, nothing sent.
  ASSERT_TRUE(app_.root->SetOwnerMds(9));
  mark = log_.Read().size();
  EXPECT_EQ(Call(*PReq(root, 65536)), static_cast<int>(OrvuErr::NotOwner));
  EXPECT_NE(Since(mark).find("This node does not own the root directory"), std::string::npos);
  EXPECT_EQ(ChunkOf(*app_.root), 4194304u);
  EXPECT_EQ(MgrGot().size(), reports);
}

// A mirrored root: the primary forwards the pattern and reports it; its forwarded copy on the
// secondary stores the pattern and reports nothing.
TEST_F(XAttrPatternHandlersTest, MirroredRootPattern) {
  app_.root = NewDir("tesk", storetest::DirSpec{.mirrored = true});
  ASSERT_EQ(app_.root->GetOwnerMds(), 3u);
  ASSERT_TRUE(app_.root->SetOwnerMds(1));
  const EntryInfo root(1, "", "tesk", "", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  ASSERT_EQ(Call(*PReq(root, 131072, true, 0)), 0);
  ASSERT_EQ(BuddyCount(), 1u);
  auto fwd = Decoded<SetDirPatternMsg>(BuddyLast());
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  ASSERT_NE(fwd->pattern, nullptr);
  EXPECT_EQ(fwd->pattern->chunk_size(), 131072u);
  EXPECT_EQ(MgrGot().size(), 1u);

  rig_->SetGroup(4, 3);
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  auto copy = PReq(root, 262144, true, 0);
  copy->AddMsgFlag(kMsgFlagForwarded);
  copy->SetOrigin(NodeType::kClient, kClientId);
  ASSERT_EQ(Call(*copy, buddy.get()), 0);
  EXPECT_EQ(ChunkOf(*app_.root), 262144u);
  EXPECT_EQ(MgrGot().size(), 1u) << "the secondary reports nothing";
  EXPECT_EQ(BuddyCount(), 1u);
}

}  // namespace
