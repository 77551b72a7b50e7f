// The five service stubs of a client's current channel. Included only by the client's own
// sources and by tests: it brings in the generated etcd API headers.
#pragma once

#include <memory>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace etcd {

struct ClientStubs {
  void Reset() {
    lease_stub.reset();
    watch_stub.reset();
    kv_stub.reset();
    maintenance_stub.reset();
    cluster_stub.reset();
  }

  std::unique_ptr<etcdserverpb::KV::Stub> kv_stub;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_stub;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_stub;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance_stub;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster_stub;
};

}  // namespace etcd
