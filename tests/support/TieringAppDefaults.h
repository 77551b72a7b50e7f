// The answers of a server without the modules behind tiering::TieringApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// tiering::TieringApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/tiering/TieringApp.h"

namespace testsupport {

class TieringAppDefaults : public tiering::TieringApp {
 public:
  NodeStoreServers* tiering_mds_nodes() override { return nullptr; }
  OsdStateStore* tiering_mds_states() override { return nullptr; }
  MirrorMapper* tiering_mds_mirror_map() override { return nullptr; }
  std::unique_ptr<tiering::FlushExport> NewFlushExport(const S3BucketCfg& cfg,
                                                       std::shared_ptr<MultiWorkQueue> put_queue,
                                                       std::shared_ptr<TieringRecord> record) override {
    (void)cfg;
    (void)put_queue;
    (void)record;
    return nullptr;
  }
  bool MarkSecondaryStale(const std::string& who) override {
    (void)who;
    return false;
  }
};

}  // namespace testsupport
