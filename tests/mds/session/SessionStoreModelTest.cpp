// Randomized model test of the client session stores over a real metadata store: three clients
// open and close files of one directory through their sessions in the local and the mirrored
// store (one client thus holding a file through two sessions), take whole-file locks, go away
// (the server's purge of departed clients), and the server restarts from its session files,
// also from files saved some steps earlier, whose handles may name files that are gone or whose
// name now holds another file. Every step is checked against a model of the handles: each
// session's files, the open counts of every inode, the locks, what an unlinked file keeps while
// it is open and what it leaves once its last session let go. Damaged copies of a saved file
// are loaded beside the live stores and must change nothing there.
//
// Opens and closes follow the open and close handlers (the metadata store's open, then the
// session file; the session file's removal, then the close), the purge is
// CoreSync::SyncClientSessions, and the session files are written and read by
// SessionStore::SaveToFile and LoadFromFile with the server's MetaStoreFileOps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/net/message/LockDetails.h"
#include "common/nodes/Node.h"
#include "mds/kv/KvConstants.h"
#include "mds/session/ClientLockWaiters.h"
#include "mds/session/LockState.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInodeCache.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/SyncAppDefaults.h"

namespace sessionmodel {

constexpr uint64_t kOpTime = 1700000000123;
constexpr uint32_t kClients[] = {11, 12, 13};
constexpr int kNames = 4;
constexpr uint32_t kNoShareCheck = 1;
constexpr int kLocal = 0;
constexpr int kMirrored = 1;
const char* const kFileNames[] = {"sessions", "mirroredClientSessions"};

// The application as the purge and the metadata store see it.
class ModelApp : public storetest::TestApp, public testsupport::SyncAppDefaults {
 public:
  SessionStore* session_store() override { return local; }
  SessionStore* mirrored_session_store() override { return mirrored; }
  MetaStore* store_meta_store() override { return store; }
  MetaKV* meta_kv() override { return kv; }
  NodeStoreServers* mds_nodes() override { return nodes; }
  double space_full_ratio() override { return 0.91; }
  double inode_full_ratio() override { return 0.92; }
  uint64_t purge_lock_timeout_ms() override { return 500; }

