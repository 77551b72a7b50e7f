// The removal of a link of a rof inode kept by another metadata server, over a real connection:
// the production request client, the server registry and mirror map, and the server's own
// message factory against a scripted second server at 10.250.0.2 that answers 2063 with 2064.
// Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "common/cluster/MirrorMapper.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/StoreAppDefaults.h"

using storetest::MetaStoreTest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

constexpr uint64_t kOpTime = 1700000000123;
constexpr uint32_t kOwner = 4;

// Only the exact value "1" counts; an unset variable or another value makes the tests skip.
bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// The calling thread's application: the node side of the test's network, the store side of the
// fixture's application, and the server's own factory for the replies.
class RemoteApp : public nodestest::NodesTestApp, public testsupport::StoreAppDefaults {
 public:
  explicit RemoteApp(storetest::TestApp& store) : store_(store) {
    local_nics->clear();
    local_nics->push_back(nodestest::MakeNic("10.250.0.1", NICADDRTYPE_STANDARD, 0, "orvu-veth0"));
  }
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  MetaKV* meta_kv() override { return store_.meta_kv(); }
  MetaStore* store_meta_store() override { return store_.store_meta_store(); }
  std::string meta_dir() override { return store_.meta_dir(); }
  uint32_t local_node_id() override { return store_.local_node_id(); }
  uint16_t own_mirror_group_id() override { return store_.own_mirror_group_id(); }
  uint32_t dir_threshold() override { return store_.dir_threshold(); }
  uint32_t GetRecycleIDByPath(const std::string& path) override { return store_.GetRecycleIDByPath(path); }
  // The store side is forwarded at each call, not copied in the constructor: SetUp sets the
  // fixture's nodes and mirror map only after this object is built.
  NodeStoreServers* mds_nodes() override { return store_.mds_nodes(); }
  MirrorMapper* mds_mirror_map() override { return store_.mds_mirror_map(); }

  NetMessageFactory server_factory;

 private:
  // Not owned: the fixture's application has to outlive this object, so TearDown drops it before
  // the base fixture goes down.
  storetest::TestApp& store_;
};

class MetaStoreRemoteRofTest : public MetaStoreTest {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp, so remote_ stays null. TearDown takes that as the
    // sign that there is nothing to undo.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    remote_ = std::make_unique<RemoteApp>(app_);
    local_ = std::make_unique<LocalNode>("self", app_.node_id, 0, 0);
    remote_->local = local_.get();
    app_.nodes = &mds_;
    app_.mirror_map = &groups_;
  }
  void TearDown() override {
    if (!remote_) return;
    // mds_ and groups_ are members of this class and are destroyed before the base's app_, which
    // must not keep pointers to them.
    app_.nodes = nullptr;
    app_.mirror_map = nullptr;
    remote_.reset();
    // The base teardown runs with the fixture's own application as the current one, since the
    // remote one has just been destroyed.
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }
  // The second server, node kOwner, served by peer; with a group, group 1 has it as master.
  void Register(ScriptedPeer& peer, bool group = false) {
    auto node = std::make_shared<Node>("m4", kOwner, 0, peer.port(),
                                       std::list<NicAddress>{nodestest::MakeNic("10.250.0.2")}, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    mds_.AddNode(node);
    if (group) {
      std::list<uint16_t> promoted;
      // Node 9 is named as the other member but is never registered, so only the master can answer
      // for the group.
      groups_.SyncGroupsFromLists({1}, {OsdGroup{static_cast<uint16_t>(kOwner), 9}}, app_.node_id, nullptr,
                                  promoted);
    }
  }
  static std::unique_ptr<ScriptedPeer> Peer(uint32_t result, int delay_ms = 0) {
    return std::make_unique<ScriptedPeer>(
        [result, delay_ms](const PeerMsg& m) {
          // Other message types get no answer, and Requests leaves them out as well, so other
          // traffic on the connection does not change the counts.
          if (m.header.msg_type != RmRofFileInodeMsg::kMsgType) return PeerAction::None();
          return PeerAction::Reply(RmRofFileInodeRespMsg(result), delay_ms);
        },
        "10.250.0.2");
  }
  static std::vector<PeerMsg> Requests(ScriptedPeer& peer) {
    std::vector<PeerMsg> out;
    for (PeerMsg& m : peer.received()) {
      if (m.header.msg_type == RmRofFileInodeMsg::kMsgType) out.push_back(m);
    }
    return out;
  }
  // The unlink of a name whose dentry says the inode is kept by `owner`.
  MetaStore::UnlinkContext Ctx(EntryInfo& entry, uint32_t owner) {
    // The context keeps a pointer to entry, so the caller's entry must live as long as the context
    // does.
    MetaStore::UnlinkContext ctx(nullptr, entry.file_name, MetaStore::kUnlinkEidFile, true, 33, kOpTime);
    ctx.recycle_id = 6;
    ctx.dir_path = "/d/f";
    ctx.entry = &entry;
    // owner goes into the dentry only and the entry keeps its own. The case of the unknown owner
    // relies on this: its dentry says 77 while its entry still says 4.
    ctx.dentry = std::make_shared<Dentry>(DirEntryType::kRegularFile, entry.file_name, entry.entry_id, owner);
    ctx.dentry->set_rof(true);
    return ctx;
  }

  std::unique_ptr<RemoteApp> remote_;
  std::unique_ptr<LocalNode> local_;
  NodeStoreServers mds_{NodeType::kMds, true};
  MirrorMapper groups_{nullptr};
};

