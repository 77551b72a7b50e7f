// The records of the database's default family that a mirror group's changes leave open and
// that a resync carries to the secondary, so that a secondary that becomes master settles what
// its master had open: the group's far-step intents left to the resolver ("store_intent/",
// kv/StoreIntent.h, kCounted), the far-step intent copies a master keeps from its predecessor
// ("far_copy/<intent key>"), the owed falls of names in the group's directories
// ("far_fall/<dir>/<name>") and the old names' records they keep ("far_over/<dir>/<name>"). Both sides decide with the same check: the master what it streams,
// the secondary (which takes the pairs as hostile input) what it stores.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace resync {

inline const std::string kFarCopyPrefix = "far_copy/";
// Each record's key range of the default family: [first, last], bytewise.
std::array<std::pair<std::string, std::string>, 4> GroupIntentRanges();

// The largest key and value taken: an intent holds a few ids and names, an old name's record one
// dentry record.
inline constexpr size_t kMaxRecordKey = 1024;
inline constexpr size_t kMaxRecordValue = 8192;

// True when (key, value) is a well-formed record of one of the kinds above that belongs to the
// mirror group: a counted far-step intent or a copy marked mirrored, a fall or old-name record whose
// directory is mirrored (dir_mirrored tells, by the directory's id). `why` names what failed.
bool IsGroupIntentRecord(const std::string& key, const std::string& value,
                         const std::function<bool(const std::string& dir_id)>& dir_mirrored,
                         std::string* why);

// dir_mirrored for the metadata tree of the working directory: the directory's dentries are in
// the mirrored area.
bool HasMirroredDentries(const std::string& dir_id);

}  // namespace resync
