// Start-up's end of the disposal records that wait for the last close of a file unlinked while
// open (cf_pending_disposal): that close belonged to the previous run.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

class FileInode;
class MetaStore;
class SessionStore;

namespace disposal {

// Entry id -> an inode a reopened handle holds.
using HeldFiles = std::multimap<std::string, std::shared_ptr<FileInode>>;

// Adds the inodes the handles of every session in `sessions` hold. Single-threaded start-up only
// (reads the sessions without their locks).
void AddHeld(SessionStore& sessions, HeldFiles& held);

// Runs after MetaStore::RecoverIntents and the reopening of the saved handles (`held`), before
// anything serves or collects: every pending record whose file is unlinked is finished as a
// last close finishes it, at the last release of a handle that holds the file, or now when none
// does. Needs the server's App on the calling thread. Returns the records it settled.
size_t SettlePending(MetaStore& store, const HeldFiles& held);

}  // namespace disposal
