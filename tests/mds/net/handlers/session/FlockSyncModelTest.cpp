// Randomized model test of the file locks of a mirrored file on a buddy pair: nodes 3 and 4 of
// mirror group 1 in one process, each with its own metadata store (a seeded tree holding the same
// mirrored file), mirrored session store, client registry and mirror map. Client requests
// (whole-file and byte-range lock requests, 3025 and 3027) are decoded by the master's factory
// and run through the real handlers; their forward is the request as the framework forwards it
// (flag, origin, numbers), decoded by the secondary's factory and processed there under the
// secondary's application with the master's address as the sender. Granted waiters go through
// the real LockGrantNotifier and its notification works, whose lock-state syncs
// (FlockEntrySyncMsg, FlockRangeSyncMsg) reach the secondary the same way; the clients answer a
// grant, or stay silent so that the work takes the lock back. A client session ends through the
// real purge (CoreSync::SyncClientSessions) on the master and then, as the pushed list does it,
// on the secondary. The secondary may restart from its own session image or be resynced from the
// master's; once per run the master goes away, the secondary takes over, and the old master
// comes back as secondary resynced from it.
//
// The model keeps what the clients were told they hold (an OK reply, or an answered grant) and
// who waits. After every step the master holds exactly that, no two owners hold in conflict, the
// secondary's lock state equals the master's, and every grant sent named a lock the master held
// for that client at the time.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/FLockMsgs.h"
#include "common/net/message/FlockSyncMsgs.h"
#include "common/net/message/LockDetails.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/DatagramNode.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"
#include "mds/chunks/LockNotificationWorks.h"
#include "mds/chunks/LockNotifyEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/locks/FLockEntryMsgEx.h"
#include "mds/net/handlers/locks/FLockRangeMsgEx.h"
#include "mds/session/LockState.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/sync/CoreSync.h"
#include "tests/support/ChunkAppDefaults.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"

namespace flockmodel {

constexpr uint16_t kGroup = 1;
constexpr uint32_t kNodeA = 3;
constexpr uint32_t kNodeB = 4;
constexpr uint32_t kClients[] = {7, 8, 9};
constexpr unsigned kBytes = 16;  // byte ranges stay within [0, kBytes)
const std::string kFileEid = "5-5F0-3";

IpAddr Ip(const std::string& text) {
  IpAddr ip;
  SocketTk::IpstrToAddr(text.c_str(), &ip);
  return ip;
}
std::string ClientAddr(uint32_t c) { return "10.250.0." + std::to_string(c); }

std::string Wire(const NetMessage& msg) {
  std::string buf(1 << 16, '\0');
  bool ok = false;
  const uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  if (!ok) return {};
  buf.resize(len);
  return buf;
}

// The server's side of one connection: the declared peer and its address; replies are recorded.
class Conn : public StandardSocket {
 public:
  Conn(NodeType type, uint32_t id, const IpAddr& peer) : StandardSocket(AF_INET, SOCK_STREAM, 0, {}) {
    peer_node_type_ = type;
    peer_node_id_ = id;
    peer_ip_ = peer;
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string TakeSent() { return std::move(sent_); }

 private:
  std::string sent_;
};

class GrantClient : public DatagramNode {
 public:
  explicit GrantClient(uint32_t id) : id_(id), addr_(Ip(ClientAddr(id))) {}
  uint32_t num_id() const override { return id_; }
  std::string node_name() const override { return "client" + std::to_string(id_); }
  NodeType node_type() const override { return NodeType::kClient; }
  uint16_t port_udp() override { return 1; }
  std::list<NicAddress> nic_list() override {
    NicAddress nic;
    nic.ip = addr_;
    return {nic};
  }
  std::string version() override { return {}; }
  bool HasFeature(unsigned) override { return false; }

