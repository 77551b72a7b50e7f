/*
 * Keeps the open files of one session by id, each in a reference-counting holder that owns it.
 * Requests take a file with RefFile and give it back with ReleaseFile; a removal that meets a
 * reference only marks the file, and the last release then closes and frees it. Files also arrive
 * from another store by a merge or from an image, and those from an image need their inodes opened
 * again. RelinkFileHandles, MergeSessionFiles and the Encode pair for whole stores take no lock,
 * so their caller must keep other threads out.
 */
#include "mds/session/SessionFileStore.h"

#include <sys/time.h>

#include <mutex>
#include <random>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/session/SessionFileOps.h"

namespace {

constexpr uint32_t kListMarker = 0xFFFFFFFFu;

// Ids start at a pseudo-random point so that a client reconnecting after a restart is unlikely to
// meet its old handles under new files.
uint32_t RandomStartId() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::minstd_rand rng(static_cast<uint32_t>(tv.tv_usec));
  // The upper bound is half of the id range, so at least two billion increments follow before the
  // ids wrap around.
  return std::uniform_int_distribution<uint32_t>(0, 2147483647u)(rng);
}

}  // namespace

SessionFileStore::SessionFileStore(SessionFileOps* fileOps) : last_sfid_(RandomStartId()), fileOps_(fileOps) {}

SessionFileStore::~SessionFileStore() {
  // Files still listed are not freed here. After a merge the holders of the source store still
  // point at files that the target store now owns, and freeing them here would destroy them twice.
  for (auto& [id, holder] : files_) holder->setOwnsObject(false);
}

uint32_t SessionFileStore::GenSessionFileIDUnlocked() {
  // Increments before testing: with last_sfid_ 7 and id 8 taken, the result is 9. After the
  // highest 32-bit value the search goes on at 0. The id is not reserved, so the lock must be held
  // until the file is inserted.
  do {
    ++last_sfid_;
  } while (files_.count(last_sfid_));
  return last_sfid_;
}

uint32_t SessionFileStore::GenSessionFileID() { return GenSessionFileIDUnlocked(); }

bool SessionFileStore::RelinkFileHandles(bool gone_fails) {
  bool result = true;
  for (auto it = files_.begin(); it != files_.end();) {
    SessionFile* file = it->second->getReferencedObject();
    // A renamed file has empty references on purpose and must stay that way, so it is passed over
    // like one that is fully linked.
    if (file->rof.renamed || (file->dptr && file->fptr)) {
      ++it;
      continue;
    }
    // Without file operations each file that needs an open counts as failed and is dropped.
    OrvuErr err = fileOps_ ? file->Reopen(*fileOps_, true) : OrvuErr::InternalError;
    ORVU_LOG(LogTopic::kSessions, kLogInfo, "Open file got err={} sf={:x} peid={} eid={} f={}", OrvuErrToStr(err),
             file->id, file->ei.parent_entry_id, file->ei.entry_id, file->ei.file_name);
    if (err == OrvuErr::OK) {
      ++it;
      continue;
    }
    // A file that no longer exists is a failure only with gone_fails; other errors always are. The
    // file leaves the store in either case, and the loop goes on with the rest.
    if (err != OrvuErr::DontExist || gone_fails) result = false;
    it = files_.erase(it);  // frees the file
  }
  return result;
}

// Leaves out sac, rof and the inode references, so stores that differ only there are equal. The
// size test comes first because the loop checks only the end of this map while it advances both
// iterators.
bool SessionFileStore::operator==(const SessionFileStore& other) const {
  if (last_sfid_ != other.last_sfid_ || files_.size() != other.files_.size()) return false;
  for (auto a = files_.begin(), b = other.files_.begin(); a != files_.end(); ++a, ++b) {
    const SessionFile* fa = a->second->getReferencedObject();
    const SessionFile* fb = b->second->getReferencedObject();
    if (a->first != b->first || fa->af != fb->af || fa->sa != fb->sa || fa->id != fb->id || !(fa->ei == fb->ei) ||
        fa->remove_pending != fb->remove_pending) {
      return false;
    }
  }
  return true;
}

