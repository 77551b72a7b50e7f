#include "tests/e2e/LinkRunRig.h"

#include <fmt/format.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MetaTools.h"
#include "common/toolkit/Path.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/s3link/RPC.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/support/FileSeeder.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace e2e {

namespace {

constexpr const char* kMirroredDirId = "F7A00001";

class NoSleep : public RetrySleep {
 public:
  void Sleep(unsigned) override {}
};

std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, uint16_t udp, uint16_t tcp,
                               const std::string& addr, NodeType type) {
  auto node = std::make_shared<Node>(name, id, udp, tcp, std::list<NicAddress>{nodestest::MakeNic(addr.c_str())},
                                     nullptr);
  node->set_node_type(type);
  return node;
}

// Every hash directory of the plain and mirrored trees, so directories with ids made at run
// time have theirs.
std::string SeedHashDirs(unsigned, const std::string& meta) {
  std::error_code ec;
  for (const char* tree : {"dentries", "inodes", "replica/dentries", "replica/inodes"}) {
    for (int a = 0; a < 128; ++a) {
      for (int b = 0; b < 128; ++b) {
        std::filesystem::create_directories(fmt::format("{}/{}/{:X}/{:X}", meta, tree, a, b), ec);
        if (ec) return "cannot make hash directories in " + meta;
      }
    }
  }
  return {};
}

S3BucketCfg BucketOf(const testpeers::S3rverProcess& s3) { return s3.PathBucketCfg(LinkRunRig::kBucket, LinkRunRig::kBucketName); }

}  // namespace

