// Link-export records in cf_link_export: files to export to an S3 bucket link, added one by one,
// listed page by page under a prefix and removed by prefix.
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <mutex>
#include <shared_mutex>

#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/SeqIdsInFlight.h"

namespace {

bool Terminating() {
  Thread* self = Thread::CurrentThread();
  return self && self->IsTerminating();
}

}  // namespace

bool MetaKV::AddLinkExportFile(const std::string& key, const std::string& value) {
  if (CheckIfUseLog()) return LogExportLinkAppend(key, value);
  return ExportLinkAppend(key, value);
}

bool MetaKV::ExportLinkAppend(const std::string& key, const std::string& value) {
  return Put(kv::kCfLinkExport, key, value) == OrvuErr::OK;
}

namespace {

// The record item and its kind-5 op-log entry in one synced batch.
bool WriteLinkExportLogged(MetaKV& db, LocalKV::BatchItem item, kv::KvOpType op, const char* fn) {
  kv::OpLogValue encoded(kv::LogType::kExportLinkOp);
  kv::EncodeExportLinkOp(kv::ExportLinkOp{item.key, item.value, op}, encoded);
  if (!encoded.ok()) {
    // Logged under the public operation's name.
    if (ORVU_LOG_ENABLED(LogTopic::kKv, kLogWarn)) {
      Logger::logger_->Log(LogTopic::kKv, kLogWarn, fn, __LINE__,
                           fmt::format("Dentry is too large. key={}", item.key).c_str());
    }
    return false;
  }
  kv::SeqIdsInFlight inFlight(db.log_seq());
  uint64_t seqId = db.log_seq().GenNextSeqID();
  if (seqId == 0) return false;
  inFlight.ids.push_back(seqId);
  std::vector<LocalKV::BatchItem> batch;
  batch.push_back(std::move(item));
  batch.emplace_back(kv::kCfOpLog, kv::OpLogKey(seqId), std::move(encoded.data()), LocalKV::kPut);
  return db.WriteBatch(batch, true) == OrvuErr::OK;
}

}  // namespace

bool MetaKV::LogExportLinkAppend(const std::string& key, const std::string& value) {
  return WriteLinkExportLogged(*this, LocalKV::BatchItem(kv::kCfLinkExport, key, value, LocalKV::kPut),
                               kv::KvOpType::kPut, "LogExportLinkAppend");
}

bool MetaKV::RemoveLinkFiles(const std::string& prefix) {
  // The family's order is not bytewise: prefix + 0xFF would miss keys that continue the prefix
  // with ASCII bytes, which the listing of the same prefix returns.
  std::string end;
  bool none = false;
  if (PrefixRangeEnd(kv::kCfLinkExport, prefix, &end, &none) != OrvuErr::OK) return false;
  if (none) return true;
  if (CheckIfUseLog()) return LogExportLinkDelete(prefix, end);
  return ExportLinkDeleteRange(prefix, end);
}

bool MetaKV::ExportLinkDeleteRange(const std::string& begin, const std::string& end) {
  return DeleteRange(kv::kCfLinkExport, begin, end) == OrvuErr::OK;
}

bool MetaKV::LogExportLinkDelete(const std::string& begin, const std::string& end) {
  return WriteLinkExportLogged(*this, LocalKV::BatchItem(kv::kCfLinkExport, begin, end, LocalKV::kDeleteRange),
                               kv::KvOpType::kRemove, "LogExportLinkDelete");
}

bool MetaKV::ListLinkFiles(const std::string& prefix, const std::string& startKey, int maxCount,
                           std::vector<std::string>& values, std::string& lastKey) {
  values.clear();
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return true;
  }
  // Widened as signed first: a negative count sets no limit.
  const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(maxCount));
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfLinkExport));
  if (startKey.empty()) {
    it->Seek(prefix);
  } else {
    it->Seek(startKey);
    if (it->Valid() && it->key() == rocksdb::Slice(startKey)) it->Next();
  }
  while (it->Valid() && it->key().starts_with(prefix)) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Finished scan key={} value={}", it->key().ToString(), it->value().ToString());
    if (!env_->IsMasterServer() || Terminating() || !env_->IsLocalUpAndClean() || values.size() >= limit) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Finished scan size={}", values.size());
      break;
    }
    values.push_back(it->value().ToString());
    lastKey = it->key().ToString();
    it->Next();
  }
  return true;
}
