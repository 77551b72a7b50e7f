// A file made with a given pattern and then migrated, against a pair of orvu-mds in one mirror
// group, from a peer registered as the secondary metadata server: the secondary holds the file
// with the master's entry id and targets, the test oss copies the moved positions on 9003, and
// after the migration both servers hold the destination ids while the old sources got their
// unlinks. Runs inside scripts/netns-run; skips elsewhere.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MigrateChunkFileMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"

namespace {

namespace fs = std::filesystem;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

bool ReadInode(e2e::MdsCluster& cluster, unsigned n, const std::string& name, DiskFileInode* out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cluster.meta_dir(n), ec); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() != name) continue;
    std::vector<char> buf(65536);
    ssize_t len = lgetxattr(it->path().c_str(), "user.orvu", buf.data(), buf.size());
    if (len <= 0) continue;
    DiskDentry dentry;
    DiskDentryAndFileInode codec(dentry, *out, nullptr, nullptr, 1, n, 0);
    if (codec.DecodeDentry(buf.data(), static_cast<unsigned>(len)).err == OrvuErr::OK) return true;
  }
  return false;
}

std::vector<uint16_t> TargetsOn(e2e::MdsCluster& cluster, unsigned n, const std::string& name) {
  DiskFileInode inode;
  if (!ReadInode(cluster, n, name, &inode) || !inode.pattern) return {};
  return inode.pattern->ImmutableStripeOsds();
}

// Sends req until the fresh master stops refusing for its resync mark (bounded at 60 s).
template <class Req>
ClientReply Request(TestClient& peer, Req& req, SendOpts opts) {
  ClientReply reply = peer.Request(req, opts);
  for (int i = 0; i < 120 && reply.status == ClientReply::kSpecial && reply.special_code == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reply = peer.Request(req, opts);
  }
  return reply;
}

// The pair (six targets, directory mig of id F7000176 in its group), started.
std::unique_ptr<e2e::MdsCluster> StartPair(EntryInfo* dir) {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.oss_targets = {101, 102, 103, 104, 105, 106};
  options.entry_ids = {"F7000176"};
  auto cluster = std::make_unique<e2e::MdsCluster>(options);
  if (!cluster->Start()) {
    ADD_FAILURE() << cluster->error();
    return nullptr;
  }
  std::string error;
  *dir = e2e::MakeMirroredDir(*cluster, 1, 2, "F7000176", "mig", &error);
  if (dir->entry_id.empty()) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return cluster;
}

// A client of server 1 registered as the secondary metadata server, as the migrations come.
TestClient::Options PeerOptions(e2e::MdsCluster& cluster) {
  TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = 2;
  o.bind_addr = cluster.addr(2);
  return o;
}

// mig/moved made by peer with its pattern on targets 101-104.
void MakeMoved(e2e::MdsCluster& cluster, TestClient& peer, const EntryInfo& dir, EntryInfo* file) {
  MkFileWithPatternMsg mk;
  mk.name = "moved";
  mk.uid = 1;
  mk.gid = 2;
  mk.mode = 0100600;
  mk.mask = 022;
  mk.pei = dir;
  mk.pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, 4);
  mk.pattern->MutableStripeOsds() = {101, 102, 103, 104};
  mk.link_key = "moved";
  mk.etag = "e1";
  mk.fe.path = "/mig/moved";
  SendOpts mkopts;
  mkopts.feature_flags = MkFileWithPatternMsg::kFlagEtag | MkFileWithPatternMsg::kFlagModeFromParent |
                         MkFileWithPatternMsg::kFlagFileEvent;
  ClientReply made = Request(peer, mk, mkopts);
  const auto* mresp = made.As<MkFileWithPatternRespMsg>();
  ASSERT_NE(mresp, nullptr) << made.ToStr() << cluster.Diagnostics();
  ASSERT_EQ(mresp->result, OrvuErr::OK) << cluster.Diagnostics();
  *file = mresp->entry;
  EXPECT_TRUE(file->IsMirrored());
}

