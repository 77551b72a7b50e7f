// The answers of a server without the modules behind recycle::RecycleApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// recycle::RecycleApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/cleanup/recycle/RecycleApp.h"

namespace testsupport {

class RecycleAppDefaults : public recycle::RecycleApp {
 public:
  MetaKV* meta_kv() override { return nullptr; }
  recycle::MdsRecycleStore* recycle_store() override { return nullptr; }
  MultiWorkQueue* recycle_queue() const override { return nullptr; }
};

}  // namespace testsupport
