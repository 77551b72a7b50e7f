// A client's early deletion from a recycle bin (1204) on a real orvu-mds inside
// scripts/netns-run: files made and unlinked under the bin of the test mgr, then deleted from it
// over the wire; what the database and the inode tree hold afterwards is read with the server
// stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <string>

#include "common/net/message/DisposalSlaveRecycleMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/StoreIntent.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kOwner = 1000;

recycle::Recycle Bin(uint32_t id, const std::string& path) {
  recycle::Recycle bin;
  bin.id = id;
  bin.path = path;
  return bin;  // no retention: the bin keeps its files
}

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// All 128 x 128 hash directories below tree: a file unlinked into a bin keeps its inode there.
bool MakeHashTree(const std::string& tree) {
  for (unsigned high = 0; high < 128; ++high) {
    for (unsigned low = 0; low < 128; ++low) {
      char sub[16];
      std::snprintf(sub, sizeof(sub), "/%X/%X", high, low);
      std::error_code ec;
      std::filesystem::create_directories(tree + sub, ec);
      if (ec) return false;
    }
  }
  return true;
}

EntryInfo MakeFile(TestClient& client, const EntryInfo& parent, const std::string& name,
                   std::optional<uint64_t> seqno = std::nullopt) {
  MkFileMsg req;
  req.uid = kOwner;
  req.gid = kOwner;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 1;
  req.pei = parent;
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  opts.seqno = seqno;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  if (resp == nullptr || resp->result != OrvuErr::OK) return EntryInfo();
  return resp->entry;
}

