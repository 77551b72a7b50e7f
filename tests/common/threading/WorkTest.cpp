/*
 * Checks works without a Worker: the names and defaults they report, what they write into a
 * WorkInfo, and the works and counter that threads wait on. A record is attached by SetWorkInfo
 * before SetOpType can fill it. Message pointers are made-up addresses, to be compared and never
 * read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>
#include <vector>

#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"

class GlobalScopeWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
  std::string ToStr() const override { return "detail-7"; }
};

namespace ns {
class InNamespaceWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
};
}  // namespace ns

TEST(WorkNames, ClassNameFromTypeInfo) {
  DummyWork d;
  EXPECT_EQ(d.ClassName(), "DummyWork");
  ns::InNamespaceWork n;
  // The type's name is N2ns15InNamespaceWorkE, with no leading length to strip, so the result
  // still starts with N.
  EXPECT_EQ(n.ClassName().substr(0, 1), "N");
  // A leading * and the length digits are dropped, leaving DummyWork; if nothing follows the
  // digits, the name is a dash.
  EXPECT_EQ(Work::ClassNameFromMangled("*9DummyWork"), "DummyWork");
  EXPECT_EQ(Work::ClassNameFromMangled("12345"), "-");
  EXPECT_EQ(Work::ClassNameFromMangled(""), "-");
  EXPECT_EQ(d.ToStr(), "NoWorkDetails");
  EXPECT_EQ(d.GetCidrId(), -1);
  EXPECT_EQ(d.queue_threshold_ms(), 500u);
  EXPECT_EQ(d.calc_threshold_ms(), 1500u);
  EXPECT_TRUE(d.timing());
}

TEST(WorkInfoUpdates, WithoutInfoOpTypeAndMsgNullAreIgnored) {
  GlobalScopeWork w;
  w.SetOpType("Stat", reinterpret_cast<NetMessage*>(0x10), NodeType::kClient, 5, IpAddr());
  w.SetInfoMsgNull();
  EXPECT_EQ(w.work_info(), nullptr);
}

TEST(WorkInfoUpdates, SetWorkInfoKeepsStartTimeWhileBusy) {
  auto info = std::make_shared<WorkInfo>();
  GlobalScopeWork w;
  w.SetWorkInfo(info);
  EXPECT_TRUE(info->busy);
  EXPECT_EQ(info->work_kind, "GlobalScopeWork");
  EXPECT_EQ(info->work_detail, "detail-7");
  struct timespec started = info->start_time.raw();
  DummyWork d;
  d.SetWorkInfo(info);
  EXPECT_EQ(info->work_kind, "DummyWork");
  // The real clock runs here: a start time taken anew could fall in the same second, but would
  // show in the nanoseconds.
  EXPECT_EQ(info->start_time.raw().tv_nsec, started.tv_nsec);
  EXPECT_EQ(info->start_time.raw().tv_sec, started.tv_sec);
}

TEST(WorkInfoUpdates, SetOpTypeCopiesPeerByFamily) {
  auto info = std::make_shared<WorkInfo>();
  GlobalScopeWork w;
  w.SetWorkInfo(info);
  auto* msg = reinterpret_cast<NetMessage*>(0x40);

  in6_addr a6;
  inet_pton(AF_INET6, "fd00::1:2", &a6);
  w.SetOpType("Mkdir", msg, NodeType::kClient, 77, IpAddr(a6, 3));
  WorkInfo::Snapshot s = info->Snap();
  EXPECT_EQ(s.work_kind, "Mkdir");
  EXPECT_EQ(info->msg, msg);
  EXPECT_EQ(s.peer_node_type, NodeType::kClient);
  EXPECT_EQ(s.peer_node_id, 77u);
  EXPECT_TRUE(s.peer_addr.IsIpv6());
  EXPECT_EQ(memcmp(s.peer_addr.addr, &a6, 16), 0);
  EXPECT_EQ(s.peer_addr.scope_id, 3);

  in_addr a4;
  inet_pton(AF_INET, "10.250.0.1", &a4);
  w.SetOpType("Stat", msg, NodeType::kMds, 2, IpAddr(a4));
  s = info->Snap();
  EXPECT_EQ(s.peer_addr.ToStr(), "10.250.0.1");
  // The record held fd00::1:2 before, so bytes 13 and 15 would still be 1 and 2 if only the four
  // IPv4 bytes were overwritten.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(s.peer_addr.addr[i], 0);

  IpAddr other;
  other.family = 7;
  memset(other.addr, 0xff, sizeof(other.addr));
  w.SetOpType("Stat", msg, NodeType::kMds, 2, other);
  s = info->Snap();
  EXPECT_EQ(s.peer_addr.ToStr(), "0.0.0.0");

  w.SetInfoMsgNull();
  EXPECT_EQ(info->msg, nullptr);
}

TEST(ControlWorks, BlockNotifyAndBarrierSynchroniseWorkers) {
  auto counter = std::make_shared<BlockNotifyCounter>();
  pthread_barrier_t barrier;
  // Three threads plus this one. BarrierWork waits twice, once to report itself parked and once to
  // be released, so this thread waits twice too; a single wait would leave the joins hanging.
  pthread_barrier_init(&barrier, nullptr, 4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      BlockNotifyWork(counter).Process(nullptr, 0, nullptr, 0);
      BarrierWork(&barrier).Process(nullptr, 0, nullptr, 0);
    });
  }
  {
    std::unique_lock<std::mutex> lock(counter->mutex);
    counter->cond.wait(lock, [&] { return counter->count == 3; });
  }
  pthread_barrier_wait(&barrier);  // every worker parked
  pthread_barrier_wait(&barrier);  // release them
  for (auto& t : threads) t.join();
  pthread_barrier_destroy(&barrier);
  EXPECT_EQ(counter->count, 3);
}

TEST(SynchronizedCounterTest, WaitsForAllParallelWorks) {
  SynchronizedCounter counter;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { counter.IncCount(); });
  counter.WaitForCount(8);
  EXPECT_EQ(counter.count(), 8u);
  // Joined before the counter goes out of scope, because a thread may still be inside IncCount
  // when the count reaches 8.
  for (auto& t : threads) t.join();
}