TEST_F(MetaStoreRemoteRofTest, OneRequestInTheRequesterLayout) {
  // The answer comes late: the request client must wait for it.
  std::unique_ptr<ScriptedPeer> peer = Peer(0, 400);
  Register(*peer);
  EntryInfo e(kOwner, "D-1", "5-E-4", "f", DirEntryType::kRegularFile, 0);
  MetaStore::UnlinkContext ctx = Ctx(e, kOwner);
  ASSERT_EQ(store_->UnlinkRemoteRofFileInode(ctx), OrvuErr::OK);
  std::vector<PeerMsg> got = Requests(*peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.compat_flags, 1);
  EXPECT_EQ(got[0].header.user_id, 0xFFFFFFFFu);
  EXPECT_EQ(got[0].header.feature_flags, 0);
  EXPECT_EQ(got[0].header.msg_flags, 0);
  // bytes holds the whole message; the payload starts after the 40 bytes of the header.
  std::string payload(got[0].bytes.begin() + 40, got[0].bytes.end());
  // After the entry come dir_path "/d/f", recycle_id 6 and client 33, all as set by Ctx. The
  // operation time given to the context is not sent.
  EXPECT_EQ(payload, WireBuilder().entry(2, 0, "D-1", "5-E-4", "f", kOwner).str4("/d/f").u32(6).u32(33).bytes());
  EXPECT_EQ(log_.Read().find("Failed to"), std::string::npos) << log_.Read();
}

