// The server's own file-system client against scripted metadata servers that keep a small
// namespace in memory: requests go to the owner the lookup names (a mirrored owner's group
// master), the directory cache's eviction, directory and file creation with their exact request
// fields, removal, the file checks, and the paged scan. The exchanges run over real pooled
// connections and only inside the test network namespace; retry pauses are recorded, not slept.
#include "mds/s3link/DFS.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/Worker.h"
#include "mds/s3link/RPC.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/mds/s3link/PathNamespace.h"
#include "tests/peers/ScriptedPeer.h"

using s3link::BucketLinkFileOpMsg;
using s3link::BucketLinkFileOpRespMsg;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

using s3linktest::Decode;
using s3linktest::InNetns;
using s3linktest::LoopbackNode;
using s3linktest::RecordingSleep;
using s3linktest::Seen;

// The per-path record that PathNamespace is instantiated with; these tests need nothing beyond the
// entry itself.
struct DfsEntry {
  EntryInfo info;
};

// The namespace every scripted server answers from; new directories belong to dir_owner.
class FakeNamespace : public s3linktest::PathNamespace<DfsEntry> {
 public:
  // For the test thread. MkDir and MkFile run with mutex_ already held by Handle and must call
  // AddUnlocked, since std::mutex cannot be locked twice by one thread.
  EntryInfo Add(const std::string& path, DirEntryType type, uint32_t owner, uint32_t flags = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddUnlocked(path, type, owner, flags).info;
  }

  // Both peers call this, possibly at the same time. One lock covers the recording and the answer,
  // so the order in seen_ is the order in which the namespace changed. Delays are handed to the
  // peer with the reply and are not waited out under the lock.
  PeerAction Handle(uint32_t server, const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the dispatch, so a request that is refused or has no scripted answer still
    // shows up in Requests.
    seen_.push_back(Seen{server, m});
    switch (m.header.msg_type) {
      case LocateOwnerMDSMsg::kMsgType: return Locate(Decode<LocateOwnerMDSMsg>(m));
      case MkDirMsg::kMsgType: return MkDir(Decode<MkDirMsg>(m));
      case GetEntryInfoMsg::kMsgType: return EntryInfoReply(Decode<GetEntryInfoMsg>(m));
      case ListDirFromOffsetMsg::kMsgType: return List(Decode<ListDirFromOffsetMsg>(m), list_result);
      case MkFileWithPatternMsg::kMsgType: return MkFile(Decode<MkFileWithPatternMsg>(m));
      case UnlinkFileMsg::kMsgType: {
        auto req = Decode<UnlinkFileMsg>(m);
        return PeerAction::Reply(
            UnlinkFileRespMsg(static_cast<uint32_t>(Remove(req.pei, req.name, false, false))));
      }
      case RmDirMsg::kMsgType: {
        auto req = Decode<RmDirMsg>(m);
        return PeerAction::Reply(RmDirRespMsg(static_cast<uint32_t>(Remove(req.pei, req.name, true, false))));
      }
      case BucketLinkFileOpMsg::kMsgType: return FileOp(Decode<BucketLinkFileOpMsg>(m));
      default: return PeerAction::None();
    }
  }

  // Holds back the MkDir reply, which keeps a creation in flight long enough for a second thread
  // to run into it.
  int mkdir_delay_ms = 0;
  uint32_t dir_owner = 1;
  uint64_t project_id = 0;
  uint32_t layer = 2;
  // Given to every listing, whichever directory is asked for, so a test that sets it fails the
  // scan at its first page.
  OrvuErr list_result = OrvuErr::OK;
  // A check by name of this file answers RofFile naming the file on rof_owner.
  std::string rof_name;
  uint32_t rof_owner = 0;

 private:
  // The parent is found by entry id, as on a real server, and the name is appended to its path:
  // the id of /l and "new" give /l/new. An existing path answers AlreadyExist together with the
  // existing entry.
  PeerAction MkDir(const MkDirMsg& req) {
    const std::string* parent = PathOf(req.pei.entry_id);
    if (parent == nullptr) return PeerAction::Reply(MkDirRespMsg(OrvuErr::DontExist, {}));
    std::string path = *parent + "/" + req.name;
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      return PeerAction::Reply(MkDirRespMsg(OrvuErr::AlreadyExist, it->second.info), mkdir_delay_ms);
    }
    return PeerAction::Reply(
        MkDirRespMsg(OrvuErr::OK, AddUnlocked(path, DirEntryType::kDirectory, dir_owner, 0).info),
        mkdir_delay_ms);
  }
  PeerAction MkFile(const MkFileWithPatternMsg& req) {
    const std::string* parent = PathOf(req.pei.entry_id);
    if (parent == nullptr) return PeerAction::Reply(MkFileWithPatternRespMsg(OrvuErr::DontExist, {}));
    std::string path = *parent + "/" + req.name;
    if (entries_.count(path)) return PeerAction::Reply(MkFileWithPatternRespMsg(OrvuErr::AlreadyExist, {}));
    // New files belong to server 1 whichever server was asked, unlike directories, which follow
    // dir_owner. A test can thus tell a file's owner from its directory's.
    return PeerAction::Reply(
        MkFileWithPatternRespMsg(OrvuErr::OK, AddUnlocked(path, DirEntryType::kRegularFile, 1, 0).info));
  }
  // The attributes are constants or derived from the request, so a test can predict each field it
  // compares. For an unknown entry only the result changes; the other fields stay filled.
  PeerAction EntryInfoReply(const GetEntryInfoMsg& req) {
    GetEntryInfoRespMsg reply;
    // The chunk size of 65536 comes back in the tests as a created directory's pattern and as a
    // file's strip.
    reply.pattern = std::make_shared<Raid0Pattern>(65536, 1, 2);
    reply.path_info.orig_parent_eid = "orig-" + req.ei.parent_entry_id;
    reply.has_layer = true;
    reply.layer = layer;
    reply.tiering_id = 4;
    reply.project_id = project_id;
    reply.size = 1234;
    reply.s3link_id = 77;
    reply.s3_key = "key/of/" + req.ei.file_name;
    reply.etag = "etag-1";
    reply.nlink = 1;
    reply.s3_size = 999;
    reply.set_feature_flags(0xFA);
    if (PathOf(req.ei.entry_id) == nullptr) reply.result = OrvuErr::DontExist;
    return PeerAction::Reply(reply);
  }
  PeerAction FileOp(const BucketLinkFileOpMsg& req) {
    BucketLinkFileOpRespMsg reply;
    // Only a request by name is redirected. The client's repeat carries the entry itself and gets
    // OK, so the exchange ends after two requests instead of redirecting again.
    if (!req.use_file_ei && req.name == rof_name) {
      reply.result = OrvuErr::RofFile;
      reply.file = EntryInfo(rof_owner, "rof-dir", "rof-file", req.name, DirEntryType::kRegularFile, 0);
      reply.AddFeatureFlag(BucketLinkFileOpRespMsg::kFlagFileEntry);
    }
    return PeerAction::Reply(reply);
  }
};

