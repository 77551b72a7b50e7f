// The import of a linked bucket into its directory, run from this process (as metadata server 9
// at 10.250.0.19) against two real orvu-mds, the test mgr with its link store, the test oss and
// s3rver, all inside scripts/netns-run: the pipeline lists the bucket through the server's own
// S3 I/O, makes every directory and file over the wire on whichever server owns each parent,
// preloads the data of the files through the oss (which reads the object from s3rver) and
// records their hot sizes. Keys s3rver cannot hold ("x//y", and keys no file may be made for)
// are added to the real listing by a thin wrapper, which also removes an object between its
// listing and its probe. The run's clock is injected where its length matters.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/Node.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/importing/Control.h"
#include "mds/s3link/importing/RunClock.h"
#include "mds/s3link/subscribe/FileProcessor.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/tiering/s3io/Status.h"
#include "tests/e2e/LinkRunApp.h"
#include "tests/e2e/LinkRunRig.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/S3rverBucket.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/LogCapture.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkOps;

constexpr uint32_t kBucket = 5;
const std::vector<uint16_t> kTargets = {101, 102};

// The real object I/O with objects added to the end of every listing (and answered by the
// probe) and objects removed from the store by the probe that meets them first.
class WrappedBucket : public tiering::S3IO {
 public:
  explicit WrappedBucket(std::shared_ptr<tiering::S3IO> real) : real_(std::move(real)) {
    bucket_cfg() = real_->bucket_cfg();
  }
  tiering::Status GetObject(tiering::Context& ctx) override { return real_->GetObject(ctx); }
  tiering::Status HeadObject(tiering::Context& ctx, bool flag) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const tiering::ObjectMeta& o : extra) {
        if (o.key != ctx.key) continue;
        ctx.size = o.size;
        ctx.etag = o.etag;
        ctx.mtime_ms = o.last_modify_time;
        return 0;
      }
      if (vanishing.erase(ctx.key) > 0) {
        tiering::Context del;
        del.key = ctx.key;
        if (!real_->DelObject(del).ok()) return tiering::kStatusS3Other;
      }
    }
    return real_->HeadObject(ctx, flag);
  }
  tiering::Status PutObject(tiering::Context& ctx) override { return real_->PutObject(ctx); }
  tiering::Status DelObject(tiering::Context& ctx) override { return real_->DelObject(ctx); }
  tiering::Status ListObjects(tiering::ListObjectsContext& ctx) override {
    const tiering::Status st = real_->ListObjects(ctx);
    if (st.ok() && !ctx.truncated) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const tiering::ObjectMeta& o : extra) ctx.objects.push_back(o);
    }
    return st;
  }
  std::string CreateMultipartUploadID(const S3BucketCfg& c, const std::string& k, const std::string& e) override {
    return real_->CreateMultipartUploadID(c, k, e);
  }
  tiering::Status CompleteMultipartUpload(const S3BucketCfg& c, const std::string& k, const std::string& u,
                                          std::list<tiering::JointPutCompletedPart>& p, std::string& e,
                                          std::string m) override {
    return real_->CompleteMultipartUpload(c, k, u, p, e, m);
  }
  tiering::Status PutJointObject(tiering::JointPutContext& ctx) override { return real_->PutJointObject(ctx); }
  tiering::TestBucketResult TestBucket(const S3BucketCfg& c, bool stop) override { return real_->TestBucket(c, stop); }
  tiering::Status AbortMultipartUpload(const std::string& k, const std::string& u) override {
    return real_->AbortMultipartUpload(k, u);
  }

  void Extra(const std::string& key, int64_t mtime) {
    tiering::ObjectMeta o;
    o.key = key;
    o.size = 3;
    o.etag = "etag-extra";
    o.last_modify_time = mtime;
    std::lock_guard<std::mutex> lock(mutex);
    extra.push_back(o);
  }

  std::mutex mutex;
  std::vector<tiering::ObjectMeta> extra;
  std::set<std::string> vanishing;

 private:
  std::shared_ptr<tiering::S3IO> real_;
};

