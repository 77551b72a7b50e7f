// The chunk operation work: ten works on a queue of four workers against the test storage
// server, which answers each target by script, through the request client, the routing front
// door and the server's own reply factory. Runs only inside the test network namespace.
#include "mds/s3link/BucketLinkChunkOpWork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/TestOss.h"

using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkChunkOpRespMsg;
using s3link::BucketLinkChunkOpWork;
using s3link::ChunkOpPart;
using testpeers::OssAnswer;
using testpeers::TestOss;

namespace {

constexpr uint16_t kFirstOsd = 21;
constexpr int kWorks = 10;
constexpr uint32_t kOssNode = 6;
// The last work addresses erasure-coding group 90, whose master is its target 30.
constexpr uint16_t kEcGroup = 90;

class ChunkOpApp : public nodestest::NodesTestApp {
 public:
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  NetMessageFactory server_factory;
};

using s3linktest::InNetns;

// Storage server 6 holds targets 21 to 30, all up and clean; four direct workers serve the queue.
// Work i addresses target 21 + i, the last one through its erasure-coding group.
class BucketLinkChunkOpWorkTest : public ::testing::Test {
 protected:
  BucketLinkChunkOpWorkTest() : osds_(nullptr) {
    for (uint16_t osd = kFirstOsd; osd < kFirstOsd + kWorks; ++osd) {
      osds_.MapOsd(osd, kOssNode, 1, nullptr);
      states_.SetState(osd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    }
    map_.oss_nodes = &oss_nodes_;
    map_.osd_mapper = &osds_;
    map_.osd_states = &states_;
    map_.ec_mapper = &ec_;
    ec_.SyncECGroupMapFromLists({kEcGroup}, {ECGroup{1, 1, kFirstOsd + kWorks - 1, {kFirstOsd + kWorks - 1, kFirstOsd}}});
  }
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    oss_ = std::make_unique<TestOss>("127.0.0.1");
    oss_nodes_.AddNode(s3linktest::LoopbackNode("oss", kOssNode, oss_->port(), NodeType::kOss));
    queue_ = std::make_shared<MultiWorkQueue>(3, 1000);
    for (int i = 0; i < 4; ++i) {
      auto w = std::make_unique<Worker>("chunkop" + std::to_string(i), queue_, QueueWorkType::kDirect);
      w->set_bufin_len(4096);
      w->set_bufout_len(4096);
      w->Start();
      workers_.push_back(std::move(w));
    }
  }
  void TearDown() override {
    for (auto& w : workers_) {
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    if (oss_) oss_->Stop();
  }

  // One work per target 21.., each with its own slot (its msg pre-set to "untouched"); waits for
  // every signal, bounded generously since the slowest scripted target costs two time-outs.
  std::vector<BucketLinkChunkOpRespMsg> RunAll(RpcTimeoutCfg timeout) {
    std::vector<BucketLinkChunkOpRespMsg> slots(kWorks);
    SynchronizedCounter counter;
    for (int i = 0; i < kWorks; ++i) {
      slots[i].msg = "untouched";
      auto msg = std::make_unique<BucketLinkChunkOpMsg>();
      msg->op = BucketLinkChunkOpMsg::kOpImport;
      msg->set_feature_flags(BucketLinkChunkOpMsg::kFeatureImport | BucketLinkChunkOpMsg::kFeatureProjectId);
      msg->project_id = 77;
      msg->osd = i == kWorks - 1 ? kEcGroup : static_cast<uint16_t>(kFirstOsd + i);
      msg->eid = "E" + std::to_string(i);
      msg->partno = static_cast<uint32_t>(i);
      queue_->AddDirectWork(new BucketLinkChunkOpWork(&counter, std::move(msg), PathInfo{3, "pe" + std::to_string(i)},
                                                      &slots[i], map_, timeout),
                            0);
    }
    if (!counter.TimedWaitForCount(kWorks, std::chrono::seconds(60))) {
      ADD_FAILURE() << "not every work signalled in time";
      counter.WaitForCount(kWorks);  // the slots must outlive every work
    }
    EXPECT_EQ(counter.count(), static_cast<uint32_t>(kWorks));
    return slots;
  }

  // The level names of the log lines that contain text.
  std::vector<std::string> LevelsOf(const std::string& text) {
    std::vector<std::string> levels;
    std::istringstream in(log_.Read());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) levels.push_back(line.substr(1, line.find(']') - 1));
    }
    return levels;
  }

