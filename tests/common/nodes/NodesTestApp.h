// The application of the calling thread for node and pool tests: settings, one loopback local
// NIC, a reply factory and the local node. Installed on construction, removed on destruction.
#pragma once

#include "tests/support/LogCapture.h"

#include <arpa/inet.h>

#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/ICommonConfig.h"
#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/NetApp.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Logger.h"

namespace nodestest {

// Request and reply types of the tests' own exchanges.
constexpr uint16_t kTestReqType = 5000;
constexpr uint16_t kTestRespType = 5001;

class TestFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (auto m = CreateResponseMessage(type)) return m;
    if (auto m = CreateNodesResponseMessage(type)) return m;
    if (type == kTestRespType || type == kTestReqType) return std::make_unique<SimpleIntMsg>(type);
    return std::make_unique<SimpleMsg>(0);
  }
};

inline NicAddress MakeNic(const char* ip, NicAddrType type = NICADDRTYPE_STANDARD, int32_t state = 0,
                          const char* name = "lo") {
  NicAddress nic;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip, &v4) == 1) {
    nic.ip = IpAddr(v4);
  } else {
    inet_pton(AF_INET6, ip, &v6);
    nic.ip = IpAddr(v6);
  }
  nic.type = type;
  nic.set_state(state);
  nic.set_name(name);
  return nic;
}

class NodesTestApp : public AbstractApp, public NetApp, public NodesApp {
 public:
  NodesTestApp() {
    cfg.nr_conn_socks_pernode.value = 6;
    cfg.conn_fallback_secs.value = 900;
    cfg.tcp_buf_size.value = 65536;
    local_nics->push_back(MakeNic("127.0.0.1"));
    Thread::SetCurrentApp(this);
  }
  ~NodesTestApp() override { Thread::SetCurrentApp(nullptr); }

  void Run() override {}
  void StopModules() override {}
  ICommonConfig* common_config() override { return &cfg; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return local_nics; }
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() override { return sync_nics; }
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  Node* local_node() override { return local; }
  bool HasNicDetector() override { return nic_detector; }
  void AddDetectPool(NodeConnPool* pool) override { detect_pools.push_back(pool); }
  void PeerReachableAgain(NodeType type, uint32_t node_id) override { reachable_again.emplace_back(type, node_id); }

  ICommonConfig cfg;
  std::shared_ptr<std::list<NicAddress>> local_nics = std::make_shared<std::list<NicAddress>>();
  std::shared_ptr<std::list<NicAddress>> sync_nics;
  TestFactory factory;
  Node* local = nullptr;
  bool nic_detector = false;
  std::vector<NodeConnPool*> detect_pools;
  std::vector<std::pair<NodeType, uint32_t>> reachable_again;
};


}  // namespace nodestest