e2e::MdsCluster::Options Cluster(const S3BucketCfg& bucket) {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.listed_mds = {{e2e::LinkRunApp::kSelfId, e2e::LinkRunApp::kSelfAddr}};
  options.server_args = {"enable_multi_channel=true"};
  options.oss_targets = kTargets;
  options.seed = [](unsigned, const std::string& meta) { return e2e::SeedHashDirs(meta, {"dentries", "inodes"}); };
  options.mgr_setup = [bucket](testpeers::MgrCluster& c) {
    for (auto type : {CapacityPoolQueryType::kMetaNodes, CapacityPoolQueryType::kMetaMirrorGroups}) {
      std::list<uint16_t> members;
      if (type == CapacityPoolQueryType::kMetaNodes) members = {1, 2};
      c.capacity_layers[static_cast<int32_t>(type)] = CapacityLayerMap{{0, {std::move(members), {}, {}, {}}}};
    }
    c.s3_bucket_ids = {kBucket};
    c.s3_bucket_cfgs = {bucket};
    std::vector<S3LinkCfg> links;
    for (uint32_t id : {3u, 4u, 6u}) {
      S3LinkCfg link;
      link.link_id = id;
      link.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
      links.push_back(link);
    }
    c.s3_links = links;
  };
  return options;
}

class MdsImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    if (!e2e::S3rverBucket::Runs()) return;
    s3_ = std::make_unique<e2e::S3rverBucket>(kBucket);
    cluster_ = std::make_unique<e2e::MdsCluster>(Cluster(s3_->cfg()));
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    app_ = std::make_unique<e2e::LinkRunApp>(*cluster_, e2e::LinkRunApp::Groups::kNone);
    app_->MapTargets(kTargets);

    cluster_->oss().SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_->io()));
    io_ = std::make_shared<WrappedBucket>(s3_->io());

    ops_.dfs = std::make_shared<DFS::Client>(app_->map);
    ops_.cluster_map = app_->map;
    store_.AddS3BucketCfg(kBucket, s3_->cfg());
    ops_.s3_store = &store_;
    ops_.client_pool = s3_->pool();
    ops_.local_node = std::make_shared<Node>("mds9", e2e::LinkRunApp::kSelfId, 0);
  }
  void TearDown() override {
    ops_.worker_control.reset();
    ops_.dfs.reset();
    app_.reset();
    if (cluster_) {
      cluster_->oss().SetBucket(nullptr);
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
    }
  }

  // A link directory below the root, marked as the link's creation marks it; the servers take
  // in their capacity pools on a timer, so the first creation may be refused until then.
  std::shared_ptr<DFS::DirInfo> LinkDir(const std::string& path, uint32_t link_id) {
    DFS::DirInfo root;
    root.owner_mds = 1;
    root.entry_info = EntryInfo(1, "", MetaTools::kRootDirId, "", DirEntryType::kDirectory, 0);
    std::pair<OrvuErr, std::shared_ptr<DFS::DirInfo>> made{OrvuErr::InternalError, nullptr};
    for (int i = 0; i < e2e::kPollRounds && made.first != OrvuErr::OK; ++i) {
      made = ops_.dfs->CreateAndCacheDir(&root.entry_info, 1, path, true, 0, 0, 0);
      if (made.first != OrvuErr::OK) std::this_thread::sleep_for(e2e::kPoll);
    }
    EXPECT_EQ(made.first, OrvuErr::OK) << cluster_->Diagnostics();
    if (made.first != OrvuErr::OK) return nullptr;
    SetDirTieringMsg msg;
    msg.link = link_id;
    msg.ei = made.second->entry_info;
    RPC<SetDirTieringRespMsg> rpc(app_->map, SetDirTieringMsg::kRespMsgType);
    EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, made.second->owner_mds, false, false), OrvuErr::OK);
    return made.second;
  }
  BucketLink Link(uint32_t id, const std::string& dir, uint8_t preload) {
    BucketLink link;
    link.id = id;
    link.dir = dir;
    link.state = s3link::BucketLinkState::kImporting;
    link.import_cfg.bid = kBucket;
    link.import_cfg.preload = preload;
    cluster_->mgr().PutLink(link);
    return link;
  }
  // Objects put through the S3 API, four uploads at a time.
  void Put(const std::vector<std::pair<std::string, std::string>>& objects) {
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string local = fmt::format("/tmp/orvu-import-{}-{}", getpid(), t);
        for (size_t i; (i = next++) < objects.size();) {
          {
            std::ofstream out(local, std::ios::trunc | std::ios::binary);
            out << objects[i].second;
          }
          tiering::Context put;
          put.key = objects[i].first;
          put.local_path = local;
          put.size = objects[i].second.size();
          if (!s3_->io()->PutObject(put).ok()) ++failed;
        }
        unlink(local.c_str());
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0) << s3_->process().Output();
  }
  // One run with n creators and preloaders and two dynamic workers; the watchers wake every
  // 100 ms instead of 5 s.
  void Run(BucketLink& link, int n) {
    ops_.Reset();
    ops_.worker_control = std::make_shared<s3link::WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    ops_.worker_control->FillWorkerList(2);
    s3link::importing::Control control(&ops_, &link, io_, n);
    control.set_watcher_wait(
        [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(100)); });
    control.Start();
    control.Join();
  }
  // What the file's owner holds of it.
  e2e::LinkFileStat Stat(const std::string& path) { return e2e::StatLinkFile(*ops_.dfs, app_->map, path); }
  bool IsFile(const std::string& path) {
    bool file = false;
    return ops_.dfs->IsFile(path, file) == OrvuErr::OK && file;
  }

  LogCapture log_{kLogDbg};
  std::unique_ptr<e2e::S3rverBucket> s3_;
  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<e2e::LinkRunApp> app_;
  std::shared_ptr<WrappedBucket> io_;
  S3Store store_;
  BucketLinkOps ops_;
};

