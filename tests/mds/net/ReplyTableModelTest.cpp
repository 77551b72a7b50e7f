// Randomized model test of the exactly-once replay of mirrored requests: the outcome slots of the
// client sessions (Session) as the mirrored-request framework uses them
// (MirroredMessage::Process and FinishOp), on a buddy pair of two servers
// in one process. (ReplyTableTest.cpp is about something else: the factory's table of reply
// message types.)
//
// The pair: nodes 3 and 4 of mirror group 1, each with its own mirrored session store, mirror map
// and registry. Requests are file creations of the real request class MkFileMsg (type 2005) with
// a test handler: its outcome is the real ErrorAndEntryInfoOutcome<2005>, so a saved outcome
// answers with the real MkFileRespMsg, survives the session image of a restart or a resync, and
// its reply can be compared byte for byte. The handler creates the file in the node's namespace
// (a map of name to entry id) or answers AlreadyExist; a request may also be one that fails
// (DontExist, kept but not forwarded) or one that meets a transient error first (RpcSendFailed,
// which is never kept). The master's ExecuteSlave hands the forwarded copy straight to the
// buddy's Process, under the buddy's application, with the master's address as the sender. The
// framework's acknowledge notifications are not sent: the nodes report a resync under way, the
// one state in which SendToSlave sends nothing, so the secondary drops saved outcomes only
// through the seqdone of the forwards it gets (the model follows exactly that).
//
// Random steps with fixed seeds: clients (two addresses, a cap of three client sessions per
// address) issue numbered requests, some sent twice at once; copies are delivered in any order,
// some to the secondary, some replies are lost; clients retry, also after the number was
// acknowledged; requests without a number, number 0 (a request for the base), numbers far ahead
// and the highest number; a seqdone covering everything; sessions end and begin again; either
// node restarts from its session file; the secondary takes over and the old master is resynced
// from it; a duplicate arrives while the first copy blocks in its handler on another thread. The
// model predicts every reply byte for byte, every execution on either node, each session's slots
// and each address's session count; it is checked after every step (the namespaces and the
// executions by name whole every 20 steps, their sizes and totals in between).
//
// What the model holds to, from the design and the code:
// - a number is executed only when no slot holds it; a running one is refused ("Seqno has
//   inflight io", code 0), a done one answered from its slot, byte for byte the first answer;
// - a slot goes when a seqdone covers it (all up to seqdone, or with the selective flag only
//   seqdone itself), when its outcome is a transient error, or with its session; nothing else;
// - a late copy of a request whose number a seqdone released (the highest such number below the
//   request carrying it is the session's done mark) is refused ("Seqno already done", code 1)
//   by the master instead of executed a second time; the mark lives in memory only, so after a
//   restart or a resync such a copy runs again (there it meets AlreadyExist, a different answer;
//   the model expects that and counts it), and the secondary executes what the master forwards;
// - number 0 is answered "New SeqnoBase" with the highest held or released number plus 1 (1 when
//   none) and changes nothing; a number far ahead is taken like any other; after the highest
//   number, UINT64_MAX, the base wraps to 0;
// - a session image keeps done slots (a restart, or the resync of the old master); sessions read
//   from an image count against no address;
// - a request that failed on the master is not on the secondary: after a take-over its retry runs
//   again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/NoFileOps.h"

namespace replaymodel {

constexpr uint16_t kGroup = 1;
constexpr uint32_t kNodeA = 3;
constexpr uint32_t kNodeB = 4;
constexpr uint32_t kSessionsPerAddr = 3;
using Outcome = ErrorAndEntryInfoOutcome<MkFileMsg::kMsgType>;

IpAddr Ip(const char* text) {
  IpAddr ip;
  SocketTk::IpstrToAddr(text, &ip);
  return ip;
}

std::string Wire(const NetMessage& msg) {
  std::string buf(1 << 16, '\0');
  bool ok = false;
  const uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  if (!ok) return {};
  buf.resize(len);
  return buf;
}

// What a reply said; bytes are the whole reply as sent.
struct Reply {
  std::string bytes;
  uint16_t type = 0;
  uint8_t flags = 0;
  uint64_t seqno = 0;
  uint32_t code = 0xFFFFFFFF;  // control reply
  std::string text;
  OrvuErr result = OrvuErr::InternalError;  // creation reply
  EntryInfo entry;

  bool Normal() const { return type == MkFileMsg::kRespMsgType; }
  bool Special(uint32_t c, const std::string& t) const {
    return type == SpecialRespMsg::kMsgType && code == c && text == t;
  }
  std::string Str() const {
    if (bytes.empty()) return "no reply";
    if (Normal()) return std::string("MkFileResp ") + OrvuErrToStr(result) + " " + entry.str();
    if (type == SpecialRespMsg::kMsgType)
      return "Special " + std::to_string(code) + " '" + text + "' seqno=" + std::to_string(seqno);
    return "type " + std::to_string(type);
  }
};

Reply Parse(const std::string& bytes) {
  Reply r;
  r.bytes = bytes;
  if (bytes.size() < kMsgHeaderLen) return r;
  const NetMessageHeader h = NetMessageHeader::Parse(bytes.data(), bytes.size());
  r.type = h.msg_type;
  r.flags = h.msg_flags;
  r.seqno = h.seqno;
  const char* payload = bytes.data() + kMsgHeaderLen;
  const size_t len = bytes.size() - kMsgHeaderLen;
  if (h.msg_type == SpecialRespMsg::kMsgType) {
    SpecialRespMsg m;
    m.header() = h;
    if (m.DecodePayload(payload, len)) {
      r.code = m.int_value();
      r.text = std::string(m.str_value());
    }
  } else if (h.msg_type == MkFileMsg::kRespMsgType) {
    MkFileRespMsg m;
    m.header() = h;
    if (m.DecodePayload(payload, len)) {
      r.result = m.result;
      r.entry = m.entry;
    }
  }
  return r;
}

// The server's side of one connection: who the peer declared itself and where it is; every
// reply is recorded instead of sent.
class Conn : public StandardSocket {
 public:
  Conn(NodeType type, uint32_t id, const IpAddr& peer) : StandardSocket(AF_INET, SOCK_STREAM, 0, {}) {
    peer_node_type_ = type;
    peer_node_id_ = id;
    peer_ip_ = peer;
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string TakeSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(sent_);
  }