int Unlink(TestClient& client, const EntryInfo& parent, const std::string& name, const std::string& path,
           std::optional<uint64_t> seqno = std::nullopt) {
  UnlinkFileMsg req;
  req.pei = parent;
  req.name = name;
  req.fe.path = path;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
  opts.seqno = seqno;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// The result of 1204, or -1 without a typed reply.
int Delete(TestClient& client, uint32_t bin, const std::string& eid, uint32_t user,
           std::optional<uint64_t> seqno = std::nullopt) {
  recycle::RecycleDeleteFileMsg req(bin, eid);
  SendOpts opts;
  opts.user_id = user;
  opts.seqno = seqno;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<recycle::RecycleDeleteFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

bool Has(MetaKV& kv, kv::MdsCf cf, const std::string& key) {
  std::string v;
  return kv.Get(cf, key, &v) == OrvuErr::OK;
}

class RecycleDeleteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options;
    options.server_args = {"log_level=4"};
    options.mgr_setup = [](testpeers::MgrCluster& c) { c.recycle_bins = {{5, Bin(5, "/r/")}, {6, Bin(6, "/s/")}}; };
    options.seed = [](unsigned, const std::string& meta) {
      return MakeHashTree(meta + "/" + PersistFS::kInodesArea) ? std::string() : std::string("no hash tree");
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1));
  }
  void TearDown() override {
    client_.reset();
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  // A file of kOwner made in the root and unlinked into bin 5; its entry id.
  std::string Recycled(const std::string& name) {
    EntryInfo e = MakeFile(*client_, RootEi(), name);
    EXPECT_FALSE(e.entry_id.empty()) << name << cluster_->Diagnostics(1);
    EXPECT_EQ(Unlink(*client_, RootEi(), name, "/r/" + name), 0) << name;
    return e.entry_id;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(RecycleDeleteFileTest, EarlyDeletionDisposesOfTheFileOnlyForItsBinAndOwner) {
  const std::string closed = Recycled("closed");
  const std::string other = Recycled("other");
  const std::string byRoot = Recycled("byroot");

  // The file stays open across its unlink: it goes in use into the bin.
  EntryInfo openEntry = MakeFile(*client_, RootEi(), "open");
  ASSERT_FALSE(openEntry.entry_id.empty());
  OpenFileMsg open;
  open.ei = openEntry;
  open.client_id = 1;  // the connection's own client id
  open.flags = 2;
  SendOpts asOwner;
  asOwner.user_id = kOwner;
  ClientReply opened = client_->Request(open, asOwner);
  ASSERT_NE(opened.As<OpenFileRespMsg>(), nullptr) << opened.ToStr();
  ASSERT_EQ(opened.As<OpenFileRespMsg>()->result, OrvuErr::OK);
  ASSERT_EQ(Unlink(*client_, RootEi(), "open", "/r/open"), 0);

  EXPECT_EQ(Delete(*client_, 5, "NOSUCHENTRY", 0), 0) << "no record";
  EXPECT_EQ(Delete(*client_, 6, closed, 0), 29) << "another bin";
  EXPECT_EQ(Delete(*client_, 5, other, 4242), 24) << "not the owner";
  EXPECT_EQ(Delete(*client_, 5, other, kUserIdNone), 24) << "no user";
  EXPECT_EQ(Delete(*client_, 5, closed, kOwner), 0);
  EXPECT_EQ(Delete(*client_, 5, byRoot, 0), 0);
  EXPECT_EQ(Delete(*client_, 5, openEntry.entry_id, kOwner), 0);
  EXPECT_EQ(Delete(*client_, 5, closed, kOwner), 0) << "gone already";
  client_.reset();
  ASSERT_EQ(cluster_->StopServer(1), 0) << cluster_->Diagnostics(1);

  {
    std::unique_ptr<MetaKV> db = cluster_->OpenMetaKV(1);
    ASSERT_NE(db, nullptr);
    recycle::RecycleKv rec;
    EXPECT_EQ(db->RecycleExist(other, rec), OrvuErr::OK) << "refused: kept";
    EXPECT_FALSE(Has(*db, kv::kCfDisposal, other));
    for (const std::string& eid : {closed, byRoot}) {
      EXPECT_NE(db->RecycleExist(eid, rec), OrvuErr::OK) << eid;
      EXPECT_TRUE(Has(*db, kv::kCfDisposal, eid)) << eid;
    }
    EXPECT_NE(db->RecycleExist(openEntry.entry_id, rec), OrvuErr::OK);
    EXPECT_TRUE(Has(*db, kv::kCfPendingDisposal, openEntry.entry_id));
    EXPECT_FALSE(Has(*db, kv::kCfDisposal, openEntry.entry_id));
    int64_t space = -1;
    int64_t files = -1;
    ASSERT_TRUE(db->GetRecycleStat(5, space, files));
    EXPECT_EQ(files, 1) << "only the refused file is left";
  }
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster_->meta_dir(1), 1, 0, &error);
  ASSERT_NE(seeder, nullptr) << error;
  struct stat st;
  EXPECT_NE(lstat(PersistFS::CalcInodePath(closed, false).c_str(), &st), 0) << "inode file gone";
  EXPECT_EQ(lstat(PersistFS::CalcInodePath(other, false).c_str(), &st), 0) << "refused: inode kept";
}

TEST_F(RecycleDeleteFileTest, AMissingInodeRemovesTheRecords) {
  const std::string eid = Recycled("lost");
  client_.reset();
  ASSERT_EQ(cluster_->StopServer(1), 0) << cluster_->Diagnostics(1);
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder =
        testsupport::FileSeeder::Open(cluster_->meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    ASSERT_EQ(unlink(PersistFS::CalcInodePath(eid, false).c_str()), 0);
  }
  ASSERT_TRUE(cluster_->StartServer(1)) << cluster_->error();
  client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1));
  EXPECT_EQ(Delete(*client_, 5, eid, 0), 0);
  EXPECT_EQ(Count(Slurp(cluster_->log_path(1)), "Failed to ref file err="), 1u) << Slurp(cluster_->log_path(1));
  client_.reset();
  ASSERT_EQ(cluster_->StopServer(1), 0);
  std::unique_ptr<MetaKV> db = cluster_->OpenMetaKV(1);
  ASSERT_NE(db, nullptr);
  recycle::RecycleKv rec;
  EXPECT_NE(db->RecycleExist(eid, rec), OrvuErr::OK);
  EXPECT_FALSE(Has(*db, kv::kCfDisposal, eid));
}

// ---- a mirror pair {1 master, 2} with a mirrored root ----

constexpr const char* kDirId = "C3000197";

EntryInfo MirroredDir() {
  return EntryInfo(1, "tesk", kDirId, "rd", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}

class RecycleDeleteMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.entry_ids = {kDirId};
    options.root_mirrored = true;
    options.root_id = 1;
    options.server_args.push_back("log_level=4");
    options.mgr_setup = [](testpeers::MgrCluster& c) {
      recycle::Recycle expiring = Bin(7, "/x/");
      expiring.expire_time = 0;
      c.recycle_bins = {{5, Bin(5, "/r/")}, {6, Bin(6, "/s/")}, {7, expiring}};
    };
    options.seed = [](unsigned n, const std::string& meta) {
      if (!MakeHashTree(meta + "/" + PersistFS::kMirroredInodesArea)) return std::string("no hash tree");
      std::string error;
      std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 1, &error);
      if (!s) return error;
      testsupport::DirSeed d;
      d.id = kDirId;
      d.mirrored = true;
      return s->MakeDir(d) == OrvuErr::OK ? std::string() : std::string("seed of the mirrored directory failed");
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1));
  }
  void TearDown() override {
    client_.reset();
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  std::string Recycled(const std::string& name, const std::string& binDir) {
    EntryInfo e = MakeFile(*client_, MirroredDir(), name, seq_++);
    EXPECT_FALSE(e.entry_id.empty()) << name << cluster_->Diagnostics(1);
    EXPECT_EQ(Unlink(*client_, MirroredDir(), name, binDir + name, seq_++), 0) << name;
    return e.entry_id;
  }
  // Stops both, runs edit on the secondary's database, starts the secondary before the master.
  // master_first: a secondary gone before its master may be marked by a failed ping, and the
  // resync after the restart would repair the edit before a forwarded request meets it.
  void EditSecondary(const std::function<void(MetaKV&)>& edit, bool master_first = false) {
    client_.reset();
    const unsigned first = master_first ? 1 : 2;
    ASSERT_EQ(cluster_->StopServer(first), 0) << cluster_->Diagnostics(first);
    ASSERT_EQ(cluster_->StopServer(3 - first), 0) << cluster_->Diagnostics(3 - first);
    {
      std::unique_ptr<MetaKV> db = cluster_->OpenMetaKV(2);
      ASSERT_NE(db, nullptr);
      edit(*db);
    }
    ASSERT_TRUE(cluster_->StartServer(2)) << cluster_->error();
    ASSERT_TRUE(cluster_->StartServer(1)) << cluster_->error();
    client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1));
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<TestClient> client_;
  uint64_t seq_ = 1;
};

