// A metadata server's request path for mirrored requests, with everything around it scripted:
// the real acceptor, stream listener and request work over TCP with the server's own factory
// (plus one test change request, TestChangeMsgEx, built on the mirrored-request templates), a
// mirrored session store, the metadata-server registry, states and mirror group of local node 3
// and its buddy 4, a scripted buddy (the secondary, or the master that forwards) and a scripted
// management node that acknowledges needs-resync reports. Works are run by the caller's thread
// (RunNext), so each request is processed exactly when the test says.
//
// Addresses: the buddy is registered at 127.0.0.1 and listens there; requesters that must not
// count as the buddy connect to the server at 10.250.0.1 (inside scripts/netns-run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/TCPServerWorkQueue.h"
#include "common/threading/Work.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/AckNotifyMsg.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/quota/QuotaHandlerApp.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/QueryMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/resync/ResyncApp.h"
#include "mds/stats/StatsApp.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "mds/sync/SyncApp.h"
#include "common/nodes/NodeStoreClients.h"
#include "mds/storage/StoreApp.h"
#include "tests/peers/port/FreePort.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/ResyncAppDefaults.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/CreateAppDefaults.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/QuotaHandlerAppDefaults.h"
#include "tests/support/StatsAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"
#include "tests/support/NoFileOps.h"

namespace mirrorrig {

constexpr uint16_t kChangeType = 5010;
constexpr uint16_t kChangeRespType = 5011;

class TestChangeRespMsg : public SimpleIntMsg {
 public:
  explicit TestChangeRespMsg(uint32_t result = 0) : SimpleIntMsg(kChangeRespType, result) {}
};

// The test change: each request says how its handler behaves. Payload: u32 key (the file id
// locked is "f<key>"), u32 result of the local execution, u8 mirrored, u8 across servers, u8
// conflicting with a saved outcome, u8 blocking (ExecuteLocal waits for Release), u8 what an
// unforwarded change learns of the group's new master (1: it keeps the change, 2: not known).
class TestChangeMsg : public MirroredMessageBase<TestChangeMsg> {
 public:
  TestChangeMsg() : MirroredMessageBase(kChangeType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->key % obj->result % obj->mirrored % obj->across % obj->conflict % obj->block % obj->successor;
  }

  uint32_t key = 1;
  uint32_t result = 0;
  uint8_t mirrored = 1;
  uint8_t across = 0;
  uint8_t conflict = 0;
  uint8_t block = 0;
  uint8_t successor = 0;
};

using ChangeOutcome = ErrCodeOutcome<TestChangeRespMsg, kChangeType>;

// What the handlers did, shared with the test.
struct HandlerRecord {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<bool> executions;  // is_secondary of each ExecuteLocal
  bool blocked = false;          // a blocking handler is waiting
  bool released = false;

  size_t Executions() {
    std::lock_guard<std::mutex> lock(mutex);
    return executions.size();
  }
  bool WaitBlocked(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return blocked; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cond.notify_all();
  }
};
inline HandlerRecord* g_record = nullptr;

class TestChangeMsgEx : public MirroredMessage<TestChangeMsg, std::tuple<FileIDLock, FileIDTimedLock>> {
 protected:
  using Locks = std::tuple<FileIDLock, FileIDTimedLock>;

  Locks Lock(EntryLockStore& store) override { return Locks{FileIDLock(&store, FileId()), FileIDTimedLock()}; }
  Locks TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override {
    Locks set{FileIDLock(), FileIDTimedLock(&store, FileId(), timeout_ms)};
    acquired = std::get<1>(set).IsLocked();
    return set;
  }
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx&, bool is_secondary) override {
    if (g_record != nullptr) {
      std::unique_lock<std::mutex> lock(g_record->mutex);
      g_record->executions.push_back(is_secondary);
      if (block) {
        g_record->blocked = true;
        g_record->cond.notify_all();
        g_record->cond.wait_for(lock, std::chrono::seconds(10), [] { return g_record->released; });
      }
    }
    return std::make_unique<ChangeOutcome>(static_cast<OrvuErr>(result));
  }
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override {
    return SendToSlave(ctx, *this, kChangeRespType, OrvuErr::OK);
  }
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override {
    auto* resp = dynamic_cast<SimpleIntMsg*>(&reply);
    return resp != nullptr ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
  }
  bool IsMirrored() override { return mirrored != 0; }
  bool IsAcrossMds() override { return across != 0; }
  bool CheckConflict(MirroredMsgOutcome*) override { return conflict != 0; }
  bool UndoUnforwarded(NetMessage::RespCtx&) override {
    successor_kept_ = successor == 1;
    outcome_unknown_ = successor == 2;
    return false;
  }

