// The S3 file log in cf_s3_file: one entry of six text records per file of a tiering rule or a
// bucket link, written directly or, while the op log is in use, together with one kind-1 op-log
// entry per record in one atomic batch.
#include "mds/kv/S3FileLog.h"

#include <fmt/format.h>
#include <rocksdb/iterator.h>

#include <charconv>
#include <iterator>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/LogSeq.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/SeqIdsInFlight.h"

namespace kv {

// The flags are set only together with a non-zero id, and at most one of them. ("x", 0, 7) gives
// id 7 with is_link; ("x", 5, 7) keeps id 0, so valid() is false.
S3FileId::S3FileId(std::string eid, uint32_t tieringId, uint32_t linkId) : eid(std::move(eid)) {
  if (tieringId != 0 && linkId == 0) {
    id = tieringId;
    is_tiering = true;
  } else if (linkId != 0 && tieringId == 0) {
    id = linkId;
    is_link = true;
  }
}

std::string S3FileId::ToStr() const {
  const char* kind = is_tiering ? "tiering" : (is_link ? "link" : "invalid");
  return fmt::format("{}.{}.{}", kind, id, eid);
}

std::string S3FileLogEntry::ToStr() const {
  return fmt::format("(s3f={} peid={} atime={} mtime={} ctime={} st={})", s3f.ToStr(), peid, atime, mtime,
                     ctime, st);
}

}  // namespace kv

namespace {

using kv::SeqIdsInFlight;

// Rule 7 and file abc with letter a give "7:abc:a". The reader compares whole keys built here with
// the stored ones, so both directions depend on this one form.
std::string RecordKey(const kv::S3FileId& id, char letter) {
  return MetaKV::GenS3FilePrefix(id) + ":" + letter;
}

// Ids of the log are unsigned 32-bit but never above the signed maximum; anything else in the
// key's first piece cannot be a record of ours.
int32_t ParseId(std::string_view text) {
  // 0 doubles as the failure result, so callers take it as "no id". "2147483648" is out of range
  // for the signed type and gives 0 as well.
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing `end` with the end of the text refuses a number with a tail, such as "12x", which
  // from_chars alone would accept as 12.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

}  // namespace

// The keyword keeps rule 7 and link 7 of the same file apart. An invalid identity would fall into
// the link form with id 0, so the Switch methods test valid() before anything is written or
// deleted.
std::string MetaKV::GenS3FilePrefix(const kv::S3FileId& id) {
  if (id.is_tiering) return std::to_string(id.id) + ":" + id.eid;
  return kv::kS3FileLogKeyWord + std::to_string(id.id) + ":" + id.eid;
}
std::string MetaKV::GenS3FileAtimeKey(const kv::S3FileId& id) {
  return RecordKey(id, 'a');
}
std::string MetaKV::GenS3FileCtimeKey(const kv::S3FileId& id) {
  return RecordKey(id, 'c');
}
std::string MetaKV::GenS3FileMtimeKey(const kv::S3FileId& id) {
  return RecordKey(id, 'm');
}
std::string MetaKV::GenS3FileParentIDKey(const kv::S3FileId& id) {
  return RecordKey(id, 'p');
}
std::string MetaKV::GenS3FileStatusKey(const kv::S3FileId& id) {
  return RecordKey(id, 's');
}
std::string MetaKV::GenS3FileSizeKey(const kv::S3FileId& id) {
  return RecordKey(id, 'l');
}

// Writes the entry without the op log. All six puts share one batch, so the entry cannot be left
// with only some of its records.
OrvuErr MetaKV::TieringAppend(kv::S3FileId id, std::string peid, uint64_t atime, uint64_t ctime,
                              uint64_t mtime, int st, int64_t size) {
  std::vector<LocalKV::BatchItem> items;
  items.reserve(6);
  items.emplace_back(kv::kCfS3File, GenS3FileAtimeKey(id), StringTk::UInt64ToStr(atime), LocalKV::kPut);
  items.emplace_back(kv::kCfS3File, GenS3FileCtimeKey(id), StringTk::UInt64ToStr(ctime), LocalKV::kPut);
  items.emplace_back(kv::kCfS3File, GenS3FileMtimeKey(id), StringTk::UInt64ToStr(mtime), LocalKV::kPut);
  items.emplace_back(kv::kCfS3File, GenS3FileParentIDKey(id), peid, LocalKV::kPut);
  items.emplace_back(kv::kCfS3File, GenS3FileStatusKey(id), StringTk::IntToStr(st), LocalKV::kPut);
  items.emplace_back(kv::kCfS3File, GenS3FileSizeKey(id), StringTk::Int64ToStr(size), LocalKV::kPut);
  return WriteBatch(items, false);
}

// `key` is a complete record key with its letter, not an entry prefix.
OrvuErr MetaKV::TieringAppend(std::string key, std::string value) {
  return Put(kv::kCfS3File, std::move(key), std::move(value));
}

// The end of the range is exclusive and "{" is the character right after "z", so any lowercase
// record letter is covered. For prefix "7:abc" the range starts at "7:abc:a"; a key of file abcd,
// "7:abcd:a", sorts after the range's end and stays.
OrvuErr MetaKV::TieringDelete(std::string prefix) {
  return DeleteRange(kv::kCfS3File, prefix + ":a", prefix + ":{");
}

// Adds the op-log entry for one record change to `batch` and its id to `seqIds`, but writes
// nothing. The caller puts the change itself into the same batch, writes it, and keeps the ids
// until that write has returned.
OrvuErr MetaKV::LogTieringBatch(std::string key, std::string value, kv::KvOpType op,
                                std::vector<LocalKV::BatchItem>& batch, std::vector<uint64_t>& seqIds) {
  kv::OpLogValue encoded(kv::LogType::kTieringOp);
  kv::EncodeTieringOp(kv::TieringOp{key, value, op}, encoded);
  // Checked before an id is taken, so a record that cannot be encoded uses up no sequence number.
  if (!encoded.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Dentry is too large");
    return OrvuErr::InvalidArgument;
  }
  uint64_t seqId = log_seq_.GenNextSeqID();
  if (seqId == 0) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Invalid seq id ={}", seqId);
    return OrvuErr::InvalidArgument;
  }
  // Handed to the caller's holder at once, so the id is released whichever way the caller leaves.
  seqIds.push_back(seqId);
  std::string logKey = kv::OpLogKey(seqId);
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Log tiering {} {}", logKey, key);
  batch.emplace_back(kv::kCfOpLog, std::move(logKey), std::move(encoded.data()), LocalKV::kPut);
  return OrvuErr::OK;
}