  LogCapture log_{kLogDbg};
  ChunkOpApp app_;
  NodeStoreServers oss_nodes_{NodeType::kOss, false};
  OsdMapper osds_;
  OsdStateStore states_{NodeType::kOss};
  ECMapper ec_;
  ClusterMap map_;
  std::unique_ptr<TestOss> oss_;
  std::shared_ptr<MultiWorkQueue> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

TEST_F(BucketLinkChunkOpWorkTest, EverySlotHoldsItsReplyOrItsTransportError) {
  const uint16_t dropped = kFirstOsd + 1;  // connection closed once, then answered
  const uint16_t silent = kFirstOsd + 2;   // never answers
  const uint16_t down = kFirstOsd + 3;     // marked down: nothing is sent
  const uint16_t garbled = kFirstOsd + 5;  // a reply with feature bits the reply type refuses
  const std::set<uint16_t> refusing = {kFirstOsd + 4, kFirstOsd + 7};
  for (uint16_t osd = kFirstOsd; osd < kFirstOsd + kWorks; ++osd) {
    const std::string n = std::to_string(osd);
    OssAnswer a = refusing.count(osd) ? OssAnswer::ChunkOp(OrvuErr::Abort, "refused " + n, {{osd, "late-" + n}})
                                      : OssAnswer::ChunkOp(OrvuErr::OK, "ok " + n, {{osd, "etag-" + n}, {-1, ""}},
                                                           (osd % 3) * 40);
    oss_->SetAnswer(BucketLinkChunkOpMsg::kMsgType, osd, a);
  }
  oss_->QueueAnswer(BucketLinkChunkOpMsg::kMsgType, dropped, OssAnswer::Drop());
  oss_->SetAnswer(BucketLinkChunkOpMsg::kMsgType, silent, OssAnswer::Silence());
  OssAnswer bad = OssAnswer::ChunkOp(OrvuErr::OK, "garbled");
  bad.reply_flags = 0x8;
  oss_->SetAnswer(BucketLinkChunkOpMsg::kMsgType, garbled, bad);
  states_.SetState(down, CombinedOsdState(OsdReachState::kDown, OsdConsistencyState::kClean));

  std::vector<BucketLinkChunkOpRespMsg> slots = RunAll(RpcTimeoutCfg::Exact(300));

  for (int i = 0; i < kWorks; ++i) {
    const uint16_t osd = static_cast<uint16_t>(kFirstOsd + i);
    const std::string n = std::to_string(osd);
    const BucketLinkChunkOpRespMsg& s = slots[i];
    SCOPED_TRACE(osd);
    if (osd == silent || osd == down) {
      EXPECT_EQ(s.err, OrvuErr::RpcSendFailed);
      EXPECT_EQ(s.msg, "untouched") << "a failed send writes only err";
      EXPECT_TRUE(s.parts.empty());
    } else if (osd == garbled) {
      EXPECT_NE(s.err, OrvuErr::OK);
      EXPECT_EQ(s.msg, "untouched") << "a reply that does not decode is a failed exchange";
    } else if (refusing.count(osd)) {
      EXPECT_EQ(s.err, OrvuErr::Abort);
      EXPECT_EQ(s.msg, "refused " + n);
      EXPECT_EQ(s.osd, osd);
      EXPECT_EQ(s.parts, (std::vector<ChunkOpPart>{{osd, "late-" + n}}));
    } else {
      EXPECT_EQ(s.err, OrvuErr::OK);
      EXPECT_EQ(s.msg, "ok " + n);
      EXPECT_EQ(s.osd, osd);
      EXPECT_EQ(s.parts, (std::vector<ChunkOpPart>{{osd, "etag-" + n}, {-1, ""}}));
    }
  }

  // What reached the storage server: nothing for the down target, the dropped one twice, the
  // silent one sent once more after its time-out, every request as it was built.
  std::map<uint16_t, int> sent;
  for (const auto& rec : oss_->records(BucketLinkChunkOpMsg::kMsgType)) {
    ++sent[rec.target()];
    const auto* req = rec.As<BucketLinkChunkOpMsg>();
    ASSERT_NE(req, nullptr) << "the request decodes";
    EXPECT_EQ(req->osd, rec.target() == kFirstOsd + kWorks - 1 ? kEcGroup : rec.target());
    EXPECT_EQ(req->eid, "E" + std::to_string(rec.target() - kFirstOsd));
    EXPECT_EQ(req->path_info->orig_parent_eid, "pe" + std::to_string(rec.target() - kFirstOsd));
    EXPECT_EQ(req->project_id, 77u);
  }
  EXPECT_EQ(sent.count(down), 0u);
  EXPECT_EQ(sent[dropped], 2);
  EXPECT_EQ(sent[silent], 2);
  for (uint16_t osd = kFirstOsd; osd < kFirstOsd + kWorks; ++osd) {
    if (osd != down && osd != dropped && osd != silent && osd != garbled) {
      EXPECT_EQ(sent[osd], 1) << osd;
    }
  }

  EXPECT_EQ(LevelsOf("Run link chunk op work msg=(op=1.E").size(), static_cast<size_t>(kWorks));
  EXPECT_GE(log_.Count("Skip rpc with unhealthy osd=" + std::to_string(down)), 1u);
  EXPECT_EQ(LevelsOf("Failed to rpc msg=(op=1.E3 "), std::vector<std::string>{"WARN"});
  EXPECT_EQ(LevelsOf("Finished link chunk op work msg=(op=1.E4 "), std::vector<std::string>{"WARN"});
  EXPECT_EQ(LevelsOf("Finished link chunk op work msg=(op=1.E0 "), std::vector<std::string>{"DBG"});
  EXPECT_EQ(log_.Count(" err=Abort"), 2u);
  EXPECT_EQ(LevelsOf("Finished link chunk op work").size(), static_cast<size_t>(kWorks - 3));
}

}  // namespace