std::shared_ptr<Node> MakeNode(uint32_t id, uint16_t port) {
  return LoopbackNode("mds" + std::to_string(id), id, port, NodeType::kMds);
}

// A port nobody listens on: bound once by the kernel's choice, then closed.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, which asks the kernel to choose a free one.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  // Reads back the port that was chosen. It is in network byte order, hence the conversion on
  // return.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Metadata servers 1 and 2 are scripted peers over one namespace; mirror group 7 has master 2;
// server 3 is registered at a port where nothing listens.
class DFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping comes before anything is built, so dfs_ stays null and TearDown can tell that there
    // is nothing to undo.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    for (uint32_t id : {1u, 2u}) {
      // The id is captured by value because the loop variable changes, while ns_ is reached
      // through the fixture. ns_ is declared before peers_ and so outlives the peers that call
      // into it.
      peers_.push_back(std::make_unique<ScriptedPeer>([this, id](const PeerMsg& m) { return ns_.Handle(id, m); }));
      mds_.AddNode(MakeNode(id, peers_.back()->port()));
    }
    mds_.AddNode(MakeNode(3, ClosedPort()));
    mds_.SetRootNodeID(1, true, false);
    std::list<uint16_t> promoted;
    mirrors_.SyncGroupsFromLists({7}, {OsdGroup{2, 1}}, 0, nullptr, promoted);
    map_.app = &app_;
    map_.mds_nodes = &mds_;
    map_.mds_mirror_mapper = &mirrors_;
    // The recorder replaces the sleep used between retries and belongs to this fixture, so the
    // former one is kept for TearDown.
    former_sleep_ = SetRetrySleep(&sleep_);
    dfs_ = std::make_unique<DFS::Client>(map_);
  }
  void TearDown() override {
    // Without this later retries would call a destroyed recorder. In a skipped test nothing was
    // installed and former_sleep_ is null, so it must not be set.
    if (dfs_) SetRetrySleep(former_sleep_);
  }

  // The record comes without a pattern, since Locate finds just the entry and its owner. Tests
  // that create files put in a pattern of their own.
  DFS::DirInfo Located(const std::string& path) {
    DFS::DirInfo info;
    EXPECT_EQ(dfs_->Locate(path, info), OrvuErr::OK) << path;
    return info;
  }

  // The order matters at destruction, which runs backwards: the client goes first, then the stores
  // and the map it uses, then the peers, the namespace and the log.
  LogCapture log_{kLogDbg};
  s3linktest::LinkTestApp app_;
  FakeNamespace ns_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  NodeStoreServers mds_{NodeType::kMds, false};
  MirrorMapper mirrors_{nullptr};
  ClusterMap map_;
  RecordingSleep sleep_;
  RetrySleep* former_sleep_ = nullptr;
  std::unique_ptr<DFS::Client> dfs_;
};