 private:
  std::mutex mutex_;
  std::string sent_;
};

using NoFileOps = testsupport::NoFileOps;

// One metadata server of the pair.
class NodeApp : public AbstractApp, public testsupport::MirrorCommEnvDefaults {
 public:
  NodeApp(uint32_t id, const char* ip) : id_(id), addr(Ip(ip)) {
    cfg.lock_timeout_ms.value = 3000;
    NewStore();
  }

  void Run() override {}
  void StopModules() override {}
  ICommonConfig* common_config() override { return &cfg; }
  uint32_t local_node_id() override { return id_; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override {
    const OsdGroup g = groups.GetGroup(kGroup);
    *master = g.master;
    *secondary = g.slave;
    return g.master != 0;
  }
  SessionStore* mirror_session_store() override { return sessions.get(); }
  NodeStoreServers* mds_nodes() override { return &mds; }
  MirrorMapper* mds_mirror_map() override { return &groups; }
  // A resync under way: SendToSlave sends nothing (no acknowledge notifications); the forwards
  // go through the handler's ExecuteSlave.
  bool mirror_resync_running() override { return true; }

  // A store as a start makes it, with the cap on client sessions per address.
  void NewStore() {
    sessions = std::make_unique<SessionStore>(&file_ops);
    sessions->SetPeerLimits([] { return kSessionsPerAddr; }, {});
  }
  void SetGroup(uint32_t master, uint32_t slave) {
    std::list<uint16_t> promoted;
    groups.SyncGroupsFromLists({kGroup},
                               {OsdGroup{static_cast<uint16_t>(master), static_cast<uint16_t>(slave)}}, 0,
                               nullptr, promoted);
  }
  uint32_t id() const { return id_; }

  const uint32_t id_;
  const IpAddr addr;
  MetaConfig cfg;
  NoFileOps file_ops;
  std::unique_ptr<SessionStore> sessions;
  NodeStoreServers mds{NodeType::kMds, true};
  MirrorMapper groups{nullptr};

  // The node's namespace: file name to entry id, and the counter of the entry ids it makes.
  std::mutex mutex;
  std::map<std::string, std::string> files;
  uint64_t next_eid = 1;
};

enum class Kind { kCreate, kFails, kTransient };

// The behaviour of each request name and what the handlers did, for both nodes.
struct World {
  std::mutex mutex;
  std::condition_variable cond;
  std::map<std::string, Kind> kinds;                            // unlisted: kCreate
  std::map<std::string, int> transient_left;                    // executions that still meet RpcSendFailed
  std::map<std::tuple<uint32_t, bool, std::string>, int> runs;  // (node, secondary, name)
  std::string block_name;  // the master's execution of it waits for release
  bool blocked = false;
  bool released = false;
};

class ModelMkFileMsgEx;

// The two nodes; the handlers reach them through g_pair.
struct Pair {
  Pair() {
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      NicAddress nic;
      nic.ip = other->addr;
      nic.type = NICADDRTYPE_STANDARD;
      auto node = std::make_shared<Node>("mds-" + std::to_string(other->id()), other->id(), 0, 9,
                                         std::list<NicAddress>{nic}, nullptr);
      node->set_node_type(NodeType::kMds);
      node->SetVersion(1, "7.3.0.0.B.R");
      self->mds.AddNode(node);
    }
    SetMaster(a);
  }
  void SetMaster(NodeApp& m) {
    NodeApp& s = Buddy(m);
    a.SetGroup(m.id(), s.id());
    b.SetGroup(m.id(), s.id());
    master = &m;
  }
  NodeApp& Buddy(const NodeApp& n) { return &n == &a ? b : a; }
  NodeApp& Master() { return *master; }
  NodeApp& Secondary() { return Buddy(*master); }

  static NodeApp& Current() { return *dynamic_cast<NodeApp*>(Thread::CurrentApp()); }
  std::unique_ptr<MirroredMsgOutcome> Execute(ModelMkFileMsgEx& req, bool is_secondary);
  bool Forward(NetMessage::RespCtx& ctx, ModelMkFileMsgEx& req);

  NodeApp a{kNodeA, "127.0.0.3"};
  NodeApp b{kNodeB, "127.0.0.4"};
  NodeApp* master = nullptr;
  World world;
};
inline Pair* g_pair = nullptr;

// Runs msg on node as its worker would: the node's application, the origin address the stream
// work sets (none for a request the server sends itself), the reply context over conn.
Reply RunOn(NodeApp& node, NetMessage& msg, Conn& conn, const IpAddr* origin) {
  AbstractApp* before = Thread::CurrentApp();
  Thread::SetCurrentApp(&node);
  std::vector<char> buf(1 << 16);
  NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  {
    std::optional<RequestOrigin::Scope> scope;
    if (origin != nullptr) scope.emplace(*origin);
    msg.Process(ctx);
  }
  Thread::SetCurrentApp(before);
  return Parse(conn.TakeSent());
}

class ModelMkFileMsgEx : public MirroredMessage<MkFileMsg, std::tuple<FileIDLock>> {
 public:
  ModelMkFileMsgEx() = default;

 protected:
  std::tuple<FileIDLock> Lock(EntryLockStore& store) override {
    return std::tuple<FileIDLock>(FileIDLock(&store, pei.entry_id));
  }
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx&, bool is_secondary) override {
    return g_pair->Execute(*this, is_secondary);
  }
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override { return g_pair->Forward(ctx, *this); }
  OrvuErr ProcessSlaveResponse(NetMessage&) override { return OrvuErr::InternalError; }
  bool IsMirrored() override { return true; }
};

