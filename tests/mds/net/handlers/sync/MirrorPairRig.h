// A buddy pair of metadata servers in one process, for the model tests of mirrored requests:
// nodes 3 and 4 of mirror group 1, each with its own metadata store (the same seeded mirrored
// root and directories D1, D2), mirrored session store, registry, mirror map and state store.
// A registry entry's connection pool hands a request's bytes to the buddy's factory and handlers
// in this process, under the buddy's application and with the sender's address; the management
// node acknowledges needs-resync reports (or is unreachable); one storage server with targets
// 101 and 102 answers chunk requests as the test storage server's rows do, from one chunk store
// both members share. The Pair owns both nodes; a node's store lives from Start to Stop.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "tests/mds/net/InProcessPeers.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ChunkAppDefaults.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/CreateAppDefaults.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/RenameAppDefaults.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"

namespace mirrorpair {

inline constexpr uint16_t kGroup = 1;
inline constexpr uint32_t kNodeA = 3;
inline constexpr uint32_t kNodeB = 4;
inline constexpr uint32_t kMgrId = 1;
inline constexpr uint32_t kOssId = 10;
inline constexpr uint32_t kClients[] = {7, 8};
inline const char* const kDirs[] = {"D1", "D2"};

using inproc::Ip;
inline std::string ClientAddr(uint32_t c) {
  return "10.250.0." + std::to_string(c);
}

inline std::string Wire(const NetMessage& msg) {
  std::string buf(1 << 16, '\0');
  bool ok = false;
  const uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  if (!ok) return {};
  buf.resize(len);
  return buf;
}

inline EntryInfo DirEntry(const std::string& id) {
  return EntryInfo(kGroup, "root", id, id, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}

using inproc::Conn;
using inproc::PeerPool;

// One metadata server of the pair.
class NodeApp : public AbstractApp,
                public NetApp,
                public testsupport::MirrorCommEnvDefaults,
                public testsupport::StoreAppDefaults,
                public testsupport::ChunkAppDefaults,
                public testsupport::SyncAppDefaults,
                public testsupport::CreateAppDefaults,
                public testsupport::RenameAppDefaults {
 public:
  NodeApp(uint32_t id, const char* ip, std::string root)
      : id_(id),
        addr(Ip(ip)),
        root_(root),
        dir(root + "/" + std::to_string(id)),
        state_dir(root + "/state" + std::to_string(id)),
        maps(id) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(state_dir);
    NicAddress nic;
    nic.ip = addr;
    nic.type = NICADDRTYPE_STANDARD;
    nics_ = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{nic});
    for (uint32_t c : kClients) {
      auto node =
          std::make_shared<Node>("client" + std::to_string(c), c, 0, 1, std::list<NicAddress>{}, nullptr);
      node->set_node_type(NodeType::kClient);
      clients.AddNode(node);
    }
  }
  ~NodeApp() override { Stop(); }

  // A first start over a new tree (the mirrored root and directories), or a start over the tree
  // as it was left.
  std::string Start(bool fresh) {
    const std::string error = Open(fresh);
    Settle();
    return error;
  }
  // Gone: its sessions and inodes with it.
  void Stop() {
    {
      // The sessions close what they hold open in the node's own store.
      Within in(*this);
      sessions.reset();
      local_sessions.reset();
    }
    file_ops.Attach(nullptr);
    seeder.reset();
    Settle();
  }
  // Two stores live at once here, so what an opened or closed seeder puts back (the working
  // directory, the thread's application) may be the other one's: the test's own are set again.
  void Settle() {
    Thread::SetCurrentApp(nullptr);
    std::filesystem::current_path(root_);
  }
  std::string Open(bool fresh) {
    std::string error;
    if (fresh) {
      error = testsupport::FileSeeder::MakeTrees(dir);
      if (!error.empty()) return error;
    }
    seeder = testsupport::FileSeeder::Open(dir, id_, kGroup, &error);
    if (!seeder) return error;
    file_ops.Attach(&seeder->store());
    sessions = std::make_unique<SessionStore>(&file_ops);
    local_sessions = std::make_unique<SessionStore>(&file_ops);
    if (!fresh) return {};
    if (seeder->MakeDir({"root", "", "", true}) != OrvuErr::OK) return "root";
    for (const char* d : kDirs) {
      if (seeder->MakeDir({d, "root", d, true}) != OrvuErr::OK) return d;
    }
    return {};
  }