 private:
  std::string FileId() const { return "f" + std::to_string(key); }
};

// The test read: its payload is u32, the result its "stat" meets, and u8, whether a disk error
// clears the disk-state flag. Answered with that result (5013), or "Handling disk error.".
constexpr uint16_t kQueryType = 5012;
constexpr uint16_t kQueryRespType = 5013;

class TestQueryRespMsg : public SimpleIntMsg {
 public:
  explicit TestQueryRespMsg(uint32_t result = 0) : SimpleIntMsg(kQueryRespType, result) {}
};

class TestQueryMsg : public NetMessageEncDec<TestQueryMsg> {
 public:
  TestQueryMsg() : NetMessageEncDec(kQueryType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->clear_disk_state;
  }
  uint32_t result = 0;
  uint8_t clear_disk_state = 0;
};

inline std::atomic<int> g_query_runs{0};

class TestQueryMsgEx : public QueryMessage<TestQueryMsg> {
 public:
  TestQueryMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override {
    if (!QueryMessage<TestQueryMsg>::Process(ctx)) return true;
    g_query_runs++;
    const OrvuErr err = static_cast<OrvuErr>(result);
    if (mirror_tk::ReportReadDiskError(err, clear_disk_state != 0)) {
      mirror_tk::Refuse(ctx, 0, "Handling disk error.");
      return true;
    }
    ctx.SendResponse(TestQueryRespMsg(result));
    return true;
  }
};

// The server's own factory, plus the test change and its reply.
class RigFactory : public NetMessageFactory {
 public:
  using NetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (type == kChangeType) return std::make_unique<TestChangeMsgEx>();
    if (type == kChangeRespType) return std::make_unique<TestChangeRespMsg>();
    if (type == kQueryType) return std::make_unique<TestQueryMsgEx>();
    if (type == kQueryRespType) return std::make_unique<TestQueryRespMsg>();
    return NetMessageFactory::CreateMessage(type);
  }
};

using NoFileOps = testsupport::NoFileOps;

