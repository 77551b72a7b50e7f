// Tiering one file over a seeded metadata store: the per-file driver against the test storage
// server, the mirror-peer update against a scripted secondary, the secondary's own update, the
// put work's decisions, and the statistics queries and the inode update request through the
// server's own factory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/MsgSink.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/TieringStatsMsgs.h"
#include "common/threading/Thread.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/tiering/TieringStatsMsgEx.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreSys.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/S3Work.h"
#include "tests/support/FileUses.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringFileFSM.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"
#include "tests/mds/net/handlers/tiering/TierTestApp.h"

namespace {

using testpeers::OssAnswer;
using testpeers::TestOss;
using testsupport::FileSeeder;
using tiering::TieringFileFSM;

using tiertest::kBucket;
using tiertest::kIp;
using tiertest::kOssNode;
using tiertest::kTid;
using tiertest::Sink;
using tiertest::TierApp;

// Each test gets its own metadata store on disk, one scripted storage server and an app tying them
// together. The app keeps raw pointers to the cluster maps and to the seeder's store and key-value
// store, so its workers may run only between the end of SetUp and the start of TearDown.
class TieringFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage server's port goes into the cluster map as node 10 with targets 101-104, so a
    // request to any of those targets ends up in oss_, where it is recorded and answered as
    // scripted.
    tiertest::SetUpCluster(app_, maps_, oss_.port());
    std::string tmpl = ::testing::TempDir() + "tieringfile_XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so dir_ can take the path only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = FileSeeder::Open(dir_, 1, 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    // D1 names root as its parent, so root is made first. The files of these tests are all seeded
    // in D1.
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    // The test thread runs the driver and the put work itself, so it needs the current app set
    // just as a worker does. The workers start last, when store and key-value store are in place.
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(2);
  }
  // The order matters: the workers stop before the store they use is destroyed, the app's pointers
  // are cleared once they dangle, and the directory goes last, after the store living in it is
  // closed. Passing ec keeps a failed removal from throwing.
  void TearDown() override {
    app_.StopWorkers();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A file of tiering rule kTid in D1 with size bytes over targets, at tiering layer 0 (a create
  // leaves 1, the newly created local file).
  EntryInfo MakeFile(const std::string& name, std::vector<uint16_t> targets, int64_t size, uint32_t chunk = 1 << 20,
                     uint32_t tiering_id = kTid, uint32_t link_id = 0, uint64_t project = 0, uint32_t layer = 0) {
    // The seeder makes a plain file; the tiering fields are then written into its inode and saved
    // in a second step. Both the change and the save happen under the exclusive inode lock, so no
    // other thread sees half of them.
    testsupport::FileSeed seed;
    seed.dir_id = "D1";
    seed.name = name;
    seed.targets = std::move(targets);
    seed.size = size;
    seed.chunk_size = chunk;
    auto [err, entry] = seeder_->MakeFile(seed);
    EXPECT_EQ(err, OrvuErr::OK);
    std::shared_ptr<FileInode> inode = Inode(entry);
    if (inode) {
      std::unique_lock lock(inode->inode_lock());
      inode->disk_inode().tiering_id = tiering_id;
      inode->disk_inode().s3link_id = link_id;
      inode->disk_inode().project_id = project;
      inode->disk_inode().tiering_layer = layer;
      EXPECT_EQ(inode->SaveToDisk(&entry, true), OrvuErr::OK);
    }
    return entry;
  }
  // Takes the entry by value because RefFile wants a pointer it may write through, which leaves
  // the caller's entry alone. Holding the returned pointer does not count as a use of the file:
  // OnlyAHeldUseDefersThePut keeps one across a put that still succeeds.
  std::shared_ptr<FileInode> Inode(EntryInfo entry) {
    FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
    return ref.file;
  }
  // Without arguments this is bucket 5, the one SetUpCluster configured, up and clean. A backup of
  // 0 means there is none.
  S3BucketInfo Buckets(uint32_t def = kBucket, uint32_t backup = 0, uint8_t state = S3BucketInfo::kUp) {
    return S3BucketInfo{def, backup, state, S3BucketInfo::kClean};
  }
  // Sorted because the workers send in parallel and the arrival order varies. Duplicates stay in,
  // so a comparison with the expected list also fails when a target was asked twice.
  std::vector<uint16_t> AskedTargets() {
    std::vector<uint16_t> out;
    for (const auto& r : oss_.records(2137)) {
      if (const auto* m = r.As<TieringCheckCleanMsg>()) out.push_back(m->target);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  testpeers::ClientReply Run(NetMessage& req, uint16_t features = 0) { return tiertest::Run(req, features); }

  // Captures from debug level up, since several tests assert on message texts. Being the first
  // member it is built before the others and destroyed after them, so their messages are caught
  // too.
  LogCapture log_{kLogDbg};
  TierApp app_;
  testsupport::ClusterMapFixture maps_{1};
  TestOss oss_{kIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
};

TEST_F(TieringFileTest, DriverFoldsTheTargetsAnswersInTargetOrder) {
  // Three chunks of 1 MiB over four targets: 104 holds no data of this file, yet kPut has to ask
  // it as well. DataOnlyOpAsksTheTargetsThatHoldData shows the other case.
  EntryInfo e = MakeFile("f4", {101, 102, 103, 104}, 3 << 20);
  std::shared_ptr<FileInode> inode = Inode(e);
  ASSERT_TRUE(inode);
  {
    TieringFileFSM fsm(Buckets(), nullptr);
    ASSERT_TRUE(fsm.InitTieringFileInfo(inode, "D1"));
    // Two targets fail with different errors. The returned one is that of the first failing target
    // in target order, 102 with RpcTimedout, whichever answer arrives first; the IoError of 104
    // stays readable in results()[3]. An error from one target does not keep the others from being
    // asked.
    oss_.SetAnswer(2137, 102, OssAnswer::Tiering(OrvuErr::RpcTimedout, true));
    oss_.SetAnswer(2137, 104, OssAnswer::Tiering(OrvuErr::IoError, true));
    bool clean = true;
    EXPECT_EQ(fsm.TieringFile(tiering::TieringOp::kPut, inode, app_.queue.get(), clean), OrvuErr::RpcTimedout);
    ASSERT_EQ(fsm.results().size(), 4u);
    EXPECT_EQ(fsm.results()[3].err, static_cast<int32_t>(OrvuErr::IoError));
    EXPECT_EQ(AskedTargets(), (std::vector<uint16_t>{101, 102, 103, 104}));
  }
  // What a target is told: the file, the bucket with its credentials, every target.
  const auto recs = oss_.records(2137);
  ASSERT_FALSE(recs.empty());
  // With parallel sends the first record can belong to any of the four targets, so only fields
  // that are the same for all of them are checked, not m->target.
  const auto* m = recs[0].As<TieringCheckCleanMsg>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->info.entry_id, e.entry_id);
  EXPECT_EQ(m->info.mds_id, 1);
  EXPECT_EQ(m->info.tiering_id, kTid);
  EXPECT_EQ(m->info.bucket_cfg.bucket_id, kBucket);
  EXPECT_EQ(m->info.bucket_cfg.secret.value(), "TOPSECRET");
  EXPECT_EQ(m->info.targets, (std::vector<uint16_t>{101, 102, 103, 104}));
  // The target needs the secret and gets it on the wire, but it must not reach the log, not even
  // at debug level.
  EXPECT_FALSE(log_.Contains("TOPSECRET"));

  // All answer OK, one not clean: OK with all_clean cleared.
  oss_.ClearAnswers();
  // The other three targets fall back to the default answer, OK and clean. The return value alone
  // therefore does not say that the file is fully on S3: a caller has to look at the clean flag
  // too, as the put work does for the file "dirty" further down.
  oss_.SetAnswer(2137, 103, OssAnswer::Tiering(OrvuErr::OK, false));
  TieringFileFSM fsm(Buckets(), nullptr);
  ASSERT_TRUE(fsm.InitTieringFileInfo(inode, "D1"));
  bool clean = true;
  EXPECT_EQ(fsm.TieringFile(tiering::TieringOp::kPut, inode, app_.queue.get(), clean), OrvuErr::OK);
  EXPECT_FALSE(clean);
}

TEST_F(TieringFileTest, OneTargetIsAskedOnTheCallingThread) {
  EntryInfo e = MakeFile("f1", {101}, 100);
  std::shared_ptr<FileInode> inode = Inode(e);
  TieringFileFSM fsm(Buckets(), nullptr);
  ASSERT_TRUE(fsm.InitTieringFileInfo(inode, "D1"));
  bool clean = true;
  // The queue is null on purpose: with a single target no work may be handed to it.
  EXPECT_EQ(fsm.TieringFile(tiering::TieringOp::kPut, inode, nullptr, clean), OrvuErr::OK);
  EXPECT_EQ(fsm.results().size(), 1u);
  EXPECT_TRUE(clean);

  // A transport failure is the result itself; nothing is recorded.
  oss_.SetAnswer(2137, TestOss::kAnyTarget, OssAnswer::Drop());
  // A dropped connection differs from an answer that carries an error: the answers of the
  // four-target test were kept in results(), while here there is no answer to keep and the list
  // stays empty.
  TieringFileFSM dropped(Buckets(), nullptr);
  ASSERT_TRUE(dropped.InitTieringFileInfo(inode, "D1"));
  EXPECT_NE(dropped.TieringFile(tiering::TieringOp::kPut, inode, nullptr, clean), OrvuErr::OK);
  EXPECT_TRUE(dropped.results().empty());
}

TEST_F(TieringFileTest, DataOnlyOpAsksTheTargetsThatHoldData) {
  // 2.5 MiB in chunks of 1 MiB makes three chunks, the last one half full. They lie on the first
  // three targets of the stripe, so 104 has no data and kPutData leaves it out.
  EntryInfo e = MakeFile("f25", {101, 102, 103, 104}, (5 << 20) / 2);
  std::shared_ptr<FileInode> inode = Inode(e);
  TieringFileFSM fsm(Buckets(), nullptr);
  ASSERT_TRUE(fsm.InitTieringFileInfo(inode, "D1"));
  bool clean = true;
  EXPECT_EQ(fsm.TieringFile(tiering::TieringOp::kPutData, inode, app_.queue.get(), clean), OrvuErr::OK);
  EXPECT_EQ(fsm.results().size(), 3u);
  EXPECT_EQ(AskedTargets(), (std::vector<uint16_t>{101, 102, 103}));
}

TEST_F(TieringFileTest, InitAndGatesRefuseBeforeAnythingIsSent) {
  EntryInfo e = MakeFile("g", {101, 102}, 100);
  std::shared_ptr<FileInode> inode = Inode(e);
  // Buckets 7 and 8 are configured so that the refusals of bucket 7 below come from its state, not
  // from an unknown id. A default bucket that is down is accepted as soon as a backup is named (7
  // with 8).
  S3BucketCfg backup;
  backup.bucket_id = 8;
  app_.s3.AddS3BucketCfg(8, backup);
  S3BucketCfg seven;
  seven.bucket_id = 7;
  app_.s3.AddS3BucketCfg(7, seven);
  struct Case {
    S3BucketInfo buckets;
    bool ok;
  } cases[] = {
      {Buckets(7, 0, S3BucketInfo::kDown), false},
      {Buckets(7, 0, S3BucketInfo::kManuallyDown), false},
      {Buckets(7, 8, S3BucketInfo::kDown), true},
      {Buckets(99, 0, S3BucketInfo::kUp), false},  // unknown default bucket
  };
  for (const Case& c : cases) {
    TieringFileFSM fsm(c.buckets, nullptr);
    EXPECT_EQ(fsm.InitTieringFileInfo(inode, "D1"), c.ok) << c.buckets.ToStr();
  }
  EXPECT_TRUE(log_.Contains("no backup and default is down, skip"));

  // Not up and clean, not master, or a backup bucket without configuration: nothing is sent.
  struct Gate {
    // These cases pass InitTieringFileInfo and are refused by TieringFile instead. Note the split
    // for unknown buckets: an unknown default (99) already fails the init, an unknown backup (77)
    // fails here with NotSupported. TryAgain marks the states of the server that can change by
    // themselves.
    bool up_clean;
    bool master;
    uint32_t backup;
    OrvuErr expected;
  } gates[] = {{false, true, 0, OrvuErr::TryAgain}, {true, false, 0, OrvuErr::TryAgain},
               {true, true, 77, OrvuErr::NotSupported}};
  for (const Gate& g : gates) {
    app_.up_clean = g.up_clean;
    app_.master = g.master;
    TieringFileFSM fsm(Buckets(kBucket, g.backup), nullptr);
    ASSERT_TRUE(fsm.InitTieringFileInfo(inode, "D1"));
    bool clean = true;
    EXPECT_EQ(fsm.TieringFile(tiering::TieringOp::kPut, inode, app_.queue.get(), clean), g.expected);
  }
  // Nothing cleared the records, so this zero covers both loops.
  EXPECT_EQ(oss_.Count(2137), 0u);
}

TEST_F(TieringFileTest, MirrorPeerUpdateMarksTheSecondaryStaleUnlessItTookIt) {
  // The secondary of group 1 is played by the scripted peer.
  maps_.AddNode({NodeType::kMds, 2, kIp, oss_.port(), 0});
  // Node 1, which is this app, comes first in the group and node 2 is its secondary. Node 2 shares
  // the port of the storage server, so oss_ also records what is sent to the peer.
  maps_.AddMdsGroup({1, 1, 2});
  EntryInfo e = MakeFile("m", {101}, 100, 1 << 20, kTid, 0, 5);
  std::shared_ptr<FileInode> inode = Inode(e);
  // Without the mirrored flag there is no secondary to tell.
  {
    std::unique_lock lock(inode->inode_lock());
    inode->disk_inode().feature_flags &= ~DiskFileInode::kFlagMirrored;
  }
  // True does not mean that a peer was updated, just that no secondary was left behind: having
  // none to tell gives true as well.
  EXPECT_TRUE(TieringFileFSM::UpdateRemoteInodeAndS3Stat(e, 2, inode, -1));
  EXPECT_EQ(oss_.Count(2141), 0u);
  {
    std::unique_lock lock(inode->inode_lock());
    inode->disk_inode().feature_flags |= DiskFileInode::kFlagMirrored;
  }
  // The marks add up over the loop, because stale_marks is not cleared between cases: IoError
  // brings the count to 1, the dropped connection to 2. DontExist counts as success, since a
  // secondary without the file has no outdated copy of it.
  struct Case {
    std::optional<OrvuErr> answer;  // none: the connection is dropped
    bool expect;
    size_t marks;
  } cases[] = {{OrvuErr::OK, true, 0}, {OrvuErr::DontExist, true, 0}, {OrvuErr::IoError, false, 1},
               {std::nullopt, false, 2}};
  for (const Case& c : cases) {
    oss_.ClearAnswers();
    oss_.SetAnswer(2141, TestOss::kAnyTarget, c.answer ? OssAnswer::Result(*c.answer) : OssAnswer::Drop());
    EXPECT_EQ(TieringFileFSM::UpdateRemoteInodeAndS3Stat(e, 2, inode, -1), c.expect);
    EXPECT_EQ(app_.stale_marks.size(), c.marks);
  }
  // The DontExist case still leaves this line in the log, although it returned true and marked
  // nothing.
  EXPECT_TRUE(log_.Contains("Failed to update slave file inode eid=" + e.entry_id + " err=ENOENT"));
  const auto recs = oss_.records(2141);
  ASSERT_FALSE(recs.empty());
  const auto* m = recs[0].As<UpdateInodeDiskDataMsg>();
  ASSERT_NE(m, nullptr);
  // Layer and old size are passed through from the call, while project and file size are taken
  // from the inode. The old size of -1 has to arrive as a signed value, meaning that no size was
  // stored before.
  EXPECT_EQ(m->layer, 2u);
  EXPECT_EQ(m->project_id, 5u);
  EXPECT_EQ(m->old_s3size, -1);
  EXPECT_EQ(m->file_size, 100);

  // While a resync runs nothing is sent.
  const size_t sent = oss_.Count(2141);
  // The result is true here too, so a caller cannot tell this case from an update the peer took.
  app_.resync = true;
  EXPECT_TRUE(TieringFileFSM::UpdateRemoteInodeAndS3Stat(e, 2, inode, -1));
  EXPECT_EQ(oss_.Count(2141), sent);
}

TEST_F(TieringFileTest, SecondaryUpdateSwitchesTheInodeAndAccountsTheSize) {
  EntryInfo e = MakeFile("s", {101}, 100, 1 << 20, kTid, 0, 5);
  std::shared_ptr<FileInode> inode = Inode(e);
  // The arguments after the entry are the new layer, the project, the old S3 size and the new one.
  // An old size of -1 counts as nothing stored: the project's usage rises by 100, not by 101.
  ASSERT_EQ(TieringFileFSM::UpdateInodeAndS3Stat(inode, e, 2, 5, -1, 100), OrvuErr::OK);
  // The pointer is dropped and taken again, so the checks go through the store and not through the
  // reference the update was given.
  inode.reset();
  inode = Inode(e);
  ASSERT_TRUE(inode);
  const PathInfo path = chunks::CopyPathInfo(*inode);
  {
    std::shared_lock lock(inode->inode_lock());
    EXPECT_EQ(inode->disk_inode().tiering_layer, 2u);
    EXPECT_EQ(inode->disk_inode().s3_size, 100u);
    EXPECT_EQ(inode->disk_inode().s3_key, "ec/" + StorageTk::GetFileChunkPath(&path, e.entry_id));
  }
  // The usage is stored as eight raw bytes in host order. A missing or shorter value reads as 0,
  // so a failed accounting shows up as a wrong number and not as a bad read.
  auto quota = [&] {
    std::list<uint64_t> ids = {5};
    std::vector<std::string> keys, values;
    EXPECT_EQ(app_.kv->GetS3ProjectQuotaData(ids, keys, values), OrvuErr::OK);
    int64_t v = 0;
    if (!values.empty() && values[0].size() >= 8) std::memcpy(&v, values[0].data(), 8);
    return v;
  };
  EXPECT_EQ(quota(), 100);
  // The same size again changes nothing.
  ASSERT_EQ(TieringFileFSM::UpdateInodeAndS3Stat(inode, e, 2, 5, 100, 100), OrvuErr::OK);
  EXPECT_EQ(quota(), 100);

  // A bucket-link file: layer 2, no key.
  EntryInfo l = MakeFile("l", {101}, 100, 1 << 20, 0, 3);
  std::shared_ptr<FileInode> link = Inode(l);
  ASSERT_EQ(TieringFileFSM::UpdateInodeAndS3Stat(link, l, 2, 0, -1, 100), OrvuErr::OK);
  // The lock is needed for reading the fields and is held to the end of the test, so nothing that
  // locks this inode may be added below it.
  std::shared_lock lock(link->inode_lock());
  EXPECT_EQ(link->disk_inode().tiering_layer, 2u);
  EXPECT_TRUE(link->disk_inode().s3_key.empty());
}

TEST_F(TieringFileTest, InodeUpdateRequestOnlyFromTheOwnMaster) {
  EntryInfo e = MakeFile("r", {101}, 100);
  UpdateInodeDiskDataMsg req;
  req.entry = e;
  req.layer = 2;
  req.file_size = 100;
  // Run sends this as an outside client, with in_process left false. The refusal comes as a normal
  // response carrying PermissionDenied; handling the message itself succeeds.
  testpeers::ClientReply reply = Run(req);
  const auto* resp = reply.As<UpdateInodeDiskDataRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  EXPECT_EQ(resp->value(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  std::shared_ptr<FileInode> inode = Inode(e);
  std::shared_lock lock(inode->inode_lock());
  // The refusal must come before the inode is touched: the file was made at layer 0 and may not
  // show the requested layer 2.
  EXPECT_NE(inode->disk_inode().tiering_layer, 2u);
}

TEST_F(TieringFileTest, S3SpaceQueryFoldsStoredSizes) {
  // Stores the value as eight raw bytes in host order, the form the query reads back. The ASSERT
  // leaves just the lambda, not the test.
  auto put = [&](const std::string& key, int64_t v) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &v, 8);
    ASSERT_EQ(app_.kv->Put(kv::kCfS3Space, key, bytes), OrvuErr::OK);
  };
  // A key is the tiering id, a colon and a letter. The "o" value ends up in the second field of
  // the result and the "c" value in the third; a missing one counts as 0. Thus rule 3 gives {3, 0,
  // 7} and rule 5 gives {5, 100, 0}.
  put("5:o", 100);
  put("3:o", -20);
  put("3:c", 7);
  ASSERT_EQ(app_.kv->Put(kv::kCfS3Space, "9:o", std::string("abc")), OrvuErr::OK);  // under 8 bytes
  GetS3TieringStatsMsg req;
  req.tiering_ids = {5, 9, 3, 5, 4};
  testpeers::ClientReply reply = Run(req);
  const auto* resp = reply.As<GetS3TieringStatsRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  EXPECT_EQ(resp->result, 0u);
  // Ascending ids; 5 once however often listed; -20 as 0; 9 (short value) and 4 (none) absent.
  EXPECT_EQ(resp->stats.get(), (std::list<S3TieringStats>{{3, 0, 7}, {5, 100, 0}}));
  EXPECT_TRUE(log_.Contains("Found negative size tering=3 size=-20"));
  // Spaces around the id are cut off, and a key without a colon has no id.
  EXPECT_EQ(GetS3TieringStatsMsgEx::ExtractTieringIdFromKey(" 5 :o"), "5");
  EXPECT_EQ(GetS3TieringStatsMsgEx::ExtractTieringIdFromKey("5"), "");
}

TEST_F(TieringFileTest, FileStatisticQueryListsEveryRuleInOrder) {
  ListTieringFileStatisticMsg req;
  req.tiering_id = 0;
  testpeers::ClientReply none = Run(req);
  const auto* empty = none.As<ListTieringFileStatisticRespMsg>();
  ASSERT_NE(empty, nullptr) << none.ToStr();
  // With no rule set up the query answers with a result of its own and not with an empty list and
  // 0. The header flags are set only when lists follow.
  EXPECT_EQ(empty->result, 3u);
  EXPECT_EQ(none.header.feature_flags, 0);

  // The rules are added as 9, then 4, so the ascending order checked below has to come from the
  // query. The size 4096 in the policy splits a rule into two classes, 4096 and 0, which makes
  // four entries for two rules. ResetTieringFile sets up the lists of a rule; a rule without them
  // gets result 3, as id 5 shows.
  for (uint32_t tid : {9u, 4u}) {
    S3TieringCfg rule;
    rule.tid = tid;
    rule.cold = 60;
    rule.policy = "4096:30";
    app_.s3.AddS3TieringCfg(tid, rule);
    app_.engine->ResetTieringFile(tid);
  }
  app_.engine->IncTieringFile(4, 4096, true);
  testpeers::ClientReply all = Run(req);
  const auto* resp = all.As<ListTieringFileStatisticRespMsg>();
  ASSERT_NE(resp, nullptr) << all.ToStr();
  EXPECT_EQ(resp->result, 0u);
  EXPECT_EQ(all.header.feature_flags, 3);
  std::vector<std::pair<uint32_t, int64_t>> order;
  for (const auto& s : resp->local_stats.get()) order.push_back({s.tiering_id, s.size});
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, int64_t>>{{4, 4096}, {4, 0}, {9, 4096}, {9, 0}}));
  ASSERT_EQ(resp->s3_stats.get().size(), 4u);
  // The file counted above with the flag true is found in the S3 lists, in the first entry: rule
  // 4, class 4096.
  EXPECT_EQ(resp->s3_stats.get().front().nr_files, 1u);

  req.tiering_id = 5;  // a rule without lists
  testpeers::ClientReply unknown = Run(req);
  ASSERT_NE(unknown.As<ListTieringFileStatisticRespMsg>(), nullptr);
  EXPECT_EQ(unknown.As<ListTieringFileStatisticRespMsg>()->result, 3u);
}

// One put work of a flush of rule kTid over the file, run on the test thread; its result as
// the run record counted it: "done", "deferred", "failed", "skipped" or "none".
class PutWorkTest : public TieringFileTest {
 protected:
  // Sets up a scan the way a flush does but runs a single work directly, so its result is counted
  // by the time Process returns. A nonzero link_id makes it a flush of that bucket link, which has
  // no run record and gives "no record".
  std::string Put(const EntryInfo& e, uint32_t link_id = 0) {
    auto scan = std::make_unique<tiering::S3ScanWork>(app_.engine.get());
    if (link_id != 0) {
      S3LinkCfg link;
      link.link_id = link_id;
      link.buckets = Buckets();
      scan->SetS3LinkCfg(link);
    } else {
      S3TieringCfg rule;
      rule.tid = kTid;
      rule.buckets = Buckets();
      scan->SetTieringCfg(rule);
      // The record has to be added before BeginRecord, which fetches it for the scan.
      app_.engine->recorder()->AddTieringRecord(kTid, 1);
    }
    EXPECT_TRUE(scan->PrepareQueueAndWorkers());
    if (link_id == 0) {
      EXPECT_TRUE(scan->BeginRecord());
    }
    kv::S3FileLogEntry entry;
    // A file belongs either to a rule or to a link, so one of the two ids is 0.
    entry.s3f = kv::S3FileId(e.entry_id, link_id != 0 ? 0 : kTid, link_id);
    entry.peid = e.parent_entry_id;
    tiering::S3Work work(scan.get(), entry);
    work.Process(nullptr, 0, nullptr, 0);
    std::shared_ptr<TieringRecord> r = scan->record();
    if (!r) return "no record";
    // The first counter that is not zero names the result. All zero gives "none", which is what a
    // put during a resync returns.
    if (r->nr_done) return "done";
    if (r->nr_deferred) return "deferred";
    if (r->nr_failed) return "failed";
    if (r->nr_skipped) return "skipped";
    return "none";
  }
  uint32_t LayerOf(const EntryInfo& e) {
    std::shared_ptr<FileInode> inode = Inode(e);
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().tiering_layer;
  }
  std::string KeyOf(const EntryInfo& e) {
    std::shared_ptr<FileInode> inode = Inode(e);
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().s3_key;
  }
};

TEST_F(PutWorkTest, AFileOnThreeTargetsEndsOnS3AndLosesItsChunks) {
  EntryInfo e = MakeFile("big", {101, 102, 103}, 3 << 20);
  EXPECT_EQ(Put(e), "done");
  EXPECT_EQ(AskedTargets(), (std::vector<uint16_t>{101, 102, 103}));
  // One removal per target. This count also keeps the order check below meaningful: without any
  // unlink, first_unlink would stay at all.size() and the comparison would pass.
  EXPECT_EQ(oss_.Count(2011), 3u);
  // Every check came before the first unlink.
  const auto all = oss_.records();
  size_t last_check = 0, first_unlink = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].type() == 2137) last_check = i;
    if (all[i].type() == 2011 && first_unlink == all.size()) first_unlink = i;
  }
  // Chunks may go only after all targets have confirmed their part; an earlier unlink could lose
  // data if a later target failed.
  EXPECT_LT(last_check, first_unlink);
  EXPECT_EQ(LayerOf(e), 2u);
  EXPECT_EQ(KeyOf(e).rfind("ec/", 0), 0u);
  EXPECT_TRUE(log_.Contains("Handled tiering eid=" + e.entry_id + " st=0"));
}

