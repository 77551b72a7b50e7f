// The session store images: the store files of a restart, the resync payload and the per-entry
// image of a moved open file. Formats are described in SessionStore.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "common/net/message/EncDec.h"
#include "common/net/message/EntryInfo.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/TempFileTk.h"
#include "mds/session/ClientLockWaiters.h"
#include "mds/session/LockState.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"

namespace {

// No other type has an image. The map lock is picked as client or else metadata-server, so
// SaveToFile and LoadFromFile ask here first and refuse any other type before a lock is taken.
bool ImageType(NodeType type) { return type == NodeType::kClient || type == NodeType::kMds; }

// Out of room: a writing encoder whose capacity was zeroed by a put that did not fit.
bool OutOfRoom(const Encoder& enc) { return enc.buffer() == nullptr || enc.capacity() == 0; }

// Closes the descriptor however the scope is left; LoadFromFile has several returns after its
// open. It must be given an open descriptor, so it is built only after the check for a negative
// one.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  // A copy would close the same number twice, and by the second time another thread may have been
  // given that number for a file of its own.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

// The number of entries is known only after the walk, so a 0 is put first and overwritten at the
// end. An entry is the file's EntryInfo followed by the lock block, the order in which
// DecodeLockStates reads them.
void SessionStore::EncodeLockStates(Encoder& enc, const std::vector<Session*>& sessions, bool skipRenamed,
                                    bool checkSpace) {
  const uint32_t countAt = enc.position();
  enc.Put<uint32_t>(0);
  // Asked right after the put, this tells whether the four count bytes really lie in the buffer.
  // It is false in a measuring pass, which has no buffer to patch, and a later put that runs out
  // of room does not change it.
  const bool countFits = enc.buffer() != nullptr && enc.capacity() != 0;
  uint32_t count = 0;
  bool stop = false;
  // Inodes are told apart by address across all the sessions. If two clients hold three handles on
  // one inode, the first handle met writes the entry and the other two are passed over.
  std::unordered_set<const FileInode*> written;
  for (Session* session : sessions) {
    // The callback returns true to go on and false to end the walk of this session's files. The
    // walk cannot end the loop over the sessions, which is why stop is tested again after it.
    session->file_store()->ForEachFileUnlocked([&](SessionFile& file) {
      if (skipRenamed && file.rof.renamed) return true;
      // A file without inode (renamed away, or a re-open that failed) holds no lock state.
      if (!file.fptr || !fileOps_ || !written.insert(file.fptr.get()).second) return true;
      LockState* state = fileOps_->LockStateOf(*file.fptr);
      if (!state) return true;
      enc % file.ei;
      state->Encode(enc);
      ++count;
      if (checkSpace && OutOfRoom(enc)) {
        ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode session type={} buf_offset={} buf_size={} sf={}",
                 "mds", enc.position(), enc.capacity(), file.ToStr());
        stop = true;
      }
      return !stop;
    });
    if (stop) break;
  }
  if (countFits) enc.PatchU32(countAt, count);
}

// Keys, counts and records come straight from the live maps, so the caller holds the type's map
// lock throughout. For mds that has to be the exclusive lock, because slots are dropped from the
// sessions on the way.
void SessionStore::Encode(Encoder& enc, NodeType type, bool checkSpace) {
  if (!ImageType(type)) return;
  enc.Put<uint32_t>(kImageMarker);
  enc.Put<uint32_t>(kImageVersion);
  std::vector<Session*> sessions;

  if (type == NodeType::kClient) {
    enc.Put<uint32_t>(static_cast<uint32_t>(client_sessions_.size()));
    sessions.reserve(client_sessions_.size());
    for (const auto& [id, holder] : client_sessions_) {
      Session* session = holder->getReferencedObject();
      enc.Put<uint32_t>(id);
      Session::Encode(session, enc);
      sessions.push_back(session);
    }
    // checkSpace has no effect on a client image. If the buffer is too small, EncodeToBuf finds
    // out from the encoder after the whole walk.
    EncodeLockStates(enc, sessions, true, false);
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "Encoded client sessions size={}", client_sessions_.size());
    return;
  }

  enc.Put<uint32_t>(static_cast<uint32_t>(meta_sessions_.size()));
  sessions.reserve(meta_sessions_.size());
  for (const auto& [key, holder] : meta_sessions_) {
    Session* session = holder->getReferencedObject();
    // This must come before the session record is written. The measuring pass already drops the
    // slots, so the writing pass under the same lock finds none left and arrives at the same
    // length.
    session->DropEmptyStateSlots();
    enc.Put<uint64_t>(key);
    Session::Encode(session, enc);
    sessions.push_back(session);
    if (checkSpace && OutOfRoom(enc)) {
      // The key is logged in its parts: the group from bit 48 up and the client id in the low 32
      // bits. Key 0x0002000000000007 shows as group 2, client 7.
      ORVU_LOG(LogTopic::kSessions, kLogErr,
               "Failed to encode session type={} buf_offset={} buf_size={} group_id={} client_id={} files_size={}",
               "mds", enc.position(), enc.capacity(), key >> 48, key & 0xFFFFFFFFull,
               session->file_store()->GetSize());
      return;
    }
  }
  EncodeLockStates(enc, sessions, false, checkSpace);
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Encoded mds sessions size={}", meta_sessions_.size());
}

