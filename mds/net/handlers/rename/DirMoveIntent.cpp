/*
 * Keeps records of moves as small files under the metadata directory, open ones in rename-intents
 * and finished ones in rename-done. A record is encoded, written beside its final name, synced and
 * renamed into place, so a reader meets the old record or the new one whole. An in-memory index
 * leads from a source directory and name to the open records; lookups read the file again before
 * they rely on it. Changes to mirrored records also go through the installed copier, after the
 * local step. Write, Update, Remove and MarkDone hold the move record gate across both; the
 * functions that apply a peer's records do not take it.
 */
#include "mds/net/handlers/rename/DirMoveIntent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/resync/MoveRecordGate.h"
#include "mds/storage/StoreSyncPoint.h"

namespace rename_dir {

namespace {

constexpr char kMagic[4] = {'O', 'R', 'M', 'I'};
// Decode refuses any other number, so a change of the layout needs a new one here.
constexpr uint32_t kVersion = 1;
// The dot keeps a half-written file out of the listings, as IsRecordName takes hex digits only.
constexpr const char* kTmpSuffix = ".tmp";

// Lowest byte first, whatever the machine's byte order: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::vector<char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutStr(std::vector<char>& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// A cursor over the encoded bytes. pos never passes in.size(), so the unsigned subtractions below
// cannot wrap; a failed read ends the decoding, as pos may then stand behind a length whose text
// was refused.
struct Reader {
  const std::vector<char>& in;
  size_t pos = 0;
  bool U32(uint32_t* v) {
    if (in.size() - pos < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 4;
    return true;
  }
  bool Str(std::string* s) {
    uint32_t len = 0;
    // The length comes from the file, so it is held against the field limit and the bytes left
    // before anything is copied.
    if (!U32(&len) || len > MoveIntent::kMaxField || in.size() - pos < len) return false;
    s->assign(in.data() + pos, len);
    pos += len;
    return true;
  }
};

// Makes a rename or unlink in dir durable: syncing a file does not by itself save its directory
// entry.
OrvuErr SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoToOrvuErr(errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? OrvuErr::OK : ErrnoToOrvuErr(err);
}

// The form of the entry ids the servers make (hex digits; the root's and seeded trees' names are
// letters too), bounded.
bool IsPeerId(const std::string& id) {
  if (id.empty() || id.size() > kMaxPeerIdLen) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// Ids become path components, so this check also keeps out slashes, dots and the temporary suffix.
// Upper-case hex is refused, since ids are written in lower case and their text order is their
// age.
bool IsRecordName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::mutex& CopierMutex() {
  static std::mutex m;
  return m;
}

Copier& TheCopier() {
  static Copier copier;
  return copier;
}

bool Mirrored(const MoveIntent& intent) { return (intent.flags & MoveIntent::kFromMirrored) != 0; }

// Leaves moved_id out on purpose: FindDone is asked by place and name and gives the moved id back,
// while FindOpen compares it separately. The kFileMove flag counts, so a file's move never passes
// for a directory's between the same names.
bool SameMove(const MoveIntent& a, const MoveIntent& b) {
  return (a.flags & MoveIntent::kFileMove) == (b.flags & MoveIntent::kFileMove) && a.from_id == b.from_id &&
         a.old_name == b.old_name && a.to_id == b.to_id && a.new_name == b.new_name;
}

}  // namespace

// The open records of one folder by the name they move from, shared by every store object of
// that folder in the process. A record is noted before its file can be listed and forgotten
// after the file went, so the index holds every open record and possibly some that went.
class MoveIntentStore::OpenIndex {
 public:
  explicit OpenIndex(std::string dir) : dir_(std::move(dir)) {}
  OpenIndex(const OpenIndex&) = delete;
  OpenIndex& operator=(const OpenIndex&) = delete;

