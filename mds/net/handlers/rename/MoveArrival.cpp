/*
 * Stores the notes of moves that arrived here and decides whether a noted name may change yet.
 * SettleArrivalHere finds the entry the name holds now and passes it to SettleArrival, which drops
 * a note of another entry without asking and otherwise asks the source. A note that cannot be
 * read, or a source that does not answer, holds the change back with TryAgain; a note that is read
 * but does not parse does not.
 */
#include "mds/net/handlers/rename/MoveArrival.h"

#include <cstdlib>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreApp.h"

namespace rename_dir {
namespace {

constexpr size_t kArrivalFields = 6;
constexpr const char* kArrivalVersion = "1";

bool ParseU32(const std::string& text, uint32_t* out) {
  // Ten digits are enough for UINT32_MAX (4294967295) and too few to overflow strtoull, so the
  // range check below sees the true value: 4294967296 passes here and is refused there.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string MoveArrival::Encode() const {
  // Decode takes the fields by position, so this order is the stored format. Owner 7 and flags 3
  // (a directory from a mirrored source) end the value as "7", NUL, "3", with no NUL after the
  // last field.
  const std::string fields[kArrivalFields] = {
      kArrivalVersion, eid, from_id, old_name, std::to_string(from_owner), std::to_string(flags)};
  std::string v;
  for (size_t i = 0; i < kArrivalFields; ++i) {
    if (i != 0) v.push_back('\0');
    v += fields[i];
  }
  return v;
}

bool MoveArrival::Decode(const std::string& value) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Reads up to one field more than a note has, so that a value with extra fields ends with seven
  // and fails the count below instead of passing with its tail ignored.
  while (fields.size() < kArrivalFields + 1) {
    const size_t nul = value.find('\0', start);
    fields.push_back(value.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (fields.size() != kArrivalFields || fields[0] != kArrivalVersion) return false;
  if (fields[1].empty() || fields[2].empty() || fields[3].empty()) return false;
  // The ids and the name go into a request to the source, which takes them as parts of paths.
  if (!removal_tk::IsPlainId(fields[1]) || !removal_tk::IsPlainId(fields[2]) ||
      removal_tk::CheckName(fields[3]) != OrvuErr::OK) {
    return false;
  }
  // Both numbers are parsed into locals and the members set last, so a refused value leaves the
  // note as it was.
  uint32_t owner = 0;
  uint32_t bits = 0;
  if (!ParseU32(fields[4], &owner) || !ParseU32(fields[5], &bits)) return false;
  eid = fields[1];
  from_id = fields[2];
  old_name = fields[3];
  from_owner = owner;
  flags = bits;
  return true;
}

OrvuErr RecordArrival(MetaKV& kv, const MoveArrival& arrival) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, arrival.Key(), arrival.Encode(), LocalKV::kPut);
  return kv.WriteBatch(items, true);
}

bool FindArrival(MetaKV& kv, const std::string& dir_id, const std::string& name, MoveArrival* out) {
  if (!kv.MayHoldWatched()) return false;
  MoveArrival arrival;
  arrival.dir_id = dir_id;
  arrival.name = name;
  std::string value;
  // A failed read looks like no note here; SettleArrival tells the two apart.
  if (kv.Get(kv::kCfDefault, arrival.Key(), &value) != OrvuErr::OK || !arrival.Decode(value)) return false;
  *out = std::move(arrival);
  return true;
}

void DropArrival(MetaKV& kv, const std::string& dir_id, const std::string& name) {
  MoveArrival key;
  key.dir_id = dir_id;
  key.name = name;
  // Not synced, and a failure is only logged: a note that stays is looked at again at the next
  // change of the name and settled then.
  const OrvuErr err = kv.Delete(kv::kCfDefault, key.Key(), false);
  if (err != OrvuErr::OK && err != OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to drop the arrival of a move name={} dir={} err={}",
             EscapeAuditText(name), EscapeAuditText(dir_id), OrvuErrToStr(err));
  }
}

OrvuErr SettleArrival(MetaKV& kv, MovePeers& peers, const std::string& dir_id, const std::string& name,
                      const std::string& eid_now) {
  if (!kv.MayHoldWatched()) return OrvuErr::OK;
  MoveArrival arrival;
  arrival.dir_id = dir_id;
  arrival.name = name;
  std::string value;
  const OrvuErr got = kv.Get(kv::kCfDefault, arrival.Key(), &value);
  if (got == OrvuErr::DontExist) return OrvuErr::OK;
  // The note may exist and name an unsettled move, so a read error must not let the change
  // through.
  if (got != OrvuErr::OK) return OrvuErr::TryAgain;
  if (!arrival.Decode(value)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Left a damaged arrival of a move name={} dir={}",
             EscapeAuditText(name), EscapeAuditText(dir_id));
    // The note alone says which server to ask, so waiting could never settle it and would block
    // the name for good.
    return OrvuErr::OK;
  }
  // The name holds another entry (or none) now: what arrived went already.
  if (arrival.eid != eid_now) {
    DropArrival(kv, dir_id, name);
    return OrvuErr::OK;
  }
  const DirAt from{arrival.from_id, arrival.from_owner, (arrival.flags & MoveArrival::kFromMirrored) != 0};
  // Starts as held, so a question that leaves it unset keeps the name waiting. Only an OK answer
  // that also says "not held" gets past the check below.
  bool holds = true;
  const OrvuErr asked = (arrival.flags & MoveArrival::kMovedDir) != 0
                            ? peers.HoldsName(from, arrival.old_name, arrival.eid, &holds)
                            : peers.HoldsFile(from, arrival.old_name, arrival.eid, &holds);
  if (asked != OrvuErr::OK || holds) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "Name waits for the end of its move name={} dir={} from={} source_name={} err={} held={}",
             EscapeAuditText(name), EscapeAuditText(dir_id), EscapeAuditText(arrival.from_id),
             EscapeAuditText(arrival.old_name), OrvuErrToStr(asked), holds);
    return OrvuErr::TryAgain;
  }
  // The old name is gone at the source: the move committed, the file is this name's alone.
  DropArrival(kv, dir_id, name);
  return OrvuErr::OK;
}

OrvuErr SettleArrivalHere(DirInode& dir, const std::string& name, bool* noted) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  // No note stored at start and none written since: most servers never read one.
  if (kv == nullptr || !kv->MayHoldWatched()) return OrvuErr::OK;
  std::string dir_id;
  {
    // The lock covers only the copy of the id; it is released before the source is asked, which
    // can wait on another server.
    std::shared_lock lock(dir.lock());
    dir_id = dir.disk_inode().eid;
  }
  // Most names have no note: the name's record is read only for one that has.
  MoveArrival note;
  note.dir_id = dir_id;
  note.name = name;
  std::string value;
  // Only a definite absence ends here. After any other error the name counts as noted, and
  // SettleArrival reads the note again and answers TryAgain if that fails too.
  if (kv->Get(kv::kCfDefault, note.Key(), &value) == OrvuErr::DontExist) return OrvuErr::OK;
  if (noted != nullptr) *noted = true;
  auto [found, dentry] = dir.GetDentry(name);
  // A name without an entry gives "", which no note that parses can hold as its eid, so
  // SettleArrival drops such a note without asking the source.
  const std::string eid = found == OrvuErr::OK && dentry ? dentry->eid() : std::string();
  NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  return SettleArrival(*kv, peers, dir_id, name, eid);
}

}  // namespace rename_dir
