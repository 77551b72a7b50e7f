// Concurrent client requests through the server's own factory and handlers over one real
// metadata store (CreateMigrateRig.h), with the store's own in-process connections for the
// requests it sends itself (a new directory's inode, a moved directory's insert and parent
// update). Eight threads, each a client on its own connection with its own seeded choices, run a
// bounded number of random requests on three directories and five names in each, so that they
// collide: create, mkdir, unlink, rmdir, rename of files and directories within and between the
// directories (onto free and taken names), hard links, open and close (handles kept across
// steps, and closed after their names went), mode changes, extended attributes set and removed,
// look-ups, stats and listings. Answers are taken as they come; what must hold is that no
// request hangs (every thread ends within a generous bound, else the test names what each one
// was doing and aborts), and that the store is whole once they are done:
//  - every name resolves to a readable record, its look-up and stat answer, its listing entry is
//    the dentry on disk, and the directory's counters are what its listing shows;
//  - a file's link count is the number of names that reach it; an inlined file's entry-id file
//    is there for each of its names' directories and nowhere else, and every entry-id file has a
//    name;
//  - a file no name reaches has its disposal record (no inode left), or, still open, its
//    pending record and its inode set aside; a named file has neither;
//  - a second pass of requests on every surviving name succeeds (no lock or record left held);
//  - once every handle is closed, no pending record is left, every session is empty, and no
//    store intent outlived its change.
// ORVU_HANDLER_STRESS_SEED=<n> runs that one seed alone.
// unity: alone (the only file of its folder: in a batch it would regroup every other batch of
// this executable)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/LocalNodeConnPool.h"
#include "common/nodes/Node.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/support/QuotaHandlerAppDefaults.h"

namespace handlerstress {

using testpeers::ClientReply;
using L = LookupIntentMsg;

constexpr int kThreads = 8;
constexpr int kSteps = 150;  // per thread
constexpr uint32_t kFirstClient = 20;
constexpr size_t kMaxHeld = 3;  // handles a thread keeps open at once
// Far beyond what a run takes under AddressSanitizer on two busy cores; only a hang reaches it.
constexpr auto kQuiesceBound = std::chrono::seconds(180);
const std::vector<std::string> kDirs = {"D1", "D2", "D3"};
const std::vector<std::string> kNames = {"a", "b", "c", "d", "e"};
constexpr uint32_t kAccess[] = {1, 2, 4};  // read, write, both
constexpr const char* kTag = "user.tag";

EntryInfo DirOf(const std::string& id) {
  return EntryInfo(1, "root", id, "n" + id, DirEntryType::kDirectory, 0);
}

// The server's side of one client connection: the declared client; the reply is kept.
class Conn : public StandardSocket {
 public:
  explicit Conn(uint32_t id) : StandardSocket(AF_INET, SOCK_STREAM, 0, {}) {
    peer_node_type_ = NodeType::kClient;
    peer_node_id_ = id;
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::vector<char> sent;
};

// The rig's application with the sessions and their entry locks, the metadata pool and registry
// (this server, reached through its in-process connections, whose workers run the server's
// factory).
class StressApp : public migraterig::RigApp, public testsupport::QuotaHandlerAppDefaults {
 public:
  NodeCapacityPools* mds_layers() override { return maps ? &maps->mds_layers : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  // The entry locks every unmirrored change takes live in the mirrored sessions' store, as the
  // server keeps them; without it the requests would run unordered.
  SessionStore* mirror_session_store() override { return mirrored_sessions; }
  NetMessageFactory server_factory;
};

struct Held {
  std::string fh;
  EntryInfo entry;
};

struct Listed {
  std::string eid;
  DirEntryType type = DirEntryType::kInvalid;
};

uint32_t SeedFromEnv(bool* set) {
  const char* v = std::getenv("ORVU_HANDLER_STRESS_SEED");
  *set = v != nullptr && *v != '\0';
  return *set ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

class ConcurrentHandlersStressTest : public migraterig::CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& seeder) override {
    for (const std::string& d : kDirs) {
      if (d != "D1") {
        ASSERT_EQ(seeder.MakeDir({d, "root", "n" + d}), OrvuErr::OK);
      }
    }
  }
  void SetUp() override {
    CreateMigrateTest::SetUp();
    if (HasFatalFailure()) return;
    UseFourNormalTargets();
    // Start-up makes every hash directory of the inode, entry and rof trees; here the ones an id
    // uses are made before the first call that names it (all of them would take seconds to
    // remove again). The hook sees the call's first path only: the id's in all three trees.
    storesys::SetFaultHook([this](storesys::Call, const std::string& path) {
      MakeHashDirsOf(path);
      return 0;
    });
    file_ops_.Attach(&seeder_->store());
    sessions_ = std::make_unique<SessionStore>(&file_ops_);
    mirrored_ = std::make_unique<SessionStore>(&file_ops_);
    sapp_.maps = &maps_;
    sapp_.kv = &seeder_->kv();
    sapp_.store = &seeder_->store();
    sapp_.sessions = sessions_.get();
    sapp_.mirrored_sessions = mirrored_.get();
    Thread::SetCurrentApp(&sapp_);
    maps_.mds_layers.AddIfNotExists(1, CapacityPoolType::kNormal);
    std::list<NicAddress> lo(sapp_.local_nics->begin(), sapp_.local_nics->end());
    self_ = std::make_shared<LocalNode>("mds", 1, 0, 0);
    self_->SetPools(std::make_unique<LocalNodeConnPool>(*self_, lo), std::make_unique<LocalNodeConnPool>(*self_, lo));
    self_->set_node_type(NodeType::kMds);
    self_->SetVersion(1, "7.3.0.0.B.R");
    maps_.mds_nodes.SetLocalNode(self_);
    sapp_.local = self_.get();
  }
  void TearDown() override {
    storesys::SetFaultHook(nullptr);
    Thread::SetCurrentApp(&sapp_);
    maps_.mds_nodes.SetLocalNode(nullptr);
    sapp_.local = nullptr;
    self_.reset();
    sessions_.reset();
    mirrored_.reset();
    file_ops_.Attach(nullptr);
    sapp_.store = nullptr;
    sapp_.kv = nullptr;
    Thread::SetCurrentApp(&app_);
    CreateMigrateTest::TearDown();
  }