// Runs Encode twice, first without a buffer to learn the length, then into a buffer of that
// length. Even an empty store takes 16 bytes: marker, version, session count and lock-state count
// at 4 bytes each. A size of 0 therefore means a type without an image, and it ends like a failed
// allocation.
std::pair<std::unique_ptr<char[]>, uint32_t> SessionStore::EncodeToBuf(NodeType type) {
  Encoder measure;
  Encode(measure, type, false);
  const uint32_t size = measure.position();
  std::unique_ptr<char[]> buf(size == 0 ? nullptr : new (std::nothrow) char[size]);
  if (!buf) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to allocate memory to encode sessions buf_len={}", size);
    return {nullptr, 0};
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Encode to buf type={} buflen={}", NodeTypeToStr(type), size);
  Encoder enc(buf.get(), size);
  Encode(enc, type, true);
  // An end position other than the measured size means the two passes did not write the same
  // content. Such an image is dropped, not returned with a wrong length.
  if (!enc.Ok() || enc.position() != size) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode sessions type={} buf_offset={} buf_size={}",
             NodeTypeToStr(type), enc.position(), enc.capacity());
    return {nullptr, 0};
  }
  return {std::move(buf), size};
}

bool SessionStore::SaveToFile(const std::string& path, NodeType type) {
  if (path.empty()) return false;
  if (!ImageType(type)) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Invalid node. type={}", static_cast<uint32_t>(type));
    DumpStack();
    return false;
  }
  // Held until the file is in place, so the store stays the same between the two encoding passes,
  // and of two saves of one type the older image cannot replace the newer. A shared lock would not
  // do, since encoding an mds image changes its sessions.
  std::unique_lock<std::shared_mutex> guard(type == NodeType::kClient ? client_sessions_lock_ : meta_sessions_lock_);
  auto [buf, size] = EncodeToBuf(type);
  if (!buf) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to save session file. filepath={}", path);
    return false;
  }
  OrvuErr err = TempFileTk::WriteTmpAndMove(path, buf.get(), size);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to store session file. filepath={}, sys_err={}", path,
             OrvuErrToStr(err));
    return false;
  }
  ORVU_LOG(LogTopic::kSessions, kLogInfo, "Saved sessions to file={} type={}", path, static_cast<uint32_t>(type));
  return true;
}

Session* SessionStore::DecodeSession(Decoder& dec, NodeType type, uint64_t key, uint32_t version) {
  auto* session = new Session(0, type, 0, fileOps_);
  Session::DecodeFmt(static_cast<SessionVersionFormat>(version), session, dec);
  // A record must be the session its key names: requests find a session again by its id
  // (client) or key (mds), so a mismatch would let one session release another's references.
  const bool matches = session->type() == type && (type == NodeType::kClient ? session->id() == key
                                                                             : session->key() == key);
  if (dec.Good() && matches) return session;
  // Also fails the decoder when the record was readable but belongs to another key. Decode returns
  // nothing, so its callers learn of the mismatch only through the decoder.
  dec.Fail();
  session->file_store()->RemoveAllFiles();
  delete session;
  return nullptr;
}

