// The secondary's deletion of a preload record (1188) through the server's own acceptor,
// listener and factory (tests/mds/net/MirrorRig.h) over a real database: local node 3 and its
// buddy 4 at 127.0.0.1, other requesters at 10.250.0.1. Runs only inside the test network
// namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/net/message/s3link/DeleteBucketlinkKvMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/s3link/DeleteBucketlinkKvMsgEx.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class DeleteBucketlinkKvTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->SetGroup(4, 3);  // the local node is the secondary
  }
  void TearDown() override {
    if (!rig_) return;
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  // The reply's value, -1 when none came; every reply is the 44-byte simple answer.
  int Call(const std::string& key, bool from_buddy) {
    std::unique_ptr<StandardSocket> sock = rig_->Connect(from_buddy, NodeType::kMds, from_buddy ? 4 : 9);
    mirrorrig::Reply r = rig_->Call(sock.get(), DeleteBucketlinkKvMsg(key));
    if (!r.msg) return -1;
    EXPECT_EQ(r.type(), DeleteBucketlinkKvMsg::kRespMsgType);
    EXPECT_EQ(r.buf.size(), 44u);
    return static_cast<int>(r.code());
  }
  bool Has(const std::string& key) { return kv_->BucketlinkExist(key); }

  std::unique_ptr<mirrorrig::Rig> rig_;
};

TEST_F(DeleteBucketlinkKvTest, TheMasterDeletesTheRecordAndSeesTheResult) {
  ASSERT_EQ(kv_->BucketLinkAdd(3, 100, "E1", "P", 5), OrvuErr::OK);
  ASSERT_EQ(kv_->BucketLinkAdd(3, 101, "E2", "P", 5), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "", "E:P"), OrvuErr::OK);

  EXPECT_EQ(Call("D100:3:E1", true), 0);
  EXPECT_FALSE(Has("D100:3:E1"));
  EXPECT_TRUE(Has("D101:3:E2")) << "only the named record goes";
  // A missing record (twice in a row) and the empty key are deletions like any other.
  EXPECT_EQ(Call("D100:3:E1", true), 0);
  EXPECT_EQ(Call("", true), 0);
  EXPECT_FALSE(Has(""));
  EXPECT_TRUE(log_.Contains("Received DeleteBucketlinkKvEx msg. from="));
  EXPECT_TRUE(log_.Contains("Preload del key=D100:3:E1"));
}

TEST_F(DeleteBucketlinkKvTest, OnlyTheOwnMasterIsServed) {
  ASSERT_EQ(kv_->BucketLinkAdd(3, 100, "E1", "P", 5), OrvuErr::OK);
  // Another node, then the buddy once the local node is the master: refused, nothing deleted.
  EXPECT_EQ(Call("D100:3:E1", false), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Has("D100:3:E1"));
  rig_->SetGroup(3, 4);
  EXPECT_EQ(Call("D100:3:E1", true), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Has("D100:3:E1"));
  EXPECT_TRUE(log_.Contains("DeleteBucketlinkKvMsg"));
}

TEST_F(DeleteBucketlinkKvTest, ABrokenPayloadOrHeaderNeverReachesTheHandler) {
  const std::string key = "D100:3:E1";
  const std::string wire = mirrorrig::WireOf(DeleteBucketlinkKvMsg(key));
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> good = static_cast<AbstractNetMessageFactory&>(factory).CreateMessage(wire.data(), wire.size());
  ASSERT_NE(dynamic_cast<DeleteBucketlinkKvMsgEx*>(good.get()), nullptr);
  EXPECT_EQ(good->msg_type(), DeleteBucketlinkKvMsg::kMsgType);
  EXPECT_EQ(static_cast<DeleteBucketlinkKvMsgEx*>(good.get())->key, key);

  // The key's length word sits just before its bytes and NUL.
  const size_t len_at = wire.size() - 1 - key.size() - 4;
  auto with = [&](size_t at, char byte) {
    std::string w = wire;
    w[at] = byte;
    return w;
  };
  DeleteBucketlinkKvMsg flagged(key);
  flagged.set_feature_flags(1);
  DeleteBucketlinkKvMsg mirrored(key);
  mirrored.set_msg_flags(1);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length beyond the payload", with(len_at, static_cast<char>(0x7f))},
      {"no NUL after the key", with(wire.size() - 1, 'x')},
      {"feature flags", mirrorrig::WireOf(flagged)},
      {"message flags", mirrorrig::WireOf(mirrored)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<NetMessage> msg =
        static_cast<AbstractNetMessageFactory&>(factory).CreateMessage(c.bytes.data(), c.bytes.size());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->msg_type(), 0) << "refused: the worker never runs the handler";
  }
}

}  // namespace
