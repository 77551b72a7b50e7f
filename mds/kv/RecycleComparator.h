// Key order of "cf_recycle" and "cf_link_export": bytes compare as signed 8-bit values, except
// that "/" sorts after every other byte, so a directory's own key sorts before the keys below it.
// One process-wide object (Instance) outlives every database that uses it. Its name is recorded
// with the database and must not change. Included only by the database units.
#pragma once

#include <rocksdb/comparator.h>

class RecycleComparator : public rocksdb::Comparator {
 public:
  ~RecycleComparator() override = default;
  const char* Name() const override { return "RecycleComparator"; }
  void FindShortestSeparator(std::string* start, const rocksdb::Slice& limit) const override;
  void FindShortSuccessor(std::string* key) const override;
  int Compare(const rocksdb::Slice& a, const rocksdb::Slice& b) const override;

  static const RecycleComparator* Instance();
};
