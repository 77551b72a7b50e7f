#include "mds/storage/PendingDisposals.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/net/message/Decoder.h"
#include "common/net/message/EntryInfo.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

// Records read at a time (each visit references one inode).
constexpr uint64_t kPage = 1000;

void AddFiles(Session* session, disposal::HeldFiles& held) {
  if (session == nullptr) return;
  // Under the store's lock: the switch to master and a resync's end read them while requests run.
  session->file_store()->ForEachFile([&held](const SessionFile& file) {
    if (file.fptr) held.insert(file.ei.entry_id);
    return true;
  });
}

uint32_t NlinkOf(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().stat.nlink;
}

// The ids a group secondary's start left to its master.
std::mutex& KeptLock() {
  static std::mutex lock;
  return lock;
}
disposal::HeldFiles& Kept() {
  static disposal::HeldFiles kept;
  return kept;
}

// Ends the pending file eid as a last close would: true when it was.
bool EndAsLastClose(MetaStore& store, MetaKV& kv, const std::string& eid, const DisposalEntry& rec) {
  EntryInfo info(0, rec.peid, eid, "", DirEntryType::kInvalid, rec.mirrored ? EntryInfo::kFlagMirrored : 0);
  FileRefOut kept = store.RefFile(&info, false, true, false, false, false);
  if (kept.file) {
    // A link left (the record outlived an undone unlink): not this pass's to end.
    if (NlinkOf(*kept.file) != 0) return false;
    // The last reference goes with kept, and the deleter finishes the file.
    kept.file->SetPendingUnlink(false);
    return true;
  }
  // No inode left (a last release removed it, then the run ended): nothing can hold it.
  if (kept.err != OrvuErr::DontExist) return false;
  return kv.DisposalMovePendingToDisposalSwitchByKey(eid) == OrvuErr::OK;
}

// A group file whose inode here (the master's copy, after the resync) still counts a link: the
// master holds it linked, whatever this member's own start made of it.
bool LinkedHere(MetaStore& store, const std::string& eid) {
  for (const bool rof : {false, true}) {
    const std::string path = rof ? PersistFS::CalcRofInodePath(eid) : PersistFS::CalcInodePath(eid, true);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    EntryInfo info(0, "", eid, "", DirEntryType::kInvalid, EntryInfo::kFlagMirrored);
    FileRefOut ref = store.RefFile(nullptr, &info, "", eid, true, false, !rof, false, false, rof);
    if (ref.file && NlinkOf(*ref.file) != 0) return true;
  }
  return false;
}

// eid's pending record, decoded and checked; false when there is none (or it is damaged).
bool PendingRecord(const std::string& eid, const std::string& value, DisposalEntry* rec) {
  Decoder dec(value.data(), value.size());
  DisposalEntry::Encode(rec, dec);
  if (!dec.Good() || rec->eid != eid || PersistFS::CheckId(eid) != OrvuErr::OK) {
    STORE_LOG("SettlePending", kLogErr, "Damaged pending disposal record key={}", Esc(eid));
    return false;
  }
  return true;
}

}  // namespace

namespace disposal {

void AddHeld(SessionStore& sessions, HeldFiles& held) {
  for (uint32_t id : sessions.GetAllSessionIDs()) {
    Session* session = sessions.RefSession(id, false);
    AddFiles(session, held);
    if (session != nullptr) sessions.UnrefSession(session);
  }
  for (uint64_t key : sessions.GetAllSessionKeys()) {
    Session* session = sessions.RefMdsSession(key, false);
    AddFiles(session, held);
    if (session != nullptr) sessions.UnrefSession(session);
  }
}

size_t SettlePending(MetaStore& store, const HeldFiles& held, bool group_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) return 0;
  // Only a handle reopened from the saved sessions can still hold such a file, and its reopen
  // marked it (MetaStoreFileOps::OpenFile). One nothing holds is marked and released here, and
  // the cache's deleter finishes it as a last close would: the inode file goes, the record moves
  // on to the collector, the project's file count falls.
  size_t settled = 0;
  std::string key;
  bool more = true;
  while (more) {
    more = false;
    LocalKV::KeyValueList page;
    const OrvuErr listed = kv->GetBatch(kv::kCfPendingDisposal, kPage, key, more, page, std::string());
    if (listed != OrvuErr::OK) {
      STORE_LOG("SettlePending", kLogErr, "Failed to read the pending disposal records err={}", OrvuErrToStr(listed));
      break;
    }
    for (const auto& [eid, value] : page) {
      DisposalEntry rec;
      if (!PendingRecord(eid, value, &rec)) continue;
      // A handle holds it: the reopen marked the file, and the handle's last close ends it.
      if (held.count(eid) != 0) continue;
      if (group_secondary && rec.mirrored) {
        std::lock_guard lock(KeptLock());
        Kept().insert(eid);
        continue;
      }
      if (EndAsLastClose(store, *kv, eid, rec)) ++settled;
    }
    if (more && page.empty()) break;
  }
  if (settled != 0) STORE_LOG("SettlePending", kLogInfo, "Settled pending disposal records count={}", settled);
  size_t kept = 0;
  {
    std::lock_guard lock(KeptLock());
    kept = Kept().size();
  }
  if (kept != 0) STORE_LOG("SettlePending", kLogInfo, "Left the group's open files to its master count={}", kept);
  return settled;
}

size_t SettleKept(MetaStore& store, const HeldFiles& held, bool as_master) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) return 0;
  HeldFiles kept;
  {
    std::lock_guard lock(KeptLock());
    kept.swap(Kept());
  }
  size_t settled = 0;
  HeldFiles still;
  for (const std::string& eid : kept) {
    // A handle holds it: its last close ends it.
    if (held.count(eid) != 0) continue;
    std::string value;
    const OrvuErr got = kv->Get(kv::kCfPendingDisposal, eid, &value);
    if (got == OrvuErr::OK) {
      DisposalEntry rec;
      if (as_master && PendingRecord(eid, value, &rec) && EndAsLastClose(store, *kv, eid, rec)) {
        ++settled;
      } else if (!as_master) {
        still.insert(eid);  // the master's record stands: its close, or its start, ends it
      }
      continue;
    }
    if (got != OrvuErr::DontExist) {
      still.insert(eid);
      continue;
    }
    // No pending record at the master, and yet it keeps the file: linked (the removal was this
    // member's own, made alone before it lost its group, and the resync took it back), or in a
    // bin (this member's start, killed before the bin record, had given it to the collector).
    recycle::RecycleKv binned;
    const bool in_bin = kv->RecycleExist(eid, binned) == OrvuErr::OK;
    if (in_bin || LinkedHere(store, eid)) {
      STORE_LOG("SettleKept", kLogInfo, "Kept the inode eid={}: the master keeps it {}", Esc(eid),
                in_bin ? "in a bin" : "linked");
      continue;
    }
    // The master ended it: what is left here is its inode file, separate or in the rof area
    // (only the group's files were kept).
    bool left = false;
    for (const std::string& path : {PersistFS::CalcInodePath(eid, true), PersistFS::CalcRofInodePath(eid)}) {
      const OrvuErr gone = PersistFS::UnlinkFile(path);
      left = left || (gone != OrvuErr::OK && gone != OrvuErr::DontExist);
    }
    if (left) {
      still.insert(eid);
    } else {
      ++settled;
    }
  }
  if (!still.empty()) {
    std::lock_guard lock(KeptLock());
    Kept().insert(still.begin(), still.end());
  }
  if (settled != 0) STORE_LOG("SettleKept", kLogInfo, "Ended open files the master had ended count={}", settled);
  return settled;
}

}  // namespace disposal
