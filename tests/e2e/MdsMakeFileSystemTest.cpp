// The make-file-system request over the wire against the real orvu-mds: mirroring the root on
// the primary of a mirror pair (the root's inode file and dentries directory move to the
// mirrored trees, the mgr hears of the new root, the pair is marked for a full resync), the
// reverted outcomes when the mgr refuses or drops the connection, the refusals, and the
// root's case-folding where the file system supports it. Runs inside scripts/netns-run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MakeFileSystemMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::MgrAnswer;
using testpeers::TestClient;

constexpr const char* kRoot = "tesk";

// The root's inode file and dentries directory of server n, plain or mirrored.
struct RootItems {
  std::string inode, dentries;
};
RootItems Items(e2e::MdsCluster& cluster, unsigned n, bool mirrored) {
  return {cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(kRoot, mirrored),
          cluster.meta_dir(n) + "/" + PersistFS::CalcDirDentriesPath(kRoot, mirrored)};
}
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
// Where the root lives: "plain", "mirrored", or what else was found.
std::string Where(e2e::MdsCluster& cluster, unsigned n) {
  const RootItems plain = Items(cluster, n, false);
  const RootItems mirrored = Items(cluster, n, true);
  const bool p[2] = {Exists(plain.inode), Exists(plain.dentries)};
  const bool m[2] = {Exists(mirrored.inode), Exists(mirrored.dentries)};
  if (p[0] && p[1] && !m[0] && !m[1]) return "plain";
  if (!p[0] && !p[1] && m[0] && m[1]) return "mirrored";
  return "plain " + std::to_string(p[0]) + std::to_string(p[1]) + " mirrored " + std::to_string(m[0]) +
         std::to_string(m[1]);
}

// A connection from addr that declares itself the management node.
std::unique_ptr<TestClient> From(e2e::MdsCluster& cluster, unsigned to, const std::string& addr) {
  TestClient::Options opts;
  // A server that looks for a lost mgr takes a while before it answers.
  opts.timeout_ms = 60000;
  opts.node_type = NodeType::kMgr;
  opts.node_id = 1;
  opts.bind_addr = addr;
  return std::make_unique<TestClient>(cluster.addr(to), cluster.tcp_port(to), opts);
}

// The request's result; -1 for anything but its reply.
int Mkfs(TestClient& client, uint32_t meta_type, bool casefold) {
  MakeFileSystemMsg req;
  req.meta_type = meta_type;
  req.casefold = casefold;
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<MakeFileSystemRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// The payloads of the 7117 requests the mgr received.
std::vector<std::vector<char>> RootNotices(testpeers::TestMgr& mgr) {
  std::vector<std::vector<char>> out;
  for (const testpeers::MgrRecord& rec : mgr.records()) {
    if (rec.type == SetRootNodeIDMsg::kMsgType) out.emplace_back(rec.bytes.begin() + kMsgHeaderLen, rec.bytes.end());
  }
  return out;
}

struct RootRecord {
  bool found = false;
  bool mirrored = false;
  uint32_t owner = 0;
  uint16_t flags = 0;
};
// The root's record of a stopped server, read through its own store.
RootRecord ReadRoot(e2e::MdsCluster& cluster, unsigned n, bool mirrored) {
  RootRecord out;
  std::string error;
  auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, &error);
  EXPECT_TRUE(seeder) << error;
  if (!seeder) return out;
  DirRefOut ref = seeder->RefDir(kRoot, mirrored);
  if (!ref.dir) return out;
  out.found = true;
  out.mirrored = ref.dir->IsMirrored();
  out.owner = ref.dir->GetOwnerMds();
  out.flags = ref.dir->disk_inode().feature_flags;
  return out;
}

bool WaitLog(e2e::MdsCluster& cluster, unsigned n, const std::string& text, size_t times = 1) {
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    if (Count(Slurp(cluster.log_path(n)), text) >= times) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

class MdsMakeFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }
  // A mirror pair whose mgr acknowledges needs-resync reports at once.
  std::unique_ptr<e2e::MdsCluster> StartPair(e2e::MdsCluster::Options options) {
    auto cluster = std::make_unique<e2e::MdsCluster>(std::move(options));
    if (!cluster->Start()) {
      ADD_FAILURE() << cluster->error();
      return nullptr;
    }
    MgrAnswer ack;
    ack.kind = MgrAnswer::kResult;
    cluster->mgr().SetAnswer(1055, ack);
    return cluster;
  }
};