EntryInfo DirOf(const std::string& dir) {
  return EntryInfo(kGroup, "root", dir, dir, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}
EntryInfo FileEntry(const std::string& dir, const std::string& eid, const std::string& name) {
  return EntryInfo(kGroup, dir, eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
}
std::string EidOf(uint32_t node, uint64_t n) {
  return "E" + std::to_string(node) + "-" + std::to_string(n);
}

std::unique_ptr<MirroredMsgOutcome> Pair::Execute(ModelMkFileMsgEx& req, bool is_secondary) {
  NodeApp& node = Current();
  Kind kind = Kind::kCreate;
  bool transient = false;
  {
    std::unique_lock<std::mutex> lock(world.mutex);
    world.runs[{node.id(), is_secondary, req.name}]++;
    if (auto it = world.kinds.find(req.name); it != world.kinds.end()) kind = it->second;
    if (kind == Kind::kTransient && !is_secondary && world.transient_left[req.name] > 0) {
      world.transient_left[req.name]--;
      transient = true;
    }
    if (!is_secondary && req.name == world.block_name) {
      world.blocked = true;
      world.cond.notify_all();
      world.cond.wait_for(lock, std::chrono::seconds(10), [this] { return world.released; });
    }
  }
  if (kind == Kind::kFails) return std::make_unique<Outcome>(OrvuErr::DontExist, EntryInfo());
  if (transient) return std::make_unique<Outcome>(OrvuErr::RpcSendFailed, EntryInfo());
  std::lock_guard<std::mutex> lock(node.mutex);
  if (node.files.count(req.name) != 0) return std::make_unique<Outcome>(OrvuErr::AlreadyExist, EntryInfo());
  // The primary chooses the entry id; its forward carries it to the secondary.
  if (!is_secondary) req.new_eid = EidOf(node.id(), node.next_eid++);
  node.files[req.name] = req.new_eid;
  return std::make_unique<Outcome>(OrvuErr::OK, FileEntry(req.pei.entry_id, req.new_eid, req.name));
}

bool Pair::Forward(NetMessage::RespCtx& ctx, ModelMkFileMsgEx& req) {
  NodeApp& from = Current();
  NodeApp& to = Buddy(from);
  NodeType origin_type = NodeType::kInvalid;
  uint32_t origin_id = 0;
  mirror_tk::ConnPeer(ctx, &origin_type, &origin_id);
  ModelMkFileMsgEx copy;
  copy.pei = req.pei;
  copy.name = req.name;
  copy.new_eid = req.new_eid;
  copy.set_seqno(req.seqno());
  copy.set_seqdone(req.seqdone());
  copy.set_user_id(req.user_id());
  copy.SetOrigin(origin_type, origin_id);
  copy.AddMsgFlag(
      static_cast<uint8_t>(kMsgFlagForwarded | (req.msg_flags() & (kMsgFlagSelective | kMsgFlagSeqNo))));
  Conn conn(NodeType::kMds, from.id(), from.addr);
  // The buddy's connection carries the stream work's origin too, which the sender check clears.
  const Reply r = RunOn(to, copy, conn, &from.addr);
  return r.Normal() && r.result == OrvuErr::OK;
}

// ---- the model ----

struct SlotM {
  bool done = false;
  std::string answer;
  bool from_image = false;  // read from a session image (restart or resync)
  bool forwarded = false;   // filled by a forward, while its node was the secondary
};

struct SessionM {
  int addr = 0;
  bool counted = false;  // counts against its address (created by a client's request)
  std::map<uint64_t, SlotM> slots;
  uint64_t done_mark = 0;  // the highest released number below its releasing request; not in images
};

struct NodeM {
  std::map<uint32_t, SessionM> sessions;
  std::map<std::string, std::string> files;
  uint64_t next_eid = 1;
  std::map<std::pair<bool, std::string>, int> runs;  // (secondary, name)
};

struct Request {
  uint64_t seq = 0;
  std::string name;
  std::string dir;
  uint64_t seqdone = 0;      // as first sent
  bool seen_answer = false;  // the client received a normal reply
  std::string first_answer;  // the first normal reply a node sent
  bool ran_again = false;    // executed again after a normal reply: its slot had gone
};

Request NewRequest(uint64_t seq, std::string name, std::string dir, uint64_t seqdone) {
  Request r;
  r.seq = seq;
  r.name = std::move(name);
  r.dir = std::move(dir);
  r.seqdone = seqdone;
  return r;
}

struct Client {
  uint32_t id = 0;
  int addr = 0;
  bool selective = false;
  int epoch = 0;
  bool has_base = false;
  uint64_t base = 0;
  uint64_t next = 0;
  std::map<uint64_t, Request> reqs;  // of the current session, by number
  std::set<uint64_t> acked;          // selective: numbers already named by a seqdone
  int names = 0;

  std::string Dir() const { return "D" + std::to_string(id); }
  std::string NewName(const char* what) {
    return "c" + std::to_string(id) + "e" + std::to_string(epoch) + what + std::to_string(names++);
  }
};

// One copy of a request in flight.
struct Msg {
  uint32_t client = 0;
  bool numbered = true;
  uint64_t seq = 0;
  uint64_t seqdone = 0;
  std::string name;  // empty for a base request
};

struct Counts {
  int replays = 0, replays_from_image = 0, replays_after_failover = 0, inflight = 0, cap_refusals = 0,
      bases = 0, base_wrapped = 0, reruns = 0, transients = 0, restarts = 0, failovers = 0, session_ends = 0,
      slave_refusals = 0, lost = 0, far_ahead = 0, unnumbered = 0, releases_all = 0, late_refused = 0;
};

const char* const kAddrs[] = {"127.0.1.1", "127.0.1.2"};

class ReplyTableModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MirrorCommTk::Reset();
    // The saved creation outcome answers through the creation handler's reply, which its
    // handler installs; the factory builds that handler.
    NetMessageFactory factory;
    ASSERT_NE(factory.CreateMessage(MkFileMsg::kMsgType), nullptr);
    ASSERT_NE(outcome::ReplySender<Outcome>::fn.load(), nullptr);
    std::string tmpl = ::testing::TempDir() + "replaymodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    g_pair = nullptr;
    MirrorCommTk::Reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  LogCapture log_{kLogWarn};
  std::string dir_;
};

// One seeded run of the model.
class ModelRun {
 public:
  ModelRun(uint32_t seed, const std::string& dir, Counts& counts) : rng_(seed), dir_(dir), n_(counts) {
    g_pair = &pair_;
    const uint32_t ids[] = {11, 12, 13, 14, 21, 22, 23};
    for (uint32_t id : ids) {
      Client c;
      c.id = id;
      c.addr = id < 20 ? 0 : 1;
      c.selective = id % 3 == 0;
      clients_[id] = c;
    }
  }
  ~ModelRun() { g_pair = nullptr; }

  // Returns false at the first failed check.
  bool Run(int steps) {
    for (int i = 0; i < steps; ++i) {
      Step();
      // The namespaces and the execution counts whole now and then, their sizes every step.
      CheckAll(true, i % 20 == 19 || i + 1 == steps);
      if (::testing::Test::HasFailure()) {
        std::ostringstream out;
        for (const std::string& line : trace_) out << line << "\n";
        ADD_FAILURE() << "at step " << i << ", last steps:\n" << out.str();
        return false;
      }
    }
    return true;
  }

 private:
  uint64_t Rand(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Rand(100)) < percent; }
  void Note(std::string line) {
    trace_.push_back(std::move(line));
    if (trace_.size() > 40) trace_.pop_front();
  }
  Client& AnyClient() {
    auto it = clients_.begin();
    std::advance(it, Rand(clients_.size()));
    return it->second;
  }
  NodeM& M(NodeApp& n) { return &n == &pair_.a ? ma_ : mb_; }

  void Step() {
    const uint64_t roll = Rand(1000);
    if (roll < 300) return Issue(AnyClient());
    if (roll < 640) return DeliverOne();
    if (roll < 790) return Retry(AnyClient());
    if (roll < 830) return BadInput(AnyClient());
    if (roll < 845) return EndSession(AnyClient());
    if (roll < 855) return Restart(Chance(50) ? pair_.Master() : pair_.Secondary());
    if (roll < 862) return Failover();
    if (roll < 875) return BlockedDuplicate();
    return DeliverOne();
  }

  // ---- the client's side ----

  uint64_t Seqdone(Client& c) {
    if (c.selective) {
      std::vector<uint64_t> open;
      for (const auto& [seq, r] : c.reqs) {
        if (r.seen_answer && c.acked.count(seq) == 0) open.push_back(seq);
      }
      if (open.empty()) return 0;
      const uint64_t d = open[Rand(open.size())];
      c.acked.insert(d);
      return d;
    }
    uint64_t d = c.base - 1;
    for (auto it = c.reqs.find(d + 1); it != c.reqs.end() && it->first == d + 1 && it->second.seen_answer;
         it = c.reqs.find(d + 1)) {
      ++d;
    }
    return d;
  }

  void Send(const Msg& m) {
    net_.push_back(m);
    if (Chance(20)) net_.push_back(m);  // the same message twice
  }

  void Issue(Client& c) {
    if (!c.has_base) {
      Note("client " + std::to_string(c.id) + " asks for a base");
      Msg m;
      m.client = c.id;
      m.seq = 0;
      net_.push_back(m);
      return;
    }
    Request r;
    r.seq = c.next++;
    r.name = c.NewName("s");
    r.dir = c.Dir();
    r.seqdone = Seqdone(c);
    const uint64_t kind = Rand(100);
    {
      std::lock_guard<std::mutex> lock(pair_.world.mutex);
      if (kind < 15) {
        pair_.world.kinds[r.name] = Kind::kFails;
      } else if (kind < 30) {
        pair_.world.kinds[r.name] = Kind::kTransient;
        pair_.world.transient_left[r.name] = 1 + static_cast<int>(Rand(2));
        transient_left_[r.name] = pair_.world.transient_left[r.name];
      }
    }
    Note("client " + std::to_string(c.id) + " issues " + r.name + " seq=" + std::to_string(r.seq) +
         " seqdone=" + std::to_string(r.seqdone));
    c.reqs[r.seq] = r;
    Send(Msg{c.id, true, r.seq, r.seqdone, r.name});
  }

  void Retry(Client& c) {
    if (c.reqs.empty()) return Issue(c);
    std::vector<const Request*> open, answered;
    for (const auto& [seq, r] : c.reqs) (r.seen_answer ? answered : open).push_back(&r);
    const bool stale = open.empty() || (!answered.empty() && Chance(25));
    const std::vector<const Request*>& from = stale ? answered : open;
    const Request& r = *from[Rand(from.size())];
    const uint64_t seqdone = Chance(50) ? r.seqdone : Seqdone(c);
    Note("client " + std::to_string(c.id) + (stale ? " resends answered " : " retries ") + r.name +
         " seq=" + std::to_string(r.seq) + " seqdone=" + std::to_string(seqdone));
    Send(Msg{c.id, true, r.seq, seqdone, r.name});
  }

  void BadInput(Client& c) {
    if (!c.has_base) return Issue(c);
    Msg m;
    m.client = c.id;
    switch (Rand(5)) {
      case 0:  // number 0: a base request in the middle of a session
        m.seq = 0;
        Note("client " + std::to_string(c.id) + " sends number 0");
        break;
      case 1:  // no number at all: runs every time
        m.numbered = false;
        m.name = c.NewName("u");
        Note("client " + std::to_string(c.id) + " sends unnumbered " + m.name);
        return Send(m);
      case 2:  // a seqdone that covers every number
        if (c.selective) return Issue(c);
        m.seq = c.next++;
        m.name = c.NewName("s");
        m.seqdone = UINT64_MAX;
        c.reqs[m.seq] = NewRequest(m.seq, m.name, c.Dir(), m.seqdone);
        Note("client " + std::to_string(c.id) + " issues " + m.name + " seq=" + std::to_string(m.seq) +
             " seqdone=max");
        break;
      default: {  // far ahead, or the highest number
        const bool top = Chance(30);
        m.seq = top ? UINT64_MAX : c.next + (uint64_t{1} << 32) + Rand(1000);
        if (c.reqs.count(m.seq) != 0) return;
        m.name = c.NewName("p");
        m.seqdone = Seqdone(c);
        c.reqs[m.seq] = NewRequest(m.seq, m.name, c.Dir(), m.seqdone);
        Note("client " + std::to_string(c.id) + " issues " + m.name +
             " far ahead seq=" + std::to_string(m.seq));
        break;
      }
    }
    net_.push_back(m);
  }

  // ---- delivery ----

  void DeliverOne() {
    if (net_.empty()) return Issue(AnyClient());
    const size_t i = Rand(net_.size());
    const Msg m = net_[i];
    net_.erase(net_.begin() + static_cast<std::ptrdiff_t>(i));
    if (Chance(4)) return DeliverToSecondary(m);
    const bool lost = Chance(10);
    const Reply r = DeliverToMaster(m);
    Client& c = clients_[m.client];
    if (lost) {
      n_.lost++;
      Note("  reply lost: " + r.Str());
      return;
    }
    if (m.numbered && m.seq == 0) {
      if (!c.has_base && r.Special(2, SpecialRespMsg::kTextNewSeqnoBase)) {
        c.has_base = true;
        c.base = c.next = r.seqno;
      }
      return;
    }
    if (r.Normal() && m.numbered) {
      if (auto it = c.reqs.find(m.seq); it != c.reqs.end() && it->second.name == m.name)
        it->second.seen_answer = true;
    }
  }

  void Build(const Msg& m, ModelMkFileMsgEx& req) {
    const Client& c = clients_[m.client];
    req.pei = DirOf(c.Dir());
    req.name = m.name;
    if (m.numbered) {
      req.AddMsgFlag(kMsgFlagSeqNo);
      if (c.selective) req.AddMsgFlag(kMsgFlagSelective);
      req.set_seqno(m.seq);
      req.set_seqdone(m.seqdone);
    }
  }

  Reply Deliver(NodeApp& node, const Msg& m) {
    const Client& c = clients_[m.client];
    ModelMkFileMsgEx req;
    Build(m, req);
    Conn conn(NodeType::kClient, c.id, Ip(kAddrs[c.addr]));
    const IpAddr origin = Ip(kAddrs[c.addr]);
    return RunOn(node, req, conn, &origin);
  }

  void DeliverToSecondary(const Msg& m) {
    Note("deliver " + Describe(m) + " to the secondary");
    const Reply r = Deliver(pair_.Secondary(), m);
    Note("  " + r.Str());
    EXPECT_TRUE(r.Special(0, "Try to send msg to slave")) << r.Str();
    n_.slave_refusals++;
  }

  std::string Describe(const Msg& m) {
    return "client " + std::to_string(m.client) +
           (m.numbered ? " seq=" + std::to_string(m.seq) : " unnumbered") +
           " seqdone=" + std::to_string(m.seqdone) + " " + m.name;
  }

  // What the session of the client on a node is, created for a client's request as Process does:
  // null when the cap of the address refuses it.
  SessionM* ModelSession(NodeM& node, const Client& c, bool counted) {
    auto it = node.sessions.find(c.id);
    if (it != node.sessions.end()) return &it->second;
    if (counted && Counted(node, c.addr) >= kSessionsPerAddr) return nullptr;
    SessionM s;
    s.addr = c.addr;
    s.counted = counted;
    return &node.sessions.emplace(c.id, std::move(s)).first->second;
  }
  static uint32_t Counted(const NodeM& node, int addr) {
    uint32_t n = 0;
    for (const auto& [id, s] : node.sessions) n += s.counted && s.addr == addr ? 1 : 0;
    return n;
  }
  static void Release(SessionM& s, uint64_t seqdone, bool selective, uint64_t seq) {
    if (selective) {
      s.slots.erase(seqdone);
      return;
    }
    s.slots.erase(s.slots.begin(), s.slots.upper_bound(seqdone));
    s.done_mark = std::max(s.done_mark, std::min(seqdone, seq - 1));
  }
  static uint64_t Base(const SessionM& s) {
    return std::max(s.slots.empty() ? 0 : s.slots.rbegin()->first, s.done_mark) + 1;
  }

  // The first steps of Process on the master, in the model: the session, number 0, the release,
  // the slot. Returns true when the request is to run (its slot now running, or none for a
  // request without number); otherwise *expected is the whole reply.
  bool Begin(const Msg& m, std::string* expected) {
    NodeM& xm = M(pair_.Master());
    const Client& c = clients_[m.client];
    SessionM* s = ModelSession(xm, c, true);
    if (s == nullptr) {
      *expected = Wire(SpecialRespMsg(static_cast<uint32_t>(OrvuErr::QuantityExceeded),
                                      "Too many sessions from one address"));
      n_.cap_refusals++;
      return false;
    }
    if (!m.numbered) return true;
    if (m.seq == 0) {
      SpecialRespMsg base(2, SpecialRespMsg::kTextNewSeqnoBase);
      base.AddMsgFlag(kMsgFlagSeqNo);
      base.set_seqno(Base(*s));  // after UINT64_MAX this wraps to 0
      if (Base(*s) == 0) n_.base_wrapped++;
      n_.bases++;
      *expected = Wire(base);
      return false;
    }
    if (!c.selective && m.seqdone == UINT64_MAX) n_.releases_all++;
    Release(*s, m.seqdone, c.selective, m.seq);
    if (m.seq <= s->done_mark && s->slots.count(m.seq) == 0) {
      *expected = Wire(SpecialRespMsg(1, "Seqno already done"));
      n_.late_refused++;
      return false;
    }
    if (auto it = s->slots.find(m.seq); it != s->slots.end()) {
      if (!it->second.done) {
        *expected = Wire(SpecialRespMsg(0, "Seqno has inflight io"));
        n_.inflight++;
        return false;
      }
      *expected = it->second.answer;
      n_.replays++;
      if (it->second.from_image) n_.replays_from_image++;
      // Answered first by the old master, now by its successor from the forward's slot.
      if (it->second.forwarded) n_.replays_after_failover++;
      return false;
    }
    s->slots[m.seq] = SlotM{};
    return true;
  }

  // The rest: the execution on the master, its forward, the reply and the slot. Returns the
  // expected reply.
  std::string Finish(const Msg& m) {
    NodeApp& x = pair_.Master();
    NodeM& xm = M(x);
    const Client& c = clients_[m.client];
    xm.runs[{false, m.name}]++;
    Kind kind = Kind::kCreate;
    {
      std::lock_guard<std::mutex> lock(pair_.world.mutex);
      if (auto it = pair_.world.kinds.find(m.name); it != pair_.world.kinds.end()) kind = it->second;
    }
    SessionM& s = xm.sessions.at(c.id);
    std::string answer;
    bool keep = true;
    if (kind == Kind::kFails) {
      answer = Wire(MkFileRespMsg(OrvuErr::DontExist, EntryInfo()));
    } else if (kind == Kind::kTransient && transient_left_[m.name] > 0) {
      transient_left_[m.name]--;
      answer = Wire(SpecialRespMsg(1, "Rpc with osds need retry"));
      keep = false;
      n_.transients++;
    } else if (xm.files.count(m.name) != 0) {
      answer = Wire(MkFileRespMsg(OrvuErr::AlreadyExist, EntryInfo()));
    } else {
      const std::string eid = EidOf(x.id(), xm.next_eid++);
      xm.files[m.name] = eid;
      answer = Wire(MkFileRespMsg(OrvuErr::OK, FileEntry(c.Dir(), eid, m.name)));
      ForwardModel(m, eid, answer);
    }
    if (m.numbered) {
      if (keep) {
        s.slots[m.seq] = SlotM{true, answer, false, false};
      } else {
        s.slots.erase(m.seq);
      }
    }
    return answer;
  }

  void ForwardModel(const Msg& m, const std::string& eid, const std::string& answer) {
    NodeM& ym = M(pair_.Secondary());
    const Client& c = clients_[m.client];
    SessionM* s = ModelSession(ym, c, false);
    if (m.numbered) {
      Release(*s, m.seqdone, c.selective, m.seq);
      if (auto it = s->slots.find(m.seq); it != s->slots.end()) {
        EXPECT_EQ(it->second.answer, answer) << "the secondary holds another answer for " << m.name;
        return;  // replayed there
      }
    }
    ym.runs[{true, m.name}]++;
    EXPECT_EQ(ym.files.count(m.name), 0u) << "the pair is out of step on " << m.name;
    ym.files[m.name] = eid;
    if (m.numbered) s->slots[m.seq] = SlotM{true, answer, false, true};
  }

  // Delivers m to the master and checks the reply against the model; the invariant of the
  // client's view: a numbered request's normal reply is its first answer, unless the model ran
  // the request again because its slot was gone.
  Reply DeliverToMaster(const Msg& m) {
    Note("deliver " + Describe(m));
    std::string expected;
    const bool runs = Begin(m, &expected);
    if (runs) expected = Finish(m);
    const Reply r = Deliver(pair_.Master(), m);
    Note("  " + r.Str());
    EXPECT_EQ(r.bytes, expected) << "got " << r.Str() << ", expected " << Parse(expected).Str();
    if (!m.numbered || m.seq == 0) {
      if (!m.numbered) n_.unnumbered++;
      return r;
    }
    if (m.seq > (uint64_t{1} << 32)) n_.far_ahead++;
    Client& c = clients_[m.client];
    auto it = c.reqs.find(m.seq);
    if (it == c.reqs.end() || it->second.name != m.name || !r.Normal()) return r;
    Request& q = it->second;
    if (runs && !q.first_answer.empty()) {
      q.ran_again = true;
      n_.reruns++;
    }
    if (q.first_answer.empty()) {
      q.first_answer = r.bytes;
    } else if (r.bytes != q.first_answer) {
      // Only a request that ran again may answer otherwise (now, or from the slot that run
      // filled): its number was released, or it failed on the old master alone.
      EXPECT_TRUE(runs || q.ran_again) << "a held number answered otherwise than first: " << r.Str();
    }
    return r;
  }

  // ---- whole-pair events ----

  void EndSession(Client& c) {
    Note("client " + std::to_string(c.id) + " ends its session");
    net_.erase(std::remove_if(net_.begin(), net_.end(), [&](const Msg& m) { return m.client == c.id; }),
               net_.end());
    std::vector<uint32_t> others;
    for (const auto& [id, other] : clients_) {
      if (id != c.id) others.push_back(id);
    }
    for (NodeApp* node : {&pair_.a, &pair_.b}) {
      std::list<Session*> removed;
      std::list<uint32_t> unremovable;
      node->sessions->SyncSessions(others, removed, unremovable, {});
      EXPECT_TRUE(unremovable.empty());
      EXPECT_EQ(removed.size(), M(*node).sessions.count(c.id));
      for (Session* s : removed) delete s;
      M(*node).sessions.erase(c.id);
    }
    c.epoch++;
    c.has_base = false;
    c.reqs.clear();
    c.acked.clear();
    n_.session_ends++;
  }

  void Restart(NodeApp& node) {
    Note(std::string("node ") + std::to_string(node.id()) + " restarts");
    const std::string path = dir_ + "/mirror-client-sessions-" + std::to_string(node.id());
    ASSERT_TRUE(node.sessions->SaveToFile(path, NodeType::kClient));
    node.NewStore();
    ASSERT_TRUE(node.sessions->LoadFromFile(path, NodeType::kClient));
    for (auto& [id, s] : M(node).sessions) {
      s.counted = false;
      s.done_mark = 0;
      for (auto it = s.slots.begin(); it != s.slots.end();) {
        it->second.from_image = true;
        it = it->second.done ? std::next(it) : s.slots.erase(it);
      }
    }
    n_.restarts++;
  }

  // The secondary takes over; the old master, back as secondary, is resynced from it: its
  // client sessions are cleared and replaced by the new master's image, as the session-store
  // resync does.
  void Failover() {
    NodeApp& old_master = pair_.Master();
    NodeApp& next = pair_.Secondary();
    Note(std::string("node ") + std::to_string(next.id()) + " takes over");
    {
      std::scoped_lock lock(old_master.mutex, next.mutex);
      EXPECT_EQ(old_master.files, next.files) << "the pair is out of step before the switch";
    }
    pair_.SetMaster(next);
    auto [buf, len] = next.sessions->EncodeToBuf(NodeType::kClient);
    ASSERT_NE(buf, nullptr);
    ASSERT_TRUE(old_master.sessions->Clear(NodeType::kClient));
    ASSERT_TRUE(old_master.sessions->DecodeFromBuf(buf.get(), len, NodeType::kClient, true));
    NodeM& om = M(old_master);
    om.sessions = M(next).sessions;
    for (auto& [id, s] : om.sessions) {
      s.counted = false;
      s.done_mark = 0;
      for (auto& [seq, slot] : s.slots) slot.from_image = true;
    }
    n_.failovers++;
  }

  // A duplicate of a request whose first copy is still running on the master (blocked in its
  // handler on another thread, holding its entry lock) is refused at once; a request of
  // another client goes on meanwhile. Then the first copy completes.
  void BlockedDuplicate() {
    std::vector<Client*> ready;
    for (auto& [id, c] : clients_) {
      if (c.has_base && M(pair_.Master()).sessions.count(id) != 0) ready.push_back(&c);
    }
    if (ready.size() < 2) return Issue(AnyClient());
    Client& c = *ready[Rand(ready.size())];
    Client* other = ready[Rand(ready.size())];
    if (other == &c)
      other = ready[(std::find(ready.begin(), ready.end(), &c) - ready.begin() + 1) % ready.size()];

    Request r;
    r.seq = c.next++;
    r.name = c.NewName("s");
    r.dir = c.Dir();
    r.seqdone = Seqdone(c);
    c.reqs[r.seq] = r;
    const Msg first{c.id, true, r.seq, r.seqdone, r.name};
    Note("client " + std::to_string(c.id) + " sends " + r.name + " seq=" + std::to_string(r.seq) +
         " whose handler blocks; a duplicate follows");
    {
      std::lock_guard<std::mutex> lock(pair_.world.mutex);
      pair_.world.block_name = r.name;
      pair_.world.blocked = false;
      pair_.world.released = false;
    }
    std::string expected_first;
    ASSERT_TRUE(Begin(first, &expected_first));
    Reply first_reply;
    NodeApp& master = pair_.Master();
    ModelMkFileMsgEx first_req;
    Build(first, first_req);
    Conn first_conn(NodeType::kClient, c.id, Ip(kAddrs[c.addr]));
    const IpAddr origin = Ip(kAddrs[c.addr]);
    std::thread worker([&] { first_reply = RunOn(master, first_req, first_conn, &origin); });
    bool blocked = false;
    {
      std::unique_lock<std::mutex> lock(pair_.world.mutex);
      blocked =
          pair_.world.cond.wait_for(lock, std::chrono::seconds(5), [this] { return pair_.world.blocked; });
    }
    if (blocked) {
      const auto start = std::chrono::steady_clock::now();
      DeliverToMaster(Msg{c.id, true, r.seq, Chance(50) ? r.seqdone : Seqdone(c), r.name});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the duplicate waited";
      CheckAll(false, true);  // the running slot is held; its execution is not in the model yet
      Request o;
      o.seq = other->next++;
      o.name = other->NewName("s");
      o.dir = other->Dir();
      o.seqdone = Seqdone(*other);
      other->reqs[o.seq] = o;
      const Reply r2 = DeliverToMaster(Msg{other->id, true, o.seq, o.seqdone, o.name});
      if (r2.Normal()) other->reqs[o.seq].seen_answer = true;
    } else {
      ADD_FAILURE() << "the first copy never reached its handler";
    }
    {
      std::lock_guard<std::mutex> lock(pair_.world.mutex);
      pair_.world.released = true;
      pair_.world.block_name.clear();
      pair_.world.cond.notify_all();
    }
    worker.join();
    expected_first = Finish(first);
    Note("  first copy: " + first_reply.Str());
    EXPECT_EQ(first_reply.bytes, expected_first)
        << "got " << first_reply.Str() << ", expected " << Parse(expected_first).Str();
    if (first_reply.Normal()) {
      c.reqs[r.seq].seen_answer = true;
      c.reqs[r.seq].first_answer = first_reply.bytes;
    }
  }

  // ---- the invariants ----

  void CheckAll(bool with_runs, bool whole) {
    for (NodeApp* node : {&pair_.a, &pair_.b}) CheckNode(*node, M(*node), with_runs, whole);
  }

  void CheckNode(NodeApp& node, NodeM& m, bool with_runs, bool whole) {
    SCOPED_TRACE("node " + std::to_string(node.id()));
    SessionStore& store = *node.sessions;
    EXPECT_EQ(store.GetSize(NodeType::kClient), m.sessions.size());
    for (const auto& [id, c] : clients_) {
      Session* s = store.RefSession(id, false);
      auto it = m.sessions.find(id);
      EXPECT_EQ(s != nullptr, it != m.sessions.end()) << "session of client " << id;
      if (s == nullptr || it == m.sessions.end()) {
        if (s != nullptr) store.UnrefSession(s);
        continue;
      }
      // Nothing kept past its release, nothing lost before it.
      size_t count = 0;
      uint64_t first = 0, last = 0;
      s->GetOutcomeRange(&count, &first, &last);
      const auto& slots = it->second.slots;
      EXPECT_EQ(count, slots.size()) << "slots of client " << id;
      EXPECT_EQ(first, slots.empty() || slots.begin()->first == 0 ? 1 : slots.begin()->first)
          << "client " << id;
      EXPECT_EQ(last, slots.empty() ? 0 : slots.rbegin()->first) << "client " << id;
      store.UnrefSession(s);
    }
    for (int a = 0; a < 2; ++a) {
      const uint32_t held = store.SessionsOfAddr(Ip(kAddrs[a]));
      EXPECT_EQ(held, Counted(m, a)) << "sessions counted against " << kAddrs[a];
      EXPECT_LE(held, kSessionsPerAddr);
    }
    {
      std::lock_guard<std::mutex> lock(node.mutex);
      if (whole) {
        EXPECT_EQ(node.files, m.files) << "the namespace: each create applied once";
      } else {
        EXPECT_EQ(node.files.size(), m.files.size()) << "the namespace: each create applied once";
      }
    }
    if (!with_runs) return;
    std::map<std::pair<bool, std::string>, int> runs;
    int total = 0;
    {
      std::lock_guard<std::mutex> lock(pair_.world.mutex);
      for (const auto& [key, n] : pair_.world.runs) {
        if (std::get<0>(key) != node.id()) continue;
        total += n;
        if (whole) runs[{std::get<1>(key), std::get<2>(key)}] = n;
      }
    }
    int expected_total = 0;
    for (const auto& [key, n] : m.runs) expected_total += n;
    EXPECT_EQ(total, expected_total) << "executions";
    if (whole) {
      EXPECT_EQ(runs, m.runs) << "executions";
    }
  }

  std::mt19937_64 rng_;
  std::string dir_;
  Counts& n_;
  Pair pair_;
  NodeM ma_, mb_;
  std::map<uint32_t, Client> clients_;
  std::map<std::string, int> transient_left_;
  std::vector<Msg> net_;
  std::deque<std::string> trace_;
};

