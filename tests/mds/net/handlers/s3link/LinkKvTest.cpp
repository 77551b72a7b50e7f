// The link-export record requests (1226) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real database: local node 3, master of its group, with the
// scripted secondary 4 at 127.0.0.1, which is also where registered metadata servers connect
// from; clients connect from 10.250.0.1. Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/s3link/LinkKvMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/s3link/LinkKvMsgEx.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/StoreTestUtil.h"
#include "tests/support/MirrorEnvDefaults.h"

namespace {

using testpeers::PeerAction;
using testpeers::PeerMsg;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// The database's view of this server's role, switched by the test.
class RoleEnv : public testsupport::MirrorEnvDefaults {
 public:
  bool IsMasterServer() override { return master.load(); }
  std::atomic<bool> master{true};
};

class LinkKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    dir_ = storetest::MakeTempDir("linkkv");
    ASSERT_FALSE(dir_.empty());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_, {}}, &env_);
    kv_->Init(dir_ + "/meta.db");
    store_.kv = kv_.get();
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &store_;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type != LinkKvMsg::kMsgType) return PeerAction::None();
      return PeerAction::Reply(LinkKvRespMsg(kDeleteLinkRange, static_cast<OrvuErr>(buddy_result_.load())));
    };
  }
  void TearDown() override {
    rig_.reset();
    store_.kv = nullptr;
    kv_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void Put(const std::string& key) { ASSERT_TRUE(kv_->AddLinkExportFile(key, "/path/" + key)); }
  size_t Records() {
    std::vector<std::string> values;
    std::string last;
    kv_->ListLinkFiles("", "", -1, values, last);
    return values.size();
  }

  // From a registered metadata server (node 9 at 127.0.0.1) unless a client is named.
  std::unique_ptr<StandardSocket> Mds() { return rig_->Connect(true, NodeType::kMds, 9); }
  std::unique_ptr<StandardSocket> Client() { return rig_->Connect(false, NodeType::kClient, 77); }

  // The typed reply, or null with the control reply's text in *special.
  std::unique_ptr<LinkKvRespMsg> Call(StandardSocket* sock, const LinkKvMsg& msg, std::string* special = nullptr) {
    mirrorrig::Reply r = rig_->Call(sock, msg);
    if (r.type() != LinkKvMsg::kRespMsgType) {
      if (special != nullptr) *special = r.text();
      return nullptr;
    }
    return std::unique_ptr<LinkKvRespMsg>(static_cast<LinkKvRespMsg*>(r.msg.release()));
  }
  std::unique_ptr<LinkKvRespMsg> List(StandardSocket* sock, const std::string& prefix, const std::string& after,
                                      int32_t size) {
    return Call(sock, LinkKvMsg(kListLinkBatch, size, after, prefix));
  }
  std::vector<std::string> ForwardedPrefixes() {
    std::vector<std::string> out;
    for (const PeerMsg& m : rig_->BuddyGot(LinkKvMsg::kMsgType)) {
      LinkKvMsg got;
      got.header() = m.header;
      EXPECT_TRUE(got.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen));
      EXPECT_TRUE(got.IsForwarded());
      EXPECT_EQ(got.origin_node_id(), 9u);
      out.push_back(got.prefix);
    }
    return out;
  }

  std::string dir_;
  RoleEnv env_;
  std::unique_ptr<MetaKV> kv_;
  storetest::TestApp store_;
  std::unique_ptr<mirrorrig::Rig> rig_;
  std::atomic<uint32_t> buddy_result_{0};
};

TEST_F(LinkKvTest, PagingNeverRepeatsAKeyAndResumesAfterAVanishedOne) {
  for (const char* k : {"7:t1:a", "7:t1:b", "7:t1:c", "7:t1:d", "7:t2:e", "70:t1:x", "8:t1:y"}) Put(k);
  auto sock = Mds();

  // Size 0 lists nothing, and says so with an empty last key.
  auto none = List(sock.get(), "7:", "", 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->result, 0u);
  EXPECT_TRUE(none->values.empty());
  EXPECT_EQ(none->last_key, "");

  // Pages of two, each continuing after the previous page's last key, end with a short page.
  std::vector<std::string> seen;
  std::string after;
  for (int page = 0; page < 10; ++page) {
    auto r = List(sock.get(), "7:", after, 2);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->result, 0u);
    EXPECT_EQ(r->op, static_cast<uint32_t>(kListLinkBatch));
    seen.insert(seen.end(), r->values.begin(), r->values.end());
    if (r->values.size() < 2) break;
    after = r->last_key;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/path/7:t1:a", "/path/7:t1:b", "/path/7:t1:c", "/path/7:t1:d",
                                            "/path/7:t2:e"}))
      << "neither link 70 nor link 8 belongs to the prefix 7:";

  // The page's last record goes before the next call: the listing resumes at the next key.
  auto first = List(sock.get(), "7:t1:", "", 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->last_key, "7:t1:b");
  ASSERT_TRUE(kv_->RemoveLinkFiles("7:t1:b"));
  auto next = List(sock.get(), "7:t1:", first->last_key, -1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->values, (std::vector<std::string>{"/path/7:t1:c", "/path/7:t1:d"}));
  EXPECT_EQ(next->last_key, "7:t1:d");
  EXPECT_TRUE(rig_->BuddyGot(LinkKvMsg::kMsgType).empty()) << "a listing is never forwarded";
}

