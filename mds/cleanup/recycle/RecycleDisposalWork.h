// One disposal pass of one recycle bin, queued by the administration request on the "recycle"
// queue, whose single worker runs the passes one after the other in the order they were asked
// for. Not persisted: a pass still queued at shutdown is dropped.
#pragma once

#include <cstdint>
#include <string>

#include "common/threading/Work.h"

class MetaKV;

class RecycleDisposalWork : public Work {
 public:
  // `db` null: the database of the worker's application, looked up when the pass runs.
  explicit RecycleDisposalWork(uint32_t recycleId, MetaKV* db = nullptr) : recycle_id_(recycleId), db_(db) {}
  ~RecycleDisposalWork() override = default;

  // Disposes of the bin's expired entries, then compacts cf_recycle; failures are only logged.
  // The buffers are not used.
  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  std::string ToStr() const override;

  uint32_t recycle_id() const { return recycle_id_; }

 private:
  uint32_t recycle_id_;
  MetaKV* db_;
};