  void Run() override {}
  void StopModules() override {}
  ICommonConfig* common_config() override { return &cfg; }
  uint32_t local_node_id() override { return id_; }
  std::string mds_data_dir() override { return state_dir; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override {
    const OsdGroup g = maps.mds_groups.GetGroup(kGroup);
    *master = g.master;
    *secondary = g.slave;
    return g.master != 0;
  }
  std::shared_ptr<Node> RefMasterMgr() override { return maps.mgr_nodes.RefNode(kMgrId); }
  SessionStore* mirror_session_store() override { return sessions.get(); }
  NodeStoreServers* mds_nodes() override { return &maps.mds_nodes; }
  OsdStateStore* mds_states() override { return &maps.mds_states; }
  MirrorMapper* mds_mirror_map() override { return &maps.mds_groups; }
  MirrorMapper* mds_mirror_groups() override { return &maps.mds_groups; }
  NodeStoreServers* mgr_nodes() override { return &maps.mgr_nodes; }
  OsdStateStore* mds_state_store() override { return &maps.mds_states; }
  PoolStore* pools() override { return &maps.pools; }
  PoolStore* pool_store() override { return &maps.pools; }
  MetaKV* meta_kv() override { return seeder ? &seeder->kv() : nullptr; }
  MetaStore* store_meta_store() override { return seeder ? &seeder->store() : nullptr; }
  std::string meta_dir() override { return seeder ? seeder->meta_dir() : ""; }
  uint16_t own_mirror_group_id() override { return kGroup; }
  SessionStore* session_store() override { return local_sessions.get(); }
  SessionStore* mirrored_session_store() override { return sessions.get(); }
  NodeStoreClients* client_nodes() override { return &clients; }
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return nics_; }
  OsdMapper* osd_map() override { return &maps.osd_map; }
  NodeStoreServers* oss_nodes() override { return &maps.oss_nodes; }
  OsdStateStore* osd_state_store() override { return &maps.osd_states; }
  MirrorMapper* osd_mirror_groups() override { return &maps.oss_groups; }
  StandbyMapper* standby_groups() override { return &maps.standby_groups; }
  ECMapper* ec_groups() override { return &maps.ec_groups; }

  void SetGroup(uint32_t master, uint32_t slave) {
    std::list<uint16_t> promoted;
    maps.mds_groups.SyncGroupsFromLists(
        {kGroup}, {OsdGroup{static_cast<uint16_t>(master), static_cast<uint16_t>(slave)}}, 0, nullptr,
        promoted);
  }
  uint32_t id() const { return id_; }

  // The session image of the mirrored store.
  std::pair<std::unique_ptr<char[]>, uint32_t> Image() {
    Within in(*this);
    return sessions->EncodeToBuf(NodeType::kClient);
  }
  // Its open files are found again in the node's store.
  bool LoadImage(const std::pair<std::unique_ptr<char[]>, uint32_t>& image) {
    Within in(*this);
    return sessions->DecodeFromBuf(image.first.get(), image.second, NodeType::kClient, true);
  }

  // The node's application and working directory for one call of its store, as its handlers
  // have them (see InNode); nothing is changed while its directory is gone.
  class Within {
   public:
    explicit Within(NodeApp& node) : before_app_(Thread::CurrentApp()) {
      std::error_code ec;
      before_dir_ = std::filesystem::current_path(ec);
      Thread::SetCurrentApp(&node);
      moved_ = std::filesystem::is_directory(node.dir, ec);
      if (moved_) std::filesystem::current_path(node.dir, ec);
    }
    ~Within() {
      std::error_code ec;
      if (moved_) std::filesystem::current_path(before_dir_, ec);
      Thread::SetCurrentApp(before_app_);
    }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

