#include "mds/storage/PendingDisposals.h"

#include <shared_mutex>
#include <string>

#include "common/net/message/Decoder.h"
#include "common/net/message/EntryInfo.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/MetaKV.h"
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
  session->file_store()->ForEachFileUnlocked([&held](const SessionFile& file) {
    if (file.fptr) held.insert(file.ei.entry_id);
    return true;
  });
}

uint32_t NlinkOf(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().stat.nlink;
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

size_t SettlePending(MetaStore& store, const HeldFiles& held) {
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
      Decoder dec(value.data(), value.size());
      DisposalEntry::Encode(&rec, dec);
      if (!dec.Good() || rec.eid != eid || PersistFS::CheckId(eid) != OrvuErr::OK) {
        STORE_LOG("SettlePending", kLogErr, "Damaged pending disposal record key={}", Esc(eid));
        continue;
      }
      // A handle holds it: the reopen marked the file, and the handle's last close ends it.
      if (held.count(eid) != 0) continue;
      EntryInfo info(0, rec.peid, eid, "", DirEntryType::kInvalid, rec.mirrored ? EntryInfo::kFlagMirrored : 0);
      FileRefOut kept = store.RefFile(&info, false, true, false, false, false);
      if (kept.file) {
        // A link left (the record outlived an undone unlink): not this pass's to end.
        if (NlinkOf(*kept.file) != 0) continue;
        // The last reference goes with kept, and the deleter finishes the file.
        kept.file->SetPendingUnlink(false);
        ++settled;
        continue;
      }
      // No inode left (a last release removed it, then the run ended): nothing can hold it.
      if (kept.err != OrvuErr::DontExist) continue;
      if (kv->DisposalMovePendingToDisposalSwitchByKey(eid) == OrvuErr::OK) ++settled;
    }
    if (more && page.empty()) break;
  }
  if (settled != 0) STORE_LOG("SettlePending", kLogInfo, "Settled pending disposal records count={}", settled);
  return settled;
}

}  // namespace disposal