// Sessions enter the store one by one, so those ahead of a bad record are already in it when the
// decoder fails. On success the decoder stands at the lock-state section, which
// DecodeFromBufUnlocked reads next.
void SessionStore::Decode(Decoder& dec, NodeType type) {
  uint32_t marker = 0;
  uint32_t version = 0;
  dec.Get(marker);
  dec.Get(version);
  if (!dec.Good() || marker != kImageMarker || (version != 3 && version != 4)) {
    dec.Fail();
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode header={} version={}", marker, version);
    return;
  }
  uint32_t count = 0;
  dec.Get(count);
  // Every session is created only after its key was read, and every record consumes input,
  // so a forged count ends at the end of the input.
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t key = 0;
    // A client key takes 4 bytes in the image and an mds key 8. Reading the wrong width would
    // shift everything that follows.
    if (type == NodeType::kClient) {
      uint32_t id = 0;
      dec.Get(id);
      key = id;
    } else {
      dec.Get(key);
    }
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode key type={}", NodeTypeToStr(type));
      return;
    }
    Session* session = DecodeSession(dec, type, key, version);
    if (!session) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode type={} i={} count={}", NodeTypeToStr(type), i,
               count);
      return;
    }
    // Generic because the two maps differ in their key type. Ownership of the decoded session ends
    // here either way: the map's holder takes it, or it is deleted once its files have moved to
    // the session already present.
    auto insertInto = [&](auto& map, auto mapKey) {
      auto it = map.find(mapKey);
      if (it != map.end()) {
        // The existing session keeps its outcomes; only the files join it.
        it->second->getReferencedObject()->file_store()->MergeSessionFiles(session->file_store());
        delete session;
        return;
      }
      map.emplace(mapKey, std::make_unique<SessionReferencer>(session));
    };
    if (type == NodeType::kClient) {
      insertInto(client_sessions_, static_cast<uint32_t>(key));
    } else {
      insertInto(meta_sessions_, key);
    }
  }
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Decoded sessions count={} type={}", count, NodeTypeToStr(type));
}

bool SessionStore::DecodeFromBufUnlocked(const char* buf, unsigned long len, NodeType type, bool gone_fails) {
  Decoder dec(buf, len);
  Decode(dec, type);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode sessions buflen={}", len);
    return false;
  }
  if (type == NodeType::kClient) {
    bool relinked = true;
    // Walks the whole client map, including sessions that were there before this image. One
    // failure does not end the walk: the other sessions are still re-linked, and only then is the
    // image refused, before any lock state is read.
    for (auto it = client_sessions_.begin(); it != client_sessions_.end();) {
      Session* session = it->second->getReferencedObject();
      if (session->file_store()->RelinkFileHandles(gone_fails)) {
        ++it;
        continue;
      }
      relinked = false;
      // A session left without files goes only while unreferenced, since a request holding a
      // reference still uses the pointer. One that kept some of its files stays as well.
      if (session->file_store()->GetSize() == 0 && it->second->getRefCount() == 0) {
        it = client_sessions_.erase(it);  // destroys the session
        continue;
      }
      ++it;
    }
    if (!relinked) {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to relink inodes");
      return false;
    }
  }
  return DecodeLockStates(dec, true);
}

bool SessionStore::DecodeFromBuf(const char* buf, unsigned long len, NodeType type, bool gone_fails) {
  // A thread must not lock a std::shared_mutex it already holds. LoadFromFile has this lock when
  // it decodes and therefore calls the unlocked form directly.
  std::unique_lock<std::shared_mutex> guard(type == NodeType::kClient ? client_sessions_lock_ : meta_sessions_lock_);
  return DecodeFromBufUnlocked(buf, len, type, gone_fails);
}

bool SessionStore::LoadFromFile(const std::string& path, NodeType type) {
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Load session from fpath={}", path);
  if (path.empty()) return false;
  if (!ImageType(type)) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Invalid node type={}", NodeTypeToStr(type));
    DumpStack();
    return false;
  }
  // SaveToFile holds the same lock while it replaces the file, so a load and a save of one type on
  // this store never overlap.
  std::unique_lock<std::shared_mutex> guard(type == NodeType::kClient ? client_sessions_lock_ : meta_sessions_lock_);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to open fpath={} err={}", path, strerror(errno));
    return false;
  }
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to stat fpath={} err={}", path, strerror(errno));
    return false;
  }
  if (st.st_size == 0) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Session file={} exists and is empty", path);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to alloc memory to read session file={}", path);
    return false;
  }
  // One read returns at most about 2 GiB; larger images take several.
  size_t done = 0;
  ssize_t n = 0;
  // A read may return less than asked for, so it continues at done. An interrupted read is
  // repeated; end of file, when the file has become shorter since fstat, or any other error ends
  // the loop with what was read so far.
  while (done < size) {
    n = read(fd, buf.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == 0) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to read session file={} err={}", path, n);
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to decode from file={}", path);
    return false;
  }
  // Passes done, not size, because only that many bytes were filled. An image cut short is not
  // refused by its length here; it fails when the decoder runs out of input.
  if (!DecodeFromBufUnlocked(buf.get(), done, type)) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to decode from file={}", path);
    return false;
  }
  return true;
}

