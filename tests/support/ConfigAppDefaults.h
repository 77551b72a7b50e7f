// The answers of a server without the modules behind ConfigApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// ConfigApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/config/ConfigApp.h"

namespace testsupport {

class ConfigAppDefaults : public ConfigApp {
 public:
  MultiWorkQueue* gc_queue() override { return nullptr; }
  MultiWorkQueue* s3_gc_queue() override { return nullptr; }
  int64_t tiering_works_in_flight() override { return 0; }
  int64_t bucketlink_works_in_flight() override { return 0; }
};

}  // namespace testsupport
