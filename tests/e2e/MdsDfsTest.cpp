// The server's own file-system client (DFS::Client) against two real orvu-mds: the test process
// speaks as metadata server 9 from 10.250.0.19, which the mgr lists beside servers 1 and 2 but
// keeps out of every capacity pool, so no new entry is placed on it. Directories, files, their
// attributes, the removal of a directory chain and a scan go over the wire to whichever server
// owns each directory; the files stand for the objects of a bucket link whose root directory the
// test marks as the link's creation does. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/nodes/MetaTools.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "tests/e2e/LinkRunApp.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestMgr.h"

namespace {

constexpr uint32_t kLinkId = 3;

e2e::MdsCluster::Options TwoServersAndSelf() {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.listed_mds = {{e2e::LinkRunApp::kSelfId, e2e::LinkRunApp::kSelfAddr}};
  // Only a multi-channel pool binds a server's own address, which the owner's sender check needs.
  options.server_args = {"enable_multi_channel=true"};
  options.seed = [](unsigned, const std::string& meta) { return e2e::SeedHashDirs(meta, {"dentries", "inodes"}); };
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    for (auto type : {CapacityPoolQueryType::kMetaNodes, CapacityPoolQueryType::kMetaMirrorGroups}) {
      std::list<uint16_t> members;
      if (type == CapacityPoolQueryType::kMetaNodes) members = {1, 2};
      c.capacity_layers[static_cast<int32_t>(type)] = CapacityLayerMap{{0, {std::move(members), {}, {}, {}}}};
    }
  };
  return options;
}

class MdsDfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    cluster_ = std::make_unique<e2e::MdsCluster>(TwoServersAndSelf());
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    app_ = std::make_unique<e2e::LinkRunApp>(*cluster_, e2e::LinkRunApp::Groups::kNone);
    dfs_ = std::make_unique<DFS::Client>(app_->map);
  }
  void TearDown() override {
    dfs_.reset();
    app_.reset();
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
    }
  }

  // Finds or makes path below parent through the client's cache, as the bucket-link code does;
  // the record carries the directory's stripe pattern, which file creation needs. The servers
  // take in their capacity pools on a timer, so the first creation may be refused until then.
  std::shared_ptr<DFS::DirInfo> Dir(const DFS::DirInfo& parent, const std::string& path, unsigned linkId = 0) {
    std::pair<OrvuErr, std::shared_ptr<DFS::DirInfo>> made{OrvuErr::InternalError, nullptr};
    for (int i = 0; i < e2e::kPollRounds && made.first != OrvuErr::OK; ++i) {
      made = dfs_->CreateAndCacheDir(&parent.entry_info, parent.owner_mds, path, true, 0, 0, linkId);
      if (made.first != OrvuErr::OK) std::this_thread::sleep_for(e2e::kPoll);
    }
    EXPECT_EQ(made.first, OrvuErr::OK) << path << " " << OrvuErrToStr(made.first) << "\n" << cluster_->Diagnostics();
    if (made.first != OrvuErr::OK) return std::make_shared<DFS::DirInfo>();
    EXPECT_TRUE(made.second->owner_mds == 1 || made.second->owner_mds == 2) << path << " " << made.second->owner_mds;
    EXPECT_NE(made.second->pattern, nullptr) << path;
    return made.second;
  }
  // Makes dir the root of bucket link kLinkId, as the link's creation does: directories made
  // below it inherit the link and its stripe pattern, files in them stand for the link's objects.
  void LinkRoot(const DFS::DirInfo& dir) {
    SetDirTieringMsg msg;
    msg.link = kLinkId;
    msg.ei = dir.entry_info;
    RPC<SetDirTieringRespMsg> rpc(app_->map, SetDirTieringMsg::kRespMsgType);
    EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false), OrvuErr::OK)
        << cluster_->Diagnostics();
  }
  static DFS::DirInfo Root() {
    DFS::DirInfo root;
    root.owner_mds = 1;
    root.entry_info = EntryInfo(1, "", MetaTools::kRootDirId, "", DirEntryType::kDirectory, 0);
    return root;
  }
  OrvuErr Exists(const std::string& path) {
    DFS::DirInfo info;
    return dfs_->Locate(path, info);
  }

  // Every file and directory a scan of dir queues, by path and times queued.
  struct Scanned {
    OrvuErr err = OrvuErr::InternalError;
    uint64_t count = 0;
    std::map<std::string, int> files, dirs, decided;
  };
  // The file queue is small and drained by a consumer thread while the scan runs, so the scan's
  // pushes wait for room as they do under the export workers.
  Scanned Scan(const std::string& path, const DFS::DirInfo& dir) {
    ManyWriteManyReadQueue<std::string> files(64, 100, 100);
    ManyWriteManyReadQueue<std::string> dirs(16, 100, 100);
    DFS::ScanDirArgs args;
    args.path = path;
    args.owner_mds = dir.owner_mds;
    args.entry_info = dir.entry_info;
    args.located = true;
    args.leaf_dirs_only = true;
    DFS::ScanDirOut out;
    out.file_queue = &files;
    out.dir_queue = &dirs;
    std::atomic<bool> running{true};
    Scanned r;
    files.RegisterProducer();
    std::thread consumer([&] {
      for (std::string item; files.Take(&item, nullptr);) ++r.files[item];
    });
    r.err = dfs_->ScanDir(args, out, running, [&r](std::string& p) {
      ++r.decided[p];
      return OrvuErr::OK;
    });
    files.ProducerDone();  // the consumer ends once it has taken the rest
    consumer.join();
    r.count = out.count;
    for (size_t n = dirs.Size(); n > 0; --n) {
      std::string item;
      if (!dirs.Take(&item, nullptr)) break;
      ++r.dirs[item];
    }
    return r;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<e2e::LinkRunApp> app_;
  std::unique_ptr<DFS::Client> dfs_;
};

