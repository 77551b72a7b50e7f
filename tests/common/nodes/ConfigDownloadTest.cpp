// Downloading the run-time configuration from a scripted management node.
#include <gtest/gtest.h>

#include "common/net/message/ConfigMsgs.h"
#include "common/nodes/ConfigDownload.h"
#include "common/nodes/Node.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/LogCapture.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

using KV = std::map<std::string, std::string>;

// Flags are given apart from the map, so a test can build a reply that does not announce one.
PeerAction Answer(OrvuErr result, uint16_t flags, KV kv) {
  ConfigRespMsg resp;
  resp.result = result;
  resp.set_feature_flags(flags);
  resp.key_values = std::move(kv);
  return PeerAction::Reply(resp);
}

class ConfigDownloadTest : public ::testing::Test {
 protected:
  // Has to run before Download(), which otherwise hands out a null mgr_. The peer is started first
  // because the node needs its port.
  void Serve(ScriptedPeer::Script s) {
    peer_ = std::make_unique<ScriptedPeer>(std::move(s));
    mgr_ = std::make_shared<Node>("mgr", 1, 0, peer_->port(), std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    mgr_->set_node_type(NodeType::kMgr);
  }
  bool Download(KV& out) {
    // The type kMds and id 3 given here are the values that ReplyReplacesTheResultWhole looks for
    // in the request.
    return ConfigTk::DownloadConfigMap([this] { return mgr_; }, NodeType::kMds, 3, out);
  }

  LogCapture log_{kLogInfo};
  NodesTestApp app_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::shared_ptr<Node> mgr_;
};

TEST_F(ConfigDownloadTest, NoMasterSendsNothing) {
  // The peer would answer with success, so the false below can only come from the missing master.
  Serve([](const PeerMsg&) { return Answer(OrvuErr::OK, 2, {{"a", "1"}}); });
  KV out{{"keep", "me"}};
  EXPECT_FALSE(ConfigTk::DownloadConfigMap([] { return std::shared_ptr<Node>(); }, NodeType::kMds, 3, out));
  EXPECT_TRUE(log_.Contains("Failed to reference master mgr"));
  EXPECT_EQ(out, (KV{{"keep", "me"}}));
  // Confirms that the call gave up before contacting anyone: no message reaches the peer during
  // the wait.
  EXPECT_FALSE(peer_->WaitForMessages(1, 50));
}

TEST_F(ConfigDownloadTest, ReplyReplacesTheResultWhole) {
  Serve([](const PeerMsg& m) {
    if (m.header.msg_type != ConfigMsg::kMsgType) return PeerAction::None();
    return Answer(OrvuErr::OK, ConfigRespMsg::kFlagKeyValues, {{"log_level", "4"}, {"nr_workers", "8"}});
  });
  // The stale key is missing from the expected map, which tells replacement from merging.
  KV out{{"stale", "x"}};
  ASSERT_TRUE(Download(out));
  EXPECT_EQ(out, (KV{{"log_level", "4"}, {"nr_workers", "8"}}));

  std::vector<PeerMsg> got = peer_->received();
  ASSERT_FALSE(got.empty());
  // The script leaves other message types unanswered, so the request need not be the first message
  // the peer got; the last one is taken.
  const PeerMsg& req_bytes = got.back();
  ConfigMsg req;
  req.header() = req_bytes.header;
  // The received bytes include the header, so decoding starts kMsgHeaderLen in. Checking the
  // decoded message tests what really crossed the connection.
  ASSERT_TRUE(req.DecodePayload(req_bytes.bytes.data() + kMsgHeaderLen, req_bytes.bytes.size() - kMsgHeaderLen));
  EXPECT_EQ(req.op, 0U);
  EXPECT_EQ(req.key, "");
  EXPECT_EQ(req.node_type, NodeType::kMds);
  EXPECT_EQ(req.node_id, 3U);
  EXPECT_EQ(req_bytes.header.feature_flags, 1);
}

TEST_F(ConfigDownloadTest, ReplyWithoutMapEmptiesTheResult) {
  Serve([](const PeerMsg& m) {
    if (m.header.msg_type != ConfigMsg::kMsgType) return PeerAction::None();
    // Success with no flag set means no map in the reply. The result must then be empty rather
    // than keep its old entries.
    return Answer(OrvuErr::OK, 0, {});
  });
  KV out{{"stale", "x"}};
  ASSERT_TRUE(Download(out));
  EXPECT_TRUE(out.empty());
}

TEST_F(ConfigDownloadTest, RefusalLeavesTheResultAlone) {
  Serve([](const PeerMsg& m) {
    if (m.header.msg_type != ConfigMsg::kMsgType) return PeerAction::None();
    // A map is filled in beside the error, so the result code has to be what keeps "a" out of the
    // caller's map.
    return Answer(OrvuErr::DontExist, 2, {{"a", "1"}});
  });
  KV out{{"keep", "me"}};
  EXPECT_FALSE(Download(out));
  EXPECT_TRUE(log_.Contains("Failed to fetch config from mgr"));
  EXPECT_EQ(out, (KV{{"keep", "me"}}));
}

}  // namespace