TEST_F(ReplyTableModelTest, RandomStepsAgainstTheModel) {
  Counts counts;
  for (uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed, dir_, counts);
    if (!run.Run(1500)) break;
  }
  // Every kind of step was met, over all seeds.
  EXPECT_GT(counts.replays, 0);
  EXPECT_GT(counts.replays_from_image, 0);
  EXPECT_GT(counts.replays_after_failover, 0);
  EXPECT_GT(counts.inflight, 0);
  EXPECT_GT(counts.cap_refusals, 0);
  EXPECT_GT(counts.bases, 0);
  EXPECT_GT(counts.base_wrapped, 0);
  EXPECT_GT(counts.reruns, 0);
  EXPECT_GT(counts.late_refused, 0);
  EXPECT_GT(counts.transients, 0);
  EXPECT_GT(counts.restarts, 0);
  EXPECT_GT(counts.failovers, 0);
  EXPECT_GT(counts.session_ends, 0);
  EXPECT_GT(counts.slave_refusals, 0);
  EXPECT_GT(counts.lost, 0);
  EXPECT_GT(counts.far_ahead, 0);
  EXPECT_GT(counts.unnumbered, 0);
  EXPECT_GT(counts.releases_all, 0);
  EXPECT_FALSE(log_.Contains("Assert failed")) << log_.Read();
  EXPECT_FALSE(log_.Contains("BUG!")) << log_.Read();
}

