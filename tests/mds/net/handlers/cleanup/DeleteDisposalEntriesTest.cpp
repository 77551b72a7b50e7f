// The secondary's handler of the master collector's disposal request (2163) through the
// server's own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real database:
// local node 3 and its buddy 4 at 127.0.0.1, other requesters at 10.250.0.1. Runs only inside
// the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "mds/cleanup/DisposalPeerMsg.h"
#include "mds/kv/KvConstants.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

// Sends disposal requests over a real connection and checks who may send them and what each
// outcome does to the entry and the project quota. A test puts entries into the local store, packs
// an entry and a `GcOutcome` into a message, and sends it as the buddy or as another node. It then
// reads the store directly, so a reply code alone never proves an outcome. `rig_` holds the roles
// of the group, so `SetGroup` must name them before a call is made.
bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class DeleteDisposalEntriesTest : public storetest::MetaStoreTest {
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
  // gtest runs this even after a skip in `SetUp`. An empty `rig_` then means the base `SetUp`
  // never ran, so its teardown is left out too. Otherwise the rig goes first, while the store it
  // points to still exists.
  void TearDown() override {
    if (!rig_) return;
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  DisposalEntry Entry(const std::string& eid) {
    DisposalEntry e;
    e.mirrored = true;
    e.eid = eid;
    e.peid = "D";
    e.osds = {101};
    e.pattern = 1;
    e.tiering = 5;
    e.project = 11;
    e.s3_size = 100;
    return e;
  }
  std::unique_ptr<DeleteDisposalEntriesMsg> Req(const DisposalEntry& e, cleanup::GcOutcome o) {
    auto m = std::make_unique<DeleteDisposalEntriesMsg>();
    cleanup::FillDisposalMsg(e, o, *m);
    return m;
  }
  // Returns the reply's code, or -1 when no reply came, so silence cannot pass for the 0 of a
  // success. Refusals must have the same reply size as successes.
  int Call(const NetMessage& msg, bool fromBuddy) {
    std::unique_ptr<StandardSocket> sock = rig_->Connect(fromBuddy, NodeType::kMds, fromBuddy ? 4 : 9);
    mirrorrig::Reply r = rig_->Call(sock.get(), msg);
    if (r.msg) {
      EXPECT_EQ(r.buf.size(), 44u);
    }
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  bool In(kv::MdsCf cf, const std::string& eid) {
    std::string v;
    return kv_->Get(cf, eid, &v) == OrvuErr::OK;
  }
  // Reads the used bytes of project 11, the project `Entry` sets. The value is 8 bytes, lowest
  // first: 900 is stored as 84 03 and six zeros in hex, and the loop starts from the top byte. A
  // missing or odd-sized value reads as 0.
  int64_t Usage() {
    std::string v;
    if (kv_->Get(kv::kCfS3Quota, "11:p", &v) != OrvuErr::OK || v.size() != 8) return 0;
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | static_cast<uint8_t>(v[static_cast<size_t>(i)]);
    return static_cast<int64_t>(x);
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
};

TEST_F(DeleteDisposalEntriesTest, OnlyTheSecondaryServesItsMaster) {
  ASSERT_EQ(kv_->DisposalAppend("A", Entry("A"), false), OrvuErr::OK);
  cleanup::GcOutcome del;
  del.deleted = true;
  EXPECT_EQ(Call(*Req(Entry("A"), del), false), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(In(kv::kCfDisposal, "A"));
  rig_->SetGroup(3, 4);  // now the master: its buddy may not delete its entries either
  EXPECT_EQ(Call(*Req(Entry("A"), del), true), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(In(kv::kCfDisposal, "A"));
  EXPECT_TRUE(log_.Contains("DeleteDisposalEntriesMsg"));
}

TEST_F(DeleteDisposalEntriesTest, OutcomesFollowTheMaster) {
  ASSERT_EQ(kv_->AddS3ProjectQuotaUsed(11, 1000), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend("D1", Entry("D1"), false), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalMove(kv::kCfDisposal, kv::kCfErrDisposal, "E1", Entry("E1")), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend("M1", Entry("M1"), false), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend("N1", Entry("N1"), false), OrvuErr::OK);

  cleanup::GcOutcome o;
  o.deleted = true;
  EXPECT_EQ(Call(*Req(Entry("D1"), o), true), 0);
  EXPECT_FALSE(In(kv::kCfDisposal, "D1"));
  EXPECT_EQ(Usage(), 1000);  // the master released nothing

  // `deleted` is still set from the step before, so E1 is deleted from the error family and its
  // 100 bytes are released: 1000 - 100 = 900.
  o.from_err = true;
  o.quota_done = true;
  EXPECT_EQ(Call(*Req(Entry("E1"), o), true), 0);
  EXPECT_FALSE(In(kv::kCfErrDisposal, "E1"));
  EXPECT_EQ(Usage(), 900);

  cleanup::GcOutcome moved;
  moved.moved = true;
  EXPECT_EQ(Call(*Req(Entry("M1"), moved), true), 0);
  EXPECT_FALSE(In(kv::kCfDisposal, "M1"));
  EXPECT_TRUE(In(kv::kCfErrDisposal, "M1"));

  // An outcome with nothing set is still answered with 0, but the entry and the quota stay as they
  // were.
  EXPECT_EQ(Call(*Req(Entry("N1"), cleanup::GcOutcome{}), true), 0);
  EXPECT_TRUE(In(kv::kCfDisposal, "N1"));
  EXPECT_EQ(Usage(), 900);
}

}  // namespace
