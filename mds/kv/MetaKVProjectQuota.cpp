// Project quota counters of cf_project_quota: "<decimal id>:<kind>" -> 4-byte signed counter.
// The family's merge operator adds operands to the stored value, so no update reads it.
#include <cstring>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"

namespace {

std::string QuotaKey(uint64_t projectId, char kind) { return StringTk::UInt64ToStr(projectId) + ":" + kind; }

std::string QuotaOperand(int32_t delta) {
  uint32_t v = static_cast<uint32_t>(delta);
  char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                   static_cast<char>(v >> 24)};
  return std::string(bytes, sizeof(bytes));
}

}  // namespace

OrvuErr MetaKV::AddProjectQuotaUsed(uint64_t projectId, char kind, CallContext ctx) {
  std::string key = QuotaKey(projectId, kind);
  std::string operand = QuotaOperand(1);
  OrvuErr err = Merge(kv::kCfProjectQuota, key, operand);
  ORVU_LOG(LogTopic::kGeneral, err == OrvuErr::OK ? kLogDbg : kLogWarn, "Increase used count key={} err={} ctx={}", key,
           OrvuErrToStr(err), ctx.ToStr());
  return err;
}

OrvuErr MetaKV::SubProjectQuotaUsed(uint64_t projectId, char kind, CallContext ctx) {
  std::string key = QuotaKey(projectId, kind);
  std::string operand = QuotaOperand(-1);
  OrvuErr err = Merge(kv::kCfProjectQuota, key, operand);
  ORVU_LOG(LogTopic::kGeneral, err == OrvuErr::OK ? kLogDbg : kLogWarn, "Decrease used count key={} err={} ctx={}", key,
           OrvuErrToStr(err), ctx.ToStr());
  return err;
}

OrvuErr MetaKV::RemoveProjectQuota(uint64_t projectId) {
  // ":" sorts after the digits, so no other project's key falls into [<id>:a, <id>:{).
  return DeleteRange(kv::kCfProjectQuota, QuotaKey(projectId, 'a'), QuotaKey(projectId, '{'));
}

OrvuErr MetaKV::GetPartialProjectQuota(std::vector<uint64_t>* ids, std::vector<std::string>* keys,
                                       std::vector<std::string>* values) {
  if (ids->empty()) return OrvuErr::OK;
  std::vector<int> cfs;
  for (uint64_t id : *ids) {
    keys->push_back(QuotaKey(id, 'd'));
    keys->push_back(QuotaKey(id, 'f'));
    cfs.push_back(kv::kCfProjectQuota);
    cfs.push_back(kv::kCfProjectQuota);
  }
  // The read is of the whole key list, earlier keys of the caller's included.
  if (cfs.size() < keys->size()) cfs.insert(cfs.begin(), keys->size() - cfs.size(), kv::kCfProjectQuota);
  std::vector<OrvuErr> results = MultiGet(cfs, *keys, *values);
  for (size_t i = 0; i < results.size(); i++) {
    if (results[i] == OrvuErr::DontExist) {
      if (i < values->size()) (*values)[i].clear();
      continue;
    }
    if (results[i] != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to multiget key={} err={}", i < keys->size() ? (*keys)[i] : "",
               OrvuErrToStr(results[i]));
      return results[i];
    }
  }
  return OrvuErr::OK;
}
