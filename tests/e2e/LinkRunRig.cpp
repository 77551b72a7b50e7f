/*
 * Brings up a whole test cluster in stages and then drives it through a DFS client and direct
 * requests to the metadata servers. Start launches s3rver if asked, settles the cluster's options,
 * starts the servers, plants the mirrored directory's name in the root, and only then builds the
 * app and the operations on top. The other methods need a Start that returned an empty string,
 * since they use the objects it creates. Teardown runs roughly in reverse, because the operations
 * point into the app and the app into the cluster's layout.
 */
#include "tests/e2e/LinkRunRig.h"

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/Node.h"
#include "common/toolkit/Path.h"
#include "mds/s3link/RPC.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/tiering/S3Store.h"
#include "tests/e2e/LinkRunApp.h"
#include "tests/e2e/S3rverBucket.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace e2e {

namespace {

// Used twice: for the directory seeded on both members of group 1 and for the root's dentry that
// names it. The two must agree, or the name would lead to an id that no server stores.
constexpr const char* kMirroredDirId = "F7A00001";

class NoSleep : public RetrySleep {
 public:
  void Sleep(unsigned) override {}
};

}  // namespace

// The header only forward-declares these classes and so repeats their constants; a change on one
// side alone stops the build here. The strings are compared as string_view, by content and not by
// pointer.
static_assert(LinkRunRig::kSelfId == LinkRunApp::kSelfId);
static_assert(std::string_view(LinkRunRig::kSelfAddr) == LinkRunApp::kSelfAddr);
static_assert(std::string_view(LinkRunRig::kBucketName) == S3rverBucket::kName);

LinkRunRig::LinkRunRig(Options options) : options_(std::move(options)) {}

// The order matters: ops_ goes first because its map points into app_, the servers stop while the
// app still exists, and the app goes before the cluster it must not outlive. The former retry
// sleep is put back before no_sleep_ is destroyed as a member. Each step also copes with a Start
// that returned early.
LinkRunRig::~LinkRunRig() {
  ops_.reset();
  if (cluster_) cluster_->StopAll();
  app_.reset();
  cluster_.reset();
  s3_.reset();
  if (sleep_installed_) SetRetrySleep(former_sleep_);
}

testpeers::TestMgr& LinkRunRig::mgr() { return cluster_->mgr(); }