TEST_F(LinkKvTest, AListingOnASecondaryOfAMirroredRootIsRetried) {
  Put("7:t1:a");
  auto sock = Mds();
  env_.master = false;
  auto r = List(sock.get(), "7:", "", 1000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, static_cast<uint32_t>(OrvuErr::TryAgain));
  EXPECT_TRUE(r->values.empty());
  EXPECT_EQ(r->last_key, "");
  env_.master = true;
  r = List(sock.get(), "7:", "", 1000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->values.size(), 1u);
}

TEST_F(LinkKvTest, DeletionIsForwardedAndEveryRetryDeletesAgain) {
  for (const char* k : {"7:t1:a", "7:t2:b", "8:t1:c"}) Put(k);
  auto sock = Mds();
  auto r = Call(sock.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "7:"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->op, static_cast<uint32_t>(kDeleteLinkRange));
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(Records(), 1u);

  // A prefix without records still goes to the secondary; an mds's retry, which has no session
  // here, runs again rather than being answered from a saved outcome.
  r = Call(sock.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "9:"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, 0u);
  Put("7:t3:d");
  r = Call(sock.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "7:"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(ForwardedPrefixes(), (std::vector<std::string>{"7:", "9:", "7:"}));

  // A secondary that disagrees marks the pair; the requester still has the primary's answer.
  buddy_result_ = static_cast<uint32_t>(OrvuErr::IoError);
  r = Call(sock.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "8:"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(Records(), 0u);
  EXPECT_FALSE(rig_->app.flush_switches.empty());
}

TEST_F(LinkKvTest, DeletionNeedsTheMasterAndReportsAFailedRemoval) {
  Put("7:t1:a");
  auto sock = Mds();
  std::string special;
  rig_->SetGroup(4, 3);
  EXPECT_EQ(Call(sock.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "7:"), &special), nullptr);
  EXPECT_EQ(special, "Try to send msg to slave");
  EXPECT_EQ(Records(), 1u);
  rig_->SetGroup(3, 4);

  // A database that cannot remove the range answers the failure and forwards nothing.
  MetaKV closed(kv::MetaKVOptions{dir_, {}}, &env_);
  store_.kv = &closed;
  special.clear();
  EXPECT_EQ(Call(sock.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "7:"), &special), nullptr);
  EXPECT_EQ(special, "Disk error");
  store_.kv = kv_.get();
  EXPECT_EQ(Records(), 1u);
  EXPECT_TRUE(rig_->BuddyGot(LinkKvMsg::kMsgType).empty());
}

TEST_F(LinkKvTest, RefusedRequestsChangeNothing) {
  Put("7:t1:a");
  auto mds = Mds();
  auto client = Client();
  struct Case {
    const char* what;
    StandardSocket* sock;
    LinkKvMsg msg;
    uint32_t op;
    OrvuErr result;
  } cases[] = {
      {"a client lists", client.get(), LinkKvMsg(kListLinkBatch, 1000, "", "7:"), 1, OrvuErr::PermissionDenied},
      {"a client deletes", client.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "7:"), 2, OrvuErr::PermissionDenied},
      {"empty prefix", mds.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", ""), 2, OrvuErr::InvalidArgument},
      {"no colon", mds.get(), LinkKvMsg(kDeleteLinkRange, 1000, "", "7"), 2, OrvuErr::InvalidArgument},
      {"not a number", mds.get(), LinkKvMsg(kListLinkBatch, 1000, "", "x7:"), 1, OrvuErr::InvalidArgument},
      {"id beyond 32 bits", mds.get(), LinkKvMsg(kListLinkBatch, 1000, "", "4294967296:"), 1,
       OrvuErr::InvalidArgument},
      {"unknown op", mds.get(), LinkKvMsg(7, 1000, "", "7:"), 7, OrvuErr::NotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call(c.sock, c.msg);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->result, static_cast<uint32_t>(c.result));
    EXPECT_TRUE(r->values.empty());
  }
  EXPECT_EQ(Records(), 1u);
  EXPECT_TRUE(rig_->BuddyGot(LinkKvMsg::kMsgType).empty());
  EXPECT_TRUE(LinkKvMsgEx::IsLinkPrefix("4294967295:"));
  EXPECT_TRUE(LinkKvMsgEx::IsLinkPrefix("7:2026-01-01 10:00:00:"));
}

