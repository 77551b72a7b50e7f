// Session file operations for a session store that reaches no metadata store: a re-open finds
// nothing (NotSupported), a close succeeds, and no inode's locks are restored. For tests of the
// requests and streams around the sessions, which never open a file through them.
#pragma once

#include <memory>

#include "common/toolkit/OrvuErr.h"
#include "mds/session/SessionFileOps.h"

namespace testsupport {

class NoFileOps : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext&) override { return OrvuErr::NotSupported; }
  OrvuErr CloseFile(std::shared_ptr<FileInode>&, EntryInfo*, unsigned, unsigned, bool, bool) override {
    return OrvuErr::OK;
  }
  LockState* LockStateOf(FileInode&) override { return nullptr; }
  OrvuErr RefLockInode(EntryInfo&, bool, std::shared_ptr<FileInode>&) override { return OrvuErr::NotSupported; }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>&) override {}
};

}  // namespace testsupport