// On a taken id the file stays the caller's.
bool SessionFileStore::InsertUnlocked(SessionFile* file, uint32_t id) {
  // The holder is built only after the id proved free. Built earlier, it would own the file and
  // delete it on a taken id, although the caller still owns it then.
  auto [it, inserted] = files_.try_emplace(id, nullptr);
  if (inserted) it->second = std::make_unique<FileReferencer>(file);
  return inserted;
}

// Takes ownership of file. The id is written into the file before the insertion, so that it agrees
// with the map key as soon as others can find it.
uint32_t SessionFileStore::AddFile(SessionFile* file) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  uint32_t id = GenSessionFileIDUnlocked();
  file->id = id;
  if (!InsertUnlocked(file, id)) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Unexpected sfid sf={}", file->ToStr());
    delete file;
    return id;
  }
  ORVU_LOG(LogTopic::kSessions, kLogCtx, "Inserted sf={}", file->ToStr());
  return id;
}

bool SessionFileStore::AddFile(SessionFile* file, uint32_t id) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (files_.count(id)) {
    // The store consumes the file even on failure, so the caller must not use the pointer after
    // false.
    delete file;
    return false;
  }
  file->id = id;
  InsertUnlocked(file, id);
  return true;
}

SessionFile* SessionFileStore::AddAndRefRecoveryFile(SessionFile* file) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  // Uses the id the file already carries. On null the file still belongs to the caller, unlike
  // with AddFile.
  if (!InsertUnlocked(file, file->id)) return nullptr;
  // Referenced under the same lock as the insertion, so no RemoveFile can find the file with a
  // count of 0 in between.
  return files_.at(file->id)->reference();
}

SessionFile* SessionFileStore::RefFile(uint32_t id) {
  // A shared lock is enough: the count is atomic, and a removal needs the exclusive lock, so it
  // sees either no entry or the raised count.
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = files_.find(id);
  if (it == files_.end()) return nullptr;
  return it->second->reference();
}

void SessionFileStore::ReleaseFile(SessionFile* file, EntryInfo* entry) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = files_.find(file->id);
  // A different file under the id means the caller's file is long gone from this store.
  if (it == files_.end() || it->second->getReferencedObject() != file) return;

  // The count still includes the caller's own reference. With remove_pending and a count of 2 it
  // drops to 1 and the file stays; with a count of 1 the code below closes it. Without
  // remove_pending the count may reach 0 and the file stays open in the store.
  if (!file->remove_pending || it->second->getRefCount() > 1) {
    it->second->release();
    return;
  }

  // Copied out because the erase below frees the file. The copied pointer also keeps the inode
  // alive for CloseFile.
  std::shared_ptr<FileInode> inode = file->fptr;
  const uint32_t id = file->id;
  const uint32_t accessFlags = file->af;
  const uint32_t shareAccess = file->sa;
  it->second->release();
  files_.erase(it);  // frees the file

  // A file that was renamed away has no inode reference any more, so it is freed without a close.
  if (!inode || !fileOps_) return;
  // Runs with the exclusive lock still held, so CloseFile must not call back into this store.
  OrvuErr err = fileOps_->CloseFile(inode, entry, accessFlags, shareAccess, false, false);
  if (err != OrvuErr::OK) {
    static const EntryInfo kNoEntry;
    const EntryInfo& named = entry ? *entry : kNoEntry;
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Faild to close file sfid={} peid={} eid={} fname={} err={}",
             StringTk::UIntToHexStr(id), named.parent_entry_id, named.entry_id, named.file_name, OrvuErrToStr(err));
  }
}

bool SessionFileStore::RemoveFile(uint32_t id) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = files_.find(id);
  // An id that is already gone counts as removed, so repeating the call does no harm.
  if (it == files_.end()) return true;
  if (it->second->getRefCount() != 0) {
    // From here on the file waits for ReleaseFile, which closes and frees it when the last
    // reference goes.
    it->second->getReferencedObject()->remove_pending = true;
    return false;
  }
  // Frees the file without calling CloseFile; counting the open as closed on the inode is left to
  // the caller.
  files_.erase(it);
  return true;
}