  SessionStore* local = nullptr;
  SessionStore* mirrored = nullptr;
};

struct File {
  std::string name;
  EntryInfo entry;
  bool separate = false;
  bool named = true;
  bool gone = false;      // unlinked and no handle left: the collector's
  bool orphaned = false;  // unlinked-open, but its handles were not in the loaded session files
};

// One session file as the model expects it.
struct Handle {
  int store = kLocal;
  uint32_t client = 0;
  uint32_t sfid = 0;
  size_t file = 0;
  uint32_t access = 0;
  EntryInfo entry;  // the client's copy, as its requests carry it
};

struct Snapshot {
  std::vector<Handle> handles;
  std::map<size_t, std::set<uint32_t>> locks;
  std::string bytes[2];
};

class SessionStoreModelTest : public storetest::MetaStoreTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    Thread::SetCurrentApp(&mapp_);
    mapp_.kv = kv_.get();
    mapp_.dir = app_.dir;
    Attach();
    dir_ = NewDir(dir_id_);
    local_ = std::make_unique<SessionStore>(&ops_);
    mirrored_ = std::make_unique<SessionStore>(&ops_);
    mapp_.local = local_.get();
    mapp_.mirrored = mirrored_.get();
    for (uint32_t c : kClients) nodes_.push_back(Client(c));
  }
  void TearDown() override {
    handles_.clear();
    mapp_.local = mapp_.mirrored = nullptr;
    local_.reset();
    mirrored_.reset();
    dir_.reset();
    Detach();
    MetaStoreTest::TearDown();
  }
  void Attach() {
    mapp_.store = store_.get();
    app_.store = store_.get();
    ops_.Attach(store_.get());
  }
  void Detach() {
    ops_.Attach(nullptr);
    mapp_.store = nullptr;
    app_.store = nullptr;
  }

  static std::shared_ptr<Node> Client(uint32_t id) {
    auto node = std::make_shared<Node>("c" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr);
    node->set_node_type(NodeType::kClient);
    return node;
  }
  SessionStore& StoreOf(int which) { return which == kLocal ? *local_ : *mirrored_; }
  std::string PathOf(int which, const std::string& prefix = "") {
    return app_.dir + "/" + prefix + kFileNames[which];
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  void Create(const std::string& name, bool separate) {
    File f;
    f.name = name;
    f.separate = separate;
    f.entry = NewFile(dir_, name);
    // The inode tree's hash directories are start-up's; an open file's unlink moves its inode there.
    MakeParents(PersistFS::CalcInodePath(f.entry.entry_id, false));
    if (separate) Separate(dir_, f.entry);
    files_.push_back(f);
  }
  int Named(const std::string& name) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].named && files_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  size_t HandlesOn(size_t file, uint32_t client = 0) const {
    size_t n = 0;
    for (const Handle& h : handles_) {
      if (h.file == file && (client == 0 || h.client == client)) ++n;
    }
    return n;
  }
  void MaybeGone(size_t file) {
    if (!files_[file].named && HandlesOn(file) == 0) files_[file].gone = true;
  }

  // As the open handler: the store counts the open, then the client's session keeps it.
  void Open(int which, uint32_t client, size_t file, uint32_t access) {
    auto [found, dentry] = dir_->GetDentry(files_[file].name);
    ASSERT_EQ(found, OrvuErr::OK);
    Handle h;
    h.store = which;
    h.client = client;
    h.file = file;
    h.access = access;
    h.entry = dentry->FetchEi(dir_id_);
    dentry.reset();
    OpenContext ctx;
    ctx.entry = &h.entry;
    ctx.access_flags = access;
    ctx.share_access = kNoShareCheck;
    ctx.s3_capable = true;
    ASSERT_EQ(store_->OpenFile(ctx), OrvuErr::OK);
    SessionStore& sessions = StoreOf(which);
    Session* session = sessions.RefSession(client, true);
    ASSERT_NE(session, nullptr);
    h.sfid = session->file_store()->AddFile(
        new SessionFile(h.entry, ctx.dir, ctx.file, access, kNoShareCheck, false));
    sessions.UnrefSession(session);
    for (const Handle& other : handles_) {
      ASSERT_FALSE(other.store == which && other.client == client && other.sfid == h.sfid)
          << "session file id " << h.sfid << " handed out twice";
    }
    handles_.push_back(h);
  }

  // As the close handler: the share access goes, the session file is removed, and the open is
  // closed here unless a request still holds the session file (its release closes it then).
  // Returns whether it closed here.
  bool CloseHandle(const Handle& h) {
    SessionStore& sessions = StoreOf(h.store);
    Session* session = sessions.RefSession(h.client, true);
    EXPECT_NE(session, nullptr);
    if (session == nullptr) return false;
    SessionFileStore* files = session->file_store();
    SessionFile* sf = files->RefFile(h.sfid);
    EXPECT_NE(sf, nullptr) << "no session file " << h.sfid << " of client " << h.client;
    if (sf == nullptr) {
      sessions.UnrefSession(session);
      return false;
    }
    EXPECT_EQ(sf->ei.entry_id, h.entry.entry_id);
    const uint32_t af = sf->af;
    const uint32_t sa = sf->sa;
    std::shared_ptr<FileInode> file = sf->fptr;
    EXPECT_NE(file, nullptr);
    (void)WithdrawShareAccessOnce(*sf);
    EntryInfo ei = h.entry;
    files->ReleaseFile(sf, &ei);
    const bool closes_here = files->RemoveFile(h.sfid);
    sessions.UnrefSession(session);
    if (closes_here && file) {
      EXPECT_EQ(store_->CloseFile(file, &ei, af, sa, true, false), OrvuErr::OK);
    }
    return closes_here;
  }

  void Close(size_t index) {
    Handle h = handles_[index];
    if (HandlesOn(h.file, h.client) == 1 && locks_[h.file].count(h.client) != 0) Unlock(h.client, h.file);
    CloseHandle(h);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index));
    MaybeGone(h.file);
  }

  // The inode a handle's session file holds (one more reference while the result lives).
  std::shared_ptr<FileInode> InodeOf(const Handle& h) {
    SessionStore& sessions = StoreOf(h.store);
    Session* session = sessions.RefSession(h.client, false);
    if (session == nullptr) return nullptr;
    std::shared_ptr<FileInode> inode;
    if (SessionFile* sf = session->file_store()->RefFile(h.sfid)) {
      inode = sf->fptr;
      EntryInfo ei = h.entry;
      session->file_store()->ReleaseFile(sf, &ei);
    }
    sessions.UnrefSession(session);
    return inode;
  }
  const Handle* AnyHandle(size_t file, uint32_t client = 0) const {
    for (const Handle& h : handles_) {
      if (h.file == file && (client == 0 || h.client == client)) return &h;
    }
    return nullptr;
  }

  static EntryLockDetails LockOf(uint32_t client, size_t file, int32_t flags) {
    EntryLockDetails d;
    d.client_id = client;
    d.fd = static_cast<int64_t>(100 + file);
    d.pid = static_cast<int32_t>(client);
    d.lock_id = "l" + std::to_string(client) + "-" + std::to_string(file);
    d.flags = flags;
    return d;
  }
  void Lock(uint32_t client, size_t file) {
    const Handle* h = AnyHandle(file, client);
    if (h == nullptr || locks_[file].count(client) != 0) return;
    std::shared_ptr<FileInode> inode = InodeOf(*h);
    ASSERT_NE(inode, nullptr);
    EntryLockDetails d = LockOf(client, file, kFlockShared | kFlockNoWait);
    EXPECT_TRUE(inode->flockEntry(d).granted);
    locks_[file].insert(client);
  }
  void Unlock(uint32_t client, size_t file) {
    const Handle* h = AnyHandle(file, client);
    ASSERT_NE(h, nullptr);
    std::shared_ptr<FileInode> inode = InodeOf(*h);
    ASSERT_NE(inode, nullptr);
    EntryLockDetails d = LockOf(client, file, kFlockUnlock);
    (void)inode->flockEntry(d);
    locks_[file].erase(client);
  }

  // As the unlink handler: the name's dentry and the entry it gives.
  void Unlink(const std::string& name) {
    const int file = Named(name);
    if (file < 0) return;
    auto [found, dentry] = dir_->GetDentry(name);
    ASSERT_EQ(found, OrvuErr::OK);
    EntryInfo own = dentry->FetchEi(dir_id_);
    MetaStore::UnlinkContext u(dir_, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 1, kOpTime);
    u.save_disposal = true;
    u.check_recycle = true;
    u.dentry = dentry;
    u.entry = &own;
    ASSERT_EQ(store_->UnlinkFile(u), OrvuErr::OK);
    EXPECT_EQ(u.inode_freed, HandlesOn(static_cast<size_t>(file)) == 0);
    u.dentry.reset();
    dentry.reset();
    files_[static_cast<size_t>(file)].named = false;
    MaybeGone(static_cast<size_t>(file));
  }

  // A client that went away: the purge runs with every other client in the cluster's list.
  void End(uint32_t client) {
    std::vector<std::shared_ptr<Node>> others;
    for (const auto& n : nodes_) {
      if (n->num_id() != client) others.push_back(n);
    }
    SyncClientsContext ctx;
    ctx.live = true;
    ctx.is_master = true;
    CoreSync::SyncClientSessions(ctx, others, {});
    EXPECT_EQ(ctx.err, 0);
    for (int which : {kLocal, kMirrored}) {
      EXPECT_EQ(StoreOf(which).RefSession(client, false), nullptr) << "the session outlived its client";
    }
    std::set<size_t> touched;
    for (size_t i = handles_.size(); i-- > 0;) {
      if (handles_[i].client != client) continue;
      touched.insert(handles_[i].file);
      handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (auto& [file, holders] : locks_) holders.erase(client);
    for (size_t f : touched) MaybeGone(f);
  }

  Snapshot Save() {
    Snapshot s;
    s.handles = handles_;
    s.locks = locks_;
    for (int which : {kLocal, kMirrored}) {
      EXPECT_TRUE(StoreOf(which).SaveToFile(PathOf(which), NodeType::kClient));
      s.bytes[which] = ReadAll(PathOf(which));
    }
    return s;
  }

  // A stop and a start: the session files are written (or an earlier copy stays in their
  // place), the purge at exit lets every session go, the metadata store goes and comes back from
  // disk, and the session files are read into new stores, their handles re-opened.
  void Restart(const Snapshot* earlier) {
    mapp_.stopped = true;
    app_.stopped = true;
    Snapshot now = Save();
    const Snapshot& loaded = earlier != nullptr ? *earlier : now;
    for (int which : {kLocal, kMirrored}) WriteAll(PathOf(which), loaded.bytes[which]);
    SyncClientsContext exit_ctx;
    CoreSync::SyncClientSessions(exit_ctx, {}, {});
    EXPECT_TRUE(local_->GetAllSessionIDs().empty());
    EXPECT_TRUE(mirrored_->GetAllSessionIDs().empty());
    mapp_.local = mapp_.mirrored = nullptr;
    local_.reset();
    mirrored_.reset();
    handles_.clear();
    dir_.reset();
    Detach();
    store_.reset();
    mapp_.stopped = false;
    app_.stopped = false;

    store_ = std::make_unique<MetaStore>(1024000);
    Attach();
    DirRefOut ref = store_->RefDir(dir_id_, false, true, false);
    ASSERT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
    dir_ = ref.dir;
    local_ = std::make_unique<SessionStore>(&ops_);
    mirrored_ = std::make_unique<SessionStore>(&ops_);
    mapp_.local = local_.get();
    mapp_.mirrored = mirrored_.get();
    for (int which : {kLocal, kMirrored}) {
      EXPECT_TRUE(StoreOf(which).LoadFromFile(PathOf(which), NodeType::kClient)) << kFileNames[which];
    }

    // What the files held, but for handles of files that are gone (the load skips them).
    for (const Handle& h : loaded.handles) {
      if (!files_[h.file].gone) handles_.push_back(h);
    }
    locks_.clear();
    for (const auto& [file, holders] : loaded.locks) {
      if (!files_[file].gone) locks_[file] = holders;
    }
    // Opened, unlinked and held only by sessions the loaded files do not have: nothing holds
    // it now, and only start-up's sweep of pending disposals may finish it.
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].named && !files_[i].gone && HandlesOn(i) == 0) files_[i].orphaned = true;
    }
  }

  // Damaged copies of the local store's file, loaded into a store of their own beside the live
  // ones: a cut is refused; nothing it re-opened stays counted once that store is gone.
  // A flipped byte inside a lock block reads as another lock (the file carries no checksum) and
  // the scratch load puts it on the inode the live handles share, as a start-up load would; so
  // the locks are put back after each load, and the check is of the sessions and open counts.
  void LoadDamaged(std::mt19937_64& rng) {
    const std::string path = PathOf(kLocal, "damaged-");
    ASSERT_TRUE(local_->SaveToFile(path, NodeType::kClient));
    const std::string whole = ReadAll(path);
    ASSERT_GE(whole.size(), 16u);
    std::vector<std::pair<std::shared_ptr<FileInode>, LockState>> locks;
    for (size_t i = 0; i < files_.size(); ++i) {
      const Handle* h = AnyHandle(i);
      std::shared_ptr<FileInode> inode = h != nullptr ? InodeOf(*h) : nullptr;
      if (!inode) continue;
      std::shared_lock lock(inode->inode_lock());
      locks.emplace_back(inode, *inode->lock_state());
    }
    for (int round = 0; round < 4 && !HasFailure(); ++round) {
      std::string bytes = whole;
      const bool cut = round % 2 == 0;
      size_t at = static_cast<size_t>(rng() % whole.size());
      if (cut) {
        bytes.resize(at);
      } else {
        bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1u << (rng() % 8)));
      }
      SCOPED_TRACE(std::string(cut ? "cut at " : "flip at ") + std::to_string(at) + " of " +
                   std::to_string(whole.size()));
      WriteAll(path, bytes);
      {
        SessionStore scratch(&ops_);
        const bool loaded = scratch.LoadFromFile(path, NodeType::kClient);
        if (cut) {
          EXPECT_FALSE(loaded) << "a truncated session file was taken";
        }
      }
      for (auto& [inode, state] : locks) {
        std::unique_lock lock(inode->inode_lock());
        lockengine::WaiterTallyScope tally(*inode->lock_state());
        *inode->lock_state() = state;
      }
      CheckAll();
    }
    std::filesystem::remove(path);
  }

  // A few requests on other threads reference and release sessions and their files while this
  // thread closes some handles; a close meeting a held file leaves it to the holder's release.
  void Concurrent(std::mt19937_64& rng) {
    if (handles_.empty()) return;
    const std::vector<Handle> seen = handles_;
    std::vector<size_t> closing;
    for (size_t i = 0; i < handles_.size() && closing.size() < 2; ++i) {
      if (rng() % 3 == 0) closing.push_back(i);
    }
    // A client's lock goes with its last handle of the file, also when both closes take it.
    std::map<std::pair<size_t, uint32_t>, size_t> closed_of;
    for (size_t i : closing) ++closed_of[{handles_[i].file, handles_[i].client}];
    for (const auto& [key, n] : closed_of) {
      const auto [file, client] = key;
      if (HandlesOn(file, client) == n && locks_[file].count(client) != 0) Unlock(client, file);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      const uint64_t seed = rng();
      threads.emplace_back([this, &seen, &go, seed] {
        // As on a request worker: a release that closes the file may finish its unlink here.
        Thread::SetCurrentApp(&mapp_);
        std::mt19937_64 local(seed);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 60; ++i) {
          const Handle& h = seen[local() % seen.size()];
          SessionStore& sessions = StoreOf(h.store);
          Session* session = sessions.RefSession(h.client, false);
          if (session == nullptr) continue;
          if (SessionFile* sf = session->file_store()->RefFile(h.sfid)) {
            if (local() % 2 == 0) std::this_thread::yield();
            EntryInfo ei = h.entry;
            session->file_store()->ReleaseFile(sf, &ei);
          }
          sessions.UnrefSession(session);
        }
      });
    }
    go.store(true);
    std::vector<Handle> closed;
    for (size_t i : closing) {
      closed.push_back(handles_[i]);
      CloseHandle(handles_[i]);
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = closing.size(); i-- > 0;) handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(closing[i]));
    for (const Handle& h : closed) MaybeGone(h.file);
  }

  // The sessions of both stores against the model: each file's id, entry and access, no
  // reference left behind by a finished request.
  void CheckSessions() {
    for (int which : {kLocal, kMirrored}) {
      SessionStore& sessions = StoreOf(which);
      std::map<uint32_t, std::map<uint32_t, std::tuple<std::string, uint32_t, uint32_t>>> want;
      for (const Handle& h : handles_) {
        if (h.store == which) want[h.client][h.sfid] = {h.entry.entry_id, h.access, kNoShareCheck};
      }
      for (uint32_t id : sessions.GetAllSessionIDs()) {
        SCOPED_TRACE(std::string(kFileNames[which]) + " client " + std::to_string(id));
        EXPECT_EQ(sessions.GetClientRefCount(id), 0);
        Session* session = sessions.RefSession(id, false);
        ASSERT_NE(session, nullptr);
        std::map<uint32_t, std::tuple<std::string, uint32_t, uint32_t>> have;
        bool linked = true;
        session->file_store()->ForEachFile([&](const SessionFile& f) {
          have[f.id] = {f.ei.entry_id, f.af, f.sa};
          linked = linked && f.fptr != nullptr && !f.remove_pending;
          return true;
        });
        for (const auto& [sfid, file] : have) EXPECT_EQ(session->file_store()->GetRefCount(sfid), 0) << sfid;
        sessions.UnrefSession(session);
        EXPECT_TRUE(linked) << "a session file without its inode or marked for removal";
        EXPECT_EQ(have, want[id]);
        want.erase(id);
      }
      for (const auto& [id, files] : want) ADD_FAILURE() << kFileNames[which] << ": no session of client " << id;
    }
  }

  void CheckFile(size_t index) {
    const File& f = files_[index];
    const std::string& eid = f.entry.entry_id;
    SCOPED_TRACE("file " + f.name + " eid=" + eid + (f.separate ? " separate" : " inlined") +
                 (f.gone ? " gone" : f.named ? " named" : " unlinked-open"));
    const bool pending = Has(kv::kCfPendingDisposal, eid);
    const bool disposal = Has(kv::kCfDisposal, eid);
    if (f.gone) {
      EXPECT_TRUE(disposal) << "no record gives the data to the collector";
      EXPECT_FALSE(pending);
      EXPECT_FALSE(Exists(PersistFS::CalcInodePath(eid, false))) << "the inode outlived the last session";
      EXPECT_FALSE(store_->disposal_files().Contains(eid));
      EXPECT_FALSE(dir_->file_inode_cache().Contains(eid));
      return;
    }
    if (f.named) {
      EXPECT_FALSE(pending);
      EXPECT_FALSE(disposal);
    } else {
      EXPECT_TRUE(pending);
      EXPECT_FALSE(disposal) << "the collector may take the data of an open file";
    }
    std::vector<const Handle*> held;
    for (const Handle& h : handles_) {
      if (h.file == index) held.push_back(&h);
    }
    if (held.empty()) return;
    std::vector<std::shared_ptr<FileInode>> inodes;
    for (const Handle* h : held) inodes.push_back(InodeOf(*h));
    ASSERT_NE(inodes[0], nullptr);
    uint32_t reads = 0, writes = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(FileInodeCache::Plain(inodes[i]), FileInodeCache::Plain(inodes[0])) << "two objects of one file";
      ++(held[i]->access == 1 ? reads : writes);
    }
    FileInode& inode = *inodes[0];
    const FileInode::State st = inode.state();
    EXPECT_EQ(st.nr_reads, reads);
    EXPECT_EQ(st.nr_writes, writes);
    EXPECT_EQ(st.pending_unlink, !f.named);
    std::set<uint32_t> lockers;
    {
      std::shared_lock lock(inode.inode_lock());
      for (const EntryLockDetails& d : inode.lock_state()->shared_entry_flocks_) lockers.insert(d.client_id);
    }
    auto it = locks_.find(index);
    EXPECT_EQ(lockers, it == locks_.end() ? std::set<uint32_t>() : it->second);
  }

  void CheckAll() {
    CheckSessions();
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].orphaned) CheckFile(i);
    }
  }

  void Run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int n = 0; n < kNames; ++n) Create("f" + std::to_string(n), n % 2 == 1);
    std::vector<Snapshot> saved;
    static constexpr uint32_t kAccess[] = {1, 2, 4};
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      const uint32_t client = kClients[pick(std::size(kClients))];
      const int which = pick(4) == 0 ? kMirrored : kLocal;
      const std::string name = "f" + std::to_string(pick(kNames));
      const size_t roll = pick(100);
      std::string what;
      if (roll < 34) {
        const int file = Named(name);
        if (file < 0) continue;
        what = "open " + name + " by " + std::to_string(client) + (which == kMirrored ? " (mirrored)" : "");
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Open(which, client, static_cast<size_t>(file), kAccess[pick(3)]);
      } else if (roll < 56) {
        if (handles_.empty()) continue;
        const size_t h = pick(handles_.size());
        what = "close sfid " + std::to_string(handles_[h].sfid) + " of " + std::to_string(handles_[h].client);
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Close(h);
      } else if (roll < 64) {
        if (handles_.empty()) continue;
        const Handle h = handles_[pick(handles_.size())];
        what = "lock " + files_[h.file].name + " by " + std::to_string(h.client);
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Lock(h.client, h.file);
      } else if (roll < 73) {
        what = "unlink " + name;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Unlink(name);
      } else if (roll < 79) {
        if (Named(name) >= 0) continue;
        what = "create " + name;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Create(name, pick(2) == 1);
      } else if (roll < 86) {
        what = "client " + std::to_string(client) + " goes away";
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        End(client);
      } else if (roll < 89) {
        what = "snapshot of the session files";
        if (saved.size() < 3) saved.push_back(Save());
      } else if (roll < 94) {
        const Snapshot* earlier = !saved.empty() && pick(2) == 0 ? &saved[pick(saved.size())] : nullptr;
        what = earlier != nullptr ? "restart from an earlier session file" : "restart";
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Restart(earlier);
        // The earlier files keep naming what the snapshots had; newer ones are taken after this.
        saved.clear();
      } else if (roll < 97) {
        what = "damaged session files";
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        LoadDamaged(rng);
      } else {
        what = "requests on other threads";
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Concurrent(rng);
      }
      SCOPED_TRACE("after step " + std::to_string(step) + ": " + what);
      CheckAll();
    }
    // Every client goes; what was unlinked while open is the collector's now.
    for (uint32_t c : kClients) {
      if (HasFailure()) return;
      End(c);
    }
    CheckAll();
    for (const File& f : files_) {
      if (!f.named && !f.orphaned) {
        EXPECT_TRUE(f.gone) << f.name;
      }
    }
  }

  ModelApp mapp_;
  MetaStoreFileOps ops_;
  std::unique_ptr<SessionStore> local_;
  std::unique_ptr<SessionStore> mirrored_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::string dir_id_ = "D-S1";
  std::shared_ptr<DirInode> dir_;
  std::vector<File> files_;
  std::vector<Handle> handles_;
  std::map<size_t, std::set<uint32_t>> locks_;
};