bool SessionStore::DecodeLockStates(Decoder& dec, bool tryDisposal) {
  uint32_t count = 0;
  dec.Get(count);
  if (!dec.Good()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries still to come after this one, for the log lines only: with a count of 3 the first
    // entry gives 2.
    const uint32_t left = count - i - 1;
    EntryInfo ei;
    dec % ei;
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode ei count={}", left);
      return false;
    }
    std::shared_ptr<FileInode> inode;
    // Each successful reference is paired with one ReleaseLockInode on every path below. Without
    // fileOps_ the result is InternalError and inode stays null, so the release is not reached
    // through a null pointer.
    OrvuErr err = fileOps_ ? fileOps_->RefLockInode(ei, tryDisposal, inode) : OrvuErr::InternalError;
    LockState* target = nullptr;
    if (err == OrvuErr::OK && inode) target = fileOps_->LockStateOf(*inode);
    if (err == OrvuErr::OK && !target) err = OrvuErr::InternalError;
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kSessions, err == OrvuErr::DontExist ? kLogInfo : kLogWarn, "Failed to ref file ei={} err={}",
               ei.str(), OrvuErrToStr(err));
      if (inode) fileOps_->ReleaseLockInode(ei, inode);
      // A missing file is the one error that lets the loop go on. Its target stays null, but its
      // lock block still has to be read, because the next entry begins right behind it.
      if (err != OrvuErr::DontExist) return false;
    }
    // Read into a copy, so a damaged block leaves the inode's locks as they were. A resync's
    // image or a moved file's arrives while requests may lock the same inode: under its lock.
    bool decoded;
    {
      // Stays empty when there is no target or its inode has no mutex to offer. Otherwise it
      // covers both the copy and the assignment back, so a lock granted in between cannot be
      // overwritten by the older copy.
      std::unique_lock<std::shared_mutex> guard;
      if (std::shared_mutex* m = target ? fileOps_->LockStateMutexOf(*inode) : nullptr) {
        guard = std::unique_lock<std::shared_mutex>(*m);
      }
      LockState state = target ? *target : LockState();
      state.Decode(dec);
      decoded = dec.Good();
      if (decoded && target) {
        // Restored waiters count towards their clients' caps as queued ones do.
        lockengine::WaiterTallyScope tally(*target);
        *target = std::move(state);
      }
    }
    if (!decoded) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode lock count={} ei={}", left, ei.str());
      if (target) fileOps_->ReleaseLockInode(ei, inode);
      return false;
    }
    if (target) fileOps_->ReleaseLockInode(ei, inode);
  }
  return true;
}

// Every client session gets a record, even one without a file of this entry, so the count can be
// written up front from the map's size. The client id appears twice, as map key and as the
// session's own id, and DecodeByEid insists that the two agree.
uint32_t SessionStore::EncodeByEid(Encoder& enc, const std::string& entryId) {
  enc.Put<uint32_t>(kImageMarker);
  enc.Put<uint32_t>(kImageVersion);
  enc.Put<uint32_t>(static_cast<uint32_t>(client_sessions_.size()));
  uint32_t files = 0;
  for (const auto& [id, holder] : client_sessions_) {
    Session* session = holder->getReferencedObject();
    enc.Put<uint32_t>(id);
    enc.Put<uint32_t>(session->id());
    enc.Put<uint32_t>(static_cast<uint32_t>(session->type()));
    files += session->file_store()->EncodeByEid(enc, entryId);
  }

  const uint32_t countAt = enc.position();
  enc.Put<uint32_t>(0);
  const bool countFits = enc.buffer() != nullptr && enc.capacity() != 0;
  uint32_t count = 0;
  bool unsupported = false;
  for (const auto& [id, holder] : client_sessions_) {
    holder->getReferencedObject()->file_store()->ForEachFileUnlocked([&](SessionFile& file) {
      // Tested before the entry id is compared, so one open file without this support stops the
      // move even if it belongs to a different entry.
      if (!file.rof.support) {
        ORVU_LOG(LogTopic::kSessions, kLogWarn, "client dont support rof sf={}", file.ToStr());
        unsupported = true;
        return false;
      }
      if (file.rof.renamed) {
        ORVU_LOG(LogTopic::kSessions, kLogCtx, "sf is rof renamed sf={}", file.ToStr());
        return true;
      }
      if (file.ei.entry_id != entryId) return true;
      // Inodes are not deduplicated here, unlike in EncodeLockStates: two clients with the same
      // file open produce two entries carrying the same lock state.
      LockState* state = file.fptr && fileOps_ ? fileOps_->LockStateOf(*file.fptr) : nullptr;
      enc % file.ei;
      // A file without inode reference holds no locks here: its block is an empty one.
      if (state) {
        state->Encode(enc);
      } else {
        LockState().Encode(enc);
      }
      ++count;
      return true;
    });
    // Leaves before the count is patched, so the lock-state count in the buffer is still 0. The
    // result is the only sign that the image is unfinished.
    if (unsupported) return 0xFFFFFFFFu;
  }
  if (countFits) enc.PatchU32(countAt, count);
  return files;
}

