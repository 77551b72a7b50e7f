/*
 * Plays a cluster's management node on one address, with a thread reading UDP datagrams and a
 * ScriptedPeer handing in stream messages. Both paths record a message first and then build the
 * reply from cluster_, the picture that tests shape through Update, PublishOss and ListClient. A
 * stream message passes a per-type script before NormalAnswer reads the picture, while
 * HandleDatagram answers without scripts and adds registering metadata servers to the same
 * picture. mutex_ guards the picture, scripts and records and is not recursive, so sinks and
 * answer functions are called after it is released.
 */
#include "tests/peers/TestMgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/net/message/AckMsg.h"
#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/message/S3RespMsgs.h"
#include "common/net/message/HeartbeatRequestMsg.h"
#include "common/net/message/MakeFileSystemMsgs.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/s3link/BlockIOOpMsg.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/net/sock/NicAddress.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/RegisterNodeMsg.h"
#include "tests/peers/ScriptedPeer.h"

namespace testpeers {

namespace {

// Bounds how long ServeUdp sleeps before it looks at stop_ again, so Stop waits about 50 ms for an
// idle UDP thread.
constexpr int kPollMs = 50;
// Above the largest payload an IPv4 UDP datagram can carry (65507 bytes), so recvfrom does not cut
// a datagram short.
constexpr size_t kMaxDatagram = 65536;

// The header goes in before the payload is decoded, so a decoder that depends on header fields
// such as the feature flags finds those of the received message. m.bytes must hold at least
// kMsgHeaderLen bytes, because the payload length is an unsigned difference.
template <class M>
bool DecodeInto(M& msg, const PeerMsg& m) {
  msg.header() = m.header;
  return msg.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen);
}

NicAddress NicOf(const std::string& addr, const char* name = "mgr0") {
  NicAddress nic;
  in_addr v4{};
  inet_pton(AF_INET, addr.c_str(), &v4);
  nic.ip = IpAddr(v4);
  nic.type = NICADDRTYPE_STANDARD;
  nic.set_name(name);
  return nic;
}

std::string AddrText(const struct sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Gives false for anything but dotted IPv4; host names are not resolved. Port 0 is passed through,
// which lets bind choose a free port.
bool ToSockaddr(const std::string& ip, uint16_t port, struct sockaddr_in* sa) {
  *sa = {};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1;
}

}  // namespace

// The order of the steps matters. The UDP port and the default pool are set before the
// ScriptedPeer exists, because its callback reads the picture. The UDP thread starts last, because
// a heartbeat reply calls tcp_port(), which dereferences tcp_.
TestMgr::TestMgr(const std::string& addr, uint16_t tcp_port, uint16_t udp_port, uint32_t node_id)
    : addr_(addr), node_id_(node_id), start_(std::chrono::steady_clock::now()) {
  struct sockaddr_in sa {};
  if (!ToSockaddr(addr, udp_port, &sa)) throw std::runtime_error("bad mgr address");
  udp_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  socklen_t len = sizeof(sa);
  // getsockname writes the bound address back into sa, which is how the real port becomes known
  // when udp_port was 0. The descriptor is closed here before throwing, since the destructor does
  // not run for an object whose constructor throws.
  if (udp_fd_ < 0 || bind(udp_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 ||
      getsockname(udp_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
    if (udp_fd_ >= 0) close(udp_fd_);
    throw std::runtime_error("mgr udp bind failed");
  }
  udp_port_ = ntohs(sa.sin_port);
  // A default pool, as every cluster has one.
  cluster_.pools.push_back(MakePool(1, "Default"));
  tcp_ = std::make_unique<ScriptedPeer>(
      [this](const PeerMsg& m) {
        bool closeIt = false;
        bool silent = false;
        int delay = 0;
        std::vector<char> reply = AnswerStream(m, &closeIt, &silent, &delay);
        if (closeIt) {
          PeerAction a = PeerAction::Close();
          a.delay_ms = delay;
          return a;
        }
        // An empty reply counts as silence too, so a request that NormalAnswer can't decode, or a
        // type it has no case for, gets no bytes and the connection is not closed for it.
        if (silent || reply.empty()) {
          PeerAction a = PeerAction::None();
          a.delay_ms = delay;
          return a;
        }
        return PeerAction::Raw(std::move(reply), delay);
      },
      addr, tcp_port);
  udp_thread_ = std::thread([this] { ServeUdp(); });
}

// The threads are stopped before the descriptor is closed; otherwise ServeUdp could poll a closed
// descriptor number, or one the process has already given to something else.
TestMgr::~TestMgr() {
  Stop();
  if (udp_fd_ >= 0) close(udp_fd_);
}

// A second call, such as the destructor's after an explicit Stop, finds the UDP thread no longer
// joinable and skips the join. It must not be called from a record sink, which can run on the UDP
// thread: that thread would then try to join itself.
void TestMgr::Stop() {
  stop_ = true;
  if (udp_thread_.joinable()) udp_thread_.join();
  if (tcp_) tcp_->Stop();
}

// PublishOss writes to index 0 of the osd and mirror lists without growing them, so a pool that a
// test adds through Update needs these sizes as well before storage servers are published into it.
PoolRecord TestMgr::MakePool(uint16_t id, const std::string& description) {
  PoolRecord pool;
  pool.id = id;
  pool.description = description;
  // One list per capacity layer.
  pool.osd_pools.layers.resize(4);
  pool.osd_pools.grouped.resize(4);
  pool.mirror_layers.resize(4);
  pool.standby_layers.resize(4);
  pool.ec_layers.resize(4);
  return pool;
}

uint16_t TestMgr::tcp_port() const { return tcp_->port(); }

// Stays in force until set again for the type; a default MgrAnswer brings back the normal answer.
// A function set through SetAnswerFn for the same type wins over it.
void TestMgr::SetAnswer(uint16_t type, MgrAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[type] = answer;
}

// An empty function hands the type back to SetAnswer's entry, since AnswerStream calls choose only
// when it holds a target.
void TestMgr::SetAnswerFn(uint16_t type, std::function<MgrAnswer(const MgrRecord&)> choose) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_fns_[type] = std::move(choose);
}

// The flag is atomic because the UDP thread reads it at points where mutex_ is not held.
void TestMgr::SetAckHeartbeats(bool ack) { ack_heartbeats_ = ack; }

void TestMgr::SetPushNewNodes(bool push) { push_new_nodes_ = push; }

// change runs with mutex_ held, so it sees and leaves a consistent picture, but it must not call
// back into methods that lock, such as cluster() or Count: that would deadlock.
void TestMgr::Update(const std::function<void(MgrCluster&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(cluster_);
}

void TestMgr::ServeStalePicture(const std::vector<std::string>& ips) {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_ips_ = ips;
  // The snapshot copies the lists but shares the Node objects. It stays frozen because ListClient
  // and PublishOss put a new Node in the list instead of altering the old one. A further call with
  // addresses takes a fresh snapshot.
  stale_picture_ = ips.empty() ? nullptr : std::make_unique<MgrCluster>(cluster_);
}

void TestMgr::SetUnheardBy(const std::vector<std::string>& ips) {
  std::lock_guard<std::mutex> lock(mutex_);
  unheard_ips_ = ips;
}

MgrCluster TestMgr::cluster() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cluster_;
}

namespace {

// Sets the value at id's place in a pair of parallel lists, appending id when it is new.
template <class V>
void SetParallel(std::list<uint16_t>& ids, std::list<V>& values, uint16_t id, V value) {
  // The two iterators step together because a value belongs to an id by position alone. With ids
  // {101, 102} and values {1, 1}, setting 102 to 2 gives {1, 2}, while setting 103 to 2 appends to
  // both lists and keeps them equally long.
  auto v = values.begin();
  for (auto i = ids.begin(); i != ids.end() && v != values.end(); ++i, ++v) {
    if (*i == id) {
      *v = value;
      return;
    }
  }
  ids.push_back(id);
  values.push_back(value);
}

// The same positional rule as SetParallel over three lists: ids, reach and consistency must stay
// equally long, so a new id appends to each of them. The group lists are not touched.
void SetState(MgrStates& s, uint16_t id, uint8_t reach, uint8_t consistency) {
  auto r = s.reach.begin();
  auto c = s.consistency.begin();
  for (auto i = s.ids.begin(); i != s.ids.end() && r != s.reach.end() && c != s.consistency.end(); ++i, ++r, ++c) {
    if (*i == id) {
      *r = reach;
      *c = consistency;
      return;
    }
  }
  s.ids.push_back(id);
  s.reach.push_back(reach);
  s.consistency.push_back(consistency);
}

// Keeps the first position of an id, so publishing the same server twice leaves the member lists
// unchanged.
void AddOnce(std::list<uint16_t>& ids, uint16_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// The node is built with both ports 0. An entry with the same id is replaced by a new object, so
// copies of the picture that share the old Node keep what they had.
void TestMgr::ListClient(uint32_t node_id, const std::string& addr) {
  auto node = std::make_shared<Node>("client" + std::to_string(node_id), node_id, 0, 0,
                                     std::list<NicAddress>{NicOf(addr, "cl0")}, nullptr);
  node->set_node_type(NodeType::kClient);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = cluster_.clients;
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const std::shared_ptr<Node>& n) { return n->num_id() == node_id; });
  if (same != list.end()) {
    *same = node;
  } else {
    list.push_back(node);
  }
}

void TestMgr::PublishOss(const MgrOss& oss) {
  auto node = std::make_shared<Node>(oss.name, oss.node_id, oss.udp_port, oss.tcp_port,
                                     std::list<NicAddress>{NicOf(oss.addr, "oss0")}, nullptr);
  node->set_node_type(NodeType::kOss);
  std::lock_guard<std::mutex> lock(mutex_);
  MgrCluster& c = cluster_;
  auto same = std::find_if(c.oss.begin(), c.oss.end(),
                           [&](const std::shared_ptr<Node>& n) { return n->num_id() == oss.node_id; });
  if (same != c.oss.end()) {
    *same = node;
  } else {
    c.oss.push_back(node);
  }
  auto pool = std::find_if(c.pools.begin(), c.pools.end(), [&](const PoolRecord& p) { return p.id == oss.pool_id; });
  // Without in_pool a missing pool is not created and pool may stay at end(), which is why the
  // later uses of it come after an in_pool check. push_back can move the vector's storage, so the
  // iterator is taken again from the end.
  if (pool == c.pools.end() && oss.in_pool) {
    c.pools.push_back(MakePool(oss.pool_id, "Pool" + std::to_string(oss.pool_id)));
    pool = c.pools.end() - 1;
  }
  // For node 1 with targets 101 and 102 in pool 1, osd_ids gains 101 and 102, osd_nodes gains 1
  // and 1, and grouped[0][1] becomes {101, 102}. Targets published earlier but not listed now are
  // left as they are.
  for (uint16_t target : oss.targets) {
    SetParallel(c.osd_ids, c.osd_nodes, target, oss.node_id);
    auto state = oss.states.find(target);
    const uint8_t reach = state != oss.states.end() ? state->second.first : 0;
    const uint8_t consistency = state != oss.states.end() ? state->second.second : 0;
    SetState(c.oss_states, target, reach, consistency);
    // A target outside the pools is still in the target map and the state lists, which were filled
    // just above.
    if (!oss.in_pool) continue;
    pool->osds.insert(target);
    AddOnce(pool->osd_pools.layers[0].ids, target);
    AddOnce(pool->osd_pools.grouped[0][oss.node_id], target);
    pool->osd_pools.osd_to_node[target] = oss.node_id;
  }
  for (const MgrOss::Group& g : oss.groups) {
    MgrStates& s = c.oss_states;
    auto master = s.masters.begin();
    auto secondary = s.secondaries.begin();
    bool found = false;
    // The loop tests the end of group_ids alone, so masters and secondaries must be at least as
    // long. A known group gets its members replaced in place; an unknown one is appended to the
    // three lists below.
    for (auto id = s.group_ids.begin(); id != s.group_ids.end(); ++id, ++master, ++secondary) {
      if (*id == g.id) {
        *master = g.master;
        *secondary = g.secondary;
        found = true;
      }
    }
    if (!found) {
      s.group_ids.push_back(g.id);
      s.masters.push_back(g.master);
      s.secondaries.push_back(g.secondary);
    }
    if (!oss.in_pool) continue;
    pool->mirror_groups.insert(g.id);
    AddOnce(pool->mirror_layers[0].ids, g.id);
  }
}

std::vector<MgrRecord> TestMgr::records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t TestMgr::Count(uint16_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const MgrRecord& r) { return r.type == type; }));
}