   private:
    AbstractApp* before_app_;
    std::filesystem::path before_dir_;
    bool moved_ = false;
  };

  const uint32_t id_;
  const IpAddr addr;
  const std::string root_, dir, state_dir;
  MetaConfig cfg;
  testsupport::ClusterMapFixture maps;
  std::unique_ptr<testsupport::FileSeeder> seeder;
  MetaStoreFileOps file_ops;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<SessionStore> local_sessions;
  NodeStoreClients clients{false};
  NetMessageFactory factory;
  std::shared_ptr<std::list<NicAddress>> nics_;
};

// The store's paths are relative to the working directory: a node's handlers run in its own.
class InNode {
 public:
  explicit InNode(NodeApp& node)
      : before_app_(Thread::CurrentApp()), before_dir_(std::filesystem::current_path()) {
    Thread::SetCurrentApp(&node);
    std::filesystem::current_path(node.dir);
  }
  ~InNode() {
    std::filesystem::current_path(before_dir_);
    Thread::SetCurrentApp(before_app_);
  }
  InNode(const InNode&) = delete;
  InNode& operator=(const InNode&) = delete;

 private:
  AbstractApp* before_app_;
  std::filesystem::path before_dir_;
};

// Runs a request's bytes on node as its worker would: decoded by its factory, the peer's address
// as the origin; the bytes of the reply (empty: none).
// A request of the node to itself comes over its in-process connection, whose sender holds the
// locks.
inline std::string RunOn(NodeApp& node, const std::string& wire, Conn& conn, bool in_process = false) {
  InNode in(node);
  std::unique_ptr<NetMessage> msg = node.factory.CreateMessage(wire.data(), wire.size());
  if (!msg) return {};
  std::vector<char> buf(1 << 16);
  NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr,
                          in_process);
  {
    RequestOrigin::Scope scope(conn.peer_ip_);
    msg->Process(ctx);
  }
  return conn.TakeSent();
}

// Decodes a storage request with its row's class.
class RowFactory : public AbstractNetMessageFactory {
 public:
  explicit RowFactory(const testpeers::OssRow& row) : row_(row) {}
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    return type == row_.type && row_.create != nullptr ? row_.create() : nullptr;
  }

 private:
  const testpeers::OssRow& row_;
};