TEST_F(RecycleDeleteMirrorTest, ForwardedWhenDoneReplayedFromTheSavedOutcome) {
  const std::string done = Recycled("done", "/r/");
  const std::string refused = Recycled("refused", "/r/");

  EXPECT_EQ(Delete(*client_, 5, done, kOwner, 100), 0);
  // 29 is saved under its number: the same number with the right bin is answered from it.
  EXPECT_EQ(Delete(*client_, 6, refused, kOwner, 101), 29);
  EXPECT_EQ(Delete(*client_, 5, refused, kOwner, 101), 29) << "replayed, not run";
  client_.reset();
  const std::string secondaryLog = Slurp(cluster_->log_path(2));
  EXPECT_EQ(Count(secondaryLog, "Different return codes"), 0u);
  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();

  for (unsigned n = 1; n <= 2; ++n) {
    std::unique_ptr<MetaKV> db = cluster_->OpenMetaKV(n);
    ASSERT_NE(db, nullptr) << n;
    recycle::RecycleKv rec;
    EXPECT_NE(db->RecycleExist(done, rec), OrvuErr::OK) << n;
    EXPECT_TRUE(Has(*db, kv::kCfDisposal, done)) << n;
    EXPECT_EQ(db->RecycleExist(refused, rec), OrvuErr::OK) << n;
    EXPECT_FALSE(Has(*db, kv::kCfDisposal, refused)) << n;
  }
}