  // The index of the folder dir, made on the first call for it; it lives as long as the process.
  static OpenIndex* For(const std::string& dir) {
    // Never destroyed: threads still running at exit may hold an index.
    static std::mutex& mutex = *new std::mutex;
    // Stores share an index only when their folder strings are equal.
    static auto& all = *new std::map<std::string, std::unique_ptr<OpenIndex>>;
    std::lock_guard lock(mutex);
    std::unique_ptr<OpenIndex>& slot = all[dir];
    if (!slot) slot = std::make_unique<OpenIndex>(dir);
    return slot.get();
  }

  // Adds the name beside those the id already has. During an update that changes the name, the id
  // is found under both the old and the new one until Settle runs.
  void Note(const std::string& id, const MoveIntent& intent) {
    std::lock_guard lock(mutex_);
    LoadLocked();
    by_name_[Key{intent.from_id, intent.old_name}].insert(id);
    by_id_[id].insert(Key{intent.from_id, intent.old_name});
  }

  // After a write of id that may have failed at any step: the index names id under what its file
  // holds now (nothing when there is no file).
  void Settle(const std::string& id, const MoveIntent* written) {
    MoveIntent now;
    if (written == nullptr) {
      // A failed write does not tell which record is on disk: PutIn can fail before its rename,
      // with the old file in place, or in the folder sync after it, with the new one there.
      const OrvuErr read = ReadFrom(dir_, id, &now);
      if (read == OrvuErr::DontExist) {
        Forget(id);
        return;
      }
      // Unknown: every name it may hold stays.
      if (read != OrvuErr::OK) return;
      written = &now;
    }
    std::lock_guard lock(mutex_);
    LoadLocked();
    const Key key{written->from_id, written->old_name};
    std::set<Key>& names = by_id_[id];
    // DropName changes by_name_ only, so the set walked here stays intact until it is replaced
    // below.
    for (const Key& other : names) {
      if (other != key) DropName(other, id);
    }
    names = {key};
    by_name_[key].insert(id);
  }

  // Needs no load first: the file is already gone, so a later load will not list it.
  void Forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    for (const Key& key : it->second) DropName(key, id);
    by_id_.erase(it);
  }

  // Gives the ids oldest first. Some may have gone or changed their name since, so a caller has to
  // read each record before using it.
  std::vector<std::string> Of(const std::string& from_id, const std::string& old_name) {
    std::lock_guard lock(mutex_);
    LoadLocked();
    auto it = by_name_.find(Key{from_id, old_name});
    if (it == by_name_.end()) return {};
    return std::vector<std::string>(it->second.begin(), it->second.end());
  }

  // Clears and fills under one hold of the lock, so a lookup never sees the emptied index in
  // between. If the listing fails, loaded_ stays false and the next use tries again.
  void Reload() {
    std::lock_guard lock(mutex_);
    by_name_.clear();
    by_id_.clear();
    loaded_ = false;
    LoadLocked();
  }

 private:
  using Key = std::pair<std::string, std::string>;

  // Records that do not parse are left out, as every lookup of a name leaves them. A folder that
  // cannot be listed is listed again at the next use.
  void LoadLocked() {
    if (loaded_) return;
    std::vector<std::string> ids;
    // A folder that does not exist yet counts as listed and empty; its later records come in
    // through Note.
    if (ReadNames(dir_, &ids) != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to list the move records dir={}", dir_);
      return;
    }
    for (const std::string& id : ids) {
      MoveIntent intent;
      if (ReadFrom(dir_, id, &intent) != OrvuErr::OK) continue;
      by_name_[Key{intent.from_id, intent.old_name}].insert(id);
      by_id_[id].insert(Key{intent.from_id, intent.old_name});
    }
    loaded_ = true;
  }

  // Called with mutex_ held. The entry goes with its last id, so names of past moves do not pile
  // up in the map.
  void DropName(const Key& key, const std::string& id) {
    auto it = by_name_.find(key);
    if (it == by_name_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) by_name_.erase(it);
  }