// A directory chain made by path on whichever server owns each parent, never on this process;
// a file standing for an S3 object in it, read back with its object state; the chain removed
// from its leaf up to the first ancestor that still holds an entry, then, once that entry is
// gone, up to (not including) the stop path.
TEST_F(MdsDfsTest, EntriesMadeReadAndRemovedOnTheirOwners) {
  auto l = Dir(Root(), "/l");
  ASSERT_FALSE(HasFailure());
  LinkRoot(*l);
  auto a = Dir(*l, "/l/a", kLinkId);
  auto b = Dir(*a, "/l/a/b", kLinkId);
  auto c = Dir(*b, "/l/a/b/c", kLinkId);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(a->entry_info.parent_entry_id, l->entry_info.entry_id);
  EXPECT_EQ(b->entry_info.parent_entry_id, a->entry_info.entry_id);
  EXPECT_EQ(c->entry_info.parent_entry_id, b->entry_info.entry_id);
  EntryInfo again;
  EXPECT_EQ(dfs_->CreateDir(l->owner_mds, &l->entry_info, "a", "/l/a", again, 0, 0), OrvuErr::AlreadyExist);
  EXPECT_EQ(dfs_->CreateFile(*a, "..", "k", kLinkId, 1, "e", false, false, "/l/a/.."), OrvuErr::InvalidArgument);

  ASSERT_EQ(dfs_->CreateFile(*a, "obj", "bkt/a/obj", kLinkId, 4096, "etag-1", false, false, "/l/a/obj"),
            OrvuErr::OK)
      << cluster_->Diagnostics();
  DFS::FileInfo info;
  ASSERT_EQ(dfs_->FillFileInfo("/l/a/obj", 7, info), OrvuErr::OK);
  EXPECT_EQ(info.entry.file_name, "obj");
  EXPECT_EQ(info.entry.entry_type, DirEntryType::kRegularFile);
  EXPECT_EQ(info.entry.parent_entry_id, a->entry_info.entry_id);
  EXPECT_EQ(info.owner_mds, a->owner_mds);
  EXPECT_EQ(info.s3_info.key, "bkt/a/obj");
  EXPECT_EQ(info.s3_info.link_id, kLinkId);
  EXPECT_EQ(info.s3_info.etag, "etag-1");
  EXPECT_EQ(info.s3_info.s3size, 4096);
  EXPECT_EQ(info.s3_info.buckets.default_bucket_id, 7u);
  ASSERT_NE(info.pattern, nullptr);
  EXPECT_EQ(info.s3_info.strip, info.pattern->chunk_size());
  EXPECT_EQ(dfs_->CreateFile(*a, "obj", "bkt/a/obj", kLinkId, 4096, "etag-1", false, false, "/l/a/obj"),
            OrvuErr::AlreadyExist);

  EXPECT_EQ(dfs_->UnlinkDir("/l", "/l/a/b/c"), OrvuErr::NotEmpty);
  EXPECT_EQ(Exists("/l/a/b/c"), OrvuErr::DontExist);
  EXPECT_EQ(Exists("/l/a/b"), OrvuErr::DontExist);
  EXPECT_EQ(Exists("/l/a/obj"), OrvuErr::OK);

  EXPECT_EQ(dfs_->UnlinkFile("/l/a/obj"), OrvuErr::OK);
  EXPECT_EQ(dfs_->UnlinkFile("/l/a/obj"), OrvuErr::OK);  // gone already counts as removed
  EXPECT_EQ(dfs_->UnlinkDir("/l", "/l/a"), OrvuErr::OK);
  EXPECT_EQ(Exists("/l/a"), OrvuErr::DontExist);
  EXPECT_EQ(Exists("/l"), OrvuErr::OK);
}