 private:
  uint32_t id_;
  IpAddr addr_;
};

// The notification queue: works wait here until the test runs them.
class HeldQueue : public MultiWorkQueue {
 public:
  HeldQueue() : MultiWorkQueue(0, 0) {}
  ~HeldQueue() override { works.clear(); }
  void AddDirectWork(Work* work, unsigned) override { works.emplace_back(work); }
  std::deque<std::unique_ptr<Work>> works;
};

class Pair;
inline Pair* g_pair = nullptr;

// One metadata server of the pair.
class NodeApp : public AbstractApp,
                public testsupport::MirrorCommEnvDefaults,
                public testsupport::StoreAppDefaults,
                public testsupport::ChunkAppDefaults,
                public testsupport::SyncAppDefaults,
                public LockNotifyEnv {
 public:
  NodeApp(uint32_t id, const char* ip, std::string dir) : id_(id), addr(Ip(ip)), dir_(std::move(dir)) {
    cfg.lock_timeout_ms.value = 3000;
    for (uint32_t c : kClients) {
      auto node = std::make_shared<Node>("client" + std::to_string(c), c, 0, 1, std::list<NicAddress>{}, nullptr);
      node->set_node_type(NodeType::kClient);
      clients.AddNode(node);
    }
  }
  ~NodeApp() override { Stop(); }

  // A first start over a new tree, or a start over the tree as it was left.
  std::string Start(bool fresh) {
    std::string error;
    if (fresh) {
      error = testsupport::FileSeeder::MakeTrees(dir_);
      if (!error.empty()) return error;
    }
    seeder = testsupport::FileSeeder::Open(dir_, id_, kGroup, &error);
    if (!seeder) return error;
    file_ops.Attach(&seeder->store());
    sessions = std::make_unique<SessionStore>(&file_ops);
    local_sessions = std::make_unique<SessionStore>(&file_ops);
    if (!fresh) return {};
    if (seeder->MakeDir({"root", "", "", true}) != OrvuErr::OK) return "root";
    if (seeder->MakeDir({"M1", "root", "m1", true}) != OrvuErr::OK) return "M1";
    testsupport::FileSeed seed{"M1", true, "f"};
    seed.targets = {};  // no storage target: a purge closes nothing elsewhere
    seed.eid = kFileEid;
    auto [err, entry] = seeder->MakeFile(seed);
    if (err != OrvuErr::OK) return "file";
    this->entry = entry;
    return {};
  }
  // Gone: its sessions, lock queues and inodes with it.
  void Stop() {
    queue.works.clear();
    sessions.reset();
    local_sessions.reset();
    file_ops.Attach(nullptr);
    seeder.reset();
  }

  // The file's lock state here; null when the store has no such inode.
  std::shared_ptr<FileInode> Inode() {
    return seeder->store().RefFile("M1", kFileEid, true, false).file;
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
  MirrorMapper* mds_mirror_groups() override { return &groups; }
  // No acknowledge notifications: the forwards are the handlers' ExecuteSlave.
  bool mirror_resync_running() override { return true; }
  MetaKV* meta_kv() override { return seeder ? &seeder->kv() : nullptr; }
  MetaStore* store_meta_store() override { return seeder ? &seeder->store() : nullptr; }
  std::string meta_dir() override { return seeder ? seeder->meta_dir() : ""; }
  uint16_t own_mirror_group_id() override { return kGroup; }
  SessionStore* session_store() override { return local_sessions.get(); }
  SessionStore* mirrored_session_store() override { return sessions.get(); }
  NodeStoreClients* client_nodes() override { return &clients; }
  LockingNotifier* locking_notifier() override { return &notifier; }

  // LockNotifyEnv
  unsigned GrantNrRetries() override { return 2; }
  unsigned GrantWaitMs() override { return 1; }
  bool AppTerminating() override { return false; }
  uint32_t WallClockSecs() override { return 0x1234; }
  uint32_t GranterNodeId() override { return id_; }
  MultiWorkQueue* NotifyQueue() override { return &queue; }
  AckCache* GrantAckCache() override { return &acks; }
  std::shared_ptr<DatagramNode> RefGrantClient(uint32_t c) override { return std::make_shared<GrantClient>(c); }
  void SendGrantDatagram(DatagramNode& node, const char* buf, size_t len) override;
  std::shared_ptr<FileInode> RefLockedFile(const std::string& peid, const std::string& eid, bool mirrored) override {
    return seeder ? seeder->store().RefFile(peid, eid, mirrored, false).file : nullptr;
  }
  EntryLockStore* GrantEntryLocks() override { return sessions ? sessions->GetEntryLockStore() : nullptr; }
  BuddyReply SendToMirrorBuddy(NetMessage& req, unsigned respType) override;

  void SetGroup(uint32_t master, uint32_t slave) {
    std::list<uint16_t> promoted;
    groups.SyncGroupsFromLists({kGroup},
                               {OsdGroup{static_cast<uint16_t>(master), static_cast<uint16_t>(slave)}}, 0,
                               nullptr, promoted);
  }
  uint32_t id() const { return id_; }

  const uint32_t id_;
  const IpAddr addr;
  const std::string dir_;
  MetaConfig cfg;
  std::unique_ptr<testsupport::FileSeeder> seeder;
  MetaStoreFileOps file_ops;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<SessionStore> local_sessions;
  NodeStoreClients clients{false};
  NodeStoreServers mds{NodeType::kMds, true};
  MirrorMapper groups{nullptr};
  EntryInfo entry;
  HeldQueue queue;
  AckCache acks;
  LockGrantNotifier notifier{*this};
};

// Runs msg on node as its worker would: the node's application, the peer's address as the
// request's origin, the reply recorded on conn; the reply's value (-1: no reply).
int64_t RunOn(NodeApp& node, NetMessage& msg, Conn& conn) {
  AbstractApp* before = Thread::CurrentApp();
  Thread::SetCurrentApp(&node);
  std::vector<char> buf(1 << 16);
  NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  {
    RequestOrigin::Scope scope(conn.peer_ip_);
    msg.Process(ctx);
  }
  Thread::SetCurrentApp(before);
  const std::string sent = conn.TakeSent();
  if (sent.size() < kMsgHeaderLen) return -1;
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> reply = factory.CreateMessage(sent.data(), sent.size());
  auto* simple = dynamic_cast<SimpleIntMsg*>(reply.get());
  return simple != nullptr ? static_cast<int64_t>(simple->value()) : -2;
}

// The master's handlers, whose forward is handed to the buddy in this process.
template <class Base>
class PairLockMsgEx : public Base {
 protected:
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
};
using PairEntryMsgEx = PairLockMsgEx<FLockEntryMsgEx>;
using PairRangeMsgEx = PairLockMsgEx<FLockRangeMsgEx>;

class PairFactory : public NetMessageFactory {
 public:
  using NetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (type == FLockEntryMsg::kMsgType) return std::make_unique<PairEntryMsgEx>();
    if (type == FLockRangeMsg::kMsgType) return std::make_unique<PairRangeMsgEx>();
    return NetMessageFactory::CreateMessage(type);
  }
};

enum Mode : int { kNone = 0, kShared = 1, kExclusive = 2 };

// A lock request a client made and waits on (or was told it holds).
struct Request {
  uint32_t client = 0;
  bool range = false;
  Mode mode = kNone;
  uint64_t start = 0, end = 0;
  std::string lock_id;
};

// What the clients were told, and who waits.
struct Model {
  std::map<uint32_t, Mode> entry;                           // whole-file holders
  std::map<uint32_t, std::bitset<kBytes>> shared, exclusive;  // byte-range holders
  std::map<std::string, Request> waiting;                   // by lock id