// Parameter 0 stands for ORVU_SESSION_MODEL_SEED, or a random seed when it is unset.
uint64_t SeedOf(uint64_t param) {
  if (param != 0) return param;
  const char* v = std::getenv("ORVU_SESSION_MODEL_SEED");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
}

// Three clients open, close, lock and go away while names are unlinked and re-created, with
// restarts from current and earlier session files, damaged files and concurrent requests.
TEST_P(SessionStoreModelTest, SessionsOpenCountsAndLocksFollowTheModel) {
  const uint64_t seed = SeedOf(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with ORVU_SESSION_MODEL_SEED)");
  Run(seed, 300);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SessionStoreModelTest, ::testing::Values(1, 2, 3, 4, 0));

// The roads random runs take rarely, as fixed sequences: a client holding one unlinked file
// through both its sessions goes away; a close meeting a held session file; a restart from a
// file saved before the file was unlinked, closed and its name re-created.
class SessionStoreScriptTest : public SessionStoreModelTest {};

TEST_F(SessionStoreScriptTest, UnlinkedFileHeldThroughTwoSessionsIsCollectableOnceItsClientWent) {
  Create("f0", false);
  Create("f1", true);
  for (size_t file : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(files_[file].name);
    Open(kLocal, 11, file, 4);
    Open(kMirrored, 11, file, 1);
    Open(kLocal, 11, file, 2);
    Open(kLocal, 12, file, 1);
    Lock(11, file);
    Lock(12, file);
    Unlink(files_[file].name);
    CheckAll();
    End(11);
    CheckAll();
    EXPECT_FALSE(files_[file].gone);
    End(12);
    CheckAll();
    EXPECT_TRUE(files_[file].gone);
  }
}

