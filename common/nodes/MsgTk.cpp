/*
 * Sends one request over chosen networks in parallel, makes single exchanges on a socket the
 * caller holds, and turns the failure marks kept on peer NICs into report rows. SendReq picks the
 * usable networks, queues one SpecialWork for each and waits on the SpecialWorkArgs they share.
 * Each work encodes the request itself, exchanges it through the node's connection pool and merges
 * the answer into the shared result. The request belongs to the caller, so SendReq may return only
 * when every work has encoded it, though not every work need have finished.
 */
#include "common/nodes/MsgTk.h"

#include <chrono>
#include <cstring>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NicAddress.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/SocketException.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/Time.h"

namespace mc {

namespace {

constexpr int kReplyTimeoutMs = 3000;
constexpr int kSpecialReplyTimeoutMs = 120000;
// Combined with a network's id to form the work's queue id; SendReq asks CanAddWork with the same
// number.
constexpr int kStatsMsgId = 1057;
constexpr uint16_t kConsistencyRespType = 1058;
// Must equal the initial SpecialWorkArgs::result, since HandlerResp and the callers of SendReq
// both read this value as no answer yet.
constexpr uint32_t kRpcSendFailed = 3;

std::string NodeLabel(const Node& node) {
  return NodeTypeToStr(node.node_type()) + "." + node.name() + "." + std::to_string(node.num_id());
}

// Gives -1 on a thread without a NetApp. SpecialWork's constructor calls it too, so the id is
// resolved on the thread that runs SendReq, not on the worker.
int CidrToId(const std::string& cidr) {
  NetApp* app = NetApp::OfCurrentThread();
  return app ? app->CidrToId(cidr) : -1;
}

}  // namespace

SpecialWork::SpecialWork(std::shared_ptr<SpecialWorkArgs> args, std::string cidr)
    : args_(std::move(args)), cidr_(std::move(cidr)), cidr_id_(MultiWorkQueue::CombineIDs(CidrToId(cidr_), kStatsMsgId)) {}

void SpecialWork::Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) {
  NodeConnPool* pool = args_->use_sync_pool ? args_->node->sync_pool() : args_->node->conn_pool();
  const std::string peer = NodeLabel(*args_->node);
  std::vector<char> encoded = MsgLib::CreateMsgBuf(*args_->msg);
  // From here on args_->msg must not be touched: once the countdown reaches 0, SendReq may return
  // and the caller may destroy the message. Later steps use only the encoded copy.
  args_->not_encoded.fetch_sub(1);
  // A request the worker's buffer cannot hold is not sent at all.
  if (!bufIn || encoded.size() > lenIn) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Request does not fit the send buffer len={} cap={} peer={} cidr={}",
             encoded.size(), lenIn, peer, cidr_);
  } else if (pool) {
    std::memcpy(bufIn, encoded.data(), encoded.size());
    unsigned len = static_cast<unsigned>(encoded.size());
    // One retry, on a newly acquired socket because the failed one was invalidated. The peer can
    // receive the request twice, as the first may have arrived with only its reply lost. Two
    // silent attempts can hold the worker for about 240 seconds.
    if (!Communicate(bufIn, bufOut, lenOut, pool, peer, len)) Communicate(bufIn, bufOut, lenOut, pool, peer, len);
  }
  // Oversized and failed requests are counted as well, so SendReq need not sit out its one-second
  // wait for them. HandlerResp has already stored its answer by now, so a full count means the
  // result is complete.
  std::lock_guard<std::mutex> lock(args_->finished_mutex);
  ++args_->finished;
  args_->finished_cond.notify_all();
}

