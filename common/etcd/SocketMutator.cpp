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

int MyMutateCompare(grpc_socket_mutator*, grpc_socket_mutator*) { return 0; }

void MyMutateDestroy(grpc_socket_mutator* mutator) { delete static_cast<MySocketMutator*>(mutator); }

grpc_socket_mutator* NewSocketMutator(const std::string& device) {
  auto* m = new MySocketMutator();
  m->vtable = &kVtable;
  gpr_ref_init(&m->refcount, 1);
  m->device = device;
  return m;
}

}  // namespace etcd
