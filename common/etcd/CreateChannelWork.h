// One of the works of a parallel leader search (Client::Init): it takes every work_count-th
// endpoint, opens channels to them, asks the first that answers for the member list and each
// it reaches for the cluster status, publishes the leader's targets in the shared record and
// then helps to connect to the leader. It raises the counter exactly once, when it ends or is
// deleted unrun, so the waiting initialisation never waits for a work that is gone. The client,
// the record and the counter outlive every work (the initialisation waits for all of them).
#pragma once

#include <cstdint>

#include "common/threading/Work.h"

class SynchronizedCounter;

namespace etcd {

class Client;
class SynchronizedCreateChan;

class CreateChannelWork : public Work {
 public:
  CreateChannelWork(uint64_t work_index, Client* client, SynchronizedCreateChan* sync_chan,
                    SynchronizedCounter* counter);
  ~CreateChannelWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  // The search of this work. Virtual so that a test can make it fail.
  virtual void Connect();

 protected:
  uint64_t work_index;
  Client* client;
  SynchronizedCreateChan* sync_chan;
  SynchronizedCounter* counter;

 private:
  void CountOnce();
  bool counted_ = false;
};

}  // namespace etcd
