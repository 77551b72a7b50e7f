// The far road of a hard link: a new name in a directory of another server for a file whose
// inode stays here, in the rof area. This server (the one that holds the file and took the
// client's request) owns the outcome through a store intent (kv::StoreIntent::Op::kLinkFar);
// the far server's steps are idempotent: the insert keeps an existing name (2061, bit 0x01) and
// the withdraw removes the name only while it holds this entry (2057, expected id).
//
//   1. the intent, synced (with the link count now).               [link-far-recorded]
//   2. the inode moves to the rof area, when not there yet.        [link-far-rof-made]
//   3. the link count rises: it covers the far name before that can exist, so a crash never
//      leaves the count short of the names (the next unlink would take the data from a name).
//                                                                  [link-far-counted]
//   4. the insert at the far server; its answer OK is the commit.  [link-far-inserted]
//   5. the intent goes; the client is answered 0.
// A refusal by the far server (it answered) left nothing there: the count goes back down, the
// intent goes and the refusal is answered. No answer: the far name is withdrawn, then the count
// goes back down and the transport error is answered; a withdraw without an answer leaves the
// intent (marked kCounted) for the resolver below, and the error is answered all the same.
// Start-up (MetaStore::RecoverIntents, before anything serves): an intent with the count as it
// was sent nothing and goes; one with the count raised is marked kCounted and left to the
// resolver, which runs at start and then on the rename timer until none is left: it withdraws
// the far name and lowers the count (at the last link the inode goes as any rof inode does). A
// removal of the far name meanwhile (2063 from the far server) takes the raise with it and the
// intent goes (TakenByRemoval). So after any crash the file has either the far name, answered
// 0, or not, and its count equals its names.
//
// Left open: a far name renamed within its directory before the resolver reached it is not
// found by its old name, and the count goes down under it.
#pragma once

#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"
#include "mds/net/handlers/rename/DentryInsertTk.h"

class EntryInfo;
class MetaStore;

namespace kv {
struct StoreIntent;
}

namespace link_far {

// The kill points of the road (test builds; ORVU_KILL_POINT).
inline constexpr const char* kRecorded = "link-far-recorded";
inline constexpr const char* kRofMade = "link-far-rof-made";
inline constexpr const char* kCounted = "link-far-counted";
inline constexpr const char* kInserted = "link-far-inserted";

// What the far server made of an insert: *answered is false when no answer came (the result is
// then the transport error).
// Insert sets no_replace whatever the request says: a far link never replaces a name.
using InsertReq = dentry_insert::Request;
OrvuErr Insert(const InsertReq& req, bool* answered);

// Takes the far name back (only while it holds intent.eid): OK when it is gone or holds another
// entry, else the error (no answer).
OrvuErr Withdraw(const kv::StoreIntent& intent);

// Lowers the link count of the intent's rof inode by one (the last link removes the inode as
// an unlink does). The caller holds the file's id lock or runs before anything serves.
OrvuErr LowerCount(MetaStore& store, const kv::StoreIntent& intent);

// Resolves every kCounted far-link intent; the number left (peers that did not answer).
unsigned ResolvePending();

// Runs ResolvePending on the rename timer now (now) or after the first retry delay, and again
// while intents are left.
void Schedule(bool now);

// A far name of a rof inode of this server was removed (2063): an intent that waits for that
// name has what it waited for and goes.
void TakenByRemoval(const EntryInfo& far_name);

}  // namespace link_far