// Counts from the start of the records, not from this call: a test that has already seen two
// messages and wants one more must pass n = 3. With record keeping turned off the count stands
// still, so a wait for more runs into the timeout.
bool TestMgr::WaitFor(uint16_t type, size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                             [&](const MgrRecord& r) { return r.type == type; })) >= n;
  });
}

void TestMgr::SetRecordSink(std::function<void(const MgrRecord&)> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

int64_t TestMgr::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void TestMgr::SetKeepRecords(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_records_ = keep;
}

// The sink is copied under the lock and called after it is released, so it may itself use
// records() or Update. It can be called from the UDP thread and the stream side at the same time,
// and a sink that has just been replaced may still get one record.
void TestMgr::Record(MgrRecord rec) {
  rec.at_ms = NowMs();
  std::function<void(const MgrRecord&)> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_records_) records_.push_back(rec);
    sink = sink_;
  }
  cond_.notify_all();
  if (sink) sink(rec);
}

// Recording comes before the answer is chosen, so WaitFor returning true means the request has
// arrived, not that its reply has gone out.
std::vector<char> TestMgr::AnswerStream(const PeerMsg& msg, bool* close, bool* silent, int* delay_ms) {
  MgrRecord rec;
  rec.type = msg.header.msg_type;
  rec.from = "tcp#" + std::to_string(msg.conn);
  rec.peer_ip = msg.peer_ip;
  rec.header = msg.header;
  rec.bytes = msg.bytes;
  // A copy for choose, because rec is moved away on the next line. Its at_ms is still 0, since
  // Record stamps the time on its own object.
  const MgrRecord seen = rec;
  Record(std::move(rec));

  MgrAnswer answer;
  std::function<MgrAnswer(const MgrRecord&)> choose;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(msg.header.msg_type);
    if (it != answers_.end()) answer = it->second;
    auto fn = answer_fns_.find(msg.header.msg_type);
    if (fn != answer_fns_.end()) choose = fn->second;
  }
  // Called without the lock, so choose may use Update to change the picture that NormalAnswer is
  // about to read.
  if (choose) answer = choose(seen);
  *delay_ms = answer.delay_ms;
  switch (answer.kind) {
    case MgrAnswer::kClose: *close = true; return {};
    case MgrAnswer::kSilence: *silent = true; return {};
    case MgrAnswer::kTryAgain: return ScriptedPeer::Encode(SpecialRespMsg(0, "scripted try again"));
    case MgrAnswer::kResult:
      // These two types have their own reply messages and side effects in NormalAnswer, so the
      // scripted result is passed there. Other types get a plain integer under the request's type
      // plus one: 1224 scripted with result 5 is answered as type 1225 with value 5, and the
      // picture is not read.
      if (msg.header.msg_type != ChangeOsdConsistencyStatesMsg::kMsgType &&
          msg.header.msg_type != SetOsdInfoMsg::kMsgType) {
        return ScriptedPeer::Encode(SimpleIntMsg(static_cast<uint16_t>(msg.header.msg_type + 1), answer.result));
      }
      return NormalAnswer(msg, answer.result);
    case MgrAnswer::kNormal: return NormalAnswer(msg, 0);
  }
  return {};
}