std::pair<std::shared_ptr<char[]>, uint32_t> SessionStore::EncodeRelated(const std::string& entryId,
                                                                        int& fileCount) {
  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  Encoder measure;
  // The unsupported result 0xFFFFFFFF becomes -1 as an int. In the failures after this point
  // fileCount may still hold an ordinary number, so a caller has to look at the buffer too.
  fileCount = static_cast<int>(EncodeByEid(measure, entryId));
  // An unfinished image is never handed out: the caller sees -1 and moves no sessions.
  if (fileCount == -1) return {nullptr, 0};
  const uint32_t size = measure.position();
  if (size == 0) return {nullptr, 0};
  std::shared_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return {nullptr, 0};
  Encoder enc(buf.get(), size);
  fileCount = static_cast<int>(EncodeByEid(enc, entryId));
  if (!enc.Ok() || enc.position() != size || fileCount == -1) {
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to encode eid={}", entryId);
    return {nullptr, 0};
  }
  return {std::move(buf), size};
}

// Returns nothing: the caller checks the decoder, which on success stands at the lock-state
// section. Sessions handled before a bad record keep the files they were given, and their ids stay
// in newIds.
void SessionStore::DecodeByEid(Decoder& dec, const std::string& entryId, const EntryInfo& newEntry,
                               std::map<uint32_t, std::map<uint32_t, uint32_t>>& newIds, bool useGivenIds) {
  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  uint32_t marker = 0;
  uint32_t version = 0;
  dec.Get(marker);
  dec.Get(version);
  if (!dec.Good() || marker != kImageMarker || (version != 3 && version != 4)) {
    dec.Fail();
    ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode eid={} header={} version={}", entryId, marker, version);
    return;
  }
  uint32_t count = 0;
  dec.Get(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t clientId = 0;
    dec.Get(clientId);
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode clientid eid={}", entryId);
      return;
    }
    uint32_t id = 0;
    uint32_t type = 0;
    dec.Get(id);
    dec.Get(type);
    // Only the client session of that id may take the files (see DecodeSession).
    if (dec.Good() && (id != clientId || type != static_cast<uint32_t>(NodeType::kClient))) dec.Fail();
    auto session = std::make_unique<Session>(id, NodeType::kClient, 0, fileOps_);
    if (dec.Good()) session->file_store()->DecodeByEid(dec, entryId);
    if (!dec.Good()) {
      session->file_store()->RemoveAllFiles();
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode session eid={} i={} elem_count={}", entryId, i, count);
      return;
    }
    // Creates an empty map for a client not listed yet, so newIds ends up naming each client of
    // the image, including those without files.
    std::map<uint32_t, uint32_t>& ids = newIds[clientId];
    auto it = client_sessions_.find(clientId);
    if (it != client_sessions_.end()) {
      // The client already has a session here with file ids of its own, so the moved files may get
      // different ids. The mapping lets the other side follow the change.
      it->second->getReferencedObject()->file_store()->MergeSessionFilesAndSetNewKey(session->file_store(), newEntry,
                                                                                      ids, useGivenIds);
      continue;  // the new session's index still names the moved files; it frees none of them
    }
    // From here the map's holder owns the session, and added is only a borrowed pointer, valid
    // while the client map lock keeps the session in place.
    Session* added = session.release();
    client_sessions_.emplace(clientId, std::make_unique<SessionReferencer>(added));
    std::list<uint32_t> relinked;
    added->file_store()->GetRofInfosAndRelink(newEntry, relinked);
    if (!useGivenIds) {
      // A newly added session has no earlier files to collide with, so its files keep their ids
      // and are recorded as mapped to themselves, for example 7 to 7.
      for (uint32_t fileId : relinked) ids[fileId] = fileId;
    }
  }
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Decoded client sessions eid={} count={}", entryId, client_sessions_.size());
}