std::string LinkRunRig::Start() {
  if (options_.s3) {
    std::string why;
    if (!testpeers::S3rverProcess::Available(&why)) {
      // Only a missing s3rver counts as a reason to skip; one that is present but fails to start
      // is reported below as a plain failure.
      skip_ = true;
      return why;
    }
    try {
      s3_ = std::make_unique<S3rverBucket>(kBucket);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Set before anything reads mirror_pair, so the four-server layout also gets the mirrored
  // directory, its seeding and the restart of server 1.
  if (options_.two_groups) options_.mirror_pair = true;
  MdsCluster::Options o = options_.mirror_pair ? MdsCluster::MirrorPair() : MdsCluster::Options();
  if (options_.two_groups) {
    o.servers = 4;
    // Each triple is a group followed by its two servers: {2, 3, 4} is group 2 on servers 3 and 4.
    o.groups = {{1, 1, 2}, {2, 3, 4}};
  }
  if (options_.mirror_pair) {
    // The mgr's list makes every server known to every other one from the start.
    o.announce_servers = false;
  } else {
    o.servers = 1;
    o.server_args = {"enable_multi_channel=true"};
  }
  // Every server starts clean, so it serves at once.
  o.clean_stop = true;
  o.list_servers = true;
  o.listed_mds = {{kSelfId, kSelfAddr}};
  o.oss_targets = {101, 102, 103};
  const bool mirrored = options_.mirror_pair;
  // Called with a server's number and metadata directory; a returned text is an error and an empty
  // one means success. With four servers, 3 and 4 get the hash directories and nothing more.
  o.seed = [mirrored](unsigned n, const std::string& meta) -> std::string {
    // Every hash directory of the plain and mirrored trees, so directories with ids made at run
    // time have theirs.
    std::string failed = SeedHashDirs(meta, {"dentries", "inodes", "replica/dentries", "replica/inodes"});
    // The mirrored directory belongs to group 1 (servers 1 and 2) only.
    if (!failed.empty() || !mirrored || n > 2) return failed;
    // The mirrored directory below the plain root, on both members (each root gets its dentry).
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 1, &failed);
    if (!s) return failed;
    testsupport::DirSeed dir;
    dir.id = kMirroredDirId;
    dir.mirrored = true;
    if (s->MakeDir(dir) != OrvuErr::OK) return "cannot seed " + std::string(kMirroredDir);
    return {};
  };
  for (const std::string& arg : options_.server_args) o.server_args.push_back(arg);
  const unsigned servers = o.servers;
  std::optional<S3BucketCfg> bucket;
  if (s3_) bucket = s3_->cfg();
  // Fills the mgr's pools from the server count: two servers give members 1 and 2 with group 1,
  // four give members 1 to 4 with groups 1 and 2, and one gives member 1 with no group. Server 9
  // is in neither pool, so it is not offered as a place for new entries.
  o.mgr_setup = [servers, bucket](testpeers::MgrCluster& c) {
    std::list<uint16_t> members;
    for (unsigned n = 1; n <= servers; ++n) members.push_back(static_cast<uint16_t>(n));
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
        CapacityLayerMap{{0, {members, {}, {}, {}}}};
    std::list<uint16_t> groups;
    if (servers == 2) groups = {1};
    if (servers == 4) groups = {1, 2};
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaMirrorGroups)] =
        CapacityLayerMap{{0, {groups, {}, {}, {}}}};
    if (bucket) {
      c.s3_bucket_ids = {kBucket};
      c.s3_bucket_cfgs = {*bucket};
    }
  };
  // The target list is read after this call, so a change to it reaches the app as well. The server
  // count in the mgr's pools was captured earlier and does not follow a change made here.
  if (options_.adjust) options_.adjust(o);
  const std::vector<uint16_t> targets = o.oss_targets;

  cluster_ = std::make_unique<MdsCluster>(o);
  if (!cluster_->Start()) return cluster_->error();
  if (mirrored) {
    // The root exists once server 1 has started: its dentry of the mirrored directory, naming
    // the group as owner, is written while the server is stopped.
    if (cluster_->StopServer(1) != 0) return "server 1 did not stop\n" + cluster_->Diagnostics(1);
    std::string failed;
    {
      // The inner block closes the seeder and its reference to the root before server 1 starts
      // again on the same directory.
      std::unique_ptr<testsupport::FileSeeder> s =
          testsupport::FileSeeder::Open(cluster_->meta_dir(1), 1, 1, &failed);
      if (!s) return failed;
      DirRefOut root = s->store().RefDir(MetaTools::kRootDirId, false, true, false);
      if (!root.dir) return "no root to hold " + std::string(kMirroredDir);
      // The owner 1 is a mirror group, not server 1: the mirrored flag set next is what makes it
      // read that way.
      Dentry dentry(DirEntryType::kDirectory, Path(kMirroredDir).back(), kMirroredDirId, 1);
      dentry.set_feature_flags(dentry.feature_flags() | DiskDentry::kFlagMirrored);
      if (root.dir->CreateDentry(dentry, "", false) != OrvuErr::OK) return "cannot seed " + std::string(kMirroredDir);
    }
    if (!cluster_->StartServer(1)) return cluster_->error();
  }
  app_ = std::make_unique<LinkRunApp>(*cluster_, !options_.mirror_pair ? LinkRunApp::Groups::kNone
                                                  : options_.two_groups ? LinkRunApp::Groups::kTwo
                                                                         : LinkRunApp::Groups::kOne);
  app_->MapTargets(targets);

  no_sleep_ = std::make_unique<NoSleep>();
  // The former sleep may be null, so a separate flag records that it has to be restored.
  former_sleep_ = SetRetrySleep(no_sleep_.get());
  sleep_installed_ = true;

  ops_ = std::make_unique<s3link::BucketLinkOps>();
  ops_->cluster_map = app_->map;
  ops_->dfs = std::make_shared<DFS::Client>(app_->map);
  ops_->local_node = MakeNode("mds9", kSelfId, 0, 0, kSelfAddr, NodeType::kMds);
  // The pauses of the retry sender take no time: the servers may refuse for a while after
  // their start, so the rig waits until the root resolves.
  OrvuErr located = OrvuErr::InternalError;
  // These pauses are real, unlike those of the retry sender: 1500 rounds of 20 ms give the servers
  // about 30 s, besides the time the lookups take.
  for (int i = 0; i < kPollRounds && located != OrvuErr::OK; ++i) {
    DFS::DirInfo root;
    located = ops_->dfs->Locate("/", root);
    if (located != OrvuErr::OK) std::this_thread::sleep_for(kPoll);
  }
  if (located != OrvuErr::OK) return std::string("the root does not resolve: ") + OrvuErrToStr(located);
  if (bucket) {
    s3_store_ = std::make_unique<S3Store>();
    s3_store_->AddS3BucketCfg(kBucket, *bucket);
    ops_->s3_store = s3_store_.get();
    ops_->client_pool = s3_->pool();
  }
  return {};
}

std::shared_ptr<tiering::S3IO> LinkRunRig::s3io() { return s3_ ? s3_->io() : nullptr; }