TEST_F(SessionStoreScriptTest, CloseOfAHeldSessionFileIsFinishedByTheLastRelease) {
  Create("f0", true);
  Open(kLocal, 11, 0, 2);
  Unlink("f0");
  const Handle h = handles_[0];
  Session* session = local_->RefSession(11, false);
  ASSERT_NE(session, nullptr);
  SessionFile* held = session->file_store()->RefFile(h.sfid);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(CloseHandle(h));
  // Still open: the request's reference keeps the handle's open count.
  EXPECT_EQ(held->fptr->state().nr_writes, 1u);
  EXPECT_FALSE(Has(kv::kCfDisposal, files_[0].entry.entry_id));
  EntryInfo ei = h.entry;
  session->file_store()->ReleaseFile(held, &ei);
  local_->UnrefSession(session);
  handles_.clear();
  MaybeGone(0);
  CheckAll();
  EXPECT_TRUE(files_[0].gone);
}

TEST_F(SessionStoreScriptTest, RestartFromAnEarlierFileSkipsHandlesOfGoneAndReplacedFiles) {
  Create("f0", false);
  Create("f1", true);
  Create("f2", false);
  Open(kLocal, 11, 0, 1);
  Open(kLocal, 11, 1, 2);
  Open(kMirrored, 12, 2, 4);
  Lock(11, 1);
  Snapshot before = Save();
  // f0 and f1 go while open and are closed; f0's name holds a new file; f2 is untouched.
  Unlink("f0");
  Unlink("f1");
  Close(1);
  Close(0);
  Create("f0", true);
  CheckAll();
  Restart(&before);
  CheckAll();
  ASSERT_EQ(handles_.size(), 1u);
  EXPECT_EQ(handles_[0].client, 12u);
  // The client's handles of the gone files are dropped; its session may stay, empty.
  Session* s = local_->RefSession(11, false);
  if (s != nullptr) {
    EXPECT_EQ(s->file_store()->GetSize(), 0u);
    local_->UnrefSession(s);
  }
  Open(kLocal, 11, 3, 1);
  CheckAll();
  std::mt19937_64 rng(7);
  LoadDamaged(rng);
}


