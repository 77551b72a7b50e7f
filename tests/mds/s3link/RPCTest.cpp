// The request retry sender: target resolution over the cluster stores, and exchanges with
// scripted peers through the request client and the server's own message factory, with the
// pauses taken by a recording sleep. The exchanges run only inside the test network namespace.
#include "mds/s3link/RPC.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/nodes/NodeStoreServers.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/ScriptedPeer.h"

using s3link::BucketLinkOpMsg;
using s3link::BucketLinkOpRespMsg;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

using s3linktest::InNetns;
using s3linktest::LoopbackNode;
using s3linktest::RecordingSleep;

// The senders never ask for the mgr's discovery.
class RpcApp : public s3linktest::LinkTestApp {
 public:
  using LinkTestApp::RefMasterMgr;
  // The argument-less overload supplies the node; the using-declaration above keeps it reachable,
  // because overriding one overload hides the others of that name. A lookup with a non-zero port
  // marks the running test as failed but still gets the node.
  std::shared_ptr<Node> RefMasterMgr(int udp_port) override {
    EXPECT_EQ(udp_port, 0);
    return RefMasterMgr();
  }
};

// One entry in seconds per failed attempt, the last attempt included: attempt n, counted from 0,
// is followed by a pause of min(n, 10). That makes 0 to 9 (45 s) and six times 10 (60 s), 105 s in
// all, which the recording sleep notes down.
const std::vector<unsigned> kFullSchedule = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10};

// The cluster stores of the tests: metadata servers 4 and 5 (mirror group 7 with master 4),
// storage server 6 holding targets 21 to 23 (erasure-coding group 3 with master 21).
class RPCTest : public ::testing::Test {
 protected:
  // Fills the mappers only. The node stores stay empty until StartPeer or the test itself adds
  // nodes, so until then an id can map to a node number for which no node exists.
  RPCTest() : mds_mirrors_(nullptr), osds_(nullptr) {
    std::list<uint16_t> promoted;
    // The two lists are parallel: the group id at a position belongs to the OsdGroup at the same
    // position, here 7 to the pair 4 and 5, whose first member starts as master.
    mds_mirrors_.SyncGroupsFromLists({7}, {OsdGroup{4, 5}}, 0, nullptr, promoted);
    for (uint16_t osd : {21, 22, 23}) osds_.MapOsd(osd, 6, 1, nullptr);
    ec_.SyncECGroupMapFromLists({3}, {ECGroup{2, 1, 21, {21, 22, 23}}});
    map_.app = &app_;
    map_.mgr_nodes = &mgrs_;
    map_.mds_mirror_mapper = &mds_mirrors_;
    map_.mds_nodes = &mds_;
    map_.ec_mapper = &ec_;
    map_.oss_nodes = &oss_;
    map_.osd_mapper = &osds_;
    // The retry sleep is global, not part of map_ or of an RPC object. The former one is kept
    // because sleep_ dies with the fixture, and the destructor has to put back a pointer that
    // outlives it.
    former_sleep_ = SetRetrySleep(&sleep_);
  }
  ~RPCTest() override { SetRetrySleep(former_sleep_); }