OrvuErr LinkRunRig::MakeDir(const std::string& path, uint32_t chunk, DFS::DirInfo* out) {
  const Path p(path);
  DFS::DirInfo parent;
  OrvuErr err = ops_->dfs->Locate(p.dirname().str(), parent);
  if (err != OrvuErr::OK) return err;
  EntryInfo made;
  // The servers take in their capacity pools on a timer: the first creations may be refused.
  for (int i = 0; i < kPollRounds; ++i) {
    err = ops_->dfs->CreateDir(parent.owner_mds, &parent.entry_info, p.back(), p.str(), made, 0, 0);
    // AlreadyExist ends the loop as a success, so an earlier attempt that took effect without a
    // good reply does no harm. The lookup below then fetches the entry and its owner afresh.
    if (err == OrvuErr::OK || err == OrvuErr::AlreadyExist) break;
    std::this_thread::sleep_for(kPoll);
  }
  if (err != OrvuErr::OK) return err;
  DFS::DirInfo dir;
  err = ops_->dfs->Locate(p.str(), dir);
  if (err != OrvuErr::OK) return err;
  if (chunk != 0) {
    GetEntryInfoMsg get(dir.entry_info);
    RPC<GetEntryInfoRespMsg> get_rpc(ops_->cluster_map, GetEntryInfoMsg::kRespMsgType);
    // For a mirrored directory owner_mds is a group, otherwise a server, so IsMirrored goes along
    // with it to say which one is meant.
    err = get_rpc.SendWithRetry(get, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
    if (err != OrvuErr::OK) return err;
    if (!get_rpc.resp->pattern) return OrvuErr::InternalError;
    SetDirPatternMsg set;
    set.ei = dir.entry_info;
    set.set_user_id(0);
    // The pattern is read, cloned and sent back with only the chunk size changed, so its other
    // settings stay as the server had them. The clone gives the request a pattern of its own,
    // apart from the reply's.
    set.pattern.reset(get_rpc.resp->pattern->clone());
    set.pattern->set_chunk_size(chunk);
    RPC<SetDirPatternRespMsg> set_rpc(ops_->cluster_map, SetDirPatternMsg::kRespMsgType);
    err = set_rpc.SendWithRetry(set, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
    if (err != OrvuErr::OK) return err;
  }
  // Only the owner and the entry are copied; any other field of out keeps its value.
  if (out != nullptr) {
    out->owner_mds = dir.owner_mds;
    out->entry_info = dir.entry_info;
  }
  return OrvuErr::OK;
}

OrvuErr LinkRunRig::MakeFile(const std::string& dir_path, const std::string& name) {
  std::pair<OrvuErr, std::shared_ptr<DFS::DirInfo>> dir =
      ops_->dfs->CreateAndCacheDir(nullptr, 0, dir_path, false, 0, 0, 0);
  if (dir.first != OrvuErr::OK) return dir.first;
  // The full path is joined by hand, so dir_path comes without a trailing slash: "/d" and "f" give
  // "/d/f".
  return ops_->dfs->CreateFile(*dir.second, name, "", 0, 0, "", false, false, dir_path + "/" + name);
}

uint32_t LinkRunRig::ChunkSize(const std::string& path) {
  DFS::DirInfo dir;
  if (ops_->dfs->Locate(path, dir) != OrvuErr::OK) return 0;
  GetEntryInfoMsg get(dir.entry_info);
  RPC<GetEntryInfoRespMsg> rpc(ops_->cluster_map, GetEntryInfoMsg::kRespMsgType);
  if (rpc.SendWithRetry(get, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false) != OrvuErr::OK ||
      !rpc.resp->pattern) {
    return 0;
  }
  return rpc.resp->pattern->chunk_size();
}

LinkFileStat StatLinkFile(DFS::Client& dfs, const ClusterMap& map, const std::string& path) {
  LinkFileStat st;
  DFS::DirInfo located;
  EXPECT_EQ(dfs.Locate(path, located), OrvuErr::OK) << path;
  GetEntryInfoMsg msg(located.entry_info);
  msg.set_feature_flags(0x1aa);  // as the DFS client asks for a file
  RPC<GetEntryInfoRespMsg> rpc(map, GetEntryInfoMsg::kRespMsgType);
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, located.owner_mds, located.entry_info.IsMirrored(), false),
            OrvuErr::OK)
      << path;
  // EXPECT_EQ records a failure and carries on, so this check is what keeps the reads below from
  // using a reply that never came.
  if (rpc.resp == nullptr) return st;
  st.eid = located.entry_info.entry_id;
  st.size = rpc.resp->size;
  st.hot_size = rpc.resp->hot_size;
  st.layer = rpc.resp->layer;
  st.s3_key = rpc.resp->s3_key;
  st.link_id = rpc.resp->s3link_id;
  if (rpc.resp->pattern) {
    st.chunk = rpc.resp->pattern->chunk_size();
    st.osds = rpc.resp->pattern->ImmutableStripeOsds();
  }
  return st;
}

int LinkRunRig::StopServers() {
  // The client is dropped before its servers go, so dfs(), MakeDir and the other helpers that use
  // it must not be called afterwards.
  ops_->dfs.reset();
  return cluster_->StopAll();
}

}  // namespace e2e
