// An intent of the metadata store: one multi-step change of the on-disk tree under way on this
// server, kept in the database's default family under "store_intent/<entry id>/<name>" from its
// first durable step to its last. Start-up finishes what the previous run left
// (MetaStore::RecoverIntents); the set stays as small as the changes in flight, so start-up
// never walks the tree.
//
// Value layout, fields separated by one NUL byte: "1" (the version), the operation number, the
// flag bits (decimal), the parent directory id, the name, the entry id, "m" or "p" (mirrored or
// plain); a move adds the target directory id and the target name, a far link the far
// directory's owner (decimal), a directory made at another server that server's id (decimal);
// an owed fall (far_fall/) may add its fall token (decimal, not 0; older records have none) and
// after it the recycle bin's id (decimal, not 0) and the unlink's path. Ids and names are single
// path components, which cannot hold NUL; a path that holds one is kept empty.
#pragma once

#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"
#include "mds/kv/LocalKV.h"

class MetaKV;
class DisposalEntry;
namespace recycle {
struct RecycleKv;
}

namespace kv {

inline const std::string kStoreIntentPrefix = "store_intent/";

struct StoreIntent {
  enum class Op : uint32_t {
    kUnlinkFile = 1,  // the last name of a file goes; its disposal or recycle record exists
    kCreate = 2,      // a new file's name and entry-id file come
    kMkDir = 3,       // a new directory's inode and its name come
    // A name of an inlined file comes or goes beside others: the record's link count follows
    // the names, which share one file with the entry-id twin.
    kLinkCount = 4,
    // A file moves to another directory of this server under its eid: (peid, name) is the
    // source, (to_peid, to_name) the target. A target name that came finishes the move (the
    // source name and twin go), else the source stays.
    kMove = 5,
    // A name in another directory of this server links a rof inode: the link count (kept in
    // the flags from kLinksShift up when the link began) rises once the name is there.
    kLinkAdd = 6,
    // A name in a directory of another server (to_owner; kToMirrored: a group id) links a rof
    // inode of this server: (peid, name) is that directory and name. The link count rises
    // before the far insert is sent, so it never falls short of the names. An intent found at
    // start-up with the count as it was (kept from kLinksShift up) sent nothing and goes; else
    // it is marked kCounted and resolved later with the far server: the far name is withdrawn
    // (only while it holds this entry) and the count lowered again. A removal of that far name
    // in the meantime takes the count's raise with it (the intent goes then).
    kLinkFar = 7,
    // A name in a directory of this server that links a rof inode of this server goes: the
    // count (kept from kLinksShift up when the unlink began) falls once the name is gone.
    kRofNameGone = 8,
    // A name of this server goes at a peer's request (2057, the withdraw of an insert the peer
    // made here): the name goes while it holds the entry, with kWithTwin its entry-id file when
    // no name links it any more, and the directory counts its names again. The peer retries a
    // removal it got no answer for, so finishing it forward is what it asked.
    kPeerRemove = 9,
    // A new directory's name in (peid, name) here, its inode at another server (to_owner;
    // kToMirrored: a group id): the intent precedes the inode's request (2037), the name comes
    // only after the owner answered that it made the inode, and the intent goes after the name.
    // kCounted: left to the far-link resolver, which takes the inode back at its owner (2039;
    // gone already counts as taken back) and then drops the intent. Start-up drops an intent
    // whose name holds the entry and marks the others kCounted.
    kMkDirFar = 10,
    // A file of a recycle bin comes back under a name in (peid, name) (or name.<deletion time>)
    // at its owner to_owner (kToMirrored: a group id); its inode file (kInodeMirrored: in the
    // pair's tree) and bin record go once the name is there. While the intent stands the bin
    // must not hand the file to the collector: the restored name may hold its data. Start-up
    // finishes one whose name is here and drops one whose name is not; one for another server
    // stays until a repeated restore ends it.
    kRestore = 11,
  };
  // kUnlinkFile: where the inode ends up once the name is gone.
  static constexpr uint32_t kRemoveInode = 1;  // nowhere: entry-id and inode files go
  static constexpr uint32_t kKeepInode = 2;    // the inode area (recycle bin)
  // The record waits in cf_pending_disposal (the file was open); after a restart nothing holds
  // it open, so start-up moves it on to the collector.
  static constexpr uint32_t kPending = 4;
  // The name is renamed over: until the rename is done the file keeps it; once it is, the file
  // (inlined, else kSeparate) is unlinked, its record made from its inode at start-up.
  static constexpr uint32_t kOverwrite = 8;
  static constexpr uint32_t kSeparate = 16;
  // kOverwrite by an insert of a moved name: the old name goes before the new one comes, so a
  // name missing at start-up is the old file's again (linked back from its entry-id twin); on a
  // kRofNameGone of such an insert, the rof inode's name is made again.
  static constexpr uint32_t kRelink = 32;
  // kOverwrite: the old file's link count when the rename began, in the bits from here up
  // (0: not kept). A count still at that value at start-up lacks the name the rename took; a
  // lower one has it already. Without it the old file's other names could lose their data.
  static constexpr uint32_t kLinksShift = 16;
  // kLinkFar: to_owner is a mirror group; the count was raised and the intent waits for the far
  // server.
  static constexpr uint32_t kToMirrored = 64;
  static constexpr uint32_t kCounted = 128;
  // kCreate: the name is a directory's, whose record is written in the entry-id folder and then
  // linked to the name; the entry-id file goes once the name is there (it has a key of its own,
  // beside the mkdir's intent of the same entry and name).
  static constexpr uint32_t kDirName = 256;
  // kCreate: the name is a rof inode's, whose record is written under a temporary name of the
  // entry-id folder (PersistFS::CalcRofTempPath) and then linked to the name; the temporary
  // file goes whether the name came or not (a key of its own, beside the link's intent).
  static constexpr uint32_t kRofName = 512;
  // kPeerRemove: the name shares its file with an entry-id twin, which goes too.
  static constexpr uint32_t kWithTwin = 1024;
  // kPeerRemove of the last name of an open file: the twin went into the inode area, where its
  // last close removes it; start-up removes one left there (nothing holds it open any more).
  static constexpr uint32_t kBusyTwin = 2048;
  static constexpr uint32_t kLinksMax = 0xFFFF;
  // kRestore: the bin's inode file is in the pair's tree.
  static constexpr uint32_t kInodeMirrored = 4096;