TEST_F(RecycleDeleteMirrorTest, ASecondaryThatDiffersMarksThePair) {
  const std::string eid = Recycled("split", "/r/");
  // The secondary's copy now belongs to bin 6: it answers 29 to the forwarded request.
  EditSecondary([&](MetaKV& db) {
    recycle::RecycleKv rec;
    ASSERT_EQ(db.RecycleExist(eid, rec), OrvuErr::OK);
    rec.recycle_id = 6;
    ASSERT_EQ(db.AddRecycleKv(rec, 0, false), OrvuErr::OK);
  }, true);
  // Until the restarted pair is back in step the master answers with a control reply.
  int result = -1;
  for (int i = 0; i < e2e::kPollRounds && result == -1; ++i) {
    result = Delete(*client_, 5, eid, kOwner, 200);
    if (result == -1) std::this_thread::sleep_for(e2e::kPoll * 10);
  }
  EXPECT_EQ(result, 0) << cluster_->Diagnostics(1);
  bool logged = false;
  for (int i = 0; i < e2e::kPollRounds && !logged; ++i) {
    const std::string log = Slurp(cluster_->log_path(1));
    logged = log.find("Different return codes from master and slave expected=") != std::string::npos &&
             log.find("Will report peer needresync=true") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(logged) << Slurp(cluster_->log_path(1));
}

TEST_F(RecycleDeleteMirrorTest, ExpiryOnTheMasterDisposesOfTheSecondarysCopy) {
  const std::string same = Recycled("same", "/x/");
  const std::string moved = Recycled("moved", "/x/");
  EditSecondary([&](MetaKV& db) {
    recycle::RecycleKv rec;
    ASSERT_EQ(db.RecycleExist(moved, rec), OrvuErr::OK);
    rec.recycle_id = 6;
    ASSERT_EQ(db.AddRecycleKv(rec, 0, false), OrvuErr::OK);
  }, true);
  testpeers::TestClient::Options adminOpts;
  adminOpts.bind_addr = e2e::MdsCluster::kMgrAddr;
  TestClient admin(cluster_->addr(1), cluster_->tcp_port(1), adminOpts);
  recycle::RecycleMdsOpMsg del;
  del.op = recycle::kRecycleOpDeleteRegular;
  del.recycle_id = 7;
  ClientReply reply = admin.Request(del);
  ASSERT_NE(reply.As<recycle::RecycleMdsOpRespMsg>(), nullptr) << reply.ToStr();
  bool logged = false;
  for (int i = 0; i < e2e::kPollRounds && !logged; ++i) {
    const std::string log = Slurp(cluster_->log_path(1));
    logged = log.find("Failed to remove remote kv err=") != std::string::npos &&
             log.find("Flush updated by ScanRecycleKeyTimeAndDisposal") != std::string::npos &&
             log.find("Marked peer newstate=Required") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(logged) << Slurp(cluster_->log_path(1));
  EXPECT_EQ(Count(Slurp(cluster_->log_path(1)), "Failed to remove remote kv err="), 1u) << "only the moved copy";
  client_.reset();
  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();

  std::unique_ptr<MetaKV> master = cluster_->OpenMetaKV(1);
  ASSERT_NE(master, nullptr);
  recycle::RecycleKv rec;
  for (const std::string& eid : {same, moved}) {
    EXPECT_NE(master->RecycleExist(eid, rec), OrvuErr::OK) << eid;
    EXPECT_TRUE(Has(*master, kv::kCfDisposal, eid)) << eid;
  }
  master.reset();
  std::unique_ptr<MetaKV> secondary = cluster_->OpenMetaKV(2);
  ASSERT_NE(secondary, nullptr);
  EXPECT_NE(secondary->RecycleExist(same, rec), OrvuErr::OK);
  EXPECT_TRUE(Has(*secondary, kv::kCfDisposal, same));
  EXPECT_EQ(secondary->RecycleExist(moved, rec), OrvuErr::OK) << "another bin's copy stays";
  EXPECT_FALSE(Has(*secondary, kv::kCfDisposal, moved));
}

// 1206 from anyone but the group's master, or to a master, changes nothing.
TEST_F(RecycleDeleteMirrorTest, DisposalOnTheSecondaryOnlyFromItsMaster) {
  const std::string eid = Recycled("kept", "/x/");
  struct Case {
    unsigned to;
    const char* from;
  };
  for (const Case& c : {Case{2, e2e::MdsCluster::kMgrAddr}, Case{1, nullptr}}) {
    testpeers::TestClient::Options opts;
    if (c.from) opts.bind_addr = c.from;
    TestClient peer(cluster_->addr(c.to), cluster_->tcp_port(c.to), opts);
    recycle::DisposalSlaveRecycleMsg req(7, eid);
    // The client's reply table has no 1207: that an answer came is all it can tell.
    ClientReply reply = peer.Request(req);
    EXPECT_NE(reply.status, testpeers::ClientReply::kClosed) << c.to << reply.ToStr();
  }
  client_.reset();
  ASSERT_EQ(cluster_->StopAll(), 0);
  for (unsigned n = 1; n <= 2; ++n) {
    std::unique_ptr<MetaKV> db = cluster_->OpenMetaKV(n);
    ASSERT_NE(db, nullptr);
    recycle::RecycleKv rec;
    EXPECT_EQ(db->RecycleExist(eid, rec), OrvuErr::OK) << n;
  }
}

}  // namespace

namespace {

// A mirror pair whose root is not mirrored, SM and SN on both members, bin 5 at "/r/". The
// collector of a new master starts a second after the switch instead of two minutes.
e2e::MdsCluster::Options PairWithBin() {
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPair);
  options.server_args.push_back("master_switch_delay_ms=1000");
  options.mgr_setup = [](testpeers::MgrCluster& c) { c.recycle_bins = {{5, Bin(5, "/r/")}}; };
  return options;
}

// The same for tests that look for a disposal record after the stop: the collector's first pass
// waits the switch delay (an hour here, not a second), else it would take the record (and tell
// the secondary, or mark it when it stopped first) once a loaded machine drew the test out past
// its next pass.
e2e::MdsCluster::Options PairWithCollectorPaused() {
  e2e::MdsCluster::Options options = PairWithBin();
  for (std::string& arg : options.server_args) {
    if (arg.rfind("master_switch_delay_ms=", 0) == 0) arg = "master_switch_delay_ms=3600000";
  }
  return options;
}

// A mirrored directory below a root that is not mirrored (a mirror pair beside other servers'
// trees): a file of it unlinked into the bin keeps its inode in the pair's own tree. Its deletion
// from the bin must find it there: the inode goes and its data reaches the collector, on both
// members.
TEST(RecycleDeleteMirroredDirTest, ADeletionFindsTheInodeOfAMirroredDirectorysFile) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(PairWithCollectorPaused());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo& sm = e2e::mirror3::MirroredSM();
  const EntryInfo file = MakeFile(client, sm, "f");
  ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);
  ASSERT_EQ(Unlink(client, sm, "f", "/r/f"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(Delete(client, 5, file.entry_id, 0), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE("member " + std::to_string(n));
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(file.entry_id, true);
    EXPECT_NE(::lstat(inode.c_str(), &st), 0) << inode;
    std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
    ASSERT_NE(db, nullptr);
    recycle::RecycleKv rec;
    EXPECT_NE(db->RecycleExist(file.entry_id, rec), OrvuErr::OK);
    EXPECT_TRUE(Has(*db, kv::kCfDisposal, file.entry_id) || Has(*db, kv::kCfErrDisposal, file.entry_id) || n == 2)
        << "the file's data never reaches the collector";
  }
}

// A rof file of the pair (names in SM and SN once; SN's gone) whose last name goes into the bin:
// the secondary must put it into its bin too. Once it is master (the master killed), its
// collector must leave the binned file's data alone.
TEST(RecycleDeleteMirroredDirTest, ARofFileBinnedOnThePairKeepsItsDataAfterASwitch) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(PairWithBin());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo& sm = e2e::mirror3::MirroredSM();
  const EntryInfo& sn = e2e::mirror3::MirroredSN();
  const EntryInfo file = MakeFile(client, sm, "f");
  ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);
  e2e::mirror3::LinkOpts outside;
  outside.in_session = false;
  ASSERT_EQ(e2e::mirror3::Result(e2e::mirror3::Link(client, file, sm, "f", sn, "h0", outside), nullptr), 0)
      << cluster.Diagnostics(1);
  ASSERT_EQ(Unlink(client, sn, "h0", "/h0"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(Unlink(client, sm, "f", "/r/f"), 0) << cluster.Diagnostics(1);

  cluster.KillServer(1);
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  // Past the new master's first collection.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
    EXPECT_NE(r.entry_id, file.entry_id) << "the binned file's data was collected";
  }
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(2);
  ASSERT_NE(db, nullptr);
  recycle::RecycleKv rec;
  EXPECT_EQ(db->RecycleExist(file.entry_id, rec), OrvuErr::OK) << "not in the new master's bin";
  EXPECT_FALSE(Has(*db, kv::kCfDisposal, file.entry_id));
}

