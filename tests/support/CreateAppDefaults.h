// The answers of a server without the modules behind CreateApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// CreateApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/create/CreateApp.h"

namespace testsupport {

class CreateAppDefaults : public CreateApp {
 public:
  bool IsBlockedLink(uint32_t linkId) override {
    (void)linkId;
    return false;
  }
  bool IsBlockedLinkInTable(uint32_t linkId, int table) override {
    (void)linkId;
    (void)table;
    return false;
  }
  NodeCapacityPools* mds_layers() override { return nullptr; }
  NodeCapacityPools* mds_group_layers() override { return nullptr; }
};

}  // namespace testsupport
