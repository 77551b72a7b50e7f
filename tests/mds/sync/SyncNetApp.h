// The server side of the synchronisation tests on the test network: a test application whose
// NIC is the test mgr's address (so the plane list and the datagram server find a local
// network), with the server's own message factory and an acknowledgement store.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/net/sock/AckCache.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/mds/sync/SyncTestApp.h"

namespace synctest {

constexpr const char* kNetMgrIp = "10.250.0.1";
constexpr const char* kNetCidr = "10.250.0.1/32";

inline bool CanBind(const char* ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A direct-work worker on its own queue, stopped by the destructor.
struct QueueWorker {
  explicit QueueWorker(const char* name, QueueWorkType type = QueueWorkType::kNormal)
      : queue(std::make_shared<MultiWorkQueue>(7, 1000)), worker(name, queue, type) {
    worker.set_bufin_len(4096);
    worker.set_bufout_len(8192);
    worker.Start();
  }
  ~QueueWorker() {
    worker.TerminateSelf();
    auto* wake = new DummyWork();
    wake->set_timing(false);
    worker.AddPersonalWork(wake);
    worker.Join();
  }
  std::shared_ptr<MultiWorkQueue> queue;
  Worker worker;
};

class SyncNetApp : public SyncTestApp {
 public:
  SyncNetApp() {
    local_nics->clear();
    local_nics->push_back(nodestest::MakeNic(kNetMgrIp));
    planes = kNetCidr;
  }
  std::string QueryCidrByIp(IpAddr& ip) override { return ip.ToStr() == kNetMgrIp ? kNetCidr : ""; }
  int CidrToId(const std::string& cidr) override { return cidr == kNetCidr ? 1 : -1; }
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  AckCache* ack_store() override { return &acks; }

  NetMessageFactory server_factory;
  AckCache acks;
};

}  // namespace synctest