// SM/D/f open at the master, unlinked into the bin, D then removed, and f deleted from the bin:
// the handle still holds the file. The file's object lives in the cache of the directory that is
// gone, so the deletion reads the record afresh; ending the file through that copy took its data
// from under the handle on both members. The data must stay until the close, and go after it.
TEST(RecycleDeleteMirroredDirTest, ADeletionFromTheBinOfAnOpenFileWhoseDirectoryWentWaitsForItsClose) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = PairWithBin();
  const auto bins = options.mgr_setup;
  const auto dirs = e2e::mirror3::NewDirsAt(1, 1);
  options.mgr_setup = [bins, dirs](testpeers::MgrCluster& c) {
    bins(c);
    dirs(c);
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  constexpr uint32_t kClientId = 78;
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  testpeers::TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  MkDirMsg mk = e2e::mirror3::MkDirIn("D");
  SendOpts mkopts;
  mkopts.feature_flags = 0x40;  // a client that knows links
  ClientReply made = client.RequestInSession(mk, mkopts);
  ASSERT_TRUE(made.As<MkDirRespMsg>() != nullptr && made.As<MkDirRespMsg>()->result == OrvuErr::OK) << made.ToStr();
  const EntryInfo d = made.As<MkDirRespMsg>()->entry;
  const EntryInfo file = MakeFile(client, d, "f");
  ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);
  std::string handle, text;
  ASSERT_TRUE(e2e::mirror3::OpenFile(client, file, kClientId, &handle, &text)) << text;
  ASSERT_EQ(Unlink(client, d, "f", "/r/f"), 0) << cluster.Diagnostics(1);
  RmDirMsg rm;
  rm.pei = e2e::mirror3::MirroredSM();
  rm.name = "D";
  const ClientReply removed = client.RequestInSession(rm);
  ASSERT_TRUE(removed.As<RmDirRespMsg>() != nullptr && removed.As<RmDirRespMsg>()->value() == 0) << removed.ToStr();
  ASSERT_EQ(Delete(client, 5, file.entry_id, 0), 0) << cluster.Diagnostics(1);

  for (unsigned n : {1u, 2u}) {
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(file.entry_id, true);
    EXPECT_EQ(::lstat(inode.c_str(), &st), 0) << "the open file was ended on member " << n << ": " << inode;
  }
  EXPECT_TRUE(e2e::mirror3::CloseFile(client, file, kClientId, handle, &text)) << text << cluster.Diagnostics(1);
  bool gone = false;
  for (int i = 0; i < e2e::kPollRounds && !gone; ++i) {
    for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
      gone = gone || r.entry_id == file.entry_id;
    }
    if (!gone) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(gone) << "the data was not collected after the close" << cluster.Diagnostics(1);
}

