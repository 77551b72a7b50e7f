// The answers of a server without the modules behind kv::RecycleEnv, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// kv::RecycleEnv keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/kv/RecycleEnv.h"
#include "mds/session/EntryLockStore.h"

namespace testsupport {

class RecycleEnvDefaults : public kv::RecycleEnv {
 public:
  bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) override {
    (void)id;
    (void)out;
    return false;
  }
  kv::RecycleFileStore* file_store() override { return nullptr; }
  kv::RecycleSecondary* secondary() override { return nullptr; }
  bool IsRootMirrored() override { return false; }
  // Locks of its own: nothing else locks beside the test.
  EntryLockStore& entry_locks() override { return locks_; }

 private:
  EntryLockStore locks_;
};

}  // namespace testsupport