TEST_F(DFSTest, RequestsGoToTheOwnerAndAMirroredOneToItsMaster) {
  ns_.Add("/plain", DirEntryType::kDirectory, 2);
  ns_.Add("/mirrored", DirEntryType::kDirectory, 7, EntryInfo::kFlagMirrored);
  // This file makes /plain non-empty, while /mirrored stays without children, so the two emptiness
  // checks below must differ.
  ns_.Add("/plain/f", DirEntryType::kRegularFile, 1);

  // Doubled and trailing slashes do not matter: this finds the same entry as /plain, and an empty
  // path finds the root.
  DFS::DirInfo plain = Located("//plain/");
  EXPECT_EQ(plain.owner_mds, 2u);
  EXPECT_EQ(plain.entry_info.file_name, "plain");
  DFS::DirInfo root = Located("");
  EXPECT_EQ(root.entry_info.entry_id, MetaTools::kRootDirId);

  // Forgets the lookups made so far, so the two listings below have the indexes 0 and 1.
  ns_.ClearRequests();
  DFS::DirInfo mirrored = Located("/mirrored");
  EXPECT_TRUE(dfs_->CheckPathIsEmpty(mirrored));
  EXPECT_FALSE(dfs_->CheckPathIsEmpty(plain));
  auto lists = ns_.Requests(ListDirFromOffsetMsg::kMsgType);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].server, 2u);  // group 7's master
  EXPECT_EQ(lists[1].server, 2u);  // owner 2 itself
  auto check = Decode<ListDirFromOffsetMsg>(lists[1].msg);
  EXPECT_EQ(check.feature_flags(), 0x2);
  EXPECT_EQ(check.off, 0);
  // One entry is enough to know that a directory is not empty. The dot entries are filtered out,
  // otherwise one of them could take that single place.
  EXPECT_EQ(check.max, 1u);
  EXPECT_TRUE(check.filter_dots);

  // An owner nobody answers for: the full retry schedule, then "not empty".
  DFS::DirInfo lost;
  lost.entry_info = plain.entry_info;
  lost.owner_mds = 3;
  // A failure is reported as "not empty", so a caller that removes empty directories leaves one
  // alone when its owner cannot be asked.
  EXPECT_FALSE(dfs_->CheckPathIsEmpty(lost));
  // No earlier call in this test had to retry, so all 16 recorded pauses belong to this one check.
  EXPECT_EQ(sleep_.Pauses().size(), 16u);

  // A missing entry is quiet in Locate, logged by IsFile.
  DFS::DirInfo none;
  EXPECT_EQ(dfs_->Locate("/plain/none", none), OrvuErr::DontExist);
  EXPECT_FALSE(log_.Contains("Failed to find dir=/plain/none"));
  bool is_file = true;
  EXPECT_EQ(dfs_->IsFile("/plain/none", is_file), OrvuErr::DontExist);
  // A failed call leaves the output as it was. The value true was set before the call and is not
  // an answer about the path.
  EXPECT_TRUE(is_file);
  EXPECT_TRUE(log_.Contains("Failed to locate fpath=/plain/none err="));
  EXPECT_EQ(dfs_->IsFile("/plain/f", is_file), OrvuErr::OK);
  EXPECT_TRUE(is_file);
  EXPECT_EQ(dfs_->IsFile("/plain", is_file), OrvuErr::OK);
  EXPECT_FALSE(is_file);
}

TEST_F(DFSTest, CacheEvictsTheLeastRecentlyUsedInBatches) {
  DFS::DirInfo info;
  info.owner_mds = 5;
  // Fills the cache exactly to its limit, which evicts nothing yet. All records share owner 5, so
  // a later change of owner can be recognised.
  for (uint64_t i = 0; i < DFS::kMaxCachedDirs; ++i) dfs_->AddDirInfo("/d" + std::to_string(i), info, true);
  EXPECT_EQ(dfs_->CachedDirCount(), DFS::kMaxCachedDirs);
  // A hit protects /d0, the oldest, from the batch.
  ASSERT_NE(dfs_->SearchDirInfo("/d0"), nullptr);

  info.pattern = std::make_unique<Raid0Pattern>(4096);
  auto added = dfs_->AddDirInfo("/new", info, true);
  EXPECT_EQ(info.pattern, nullptr);  // taken over by the cached record
  ASSERT_NE(added->pattern, nullptr);
  // Adding to a full cache first drops a whole batch and then inserts one, so the count falls to
  // the maximum less the batch, plus one.
  EXPECT_EQ(dfs_->CachedDirCount(), DFS::kMaxCachedDirs - DFS::kEvictBatch + 1);
  EXPECT_NE(dfs_->SearchDirInfo("/d0"), nullptr);
  // The hit made /d0 recent, so the oldest hundred are /d1 to /d100 and /d101 is the first
  // survivor. Without the hit the batch would have been /d0 to /d99.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(dfs_->SearchDirInfo("/d" + std::to_string(i)), nullptr) << i;
  EXPECT_NE(dfs_->SearchDirInfo("/d101"), nullptr);

  // Replacing keeps the old record valid for its holders; knownAbsent keeps the cached one.
  auto old = dfs_->SearchDirInfo("/d101");
  info.owner_mds = 6;
  EXPECT_EQ(dfs_->AddDirInfo("/d101", info, false)->owner_mds, 6u);
  // The holder's shared pointer still shows 5: a replacement puts a new record into the cache and
  // does not write into the old one.
  EXPECT_EQ(old->owner_mds, 5u);
  info.owner_mds = 8;
  // The 8 is dropped. This is the case of two threads that both found the path absent: the later
  // one gets the record the earlier one cached.
  EXPECT_EQ(dfs_->AddDirInfo("/d101", info, true)->owner_mds, 6u);
  EXPECT_EQ(dfs_->CachedDirCount(), DFS::kMaxCachedDirs - DFS::kEvictBatch + 1);
}

TEST_F(DFSTest, ObjectKeysBelowTheRoot) {
  LogCapture& log = log_;
  // The root and the slash after it are cut off, so /r/x/y below /r gives x/y, without a leading
  // slash.
  EXPECT_EQ(DFS::GenS3KeyFromPath("/r/x/y", "/r"), "x/y");
  EXPECT_EQ(DFS::GenS3KeyFromPath("/a/b/c/d", "/a/b"), "c/d");
  EXPECT_EQ(log.Count("Unexpected condition"), 0u);
  for (const char* path : {"/other/x", "/rx/y", "/r", "/r/", "/"}) {
    SCOPED_TRACE(path);
    // Refused are a path outside the root, one that shares its letters but not a whole component
    // (/rx), the root itself with and without a slash, and a path shorter than the root. Each
    // gives an empty key and one log line, five in all.
    EXPECT_EQ(DFS::GenS3KeyFromPath(path, "/r"), "");
  }
  EXPECT_EQ(log.Count("Unexpected condition"), 5u);
}