// Restores the binned file eid as dir/name (target: the directory's owner, a group id when it is
// mirrored) through client, then checks it: listed at server `lister`, and once all are
// stopped its data never collected and nothing of the bin left on either member of the pair.
void RestoreAndCheck(e2e::MdsCluster& cluster, TestClient& client, uint32_t target, const EntryInfo& dir,
                     unsigned lister, const std::string& eid, const std::string& name) {
  ReMkFileFromRecyclingMsg req;
  req.target_node_id = target;
  req.ei = EntryInfo(target, dir.entry_id, eid, name, DirEntryType::kRegularFile, dir.flags & EntryInfo::kFlagMirrored);
  req.file = name;
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  EXPECT_EQ(resp->value(), 0u) << cluster.Diagnostics();
  bool ok = false;
  std::string text;
  const std::map<std::string, std::string> names = e2e::mirror3::Listing(cluster, lister, dir, &ok, &text);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(names.count(name) ? names.at(name) : "", eid) << "not back in " << dir.entry_id;
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
    EXPECT_NE(r.entry_id, eid) << "the restored file's data was collected";
  }
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE("member " + std::to_string(n));
    std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
    ASSERT_NE(db, nullptr);
    recycle::RecycleKv rec;
    EXPECT_NE(db->RecycleExist(eid, rec), OrvuErr::OK) << "still in the bin";
    EXPECT_FALSE(Has(*db, kv::kCfDisposal, eid));
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(eid, true);
    EXPECT_NE(::lstat(inode.c_str(), &st), 0) << "the bin's inode file stays " << inode;
  }
}

// A file of SM binned on the pair, closed at once or only after its unlink, restored into SM
// (the group is the target, as a client sends it): both members hold its name again, and neither
// keeps a bin record or sends it to the collector.
TEST(RecycleDeleteMirroredDirTest, ARestoreBringsAMirroredDirectorysFileBackOnBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open while binned" : "closed");
    e2e::MdsCluster cluster(PairWithBin());
    ASSERT_TRUE(cluster.Start()) << cluster.error();
    constexpr uint32_t kClientId = 77;
    cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    testpeers::TestClient::Options copts;
    copts.node_id = kClientId;
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    const EntryInfo& sm = e2e::mirror3::MirroredSM();
    const EntryInfo file = MakeFile(client, sm, "f");
    ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);
    std::string handle, text;
    if (open) {
      ASSERT_TRUE(e2e::mirror3::OpenFile(client, file, kClientId, &handle, &text)) << text;
    }
    ASSERT_EQ(Unlink(client, sm, "f", "/r/f"), 0) << cluster.Diagnostics(1);
    if (open) {
      ASSERT_TRUE(e2e::mirror3::CloseFile(client, file, kClientId, handle, &text)) << text;
    }

    ASSERT_NO_FATAL_FAILURE(RestoreAndCheck(cluster, client, 1, sm, 1, file.entry_id, "f"));
    for (unsigned n : {1u, 2u}) {
      struct stat st {};
      const std::string name = cluster.meta_dir(n) + "/" + PersistFS::CalcDirDentriesPath("SM", true) + "/f";
      EXPECT_EQ(::lstat(name.c_str(), &st), 0) << "no name on member " << n << ": " << name;
    }
  }
}

