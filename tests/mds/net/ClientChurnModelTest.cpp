// Randomized model test of client sessions under hostile and churning clients, on one metadata
// server (node 3, master of mirror group 1) in one process. Numbered file creations and opens go
// through the real mirrored-request path (MirroredMessage::Process and FinishOp over a recording
// connection, with the peer address the stream work sets), so the mirrored session store counts
// sessions per address (a cap of three), keeps the saved outcomes, refuses late copies and
// floods; an open's handler adds a session file to the requester's session and takes a shared
// whole-file lock on a real FileInode. The client list pushed by the group master goes through
// CoreSync::DownloadAndSyncClients (registry and purge of both stores), and the server restarts
// from its session files (SessionStore::SaveToFile and LoadFromFile, re-linking the handles to
// the inodes of the new process and restoring their locks).
//
// Clients have random ids (0, the highest, those of the server and its buddy among them), declare
// themselves clients or something else, come from three addresses, and number their requests
// with next, repeated, decreasing, huge, wrapped and random numbers and seqdone values. The model
// predicts every reply (a saved outcome byte for byte), every execution, each session's slots,
// the sessions per address, each inode's open count and whether anyone holds its lock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/LockDetails.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/sync/CoreSync.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/SyncAppDefaults.h"

namespace churnmodel {

constexpr uint16_t kGroup = 1;
constexpr uint32_t kLocalId = 3;
constexpr uint32_t kBuddyId = 4;
constexpr uint32_t kSessionsPerAddr = 3;
constexpr uint32_t kProbeClient = 0x7EEE0001;  // never a requester: tests who holds a lock
constexpr int kInodes = 4;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const char* const kAddrs[] = {"10.250.0.11", "10.250.0.12", "10.250.0.13"};
constexpr size_t kAddrCount = std::size(kAddrs);
using Outcome = ErrorAndEntryInfoOutcome<MkFileMsg::kMsgType>;

IpAddr Ip(const char* text) {
  IpAddr ip;
  SocketTk::IpstrToAddr(text, &ip);
  return ip;
}

// What a reply said; bytes are the whole reply as sent.
struct Reply {
  std::string bytes;
  uint16_t type = 0;
  uint64_t seqno = 0;
  uint32_t code = 0xFFFFFFFF;
  std::string text;
  OrvuErr result = OrvuErr::InternalError;
  EntryInfo entry;

  std::string Str() const {
    if (bytes.empty()) return "no reply";
    if (type == MkFileMsg::kRespMsgType) return std::string("MkFileResp ") + OrvuErrToStr(result) + " " + entry.str();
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

// The server's side of one connection: who the peer declared itself; replies are recorded.
class Conn : public StandardSocket {
 public:
  Conn(NodeType type, uint32_t id) : StandardSocket(AF_INET, SOCK_STREAM, 0, {}) {
    peer_node_type_ = type;
    peer_node_id_ = id;
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string TakeSent() { return std::move(sent_); }

 private:
  std::string sent_;
};

std::shared_ptr<FileInode> NewInode(const std::string& eid) {
  DiskFileInode rec(eid);
  rec.pattern = std::make_shared<Raid0Pattern>(65536, 1, 0);
  return std::make_shared<FileInode>(eid, &rec, DirEntryType::kRegularFile, 0);
}
std::string EidOf(int k) { return "F" + std::to_string(k); }
EntryInfo FileEi(int k) {
  return EntryInfo(kGroup, "D", EidOf(k), "f" + std::to_string(k), DirEntryType::kRegularFile, 0);
}

// The metadata store as the session files see it: the inodes of the current process by entry id.
class ModelFileOps : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext& ctx) override {
    auto it = inodes->find(ctx.entry->entry_id);
    if (it == inodes->end()) return OrvuErr::DontExist;
    {
      std::unique_lock lock(it->second->inode_lock());
      it->second->UpdateAccess(ctx.accessFlags, ctx.shareAccess, true);
    }
    ctx.inode = it->second;
    return OrvuErr::OK;
  }
  OrvuErr CloseFile(std::shared_ptr<FileInode>&, EntryInfo*, unsigned, unsigned, bool, bool) override {
    return OrvuErr::OK;
  }
  LockState* LockStateOf(FileInode& inode) override { return inode.lock_state(); }
  OrvuErr RefLockInode(EntryInfo& entry, bool, std::shared_ptr<FileInode>& inode) override {
    auto it = inodes->find(entry.entry_id);
    if (it == inodes->end()) return OrvuErr::DontExist;
    inode = it->second;
    return OrvuErr::OK;
  }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>& inode) override { inode.reset(); }