// The reader of both messages, through the server's factory: every field the op carries, and
// nothing it does not.
TEST(LinkKvCodec, FieldsFollowTheOpAndBrokenPayloadsAreRefused) {
  NetMessageFactory factory;
  auto& reader = static_cast<AbstractNetMessageFactory&>(factory);
  const std::string list = mirrorrig::WireOf(LinkKvMsg(kListLinkBatch, -1, "7:a", "7:"));
  std::unique_ptr<NetMessage> msg = reader.CreateMessage(list.data(), list.size());
  auto* ex = dynamic_cast<LinkKvMsgEx*>(msg.get());
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->size, -1);
  EXPECT_EQ(ex->key, "7:a");
  EXPECT_EQ(ex->prefix, "7:");
  // 40-byte header (no compat word here), op, size, key (4 + 3 + 1), prefix (4 + 2 + 1).
  EXPECT_EQ(list.size(), 40u + 4 + 4 + 8 + 7);

  const std::string del = mirrorrig::WireOf(LinkKvMsg(kDeleteLinkRange, 5, "ignored", "7:"));
  EXPECT_EQ(del.size(), 40u + 4 + 7);
  msg = reader.CreateMessage(del.data(), del.size());
  ex = dynamic_cast<LinkKvMsgEx*>(msg.get());
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->size, LinkKvMsg::kDefaultSize);
  EXPECT_EQ(ex->key, "");

  const std::string empty_reply = mirrorrig::WireOf(LinkKvRespMsg(kListLinkBatch, OrvuErr::OK));
  EXPECT_EQ(empty_reply.size(), 40u + 4 + 8 + 5 + 4) << "an empty listing still carries both fields";
  EXPECT_EQ(mirrorrig::WireOf(LinkKvRespMsg(7, OrvuErr::NotSupported)).size(), 40u + 4 + 4);

  LinkKvRespMsg full(kListLinkBatch, OrvuErr::OK, {"/a", "/bc"}, "7:b");
  const std::string reply = mirrorrig::WireOf(full);
  std::unique_ptr<NetMessage> back = factory.CreateResponseMessage(LinkKvMsg::kRespMsgType);
  ASSERT_NE(back, nullptr);
  back->header() = NetMessageHeader::Parse(reply.data(), reply.size());
  ASSERT_TRUE(back->DecodePayload(reply.data() + 40, reply.size() - 40));
  auto* resp = static_cast<LinkKvRespMsg*>(back.get());
  EXPECT_EQ(resp->values, (std::vector<std::string>{"/a", "/bc"}));
  EXPECT_EQ(resp->last_key, "7:b");

  auto with = [](std::string w, size_t at, char byte) {
    w[at] = byte;
    return w;
  };
  LinkKvMsg flagged(kListLinkBatch, 1, "", "7:");
  flagged.set_feature_flags(1);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no payload", list.substr(0, 40)},
      {"cut inside the key", list.substr(0, list.size() - 9)},
      {"no NUL after the prefix", with(list, list.size() - 1, 'x')},
      {"prefix length beyond the payload", with(list, list.size() - 7, static_cast<char>(0x7f))},
      {"feature flags", mirrorrig::WireOf(flagged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    // The header's length word must match what is sent.
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &len, sizeof(len));
    std::unique_ptr<NetMessage> m = reader.CreateMessage(bytes.data(), bytes.size());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_type(), 0) << "refused: the worker never runs the handler";
  }

  // A reply whose collection is cut or whose last key lacks its NUL does not decode.
  for (size_t at : {size_t{44 + 8 + 6}, reply.size() - 5}) {
    SCOPED_TRACE(at);
    std::string bad = with(reply, at, 'x');
    std::unique_ptr<NetMessage> r = factory.CreateResponseMessage(LinkKvMsg::kRespMsgType);
    r->header() = NetMessageHeader::Parse(bad.data(), bad.size());
    EXPECT_FALSE(r->DecodePayload(bad.data() + 40, bad.size() - 40));
  }
}

}  // namespace