// Expiry on the pair whose root is not mirrored: a file of SM and one of the root (the master's
// alone) expire from bin 7. The master disposes of both; the secondary of SM's file, and the root
// file it never had needs no resync.
TEST(RecycleDeleteMirroredDirTest, ExpiryDisposesOfAMirroredDirectorysFileOnBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = PairWithCollectorPaused();
  options.server_args.push_back("log_level=4");
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    recycle::Recycle expiring = Bin(7, "/x/");
    expiring.expire_time = 0;
    c.recycle_bins = {{5, Bin(5, "/r/")}, {7, expiring}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo& sm = e2e::mirror3::MirroredSM();
  const EntryInfo inSm = MakeFile(client, sm, "a");
  ASSERT_FALSE(inSm.entry_id.empty()) << cluster.Diagnostics(1);
  ASSERT_EQ(Unlink(client, sm, "a", "/x/a"), 0) << cluster.Diagnostics(1);
  const EntryInfo inRoot = MakeFile(client, RootEi(), "b");
  ASSERT_FALSE(inRoot.entry_id.empty()) << cluster.Diagnostics(1);
  ASSERT_EQ(Unlink(client, RootEi(), "b", "/x/b"), 0) << cluster.Diagnostics(1);

  testpeers::TestClient::Options adminOpts;
  adminOpts.bind_addr = e2e::MdsCluster::kMgrAddr;
  TestClient admin(cluster.addr(1), cluster.tcp_port(1), adminOpts);
  recycle::RecycleMdsOpMsg del;
  del.op = recycle::kRecycleOpDeleteRegular;
  del.recycle_id = 7;
  ClientReply reply = admin.Request(del);
  ASSERT_NE(reply.As<recycle::RecycleMdsOpRespMsg>(), nullptr) << reply.ToStr();
  // Both notices reached the secondary (the scan sends each once its own disposal is done).
  bool told = false;
  for (int i = 0; i < e2e::kPollRounds && !told; ++i) {
    const std::string log = Slurp(cluster.log_path(2));
    told = log.find("Recive a DisposalSlaveRecycle msg eid=" + inSm.entry_id) != std::string::npos &&
           log.find("Recive a DisposalSlaveRecycle msg eid=" + inRoot.entry_id) != std::string::npos;
    if (!told) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(told) << Slurp(cluster.log_path(1));
  // The master's answer to the second is handled on its own thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Failed to remove remote kv err="), 0u) << Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Marked peer newstate=Required"), 0u);
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE("member " + std::to_string(n));
    std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
    ASSERT_NE(db, nullptr);
    recycle::RecycleKv rec;
    EXPECT_NE(db->RecycleExist(inSm.entry_id, rec), OrvuErr::OK) << "still in the bin";
    EXPECT_TRUE(Has(*db, kv::kCfDisposal, inSm.entry_id)) << "never reaches the collector";
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(inSm.entry_id, true);
    EXPECT_NE(::lstat(inode.c_str(), &st), 0) << inode;
    EXPECT_NE(db->RecycleExist(inRoot.entry_id, rec), OrvuErr::OK);
    EXPECT_EQ(Has(*db, kv::kCfDisposal, inRoot.entry_id), n == 1);
  }
}

}  // namespace

