// The answers of a server without the modules behind RenameApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// RenameApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/net/handlers/rename/RenameApp.h"

namespace testsupport {

class RenameAppDefaults : public RenameApp {
 public:
  TimerQueue* rename_timer_queue() override { return nullptr; }
  bool enable_client_xattr() override { return setting_defaults::kEnableClientXattr; }
};

}  // namespace testsupport
