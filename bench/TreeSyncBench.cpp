// LIBS: mds_resync mds_storage mds_session mds_kv orvu_testpeers orvu_cluster orvu_nodes orvu_sock orvu_message orvu_threading orvu_toolkit
// Tree syncers streaming a mirrored tree on ext4 to a secondary on loopback that acks every
// packet (and reads every xattr stream): files per second with 1 and 6 tree syncers. The tree:
// 64 dentries directories of 200 names each, half of them inlined files with one user xattr,
// half subdirectory dentries, and 64 inode hash directories of 50 inode files each.
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/TreeSyncers.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/TestSecondary.h"
#include "tests/support/ResyncAppDefaults.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSecondary = 2;
constexpr int kDentryDirs = 64;
constexpr int kNamesPerDir = 200;
constexpr int kInodeDirs = 64;
constexpr int kInodesPerDir = 50;

class BenchApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  BenchApp() { local = &local_node; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  unsigned nr_threads_treesync() override { return threads; }
  EntryLockStore* resync_entry_locks() override { return &locks; }
  unsigned threads = 1;
  EntryLockStore locks;
  NodeStoreServers nodes{NodeType::kMds, true};
  LocalNode local_node{"master", 1, 0, 0};
};

class NoJob : public ResyncJobCtl {
 public:
  void Abort() override { aborted = true; }
  bool workers_stopped() const override { return false; }
  std::atomic<bool> aborted{false};
};

// The tree below a temporary metadata directory (the working directory while it lives).
struct Tree {
  Tree() {
    char tmpl[] = "/var/tmp/treesyncbench_XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir = made ? made : "";
    old_cwd = fs::current_path();
    fs::current_path(dir);
    struct statfs sfs {};
    ext4 = statfs(".", &sfs) == 0 && sfs.f_type == 0xEF53;
    for (int d = 0; d < kDentryDirs; ++d) {
      const std::string id = "P-" + std::to_string(d);
      const std::string dp = PersistFS::CalcDirDentriesPath(id, true);
      fs::create_directories(dp + "/#fSiDs#");
      for (int i = 0; i < kNamesPerDir; ++i) {
        const std::string name = "n" + std::to_string(i);
        const std::string eid = id + "-" + std::to_string(i);
        if (i % 2 == 0) {
          Dentry file(DirEntryType::kRegularFile, name, eid, 3);
          file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
          file.mutable_inode() = DiskFileInode(eid);
          file.mutable_inode().stat.mode = 0100644;
          file.CreateSelf(dp, false);
          xattr::SetUserXattr(dp + "/" + name, "k", "v", 1, 0);
        } else {
          Dentry sub(DirEntryType::kDirectory, name, eid, 7);
          sub.CreateSelf(dp, false);
        }
      }
      dirs.push_back({dp.substr(8), TreeDirType::kContent});
    }
    for (int d = 0; d < kInodeDirs; ++d) {
      char rel[32];
      std::snprintf(rel, sizeof(rel), "inodes/%X/%X", d / 8, d % 8);
      fs::create_directories(std::string("replica/") + rel);
      for (int i = 0; i < kInodesPerDir; ++i) {
        const std::string p = std::string("replica/") + rel + "/I-" + std::to_string(d) + "-" + std::to_string(i);
        std::ofstream(p).put('x');
        const std::string rec(300, 'r');
        setxattr(p.c_str(), ResyncHelper::kRawXattrName, rec.data(), rec.size(), 0);
      }
      dirs.push_back({rel, TreeDirType::kInodesHash});
    }
  }
  ~Tree() {
    fs::current_path(old_cwd);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string dir;
  fs::path old_cwd;
  bool ext4 = false;
  std::vector<TreeDir> dirs;
};

void BM_TreeSync(benchmark::State& state) {
  BenchApp app;
  app.threads = static_cast<unsigned>(state.range(0));
  testpeers::TestSecondary peer;
  peer.set_keep_bodies(false);
  auto node = std::make_shared<Node>("secondary", kSecondary, 0, peer.port(),
                                     std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
  node->SetVersion(1, "7.3.0.0.B.R");
  app.nodes.AddNode(node);
  Tree tree;
  if (!tree.ext4) {
    state.SkipWithError("the temporary metadata directory is not on ext4");
    return;
  }
  uint64_t files = 0;
  for (auto _ : state) {
    ManyWriteManyReadQueue<TreeDir> queue(100000, 5, 5);
    NoJob job;
    for (const TreeDir& d : tree.dirs) queue.Add(d, nullptr);
    TreeSyncers set(&queue, kSecondary, &job);
    if (!set.Start()) {
      state.SkipWithError("syncers did not start");
      return;
    }
    set.SetOnlyTerminateIfIdle(true);
    set.Join();
    if (job.aborted) {
      state.SkipWithError("a directory failed");
      return;
    }
    files += set.CollectFigures()[1];
  }
  state.SetItemsProcessed(static_cast<int64_t>(files));
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeSync)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
