// The per-bin records and counters of two recycle bins against a model, over random steps:
// closed and open files of a mirrored directory, some with a second name made by the hard link
// handler, unlinked into bin 7 or 9 (or, with bin 9 taken out of the configuration, disposed of
// at once); open binned files resized and closed; restores (also two of one entry at once);
// deletions (also naming a bin the entry is not in); expiry walks under a scripted clock; and
// the database and store opened again. After every step each bin's paged listing, its two
// counters and the raw keys of the recycle family must agree with the model: every record has
// both index keys and every index key its record. At the end everything is purged and only zero
// counters are left. Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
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

namespace recyclecounters {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

// The fixture's second connection registers as this number plus one, so the server sees two
// different clients.
constexpr uint32_t kClientId = 78;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kBinA = 7;
constexpr uint32_t kBinB = 9;
// Never among the configured bins and never stored in a record, so a deletion that names it must
// be refused.
constexpr uint32_t kNoSuchBin = 4000000000u;
constexpr uint64_t kDayMs = 24ull * 3600 * 1000;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// Bin 7 keeps files for 3 days and bin 9 for 1. Expire() adds the same span to its cut-off, so
// both uses must go on reading the value from here.
int64_t RetentionDays(uint32_t bin) { return bin == kBinA ? 3 : 1; }

// What the metadata database asks about bins: which ones are configured, where binned files live
// and what time it is. The test changes the answers between steps through the public members. The
// clock moves only when Expire() sets it.
class TwoBinsEnv : public testsupport::RecycleEnvDefaults {
 public:
  bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) override {
    // An unconfigured bin leaves the output untouched. A configured one starts from a fresh
    // record, so nothing the caller had in it survives.
    if (!configured.count(id)) return false;
    out = recycle::Recycle();
    out.id = id;
    out.expire_time = RetentionDays(id);
    return true;
  }
  kv::RecycleFileStore* file_store() override { return files.get(); }
  uint64_t NowRealtimeMs() override { return now_ms; }

  std::unique_ptr<MetaStoreRecycleFiles> files;
  std::set<uint32_t> configured = {kBinA, kBinB};
  uint64_t now_ms = 0;
};

// What the model expects of one file. It is held by value, so each live name and each bin entry
// has its own copy. That works because the size and the open flag change only after the file has
// lost its last name, when no more than one copy is left.
struct File {
  std::string eid;
  uint64_t size = 0;
  std::string tag;
  bool open = false;
};

// A file in a bin: the name is the one its last unlink used, and the deletion time is read back
// from the database record, not chosen by the test.
struct Entry {
  std::string name;
  uint32_t bin = 0;
  File file;
  uint64_t del_time = 0;
};

// The expected state for one seed. An entry id is live under one or more names, or in one bin, or
// gone. Ids are not taken out of the gone set, so each of them is checked again after every later
// step.
struct Model {
  std::map<std::string, File> live;  // by name
  std::map<std::string, Entry> bin;  // by entry id
  std::set<std::string> gone;        // entry ids disposed of (pending while open)
  std::set<std::string> restored;
  std::map<std::string, int> names;  // live names of each entry id
};

class RecycleBinCountersModelTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = kGroup;
    // The file store wraps the metadata store that the base set-up has just made, so it can only
    // be built after that call.
    renv_.files = std::make_unique<MetaStoreRecycleFiles>(store_.get());
    kv_->set_recycle_env(&renv_);
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    // The scripted buddy reports success for the four kinds of request the primary forwards in
    // this test, so a forwarded step is not failed by the secondary. Other messages get no answer.
    rig_->script.answer = [](const PeerMsg& m) {
      if (m.header.msg_type == UnlinkFileMsg::kMsgType) return PeerAction::Reply(UnlinkFileRespMsg(0));
      if (m.header.msg_type == HardlinkMsg::kMsgType) return PeerAction::Reply(HardlinkRespMsg(0));
      if (m.header.msg_type == ReMkFileFromRecyclingMsg::kMsgType) {
        return PeerAction::Reply(ReMkFileFromRecyclingRespMsg(0));
      }
      if (m.header.msg_type == recycle::RecycleDeleteFileMsg::kMsgType) {
        return PeerAction::Reply(recycle::RecycleDeleteFileRespMsg(0));
      }
      return PeerAction::None();
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    second_ = rig_->Connect(false, NodeType::kClient, kClientId + 1);
    dir_ = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  }
  void TearDown() override {
    // A skipped set-up returns before the rig exists, so there is nothing to take down and the
    // base set-up never ran.
    if (!rig_) return;
    Thread::SetCurrentApp(&app_);
    // The open handles are closed while the store and database still exist, since the map holds
    // references into the store. The 2 matches the value given to MarkOpen().
    for (auto& [eid, held] : open_) {
      EntryInfo ei = held.ei;
      (void)held.ref.file->MarkClose(&ei, 2);
    }
    open_.clear();
    client_.reset();
    second_.reset();
    rig_.reset();
    // Set again once the rig is gone, so the base teardown runs under the store's application
    // whatever the rig left current.
    Thread::SetCurrentApp(&app_);
    dir_.reset();
    // The environment is a member of this class and is destroyed before the base class's members,
    // so the database must let go of its pointer here.
    kv_->set_recycle_env(nullptr);
    MetaStoreTest::TearDown();
  }

  // Runs f with the store's application current on this thread. The guard puts the earlier one
  // back after f's result is formed, and also when f throws or returns early.
  template <class F>
  auto AsStore(F f) {
    AbstractApp* current = Thread::CurrentApp();
    Thread::SetCurrentApp(&app_);
    ScopeGuard restore([current] { Thread::SetCurrentApp(current); });
    return f();
  }
  // The result of the request's own reply; -1 for any other answer (a refusal of the role).
  int Call(const NetMessage& msg, uint16_t respType) {
    Reply r = rig_->Call(client_.get(), msg);
    if (!r.msg || r.type() != respType) {
      ADD_FAILURE() << "answered by msg type " << r.type() << ": " << r.text();
      return -1;
    }
    return static_cast<int>(r.code());
  }

  // Makes a file in the mirrored directory with a size and a "tag" attribute, by which a later
  // restore can be recognised. The parent directories of its separate inode file are made now,
  // because CheckAgainst() expects the inode at that path once the file is in a bin.
  File Create(const std::string& name, uint64_t size, const std::string& tag, bool open) {
    EntryInfo e = NewFile(dir_, name);
    MakeParents(PersistFS::CalcInodePath(e.entry_id, true));
    AsStore([&] {
      EntryInfo target = e;
      EXPECT_EQ(MdsXattr::SetXattr(&target, "tag", std::vector<char>(tag.begin(), tag.end()), 0), OrvuErr::OK);
      FileRefOut ref = store_->RefFile(dir_, &target, open, false);
      EXPECT_NE(ref.file, nullptr);
      // The expectation above does not end the function, so this return keeps a null file from
      // being used.
      if (!ref.file) return 0;
      EXPECT_EQ(ref.file->UpdateEtagAndSize(static_cast<long>(size), "", &target), OrvuErr::OK);
      if (open) {
        EXPECT_TRUE(ref.file->MarkOpen(2));
        // Moving the reference into the map keeps the file open after this function ends. Without
        // that the reference would be dropped with the lambda.
        open_[e.entry_id] = Held{std::move(ref), target};
      }
      return 0;
    });
    return File{e.entry_id, size, tag, open};
  }
  // The holder's last close; a binned file's record takes the size it ended with.
  void Close(const std::string& eid) {
    AsStore([&] {
      auto it = open_.find(eid);
      // An id without an open handle is left alone, so callers need not check first.
      if (it == open_.end()) return 0;
      EntryInfo ei = it->second.ei;
      EXPECT_EQ(it->second.ref.file->MarkClose(&ei, 2), OrvuErr::OK);
      open_.erase(it);
      return 0;
    });
  }
  // A write through the open handle of a binned file; false when the store refused it.
  bool Resize(const std::string& eid, uint64_t size) {
    return AsStore([&] {
      auto it = open_.find(eid);
      // No handle for the id also gives false, and the caller then leaves the model's size as it
      // was.
      if (it == open_.end()) return false;
      EntryInfo ei = it->second.ei;
      return it->second.ref.file->UpdateEtagAndSize(static_cast<long>(size), "", &ei) == OrvuErr::OK;
    });
  }
  // A second name of a file in its directory, through the hard link handler.
  int Link(const std::string& eid, const std::string& from, const std::string& to) {
    HardlinkMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from = EntryInfo(kGroup, "D-M", eid, from, DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    MakeParents(PersistFS::CalcRofInodePath(eid));
    req.from_dir = EntryInfo(kGroup, "root", "D-M", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.from_name = from;
    // Both names lie in the same directory, so a link raises its subfile count by one although no
    // file is added.
    req.to_dir = req.from_dir;
    req.to_name = to;
    return Call(req, HardlinkRespMsg::kMsgType);
  }
  // The database and the store closed and opened again, as a restart finds them.
  void Reopen() {
    AbstractApp* current = Thread::CurrentApp();
    Thread::SetCurrentApp(&app_);
    ScopeGuard back([current] { Thread::SetCurrentApp(current); });
    // Everything that refers into the store goes first, then the store, then the database. No file
    // may be held open here: those references would outlive the store, which is why the restart
    // step runs only when open_ is empty.
    dir_.reset();
    renv_.files.reset();
    // The application's pointer is cleared before the object is destroyed, so nothing can reach a
    // dead store through it. The database pointer below is handled the same way.
    app_.store = nullptr;
    store_.reset();
    kv_->set_recycle_env(nullptr);
    app_.kv = nullptr;
    kv_.reset();
    // Opened over the same directory, so the records, index keys and counters checked afterwards
    // are those that reached the disk. The bin configuration and the clock live in renv_ and carry
    // over.
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{db_dir_, {}}, &env_);
    kv_->Init(db_dir_ + "/meta.db");
    app_.kv = kv_.get();
    store_ = std::make_unique<MetaStore>(1024000);
    app_.store = store_.get();
    renv_.files = std::make_unique<MetaStoreRecycleFiles>(store_.get());
    kv_->set_recycle_env(&renv_);
    DirRefOut ref = store_->RefDir("D-M", true, true, false);
    // A failure here ends only this function, so the caller has to test HasFatalFailure() before
    // it goes on with an empty dir_.
    ASSERT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
    dir_ = ref.dir;
  }
  // Negative results mark a name without a dentry (-1) or a file that cannot be referenced (-2).
  // Neither can equal a size from the model, so the comparison fails instead of passing by chance.
  int64_t SizeOf(const std::string& name) {
    return AsStore([&] {
      std::shared_ptr<Dentry> d = DentryOf(name);
      if (!d) return int64_t{-1};
      EntryInfo ei = d->FetchEi("D-M");
      FileRefOut ref = store_->RefFile(dir_, &ei, false, false);
      if (!ref.file) return int64_t{-2};
      std::shared_lock lock(ref.file->inode_lock());
      return static_cast<int64_t>(ref.file->disk_inode().stat.size);
    });
  }
  int Unlink(const std::string& name, uint32_t bin) {
    // The bin is looked up by the path sent in the request, so unlinking "a" into bin 7 sets
    // "/r/a" to 7. The entry is rewritten each time because names are reused with other bins. With
    // 0 the file is expected to be disposed of at once.
    app_.recycle_bins["/r/" + name] = bin;
    UnlinkFileMsg unlink;
    unlink.header().compat_flags = kCompatFlagDefault;
    unlink.pei = EntryInfo(kGroup, "root", "D-M", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    unlink.name = name;
    unlink.fe.path = "/r/" + name;
    unlink.AddFeatureFlag(UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent);
    return Call(unlink, UnlinkFileRespMsg::kMsgType);
  }
  ReMkFileFromRecyclingMsg RestoreMsg(const std::string& eid, const std::string& name) {
    ReMkFileFromRecyclingMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.target_node_id = kGroup;
    req.ei = EntryInfo(kGroup, "D-M", eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    req.file = name;
    // Deliberately not the record's time. A fallback name built from this value would be "a.42",
    // which the model does not expect: AltName() uses the time in the record.
    req.deletion_time = 42;
    return req;
  }
  int Restore(const std::string& eid, const std::string& name) {
    return Call(RestoreMsg(eid, name), ReMkFileFromRecyclingRespMsg::kMsgType);
  }
  // Two restores of one entry from two connections, run by two workers at once.
  std::pair<int, int> RestoreTwiceAtOnce(const std::string& eid, const std::string& name) {
    ReMkFileFromRecyclingMsg req = RestoreMsg(eid, name);
    // Both requests are sent before either worker starts, so the two can overlap in the handler.
    rig_->Send(client_.get(), req);
    rig_->Send(second_.get(), req);
    AbstractApp* current = Thread::CurrentApp();
    std::thread other([&] {
      // The current application belongs to the thread, so a new thread has to be given it before
      // it can serve a request.
      Thread::SetCurrentApp(current);  // a request worker of the same server
      rig_->box.RunNext();
    });
    rig_->box.RunNext();
    other.join();
    // Unlike Call(), an answer of another type is no test failure here: one of the two restores
    // has to lose, and -1 simply counts as not successful.
    auto code = [](const Reply& r) {
      const bool own = r.msg && r.msg->msg_type() == ReMkFileFromRecyclingRespMsg::kMsgType;
      return own ? static_cast<int>(r.code()) : -1;
    };
    return {code(rig_->Read(client_.get())), code(rig_->Read(second_.get()))};
  }
  int Delete(const std::string& eid, uint32_t bin) {
    recycle::RecycleDeleteFileMsg req(bin, eid);
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0);
    Reply r = rig_->Call(client_.get(), req);
    auto* resp = dynamic_cast<recycle::RecycleDeleteFileRespMsg*>(r.msg.get());
    // The handler's own response carries its outcome in a result field. Any other answer is read
    // through its general code, and no answer gives -1. The caller tells only zero from non-zero.
    if (resp != nullptr) return static_cast<int>(resp->result);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  // Chooses the clock from the wanted cut-off instead of the reverse. For bin 7 and cut-off
  // 1700000000000 the clock becomes 1700259200000, and three days of 86400000 ms before that is
  // the cut-off again. Returns what the walk returns, which is expected to be false for an
  // unconfigured bin.
  bool Expire(uint32_t bin, uint64_t cutoff) {
    renv_.now_ms = cutoff + static_cast<uint64_t>(RetentionDays(bin)) * kDayMs;
    return AsStore([&] { return kv_->ScanRecycleKeyTimeAndDisposal(bin); });
  }

  std::shared_ptr<Dentry> DentryOf(const std::string& name) {
    auto [err, d] = dir_->GetDentry(name);
    return err == OrvuErr::OK ? d : nullptr;
  }
  std::string TagOf(const std::string& name) {
    return AsStore([&] {
      std::shared_ptr<Dentry> d = DentryOf(name);
      if (!d) return std::string("<none>");
      EntryInfo ei = d->FetchEi("D-M");
      xattr::ValueResult v = MdsXattr::GetXattr(&ei, "tag", 65536);
      return std::string(v.value.begin(), v.value.end());
    });
  }
  // The directory's own stored count of names, read under its lock. A file with two names counts
  // twice, as it does in the model's live map.
  uint32_t Subfiles() {
    std::shared_lock lock(dir_->lock());
    return dir_->disk_inode().nr_subfiles;
  }
  // A bin's listing by deletion time, walked in pages of `page` entries from the cursor each
  // page ends on.
  std::map<std::string, recycle::RecycleKv> Listed(uint32_t bin, uint32_t page) {
    recycle::Recycle query;
    query.id = bin;
    query.expire_time = -1;
    std::string last;
    std::map<std::string, recycle::RecycleKv> byEid;
    // The limit ends a walk whose cursor does not advance. It cannot cut a proper one short: a
    // seed has 120 steps and each adds at most one record, so even pages of one entry need no more
    // than 121 rounds.
    for (int round = 0; round < 200; ++round) {
      recycle::RecycleKvMap out;
      EXPECT_EQ(kv_->ScanRecycleKeyTime(query, false, page, last, out), OrvuErr::OK);
      if (out.empty()) break;
      for (const auto& [key, rec] : out) {
        // The map spans all pages, so an entry repeated at a page border is caught as well as one
        // repeated within a page.
        EXPECT_TRUE(byEid.emplace(rec.eid, rec).second) << "listed twice: " << rec.eid;
        EXPECT_EQ(rec.recycle_id, bin) << rec.eid;
      }
      last = std::prev(out.end())->first;
    }
    return byEid;
  }

  // Every record has its two index keys in its own bin and every index key names a record;
  // nothing else but the counters lives in the family.
  void CheckKeys(const Model& m) {
    std::map<std::string, recycle::RecycleKv> records;
    std::map<std::string, std::string> timeKeys, pathKeys;  // eid -> key
    for (const std::string& key : Keys(kv::kCfRecycle)) {
      if (key.rfind(recycle::kPrimPrefix, 0) == 0) {
        recycle::RecycleKv rec;
        ASSERT_TRUE(recycle::DecodeRecycleKv(Value(kv::kCfRecycle, key), rec)) << key;
        records[key.substr(recycle::kPrimPrefix.size())] = rec;
      } else if (key.rfind(recycle::kTimePrefix, 0) == 0) {
        // The value of an index key is the entry id, so the maps are turned round to id and key. A
        // second key for the same id then fails to insert.
        EXPECT_TRUE(timeKeys.emplace(Value(kv::kCfRecycle, key), key).second) << "two time keys: " << key;
      } else if (key.rfind(recycle::kPathPrefix, 0) == 0) {
        EXPECT_TRUE(pathKeys.emplace(Value(kv::kCfRecycle, key), key).second) << "two path keys: " << key;
      } else {
        EXPECT_TRUE(key.rfind(recycle::kCountPrefix, 0) == 0 || key.rfind(recycle::kSizePrefix, 0) == 0)
            << "stray key " << key;
      }
    }
    std::set<std::string> recordIds, timeIds, pathIds, modelIds;
    for (const auto& [eid, rec] : records) recordIds.insert(eid);
    for (const auto& [eid, key] : timeKeys) timeIds.insert(eid);
    for (const auto& [eid, key] : pathKeys) pathIds.insert(eid);
    for (const auto& [eid, e] : m.bin) modelIds.insert(eid);
    EXPECT_EQ(recordIds, modelIds) << "records are the model's entries";
    EXPECT_EQ(timeIds, recordIds) << "each record has one time key and no time key is alone";
    EXPECT_EQ(pathIds, recordIds) << "each record has one path key and no path key is alone";
    for (const auto& [eid, rec] : records) {
      std::string t, p, e;
      // The outputs are the record's own key, then the time key, then the path key. Only the last
      // two are compared.
      recycle::GenRecycleKey(rec, e, t, p);
      auto ti = timeKeys.find(eid);
      auto pi = pathKeys.find(eid);
      // An absent key was already reported by the set comparison above, so it is passed over here.
      // The same holds for the path key.
      if (ti != timeKeys.end()) {
        EXPECT_EQ(ti->second, t) << eid;
      }
      if (pi != pathKeys.end()) {
        EXPECT_EQ(pi->second, p) << eid;
      }
    }
  }

  // Compares everything the server stores with the model: each bin's listing, counters and inode
  // files, the raw keys, the live names and the disposal records. Bins are checked whether or not
  // they are configured, because taking bin 9 out of the configuration must leave its records and
  // counters as they are.
  void CheckAgainst(const Model& m, uint32_t page) {
    for (uint32_t bin : {kBinA, kBinB}) {
      SCOPED_TRACE("bin " + std::to_string(bin));
      std::map<std::string, recycle::RecycleKv> listed = Listed(bin, page);
      std::set<std::string> listedIds, modelIds;
      for (const auto& [eid, rec] : listed) listedIds.insert(eid);
      int64_t bytes = 0;
      for (const auto& [eid, e] : m.bin) {
        if (e.bin != bin) continue;
        modelIds.insert(eid);
        bytes += static_cast<int64_t>(e.file.size);
        auto it = listed.find(eid);
        // An entry absent from the listing shows up in the comparison of ids below, so only the
        // field checks are skipped.
        if (it == listed.end()) continue;
        EXPECT_EQ(it->second.file_size, e.file.size) << eid;
        EXPECT_EQ(it->second.del_time, e.del_time) << eid;
        EXPECT_EQ(it->second.in_use, e.file.open) << eid;
        EXPECT_TRUE(Exists(PersistFS::CalcInodePath(eid, true))) << "a binned file keeps its inode: " << eid;
      }
      EXPECT_EQ(listedIds, modelIds);
      // Starting at -1 makes a counter that was never written fail, since the expected values are
      // zero or more.
      int64_t space = -1, files = -1;
      ASSERT_TRUE(kv_->GetRecycleStat(bin, space, files));
      EXPECT_EQ(files, static_cast<int64_t>(modelIds.size())) << "file counter";
      EXPECT_EQ(space, bytes) << "size counter";
    }
    CheckKeys(m);

    EXPECT_EQ(Subfiles(), m.live.size());
    for (const auto& [name, f] : m.live) {
      std::shared_ptr<Dentry> d = DentryOf(name);
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(d->eid(), f.eid) << name;
      EXPECT_EQ(SizeOf(name), static_cast<int64_t>(f.size)) << name;
      EXPECT_EQ(TagOf(name), f.tag) << name;
      recycle::RecycleKv rec;
      // A live file must have left no trace in a bin or in the disposal families, which also
      // covers files that were restored.
      EXPECT_EQ(kv_->RecycleExist(f.eid, rec), OrvuErr::DontExist) << name;
      EXPECT_FALSE(Has(kv::kCfDisposal, f.eid) || Has(kv::kCfPendingDisposal, f.eid)) << name;
    }
    for (const std::string& eid : m.gone) {
      // Where the disposal record belongs depends on the handle at this moment: pending while the
      // file is open, and the ordinary family after its last close.
      const bool open = open_.count(eid) != 0;
      EXPECT_TRUE(Has(open ? kv::kCfPendingDisposal : kv::kCfDisposal, eid)) << "disposal record of " << eid;
    }
  }

  // An open file: the reference that keeps it in the store and the entry it was opened with, which
  // later writes and the close are given as a copy.
  struct Held {
    FileRefOut ref;
    EntryInfo ei;
  };
  std::map<std::string, Held> open_;
  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::unique_ptr<StandardSocket> second_;
  std::shared_ptr<DirInode> dir_;
  TwoBinsEnv renv_;
};

// The name a restore falls back to when the old one is taken: "a" deleted at 1700000000000 comes
// back as "a.1700000000000".
std::string AltName(const Entry& e) { return e.name + "." + std::to_string(e.del_time); }

// A random element of a map. It must not be empty, because size() - 1 would wrap round, so every
// caller tests that first.
template <class M>
auto Pick(std::mt19937& rng, const M& m) {
  auto it = m.begin();
  std::advance(it, std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng));
  return it;
}

// Both bounds are included, so R(rng, 0, 2) == 0 holds one time in three.
int R(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

TEST_F(RecycleBinCountersModelTest, CountersAndIndexKeysFollowEveryBinChange) {
  const unsigned random = std::random_device{}();
  // Three seeds are fixed and one is new in each run. The seed is part of the trace and of the
  // step list, so a failing one can be added here.
  const std::vector<unsigned> seeds = {11, 12, 13, random};
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  // Counts on across the seeds, so no two files of the whole test share a tag.
  int serial = 0;
  for (unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Model m;
    std::string history;  // the steps so far, shown with a failure
    // Runs on every way out of the seed, including an ASSERT that returns from the middle of a
    // step, and then prints the steps that led to the failure.
    ScopeGuard showSteps([&] {
      if (HasFailure()) ADD_FAILURE() << "seed " << seed << " steps:" << history;
    });
    renv_.configured = {kBinA, kBinB};
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::string what;
      // Adds the step at the end of its scope, which is before showSteps runs, so a step that
      // fails halfway is still in the printed list.
      ScopeGuard noteStep([&] {
        if (!what.empty()) history += "\n  " + what;
      });
      // Of twelve equally likely values two create and three unlink, while the other seven actions
      // have one each. A step that finds nothing to act on leaves `what` empty, and the checks are
      // then skipped.
      switch (R(rng, 0, 11)) {
        case 0:
        case 1: {  // create, sometimes held open
          std::vector<std::string> candidates = names;
          // Fallback names of binned entries are offered too. Otherwise the case where a restore
          // finds both of its names taken would never come up.
          for (const auto& [eid, e] : m.bin) candidates.push_back(AltName(e));
          std::vector<std::string> free;
          for (const std::string& n : candidates) {
            if (!m.live.count(n)) free.push_back(n);
          }
          if (free.empty()) break;
          const std::string name = free[static_cast<size_t>(R(rng, 0, static_cast<int>(free.size()) - 1))];
          const uint64_t size = static_cast<uint64_t>(R(rng, 0, 1 << 20));
          const bool open = R(rng, 0, 2) == 0;
          what = "create " + name + (open ? " open" : "") + " size " + std::to_string(size);
          SCOPED_TRACE(what);
          m.live[name] = Create(name, size, "t" + std::to_string(++serial), open);
          m.names[m.live[name].eid] = 1;
          break;
        }
        case 2:
        case 3:
        case 8: {  // unlink into a bin; bin 9 while configured, else the file is disposed of
          if (m.live.empty()) break;
          auto it = Pick(rng, m.live);
          uint32_t bin = R(rng, 0, 1) == 0 ? kBinA : kBinB;
          // The model decides here what the server should do: with bin 9 out of the configuration
          // the file is expected among the disposed ones, not in a bin.
          if (!renv_.configured.count(bin)) bin = 0;
          what = "unlink " + it->first + " into bin " + std::to_string(bin);
          SCOPED_TRACE(what);
          ASSERT_EQ(Unlink(it->first, bin), 0) << log_.Read();
          // Only the last name sends the file to a bin. With "a" linked as "l1" the count is 2:
          // unlinking "a" leaves 1 and no record, and unlinking "l1" reaches 0 and bins the file
          // under the name "l1".
          if (--m.names[it->second.eid] > 0) {
            // Another name keeps the file: nothing goes into a bin.
          } else if (bin == 0) {
            m.gone.insert(it->second.eid);
          } else {
            recycle::RecycleKv rec;
            ASSERT_EQ(kv_->RecycleExist(it->second.eid, rec), OrvuErr::OK) << log_.Read();
            // The open flag is copied along with the file, and from here on the record is expected
            // to say it is in use.
            m.bin[it->second.eid] = Entry{it->first, bin, it->second, rec.del_time};
          }
          m.live.erase(it);
          break;
        }
        case 4: {  // a binned open file grows, then its holder closes it
          std::vector<std::string> held;
          for (const auto& [eid, e] : m.bin) {
            if (e.file.open) held.push_back(eid);
          }
          // Disposed files that are still open are candidates as well. Their handles would
          // otherwise stay until the end of the seed and keep the restart step from running.
          for (const std::string& eid : m.gone) {
            if (open_.count(eid)) held.push_back(eid);
          }
          if (held.empty()) break;
          const std::string eid = held[static_cast<size_t>(R(rng, 0, static_cast<int>(held.size()) - 1))];
          const uint64_t size = static_cast<uint64_t>(R(rng, 0, 1 << 21));
          what = "resize " + eid + " to " + std::to_string(size) + " and close";
          SCOPED_TRACE(what);
          const bool resized = Resize(eid, size);
          Close(eid);
          // A disposed file has no bin entry to update. Its close shows only in the disposal
          // family where CheckAgainst() then looks for it.
          auto b = m.bin.find(eid);
          if (b != m.bin.end()) {
            if (resized) b->second.file.size = size;
            b->second.file.open = false;
          }
          break;
        }
        case 5: {  // restore: the old name, else the fallback, else refused; held open: refused
          if (m.bin.empty()) break;
          auto it = Pick(rng, m.bin);
          const Entry e = it->second;
          const bool twice = R(rng, 0, 2) == 0;
          what = std::string(twice ? "restore twice at once " : "restore ") + e.file.eid + " named " + e.name;
          SCOPED_TRACE(what);
          // Stays empty when both the old name and the fallback are live, in which case no restore
          // may succeed.
          std::string target;
          if (!m.live.count(e.name)) {
            target = e.name;
          } else if (!m.live.count(AltName(e))) {
            target = AltName(e);
          }
          int ok = 0;
          std::vector<int> rcs;
          if (twice) {
            auto [a, b] = RestoreTwiceAtOnce(e.file.eid, e.name);
            rcs = {a, b};
          } else {
            rcs = {Restore(e.file.eid, e.name)};
          }
          for (int rc : rcs) ok += rc == 0;
          if (e.file.open) {
            EXPECT_EQ(ok, 0) << "an open binned file stays in the bin";
          } else if (target.empty()) {
            EXPECT_EQ(ok, 0) << "both names are taken";
          } else {
            // This holds for two restores at once too: the loser must neither report success nor
            // bring the file back a second time under the fallback name.
            EXPECT_EQ(ok, 1) << "exactly one restore succeeds: " << rcs[0] << " " << (rcs.size() > 1 ? rcs[1] : 0);
            m.live[target] = e.file;
            m.names[e.file.eid] = 1;
            m.restored.insert(e.file.eid);
            m.bin.erase(it);
          }
          break;
        }
        case 6: {  // delete for good; naming the other bin or none that exists changes nothing
          if (m.bin.empty()) break;
          auto it = Pick(rng, m.bin);
          // One value in four names the other bin, one a bin that does not exist, and two the
          // right one. After a refusal the model is unchanged, so the checks after the step show
          // that the record and counters stayed.
          const int which = R(rng, 0, 3);
          const uint32_t other = it->second.bin == kBinA ? kBinB : kBinA;
          const uint32_t bin = which == 0 ? other : which == 1 ? kNoSuchBin : it->second.bin;
          what = "delete " + it->first + " from bin " + std::to_string(bin);
          SCOPED_TRACE(what);
          const int rc = Delete(it->first, bin);
          if (bin != it->second.bin) {
            EXPECT_NE(rc, 0) << "a deletion naming another bin is refused";
          } else {
            ASSERT_EQ(rc, 0) << log_.Read();
            m.gone.insert(it->first);
            m.bin.erase(it);
          }
          break;
        }
        case 7: {  // expire one bin to a cut-off; an unconfigured bin expires nothing
          const uint32_t bin = R(rng, 0, 1) == 0 ? kBinA : kBinB;
          std::vector<uint64_t> times;
          for (const auto& [eid, e] : m.bin) {
            if (e.bin == bin) times.push_back(e.del_time);
          }
          // Used when the bin is empty: the walk must then still succeed and dispose of nothing.
          uint64_t cutoff = 1700000000000ull;
          if (!times.empty()) {
            cutoff = times[static_cast<size_t>(R(rng, 0, static_cast<int>(times.size()) - 1))];
            // Tests both sides of the limit, which is inclusive. With records at 100 and 200,
            // cut-off 200 takes both, while 199 takes only the first.
            if (R(rng, 0, 3) == 0) cutoff -= 1;
          }
          what = "expire bin " + std::to_string(bin) + " to " + std::to_string(cutoff);
          SCOPED_TRACE(what);
          const bool known = renv_.configured.count(bin) != 0;
          EXPECT_EQ(Expire(bin, cutoff), known);
          if (!known) break;
          for (auto it = m.bin.begin(); it != m.bin.end();) {
            // Open files expire like closed ones. They leave the bin, and their disposal record
            // stays pending until the holder closes them.
            if (it->second.bin == bin && it->second.del_time <= cutoff) {
              m.gone.insert(it->first);
              it = m.bin.erase(it);
            } else {
              ++it;
            }
          }
          break;
        }
        case 10: {  // a second name of a closed file
          std::vector<std::string> closed;
          for (const auto& [name, f] : m.live) {
            if (!f.open) closed.push_back(name);
          }
          std::vector<std::string> free;
          for (const char* n : {"l1", "l2", "l3"}) {
            if (!m.live.count(n)) free.push_back(n);
          }
          if (closed.empty() || free.empty()) break;
          const std::string from = closed[static_cast<size_t>(R(rng, 0, static_cast<int>(closed.size()) - 1))];
          const std::string to = free[static_cast<size_t>(R(rng, 0, static_cast<int>(free.size()) - 1))];
          what = "link " + from + " as " + to;
          SCOPED_TRACE(what);
          ASSERT_EQ(Link(m.live[from].eid, from, to), 0) << log_.Read();
          // Each name gets its own copy of the expected file. The copies cannot drift apart, since
          // this file is closed and nothing changes the size of a live one.
          m.live[to] = m.live[from];
          m.names[m.live[from].eid]++;
          break;
        }
        case 11: {  // restart: with no file open, the database and the store are opened again
          if (!open_.empty()) break;
          what = "reopen";
          SCOPED_TRACE(what);
          Reopen();
          if (HasFatalFailure()) return;
          break;
        }
        case 9: {  // bin 9 taken out of the configuration, or put back
          // Records already in bin 9 stay there in both directions. Only later unlinks and expiry
          // walks behave differently.
          if (renv_.configured.count(kBinB)) {
            renv_.configured.erase(kBinB);
            what = "unconfigure bin 9";
          } else {
            renv_.configured.insert(kBinB);
            what = "configure bin 9";
          }
          break;
        }
      }
      if (what.empty()) continue;
      SCOPED_TRACE("after " + what);
      // The page size varies from 1 to 4, so page borders fall at different places in the listing.
      CheckAgainst(m, static_cast<uint32_t>(R(rng, 1, 4)));
      if (HasFailure()) return;
    }
    // Everything purged: every holder closes, all names go to the bins, both bins expire.
    renv_.configured = {kBinA, kBinB};
    // The ids are copied first because Close() erases from open_, which would disturb a loop over
    // that map.
    std::vector<std::string> held;
    for (const auto& [eid, h] : open_) held.push_back(eid);
    for (const std::string& eid : held) {
      Close(eid);
      auto b = m.bin.find(eid);
      if (b != m.bin.end()) b->second.file.open = false;
    }
    // Names are unlinked one by one, so a file with several names reaches bin 7 with its last one.
    // The model is not kept up to date from here on, as only the counters and the leftover keys
    // are examined.
    for (const auto& [name, f] : m.live) ASSERT_EQ(Unlink(name, kBinA), 0);
    // A cut-off far beyond any deletion time in milliseconds, so every record of the bin expires.
    // Adding the retention to it still fits in 64 bits.
    ASSERT_TRUE(Expire(kBinA, 1ull << 60));
    ASSERT_TRUE(Expire(kBinB, 1ull << 60));
    for (uint32_t bin : {kBinA, kBinB}) {
      int64_t space = -1, files = -1;
      ASSERT_TRUE(kv_->GetRecycleStat(bin, space, files));
      EXPECT_EQ(space, 0) << "bin " << bin;
      EXPECT_EQ(files, 0) << "bin " << bin;
    }
    // The two counters remain as keys with the value zero, so they are the only keys allowed here.
    // The next seed starts on the same database and relies on the bins being empty.
    for (const std::string& key : Keys(kv::kCfRecycle)) {
      EXPECT_TRUE(key.rfind(recycle::kCountPrefix, 0) == 0 || key.rfind(recycle::kSizePrefix, 0) == 0)
          << "left after the purge: " << key;
    }
    if (HasFailure()) return;
  }
}

}  // namespace recyclecounters
