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

// Adds the files the handles of every session in `sessions` hold (under the sessions' locks).
void AddHeld(SessionStore& sessions, HeldFiles& held);

// Runs after MetaStore::RecoverIntents and the reopening of the saved handles (`held`), before
// anything serves or collects: every pending record whose unlinked file no handle holds is
// finished now as a last close finishes it (a held one is left to its handle's last close).
// Needs the server's App on the calling thread. Returns the records it settled.
// group_secondary: this server starts as a mirror group's secondary, whose mirrored files'
// handles are its master's (the resync brings them here): their records and inodes stay, so
// that the handles find them, and the master's closes (forwarded) end them. Their ids are kept
// for SettleKept.
size_t SettlePending(MetaStore& store, const HeldFiles& held, bool group_secondary = false);

// The files a group secondary's start left to its master (SettlePending), once the master's
// handles are here (`held`: the files the group's sessions hold now). One no handle holds and
// whose pending record the master no longer has (its copy came with the resync) was ended there:
// its inode file goes here too. With as_master (this server took over) one no handle holds is
// ended as a last close ends it. A held one, or one whose record stands, stays kept.
size_t SettleKept(MetaStore& store, const HeldFiles& held, bool as_master);

}  // namespace disposal
