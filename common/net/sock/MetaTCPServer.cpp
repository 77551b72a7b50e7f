/*
 * Picks a normal queue for each request by a rotating index, and sweeps the same queues for
 * stalled holds.
 */
#include "common/net/sock/MetaTCPServer.h"

#include <utility>

#include "common/threading/TCPServerWorkQueue.h"
#include "common/toolkit/Log.h"

MetaTCPServer::MetaTCPServer(const std::string& name, AbstractApp* app, MetaWorkQueues queues, uint32_t nrWorkQueues)
    : TCPServerV2(name, app, nullptr), queues_(std::move(queues)), nr_work_queues_(nrWorkQueues ? nrWorkQueues : 1) {}

TCPServerWorkQueue* MetaTCPServer::work_queue(uint16_t) {
  // With three queues the turns run 1, 2, 0, 1; the constructor's minimum of 1 keeps the modulo
  // from dividing by zero.
  rotate_index_ = (rotate_index_ + 1) % nr_work_queues_;
  auto it = queues_.normal.find(static_cast<uint16_t>(rotate_index_));
  if (it != queues_.normal.end()) return it->second;
  ORVU_LOG(LogTopic::kGeneral, kLogFatal, "rotate index not exist, rotate_index {} size {}", rotate_index_,
           queues_.normal.size());
  return queues_.normal.empty() ? nullptr : queues_.normal.begin()->second;
}

int MetaTCPServer::ReleaseStalledHolds() {
  int next = -1;
  for (auto& [index, queue] : queues_.normal) {
    if (queue == nullptr) continue;
    const int ms = queue->ReleaseStalledHolds();
    // Negative results don't count and the smallest other one wins: -1, 40 and 15 give 15, and -1
    // is returned if no queue reports a time.
    if (ms >= 0 && (next < 0 || ms < next)) next = ms;
  }
  return next;
}
