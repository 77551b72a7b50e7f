// Recycle-bin records in cf_recycle: the op-log entry of a change, the writes that put a file
// into a bin, rewrite it and take it out, and the single-record and counter reads.
#include <fmt/format.h>
#include <rocksdb/options.h>

#include "common/toolkit/Log.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/SeqIdsInFlight.h"

namespace {

using recycle::RecycleKv;

// Writes `batch` synced; with `logged` and the op log in use, with the change's op-log entry.
OrvuErr WriteRecycleChange(MetaKV& db, std::vector<LocalKV::BatchItem>& batch, const std::string& key,
                           const RecycleKv& kv, kv::KvOpType op, bool logged) {
  kv::SeqIdsInFlight inFlight(db.log_seq());
  if (logged && db.CheckIfUseLog()) {
    OrvuErr err = db.LogRecycleBatch(key, kv, op, batch, inFlight.ids);
    if (err != OrvuErr::OK) return err;
  }
  return db.WriteBatch(batch, true);
}

// The stored record of `eid` into `kv` (changed only on success).
OrvuErr DecodeStored(const std::string& eid, const std::string& value, RecycleKv& kv, OrvuErr onBadValue) {
  RecycleKv decoded;
  if (!recycle::DecodeRecycleKv(value, decoded)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode disopsal entry key={}", eid);
    return onBadValue;
  }
  kv = std::move(decoded);
  return OrvuErr::OK;
}

}  // namespace

void MetaKV::set_recycle_env(kv::RecycleEnv* env) { recycle_env_ = env ? env : kv::DefaultRecycleEnv(); }

OrvuErr MetaKV::LogRecycleBatch(std::string key, const RecycleKv& kv, kv::KvOpType op,
                                std::vector<LocalKV::BatchItem>& batch, std::vector<uint64_t>& seqIds) {
  kv::OpLogValue value(kv::LogType::kRecycleOp);
  kv::EncodeRecycleOp(kv::RecycleOp{key, kv, op}, value);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Dentry is too large key={}", key);
    return OrvuErr::TryAgain;
  }
  uint64_t seqId = log_seq_.GenNextSeqID();
  if (seqId == 0) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Invalid seq id ={}", seqId);
    return OrvuErr::TryAgain;
  }
  seqIds.push_back(seqId);
  std::string logKey = kv::OpLogKey(seqId);
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Log recycle {} {}", logKey, key);
  batch.emplace_back(kv::kCfOpLog, std::move(logKey), std::move(value.data()), LocalKV::kPut);
  return OrvuErr::OK;
}

OrvuErr MetaKV::LogRecycle(std::vector<LocalKV::BatchItem>& batch, std::string key, const RecycleKv& kv,
                           kv::KvOpType op) {
  kv::OpLogValue value(kv::LogType::kRecycleOp);
  kv::EncodeRecycleOp(kv::RecycleOp{key, kv, op}, value);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Dentry is too large. key={}", key);
    return OrvuErr::TryAgain;
  }
  kv::SeqIdsInFlight inFlight(log_seq_);
  uint64_t seqId = log_seq_.GenNextSeqID();
  if (seqId == 0) return OrvuErr::TryAgain;
  inFlight.ids.push_back(seqId);
  batch.emplace_back(kv::kCfOpLog, kv::OpLogKey(seqId), std::move(value.data()), LocalKV::kPut);
  return WriteBatch(batch, true);
}

OrvuErr MetaKV::RecycleExist(const std::string& eid, RecycleKv& kv) {
  std::string key = recycle::GenPrimKey(eid);
  std::string value;
  if (Get(kv::kCfRecycle, key, &value) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Recycle not exist key={}", key);
    return OrvuErr::DontExist;
  }
  return DecodeStored(eid, value, kv, OrvuErr::InvalidArgument);
}

OrvuErr MetaKV::RecycleExist(const std::string& eid, RecycleKv& kv, rocksdb::ReadOptions& readOptions) {
  std::string key = recycle::GenPrimKey(eid);
  std::string value;
  if (Get(kv::kCfRecycle, key, &value, readOptions) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Recycle not exist key={}", key);
    return OrvuErr::DontExist;
  }
  return DecodeStored(eid, value, kv, OrvuErr::InvalidArgument);
}

OrvuErr MetaKV::GetRecycleKv(const std::string& key, std::string& value) { return Get(kv::kCfRecycle, key, &value); }

bool MetaKV::GetRecycleStat(uint32_t recycleId, int64_t& spaceUsed, int64_t& files) {
  spaceUsed = 0;
  files = 0;
  struct Counter {
    std::string key;
    int64_t* out;
    const char* failText;
  };
  const Counter counters[] = {
      {recycle::GenSizeKey(recycleId), &spaceUsed, "Failed to get recycle size key={}"},
      {recycle::GenCountKey(recycleId), &files, "Failed to get recycle count key={}"},
  };
  // One read of both: a bin's size and count change in one batch, and two point reads could
  // each see another side of it.
  std::vector<int> cfs = {kv::kCfRecycle, kv::kCfRecycle};
  std::vector<std::string> keys = {counters[0].key, counters[1].key};
  std::vector<std::string> values;
  const std::vector<OrvuErr> got = MultiGet(cfs, keys, values);
  if (got.size() != keys.size() || values.size() != keys.size()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to get recycle size key={}", counters[0].key);
    return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const Counter& c = counters[i];
    const std::string& value = values[i];
    const OrvuErr err = got[i];
    if (err == OrvuErr::DontExist) continue;
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, fmt::runtime(c.failText), c.key);
      return false;
    }
    if (!recycle::ParseRecycleInt64Value(value, c.out)) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Recycle size not right id={}", recycleId);
      return false;
    }
  }
  return true;
}