TEST_F(MetaStoreRemoteRofTest, OwnerAnswers) {
  struct Case {
    OrvuErr answer;
    // Whether the answer leaves a warning. NotEmpty is handed back to the caller without one, the
    // other two are handed back and logged.
    bool logged;
  } cases[] = {{OrvuErr::NotEmpty, false}, {OrvuErr::InUse, true}, {OrvuErr::DontExist, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(OrvuErrToStr(c.answer));
    std::unique_ptr<ScriptedPeer> peer = Peer(static_cast<uint32_t>(c.answer));
    // Node 4 has to point to this round's peer and its port, not to the one destroyed with the
    // previous round. In the first round there is nothing to delete.
    mds_.DelNode(kOwner);
    Register(*peer);
    // A new id for each round, 5-E-1 to 5-E-3, keeps the log search from finding a line of an
    // earlier round.
    const std::string eid = "5-E-" + std::to_string(++n);
    EntryInfo e(kOwner, "D-1", eid, "f", DirEntryType::kRegularFile, 0);
    MetaStore::UnlinkContext ctx = Ctx(e, kOwner);
    EXPECT_EQ(store_->UnlinkRemoteRofFileInode(ctx), c.answer);
    const std::string line = LogLine("Failed to remove rof inode mds=4 eid=" + eid + " name=f err=");
    EXPECT_EQ(!line.empty(), c.logged) << log_.Read();
    if (c.logged) {
      EXPECT_EQ(line.rfind("[WARN]", 0), 0u) << line;
    }
    // An error the owner answers with is not a transport failure: the request got through, so the
    // rpc line must be missing.
    EXPECT_EQ(LogLine("Failed to rpc with mds="), "");
  }
}

TEST_F(MetaStoreRemoteRofTest, SecondarySendsNothingAndAGoneOwnerIsATransportFailure) {
  std::unique_ptr<ScriptedPeer> peer = Peer(0);
  Register(*peer);
  EntryInfo e(kOwner, "D-1", "5-E-4", "f", DirEntryType::kRegularFile, 0);
  MetaStore::UnlinkContext secondary = Ctx(e, kOwner);
  // With this flag the call returns OK without a request, although the peer is up and would have
  // answered.
  secondary.recycle_id_given = true;
  EXPECT_EQ(store_->UnlinkRemoteRofFileInode(secondary), OrvuErr::OK);
  EXPECT_TRUE(Requests(*peer).empty());

  peer.reset();  // its port refuses connections now
  MetaStore::UnlinkContext ctx = Ctx(e, kOwner);
  // Only failure is asked for, not a certain code; the log line below tells it from an error the
  // owner answered with.
  EXPECT_NE(store_->UnlinkRemoteRofFileInode(ctx), OrvuErr::OK);
  EXPECT_EQ(LogLine("Failed to rpc with mds=4 eid=5-E-4 name=f").rfind("[WARN]", 0), 0u) << log_.Read();

  // An owner the registry does not know.
  MetaStore::UnlinkContext unknown = Ctx(e, 77);
  EXPECT_NE(store_->UnlinkRemoteRofFileInode(unknown), OrvuErr::OK);
}

// A mirrored inode is addressed to its group; the group's master receives the request.
TEST_F(MetaStoreRemoteRofTest, MirroredInodeGoesToTheGroupMaster) {
  std::unique_ptr<ScriptedPeer> peer = Peer(0);
  Register(*peer, true);
  // With kFlagMirrored the owner 1 is a group, not a node. Register made node 4 the master of
  // group 1, so the request must arrive there; the registry has no node 1 to send it to.
  EntryInfo e(1, "D-1", "5-E-4", "f", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  MetaStore::UnlinkContext ctx = Ctx(e, 1);
  ASSERT_EQ(store_->UnlinkRemoteRofFileInode(ctx), OrvuErr::OK);
  std::vector<PeerMsg> got = Requests(*peer);
  ASSERT_EQ(got.size(), 1u);
  RmRofFileInodeMsg sent;
  // DecodePayload gets only the bytes after the header, so the header is set separately before it.
  sent.header() = got[0].header;
  ASSERT_TRUE(sent.DecodePayload(got[0].bytes.data() + 40, got[0].bytes.size() - 40));
  // The entry arrives unchanged: its owner is still group 1 and is not replaced by the master's
  // node id.
  EXPECT_EQ(sent.ei, e);
}

// A rename onto a name whose dentry points to a rof inode kept by the second server.
TEST_F(MetaStoreRemoteRofTest, RenameOntoARofDentryAsksTheOwner) {
  std::unique_ptr<ScriptedPeer> peer = Peer(0);
  Register(*peer);
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo moved = NewFile(src, "m");
  // insert.buf points into this string and src_entry to fromOwner, so both must stay alive until
  // the insert returns.
  const std::string record = Record(src->dentry_cache().dentries_path() + "/m");
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo fromOwner = moved;
  // The local file only supplies a valid record. Naming node 4 as its owner makes the inserted "r"
  // a dentry whose inode is kept elsewhere.
  fromOwner.owner_node_id = kOwner;
  MetaStore::RenameFromRemoteContext insert;
  insert.src_entry = &fromOwner;
  insert.dir = dir;
  insert.name = "r";
  insert.buf = record.data();
  insert.buf_len = static_cast<uint32_t>(record.size());
  ASSERT_EQ(store_->RenameOpenFileFromRemote(insert), OrvuErr::OK);
  EntryInfo s = NewFile(dir, "s");

  MetaStore::RenameContext ctx;
  ctx.dir = dir;
  ctx.to_dir = dir;
  ctx.from_name = "s";
  ctx.to_name = "r";
  ctx.dir_path = "/d";
  ctx.client_id = 33;
  ASSERT_EQ(store_->RenameInSameDir(ctx), OrvuErr::OK);
  // The rename's return value and the removal of the replaced inode are reported separately, so
  // both are checked.
  EXPECT_EQ(ctx.unlink_result, OrvuErr::OK);
  std::vector<PeerMsg> got = Requests(*peer);
  ASSERT_EQ(got.size(), 1u);
  RmRofFileInodeMsg sent;
  sent.header() = got[0].header;
  ASSERT_TRUE(sent.DecodePayload(got[0].bytes.data() + 40, got[0].bytes.size() - 40));
  EXPECT_EQ(sent.ei.entry_id, moved.entry_id);
  // The request is built for the replaced name: owner 4 from the insert, and parent D-1 where "r"
  // stood, not D-src where the file was made.
  EXPECT_EQ(sent.ei.owner_node_id, kOwner);
  EXPECT_EQ(sent.ei.parent_entry_id, "D-1");
  EXPECT_EQ(sent.path, "/d");
  EXPECT_EQ(sent.client, 33u);
  auto [err, renamed] = dir->GetDentry("r");
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_EQ(renamed->eid(), s.entry_id);
  // "r" now names the file that was "s", whose inode is local, so the replaced dentry's rof mark
  // must not remain on the name.
  EXPECT_FALSE(renamed->rof());
}

}  // namespace
