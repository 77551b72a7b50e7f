// The served namespace mounted by the FUSE test client (orvu-fuse-test) and worked on by
// ordinary system calls: directories, an exclusive create with data in the test oss's chunk
// files, stat, rename, listing, truncation, extended attributes, a symlink, a hard link and the
// removals, each checked through the mount and, where it matters, in the chunk files (under an
// erasure-coded root, whose files the storage servers can cut; a default Raid0 file cannot be
// cut and says so). Runs inside scripts/netns-run, whose private mount namespace takes a leftover
// mount with it; skips with a message where there is no FUSE device or no client binary.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestFuseMount.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace {

#ifdef ORVU_FUSE_TEST_BIN
const char* const kFuseBinary = ORVU_FUSE_TEST_BIN;
#else
const char* const kFuseBinary = "";
#endif

constexpr uint32_t kClientId = 83;

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<" + std::string(std::strerror(errno)) + ">";
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The regular chunk files below dir with their contents.
std::set<std::string> ChunkContents(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(ReadAll(it->path()));
  }
  return out;
}

class FuseMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device (/dev/fuse): the mount test skips";
    if (kFuseBinary[0] == '\0') {
      GTEST_SKIP() << "orvu-fuse-test was not built (libfuse3-dev missing)";
    }
  }

  // Starts the cluster and mounts it. With coded, the oss's targets are also erasure-coding
  // groups of one target each, named like their target (so a file's stripe ids name the chunk
  // directories), and the root's pattern is coded over two of them: only such files are cut on
  // the storage servers.
  void Mount(bool coded) {
    e2e::MdsCluster::Options options;
    options.mgr_setup = [coded](testpeers::MgrCluster& c) {
      // MkDir places a new directory by the mgr's metadata capacity layers.
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
      if (!coded) return;
      c.ec_ids = {101, 102};
      c.ec_groups.clear();
      for (uint16_t target : c.ec_ids) {
        ECGroup g;
        g.mode_k = 1;
        g.mode_m = 0;
        g.master_osd = target;
        g.group_osds = {target};
        c.ec_groups.push_back(g);
      }
      for (PoolRecord& pool : c.pools) {
        if (pool.id != 1) continue;
        pool.ec_groups = {101, 102};
        pool.ec_layers.resize(4);
        pool.ec_layers[0].ids = {101, 102};
      }
    };
    // A new directory gets an entry id made at run time, whose hash directories must exist.
    options.seed = [](unsigned, const std::string& meta) -> std::string {
      std::error_code ec;
      for (const char* tree : {"dentries", "inodes"}) {
        for (int x = 0; x < 128; ++x) {
          for (int y = 0; y < 128; ++y) {
            char sub[32];
            std::snprintf(sub, sizeof(sub), "/%s/%X/%X", tree, x, y);
            std::filesystem::create_directories(meta + sub, ec);
            if (ec) return "cannot make hash directories in " + meta;
          }
        }
      }
      return {};
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    chunks_ = cluster_->dir() + "/chunks";
    cluster_->oss().UseChunkFiles(chunks_);
    cluster_->mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    if (coded) {
      testpeers::TestClient::Options copts;
      copts.node_id = kClientId;
      testpeers::TestClient admin(cluster_->addr(1), cluster_->tcp_port(1), copts);
      SetDirPatternMsg req;
      req.ei = EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0);
      auto pattern = std::make_unique<ECPattern>(524288, 1, 2);
      pattern->data_blocks = 1;
      req.pattern = std::move(pattern);
      testpeers::SendOpts opts;
      opts.user_id = 0;
      testpeers::ClientReply reply = admin.Request(req, opts);
      const auto* resp = reply.As<SetDirPatternRespMsg>();
      ASSERT_NE(resp, nullptr) << reply.ToStr() << cluster_->Diagnostics(1);
      ASSERT_EQ(resp->value(), 0u) << cluster_->Diagnostics(1);
    }
    log_ = cluster_->dir() + "/fuse.err";
    mount_ = std::make_unique<testpeers::TestFuseMount>(
        kFuseBinary,
        std::vector<std::string>{"--mds=" + cluster_->addr(1) + ":" + std::to_string(cluster_->tcp_port(1)),
                                 "--client-id=" + std::to_string(kClientId), "--chunks=" + chunks_, "--trace"},
        log_);
    ASSERT_TRUE(mount_->ok()) << mount_->why() << "\n" << e2e::Slurp(log_) << cluster_->Diagnostics(1);
  }

  void TearDown() override {
    // Unmount first: the client must not outlive its server's connection.
    mount_.reset();
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
    }
  }

  std::string In(const std::string& rel) const { return mount_->dir() + "/" + rel; }
  std::string Why() const {
    return std::string(std::strerror(errno)) + "\n" + e2e::Slurp(log_) + cluster_->Diagnostics(1);
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<testpeers::TestFuseMount> mount_;
  std::string chunks_;
  std::string log_;
};