TEST_F(DFSTest, ConcurrentCreationSendsOneMkDirWithItsFields) {
  EntryInfo l = ns_.Add("/l", DirEntryType::kDirectory, 1);
  // The parent is on server 1 and the new directory on server 2, so the test can see that MkDir
  // goes to the parent's owner and the attribute request to the new directory's.
  ns_.dir_owner = 2;
  ns_.project_id = 42;
  ns_.mkdir_delay_ms = 100;
  ns_.ClearRequests();
  // Each thread writes its own slot and the slots are read after both joins, so they need no lock.
  std::pair<OrvuErr, std::shared_ptr<DFS::DirInfo>> got[2];
  // Each thread finds the application (and through it the reply factory) as server threads do.
  std::thread a([&] {
    Thread::SetCurrentApp(&app_);
    got[0] = dfs_->CreateAndCacheDir(&l, 1, "/l/new", true, 0, 0, 0);
  });
  std::thread b([&] {
    Thread::SetCurrentApp(&app_);
    got[1] = dfs_->CreateAndCacheDir(&l, 1, "/l/new", true, 0, 0, 0);
  });
  a.join();
  b.join();
  ASSERT_EQ(got[0].first, OrvuErr::OK);
  ASSERT_EQ(got[1].first, OrvuErr::OK);
  // Compares the pointers, not the contents: both callers must hold the one cached record.
  EXPECT_EQ(got[0].second, got[1].second);
  EXPECT_EQ(got[0].second->owner_mds, 2u);
  // The caller passed project 0 and the MkDir reply carries none, so 42 can only have come from
  // the attribute request that follows the creation.
  EXPECT_EQ(got[0].second->project_id, 42u);
  ASSERT_NE(got[0].second->pattern, nullptr);
  EXPECT_EQ(got[0].second->pattern->chunk_size(), 65536u);

  auto mkdirs = ns_.Requests(MkDirMsg::kMsgType);
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].server, 1u);
  auto req = Decode<MkDirMsg>(mkdirs[0].msg);
  EXPECT_EQ(req.u, 0u);
  EXPECT_EQ(req.g, 0u);
  // Octal: 040000 marks a directory and 0755 gives the owner full access and others read and
  // search. The umask of 0 takes none of it away.
  EXPECT_EQ(req.m, 040755u);
  EXPECT_EQ(req.umask, 0u);
  EXPECT_EQ(req.feature_flags(), 0xc4);
  EXPECT_EQ(req.name, "new");
  EXPECT_EQ(req.pei, l);
  EXPECT_EQ(req.fe.EventType(), static_cast<uint32_t>(FileEventType::kMkdir));
  EXPECT_EQ(req.fe.path, "/l/new");
  EXPECT_TRUE(req.preferred_nodes.empty());
  auto infos = ns_.Requests(GetEntryInfoMsg::kMsgType);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].server, 2u);
  EXPECT_EQ(Decode<GetEntryInfoMsg>(infos[0].msg).feature_flags(), 0x2a);

  // Cached: nothing is sent.
  ns_.ClearRequests();
  // The parent is passed in and the path is already cached, so the call is answered without a
  // lookup or an attribute request.
  EXPECT_EQ(dfs_->CreateAndCacheDir(&l, 1, "/l/new", true, 0, 0, 0).first, OrvuErr::OK);
  EXPECT_TRUE(ns_.Requests(LocateOwnerMDSMsg::kMsgType).empty());
  EXPECT_TRUE(ns_.Requests(GetEntryInfoMsg::kMsgType).empty());

  // A link id and a preferred server.
  ASSERT_EQ(dfs_->CreateAndCacheDir(&l, 1, "/l/linked", true, 0, 2, 9).first, OrvuErr::OK);
  // The requests were cleared before the cached call, which sent no MkDir, so this creation is the
  // first one in the list.
  auto linked = Decode<MkDirMsg>(ns_.Requests(MkDirMsg::kMsgType).at(0).msg);
  // Compared with the plain creation's 0xc4 this has the additional bit 0x100.
  EXPECT_EQ(linked.feature_flags(), 0x1c4);
  EXPECT_EQ(linked.link_id, 9u);
  EXPECT_EQ(linked.preferred_nodes, std::list<uint16_t>{2});
}