// Holds mutex_ until the reply is encoded, so no Update can change the lists between PointTo and
// the finished bytes. result can be non-zero only for ChangeOsdConsistencyStatesMsg and
// SetOsdInfoMsg, the two types AnswerStream passes a scripted result for.
std::vector<char> TestMgr::NormalAnswer(const PeerMsg& msg, uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool stale = stale_picture_ != nullptr &&
                     std::find(stale_ips_.begin(), stale_ips_.end(), msg.peer_ip) != stale_ips_.end();
  // Cases read through c, which may be the snapshot, but write to cluster_ directly. A sender on
  // the stale list can therefore change the live picture and still be shown the old one.
  const MgrCluster& c = stale ? *stale_picture_ : cluster_;
  switch (msg.header.msg_type) {
    case GetNodesMsg::kMsgType: {
      GetNodesMsg req;
      if (!DecodeInto(req, msg)) return {};
      GetNodesRespMsg resp;
      // Echoes the request's feature flags with kFlagShortAnswer cleared. The cast narrows the
      // value again, as the operators promote it to int.
      resp.set_feature_flags(static_cast<uint16_t>(msg.header.feature_flags & ~GetNodesRespMsg::kFlagShortAnswer));
      resp.last_page = true;
      // A node type matching none of the three still gets a reply, with no nodes in it. The root
      // fields are filled for metadata servers alone.
      if (req.node_type == static_cast<uint32_t>(NodeType::kMds)) {
        resp.nodes = c.mds;
        resp.root_node_id = c.root_id;
        resp.root_is_mirrored = c.root_mirrored;
      } else if (req.node_type == static_cast<uint32_t>(NodeType::kOss)) {
        resp.nodes = c.oss;
      } else if (req.node_type == static_cast<uint32_t>(NodeType::kClient)) {
        resp.nodes = c.clients;
      }
      // Node lists travel sorted by id, unless a test plays a mgr that sends its own order.
      if (!c.node_lists_as_given) {
        std::sort(resp.nodes.begin(), resp.nodes.end(), [](const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) {
          return a->num_id() < b->num_id();
        });
      }
      return ScriptedPeer::Encode(resp);
    }
    case 1025: {
      GetOsdMappingsRespMsg resp;
      resp.osd_ids.PointTo(&c.osd_ids);
      resp.node_ids.PointTo(&c.osd_nodes);
      return ScriptedPeer::Encode(resp);
    }
    case 1053: {
      SimpleIntMsg req(1053);
      if (!DecodeInto(req, msg)) return {};
      // Any value other than kMds selects the storage states.
      const MgrStates& s = req.value() == static_cast<uint32_t>(NodeType::kMds) ? c.mds_states : c.oss_states;
      GetStatesAndMirrorGroupsRespMsg resp;
      resp.group_ids.PointTo(&s.group_ids);
      resp.master_ids.PointTo(&s.masters);
      resp.secondary_ids.PointTo(&s.secondaries);
      resp.target_ids.PointTo(&s.ids);
      resp.reach_states.PointTo(&s.reach);
      resp.consistency_states.PointTo(&s.consistency);
      if (msg.header.feature_flags & GetStatesAndMirrorGroupsRespMsg::kFlagInfoText) {
        resp.set_feature_flags(GetStatesAndMirrorGroupsRespMsg::kFlagInfoText);
        resp.info_text = "7.5.0.0.T.M";
      }
      return ScriptedPeer::Encode(resp);
    }
    case 1066: {
      GetPoolRespMsg resp;
      resp.set_feature_flags(msg.header.feature_flags & GetPoolRespMsg::kFlagPaddedWithEC);
      resp.pools.PointTo(&c.pools);
      return ScriptedPeer::Encode(resp);
    }
    case 1079: {
      GetStandbyGroupsRespMsg resp;
      resp.group_ids.PointTo(&c.standby_ids);
      resp.master_ids.PointTo(&c.standby_masters);
      resp.secondary_ids.PointTo(&c.standby_members);
      return ScriptedPeer::Encode(resp);
    }
    case ListProjectQuotaInfoMsg::kMsgType: {
      ListProjectQuotaInfoMsg req;
      if (!DecodeInto(req, msg)) return {};
      ListProjectQuotaInfoRespMsg resp;
      resp.op = req.query_type;
      // The whole list is sent whatever the query asks for; nothing is filtered here.
      resp.projects = c.project_quotas;
      return ScriptedPeer::Encode(resp);
    }
    case 1088: {
      ConfigRespMsg resp;
      if (!c.config.empty()) {
        resp.set_feature_flags(ConfigRespMsg::kFlagKeyValues);
        resp.key_values = c.config;
      }
      return ScriptedPeer::Encode(resp);
    }
    // A server's NIC report: taken as it is.
    case PublishNicsStatesMsg::kMsgType: return ScriptedPeer::Encode(PublishNicsStatesRespMsg(0));
    case RegisterNodeMsg::kMsgType: {
      RegisterNodeMsg req;
      if (!DecodeInto(req, msg)) return ScriptedPeer::Encode(RegisterNodeRespMsg(0));
      // The counter is advanced in cluster_, not in c, so senders with a stale view get distinct
      // ids too: 100 for the first reservation, then 101. A request that does not decode is
      // answered 0 and uses up no id.
      return ScriptedPeer::Encode(RegisterNodeRespMsg(cluster_.next_node_id++));
    }
    case GetNodeCapacityPoolsMsg::kMsgType: {
      GetNodeCapacityPoolsMsg req;
      if (!DecodeInto(req, msg)) return {};
      // Static, so that the empty map handed over by address outlives this block.
      static const CapacityLayerMap kNone;
      auto it = c.capacity_layers.find(req.query_type());
      GetNodeCapacityPoolsRespMsg resp(it != c.capacity_layers.end() ? &it->second : &kNone);
      return ScriptedPeer::Encode(resp);
    }
    case RequestExceededQuotaMsg::kMsgType: {
      RequestExceededQuotaMsg req;
      if (!DecodeInto(req, msg)) return {};
      RequestExceededQuotaRespMsg resp;
      resp.pool_id = req.pool_id;
      resp.data_type = req.data_type;
      resp.limit_type = req.limit_type;
      // The casts make the key match the map's tuple of plain integers. Without an entry the reply
      // keeps its default ids and result.
      auto it = c.exceeded_quota.find({req.pool_id, static_cast<uint32_t>(req.data_type),
                                       static_cast<uint32_t>(req.limit_type)});
      if (it != c.exceeded_quota.end()) {
        resp.ids = it->second.ids;
        resp.result = it->second.result;
      }
      return ScriptedPeer::Encode(resp);
    }
    case 1214: {
      GetECGroupsRespMsg resp;
      resp.group_ids.PointTo(&c.ec_ids);
      resp.groups.PointTo(&c.ec_groups);
      return ScriptedPeer::Encode(resp);
    }
    case 1145: {
      GetS3InfoRespMsg resp;
      resp.bucket_ids = c.s3_bucket_ids;
      // The configuration list is made as long as the id list, and the loop stops at the shorter
      // one. With three bucket ids and one configuration the first is filled and the other two
      // stay default; surplus configurations are not sent.
      resp.bucket_cfgs.resize(c.s3_bucket_ids.size());
      for (size_t i = 0; i < c.s3_bucket_cfgs.size() && i < resp.bucket_cfgs.size(); ++i) {
        resp.bucket_cfgs[i] = c.s3_bucket_cfgs[i];
      }
      resp.link_cfgs = c.s3_links;
      for (const S3TieringCfg& rule : c.s3_tiering_rules) {
        resp.tiering_ids.push_back(rule.tid);
        resp.tiering_cfgs.push_back(rule);
      }
      return ScriptedPeer::Encode(resp);
    }
    // Called with mutex_ already held, so AnswerLink must not lock it again.
    case s3link::BucketLinkOpMsg::kMsgType: return AnswerLink(msg);
    case BlockIOOpMsg::kMsgType: {
      BlockIOOpMsg req;
      if (!DecodeInto(req, msg) || req.op != BlockIOOpMsg::kOpList) return {};
      return ScriptedPeer::Encode(BlockIOOpRespMsg(result, c.block_link_ids0, c.block_link_ids1));
    }
    case 1198: {
      recycle::RecycleRespMsg resp;
      resp.op = 1;
      resp.recycles = c.recycle_bins;
      return ScriptedPeer::Encode(resp);
    }
    case GetRealMirrorGroupsMsg::kMsgType: {
      GetRealMirrorGroupsRespMsg resp;
      resp.group_ids.PointTo(&c.real_masters);
      return ScriptedPeer::Encode(resp);
    }
    case ChangeOsdConsistencyStatesMsg::kMsgType: {
      ChangeOsdConsistencyStatesMsg req;
      if (result == 0 && DecodeInto(req, msg)) {
        // An accepted change is what later state downloads answer. A change is a compare and
        // set unless forced: a node that publishes from a download older than the peer's report
        // of it ("clean" after the master marked it dirty) must not erase that report.
        const bool forced = (msg.header.feature_flags & ChangeOsdConsistencyStatesMsg::kFlagForce) != 0;
        MgrStates& s = cluster_.mds_states;
        auto id = req.ids.get().begin();
        auto old_state = req.old_states.get().begin();
        auto state = req.new_states.get().begin();
        for (; id != req.ids.get().end() && old_state != req.old_states.get().end() &&
               state != req.new_states.get().end();
             ++id, ++old_state, ++state) {
          // Suppose the stored state is 0 and the request says old 0, new 1: it becomes 1 and the
          // result stays 0. If 2 is stored instead and the change is not forced, 2 stays and the
          // reply is 1. The other ids of that request are still applied, and an id absent from the
          // list is skipped without an error.
          auto sid = s.ids.begin();
          auto sc = s.consistency.begin();
          for (; sid != s.ids.end() && sc != s.consistency.end(); ++sid, ++sc) {
            if (*sid != *id) continue;
            if (forced || *sc == *old_state) {
              *sc = *state;
            } else {
              result = 1;
            }
          }
        }
      }
      return ScriptedPeer::Encode(ChangeOsdConsistencyStatesRespMsg(result));
    }
    case SetOsdConsistencyStatesMsg::kMsgType: {
      // A server's report of its mirror peer's consistency (1055): by default accepted with
      // result 0 and applied to the metadata-server states, so later state downloads show it, as
      // the master mgr does; a script's kResult answers without applying, kSilence stays silent.
      SetOsdConsistencyStatesMsg req;
      if (!DecodeInto(req, msg)) return ScriptedPeer::Encode(SetOsdConsistencyStatesRespMsg(1));
      // Unlike the change request above, this sets the state without comparing it to an old one. A
      // report for another node type is answered with 0 but alters nothing.
      if (result == 0 && req.node_type == NodeType::kMds) {
        MgrStates& s = cluster_.mds_states;
        for (size_t i = 0; i < req.osd_ids.size() && i < req.states.size(); ++i) {
          auto sid = s.ids.begin();
          auto sc = s.consistency.begin();
          for (; sid != s.ids.end() && sc != s.consistency.end(); ++sid, ++sc) {
            if (*sid == req.osd_ids[i]) *sc = req.states[i];
          }
        }
      }
      return ScriptedPeer::Encode(SetOsdConsistencyStatesRespMsg(result));
    }
    case SetRootNodeIDMsg::kMsgType: {
      // The new root owner is what later node-list downloads answer.
      SetRootNodeIDMsg req;
      if (!DecodeInto(req, msg)) return ScriptedPeer::Encode(SetRootNodeIDRespMsg(1));
      cluster_.root_id = req.root_node_id;
      cluster_.root_mirrored = req.mirrored;
      return ScriptedPeer::Encode(SetRootNodeIDRespMsg(0));
    }
    case SetOssPatternMsg::kMsgType: {
      // The root's pattern is only recorded; a block that does not decode is answered 1.
      SetOssPatternMsg req;
      return ScriptedPeer::Encode(SetOssPatternRespMsg(DecodeInto(req, msg) ? 0 : 1));
    }
    case SetOsdInfoMsg::kMsgType: {
      SetOsdInfoMsg req;
      if (!DecodeInto(req, msg)) return ScriptedPeer::Encode(SetOsdInfoRespMsg(1));
      if (result == 0) {
        // Taken in only with result 0, so a scripted failure leaves the earlier capacities
        // standing. A later report for the same id overwrites the former.
        for (const OsdInfo& info : req.infos.get()) cluster_.capacities[info.id] = info;
      }
      return ScriptedPeer::Encode(SetOsdInfoRespMsg(result));
    }
    default: return {};
  }
}