// 2500 objects of s3rver with nested keys and one "a/" key; the wrapper adds "x//y" and three
// keys no file may be made for, and makes one listed object vanish before its probe. A second
// run finds everything older than its filter time; with import_all every file exists already,
// and a key running through a file counts as existing too.
TEST_F(MdsImportTest, ABucketOfNestedKeysBecomesTheLinkDirectory) {
  ASSERT_NE(LinkDir("/l1", 3), nullptr);
  BucketLink link = Link(3, "/l1", 1);

  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 2498; ++i) objects.emplace_back(fmt::format("n{}/m{}/o{}", i % 5, i % 7, i), "x");
  objects.emplace_back("a/", "");
  objects.emplace_back("gone/1", "g");
  Put(objects);
  io_->Extra("x//y", 1);
  io_->Extra("../up", 1);
  io_->Extra("d/./e", 1);
  io_->Extra(std::string("ctl\x01k"), 1);
  io_->vanishing = {"gone/1"};

  Run(link, 4);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::OK);
  EXPECT_EQ(link.import_progress.import_error, 0u);
  EXPECT_EQ(link.import_progress.objects_counted, 2498u + 1 + 4);
  EXPECT_EQ(link.history.listed, 2498u + 1 + 4);
  EXPECT_EQ(link.history.created, 2498u + 1) << cluster_->Diagnostics();
  EXPECT_EQ(link.history.create_failed, 4u);  // the vanished object and the three refused keys
  EXPECT_EQ(link.history.existing, 0u);
  EXPECT_EQ(link.import_progress.files_created, 2499u);
  EXPECT_EQ(link.import_progress.files_preloaded, 0u);
  EXPECT_TRUE(IsFile("/l1/x/y"));
  EXPECT_TRUE(IsFile("/l1/n2/m5/o2497"));
  EXPECT_TRUE(IsFile("/l1/n0/m0/o0"));
  EXPECT_FALSE(IsFile("/l1/gone/1"));
  EXPECT_FALSE(IsFile("/up"));
  EXPECT_TRUE(log_.Contains("Invalid obj path=a/ link="));
  EXPECT_TRUE(log_.Contains("Invalid obj path=../up link="));
  EXPECT_TRUE(log_.Contains("S3 file=gone/1 was deleted, so ignore this create."));
  const e2e::LinkFileStat one = Stat("/l1/n0/m0/o0");
  EXPECT_EQ(one.s3_key, "n0/m0/o0");
  EXPECT_EQ(one.link_id, 3u);
  EXPECT_EQ(one.size, 1u);
  // Only after the complete listing: the newest object's time, which s3rver gave at the put.
  const uint64_t filter = link.import_progress.filter_time;
  EXPECT_GT(filter, 1000000u);
  EXPECT_TRUE(log_.Contains("Stop the dynamic work after import"));
  // The reporter's last report reached the mgr after the stop.
  EXPECT_GE(cluster_->mgr().LinkRequestCount(7, 3), 1u);

  // Again: only the objects as new as the filter time (s3rver's times have whole seconds) are
  // listed, and they exist already. The run's history is the caller's to start afresh.
  Run(link, 2);
  const uint64_t again = link.history.listed - 2503;
  EXPECT_LT(again, 2498u);
  EXPECT_EQ(link.history.existing, again);
  EXPECT_EQ(link.history.created, 2499u);
  EXPECT_EQ(link.import_progress.objects_counted, again);
  EXPECT_EQ(link.import_progress.files_created, again);
  EXPECT_EQ(link.import_progress.filter_time, filter);

  // import_all: everything is there already; x/y/z runs through the file x/y.
  link.history = s3link::LinkHistory();
  link.import_cfg.import_all = true;
  io_->Extra("x/y/z", 1);
  Run(link, 3);
  EXPECT_EQ(link.history.listed, 2498u + 4 + 1);  // gone/1 is gone from the listing too
  EXPECT_EQ(link.history.created, 0u);
  EXPECT_EQ(link.history.existing, 2498u + 2);
  EXPECT_EQ(link.history.create_failed, 3u);
  EXPECT_EQ(link.import_progress.files_created, 2500u);
  EXPECT_FALSE(IsFile("/l1/x/y/z"));
}

