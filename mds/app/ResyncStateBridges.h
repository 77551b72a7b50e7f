// The database's and the mirror framework's interfaces both ask for the resync job's state under
// the name resync_job_state, with different types. The application answers both from one
// current_resync_job_state (-1 without a job, else the job's state) through these two bases.
#pragma once

#include "mds/kv/MirrorEnv.h"
#include "mds/net/MirrorCommEnv.h"

class KvMirrorEnvBridge : public kv::MirrorEnv {
 public:
  kv::ResyncJobState resync_job_state() final {
    return static_cast<kv::ResyncJobState>(current_resync_job_state());
  }

 protected:
  virtual int current_resync_job_state() = 0;
};

class MirrorCommEnvBridge : public MirrorCommEnv {
 public:
  int resync_job_state() final { return current_resync_job_state(); }

 protected:
  virtual int current_resync_job_state() = 0;
};
