// The served namespace mounted by the FUSE test client (orvu-fuse-test) and worked on by
// ordinary system calls: directories, an exclusive create with data in the test oss's chunk
// files, stat, rename, listing, truncation, extended attributes, a symlink, a hard link and the
// removals, each checked through the mount and, where it matters, in the chunk files; the POSIX
// cases run on files of every pattern, and a second client, whose kernel keeps none of the first
// one's names, finds what the first made by lookups of its own; files keep the times set on them
// (utimensat, touch, tar) and report the blocks their chunk files hold. Runs inside scripts/netns-run,
// whose private mount namespace takes a leftover mount with it; skips with a message where there
// is no FUSE device or no client binary.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "tests/e2e/FuseClient.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestFuseMount.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace {

using e2e::kFuseBinary;

constexpr uint32_t kClientId = 83;
constexpr uint32_t kOtherClientId = 84;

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
  // directories), and, with code_root, the root's pattern is coded over two of them: the server
  // cuts such files on the storage servers, the client cuts all others through the oss.
  void Mount(bool coded, bool code_root = true) {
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
    // A new directory gets an entry id made at run time, whose hash directories must exist (and
    // a hard-linked file moves to the renamed-open store, whose too).
    options.seed = [](unsigned, const std::string& meta) {
      return e2e::SeedHashDirs(meta, {"dentries", "inodes", "replica/rof"});
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    chunks_ = cluster_->dir() + "/chunks";
    cluster_->oss().UseChunkFiles(chunks_);
    cluster_->mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    if (coded && code_root) {
      CodeDir(EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0));
      if (HasFatalFailure()) return;
    }
    log_ = cluster_->dir() + "/fuse.err";
    std::vector<std::string> args = e2e::FuseClientArgs(*cluster_, kClientId, chunks_, "4");
    args.push_back("--trace");
    mount_ = std::make_unique<testpeers::TestFuseMount>(kFuseBinary, std::move(args), log_);
    ASSERT_TRUE(mount_->ok()) << mount_->why() << "\n" << e2e::Slurp(log_) << cluster_->Diagnostics(1);
  }

  // A second client of the same server on a mount of its own.
  void MountOther() {
    cluster_->mgr().ListClient(kOtherClientId, e2e::MdsCluster::kMgrAddr);
    other_log_ = cluster_->dir() + "/fuse-other.err";
    std::vector<std::string> args = e2e::FuseClientArgs(*cluster_, kOtherClientId, chunks_, "4");
    args.push_back("--trace");
    other_ = std::make_unique<testpeers::TestFuseMount>(kFuseBinary, std::move(args), other_log_);
    ASSERT_TRUE(other_->ok()) << other_->why() << "\n" << e2e::Slurp(other_log_) << cluster_->Diagnostics(1);
  }

  testpeers::TestClient Admin() {
    testpeers::TestClient::Options copts;
    copts.node_id = kClientId;
    return testpeers::TestClient(cluster_->addr(1), cluster_->tcp_port(1), copts);
  }

  // Gives a directory the coded pattern over both groups.
  void CodeDir(const EntryInfo& dir) {
    testpeers::TestClient admin = Admin();
    SetDirPatternMsg req;
    req.ei = dir;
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

  // The entry of a name in the root, as the server answers its lookup.
  EntryInfo RootEntry(const std::string& name) {
    testpeers::TestClient admin = Admin();
    LookupIntentMsg req;
    req.pei = EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0);
    req.name = name;
    testpeers::ClientReply reply = admin.Request(req);
    const auto* resp = reply.As<LookupIntentRespMsg>();
    if (resp == nullptr || resp->lookup_result != OrvuErr::OK) return EntryInfo();
    return resp->ei;
  }

  void TearDown() override {
    // Unmount first: the clients must not outlive their server's connection.
    other_.reset();
    mount_.reset();
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
    }
  }

 public:
  // For the cases of a table, which run outside the test's own body.
  std::string In(const std::string& rel) const { return mount_->dir() + "/" + rel; }
  // The same name through the second client's mount.
  std::string Other(const std::string& rel) const { return other_->dir() + "/" + rel; }
  std::string Why() const {
    std::string text = std::string(std::strerror(errno)) + "\n" + e2e::Slurp(log_);
    if (other_) text += "--- second client\n" + e2e::Slurp(other_log_);
    return text + cluster_->Diagnostics(1);
  }

 protected:
  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<testpeers::TestFuseMount> mount_;
  std::unique_ptr<testpeers::TestFuseMount> other_;
  std::string chunks_;
  std::string log_;
  std::string other_log_;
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

