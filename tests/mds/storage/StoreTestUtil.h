// Fixtures of the metadata-tree tests: a metadata directory that is the working directory, a real
// database whose operation log is in use (so every report lands in "cf_op_log" at once), the
// application seen by the store, a fault seam, and a private ext4 file system on a loop device.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/message/S3BucketInfo.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreSys.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/MirrorEnvDefaults.h"

namespace storetest {

// A resync is running: the database writes every file change to the op log at once.
class OpLogEnv : public testsupport::MirrorEnvDefaults {
 public:
  kv::ResyncJobState resync_job_state() override { return kv::ResyncJobState::kRunning; }
};

struct Report {
  std::string path;
  uint32_t type = 0;
  bool removed = false;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "(" << r.path << ", " << r.type << ", " << (r.removed ? "removed" : "created") << ")";
}

class TestApp : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  TestApp() { Thread::SetCurrentApp(this); }
  ~TestApp() override { Thread::SetCurrentApp(nullptr); }
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv; }
  MetaStore* store_meta_store() override { return store; }
  std::string meta_dir() override { return dir; }
  uint32_t local_node_id() override { return node_id; }
  uint16_t own_mirror_group_id() override { return group_id; }
  bool support_standby() override { return standby; }
  NodeStoreServers* mds_nodes() override { return nodes; }
  MirrorMapper* mds_mirror_map() override { return mirror_map; }
  bool mds_full() override { return full; }
  double space_full_ratio() override { return 0.91; }
  double inode_full_ratio() override { return 0.92; }
  uint32_t dir_threshold() override { return threshold; }
  PoolStore* pool_store() override { return pools; }
  ECMapper* ec_mapper() override { return ec_groups; }
  bool IsAppStopped() override { return stopped.load(); }
  uint32_t meta_dir_cache_limit() override { return dir_cache_limit.load(); }
  // As the server: through the store's object of the file; a directory tested without a store
  // has the inode read and saved on its own.
  OrvuErr RenewFileCtime(EntryInfo* entry) override {
    ++ctime_renewals;
    if (store != nullptr) return store->RenewFileCtime(entry);
    auto [err, inode] = FileInode::CreateFromEi(entry, false, false);
    if (err != OrvuErr::OK) return err;
    std::unique_ptr<FileInode> owned(inode);
    return owned->SetCtime(entry);
  }

  bool enable_client_acl() override { return client_acl; }
  bool IsRootMirrored() override { return root_mirrored; }
  std::shared_ptr<DirInode> root_dir() override { return root; }
  uint32_t GetRecycleIDByPath(const std::string& path) override {
    ++recycle_lookups;
    auto it = recycle_bins.find(path);
    return it == recycle_bins.end() ? 0 : it->second;
  }
  bool GetBucketInfo(uint32_t tieringId, S3BucketInfo& out) override {
    if (bucket_lookup) return bucket_lookup(tieringId, out);
    auto it = tiering_buckets.find(tieringId);
    if (it == tiering_buckets.end()) return false;
    out = it->second;
    return true;
  }
  bool GetLinkBucketID(uint32_t linkId, uint32_t* bucketId) override {
    if (link_lookup) return link_lookup(linkId, bucketId);
    auto it = link_buckets.find(linkId);
    if (it == link_buckets.end()) return false;
    *bucketId = it->second;
    return true;
  }
  bool DownloadAndSyncS3Info() override {
    ++s3_downloads;
    return download ? download() : false;
  }

  MetaKV* kv = nullptr;
  MetaStore* store = nullptr;
  std::string dir;
  uint32_t node_id = 7;
  uint16_t group_id = 0;
  NodeStoreServers* nodes = nullptr;
  MirrorMapper* mirror_map = nullptr;
  bool standby = false;
  bool full = false;
  uint32_t threshold = 10000000;
  PoolStore* pools = nullptr;
  ECMapper* ec_groups = nullptr;
  int ctime_renewals = 0;
  std::atomic<bool> stopped{false};
  std::atomic<uint32_t> dir_cache_limit{1024000};
  bool client_acl = true;
  bool root_mirrored = false;
  std::shared_ptr<DirInode> root;  // the root the application keeps referenced
  std::map<std::string, uint32_t> recycle_bins;  // by the path a lookup names
  int recycle_lookups = 0;
  std::map<uint32_t, S3BucketInfo> tiering_buckets;
  std::map<uint32_t, uint32_t> link_buckets;
  // When set, the bucket look-ups and the S3 configuration download answer through these (an S3
  // configuration store of the test's own) instead of the maps above.
  std::function<bool(uint32_t, S3BucketInfo&)> bucket_lookup;
  std::function<bool(uint32_t, uint32_t*)> link_lookup;
  std::function<bool()> download;
  int s3_downloads = 0;
};

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = ::testing::TempDir() + tag + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Test builds only: fails chosen calls of the metadata tree for the object's lifetime.
class FaultSeam {
 public:
  explicit FaultSeam(storesys::FaultHook hook) { storesys::SetFaultHook(std::move(hook)); }
  ~FaultSeam() { storesys::SetFaultHook(nullptr); }
  FaultSeam(const FaultSeam&) = delete;
  FaultSeam& operator=(const FaultSeam&) = delete;
};

