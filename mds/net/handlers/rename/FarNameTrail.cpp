/*
 * Keeps two records per renamed name: the trail, found by its first name, and the alias, found by
 * its current one. NoteFarRename writes both in one batch and follows an alias back first, so a
 * chain of renames stays under one first name. DropFarTrail takes both names because each is part
 * of a key.
 */
#include "mds/net/handlers/rename/FarNameTrail.h"

#include <vector>

#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"

namespace rename_dir {
namespace {

std::string TrailKey(const std::string& dir_id, const std::string& first) {
  return "far_trail/" + dir_id + "/" + first;
}
std::string AliasKey(const std::string& dir_id, const std::string& now) {
  return "far_alias/" + dir_id + "/" + now;
}

// The trail's current name and entry id; false when there is none or it does not parse.
bool ReadTrail(MetaKV& kv, const std::string& dir_id, const std::string& first, std::string* now,
               std::string* eid) {
  std::string value;
  if (kv.Get(kv::kCfDefault, TrailKey(dir_id, first), &value) != OrvuErr::OK) return false;
  const size_t nul = value.find('\0');
  // Neither part may come out empty: "b", NUL, "E1" gives now "b" and eid "E1", but "b" with
  // nothing after its NUL is refused.
  if (nul == std::string::npos || nul == 0 || nul + 1 >= value.size()) return false;
  *now = value.substr(0, nul);
  *eid = value.substr(nul + 1);
  return true;
}

}  // namespace

OrvuErr NoteFarRename(MetaKV& kv, const std::string& dir_id, const std::string& old_name,
                      const std::string& new_name, const std::string& eid) {
  // A name renamed before: its first name is the one the keeper knows.
  std::string first = old_name;
  std::string value;
  if (kv.Get(kv::kCfDefault, AliasKey(dir_id, old_name), &value) == OrvuErr::OK && !value.empty()) {
    std::string now;
    std::string trail_eid;
    // The alias counts only if its trail leads back to old_name with the same entry, since a
    // rename that never happened can leave one behind. After a to b, renaming b to c finds first =
    // a, and trail a then names c.
    if (ReadTrail(kv, dir_id, value, &now, &trail_eid) && now == old_name && trail_eid == eid) first = value;
  }
  std::vector<LocalKV::BatchItem> items;
  std::string trail = new_name;
  trail.push_back('\0');
  trail += eid;
  items.emplace_back(kv::kCfDefault, TrailKey(dir_id, first), trail, LocalKV::kPut);
  items.emplace_back(kv::kCfDefault, AliasKey(dir_id, new_name), first, LocalKV::kPut);
  if (old_name != first)
    items.emplace_back(kv::kCfDefault, AliasKey(dir_id, old_name), std::string(), LocalKV::kDelete);
  return kv.WriteBatch(items, true);
}

bool FindRenamedFarName(MetaKV& kv, const std::string& dir_id, const std::string& first_name,
                        const std::string& eid, std::string* now) {
  std::string trail_eid;
  // *now may be set even when this returns false. A trail that came back to its first name counts
  // as not renamed.
  return ReadTrail(kv, dir_id, first_name, now, &trail_eid) && trail_eid == eid && *now != first_name;
}

std::string FirstFarName(MetaKV& kv, const std::string& dir_id, const std::string& now) {
  std::string first;
  if (kv.Get(kv::kCfDefault, AliasKey(dir_id, now), &first) != OrvuErr::OK) return std::string();
  return first;
}

void DropFarTrail(MetaKV& kv, const std::string& dir_id, const std::string& first_name,
                  const std::string& now) {
  // Neither synced nor checked: a leftover pair is tolerable because users check the name against
  // the entry.
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, TrailKey(dir_id, first_name), std::string(), LocalKV::kDelete);
  items.emplace_back(kv::kCfDefault, AliasKey(dir_id, now), std::string(), LocalKV::kDelete);
  (void)kv.WriteBatch(items, false);
}

}  // namespace rename_dir