void TestMgr::ServeUdp() {
  std::vector<char> buf(kMaxDatagram);
  while (!stop_) {
    struct pollfd pfd {udp_fd_, POLLIN, 0};
    // A timeout and an error are treated alike: the loop goes round and tests stop_ again.
    if (poll(&pfd, 1, kPollMs) <= 0) continue;
    struct sockaddr_in from {};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
    // HandleDatagram subtracts the header length from the size, so shorter datagrams are dropped
    // here and not recorded. The constant is cast to a signed type so that recvfrom's -1 compares
    // as smaller; as an unsigned number it would be huge and pass.
    if (n < static_cast<ssize_t>(kMsgHeaderLen) || from.sin_family != AF_INET) continue;
    HandleDatagram(buf.data(), static_cast<size_t>(n), from);
  }
}

void TestMgr::HandleDatagram(const char* buf, size_t len, const struct sockaddr_in& from) {
  MgrRecord rec;
  rec.udp = true;
  rec.header = NetMessageHeader::Parse(buf, len);
  rec.type = rec.header.msg_type;
  rec.from = AddrText(from);
  rec.bytes.assign(buf, buf + len);
  // type and header are kept apart because rec is moved into Record, while the rest of the method
  // still needs them.
  const uint16_t type = rec.type;
  const NetMessageHeader header = rec.header;
  Record(std::move(rec));

  // Sends from the listening socket, so the receiver sees the mgr's own address and port as the
  // source.
  auto reply = [&](const NetMessage& msg) {
    std::vector<char> bytes = ScriptedPeer::Encode(msg);
    sendto(udp_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr*>(&from), sizeof(from));
  };
  if (type == HeartbeatRequestMsg::kMsgType) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request has already been recorded, so Count and WaitFor see it even when its sender
      // gets no answer.
      if (std::find(unheard_ips_.begin(), unheard_ips_.end(), ip) != unheard_ips_.end()) return;
    }
    HeartbeatMsg hb;
    hb.set_feature_flags(HeartbeatMsg::kFlagIpv6 | HeartbeatMsg::kFlagVersion);
    hb.node_type = NodeType::kMgr;
    hb.version_code = HeartbeatMsg::kVersionCode;
    hb.version = "7.5.0.0.T.M";
    hb.node_name = kName;
    hb.node_id = node_id_;
    hb.is_master = true;
    hb.port_udp = udp_port_;
    hb.port_tcp = tcp_port();
    hb.nic_list = {NicOf(addr_)};
    hb.feature_bits.SetSize(32);
    // IPv6 NIC format, sync NICs and version information, so servers keep those parts.
    for (unsigned bit : {1u, 2u, 4u}) hb.feature_bits.SetBit(bit, true);
    reply(hb);
    return;
  }
  if (type == RefreshCapacityPoolsMsg::kMsgType) {
    RefreshCapacityPoolsMsg refresh;
    refresh.header() = header;
    if (refresh.DecodePayload(buf + kMsgHeaderLen, len - kMsgHeaderLen) && !refresh.ack_id().empty() &&
        ack_heartbeats_) {
      reply(AckMsg(refresh.ack_id()));
    }
    return;
  }
  // Other types end here, recorded but unanswered.
  if (type != HeartbeatMsg::kMsgType) return;
  HeartbeatMsg hb;
  hb.header() = header;
  if (!hb.DecodePayload(buf + kMsgHeaderLen, len - kMsgHeaderLen)) return;
  // (UDP port, first NIC) of the servers that learn of a newly registered one.
  std::vector<std::pair<uint16_t, std::string>> announce_to;
  // Heartbeats of other node types, or with node id 0, change nothing in the picture but can still
  // be acknowledged below.
  if (hb.node_type == NodeType::kMds && hb.node_id != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& mds = cluster_.mds;
    // The search needs mds in ascending id order, and inserting at the found place keeps it: with
    // nodes 1 and 3 present, node 2 goes between them. A server already listed keeps its old
    // entry, even if its ports or NICs differ now.
    auto it = std::lower_bound(mds.begin(), mds.end(), hb.node_id,
                               [](const std::shared_ptr<Node>& n, uint32_t id) { return n->num_id() < id; });
    if (it == mds.end() || (*it)->num_id() != hb.node_id) {
      if (push_new_nodes_) {
        // Gathered before the insert, so the new server is not told about itself. Servers without
        // a known NIC are passed over. The datagrams are sent later, outside the lock.
        for (const auto& other : mds) {
          const std::list<NicAddress> nics = other->conn_pool() ? other->conn_pool()->nic_list() : std::list<NicAddress>{};
          if (!nics.empty()) announce_to.emplace_back(other->port_udp(), nics.front().ip.ToStr());
        }
      }
      auto node = std::make_shared<Node>(hb.node_name, hb.node_id, hb.port_udp, hb.port_tcp, hb.nic_list,
                                         hb.sync_nic_list.empty() ? nullptr : &hb.sync_nic_list);
      node->set_node_type(NodeType::kMds);
      mds.insert(it, std::move(node));
    }
    // A registered server is in the state lists from then on, as a mgr keeps every node it
    // heard from: one missing there reads its own state as down at every download.
    const uint16_t id = static_cast<uint16_t>(hb.node_id);
    MgrStates& states = cluster_.mds_states;
    // Done only for a missing id, because SetState would overwrite: a server that registers again
    // keeps the state reported for it, such as a dirty one.
    if (std::find(states.ids.begin(), states.ids.end(), id) == states.ids.end()) SetState(states, id, 0, 0);
    // While no root is set, the first metadata server to register becomes its owner.
    if (cluster_.root_id == 0) cluster_.root_id = hb.node_id;
  }
  // Sent after the picture is updated, so a server that has its ack finds itself in the next live
  // download.
  if (!hb.ack_id().empty() && ack_heartbeats_) reply(AckMsg(hb.ack_id()));
  if (!announce_to.empty()) {
    // The registration itself, without its ack id: the receivers owe the mgr no answer.
    HeartbeatMsg announce;
    announce.set_feature_flags(hb.feature_flags());
    announce.feature_bits = hb.feature_bits;
    announce.node_type = hb.node_type;
    announce.version_code = hb.version_code;
    announce.version = hb.version;
    announce.node_name = hb.node_name;
    announce.node_id = hb.node_id;
    announce.port_udp = hb.port_udp;
    announce.port_tcp = hb.port_tcp;
    announce.nic_list = hb.nic_list;
    announce.sync_nic_list = hb.sync_nic_list;
    for (const auto& [port, ip] : announce_to) PushDatagram(announce, ip, port);
  }
}

