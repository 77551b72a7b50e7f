/*
 * Folds counter deltas into fixed-width sums for RocksDB. Each Merge decodes the existing value
 * and the operand, adds them and encodes the result in the operand's own format, since RocksDB may
 * also combine two operands before it reaches a stored value. The 8-byte families share one Merge,
 * and their constructors supply its log texts.
 */
#include "mds/kv/MergeOperators.h"

#include <cstdint>
#include <cstring>

#include "common/toolkit/Log.h"

namespace {

// Reads sizeof(T) bytes unconditionally, so callers check the size first. Copying also avoids an
// unaligned load, as a slice may start at any address.
template <typename T>
T ReadLe(const char* data) {
  T value = 0;
  std::memcpy(&value, data, sizeof(T));  // x86-64 is little-endian, as the stored format
  return value;
}

template <typename T>
std::string WriteLe(T value) {
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Wrapping addition without signed overflow.
template <typename T, typename U>
T WrapAdd(T a, T b) {
  // For int32_t, 2147483647 + 1 is added as uint32_t to 2147483648 and comes back as -2147483648.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

}  // namespace

bool ProjectQuotaInodeCalculator::Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
                                        const rocksdb::Slice& value, std::string* new_value,
                                        rocksdb::Logger* /*logger*/) const {
  // The writers always write 4 bytes; a shorter piece counts as 0 rather than reading past it.
  int32_t orig = 0;
  if (existing_value && existing_value->size() >= sizeof(int32_t)) orig = ReadLe<int32_t>(existing_value->data());
  int32_t op = value.size() >= sizeof(int32_t) ? ReadLe<int32_t>(value.data()) : 0;
  int32_t result = WrapAdd<int32_t, uint32_t>(orig, op);
  *new_value = WriteLe(result);
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Merged projquota key={} orig={} op={} result={}", key.ToString(), orig, op,
           result);
  return true;
}

bool Int64SumCalculator::Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value,
                               const rocksdb::Slice& value, std::string* new_value,
                               rocksdb::Logger* /*logger*/) const {
  int64_t orig = 0;
  if (existing_value) {
    if (existing_value->size() < sizeof(int64_t)) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, fmt::runtime(texts_.existing), key.ToString(), existing_value->ToString());
      // Returning false would make RocksDB report the merge as failed. The empty value is itself
      // shorter than 8 bytes, so later merges onto it end here too, until the key is put anew or
      // deleted.
      new_value->clear();
      return true;
    }
    orig = ReadLe<int64_t>(existing_value->data());
  }
  if (value.size() < sizeof(int64_t)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, fmt::runtime(texts_.operand), key.ToString(), value.ToString());
    // The sum decoded above is dropped as well: 100 merged with a 4-byte operand gives an empty
    // value, not 100.
    new_value->clear();
    return true;
  }
  int64_t op = ReadLe<int64_t>(value.data());
  int64_t result = WrapAdd<int64_t, uint64_t>(orig, op);
  *new_value = WriteLe(result);
  ORVU_LOG(LogTopic::kKv, kLogDbg, fmt::runtime(texts_.merged), key.ToString(), orig, result);
  return true;
}

// The texts fill existing, operand and merged in that order. They are run-time format strings, so
// their placeholders must match the arguments Merge passes: two, two and three.
S3QuotaCalculator::S3QuotaCalculator()
    : Int64SumCalculator({"Failed to decode s3quota key={} existing={}", "Failed to deocde s3quota key={} value={}",
                          "Merged s3quota key={} orig={} result={}"}) {}

S3SpaceCalculator::S3SpaceCalculator()
    : Int64SumCalculator({"Failed to decode s3space key={} existing={}", "Failed to decode s3space key={} value={}",
                          "Merged s3space key={} orig={} result={}"}) {}

RecycleCalculator::RecycleCalculator()
    : Int64SumCalculator({"Failed to decode recycle key={} existing={}",
                          "Failed to deserialize recycle key={} value={}", "Merged recycle key={} orig={} result={}"}) {}