TEST_F(PutWorkTest, ResultsOfTheDecision) {
  // Empty: skipped, nothing asked.
  EntryInfo empty = MakeFile("empty", {101}, 0);
  EXPECT_EQ(Put(empty), "skipped");
  // Already on S3: counted as tiered without a put.
  EntryInfo on_s3 = MakeFile("ons3", {101}, 100);
  {
    std::shared_ptr<FileInode> inode = Inode(on_s3);
    // Sets the layer directly, without an upload. The put work trusts the layer and counts the
    // file as done.
    ASSERT_EQ(inode->SetTieringLayer(&on_s3, 2), OrvuErr::OK);
  }
  EXPECT_EQ(Put(on_s3), "done");
  // Sparse with no blocks on any target: nothing to put.
  testsupport::FileSeed sparse;
  sparse.dir_id = "D1";
  sparse.name = "sparse";
  sparse.targets = {101, 102};
  sparse.size = 100;
  // The inode says 100 bytes, but no target holds a block. The decision therefore has to look at
  // the blocks and not at the size, which was enough for the empty file above.
  sparse.target_blocks = {0, 0};
  auto [err, sparse_e] = seeder_->MakeFile(sparse);
  ASSERT_EQ(err, OrvuErr::OK);
  {
    std::shared_ptr<FileInode> inode = Inode(sparse_e);
    std::unique_lock lock(inode->inode_lock());
    inode->disk_inode().tiering_id = kTid;
    ASSERT_EQ(inode->SaveToDisk(&sparse_e, true), OrvuErr::OK);
  }
  EXPECT_EQ(Put(sparse_e), "done");
  EXPECT_TRUE(log_.Contains("Found spare file with no chunk blocks and skip put to S3 eid=" + sparse_e.entry_id));
  // Covers the three files so far: empty, already on S3 and sparse.
  EXPECT_EQ(oss_.Count(2137), 0u);

  // Recently used: left for a later run, nothing asked.
  EntryInfo used = MakeFile("used", {101}, 100);
  EntryInfo ref_entry = used;
  // The second argument is true here and false in Inode(): this reference counts as a use and
  // defers the put. It works on a copy, so the entry given to Put stays as it was.
  FileRefOut held = app_.store->RefFile(&ref_entry, true, false, true, false, false);
  ASSERT_TRUE(held.file);
  EXPECT_EQ(Put(used), "deferred");
  EXPECT_EQ(oss_.Count(2137), 0u);
  // Releases the use.
  held = FileRefOut();

  // A resync in progress: counted nowhere.
  EntryInfo during = MakeFile("during", {101}, 100);
  app_.resync = true;
  EXPECT_EQ(Put(during), "none");
  app_.resync = false;

  // A bucket-link file with a pending preload record is not put.
  EntryInfo link = MakeFile("link", {101}, 100, 1 << 20, 0, 3);
  int64_t btime = 0;
  {
    std::shared_ptr<FileInode> inode = Inode(link);
    std::shared_lock lock(inode->inode_lock());
    // The preload record is added with the file's own creation time, read under the lock, so that
    // it matches this file.
    btime = inode->disk_inode().stat.btime.sec;
  }
  ASSERT_EQ(app_.kv->BucketLinkAdd(3, btime, link.entry_id, link.parent_entry_id, 0), OrvuErr::OK);
  EXPECT_EQ(Put(link, 3), "no record");  // a link's flush keeps no run record
  // Without a run record the log is the one place where the outcome shows: st=2 here, against st=0
  // for the successful put of AFileOnThreeTargetsEndsOnS3AndLosesItsChunks.
  EXPECT_TRUE(log_.Contains("Handled tiering eid=" + link.entry_id + " st=2"));
  EXPECT_TRUE(log_.Contains("File May load by preload async eid=" + link.entry_id));
  EXPECT_EQ(oss_.Count(2137), 0u);
}