// True means the system took the whole datagram for sending; it says nothing about arrival.
bool TestMgr::PushDatagram(const NetMessage& msg, const std::string& ip, uint16_t port) {
  struct sockaddr_in to {};
  if (!ToSockaddr(ip, port, &to)) return false;
  std::vector<char> bytes = ScriptedPeer::Encode(msg);
  return sendto(udp_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

std::vector<char> TestMgr::PushStream(const NetMessage& msg, const std::string& ip, uint16_t port, int timeout_ms) {
  struct sockaddr_in to {};
  struct sockaddr_in local {};
  // Port 0 for the local end takes any free port: the peer sees the mgr's address but not its
  // listening port.
  if (!ToSockaddr(ip, port, &to) || !ToSockaddr(addr_, 0, &local)) return {};
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  std::vector<char> out;
  // 1500 ms becomes 1 s and 500000 us. The limit applies to each recv, so a reply that trickles in
  // can take longer in total, and 0 makes recv wait without a limit.
  struct timeval tv {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // bind comes before connect, as connect would otherwise pick the source address by itself.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) == 0 &&
      connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) == 0) {
    std::vector<char> bytes = ScriptedPeer::Encode(msg);
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      std::vector<char> head(kMsgHeaderLen);
      size_t got = 0;
      // A stream may deliver the header in pieces, so reading goes on until it is complete. A
      // timeout, an error or a closed connection ends the loop early and the result stays empty.
      while (got < head.size()) {
        ssize_t n = recv(fd, head.data() + got, head.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == head.size()) {
        NetMessageHeader h = NetMessageHeader::Parse(head.data(), head.size());
        // The lower bound keeps resize from cutting off header bytes already read, and the upper
        // one limits the allocation that a received length can cause.
        if (h.msg_len >= kMsgHeaderLen && h.msg_len <= ScriptedPeer::kMaxMsgLen) {
          head.resize(h.msg_len);
          // got carries on from the header: with msg_len at kMsgHeaderLen + 8, eight more bytes
          // are read behind it. A reply that breaks off is dropped whole rather than returned in
          // part.
          while (got < head.size()) {
            ssize_t n = recv(fd, head.data() + got, head.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (got == head.size()) out = std::move(head);
        }
      }
    }
  }
  close(fd);
  return out;
}

}  // namespace testpeers