  // A peer that answers unlinks, directory removals and link operations with the queued results
  // (then with the last one again); the registries name it as mds 4 and 5 and oss 6.
  void StartPeer() {
    // The peer has to exist before the nodes are added, since they carry its port. All three nodes
    // share that port, so a test sees which one was addressed from the node name in the log, not
    // from the peer.
    peer_ = std::make_unique<ScriptedPeer>([this](const PeerMsg& m) { return Answer(m); });
    for (uint32_t id : {4u, 5u}) mds_.AddNode(LoopbackNode("mds", id, peer_->port(), NodeType::kMds));
    oss_.AddNode(LoopbackNode("oss", 6, peer_->port(), NodeType::kOss));
  }
  // Runs on the peer's thread while the test body calls Queue and Answered, hence the lock. Queue
  // must have stored at least one action before a counted message arrives, because front() on an
  // empty deque is undefined.
  PeerAction Answer(const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Other message types neither count nor use up a script entry, so additional traffic on the
    // connection cannot shift the queued answers.
    if (m.header.msg_type != UnlinkFileMsg::kMsgType && m.header.msg_type != RmDirMsg::kMsgType &&
        m.header.msg_type != BucketLinkOpMsg::kMsgType) {
      return PeerAction::None();
    }
    ++answered_;
    PeerAction action = script_.front();
    // The last entry is never removed: a script of A, B answers A, B, B, B and so on. A single
    // queued action therefore serves every attempt of a retried call.
    if (script_.size() > 1) script_.pop_front();
    return action;
  }
  // Replaces the script instead of appending to it, so answers left from an earlier case are gone.
  // The count of answered messages is not reset.
  void Queue(std::deque<PeerAction> actions) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(actions);
  }
  // Counts over the whole test, so callers take the value before a call and compare the
  // difference.
  unsigned Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  // The err here is an errno-style number that LinkOpErrToOrvuErr converts, unlike the unlink and
  // rmdir replies, which carry the OrvuErr value itself.
  static PeerAction LinkReply(int32_t err, const std::string& text) {
    BucketLinkOpRespMsg reply;
    reply.err = err;
    reply.msg = text;
    return PeerAction::Reply(reply);
  }

  LogCapture log_{kLogDbg};
  RpcApp app_;
  NodeStoreServers mgrs_{NodeType::kMgr, false};
  NodeStoreServers mds_{NodeType::kMds, false};
  NodeStoreServers oss_{NodeType::kOss, false};
  MirrorMapper mds_mirrors_;
  OsdMapper osds_;
  ECMapper ec_;
  // Holds plain pointers to the app, the stores and the mappers. It is declared after them, so it
  // is destroyed before anything it points to.
  ClusterMap map_;
  RecordingSleep sleep_;
  RetrySleep* former_sleep_ = nullptr;
  std::unique_ptr<ScriptedPeer> peer_;
  std::mutex mutex_;
  std::deque<PeerAction> script_;
  unsigned answered_ = 0;
};

TEST_F(RPCTest, TargetResolution) {
  auto a = LoopbackNode("mds", 4, 1, NodeType::kMds);
  auto b = LoopbackNode("mds", 5, 1, NodeType::kMds);
  auto s = LoopbackNode("oss", 6, 1, NodeType::kOss);
  auto m = LoopbackNode("mgr", 1, 1, NodeType::kMgr);
  mds_.AddNode(a);
  mds_.AddNode(b);
  oss_.AddNode(s);
  app_.SetMgr(m);
  struct Case {
    NodeType type;
    unsigned id;
    bool mirrored;
    bool by_osd;
    // Compared by address, so a case passes only if the lookup returns the very node that was
    // registered. The shared pointers a, b, s and m keep the nodes alive meanwhile.
    Node* want;
  };
  // The large ids guard against cutting to 16 bits: 65543 is 65536 + 7 and 65557 is 65536 + 21,
  // which would wrongly hit group 7 and target 21. For the mgr the id is ignored (77). For a
  // storage server without by_osd the id is an erasure-coding group: 3 leads to master target 21,
  // then to node 6. With by_osd it is a target: 22 leads straight to node 6.
  const Case cases[] = {
      {NodeType::kMds, 5, false, false, b.get()},   {NodeType::kMds, 7, true, false, a.get()},
      {NodeType::kMds, 8, true, false, nullptr},    {NodeType::kMds, 65543, true, false, nullptr},
      {NodeType::kMds, 9, false, false, nullptr},   {NodeType::kMgr, 77, false, false, m.get()},
      {NodeType::kOss, 22, false, true, s.get()},   {NodeType::kOss, 3, false, false, s.get()},
      {NodeType::kOss, 9, false, false, nullptr},   {NodeType::kOss, 30, false, true, nullptr},
      {NodeType::kOss, 65557, false, true, nullptr}, {NodeType::kClient, 4, false, false, nullptr},
      {NodeType::kAgent, 4, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " " << c.id << " " << c.mirrored);
    EXPECT_EQ(map_.RefNode(c.type, c.id, c.mirrored, c.by_osd).get(), c.want);
  }
  EXPECT_EQ(map_.RefMds(7, true), a);
  // The group's master changes: the next lookup follows it.
  mds_mirrors_.switchover(7);
  EXPECT_EQ(map_.RefMds(7, true), b);
  // A map without stores has no nodes.
  ClusterMap empty;
  EXPECT_EQ(empty.RefNode(NodeType::kMds, 4, false, false), nullptr);
  EXPECT_EQ(empty.RefNode(NodeType::kMds, 7, true, false), nullptr);
  EXPECT_EQ(empty.RefNode(NodeType::kMgr, 0, false, false), nullptr);
  EXPECT_EQ(empty.RefNode(NodeType::kOss, 3, false, false), nullptr);
}

