// The answers of a server in which the modules behind kv::MirrorEnv are not built, for the
// environments of tests: each overrides what its case needs. The server's App implements every
// hook itself, so a hook it lacks does not build.
#pragma once

#include "mds/kv/MirrorEnv.h"

namespace testsupport {

class MirrorEnvDefaults : public kv::MirrorEnv {
 public:
  kv::ResyncJobState resync_job_state() override { return kv::ResyncJobState::kNone; }
  void AbortResyncJob() override {}
  bool full_resync_pending() override { return false; }
  void set_full_resync_pending() override {}
  bool MirrorPeer(uint32_t*, bool*) override { return false; }
  bool HasMirrorMapper() override { return false; }
  bool PeerState(uint32_t, int*, int*) override { return false; }
  bool SetMirrorNeedsResync(bool, const std::string&) override { return false; }
  bool MarkDbError() override { return false; }
  bool AllWorkersTerminated() override { return true; }
  bool disk_state() override { return true; }
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
};

}  // namespace testsupport
