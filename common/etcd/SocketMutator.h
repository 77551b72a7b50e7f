// A gRPC socket mutator that binds every socket of a channel to one network interface
// (SO_BINDTODEVICE). No installed gRPC header declares a mutator's layout, so the layout of the
// gRPC release we build against (1.51) is declared here, once. Internal to the etcd client.
#pragma once

#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/support/sync.h>

#include <string>

namespace etcd {

// gRPC's grpc_fd_usage and grpc_mutate_socket_info.
enum MutateFdUsage : int {
  kFdClientConnectionUsage = 0,
  kFdServerListenerUsage = 1,
  kFdServerConnectionUsage = 2,
};
struct MutateSocketInfo {
  int fd;
  MutateFdUsage usage;
};
// gRPC's grpc_socket_mutator_vtable, in gRPC's order.
struct SocketMutatorVtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const MutateSocketInfo* info, grpc_socket_mutator* mutator);
};

}  // namespace etcd

// gRPC's mutator header: the function table and the reference count.
struct grpc_socket_mutator {
  const etcd::SocketMutatorVtable* vtable;
  gpr_refcount refcount;
};

namespace etcd {

struct MySocketMutator : grpc_socket_mutator {
  std::string device;
};

// Binds the socket to the mutator's device; true exactly when the option was set.
bool MyMutateFd2(const MutateSocketInfo* info, grpc_socket_mutator* mutator);
// Orders mutators by device: equal devices compare equal.
int MyMutateCompare(grpc_socket_mutator* a, grpc_socket_mutator* b);
void MyMutateDestroy(grpc_socket_mutator* mutator);

// A new mutator holding one reference, which the channel arguments it is handed to take over.
grpc_socket_mutator* NewSocketMutator(const std::string& device);

}  // namespace etcd
