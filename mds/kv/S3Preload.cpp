// Bucket-link preload records in cf_s3_file: one per file still to be loaded from its bucket,
// key "D<birth time>:<link id>:<eid>", value "<eid>:<peid>:<project id>". Written and deleted
// directly, never op-logged; no S3 file log key begins with "D".
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <memory>
#include <shared_mutex>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"

namespace {

const std::string kPreloadKeyWord = "D";
constexpr int kPreloadTaken = 1;
constexpr int kPreloadQueueFull = 4;

}  // namespace

std::string MetaKV::GenBucketlinkKey(unsigned int linkId, long birthTime, std::string eid) {
  return kPreloadKeyWord + std::to_string(birthTime) + ":" + std::to_string(linkId) + ":" + eid;
}

OrvuErr MetaKV::BucketLinkAdd(unsigned int linkId, long birthTime, std::string eid, std::string peid,
                              unsigned long projectId) {
  std::string key = GenBucketlinkKey(linkId, birthTime, eid);
  std::string value = eid + ":" + peid + ":" + StringTk::UInt64ToStr(projectId);
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Preload add key={}", key);
  return Put(kv::kCfS3File, std::move(key), std::move(value));
}

OrvuErr MetaKV::BucketlinkDelete(std::string key) {
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Preload del key={}", key);
  return Delete(kv::kCfS3File, std::move(key), false);
}

bool MetaKV::BucketlinkExist(std::string key) {
  std::string value;
  return Get(kv::kCfS3File, std::move(key), &value) != OrvuErr::DontExist;
}

void MetaKV::ScanLinkKeyAndPreload(
    std::function<int(std::string eid, std::string peid, std::string key, unsigned long projectId)> handle) {
  // One shared hold for the whole scan: a reopen or rebuild waits for it, waits included.
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfS3File));
  for (it->Seek(kPreloadKeyWord); it->Valid();) {
    if (!it->key().starts_with(kPreloadKeyWord) || !ScanMayGoOn()) break;
    std::string key = it->key().ToString();
    std::string value = it->value().ToString();
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Preload key={} val={}", key, value);
    std::vector<std::string> pieces;
    StringTk::explode(value, ':', &pieces);
    if (pieces.size() != 2 && pieces.size() != 3) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Prelaod not full key={} val={}", key, value);
      (void)BucketlinkDelete(key);
      it->Next();
      continue;
    }
    unsigned long projectId = pieces.size() == 3 ? StringTk::StrToUInt64(pieces[2]) : 0;
    int result = handle(pieces[0], pieces[1], key, projectId);
    if (result == kPreloadTaken) {
      it->Next();
    } else if (result == kPreloadQueueFull) {
      ORVU_LOG(LogTopic::kKv, kLogInfo, "Preload QUEUE alreadly full");
      ScanSleep(std::chrono::seconds(1));
    } else {
      break;
    }
  }
}
