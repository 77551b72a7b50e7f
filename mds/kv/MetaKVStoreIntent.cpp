// The metadata store's intents in the default family, alone or in the batch of the record that
// they guard.
#include <atomic>
#include <chrono>
#include <string_view>
#include <vector>

#include "mds/kv/DisposalEntry.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/SeqIdsInFlight.h"
#include "mds/kv/StoreIntent.h"

namespace kv {

OrvuErr PutStoreIntent(MetaKV& db, const StoreIntent& intent, bool sync) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kCfDefault, intent.Key(), intent.Encode(), LocalKV::kPut);
  return db.WriteBatch(items, sync);
}

OrvuErr DeleteStoreIntent(MetaKV& db, const StoreIntent& intent) { return db.Delete(kCfDefault, intent.Key(), false); }

// Every intent of the entry ("store_intent/<eid>/...") is of the delete's group: a later change of
// the entry stores its intent only with or after the delete, so start-up never finishes this
// one beside a later one of the same entry, and one with the same key stays.
void DeferDeleteStoreIntent(MetaKV& db, const StoreIntent& intent) {
  // The third argument is the length of the key's group part: for eid "E1" it is 13 + 2 + 1 = 16,
  // which covers "store_intent/E1/".
  db.DeferDelete(kCfDefault, intent.Key(), kStoreIntentPrefix.size() + intent.eid.size() + 1);
}

// Reads a single page with max as its limit and appends to out, so earlier contents stay; whether
// more intents follow is not reported.
OrvuErr ListStoreIntents(MetaKV& db, uint64_t max, LocalKV::KeyValueList& out) {
  std::string key = kStoreIntentPrefix;
  // The first key past the prefix: '/' + 1 is '0'.
  const std::string end = kStoreIntentPrefix.substr(0, kStoreIntentPrefix.size() - 1) + "0";
  bool more = false;
  LocalKV::KeyValueList page;
  OrvuErr err = db.GetBatch(kCfDefault, max, key, more, page, end);
  if (err != OrvuErr::OK) return err;
  for (auto& kvp : page) {
    if (kvp.first.compare(0, kStoreIntentPrefix.size(), kStoreIntentPrefix) == 0) out.push_back(std::move(kvp));
  }
  return OrvuErr::OK;
}

bool HasRestoreIntent(MetaKV& db, const std::string& eid, const std::string& other_than) {
  // "store_intent/<eid>/<name>/restore/<peid>": a name is one path component.
  const std::string key = kStoreIntentPrefix + eid + "/";
  // The first key past the entry's: '/' + 1 is '0'.
  const std::string end = kStoreIntentPrefix + eid + "0";
  std::string from = key;
  for (;;) {
    bool more = false;
    LocalKV::KeyValueList page;
    if (db.GetBatch(kCfDefault, 64, from, more, page, end) != OrvuErr::OK) return true;  // unread: taken as standing
    for (const auto& kvp : page) {
      const std::string& k = kvp.first;
      if (k.compare(0, key.size(), key) != 0) continue;
      // Searching from key.size() skips the slashes of the entry part. In
      // "store_intent/E1/a/restore/P" the slash found follows "a", and the nine characters from it
      // are "/restore/". An entry merely named "restore" does not match, since its name is
      // followed by its own operation.
      const size_t slash = k.find('/', key.size());
      if (slash != std::string::npos && k.compare(slash, 9, "/restore/") == 0 && k != other_than) return true;
    }
    if (!more) return false;  // else `from` is the next page's first key
  }
}

std::string FarFallKey(const std::string& dir, const std::string& name) { return kFarFallPrefix + dir + "/" + name; }

std::string FarOverKey(const std::string& dir, const std::string& name) { return kFarOverPrefix + dir + "/" + name; }

StoreIntent FarFallRecord(const std::string& dir, const std::string& name, const std::string& eid, uint32_t keeper,
                          uint32_t flags, uint64_t fall_token) {
  StoreIntent r;
  r.fall_token = fall_token;
  r.op = StoreIntent::Op::kLinkFar;
  r.flags = flags;
  r.peid = dir;
  r.name = name;
  r.eid = eid;
  r.to_owner = keeper;
  return r;
}