  // The hash directories of the id a path ends in (an entry-id file's, an inode's, a new
  // directory's; a name's too, which costs nothing).
  void MakeHashDirsOf(const std::string& path) {
    std::string id = std::filesystem::path(path).filename().string();
    const std::string rof_prefix = std::string(PersistFS::kEidDirName) + ".rof.";
    if (id.rfind(rof_prefix, 0) == 0) id = id.substr(rof_prefix.size());
    if (id.empty()) return;
    {
      std::lock_guard<std::mutex> lock(hash_mu_);
      if (!hashed_.insert(id).second) return;
    }
    for (const std::string& rel : {PersistFS::CalcInodePath(id, false), PersistFS::CalcRofInodePath(id),
                                   PersistFS::CalcDirDentriesPath(id, false)}) {
      const std::filesystem::path parent = std::filesystem::path(dir_ + "/" + rel).parent_path();
      (void)::mkdir(parent.parent_path().c_str(), 0755);
      (void)::mkdir(parent.c_str(), 0755);
    }
  }

  // ---- requests, as the server receives them on a client's connection (public: the cases of
  // the lock test call them) ----
 public:
  ClientReply Send(uint32_t client, NetMessage& req, uint16_t features = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    req.header().compat_flags = kCompatFlagDefault;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr) << req.ToStr();
    if (!msg) return {};
    Conn conn(client);
    std::vector<char> buf(1 << 20);
    NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
    uint64_t begun = 0;
    if (tracing_) begun = ++trace_seq_;
    EXPECT_TRUE(msg->Process(ctx)) << req.ToStr();
    ClientReply reply = testpeers::TestClient::Decode(conn.sent);
    if (tracing_) {
      const uint64_t ended = ++trace_seq_;
      std::lock_guard<std::mutex> lock(mu_);
      trace_.push_back("[" + std::to_string(begun) + "-" + std::to_string(ended) + "] client " + std::to_string(client) +
                       " " + std::to_string(req.msg_type()) + " " + req.ToStr() + " => " + ReplyText(reply));
    }
    return reply;
  }
  static std::string ReplyText(const ClientReply& r) {
    auto err = [](OrvuErr e) { return std::string(OrvuErrToStr(e)); };
    if (const auto* m = dynamic_cast<const SimpleIntMsg*>(r.msg.get())) {
      return err(static_cast<OrvuErr>(static_cast<int32_t>(m->value())));
    }
    if (const auto* m = r.As<MkFileRespMsg>()) return err(m->result) + " " + m->entry.entry_id;
    if (const auto* m = r.As<MkDirRespMsg>()) return err(m->result) + " " + m->entry.entry_id;
    if (const auto* m = r.As<StatRespMsg>()) return err(m->result) + " nlink=" + std::to_string(m->stat.nlink);
    if (const auto* m = r.As<OpenFileRespMsg>()) return err(m->result) + " " + m->fh;
    if (const auto* m = r.As<CloseFileRespMsg>()) return err(m->result);
    if (const auto* m = r.As<LookupIntentRespMsg>()) {
      return "lookup " + err(m->lookup_result) + " open " + err(m->open_result) + " " + m->ei.entry_id + " " + m->fh;
    }
    if (const auto* m = r.As<ListDirFromOffsetRespMsg>()) {
      std::string out = err(m->result);
      for (size_t i = 0; i < m->names.get().size() && i < m->eids.get().size(); ++i) {
        out += " " + m->names.get()[i] + "=" + m->eids.get()[i];
      }
      return out;
    }
    return r.ToStr();
  }
  static OrvuErr IntOf(const ClientReply& r) {
    auto* m = dynamic_cast<SimpleIntMsg*>(r.msg.get());
    EXPECT_NE(m, nullptr) << r.ToStr();
    return m ? static_cast<OrvuErr>(static_cast<int32_t>(m->value())) : OrvuErr::InternalError;
  }
  template <class M>
  static const M* As(const ClientReply& r) {
    const M* m = r.As<M>();
    EXPECT_NE(m, nullptr) << r.ToStr();
    return m;
  }