TEST_F(DFSTest, CreationRefusals) {
  EntryInfo l = ns_.Add("/l", DirEntryType::kDirectory, 1);
  ns_.Add("/l/file", DirEntryType::kRegularFile, 1);
  ns_.ClearRequests();
  // The path is found as a regular file and refused without a MkDir, which the count of two
  // further down confirms.
  EXPECT_EQ(dfs_->CreateAndCacheDir(&l, 1, "/l/file", true, 0, 0, 0).first, OrvuErr::AlreadyExist);
  // A parent the server does not know: the creation fails.
  EntryInfo ghost(1, "x", "ghost", "g", DirEntryType::kDirectory, 0);
  // The parent is handed over as given, so the request does go out, and it is the server that
  // fails to find the id "ghost".
  EXPECT_EQ(dfs_->CreateAndCacheDir(&ghost, 1, "/g/new", true, 0, 0, 0).first, OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Failed to create dir=/g/new parent_mds=1"));
  // Without a parent nothing is created; the miss is an INFO line.
  EXPECT_EQ(dfs_->CreateAndCacheDir(nullptr, 1, "/l/x", true, 0, 0, 0).first, OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Failed to locate dir=/l/x err="));

  // Stands for a quota that only project 5 has used up. The same path is refused for project 5 and
  // created for project 6, so the path is not the reason.
  dfs_->set_inode_quota_check([](uint64_t project) { return project == 5; });
  auto over = dfs_->CreateAndCacheDir(&l, 1, "/l/q", true, 5, 0, 0);
  EXPECT_EQ(over.first, OrvuErr::QuotaExceeded);
  EXPECT_EQ(over.second, nullptr);
  EXPECT_EQ(dfs_->CreateAndCacheDir(&l, 1, "/l/q", true, 6, 0, 0).first, OrvuErr::OK);
  EXPECT_EQ(ns_.Requests(MkDirMsg::kMsgType).size(), 2u);  // the ghost's and the last one

  // Names that must never reach a server.
  ns_.ClearRequests();
  DFS::DirInfo dir = Located("/l");
  // With a pattern in place the refusals in the loop are due to the name alone, not to an
  // incomplete record.
  dir.pattern = std::make_unique<Raid0Pattern>(8192, 1, 1);
  EntryInfo out;
  struct Bad {
    std::string name;
    OrvuErr err;
  };
  // The length 3 is given because a constructor from a plain C string would stop at the zero byte
  // and leave the valid name "a". The last entry is one byte longer than the longest accepted
  // name.
  const Bad bad[] = {{"", OrvuErr::InvalidArgument},
                     {".", OrvuErr::InvalidArgument},
                     {"..", OrvuErr::InvalidArgument},
                     {std::string("a\0b", 3), OrvuErr::InvalidArgument},
                     {std::string(256, 'n'), OrvuErr::NameTooLong}};
  for (const Bad& b : bad) {
    EXPECT_EQ(dfs_->CreateDir(1, &l, b.name, "/l/" + b.name, out, 0, 0), b.err);
    EXPECT_EQ(dfs_->CreateFile(dir, b.name, "k", 1, 1, "e", false, false, "/l/x"), b.err);
  }
  // A directory record without its pattern would send a block every server refuses.
  DFS::DirInfo bare = Located("/l");
  EXPECT_EQ(dfs_->CreateFile(bare, "obj", "k", 1, 1, "e", false, false, "/l/obj"), OrvuErr::InvalidArgument);
  EXPECT_TRUE(log_.Contains("Failed to create file=obj"));
  // An object size past the signed range (from a listing) reaches here negative.
  EXPECT_EQ(dfs_->CreateFile(dir, "huge", "k", 1, static_cast<long>(UINT64_MAX - 1), "e", false, false, "/l/huge"),
            OrvuErr::InvalidArgument);
  EXPECT_TRUE(ns_.Requests(MkDirMsg::kMsgType).empty());
  EXPECT_TRUE(ns_.Requests(MkFileWithPatternMsg::kMsgType).empty());
  // The other side of the limit: 255 bytes pass where 256 gave NameTooLong.
  EXPECT_EQ(dfs_->CreateFile(dir, std::string(255, 'n'), "k", 1, 1, "e", false, false, ""), OrvuErr::OK);
}

TEST_F(DFSTest, FileCreationAndItsAttributes) {
  ns_.Add("/l", DirEntryType::kDirectory, 2);
  DFS::DirInfo dir = Located("/l");
  // Differs from the 65536 that the scripted server reports, so the 8192 in the request can only
  // be the pattern of the directory record passed in.
  dir.pattern = std::make_unique<Raid0Pattern>(8192, 1, 1);
  ns_.ClearRequests();
  ASSERT_EQ(dfs_->CreateFile(dir, "obj", "a/obj", 9, 4096, "tag", true, true, "/l/obj"), OrvuErr::OK);
  auto made = ns_.Requests(MkFileWithPatternMsg::kMsgType);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].server, 2u);
  auto req = Decode<MkFileWithPatternMsg>(made[0].msg);
  EXPECT_EQ(req.feature_flags(), 0x3f);
  EXPECT_EQ(req.name, "obj");
  EXPECT_EQ(req.link_key, "a/obj");
  EXPECT_EQ(req.link_id, 9u);
  EXPECT_EQ(req.link_fsize, 4096u);
  EXPECT_EQ(req.etag, "tag");
  EXPECT_EQ(req.extra_string, "/l/obj");
  EXPECT_EQ(req.fe.EventType(), static_cast<uint32_t>(FileEventType::kCreate));
  ASSERT_NE(req.pattern, nullptr);
  EXPECT_EQ(req.pattern->chunk_size(), 8192u);
  ASSERT_EQ(dfs_->CreateFile(dir, "plain", "k", 9, 1, "t", false, false, ""), OrvuErr::OK);
  // Requests were not cleared, so this is index 1. With both bools false and a different last
  // argument the flags lose 0x26: 0x3f becomes 0x19.
  EXPECT_EQ(Decode<MkFileWithPatternMsg>(ns_.Requests(MkFileWithPatternMsg::kMsgType).at(1).msg).feature_flags(), 0x19);

  // Attributes: only S3 layers 2 and 3 count as "on S3"; hot_size stays.
  for (uint32_t layer : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(layer);
    ns_.layer = layer;
    DFS::FileInfo info;
    // A value the scripted server never sends; if it is still there afterwards, the call left the
    // field alone.
    info.hot_size = 31;
    ASSERT_EQ(dfs_->FillFileInfo("/l/obj", 12, info), OrvuErr::OK);
    EXPECT_EQ(info.s3_info.ons3, layer == 2 || layer == 3 ? 1u : 0u);
    EXPECT_EQ(info.hot_size, 31u);
    EXPECT_EQ(info.entry.file_name, "obj");
    // The file's own owner, 1 in the scripted namespace, and not server 2, which owns the
    // directory and took the creation.
    EXPECT_EQ(info.owner_mds, 1u);
    // Comes from the caller's argument, as the reply has no bucket id, whereas the link id 77 is
    // taken from the reply.
    EXPECT_EQ(info.s3_info.buckets.default_bucket_id, 12u);
    EXPECT_EQ(info.s3_info.link_id, 77u);
    EXPECT_EQ(info.s3_info.key, "key/of/obj");
    EXPECT_EQ(info.s3_info.etag, "etag-1");
    EXPECT_EQ(info.s3_info.strip, 65536u);
    EXPECT_EQ(info.s3_info.s3size, 999);
    EXPECT_EQ(info.size, 1234);
    EXPECT_EQ(info.tiering, 4u);
  }
  // The file query sets other flags than the query after a directory creation, which sends 0x2a.
  EXPECT_EQ(Decode<GetEntryInfoMsg>(ns_.Requests(GetEntryInfoMsg::kMsgType).back().msg).feature_flags(), 0x1aa);
  DFS::FileInfo none;
  EXPECT_EQ(dfs_->FillFileInfo("/l/none", 12, none), OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Failed to locate path bucket_id=12 fpath=/l/none"));
}

TEST_F(DFSTest, RemovalWalksUpToTheFirstNonEmptyAncestor) {
  // Owners alternate down the chain, so no single server could be assumed for the whole walk; each
  // step up depends on a lookup.
  ns_.Add("/link", DirEntryType::kDirectory, 1);
  ns_.Add("/link/a", DirEntryType::kDirectory, 2);
  ns_.Add("/link/a/b", DirEntryType::kDirectory, 1);
  ns_.Add("/link/a/b/c", DirEntryType::kDirectory, 2);
  ns_.Add("/link/a/other", DirEntryType::kRegularFile, 1);
  LogCapture& warn = log_;
  // Trace: c is empty and goes, b is empty after that and goes, a still holds "other" and ends the
  // walk with NotEmpty. The trailing slash of the stop path makes no difference.
  EXPECT_EQ(dfs_->UnlinkDir("/link/", "/link/a/b/c"), OrvuErr::NotEmpty);
  EXPECT_FALSE(ns_.Has("/link/a/b/c"));
  EXPECT_FALSE(ns_.Has("/link/a/b"));
  EXPECT_TRUE(ns_.Has("/link/a"));
  EXPECT_EQ(warn.Count("Result has err="), 0u);  // NotEmpty is expected, not warned

  EXPECT_EQ(dfs_->UnlinkFile("/link/a/other"), OrvuErr::OK);
  // A missing file counts as removed, so a repeated removal succeeds. The request is still sent,
  // which is why two are found below.
  EXPECT_EQ(dfs_->UnlinkFile("/link/a/other"), OrvuErr::OK);  // gone already
  auto unlinks = ns_.Requests(UnlinkFileMsg::kMsgType);
  ASSERT_EQ(unlinks.size(), 2u);
  auto req = Decode<UnlinkFileMsg>(unlinks[0].msg);
  EXPECT_EQ(req.feature_flags(), 0x19);
  EXPECT_EQ(req.name, "other");
  EXPECT_EQ(req.fe.path, "/link/a/other");
  EXPECT_EQ(unlinks[0].server, 2u);  // the owner of /link/a

  // The chain already partly gone, and the stop path kept.
  EXPECT_EQ(dfs_->UnlinkDir("/link", "/link/a/b/c"), OrvuErr::OK);
  EXPECT_FALSE(ns_.Has("/link/a"));
  EXPECT_TRUE(ns_.Has("/link"));
  EXPECT_EQ(Decode<RmDirMsg>(ns_.Requests(RmDirMsg::kMsgType).back().msg).feature_flags(), 0x20);
  EXPECT_EQ(warn.Count("Result has err="), 0u);

  // The directory to remove must lie strictly below the stop path. Refused are another tree, the
  // stop path itself, a name that only starts with the same letters, and the root.
  for (const char* outside : {"/other/x", "/link", "/linkx/a", "/"}) {
    EXPECT_EQ(dfs_->UnlinkDir("/link", outside), OrvuErr::InvalidArgument) << outside;
  }
}

TEST_F(DFSTest, FileChecksFollowARenamedOpenFile) {
  // Only the directory has to exist: the scripted file operation looks at the name in the request
  // and not at the namespace.
  ns_.Add("/l", DirEntryType::kDirectory, 2);
  ns_.rof_name = "moved";
  ns_.rof_owner = 1;
  ns_.ClearRequests();
  EXPECT_EQ(dfs_->CheckFileUnused("/l/still"), OrvuErr::OK);
  EXPECT_EQ(ns_.Requests(BucketLinkFileOpMsg::kMsgType).size(), 1u);

  ns_.ClearRequests();
  // The request by name is answered with RofFile and an entry on server 1. The client repeats it
  // once with that entry and returns the second answer.
  EXPECT_EQ(dfs_->CheckFileUnused("/l/moved"), OrvuErr::OK);
  auto ops = ns_.Requests(BucketLinkFileOpMsg::kMsgType);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].server, 2u);
  auto first = Decode<BucketLinkFileOpMsg>(ops[0].msg);
  EXPECT_EQ(first.op, BucketLinkFileOpMsg::kOpCheckFileUnused);
  EXPECT_FALSE(first.use_file_ei);
  EXPECT_EQ(first.feature_flags(), 0);
  // The repeat names the file where it lives now and goes to that entry's owner.
  EXPECT_EQ(ops[1].server, 1u);
  auto again = Decode<BucketLinkFileOpMsg>(ops[1].msg);
  EXPECT_EQ(again.feature_flags(), BucketLinkFileOpMsg::kFlagFileEntry);
  EXPECT_TRUE(again.use_file_ei);
  EXPECT_EQ(again.file.entry_id, "rof-file");
  EXPECT_EQ(again.name, "moved");

  ns_.ClearRequests();
  EXPECT_EQ(dfs_->DropFileData("/l/x"), OrvuErr::OK);
  auto drops = ns_.Requests(BucketLinkFileOpMsg::kMsgType);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(Decode<BucketLinkFileOpMsg>(drops[0].msg).op, BucketLinkFileOpMsg::kOpDropFileData);
  EXPECT_TRUE(log_.Contains("Droped clean data of file /l/x"));
  // The parent cannot be located, so there is no owner to send the operation to.
  EXPECT_EQ(dfs_->DropFileData("/gone/x"), OrvuErr::DontExist);
}