OrvuErr MetaKV::LogTieringAppend(kv::S3FileId id, std::string peid, uint64_t atime, uint64_t ctime,
                                 uint64_t mtime, int st, int64_t size) {
  // The order of the op-log ids is the order the secondary replays: p, a, c, m, s, l.
  const std::pair<std::string, std::string> records[] = {
      {GenS3FileParentIDKey(id), std::move(peid)},
      {GenS3FileAtimeKey(id), StringTk::UInt64ToStr(atime)},
      {GenS3FileCtimeKey(id), StringTk::UInt64ToStr(ctime)},
      {GenS3FileMtimeKey(id), StringTk::UInt64ToStr(mtime)},
      {GenS3FileStatusKey(id), StringTk::IntToStr(st)},
      {GenS3FileSizeKey(id), StringTk::Int64ToStr(size)},
  };
  // Its destructor runs after the return expression, so the ids are released only once WriteBatch
  // has finished, or on the early return when logging a record fails.
  SeqIdsInFlight inFlight(log_seq_);
  std::vector<LocalKV::BatchItem> batch;
  // Six records, each with its own put and its op-log entry.
  batch.reserve(12);
  for (const auto& [key, value] : records) {
    batch.emplace_back(kv::kCfS3File, key, value, LocalKV::kPut);
    OrvuErr err = LogTieringBatch(key, value, kv::KvOpType::kPut, batch, inFlight.ids);
    // Nothing has been written yet: the batch is dropped whole, and the ids already taken for
    // earlier records are released by inFlight.
    if (err != OrvuErr::OK) return err;
  }
  return WriteBatch(batch, false);
}