// Preload 2: the data of each new file comes from its object onto the oss's targets, and the
// owner records the whole file as hot.
TEST_F(MdsImportTest, PreloadFillsTheChunksAndRecordsTheHotSize) {
  ASSERT_NE(LinkDir("/l2", 4), nullptr);
  BucketLink link = Link(4, "/l2", 2);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  Put({{"p/big", big}, {"p/small", "tiny"}});

  Run(link, 2);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::OK);
  EXPECT_EQ(link.history.created, 2u) << cluster_->Diagnostics();
  EXPECT_EQ(link.history.preloaded, 2u) << log_.Read().substr(0, 20000);
  EXPECT_EQ(link.history.preload_failed, 0u);
  EXPECT_EQ(link.import_progress.files_preloaded, 2u);

  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{{"/l2/p/big", big},
                                                                                     {"/l2/p/small", "tiny"}}) {
    SCOPED_TRACE(path);
    const e2e::LinkFileStat st = Stat(path);
    EXPECT_EQ(st.hot_size, body.size());
    // Chunk k lies on target k mod n of the pattern, after the chunks before it on that target.
    const uint64_t chunk = st.chunk;
    const std::vector<uint16_t>& osds = st.osds;
    ASSERT_FALSE(osds.empty());
    ASSERT_GT(chunk, 0u);
    std::map<uint16_t, std::string> expect;
    for (uint64_t off = 0, k = 0; off < body.size(); off += chunk, ++k) {
      expect[osds[k % osds.size()]] += body.substr(off, chunk);
    }
    for (const auto& [target, bytes] : expect) {
      auto got = cluster_->oss().store().Get(st.eid, target);
      ASSERT_TRUE(got) << target;
      EXPECT_TRUE(std::string(got->data.begin(), got->data.begin() + std::min(got->data.size(), bytes.size())) ==
                  bytes)
          << "target " << target;
    }
  }
}

