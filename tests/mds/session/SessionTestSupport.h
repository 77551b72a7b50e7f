// Test doubles for the session tests: a recording metadata-store side, token inodes (never
// dereferenced), entries, and a capture of the process log.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/Logger.h"
#include "tests/support/LogCapture.h"
#include "mds/session/LockState.h"
#include "mds/session/SessionFileOps.h"

namespace session_test {

// Opaque inodes for identity checks only: the pointer is borrowed from a token.
template <typename T>
std::shared_ptr<T> Token() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

inline EntryInfo MakeEntry(const std::string& eid, const std::string& peid = "P1", const std::string& name = "f",
                           uint32_t flags = 0) {
  return EntryInfo(7, peid, eid, name, DirEntryType::kRegularFile, flags);
}

struct CloseCall {
  FileInode* inode;
  EntryInfo* entry;
  std::string entryId;  // of *entry at the time of the call; empty without an entry
  unsigned accessFlags;
  unsigned shareAccess;
  bool flag;
  bool skipS3Log;
};

struct OpenCall {
  EntryInfo entry;
  uint32_t accessFlags;
  uint32_t shareAccess;
  bool allowSecondLookup;
};

// Closes always give `result`. Opens give the result scripted for the entry id (OK when none
// is) and hand out fresh token inodes on success.
class RecordingFileOps : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext& ctx) override {
    std::lock_guard<std::mutex> guard(mutex);
    opens.push_back(OpenCall{*ctx.entry, ctx.accessFlags, ctx.shareAccess, ctx.allowSecondLookup});
    auto it = openResults.find(ctx.entry->entry_id);
    OrvuErr err = it == openResults.end() ? OrvuErr::OK : it->second;
    if (err == OrvuErr::OK) {
      ctx.dir = Token<DirInode>();
      ctx.inode = Token<FileInode>();
    }
    return err;
  }

  OrvuErr CloseFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned accessFlags, unsigned shareAccess,
                    bool flag, bool skipS3Log) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(CloseCall{inode.get(), entry, entry ? entry->entry_id : std::string(), accessFlags, shareAccess,
                              flag, skipS3Log});
    return result;
  }

  std::vector<CloseCall> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  std::vector<OpenCall> Opens() {
    std::lock_guard<std::mutex> guard(mutex);
    return opens;
  }

  // Lock members per token inode, created on first use.
  LockState* LockStateOf(FileInode& inode) override {
    std::lock_guard<std::mutex> guard(mutex);
    return &lockStates[&inode];
  }
  // The inodes of lockInodes by entry id; DontExist for others, or the scripted refResults.
  OrvuErr RefLockInode(EntryInfo& entry, bool tryDisposal, std::shared_ptr<FileInode>& inode) override {
    std::lock_guard<std::mutex> guard(mutex);
    lockRefs.push_back({entry.entry_id, tryDisposal});
    auto scripted = refResults.find(entry.entry_id);
    if (scripted != refResults.end()) return scripted->second;
    auto it = lockInodes.find(entry.entry_id);
    if (it == lockInodes.end()) return OrvuErr::DontExist;
    inode = it->second;
    ++lockRefsHeld;
    return OrvuErr::OK;
  }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>& inode) override {
    std::lock_guard<std::mutex> guard(mutex);
    inode.reset();
    --lockRefsHeld;
  }

  std::mutex mutex;
  std::map<FileInode*, LockState> lockStates;
  std::map<std::string, std::shared_ptr<FileInode>> lockInodes;
  std::map<std::string, OrvuErr> refResults;
  std::vector<std::pair<std::string, bool>> lockRefs;
  int lockRefsHeld = 0;
  std::vector<CloseCall> calls;
  std::vector<OpenCall> opens;
  std::map<std::string, OrvuErr> openResults;
  OrvuErr result = OrvuErr::OK;
};

using ::LogCapture;

}  // namespace session_test
