// What the lock-grant notifications need of the server, behind one interface the application
// implements: the settings, the clock and the stop flag; the queue the works run on; the
// acknowledgement cache and the datagram server; the client registry; the file inodes and the
// entry lock store; the request client towards the mirror buddy. Tests put in their own.
// Every call may come from any worker thread at any time; implementations lock for themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/toolkit/OrvuErr.h"

class AckCache;
class DatagramNode;
class EntryLockStore;
class FileInode;
class MultiWorkQueue;
class NetMessage;

class LockNotifyEnv {
 public:
  // What one lock-state sync request to the mirror buddy came to.
  struct BuddyReply {
    bool has_buddy = false;   // false: no buddy known, nothing was sent
    uint32_t buddy_id = 0;
    OrvuErr transport = OrvuErr::OK;  // the exchange itself
    uint32_t result = 0;              // the buddy's answer, when transport is OK
  };

  virtual ~LockNotifyEnv() = default;

  // lock_grant_nr_retries and lock_grant_wait_ms, read when a work starts.
  virtual unsigned GrantNrRetries() = 0;
  virtual unsigned GrantWaitMs() = 0;
  // The application was asked to stop.
  virtual bool AppTerminating() = 0;
  // Wall-clock seconds (their low 32 bits).
  virtual uint32_t WallClockSecs() = 0;
  virtual uint32_t GranterNodeId() = 0;
  // The mirror-communication queue; null while there is none.
  virtual MultiWorkQueue* NotifyQueue() = 0;
  virtual AckCache* GrantAckCache() = 0;
  // The registered client's datagram destination; null when the client is unknown.
  virtual std::shared_ptr<DatagramNode> RefGrantClient(uint32_t clientId) = 0;
  // One datagram, no acknowledgement, no retry; failures are the sender's to log.
  virtual void SendGrantDatagram(DatagramNode& node, const char* buf, size_t len) = 0;
  // The file inode by parent and entry id; null when it cannot be referenced.
  virtual std::shared_ptr<FileInode> RefLockedFile(const std::string& parentEntryId, const std::string& entryId,
                                                   bool mirrored) = 0;
  // The store whose file-id locks serialise lock changes of a file; null: none.
  virtual EntryLockStore* GrantEntryLocks() = 0;
  // Sends req to the local server's mirror buddy and waits for a reply of respType.
  virtual BuddyReply SendToMirrorBuddy(NetMessage& req, unsigned respType) = 0;
};
