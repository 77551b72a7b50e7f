// The FUSE test client (orvu-fuse-test) as the mount tests and the mount bench start it: its
// binary, and its command line against a cluster of the end-to-end fixture
// (testpeers::TestFuseMount adds the mount point).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestOss.h"
#include "tests/support/BuildPaths.h"

namespace e2e {

// The FUSE test client of this build; empty when it was not built (no libfuse3-dev).
inline const char* const kFuseBinary = buildpaths::kFuseTestBinary;

// Client client_id of server 1, reading and writing the oss's chunk files below chunks, with
// threads request threads.
inline std::vector<std::string> FuseClientArgs(MdsCluster& cluster, uint32_t client_id, const std::string& chunks,
                                               const std::string& threads) {
  return {"--mds=" + cluster.addr(1) + ":" + std::to_string(cluster.tcp_port(1)),
          "--client-id=" + std::to_string(client_id), "--chunks=" + chunks,
          "--oss=" + cluster.oss().addr() + ":" + std::to_string(cluster.oss().port()), "--threads=" + threads};
}

}  // namespace e2e