TEST_F(MdsMakeFileSystemTest, MirrorsTheRootOnceOnTheGroupPrimaryAndTellsTheMgr) {
  auto cluster = StartPair(e2e::MdsCluster::MirrorPair());
  ASSERT_TRUE(cluster);
  testpeers::TestMgr& mgr = cluster->mgr();

  // From an address of no management node: refused, nothing changed.
  auto other = From(*cluster, 1, e2e::MdsCluster::kOssAddr);
  EXPECT_EQ(Mkfs(*other, 2, false), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Where(*cluster, 1), "plain");
  EXPECT_TRUE(RootNotices(mgr).empty());
  EXPECT_TRUE(WaitLog(*cluster, 1, "Refused MakeFileSystemMsg from unknown sender="));

  auto admin = From(*cluster, 1, e2e::MdsCluster::kMgrAddr);
  ASSERT_EQ(Mkfs(*admin, 2, false), 0) << cluster->Diagnostics(1);
  EXPECT_EQ(Where(*cluster, 1), "mirrored");
  // u16 group 1, u8 mirrored.
  std::vector<std::vector<char>> notices = RootNotices(mgr);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (std::vector<char>{1, 0, 1}));
  EXPECT_EQ(mgr.cluster().root_id, 1u);
  EXPECT_TRUE(mgr.cluster().root_mirrored);
  // The pair is marked for a full resync, and the mgr acknowledged it.
  EXPECT_TRUE(WaitLog(*cluster, 1, "Marked peer newstate=RequriedFull")) << cluster->Diagnostics(1);

  // Again: the owner is the group (the same id here) and the root is mirrored already.
  EXPECT_EQ(Mkfs(*admin, 2, false), 0);
  EXPECT_EQ(Where(*cluster, 1), "mirrored");
  EXPECT_EQ(RootNotices(mgr).size(), 1u);

  // The secondary does not own the root.
  auto to_secondary = From(*cluster, 2, e2e::MdsCluster::kMgrAddr);
  EXPECT_EQ(Mkfs(*to_secondary, 2, false), static_cast<int>(OrvuErr::NotOwner));
  EXPECT_EQ(Where(*cluster, 2), "plain");

  admin.reset();
  other.reset();
  to_secondary.reset();
  ASSERT_EQ(cluster->StopAll(), 0) << cluster->Diagnostics();
  const std::string log = Slurp(cluster->log_path(1));
  EXPECT_EQ(Count(log, "Received a MakeFileSystemMsg, meta_type=2, casefold=false. from="), 3u);
  EXPECT_EQ(Count(log, "Finish the make file system. err="), 3u);
  EXPECT_EQ(Count(Slurp(cluster->log_path(2)), "This node does not own the root directory"), 1u);
  const RootRecord root = ReadRoot(*cluster, 1, true);
  ASSERT_TRUE(root.found);
  EXPECT_TRUE(root.mirrored);
  EXPECT_EQ(root.owner, 1u);
}

TEST_F(MdsMakeFileSystemTest, ARefusingOrLostMgrLeavesTheRootAsItWas) {
  auto cluster = StartPair(e2e::MdsCluster::MirrorPair());
  ASSERT_TRUE(cluster);
  testpeers::TestMgr& mgr = cluster->mgr();
  auto admin = From(*cluster, 1, e2e::MdsCluster::kMgrAddr);

  MgrAnswer refuse;
  refuse.kind = MgrAnswer::kResult;
  refuse.result = static_cast<uint32_t>(OrvuErr::MgrNotMaster);
  mgr.SetAnswer(SetRootNodeIDMsg::kMsgType, refuse);
  EXPECT_EQ(Mkfs(*admin, 2, false), static_cast<int>(OrvuErr::MgrNotMaster));
  EXPECT_EQ(Where(*cluster, 1), "plain");
  EXPECT_EQ(RootNotices(mgr).size(), 1u);

  MgrAnswer close;
  close.kind = MgrAnswer::kClose;
  mgr.SetAnswer(SetRootNodeIDMsg::kMsgType, close);
  EXPECT_EQ(Mkfs(*admin, 2, false), static_cast<int>(OrvuErr::RpcSendFailed));
  EXPECT_EQ(Where(*cluster, 1), "plain");
  EXPECT_GE(RootNotices(mgr).size(), 2u) << "the request client may try once more";
  EXPECT_FALSE(mgr.cluster().root_mirrored);

  admin.reset();
  ASSERT_EQ(cluster->StopAll(), 0) << cluster->Diagnostics();
  const std::string log = Slurp(cluster->log_path(1));
  EXPECT_EQ(Count(log, "Failed to set new root node ID on management"), 1u);
  EXPECT_GE(Count(log, "Failed to comm with mgr node"), 1u);
  EXPECT_EQ(Count(log, "Failed to set mirroring."), 2u);
  EXPECT_EQ(Count(log, "Marked peer newstate=RequriedFull"), 0u);
  // The record is back as it was: plain, owned by the server itself.
  const RootRecord root = ReadRoot(*cluster, 1, false);
  ASSERT_TRUE(root.found);
  EXPECT_FALSE(root.mirrored);
  EXPECT_EQ(root.owner, 1u);
  EXPECT_FALSE(ReadRoot(*cluster, 1, true).found);
}