class Pair {
 public:
  explicit Pair(const std::string& root) : a(kNodeA, "127.0.0.3", root), b(kNodeB, "127.0.0.4", root) {
    for (NodeApp* self : {&a, &b}) {
      InNode in(*self);
      std::shared_ptr<Node> oss = self->maps.AddNode({NodeType::kOss, kOssId, "127.0.0.1", 1, 0});
      oss->SetPools(std::make_unique<PeerPool>(*oss, std::list<NicAddress>{}, false,
                                               [this](const std::string& req) { return Oss(req); }),
                    nullptr);
      for (uint16_t t : {101, 102}) self->maps.AddTarget({t, kOssId});
      std::map<uint16_t, uint32_t> owners{{101, kOssId}, {102, kOssId}};
      self->maps.pools.GetPool(1)->osd_layers->SyncLayersFromLists({{101, 102}, {}, {}, {}}, owners);
      for (NodeApp* other : {&a, &b}) {
        std::shared_ptr<Node> node =
            self->maps.AddNode({NodeType::kMds, other->id(), other == &a ? "127.0.0.3" : "127.0.0.4", 1, 0});
        node->SetVersion(1, "7.3.0.0.B.R");
        NodeApp* from = self;
        NodeApp* to = other;
        node->SetPools(std::make_unique<PeerPool>(
                           *node, *to->nics_, to == from,
                           [this, from, to](const std::string& req) { return Deliver(*from, *to, req); }),
                       nullptr);
      }
      std::shared_ptr<Node> mgr = self->maps.AddNode({NodeType::kMgr, kMgrId, "127.0.0.1", 1, 0});
      mgr->SetPools(std::make_unique<PeerPool>(*mgr, std::list<NicAddress>{}, false,
                                               [this](const std::string& req) { return Mgr(req); }),
                    nullptr);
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

  // A request of one server to another (or to itself), carried out there.
  std::string Deliver(NodeApp& from, NodeApp& to, const std::string& req) {
    const NetMessageHeader h = NetMessageHeader::Parse(req.data(), req.size());
    const bool forward = (h.msg_flags & kMsgFlagForwarded) != 0;
    if (&to != &from && (lose_forwards || !to.seeder))
      throw SocketDisconnectException("the buddy is not reached");
    if (forward) ++forwards[h.msg_type];
    if (&to != &from && refuse_forward) {
      if (std::optional<std::string> reply = refuse_forward(h, req)) return *reply;
    }
    Conn conn(NodeType::kMds, from.id(), from.addr);
    std::string reply = RunOn(to, req, conn, &to == &from);
    if (reply.empty()) throw SocketDisconnectException("the buddy closed the connection");
    if (&to != &from && lose_answers) throw SocketDisconnectException("the buddy's answer was lost");
    return reply;
  }
  // The storage server: each request answered by the test storage server's row of its type,
  // against the chunk store both members share.
  std::string Oss(const std::string& req) {
    const NetMessageHeader h = NetMessageHeader::Parse(req.data(), req.size());
    const testpeers::OssRow* row = testpeers::TestOss::Row(h.msg_type);
    if (row == nullptr || row->reply == nullptr) throw SocketDisconnectException("not a storage request");
    std::unique_ptr<NetMessage> msg;
    if (row->create != nullptr) {
      RowFactory factory(*row);
      msg = factory.CreateMessage(req.data(), req.size());
      if (msg && msg->msg_type() == 0) msg.reset();
    }
    const std::string entry = msg && row->entry_id != nullptr ? row->entry_id(*msg) : "";
    const uint16_t target = msg && row->target_of != nullptr ? row->target_of(*msg) : h.target_id;
    testpeers::OssReplyArgs args;
    args.req_header = &h;
    args.req = msg.get();
    args.reply_flags = row->reply_flags;
    if (msg && row->apply != nullptr) args.result = row->apply(*msg, entry, target, oss_store);
    std::optional<testpeers::OssChunk> chunk;
    if (!entry.empty()) chunk = oss_store.Get(entry, target);
    if (chunk) args.attrs = chunk->attrs;
    // One rising number over every answer (one request at a time here): a chunk answered before
    // the store held it must not outrank its later states.
    args.attrs.ver = ++oss_version;
    const std::vector<char> reply = row->reply(args);
    return std::string(reply.begin(), reply.end());
  }
  // The mgr takes every needs-resync report, unless it is gone.
  std::string Mgr(const std::string& req) {
    const NetMessageHeader h = NetMessageHeader::Parse(req.data(), req.size());
    if (mgr_gone || h.msg_type != SetOsdConsistencyStatesMsg::kMsgType)
      throw SocketDisconnectException("no mgr");
    ++reports;
    SetOsdConsistencyStatesRespMsg resp(0);
    return Wire(resp);
  }

  NodeApp a, b;
  NodeApp* master = nullptr;
  bool lose_forwards = false;
  // The secondary carries out the forwards, but its answers do not come back.
  bool lose_answers = false;
  // Consulted for every request to the buddy: an answer given here stands for the buddy's, which
  // then never sees the request.
  std::function<std::optional<std::string>(const NetMessageHeader&, const std::string&)> refuse_forward;
  testpeers::OssChunkStore oss_store;
  uint64_t oss_version = 0;
  bool mgr_gone = false;
  int reports = 0;
  std::map<uint16_t, int> forwards;
};

}  // namespace mirrorpair