  std::map<std::string, std::shared_ptr<FileInode>>* inodes = nullptr;
};

// The server as the request path and the purge see it.
class ChurnApp : public AbstractApp, public testsupport::MirrorCommEnvDefaults, public testsupport::SyncAppDefaults {
 public:
  ChurnApp() {
    cfg.lock_timeout_ms.value = 3000;
    NicAddress nic;
    nic.ip = Ip("127.0.0.4");
    nic.type = NICADDRTYPE_STANDARD;
    auto buddy = std::make_shared<Node>("mds-4", kBuddyId, 0, 9, std::list<NicAddress>{nic}, nullptr);
    buddy->set_node_type(NodeType::kMds);
    buddy->SetVersion(1, "7.3.0.0.B.R");
    mds.AddNode(buddy);
    std::list<uint16_t> promoted;
    groups.SyncGroupsFromLists({kGroup}, {OsdGroup{static_cast<uint16_t>(kLocalId), static_cast<uint16_t>(kBuddyId)}},
                               0, nullptr, promoted);
    ops.inodes = &inodes;
    NewStores();
  }

  void Run() override {}
  void StopModules() override {}
  ICommonConfig* common_config() override { return &cfg; }
  uint32_t local_node_id() override { return kLocalId; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override {
    const OsdGroup g = groups.GetGroup(kGroup);
    *master = g.master;
    *secondary = g.slave;
    return g.master != 0;
  }
  SessionStore* mirror_session_store() override { return mirrored.get(); }
  NodeStoreServers* mds_nodes() override { return &mds; }
  MirrorMapper* mds_mirror_map() override { return &groups; }
  // A resync under way: nothing is sent to the buddy; the handler's ExecuteSlave stands for it.
  bool mirror_resync_running() override { return true; }

  NodeStoreClients* client_nodes() override { return &registry; }
  SessionStore* session_store() override { return local.get(); }
  SessionStore* mirrored_session_store() override { return mirrored.get(); }
  uint64_t purge_lock_timeout_ms() override { return 200; }

  // The stores as a start makes them; the inodes of a new process.
  void NewStores() {
    local = std::make_unique<SessionStore>(&ops);
    mirrored = std::make_unique<SessionStore>(&ops);
    mirrored->SetPeerLimits([] { return kSessionsPerAddr; }, {});
  }
  void NewInodes() {
    inodes.clear();
    for (int k = 0; k < kInodes; ++k) inodes[EidOf(k)] = NewInode(EidOf(k));
  }

  MetaConfig cfg;
  NodeStoreServers mds{NodeType::kMds, true};
  MirrorMapper groups{nullptr};
  NodeStoreClients registry{false};
  std::map<std::string, std::shared_ptr<FileInode>> inodes;
  ModelFileOps ops;
  std::unique_ptr<SessionStore> local;
  std::unique_ptr<SessionStore> mirrored;
};

// What the handlers did, for the test.
struct Runs {
  uint64_t count = 0;
  uint32_t requester = 0;  // the id of the request being processed
};
inline ChurnApp* g_app = nullptr;
inline Runs* g_runs = nullptr;

// A file creation; a name "o<k>" is an open of inode k instead: its session keeps a handle and
// the client takes a shared lock on the whole file.
class ChurnMkFileMsgEx : public MirroredMessage<MkFileMsg, std::tuple<FileIDLock>> {
 protected:
  std::tuple<FileIDLock> Lock(EntryLockStore& store) override {
    return std::tuple<FileIDLock>(FileIDLock(&store, pei.entry_id));
  }
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx&, bool) override {
    const uint64_t run = ++g_runs->count;
    if (name.size() > 1 && name[0] == 'o') {
      const int k = std::stoi(name.substr(1));
      std::shared_ptr<FileInode> inode = g_app->inodes.at(EidOf(k));
      Session* s = g_app->mirrored->RefSession(g_runs->requester, false);
      if (s == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError, EntryInfo());
      {
        std::unique_lock lock(inode->inode_lock());
        inode->UpdateAccess(2, 0, true);
      }
      const uint32_t sfid = s->file_store()->AddFile(new SessionFile(FileEi(k), nullptr, inode, 2, 0, false));
      g_app->mirrored->UnrefSession(s);
      EntryLockDetails d;
      d.client_id = g_runs->requester;
      d.fd = sfid;
      d.pid = 1;
      d.lock_id = "h" + std::to_string(sfid);
      d.flags = kFlockShared;
      inode->flockEntry(d);
    }
    return std::make_unique<Outcome>(
        OrvuErr::OK, EntryInfo(kGroup, pei.entry_id, "R" + std::to_string(run), name, DirEntryType::kRegularFile, 0));
  }
  bool ExecuteSlave(NetMessage::RespCtx&) override { return true; }
  OrvuErr ProcessSlaveResponse(NetMessage&) override { return OrvuErr::InternalError; }
  bool IsMirrored() override { return true; }
};

std::shared_ptr<Node> ClientNode(uint32_t id) {
  auto node = std::make_shared<Node>("c" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr);
  node->set_node_type(NodeType::kClient);
  return node;
}

// ---- the model ----

struct SlotM {
  std::string answer;  // the first answer, byte for byte
};
struct SessionM {
  std::optional<size_t> addr;  // the address it counts against
  std::map<uint64_t, SlotM> slots;
  uint64_t done_mark = 0;        // memory only
  std::vector<int> handles;      // inodes of its session files
};

// One request as sent.
struct Req {
  uint32_t id = 0;
  NodeType type = NodeType::kClient;
  size_t addr = 0;
  bool numbered = true;
  bool selective = false;
  uint64_t seqno = 0;
  uint64_t seqdone = 0;
  std::string name;
  std::string Str() const {
    return "id=" + std::to_string(id) + " type=" + std::to_string(static_cast<int>(type)) + " addr=" +
           std::to_string(addr) + (numbered ? "" : " unnumbered") + (selective ? " selective" : "") +
           " seqno=" + std::to_string(seqno) + " seqdone=" + std::to_string(seqdone) + " name=" + name;
  }
};

class ChurnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.NewInodes();
    g_app = &app_;
    g_runs = &runs_;
    Thread::SetCurrentApp(&app_);
    dir_ = std::filesystem::temp_directory_path() / ("churn-model-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    app_.local.reset();
    app_.mirrored.reset();
    Thread::SetCurrentApp(nullptr);
    g_app = nullptr;
    g_runs = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Reply Send(const Req& q) {
    ChurnMkFileMsgEx msg;
    msg.pei = EntryInfo(kGroup, "root", "D", "D", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    msg.name = q.name;
    if (q.numbered) {
      msg.AddMsgFlag(kMsgFlagSeqNo);
      if (q.selective) msg.AddMsgFlag(kMsgFlagSelective);
      msg.set_seqno(q.seqno);
      msg.set_seqdone(q.seqdone);
    }
    Conn conn(q.type, q.id);
    std::vector<char> buf(1 << 16);
    NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
    runs_.requester = q.id;
    {
      RequestOrigin::Scope scope(Ip(kAddrs[q.addr]));
      msg.Process(ctx);
    }
    return Parse(conn.TakeSent());
  }

  size_t AddrCount(size_t a) const {
    size_t n = 0;
    for (const auto& [id, s] : model_) n += s.addr == a ? 1 : 0;
    return n;
  }
  static uint64_t Base(const SessionM& s) {
    const uint64_t top = s.slots.empty() ? 0 : s.slots.rbegin()->first;
    return std::max(top, s.done_mark) + 1;  // wraps to 0 after the highest number, as the server does
  }

  // Sends q and checks the reply against the model, which it then advances.
  void Request(const Req& q) {
    SCOPED_TRACE(q.Str());
    const uint64_t before = runs_.count;
    const Reply r = Send(q);
    auto it = model_.find(q.id);
    if (it == model_.end()) {
      if (AddrCount(q.addr) >= kSessionsPerAddr) {
        EXPECT_EQ(r.code, static_cast<uint32_t>(OrvuErr::QuantityExceeded)) << r.Str();
        EXPECT_EQ(r.text, "Too many sessions from one address");
        EXPECT_EQ(runs_.count, before);
        return;
      }
      it = model_.emplace(q.id, SessionM{}).first;
      it->second.addr = q.addr;
    }
    SessionM& s = it->second;
    auto execute = [&](bool keep) {
      EXPECT_EQ(runs_.count, before + 1) << "expected one execution";
      EXPECT_EQ(r.type, MkFileMsg::kRespMsgType) << r.Str();
      EXPECT_EQ(r.result, OrvuErr::OK) << r.Str();
      if (q.name[0] == 'o') {
        const int k = std::stoi(q.name.substr(1));
        s.handles.push_back(k);
        holders_[k].insert(q.id);
      }
      if (keep) s.slots[q.seqno].answer = r.bytes;
    };
    if (!q.numbered) {
      execute(false);
      return;
    }
    if (q.seqno == 0) {
      EXPECT_EQ(r.type, SpecialRespMsg::kMsgType) << r.Str();
      EXPECT_EQ(r.text, SpecialRespMsg::kTextNewSeqnoBase);
      EXPECT_EQ(r.seqno, Base(s));
      EXPECT_EQ(runs_.count, before);
      return;
    }
    const bool client = q.type == NodeType::kClient;
    if (q.selective) {
      s.slots.erase(q.seqdone);
    } else {
      s.slots.erase(s.slots.begin(), s.slots.upper_bound(q.seqdone));
      if (client) s.done_mark = std::max(s.done_mark, std::min(q.seqdone, q.seqno - 1));
    }
    auto slot = s.slots.find(q.seqno);
    if (client && slot == s.slots.end()) {
      if (q.seqno <= s.done_mark) {
        EXPECT_EQ(r.code, 1u) << r.Str();
        EXPECT_EQ(r.text, "Seqno already done");
        EXPECT_EQ(runs_.count, before);
        return;
      }
      if (s.slots.size() >= Session::kMaxSlots) {
        EXPECT_EQ(r.text, "Too many seqnos in flight") << r.Str();
        EXPECT_EQ(runs_.count, before);
        return;
      }
    }
    if (slot != s.slots.end()) {
      EXPECT_EQ(runs_.count, before) << "a saved number ran again";
      EXPECT_EQ(r.bytes, slot->second.answer) << r.Str();
      return;
    }
    execute(true);
  }

  // The group master's list: ids (duplicates kept), kept ids for the mirrored store.
  void Push(const std::vector<uint32_t>& ids, const std::list<uint32_t>& kept) {
    std::vector<std::shared_ptr<Node>> list;
    for (uint32_t id : ids) list.push_back(ClientNode(id));
    SyncClientsContext ctx;
    ctx.from_msg = true;
    CoreSync::DownloadAndSyncClients(ctx, &list, &kept);
    EXPECT_EQ(ctx.err, 0);
    const std::set<uint32_t> listed(ids.begin(), ids.end());
    for (auto it = model_.begin(); it != model_.end();) {
      const bool keep = listed.count(it->first) != 0 ||
                        std::find(kept.begin(), kept.end(), it->first) != kept.end();
      if (keep) {
        ++it;
        continue;
      }
      // The purge cancels the client's locks on every inode its session had open.
      for (int k : it->second.handles) holders_[k].erase(it->first);
      it = model_.erase(it);
    }
    // Id 0 is a client still waiting for the mgr to assign one: the registry does not hold it.
    EXPECT_EQ(app_.registry.GetSize(), listed.size() - listed.count(0));
  }

  // A session file in the local store, as a non-mirrored open leaves it (no lock).
  void LocalOpen(uint32_t id, int k) {
    Session* s = app_.local->RefSession(id, true);
    ASSERT_NE(s, nullptr);
    std::shared_ptr<FileInode> inode = app_.inodes.at(EidOf(k));
    {
      std::unique_lock lock(inode->inode_lock());
      inode->UpdateAccess(2, 0, true);
    }
    s->file_store()->AddFile(new SessionFile(FileEi(k), nullptr, inode, 2, 0, false));
    app_.local->UnrefSession(s);
    local_model_[id].push_back(k);
    model_local_ids_.insert(id);
  }

  void Restart() {
    const std::string l = (dir_ / "sessions").string();
    const std::string m = (dir_ / "mirroredClientSessions").string();
    ASSERT_TRUE(app_.local->SaveToFile(l, NodeType::kClient));
    ASSERT_TRUE(app_.mirrored->SaveToFile(m, NodeType::kClient));
    app_.local.reset();
    app_.mirrored.reset();
    app_.NewInodes();
    app_.NewStores();
    ASSERT_TRUE(app_.local->LoadFromFile(l, NodeType::kClient));
    ASSERT_TRUE(app_.mirrored->LoadFromFile(m, NodeType::kClient));
    for (auto& [id, s] : model_) {
      s.addr.reset();  // read from an image: counts against no address
      s.done_mark = 0;
    }
  }

  bool Locked(int k) {
    std::shared_ptr<FileInode> inode = app_.inodes.at(EidOf(k));
    EntryLockDetails probe;
    probe.client_id = kProbeClient;
    probe.fd = 1;
    probe.pid = 1;
    probe.lock_id = "probe";
    probe.flags = kFlockExclusive | kFlockNoWait;
    if (!inode->flockEntry(probe).granted) return true;
    probe.flags = kFlockUnlock;
    inode->flockEntry(probe);
    return false;
  }

  void Check() {
    std::vector<uint32_t> ids;
    for (const auto& [id, s] : model_) ids.push_back(id);
    ASSERT_EQ(app_.mirrored->GetAllSessionIDs(), ids);
    for (size_t a = 0; a < kAddrCount; ++a) EXPECT_EQ(app_.mirrored->SessionsOfAddr(Ip(kAddrs[a])), AddrCount(a)) << a;
    std::vector<uint32_t> local_ids(model_local_ids_.begin(), model_local_ids_.end());
    ASSERT_EQ(app_.local->GetAllSessionIDs(), local_ids);
    std::map<int, uint32_t> opens;
    for (auto& [id, s] : model_) {
      SCOPED_TRACE("session " + std::to_string(id));
      Session* live = app_.mirrored->RefSession(id, false);
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(live->GetOutcomeCount(), s.slots.size());
      EXPECT_LE(live->GetOutcomeCount(), Session::kMaxSlots);
      EXPECT_EQ(live->file_store()->GetSize(), s.handles.size());
      app_.mirrored->UnrefSession(live);
      const uint64_t lowest = s.slots.empty() ? 0 : s.slots.begin()->first;
      EXPECT_EQ(app_.mirrored->GetLastUnusedSeqNo(id), lowest == 0 ? 0 : lowest - 1);
      for (int k : s.handles) ++opens[k];
    }
    for (const auto& [id, ks] : local_model_) {
      Session* live = app_.local->RefSession(id, false);
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(live->file_store()->GetSize(), ks.size()) << id;
      app_.local->UnrefSession(live);
      for (int k : ks) ++opens[k];
    }
    for (int k = 0; k < kInodes; ++k) {
      uint32_t granted = 0;
      for (const auto& [mask, count] : app_.inodes.at(EidOf(k))->granted_flags_map()) granted += count;
      EXPECT_EQ(granted, opens[k]) << "opens of inode " << k;
      EXPECT_EQ(Locked(k), !holders_[k].empty()) << "lock of inode " << k;
    }
  }

  // Local-store purge bookkeeping the Push model needs.
  void PurgeLocalModel(const std::set<uint32_t>& listed) {
    for (auto it = local_model_.begin(); it != local_model_.end();) {
      if (listed.count(it->first) != 0) {
        ++it;
        continue;
      }
      for (int k : it->second) holders_[k].erase(it->first);
      model_local_ids_.erase(it->first);
      it = local_model_.erase(it);
    }
  }

  void Run(uint64_t seed, int steps);

  ChurnApp app_;
  Runs runs_;
  std::filesystem::path dir_;
  std::map<uint32_t, SessionM> model_;
  std::map<uint32_t, std::vector<int>> local_model_;
  std::set<uint32_t> model_local_ids_;
  std::map<int, std::set<uint32_t>> holders_;
};

class ClientChurnModelTest : public ChurnRig, public ::testing::WithParamInterface<uint64_t> {};

void ChurnRig::Run(uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const uint32_t pool[] = {0, 1, 2, kLocalId, kBuddyId, 77, 78, 79, 1000, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  std::map<uint32_t, size_t> home;  // most requests of an id come from one address
  uint64_t next_name = 0;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint64_t what = pick(100);
    if (what < 78) {
      Req q;
      q.id = pool[pick(std::size(pool))];
      const uint64_t t = pick(20);
      q.type = t < 16 ? NodeType::kClient : t < 18 ? NodeType::kOss : NodeType::kInvalid;
      if (home.count(q.id) == 0) home[q.id] = pick(kAddrCount);
      q.addr = pick(5) == 0 ? pick(kAddrCount) : home[q.id];
      q.name = pick(3) == 0 ? "o" + std::to_string(pick(kInodes)) : "p" + std::to_string(next_name++);
      const auto found = model_.find(q.id);
      const SessionM empty{};
      const SessionM& s = found != model_.end() ? found->second : empty;
      const uint64_t top = s.slots.empty() ? 0 : s.slots.rbegin()->first;
      const uint64_t n = pick(100);
      if (n < 8) {
        q.numbered = false;
      } else if (n < 40 || (n < 60 && s.slots.empty())) {
        q.seqno = Base(s);  // the next number (0 after the highest: asks for the base)
      } else if (n < 60) {
        auto it = s.slots.begin();
        std::advance(it, static_cast<long>(pick(s.slots.size())));
        q.seqno = it->first;  // a repeat
      } else if (n < 70) {
        q.seqno = s.done_mark == 0 ? 1 : 1 + pick(s.done_mark);  // at or below the done mark
      } else if (n < 78) {
        q.seqno = kMax - pick(3);
      } else if (n < 86) {
        q.seqno = rng();
      } else if (n < 92) {
        q.seqno = 0;
      } else {
        q.seqno = top > 3 ? top - 1 - pick(3) : 1;  // decreasing
      }
      const uint64_t d = pick(100);
      if (d < 40) {
        q.seqdone = 0;
      } else if (d < 60) {
        q.seqdone = q.seqno == 0 ? 0 : q.seqno - 1;
      } else if (d < 70) {
        q.seqdone = top == 0 ? 0 : pick(top);
      } else if (d < 76) {
        q.seqdone = q.seqno;
      } else if (d < 84) {
        q.seqdone = kMax;
      } else if (d < 92) {
        q.seqdone = rng();
      } else {
        q.seqdone = s.done_mark;
      }
      q.selective = pick(10) == 0;
      ASSERT_NO_FATAL_FAILURE(Request(q));
      if (pick(6) == 0 && q.numbered && q.seqno != 0) {
        // The same request again at once: a retry whose first answer was lost.
        Req again = q;
        again.seqdone = pick(2) == 0 ? q.seqdone : 0;
        ASSERT_NO_FATAL_FAILURE(Request(again));
      }
    } else if (what < 84) {
      LocalOpen(pool[pick(std::size(pool))], static_cast<int>(pick(kInodes)));
    } else if (what < 95) {
      // The master's list: some of the known ids (some twice), some unknown ones, some kept.
      std::vector<uint32_t> ids;
      std::list<uint32_t> kept;
      for (uint32_t id : pool) {
        const uint64_t c = pick(10);
        if (c < 5) ids.push_back(id);
        if (c == 5) {
          ids.push_back(id);
          ids.push_back(id);
        }
        if (c == 6) kept.push_back(id);
      }
      const uint64_t extra = pick(4) == 0 ? pick(2000) : pick(3);
      for (uint64_t i = 0; i < extra; ++i) ids.push_back(static_cast<uint32_t>(5000 + pick(100000)));
      std::shuffle(ids.begin(), ids.end(), rng);
      const std::set<uint32_t> listed(ids.begin(), ids.end());
      PurgeLocalModel(listed);
      ASSERT_NO_FATAL_FAILURE(Push(ids, kept));
    } else {
      ASSERT_NO_FATAL_FAILURE(Restart());
    }
    ASSERT_NO_FATAL_FAILURE(Check());
    if (HasFailure()) return;
  }
}

// Parameter 0 stands for ORVU_CHURN_MODEL_SEED, or a random seed when it is unset; the others
// are shifted by ORVU_CHURN_MODEL_SEED_OFFSET.
uint64_t SeedOf(uint64_t param) {
  if (param == 0) {
    const char* v = std::getenv("ORVU_CHURN_MODEL_SEED");
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
  }
  const char* off = std::getenv("ORVU_CHURN_MODEL_SEED_OFFSET");
  return param + (off != nullptr && *off != '\0' ? std::strtoull(off, nullptr, 10) : 0);
}

TEST_P(ClientChurnModelTest, SessionsSlotsOpensAndLocksFollowTheModel) {
  const uint64_t seed = SeedOf(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with ORVU_CHURN_MODEL_SEED)");
  Run(seed, 1000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClientChurnModelTest, ::testing::Values(1, 2, 3, 4, 5, 6, 0));

// A peer that never reports its numbers done, whatever it declares itself (any type but a
// metadata server takes the client session of its id, as a client does): its session keeps at
// most kMaxSlots saved outcomes and refuses the numbers beyond them; nothing past the cap runs.
struct FloodCase {
  const char* name;
  NodeType type;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class NumberFloodTest : public ChurnRig, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(NumberFloodTest, NumbersNeverReportedDoneAreCapped) {
  constexpr uint32_t kId = 21;
  constexpr uint64_t kBeyond = 4;
  Req q;
  q.id = kId;
  q.type = GetParam().type;
  Reply last;
  for (uint64_t n = 1; n <= Session::kMaxSlots + kBeyond; ++n) {
    q.seqno = n;
    q.name = "p" + std::to_string(n);
    last = Send(q);
  }
  EXPECT_EQ(last.text, "Too many seqnos in flight") << last.Str();
  EXPECT_EQ(last.code, static_cast<uint32_t>(OrvuErr::QuantityExceeded));
  EXPECT_EQ(runs_.count, Session::kMaxSlots);
  Session* s = app_.mirrored->RefSession(kId, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetOutcomeCount(), Session::kMaxSlots);
  app_.mirrored->UnrefSession(s);
}

INSTANTIATE_TEST_SUITE_P(DeclaredTypes, NumberFloodTest,
                         ::testing::Values(FloodCase{"client", NodeType::kClient},
                                           FloodCase{"storage_server", NodeType::kOss},
                                           FloodCase{"undeclared", NodeType::kInvalid}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace churnmodel