  // The entry a client's look-up gives (with its stat where the look-up gives one); the
  // look-up's result.
  std::pair<OrvuErr, EntryInfo> Lookup(uint32_t c, const std::string& dir, const std::string& name,
                                       StatData* st = nullptr) {
    L req;
    req.intent = L::kIntentStat;
    req.pei = DirOf(dir);
    req.name = name;
    req.client = c;
    const ClientReply reply = Send(c, req);
    const auto* resp = As<LookupIntentRespMsg>(reply);
    if (!resp) return {OrvuErr::InternalError, EntryInfo()};
    if (st != nullptr) *st = resp->stat;
    // A file whose inode left its dentry for the rof area is found all the same; its entry says
    // where the inode is.
    if (resp->lookup_result == OrvuErr::RofFile) return {OrvuErr::OK, resp->ei};
    if (resp->lookup_result == OrvuErr::OK && resp->stat_result != OrvuErr::OK) return {resp->stat_result, resp->ei};
    return {resp->lookup_result, resp->ei};
  }
  OrvuErr Create(uint32_t c, const std::string& dir, const std::string& name, std::string* eid) {
    MkFileMsg req;
    req.uid = 1000;
    req.gid = 1000;
    req.mode = 0100644;
    req.mask = 022;
    req.target_count = 1;
    req.pei = DirOf(dir);
    req.name = name;
    const ClientReply reply = Send(c, req, MkFileMsg::kFlagStripeHints);
    const auto* resp = As<MkFileRespMsg>(reply);
    if (!resp) return OrvuErr::InternalError;
    if (resp->result == OrvuErr::OK) *eid = resp->entry.entry_id;
    return resp->result;
  }
  OrvuErr MkDir(uint32_t c, const std::string& dir, const std::string& name, std::string* eid) {
    MkDirMsg req;
    req.u = 1000;
    req.g = 1000;
    req.m = 040755;
    req.umask = 022;
    req.pei = DirOf(dir);
    req.name = name;
    const ClientReply reply = Send(c, req);
    const auto* resp = As<MkDirRespMsg>(reply);
    if (!resp) return OrvuErr::InternalError;
    if (resp->result == OrvuErr::OK) *eid = resp->entry.entry_id;
    return resp->result;
  }
  OrvuErr Unlink(uint32_t c, const EntryInfo& dir, const std::string& name) {
    UnlinkFileMsg req;
    req.pei = dir;
    req.name = name;
    return IntOf(Send(c, req));
  }
  OrvuErr RmDir(uint32_t c, const EntryInfo& dir, const std::string& name) {
    RmDirMsg req;
    req.pei = dir;
    req.name = name;
    return IntOf(Send(c, req));
  }
  OrvuErr Rename(uint32_t c, DirEntryType type, const EntryInfo& from, const std::string& old_name,
                 const EntryInfo& to, const std::string& new_name) {
    RenameMsg req;
    req.type = type;
    req.from = from;
    req.to = to;
    req.old_name = old_name;
    req.new_name = new_name;
    return IntOf(Send(c, req));
  }
  OrvuErr Link(uint32_t c, const EntryInfo& file, const std::string& from_dir, const std::string& to_dir,
               const std::string& to_name) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = DirOf(from_dir);
    req.from_name = file.file_name;
    req.to_dir = DirOf(to_dir);
    req.to_name = to_name;
    return IntOf(Send(c, req));
  }
  OrvuErr Open(uint32_t c, const EntryInfo& e, uint32_t flags, std::string* fh) {
    OpenFileMsg req;
    req.client_id = c;
    req.flags = flags;
    req.ei = e;
    const ClientReply reply = Send(c, req);
    const auto* resp = As<OpenFileRespMsg>(reply);
    if (!resp) return OrvuErr::InternalError;
    *fh = resp->fh;
    return resp->result;
  }
  // An open through the look-up's open intent; the entry it opened.
  OrvuErr LookupOpen(uint32_t c, const std::string& dir, const std::string& name, uint32_t flags, std::string* fh,
                     EntryInfo* e) {
    L req;
    req.intent = L::kIntentOpen;
    req.pei = DirOf(dir);
    req.name = name;
    req.flag = flags;
    req.client = c;
    req.uid = 1000;
    req.gid = 1000;
    const ClientReply reply = Send(c, req);
    const auto* resp = As<LookupIntentRespMsg>(reply);
    if (!resp) return OrvuErr::InternalError;
    if (resp->lookup_result != OrvuErr::OK) return resp->lookup_result;
    *fh = resp->fh;
    *e = resp->ei;
    return resp->open_result;
  }
  OrvuErr Close(uint32_t c, const Held& h) {
    CloseFileMsg req;
    req.client_id = c;
    req.fh = h.fh;
    req.ei = h.entry;
    req.maxidx = -1;
    const ClientReply reply = Send(c, req);
    const auto* resp = As<CloseFileRespMsg>(reply);
    return resp ? resp->result : OrvuErr::InternalError;
  }
  OrvuErr SetMode(uint32_t c, const EntryInfo& e, uint32_t mode) {
    SetAttrMsg req;
    req.ei = e;
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = mode;
    return IntOf(Send(c, req));
  }
  OrvuErr SetTag(uint32_t c, const EntryInfo& e, const std::string& value) {
    SetXAttrMsg req;
    req.ei = e;
    req.name = kTag;
    req.value.assign(value.begin(), value.end());
    return IntOf(Send(c, req));
  }
  OrvuErr RemoveTag(uint32_t c, const EntryInfo& e) {
    RemoveXAttrMsg req;
    req.ei = e;
    req.name = kTag;
    return IntOf(Send(c, req));
  }
  std::pair<OrvuErr, StatData> Stat(uint32_t c, const EntryInfo& e) {
    StatMsg req(e);
    const ClientReply reply = Send(c, req);
    const auto* resp = As<StatRespMsg>(reply);
    if (!resp) return {OrvuErr::InternalError, StatData()};
    return {resp->result, resp->stat};
  }
  // The listing a client gets: name -> entry.
  std::pair<OrvuErr, std::map<std::string, Listed>> List(uint32_t c, const EntryInfo& dir) {
    ListDirFromOffsetMsg req;
    req.ei = dir;
    req.max = 1000;
    req.filter_dots = true;
    const ClientReply reply = Send(c, req);
    const auto* resp = As<ListDirFromOffsetRespMsg>(reply);
    std::map<std::string, Listed> out;
    if (!resp) return {OrvuErr::InternalError, out};
    const auto& names = resp->names.get();
    const auto& eids = resp->eids.get();
    const auto& types = resp->types.get();
    EXPECT_EQ(names.size(), eids.size());
    EXPECT_EQ(names.size(), types.size());
    for (size_t i = 0; i < names.size() && i < eids.size() && i < types.size(); ++i) {
      EXPECT_EQ(out.count(names[i]), 0u) << "listed twice: " << names[i];
      out[names[i]] = Listed{eids[i], static_cast<DirEntryType>(types[i])};
    }
    return {resp->result, out};
  }

 protected:
  // ---- one thread's random requests ----

  struct ThreadState {
    uint32_t client = 0;
    std::mt19937 rng;
    std::vector<Held> held;
    std::vector<std::string> road;  // what it did, for the failure message
  };