namespace {

// SM/f made through `master`, linked as T3/h, and both names unlinked: the group's bin holds the
// file (its count and inode stayed with the group). *restore brings it back as T3/h.
void BinAFileWithAFarLastName(e2e::MdsCluster& cluster, TestClient& master, EntryInfo* file,
                              ReMkFileFromRecyclingMsg* restore) {
  const EntryInfo& sm = e2e::mirror3::MirroredSM();
  const EntryInfo& t3 = e2e::mirror3::FarT3();
  TestClient far(cluster.addr(3), cluster.tcp_port(3));
  std::string failed;
  *file = e2e::mirror3::MakeFile(master, sm, "f", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  ASSERT_EQ(e2e::mirror3::Result(e2e::mirror3::Link(master, *file, sm, "f", t3, "h"), nullptr), 0)
      << cluster.Diagnostics();
  ASSERT_EQ(Unlink(master, sm, "f", "/f"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(Unlink(far, t3, "h", "/r/h"), 0) << cluster.Diagnostics();
  restore->target_node_id = 3;
  restore->ei = EntryInfo(3, t3.entry_id, file->entry_id, "h", DirEntryType::kRegularFile, 0);
  restore->file = "h";
}

// The pair beside server 3: a file of SM whose last name, h in server 3's T3, goes into the bin.
// The group kept the file (its count and inode), so its bin holds it, the inode file in the
// pair's tree. A restore into T3 must bring h back at server 3 and clear the bin on both members.
TEST(RecycleDeleteMirroredDirTest, ARestoreOfAGroupsFileIntoAnotherServersDirectoryClearsBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.mgr_setup = [](testpeers::MgrCluster& c) { c.recycle_bins = {{5, Bin(5, "/r/")}}; };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient master(cluster.addr(1), cluster.tcp_port(1));
  EntryInfo file;
  ReMkFileFromRecyclingMsg restore;
  ASSERT_NO_FATAL_FAILURE(BinAFileWithAFarLastName(cluster, master, &file, &restore));
  ASSERT_NO_FATAL_FAILURE(RestoreAndCheck(cluster, master, 3, e2e::mirror3::FarT3(), 3, file.entry_id, "h"));
}

// The same restore held at the master (a pause point before the far name, as a long pause or a
// frozen VM holds it) through the switch, the old master's view updated before it goes on: it
// made T3/h while its successor, which never heard of it, kept the file in its bin. The far name
// now comes from the group's master only: the held restore fails, server 3 has no h, and the
// new master's repeat brings the file back there.
TEST(RecycleDeleteMirroredDirTest, ARestoreHeldAtAMasterThroughTheSwitchLeavesTheFarNameToItsSuccessor) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.mgr_setup = [](testpeers::MgrCluster& c) { c.recycle_bins = {{5, Bin(5, "/r/")}}; };
  options.server_env[1] = {"ORVU_PAUSE_POINT=restore-far-name:6000"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  const EntryInfo& t3 = e2e::mirror3::FarT3();
  TestClient::Options copts;
  copts.timeout_ms = 60000;  // answered once the pause ends
  TestClient master(cluster.addr(1), cluster.tcp_port(1), copts);
  EntryInfo file;
  ReMkFileFromRecyclingMsg restore;
  ASSERT_NO_FATAL_FAILURE(BinAFileWithAFarLastName(cluster, master, &file, &restore));
  std::future<ClientReply> held = std::async(std::launch::async, [&] { return master.Request(restore); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string switched = e2e::mirror3::SwitchPastHeldMaster(cluster);
  ASSERT_TRUE(switched.empty()) << switched;

  const ClientReply reply = held.get();
  const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
  EXPECT_TRUE(resp == nullptr || resp->value() != 0) << "the held restore answered OK: " << reply.ToStr();
  bool ok = false;
  std::map<std::string, std::string> names = e2e::mirror3::Listing(cluster, 3, t3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(names.count("h"), 0u) << "a far name the new master never heard of";

  TestClient successor(cluster.addr(2), cluster.tcp_port(2));
  const ClientReply again = successor.Request(restore);
  const auto* repeated = again.As<ReMkFileFromRecyclingRespMsg>();
  ASSERT_NE(repeated, nullptr) << again.ToStr();
  EXPECT_EQ(repeated->value(), 0u) << cluster.Diagnostics(2);
  names = e2e::mirror3::Listing(cluster, 3, t3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(names.count("h") ? names.at("h") : "", file.entry_id);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
    EXPECT_NE(r.entry_id, file.entry_id) << "the restored file's data was collected";
  }
}

// The same restore, the master dead once server 3 made the name and before its forward; the
// secondary becomes master. Its bin copy shares the file's data with T3/h: a deletion from the
// bin must be refused until a repeated restore ends the restore. The old master then returns
// and is resynced, and neither member keeps anything of the bin.
TEST(RecycleDeleteMirroredDirTest, AMasterDeadAfterARestoresFarNameLeavesItsSuccessorsBinHoldingTheFile) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3);
  options.mgr_setup = [](testpeers::MgrCluster& c) { c.recycle_bins = {{5, Bin(5, "/r/")}}; };
  options.server_env[1] = {"ORVU_KILL_POINT=restore_name_made"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  const EntryInfo& t3 = e2e::mirror3::FarT3();
  EntryInfo file;
  ReMkFileFromRecyclingMsg restore;
  {
    TestClient master(cluster.addr(1), cluster.tcp_port(1));
    ASSERT_NO_FATAL_FAILURE(BinAFileWithAFarLastName(cluster, master, &file, &restore));
    const ClientReply reply = master.Request(restore);
    EXPECT_EQ(reply.As<ReMkFileFromRecyclingRespMsg>(), nullptr) << "answered: " << reply.ToStr();
  }
  ASSERT_TRUE(e2e::mirror3::DiedByItself(cluster.pid(1))) << cluster.Diagnostics(1);
  cluster.KillServer(1);
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2, e2e::mirror3::MirroredSM())) << cluster.Diagnostics(2);
  bool ok = false;
  std::map<std::string, std::string> names = e2e::mirror3::Listing(cluster, 3, t3, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(names.count("h") ? names.at("h") : "", file.entry_id) << "the far name never came";

  {
    TestClient master(cluster.addr(2), cluster.tcp_port(2));
    EXPECT_EQ(Delete(master, 5, file.entry_id, 0), static_cast<int>(OrvuErr::InUse))
        << "the bin let go of the data T3/h holds" << cluster.Diagnostics(2);
    const ClientReply reply = master.Request(restore);
    const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    EXPECT_EQ(resp->value(), 0u) << cluster.Diagnostics();
    EXPECT_EQ(Delete(master, 5, file.entry_id, 0), 0) << "restored: nothing left in the bin";
  }
  names = e2e::mirror3::Listing(cluster, 3, t3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(names.count("h") ? names.at("h") : "", file.entry_id);

  MdsResyncJobStats job;
  const std::string back = e2e::mirror3::ReturnAndResync(cluster, 1, 2, &job);
  ASSERT_TRUE(back.empty()) << back;
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
    EXPECT_NE(r.entry_id, file.entry_id) << "the restored file's data was collected";
  }
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE("member " + std::to_string(n));
    std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
    ASSERT_NE(db, nullptr);
    recycle::RecycleKv rec;
    EXPECT_NE(db->RecycleExist(file.entry_id, rec), OrvuErr::OK) << "still in the bin";
    EXPECT_FALSE(Has(*db, kv::kCfDisposal, file.entry_id));
    EXPECT_FALSE(kv::HasRestoreIntent(*db, file.entry_id));
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(file.entry_id, true);
    EXPECT_NE(::lstat(inode.c_str(), &st), 0) << "the bin's inode file stays " << inode;
  }
}

}  // namespace