  Op op = Op::kUnlinkFile;
  uint32_t flags = 0;
  std::string peid;
  std::string name;
  std::string eid;
  bool mirrored = false;
  std::string to_peid;  // kMove only
  std::string to_name;  // kMove only
  uint32_t to_owner = 0;  // kLinkFar, kMkDirFar and kRestore only
  uint64_t fall_token = 0;  // an owed fall's (kLinkFar under far_fall/); 0: none
  // An owed fall of a name unlinked into a recycle bin: the bin and the unlink's path, which the
  // keeper needs to put the file into that bin when the count reaches 0 (0: no bin; older
  // records have none). Kept only beside a fall token.
  uint32_t recycle_id = 0;
  std::string bin_path;

  // A rename's intent over a name has a key of its own beside the old file's unlink intent.
  std::string Key() const {
    if (op == Op::kMove) return kStoreIntentPrefix + eid + "/" + name + "/move";
    if (op == Op::kLinkAdd) return kStoreIntentPrefix + eid + "/" + name + "/link";
    if (op == Op::kLinkFar) return kStoreIntentPrefix + eid + "/" + name + "/far/" + peid;
    if (op == Op::kRofNameGone) return kStoreIntentPrefix + eid + "/" + name + "/rofname/" + peid;
    if (op == Op::kPeerRemove) return kStoreIntentPrefix + eid + "/" + name + "/peer/" + peid;
    if (op == Op::kMkDirFar) return kStoreIntentPrefix + eid + "/" + name + "/fardir/" + peid;
    if (op == Op::kRestore) return kStoreIntentPrefix + eid + "/" + name + "/restore/" + peid;
    if (op == Op::kCreate && (flags & kDirName) != 0) return kStoreIntentPrefix + eid + "/" + name + "/dir";
    if (op == Op::kCreate && (flags & kRofName) != 0) return kStoreIntentPrefix + eid + "/" + name + "/rof/" + peid;
    return kStoreIntentPrefix + eid + "/" + name + ((flags & kOverwrite) != 0 ? "/over" : "");
  }
  std::string Encode() const;
  // False (with what failed in `what`) for a value that is not a version-1 intent.
  static bool Decode(const std::string& value, StoreIntent& out, std::string* what);
};

// The intent that the name (peid, name) of the rof inode eid goes while the inode's link count
// is `links` (kept up to kLinksMax): start-up lowers a count still at that value once the name
// is gone (MetaStore::FinishRofNameGone).
StoreIntent RofNameGoneIntent(const std::string& peid, const std::string& name, const std::string& eid,
                              uint32_t links, bool mirrored);

// The intent of a restore of eid from the bin as (peid, name) at the directory's server
// to_owner (op kRestore; kToMirrored for a mirrored directory, kInodeMirrored when the bin's
// inode file is in the pair's tree).
StoreIntent RestoreIntent(const std::string& peid, const std::string& name, const std::string& eid, bool mirrored,
                          uint32_t to_owner, bool inode_mirrored);

// An owed fall of the link count of a rof inode kept by another server (to_owner), for the name
// (peid, name) of a directory of this server that goes: "far_fall/<dir>/<name>", op kLinkFar,
// kCounted once the name is gone and the keeper is to be asked (again). With kOverwrite the
// name is renamed or inserted over: a name still holding eid at start-up means nothing
// happened; with kRelink as well the old name's record waits under "far_over/<dir>/<name>" (an
// insert takes the old name before the new one comes), so that a missing name is made again.
inline const std::string kFarFallPrefix = "far_fall/";
inline const std::string kFarOverPrefix = "far_over/";
std::string FarFallKey(const std::string& dir, const std::string& name);
std::string FarOverKey(const std::string& dir, const std::string& name);
StoreIntent FarFallRecord(const std::string& dir, const std::string& name, const std::string& eid, uint32_t keeper,
                          uint32_t flags, uint64_t fall_token);
// A removal's fall token: sent with its first request to the keeper and with every repeat (as
// the request's op time, 2063 bit 0x1), so the keeper tells a repeat of a fall it carried out
// from one whose first request never reached it. Milliseconds since the epoch, each one larger
// than the last this process gave.
uint64_t NewFarFallToken();
// The keeper's trace of a fall it carried out for a far name of its rof inode eid:
// "far_fell/<eid>/<dir>/<name>", the fall's token (decimal). One per name, replaced by the next
// fall of the same name; all go with the inode (DropFarFells).
inline const std::string kFarFellPrefix = "far_fell/";
std::string FarFellKey(const std::string& eid, const std::string& dir, const std::string& name);
// The traces of eid (the inode went), not synced: a repeat that finds no inode lowers nothing.
OrvuErr DropFarFells(MetaKV& db, const std::string& eid);
// The record, synced, with the old name's record (old_dentry) or without one (any kept before
// goes in the same batch).
OrvuErr PutFarFall(MetaKV& db, const StoreIntent& record, const std::string* old_dentry);
// The record and the old name's record go (not synced: one that outlives its fall is asked
// with kFlagOnce, which lowers nothing twice).
OrvuErr DropFarFall(MetaKV& db, const std::string& dir, const std::string& name);

// The intents in the database's default family (MetaKVStoreIntent.cpp).
OrvuErr PutStoreIntent(MetaKV& db, const StoreIntent& intent, bool sync);
// Not synced: an intent that outlives its change is finished again at start-up, harmlessly.
OrvuErr DeleteStoreIntent(MetaKV& db, const StoreIntent& intent);
// The same delete deferred to the next synced batch (LocalKV::DeferDelete), or to the next write
// of an intent of the same entry, which carries it ahead of its own: only for the intent of a
// finished change that start-up, finding it alone, finishes again harmlessly (a file's creation,
// the removal of its last name).
void DeferDeleteStoreIntent(MetaKV& db, const StoreIntent& intent);
// The stored intents (key, value), at most `max` of them.
OrvuErr ListStoreIntents(MetaKV& db, uint64_t max, LocalKV::KeyValueList& out);
// Whether a restore of eid from the bin (StoreIntent::Op::kRestore) is under way or unresolved.
// other_than: a key not counted (the restore asking whether another one of its file stands).
bool HasRestoreIntent(MetaKV& db, const std::string& eid, const std::string& other_than = std::string());
// The disposal record (as MetaKV::DisposalAppend for a pending one, DisposalAppendSwitch
// otherwise) and the intent in one batch, not synced: the batch is in the database's log before
// the name goes, so a killed process keeps it; after a power loss a record lost with a name
// the file system kept only leaves chunks uncollected, never a name without its data.
OrvuErr DisposalAppendWithIntent(MetaKV& db, const std::string& key, const DisposalEntry& entry, bool pending,
                                 const StoreIntent& intent);
// The disposal record and the intent go in one batch, not synced (the unlink they guarded failed).
OrvuErr DisposalDropWithIntent(MetaKV& db, const std::string& key, bool pending, const StoreIntent& intent);
// MetaKV::AddRecycleKv (not counted) with the intent in the records' synced batch.
OrvuErr AddRecycleKvWithIntent(MetaKV& db, const recycle::RecycleKv& rec, int64_t size, const StoreIntent& intent);

}  // namespace kv
