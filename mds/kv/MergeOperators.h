// Merge operators of the counter families. Writers never read-modify-write a counter: they merge
// signed deltas and RocksDB folds them in. The Name() texts are recorded by RocksDB with the
// database and must not change. Included only by the database units.
#pragma once

#include <rocksdb/merge_operator.h>

// "cf_project_quota": 4-byte signed little-endian counters.
class ProjectQuotaInodeCalculator : public rocksdb::AssociativeMergeOperator {
 public:
  ~ProjectQuotaInodeCalculator() override = default;
  const char* Name() const override { return "ProjectQuotaInodeCalculator"; }
  bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value, const rocksdb::Slice& value,
             std::string* new_value, rocksdb::Logger* logger) const override;
};

// The 8-byte signed little-endian sums. A stored value or operand shorter than 8 bytes is
// logged and yields an empty value, which the readers of these families recognise by its size.
class Int64SumCalculator : public rocksdb::AssociativeMergeOperator {
 public:
  struct Texts {
    const char* existing;
    const char* operand;
    const char* merged;
  };
  bool Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing_value, const rocksdb::Slice& value,
             std::string* new_value, rocksdb::Logger* logger) const override;

 protected:
  explicit Int64SumCalculator(const Texts& texts) : texts_(texts) {}

 private:
  Texts texts_;
};

// "cf_s3_quota"
class S3QuotaCalculator : public Int64SumCalculator {
 public:
  S3QuotaCalculator();
  ~S3QuotaCalculator() override = default;
  const char* Name() const override { return "S3QuotaCalculator"; }
};

// "cf_s3_space"
class S3SpaceCalculator : public Int64SumCalculator {
 public:
  S3SpaceCalculator();
  ~S3SpaceCalculator() override = default;
  const char* Name() const override { return "S3SpaceCalculator"; }
};

// "cf_recycle" and "cf_link_export"
class RecycleCalculator : public Int64SumCalculator {
 public:
  RecycleCalculator();
  ~RecycleCalculator() override = default;
  const char* Name() const override { return "RecycleCalculator"; }
};
