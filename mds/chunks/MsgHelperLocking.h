// What the lock handlers need when a client's lock names a handle this server holds no session
// file for, and for append locks. trySesssionRecovery re-opens the file for the client through
// the metadata store and registers a session file under the client's own handle id;
// flockAppend applies an append-lock request to the file inode (recovering the handle when it
// has to) and has the clients whose waiting append locks became granted notified. The callers
// hold the file's entry lock; no inode lock may be held.
#pragma once

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class SessionFile;
class SessionFileStore;
struct EntryLockDetails;

class MsgHelperLocking {
 public:
  // Only for a client the client registry knows (else PermissionDenied, nothing opened). On
  // success *outFile is the recovered file, referenced: the caller releases it with
  // SessionFileStore::ReleaseFile; otherwise it is null. A handle id that another file took
  // meanwhile undoes the open: InUse after a good undo, InternalError after a failed one.
  static OrvuErr trySesssionRecovery(EntryInfo* entry, unsigned clientId, unsigned sessionFileId,
                                     SessionFileStore* files, SessionFile** outFile, bool rofSupport);
  // OK when granted or done, WouldBlock when the lock is not granted now, or the recovery's
  // error. Newly granted waiters are notified, also after a cancel without a handle; on the
  // secondary nobody is (the master does that).
  static OrvuErr flockAppend(EntryInfo* entry, unsigned sessionFileId, EntryLockDetails& request, bool rofSupport,
                             bool isSecondary);
};