// A handler test may give the rig a metadata store (store_app, whose answers the StoreApp side
// forwards; node id, registry and mirror map stay the rig's) and a blocked-link table.
class RigApp : public AbstractApp,
               public NetApp,
               public NodesApp,
               public MsgServerApp,
               public testsupport::MirrorCommEnvDefaults,
               public testsupport::StoreAppDefaults,
               public testsupport::CreateAppDefaults,
               public testsupport::QuotaHandlerAppDefaults,
               public testsupport::StatsAppDefaults,
               public testsupport::SyncAppDefaults,
               public testsupport::ResyncAppDefaults {
 public:
  RigApp() {
    cfg.nr_conn_socks_pernode.value = 6;
    cfg.conn_fallback_secs.value = 900;
    cfg.tcp_buf_size.value = 65536;
    NicAddress lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo.ip);
    lo.type = NICADDRTYPE_STANDARD;
    lo.set_name("lo");
    local_nics->push_back(lo);
    Thread::SetCurrentApp(this);
  }
  ~RigApp() override { Thread::SetCurrentApp(nullptr); }

  void Run() override {}
  void StopModules() override {}
  ICommonConfig* common_config() override { return &cfg; }
  // NetApp
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return local_nics; }
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return ring.Next(); }
  // NodesApp
  Node* local_node() override { return local; }
  std::shared_ptr<Node> RefMasterMgr() override { return mgr; }
  // MsgServerApp
  uint64_t conn_auth_hash() override { return 0; }
  // MirrorCommEnv
  uint32_t local_node_id() override { return 3; }
  std::string mds_data_dir() override { return dir; }
  bool LocalMirrorGroup(uint32_t* m, uint32_t* s) override {
    OsdGroup g = groups.GetGroup(1);
    if (g.master == 0) return false;
    *m = g.master;
    *s = g.slave;
    return true;
  }
  uint32_t local_consistency_state() override { return consistency.load(); }
  bool switch_in_progress() override { return switching.load(); }
  SessionStore* mirror_session_store() override { return &sessions; }
  NodeStoreServers* mds_nodes() override { return &mds; }
  OsdStateStore* mds_states() override { return &states; }
  MirrorMapper* mds_mirror_map() override { return &groups; }
  bool mirror_resync_running() override { return resync_running.load(); }
  int resync_job_state() override { return job_state.load(); }
  bool CacheSetFlushStateSwitch(bool on, const std::string& who) override {
    std::lock_guard<std::mutex> lock(mutex);
    flush_switches.push_back(who);
    return on;
  }
  void CacheTriggerFlush() override { flush_triggers++; }
  bool ReportLocalDiskFailure(uint32_t state, bool clear_disk_state) override {
    disk_state_cleared.store(clear_disk_state);
    consistency.store(state);
    fail_stop.store(true);
    return true;
  }
  bool TerminateRequested() override { return true; }
  void SleepBeforeRetry(int) override {}
  // StoreApp
  MetaKV* meta_kv() override { return store_app ? store_app->meta_kv() : nullptr; }
  MetaStore* store_meta_store() override { return store_app ? store_app->store_meta_store() : nullptr; }
  std::string meta_dir() override { return store_app ? store_app->meta_dir() : std::string(); }
  uint16_t own_mirror_group_id() override { return store_app ? store_app->own_mirror_group_id() : 0; }
  uint32_t dir_threshold() override { return store_app ? store_app->dir_threshold() : 10000000; }
  bool IsRootMirrored() override { return store_app ? store_app->IsRootMirrored() : false; }
  std::shared_ptr<DirInode> root_dir() override { return store_app ? store_app->root_dir() : nullptr; }
  uint32_t GetRecycleIDByPath(const std::string& path) override {
    return store_app ? store_app->GetRecycleIDByPath(path) : 0;
  }
  PoolStore* pool_store() override { return store_app ? store_app->pool_store() : nullptr; }
  // CreateApp
  bool IsBlockedLink(uint32_t linkId) override { return blocked_link ? blocked_link(linkId) : false; }
  NodeCapacityPools* mds_layers() override { return layers; }
  // QuotaHandlerApp
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return exceeded_quota; }
  // StatsApp
  MetaNodeOpStats* node_op_stats() override { return op_stats; }
  // SyncApp: the stores a pushed client list is applied to.
  std::shared_ptr<Node> RefMasterMgr(int) override { return mgr; }
  MirrorMapper* mds_mirror_groups() override { return &groups; }
  NodeStoreClients* client_nodes() override { return &clients; }
  SessionStore* session_store() override { return &local_sessions; }
  SessionStore* mirrored_session_store() override { return &sessions; }
  // ResyncApp: the secondary's start record (none unless a test gives one) and the worker pause.
  SecondaryResyncState* secondary_resync_state() override { return resync_state; }
  bool PassWorkersBarrier() override { return workers_pass.load(); }

  StoreApp* store_app = nullptr;
  // Where a new directory's inode may go; none unless a test gives them.
  NodeCapacityPools* layers = nullptr;
  SecondaryResyncState* resync_state = nullptr;
  std::atomic<bool> workers_pass{true};
  std::function<bool(uint32_t)> blocked_link;
  ExceededQuotaPerOsd* exceeded_quota = nullptr;
  MetaNodeOpStats* op_stats = nullptr;
  MetaConfig cfg;
  std::shared_ptr<std::list<NicAddress>> local_nics = std::make_shared<std::list<NicAddress>>();
  RigFactory factory;
  StreamListenerRing ring;
  Node* local = nullptr;
  std::shared_ptr<Node> mgr;
  std::string dir;
  NoFileOps file_ops;
  SessionStore sessions{&file_ops};
  SessionStore local_sessions{&file_ops};
  NodeStoreClients clients{false};
  NodeStoreServers mds{NodeType::kMds, true};
  OsdStateStore states{NodeType::kMds};
  MirrorMapper groups{nullptr};
  std::atomic<uint32_t> consistency{0};
  std::atomic<bool> switching{false};
  std::atomic<bool> resync_running{false};
  std::atomic<int> job_state{-1};
  std::atomic<bool> fail_stop{false};
  std::atomic<bool> disk_state_cleared{false};
  std::atomic<int> flush_triggers{0};
  std::mutex mutex;
  std::vector<std::string> flush_switches;
};

// Hands its works to the test, which runs them as a worker would.
class WorkBox : public TCPServerWorkQueue {
 public:
  ~WorkBox() override {
    for (Work* w : works_) delete w;
  }
  void AddDirectWork(Work* work, unsigned) override { Add(work); }
  void AddIndirectWork(Work* work, unsigned) override { Add(work); }

  // Runs the next work within 5 s; false when none came.
  bool RunNext() {
    Work* work = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cond_.wait_for(lock, std::chrono::seconds(5), [&] { return !works_.empty(); })) return false;
      work = works_.front();
      works_.erase(works_.begin());
    }
    std::vector<char> in(65536), out(65536);
    {
      Work::QueuedAtScope queued_at(work->creation_ns());
      work->Process(in.data(), in.size(), out.data(), out.size());
    }
    delete work;
    return true;
  }
  // Waits up to 5 s until n works are queued.
  bool WaitQueued(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(5), [&] { return works_.size() >= n; });
  }

 private:
  void Add(Work* work) {
    std::lock_guard<std::mutex> lock(mutex_);
    works_.push_back(work);
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Work*> works_;
};