  const std::string dir_;
  std::mutex mutex_;
  // Guarded by mutex_, like both maps.
  bool loaded_ = false;
  // Ids sort oldest first (they begin with their write time).
  std::map<Key, std::set<std::string>> by_name_;
  // The way back from an id to its names, without which Forget would need the record's content
  // after its file is gone. It holds a set because an update under way can have two names.
  std::unordered_map<std::string, std::set<Key>> by_id_;
};

bool IsRecordId(const std::string& id) { return IsRecordName(id); }

// For records that come from a peer: the ids must have the form of entry ids and the names must
// pass the same check as in a removal, before any of them is used.
bool IsSoundPeerRecord(const MoveIntent& intent) {
  return IsPeerId(intent.moved_id) && IsPeerId(intent.from_id) && IsPeerId(intent.to_id) &&
         removal_tk::CheckName(intent.old_name) == OrvuErr::OK &&
         removal_tk::CheckName(intent.new_name) == OrvuErr::OK;
}

// For a mirrored record from_owner is compared as a group id. Group 0 is refused outright, else a
// record with from_owner 0 would match a caller that has no group.
bool IsGroupPeerRecord(const std::string& id, const MoveIntent& intent, uint32_t group) {
  return group != 0 && IsRecordId(id) && IsSoundPeerRecord(intent) && Mirrored(intent) && intent.from_owner == group;
}

// Replaces the copier for the whole process. A Copy already under way finishes with the one it
// took; an empty function turns copying off.
void MoveIntentStore::SetCopier(Copier copier) {
  std::lock_guard lock(CopierMutex());
  TheCopier() = std::move(copier);
}

// An unmirrored record, or no copier installed, answers OK, so callers treat "nothing to copy" as
// success.
OrvuErr MoveIntentStore::Copy(CopyOp op, const std::string& id, const MoveIntent& intent) {
  if (!Mirrored(intent)) return OrvuErr::OK;
  Copier copier;
  {
    // The copier is taken out under the lock and called without it, so a slow exchange holds up
    // neither SetCopier nor other copies.
    std::lock_guard lock(CopierMutex());
    copier = TheCopier();
  }
  if (!copier) return OrvuErr::OK;
  const OrvuErr copied = copier(op, id, intent);
  if (copied != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to copy move record id={} op={} entry={} err={}", id,
             static_cast<int>(op), EscapeAuditText(intent.moved_id), OrvuErrToStr(copied));
  }
  return copied;
}

// Layout: magic, version, five strings each behind a 4-byte length, then four numbers. With all
// strings empty that is 4 + 4 + 5*4 + 4*4 = 44 bytes. Lengths are not checked here, but Decode
// refuses a string above kMaxField.
std::vector<char> MoveIntent::Encode() const {
  std::vector<char> out(kMagic, kMagic + 4);
  PutU32(out, kVersion);
  for (const std::string* s : {&moved_id, &from_id, &old_name, &to_id, &new_name}) PutStr(out, *s);
  for (uint32_t v : {moved_owner, from_owner, to_owner, flags}) PutU32(out, v);
  return out;
}

// On false some fields may already be overwritten, so the object must not be used. The order of
// the fields has to match Encode exactly.
bool MoveIntent::Decode(const std::vector<char>& bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  Reader r{bytes, 4};
  uint32_t version = 0;
  if (!r.U32(&version) || version != kVersion) return false;
  for (std::string* s : {&moved_id, &from_id, &old_name, &to_id, &new_name}) {
    if (!r.Str(s)) return false;
  }
  for (uint32_t* v : {&moved_owner, &from_owner, &to_owner, &flags}) {
    if (!r.U32(v)) return false;
  }
  // A flag this code does not know may change what the move means, so the record is refused
  // instead of being half understood.
  if ((flags & ~kKnownFlags) != 0) return false;
  // The open road exists for file moves only.
  if ((flags & kOpenRoad) != 0 && (flags & kFileMove) == 0) return false;
  // Bytes left over mean damage or another layout, just as missing ones do.
  return r.pos == bytes.size();
}

// Creates no folder: the writing methods make them when first needed, and the listings take a
// missing one as empty. index_ is looked up by dir_, which therefore has to be initialised first.
MoveIntentStore::MoveIntentStore(std::string meta_dir)
    : dir_(meta_dir + "/rename-intents"), done_dir_(meta_dir + "/rename-done"), index_(OpenIndex::For(dir_)) {}

void MoveIntentStore::Forget(const std::string& id) const { index_->Forget(id); }

std::vector<std::string> MoveIntentStore::OpenOf(const std::string& from_id, const std::string& old_name) const {
  return index_->Of(from_id, old_name);
}

void MoveIntentStore::ReloadIndex() const { index_->Reload(); }

// before gets the id while no file of that name exists yet, so the caller can note it ahead of
// anyone who lists the folder.
OrvuErr MoveIntentStore::Write(const MoveIntent& intent, std::string* id,
                               const std::function<void(const std::string&)>& before) {
  static std::atomic<uint32_t> counter{0};
  // Shared, so writers do not hold up one another, while an exclusive holder of the gate waits for
  // the local write and its copy together.
  std::shared_lock hold(resync::MoveRecordGate());
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToOrvuErr(errno);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The id is the time in 16 hex digits and the counter in 8, which tells apart records of the
  // same nanosecond. Time 0x17 and counter 5 give 0000000000000017 followed by 00000005; the fixed
  // width makes text order time order.
  const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  *id = fmt::format("{:016x}{:08x}", ns, counter.fetch_add(1));
  if (before) before(*id);
  const OrvuErr put = Put(*id, intent);
  if (put != OrvuErr::OK) return put;
  // The secondary holds the record before any step of the move is taken: whichever member of
  // the group is master after a crash finds it.
  const OrvuErr copied = Copy(CopyOp::kPut, *id, intent);
  // Without its copy the record must not stand, so it is taken back here and at the copier too,
  // since a copy reported as failed may still have arrived. The caller gets the copy's error, not
  // that of the clean-up.
  if (copied == OrvuErr::OK) return OrvuErr::OK;
  (void)ApplyCopy(CopyOp::kRemove, *id, intent);
  (void)Copy(CopyOp::kRemove, *id, intent);
  return copied;
}

// Unlike Write, a failed copy does not undo the local change: the caller gets the error while this
// store already holds the new content.
OrvuErr MoveIntentStore::Update(const std::string& id, const MoveIntent& intent) {
  if (!IsRecordName(id)) return OrvuErr::InvalidArgument;
  std::shared_lock hold(resync::MoveRecordGate());
  const OrvuErr put = Put(id, intent);
  return put != OrvuErr::OK ? put : Copy(CopyOp::kPut, id, intent);
}

OrvuErr MoveIntentStore::Put(const std::string& id, const MoveIntent& intent) {
  // In the index before the file can be listed: a lookup of the name never misses it.
  index_->Note(id, intent);
  const OrvuErr put = PutIn(dir_, id, intent);
  // On success the index follows the given intent; after a failure it is settled from what the
  // file holds.
  index_->Settle(id, put == OrvuErr::OK ? &intent : nullptr);
  return put;
}

// The temporary name comes from the id alone, so two writes of one id into one folder must not
// overlap.
OrvuErr MoveIntentStore::PutIn(const std::string& dir, const std::string& id, const MoveIntent& intent) {
  const std::string path = dir + "/" + id;
  const std::string tmp = path + kTmpSuffix;
  const std::vector<char> bytes = intent.Encode();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoToOrvuErr(errno);
  size_t done = 0;
  // write may take only part of the bytes or be interrupted, so the loop goes on from where it
  // stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A write that stopped short without setting errno still has to count as a failure.
  int err = done == bytes.size() ? 0 : (errno != 0 ? errno : EIO);
  // The content is synced before the rename; otherwise a crash could leave the final name on an
  // incomplete record.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ErrnoToOrvuErr(err);
  }
  // The record can be listed from here on.
  STORE_SYNC_POINT("MoveIntentStore::Put:Visible");
  return SyncDir(dir);
}

