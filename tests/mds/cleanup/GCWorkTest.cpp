// Garbage-collection works over a real database against the test storage server, a fake S3
// client and a scripted mirror secondary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/cleanup/GCWork.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KvConstants.h"
#include "tests/mds/cleanup/GcTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"

namespace {

constexpr const char* kIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;
constexpr uint32_t kSecondary = 2;

DisposalEntry Entry(const std::string& eid, std::vector<uint16_t> osds = {101}, int32_t pattern = 1) {
  DisposalEntry e;
  e.eid = eid;
  e.peid = "root";
  e.osds = std::move(osds);
  e.pattern = pattern;
  e.path_info = {1000, "P-1-1"};
  return e;
}

testpeers::OssAnswer Answer(OrvuErr r) {
  testpeers::OssAnswer a;
  a.result = r;
  return a;
}

class GCWorkTest : public ::testing::Test {
 protected:
  // Peer reply: a result, or -1 to drop the connection.
  GCWorkTest()
      : peer_([this](const testpeers::PeerMsg& m) {
          if (m.header.msg_type != DeleteDisposalEntriesMsg::kMsgType) return testpeers::PeerAction::None();
          const int r = peer_result_.load();
          if (r < 0) return testpeers::PeerAction::Close();
          return testpeers::PeerAction::Reply(DeleteDisposalEntriesRespMsg(static_cast<uint32_t>(r)));
        }, kIp) {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, kOssNode, kIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 104; ++id) maps_.AddTarget({id, kOssNode});
    maps_.AddOssGroup({1, 101, 102});
    maps_.AddNode({NodeType::kMds, kSecondary, kIp, peer_.port(), 0});
    maps_.AddMdsGroup({1, 1, static_cast<uint16_t>(kSecondary)});
  }

  void Run(const DisposalEntry& e, bool fromErr = false, bool s3 = false) {
    cleanup::GCWork work(e, &mgr_, fromErr, s3);
    work.Process(nullptr, 0, nullptr, 0);
  }
  bool In(kv::MdsCf cf, const std::string& eid) { return !app_.Get(cf, eid).empty(); }
  std::vector<DeleteDisposalEntriesMsg> Told() {
    std::vector<DeleteDisposalEntriesMsg> out;
    for (const testpeers::PeerMsg& m : peer_.received()) {
      if (m.header.msg_type != DeleteDisposalEntriesMsg::kMsgType) continue;
      DeleteDisposalEntriesMsg d;
      d.header() = m.header;
      EXPECT_TRUE(d.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen));
      out.push_back(d);
    }
    return out;
  }
  int64_t ProjectUsage(uint64_t project) {
    const std::string v = app_.Get(kv::kCfS3Quota, std::to_string(project) + ":p");
    if (v.size() != 8) return 0;
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | static_cast<uint8_t>(v[static_cast<size_t>(i)]);
    return static_cast<int64_t>(x);
  }

  LogCapture log_;
  std::atomic<int> peer_result_{0};
  gctest::GcTestApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kIp};
  testpeers::ScriptedPeer peer_;
  cleanup::GCMgr mgr_{false, "gcmgrw", &app_};
};

TEST_F(GCWorkTest, ChunkResultsDeleteOrMoveTheEntry) {
  struct Case {
    OrvuErr oss;
    bool deleted;
  };
  const Case cases[] = {{OrvuErr::OK, true},
                        {OrvuErr::UknownNode, true},
                        {OrvuErr::DontExist, true},
                        {OrvuErr::UnknownOsd, true},
                        {static_cast<OrvuErr>(31), false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string eid = "E" + std::to_string(n++);
    ASSERT_EQ(app_.db->DisposalAppend(eid, Entry(eid), false), OrvuErr::OK);
    oss_.SetAnswer(UnlinkLocalFileMsg::kMsgType, testpeers::TestOss::kAnyTarget, Answer(c.oss));
    Run(Entry(eid));
    EXPECT_FALSE(In(kv::kCfDisposal, eid)) << eid;
    EXPECT_EQ(In(kv::kCfErrDisposal, eid), !c.deleted) << eid;
  }
  EXPECT_EQ(mgr_.deleted_count(), 4u);
  // An error pass that fails again leaves its entry where it is.
  Run(Entry("E4"), true);
  EXPECT_TRUE(In(kv::kCfErrDisposal, "E4"));
  EXPECT_FALSE(In(kv::kCfDisposal, "E4"));
  oss_.SetAnswer(UnlinkLocalFileMsg::kMsgType, testpeers::TestOss::kAnyTarget, {});
  Run(Entry("E4"), true);
  EXPECT_FALSE(In(kv::kCfErrDisposal, "E4"));
  // Unmirrored entries are never reported.
  EXPECT_EQ(app_.told.load(), 0);
  // The sequential form sends the plain request with the layer and project bits.
  std::vector<testpeers::OssRecord> sent = oss_.records(UnlinkLocalFileMsg::kMsgType);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header.feature_flags, 0x18);
}

