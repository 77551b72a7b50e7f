// The op-log ids one change took from kv::LogSeq, released when the holder goes out of scope:
// after its batch was written or given up, so the committed position never stalls on them.
#pragma once

#include <cstdint>
#include <vector>

#include "mds/kv/LogSeq.h"

namespace kv {

class SeqIdsInFlight {
 public:
  explicit SeqIdsInFlight(LogSeq& seq) : seq_(seq) {}
  ~SeqIdsInFlight() {
    for (uint64_t id : ids) seq_.ReleaseSeqID(id);
  }
  SeqIdsInFlight(const SeqIdsInFlight&) = delete;
  SeqIdsInFlight& operator=(const SeqIdsInFlight&) = delete;
  std::vector<uint64_t> ids;

 private:
  LogSeq& seq_;
};

}  // namespace kv