TEST_F(RPCTest, ErrnoTableOfTheLinkReply) {
  // The numbers are not a one-to-one match: 5 and 19 both give IoError, and 11 gives RedirtyData
  // rather than TryAgain.
  const std::pair<int32_t, OrvuErr> listed[] = {
      {0, OrvuErr::OK},
      {1, OrvuErr::PermissionDenied},
      {2, OrvuErr::DontExist},
      {4, OrvuErr::Interrupted},
      {5, OrvuErr::IoError},
      {7, OrvuErr::ArgumentListTooLong},
      {11, OrvuErr::RedirtyData},
      {12, OrvuErr::OutOfMemory},
      {14, OrvuErr::BadAddress},
      {16, OrvuErr::InUse},
      {17, OrvuErr::AlreadyExist},
      {19, OrvuErr::IoError},
      {20, OrvuErr::NotDir},
      {22, OrvuErr::InvalidArgument},
      {27, OrvuErr::ArgumentTooLarge},
      {28, OrvuErr::NoSpaceLeft},
      {30, OrvuErr::ReadonlyFilesystem},
      {34, OrvuErr::NumericalValueOutOfRange},
      {38, OrvuErr::FatalError},
      {39, OrvuErr::NotEmpty},
      {61, OrvuErr::NoDataAvailable},
      {64, OrvuErr::S3Error},
      {70, OrvuErr::RpcSendFailed},
      {71, OrvuErr::CompressFailed},
      {78, OrvuErr::RemoteChanged},
      {85, OrvuErr::S3WorkerBusy},
      {95, OrvuErr::NotSupported},
      {110, OrvuErr::RpcTimedout},
      {122, OrvuErr::QuotaExceeded},
      {130, OrvuErr::MgrNotMaster},
  };
  // Indexed by the error number, 0 to 130. A row added above with a larger number needs a larger
  // vector and a longer sweep below, or the write goes out of range.
  std::vector<bool> is_listed(131, false);
  for (const auto& [err, want] : listed) {
    EXPECT_EQ(LinkOpErrToOrvuErr(err), want) << err;
    is_listed[err] = true;
  }
  for (int32_t err = 0; err <= 130; ++err) {
    if (!is_listed[err]) {
      EXPECT_EQ(LinkOpErrToOrvuErr(err), OrvuErr::InternalError) << err;
    }
  }
  // Values just past the table, far past it and negative must all end in the same fallback,
  // without being used as an index or having their sign dropped: -130 must not become
  // MgrNotMaster.
  for (int32_t err : {131, 200, -1, -130, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(LinkOpErrToOrvuErr(err), OrvuErr::InternalError) << err;
  }
}

TEST_F(RPCTest, RepeatableOutcomesFollowThePauseSchedule) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  StartPeer();
  struct Case {
    const char* what;
    PeerAction answer;
    OrvuErr result;
    const char* line;  // logged once per attempt
  };
  const Case cases[] = {
      {"TryAgain", PeerAction::Reply(UnlinkFileRespMsg(22)), OrvuErr::TryAgain,
       "Result has err=TryAgain rsptype=2008 node=mds.mds.4"},
      {"RpcSendFailed reply", PeerAction::Reply(UnlinkFileRespMsg(3)), OrvuErr::RpcSendFailed,
       "Result has err=RpcSendFailed rsptype=2008"},
      {"dropped connection", PeerAction::Close(), OrvuErr::RpcSendFailed, "Failed to rpc with mds.mds.4 rsptype=2008"},
      {"reply of another type", PeerAction::Reply(RmDirRespMsg(0)), OrvuErr::RpcSendFailed,
       "Failed to rpc with mds.mds.4 rsptype=2008"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A capture of its own per case lets the counts start at zero, whereas log_ collects over the
    // whole test.
    LogCapture log(kLogDbg);
    sleep_.Clear();
    Queue({c.answer});
    unsigned before = Answered();
    UnlinkFileMsg msg;
    RPC<UnlinkFileRespMsg> rpc(map_, UnlinkFileMsg::kRespMsgType);
    EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, 4, false, false), c.result);
    EXPECT_EQ(sleep_.Pauses(), kFullSchedule);
    EXPECT_EQ(sleep_.Total(), 105u);
    EXPECT_EQ(log.Count(c.line), 16u);
    EXPECT_EQ(log.Count("Send failed msg=2008 retries="), 16u);
    // Only the final attempt carries 16/16, so together with the line before this shows that the
    // counter runs up to the limit instead of repeating one number.
    EXPECT_EQ(log.Count("Send failed msg=2008 retries=16/16"), 1u);
    // A lower bound only: the peer counts messages received, not attempts, so a message delivered
    // more than once within an attempt is tolerated. The log counts above fix the number of
    // attempts exactly.
    EXPECT_GE(Answered() - before, 16u);
  }
}

