// The metadata server's stream listener: no queue of its own; requests go to the application's
// close, control and migrate queues by type and otherwise round robin over its normal work
// queues. The queues belong to the application and must outlive the listener.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net/sock/TCPServerV2.h"

// The application's queues as the listeners use them.
struct MetaWorkQueues {
  // By index from 0.
  std::map<uint16_t, TCPServerWorkQueue*> normal;
  TCPServerWorkQueue* close = nullptr;
  TCPServerWorkQueue* control = nullptr;
  TCPServerWorkQueue* migrate = nullptr;
};

class MetaTCPServer : public TCPServerV2 {
 public:
  // nrWorkQueues is nr_work_queues (0 counts as 1).
  MetaTCPServer(const std::string& name, AbstractApp* app, MetaWorkQueues queues, uint32_t nrWorkQueues);

  // Ignores the target id: the next normal queue in turn, so the first request after start goes
  // to queue 1 when there are two or more.
  TCPServerWorkQueue* work_queue(uint16_t targetId) override;
  TCPServerWorkQueue* close_work_queue() override { return queues_.close; }
  TCPServerWorkQueue* control_queue() override { return queues_.control; }
  TCPServerWorkQueue* migrate_work_queue() override { return queues_.migrate; }
  // Only the normal queues' workers keep connections.
  int ReleaseStalledHolds() override;

  uint32_t rotate_index() const { return rotate_index_; }

 private:
  MetaWorkQueues queues_;
  uint32_t nr_work_queues_;
  uint32_t rotate_index_ = 0;
};
