// The secondary's resync start (2087) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h), from the group's master: the start throws the mirrored state away
// only after every worker passed the pause, and a pause the application refuses (the server is
// stopping) refuses the start with nothing thrown away.
#include <gtest/gtest.h>

#include <memory>

#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/session/SessionStore.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/support/LogCapture.h"

namespace {

using mirrorrig::Reply;

class OssResyncStartedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->SetGroup(4, 3);  // the buddy is the master, the local node 3 its secondary
    rig_->app.resync_state = &state_;
    master_ = rig_->Connect(true, NodeType::kMds, 4);
    // A mirrored client session, which an accepted start clears.
    rig_->app.sessions.UnrefSession(rig_->app.sessions.RefSession(kClient, true));
    ASSERT_EQ(rig_->app.sessions.GetSize(NodeType::kClient), 1u);
  }
  void TearDown() override {
    master_.reset();
    rig_.reset();
  }

  int32_t Start() {
    OssResyncStartedMsg req(3, true);
    req.header().compat_flags = kCompatFlagDefault;
    Reply r = rig_->Call(master_.get(), req);
    return r.msg ? static_cast<int32_t>(r.code()) : -1;
  }

  static constexpr uint32_t kClient = 91;
  LogCapture log_;
  SecondaryResyncState state_;
  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> master_;
};

TEST_F(OssResyncStartedTest, ARefusedPauseRefusesTheStartAndKeepsTheState) {
  rig_->app.workers_pass = false;
  EXPECT_EQ(Start(), static_cast<int32_t>(OrvuErr::TryAgain));
  EXPECT_TRUE(log_.Contains("Refuse to start resync as the workers could not be paused"));
  EXPECT_EQ(rig_->app.sessions.GetSize(NodeType::kClient), 1u) << "nothing thrown away";
  EXPECT_EQ(state_.start_in_progress.load(), 0u) << "a later start is not turned away";

  // Once the workers pass, the same start goes on: the sessions go, and the store (none here)
  // is what answers.
  rig_->app.workers_pass = true;
  EXPECT_EQ(Start(), static_cast<int32_t>(OrvuErr::SaveError));
  EXPECT_EQ(rig_->app.sessions.GetSize(NodeType::kClient), 0u);
}

}  // namespace