// Writes data to a new file (mode, before the umask) and closes it; false on any failure.
bool MakeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
  if (fd < 0) return false;
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && written;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes one byte to path as an unprivileged user (no CAP_FSETID) in a child; 0 or its errno.
int WriteAsNobody(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(100);
    }
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) _exit(errno);
    const int r = write(fd, "w", 1) == 1 ? 0 : errno;
    close(fd);
    _exit(r);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// POSIX behaviour by ordinary system calls, each case in a directory of the default (Raid0)
// pattern and in one of the coded pattern, on one cluster: hard links across directories,
// every way of setting a size (the client cuts Raid0 files through the oss, the server coded
// ones), a length no target holds, the set-id bits a write by an unprivileged user clears, and
// the rename onto an empty directory that the server refuses.
TEST_F(FuseMountTest, PosixCasesOnEveryPattern) {
  Mount(true, false);
  if (HasFatalFailure()) return;
  MountOther();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mkdir(In("r0").c_str(), 0755), 0) << Why();
  ASSERT_EQ(mkdir(In("ec").c_str(), 0755), 0) << Why();
  const EntryInfo ec = RootEntry("ec");
  ASSERT_FALSE(ec.entry_id.empty()) << Why();
  CodeDir(ec);
  if (HasFatalFailure()) return;

  struct Case {
    const char* what;
    void (*run)(FuseMountTest& t, const std::string& d);
  };
  const Case cases[] = {
      {"hard link across directories",
       [](FuseMountTest& t, const std::string& d) {
         ASSERT_EQ(mkdir(t.In(d + "/a").c_str(), 0755), 0) << t.Why();
         ASSERT_EQ(mkdir(t.In(d + "/b").c_str(), 0755), 0) << t.Why();
         ASSERT_TRUE(MakeFile(t.In(d + "/a/f"), "hello")) << t.Why();
         // At once after the close: the kernel may still be sending its release.
         ASSERT_EQ(link(t.In(d + "/a/f").c_str(), t.In(d + "/b/g").c_str()), 0) << t.Why();
         struct stat f {}, g {};
         ASSERT_EQ(stat(t.In(d + "/a/f").c_str(), &f), 0) << t.Why();
         ASSERT_EQ(stat(t.In(d + "/b/g").c_str(), &g), 0) << t.Why();
         EXPECT_EQ(f.st_ino, g.st_ino);
         EXPECT_EQ(f.st_nlink, 2u);
         EXPECT_EQ(g.st_nlink, 2u);
         EXPECT_EQ(g.st_size, 5);
         EXPECT_EQ(ReadAll(t.In(d + "/b/g")), "hello");
         // A second link into the first directory, through the linked name.
         ASSERT_EQ(link(t.In(d + "/b/g").c_str(), t.In(d + "/a/h").c_str()), 0) << t.Why();
         ASSERT_EQ(stat(t.In(d + "/a/h").c_str(), &f), 0) << t.Why();
         EXPECT_EQ(f.st_nlink, 3u);
         ASSERT_EQ(unlink(t.In(d + "/a/f").c_str()), 0) << t.Why();
         ASSERT_EQ(stat(t.In(d + "/b/g").c_str(), &g), 0) << t.Why();
         EXPECT_EQ(g.st_nlink, 2u);
         EXPECT_EQ(ReadAll(t.In(d + "/a/h")), "hello");
         ASSERT_EQ(unlink(t.In(d + "/a/h").c_str()), 0) << t.Why();
         ASSERT_EQ(unlink(t.In(d + "/b/g").c_str()), 0) << t.Why();
         EXPECT_EQ(stat(t.In(d + "/b/g").c_str(), &g), -1);
         EXPECT_EQ(errno, ENOENT);

         // A file linked while it is open: the handle keeps writing to the one inode, and its
         // close, which names the old directory, finds the inode in its new home.
         const int fd = open(t.In(d + "/a/o").c_str(), O_CREAT | O_RDWR, 0644);
         ASSERT_GE(fd, 0) << t.Why();
         ASSERT_EQ(write(fd, "abc", 3), 3) << t.Why();
         ASSERT_EQ(link(t.In(d + "/a/o").c_str(), t.In(d + "/b/o").c_str()), 0) << t.Why();
         ASSERT_EQ(write(fd, "de", 2), 2) << t.Why();
         ASSERT_EQ(close(fd), 0) << t.Why();
         ASSERT_EQ(stat(t.In(d + "/b/o").c_str(), &g), 0) << t.Why();
         EXPECT_EQ(g.st_nlink, 2u);
         EXPECT_EQ(g.st_size, 5);
         EXPECT_EQ(ReadAll(t.In(d + "/a/o")), "abcde");
         ASSERT_EQ(unlink(t.In(d + "/a/o").c_str()), 0) << t.Why();
         EXPECT_EQ(ReadAll(t.In(d + "/b/o")), "abcde");
         ASSERT_EQ(unlink(t.In(d + "/b/o").c_str()), 0) << t.Why();
         EXPECT_EQ(rmdir(t.In(d + "/a").c_str()), 0) << t.Why();
         EXPECT_EQ(rmdir(t.In(d + "/b").c_str()), 0) << t.Why();
       }},
      {"hard links as another client finds them",
       [](FuseMountTest& t, const std::string& d) {
         ASSERT_EQ(mkdir(t.In(d + "/la").c_str(), 0755), 0) << t.Why();
         ASSERT_EQ(mkdir(t.In(d + "/lb").c_str(), 0755), 0) << t.Why();
         // Linked while it is open, the file goes to the renamed-open store.
         const int fd = open(t.In(d + "/la/f").c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
         ASSERT_GE(fd, 0) << t.Why();
         ASSERT_EQ(write(fd, "hello", 5), 5) << t.Why();
         ASSERT_EQ(link(t.In(d + "/la/f").c_str(), t.In(d + "/lb/g").c_str()), 0) << t.Why();
         // The second client's kernel has none of these names yet: each one is looked up at
         // the server, which answers RofFile for a file of that store.
         struct stat f {}, g {};
         ASSERT_EQ(stat(t.Other(d + "/lb/g").c_str(), &g), 0) << t.Why();
         ASSERT_EQ(stat(t.Other(d + "/la/f").c_str(), &f), 0) << t.Why();
         EXPECT_EQ(f.st_ino, g.st_ino);
         EXPECT_EQ(f.st_nlink, 2u);
         EXPECT_EQ(g.st_nlink, 2u);
         EXPECT_EQ(g.st_size, 5);
         EXPECT_EQ(ReadAll(t.Other(d + "/lb/g")), "hello");
         ASSERT_EQ(close(fd), 0) << t.Why();
         ASSERT_EQ(unlink(t.Other(d + "/la/f").c_str()), 0) << t.Why();
         ASSERT_EQ(stat(t.Other(d + "/lb/g").c_str(), &g), 0) << t.Why();
         EXPECT_EQ(g.st_nlink, 1u);
         EXPECT_EQ(ReadAll(t.Other(d + "/lb/g")), "hello");
         ASSERT_EQ(unlink(t.Other(d + "/lb/g").c_str()), 0) << t.Why();
         EXPECT_EQ(rmdir(t.Other(d + "/la").c_str()), 0) << t.Why();
         EXPECT_EQ(rmdir(t.Other(d + "/lb").c_str()), 0) << t.Why();
       }},
      {"truncate shorter and longer",
       [](FuseMountTest& t, const std::string& d) {
         const std::string f = t.In(d + "/t");
         ASSERT_TRUE(MakeFile(f, "hello world")) << t.Why();
         ASSERT_EQ(truncate(f.c_str(), 5), 0) << t.Why();
         EXPECT_EQ(SizeOf(f), 5);
         EXPECT_EQ(ReadAll(f), "hello");
         // Past the first chunk: the rest reads as zeros.
         constexpr off_t kLong = (1 << 20) + 3;
         ASSERT_EQ(truncate(f.c_str(), kLong), 0) << t.Why();
         EXPECT_EQ(SizeOf(f), kLong);
         const std::string all = ReadAll(f);
         ASSERT_EQ(all.size(), static_cast<size_t>(kLong));
         EXPECT_EQ(all.substr(0, 5), "hello");
         EXPECT_EQ(all.find_first_not_of('\0', 5), std::string::npos);
         ASSERT_EQ(truncate(f.c_str(), 0), 0) << t.Why();
         EXPECT_EQ(SizeOf(f), 0);
         EXPECT_EQ(ReadAll(f), "");
         EXPECT_EQ(unlink(f.c_str()), 0) << t.Why();
       }},
      {"ftruncate on an open descriptor",
       [](FuseMountTest& t, const std::string& d) {
         const std::string f = t.In(d + "/ft");
         ASSERT_TRUE(MakeFile(f, "abcdef")) << t.Why();
         const int fd = open(f.c_str(), O_RDWR);
         ASSERT_GE(fd, 0) << t.Why();
         EXPECT_EQ(ftruncate(fd, 2), 0) << t.Why();
         struct stat st {};
         EXPECT_EQ(fstat(fd, &st), 0);
         EXPECT_EQ(st.st_size, 2);
         EXPECT_EQ(pwrite(fd, "Z", 1, 4), 1) << t.Why();
         EXPECT_EQ(close(fd), 0);
         EXPECT_EQ(ReadAll(f), std::string("ab\0\0Z", 5));
         EXPECT_EQ(unlink(f.c_str()), 0) << t.Why();
       }},
      {"open with O_TRUNC",
       [](FuseMountTest& t, const std::string& d) {
         const std::string f = t.In(d + "/ot");
         ASSERT_TRUE(MakeFile(f, "0123456789")) << t.Why();
         int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0) << t.Why();
         EXPECT_EQ(write(fd, "xy", 2), 2) << t.Why();
         EXPECT_EQ(close(fd), 0);
         EXPECT_EQ(SizeOf(f), 2);
         EXPECT_EQ(ReadAll(f), "xy");
         // The same through a create of an existing name.
         fd = open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
         ASSERT_GE(fd, 0) << t.Why();
         EXPECT_EQ(close(fd), 0);
         EXPECT_EQ(SizeOf(f), 0);
         EXPECT_EQ(unlink(f.c_str()), 0) << t.Why();
       }},
      {"a length no target holds",
       [](FuseMountTest& t, const std::string& d) {
         const std::string f = t.In(d + "/big");
         ASSERT_TRUE(MakeFile(f, "keep")) << t.Why();
         EXPECT_EQ(truncate(f.c_str(), 999999999999999), -1);
         EXPECT_EQ(errno, EFBIG) << t.Why();
         EXPECT_EQ(SizeOf(f), 4);
         EXPECT_EQ(ReadAll(f), "keep");
         EXPECT_EQ(unlink(f.c_str()), 0) << t.Why();
       }},
      {"set-id bits on writes",
       [](FuseMountTest& t, const std::string& d) {
         const std::string f = t.In(d + "/suid");
         ASSERT_TRUE(MakeFile(f, "x")) << t.Why();
         struct Mode {
           mode_t before;
           mode_t after_nobody;
         };
         // Set-group-id without group execution is no set-id bit and stays.
         const Mode modes[] = {{06777, 0777}, {04666, 0666}, {02777, 0777}, {02767, 02767}};
         for (const Mode& m : modes) {
           SCOPED_TRACE(m.before);
           ASSERT_EQ(chmod(f.c_str(), m.before), 0) << t.Why();
           // A privileged writer keeps them.
           const int fd = open(f.c_str(), O_WRONLY);
           ASSERT_GE(fd, 0) << t.Why();
           EXPECT_EQ(write(fd, "r", 1), 1);
           EXPECT_EQ(close(fd), 0);
           struct stat st {};
           ASSERT_EQ(stat(f.c_str(), &st), 0) << t.Why();
           EXPECT_EQ(st.st_mode & 07777, m.before);
           EXPECT_EQ(WriteAsNobody(f), 0) << t.Why();
           ASSERT_EQ(stat(f.c_str(), &st), 0) << t.Why();
           EXPECT_EQ(st.st_mode & 07777, m.after_nobody);
         }
         EXPECT_EQ(unlink(f.c_str()), 0) << t.Why();
       }},
      {"rename onto an empty directory",
       [](FuseMountTest& t, const std::string& d) {
         ASSERT_EQ(mkdir(t.In(d + "/x").c_str(), 0755), 0) << t.Why();
         ASSERT_EQ(mkdir(t.In(d + "/y").c_str(), 0755), 0) << t.Why();
         // The server refuses what POSIX allows (the README lists it).
         EXPECT_EQ(rename(t.In(d + "/x").c_str(), t.In(d + "/y").c_str()), -1);
         EXPECT_EQ(errno, EEXIST);
         EXPECT_EQ(rmdir(t.In(d + "/x").c_str()), 0) << t.Why();
         EXPECT_EQ(rmdir(t.In(d + "/y").c_str()), 0) << t.Why();
       }},
  };
  for (const char* dir : {"r0", "ec"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dir) + ": " + c.what);
      c.run(*this, dir);
    }
  }
  // The Raid0 files were cut by the client through the oss, whose records name them.
  EXPECT_GT(cluster_->oss().Count(2021), 0u);
  for (const char* dir : {"r0", "ec"}) {
    std::vector<std::string> names = List(In(dir));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", ".."})) << dir;
  }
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

  // A file of the default (Raid0) pattern is cut by the client through the storage server; the
  // server reads the new length back.
  ASSERT_EQ(truncate(In("m/f").c_str(), 1), 0) << Why();
  EXPECT_EQ(ReadAll(In("m/f")), "a");

  ASSERT_EQ(chmod(In("m/f").c_str(), 0751), 0) << Why();
  ASSERT_EQ(chown(In("m/f").c_str(), 1234, 5678), 0) << Why();
  struct stat st {};
  ASSERT_EQ(stat(In("m/f").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_mode, S_IFREG | 0751u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_size, 1);
  // The times on a file no handle was ever opened on: the kernel sends a release after close()
  // returned, and a close counts as an access, so the times set on m/f could still give way to
  // the close of the read above.
  ASSERT_EQ(mknod(In("m/t").c_str(), S_IFREG | 0600, 0), 0) << Why();
  const timespec times[2] = {{1600000000, 111}, {1600000100, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, In("m/t").c_str(), times, 0), 0) << Why();
  ASSERT_EQ(stat(In("m/t").c_str(), &st), 0) << Why();
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 111);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000100);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);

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
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", "..", "f", "t", "p", "c"}));
  for (const char* name : {"m/f", "m/t", "m/p", "m/c"}) EXPECT_EQ(unlink(In(name).c_str()), 0) << name << Why();
  EXPECT_EQ(rmdir(In("m").c_str()), 0) << Why();
}