// Uses that ended do not defer the put: a file kept cached while it was opened, closed and set
// twice goes to S3; while an open holds it, it is left for a later run.
TEST_F(PutWorkTest, OnlyAHeldUseDefersThePut) {
  EntryInfo e = MakeFile("used", {101, 102, 103}, 3 << 20);
  std::shared_ptr<FileInode> keep = Inode(e);
  testsupport::OpenCloseSetTwice(*app_.store, e);
  {
    // The use lasts to the end of this block. The same file is put again right after it, so the
    // open is the one thing that differs between "deferred" and "done".
    testsupport::OpenUse open(*app_.store, e);
    ASSERT_EQ(open.err(), OrvuErr::OK);
    EXPECT_EQ(Put(e), "deferred");
    EXPECT_EQ(oss_.Count(2137), 0u);
  }
  EXPECT_EQ(Put(e), "done");
  EXPECT_EQ(LayerOf(e), 2u);
  // The pointer in keep is still held, yet no counted use is left over from the opens and closes.
  EXPECT_EQ(keep->nr_counted_refs().load(), 0u);
}

TEST_F(PutWorkTest, AFailedSaveLeavesTheFileAsItWas) {
  EntryInfo e = MakeFile("nosave", {101, 102}, 3 << 20);
  // Both ways of writing an extended attribute fail with ENOSPC; 0 lets the other calls through.
  // This hits the save of the inode after the upload.
  storesys::SetFaultHook([](storesys::Call call, const std::string&) {
    return call == storesys::Call::kSetxattr || call == storesys::Call::kFsetxattr ? ENOSPC : 0;
  });
  const std::string result = Put(e);
  // The hook is removed before anything is checked, so a failing expectation cannot leave it
  // active and the reads below are not affected by it.
  storesys::SetFaultHook(nullptr);
  EXPECT_EQ(result, "failed");
  // Both targets were asked, so the failure came after the upload. No unlink may follow: the inode
  // on disk still describes a local file, and its chunks are the data it refers to.
  EXPECT_EQ(oss_.Count(2137), 2u);
  EXPECT_EQ(oss_.Count(2011), 0u);
  EXPECT_NE(LayerOf(e), 2u);
  EXPECT_TRUE(KeyOf(e).empty());
  EXPECT_TRUE(log_.Contains("Failed to update pattern eid=" + e.entry_id));

  // A target that is not clean: the whole-file export is not available, chunks are kept.
  EntryInfo dirty = MakeFile("dirty", {101, 102}, 3 << 20);
  // Target 102 reports success but not clean. TieringFile returns OK for that, and it is the put
  // work that turns it into a failure and keeps the chunks of both targets.
  oss_.SetAnswer(2137, 102, OssAnswer::Tiering(OrvuErr::OK, false));
  EXPECT_EQ(Put(dirty), "failed");
  EXPECT_TRUE(log_.Contains("Failed to put tiering eid=" + dirty.entry_id + " err=NotSupported"));
  EXPECT_EQ(oss_.Count(2011), 0u);

  // A newly created local file of a rule (layer 1) is to be exported whole: not available either.
  oss_.ClearRecords();
  // The last argument puts the file at layer 1. The records were cleared just before, so the zero
  // counts below belong to this file alone: it fails before any target is asked and keeps its
  // layer.
  EntryInfo local = MakeFile("local", {101, 102}, 3 << 20, 1 << 20, kTid, 0, 0, 1);
  EXPECT_EQ(Put(local), "failed");
  EXPECT_EQ(oss_.Count(2137), 0u);
  EXPECT_EQ(oss_.Count(2011), 0u);
  EXPECT_EQ(LayerOf(local), 1u);
}

}  // namespace