  void Note(ThreadState& t, const std::string& what) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      doing_[t.client - kFirstClient] = what;
    }
    t.road.push_back(what);
  }
  void Created(const std::string& eid) {
    std::lock_guard<std::mutex> lock(mu_);
    created_.insert(eid);
  }

  void Step(ThreadState& t, int step) {
    auto pick = [&t](size_t n) { return static_cast<size_t>(t.rng() % n); };
    const uint32_t c = t.client;
    const std::string d = kDirs[pick(kDirs.size())];
    const std::string n = kNames[pick(kNames.size())];
    // The other end of a move or link: the same directory half the time.
    const std::string d2 = pick(2) == 0 ? d : kDirs[pick(kDirs.size())];
    const std::string n2 = kNames[pick(kNames.size())];
    const size_t roll = pick(100);
    const std::string at = "step " + std::to_string(step) + " ";
    std::string eid;
    if (roll < 12) {
      Note(t, at + "create " + d + "/" + n);
      if (Create(c, d, n, &eid) == OrvuErr::OK) Created(eid);
    } else if (roll < 20) {
      Note(t, at + "mkdir " + d + "/" + n);
      (void)MkDir(c, d, n, &eid);
    } else if (roll < 31) {
      Note(t, at + "unlink " + d + "/" + n);
      (void)Unlink(c, DirOf(d), n);
    } else if (roll < 37) {
      Note(t, at + "rmdir " + d + "/" + n);
      (void)RmDir(c, DirOf(d), n);
    } else if (roll < 51) {
      // The type as the client's look-up told it, stale by the time the rename runs.
      auto [err, e] = Lookup(c, d, n);
      const DirEntryType type = err == OrvuErr::OK ? e.entry_type
                                : pick(2) == 0    ? DirEntryType::kRegularFile
                                                  : DirEntryType::kDirectory;
      Note(t, at + "rename " + std::string(type == DirEntryType::kDirectory ? "dir " : "file ") + d + "/" + n +
                  " to " + d2 + "/" + n2);
      (void)Rename(c, type, DirOf(d), n, DirOf(d2), n2);
    } else if (roll < 59) {
      auto [err, e] = Lookup(c, d, n);
      Note(t, at + "link " + d + "/" + n + " as " + d2 + "/" + n2);
      if (err == OrvuErr::OK) (void)Link(c, e, d, d2, n2);
    } else if (roll < 67) {
      if (t.held.size() >= kMaxHeld) {
        const size_t i = pick(t.held.size());
        Note(t, at + "close " + t.held[i].fh + " (to open another)");
        if (Close(c, t.held[i]) == OrvuErr::OK) t.held.erase(t.held.begin() + static_cast<std::ptrdiff_t>(i));
      }
      const uint32_t flags = kAccess[pick(3)];
      Held h;
      OrvuErr opened = OrvuErr::InternalError;
      if (pick(2) == 0) {
        Note(t, at + "open " + d + "/" + n + " flags " + std::to_string(flags));
        auto [err, e] = Lookup(c, d, n);
        if (err != OrvuErr::OK || e.entry_type != DirEntryType::kRegularFile) return;
        h.entry = e;
        opened = Open(c, e, flags, &h.fh);
      } else {
        Note(t, at + "lookup-open " + d + "/" + n + " flags " + std::to_string(flags));
        opened = LookupOpen(c, d, n, flags, &h.fh, &h.entry);
      }
      if (opened == OrvuErr::OK && !h.fh.empty()) t.held.push_back(h);
    } else if (roll < 74) {
      if (t.held.empty()) return;
      const size_t i = pick(t.held.size());
      Note(t, at + "close " + t.held[i].fh);
      if (Close(c, t.held[i]) == OrvuErr::OK) t.held.erase(t.held.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (roll < 80) {
      auto [err, e] = Lookup(c, d, n);
      const uint32_t type_bits = e.entry_type == DirEntryType::kDirectory ? 040000 : 0100000;
      const uint32_t mode = type_bits | (0600 + static_cast<uint32_t>(pick(0200)));
      Note(t, at + "mode " + std::to_string(mode) + " of " + d + "/" + n);
      if (err == OrvuErr::OK) (void)SetMode(c, e, mode);
    } else if (roll < 88) {
      auto [err, e] = Lookup(c, d, n);
      const bool remove = pick(3) == 0;
      Note(t, at + (remove ? "remove tag of " : "tag ") + d + "/" + n);
      if (err != OrvuErr::OK) return;
      if (remove) {
        (void)RemoveTag(c, e);
      } else {
        (void)SetTag(c, e, "v" + std::to_string(c) + "." + std::to_string(step));
      }
    } else if (roll < 94) {
      Note(t, at + "stat " + d + "/" + n);
      auto [err, e] = Lookup(c, d, n);
      if (err == OrvuErr::OK) (void)Stat(c, e);
      // A file kept open is stat-ed through the entry its handle has.
      if (!t.held.empty()) (void)Stat(c, t.held[pick(t.held.size())].entry);
    } else {
      Note(t, at + "list " + d);
      (void)List(c, DirOf(d));
    }
  }

  // ---- the store after the threads ----

  std::string Abs(const std::string& path) const { return !path.empty() && path[0] == '/' ? path : dir_ + "/" + path; }
  static bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  }
  static uint64_t Nlink(const std::string& path) {
    std::error_code ec;
    const uint64_t n = std::filesystem::hard_link_count(path, ec);
    return ec ? 0 : n;
  }
  static std::set<std::string> Files(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
    return out;
  }
  std::set<std::string> Records(const std::string& tree) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Abs(tree), ec)) {
      if (!e.is_directory()) out.insert(e.path().filename());
    }
    return out;
  }
  bool Has(kv::MdsCf cf, const std::string& key) {
    std::string v;
    return seeder_->kv().Get(cf, key, &v) == OrvuErr::OK;
  }
  std::set<std::string> Keys(kv::MdsCf cf) {
    std::set<std::string> keys;
    std::string start;
    bool more = true;
    for (int page = 0; more && page < 64; ++page) {
      LocalKV::KeyValueList out;
      EXPECT_EQ(seeder_->kv().GetBatch(cf, 1000, start, more, out, ""), OrvuErr::OK);
      for (const auto& [k, v] : out) keys.insert(k);
    }
    return keys;
  }

  struct Name {
    std::string dir;
    std::string name;
    bool rof = false;
  };
  // What the store holds, read back through the handlers and from disk.
  struct Seen {
    std::map<std::string, std::vector<Name>> files;  // eid -> its names
    std::map<std::string, Name> dirs;                // eid -> its name
  };

  // One directory: the listing against the dentries on disk and the counters, each name's
  // look-up and stat, the entry-id files. Adds what it found to seen.
  void CheckDir(const std::string& id, const EntryInfo& ei, Seen* seen) {
    SCOPED_TRACE("directory " + id);
    constexpr uint32_t c = kFirstClient;
    auto [lerr, listed] = List(c, ei);
    ASSERT_EQ(lerr, OrvuErr::OK);
    DirRefOut ref = seeder_->RefDir(id, false);
    ASSERT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
    std::string dentries;
    uint32_t nr_files = 0;
    uint32_t nr_dirs = 0;
    {
      std::shared_lock lock(ref.dir->lock());
      dentries = Abs(ref.dir->dentry_cache().dentries_path());
      nr_files = ref.dir->disk_inode().nr_subfiles;
      nr_dirs = ref.dir->disk_inode().nr_subdirs;
    }
    std::set<std::string> on_disk = Files(dentries);
    const bool has_twins = on_disk.erase(PersistFS::kEidDirName) != 0;
    std::set<std::string> names;
    uint32_t files = 0;
    uint32_t dirs = 0;
    std::set<std::string> twins_wanted;
    for (const auto& [name, l] : listed) {
      SCOPED_TRACE("name " + id + "/" + name + " eid " + l.eid);
      names.insert(name);
      auto [derr, dentry] = ref.dir->GetDentry(name);
      ASSERT_EQ(derr, OrvuErr::OK) << "a listed name has no dentry";
      EXPECT_EQ(dentry->eid(), l.eid);
      EXPECT_EQ(dentry->type(), l.type);
      StatData st;
      auto [err, e] = Lookup(c, id, name, &st);
      EXPECT_EQ(err, OrvuErr::OK) << "a listed name does not resolve";
      EXPECT_EQ(e.entry_id, l.eid);
      auto [serr, st2] = Stat(c, e);
      EXPECT_EQ(serr, OrvuErr::OK) << "the record of a listed name does not read";
      if (l.type == DirEntryType::kDirectory) {
        ++dirs;
        EXPECT_EQ(seen->dirs.count(l.eid), 0u) << "a directory with two names";
        seen->dirs[l.eid] = Name{id, name, false};
      } else {
        ++files;
        seen->files[l.eid].push_back(Name{id, name, dentry->rof()});
        if (!dentry->rof()) {
          twins_wanted.insert(l.eid);
          // The names of an inlined file and its entry-id file are links of one record.
          EXPECT_EQ(Nlink(dentries + "/" + name), st2.nlink + 1)
              << "the name and the entry-id file are not the links of one record";
        }
      }
    }
    EXPECT_EQ(on_disk, names) << "the listing is not the dentries on disk";
    EXPECT_EQ(nr_files, files) << "the directory's count of files";
    EXPECT_EQ(nr_dirs, dirs) << "the directory's count of subdirectories";
    const std::set<std::string> twins = has_twins ? Files(dentries + "/" + PersistFS::kEidDirName) : std::set<std::string>();
    EXPECT_EQ(twins, twins_wanted) << "entry-id files against the inlined files named here";
  }

  // Every invariant of the store once nothing runs; held: the entries of the handles still open.
  Seen CheckStore(const std::map<std::string, size_t>& held) {
    Seen seen;
    for (const std::string& d : kDirs) CheckDir(d, DirOf(d), &seen);
    // The subdirectories: their names' parents, their own listings and counters.
    for (const auto& [eid, name] : seen.dirs) {
      DirRefOut ref = seeder_->RefDir(eid, false);
      EXPECT_NE(ref.dir, nullptr) << "directory " << eid << " at " << name.dir << "/" << name.name
                                  << " has no inode: " << OrvuErrToStr(ref.err);
      if (!ref.dir) continue;
      std::string peid;
      uint32_t pmds = 0;
      ref.dir->GetParentInfo(&peid, &pmds);
      EXPECT_EQ(peid, name.dir) << "directory " << eid << " named in " << name.dir << " points elsewhere";
      Seen inner;
      CheckDir(eid, EntryInfo(1, name.dir, eid, name.name, DirEntryType::kDirectory, 0), &inner);
      EXPECT_TRUE(inner.dirs.empty() && inner.files.empty()) << "a directory no request filled holds entries";
    }
    for (const auto& [eid, names] : seen.files) {
      SCOPED_TRACE("file " + eid + " at " + names.front().dir + "/" + names.front().name);
      auto [err, st] = Stat(kFirstClient, EntryInfo(1, names.front().dir, eid, names.front().name,
                                                   DirEntryType::kRegularFile,
                                                   names.front().rof ? 0 : EntryInfo::kFlagInlined));
      EXPECT_EQ(err, OrvuErr::OK);
      EXPECT_EQ(st.nlink, names.size()) << "the link count against the names that reach the file";
      EXPECT_EQ(created_.count(eid), 1u) << "a name reaches a file no create made";
      EXPECT_FALSE(Has(kv::kCfDisposal, eid)) << "the collector may take the data of a named file";
      EXPECT_FALSE(Has(kv::kCfPendingDisposal, eid)) << "a named file waits for its disposal";
      std::set<std::string> dirs;
      for (const Name& n : names) {
        if (!n.rof) dirs.insert(n.dir);
      }
      EXPECT_LE(dirs.size(), 1u) << "an inlined file named in two directories";
    }
    // The files no name reaches.
    std::set<std::string> rof_live;
    for (const auto& [eid, names] : seen.files) {
      if (names.front().rof) rof_live.insert(eid);
    }
    std::set<std::string> set_aside;
    size_t waiting = 0;
    for (const std::string& eid : created_) {
      if (seen.files.count(eid) != 0) continue;
      SCOPED_TRACE("file " + eid + " without a name");
      EXPECT_FALSE(Exists(Abs(PersistFS::CalcRofInodePath(eid)))) << "the rof record of a file without names";
      if (held.count(eid) != 0) {
        ++waiting;
        set_aside.insert(eid);
        EXPECT_TRUE(Has(kv::kCfPendingDisposal, eid)) << "an open file without names has no pending record";
        EXPECT_FALSE(Has(kv::kCfDisposal, eid)) << "the collector may take the data of an open file";
        continue;
      }
      EXPECT_TRUE(Has(kv::kCfDisposal, eid)) << "no record gives the data of a file without names to the collector";
      EXPECT_FALSE(Has(kv::kCfPendingDisposal, eid)) << "a closed file without names still waits";
      EXPECT_FALSE(Exists(Abs(PersistFS::CalcInodePath(eid, false)))) << "the inode of a closed file without names";
    }
    EXPECT_EQ(Keys(kv::kCfPendingDisposal).size(), waiting) << "pending records";
    for (const std::string& key : Keys(kv::kCfDisposal)) {
      EXPECT_EQ(created_.count(key), 1u) << "a disposal record of no file: " << key;
    }
    // The inode tree holds the directories and the open files without names; the rof area the
    // rof files that have names.
    std::set<std::string> inodes = {"root"};
    for (const std::string& d : kDirs) inodes.insert(d);
    for (const auto& [eid, name] : seen.dirs) inodes.insert(eid);
    inodes.insert(set_aside.begin(), set_aside.end());
    EXPECT_EQ(Records("inodes"), inodes) << "inode records against what names and handles reach";
    EXPECT_EQ(Records("replica/rof"), rof_live) << "rof records against the rof files with names";
    return seen;
  }

  // Only the intent of a file's create or a plain unlink may outlive its request (it goes with a
  // later synced batch).
  void CheckIntents() {
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(seeder_->kv(), 1000, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      std::string why;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, &why)) << key << ": " << why;
      if (in.op == kv::StoreIntent::Op::kCreate) continue;
      if (in.op == kv::StoreIntent::Op::kUnlinkFile && (in.flags & kv::StoreIntent::kOverwrite) == 0) continue;
      ADD_FAILURE() << "an intent outlived its change: " << key << " op=" << static_cast<uint32_t>(in.op)
                    << " eid=" << in.eid << " name=" << in.name;
    }
  }

  // Requests on every surviving name: none may meet a lock or a record left behind.
  void SecondPass(const Seen& seen) {
    constexpr uint32_t c = kFirstClient;
    std::vector<std::pair<Name, DirEntryType>> all;
    for (const auto& [eid, names] : seen.files) {
      for (const Name& n : names) all.push_back({n, DirEntryType::kRegularFile});
    }
    for (const auto& [eid, n] : seen.dirs) all.push_back({n, DirEntryType::kDirectory});
    for (const auto& [n, type] : all) {
      SCOPED_TRACE("second pass on " + n.dir + "/" + n.name);
      auto [err, e] = Lookup(c, n.dir, n.name);
      ASSERT_EQ(err, OrvuErr::OK);
      EXPECT_EQ(Stat(c, e).first, OrvuErr::OK);
      EXPECT_EQ(SetTag(c, e, "second"), OrvuErr::OK);
      EXPECT_EQ(RemoveTag(c, e), OrvuErr::OK);
      EXPECT_EQ(SetMode(c, e, (type == DirEntryType::kDirectory ? 040000 : 0100000) | 0640), OrvuErr::OK);
      const std::string aside = n.name + ".aside";
      ASSERT_EQ(Rename(c, type, DirOf(n.dir), n.name, DirOf(n.dir), aside), OrvuErr::OK);
      ASSERT_EQ(Rename(c, type, DirOf(n.dir), aside, DirOf(n.dir), n.name), OrvuErr::OK);
      auto [again, e2] = Lookup(c, n.dir, n.name);
      ASSERT_EQ(again, OrvuErr::OK);
      if (type == DirEntryType::kRegularFile) {
        Held h;
        h.entry = e2;
        ASSERT_EQ(Open(c, e2, 2, &h.fh), OrvuErr::OK);
        EXPECT_EQ(Close(c, h), OrvuErr::OK);
      } else {
        const EntryInfo sub(1, n.dir, e2.entry_id, n.name, DirEntryType::kDirectory, 0);
        std::string eid;
        ASSERT_EQ(Create(c, e2.entry_id, "inner", &eid), OrvuErr::OK);
        EXPECT_EQ(RmDir(c, DirOf(n.dir), n.name), OrvuErr::NotEmpty) << "a directory with a file went";
        EXPECT_EQ(Unlink(c, sub, "inner"), OrvuErr::OK);
        Created(eid);
      }
    }
    // A name no one took: a create there works in every directory.
    for (const std::string& d : kDirs) {
      std::string eid;
      ASSERT_EQ(Create(c, d, "fresh", &eid), OrvuErr::OK) << d;
      Created(eid);
      EXPECT_EQ(Unlink(c, DirOf(d), "fresh"), OrvuErr::OK) << d;
    }
  }

  void RunSeed(uint32_t seed) {
    std::vector<ThreadState> states(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      states[i].client = kFirstClient + static_cast<uint32_t>(i);
      states[i].rng.seed(seed * 1000u + static_cast<uint32_t>(i));
    }
    doing_.assign(kThreads, "starting");
    int done = 0;
    std::condition_variable ended;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Thread::SetCurrentApp(&sapp_);
        for (int step = 0; step < kSteps; ++step) Step(states[i], step);
        std::lock_guard<std::mutex> lock(mu_);
        doing_[i] = "done";
        ++done;
        ended.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!ended.wait_for(lock, kQuiesceBound, [&] { return done == kThreads; })) {
        // A request that never returns: its thread cannot be joined, nor the store closed under it.
        std::string what;
        for (int i = 0; i < kThreads; ++i) what += "\n  client " + std::to_string(kFirstClient + i) + ": " + doing_[i];
        std::fprintf(stderr, "seed %u: requests still running after %lld s (a hang):%s\n", seed,
                     static_cast<long long>(kQuiesceBound.count()), what.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
    for (std::thread& th : threads) th.join();
    if (tracing_) {
      if (FILE* f = std::fopen((std::string(trace_file_) + "." + std::to_string(seed)).c_str(), "w")) {
        for (const std::string& line : trace_) std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
    }

    std::map<std::string, size_t> held;
    for (const ThreadState& t : states) {
      for (const Held& h : t.held) ++held[h.entry.entry_id];
    }
    auto road = [&] {
      std::string out;
      for (const ThreadState& t : states) {
        out += "client " + std::to_string(t.client) + ":";
        for (size_t i = t.road.size() > 12 ? t.road.size() - 12 : 0; i < t.road.size(); ++i) out += "\n  " + t.road[i];
        out += "\n";
      }
      return out;
    };
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ORVU_HANDLER_STRESS_SEED=" + std::to_string(seed) + ")");
    Seen seen;
    {
      SCOPED_TRACE("after the threads");
      seen = CheckStore(held);
      CheckIntents();
    }
    if (HasFailure()) {
      ADD_FAILURE() << "the last requests of each client:\n" << road();
      return;
    }
    {
      SCOPED_TRACE("second pass");
      SecondPass(seen);
      CheckIntents();
    }
    // Every handle closed: nothing is left pending, every session is empty.
    for (ThreadState& t : states) {
      for (const Held& h : t.held) {
        EXPECT_EQ(Close(t.client, h), OrvuErr::OK) << "client " << t.client << " closing " << h.fh;
      }
      t.held.clear();
      Session* session = sessions_->RefSession(t.client, false);
      if (session == nullptr) continue;
      EXPECT_EQ(session->file_store()->GetSize(), 0u) << "client " << t.client << " keeps files open";
      sessions_->UnrefSession(session);
    }
    {
      SCOPED_TRACE("every handle closed");
      CheckStore({});
      CheckIntents();
    }
    if (HasFailure()) ADD_FAILURE() << "the last requests of each client:\n" << road();
  }

  StressApp sapp_;
  MetaStoreFileOps file_ops_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<SessionStore> mirrored_;
  std::shared_ptr<LocalNode> self_;
  std::mutex hash_mu_;
  std::set<std::string> hashed_;
  std::mutex mu_;
  std::vector<std::string> doing_;
  std::set<std::string> created_;
  // ORVU_HANDLER_STRESS_TRACE=<file>: every request and its answer, with the order of their
  // beginnings and ends, written to <file>.<seed> after the run.
  const char* trace_file_ = std::getenv("ORVU_HANDLER_STRESS_TRACE");
  const bool tracing_ = trace_file_ != nullptr && *trace_file_ != '\0';
  std::atomic<uint64_t> trace_seq_{0};
  std::vector<std::string> trace_;
};

