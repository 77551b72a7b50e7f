// The master's push of its client list against the test secondary: the request and its flag,
// batches of at most 10000 nodes each carrying the whole kept-id list, the end marker after every
// stream, and how acknowledgements and final replies become the push's result.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/SyncClientsStartedMsg.h"
#include "common/nodes/ClientListPacket.h"
#include "common/nodes/Node.h"
#include "mds/resync/SyncClientsStarter.h"
#include "tests/mds/resync/ResyncNetFixture.h"
#include "tests/support/LogCapture.h"

using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace {

// Numeric ids run from 1 to n in list order, which lets a test see from the first id of a batch
// whether a client was lost or repeated before it.
std::vector<std::shared_ptr<Node>> Clients(size_t n) {
  std::vector<std::shared_ptr<Node>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto node = std::make_shared<Node>("c", static_cast<uint32_t>(i + 1), 0, 0, std::list<NicAddress>{}, nullptr);
    node->set_node_type(NodeType::kClient);
    out.push_back(std::move(node));
  }
  return out;
}

class ClientsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs; the resets there are
    // harmless on null pointers.
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    app_ = std::make_unique<ResyncTestApp>();
  }
  void TearDown() override {
    // The secondary was started with a reference to the app, so it goes first.
    peer_.reset();
    app_.reset();
  }
  void Start(TestSecondary::AckScript script = {}) { peer_ = resynctest::StartSecondary(*app_, std::move(script)); }

  LogCapture log_;
  std::unique_ptr<ResyncTestApp> app_;
  std::unique_ptr<TestSecondary> peer_;
};

// For 10001 clients the packets hold 10000 and 1, and next_id moves from 1 to 10001 for the
// second. With no clients there is no packet at all, yet the stream must still be ended.
TEST_F(ClientsSyncTest, BatchesOfTenThousandEachWithTheWholeKeptList) {
  const struct {
    size_t clients;
    std::vector<uint32_t> sizes;
  } cases[] = {{0, {}}, {3, {3}}, {10000, {10000}}, {10001, {10000, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clients);
    Start();
    SyncClientsStarter starter(resynctest::kSecondaryId, Clients(c.clients), {4, 9});
    EXPECT_EQ(starter.ClientsSync(), 0);
    // The recorded stream is read only after this wait; at(0) would throw if none had arrived.
    ASSERT_TRUE(peer_->WaitForStreams(1, 10000));
    const SecondaryStream s = peer_->streams().at(0);
    EXPECT_EQ(s.type, SyncClientsStartedMsg::kMsgType);
    EXPECT_EQ(s.header.feature_flags, SyncClientsStartedMsg::kFlagKeptIds);
    EXPECT_TRUE(s.ended);
    ASSERT_EQ(s.packets.size(), c.sizes.size());
    uint32_t next_id = 1;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      std::vector<std::shared_ptr<Node>> nodes;
      std::list<uint32_t> kept;
      const auto& body = s.packets[i].body;
      ASSERT_TRUE(clientlist::DecodeBody(body.data(), static_cast<uint32_t>(body.size()), true, nodes, kept));
      EXPECT_EQ(nodes.size(), c.sizes[i]);
      EXPECT_EQ(kept, (std::list<uint32_t>{4, 9}));
      // The size check above does not stop the test, and front() on an empty vector is undefined.
      if (!nodes.empty()) {
        EXPECT_EQ(nodes.front()->num_id(), next_id);
      }
      next_id += static_cast<uint32_t>(nodes.size());
    }
    // Every round uses the same secondary id, so the peer and its node entry are removed before
    // the next Start registers it again.
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
}

// A refusal code comes back unchanged as the push's result, here 1, whereas a reply of the wrong
// kind gives 3.
TEST_F(ClientsSyncTest, FailedAcksAndRefusedListsEndThePushWithTheirResult) {
  const struct {
    const char* what;
    SecondaryAck ack;
    int result;
  } cases[] = {
      {"packet refused", SecondaryAck::Fail(1), 1},
      {"control reply instead of the ack", SecondaryAck::Of(SecondaryAck::kControl), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script holds c by reference, which is sound because peer_ is reset before the round
    // ends.
    Start([&c](const SecondaryStream&, size_t) { return c.ack; });
    SyncClientsStarter starter(resynctest::kSecondaryId, Clients(2), {});
    EXPECT_EQ(starter.ClientsSync(), c.result);
    // The failure may be logged at the packet or at the final reply, so either line will do.
    EXPECT_TRUE(log_.Contains("Failed to rpc with slave err=") || log_.Contains("Failed to sync clients err="));
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
  // No secondary registered: the exchange's own error.
  SyncClientsStarter nowhere(resynctest::kSecondaryId, Clients(1), {});
  // Which error the exchange reports is left open; it just must not pass for success.
  EXPECT_NE(nowhere.ClientsSync(), 0);
}

}  // namespace
