// The answers of a server without the modules behind MigrateApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// MigrateApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/migrate/MigrateApp.h"

namespace testsupport {

class MigrateAppDefaults : public MigrateApp {
 public:
  uint32_t sys_epoch() override { return 0; }
};

}  // namespace testsupport