OrvuErr MoveIntentStore::Remove(const std::string& id) {
  if (!IsRecordName(id)) return OrvuErr::InvalidArgument;
  std::shared_lock hold(resync::MoveRecordGate());
  MoveIntent intent;
  // Read before the unlink, because the copier needs the intent and Copy tells from its flags
  // whether the move is mirrored. An unreadable record is removed here only.
  const bool known = ReadFrom(dir_, id, &intent) == OrvuErr::OK;
  // A record already gone is no error, so a removal can be repeated.
  if (::unlink((dir_ + "/" + id).c_str()) != 0 && errno != ENOENT) return ErrnoToOrvuErr(errno);
  Forget(id);
  const OrvuErr synced = SyncDir(dir_);
  // A failed copy leaves the pair marked for a resync, or the record open there; only logged.
  if (synced == OrvuErr::OK && known) (void)Copy(CopyOp::kRemove, id, intent);
  return synced;
}

OrvuErr MoveIntentStore::MarkDone(const std::string& id, size_t kept, bool copy) {
  if (!IsRecordName(id)) return OrvuErr::InvalidArgument;
  std::shared_lock hold(resync::MoveRecordGate());
  MoveIntent intent;
  // Read while the record is still in the open folder. With copy false, or when the record is no
  // longer there, the copier is not called.
  const bool known = copy && ReadFrom(dir_, id, &intent) == OrvuErr::OK;
  const OrvuErr moved = MoveToDone(id, kept);
  if (moved == OrvuErr::OK && known) (void)Copy(CopyOp::kDone, id, intent);
  return moved;
}