OrvuErr MetaKV::GetAddRecycleBatchItems(const RecycleKv& kv, int64_t size, bool counted,
                                        std::vector<LocalKV::BatchItem>& batch) {
  std::string primKey, timeKey, pathKey, primValue, timeValue, pathValue;
  recycle::GenRecycleKey(kv, primKey, timeKey, pathKey);
  if (!recycle::GenRecycleValue(kv, primValue, timeValue, pathValue)) return OrvuErr::TryAgain;
  batch.emplace_back(kv::kCfRecycle, primKey, primValue, LocalKV::kPut);
  batch.emplace_back(kv::kCfRecycle, timeKey, timeValue, LocalKV::kPut);
  batch.emplace_back(kv::kCfRecycle, pathKey, pathValue, LocalKV::kPut);
  batch.emplace_back(kv::kCfRecycle, recycle::GenSizeKey(kv.recycle_id), recycle::GenRecycleInt64Value(size),
                     LocalKV::kMerge);
  if (!counted) {
    batch.emplace_back(kv::kCfRecycle, recycle::GenCountKey(kv.recycle_id), recycle::GenRecycleInt64Value(1),
                       LocalKV::kMerge);
  }
  return OrvuErr::OK;
}

OrvuErr MetaKV::AddRecycleKv(const RecycleKv& kv, int64_t size, bool counted) {
  std::vector<LocalKV::BatchItem> batch;
  OrvuErr err = GetAddRecycleBatchItems(kv, size, counted, batch);
  if (err != OrvuErr::OK) return err;
  return WriteRecycleChange(*this, batch, kv.eid, kv, kv::KvOpType::kPut, true);
}

OrvuErr MetaKV::AddRecycleKvToDB(const RecycleKv& kv, int64_t size, bool counted) {
  std::vector<LocalKV::BatchItem> batch;
  OrvuErr err = GetAddRecycleBatchItems(kv, size, counted, batch);
  if (err != OrvuErr::OK) return err;
  return WriteRecycleChange(*this, batch, kv.eid, kv, kv::KvOpType::kPut, false);
}

OrvuErr MetaKV::RecyclePrimSave(const RecycleKv& kv, int64_t sizeDiff) {
  auto encoded = EncodeIntoNewBuffer(kv, CallContext{"RecyclePrim", fmt::format("RecyclePrimSave.{}", __LINE__)});
  if (!encoded.first) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to encode the kv. key={}", kv.ToStr());
    return OrvuErr::TryAgain;
  }
  std::vector<LocalKV::BatchItem> batch;
  batch.emplace_back(kv::kCfRecycle, recycle::GenPrimKey(kv.eid),
                     std::string(encoded.first.get(), static_cast<size_t>(encoded.second)), LocalKV::kPut);
  batch.emplace_back(kv::kCfRecycle, recycle::GenSizeKey(kv.recycle_id), recycle::GenRecycleInt64Value(sizeDiff),
                     LocalKV::kMerge);
  return WriteRecycleChange(*this, batch, kv.eid, kv, kv::KvOpType::kPut, true);
}

OrvuErr MetaKV::GetRemoveRecycleBatchItems(const std::string& eid, std::vector<LocalKV::BatchItem>& batch,
                                           RecycleKv& kv) {
  std::string value;
  OrvuErr err = Get(kv::kCfRecycle, recycle::GenPrimKey(eid), &value);
  if (err == OrvuErr::DontExist) return OrvuErr::OK;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to read recycle file eid={}", eid);
    return err;
  }
  err = DecodeStored(eid, value, kv, OrvuErr::TryAgain);
  if (err != OrvuErr::OK) return err;
  std::string primKey, timeKey, pathKey;
  recycle::GenRecycleKey(kv, primKey, timeKey, pathKey);
  batch.emplace_back(kv::kCfRecycle, primKey, std::string(), LocalKV::kDelete);
  batch.emplace_back(kv::kCfRecycle, timeKey, std::string(), LocalKV::kDelete);
  batch.emplace_back(kv::kCfRecycle, pathKey, std::string(), LocalKV::kDelete);
  batch.emplace_back(kv::kCfRecycle, recycle::GenSizeKey(kv.recycle_id),
                     recycle::GenRecycleInt64Value(-static_cast<int64_t>(kv.file_size)), LocalKV::kMerge);
  batch.emplace_back(kv::kCfRecycle, recycle::GenCountKey(kv.recycle_id), recycle::GenRecycleInt64Value(-1),
                     LocalKV::kMerge);
  return OrvuErr::OK;
}

OrvuErr MetaKV::RemoveRecycleKv(const std::string& eid) {
  std::vector<LocalKV::BatchItem> batch;
  RecycleKv kv;
  OrvuErr err = GetRemoveRecycleBatchItems(eid, batch, kv);
  if (err != OrvuErr::OK) return err;
  // Without a record the secondary still gets the removal, so that its copy goes too.
  return WriteRecycleChange(*this, batch, eid, kv, kv::KvOpType::kRemove, true);
}

OrvuErr MetaKV::RemoveRecycleKvFromDB(const std::string& eid) {
  std::vector<LocalKV::BatchItem> batch;
  RecycleKv kv;
  OrvuErr err = GetRemoveRecycleBatchItems(eid, batch, kv);
  if (err != OrvuErr::OK) return err;
  return WriteRecycleChange(*this, batch, eid, kv, kv::KvOpType::kRemove, false);
}
