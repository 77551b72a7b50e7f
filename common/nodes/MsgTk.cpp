#include "common/nodes/MsgTk.h"

#include <cstring>

#include "common/net/message/NetMessage.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NicAddress.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/SocketException.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Time.h"

namespace mc {

namespace {

constexpr int kReplyTimeoutMs = 3000;

}  // namespace

bool MsgTk::SendReqSpecifySock(const NetMessage* msg, Socket* sock, char* out_buf, uint32_t out_len, char* in_buf,
                               uint32_t in_len) {
  try {
    std::vector<char> encoded = MsgLib::CreateMsgBuf(*msg);
    bool replied;
    if (out_buf && in_buf) {
      if (encoded.size() > out_len) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Request does not fit the send buffer len={} cap={} peer={}",
                 encoded.size(), out_len, sock->peer_name_);
        return false;
      }
      std::memcpy(out_buf, encoded.data(), encoded.size());
      sock->Sendto(out_buf, encoded.size(), 0, nullptr, 0);
      replied = MsgLib::RecvMsgBuf(sock, in_buf, in_len, kReplyTimeoutMs) != 0;
    } else {
      sock->Sendto(encoded.data(), encoded.size(), 0, nullptr, 0);
      MsgLib::RecvBuf reply = MsgLib::RecvMsgBuf(sock, RpcTimeoutCfg::Exact(kReplyTimeoutMs));
      replied = reply.len != 0;
    }
    if (!replied) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to receive response from={} local={}", sock->peer_name_,
               sock->local_name_);
    }
    return replied;
  } catch (const SocketConnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connect peer={} err={}", sock->peer_name_, e.what());
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to send/recv peer={} err={}", sock->peer_name_, e.what());
  }
  return false;
}

std::set<std::string> MsgTk::GetLocalUpCidrs() {
  std::set<std::string> out;
  NetApp* app = NetApp::OfCurrentThread();
  if (!app) return out;
  std::shared_ptr<std::list<NicAddress>> locals = app->local_nic_list_ptr();
  if (!locals) return out;
  for (NicAddress& n : *locals) {
    if (n.state() != 0) continue;
    out.insert(app->QueryCidrByIp(n.ip));
  }
  return out;
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, NicAddress* peer_nic,
                          std::vector<DumpNicStatusData>& out) {
  std::vector<std::pair<const NicAddress*, struct timespec>> marks;
  {
    std::lock_guard<std::mutex> lock(peer_nic->unreachable_mutex());
    marks.assign(peer_nic->unreachable().begin(), peer_nic->unreachable().end());
  }
  if (marks.empty()) return;
  struct timespec now {};
  Time::ReadClock(CLOCK_REALTIME, &now);
  DumpNicStatusData row;
  row.node_id = static_cast<uint16_t>(node->num_id());
  row.is_sync = is_sync;
  row.nic_type = static_cast<uint32_t>(peer_nic->type);
  row.address = peer_nic->ip.ToStr();
  for (auto& [local, when] : marks) {
    int64_t ms = (int64_t(now.tv_sec) - when.tv_sec) * 1000 + (int64_t(now.tv_nsec) - when.tv_nsec) / 1000000;
    std::string addr = local ? local->ip.ToStr() : (peer_nic->ip.IsIpv6() ? "::" : "0.0.0.0");
    row.locals.emplace_back(std::move(addr), static_cast<uint64_t>(ms < 0 ? 0 : ms) / 1000);
  }
  out.push_back(std::move(row));
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, std::vector<DumpNicStatusData>& out) {
  NodeConnPool* pool = is_sync ? node->sync_pool() : node->conn_pool();
  if (!pool) return;
  std::shared_ptr<std::list<NicAddress>> nics = pool->nic_list_ptr();
  if (!nics) return;
  for (NicAddress& n : *nics) PushNicStatus(node, is_sync, &n, out);
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, std::vector<DumpNicStatusData>& out) {
  PushNicStatus(node, false, out);
  PushNicStatus(node, true, out);
}

std::vector<DumpNicStatusData> MsgTk::GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::vector<DumpNicStatusData> out;
  for (const auto& node : nodes) PushNicStatus(node, out);
  return out;
}

}  // namespace mc