// Returns a non-zero token larger than those handed out earlier in this process, even with
// concurrent callers or a clock that steps back: with last at 1000, a clock of 990 gives 1001 and
// a clock of 2000 gives 2000. `last` is not persisted, so across a restart the order rests on the
// clock alone.
uint64_t NewFarFallToken() {
  static std::atomic<uint64_t> last{0};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  uint64_t want = now > 0 ? static_cast<uint64_t>(now) : 1;
  uint64_t prev = last.load();
  for (;;) {
    const uint64_t next = want > prev ? want : prev + 1;
    // On failure compare_exchange_weak loads the current value into prev, so the next turn
    // computes from what another caller stored.
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// The eid comes first, unlike in the far-fall keys, so that an entry's records lie together and
// DropFarFells can find them by prefix.
std::string FarFellKey(const std::string& eid, const std::string& dir, const std::string& name) {
  return kFarFellPrefix + eid + "/" + dir + "/" + name;
}

// Deletes with a separate batch for each page, so an error can leave earlier pages already
// deleted; calling again removes the rest.
OrvuErr DropFarFells(MetaKV& db, const std::string& eid) {
  const std::string prefix = kFarFellPrefix + eid + "/";
  const std::string end = kFarFellPrefix + eid + "0";  // '/' + 1
  std::string key = prefix;
  bool more = true;
  while (more) {
    LocalKV::KeyValueList page;
    // Reset before each read, so the loop goes on only if GetBatch sets it again; `key` then holds
    // the next page's first key.
    more = false;
    const OrvuErr err = db.GetBatch(kCfDefault, 1000, key, more, page, end);
    if (err != OrvuErr::OK) return err;
    std::vector<LocalKV::BatchItem> items;
    for (const auto& kvp : page) {
      if (kvp.first.compare(0, prefix.size(), prefix) != 0) continue;
      items.emplace_back(kCfDefault, kvp.first, std::string(), LocalKV::kDelete);
    }
    if (items.empty()) return OrvuErr::OK;
    const OrvuErr dropped = db.WriteBatch(items, false);
    if (dropped != OrvuErr::OK) return dropped;
  }
  return OrvuErr::OK;
}

OrvuErr PutFarFall(MetaKV& db, const StoreIntent& record, const std::string* old_dentry) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kCfDefault, FarFallKey(record.peid, record.name), record.Encode(), LocalKV::kPut);
  const std::string over = FarOverKey(record.peid, record.name);
  if (old_dentry != nullptr) {
    items.emplace_back(kCfDefault, over, *old_dentry, LocalKV::kPut);
  } else {
    // Without an old dentry the over key is deleted, not just left alone, since an earlier fall of
    // the same name may have left a value there that would be taken for this one's.
    items.emplace_back(kCfDefault, over, std::string(), LocalKV::kDelete);
  }
  return db.WriteBatch(items, true);
}

// Removes both keys that PutFarFall may have written; the over key can be absent, and deleting an
// absent key is no error in RocksDB.
OrvuErr DropFarFall(MetaKV& db, const std::string& dir, const std::string& name) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kCfDefault, FarFallKey(dir, name), std::string(), LocalKV::kDelete);
  items.emplace_back(kCfDefault, FarOverKey(dir, name), std::string(), LocalKV::kDelete);
  return db.WriteBatch(items, false);
}

// The disposal record and the intent go into one batch, so they are stored together. Outside the
// pending family the change also gets an op-log record, which carries only the disposal key and
// value, not the intent.
OrvuErr DisposalAppendWithIntent(MetaKV& db, const std::string& key, const DisposalEntry& entry, bool pending,
                                 const StoreIntent& intent) {
  auto encoded = EncodeIntoNewBuffer(entry, CallContext{"DisposalAppendWithIntent.1", key});
  if (!encoded.first) return OrvuErr::InternalError;
  const std::string value(encoded.first.get(), static_cast<size_t>(encoded.second));
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(pending ? kCfPendingDisposal : kCfDisposal, key, value, LocalKV::kPut);
  items.emplace_back(kCfDefault, intent.Key(), intent.Encode(), LocalKV::kPut);
  // A pending record is never replayed by the secondary (as DisposalAppend).
  if (pending) return db.WriteBatch(items, false);
  const std::string tooLarge = "Dentry is too large key=" + key;
  return db.WriteOpLogged(
      std::move(items), false, LogType::kDisposalOp,
      [&](OpLogValue& v) { EncodeDisposalOp(key, value, KvOpType::kPut, v); }, tooLarge);
}

OrvuErr DisposalDropWithIntent(MetaKV& db, const std::string& key, bool pending, const StoreIntent& intent) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(pending ? kCfPendingDisposal : kCfDisposal, key, std::string(), LocalKV::kDelete);
  items.emplace_back(kCfDefault, intent.Key(), std::string(), LocalKV::kDelete);
  if (pending) return db.WriteBatch(items, false);
  // A remove has no entry to log, but DecodeDisposalOp reads one between the key and the operation
  // word whatever the operation, so a default entry is encoded to fill that place.
  auto encoded = EncodeIntoNewBuffer(DisposalEntry(), CallContext{"DisposalDropWithIntent.1", key});
  if (!encoded.first) return OrvuErr::InternalError;
  const std::string empty(encoded.first.get(), static_cast<size_t>(encoded.second));
  const std::string tooLarge = "Dentry is too large key=" + key;
  return db.WriteOpLogged(
      std::move(items), false, LogType::kDisposalOp,
      [&](OpLogValue& v) { EncodeDisposalOp(key, empty, KvOpType::kRemove, v); }, tooLarge);
}

OrvuErr AddRecycleKvWithIntent(MetaKV& db, const recycle::RecycleKv& rec, int64_t size, const StoreIntent& intent) {
  std::vector<LocalKV::BatchItem> batch;
  OrvuErr err = db.GetAddRecycleBatchItems(rec, size, false, batch);
  if (err != OrvuErr::OK) return err;
  batch.emplace_back(kCfDefault, intent.Key(), intent.Encode(), LocalKV::kPut);
  // Lives until WriteBatch has returned, so ids that LogRecycleBatch adds stay in it during the
  // write; without the op log it stays empty.
  SeqIdsInFlight inFlight(db.log_seq());
  if (db.CheckIfUseLog()) {
    err = db.LogRecycleBatch(rec.eid, rec, KvOpType::kPut, batch, inFlight.ids);
    if (err != OrvuErr::OK) return err;
  }
  return db.WriteBatch(batch, true);
}

}  // namespace kv
