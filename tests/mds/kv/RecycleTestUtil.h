// Fixtures of the recycle-bin tests: a real database, a scripted server environment, the file
// side of the metadata store as a fake that stores its disposal records in the same database,
// and helpers that build records and read column families whole.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KvTestUtil.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/OpLogRecords.h"
#include "mds/kv/RecycleEnv.h"
#include "mds/kv/RecycleKv.h"
#include "tests/support/RecycleEnvDefaults.h"

namespace recycletest {

class ScanEnv : public kvtest::FakeEnv {
 public:
  bool IsMasterServer() override { return master; }
  bool IsLocalUpAndClean() override { return up_clean; }
  bool master = true;
  bool up_clean = true;
};

// One file inode as the fake store keeps it.
struct FileState {
  bool exists = true;
  OrvuErr unlink_result = OrvuErr::OK;  // InUse: still open
  unsigned long owner = 0;              // another thread's id: owned elsewhere
  uint64_t project = 0;
  std::string orig_peid = "parent";
  bool pending_unlink = false;
  bool unlinked = false;
  bool linked = false;  // found by the ordinary lookup as a live file
  bool dir_gone = false;  // the ordinary lookup finds nothing (the file's directory was removed)
  uint32_t uid = 0;
  std::vector<bool> refs;  // the orphan flag of every RefFile
};

class FakeFileStore;

class FakeFile : public kv::RecycleFile {
 public:
  FakeFile(FileState& state, std::string eid) : state_(state), eid_(std::move(eid)) {}
  bool SetExclusiveTid(unsigned long tid) override {
    if (tid != 0 && state_.owner != 0 && state_.owner != tid) return false;
    state_.owner = tid;
    return true;
  }
  std::string GetOrigPeid() override { return state_.orig_peid; }
  uint64_t project_id() override { return state_.project; }
  uint32_t owner_uid() override { return state_.uid; }
  bool IsUnlinkedInode() override { return !state_.linked || state_.pending_unlink; }
  OrvuErr UnlinkInodeFile(const std::string& eid, bool) override {
    EXPECT_EQ(eid, eid_);
    if (state_.unlink_result == OrvuErr::OK) state_.unlinked = true;
    return state_.unlink_result;
  }
  void SetPendingUnlink() override { state_.pending_unlink = true; }
  const std::string& eid() const { return eid_; }

 private:
  FileState& state_;
  std::string eid_;
};

// Disposal records go to the real database under the entry id, as the metadata store's do.
class FakeFileStore : public kv::RecycleFileStore {
 public:
  explicit FakeFileStore(MetaKV* db) : db_(db) {}
  std::unique_ptr<kv::RecycleFile> RefFile(EntryInfo* entry, bool orphan, OrvuErr* err) override {
    std::lock_guard lock(mutex);
    auto it = files.find(entry->entry_id);
    if (it == files.end() || !it->second.exists || (!orphan && it->second.dir_gone)) {
      *err = missing_error;
      if (it != files.end()) it->second.refs.push_back(orphan);
      return nullptr;
    }
    it->second.refs.push_back(orphan);
    last_mirrored = entry->IsMirrored();
    return std::make_unique<FakeFile>(it->second, entry->entry_id);
  }
  OrvuErr DisposalSave(kv::RecycleFile& file, const std::string& peid, bool pending, uint32_t defaultBucket,
                       uint32_t backupBucket) override {
    saves++;
    if (save_fails_at == saves) return OrvuErr::IoError;
    DisposalEntry entry;
    entry.eid = static_cast<FakeFile&>(file).eid();
    entry.peid = peid;
    entry.binfo.default_bucket_id = defaultBucket;
    entry.binfo.backup_bucket_id = backupBucket;
    return db_->DisposalAppend(entry.eid, entry, pending);
  }

  std::mutex mutex;
  std::map<std::string, FileState> files;
  OrvuErr missing_error = OrvuErr::DontExist;
  int saves = 0;
  int save_fails_at = 0;  // the n-th save fails (1-based; 0 never)
  bool last_mirrored = false;

 private:
  MetaKV* db_;
};

class FakeRecycleEnv : public testsupport::RecycleEnvDefaults {
 public:
  bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) override { return bins.GetRecycleCfg(id, out); }
  kv::RecycleFileStore* file_store() override { return store; }
  kv::RecycleSecondary* secondary() override { return sec; }
  bool IsRootMirrored() override { return mirrored; }
  uint64_t NowRealtimeMs() override { return now_ms; }

  recycle::MdsRecycleStore bins;
  kv::RecycleFileStore* store = nullptr;
  kv::RecycleSecondary* sec = nullptr;
  bool mirrored = false;
  uint64_t now_ms = 1700000000000ull;
};

inline recycle::RecycleKv Record(const std::string& eid, uint32_t bin, uint64_t delTime, const std::string& path,
                                 uint64_t size = 0) {
  recycle::RecycleKv kv;
  kv.eid = eid;
  kv.pid = "parent";
  kv.recycle_id = bin;
  kv.del_time = delTime;
  kv.full_path = path;
  kv.file_size = size;
  kv.mds_id = 3;
  return kv;
}

inline recycle::Recycle Bin(uint32_t id, int64_t expireTime = -1, std::string path = "") {
  recycle::Recycle bin;
  bin.id = id;
  bin.expire_time = expireTime;
  bin.path = std::move(path);
  return bin;
}

class RecycleDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
    store_ = std::make_unique<FakeFileStore>(kv_.get());
    renv_.store = store_.get();
    kv_->set_recycle_env(&renv_);
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  void UseLog(bool on) { env_.job_state = on ? kv::ResyncJobState::kRunning : kv::ResyncJobState::kNone; }
  LocalKV::KeyValueList All(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 1000000, start, more, out, ""), OrvuErr::OK);
    return out;
  }
  std::vector<std::string> Keys(kv::MdsCf cf) {
    std::vector<std::string> keys;
    for (auto& [k, v] : All(cf)) keys.push_back(k);
    return keys;
  }
  std::vector<kv::LogEntry> RecycleLog() {
    std::vector<kv::LogEntry> entries;
    for (auto& [k, v] : All(kv::kCfOpLog)) {
      kv::LogEntry e;
      EXPECT_TRUE(kv::DecodeRecycleOp(v, &e)) << k;
      entries.push_back(e);
    }
    return entries;
  }
  std::pair<int64_t, int64_t> Stat(uint32_t bin) {
    int64_t space = -1, files = -1;
    EXPECT_TRUE(kv_->GetRecycleStat(bin, space, files));
    return {space, files};
  }
  void AddFile(const recycle::RecycleKv& kv, FileState state = {}) {
    ASSERT_EQ(kv_->AddRecycleKv(kv, static_cast<int64_t>(kv.file_size), false), OrvuErr::OK);
    store_->files[kv.eid] = state;
  }
  bool InBin(const std::string& eid) {
    recycle::RecycleKv kv;
    return kv_->RecycleExist(eid, kv) == OrvuErr::OK;
  }
  bool HasDisposal(kv::MdsCf cf, const std::string& eid) {
    std::string value;
    return kv_->Get(cf, eid, &value) == OrvuErr::OK;
  }

  kvtest::TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  ScanEnv env_;
  FakeRecycleEnv renv_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<FakeFileStore> store_;
};

}  // namespace recycletest