class ScanTest : public DFSTest {
 protected:
  // The numbers are padded to four digits, so the order of names is the order of creation: /f0009
  // comes before /f0010. The name includes the slash that joins it to dir.
  void Fill(const std::string& dir, int files) {
    for (int i = 0; i < files; ++i) {
      char name[16];
      snprintf(name, sizeof(name), "/f%04d", i);
      ns_.Add(dir + name, DirEntryType::kRegularFile, 1);
    }
  }
  DFS::ScanDirArgs Args(const std::string& path) {
    DFS::ScanDirArgs args;
    args.path = path;
    return args;
  }
  // The caller's stop flag, which ScanDir takes by reference, so a test can clear it in the middle
  // of a scan.
  std::atomic<bool> running_{true};
};

TEST_F(ScanTest, PagesOfFiveHundredUntilAnEmptyOne) {
  struct Case {
    int files;
    std::vector<uint32_t> pages;
    size_t cap;
  };
  // A page cut short by the owner (its buffer, or listing_max_entries below the page size) is
  // not the end: only an empty page is (with a short page taken for the end, the scan of 1000
  // files under a cap of 300 stopped after 300).
  const Case cases[] = {{1000, {500, 500, 0}, SIZE_MAX}, {999, {500, 499, 0}, SIZE_MAX}, {0, {0}, SIZE_MAX},
                        {1000, {300, 300, 300, 100, 0}, 300}, {7, {3, 3, 1, 0}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.files << " files, pages of at most " << c.cap);
    ns_.page_cap = c.cap;
    // All cases share one namespace, so each needs its own directory. The cap is part of the name
    // because 1000 files occur twice, once uncapped and once with 300.
    std::string dir = "/s" + std::to_string(c.files) + "c" + std::to_string(c.cap % 1000);
    ns_.Add(dir, DirEntryType::kDirectory, 2);
    Fill(dir, c.files);
    ns_.ClearRequests();
    DFS::ScanDirArgs args = Args(dir);
    DFS::ScanDirOut out;
    std::vector<int64_t> a, b;
    out.values_a = &a;
    out.values_b = &b;
    ASSERT_EQ(dfs_->ScanDir(args, out, running_, [](std::string&) { return OrvuErr::OK; }), OrvuErr::OK);
    EXPECT_EQ(out.count, static_cast<uint64_t>(c.files));
    EXPECT_EQ(a.size(), static_cast<size_t>(c.files));
    if (c.files > 0) {
      // The expected last values are 10 and 100 times the number of files, so 999 files end in
      // 9990 and 99900. A page lost or repeated at the end would show here.
      EXPECT_EQ(a.back(), c.files * 10);
      EXPECT_EQ(b.back(), c.files * 100);
    }
    auto lists = ns_.Requests(ListDirFromOffsetMsg::kMsgType);
    ASSERT_EQ(lists.size(), c.pages.size());
    // Each request must start where the previous page really ended. With the cap of 300 the
    // offsets are 0, 300, 600, 900 and 1000, and the last one gets the empty page.
    int64_t offset = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      auto req = Decode<ListDirFromOffsetMsg>(lists[i].msg);
      EXPECT_EQ(lists[i].server, 2u);
      EXPECT_EQ(req.feature_flags(), 0x6);
      // The client asks for 500 even when the owner returns fewer; it does not adapt to a short
      // page.
      EXPECT_EQ(req.max, 500u);
      EXPECT_EQ(req.off, offset);
      EXPECT_EQ(req.hotsize, -1);
      EXPECT_EQ(req.cold, -1);
      offset += c.pages[i];
    }
  }
}

