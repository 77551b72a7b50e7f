// File operations for reading and editing a stopped server's session files in a test: loading
// re-opens every handle, and offline there is no metadata store to open them in. The lock
// states of the files are skipped (as for files that are gone), so an edited file written back
// carries none.
#pragma once

#include <memory>

#include "mds/session/SessionFileOps.h"

namespace e2e {

class OfflineFileOps : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext&) override { return OrvuErr::OK; }
  OrvuErr CloseFile(std::shared_ptr<FileInode>&, EntryInfo*, unsigned, unsigned, bool, bool) override {
    return OrvuErr::OK;
  }
  LockState* LockStateOf(FileInode&) override { return nullptr; }
  OrvuErr RefLockInode(EntryInfo&, bool, std::shared_ptr<FileInode>&) override { return OrvuErr::DontExist; }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>&) override {}
};

}  // namespace e2e
