// The answers of a server without the modules behind KvHandlerApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// KvHandlerApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/kv/KvHandlerApp.h"

namespace testsupport {

class KvHandlerAppDefaults : public KvHandlerApp {
 public:
  MetaKV* meta_kv() override { return nullptr; }
  DbRepairer* db_repairer() override { return nullptr; }
  bool IsResyncJobActive() override { return false; }
};

}  // namespace testsupport