TEST_F(ScanTest, DecisionsQueuesAndTheTree) {
  // /t: files a (OK), b (Ignore), c (InternalError), d (other); /t/x with a file, /t/x/y empty,
  // /t/z with a file.
  ns_.Add("/t", DirEntryType::kDirectory, 1);
  for (const char* f : {"/t/a", "/t/b", "/t/c", "/t/d"}) ns_.Add(f, DirEntryType::kRegularFile, 1);
  ns_.Add("/t/x", DirEntryType::kDirectory, 2);
  ns_.Add("/t/x/f", DirEntryType::kRegularFile, 2);
  ns_.Add("/t/x/y", DirEntryType::kDirectory, 1);
  ns_.Add("/t/z", DirEntryType::kDirectory, 7, EntryInfo::kFlagMirrored);
  ns_.Add("/t/z/f", DirEntryType::kRegularFile, 1);
  // The last letter of the path picks the decision, so the files named f in the subdirectories
  // count as OK like a.
  auto decide = [](std::string& path) {
    char last = path.back();
    return last == 'b' ? OrvuErr::Ignore : last == 'c' ? OrvuErr::InternalError : last == 'd' ? OrvuErr::NotSupported
                                                                                             : OrvuErr::OK;
  };

  for (bool leaf : {false, true}) {
    SCOPED_TRACE(leaf);
    ManyWriteManyReadQueue<std::string> files(100, 10, 10), dirs(100, 10, 10);
    // Starts above zero to show that the scan adds to the caller's total: 5 and the four counted
    // files make 9.
    uint64_t total = 5;
    std::vector<int64_t> a;
    DFS::ScanDirArgs args = Args("/t");
    args.leaf_dirs_only = leaf;
    DFS::ScanDirOut out;
    out.file_queue = &files;
    out.dir_queue = &dirs;
    out.total = &total;
    out.values_a = &a;
    ASSERT_EQ(dfs_->ScanDir(args, out, running_, decide), OrvuErr::OK);
    // The two tallies differ by decision. OK goes into both, Ignore into neither, InternalError is
    // counted but gives no value, and any other error gives a value but is not counted. Only OK
    // reaches the file queue.
    EXPECT_EQ(out.count, 4u);  // a, c, x/f, z/f
    EXPECT_EQ(total, 9u);
    EXPECT_EQ(a.size(), 4u);   // a, d, x/f, z/f
    std::vector<std::string> got_files, got_dirs;
    std::string s;
    while (!files.Empty() && files.Take(&s, nullptr)) got_files.push_back(s);
    while (!dirs.Empty() && dirs.Take(&s, nullptr)) got_dirs.push_back(s);
    EXPECT_EQ(got_files, (std::vector<std::string>{"/t/a", "/t/x/f", "/t/z/f"}));
    if (leaf) {
      EXPECT_EQ(got_dirs, (std::vector<std::string>{"/t/z"}));  // /t/x has a subdirectory, /t/x/y no file
    } else {
      // The tree is walked level by level: y is found while x is being scanned, when z is already
      // waiting, so it comes last. The start directory itself is not queued.
      EXPECT_EQ(got_dirs, (std::vector<std::string>{"/t/x", "/t/z", "/t/x/y"}));
    }
  }
}