namespace {

// Runs a program (args[0] a path) with its output appended to out; its exit code, -1 when it
// did not end within a minute (it is then stopped).
int RunTool(const std::vector<std::string>& args, const std::string& out) {
  const pid_t pid = e2e::Spawn(args, out);
  if (pid < 0) return -1;
  bool gone = false;
  const int code = e2e::WaitExit(pid, static_cast<int>(std::chrono::minutes(1) / e2e::kPoll), &gone);
  if (!gone) (void)e2e::StopProcess(pid, std::chrono::seconds(5));
  return gone ? code : -1;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string TimeText(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// The 512-byte blocks the chunk files of an entry hold, summed over the targets.
int64_t ChunkBlocks(const std::string& chunks, const std::string& entry_id) {
  int64_t blocks = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(chunks, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (it->path().filename() == entry_id && stat(it->path().c_str(), &st) == 0) blocks += st.st_blocks;
  }
  return blocks;
}

}  // namespace

// Times set on a file that holds data are kept where its data is, so they survive every time the
// server reads the chunk files back: while a writer holds a file, each stat does so. Set by
// utimensat, by touch, and by tar extracting an archive, which tar then finds unchanged.
TEST_F(FuseMountTest, TimesSetOnFilesWithDataSurviveTheChunkFilesReadBack) {
  Mount(false);
  if (HasFatalFailure()) return;
  MountOther();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mkdir(In("tm").c_str(), 0755), 0) << Why();

  // utimensat on a file being written: the attributes the change answers are read back already.
  int fd = open(In("tm/u").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << Why();
  ASSERT_EQ(write(fd, "data", 4), 4) << Why();
  const timespec set[2] = {{1500000000, 123456789}, {1500000100, 987654321}};
  ASSERT_EQ(futimens(fd, set), 0) << Why();
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << Why();
  EXPECT_TRUE(SameTime(st.st_atim, set[0])) << TimeText(st.st_atim);
  EXPECT_TRUE(SameTime(st.st_mtim, set[1])) << TimeText(st.st_mtim);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(close(fd), 0);
  // Another client, which holds none of these attributes, after the close (which counts as an
  // access: the access time is the close's).
  ASSERT_EQ(stat(Other("tm/u").c_str(), &st), 0) << Why();
  EXPECT_TRUE(SameTime(st.st_mtim, set[1])) << TimeText(st.st_mtim);

  // touch -m -d on a file a writer holds.
  ASSERT_TRUE(MakeFile(In("tm/t"), "touched")) << Why();
  fd = open(In("tm/t").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << Why();
  const std::string out = cluster_->dir() + "/tools.out";
  ASSERT_EQ(RunTool({"/usr/bin/touch", "-m", "-d", "@981173106.5", In("tm/t")}, out), 0) << e2e::Slurp(out) << Why();
  ASSERT_EQ(stat(Other("tm/t").c_str(), &st), 0) << Why();
  EXPECT_TRUE(SameTime(st.st_mtim, {981173106, 500000000})) << TimeText(st.st_mtim);
  ASSERT_EQ(close(fd), 0);

  // tar: an archive of files with data and past times (nanoseconds kept by the pax format),
  // extracted into the mount and compared with it.
  const std::string src = cluster_->dir() + "/src";
  ASSERT_TRUE(std::filesystem::create_directories(src + "/sub"));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a", "abc"}, {"sub/b", std::string(200000, 'b')}, {"sub/c", std::string(1 << 20, 'c')}};
  int64_t when = 1300000000;
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(MakeFile(src + "/" + name, data)) << name;
    when += 86400;
    const timespec times[2] = {{when, 111}, {when + 60, 222222222}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/" + name).c_str(), times, 0), 0) << name;
  }
  ASSERT_TRUE(MakeFile(src + "/empty", ""));
  const std::string archive = cluster_->dir() + "/tree.tar";
  ASSERT_EQ(RunTool({"/usr/bin/tar", "--format=posix", "-C", src, "-cf", archive, "."}, out), 0) << e2e::Slurp(out);
  ASSERT_EQ(mkdir(In("x").c_str(), 0755), 0) << Why();
  ASSERT_EQ(RunTool({"/usr/bin/tar", "-C", In("x"), "-xf", archive}, out), 0) << e2e::Slurp(out) << Why();
  EXPECT_EQ(RunTool({"/usr/bin/tar", "-C", In("x"), "-df", archive}, out), 0) << e2e::Slurp(out) << Why();
  // Again with every file with data held by a writer, through the other client.
  std::vector<int> writers;
  for (const auto& [name, data] : files) {
    writers.push_back(open(In("x/" + name).c_str(), O_WRONLY));
    EXPECT_GE(writers.back(), 0) << name << Why();
  }
  EXPECT_EQ(RunTool({"/usr/bin/tar", "-C", Other("x"), "-df", archive}, out), 0) << e2e::Slurp(out) << Why();
  for (int w : writers) {
    if (w >= 0) {
      EXPECT_EQ(close(w), 0);
    }
  }
  EXPECT_EQ(std::filesystem::remove_all(In("x")), files.size() + 3) << Why();
  EXPECT_EQ(std::filesystem::remove_all(In("tm")), 3u) << Why();
}

// A file reports the blocks its chunk files hold: a written one about its size, a sparse one
// far fewer, as du and ls -s show them.
TEST_F(FuseMountTest, BlocksAreWhatTheChunkFilesHold) {
  Mount(false);
  if (HasFatalFailure()) return;
  constexpr off_t kWritten = 1 << 20;
  ASSERT_TRUE(MakeFile(In("written"), std::string(kWritten, 'w'))) << Why();
  // One 4 KiB piece far into a file that is otherwise a hole.
  constexpr off_t kAt = 6 << 20;
  constexpr size_t kPiece = 4096;
  const int fd = open(In("sparse").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << Why();
  ASSERT_EQ(pwrite(fd, std::string(kPiece, 's').data(), kPiece, kAt), static_cast<ssize_t>(kPiece)) << Why();
  ASSERT_EQ(close(fd), 0);

  struct Case {
    const char* name;
    off_t size;
  };
  for (const Case& c : {Case{"written", kWritten}, Case{"sparse", kAt + static_cast<off_t>(kPiece)}}) {
    SCOPED_TRACE(c.name);
    // The server learns the size when the kernel's release of the write reaches it.
    struct stat st {};
    for (int i = 0; i < 1500 && (stat(In(c.name).c_str(), &st) != 0 || st.st_size != c.size); ++i) {
      std::this_thread::sleep_for(e2e::kPoll);
    }
    ASSERT_EQ(st.st_size, c.size) << Why();
    const EntryInfo ei = RootEntry(c.name);
    ASSERT_FALSE(ei.entry_id.empty()) << Why();
    const int64_t held = ChunkBlocks(chunks_, ei.entry_id);
    ASSERT_GT(held, 0);
    if (c.size == kWritten) {
      EXPECT_GE(st.st_blocks * 512, c.size);
      EXPECT_LE(st.st_blocks * 512, c.size + (64 << 10)) << "chunk files hold " << held;
    } else {
      EXPECT_EQ(st.st_blocks, held);
      EXPECT_LT(st.st_blocks * 512, c.size / 8);
    }
  }
  const std::string out = cluster_->dir() + "/du.out";
  // du -k: the written file about its KiB, the sparse one a few.
  ASSERT_EQ(RunTool({"/usr/bin/du", "-k", In("written"), In("sparse")}, out), 0) << e2e::Slurp(out);
  long written_k = -1, sparse_k = -1;
  ASSERT_EQ(std::sscanf(e2e::Slurp(out).c_str(), "%ld%*[^\n]%ld", &written_k, &sparse_k), 2) << e2e::Slurp(out);
  EXPECT_GE(written_k, kWritten >> 10) << e2e::Slurp(out);
  EXPECT_LE(written_k, (kWritten >> 10) + 64) << e2e::Slurp(out);
  EXPECT_GT(sparse_k, 0) << e2e::Slurp(out);
  EXPECT_LT(sparse_k, 64) << e2e::Slurp(out);
  for (const char* name : {"written", "sparse"}) EXPECT_EQ(unlink(In(name).c_str()), 0) << name << Why();
}