class QuickAcceptor : public ConnAcceptor {
 public:
  using ConnAcceptor::ConnAcceptor;
  ~QuickAcceptor() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }

 protected:
  int WaitForEvents(struct epoll_event* events, int maxEvents, int) override {
    return ConnAcceptor::WaitForEvents(events, maxEvents, 50);
  }
};

class QuickListener : public MetaTCPServer {
 public:
  using MetaTCPServer::MetaTCPServer;
  using TCPServerV2::set_wait_ms;
  ~QuickListener() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }
};

// The message as sent; empty when it does not serialize within 16 MiB.
inline std::string WireOf(const NetMessage& msg) {
  for (size_t size = 4096; size <= (16u << 20); size *= 16) {
    std::vector<char> buf(size);
    bool ok = false;
    const uint32_t len = msg.Serialize(buf.data(), buf.size(), &ok);
    if (ok && len <= buf.size()) return std::string(buf.data(), len);
  }
  return {};
}

// What the scripted buddy answers and what it received.
struct BuddyScript {
  std::atomic<uint32_t> change_result{0};
  std::atomic<uint32_t> ack_result{0};
  std::atomic<bool> close{false};
  // Consulted first for every message the buddy receives; kNone falls through to the above.
  std::function<testpeers::PeerAction(const testpeers::PeerMsg&)> answer;
};

// One received reply, decoded by the server's factory.
struct Reply {
  std::string buf;  // the received bytes, which decoded strings point into
  std::unique_ptr<NetMessage> msg;
  uint16_t type() const { return msg ? msg->msg_type() : 0; }
  uint32_t code() const {
    auto* special = dynamic_cast<SimpleIntStringMsg*>(msg.get());
    if (special != nullptr) return special->int_value();
    auto* simple = dynamic_cast<SimpleIntMsg*>(msg.get());
    return simple != nullptr ? simple->value() : 0xFFFFFFFF;
  }
  std::string text() const {
    auto* special = dynamic_cast<SimpleIntStringMsg*>(msg.get());
    return special != nullptr ? std::string(special->str_value()) : "";
  }
};

class Rig {
 public:
  // Throws when sockets cannot be set up.
  Rig() {
    char tmpl[] = "/tmp/orvu-mirrored-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    app.dir = tmpl;
    app.cfg.lock_timeout_ms.value = 100;
    buddy_peer = std::make_unique<testpeers::ScriptedPeer>(
        [this](const testpeers::PeerMsg& m) { return AnswerAsBuddy(m); }, "127.0.0.1");
    mgr_peer = std::make_unique<testpeers::ScriptedPeer>([this](const testpeers::PeerMsg& m) {
      if (m.header.msg_type != SetOsdConsistencyStatesMsg::kMsgType) return testpeers::PeerAction::None();
      return testpeers::PeerAction::Reply(SetOsdConsistencyStatesRespMsg(mgr_result.load()));
    }, "127.0.0.1");
    std::list<NicAddress> lo(app.local_nics->begin(), app.local_nics->end());
    app.mgr = std::make_shared<Node>("mgr", 1, 0, mgr_peer->port(), lo, nullptr);
    app.mgr->set_node_type(NodeType::kMgr);
    buddy = std::make_shared<Node>("mds-b", 4, 0, buddy_peer->port(), lo, nullptr);
    buddy->SetVersion(1, "7.3.0.0.B.R");
    app.mds.AddNode(buddy);
    self = std::make_unique<LocalNode>("mds-a", 3, 0, 0);
    app.local = self.get();
    SetGroup(3, 4);
    SetBuddyState(OsdReachState::kUp, OsdConsistencyState::kClean);
    MirrorCommTk::PrepareMirrorNeedsResyncState();

    MetaWorkQueues queues;
    queues.normal = {{0, &box}};
    queues.close = &box;
    queues.control = &box;
    queues.migrate = &box;
    listener = std::make_unique<QuickListener>("connlis1", &app, queues, 1);
    listener->set_wait_ms(20);
    app.ring.Set({listener.get()});
    listener->Start();
    std::list<NicAddress> any;
    // Below the ephemeral range: a port the kernel picks can still be the local port of a closed
    // connection on another address, and the acceptor binds every address.
    port = testpeers::FreeLoopbackPort();
    acceptor = std::make_unique<QuickAcceptor>(&app, any, port);
    acceptor->Start();
  }
  ~Rig() {
    acceptor.reset();
    listener.reset();
    MirrorCommTk::Reset();
    buddy_peer.reset();
    mgr_peer.reset();
    app.mds.DelNode(4);
    buddy.reset();
    app.mgr.reset();
    std::remove((app.dir + "/" + MirrorCommTk::kMirrorStateFileName).c_str());
    ::rmdir(app.dir.c_str());
  }