OrvuErr MetaKV::LogTieringAppend(std::string key, std::string value) {
  SeqIdsInFlight inFlight(log_seq_);
  std::vector<LocalKV::BatchItem> batch;
  // Copies key and value, and has to come before the next call, which moves both away.
  batch.emplace_back(kv::kCfS3File, key, value, LocalKV::kPut);
  OrvuErr err = LogTieringBatch(std::move(key), std::move(value), kv::KvOpType::kPut, batch, inFlight.ids);
  if (err != OrvuErr::OK) return err;
  return WriteBatch(batch, false);
}

OrvuErr MetaKV::LogTieringDelete(std::string prefix) {
  SeqIdsInFlight inFlight(log_seq_);
  std::vector<LocalKV::BatchItem> batch;
  // Built before `prefix` is moved into the op-log call. The bounds are those of TieringDelete, so
  // both paths remove the same records.
  batch.emplace_back(kv::kCfS3File, prefix + ":a", prefix + ":{", LocalKV::kDeleteRange);
  // One entry stands for the removal of the whole file entry: it carries the bare prefix, such as
  // "7:abc", and an empty value, not the two bounds of the range.
  OrvuErr err = LogTieringBatch(std::move(prefix), std::string(), kv::KvOpType::kRemove, batch, inFlight.ids);
  if (err != OrvuErr::OK) return err;
  return WriteBatch(batch, false);
}

OrvuErr MetaKV::TieringAppendSwitch(kv::S3FileId id, std::string peid, uint64_t atime, uint64_t ctime,
                                    uint64_t mtime, int st, int64_t size) {
  // A file under neither a rule nor a link has nothing to log, which counts as success, so callers
  // need not test the identity first.
  if (!id.valid()) return OrvuErr::OK;
  if (CheckIfUseLog()) return LogTieringAppend(std::move(id), std::move(peid), atime, ctime, mtime, st, size);
  return TieringAppend(std::move(id), std::move(peid), atime, ctime, mtime, st, size);
}

namespace {

// The common path of the four single-record updates below. They build the key before the identity
// is checked; for an invalid one that key is dropped here unused.
OrvuErr AppendRecordSwitch(MetaKV& db, const kv::S3FileId& id, std::string key, std::string value) {
  if (!id.valid()) return OrvuErr::OK;
  if (db.CheckIfUseLog()) return db.LogTieringAppend(std::move(key), std::move(value));
  return db.TieringAppend(std::move(key), std::move(value));
}

}  // namespace

// Replaces only this record and does not look whether the entry's others exist. A status stored
// alone is later read back as an incomplete entry.
OrvuErr MetaKV::TieringAppendStatusSwitch(kv::S3FileId id, int st) {
  return AppendRecordSwitch(*this, id, GenS3FileStatusKey(id), StringTk::IntToStr(st));
}

// Formatted as signed; for times from 0 up the text is the same as the unsigned form the full
// append writes.
OrvuErr MetaKV::TieringAppendAtimeSwitch(kv::S3FileId id, long atime) {
  return AppendRecordSwitch(*this, id, GenS3FileAtimeKey(id), StringTk::Int64ToStr(atime));
}

OrvuErr MetaKV::TieringAppendMtimeSwitch(kv::S3FileId id, long mtime) {
  return AppendRecordSwitch(*this, id, GenS3FileMtimeKey(id), StringTk::Int64ToStr(mtime));
}

OrvuErr MetaKV::TieringAppendCtimeSwitch(kv::S3FileId id, long ctime) {
  return AppendRecordSwitch(*this, id, GenS3FileCtimeKey(id), StringTk::Int64ToStr(ctime));
}

OrvuErr MetaKV::TieringDeleteSwitch(kv::S3FileId id) {
  if (!id.valid()) return OrvuErr::OK;
  std::string prefix = GenS3FilePrefix(id);
  if (CheckIfUseLog()) return LogTieringDelete(std::move(prefix));
  return TieringDelete(std::move(prefix));
}