// A project whose inode quota is used up: the first creator that meets it stops the object queue
// and records QuotaExceeded; the others end once the queue is empty, and most objects are never
// tried.
TEST_F(MdsImportTest, AnExhaustedInodeQuotaStopsTheCreators) {
  auto dir = LinkDir("/l3", 6);
  ASSERT_NE(dir, nullptr);
  // Project 7 on the link directory, named by its own entry at the server that keeps its inode
  // (either server may: the directory's dentry and inode need not share one).
  const unsigned owner = dir->owner_mds;
  ASSERT_TRUE(owner == 1 || owner == 2) << owner;
  SetProjectIDMsg set;
  set.parent_entry_info = dir->entry_info;
  set.file_eid = dir->entry_info.entry_id;
  set.file_type_id = static_cast<uint8_t>(DirEntryType::kDirectory);
  set.projid = 7;
  set.ignore_existing = true;
  testpeers::TestClient client(cluster_->addr(owner), cluster_->tcp_port(owner));
  testpeers::SendOpts opts;
  opts.user_id = 0;  // a project change is root's
  testpeers::ClientReply reply = client.Request(set, opts);
  const auto* resp = reply.As<SetProjectIDRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  ASSERT_EQ(static_cast<int>(resp->result), 0) << reply.ToStr() << cluster_->Diagnostics();
  ops_.dfs->set_inode_quota_check([](uint64_t project) { return project == 7; });

  BucketLink link = Link(6, "/l3", 2);
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 300; ++i) objects.emplace_back(fmt::format("q{}", i), "q");
  Put(objects);

  Run(link, 3);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::QuotaExceeded);
  EXPECT_EQ(link.history.listed, 300u);
  EXPECT_EQ(link.history.created, 0u);
  EXPECT_GE(link.history.create_failed, 1u);
  EXPECT_LE(link.history.create_failed, 3u);
  EXPECT_EQ(link.import_progress.files_preloaded, 0u);
  EXPECT_TRUE(log_.Contains("Stop creating file, because project quota inode limit reached"));
  EXPECT_TRUE(log_.Contains("Failed to create file=q"));
  EXPECT_FALSE(IsFile("/l3/q0"));
}

// The processor of one changed object of a subscribed bucket, on the real servers.
TEST_F(MdsImportTest, SubscribedChangesCreateAndDeleteFiles) {
  ASSERT_NE(LinkDir("/l5", 3), nullptr);
  BucketLink link;
  link.id = 3;
  link.dir = "/l5";
  s3link::subscribe::FileProcessor processor(ops_.dfs.get(), &link);
  auto object = [](const std::string& key) {
    tiering::ObjectMeta o;
    o.key = key;
    o.size = 5;
    o.etag = "etag-s";
    return o;
  };

  // Refused keys reach no server.
  for (const std::string key : {"", "dir/", "../x", "a/./b"}) {
    tiering::ObjectMeta o = object(key);
    EXPECT_EQ(processor.CreateOne(o, true), OrvuErr::NotSupported) << key;
    EXPECT_TRUE(log_.Contains("Invalid obj path=" + key + " link=")) << key;
  }
  EXPECT_FALSE(IsFile("/x"));

  tiering::ObjectMeta top = object("top");
  ASSERT_EQ(processor.CreateOne(top, true), OrvuErr::OK) << cluster_->Diagnostics();
  EXPECT_TRUE(IsFile("/l5/top"));
  tiering::ObjectMeta nested = object("s//t/f1");
  ASSERT_EQ(processor.CreateOne(nested, true), OrvuErr::OK) << log_.Read().substr(0, 20000);
  EXPECT_TRUE(IsFile("/l5/s/t/f1"));
  EXPECT_EQ(Stat("/l5/s/t/f1").s3_key, "s//t/f1");

  // A file that exists: AlreadyExist after one warning, no second attempt.
  EXPECT_EQ(processor.CreateOne(top, true), OrvuErr::AlreadyExist);
  EXPECT_EQ(log_.Count("Failed to create file=top err=AlreadyExist use_cache=true"), 1u);
  EXPECT_EQ(log_.Count("Failed to create file=top err=AlreadyExist use_cache=false"), 0u);

  // The cached directories of s/t are removed behind the processor's back: the creation through
  // the cache fails, the walk without it makes them again.
  ASSERT_EQ(ops_.dfs->UnlinkFile("/l5/s/t/f1"), OrvuErr::OK);
  ASSERT_EQ(ops_.dfs->UnlinkDir("/l5", "/l5/s/t"), OrvuErr::OK);
  ASSERT_FALSE(IsFile("/l5/s/t/f1"));
  tiering::ObjectMeta again = object("s/t/f2");
  EXPECT_EQ(processor.CreateOne(again, true), OrvuErr::OK) << log_.Read().substr(0, 4000);
  EXPECT_TRUE(log_.Contains("Failed to create file=s/t/f2 err=DontExist use_cache=true"));
  EXPECT_TRUE(IsFile("/l5/s/t/f2"));

  // Deletions: a directory is refused, a missing path answers the lookup's error silently.
  tiering::ObjectMeta dir = object("s/t");
  EXPECT_EQ(processor.DeleteOne(dir), OrvuErr::NotSupported);
  EXPECT_TRUE(log_.Contains("fpath=/l5/s/t not a file. not subscribe it."));
  // A key that climbs out of the link directory removes nothing there either.
  tiering::ObjectMeta escape = object("../l6/g");
  EXPECT_EQ(processor.DeleteOne(escape), OrvuErr::NotSupported);
  EXPECT_TRUE(IsFile("/l5/top"));
  tiering::ObjectMeta outside = object("../l5/top");
  EXPECT_EQ(processor.DeleteOne(outside), OrvuErr::NotSupported);
  EXPECT_TRUE(IsFile("/l5/top"));
  tiering::ObjectMeta missing = object("nothing/here");
  EXPECT_EQ(processor.DeleteOne(missing), OrvuErr::DontExist);
  EXPECT_FALSE(log_.Contains("UnlinkFile failed f=/l5/nothing/here"));
  EXPECT_EQ(processor.DeleteOne(again), OrvuErr::OK);
  EXPECT_FALSE(IsFile("/l5/s/t/f2"));
}

