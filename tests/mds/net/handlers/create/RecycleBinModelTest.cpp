// The recycle bin of one server against a model, over random steps: files of a mirrored
// directory unlinked into bin 7 by the unlink handler (2007), restored by 2197, deleted for good
// by 1204 (all through the server's own acceptor, tests/mds/net/MirrorRig.h), and expired by the
// bin's walk under a scripted clock. After each step the bin's listing, its counters, the
// directory and the disposal records must be those of the model. Runs only inside the test
// network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/toolkit/ScopeGuard.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/MetaStoreRecycleFiles.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/RecycleEnvDefaults.h"

namespace recyclemodel {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kClientId = 77;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kBin = 7;
constexpr uint32_t kOwner = 1000;  // the uid of every file made by the fixture
constexpr int64_t kRetentionDays = 3;
constexpr uint64_t kDayMs = 24ull * 3600 * 1000;

// The variable must be exactly "1". If it is unset, or holds "0" or "yes", the test is skipped
// rather than failed.
bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// Bin 7 with its retention, the real file side of the store and a clock the test sets.
class ExpiryEnv : public testsupport::RecycleEnvDefaults {
 public:
  // Only bin 7 has a configuration here; any other id gets false and leaves out untouched.
  bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) override {
    if (id != kBin) return false;
    out = recycle::Recycle();
    out.id = kBin;
    out.expire_time = kRetentionDays;
    return true;
  }
  // The store gets a raw pointer while files keeps ownership, so this environment must outlive its
  // registration with kv_; TearDown unregisters it before the fixture's members are destroyed.
  kv::RecycleFileStore* file_store() override { return files.get(); }
  uint64_t NowRealtimeMs() override { return now_ms; }

  std::unique_ptr<MetaStoreRecycleFiles> files;
  // Set by Expire before each walk; nothing else in the fixture moves it, so time passes only when
  // the test says so.
  uint64_t now_ms = 0;
};

struct File {
  std::string eid;
  uint64_t size = 0;
  std::string tag;  // the value of its "tag" attribute
};

struct Entry {
  std::string name;  // the name it was unlinked under
  File file;
  uint64_t del_time = 0;
};

// What the server should hold. An entry id moves from live to bin, and from there back to live or
// on to disposed, which it never leaves. The restored set only grows, so a file unlinked again
// after a restore is in both restored and bin.
struct Model {
  std::map<std::string, File> live;   // by name
  std::map<std::string, Entry> bin;   // by entry id
  std::set<std::string> disposed;     // entry ids handed to disposal
  std::set<std::string> restored;     // entry ids restored at least once
};

class RecycleBinModelTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, before the base SetUp has run and while rig_ is still
    // null. TearDown relies on that null.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = kGroup;
    renv_.files = std::make_unique<MetaStoreRecycleFiles>(store_.get());
    kv_->set_recycle_env(&renv_);
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    // The scripted peer answers these three message types with success, so a step's result depends
    // on the server and not on a failing peer. Any other type gets PeerAction::None().
    rig_->script.answer = [](const PeerMsg& m) {
      if (m.header.msg_type == UnlinkFileMsg::kMsgType) return PeerAction::Reply(UnlinkFileRespMsg(0));
      if (m.header.msg_type == ReMkFileFromRecyclingMsg::kMsgType) {
        return PeerAction::Reply(ReMkFileFromRecyclingRespMsg(0));
      }
      if (m.header.msg_type == recycle::RecycleDeleteFileMsg::kMsgType) {
        return PeerAction::Reply(recycle::RecycleDeleteFileRespMsg(0));
      }
      return PeerAction::None();
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    dir_ = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  }
  void TearDown() override {
    // TearDown runs even after a skipped SetUp. A null rig_ means the base SetUp never ran, so the
    // base TearDown must not run either.
    if (!rig_) return;
    client_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    dir_.reset();
    // The store must drop its pointer to renv_ before the base class takes the store down.
    kv_->set_recycle_env(nullptr);
    MetaStoreTest::TearDown();
  }

  // Runs f with app_ as the thread's current app, for calls made straight into the store instead
  // of through the acceptor. The guard puts the former app back on each way out, including an
  // exception, so calls may nest, as when a lambda uses another helper.
  template <class F>
  auto AsStore(F f) {
    AbstractApp* current = Thread::CurrentApp();
    Thread::SetCurrentApp(&app_);
    ScopeGuard restore([current] { Thread::SetCurrentApp(current); });
    return f();
  }
  // A missing reply becomes -1, which cannot pass for the success code 0.
  int Call(const NetMessage& msg) {
    Reply r = rig_->Call(client_.get(), msg);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }

  // Builds the file directly in the store, not by message. Size and tag are metadata only, no data
  // is written; they are what later shows that a restore brought back the same file.
  File Create(const std::string& name, uint64_t size, const std::string& tag) {
    EntryInfo e = NewFile(dir_, name);
    MakeParents(PersistFS::CalcInodePath(e.entry_id, true));
    AsStore([&] {
      // The store calls get a copy they may modify; the id returned to the model comes from the
      // untouched e.
      EntryInfo target = e;
      EXPECT_EQ(MdsXattr::SetXattr(&target, "tag", std::vector<char>(tag.begin(), tag.end()), 0), OrvuErr::OK);
      FileRefOut ref = store_->RefFile(dir_, &target, false, false);
      EXPECT_NE(ref.file, nullptr);
      if (ref.file) {
        EXPECT_EQ(ref.file->UpdateEtagAndSize(static_cast<long>(size), "", &target), OrvuErr::OK);
      }
      return 0;
    });
    return File{e.entry_id, size, tag};
  }
  int Unlink(const std::string& name) {
    // Maps the path to bin 7 in the app before the message goes out. The key has to equal fe.path
    // below, so both are built from the same "/r/" prefix and name.
    app_.recycle_bins["/r/" + name] = kBin;
    UnlinkFileMsg unlink;
    unlink.header().compat_flags = kCompatFlagDefault;
    unlink.pei = EntryInfo(kGroup, "root", "D-M", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    unlink.name = name;
    unlink.fe.path = "/r/" + name;
    unlink.AddFeatureFlag(UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent);
    return Call(unlink);
  }
  int Restore(const std::string& eid, const std::string& name) {
    ReMkFileFromRecyclingMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    // Addressed by the group id 1, not by the app's node id 3, in line with the mirrored EntryInfo
    // that follows.
    req.target_node_id = kGroup;
    req.ei = EntryInfo(kGroup, "D-M", eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    req.file = name;
    req.deletion_time = 42;  // the record's own time wins
    return Call(req);
  }
  // The outcome is normally in the response's own result field. Any other reply type falls back to
  // its generic code, and no reply at all gives -1, so neither case is lost as a failed cast.
  int Delete(const std::string& eid, uint32_t uid) {
    recycle::RecycleDeleteFileMsg req(kBin, eid);
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(uid);
    Reply r = rig_->Call(client_.get(), req);
    auto* resp = dynamic_cast<recycle::RecycleDeleteFileRespMsg*>(r.msg.get());
    if (resp != nullptr) return static_cast<int>(resp->result);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  // Turns a cut-off into a clock reading: with 3 days of retention, a cut-off of 1000 sets the
  // clock to 1000 + 259200000 = 259201000, at which an entry deleted at 1000 is just due.
  bool Expire(uint64_t cutoff) {
    renv_.now_ms = cutoff + static_cast<uint64_t>(kRetentionDays) * kDayMs;
    return AsStore([&] { return kv_->ScanRecycleKeyTimeAndDisposal(kBin); });
  }

  std::shared_ptr<Dentry> DentryOf(const std::string& name) {
    auto [err, d] = dir_->GetDentry(name);
    return err == OrvuErr::OK ? d : nullptr;
  }
  std::string TagOf(const std::string& name) {
    return AsStore([&] {
      std::shared_ptr<Dentry> d = DentryOf(name);
      // Created tags all start with "t", so this text can never equal an expected one.
      if (!d) return std::string("<none>");
      EntryInfo ei = d->FetchEi("D-M");
      xattr::ValueResult v = MdsXattr::GetXattr(&ei, "tag", 65536);
      return std::string(v.value.begin(), v.value.end());
    });
  }
  uint32_t Subfiles() {
    // The counter is read under the directory's shared lock, since the handlers work on the same
    // directory.
    std::shared_lock lock(dir_->lock());
    return dir_->disk_inode().nr_subfiles;
  }
  bool InodeFile(const std::string& eid) { return Exists(PersistFS::CalcInodePath(eid, true)); }
  // The bin's listing by deletion time, oldest first, in one page.
  std::map<std::string, recycle::RecycleKv> Listed() {
    recycle::Recycle bin;
    bin.id = kBin;
    bin.expire_time = -1;
    std::string last;
    recycle::RecycleKvMap out;
    // One page of 1000 is enough: a seed runs 100 steps, each unlinking at most one file, and the
    // bin is emptied between seeds.
    EXPECT_EQ(kv_->ScanRecycleKeyTime(bin, false, 1000, last, out), OrvuErr::OK);
    std::map<std::string, recycle::RecycleKv> byEid;
    for (const auto& [key, rec] : out) {
      // Keying by entry id would silently merge two records of one file, so a second one is
      // reported here.
      EXPECT_TRUE(byEid.emplace(rec.eid, rec).second) << "listed twice: " << rec.eid;
    }
    return byEid;
  }

  // Compares the whole state, not just what the last step touched, so side effects on other files
  // show too. The ASSERTs leave only this function; the caller has to look at HasFailure.
  void CheckAgainst(const Model& m) {
    std::map<std::string, recycle::RecycleKv> listed = Listed();
    std::set<std::string> listedIds, modelIds;
    for (const auto& [eid, rec] : listed) listedIds.insert(eid);
    for (const auto& [eid, e] : m.bin) modelIds.insert(eid);
    EXPECT_EQ(listedIds, modelIds) << "the bin lists exactly the model's entries";
    int64_t bytes = 0;
    for (const auto& [eid, e] : m.bin) {
      bytes += static_cast<int64_t>(e.file.size);
      auto it = listed.find(eid);
      // An entry missing from the listing has already been reported by the set comparison; the
      // test only avoids dereferencing end().
      if (it != listed.end()) {
        EXPECT_EQ(it->second.file_size, e.file.size) << eid;
        EXPECT_EQ(it->second.del_time, e.del_time) << eid;
        EXPECT_EQ(it->second.pid, "D-M") << eid;
      }
      EXPECT_TRUE(InodeFile(eid)) << "a binned file keeps its inode file: " << eid;
      EXPECT_FALSE(Has(kv::kCfDisposal, eid)) << "a binned file is not disposed of: " << eid;
    }
    // Starting at -1 keeps counters that were never filled in from matching an empty bin's zeros.
    int64_t space = -1, files = -1;
    ASSERT_TRUE(kv_->GetRecycleStat(kBin, space, files));
    EXPECT_EQ(files, static_cast<int64_t>(m.bin.size())) << "file counter";
    EXPECT_EQ(space, bytes) << "size counter";

    // The loop below visits only names the model knows; this count is what reveals an extra name
    // in the directory.
    EXPECT_EQ(Subfiles(), m.live.size());
    for (const auto& [name, f] : m.live) {
      std::shared_ptr<Dentry> d = DentryOf(name);
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(d->eid(), f.eid) << name;
      // Applies only while the file is live. Once unlinked again it falls under the bin's rule
      // above, which demands an inode file.
      if (m.restored.count(f.eid)) {
        EXPECT_TRUE(d->IsInlined()) << name;
        EXPECT_FALSE(InodeFile(f.eid)) << "a restored file leaves no inode file: " << name;
      }
      EXPECT_EQ(d->inode().stat.size, static_cast<int64_t>(f.size)) << name;
      EXPECT_EQ(d->inode().stat.uid, kOwner) << name;
      EXPECT_EQ(d->inode().stat.mode, 0100644) << name;
      EXPECT_EQ(TagOf(name), f.tag) << name;
      EXPECT_FALSE(InBinOrDisposed(f.eid)) << "a live file is neither binned nor disposed of: " << name;
    }
    for (const std::string& eid : m.disposed) {
      EXPECT_FALSE(InodeFile(eid)) << eid;
      EXPECT_TRUE(Has(kv::kCfDisposal, eid)) << "disposal record of " << eid;
    }
  }
  // Covers the pending disposal records as well as the final ones, so a live file queued for
  // disposal is caught before the disposal is carried out.
  bool InBinOrDisposed(const std::string& eid) {
    recycle::RecycleKv rec;
    return kv_->RecycleExist(eid, rec) == OrvuErr::OK || Has(kv::kCfDisposal, eid) ||
           Has(kv::kCfPendingDisposal, eid);
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<DirInode> dir_;
  ExpiryEnv renv_;
};

// The name a restore takes: the old one while free, else the old one with the record's time.
std::string AltName(const Entry& e) { return e.name + "." + std::to_string(e.del_time); }

// The container must not be empty: size() - 1 would wrap to the largest size_t and the iterator
// would run past the end. Callers check first.
template <class M>
auto Pick(std::mt19937& rng, const M& m) {
  auto it = m.begin();
  std::advance(it, std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng));
  return it;
}

TEST_F(RecycleBinModelTest, BinFollowsUnlinksRestoresDeletionsAndExpiry) {
  // The trace prints this seed on failure. Reusing it repeats the random draws, but picks from the
  // bin follow the order of entry ids, which the store assigns.
  const unsigned random = std::random_device{}();
  const std::vector<unsigned> seeds = {1, 2, 3, random};
  const std::vector<std::string> names = {"a", "b", "c"};
  // Runs on across seeds, so no two files of the whole test share a tag and a mix-up of two files
  // shows.
  int serial = 0;
  for (unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Model m;
    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int action = std::uniform_int_distribution<int>(0, 7)(rng);
      // Stays empty when the chosen action has nothing to work on; such a step is skipped without
      // a check.
      std::string what;
      switch (action) {
        case 0:
        case 1: {  // create under a free name, perhaps the one a restore would fall back on
          std::vector<std::string> candidates = names;
          // Taking fallback names on purpose is what lets a later restore find both of its names
          // occupied.
          for (const auto& [eid, e] : m.bin) candidates.push_back(AltName(e));
          std::vector<std::string> free;
          for (const std::string& n : candidates) {
            if (!m.live.count(n)) free.push_back(n);
          }
          if (free.empty()) break;
          const std::string name = free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(rng)];
          const uint64_t size = std::uniform_int_distribution<uint64_t>(0, 1 << 20)(rng);
          what = "create " + name + " size " + std::to_string(size);
          SCOPED_TRACE(what);
          m.live[name] = Create(name, size, "t" + std::to_string(++serial));
          break;
        }
        case 2:
        case 3: {  // unlink into the bin
          if (m.live.empty()) break;
          auto it = Pick(rng, m.live);
          what = "unlink " + it->first;
          SCOPED_TRACE(what);
          ASSERT_EQ(Unlink(it->first), 0) << log_.Read();
          recycle::RecycleKv rec;
          ASSERT_EQ(kv_->RecycleExist(it->second.eid, rec), OrvuErr::OK);
          // The server picks the deletion time, so the model adopts it from the record and from
          // then on requires it to stay the same. The copy has to come before the erase, which
          // ends what it points to.
          m.bin[it->second.eid] = Entry{it->first, it->second, rec.del_time};
          m.live.erase(it);
          break;
        }
        case 4: {  // restore: to the old name, else to the fallback, else refused
          if (m.bin.empty()) break;
          auto it = Pick(rng, m.bin);
          const Entry e = it->second;
          what = "restore " + e.file.eid + " named " + e.name;
          SCOPED_TRACE(what);
          const int rc = Restore(e.file.eid, e.name);
          std::string target;
          if (!m.live.count(e.name)) {
            target = e.name;
          } else if (!m.live.count(AltName(e))) {
            // With "a" live again, an entry "a" deleted at 500 should come back as "a.500". If
            // that is live too, the restore is refused and the entry stays in the bin.
            target = AltName(e);
          }
          if (target.empty()) {
            EXPECT_EQ(rc, static_cast<int>(OrvuErr::AlreadyExist)) << "both names are taken";
          } else {
            ASSERT_EQ(rc, 0) << log_.Read();
            m.live[target] = e.file;
            m.restored.insert(e.file.eid);
            m.bin.erase(it);
          }
          break;
        }
        case 5: {  // delete for good, by the owner, root or a stranger
          if (m.bin.empty()) break;
          auto it = Pick(rng, m.bin);
          const uint32_t uids[] = {0, kOwner, 4321};
          const uint32_t uid = uids[std::uniform_int_distribution<int>(0, 2)(rng)];
          what = "delete " + it->first + " as uid " + std::to_string(uid);
          SCOPED_TRACE(what);
          const int rc = Delete(it->first, uid);
          // A refused deletion leaves the model alone, so the check after the step proves that the
          // entry is still there.
          if (uid == 4321) {
            EXPECT_EQ(rc, static_cast<int>(OrvuErr::PermissionDenied));
          } else {
            ASSERT_EQ(rc, 0) << log_.Read();
            m.disposed.insert(it->first);
            m.bin.erase(it);
          }
          break;
        }
        case 6: {  // a restore or deletion of a file no longer in the bin changes nothing
          // Candidates are ids already disposed of and ids of live files, which covers files that
          // were never binned and files that were restored.
          std::vector<std::string> gone(m.disposed.begin(), m.disposed.end());
          for (const auto& [name, f] : m.live) gone.push_back(f.eid);
          if (gone.empty()) break;
          const std::string eid = gone[std::uniform_int_distribution<size_t>(0, gone.size() - 1)(rng)];
          const bool restore = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
          what = std::string(restore ? "restore" : "delete") + " of " + eid + " not in the bin";
          SCOPED_TRACE(what);
          if (restore) {
            // No step creates "z", so a restore that wrongly went through would also upset the
            // directory's count.
            EXPECT_EQ(Restore(eid, "z"), static_cast<int>(OrvuErr::DontExist));
          } else {
            // Deleting an absent entry reports success, so the return code says little; the check
            // that follows shows whether a live file was harmed.
            EXPECT_EQ(Delete(eid, 0), 0);
          }
          break;
        }
        case 7: {  // expire everything deleted at or before a cut-off
          uint64_t cutoff = 0;
          if (!m.bin.empty()) {
            std::vector<uint64_t> times;
            for (const auto& [eid, e] : m.bin) times.push_back(e.del_time);
            cutoff = times[std::uniform_int_distribution<size_t>(0, times.size() - 1)(rng)];
            // One time in four the cut-off falls just short of the picked entry. With deletion
            // times 100, 200 and 300, a cut-off of 200 expires the first two, while 199 must leave
            // the 200 in place.
            if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) cutoff -= 1;
          } else {
            // With an empty bin the walk must still succeed and change nothing.
            cutoff = 1700000000000ull;
          }
          what = "expire to " + std::to_string(cutoff);
          SCOPED_TRACE(what);
          ASSERT_TRUE(Expire(cutoff));
          for (auto it = m.bin.begin(); it != m.bin.end();) {
            if (it->second.del_time <= cutoff) {
              m.disposed.insert(it->first);
              it = m.bin.erase(it);
            } else {
              ++it;
            }
          }
          break;
        }
      }
      if (what.empty()) continue;
      // The traces set inside the switch ended with their case, so the action is named again for
      // the check.
      SCOPED_TRACE("after " + what);
      CheckAgainst(m);
      // Stops at the first mismatch, because later steps would compare against a model that no
      // longer matches the server.
      if (HasFailure()) return;
    }
    // The next seed starts empty: unlink and expire all that is left.
    for (const auto& [name, f] : m.live) ASSERT_EQ(Unlink(name), 0);
    // The cut-off is far beyond the others used here, and adding the retention still fits in 64
    // bits. Emptying the directory and the bin frees the names and brings the counters back to the
    // zero that the next seed's fresh model expects.
    ASSERT_TRUE(Expire(1ull << 60));
    ASSERT_TRUE(Listed().empty());
  }
}

}  // namespace recyclemodel