// Server 9 in this process: connections leave from its listed address, replies decode with the
// server's own factory, and the cluster stores name the real servers, the mgr and the oss.
class LinkRunApp : public nodestest::NodesTestApp, public SyncApp {
 public:
  LinkRunApp(MdsCluster& cluster, bool mirrored, bool two_groups) {
    cfg.enable_multi_channel.value = true;
    local_nics->clear();
    local_nics->push_back(
        nodestest::MakeNic(LinkRunRig::kSelfAddr, NICADDRTYPE_STANDARD, 0, MdsCluster::kVeth));
    local = &local_node_;
    for (unsigned n = 1; n <= cluster.size(); ++n) {
      mds.AddNode(MakeNode("mds" + std::to_string(n), n, cluster.udp_port(n), cluster.tcp_port(n), cluster.addr(n),
                           NodeType::kMds));
    }
    mds.SetRootNodeID(1, true, false);
    if (mirrored) {
      std::list<uint16_t> promoted;
      if (two_groups) {
        mirrors.SyncGroupsFromLists({1, 2}, {OsdGroup{1, 2}, OsdGroup{3, 4}}, 0, nullptr, promoted);
      } else {
        mirrors.SyncGroupsFromLists({1}, {OsdGroup{1, 2}}, 0, nullptr, promoted);
      }
      map.mds_mirror_mapper = &mirrors;
    }
    mgr = MakeNode("mgr", cluster.mgr().node_id(), cluster.mgr().udp_port(), cluster.mgr().tcp_port(),
                   MdsCluster::kMgrAddr, NodeType::kMgr);
    mgr_nodes.AddNode(mgr);
    oss.AddNode(MakeNode("oss1", 1, 0, cluster.oss().port(), MdsCluster::kOssAddr, NodeType::kOss));
    map.app = this;
    map.mgr_nodes = &mgr_nodes;
    map.mds_nodes = &mds;
    map.oss_nodes = &oss;
    map.osd_mapper = &osds;
    map.osd_states = &osd_states;
  }
  void MapTargets(const std::vector<uint16_t>& targets) {
    for (uint16_t t : targets) {
      osds.MapOsd(t, 1, 1, nullptr);
      osd_states.SetState(t, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    }
  }

  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  std::shared_ptr<Node> RefMasterMgr(int) override { return mgr; }
  std::shared_ptr<Node> RefMasterMgr() override { return mgr; }

  NetMessageFactory server_factory;
  NodeStoreServers mds{NodeType::kMds, true};
  NodeStoreServers mgr_nodes{NodeType::kMgr, false};
  NodeStoreServers oss{NodeType::kOss, false};
  MirrorMapper mirrors{nullptr};
  OsdMapper osds{nullptr};
  OsdStateStore osd_states{NodeType::kOss};
  std::shared_ptr<Node> mgr;
  ClusterMap map;

 private:
  LocalNode local_node_{"mds9", LinkRunRig::kSelfId, 0, 0};
};

LinkRunRig::LinkRunRig(Options options) : options_(std::move(options)) {}

LinkRunRig::~LinkRunRig() {
  ops_.reset();
  pool_.reset();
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
      skip_ = true;
      return why;
    }
    try {
      s3_ = std::make_unique<testpeers::S3rverProcess>(testpeers::S3rverProcess::Options{false, {kBucketName}});
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  if (options_.two_groups) options_.mirror_pair = true;
  MdsCluster::Options o = options_.mirror_pair ? MdsCluster::MirrorPair() : MdsCluster::Options();
  if (options_.two_groups) {
    o.servers = 4;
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
  o.seed = [mirrored](unsigned n, const std::string& meta) -> std::string {
    std::string failed = SeedHashDirs(n, meta);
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
  if (s3_) bucket = BucketOf(*s3_);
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
      std::unique_ptr<testsupport::FileSeeder> s =
          testsupport::FileSeeder::Open(cluster_->meta_dir(1), 1, 1, &failed);
      if (!s) return failed;
      DirRefOut root = s->store().RefDir(MetaTools::kRootDirId, false, true, false);
      if (!root.dir) return "no root to hold " + std::string(kMirroredDir);
      Dentry dentry(DirEntryType::kDirectory, Path(kMirroredDir).back(), kMirroredDirId, 1);
      dentry.set_feature_flags(dentry.feature_flags() | DiskDentry::kFlagMirrored);
      if (root.dir->CreateDentry(dentry, "", false) != OrvuErr::OK) return "cannot seed " + std::string(kMirroredDir);
    }
    if (!cluster_->StartServer(1)) return cluster_->error();
  }
  app_ = std::make_unique<LinkRunApp>(*cluster_, options_.mirror_pair, options_.two_groups);
  app_->MapTargets(targets);

  no_sleep_ = std::make_unique<NoSleep>();
  former_sleep_ = SetRetrySleep(no_sleep_.get());
  sleep_installed_ = true;

  ops_ = std::make_unique<s3link::BucketLinkOps>();
  ops_->cluster_map = app_->map;
  ops_->dfs = std::make_shared<DFS::Client>(app_->map);
  ops_->local_node = MakeNode("mds9", kSelfId, 0, 0, kSelfAddr, NodeType::kMds);
  // The pauses of the retry sender take no time: the servers may refuse for a while after
  // their start, so the rig waits until the root resolves.
  OrvuErr located = OrvuErr::InternalError;
  for (int i = 0; i < kPollRounds && located != OrvuErr::OK; ++i) {
    DFS::DirInfo root;
    located = ops_->dfs->Locate("/", root);
    if (located != OrvuErr::OK) std::this_thread::sleep_for(kPoll);
  }
  if (located != OrvuErr::OK) return std::string("the root does not resolve: ") + OrvuErrToStr(located);
  if (bucket) {
    s3_store_ = std::make_unique<S3Store>();
    s3_store_->AddS3BucketCfg(kBucket, *bucket);
    AwsS3ClientPool::Settings settings;
    settings.client_request_timeout_ms = 5000;
    pool_ = std::make_unique<AwsS3ClientPool>(settings);
    ops_->s3_store = s3_store_.get();
    ops_->client_pool = pool_.get();
  }
  return {};
}

OrvuErr LinkRunRig::MakeDir(const std::string& path, uint32_t chunk, DFS::DirInfo* out) {
  const Path p(path);
  DFS::DirInfo parent;
  OrvuErr err = ops_->dfs->Locate(p.dirname().str(), parent);
  if (err != OrvuErr::OK) return err;
  EntryInfo made;
  // The servers take in their capacity pools on a timer: the first creations may be refused.
  for (int i = 0; i < kPollRounds; ++i) {
    err = ops_->dfs->CreateDir(parent.owner_mds, &parent.entry_info, p.back(), p.str(), made, 0, 0);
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
    err = get_rpc.SendWithRetry(get, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
    if (err != OrvuErr::OK) return err;
    if (!get_rpc.resp->pattern) return OrvuErr::InternalError;
    SetDirPatternMsg set;
    set.ei = dir.entry_info;
    set.set_user_id(0);
    set.pattern.reset(get_rpc.resp->pattern->clone());
    set.pattern->set_chunk_size(chunk);
    RPC<SetDirPatternRespMsg> set_rpc(ops_->cluster_map, SetDirPatternMsg::kRespMsgType);
    err = set_rpc.SendWithRetry(set, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
    if (err != OrvuErr::OK) return err;
  }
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

int LinkRunRig::StopServers() {
  ops_->dfs.reset();
  return cluster_->StopAll();
}

}  // namespace e2e