TEST_F(ScanTest, StopsAndFailures) {
  ns_.Add("/t", DirEntryType::kDirectory, 1);
  Fill("/t", 5);
  ns_.Add("/t/sub", DirEntryType::kDirectory, 1);
  Fill("/t/sub", 3);

  // A stop inside the decision: Interrupted before the next entry.
  int decided = 0;
  DFS::ScanDirArgs args = Args("/t");
  DFS::ScanDirOut out;
  // The flag falls during the first decision and is looked at again before the second entry, so
  // one of the five files is decided. The result tells a stopped scan from a finished one.
  EXPECT_EQ(dfs_->ScanDir(args, out, running_,
                          [&](std::string&) {
                            ++decided;
                            running_ = false;
                            return OrvuErr::OK;
                          }),
            OrvuErr::Interrupted);
  EXPECT_EQ(decided, 1);
  // The flag is shared by the scans that follow, which would otherwise stop at once.
  running_ = true;

  // A full file queue with the cold filter: OK, the page's files stay for the next run.
  ManyWriteManyReadQueue<std::string> files(2, 10, 10);
  // Two entries fill the queue to the capacity given in full, so the scan finds no room for even
  // one file.
  files.Add("x", nullptr);
  files.Add("y", nullptr);
  args = Args("/t");
  args.cold = 3600;
  DFS::ScanDirOut full;
  full.file_queue = &files;
  full.file_queue_capacity = 2;
  EXPECT_EQ(dfs_->ScanDir(args, full, running_, [](std::string&) { return OrvuErr::OK; }), OrvuErr::OK);
  EXPECT_EQ(files.Size(), 2u);
  // The offset was not moved past the page that found no room, so a later call with the same args
  // reads these files again. It also keeps located and the path, and has not moved on to /t/sub.
  EXPECT_EQ(args.offset, 0);
  EXPECT_TRUE(args.located);
  EXPECT_EQ(args.path, "/t");

  // The top directory's failures are returned; a subdirectory's are not.
  DFS::ScanDirArgs missing = Args("/nope");
  DFS::ScanDirOut none;
  EXPECT_EQ(dfs_->ScanDir(missing, none, running_, [](std::string&) { return OrvuErr::OK; }), OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Failed to locate path=/nope, err="));
  // From here each listing fails while lookups still work, so the error returned next comes from
  // the listing request.
  ns_.list_result = OrvuErr::InternalError;
  DFS::ScanDirArgs failing = Args("/t");
  EXPECT_EQ(dfs_->ScanDir(failing, none, running_, [](std::string&) { return OrvuErr::OK; }), OrvuErr::InternalError);
  EXPECT_TRUE(log_.Contains("Failed to send list msg to mds, owner_mds_id=1"));
}

TEST_F(DFSTest, ANormalQueueWorkerIsRefused) {
  // The worker is never run. It only serves as the current thread's object, from which the client
  // learns what kind of thread is calling.
  Worker worker("w0-3", std::weak_ptr<MultiWorkQueue>(), QueueWorkType::kNormal);
  // The worker lives on this function's stack, so the former object must be put back before it
  // goes, or later calls on this thread would use a dead pointer.
  Thread* former = Thread::CurrentThread();
  Thread::SetCurrentThread(&worker);
  DFS::DirInfo info;
  EXPECT_EQ(dfs_->Locate("/x", info), OrvuErr::InternalError);
  std::atomic<bool> running{true};
  DFS::ScanDirArgs args;
  DFS::ScanDirOut out;
  EXPECT_EQ(dfs_->ScanDir(args, out, running, [](std::string&) { return OrvuErr::OK; }), OrvuErr::InternalError);
  Thread::SetCurrentThread(former);
  // One line for each of the two calls: Locate and ScanDir both refuse, and the check after this
  // shows that they do so before any lookup is sent.
  EXPECT_EQ(log_.Count("Unexpected condition DFS call on a normal-queue worker"), 2u);
  EXPECT_TRUE(ns_.Requests(LocateOwnerMDSMsg::kMsgType).empty());
}

}  // namespace
