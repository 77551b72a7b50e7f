#include "common/etcd/SocketMutator.h"

#include <sys/socket.h>

namespace etcd {

namespace {
const SocketMutatorVtable kVtable = {nullptr, MyMutateCompare, MyMutateDestroy, MyMutateFd2};
}  // namespace

bool MyMutateFd2(const MutateSocketInfo* info, grpc_socket_mutator* mutator) {
  auto* m = static_cast<MySocketMutator*>(mutator);
  return setsockopt(info->fd, SOL_SOCKET, SO_BINDTODEVICE, m->device.data(),
                    static_cast<socklen_t>(m->device.size())) == 0;
}

// gRPC shares a subchannel among channels whose arguments compare equal: mutators of different
// devices must differ, or a channel meant for one interface would reuse a socket bound to another.
int MyMutateCompare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  return static_cast<MySocketMutator*>(a)->device.compare(static_cast<MySocketMutator*>(b)->device);
}

void MyMutateDestroy(grpc_socket_mutator* mutator) { delete static_cast<MySocketMutator*>(mutator); }

grpc_socket_mutator* NewSocketMutator(const std::string& device) {
  auto* m = new MySocketMutator();
  m->vtable = &kVtable;
  gpr_ref_init(&m->refcount, 1);
  m->device = device;
  return m;
}

}  // namespace etcd
