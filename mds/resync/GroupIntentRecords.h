// The records of the database's default family that a mirror group's changes leave open and
// that a resync carries to the secondary, so that a secondary that becomes master settles what
// its master had open: the group's far-step intents left to the resolver ("store_intent/",
// kv/StoreIntent.h, kCounted) and its restores from the bin (kRestore, kInodeMirrored), the far-step intent copies a master keeps from its predecessor
// ("far_copy/<intent key>"), the owed falls of names in the group's directories
// ("far_fall/<dir>/<name>") and the old names' records they keep ("far_over/<dir>/<name>"), and
// the traces of the falls the group carried out for far names of its rof inodes
// ("far_fell/<eid>/<dir>/<name>", the fall's token): a member that becomes master after a resync
// emptied its database must still tell a name holder's repeat from a fall it never got. Both
// sides decide with the same check: the master what it streams, the secondary (which takes the
// pairs as hostile input) what it stores.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace resync {

inline const std::string kFarCopyPrefix = "far_copy/";
// Each record's key range of the default family: [first, last], bytewise.
std::array<std::pair<std::string, std::string>, 5> GroupIntentRanges();

// The largest key and value taken: an intent holds a few ids and names, an old name's record one
// dentry record.
inline constexpr size_t kMaxRecordKey = 1024;
inline constexpr size_t kMaxRecordValue = 8192;

// dir_mirrored for the metadata tree of the working directory: the directory's dentries are in
// the mirrored area.
bool HasMirroredDentries(const std::string& dir_id);
// rof_mirrored for the same tree: the rof area holds eid's inode, and it is the group's (the area
// holds the member's own plain rof inodes too).
bool HasMirroredRofInode(const std::string& eid);

// True when (key, value) is a well-formed record of one of the kinds above that belongs to the
// mirror group: a counted far-step intent, a restore from the group's bin, or a copy marked mirrored, a fall or old-name record whose
// directory is mirrored (dir_mirrored tells, by the directory's id), a fall's trace of a mirrored
// rof inode (rof_mirrored tells, by the entry id). `why` names what failed.
bool IsGroupIntentRecord(const std::string& key, const std::string& value,
                         const std::function<bool(const std::string& dir_id)>& dir_mirrored,
                         std::string* why,
                         const std::function<bool(const std::string& eid)>& rof_mirrored = HasMirroredRofInode);

}  // namespace resync