// A tree of 1204 files: one in the top directory, 1200 in d1 (pages of 500, 500 and 200) and
// three in d2, the subdirectories possibly on different servers. Every file is decided and
// queued once; of the directories only the two leaves that held files reach the directory queue,
// once each.
TEST_F(MdsDfsTest, ScanQueuesEveryFileAndLeafDirectoryOnce) {
  auto s = Dir(Root(), "/s");
  ASSERT_FALSE(HasFailure());
  LinkRoot(*s);
  // The cached record holds the pattern of before the link; files in /s need the link's, so the
  // record is fetched anew, bypassing the cache.
  s = dfs_->CreateAndCacheDir(nullptr, 0, "/s", false, 0, 0, 0).second;
  ASSERT_NE(s, nullptr);
  auto d1 = Dir(*s, "/s/d1", kLinkId);
  auto d2 = Dir(*s, "/s/d2", kLinkId);
  ASSERT_FALSE(HasFailure());
  std::set<std::string> expected;
  auto make = [&](DFS::DirInfo& dir, const std::string& path, const std::string& name) {
    const std::string full = path + "/" + name;
    expected.insert(full);
    return dfs_->CreateFile(dir, name, "k" + full, kLinkId, 1, "e", false, false, full);
  };
  ASSERT_EQ(make(*s, "/s", "top"), OrvuErr::OK) << cluster_->Diagnostics();
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(make(*d1, "/s/d1", "f" + std::to_string(i)), OrvuErr::OK) << i;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(make(*d2, "/s/d2", "g" + std::to_string(i)), OrvuErr::OK) << i;

  Scanned r = Scan("/s", *s);
  ASSERT_EQ(r.err, OrvuErr::OK) << cluster_->Diagnostics();
  EXPECT_EQ(r.count, expected.size());
  EXPECT_EQ(r.files.size(), expected.size());
  EXPECT_EQ(r.decided.size(), expected.size());
  for (const std::string& f : expected) {
    EXPECT_EQ(r.files[f], 1) << f;
    EXPECT_EQ(r.decided[f], 1) << f;
  }
  EXPECT_EQ(r.dirs, (std::map<std::string, int>{{"/s/d1", 1}, {"/s/d2", 1}}));
}

}  // namespace