// The lock-state section of a session file puts every lock back on the inode the re-opened
// handles hold, for a file whose inode is in its dentry and for one with a record of its own.
TEST_F(SessionStoreScriptTest, LocksOfAnOpenFileSurviveARestart) {
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "separate" : "inlined");
    Create(separate ? "s" : "i", separate);
    const size_t file = files_.size() - 1;
    Open(kLocal, 11, file, 2);
    Open(kMirrored, 12, file, 1);
    Lock(11, file);
    Lock(12, file);
    CheckAll();
    Restart(nullptr);
    CheckAll();
    End(11);
    End(12);
    CheckAll();
  }
}

// A session image read in while requests lock the same file (a resync's copy of the master's
// sessions, a moved file's): the restore takes the inode's lock as the requests do, so neither
// sees the other's change half made (the thread checker reports a restore done without it).
TEST_F(SessionStoreScriptTest, LockStatesReadInWhileTheFileIsLockedTakeTheInodeLock) {
  Create("f0", true);
  Open(kLocal, 11, 0, 2);
  Lock(11, 0);
  const Snapshot image = Save();
  std::shared_ptr<FileInode> inode = InodeOf(handles_[0]);
  ASSERT_NE(inode, nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  std::thread locker([&] {
    Thread::SetCurrentApp(&mapp_);
    // Until the restores are over (bounded), so that the two overlap.
    for (int i = 0; i < 2000000 && !done.load(); ++i) {
      started.store(true);
      EntryLockDetails d = LockOf(12, 0, (i % 2 == 0 ? kFlockShared : kFlockUnlock) | kFlockNoWait);
      (void)inode->flockEntry(d);
    }
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 40; ++i) {
    SessionStore scratch(&ops_);
    EXPECT_TRUE(scratch.DecodeFromBuf(image.bytes[kLocal].data(), image.bytes[kLocal].size(), NodeType::kClient));
  }
  done.store(true);
  locker.join();
  // Whatever the last restore and the other client's requests left, client 11 holds its lock.
  EntryLockDetails off = LockOf(12, 0, kFlockUnlock);
  (void)inode->flockEntry(off);
  inode.reset();
  CheckAll();
}

}  // namespace sessionmodel
