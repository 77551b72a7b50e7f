#include "mds/kv/RecycleComparator.h"

#include <algorithm>
#include <cstdint>

#include "common/toolkit/Log.h"
#include "mds/kv/RecycleKv.h"

namespace {

constexpr unsigned char kSlash = '/';
constexpr unsigned char kZero = '0';

// The byte after b in this order, skipping "/" which is kept as the largest byte.
unsigned char NextByte(unsigned char b) {
  if (b == 0xFF) return kSlash;
  unsigned char c = static_cast<unsigned char>(b + 1);
  return c == kSlash ? kZero : c;
}

}  // namespace

const RecycleComparator* RecycleComparator::Instance() {
  static const RecycleComparator* instance = new RecycleComparator();  // never destroyed: outlives every DB
  return instance;
}

// The list reply's key order must be the family's: both use the one comparison.
int RecycleComparator::Compare(const rocksdb::Slice& a, const rocksdb::Slice& b) const {
  return recycle::CompareKeys(std::string_view(a.data(), a.size()), std::string_view(b.data(), b.size()));
}

void RecycleComparator::FindShortSuccessor(std::string* key) const {
  for (size_t i = 0; i < key->size(); i++) {
    unsigned char b = static_cast<unsigned char>((*key)[i]);
    if (b == kSlash) continue;
    // 0x7F + 1 would be the lowest byte of this order; an unchanged key is always a successor.
    if (b == 0x7F) return;
    (*key)[i] = static_cast<char>(NextByte(b));
    key->resize(i + 1);
    return;
  }
}

void RecycleComparator::FindShortestSeparator(std::string* start, const rocksdb::Slice& limit) const {
  const std::string original = *start;
  size_t common = std::min(start->size(), limit.size());
  size_t i = 0;
  while (i < common && (*start)[i] == limit[i]) i++;
  if (i >= common) return;

  unsigned char s = static_cast<unsigned char>((*start)[i]);
  unsigned char l = static_cast<unsigned char>(limit[i]);
  if (s == kSlash || (l != kSlash && s > l)) return;

  bool useTail = false;
  if (i + 1 < limit.size()) {
    (*start)[i] = static_cast<char>(s == 0xFF ? kSlash : NextByte(s));
    start->resize(i + 1);
  } else if (s == 0xFF) {
    useTail = true;
  } else {
    unsigned char c = NextByte(s);
    if (l != c && (l == kSlash || static_cast<int8_t>(l) > static_cast<int8_t>(c))) {
      (*start)[i] = static_cast<char>(c);
      start->resize(i + 1);
    } else {
      useTail = true;
    }
  }

  if (useTail) {
    for (size_t j = i + 1; j < start->size(); j++) {
      unsigned char b = static_cast<unsigned char>((*start)[j]);
      if (b == kSlash) continue;
      unsigned char c = static_cast<unsigned char>(b + 1);
      (*start)[j] = static_cast<char>(c == kSlash ? kZero : c);
      start->resize(j + 1);
      break;
    }
  }

  // A shortened key must stay within [start, limit); RocksDB's index order depends on it.
  if (Compare(*start, limit) >= 0 || Compare(*start, original) < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "recycle separator out of range");
    *start = original;
  }
}
