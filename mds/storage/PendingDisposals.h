// Start-up's end of the disposal records that wait for the last close of a file unlinked while
// open (cf_pending_disposal): that close belonged to the previous run.
#pragma once

#include <cstddef>
#include <set>
#include <string>

class MetaStore;
class SessionStore;

namespace disposal {

// The entry ids of the files reopened handles hold.
using HeldFiles = std::set<std::string>;

// Adds the files the handles of every session in `sessions` hold. Single-threaded start-up only
// (reads the sessions without their locks).
void AddHeld(SessionStore& sessions, HeldFiles& held);

// Runs after MetaStore::RecoverIntents and the reopening of the saved handles (`held`), before
// anything serves or collects: every pending record whose unlinked file no handle holds is
// finished now as a last close finishes it (a held one is left to its handle's last close).
// Needs the server's App on the calling thread. Returns the records it settled.
size_t SettlePending(MetaStore& store, const HeldFiles& held);

}  // namespace disposal