void SessionFileStore::RemoveAllFiles(std::list<SessionFile*>* outFiles, std::list<uint32_t>* outReferencedIds) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (auto& [id, holder] : files_) {
    outFiles->push_back(holder->getReferencedObject());
    if (holder->getRefCount() != 0) outReferencedIds->push_back(id);
    // Ownership passes to the caller with outFiles, so the holder must let go before clear()
    // destroys it. Referenced files are handed over as well, and outReferencedIds tells which ones
    // they are.
    holder->setOwnsObject(false);
  }
  files_.clear();
}

bool SessionFileStore::RemoveAllFilesUnlessReferenced(std::list<SessionFile*>* outFiles,
                                                      std::list<uint32_t>* outReferencedIds) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  // A first pass without changes makes this all or nothing: with file 3 free and file 5
  // referenced, the list gets 5 and both files stay.
  for (const auto& [id, holder] : files_) {
    if (holder->getRefCount() != 0) outReferencedIds->push_back(id);
  }
  // The caller must pass an empty list, because ids already in it would count as references.
  if (!outReferencedIds->empty()) return false;
  for (auto& [id, holder] : files_) {
    outFiles->push_back(holder->getReferencedObject());
    holder->setOwnsObject(false);
  }
  files_.clear();
  return true;
}

size_t SessionFileStore::GetSize() {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return files_.size();
}

void SessionFileStore::GetCurrentOpenFiles(std::vector<EntryInfo>& entries, std::vector<uint32_t>& accessFlags,
                                           std::vector<uint32_t>& shareAccess) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  // Appends in ascending id order, one element to each vector, so equal positions belong together
  // if the vectors had equal lengths before. Files that were renamed away are included.
  for (const auto& [id, holder] : files_) {
    const SessionFile* file = holder->getReferencedObject();
    entries.push_back(file->ei);
    accessFlags.push_back(file->af);
    shareAccess.push_back(file->sa);
  }
}

bool SessionFileStore::RelinkUnlocked(SessionFile* file) { return fileOps_ && file->RelinkFileHandle(*fileOps_); }

void SessionFileStore::GetRofInfosAndRelink(const EntryInfo& entry, std::list<uint32_t>& ids) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  for (const auto& [key, holder] : files_) {
    SessionFile* file = holder->getReferencedObject();
    file->ei = entry;
    if (file->rof.renamed) continue;
    bool relinked = RelinkUnlocked(file);
    // The id is reported whether or not the file could be opened again.
    ids.push_back(file->id);
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "Relink sf invalid by eid={} key={} sfid={:x} relink_ok={}",
             entry.entry_id, key, file->id, relinked);
  }
}

void SessionFileStore::MergeSessionFilesAndSetNewKey(SessionFileStore* other, const EntryInfo& entry,
                                                     std::map<uint32_t, uint32_t>& newIds, bool useGivenIds) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  // The holders stay in other and still point at the files, which this store owns from now on.
  // Afterwards other may only be destroyed, which frees none of them.
  for (const auto& [oldId, holder] : other->files_) {
    SessionFile* file = holder->getReferencedObject();
    uint32_t newId;
    if (useGivenIds) {
      // Here newIds is an input and must name each old id, because a missing one would read as 0.
      // In the other branch it is an output: with last_sfid_ 40 and the next ids free, old ids 5
      // and 6 become 41 and 42.
      newId = newIds[oldId];
    } else {
      newId = GenSessionFileIDUnlocked();
      newIds[oldId] = newId;
      ORVU_LOG(LogTopic::kSessions, kLogDbg, "Connect old_sfid={:x} with new_sfid={:x} new_ei={}", oldId, newId,
               entry.str());
    }
    if (!InsertUnlocked(file, newId)) {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to merge sfid={:x}", newId);
      delete file;
      continue;
    }
    // The key has changed, so the id inside the file must follow it. The entry is replaced before
    // the relink because the open uses it.
    file->id = newId;
    file->rof.renamed = false;
    file->rof.support = true;
    file->ei = entry;
    // The result is not used: a file that cannot be opened stays in the store with the references
    // it had.
    RelinkUnlocked(file);
  }
}

