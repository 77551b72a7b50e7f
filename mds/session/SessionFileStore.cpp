#include "mds/session/SessionFileStore.h"

#include <sys/time.h>

#include <mutex>
#include <random>

#include "common/toolkit/Log.h"
#include "mds/session/SessionFileOps.h"

namespace {

// Ids start at a pseudo-random point so that a client reconnecting after a restart is unlikely to
// meet its old handles under new files.
uint32_t RandomStartId() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::minstd_rand rng(static_cast<uint32_t>(tv.tv_usec));
  return std::uniform_int_distribution<uint32_t>(0, 2147483647u)(rng);
}

}  // namespace

SessionFileStore::SessionFileStore(SessionFileOps* fileOps) : last_sfid_(RandomStartId()), fileOps_(fileOps) {}

SessionFileStore::~SessionFileStore() {
  for (auto& [id, holder] : files_) holder->setOwnsObject(false);
}

uint32_t SessionFileStore::GenSessionFileIDUnlocked() {
  do {
    ++last_sfid_;
  } while (files_.count(last_sfid_));
  return last_sfid_;
}

uint32_t SessionFileStore::GenSessionFileID() { return GenSessionFileIDUnlocked(); }

bool SessionFileStore::InsertUnlocked(SessionFile* file, uint32_t id) {
  return files_.try_emplace(id, std::make_unique<FileReferencer>(file)).second;
}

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
    delete file;
    return false;
  }
  file->id = id;
  InsertUnlocked(file, id);
  return true;
}

SessionFile* SessionFileStore::AddAndRefRecoveryFile(SessionFile* file) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto [it, inserted] = files_.try_emplace(file->id, nullptr);
  if (!inserted) return nullptr;
  it->second = std::make_unique<FileReferencer>(file);
  return it->second->reference();
}

SessionFile* SessionFileStore::RefFile(uint32_t id) {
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

  if (!file->remove_pending || it->second->getRefCount() > 1) {
    it->second->release();
    return;
  }

  std::shared_ptr<FileInode> inode = file->fptr;
  const uint32_t id = file->id;
  const uint32_t accessFlags = file->af;
  const uint32_t shareAccess = file->sa;
  it->second->release();
  files_.erase(it);  // frees the file

  if (!inode || !fileOps_) return;
  OrvuErr err = fileOps_->CloseFile(inode, entry, accessFlags, shareAccess, false, false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Faild to close file sfid={:X} err={}", id, OrvuErrToStr(err));
  }
}

bool SessionFileStore::RemoveFile(uint32_t id) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = files_.find(id);
  if (it == files_.end()) return true;
  if (it->second->getRefCount() != 0) {
    it->second->getReferencedObject()->remove_pending = true;
    return false;
  }
  files_.erase(it);
  return true;
}

void SessionFileStore::RemoveAllFiles(std::list<SessionFile*>* outFiles, std::list<uint32_t>* outReferencedIds) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (auto& [id, holder] : files_) {
    outFiles->push_back(holder->getReferencedObject());
    if (holder->getRefCount() != 0) outReferencedIds->push_back(id);
    holder->setOwnsObject(false);
  }
  files_.clear();
}

size_t SessionFileStore::GetSize() {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return files_.size();
}

OrvuErr SessionFileStore::PerformAsyncCleanup(EntryInfo* entry, std::shared_ptr<FileInode> inode,
                                              uint32_t accessFlags, uint32_t shareAccess) {
  if (!fileOps_) return OrvuErr::InternalError;
  return fileOps_->CloseFile(inode, entry, accessFlags, shareAccess, false, false);
}

void SessionFileStore::RemoveAllFiles() { files_.clear(); }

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
  return it == files_.end() ? -1 : it->second->getRefCount();
}
