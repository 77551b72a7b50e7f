#include "mds/kv/IdTimeBase.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "mds/kv/MetaKV.h"

namespace kv {

OrvuErr ReserveIdTimeBase(MetaKV& db, uint64_t now_secs, uint64_t* base) {
  std::string stored;
  uint64_t last = 0;
  const OrvuErr got = db.Get(kCfDefault, kIdTimeBaseKey, &stored);
  if (got == OrvuErr::OK) {
    // A value that is not a plain number is ignored: the current second still moves past it
    // unless it was far ahead, which the refusal below cannot tell either.
    if (!stored.empty() && stored.size() <= 10 && stored.find_first_not_of("0123456789") == std::string::npos) {
      last = std::strtoull(stored.c_str(), nullptr, 10);
    }
  } else if (got != OrvuErr::DontExist) {
    return got;
  }
  // The counter keeps 32 bits of seconds.
  uint64_t next = (last > now_secs ? last : now_secs) + 1;
  if (next > UINT32_MAX) next = UINT32_MAX;
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kCfDefault, kIdTimeBaseKey, std::to_string(next), LocalKV::kPut);
  const OrvuErr put = db.WriteBatch(items, true);
  if (put != OrvuErr::OK) return put;
  *base = next;
  return OrvuErr::OK;
}

}  // namespace kv
