#include <gtest/gtest.h>

#include "common/net/message/SimpleMsg.h"
#include "common/nodes/NodesTk.h"

namespace {

TEST(NodesTkTest, VersionComparison) {
  struct Case {
    const char* peer;
    const char* required;
    bool ok;
  } cases[] = {
      {"7.3.0.1.B.R", "7.3.0.0", true}, {"7.2.0.B.R", "7.2.0.2", false}, {"7.2.1.B.R", "7.2.0.2", true},
      {"7.2.B.R", "7.2.0", false},      {"8.B.R", "7.3.0.0", true},      {"", "7.2.0", false},
      {"7.2.0.2.B.R", "7.2.0.2", true}, {"B.R", "1", false},             {"7.x.0.B.R", "7.2.0", false},
      {"7..3.0.1.B.R", "7.3.0.0", true}, {"99999999999999999999.B.R", "7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodesTk::VerionSupport(c.peer, c.required), c.ok) << c.peer << " vs " << c.required;
  }
}

TEST(NodesTkTest, MessageGates) {
  struct Case {
    uint16_t type;
    uint16_t flags;
    NodeType peer_type;
    const char* version;
    bool ok;
  } cases[] = {
      {1019, 0x0D, NodeType::kMgr, "7.1.0.B.R", true},  {1019, 0x1D, NodeType::kMgr, "7.1.0.B.R", false},
      {1019, 0x1D, NodeType::kMgr, "7.2.0.B.R", true},  {1052, 0, NodeType::kOss, "7.1.9.B.R", false},
      {1105, 0x01, NodeType::kMds, "7.2.9.B.R", false}, {1105, 0, NodeType::kMds, "7.2.9.B.R", true},
      {2157, 0, NodeType::kAgent, "", true},            {2157, 0, NodeType::kClient, "", true},
      {2157, 0, NodeType::kOss, "", true},              {2157, 0x02, NodeType::kOss, "7.2.0.1.B.R", false},
      {2157, 0, NodeType::kMds, "7.2.0.1.B.R", false},  {2157, 0, NodeType::kMds, "7.2.0.2.B.R", true},
      {5000, 0xFF, NodeType::kMds, "", true},
  };
  for (const Case& c : cases) {
    SimpleMsg msg(c.type);
    msg.set_feature_flags(c.flags);
    EXPECT_EQ(NodesTk::NodeSupport(&msg, c.version, c.peer_type), c.ok) << c.type << " " << c.version;
  }
}

TEST(NodesTkTest, HeartbeatPreProcess) {
  SimpleMsg hb(1020);
  hb.set_feature_flags(0x01);
  NodesTk::NodeMsgPreProcess(&hb, "7.1.0.B.R");
  EXPECT_EQ(hb.feature_flags(), 0x01);
  NodesTk::NodeMsgPreProcess(&hb, "7.2.0.B.R");
  EXPECT_EQ(hb.feature_flags(), 0x61);
  SimpleMsg other(1019);
  NodesTk::NodeMsgPreProcess(&other, "7.3.0.0.B.R");
  EXPECT_EQ(other.feature_flags(), 0);
}

}  // namespace