bool SpecialWork::Communicate(char* send_buf, char* recv_buf, unsigned recv_len, NodeConnPool* pool,
                              const std::string& peer, unsigned send_len) {
  Socket* sock = nullptr;
  try {
    sock = pool->AcquireSpecialSocket(cidr_);
    if (!sock) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to acquire socket from={} cidr={}", peer, cidr_);
      // True although nothing was sent: it keeps Process from retrying when the pool has no stream
      // to give.
      return true;
    }
    sock->Sendto(send_buf, send_len, 0, nullptr, 0);
    unsigned long len = recv_buf ? MsgLib::RecvMsgBuf(sock, recv_buf, recv_len, kSpecialReplyTimeoutMs) : 0;
    if (len == 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to receive response from={} cidr={}", sock->peer_ip_.ToStr(),
               cidr_);
      pool->InvalidateSpecialStreamSocket(cidr_, sock);
      return false;
    }
    NetApp* app = NetApp::OfCurrentThread();
    AbstractNetMessageFactory* factory = app ? app->net_msg_factory() : nullptr;
    std::unique_ptr<NetMessage> reply = factory ? factory->CreateMessage(recv_buf, len) : nullptr;
    uint32_t type = reply ? reply->msg_type() : 0;
    if (reply && type == args_->resp_type) {
      sock->pair_nic_list_.reset();
      sock->local_nic_ = nullptr;
      // The socket belongs to the pool again after this call, so only the reply is used below.
      pool->ReleaseSpecialStreamSocket(cidr_, sock);
      HandlerResp(reply.get());
      return true;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Receive invalid response msg_type={} expected_type={} peer={} cidr={}", type,
             args_->resp_type, sock->peer_ip_.ToStr(), cidr_);
    pool->InvalidateSpecialStreamSocket(cidr_, sock);
    return false;
  } catch (const SocketConnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connect peer={} cidr={} err={}", peer, cidr_, e.what());
  } catch (const SocketException& e) {
    if (sock && sock->first_used()) pool->AddUnreachable(sock);
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to send peer={} cidr={} err={}", peer, cidr_, e.what());
  }
  // Both handlers fall through to here. The socket is still null when acquiring it threw, and then
  // there is nothing to give back.
  if (sock) pool->InvalidateSpecialStreamSocket(cidr_, sock);
  return false;
}

void SpecialWork::HandlerResp(NetMessage* reply) {
  if (reply->msg_type() != kConsistencyRespType) return;
  auto* int_reply = dynamic_cast<SimpleIntMsg*>(reply);
  if (!int_reply) return;
  uint32_t r = int_reply->value();
  if (r != 0) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Mgr node can't accept osd state cidr={} result={}", cidr_, r);
  } else {
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Mgr node accept osd state cidr={}", cidr_);
  }
  std::lock_guard<std::mutex> lock(args_->result_mutex);
  // A 0 sticks, and a 3 never replaces another answer. With answers 5, 0, 7 in that order the
  // result goes from 3 to 5 to 0 and stays 0; with 5, 3 it stays 5.
  if (args_->result != 0 && r != kRpcSendFailed) args_->result = r;
}

uint32_t MsgTk::SendReq(const std::shared_ptr<Node>& node, const NetMessage* msg, uint32_t resp_type,
                        const std::string& cidrs, MultiWorkQueue* queue) {
  std::vector<std::string> pieces;
  StringTk::explode(cidrs, ',', &pieces);
  std::set<std::string> up = GetLocalUpCidrs();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "MC send request cidrs={} new_cidr_list.size={}", cidrs, pieces.size());
  std::vector<std::string> targets;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!queue->CanAddWork(CidrToId(piece), kStatsMsgId)) continue;
    if (up.count(piece)) {
      targets.push_back(piece);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "No good local nic for cidr={} and will not send msg to {}", piece,
               NodeLabel(*node));
    }
  }
  // The encode countdown is eight bits wide; there are never that many networks.
  if (targets.size() > 255) targets.resize(255);
  if (targets.empty()) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "MC send request new_cidr_list is null");
    return kRpcSendFailed;
  }
  auto args = std::make_shared<SpecialWorkArgs>();
  args->node = node;
  args->msg = msg;
  args->resp_type = resp_type;
  // Set before the first work is queued, because a worker may count down at once.
  args->not_encoded = static_cast<uint8_t>(targets.size());
  for (const std::string& cidr : targets) queue->AddDirectWork(new SpecialWork(args, cidr), 0xFFFFFFFF);

  std::unique_lock<std::mutex> lock(args->finished_mutex);
  for (;;) {
    // The wait releases finished_mutex, letting works report. With three targets, all encoded but
    // only two finished after one second, SendReq returns what those two gave; the third runs on
    // and its answer is not seen. If one has not encoded yet, another second is waited.
    bool all = args->finished_cond.wait_for(lock, std::chrono::seconds(1),
                                            [&] { return args->finished == targets.size(); });
    if (all || args->not_encoded.load() == 0) break;
  }
  lock.unlock();
  // Works that are still running may write the result now, so it is read under its lock.
  std::lock_guard<std::mutex> result_lock(args->result_mutex);
  return args->result;
}