  static std::bitset<kBytes> Span(uint64_t a, uint64_t b) {
    std::bitset<kBytes> s;
    for (uint64_t i = a; i <= b; ++i) s.set(i);
    return s;
  }
  bool Waits(uint32_t c, bool range) const {
    for (const auto& [id, r] : waiting) {
      if (r.client == c && r.range == range) return true;
    }
    return false;
  }
  bool AnyWaits(bool range) const {
    for (const auto& [id, r] : waiting) {
      if (r.range == range) return true;
    }
    return false;
  }
  bool EntryConflicts(uint32_t c, Mode m) const {
    for (const auto& [d, held] : entry) {
      if (d != c && held != kNone && (held == kExclusive || m == kExclusive)) return true;
    }
    return false;
  }
  bool RangeConflicts(uint32_t c, Mode m, const std::bitset<kBytes>& span) const {
    for (uint32_t d : kClients) {
      if (d == c) continue;
      if ((Get(exclusive, d) & span).any()) return true;
      if (m == kExclusive && (Get(shared, d) & span).any()) return true;
    }
    return false;
  }
  void Hold(const Request& r) {
    if (!r.range) {
      entry[r.client] = r.mode;
      return;
    }
    const auto span = Span(r.start, r.end);
    shared[r.client] &= ~span;
    exclusive[r.client] &= ~span;
    (r.mode == kExclusive ? exclusive : shared)[r.client] |= span;
  }
  void DropClient(uint32_t c) {
    entry.erase(c);
    shared.erase(c);
    exclusive.erase(c);
    for (auto it = waiting.begin(); it != waiting.end();) it = it->second.client == c ? waiting.erase(it) : std::next(it);
  }
  static std::bitset<kBytes> Get(const std::map<uint32_t, std::bitset<kBytes>>& m, uint32_t c) {
    auto it = m.find(c);
    return it == m.end() ? std::bitset<kBytes>() : it->second;
  }
};

// The holders a lock state shows, in the model's terms.
Model HoldersOf(const LockState& st) {
  Model m;
  if (st.exclusive_entry_flock_.IsSet()) m.entry[st.exclusive_entry_flock_.client_id] = kExclusive;
  for (const EntryLockDetails& d : st.shared_entry_flocks_) {
    // A client holding both would show as exclusive; the check below then reports the mismatch.
    if (m.entry.count(d.client_id) == 0) m.entry[d.client_id] = kShared;
  }
  for (const RangeLockDetails& r : st.exclusive_range_flocks_) {
    if (r.start < kBytes) m.exclusive[r.client_id] |= Model::Span(r.start, std::min<uint64_t>(r.end, kBytes - 1));
  }
  for (const RangeLockDetails& r : st.shared_range_flocks_) {
    if (r.start < kBytes) m.shared[r.client_id] |= Model::Span(r.start, std::min<uint64_t>(r.end, kBytes - 1));
  }
  return m;
}

std::string Dump(const Model& m) {
  std::string out = " entry{";
  for (const auto& [c, mode] : m.entry) {
    if (mode != kNone) out += std::to_string(c) + (mode == kExclusive ? "X " : "S ");
  }
  out += "} ranges{";
  for (uint32_t c : kClients) {
    const auto s = Model::Get(m.shared, c), x = Model::Get(m.exclusive, c);
    if (s.none() && x.none()) continue;
    out += std::to_string(c) + ":";
    for (unsigned i = 0; i < kBytes; ++i) out += x.test(i) ? 'X' : s.test(i) ? 'S' : '.';
    out += " ";
  }
  out += "} waiting{";
  for (const auto& [id, r] : m.waiting) out += id + " ";
  return out + "}";
}

class Pair {
 public:
  explicit Pair(const std::string& dir)
      : a(kNodeA, "127.0.0.3", dir + "/a"), b(kNodeB, "127.0.0.4", dir + "/b") {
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

  // The forward of a lock request as the framework sends it; the buddy's result, -1 without one.
  template <class Msg>
  bool Forward(NetMessage::RespCtx& ctx, Msg& req) {
    NodeApp& from = *dynamic_cast<NodeApp*>(Thread::CurrentApp());
    NodeApp& to = Buddy(from);
    NodeType origin_type = NodeType::kInvalid;
    uint32_t origin_id = 0;
    mirror_tk::ConnPeer(ctx, &origin_type, &origin_id);
    req.SetOrigin(origin_type, origin_id);
    req.AddMsgFlag(kMsgFlagForwarded);
    const std::string wire = Wire(req);
    req.ClearMsgFlag(kMsgFlagForwarded);
    std::unique_ptr<NetMessage> copy = factory_of_secondary.CreateMessage(wire.data(), wire.size());
    Conn conn(NodeType::kMds, from.id(), from.addr);
    forwarded_result = copy && copy->msg_type() == req.msg_type() ? RunOn(to, *copy, conn) : -3;
    ++forwards[req.msg_type()];
    return true;
  }
  // A lock-state sync of a notification work, to the buddy of the node whose work runs.
  LockNotifyEnv::BuddyReply Sync(NodeApp& from, NetMessage& req) {
    LockNotifyEnv::BuddyReply reply;
    reply.has_buddy = true;
    reply.buddy_id = Buddy(from).id();
    const std::string wire = Wire(req);
    std::unique_ptr<NetMessage> copy = factory_of_secondary.CreateMessage(wire.data(), wire.size());
    Conn conn(NodeType::kMds, from.id(), from.addr);
    const int64_t r = copy && copy->msg_type() == req.msg_type() ? RunOn(Buddy(from), *copy, conn) : -3;
    if (r < 0) reply.transport = OrvuErr::RpcSendFailed;
    reply.result = static_cast<uint32_t>(r < 0 ? 0 : r);
    sync_results.push_back(r);
    ++syncs[req.msg_type()];
    return reply;
  }

  NodeApp a, b;
  NodeApp* master = nullptr;
  NetMessageFactory factory_of_secondary;
  PairFactory factory_of_master;
  int64_t forwarded_result = -1;
  std::map<uint16_t, int> forwards, syncs;
  std::vector<int64_t> sync_results;

  // Grants seen while a work runs: the test's hook decides whether the client answers.
  std::function<bool(uint32_t client, const LockGrantedMsg&)> on_grant;
};

template <class Base>
bool PairLockMsgEx<Base>::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return g_pair->Forward(ctx, *this);
}

void NodeApp::SendGrantDatagram(DatagramNode& node, const char* buf, size_t len) {
  LockGrantedMsg msg;
  ASSERT_TRUE(msg.DecodePayload(buf + kMsgHeaderLen, len - kMsgHeaderLen));
  const bool answers = g_pair->on_grant ? g_pair->on_grant(node.num_id(), msg) : true;
  if (answers) {
    const IpAddr from = Ip(ClientAddr(node.num_id()));
    acks.ReceivedAck(msg.ack_id(), &from);
  }
}

LockNotifyEnv::BuddyReply NodeApp::SendToMirrorBuddy(NetMessage& req, unsigned respType) {
  EXPECT_EQ(respType, FlockEntrySyncMsg::kRespMsgType);
  return g_pair->Sync(*this, req);
}

// ---- the walk ----

class FlockSyncModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "flockmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/a");
    std::filesystem::create_directories(dir_ + "/b");
    pair_ = std::make_unique<Pair>(dir_);
    g_pair = pair_.get();
    ASSERT_EQ(pair_->a.Start(true), "");
    ASSERT_EQ(pair_->b.Start(true), "");
    entry_ = pair_->a.entry;
    ASSERT_EQ(entry_.entry_id, kFileEid);
    pair_->on_grant = [this](uint32_t c, const LockGrantedMsg& g) { return OnGrant(c, g); };
  }
  void TearDown() override {
    g_pair = nullptr;
    pair_.reset();
    Thread::SetCurrentApp(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A grant datagram of the running work: it must name a lock the master holds for the client
  // now; the client answers unless it was chosen to stay silent.
  bool OnGrant(uint32_t c, const LockGrantedMsg& g) {
    auto it = model_.waiting.find(g.lock_id);
    if (it == model_.waiting.end() || it->second.client != c) {
      // A retry of a grant decided earlier in this work.
      auto done = decided_.find(g.lock_id);
      EXPECT_TRUE(done != decided_.end()) << "grant of " << g.lock_id << " to client " << c
                                          << " that it does not wait for" << Dump(model_) << history_;
      return done != decided_.end() && done->second;
    }
    const Request r = it->second;
    Model held = HoldersOf(*pair_->Master().Inode()->lock_state());
    if (!r.range) {
      EXPECT_EQ(held.entry[c], r.mode) << "granted " << g.lock_id << " not held on the master" << history_;
    } else {
      const auto span = Model::Span(r.start, r.end);
      const auto have = Model::Get(r.mode == kExclusive ? held.exclusive : held.shared, c);
      EXPECT_EQ(have & span, span) << "granted " << g.lock_id << " not held on the master" << history_;
    }
    const bool answers = rng_() % 6 != 0;
    decided_[g.lock_id] = answers;
    model_.waiting.erase(it);
    if (answers) {
      model_.Hold(r);
    } else {
      ++silent_in_work_;
      silent_.push_back(r);
    }
    return answers;
  }

  // Runs the master's notification works, and those their unlocks make, to the end.
  void DrainGrants() {
    NodeApp& m = pair_->Master();
    for (int round = 0; round < 100 && !m.queue.works.empty(); ++round) {
      std::unique_ptr<Work> work = std::move(m.queue.works.front());
      m.queue.works.pop_front();
      silent_in_work_ = 0;
      silent_.clear();
      decided_.clear();
      std::vector<char> in(1024), out(1 << 16);
      Thread::SetCurrentApp(&m);
      work->Process(in.data(), static_cast<unsigned>(in.size()), out.data(), static_cast<unsigned>(out.size()));
      Thread::SetCurrentApp(nullptr);
      // Silent clients lose their grant; with more than one of them the work cancels every
      // waiter of that lock kind on the file first.
      if (silent_in_work_ > 1) {
        const bool range = silent_.front().range;
        for (auto it = model_.waiting.begin(); it != model_.waiting.end();) {
          it = it->second.range == range ? model_.waiting.erase(it) : std::next(it);
        }
      }
    }
    EXPECT_TRUE(m.queue.works.empty()) << "notification works do not come to an end";
  }

  int64_t Send(NetMessage& msg, uint32_t c) {
    const std::string wire = Wire(msg);
    std::unique_ptr<NetMessage> req = pair_->factory_of_master.CreateMessage(wire.data(), wire.size());
    EXPECT_TRUE(req && req->msg_type() == msg.msg_type());
    if (!req) return -3;
    Conn conn(NodeType::kClient, c, Ip(ClientAddr(c)));
    pair_->forwarded_result = -1;
    const int64_t r = RunOn(pair_->Master(), *req, conn);
    // The secondary answers a forward as its master did.
    EXPECT_EQ(pair_->forwarded_result, r) << "secondary's result of " << msg.msg_type() << history_;
    return r;
  }
  FLockEntryMsg EntryReq(uint32_t c, int32_t flags, const std::string& id) {
    FLockEntryMsg m;
    m.client_id = c;
    m.fd = c;
    m.pid = static_cast<int32_t>(100 + c);
    m.lock_flags = static_cast<uint32_t>(flags);
    m.entry_info = entry_;
    m.file_handle_id = "1#" + kFileEid;
    m.lock_id = id;
    return m;
  }
  FLockRangeMsg RangeReq(uint32_t c, int32_t flags, uint64_t start, uint64_t end, const std::string& id) {
    FLockRangeMsg m;
    m.client_id = c;
    m.start = start;
    m.end = end;
    m.pid = static_cast<int32_t>(100 + c);
    m.lock_flags = static_cast<uint32_t>(flags);
    m.entry_info = entry_;
    m.file_handle_id = "1#" + kFileEid;
    m.lock_id = id;
    return m;
  }

  // The purge of a departed client's session, on the master and then on the secondary.
  void EndSession(uint32_t c) {
    std::vector<std::shared_ptr<Node>> staying;
    for (uint32_t d : kClients) {
      if (d == c) continue;
      auto node = std::make_shared<Node>("client" + std::to_string(d), d, 0, 1, std::list<NicAddress>{}, nullptr);
      node->set_node_type(NodeType::kClient);
      staying.push_back(node);
    }
    for (NodeApp* node : {&pair_->Master(), &pair_->Secondary()}) {
      SyncClientsContext ctx;
      ctx.live = true;
      ctx.is_master = node == &pair_->Master();
      ctx.from_msg = !ctx.is_master;
      Thread::SetCurrentApp(node);
      CoreSync::SyncClientSessions(ctx, staying, {});
      Thread::SetCurrentApp(nullptr);
      EXPECT_EQ(ctx.err, 0);
    }
  }

  // A new store over the node's tree, with the sessions (and lock states) of image.
  void Restart(NodeApp& node, const std::pair<std::unique_ptr<char[]>, uint32_t>& image) {
    ASSERT_GT(image.second, 0u);
    node.Stop();
    ASSERT_EQ(node.Start(false), "");
    Thread::SetCurrentApp(&node);
    EXPECT_TRUE(node.sessions->DecodeFromBuf(image.first.get(), image.second, NodeType::kClient, true));
    Thread::SetCurrentApp(nullptr);
  }
  std::pair<std::unique_ptr<char[]>, uint32_t> ImageOf(NodeApp& node) {
    Thread::SetCurrentApp(&node);
    auto image = node.sessions->EncodeToBuf(NodeType::kClient);
    Thread::SetCurrentApp(nullptr);
    return image;
  }

  // Every step ends here: the master holds what the clients were told, without conflicts, and
  // the secondary's lock state is the master's.
  void Check(const std::string& where) {
    std::shared_ptr<FileInode> mi = pair_->Master().Inode();
    ASSERT_NE(mi, nullptr);
    const LockState& ms = *mi->lock_state();
    Model held = HoldersOf(ms);
    for (uint32_t c : kClients) {
      const Mode want = model_.entry.count(c) ? model_.entry[c] : kNone;
      const Mode have = held.entry.count(c) ? held.entry[c] : kNone;
      EXPECT_EQ(have, want) << where << ": whole-file lock of client " << c << "\nmaster:" << Dump(held)
                            << "\nmodel:" << Dump(model_) << history_;
      EXPECT_EQ(Model::Get(held.shared, c), Model::Get(model_.shared, c))
          << where << ": shared ranges of client " << c << "\nmaster:" << Dump(held) << "\nmodel:" << Dump(model_)
          << history_;
      EXPECT_EQ(Model::Get(held.exclusive, c), Model::Get(model_.exclusive, c))
          << where << ": exclusive ranges of client " << c << "\nmaster:" << Dump(held) << "\nmodel:" << Dump(model_)
          << history_;
      for (uint32_t d : kClients) {
        if (d == c) continue;
        EXPECT_FALSE((Model::Get(held.exclusive, c) &
                      (Model::Get(held.exclusive, d) | Model::Get(held.shared, d))).any())
            << where << ": clients " << c << " and " << d << " hold in conflict" << Dump(held) << history_;
      }
    }
    EXPECT_FALSE(ms.exclusive_entry_flock_.IsSet() && !ms.shared_entry_flocks_.empty())
        << where << ": exclusive beside shared" << history_;
    std::set<std::string> waiting;
    for (const auto* list : {&ms.exclusive_entry_flock_waiters_, &ms.shared_entry_flock_waiters_}) {
      for (const auto& w : *list) waiting.insert(w.lock_id);
    }
    for (const auto* list : {&ms.exclusive_range_flock_waiters_, &ms.shared_range_flock_waiters_}) {
      for (const auto& w : *list) waiting.insert(w.lock_id);
    }
    std::set<std::string> expected;
    for (const auto& [id, r] : model_.waiting) expected.insert(id);
    EXPECT_EQ(waiting, expected) << where << ": waiters on the master" << history_;

    std::shared_ptr<FileInode> si = pair_->Secondary().Inode();
    ASSERT_NE(si, nullptr);
    EXPECT_TRUE(*si->lock_state() == ms) << where << ": the secondary's lock state differs\nmaster:" << Dump(held)
                                         << "\nsecondary:" << Dump(HoldersOf(*si->lock_state())) << history_;
  }

  void Note(const std::string& step) {
    steps_.push_back(step);
    if (steps_.size() > 14) steps_.pop_front();
    history_ = "\nlast steps:";
    for (const std::string& s : steps_) history_ += "\n  " + s;
  }

  void Walk(uint32_t seed, int steps);

  std::string dir_;
  std::unique_ptr<Pair> pair_;
  EntryInfo entry_;
  Model model_;
  std::mt19937 rng_;
  int silent_in_work_ = 0;
  std::vector<Request> silent_;
  std::map<std::string, bool> decided_;
  std::deque<std::string> steps_;
  std::string history_;
  LogCapture log_{kLogWarn};
};

void FlockSyncModelTest::Walk(uint32_t seed, int steps) {
  rng_.seed(seed);
  const int takeover_at = static_cast<int>(rng_() % static_cast<uint32_t>(steps));
  bool taken_over = false;
  int grants = 0;
  for (int step = 0; step < steps; ++step) {
    const uint32_t c = kClients[rng_() % 3];
    const std::string id = "L" + std::to_string(step);
    const unsigned what = rng_() % 100;
    std::string text = "step " + std::to_string(step) + " client " + std::to_string(c) + ": ";
    if (step == takeover_at) {
      // The master is gone; the secondary takes over and the old master comes back as its
      // secondary, resynced from it.
      text += "take-over";
      Note(text);
      NodeApp& old_master = pair_->Master();
      NodeApp& successor = pair_->Secondary();
      old_master.Stop();
      pair_->SetMaster(successor);
      {
        Model held = HoldersOf(*successor.Inode()->lock_state());
        for (uint32_t d : kClients) {
          EXPECT_EQ(held.entry.count(d) ? held.entry[d] : kNone, model_.entry.count(d) ? model_.entry[d] : kNone)
              << "new master lost or gained a whole-file lock of " << d << history_;
          EXPECT_EQ(Model::Get(held.exclusive, d), Model::Get(model_.exclusive, d)) << history_;
          EXPECT_EQ(Model::Get(held.shared, d), Model::Get(model_.shared, d)) << history_;
        }
      }
      ASSERT_EQ(old_master.Start(false), "");
      Restart(old_master, ImageOf(successor));
      taken_over = true;
    } else if (what < 24) {
      // A whole-file lock of a client that holds and waits for none.
      if (model_.entry.count(c) && model_.entry[c] != kNone) continue;
      if (model_.Waits(c, false)) continue;
      const Mode mode = rng_() % 2 ? kExclusive : kShared;
      const bool wait = rng_() % 3 != 0;
      text += std::string("entry ") + (mode == kExclusive ? "X" : "S") + (wait ? " wait " : " nowait ") + id;
      Note(text);
      const bool conflict = model_.EntryConflicts(c, mode);
      const bool queued = model_.AnyWaits(false);
      auto m = EntryReq(c, (mode == kExclusive ? kFlockExclusive : kFlockShared) | (wait ? 0 : kFlockNoWait), id);
      const int64_t r = Send(m, c);
      if (conflict) {
        EXPECT_EQ(r, static_cast<int64_t>(OrvuErr::WouldBlock)) << text << Dump(model_) << history_;
      } else if (!queued) {
        EXPECT_EQ(r, 0) << text << Dump(model_) << history_;
      }
      Request req{c, false, mode, 0, 0, id};
      if (r == 0) {
        model_.Hold(req);
      } else if (r == static_cast<int64_t>(OrvuErr::WouldBlock) && wait) {
        model_.waiting[id] = req;
      }
    } else if (what < 34) {
      if (!model_.entry.count(c) || model_.entry[c] == kNone) continue;
      text += "entry unlock";
      Note(text);
      auto m = EntryReq(c, kFlockUnlock, id);
      EXPECT_EQ(Send(m, c), 0) << text << history_;
      model_.entry.erase(c);
    } else if (what < 58) {
      // A byte range where the client holds nothing yet.
      if (model_.Waits(c, true)) continue;
      const uint64_t start = rng_() % kBytes;
      const uint64_t end = std::min<uint64_t>(kBytes - 1, start + rng_() % 6);
      const auto span = Model::Span(start, end);
      if (((Model::Get(model_.shared, c) | Model::Get(model_.exclusive, c)) & span).any()) continue;
      const Mode mode = rng_() % 2 ? kExclusive : kShared;
      const bool wait = rng_() % 3 != 0;
      text += std::string("range ") + std::to_string(start) + "-" + std::to_string(end) +
              (mode == kExclusive ? " X" : " S") + (wait ? " wait " : " nowait ") + id;
      Note(text);
      const bool conflict = model_.RangeConflicts(c, mode, span);
      const bool queued = model_.AnyWaits(true);
      auto m = RangeReq(c, (mode == kExclusive ? kFlockExclusive : kFlockShared) | (wait ? 0 : kFlockNoWait), start,
                        end, id);
      const int64_t r = Send(m, c);
      if (conflict) {
        EXPECT_EQ(r, static_cast<int64_t>(OrvuErr::WouldBlock)) << text << Dump(model_) << history_;
      } else if (!queued) {
        EXPECT_EQ(r, 0) << text << Dump(model_) << history_;
      }
      Request req{c, true, mode, start, end, id};
      if (r == 0) {
        model_.Hold(req);
      } else if (r == static_cast<int64_t>(OrvuErr::WouldBlock) && wait) {
        model_.waiting[id] = req;
      }
    } else if (what < 70) {
      const auto mine = Model::Get(model_.shared, c) | Model::Get(model_.exclusive, c);
      if (mine.none()) continue;
      const uint64_t start = rng_() % kBytes;
      const uint64_t end = std::min<uint64_t>(kBytes - 1, start + rng_() % 8);
      text += "range unlock " + std::to_string(start) + "-" + std::to_string(end);
      Note(text);
      auto m = RangeReq(c, kFlockUnlock, start, end, id);
      EXPECT_EQ(Send(m, c), 0) << text << history_;
      const auto span = Model::Span(start, end);
      model_.shared[c] &= ~span;
      model_.exclusive[c] &= ~span;
    } else if (what < 80) {
      // The client gives up a wait (an interrupted blocking call).
      std::optional<Request> w;
      for (const auto& [wid, r] : model_.waiting) {
        if (r.client == c) w = r;
      }
      if (!w) continue;
      text += "cancel " + w->lock_id;
      Note(text);
      int64_t r = 0;
      if (w->range) {
        auto m = RangeReq(c, kFlockCancel | (w->mode == kExclusive ? kFlockExclusive : kFlockShared), w->start, w->end,
                          w->lock_id);
        r = Send(m, c);
      } else {
        auto m = EntryReq(c, kFlockCancel | (w->mode == kExclusive ? kFlockExclusive : kFlockShared), w->lock_id);
        r = Send(m, c);
      }
      EXPECT_EQ(r, 0) << text << history_;
      model_.waiting.erase(w->lock_id);
    } else if (what < 87) {
      text += "session ends";
      Note(text);
      EndSession(c);
      model_.DropClient(c);
    } else if (what < 93) {
      text += "secondary restarts from its session image";
      Note(text);
      NodeApp& s = pair_->Secondary();
      Restart(s, ImageOf(s));
    } else {
      text += "secondary resynced from the master's session image";
      Note(text);
      Restart(pair_->Secondary(), ImageOf(pair_->Master()));
    }
    const size_t queued_works = pair_->Master().queue.works.size();
    if (queued_works > 0) ++grants;
    DrainGrants();
    Check(text);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " stopped at " << text;
      return;
    }
  }
  EXPECT_TRUE(taken_over);
  // The walk did what it is about: forwards of both lock kinds, grants to waiters.
  EXPECT_GT(pair_->forwards[FLockEntryMsg::kMsgType], 10) << "seed " << seed;
  EXPECT_GT(pair_->forwards[FLockRangeMsg::kMsgType], 10) << "seed " << seed;
  EXPECT_GT(grants, 0) << "seed " << seed;
  for (int64_t r : pair_->sync_results) EXPECT_EQ(r, 0) << "a lock-state sync failed on the secondary";
  std::cout << "seed " << seed << ": forwarded whole-file " << pair_->forwards[FLockEntryMsg::kMsgType]
            << ", byte-range " << pair_->forwards[FLockRangeMsg::kMsgType] << "; syncs whole-file "
            << pair_->syncs[FlockEntrySyncMsg::kMsgType] << ", byte-range " << pair_->syncs[FlockRangeSyncMsg::kMsgType]
            << "; steps with grants " << grants << "\n";
}

TEST_P(FlockSyncModelTest, PairHoldsWhatClientsWereTold) {
  uint32_t seed = GetParam();
  if (const char* env = std::getenv("ORVU_FLOCK_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) + GetParam();
  }
  Walk(seed, 160);
}

// 77779: at step 58 client 7 leaves unanswered a grant merged with its own shared lock beside it.
INSTANTIATE_TEST_SUITE_P(Seeds, FlockSyncModelTest, ::testing::Values(1u, 2u, 3u, 42u, 77779u));

}  // namespace flockmodel
