// What the three lock request handlers (whole-file, append, byte-range) share: the sender check,
// the operation count, the session and session-file references, the file-version raise of an
// unlock and the hand-over of granted waiters to the notifier. All read the calling thread's
// application (chunks::ChunkApp, StatsApp, StoreApp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/LockDetails.h"
#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/stats/MetaOpCounterTypes.h"

class EntryInfo;
class FileInode;
class Session;
class SessionFile;
class SessionStore;

namespace lock_tk {

// A client connection may name only its own client id; a forwarded copy of an unmirrored entry
// only comes from the mirror buddy (the framework checks mirrored ones). False: one WARN line.
bool SenderMayLock(NetMessage::RespCtx& ctx, const char* what, uint32_t clientId, bool forwarded, bool mirrored);

void CountOp(NetMessage::RespCtx& ctx, MetaOpCounterTypes op, uint32_t userId);

// What one client's lock requests may make the server hold: bytes of a lock id (every waiter
// keeps a copy; lock_id_max_len, never more than a grant can carry), and requests waiting over
// all files and lock kinds (lock_waiters_per_client; QuantityExceeded beyond it, never queued).
// Without a configuration the defaults below hold.
inline constexpr unsigned kLockIdMaxLen = 1024;
inline constexpr unsigned kWaitersPerClient = 64;
unsigned LockIdMaxLen();
unsigned WaitersPerClient();
// The largest UDP payload over IPv4: a grant is one datagram.
inline constexpr unsigned kMaxGrantDatagram = 65507;
// The longest lock id whose grant (LockGrantedMsg, the ack id repeating the lock id) fits a
// datagram and a notification worker's buffer of bufLen bytes.
unsigned GrantableLockIdLen(unsigned bufLen);
// A client's lock id within LockIdMaxLen; false after one WARN line.
bool LockIdFits(NetMessage::RespCtx& ctx, const char* what, const std::string& lockId);

// The client's session in the store the entry's mirrored flag selects, created when missing;
// released with the holder.
class SessionHold {
 public:
  SessionHold(bool mirrored, uint32_t clientId);
  ~SessionHold();
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  Session* get() const { return session_; }

 private:
  SessionStore* store_ = nullptr;
  Session* session_ = nullptr;
};

// The file inode of a session file: its own one, else the one its entry names now.
std::shared_ptr<FileInode> InodeOf(SessionFile& file);
// The inode an entry names (for a cancel without a session file); null when there is none.
std::shared_ptr<FileInode> InodeOfEntry(EntryInfo& entry);
// Recovers the handle; the result, with *out the referenced file or null.
OrvuErr Recover(EntryInfo& entry, uint32_t clientId, uint32_t sessionFileId, Session& session, SessionFile** out,
                bool rofSupport);

// Raises the file version by one and saves the inode under its write lock.
OrvuErr BumpFileVersion(FileInode& inode, EntryInfo& entry);

// Hands granted waiters to the notifier with the inode's parent id, id and mirrored flag (read
// under the inode's read lock). Nothing for an empty list.
void NotifyGranted(FileInode& inode, LockEntryNotifyType type, const std::vector<EntryLockDetails>& granted);
void NotifyGranted(FileInode& inode, const std::vector<RangeLockDetails>& granted, bool windows);

}  // namespace lock_tk