TEST(MdsMigrateTest, PatternFileMigratedOnBothServers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  EntryInfo dir;
  const std::unique_ptr<e2e::MdsCluster> started = StartPair(&dir);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), PeerOptions(cluster));
  EntryInfo file;
  ASSERT_NO_FATAL_FAILURE(MakeMoved(cluster, peer, dir, &file));

  // The secondary ran the forwarded MkFileMsg: the master's id, targets and seconds-only times.
  DiskFileInode master_inode, secondary_inode;
  ASSERT_TRUE(ReadInode(cluster, 1, file.entry_id, &master_inode)) << cluster.Diagnostics(1);
  ASSERT_TRUE(ReadInode(cluster, 2, file.entry_id, &secondary_inode)) << cluster.Diagnostics(2);
  EXPECT_EQ(TargetsOn(cluster, 2, file.entry_id), (std::vector<uint16_t>{101, 102, 103, 104}));
  EXPECT_EQ(secondary_inode.stat.btime.sec, master_inode.stat.btime.sec);
  EXPECT_EQ(secondary_inode.stat.btime.nsec, 0);
  EXPECT_EQ(master_inode.stat.mode, 0100755) << "the mirrored directory's bits as a regular file";
  EXPECT_EQ(master_inode.stat.uid, 1000u);
  EXPECT_EQ(secondary_inode.stat.uid, 1000u);

  MigrateFileMsg mig;
  mig.first_targets = {101, 102, 103, 104};
  mig.second_targets = {101, 105, 103, 106};
  mig.ei = file;
  ClientReply moved = Request(peer, mig, SendOpts{});
  const auto* gresp = moved.As<MigrateFileRespMsg>();
  ASSERT_NE(gresp, nullptr) << moved.ToStr() << cluster.Diagnostics();
  ASSERT_EQ(gresp->value(), 0u) << cluster.Diagnostics();
  std::set<uint16_t> copied, unlinked;
  for (const auto& r : cluster.oss().records(MigrateChunkFileMsg::kMsgType)) copied.insert(r.target());
  EXPECT_EQ(copied, (std::set<uint16_t>{102, 104}));
  EXPECT_EQ(cluster.oss().Count(MigrateChunkFileMsg::kMsgType), 2u);
  ASSERT_TRUE(cluster.oss().WaitFor(2011, 2, 5000));
  for (const auto& r : cluster.oss().records(2011)) unlinked.insert(r.target());
  EXPECT_EQ(unlinked, (std::set<uint16_t>{102, 104}));
  EXPECT_EQ(TargetsOn(cluster, 1, file.entry_id), (std::vector<uint16_t>{101, 105, 103, 106}));
  EXPECT_EQ(TargetsOn(cluster, 2, file.entry_id), (std::vector<uint16_t>{101, 105, 103, 106}));

  // A source answering DontExist still migrates.
  cluster.oss().SetAnswer(MigrateChunkFileMsg::kMsgType, testpeers::TestOss::kAnyTarget,
                          testpeers::OssAnswer::Result(OrvuErr::DontExist));
  MigrateFileMsg back;
  back.first_targets = {101, 105, 103, 106};
  back.second_targets = {101, 102, 103, 106};
  back.ei = file;
  ClientReply returned = Request(peer, back, SendOpts{});
  const auto* bresp = returned.As<MigrateFileRespMsg>();
  ASSERT_NE(bresp, nullptr) << returned.ToStr();
  EXPECT_EQ(bresp->value(), 0u) << cluster.Diagnostics();
  EXPECT_EQ(TargetsOn(cluster, 1, file.entry_id), (std::vector<uint16_t>{101, 102, 103, 106}));
  EXPECT_EQ(TargetsOn(cluster, 2, file.entry_id), (std::vector<uint16_t>{101, 102, 103, 106}));
}

// A migration at a master whose view lagged behind the switch that made its secondary master
// (its downloads answered from the picture before it): the chunk files were copied and the
// pattern rewritten here, and the old chunk files removed before the forward, which met the new
// master; the report that the secondary lacks the new pattern was refused too, so the new master
// kept the file on the old targets, whose chunk files were gone. A mirrored file's old chunk
// files now go once its secondary took the new pattern, or was marked as lacking it.
TEST(MdsMigrateTest, AMigrationAtAMasterThatLostItsGroupLeavesTheChunksItsSuccessorReads) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  EntryInfo dir;
  const std::unique_ptr<e2e::MdsCluster> started = StartPair(&dir);
  ASSERT_TRUE(started);
  e2e::MdsCluster& cluster = *started;
  e2e::mirror3::FollowConsistencyReports(cluster);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), PeerOptions(cluster));
  EntryInfo file;
  ASSERT_NO_FATAL_FAILURE(MakeMoved(cluster, peer, dir, &file));

  std::vector<std::string> lagging = {cluster.addr(1)};
  if (!cluster.addr2(1).empty()) lagging.push_back(cluster.addr2(1));
  cluster.mgr().ServeStalePicture(lagging);
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);
  MigrateFileMsg mig;
  mig.first_targets = {101, 102, 103, 104};
  mig.second_targets = {101, 105, 103, 106};
  mig.ei = file;
  const ClientReply moved = peer.Request(mig, SendOpts{});
  EXPECT_EQ(moved.As<MigrateFileRespMsg>(), nullptr) << "a migration answered that the new master never heard of: "
                                                     << moved.ToStr();
  EXPECT_EQ(cluster.oss().Count(2011), 0u) << "the old chunk files were removed";
  cluster.mgr().ServeStalePicture({});
  EXPECT_EQ(TargetsOn(cluster, 2, file.entry_id), (std::vector<uint16_t>{101, 102, 103, 104}));
}

}  // namespace