void SessionFileStore::InvalidateRofSessionFile(const std::string& entryId, uint32_t newOwnerId,
                                                const std::string& newParentId,
                                                const std::map<uint32_t, uint32_t>& newIds, const std::string& aux) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (const auto& [oldId, newId] : newIds) {
    if (files_.empty()) break;
    // newIds maps old id to new id, as MergeSessionFilesAndSetNewKey fills it. Ids that this store
    // does not have are skipped.
    auto it = files_.find(oldId);
    if (it == files_.end()) continue;
    SessionFile* file = it->second->getReferencedObject();
    // The id alone is not enough, as it may belong to another file by now. A file already marked
    // keeps its first destination.
    if (file->ei.entry_id != entryId || file->rof.renamed) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Unexpected sf id={:x} sfeid={} renamed={} eid={} key={}", file->id,
               file->ei.entry_id, file->rof.renamed, entryId, oldId);
      continue;
    }
    if (!file->rof.support) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "Rof not supported");
    file->rof.renamed = true;
    file->rof.new_owner_id = newOwnerId;
    file->rof.new_sfid = newId;
    file->rof.new_peid = newParentId;
    file->rof.new_aux = aux;
    // The file itself stays in the store, so its old id still leads to the new place. Without
    // fptr, a later ReleaseFile frees it without closing the inode.
    file->fptr.reset();
    file->dptr.reset();
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "Set sf id={:x} sfeid={} rof={}", file->id, file->ei.entry_id,
             file->rof.ToStr());
  }
}

uint32_t SessionFileStore::EncodeByEid(Encoder& enc, const std::string& entryId) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  enc.Put<uint32_t>(kListMarker);
  enc.Put<uint32_t>(kSessionFileListVersion);
  const uint32_t countAt = enc.position();
  // The number of matches is known only after the walk, so a 0 is written and patched later. Of
  // three files with this entry id, one of them renamed, the count becomes 2.
  enc.Put<uint32_t>(0);
  const bool countFits = enc.buffer() != nullptr && enc.capacity() != 0;

  uint32_t count = 0;
  for (const auto& [id, holder] : files_) {
    const SessionFile* file = holder->getReferencedObject();
    if (file->ei.entry_id != entryId) continue;
    if (file->rof.renamed) {
      ORVU_LOG(LogTopic::kSessions, kLogDbg, "Skipped encode sf eid={} sfid={:x}", entryId, file->id);
      continue;
    }
    SessionFile::EncodeFmt(kSessionFileFmtNewest, file, enc);
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "Encoded sf eid={} sfid={:x}", entryId, file->id);
    ++count;
  }
  if (countFits) enc.PatchU32(countAt, count);
  return count;
}

// No allocation depends on a count read from the input: each file is created only once the
// bytes before it were read, and each record takes at least 47 bytes, so a forged count ends at
// the end of the input.
void SessionFileStore::DecodeByEid(Decoder& dec, const std::string& entryId) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  uint32_t marker = 0;
  uint32_t version = 0;
  uint32_t count = 0;
  dec.Get(marker);
  dec.Get(version);
  dec.Get(count);
  if (!dec.Good()) return;
  const uint32_t format = SessionFileFormatOfVersion(version);

  for (uint32_t i = 0; i < count; ++i) {
    auto file = std::make_unique<SessionFile>();
    SessionFile::EncodeFmt(format, file.get(), dec);
    // Files inserted before the failure stay in the store, so the caller has to check the decoder.
    if (!dec.Good()) return;
    ORVU_LOG(LogTopic::kSessions, kLogCtx, "sf decode by eid={} old_key={}", entryId, file->id);
    file->rof.support = true;
    file->rof.renamed = false;
    const uint32_t id = file->id;
    // On a taken id the existing file stays and the unique_ptr frees the one just read.
    if (InsertUnlocked(file.get(), id)) file.release();
  }
  ORVU_LOG(LogTopic::kSessions, kLogCtx, "Finish session decode size={}, eid={}", count, entryId);
}