TEST_F(GCWorkTest, GroupPatternsGoParallelOnUnlinkWorkers) {
  app_.StartUnlinkWorkers(2);
  for (int32_t pattern : {2, 3, 4}) {
    const std::string eid = "G" + std::to_string(pattern);
    ASSERT_EQ(app_.db->DisposalAppend(eid, Entry(eid, {1}, pattern), false), OrvuErr::OK);
    oss_.ClearRecords();
    Run(Entry(eid, {1}, pattern));
    EXPECT_FALSE(In(kv::kCfDisposal, eid)) << pattern;
    std::vector<testpeers::OssRecord> sent = oss_.records(UnlinkLocalFileMsg::kMsgType);
    // Only mirror group 1 exists: the standby and EC groups resolve to no node, which counts
    // as done.
    if (pattern != 2) continue;
    ASSERT_EQ(sent.size(), 1u) << pattern;
    // Only the parallel form names the group kind.
    EXPECT_NE(sent[0].header.feature_flags & (UnlinkLocalFileMsg::kFlagMirror | UnlinkLocalFileMsg::kFlagStandby |
                                               UnlinkLocalFileMsg::kFlagEC),
              0)
        << pattern;
  }
  // Two plain targets: both asked; the first failing one is the result.
  ASSERT_EQ(app_.db->DisposalAppend("R2", Entry("R2", {101, 103}), false), OrvuErr::OK);
  oss_.SetAnswer(UnlinkLocalFileMsg::kMsgType, 103, Answer(OrvuErr::InternalError));
  Run(Entry("R2", {101, 103}));
  EXPECT_TRUE(In(kv::kCfErrDisposal, "R2"));
  EXPECT_TRUE(log_.Contains("Failed to unlink chunk R2.103"));
}

// A storage server that refuses every unlink fails a whole pass: the works still move their
// entries to the error column, but the log gets their lines once a second, the next shown line
// counting the ones left out, so every failed work is accounted for.
TEST_F(GCWorkTest, AFailingBurstWritesItsLinesOnceASecond) {
  oss_.SetAnswer(UnlinkLocalFileMsg::kMsgType, 101, Answer(OrvuErr::InternalError));
  constexpr int kBurst = 30;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) {
    const std::string eid = "B" + std::to_string(i);
    ASSERT_EQ(app_.db->DisposalAppend(eid, Entry(eid), false), OrvuErr::OK);
    Run(Entry(eid));
  }
  const auto burst_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // One more failure after a quiet second tells how many the burst left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(app_.db->DisposalAppend("L", Entry("L"), false), OrvuErr::OK);
  Run(Entry("L"));

  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(In(kv::kCfErrDisposal, "B" + std::to_string(i))) << i;
  EXPECT_TRUE(In(kv::kCfErrDisposal, "L"));
  const std::string log = log_.Read();
  EXPECT_EQ(log_.Count("Failed to unlink chunk B0.101 err="), 1u) << log;
  EXPECT_EQ(log_.Count("Failed to unlink chunk L.101 err="), 1u) << log;
  size_t lines = 0;
  uint64_t accounted = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Failed to unlink chunks err_retry=") == std::string::npos) continue;
    ++lines;
    accounted += 1;
    const size_t more = line.find("(and ");
    if (more != std::string::npos) accounted += std::stoull(line.substr(more + 5));
  }
  EXPECT_LE(lines, static_cast<size_t>(burst_s.count()) + 2) << log;
  EXPECT_EQ(accounted, static_cast<uint64_t>(kBurst + 1)) << log;
}