TEST_F(FuseMountTest, SystemCallsWorkOnTheServedNamespace) {
  Mount(true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(mkdir(In("d").c_str(), 0755), 0) << Why();
  struct stat st {};
  ASSERT_EQ(stat(In("d").c_str(), &st), 0) << Why();
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // An exclusive create, five bytes, close: the bytes are in a chunk file, the size at the server.
  int fd = open(In("d/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(fd, 0) << Why();
  ASSERT_EQ(write(fd, "hello", 5), 5) << Why();
  ASSERT_EQ(close(fd), 0) << Why();
  EXPECT_EQ(open(In("d/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ChunkContents(chunks_), (std::set<std::string>{"hello"}));
  ASSERT_EQ(stat(In("d/f").c_str(), &st), 0) << Why();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_nlink, 1u);
  const ino_t ino = st.st_ino;
  EXPECT_EQ(ReadAll(In("d/f")), "hello");

  // Rename keeps the inode number; the old name is gone.
  ASSERT_EQ(rename(In("d/f").c_str(), In("d/g").c_str()), 0) << Why();
  ASSERT_EQ(stat(In("d/g").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(stat(In("d/f").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  std::vector<std::string> names = List(In("d"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", "..", "g"}));
  EXPECT_EQ(ReadAll(In("d/g")), "hello");

  // Truncation cuts the chunk files on the storage servers; the server has the new size.
  ASSERT_EQ(truncate(In("d/g").c_str(), 3), 0) << Why();
  ASSERT_EQ(stat(In("d/g").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(ReadAll(In("d/g")), "hel");
  EXPECT_EQ(ChunkContents(chunks_), (std::set<std::string>{"hel", ""}));

  // Extended attributes: set, read, listed, removed.
  ASSERT_EQ(setxattr(In("d/g").c_str(), "user.a", "v1", 2, 0), 0) << Why();
  char value[16] = {};
  EXPECT_EQ(getxattr(In("d/g").c_str(), "user.a", nullptr, 0), 2);
  ASSERT_EQ(getxattr(In("d/g").c_str(), "user.a", value, sizeof(value)), 2) << Why();
  EXPECT_EQ(std::string(value, 2), "v1");
  EXPECT_EQ(getxattr(In("d/g").c_str(), "user.a", value, 1), -1);
  EXPECT_EQ(errno, ERANGE);
  char list[64] = {};
  const ssize_t listed = listxattr(In("d/g").c_str(), list, sizeof(list));
  ASSERT_GT(listed, 0) << Why();
  EXPECT_EQ(std::string(list, static_cast<size_t>(listed)), std::string("user.a\0", 7));
  ASSERT_EQ(removexattr(In("d/g").c_str(), "user.a"), 0) << Why();
  EXPECT_EQ(getxattr(In("d/g").c_str(), "user.a", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(listxattr(In("d/g").c_str(), list, sizeof(list)), 0);

  // A symlink reads back its target, which lies in a chunk file like any data.
  ASSERT_EQ(symlink("g", In("d/s").c_str()), 0) << Why();
  char target[64] = {};
  ASSERT_EQ(readlink(In("d/s").c_str(), target, sizeof(target)), 1) << Why();
  EXPECT_EQ(std::string(target, 1), "g");
  ASSERT_EQ(lstat(In("d/s").c_str(), &st), 0) << Why();
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(ReadAll(In("d/s")), "hel") << "the link is followed";

  // A hard link: two names, one inode, nlink 2 on both.
  ASSERT_EQ(link(In("d/g").c_str(), In("d/h").c_str()), 0) << Why();
  ASSERT_EQ(stat(In("d/h").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(stat(In("d/g").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(ReadAll(In("d/h")), "hel");

  // An open that truncates empties the file on the storage servers before the new bytes.
  fd = open(In("d/h").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << Why();
  ASSERT_EQ(write(fd, "xy", 2), 2) << Why();
  ASSERT_EQ(close(fd), 0) << Why();
  ASSERT_EQ(stat(In("d/g").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(ReadAll(In("d/g")), "xy");

  // Removal: a directory with entries stays, then every name goes and the directory with them.
  EXPECT_EQ(rmdir(In("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(unlink(In("d/g").c_str()), 0) << Why();
  ASSERT_EQ(stat(In("d/h").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(unlink(In("d/h").c_str()), 0) << Why();
  ASSERT_EQ(unlink(In("d/s").c_str()), 0) << Why();
  names = List(In("d"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", ".."}));
  ASSERT_EQ(rmdir(In("d").c_str()), 0) << Why();
  EXPECT_EQ(stat(In("d").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

// Attribute changes reach the server and come back by stat; node kinds without data are made
// with their mode and no device number; calls without a request fail as the kernel reports them.
TEST_F(FuseMountTest, AttributesNodesAndUnsupportedCalls) {
  Mount(false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(mkdir(In("m").c_str(), 0700), 0) << Why();
  int fd = open(In("m/f").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0) << Why();
  ASSERT_EQ(write(fd, "abc", 3), 3) << Why();
  // No request allocates space: the kernel reports the missing call as not supported.
  EXPECT_EQ(fallocate(fd, 0, 0, 4096), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fsync(fd), 0) << Why();
  ASSERT_EQ(close(fd), 0);

  // A file of the default (Raid0) pattern cannot be cut on the storage servers: the server
  // refuses, and the file keeps its size and bytes.
  EXPECT_EQ(truncate(In("m/f").c_str(), 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP) << Why();
  EXPECT_EQ(ReadAll(In("m/f")), "abc");

  ASSERT_EQ(chmod(In("m/f").c_str(), 0751), 0) << Why();
  ASSERT_EQ(chown(In("m/f").c_str(), 1234, 5678), 0) << Why();
  const timespec times[2] = {{1600000000, 111}, {1600000100, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, In("m/f").c_str(), times, 0), 0) << Why();
  struct stat st {};
  ASSERT_EQ(stat(In("m/f").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_mode, S_IFREG | 0751u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 111);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000100);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  EXPECT_EQ(st.st_size, 3);

  ASSERT_EQ(mkfifo(In("m/p").c_str(), 0640), 0) << Why();
  ASSERT_EQ(mknod(In("m/c").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << Why();
  ASSERT_EQ(stat(In("m/p").c_str(), &st), 0) << Why();
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(In("m/c").c_str(), &st), 0) << Why();
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, 0u) << "the server keeps no device number";

  // An exchange has no request.
  EXPECT_EQ(renameat2(AT_FDCWD, In("m/p").c_str(), AT_FDCWD, In("m/c").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  std::vector<std::string> names = List(In("m"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", "..", "f", "p", "c"}));
  for (const char* name : {"m/f", "m/p", "m/c"}) EXPECT_EQ(unlink(In(name).c_str()), 0) << name << Why();
  EXPECT_EQ(rmdir(In("m").c_str()), 0) << Why();
}