// The socket stays with the caller on every outcome: it is neither closed nor returned to a pool
// here. If just one of the two buffers is given, it is ignored and the allocating path is taken.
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

// State 0 counts as up. Two such NICs in one network give a single entry. Without a NetApp or NIC
// list the set is empty, which makes SendReq return 3.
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
                          const struct timespec& now, std::vector<DumpNicStatusData>& out) {
  std::vector<std::pair<const NicAddress*, struct timespec>> marks;
  {
    std::lock_guard<std::mutex> lock(peer_nic->unreachable_mutex());
    // Copied so that the mutex is not held while addresses are formatted.
    marks.assign(peer_nic->unreachable().begin(), peer_nic->unreachable().end());
  }
  if (marks.empty()) return;
  DumpNicStatusData row;
  row.node_id = static_cast<uint16_t>(node->num_id());
  row.sync_pool = is_sync;
  row.nic_type = static_cast<uint32_t>(peer_nic->type);
  row.ip = peer_nic->ip.ToStr();
  for (auto& [local, when] : marks) {
    // The nanosecond part may be negative and borrows from the seconds: now 100.2 and mark 98.9
    // give 2000 - 700 = 1300 ms, reported as 1 second. A mark later than now, possible when the
    // clock is set back, is reported as 0.
    int64_t ms = (int64_t(now.tv_sec) - when.tv_sec) * 1000 + (int64_t(now.tv_nsec) - when.tv_nsec) / 1000000;
    DumpNicUnreachable entry;
    // A mark without a local NIC is shown as the wildcard address of the peer's family.
    entry.ip = local ? local->ip.ToStr() : (peer_nic->ip.IsIpv6() ? "::" : "0.0.0.0");
    entry.age_secs = static_cast<uint64_t>(ms < 0 ? 0 : ms) / 1000;
    row.unreachable.push_back(std::move(entry));
  }
  out.push_back(std::move(row));
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, const struct timespec& now,
                          std::vector<DumpNicStatusData>& out) {
  NodeConnPool* pool = is_sync ? node->sync_pool() : node->conn_pool();
  if (!pool) return;
  std::shared_ptr<std::list<NicAddress>> nics = pool->nic_list_ptr();
  if (!nics) return;
  // Works on the pool's own entries, as the marks and their mutex live in them; the shared pointer
  // keeps the list alive meanwhile.
  for (NicAddress& n : *nics) PushNicStatus(node, is_sync, &n, now, out);
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, const struct timespec& now,
                          std::vector<DumpNicStatusData>& out) {
  PushNicStatus(node, false, now, out);
  PushNicStatus(node, true, now, out);
}

// Null nodes are skipped. A single now serves all rows, so their ages can be compared.
std::vector<DumpNicStatusData> MsgTk::GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes,
                                                       const struct timespec& now) {
  std::vector<DumpNicStatusData> out;
  for (const auto& node : nodes) {
    if (node) PushNicStatus(node, now, out);
  }
  return out;
}

std::vector<DumpNicStatusData> MsgTk::GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes) {
  struct timespec now {};
  Time::ReadClock(CLOCK_REALTIME, &now);
  return GetNicStatusData(nodes, now);
}

}  // namespace mc
