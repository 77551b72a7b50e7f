// Where a renamed-open name of another server's inode went when it was renamed within its
// directory here. Its keeper knows the name by the one it inserted (the far link's insert, an
// open file's dentry move) and, while that insert's end is open there, takes it back by that name
// (2057 with the expected id): found under a new name, a rename must not let the take-back miss
// it, or the keeper lowers its count for a name that stays (one link short: the next unlink of
// another name would take the data).
//
// Kept in the database's default family, written (synced) before the rename: "far_trail/<dir id>/
// <first name>" holds the current name and the entry id (one NUL between), "far_alias/<dir id>/
// <current name>" the first name. A rename that did not happen leaves a trail whose name does not
// hold the entry; every use checks the name against the entry first.
#pragma once

#include <string>

#include "common/toolkit/OrvuErr.h"

class MetaKV;

namespace rename_dir {

// Before (dir_id, old_name), a renamed-open name of entry eid, is renamed to new_name: its trail
// follows it (a name renamed before keeps its first name). Durable when OK.
OrvuErr NoteFarRename(MetaKV& kv, const std::string& dir_id, const std::string& old_name,
                      const std::string& new_name, const std::string& eid);

// The name that entry eid, inserted as (dir_id, first_name), holds now, if a rename moved it
// there: true with *now set when the trail names a current name; the caller checks that it holds
// eid still.
bool FindRenamedFarName(MetaKV& kv, const std::string& dir_id, const std::string& first_name,
                        const std::string& eid, std::string* now);

// The first name of (dir_id, now) when a rename moved a renamed-open name there ("" for none).
std::string FirstFarName(MetaKV& kv, const std::string& dir_id, const std::string& now);

// The trail of (dir_id, first_name) goes (its name went).
void DropFarTrail(MetaKV& kv, const std::string& dir_id, const std::string& first_name,
                  const std::string& now);

}  // namespace rename_dir