// Applies a change locally and never calls the copier. It leaves the gate alone, since Write calls
// it with the gate held and one thread must not lock it twice.
OrvuErr MoveIntentStore::ApplyCopy(CopyOp op, const std::string& id, const MoveIntent& intent) {
  if (!IsRecordName(id)) return OrvuErr::InvalidArgument;
  switch (op) {
    case CopyOp::kPut:
      if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToOrvuErr(errno);
      return Put(id, intent);
    case CopyOp::kRemove:
      if (::unlink((dir_ + "/" + id).c_str()) != 0 && errno != ENOENT) return ErrnoToOrvuErr(errno);
      Forget(id);
      return SyncDir(dir_);
    case CopyOp::kDone: {
      struct stat st {};
      // An open record here is moved over. Without one, for example when its put never arrived,
      // the finished record is written directly from the intent that came along.
      if (::stat((dir_ + "/" + id).c_str(), &st) == 0) return MoveToDone(id, kDoneKept);
      if (::mkdir(done_dir_.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToOrvuErr(errno);
      return PutIn(done_dir_, id, intent);
    }
  }
  // Reached by an op value outside the enumeration.
  return OrvuErr::InvalidArgument;
}

// Files the record in the folder that done names and clears it from the other. An open record goes
// through Put, which also indexes it.
OrvuErr MoveIntentStore::PutResynced(const std::string& id, bool done, const MoveIntent& intent) {
  if (!IsRecordName(id)) return OrvuErr::InvalidArgument;
  const std::string& to = done ? done_dir_ : dir_;
  const std::string& other = done ? dir_ : done_dir_;
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToOrvuErr(errno);
  // The new copy first: a crash between the two leaves the record in both, never in none.
  const OrvuErr put = done ? PutIn(to, id, intent) : Put(id, intent);
  if (put != OrvuErr::OK) return put;
  KillPoint("move-record-resynced");
  const bool removed = ::unlink((other + "/" + id).c_str()) == 0;
  if (!removed && errno != ENOENT) return ErrnoToOrvuErr(errno);
  // The index covers the open folder only, so it changes here just when the record left that
  // folder.
  if (done) Forget(id);
  return removed ? SyncDir(other) : OrvuErr::OK;
}

// Drops this group's mirrored records that are in neither sent set. With a1 and b2 open here and
// only a1 in open, b2 goes if it belongs to group; records of other groups, unmirrored ones and
// unreadable ones stay.
OrvuErr MoveIntentStore::DropUnsent(uint32_t group, const std::set<std::string>& open,
                                    const std::set<std::string>& done) {
  std::vector<std::string> here[2];
  const std::string* dirs[2] = {&dir_, &done_dir_};
  const std::set<std::string>* sent[2] = {&open, &done};
  // Both folders are listed before anything is dropped, so a failed listing leaves all records in
  // place.
  for (int i = 0; i < 2; ++i) {
    if (const OrvuErr listed = ReadNames(*dirs[i], &here[i]); listed != OrvuErr::OK) return listed;
  }
  for (int i = 0; i < 2; ++i) {
    bool dropped = false;
    for (const std::string& id : here[i]) {
      if (sent[i]->count(id) != 0) continue;
      MoveIntent intent;
      if (ReadFrom(*dirs[i], id, &intent) != OrvuErr::OK) continue;
      if (!Mirrored(intent) || intent.from_owner != group) continue;
      if (::unlink((*dirs[i] + "/" + id).c_str()) != 0 && errno != ENOENT) return ErrnoToOrvuErr(errno);
      if (i == 0) Forget(id);
      ORVU_LOG(LogTopic::kMirroring, kLogInfo,
               "Dropped a move record the master does not hold id={} done={} entry={}", id, i == 1,
               EscapeAuditText(intent.moved_id));
      dropped = true;
    }
    // One sync covers all the unlinks of a folder.
    if (dropped) {
      if (const OrvuErr synced = SyncDir(*dirs[i]); synced != OrvuErr::OK) return synced;
    }
  }
  return OrvuErr::OK;
}

OrvuErr MoveIntentStore::Collect(const std::function<bool(const MoveIntent&)>& pick,
                                 std::vector<Kept>* out) const {
  out->clear();
  // Open before done: a record finished meanwhile is then met in the second listing, whereas the
  // other order could miss it. It may appear twice, once as open and once as done.
  for (const bool done : {false, true}) {
    const std::string& dir = done ? done_dir_ : dir_;
    std::vector<std::string> ids;
    if (const OrvuErr listed = ReadNames(dir, &ids); listed != OrvuErr::OK) return listed;
    for (const std::string& id : ids) {
      Kept k{id, done, {}};
      const OrvuErr read = ReadFrom(dir, id, &k.intent);
      // Gone since the listing, or damaged (logged): nothing to copy.
      if (read == OrvuErr::DontExist || read == OrvuErr::InternalError) continue;
      // Any other error ends the collection, so that a partial list is not taken for the whole.
      if (read != OrvuErr::OK) return read;
      if (pick(k.intent)) out->push_back(std::move(k));
    }
  }
  return OrvuErr::OK;
}

// Finds the oldest open record of the same move. The index only narrows the search; the record is
// read again because its file may have gone or changed.
bool MoveIntentStore::FindOpen(const MoveIntent& like, std::string* id) const {
  for (const std::string& name : OpenOf(like.from_id, like.old_name)) {
    MoveIntent open;
    if (ReadFrom(dir_, name, &open) != OrvuErr::OK) continue;
    if (SameMove(open, like) && open.moved_id == like.moved_id) {
      *id = name;
      return true;
    }
  }
  return false;
}

OrvuErr MoveIntentStore::MoveToDone(const std::string& id, size_t kept) {
  if (::mkdir(done_dir_.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToOrvuErr(errno);
  if (::rename((dir_ + "/" + id).c_str(), (done_dir_ + "/" + id).c_str()) != 0) {
    // Already finished or removed, by an earlier call for instance: only the index entry is left
    // to clear.
    if (errno != ENOENT) return ErrnoToOrvuErr(errno);
    Forget(id);
    return OrvuErr::OK;
  }
  Forget(id);
  // The done folder first: a crash between the two syncs leaves the record in one of them.
  OrvuErr synced = SyncDir(done_dir_);
  if (synced == OrvuErr::OK) synced = SyncDir(dir_);
  // Ids begin with their write time in ns: the oldest sort first.
  std::vector<std::string> done = Names(done_dir_);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t cutoff =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) - kDoneKeepSec * 1000000000ull;
  // A finished record stays only if it is among the newest kept ones and not older than
  // kDoneKeepSec. With five records and kept 3, the first two go because 5 and 4 remain; at the
  // third 3 remain, and the loop ends there unless it is too old. Those behind it are newer still.
  for (size_t i = 0; i < done.size(); ++i) {
    // The first 16 digits of the id are its write time in nanoseconds, so no record has to be
    // opened to learn its age.
    const uint64_t written = std::strtoull(done[i].substr(0, 16).c_str(), nullptr, 16);
    if (done.size() - i <= kept && written >= cutoff) break;
    ::unlink((done_dir_ + "/" + done[i]).c_str());
  }
  return synced;
}

bool MoveIntentStore::FindDone(const MoveIntent& like, std::string* moved_id) const {
  std::vector<std::string> done = Names(done_dir_);
  // The newest first: the last move of that name is the one a retry repeats.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    MoveIntent kept;
    if (ReadFrom(done_dir_, *it, &kept) != OrvuErr::OK) continue;
    if (SameMove(kept, like)) {
      *moved_id = kept.moved_id;
      return true;
    }
  }
  return false;
}

// An unreadable folder looks empty here, and an error midway ends the list early. Callers that
// must know the list is complete use ReadNames.
std::vector<std::string> MoveIntentStore::Names(const std::string& dir) {
  std::vector<std::string> ids;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (IsRecordName(name)) ids.push_back(name);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

OrvuErr MoveIntentStore::ReadNames(const std::string& dir, std::vector<std::string>* ids) {
  ids->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT ? OrvuErr::OK : ErrnoToOrvuErr(errno);
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string name = e->d_name;
    if (IsRecordName(name)) ids->push_back(name);
  }
  ::closedir(d);
  if (err != 0) return ErrnoToOrvuErr(err);
  std::sort(ids->begin(), ids->end());
  return OrvuErr::OK;
}

// The ids of the open records from the folder itself, not the index, oldest first; a folder that
// cannot be opened gives an empty list.
std::vector<std::string> MoveIntentStore::List() const {
  std::vector<std::string> ids;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (IsRecordName(name)) ids.push_back(name);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Must not run beside a Put: it would take away the temporary file of a write under way, whose
// rename then fails. It clears the open folder only.
void MoveIntentStore::DropUnfinishedWrites() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // A record never written whole: no step was taken after it (an update leaves the old whole).
    if (name.size() > 4 && name.compare(name.size() - 4, 4, kTmpSuffix) == 0) ::unlink((dir_ + "/" + name).c_str());
  }
  ::closedir(d);
}

OrvuErr MoveIntentStore::Read(const std::string& id, MoveIntent* intent) const { return ReadFrom(dir_, id, intent); }

// DontExist means there is no such file, InternalError that its content does not decode; Collect
// and Settle rely on the difference.
OrvuErr MoveIntentStore::ReadFrom(const std::string& dir, const std::string& id, MoveIntent* intent) {
  if (!IsRecordName(id)) return OrvuErr::InvalidArgument;
  const int fd = ::open((dir + "/" + id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToOrvuErr(errno);
  std::vector<char> bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file; a record cut short by it is then
    // refused by Decode.
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    // Bounds the memory a wrong file can cost. The test follows the insert, so the bytes may pass
    // the limit by up to one buffer.
    if (bytes.size() > 8 * MoveIntent::kMaxField) break;
  }
  ::close(fd);
  if (!intent->Decode(bytes)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Damaged directory move record id={} dir={}", id, dir);
    return OrvuErr::InternalError;
  }
  return OrvuErr::OK;
}

}  // namespace rename_dir