TEST_F(RPCTest, TargetNeverFound) {
  // An unknown mirror group resolves to node 0, which is no node; no attempt reaches a peer.
  UnlinkFileMsg msg;
  msg.name = "f";
  RPC<UnlinkFileRespMsg> rpc(map_, UnlinkFileMsg::kRespMsgType);
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, 8, true, false), OrvuErr::RpcSendFailed);
  EXPECT_EQ(sleep_.Pauses(), kFullSchedule);
  // The line shows the id the caller passed, 8, and not the node number 0 it resolved to.
  EXPECT_EQ(log_.Count("Node is invalid when send msg=" + msg.ToStr() + " type=1 id=8"), 16u);
  EXPECT_EQ(log_.Count("Send failed msg=2008 retries="), 16u);
  EXPECT_EQ(rpc.resp, nullptr);

  // The same object serves the next call with a fresh count; retry_enabled off makes one attempt.
  sleep_.Clear();
  rpc.retry_enabled = false;
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kClient, 4, false, false), OrvuErr::RpcSendFailed);
  EXPECT_EQ(sleep_.Pauses(), (std::vector<unsigned>{0}));
  // Two, because log_ still holds the first call's own 1/16 line. The limit is printed as 16 even
  // when retries are off.
  EXPECT_EQ(log_.Count("Send failed msg=2008 retries=1/16"), 2u);

  // Smaller limits are kept.
  sleep_.Clear();
  rpc.retry_enabled = true;
  rpc.max_retries = 5;
  rpc.max_sleep_s = 2;
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kOss, 9, false, false), OrvuErr::RpcSendFailed);
  // Five attempts with the pause capped at 2 s: min(n, 2) for n from 0 to 4.
  EXPECT_EQ(sleep_.Pauses(), (std::vector<unsigned>{0, 1, 2, 2, 2}));
}