// Clients on threads of their own, each with a second thread that resends its recent numbers,
// all on the master at once and through to the secondary; the clients share two directories,
// so their entry locks meet. A resend picks only numbers no seqdone has covered yet, so that
// every copy finds its number held: each create runs once on each node and every normal reply
// of a number is the same, byte for byte; the only other answer is "Seqno has inflight io".
TEST_F(ReplyTableModelTest, ConcurrentDuplicatesRunOnce) {
  constexpr uint32_t kClients = 4;
  constexpr uint64_t kRequests = 150;
  Pair pair;
  g_pair = &pair;

  struct ClientState {
    uint32_t id = 0;
    IpAddr addr;
    std::mutex mutex;
    uint64_t issued = 0;  // highest number sent
    uint64_t contig = 0;  // every number up to it answered
    uint64_t max_sent_seqdone = 0;
    std::multiset<uint64_t> resending;
    std::map<uint64_t, std::string> answers;
    int replays = 0;
    bool done = false;
    std::vector<std::string> errors;
  };
  std::vector<std::unique_ptr<ClientState>> states;
  for (uint32_t i = 0; i < kClients; ++i) {
    auto s = std::make_unique<ClientState>();
    s->id = 31 + i;
    s->addr = Ip(kAddrs[i % 2]);
    states.push_back(std::move(s));
  }
  auto name_of = [](uint32_t client, uint64_t n) {
    return "k" + std::to_string(client) + "s" + std::to_string(n);
  };
  // Sends one copy; a normal reply must equal the number's first.
  auto send = [&](ClientState& s, uint64_t n, uint64_t seqdone) {
    ModelMkFileMsgEx req;
    req.pei = DirOf("S" + std::to_string(s.id % 2));
    req.name = name_of(s.id, n);
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(n);
    req.set_seqdone(seqdone);
    Conn conn(NodeType::kClient, s.id, s.addr);
    const Reply r = RunOn(pair.Master(), req, conn, &s.addr);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (r.Normal()) {
      auto [it, first] = s.answers.emplace(n, r.bytes);
      if (!first) s.replays++;
      if (!first && it->second != r.bytes)
        s.errors.push_back("another answer for " + req.name + ": " + r.Str());
      if (r.result != OrvuErr::OK) s.errors.push_back(req.name + ": " + r.Str());
      return true;
    }
    if (n != 0 && !r.Special(0, "Seqno has inflight io")) s.errors.push_back(req.name + ": " + r.Str());
    return false;
  };

  std::vector<std::thread> threads;
  for (auto& state : states) {
    ClientState& s = *state;
    threads.emplace_back([&, seed = s.id] {
      std::mt19937 rng(seed);
      ModelMkFileMsgEx base;
      base.pei = DirOf("S0");
      base.AddMsgFlag(kMsgFlagSeqNo);
      Conn conn(NodeType::kClient, s.id, s.addr);
      const Reply b = RunOn(pair.Master(), base, conn, &s.addr);
      if (!b.Special(2, SpecialRespMsg::kTextNewSeqnoBase) || b.seqno != 1) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.errors.push_back("base: " + b.Str());
      }
      for (uint64_t n = 1; n <= kRequests; ++n) {
        for (int attempt = 0;; ++attempt) {
          uint64_t d;
          {
            std::lock_guard<std::mutex> lock(s.mutex);
            d = s.contig;
            if (!s.resending.empty()) d = std::min(d, *s.resending.begin() - 1);
            s.max_sent_seqdone = std::max(s.max_sent_seqdone, d);
            s.issued = std::max(s.issued, n);
          }
          if (send(s, n, d)) break;
          if (attempt > 10000) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.errors.push_back("never answered: " + name_of(s.id, n));
            break;
          }
          std::this_thread::yield();
        }
        if (rng() % 3 == 0) send(s, n, 0);  // the same message again
        std::lock_guard<std::mutex> lock(s.mutex);
        while (s.answers.count(s.contig + 1) != 0) ++s.contig;
      }
      std::lock_guard<std::mutex> lock(s.mutex);
      s.done = true;
    });
    threads.emplace_back([&, seed = s.id * 7] {
      std::mt19937 rng(seed);
      for (;;) {
        uint64_t n = 0;
        {
          std::lock_guard<std::mutex> lock(s.mutex);
          if (s.done) return;
          if (s.issued > s.max_sent_seqdone) {
            n = s.max_sent_seqdone + 1 + rng() % (s.issued - s.max_sent_seqdone);
            s.resending.insert(n);
          }
        }
        if (n == 0) {
          std::this_thread::yield();
          continue;
        }
        send(s, n, 0);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.resending.erase(s.resending.find(n));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (auto& state : states) {
    ClientState& s = *state;
    SCOPED_TRACE("client " + std::to_string(s.id));
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.answers.size(), kRequests);
    EXPECT_GT(s.replays, 0);
    for (uint64_t n = 1; n <= kRequests; ++n) {
      const std::string name = name_of(s.id, n);
      std::lock_guard<std::mutex> lock(pair.world.mutex);
      EXPECT_EQ((pair.world.runs[{kNodeA, false, name}]), 1) << name;
      EXPECT_EQ((pair.world.runs[{kNodeB, true, name}]), 1) << name;
    }
    // The slots left are those no seqdone covered.
    Session* session = pair.a.sessions->RefSession(s.id, false);
    ASSERT_NE(session, nullptr);
    size_t count = 0;
    uint64_t first = 0, last = 0;
    session->GetOutcomeRange(&count, &first, &last);
    EXPECT_EQ(count, kRequests - s.max_sent_seqdone);
    EXPECT_EQ(first, s.max_sent_seqdone + 1);
    EXPECT_EQ(last, kRequests);
    pair.a.sessions->UnrefSession(session);
  }
  {
    std::scoped_lock lock(pair.a.mutex, pair.b.mutex);
    EXPECT_EQ(pair.a.files.size(), kClients * kRequests);
    EXPECT_EQ(pair.a.files, pair.b.files);
  }
  EXPECT_FALSE(log_.Contains("Assert failed")) << log_.Read();
  g_pair = nullptr;
}

}  // namespace replaymodel
