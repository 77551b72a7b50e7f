// The sessions of one store: client sessions by client node id (ordered) and metadata-server
// sessions by their u64 key (hashed), each map under its own reader-writer lock. A session is
// created by the first reference that asks for it and is reference-counted while requests use
// it; a count of 0 never removes it: sessions leave only through the explicit removals below,
// and only while unreferenced. A session taken out of the store (RemoveSessionUnlocked,
// SyncSessions, GetMetaSessionVecByID) belongs to the caller, which empties its file store and
// destroys it.
//
// The store also holds the entry lock store; the server locks entries through the one of its
// mirrored session store.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/toolkit/NodeType.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/ObjectReferencer.h"
#include "mds/session/Session.h"

class SessionFileOps;

class SessionStore {
 public:
  // fileOps closes the files of cleared sessions and is handed to every session's file store;
  // it must outlive the store.
  explicit SessionStore(SessionFileOps* fileOps);
  // Clears the metadata-server sessions, then the client sessions (closing their files).
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The session with one more reference; created when missing and create is true, else null.
  Session* RefSession(uint32_t clientId, bool create);
  Session* RefMdsSession(uint64_t key, bool create);
  // Drops one reference taken by RefSession or RefMdsSession.
  void UnrefSession(Session* session);

  // Client sessions for client, metadata-server sessions for mds, 0 for any other type.
  size_t GetSize(NodeType type);
  std::vector<uint32_t> GetAllSessionIDs();   // ascending
  std::vector<uint64_t> GetAllSessionKeys();  // in the map's order

  // The caller holds client_sessions_lock() exclusively. Takes an unreferenced client session
  // out of the store and returns it; null when there is none or it is referenced.
  Session* RemoveSessionUnlocked(uint32_t clientId);

  // Takes out the client sessions whose client is not among clientIds (the cluster's client
  // node ids): into removed (the caller owns them), or, when listed in keep or still
  // referenced, their ids into unremovable.
  void SyncSessions(const std::vector<uint32_t>& clientIds, std::list<Session*>& removed,
                    std::list<uint32_t>& unremovable, const std::list<uint32_t>& keep);
  // Takes out the unreferenced metadata-server sessions of a client id, as (group, client,
  // session); the caller owns them.
  void GetMetaSessionVecByID(uint32_t clientId, std::vector<std::tuple<uint16_t, uint32_t, Session*>>& out);

  // Removes every unreferenced client session and closes its files; returns true.
  bool ClearClientSessions();
  // Removes every unreferenced metadata-server session; their files are not closed.
  void ClearMetaSessions();
  // mds: ClearMetaSessions and true; any other type: ClearClientSessions.
  bool Clear(NodeType type);

  // Every sequence number of the client up to this one is finished.
  uint64_t GetLastUnusedSeqNo(uint32_t clientId);

  // False when a resync of that type's sessions already runs; other types always give true.
  bool SetResyncRunning(uint32_t nodeType);
  void SetResyncStopped(uint32_t nodeType);

  // For each listed client that has a session here, in ascending id: marks its listed files of
  // the entry as moved to another metadata server (SessionFileStore::InvalidateRofSessionFile).
  void InvalidateRofSessionFile(const std::string& entryId, uint32_t newOwnerId, const std::string& newParentId,
                                const std::map<uint32_t, std::map<uint32_t, uint32_t>>& newIdsByClient,
                                const std::string& aux);

  EntryLockStore* GetEntryLockStore() { return &entry_lock_store_; }
  // Whole-store work of other modules (resync encoding, the purge of departed clients).
  std::shared_mutex& biglock() { return biglock_; }
  std::shared_mutex& client_sessions_lock() { return client_sessions_lock_; }

  // For inspection: the reference count of a client session, -1 when there is none.
  int64_t GetClientRefCount(uint32_t clientId);

  // Logs up to 10 frames of the calling thread's stack at INFO in the topic general.
  static void DumpStack();

 private:
  using SessionReferencer = ObjectReferencer<Session*>;

  void CloseAndFreeFiles(Session* session);

  SessionFileOps* fileOps_;
  std::shared_mutex biglock_;
  std::map<uint32_t, std::unique_ptr<SessionReferencer>> client_sessions_;
  std::unordered_map<uint64_t, std::unique_ptr<SessionReferencer>> meta_sessions_;
  std::shared_mutex client_sessions_lock_;
  std::shared_mutex meta_sessions_lock_;
  std::atomic<bool> client_resync_running_{false};
  std::atomic<bool> meta_resync_running_{false};
  EntryLockStore entry_lock_store_;
};
