/*
 * Decides which records of the default family belong to the mirror group, and gives the key ranges
 * in which to look for them. IsGroupIntentRecord picks the kind by the key's prefix, then checks
 * the value, its agreement with the key, and last whether the directory or inode is mirrored. The
 * ranges only narrow the search; the check has the final word on each pair. The two HasMirrored
 * functions answer the mirrored question from the files on disk.
 */
#include "mds/resync/GroupIntentRecords.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/toolkit/Path.h"
#include "mds/kv/StoreIntent.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"

namespace resync {

namespace {

// One path component, as every id and name of these keys is.
bool IsComponent(const std::string& s) {
  // Ids are later put into paths, so a slash, a NUL, "." or ".." would name something other than a
  // single entry. 255 bytes is the usual Linux limit for a file name.
  return !s.empty() && s.size() <= 255 && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

bool Fail(std::string* why, const char* what) {
  if (why != nullptr) *why = what;
  return false;
}

// A string shorter than the prefix compares unequal, so short keys need no length check.
bool Starts(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool DecodeIntent(const std::string& value, kv::StoreIntent* in, std::string* why) {
  std::string what;
  if (!kv::StoreIntent::Decode(value, *in, &what)) {
    if (why != nullptr) *why = "intent " + what;
    return false;
  }
  if (!IsComponent(in->peid) || !IsComponent(in->name) || !IsComponent(in->eid))
    return Fail(why, "ids or name");
  // Only a move has its target fields checked here; for other operations they may be empty.
  if (in->op == kv::StoreIntent::Op::kMove && (!IsComponent(in->to_peid) || !IsComponent(in->to_name))) {
    return Fail(why, "target ids or name");
  }
  // The far owner has to fit in 16 bits: 65535 passes and 65536 fails.
  if (in->to_owner > 0xFFFF) return Fail(why, "far owner");
  return true;
}

// "<prefix><dir>/<name>" with both single components.
bool SplitDirName(const std::string& key, const std::string& prefix, std::string* dir, std::string* name) {
  const std::string rest = key.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  *dir = rest.substr(0, slash);
  *name = rest.substr(slash + 1);
  // The split is at the first slash, so a second one lands in the name and is refused: with prefix
  // "far_fall/", "far_fall/d1/f" gives "d1" and "f", while "far_fall/d1/a/b" fails.
  return IsComponent(*dir) && IsComponent(*name);
}

// A fall's token as the keeper writes it: decimal, not 0, within 64 bits.
bool IsToken(const std::string& s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Demanding digits only also
  // rules out the signs and leading spaces that strtoull would accept.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow only through errno, so it is cleared first. 18446744073709551616
  // also has 20 digits and is caught this way.
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0 && v != 0;
}

}  // namespace

std::array<std::pair<std::string, std::string>, 5> GroupIntentRanges() {
  // '0' follows '/': the last key of each range is the first one past the prefix.
  auto range = [](const std::string& prefix) {
    // "far_copy/" gives the range from "far_copy/" to "far_copy0". The end is inclusive, but a key
    // equal to it lacks the prefix and is refused by IsGroupIntentRecord.
    return std::make_pair(prefix, prefix.substr(0, prefix.size() - 1) + "0");
  };
  return {range(kFarCopyPrefix), range(kv::kFarFallPrefix), range(kv::kFarOverPrefix),
          range(kv::kStoreIntentPrefix), range(kv::kFarFellPrefix)};
}

bool IsGroupIntentRecord(const std::string& key, const std::string& value,
                         const std::function<bool(const std::string& dir_id)>& dir_mirrored,
                         std::string* why, const std::function<bool(const std::string& eid)>& rof_mirrored) {
  // Sizes come first, so oversized input is refused before any decoding.
  if (key.size() > kMaxRecordKey || value.size() > kMaxRecordValue) return Fail(why, "size");
  kv::StoreIntent in;
  if (Starts(key, kv::kStoreIntentPrefix)) {
    if (!DecodeIntent(value, &in, why)) return false;
    // The key is rebuilt from the decoded value, so a valid intent stored under another intent's
    // key is refused.
    if (in.Key() != key) return Fail(why, "key");
    // A restore from the group's bin into another server's directory: until it ends, the bin's
    // copy on either member must not go to the collector.
    if (in.op == kv::StoreIntent::Op::kRestore) {
      if ((in.flags & kv::StoreIntent::kInodeMirrored) == 0 || in.to_owner == 0) {
        return Fail(why, "not a restore from the group's bin");
      }
      return true;
    }
    // Only the far steps left to the resolver: the master tells its secondary when it settles
    // them (the copy's drop); an intent of a request under way is that request's, which settles
    // it or leaves it to the master's own start-up.
    const bool far_step = in.op == kv::StoreIntent::Op::kLinkFar || in.op == kv::StoreIntent::Op::kMkDirFar;
    if (!in.mirrored || !far_step || (in.flags & kv::StoreIntent::kCounted) == 0) {
      return Fail(why, "not a mirrored far step left to the resolver");
    }
    return true;
  }
  if (Starts(key, kFarCopyPrefix)) {
    if (!DecodeIntent(value, &in, why)) return false;
    // A copy's key is the intent's own full key behind one more prefix, and both parts must match.
    if (kFarCopyPrefix + in.Key() != key) return Fail(why, "key");
    const bool far_step = in.op == kv::StoreIntent::Op::kLinkFar || in.op == kv::StoreIntent::Op::kMkDirFar;
    if (!in.mirrored || !far_step || in.to_owner == 0) return Fail(why, "not a mirrored far step");
    return true;
  }
  std::string dir, name;
  if (Starts(key, kv::kFarFallPrefix)) {
    if (!SplitDirName(key, kv::kFarFallPrefix, &dir, &name)) return Fail(why, "key");
    if (!DecodeIntent(value, &in, why)) return false;
    if (in.op != kv::StoreIntent::Op::kLinkFar || in.peid != dir || in.name != name || in.to_owner == 0) {
      return Fail(why, "not the fall of its key");
    }
    // Asked last, so the callback sees only ids already known to be single components. It must
    // hold a callable, since it is invoked without a test.
    if (!dir_mirrored(dir)) return Fail(why, "directory not mirrored");
    return true;
  }
  if (Starts(key, kv::kFarOverPrefix)) {
    if (!SplitDirName(key, kv::kFarOverPrefix, &dir, &name)) return Fail(why, "key");
    Dentry old;
    // An empty value is refused before the decoder is given its data pointer.
    if (value.empty() || old.DecodeToSelf(value.data(), static_cast<uint32_t>(value.size()), nullptr,
                                          nullptr) != OrvuErr::OK) {
      return Fail(why, "old name's record");
    }
    if (!dir_mirrored(dir)) return Fail(why, "directory not mirrored");
    return true;
  }
  if (Starts(key, kv::kFarFellPrefix)) {
    // "far_fell/<eid>/<dir>/<name>"
    const std::string rest = key.substr(kv::kFarFellPrefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return Fail(why, "key");
    const std::string eid = rest.substr(0, slash);
    // For "far_fell/e1/d1/f" the first slash sets off "e1", and the remaining "d1/f" is split with
    // an empty prefix, as the kind's own prefix is already gone.
    if (!IsComponent(eid) || !SplitDirName(rest.substr(slash + 1), "", &dir, &name)) return Fail(why, "key");
    if (!IsToken(value)) return Fail(why, "token");
    if (!rof_mirrored(eid)) return Fail(why, "rof inode not mirrored");
    return true;
  }
  return Fail(why, "kind");
}

bool HasMirroredRofInode(const std::string& eid) {
  // The id is checked before a path is built from it, so a malformed one never reaches the file
  // system.
  if (!IsComponent(eid)) return false;
  struct stat st {};
  const std::string path = PersistFS::CalcRofInodePath(eid);
  // lstat does not follow links, so a symbolic link does not count as an inode file. The
  // plain-inode test runs only on an existing regular file.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !ResyncHelper::IsPlainRofInode(Path(path));
}

bool HasMirroredDentries(const std::string& dir_id) {
  if (!IsComponent(dir_id)) return false;
  struct stat st {};
  const std::string path = PersistFS::CalcDirDentriesPath(dir_id, true);
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace resync
