// The rig of the end-to-end tests of whole-link operations and runs: inside scripts/netns-run,
// a BucketLinkOps in the test process whose ClusterMap points at the real orvu-mds (one server,
// two as mirror group 1, or four as mirror groups 1 and 2), the test mgr with its link store, the test
// oss and, when asked, s3rver with one bucket. Nothing in the servers starts these runs: the
// test calls the operations itself. The test process speaks as metadata server 9 from
// 10.250.0.19, which the mgr lists beside the cluster's servers (outside every capacity pool),
// so the servers take its namespace requests as a server's. Retry pauses take no time; the
// watchers' waits are the test's to inject.
//
// Start, the operations and the helpers run on the test's main thread (the servers' parent-death
// signal follows it). The destructor stops every process the rig started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "tests/e2e/MdsCluster.h"

class S3Store;
class RetrySleep;

namespace tiering {
class S3IO;
}

namespace e2e {

class LinkRunApp;
class S3rverBucket;

class LinkRunRig {
 public:
  static constexpr uint32_t kSelfId = 9;
  static constexpr const char* kSelfAddr = "10.250.0.19";
  static constexpr uint32_t kBucket = 5;
  static constexpr const char* kBucketName = "bkt";
  static constexpr const char* kMirroredDir = "/mirrored";

  struct Options {
    // Two servers as mirror group 1 (server 1 master); the root stays plain on server 1 and
    // holds kMirroredDir, mirrored on the group (entries made below it are mirrored too).
    bool mirror_pair = false;
    // Four servers as mirror groups 1 (servers 1 and 2) and 2 (3 and 4), both in the mirror-group
    // pool; kMirroredDir as with mirror_pair. Implies mirror_pair. A directory made below it with
    // a group preferred lands on that group.
    bool two_groups = false;
    bool s3 = false;           // s3rver with bucket kBucketName as bucket kBucket in the S3 store
    std::vector<std::string> server_args;
    // Last changes to the cluster's options before it is built.
    std::function<void(MdsCluster::Options&)> adjust;
  };

  explicit LinkRunRig(Options options);
  ~LinkRunRig();
  LinkRunRig(const LinkRunRig&) = delete;
  LinkRunRig& operator=(const LinkRunRig&) = delete;

  // Empty when everything runs; else why not. skip() tells whether the reason is a missing tool
  // (s3rver), which a test skips on rather than fails.
  std::string Start();
  bool skip() const { return skip_; }

  s3link::BucketLinkOps& ops() { return *ops_; }
  DFS::Client& dfs() { return *ops_->dfs; }
  MdsCluster& cluster() { return *cluster_; }
  testpeers::TestMgr& mgr();
  // With Options::s3: s3rver, and the object I/O bound to its bucket (null without).
  S3rverBucket* s3() { return s3_.get(); }
  std::shared_ptr<tiering::S3IO> s3io();
  S3Store* s3_store() { return s3_store_.get(); }

  // Makes the directory path (its parent must exist) on the server that owns the parent and
  // returns it located; with chunk non-zero its stripe pattern gets that chunk size.
  OrvuErr MakeDir(const std::string& path, uint32_t chunk, DFS::DirInfo* out);
  // Makes an empty regular file name in the directory path.
  OrvuErr MakeFile(const std::string& dir_path, const std::string& name);
  // The chunk size of the directory's stripe pattern as its owner answers it; 0 on failure.
  uint32_t ChunkSize(const std::string& path);
  // Stops every server (for offline reads of their stores); the number that did not exit with 0.
  int StopServers();

 private:
  Options options_;
  bool skip_ = false;
  std::unique_ptr<S3rverBucket> s3_;
  std::unique_ptr<MdsCluster> cluster_;
  std::unique_ptr<LinkRunApp> app_;
  std::unique_ptr<S3Store> s3_store_;
  std::unique_ptr<s3link::BucketLinkOps> ops_;
  std::unique_ptr<RetrySleep> no_sleep_;
  RetrySleep* former_sleep_ = nullptr;
  bool sleep_installed_ = false;
};

// What the owner of the file at path answers of it, asked as the DFS client asks for a file;
// the lookup and the request are expected to succeed (else the fields stay empty).
struct LinkFileStat {
  std::string eid;
  uint64_t size = 0;
  uint64_t hot_size = 0;
  uint32_t layer = 0;
  std::string s3_key;
  uint32_t link_id = 0;
  uint64_t chunk = 0;
  std::vector<uint16_t> osds;
};
LinkFileStat StatLinkFile(DFS::Client& dfs, const ClusterMap& map, const std::string& path);

}  // namespace e2e