TEST_F(RPCTest, ResultsThatEndTheCall) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  StartPeer();
  struct Case {
    const char* what;
    bool rmdir;
    uint32_t answer;
    bool quiet_flags;  // the instance flags of the internal file-system client
    bool logged;
  };
  const Case cases[] = {
      {"ok", false, 0, false, false},
      {"unlink DontExist, default", false, 8, false, true},
      {"unlink DontExist, warn_dont_exist clear", false, 8, true, false},
      {"rmdir NotEmpty, default", true, 13, false, true},
      {"rmdir NotEmpty, both clear", true, 13, true, false},
      {"rmdir DontExist, both clear", true, 8, true, false},
      {"MgrNotMaster from an mds", false, 35, true, true},
      {"InUse", true, 9, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(kLogDbg);
    sleep_.Clear();
    OrvuErr got;
    if (c.rmdir) {
      Queue({PeerAction::Reply(RmDirRespMsg(c.answer))});
      RmDirMsg msg;
      RPC<RmDirRespMsg> rpc(map_, RmDirMsg::kRespMsgType);
      // The flags change only the logging: the returned error is the same with either setting.
      // Errors other than DontExist and NotEmpty are logged even with both clear, as the InUse
      // case shows.
      rpc.warn_dont_exist = rpc.warn_not_empty = !c.quiet_flags;
      got = rpc.SendWithRetry(msg, NodeType::kMds, 7, true, false);
      ASSERT_NE(rpc.resp, nullptr);
      EXPECT_EQ(rpc.resp->value(), c.answer);
    } else {
      Queue({PeerAction::Reply(UnlinkFileRespMsg(c.answer))});
      UnlinkFileMsg msg;
      RPC<UnlinkFileRespMsg> rpc(map_, UnlinkFileMsg::kRespMsgType);
      rpc.warn_dont_exist = !c.quiet_flags;
      got = rpc.SendWithRetry(msg, NodeType::kMds, 7, true, false);
    }
    EXPECT_EQ(got, static_cast<OrvuErr>(c.answer));
    // A first retry would record a pause of 0, so an empty list proves that none was taken, not
    // merely that no time passed.
    EXPECT_TRUE(sleep_.Pauses().empty());
    EXPECT_EQ(log.Count("Result has err="), c.logged ? 1u : 0u);
    EXPECT_EQ(log.Count("Send failed"), 0u);
  }
}