TEST_F(MdsMakeFileSystemTest, TheSecondaryOfItsGroupDoesNotMirrorTheRoot) {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.groups = {{1, 2, 1}};
  auto cluster = StartPair(options);
  ASSERT_TRUE(cluster);
  auto admin = From(*cluster, 1, e2e::MdsCluster::kMgrAddr);
  EXPECT_EQ(Mkfs(*admin, 2, false), static_cast<int>(OrvuErr::InternalError));
  EXPECT_EQ(Where(*cluster, 1), "plain");
  EXPECT_TRUE(RootNotices(cluster->mgr()).empty());
  // Nothing asked beyond the case-folding state it has: 0, nothing changed.
  EXPECT_EQ(Mkfs(*admin, 0, false), 0);
  EXPECT_EQ(Where(*cluster, 1), "plain");
  admin.reset();
  cluster->StopAll();
  EXPECT_EQ(Count(Slurp(cluster->log_path(1)), "This node is not the master root node"), 1u);
}

// Whether directories below dir can fold case: the file system has the feature and this
// kernel lets an empty directory take the flag.
bool CaseFoldingWorks(const std::string& dir) {
  const std::string probe = dir + "/casefold-probe";
  if (mkdir(probe.c_str(), 0755) != 0) return false;
  bool ok = false;
  int fd = open(probe.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_CASEFOLD_FL;
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
  }
  rmdir(probe.c_str());
  return ok;
}

bool HasCaseFoldFlag(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  const bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  close(fd);
  return ok;
}

TEST_F(MdsMakeFileSystemTest, CaseFoldingOfAnEmptyRoot) {
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  if (!CaseFoldingWorks(cluster.dir())) {
    GTEST_SKIP() << "the file system of " << cluster.dir() << " cannot fold case";
  }
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  auto admin = From(cluster, 1, e2e::MdsCluster::kMgrAddr);
  ASSERT_EQ(Mkfs(*admin, 0, true), 0) << cluster.Diagnostics(1);
  const RootItems plain = Items(cluster, 1, false);
  EXPECT_TRUE(HasCaseFoldFlag(plain.dentries));
  EXPECT_TRUE(HasCaseFoldFlag(plain.dentries + "/#fSiDs#"));

  // A root holding an entry keeps its state.
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  MkFileMsg file;
  file.uid = 1000;
  file.gid = 1000;
  file.mode = 0100644;
  file.mask = 022;
  file.target_count = 1;
  file.pei = EntryInfo(1, "", kRoot, "", DirEntryType::kDirectory, 0);
  file.name = "f";
  testpeers::SendOpts hints;
  hints.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply made = client.Request(file, hints);
  ASSERT_NE(made.As<MkFileRespMsg>(), nullptr) << made.ToStr();
  ASSERT_EQ(made.As<MkFileRespMsg>()->result, OrvuErr::OK);
  EXPECT_EQ(Mkfs(*admin, 0, false), static_cast<int>(OrvuErr::NotEmpty));
  EXPECT_TRUE(HasCaseFoldFlag(plain.dentries));

  admin.reset();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const RootRecord root = ReadRoot(cluster, 1, false);
  ASSERT_TRUE(root.found);
  EXPECT_NE(root.flags & DiskDirInode::kFlagCasefold, 0);
}

}  // namespace
