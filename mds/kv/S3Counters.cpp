// S3 quota (cf_s3_quota: "<id>:g", "<id>:u", "<id>:p") and S3 space (cf_s3_space: "<id>:o"
// uncompressed, "<id>:c" compressed) counters. Running sums: an update only merges a signed
// 8-byte little-endian amount, the family's merge operator folds it in.
#include <string>
#include <vector>

#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3Counters.h"

namespace {

constexpr size_t kAmountSize = 8;

std::string EncodeAmount(int64_t amount) {
  auto v = static_cast<uint64_t>(amount);
  std::string out(kAmountSize, '\0');
  for (size_t i = 0; i < kAmountSize; i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string CounterKey(uint64_t id, char letter) {
  return std::to_string(id) + ":" + letter;
}

// Negating INT64_MIN would overflow; the two's complement wrap is what the merge would add anyway.
int64_t Negate(int64_t v) {
  return static_cast<int64_t>(0 - static_cast<uint64_t>(v));
}

}  // namespace

OrvuErr MetaKV::MergeSize(kv::MdsCf cf, std::string key, int64_t amount) {
  std::string operand = EncodeAmount(amount);
  return Merge(cf, std::move(key), operand);
}

OrvuErr MetaKV::AddS3GroupQuotaUsed(uint32_t gid, int64_t bytes) {
  if (gid == 0) return OrvuErr::OK;
  return MergeSize(kv::kCfS3Quota, CounterKey(gid, 'g'), bytes);
}

OrvuErr MetaKV::SubS3GroupQuotaUsed(uint32_t gid, int64_t bytes) {
  if (gid == 0) return OrvuErr::OK;
  return MergeSize(kv::kCfS3Quota, CounterKey(gid, 'g'), Negate(bytes));
}

OrvuErr MetaKV::AddS3UserQuotaUsed(uint32_t uid, int64_t bytes) {
  if (uid == 0) return OrvuErr::OK;
  return MergeSize(kv::kCfS3Quota, CounterKey(uid, 'u'), bytes);
}

OrvuErr MetaKV::SubS3UserQuotaUsed(uint32_t uid, int64_t bytes) {
  if (uid == 0) return OrvuErr::OK;
  return MergeSize(kv::kCfS3Quota, CounterKey(uid, 'u'), Negate(bytes));
}

OrvuErr MetaKV::AddS3ProjectQuotaUsed(uint64_t projectId, int64_t bytes) {
  if (projectId == 0) return OrvuErr::OK;
  return MergeSize(kv::kCfS3Quota, CounterKey(projectId, 'p'), bytes);
}

OrvuErr MetaKV::SubS3ProjectQuotaUsed(uint64_t projectId, int64_t bytes) {
  if (projectId == 0) return OrvuErr::OK;
  return MergeSize(kv::kCfS3Quota, CounterKey(projectId, 'p'), Negate(bytes));
}

OrvuErr kv::MoveS3ProjectQuotaUsed(MetaKV& db, uint64_t from, uint64_t to, int64_t bytes) {
  if (from == to) return OrvuErr::OK;
  std::vector<LocalKV::BatchItem> items;
  if (from != 0) items.emplace_back(kv::kCfS3Quota, CounterKey(from, 'p'), EncodeAmount(Negate(bytes)), LocalKV::kMerge);
  if (to != 0) items.emplace_back(kv::kCfS3Quota, CounterKey(to, 'p'), EncodeAmount(bytes), LocalKV::kMerge);
  if (items.empty()) return OrvuErr::OK;
  return db.WriteBatch(items, false);
}

OrvuErr MetaKV::AddS3Space(uint32_t tieringId, int64_t orig, int64_t compressed) {
  if (tieringId == 0) return OrvuErr::OK;
  OrvuErr err = MergeSize(kv::kCfS3Space, CounterKey(tieringId, 'o'), orig);
  if (err != OrvuErr::OK) return err;
  return MergeSize(kv::kCfS3Space, CounterKey(tieringId, 'c'), compressed);
}

OrvuErr MetaKV::SubS3Space(uint32_t tieringId, int64_t orig, int64_t compressed) {
  if (tieringId == 0) return OrvuErr::OK;
  OrvuErr err = MergeSize(kv::kCfS3Space, CounterKey(tieringId, 'o'), Negate(orig));
  if (err != OrvuErr::OK) return err;
  return MergeSize(kv::kCfS3Space, CounterKey(tieringId, 'c'), Negate(compressed));
}

OrvuErr MetaKV::RemoveS3ProjectQuota(uint64_t projectId) {
  return Delete(kv::kCfS3Quota, CounterKey(projectId, 'p'), false);
}

OrvuErr MetaKV::RemoveS3Statistic(uint32_t tieringId) {
  // ":" sorts after the digits, so the range of id 5 holds neither 55:o nor 50:c.
  std::string id = std::to_string(tieringId);
  return DeleteRange(kv::kCfS3Space, id + ":a", id + ":{");
}

OrvuErr MetaKV::DelS3Space(uint32_t tieringId) {
  if (tieringId == 0) return OrvuErr::OK;
  OrvuErr err = Delete(kv::kCfS3Space, CounterKey(tieringId, 'c'), false);
  if (err != OrvuErr::OK) return err;
  return Delete(kv::kCfS3Space, CounterKey(tieringId, 'o'), false);
}

namespace {

// Reads `newKeys` of `cf` and appends keys and values to the caller's vectors at matching
// positions. Missing counters come back empty; the first other failure is logged and returned.
OrvuErr ReadCounters(MetaKV& db, kv::MdsCf cf, std::vector<std::string> newKeys,
                     std::vector<std::string>& keys, std::vector<std::string>& values, int level) {
  std::vector<int> cfs(newKeys.size(), cf);
  std::vector<std::string> got;
  std::vector<OrvuErr> results = db.MultiGet(cfs, newKeys, got);
  got.resize(newKeys.size());
  OrvuErr first = OrvuErr::OK;
  for (size_t i = 0; i < results.size(); i++) {
    OrvuErr err = results[i];
    if (err == OrvuErr::DontExist) {
      if (i < got.size()) got[i].clear();
      continue;
    }
    if (err == OrvuErr::OK) continue;
    ORVU_LOG(LogTopic::kKv, level, "Failed to multiget key={} err={}",
             i < newKeys.size() ? newKeys[i] : std::string(), OrvuErrToStr(err));
    first = err;
    break;
  }
  keys.insert(keys.end(), newKeys.begin(), newKeys.end());
  values.insert(values.end(), got.begin(), got.end());
  return first;
}

}  // namespace

OrvuErr MetaKV::GetS3ProjectQuotaData(std::list<uint64_t>& projectIds, std::vector<std::string>& keys,
                                      std::vector<std::string>& values) {
  std::vector<std::string> newKeys;
  for (uint64_t id : projectIds) newKeys.push_back(CounterKey(id, 'p'));
  return ReadCounters(*this, kv::kCfS3Quota, std::move(newKeys), keys, values, kLogErr);
}

OrvuErr MetaKV::GetPartialS3TieringStats(std::list<uint32_t>* tieringIds, std::vector<std::string>& keys,
                                         std::vector<std::string>& values) {
  std::vector<std::string> newKeys;
  if (tieringIds) {
    for (uint32_t id : *tieringIds) {
      newKeys.push_back(CounterKey(id, 'o'));
      newKeys.push_back(CounterKey(id, 'c'));
    }
  }
  return ReadCounters(*this, kv::kCfS3Space, std::move(newKeys), keys, values, kLogWarn);
}

OrvuErr MetaKV::DisposalDeleteReleasingS3(kv::MdsCf cf, std::string key, uint64_t projectId, int64_t bytes,
                                          bool logged) {
  logged = logged && cf == kv::kCfDisposal;
  if (projectId == 0) return logged ? DisposalDeleteSwitch(std::move(key)) : Delete(cf, std::move(key), false);
  // The release goes with the record: a repeat of the deletion (a mirror secondary's request sent
  // again after its answer was lost) found no record and released the size a second time.
  std::string record;
  if (Get(cf, key, &record) == OrvuErr::DontExist) return OrvuErr::OK;
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(cf, key, std::string(), LocalKV::kDelete);
  items.emplace_back(kv::kCfS3Quota, CounterKey(projectId, 'p'), EncodeAmount(Negate(bytes)), LocalKV::kMerge);
  if (!logged || !CheckIfUseLog()) return WriteBatch(items, false);
  return LogDisposalDeleteWith(std::move(key), std::move(items));
}
