#include "mds/chunks/MsgHelperLocking.h"

#include <list>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/LockDetails.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

using chunks::ChunkApp;

namespace {

// Recovered handles open as writers with the default share access, as an open request would.
constexpr uint32_t kRecoveryAccessFlags = 4;
constexpr uint32_t kRecoveryShareAccess = 1;

bool IsKnownClient(ChunkApp* app, unsigned clientId) {
  NodeStoreClients* clients = app ? app->client_nodes() : nullptr;
  return clients && clientId != 0 && clients->RefNode(clientId) != nullptr;
}

// Holds a session reference for the call.
class SessionRef {
 public:
  SessionRef(SessionStore* store, Session* session) : store_(store), session_(session) {}
  ~SessionRef() {
    if (session_) store_->UnrefSession(session_);
  }
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  Session* get() const { return session_; }

 private:
  SessionStore* store_;
  Session* session_;
};

void NotifyGranted(ChunkApp* app, FileInode& inode, std::vector<EntryLockDetails>& granted) {
  if (granted.empty()) return;
  bool mirrored = false;
  std::string peid;
  std::string eid;
  {
    std::shared_lock lock(inode.inode_lock());
    mirrored = (inode.disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0;
    peid = inode.disk_inode().orig_peid;
    eid = inode.eid();
  }
  LockingNotifier* notifier = app ? app->locking_notifier() : nullptr;
  if (!notifier) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No lock notifier, granted append locks not notified. eid={}, count={}",
             eid, granted.size());
    return;
  }
  notifier->NotifyGrantedWaiters(LockEntryNotifyType::kNotifyAppend, peid, eid, mirrored,
                                 std::list<EntryLockDetails>(granted.begin(), granted.end()));
}

}  // namespace

OrvuErr MsgHelperLocking::trySesssionRecovery(EntryInfo* entry, unsigned clientId, unsigned sessionFileId,
                                              SessionFileStore* files, SessionFile** outFile, bool rofSupport) {
  ORVU_LOG(LogTopic::kGeneral, kLogWarn,
           "Attempting recovery of file session. client_id={}, handle={}, peid={}, eid={}", clientId, sessionFileId,
           entry->parent_entry_id, entry->entry_id);
  *outFile = nullptr;
  ChunkApp* app = ChunkApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store || !files) return OrvuErr::InternalError;
  // A lost handle is re-opened only for a client this server knows; any other caller could
  // open files in a stranger's name.
  if (!IsKnownClient(app, clientId)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused recovery of file session for an unknown client. client_id={}",
             clientId);
    return OrvuErr::PermissionDenied;
  }

  OpenContext ctx;
  ctx.entry = entry;
  ctx.access_flags = kRecoveryAccessFlags;
  ctx.share_access = kRecoveryShareAccess;
  OrvuErr err = store->OpenFile(ctx);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to recovery the file session err={}", OrvuErrToStr(err));
    return err;
  }

  auto file = std::make_unique<SessionFile>(*entry, ctx.dir, ctx.file, kRecoveryAccessFlags, kRecoveryShareAccess,
                                            rofSupport);
  file->id = sessionFileId;
  if (SessionFile* added = files->AddAndRefRecoveryFile(file.get())) {
    (void)file.release();  // the store owns it now
    *outFile = added;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "File session recovered");
    return OrvuErr::OK;
  }

  ORVU_LOG(LogTopic::kGeneral, kLogWarn,
           "Failed to recovery of file session. Session id is in use by another file now");
  OrvuErr undo = store->CloseFile(ctx.file, entry, kRecoveryAccessFlags, kRecoveryShareAccess, false, false);
  // Never OK here: the caller must not go on as if the lock had been applied.
  return undo == OrvuErr::OK ? OrvuErr::InUse : OrvuErr::InternalError;
}

OrvuErr MsgHelperLocking::flockAppend(EntryInfo* entry, unsigned sessionFileId, EntryLockDetails& request,
                                      bool rofSupport, bool isSecondary) {
  ChunkApp* app = ChunkApp::OfCurrentThread();
  SessionStore* sessions = nullptr;
  if (app) sessions = entry->IsMirrored() ? app->mirrored_session_store() : app->session_store();
  if (!sessions) return OrvuErr::InternalError;
  SessionRef session(sessions, sessions->RefSession(request.client_id, true));
  if (!session.get()) return OrvuErr::InternalError;
  SessionFileStore* files = session.get()->file_store();

  SessionFile* file = files->RefFile(sessionFileId);
  if (!file) {
    if (request.flags & kFlockUnlock) return OrvuErr::OK;
    if (request.flags & kFlockCancel) {
      MetaStore* store = app->store_meta_store();
      if (store) {
        FileRefOut ref = store->RefFile(entry, true, false, true, false, false);
        // Waiters that the cancel lets through are told on the primary, as after any cancel.
        if (ref.file) {
          EntryLockResult res = ref.file->flockAppend(request);
          if (!isSecondary) NotifyGranted(app, *ref.file, res.newly_granted);
        }
      }
      return OrvuErr::OK;
    }
    OrvuErr err = trySesssionRecovery(entry, request.client_id, sessionFileId, files, &file, rofSupport);
    if (!file) return err;
  }

  std::shared_ptr<FileInode> inode = file->fptr;
  // A handle read back from a session image holds no inode yet: look the file up by its entry.
  MetaStore* store = app->store_meta_store();
  if (!inode && store) inode = store->RefFile(entry, true, false, true, false, false).file;
  OrvuErr result = OrvuErr::DontExist;
  if (inode) {
    EntryLockResult res = inode->flockAppend(request);
    result = res.granted ? OrvuErr::OK : OrvuErr::WouldBlock;
    if (!isSecondary) NotifyGranted(app, *inode, res.newly_granted);
  }
  files->ReleaseFile(file, entry);
  return result;
}