TEST_F(RPCTest, ManagementNodeRepliesAndMasterChanges) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  // The first mgr is no longer master; the second answers. Each attempt asks anew.
  std::shared_ptr<Node> second;
  ScriptedPeer mgr_b([](const PeerMsg& m) {
    if (m.header.msg_type != BucketLinkOpMsg::kMsgType) return PeerAction::None();
    return LinkReply(0, "second");
  });
  // Must be assigned before the first send, since the handler of the first mgr reads it on the
  // peer's thread.
  second = LoopbackNode("mgr", 2, mgr_b.port(), NodeType::kMgr);
  int calls = 0;  // touched by the peer's thread only
  ScriptedPeer mgr_a([&](const PeerMsg& m) {
    if (m.header.msg_type != BucketLinkOpMsg::kMsgType) return PeerAction::None();
    // The switch happens while the second request is being answered, so that attempt still gets
    // 130 from mgr 1. The third looks the master up again and reaches mgr 2, hence two logged
    // failures and pauses of 0 and 1.
    if (++calls == 2) app_.SetMgr(second);
    return LinkReply(130, "first");
  });
  app_.SetMgr(LoopbackNode("mgr", 1, mgr_a.port(), NodeType::kMgr));

  BucketLinkOpMsg msg(s3link::BucketLinkOp::kStatLink, 0);
  msg.link.id = 3;
  RPC<BucketLinkOpRespMsg> rpc(map_, BucketLinkOpMsg::kRespMsgType);
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMgr, 0, false, false), OrvuErr::OK);
  EXPECT_EQ(sleep_.Pauses(), (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(log_.Count("Result has err=MgrNotMaster rsptype=2184 node=mgr.mgr.1"), 2u);
  ASSERT_NE(rpc.resp, nullptr);
  EXPECT_EQ(rpc.resp->msg, "second");  // the later reply replaced the earlier ones
  // resp is a typed view of the message that resp_msg owns, so it is valid only as long as
  // resp_msg keeps that reply.
  EXPECT_EQ(rpc.resp_msg.get(), rpc.resp);

  // Converted results: ENOENT is DontExist, an unlisted number InternalError (logged), a
  // reply that does not decode a failed exchange.
  struct Case {
    PeerAction answer;
    OrvuErr result;
    const char* line;
  };
  BucketLinkOpRespMsg cut_reply;
  cut_reply.links[1];
  std::vector<char> cut = ScriptedPeer::Encode(cut_reply);
  // Removes the end of the encoded link entry. The first four bytes hold the frame length, low
  // byte first, and would still announce the three missing bytes without the loop below.
  cut.resize(cut.size() - 3);
  // A frame that is whole around a payload that is not.
  for (int i = 0; i < 4; ++i) cut[i] = static_cast<char>(cut.size() >> (8 * i));
  const Case cases[] = {
      {LinkReply(2, ""), OrvuErr::DontExist, "Result has err=DontExist rsptype=2184"},
      {LinkReply(200, ""), OrvuErr::InternalError, "Result has err=InternalError rsptype=2184 node=mgr.mgr.3"},
      {LinkReply(70, ""), OrvuErr::RpcSendFailed, "Result has err=RpcSendFailed rsptype=2184"},
      {PeerAction::Raw(cut), OrvuErr::RpcSendFailed, "Failed to rpc with mgr.mgr.3 rsptype=2184"},
  };
  StartPeer();
  app_.SetMgr(LoopbackNode("mgr", 3, peer_->port(), NodeType::kMgr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log(kLogDbg);
    Queue({c.answer});
    RPC<BucketLinkOpRespMsg> one(map_, BucketLinkOpMsg::kRespMsgType);
    one.retry_enabled = false;
    EXPECT_EQ(one.SendWithRetry(msg, NodeType::kMgr, 0, false, false), c.result);
    EXPECT_EQ(log.Count(c.line), 1u);
  }

  // MgrNotMaster from a metadata server ends the call; towards the mgr it is repeated.
  LogCapture log(kLogDbg);
  sleep_.Clear();
  // This one answer serves both calls that follow, so the different outcomes come from the
  // target's node type alone.
  Queue({LinkReply(130, "")});
  RPC<BucketLinkOpRespMsg> to_mds(map_, BucketLinkOpMsg::kRespMsgType);
  EXPECT_EQ(to_mds.SendWithRetry(msg, NodeType::kMds, 4, false, false), OrvuErr::MgrNotMaster);
  EXPECT_TRUE(sleep_.Pauses().empty());
  RPC<BucketLinkOpRespMsg> to_mgr(map_, BucketLinkOpMsg::kRespMsgType);
  to_mgr.max_retries = 3;
  EXPECT_EQ(to_mgr.SendWithRetry(msg, NodeType::kMgr, 0, false, false), OrvuErr::MgrNotMaster);
  EXPECT_EQ(sleep_.Pauses(), (std::vector<unsigned>{0, 1, 2}));
}

TEST_F(RPCTest, RetryDisabledAndSendOp) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  StartPeer();
  Queue({PeerAction::Reply(UnlinkFileRespMsg(22))});
  UnlinkFileMsg msg;
  RPC<UnlinkFileRespMsg> rpc(map_, UnlinkFileMsg::kRespMsgType);
  rpc.retry_enabled = false;
  unsigned before = Answered();
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, 4, false, false), OrvuErr::TryAgain);
  EXPECT_EQ(Answered() - before, 1u);
  // The pause follows a failed attempt even when no further attempt is allowed.
  EXPECT_EQ(sleep_.Pauses(), (std::vector<unsigned>{0}));
  EXPECT_EQ(log_.Count("Send failed msg=2008 retries=1/16"), 1u);
  EXPECT_EQ(log_.Count("Send failed"), 1u);

  // One attempt to a node the caller holds: classified and logged, never paused or repeated.
  sleep_.Clear();
  RPC<UnlinkFileRespMsg> op(map_, UnlinkFileMsg::kRespMsgType);
  EXPECT_EQ(op.SendOp(map_.RefMds(4, false), msg), OrvuErr::TryAgain);
  EXPECT_EQ(op.SendOp(nullptr, msg), OrvuErr::RpcSendFailed);
  EXPECT_TRUE(sleep_.Pauses().empty());
  // One line comes from SendWithRetry above and one from the first SendOp. The call with a null
  // node adds none, as it has no reply to report.
  EXPECT_EQ(log_.Count("Result has err=TryAgain rsptype=2008"), 2u);
  Queue({PeerAction::Reply(UnlinkFileRespMsg(0))});
  EXPECT_EQ(op.SendOp(map_.RefMds(4, false), msg), OrvuErr::OK);
  ASSERT_NE(op.resp, nullptr);
  EXPECT_EQ(op.resp->value(), 0u);
}

}  // namespace