// Reads the entry at the iterator and leaves it on the first key that was not consumed. The
// iterator must be valid on entry. Fields whose record is absent keep what the caller passed in,
// so `entry` should be fresh for each call, and its values count as a whole only when `complete`
// is true.
void MetaKV::GetS3FileLogEntryAndGoNext(rocksdb::Iterator* it, kv::S3FileLogEntry& entry, bool& complete) {
  complete = false;
  // A copy, because the iterator's key slice does not outlive Next() and the text is still needed
  // for the delete and the log lines.
  std::string first = it->key().ToString();
  std::vector<std::string> pieces;
  StringTk::explode(first, ':', &pieces);
  if (pieces.size() != 3) {
    OrvuErr err = Delete(kv::kCfS3File, first, false);
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Delete an invalid key={} err={}", first, OrvuErrToStr(err));
    // The iterator reads a fixed view of the database, so the delete just made does not disturb
    // the step forward.
    it->Next();
    return;
  }
  entry.s3f.eid = pieces[1];
  std::string_view idText(pieces[0]);
  if (idText.starts_with(kv::kS3FileLogKeyWord)) {
    // "s3lf12" leaves "12" to parse. When the result is 0, the id and flags of `entry` stay as
    // they were passed in.
    int32_t id = ParseId(idText.substr(kv::kS3FileLogKeyWord.size()));
    if (id != 0) {
      entry.s3f.id = static_cast<uint32_t>(id);
      entry.s3f.is_link = true;
      entry.s3f.is_tiering = false;
    }
  } else {
    int32_t id = ParseId(idText);
    if (id != 0) {
      entry.s3f.id = static_cast<uint32_t>(id);
      entry.s3f.is_tiering = true;
      entry.s3f.is_link = false;
    }
  }
  ORVU_LOG(LogTopic::kS3, kLogCtx, "Got key={} s3f={}", first, entry.s3f.ToStr());

  // The index in this array is the case number in the switch below, so both must change together.
  // The keys are rebuilt from the parsed id: a stored "007:abc:a" parses as 7, yields "7:abc:a"
  // and therefore matches nothing.
  const std::string keys[] = {GenS3FileAtimeKey(entry.s3f),  GenS3FileCtimeKey(entry.s3f),
                              GenS3FileMtimeKey(entry.s3f),  GenS3FileParentIDKey(entry.s3f),
                              GenS3FileStatusKey(entry.s3f), GenS3FileSizeKey(entry.s3f)};
  size_t count = 0;
  bool sawSize = false;
  while (it->Valid()) {
    rocksdb::Slice key = it->key();
    size_t match = 0;
    while (match < std::size(keys) && key != rocksdb::Slice(keys[match])) match++;
    // Ends the entry at the next entry's key or at an unknown letter. The order of the records
    // does not matter, only that they are adjacent.
    if (match == std::size(keys)) break;
    std::string value = it->value().ToString();
    switch (match) {
      case 0:
        entry.atime = StringTk::StrToUInt64(value);
        break;
      case 1:
        entry.ctime = StringTk::StrToUInt64(value);
        break;
      case 2:
        entry.mtime = StringTk::StrToUInt64(value);
        break;
      case 3:
        entry.peid = std::move(value);
        break;
      case 4:
        entry.st = StringTk::StrToInt(value);
        break;
      default:
        entry.size = StringTk::StrToInt64(value);
        sawSize = true;
        break;
    }
    count++;
    it->Next();
  }
  if (count == 0) {
    // Not a record of its own entry (unknown letter, zero or bad id): without a step past it
    // every scan would read it again forever. It is kept for the repair to judge.
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Skip an unmatched key={} s3f={}", first, entry.s3f.ToStr());
    if (it->Valid()) it->Next();
    return;
  }
  // The size record is optional, the other five are not. Each key turns up once in a scan, so the
  // count tells how many distinct records were found: a c m p s is complete, while a c l m p also
  // counts five but lacks the status.
  complete = (count == 5 && !sawSize) || (count == 6 && sawSize);
}