TEST_F(GCWorkTest, TieredChunkEntryIsHandedToS3Silently) {
  DisposalEntry e = Entry("T1");
  e.mirrored = true;
  e.tiering = 5;
  e.layer = 2;
  ASSERT_EQ(app_.db->DisposalAppend("T1", e, false), OrvuErr::OK);
  Run(e);
  const std::string v = app_.Get(kv::kCfDisposal, "T1");
  ASSERT_FALSE(v.empty());
  DisposalEntry back;
  Decoder dec(v.data(), v.size());
  DisposalEntry::Encode(&back, dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(back.layer, DisposalEntry::kLayerS3Only);
  EXPECT_EQ(app_.told.load(), 0);
  EXPECT_EQ(mgr_.deleted_count(), 0u);
  // From an error pass the hand-over also leaves cf_err_disposal.
  ASSERT_EQ(app_.db->DisposalMove(kv::kCfDisposal, kv::kCfErrDisposal, "T1", e), OrvuErr::OK);
  Run(e, true);
  EXPECT_FALSE(In(kv::kCfErrDisposal, "T1"));
  EXPECT_TRUE(In(kv::kCfDisposal, "T1"));
}

TEST_F(GCWorkTest, S3ObjectGoneCountsAsDeletedAndReleasesUsageOnce) {
  S3BucketCfg cfg;
  cfg.bucket_id = 7;
  ASSERT_TRUE(app_.s3_store.AddS3BucketCfg(7, cfg));
  DisposalEntry e = Entry("S1");
  e.tiering = 5;
  e.layer = 4;
  e.binfo.default_bucket_id = 7;
  e.project = 11;
  e.s3_size = 4096;
  ASSERT_EQ(app_.db->AddS3ProjectQuotaUsed(11, 4096), OrvuErr::OK);
  ASSERT_EQ(app_.db->DisposalAppend("S1", e, false), OrvuErr::OK);

  // A failing delete keeps the usage and moves the entry.
  auto failing = std::make_shared<gctest::FakeS3IO>(131);
  app_.s3io = failing;
  Run(e, false, true);
  EXPECT_TRUE(In(kv::kCfErrDisposal, "S1"));
  EXPECT_EQ(ProjectUsage(11), 4096);

  auto gone = std::make_shared<gctest::FakeS3IO>(tiering::kStatusS3NotFound);
  app_.s3io = gone;
  Run(e, true, true);
  EXPECT_FALSE(In(kv::kCfErrDisposal, "S1"));
  EXPECT_EQ(ProjectUsage(11), 0);
  ASSERT_EQ(gone->keys.size(), 1u);
  EXPECT_EQ(gone->keys[0].rfind("ec/", 0), 0u);

  // Unknown bucket and unknown tiering id: taken as gone with its bucket.
  DisposalEntry lost = e;
  lost.eid = "S2";
  lost.binfo.default_bucket_id = 99;
  lost.project = 0;
  ASSERT_EQ(app_.db->DisposalAppend("S2", lost, false), OrvuErr::OK);
  Run(lost, false, true);
  EXPECT_FALSE(In(kv::kCfDisposal, "S2"));
  EXPECT_TRUE(log_.Contains("No such bucket, may deleted tiering=5, eid=S2"));
}

// A tiered file of a project that was never put has the "not known" S3 size (all ones): its
// charge was nothing, so its removal gives nothing back (it once left the project at +1).
TEST_F(GCWorkTest, AnS3SizeNeverKnownReleasesNothing) {
  S3BucketCfg cfg;
  cfg.bucket_id = 7;
  ASSERT_TRUE(app_.s3_store.AddS3BucketCfg(7, cfg));
  ASSERT_EQ(app_.db->AddS3ProjectQuotaUsed(12, 500), OrvuErr::OK);
  DisposalEntry e = Entry("U1");
  e.tiering = 5;
  e.layer = 4;
  e.binfo.default_bucket_id = 7;
  e.project = 12;
  e.s3_size = ~uint64_t{0};
  ASSERT_EQ(app_.db->DisposalAppend("U1", e, false), OrvuErr::OK);
  app_.s3io = std::make_shared<gctest::FakeS3IO>(tiering::kStatusS3NotFound);
  Run(e, false, true);
  EXPECT_FALSE(In(kv::kCfDisposal, "U1"));
  EXPECT_EQ(ProjectUsage(12), 500);
}

TEST_F(GCWorkTest, PeerRepliesAndSilence) {
  struct Case {
    int reply;  // -1: the connection is dropped
    std::string mark;
  };
  const Case cases[] = {{0, ""},
                        {2, ""},
                        {1, "Peer failed to delete from disposal key=M2 err=1"},
                        {-1, "Failed to tell peer key=M3"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string eid = "M" + std::to_string(n++);
    DisposalEntry e = Entry(eid);
    e.mirrored = true;
    ASSERT_EQ(app_.db->DisposalAppend(eid, e, false), OrvuErr::OK);
    peer_result_ = c.reply;
    const size_t before = app_.mirror.Marks().size();
    Run(e);
    EXPECT_FALSE(In(kv::kCfDisposal, eid));
    const std::vector<std::string> marks = app_.mirror.Marks();
    if (c.mark.empty()) {
      EXPECT_EQ(marks.size(), before) << eid;
    } else {
      ASSERT_EQ(marks.size(), before + 1) << eid;
      EXPECT_EQ(marks.back(), c.mark);
    }
  }
  std::vector<DeleteDisposalEntriesMsg> told = Told();
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told[0].eid, "M0");
  EXPECT_TRUE(told[0].deleted);
  EXPECT_FALSE(told[0].from_err);
  EXPECT_EQ(told[0].entry_format, DeleteDisposalEntriesMsg::kEntryFormat);

  // A failed unlink is reported as a move; nothing is sent during a resync.
  peer_result_ = 0;
  DisposalEntry f = Entry("M9");
  f.mirrored = true;
  ASSERT_EQ(app_.db->DisposalAppend("M9", f, false), OrvuErr::OK);
  oss_.SetAnswer(UnlinkLocalFileMsg::kMsgType, testpeers::TestOss::kAnyTarget,
                 Answer(OrvuErr::InternalError));
  Run(f);
  told = Told();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().eid, "M9");
  EXPECT_TRUE(told.back().moved);
  EXPECT_FALSE(told.back().deleted);
  app_.resync = true;
  const int sent = app_.told.load();
  Run(f, true);
  EXPECT_EQ(app_.told.load(), sent);
  // Not master: the mirrored entry is not touched at all.
  app_.resync = false;
  app_.master = false;
  oss_.ClearRecords();
  Run(f, true);
  EXPECT_TRUE(oss_.records(UnlinkLocalFileMsg::kMsgType).empty());
  EXPECT_TRUE(log_.Contains("Cancel gc for key=M9 because peer is master"));
  // A master that may not be in step with its group leaves a mirrored file's data and entry for
  // a later pass; an unmirrored one goes as before.
  app_.master = true;
  app_.in_step = false;
  oss_.ClearRecords();
  oss_.SetAnswer(UnlinkLocalFileMsg::kMsgType, testpeers::TestOss::kAnyTarget, Answer(OrvuErr::OK));
  DisposalEntry kept = Entry("M10");
  kept.mirrored = true;
  ASSERT_EQ(app_.db->DisposalAppend("M10", kept, false), OrvuErr::OK);
  Run(kept);
  EXPECT_TRUE(oss_.records(UnlinkLocalFileMsg::kMsgType).empty());
  EXPECT_TRUE(In(kv::kCfDisposal, "M10"));
  EXPECT_TRUE(log_.Contains("Left gc for key=M10: this master may not be in step with its group"));
  const DisposalEntry plain = Entry("U10");
  ASSERT_EQ(app_.db->DisposalAppend("U10", plain, false), OrvuErr::OK);
  Run(plain);
  EXPECT_FALSE(In(kv::kCfDisposal, "U10"));
}

}  // namespace