// The import of a whole link: which states may start it, what the mgr records, and how the
// filter time is lowered by the run's length plus a minute (the run clock says 90 s).
TEST_F(MdsImportTest, ImportLinkFromStateChangeToRecordedHistory) {
  std::atomic<int> reads{0};
  const auto former = s3link::importing::SetRunClock([&reads] { return reads++ == 0 ? 0u : 90000u; });
  struct Refused {
    uint8_t state;
    bool force;
    const char* line;
  };
  const Refused refused[] = {
      {s3link::BucketLinkState::kImporting, false, "Import an importing link="},
      {s3link::BucketLinkState::kDeleting, false, "Its invalid to import in state="},
      {s3link::BucketLinkState::kDeleting, true, "Its invalid to import in state="},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(static_cast<int>(r.state));
    BucketLink link = Link(3, "/none", 1);
    link.state = r.state;
    cluster_->mgr().PutLink(link);
    const size_t before = cluster_->mgr().LinkRequests().size();
    ops_.Reset();
    EXPECT_EQ(ops_.ImportLink(link, r.force), OrvuErr::NotSupported);
    EXPECT_EQ(cluster_->mgr().LinkRequests().size(), before) << "nothing is sent";
    EXPECT_TRUE(log_.Contains(r.line));
    EXPECT_EQ(link.state, r.state);
  }

  // Scope "None" reads no object: Imported with zero counters, the filter time lowered.
  struct Lowered {
    uint64_t before;
    uint64_t after;
  };
  for (const Lowered& l : {Lowered{1000000, 850000}, Lowered{100000, 0}}) {
    reads = 0;
    BucketLink link = Link(4, "/none", 1);
    link.state = s3link::BucketLinkState::kNew;
    link.import_cfg.scope = 4;
    link.import_progress.filter_time = l.before;
    cluster_->mgr().PutLink(link);
    ops_.Reset();
    ASSERT_EQ(ops_.ImportLink(link, false), OrvuErr::OK);
    EXPECT_EQ(link.state, s3link::BucketLinkState::kImported);
    EXPECT_EQ(link.history.state, s3link::BucketLinkState::kImported);
    EXPECT_EQ(link.history.listed + link.history.created + link.history.create_failed + link.history.existing, 0u);
    EXPECT_NE(link.history.end_time, "--");
    EXPECT_EQ(link.import_progress.filter_time, l.after);
    EXPECT_EQ(ops_.worker_control, nullptr);  // a good import releases its workers
    std::optional<BucketLink> stored = cluster_->mgr().GetLink(4);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, s3link::BucketLinkState::kImported);
    std::deque<s3link::LinkHistory> runs = cluster_->mgr().LinkRuns(4);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().state, s3link::BucketLinkState::kImported);
  }
  EXPECT_TRUE(log_.Contains("Import finished elapsed_time_ms=90000 link="));

  // An importing link with force runs, and its objects become files.
  ASSERT_NE(LinkDir("/l6", 6), nullptr);
  Put({{"f/1", "one"}, {"f/2", "two"}, {"g", "three"}});
  BucketLink link = Link(6, "/l6", 1);
  link.import_cfg.threads = 2;
  link.import_cfg.import_all = true;
  cluster_->mgr().PutLink(link);
  ops_.Reset();
  EXPECT_EQ(ops_.ImportLink(link, true), OrvuErr::OK) << cluster_->Diagnostics();
  EXPECT_EQ(link.state, s3link::BucketLinkState::kImported);
  EXPECT_EQ(link.history.created, 3u);
  EXPECT_EQ(link.history.create_failed, 0u);
  EXPECT_FALSE(link.import_cfg.import_all);
  EXPECT_TRUE(IsFile("/l6/f/1"));
  EXPECT_TRUE(IsFile("/l6/g"));
  EXPECT_EQ(cluster_->mgr().LinkRequestCount(7, 5), 1u);  // import_all cleared at the mgr
  std::optional<BucketLink> stored = cluster_->mgr().GetLink(6);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->import_cfg.import_all);
  EXPECT_TRUE(log_.Contains("Start importing with threads=2"));
  s3link::importing::SetRunClock(former);
}

