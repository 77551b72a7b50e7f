/*
 * Finds management nodes by sending datagrams to a list of addresses and waiting on the registry
 * until a master appears there. Replies are not read here: the senders only hand out requests, and
 * WaitForMgrHeartbeats learns of success through the registry. Its time and its waits go through a
 * replaceable clock shared by the whole process.
 */
#include <atomic>
#include <climits>
#include <vector>

#include "common/net/message/GetAllMgrIpMsg.h"
#include "common/net/message/HeartbeatRequestMsg.h"
#include "common/net/sock/AbstractUDPServer.h"
#include "common/net/sock/SocketException.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeDatagramTarget.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Time.h"

namespace NodesTk {
namespace {

class CoarseClock : public DiscoveryClock {
 public:
  uint64_t NowMs() override {
    struct timespec ts {};
    Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
    // 12 s and 345678901 ns give 12345 ms.
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  }
  bool WaitForMgr(const NodeStoreServers& mgr_nodes, int ms) override { return mgr_nodes.WaitForMgr(ms); }
};

CoarseClock coarse_clock;
// Never null, since SetDiscoveryClock puts the coarse clock in place of null; readers therefore
// need no check. The pointer does not own the clock, so an installed one must outlive its use.
std::atomic<DiscoveryClock*> discovery_clock{&coarse_clock};

// Keeps the order and any duplicates of the input, so an address listed twice is sent to twice.
std::vector<IpAddr> ParseAddresses(const std::string& text) {
  std::vector<IpAddr> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) {
      IpAddr ip;
      if (SocketTk::IpstrToAddr(text.substr(start, comma - start).c_str(), &ip)) out.push_back(ip);
    }
    start = comma + 1;
  }
  return out;
}

// Catching the exception per datagram lets the callers' loops go on to the next address.
void SendDatagram(AbstractUDPServer* udp, const IpAddr& ip, uint16_t port, const std::vector<char>& buf) {
  try {
    udp->SendBufToAddr(ip, port, buf.data(), buf.size());
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Socket Exception: {}", e.what());
  }
}

uint16_t HeartbeatRequestFlags() {
  NodesApp* app = NodesApp::OfCurrentThread();
  Node* local = app ? app->local_node() : nullptr;
  bool client = local && local->node_type() == NodeType::kClient;
  return HeartbeatRequestMsg::kServerFlags | (client ? HeartbeatRequestMsg::kFlagFromClient : 0);
}

}  // namespace

DiscoveryClock* SetDiscoveryClock(DiscoveryClock* clock) {
  return discovery_clock.exchange(clock ? clock : &coarse_clock);
}

bool WaitForMgrHeartbeats(Thread* thread, AbstractUDPServer* udp, const NodeStoreServers* mgr_nodes,
                          std::string addresses, uint16_t port, unsigned timeout_ms) {
  if (!udp || !mgr_nodes) return false;
  HeartbeatRequestMsg msg;
  msg.set_feature_flags(HeartbeatRequestFlags());
  // The request is serialized once, and the same bytes go to each address in each round.
  const std::vector<char> buf = MsgLib::CreateMsgBuf(msg);
  const std::vector<IpAddr> addrs = ParseAddresses(addresses);

  // Loaded once, so start and all later readings come from the same clock even if another is
  // installed meanwhile.
  DiscoveryClock* clock = discovery_clock.load();
  const uint64_t start = clock->NowMs();
  uint64_t last_round = start;
  // A zero delay lets the first round go out at once.
  uint64_t delay = 0;
  for (;;) {
    if (thread && thread->IsTerminating()) return false;
    // Rounds can start only between waits: with a delay of 1000 ms and full waits of 750 ms, the
    // check fails at 750 and sends at 1500.
    if (clock->NowMs() - last_round >= delay) {
      for (const IpAddr& ip : addrs) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Send HeartbeatRequestMsg to peer_ip={} port={}", ip.ToStr(), port);
        SendDatagram(udp, ip, port, buf);
      }
      last_round = clock->NowMs();
      uint64_t spent = last_round - start;
      // Clamped because the delay function takes an int; its longest step applies long before that
      // limit.
      delay = static_cast<uint64_t>(GetRetryDelayMS(spent > INT_MAX ? INT_MAX : static_cast<int>(spent)));
    }
    // One wait also bounds how long a stop request goes unnoticed, as IsTerminating is tested once
    // per pass.
    if (clock->WaitForMgr(*mgr_nodes, kMgrWaitMs)) return true;
    // Tested only after a wait, so a timeout of 100 ms can still take about 750 ms, and a master
    // found in that wait counts as success.
    if (timeout_ms != 0 && clock->NowMs() - start >= timeout_ms) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "got master mgr timeout");
      udp->UdpSockIdxInc("");
      return false;
    }
  }
}

void SendGetAllMgrIpMsg(std::string& addresses, uint16_t port, AbstractUDPServer* udp, bool with_flag) {
  if (!udp) return;
  GetAllMgrIpMsg msg;
  msg.set_feature_flags(with_flag ? GetAllMgrIpMsg::kFlag : 0);
  const std::vector<char> buf = MsgLib::CreateMsgBuf(msg);
  for (const IpAddr& ip : ParseAddresses(addresses)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Send GetAllMgrIpMsg. peer_ip={}", ip.ToStr());
    SendDatagram(udp, ip, port, buf);
  }
}

bool UpdateMgrMasterNicsStates() {
  NodesApp* app = NodesApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = app ? app->RefMasterMgr() : nullptr;
  if (!mgr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref mgr");
    return false;
  }
  // app is not null here, because mgr could only come from it.
  AbstractUDPServer* udp = app->GetUDPServer();
  if (!udp) return false;
  HeartbeatRequestMsg msg;
  msg.set_feature_flags(HeartbeatRequestFlags());
  AbstractUDPServer::Nodes nodes{std::make_shared<NodeDatagramTarget>(std::move(mgr))};
  udp->SendToNodes(nodes, &msg, 0, 0);
  // True means the request was handed to the datagram server, not that the master answered.
  return true;
}

}  // namespace NodesTk
