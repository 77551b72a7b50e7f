/*
 * Decides whether a stored S3 file record is complete by counting its per-field keys in one
 * ordered pass.
 */
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"

bool MetaKV::IsFullEntry(const kv::S3FileId& id) {
  if (!id.valid()) return false;
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kDatabase, kLogWarn, "DB is not available");
    return false;
  }
  const std::string keys[] = {GenS3FileAtimeKey(id),    GenS3FileCtimeKey(id),  GenS3FileMtimeKey(id),
                              GenS3FileParentIDKey(id), GenS3FileStatusKey(id), GenS3FileSizeKey(id)};
  const std::string& sizeKey = keys[5];
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfS3File));
  size_t count = 0;
  bool sawSize = false;
  for (it->Seek(GenS3FilePrefix(id)); it->Valid(); it->Next()) {
    rocksdb::Slice key = it->key();
    // The pass ends at the first key that is not one of the six, so keys of the next file are not
    // counted.
    if (std::none_of(std::begin(keys), std::end(keys), [&](const std::string& k) { return key == k; })) break;
    count++;
    if (key == sizeKey) sawSize = true;
  }
  // The size key is optional: five keys pass only if none of them is the size, so the size plus
  // four others fails.
  return (count == 5 && !sawSize) || (count == 6 && sawSize);
}