// The link is being deleted at the mgr while its import runs: the state resyncer stops the run,
// which ends ImportFailed with Interrupted. Every chunk the oss fills takes 300 ms, so the run of
// one preloader cannot end before the resyncer's first look, 5 s after the start.
TEST_F(MdsImportTest, ALinkDeletedDuringItsImportStopsIt) {
  ASSERT_NE(LinkDir("/l7", 4), nullptr);
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 40; ++i) objects.emplace_back(fmt::format("z{}/o{}", i % 3, i), "z");
  Put(objects);
  testpeers::OssAnswer slow;
  slow.delay_ms = 300;
  cluster_->oss().SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, testpeers::TestOss::kAnyTarget, slow);
  BucketLink link = Link(4, "/l7", 2);
  link.state = s3link::BucketLinkState::kNew;
  link.import_cfg.threads = 1;
  cluster_->mgr().PutLink(link);

  std::atomic<bool> done{false};
  std::thread deleter([&] {
    // Once the run's history is recorded, the mgr marks the link Deleting.
    for (int i = 0; i < e2e::kPollRounds && !done; ++i) {
      if (cluster_->mgr().LinkRequestCount(7, 8) >= 1) {
        BucketLink deleting = link;
        deleting.state = s3link::BucketLinkState::kDeleting;
        cluster_->mgr().PutLink(deleting);
        return;
      }
      std::this_thread::sleep_for(e2e::kPoll);
    }
  });
  ops_.Reset();
  const OrvuErr result = ops_.ImportLink(link, false);
  done = true;
  deleter.join();
  EXPECT_EQ(result, OrvuErr::Interrupted) << cluster_->Diagnostics();
  EXPECT_EQ(link.state, s3link::BucketLinkState::kImportFailed);
  EXPECT_EQ(link.history.state, s3link::BucketLinkState::kImportFailed);
  EXPECT_LT(link.history.preloaded, 40u) << "the run stopped before its end";
  EXPECT_TRUE(log_.Contains("Stopped resync interval=5"));
  EXPECT_FALSE(ops_.KeepRunning());
}

}  // namespace