void SessionFileStore::Encode(const SessionFileStore* store, Encoder& enc) {
  enc.Put<uint32_t>(kListMarker);
  enc.Put<uint32_t>(kSessionFileListVersion);
  // Saved so that a store read back goes on numbering after the last id given out.
  enc.Put<uint32_t>(store->last_sfid_);
  enc.Put<uint32_t>(static_cast<uint32_t>(store->files_.size()));
  for (const auto& [id, holder] : store->files_) {
    const SessionFile* file = holder->getReferencedObject();
    enc.Put<uint32_t>(id);
    SessionFile::EncodeFmt(kSessionFileFmtNewest, file, enc);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Encoded id={} ei={}", id, file->ei.str());
  }
  ORVU_LOG(LogTopic::kSessions, kLogInfo, "Encoded session files nr={} ser.size={} last_sfid={}",
           store->files_.size(), enc.position(), store->last_sfid_);
}

// As in DecodeByEid, the count read from the input drives no allocation.
void SessionFileStore::Encode(SessionFileStore* store, Decoder& dec) {
  // The first word tells two layouts apart. The words 0xFFFFFFFF, 3, 41, 2 mean version 3, last id
  // 41 and two files; 41, 2 mean the same id and count, but records with only the base fields.
  uint32_t head = 0;
  dec.Get(head);
  uint32_t format = kSessionFileFmtBase;
  uint32_t lastSfid = head;
  if (head == kListMarker) {
    uint32_t version = 0;
    dec.Get(version);
    format = SessionFileFormatOfVersion(version);
    dec.Get(lastSfid);
  }
  if (!dec.Good()) return;
  store->last_sfid_ = lastSfid;

  uint32_t count = 0;
  dec.Get(count);
  if (!dec.Good()) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    dec.Get(key);
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode key i={} count={} fmt={}", i, count, format);
      return;
    }
    auto file = std::make_unique<SessionFile>();
    SessionFile::EncodeFmt(format, file.get(), dec);
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kSessions, kLogErr, "Failed to decode sf i={} count={} fmt={}", i, count, format);
      return;
    }
    // The index key is what requests look the file up by; the file must agree with it.
    file->id = key;
    // When a key comes twice, the first file stays and the second is freed.
    if (store->InsertUnlocked(file.get(), key)) file.release();
  }
}

OrvuErr SessionFileStore::PerformAsyncCleanup(EntryInfo* entry, std::shared_ptr<FileInode> inode,
                                              uint32_t accessFlags, uint32_t shareAccess) {
  if (!fileOps_) return OrvuErr::InternalError;
  // Closes the inode at once in the calling thread, without touching the files or the lock of the
  // store.
  return fileOps_->CloseFile(inode, entry, accessFlags, shareAccess, false, false);
}

// Frees the files whatever their reference counts are, takes no lock and closes no inode.
void SessionFileStore::RemoveAllFiles() { files_.clear(); }

// Files keep their ids and inode references, and on a clash the local file wins. The holders in
// other still point at the files, moved or deleted, so other may only be destroyed afterwards.
void SessionFileStore::MergeSessionFiles(SessionFileStore* other) {
  for (auto& [id, holder] : other->files_) {
    SessionFile* incoming = holder->getReferencedObject();
    auto existing = files_.find(id);
    if (existing != files_.end()) {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Found same sfid local={} other={}",
               existing->second->getReferencedObject()->ToStr(), incoming->ToStr());
      delete incoming;
      continue;
    }
    if (!InsertUnlocked(incoming, id)) {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to merge sessionfilestore. id={}", id);
      delete incoming;
    }
  }
}

int64_t SessionFileStore::GetRefCount(uint32_t id) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = files_.find(id);
  // A result of -1 means there is no such file, while 0 means it is stored but not in use.
  return it == files_.end() ? -1 : it->second->getRefCount();
}