// The working directory is the metadata directory, as in the server. The database lives in a
// directory of its own so that a test may move the metadata directory onto another file system.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    db_dir_ = MakeTempDir("storedb");
    ASSERT_FALSE(db_dir_.empty());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{db_dir_, {}}, &env_);
    kv_->Init(db_dir_ + "/meta.db");
    app_.kv = kv_.get();
    std::string meta = MakeTempDir("storemeta");
    ASSERT_FALSE(meta.empty());
    UseMetaDir(meta, true);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::error_code ec;
    for (const std::string& d : owned_dirs_) std::filesystem::remove_all(d, ec);
    app_.kv = nullptr;
    kv_.reset();
    std::filesystem::remove_all(db_dir_, ec);
    umask(old_umask_);
  }

  // Makes `dir` the metadata directory and the working directory; `own` removes it at the end.
  void UseMetaDir(const std::string& dir, bool own) {
    ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
    app_.dir = dir;
    if (own) owned_dirs_.push_back(dir);
  }

  // The hash directories below the areas are made by start-up; tests make only those they use.
  static void MakeParents(const std::string& path) {
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(path), true)) << path;
  }
  // A dentries directory with its "#fSiDs#", made directly.
  static std::string MakeDentriesDir(const std::string& dir_id, bool mirrored) {
    std::string path = PersistFS::CalcDirDentriesPath(dir_id, mirrored);
    EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(path + "/#fSiDs#"), false)) << path;
    return path;
  }

  // The reports that reached the op log since the last call.
  std::vector<Report> TakeReports() {
    std::string start = last_key_;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(kv::kCfOpLog, 100000, start, more, out, ""), OrvuErr::OK);
    std::vector<Report> reports;
    for (const auto& [key, value] : out) {
      if (!last_key_.empty() && key <= last_key_) continue;
      last_key_ = key;
      reports.push_back(Decode(value));
    }
    return reports;
  }

  // Value layout of a file change: u8 kind 0, u32 path length, the path, a 0 byte, u32 type,
  // u32 operation (0 created, 1 removed).
  static Report Decode(const std::string& v) {
    Report r;
    auto u32 = [&](size_t at) {
      uint32_t x = 0;
      if (at + 4 <= v.size()) memcpy(&x, v.data() + at, 4);
      return x;
    };
    if (v.empty() || v[0] != 0) return {"<not a file change>", 99, false};
    uint32_t len = u32(1);
    if (5 + len + 1 + 8 > v.size()) return {"<short>", 99, false};
    r.path = v.substr(5, len);
    r.type = u32(5 + len + 1);
    r.removed = u32(5 + len + 5) == 1;
    return r;
  }

  // The first log line holding `text` ("" when none); it starts with the level, e.g. "[DBG] ".
  std::string LogLine(const std::string& text) const {
    std::istringstream in(log_.Read());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  static std::string Record(const std::string& path) {
    char buf[65536];
    ssize_t n = lgetxattr(path.c_str(), PersistFS::kRecordXattr, buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static nlink_t Nlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A context over `dentries_path` holding `record` (kept alive by the fixture).
  PersistFS::Context Ctx(const std::string& dentries_path, bool mirrored, const std::string& record) {
    records_.push_back(std::make_unique<std::string>(record));
    PersistFS::Context ctx;
    ctx.dentries_path = dentries_path;
    ctx.mirrored = mirrored;
    ctx.buf = records_.back()->data();
    ctx.buf_len = static_cast<uint32_t>(records_.back()->size());
    return ctx;
  }

  LogCapture log_;
  OpLogEnv env_;
  std::unique_ptr<MetaKV> kv_;
  TestApp app_;
  std::string db_dir_;
  std::string old_cwd_;
  std::vector<std::string> owned_dirs_;
  std::vector<std::unique_ptr<std::string>> records_;
  std::string last_key_;
  mode_t old_umask_ = 022;
};

// An ext4 file system of its own on a loop device, mounted in a private mount namespace of the
// calling thread, so nothing outside the test sees it and it goes with the process. The reason
// why it cannot be made is kept; under CI it is a failure, elsewhere a skip.
class LoopExt4 {
 public:
  LoopExt4() = default;
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;
  ~LoopExt4() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove(dir_, ec);
    if (!image_.empty()) std::filesystem::remove(image_, ec);
  }

  // mkfs options such as "-O casefold"; false with why() set when it cannot be made.
  bool Make(const std::string& mkfs_options) {
    if (geteuid() != 0) return Fail("not root");
    if (access("/dev/loop-control", F_OK) != 0) return Fail("no /dev/loop-control");
    if (!EnterPrivateMountNamespace()) return Fail(std::string("no private mount namespace: ") + strerror(errno));
    image_ = MakeTempDir("ext4img");
    if (image_.empty()) return Fail("no temporary directory");
    std::filesystem::remove(image_);
    image_ += ".img";
    dir_ = MakeTempDir("ext4mnt");
    std::string mkfs = "mkfs.ext4 -q -F -b 4096 -I 256 -O ^ea_inode,^inline_data " + mkfs_options + " " + image_ +
                       " 32M >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) return Fail("mkfs.ext4 failed: " + mkfs);
    std::string mount = "mount -o loop " + image_ + " " + dir_ + " >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) return Fail("loop mount failed (no free loop device?)");
    mounted_ = true;
    return true;
  }
  bool RemountReadOnly() {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }

  static bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
  }

 private:
  bool Fail(const std::string& why) {
    why_ = why;
    return false;
  }
  // Once per process: this thread gets a mount namespace whose mounts propagate nowhere.
  static bool EnterPrivateMountNamespace() {
    static int done = -1;
    if (done < 0) {
      done = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 1 : 0;
    }
    return done == 1;
  }

  std::string image_;
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

// Skips (or, under CI, fails) the test when the loop file system cannot be made.
#define ORVU_REQUIRE_LOOP_EXT4(loop, options)                                          \
  do {                                                                                 \
    if (!(loop).Make(options)) {                                                       \
      if (storetest::LoopExt4::UnderCi()) FAIL() << "loop ext4 unavailable under CI: " << (loop).why(); \
      GTEST_SKIP() << "loop ext4 unavailable: " << (loop).why();                     \
    }                                                                                  \
  } while (0)

}  // namespace storetest
