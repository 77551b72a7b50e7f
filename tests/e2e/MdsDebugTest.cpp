// The debug request (1029) against a real orvu-mds inside scripts/netns-run, from the test
// management node's address (an administrative sender) and from the storage server's (refused).
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/DebugMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/NodeType.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace {

using e2e::Slurp;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Each test starts a cluster of its own, so sessions, counters and log lines of one test never
// reach another.
class MdsDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options;
    options.server_args = {"log_level=3", "nr_work_queues=2"};
    // The test's own name picks the server's options: only a name containing "Enabled" gets the
    // session deletion switch, so renaming a test can change what its server answers.
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Enabled") !=
        std::string::npos) {
      options.server_args.push_back("enable_debug_delete_sessions=true");
    }
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no cluster was made.
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  // The reply text, or "<...>" describing what came instead.
  std::string Ask(const std::string& line, const char* from = e2e::MdsCluster::kMgrAddr) {
    testpeers::TestClient::Options opts;
    // The server sees this address as the sender, and the tests rely on it to be accepted or
    // refused.
    opts.bind_addr = from;
    testpeers::TestClient client(cluster_->addr(1), cluster_->tcp_port(1), opts);
    DebugMsg req(line);
    testpeers::ClientReply reply = client.Request(req);
    const auto* resp = reply.As<DebugRespMsg>();
    // The angle brackets keep this text from equalling an expected answer, so the caller's
    // comparison fails and prints what arrived.
    if (resp == nullptr) return "<" + reply.ToStr() + ">";
    // The header's length must exceed the text by exactly 45: the 17 characters of "Invalid node
    // type" need 62.
    EXPECT_EQ(reply.header.msg_len, resp->value().size() + 45);
    return std::string(resp->value());
  }
  // Rereads the whole log each round, so a line written before the call counts as well; false once
  // the rounds run out.
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < e2e::kPollRounds; ++i) {
      if (Slurp(cluster_->log_path(1)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(e2e::kPoll);
    }
    return false;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(MdsDebugTest, CommandsAnswerFromTheLiveServer) {
  EXPECT_EQ(Ask("dumpuseddata 12"), "key: 12:d, value: 0\nkey: 12:f, value: 0\n");
  const std::string cache = Ask("cachestats");
  ASSERT_EQ(cache.rfind("Dirs: ", 0), 0u) << cache;
  // Without this a bare "Dirs: " would pass, since the digit loop below would have nothing to
  // check.
  ASSERT_GT(cache.size(), 6u);
  for (size_t i = 6; i < cache.size(); ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(cache[i]))) << cache;

  const std::string root = Ask("dumpinode tesk false");
  EXPECT_EQ(root.rfind("entryType: 1\nparentEntryID: \n", 0), 0u) << root;
  EXPECT_NE(root.find("\nnumSubdirs: "), std::string::npos) << root;

  const std::string oss = "node_type=" + NodeTypeToStr(NodeType::kOss);
  const std::string mgr = "node_type=" + NodeTypeToStr(NodeType::kMgr);
  // The first argument selects the node type: 2 lists the storage connection alone, 0 lists the
  // management ones too, and 7 is rejected.
  const std::string storage = Ask("socketconn 2 0 0 0");
  EXPECT_EQ(CountOf(storage, oss), 1u) << storage;
  EXPECT_EQ(CountOf(storage, mgr), 0u) << storage;
  const std::string all = Ask("socketconn 0 5 0 0");
  EXPECT_EQ(CountOf(all, oss), 1u) << all;
  EXPECT_GE(CountOf(all, mgr), 1u) << all;
  EXPECT_EQ(Ask("socketconn 7 0 0 0"), "Invalid node type");

  const std::string queues = Ask("msgqueuestats");
  // Tied to nr_work_queues=2 in SetUp: three headings for each of the two queues.
  EXPECT_EQ(CountOf(queues, "* [queue id "), 6u) << queues;
  const size_t q0 = queues.find("* [queue id 0] general queue stats: \n");
  const size_t q1 = queues.find("* [queue id 1] general queue stats: \n");
  ASSERT_NE(q0, std::string::npos) << queues;
  ASSERT_NE(q1, std::string::npos) << queues;
  EXPECT_LT(q0, q1);
  EXPECT_NE(queues.find("* [queue id 1] busy worker stats: \n"), std::string::npos);

  // The newline stays part of the operation's name, so this is not taken as "version".
  EXPECT_EQ(Ask("version\n"), "Unknown op version\n");
  EXPECT_FALSE(Ask("version extra").empty());
  EXPECT_EQ(Ask("deletemetasessions client 7 6"), "deletemetasessions is disabled");
  EXPECT_TRUE(WaitLog("Received a DebugMsg from="));
}

TEST_F(MdsDebugTest, OtherSendersAreRefused) {
  EXPECT_EQ(Ask("version", e2e::MdsCluster::kOssAddr), "Permission denied");
  EXPECT_TRUE(WaitLog("DebugMsg"));
}

TEST_F(MdsDebugTest, DeleteSessionsAnswersOnlyWhenEnabled) {
  // Getting as far as the client lookup shows the switch let the command through; the id reported
  // is the first number after the kind.
  EXPECT_EQ(Ask("deletemetasessions client 7 6"), "delete sessions failed, because client_id=7 not exist\n");
  EXPECT_EQ(Ask("deletemetasessions mds 3 2 1"), "delete sessions failed, because client_id=3 not exist\n");
}

}  // namespace