// A change of a name that another request holds locked waits for it: a rename or an unlink looks
// its target up under the name locks and acts on what it found after that, without the
// directory's own lock in between, so a name made meanwhile is overwritten unseen (the rename's
// dentry replaces the new file's or directory's, whose inode then has no name and no disposal
// record, and the directory counts one entry too many). The test holds the name lock of D2/a as
// such a request would, runs the change on its own thread, and looks whether D2/a changed or the
// request returned while the lock was held; then it lets go.
struct LockedNameCase {
  const char* what;
  bool taken;  // D2/a holds a file before the request
  std::function<OrvuErr(ConcurrentHandlersStressTest&, uint32_t)> run;
};

class NameLockTest : public ConcurrentHandlersStressTest {
 protected:
  // Whether the request changed D2/a, or ended, while its name lock was held; its answer.
  std::pair<bool, OrvuErr> RanUnderTheLock(const LockedNameCase& c) {
    constexpr uint32_t other = kFirstClient + 1;
    std::string eid;
    EXPECT_EQ(Create(kFirstClient, "D2", "c", &eid), OrvuErr::OK);
    Created(eid);
    if (c.taken) {
      EXPECT_EQ(Create(kFirstClient, "D2", "a", &eid), OrvuErr::OK);
      Created(eid);
    }
    const std::string before = Lookup(kFirstClient, "D2", "a").second.entry_id;
    std::atomic<bool> ended{false};
    OrvuErr answer = OrvuErr::InternalError;
    bool changed = false;
    std::thread t;
    {
      ParentNameLock held(mirrored_->GetEntryLockStore(), "D2", "a");
      t = std::thread([&] {
        Thread::SetCurrentApp(&sapp_);
        answer = c.run(*this, other);
        ended = true;
      });
      // Far longer than such a request takes when nothing holds it back.
      for (int i = 0; i < 50 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      changed = ended || Lookup(kFirstClient, "D2", "a").second.entry_id != before;
    }
    t.join();
    // What the request left goes, for the next case.
    for (const char* n : {"a", "c"}) {
      auto [err, e] = Lookup(kFirstClient, "D2", n);
      if (err != OrvuErr::OK) continue;
      if (e.entry_type == DirEntryType::kDirectory) {
        EXPECT_EQ(RmDir(kFirstClient, DirOf("D2"), n), OrvuErr::OK);
      } else {
        EXPECT_EQ(Unlink(kFirstClient, DirOf("D2"), n), OrvuErr::OK);
      }
    }
    return {changed, answer};
  }
};

// The hard link, the create (2005) and mkdir made their name while a rename or unlink of it held
// the name's lock on an unmirrored directory. (The look-up's create intent still takes no lock
// there.)
TEST_F(NameLockTest, EveryNameChangeWaitsForAHeldNameLock) {
  using F = ConcurrentHandlersStressTest;
  const std::vector<LockedNameCase> cases = {
      {"unlink a", true, [](F& f, uint32_t c) { return f.Unlink(c, DirOf("D2"), "a"); }},
      {"rename c to a", false,
       [](F& f, uint32_t c) {
         return f.Rename(c, DirEntryType::kRegularFile, DirOf("D2"), "c", DirOf("D2"), "a");
       }},
      {"link c as a", false,
       [](F& f, uint32_t c) {
         auto [err, e] = f.Lookup(c, "D2", "c");
         return err != OrvuErr::OK ? err : f.Link(c, e, "D2", "D2", "a");
       }},
      {"create a", false,
       [](F& f, uint32_t c) {
         std::string eid;
         return f.Create(c, "D2", "a", &eid);
       }},
      {"mkdir a", false,
       [](F& f, uint32_t c) {
         std::string eid;
         return f.MkDir(c, "D2", "a", &eid);
       }},
  };
  for (const LockedNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto [changed, answer] = RanUnderTheLock(c);
    EXPECT_FALSE(changed) << "the request went on while another held its name";
    EXPECT_EQ(answer, OrvuErr::OK) << "once the lock went";
  }
}

// A client looked the file up as D2/c; another client renamed it to D2/e before the first one
// opened it with that entry, and a second client opened it as D2/e. Each handle closes through
// the entry it was opened with; while one is open the file's last name going (unlinked, or
// renamed over from another directory) leaves it pending, not collectable; its last close then
// gives it to the collector.
TEST_F(ConcurrentHandlersStressTest, AFileOpenedThroughTheNameItHadBeforeARenameStaysOpenUntilClosed) {
  constexpr uint32_t c = kFirstClient;
  constexpr uint32_t stale_opener = kFirstClient + 1;
  constexpr uint32_t fresh_opener = kFirstClient + 2;
  for (int variant = 0; variant < 12; ++variant) {
    const bool overwrite = variant % 2 == 1;
    const bool fresh = variant % 4 >= 2;
    const int retaken = variant / 4;  // 0: c stays free; 1: a directory takes it; 2: a file does
    SCOPED_TRACE(std::string(overwrite ? "renamed over" : "unlinked") + (fresh ? ", opened as e too" : "") +
                 (retaken == 1 ? ", c a directory again" : retaken == 2 ? ", c a file again" : ""));
    std::string eid;
    ASSERT_EQ(Create(c, "D2", "c", &eid), OrvuErr::OK);
    Created(eid);
    auto [looked, stale] = Lookup(stale_opener, "D2", "c");
    ASSERT_EQ(looked, OrvuErr::OK);
    ASSERT_EQ(Rename(c, DirEntryType::kRegularFile, DirOf("D2"), "c", DirOf("D2"), "e"), OrvuErr::OK);
    std::vector<std::pair<uint32_t, Held>> held;
    Held h;
    h.entry = stale;
    ASSERT_EQ(Open(stale_opener, stale, 4, &h.fh), OrvuErr::OK);
    held.push_back({stale_opener, h});
    if (fresh) {
      Held f;
      auto [again, now] = Lookup(fresh_opener, "D2", "e");
      ASSERT_EQ(again, OrvuErr::OK);
      f.entry = now;
      ASSERT_EQ(Open(fresh_opener, now, 4, &f.fh), OrvuErr::OK);
      held.push_back({fresh_opener, f});
    }
    // A rename of the name onto itself changes nothing.
    ASSERT_EQ(Rename(c, DirEntryType::kRegularFile, DirOf("D2"), "e", DirOf("D2"), "e"), OrvuErr::OK);
    std::string retaker;
    if (retaken == 1) {
      ASSERT_EQ(MkDir(c, "D2", "c", &retaker), OrvuErr::OK);
    } else if (retaken == 2) {
      ASSERT_EQ(Create(c, "D2", "c", &retaker), OrvuErr::OK);
      Created(retaker);
    }
    if (overwrite) {
      std::string other;
      ASSERT_EQ(Create(c, "D3", "a", &other), OrvuErr::OK);
      Created(other);
      ASSERT_EQ(Rename(c, DirEntryType::kRegularFile, DirOf("D3"), "a", DirOf("D2"), "e"), OrvuErr::OK);
    } else {
      ASSERT_EQ(Unlink(c, DirOf("D2"), "e"), OrvuErr::OK);
    }
    {
      SCOPED_TRACE("open, without names");
      CheckStore({{eid, held.size()}});
    }
    // The fresh handle first, as it happened: the stale one is then the last.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      EXPECT_EQ(Close(it->first, it->second), OrvuErr::OK) << "client " << it->first << " closing " << it->second.fh;
      if (std::next(it) != held.rend()) {
        SCOPED_TRACE("one handle left");
        CheckStore({{eid, 1}});
      }
    }
    for (uint32_t client : {stale_opener, fresh_opener}) {
      Session* session = sessions_->RefSession(client, false);
      if (session == nullptr) continue;
      EXPECT_EQ(session->file_store()->GetSize(), 0u) << "the session of " << client << " keeps the handle";
      sessions_->UnrefSession(session);
    }
    {
      SCOPED_TRACE("closed");
      CheckStore({});
    }
    if (overwrite) {
      ASSERT_EQ(Unlink(c, DirOf("D2"), "e"), OrvuErr::OK);
    }
    if (retaken == 1) {
      ASSERT_EQ(RmDir(c, DirOf("D2"), "c"), OrvuErr::OK);
    } else if (retaken == 2) {
      ASSERT_EQ(Unlink(c, DirOf("D2"), "c"), OrvuErr::OK);
    }
  }
}

class StressSeeds : public ConcurrentHandlersStressTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StressSeeds, CollidingRequestsLeaveAWholeStore) {
  bool from_env = false;
  const uint32_t env_seed = SeedFromEnv(&from_env);
  if (from_env && GetParam() != 1) GTEST_SKIP() << "ORVU_HANDLER_STRESS_SEED runs one seed";
  RunSeed(from_env ? env_seed : GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixed, StressSeeds, testing::Values(1u, 2u, 3u));

}  // namespace handlerstress