  void SetGroup(uint16_t master, uint16_t slave) {
    std::list<uint16_t> promoted;
    app.groups.SyncGroupsFromLists({1}, {OsdGroup{master, slave}}, 0, nullptr, promoted);
  }
  void SetBuddyState(OsdReachState reach, OsdConsistencyState consistency) {
    app.states.SetState(4, CombinedOsdState(reach, consistency));
  }

  // A connection to the server: from the buddy's address (127.0.0.1) or from elsewhere
  // (10.250.0.1); the peer-information request names the node kind and id when type is set.
  std::unique_ptr<StandardSocket> Connect(bool as_buddy, NodeType type = NodeType::kInvalid, uint32_t id = 0) {
    auto sock = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr server;
    SocketTk::IpstrToAddr(as_buddy ? "127.0.0.1" : "10.250.0.1", &server);
    sock->Connect(server, port);
    if (type != NodeType::kInvalid) {
      PeerInfoMsg info(type, id);
      Send(sock.get(), info);
      box.RunNext();
    }
    return sock;
  }
  void Send(StandardSocket* sock, const NetMessage& msg) {
    std::string wire = WireOf(msg);
    sock->Send(wire.data(), wire.size(), 0);
  }
  // The next reply on sock, within 5 s.
  Reply Read(StandardSocket* sock) {
    Reply r;
    char head[kMsgHeaderLen];
    sock->RecvExactT(head, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(head, kMsgHeaderLen);
    r.buf.assign(head, kMsgHeaderLen);
    r.buf.resize(h.msg_len);
    if (h.msg_len > kMsgHeaderLen) sock->RecvExactT(r.buf.data() + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    // Decoded directly: a control reply may carry message flags that the server's own reader
    // refuses in replies it receives.
    r.msg = app.factory.CreateMessage(h.msg_type);
    r.msg->header() = h;
    if (!r.msg->DecodePayload(r.buf.data() + kMsgHeaderLen, r.buf.size() - kMsgHeaderLen)) r.msg.reset();
    return r;
  }
  // Sends msg, runs its work and reads the reply.
  Reply Call(StandardSocket* sock, const NetMessage& msg) {
    Send(sock, msg);
    box.RunNext();
    return Read(sock);
  }

  // Messages of a type the buddy received.
  std::vector<testpeers::PeerMsg> BuddyGot(uint16_t type) {
    std::vector<testpeers::PeerMsg> out;
    for (testpeers::PeerMsg& m : buddy_peer->received()) {
      if (m.header.msg_type == type) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<uint16_t> BuddyTypes() {
    std::vector<uint16_t> out;
    for (uint16_t t : buddy_peer->received_types()) {
      if (t == kChangeType || t == AckNotifyMsg::kMsgType) out.push_back(t);
    }
    return out;
  }

  RigApp app;
  BuddyScript script;
  std::atomic<uint32_t> mgr_result{0};
  std::unique_ptr<testpeers::ScriptedPeer> buddy_peer;
  std::unique_ptr<testpeers::ScriptedPeer> mgr_peer;
  std::shared_ptr<Node> buddy;
  std::unique_ptr<LocalNode> self;
  WorkBox box;
  std::unique_ptr<QuickListener> listener;
  std::unique_ptr<QuickAcceptor> acceptor;
  uint16_t port = 0;

 private:
  testpeers::PeerAction AnswerAsBuddy(const testpeers::PeerMsg& m) {
    if (script.answer) {
      testpeers::PeerAction own = script.answer(m);
      if (own.kind != testpeers::PeerAction::kNone) return own;
    }
    const bool mirrored = m.header.msg_type == kChangeType || m.header.msg_type == AckNotifyMsg::kMsgType;
    if (mirrored && script.close.load()) return testpeers::PeerAction::Close();
    if (m.header.msg_type == kChangeType) return testpeers::PeerAction::Reply(TestChangeRespMsg(script.change_result.load()));
    if (m.header.msg_type == AckNotifyMsg::kMsgType) return testpeers::PeerAction::Reply(AckNotifyRespMsg(script.ack_result.load()));
    return testpeers::PeerAction::None();
  }
};

}  // namespace mirrorrig
