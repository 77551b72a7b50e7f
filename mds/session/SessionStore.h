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
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/ObjectReferencer.h"
#include "mds/session/Session.h"

class Decoder;
class Encoder;
class EntryInfo;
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
  // A client session created for a request from a peer address (RequestOrigin) counts against
  // that address; beyond sessions_per_addr it is not created (null, RequestOrigin::NoteRefused).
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
  // Gives a client session taken out by SyncSessions back to the store; false (the session stays
  // the caller's) when a session of that id was created meanwhile.
  bool PutBackSession(Session* session);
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

  // Caps on what one peer may make the store hold, read at each use (0 reads as 1); unset, no
  // cap applies. filesPerSession bounds the open files of one client session (AdmitOpen).
  void SetPeerLimits(std::function<uint32_t()> sessionsPerAddr, std::function<uint32_t()> filesPerSession);
  // Asked before an open touches anything: QuantityExceeded (and one rate-limited WARN) when the
  // client's session holds as many open files as the cap allows, or when it has no session and
  // the request's address (RequestOrigin) may create no more; OK otherwise. Creates nothing.
  // Opens racing on other workers may pass a cap by as many as there are workers.
  OrvuErr AdmitOpen(uint32_t clientId);
  // Client sessions counted against the address now (its text form, IPv4-mapped as IPv4).
  uint32_t SessionsOfAddr(const IpAddr& addr);

  EntryLockStore* GetEntryLockStore() { return &entry_lock_store_; }
  // Whole-store work of other modules (resync encoding, the purge of departed clients).
  std::shared_mutex& biglock() { return biglock_; }
  std::shared_mutex& client_sessions_lock() { return client_sessions_lock_; }

  // ---- images (SessionStoreImage.cpp) ----
  //
  // Store image, one node type (client 3 or mds 1), little-endian:
  //   u32 0xFFFFFFFF, u32 version (4 written; 3 and 4 read), u32 session count,
  //   per session its key (u32 client id for clients, u64 key for mds sessions) and the session
  //   record (Session::Encode); clients in ascending id, mds sessions in map order;
  //   the lock-state section: u32 entry count, per entry the file's EntryInfo and its inode's
  //   lock block (LockState), one entry per distinct inode at the first session file that
  //   holds it. Client images leave out files renamed away to another server.
  // Per-entry image (one entry's open files of the client sessions): u32 0xFFFFFFFF, u32 4,
  //   u32 client session count, per session u32 client id, u32 id, u32 type and the session's
  //   by-entry list (SessionFileStore::EncodeByEid); then a lock-state section with one entry per
  //   session file of the entry that is not renamed.
  //
  // The writers take no store lock where not said: the caller keeps the store unchanged between
  // the measuring and the writing pass. Readers check every count against the input.
  static constexpr uint32_t kImageMarker = 0xFFFFFFFFu;
  static constexpr uint32_t kImageVersion = 4;

  // Writes the store image of type (other types write nothing). An mds image first drops the
  // sessions' slots without outcome; with checkSpace it stops at the first session or lock
  // entry that does not fit.
  void Encode(Encoder& enc, NodeType type, bool checkSpace);
  // The image in a new buffer of exactly its size; empty and 0 on failure.
  std::pair<std::unique_ptr<char[]>, uint32_t> EncodeToBuf(NodeType type);
  // Under the type's map lock: the image goes to a temporary file beside path (mode 0600),
  // is flushed and renamed over path, so path holds a whole image or is left as it was.
  bool SaveToFile(const std::string& path, NodeType type);
  // Reads the sessions of an image (not its lock-state section) into the store; a session of
  // a key already present gives its files to that session. The caller holds the type's map
  // lock and checks the decoder.
  void Decode(Decoder& dec, NodeType type);
  // A whole image: sessions, re-links of the client sessions, lock states; true on success.
  // With gone_fails a handle whose file does not exist fails it too (a store a mirror master
  // sends must match the secondary's tree); the server's own session files drop such handles.
  bool DecodeFromBufUnlocked(const char* buf, unsigned long len, NodeType type, bool gone_fails = false);
  // The same under the type's map lock.
  bool DecodeFromBuf(const char* buf, unsigned long len, NodeType type, bool gone_fails = false);
  // Under the type's map lock: reads the image file at path into the store.
  bool LoadFromFile(const std::string& path, NodeType type);
  // Reads a lock-state section into the inodes. A file that is gone has its block read and
  // discarded; tryDisposal also looks among the files unlinked while open.
  bool DecodeLockStates(Decoder& dec, bool tryDisposal);

  // Writes the per-entry image of entryId; returns the number of files in the by-entry lists,
  // or 0xFFFFFFFF (image unfinished) when any client's file does not support being moved.
  uint32_t EncodeByEid(Encoder& enc, const std::string& entryId);
  // Under the client map lock: the per-entry image in a new buffer with its length; empty when
  // the image is empty, unfinished or does not fit. fileCount gets EncodeByEid's result.
  std::pair<std::shared_ptr<char[]>, uint32_t> EncodeRelated(const std::string& entryId, int& fileCount);
  // Under the client map lock: merges the sessions of a per-entry image into the client
  // sessions, the files pointed at newEntry. newIds maps client id to (old file id to new id):
  // with useGivenIds the new ids are taken from it, otherwise they are recorded there. The
  // lock-state section that follows is the caller's (DecodeLockStates).
  void DecodeByEid(Decoder& dec, const std::string& entryId, const EntryInfo& newEntry,
                   std::map<uint32_t, std::map<uint32_t, uint32_t>>& newIds, bool useGivenIds);

  // For inspection: the reference count of a client session, -1 when there is none.
  int64_t GetClientRefCount(uint32_t clientId);

  // Logs up to 10 frames of the calling thread's stack at INFO in the topic general.
  static void DumpStack();

 private:
  using SessionReferencer = ObjectReferencer<Session*>;

  void CloseAndFreeFiles(Session* session);
  // For a session about to be created: the hold on its origin's count, empty when nothing
  // counts; false when the origin has reached its cap.
  bool AdmitOrigin(uint32_t clientId, std::shared_ptr<void>* hold);
  // The WARN of a session the address's cap refuses (rate-limited per address).
  static void LogOriginRefused(uint32_t clientId, const std::string& addr, uint32_t cap);
  // Writes one lock-state entry per distinct inode of the sessions' files (renamed ones left
  // out with skipRenamed); with checkSpace stops at the first entry that does not fit.
  void EncodeLockStates(Encoder& enc, const std::vector<Session*>& sessions, bool skipRenamed, bool checkSpace);
  // Decodes one session of an image; null (decoder failed) when it does not decode or is not
  // the session of that key and type.
  Session* DecodeSession(Decoder& dec, NodeType type, uint64_t key, uint32_t version);

  SessionFileOps* fileOps_;
  std::shared_mutex biglock_;
  std::map<uint32_t, std::unique_ptr<SessionReferencer>> client_sessions_;
  std::unordered_map<uint64_t, std::unique_ptr<SessionReferencer>> meta_sessions_;
  std::shared_mutex client_sessions_lock_;
  std::shared_mutex meta_sessions_lock_;
  std::atomic<bool> client_resync_running_{false};
  std::atomic<bool> meta_resync_running_{false};
  EntryLockStore entry_lock_store_;
  std::function<uint32_t()> sessions_per_addr_;
  std::function<uint32_t()> files_per_session_;
  // Shared with the holds of the sessions, which may outlive the store in a caller's hands.
  struct OriginCounts {
    std::mutex mutex;
    std::unordered_map<std::string, uint32_t> by_addr;
  };
  std::shared_ptr<OriginCounts> origin_counts_ = std::make_shared<OriginCounts>();
};
