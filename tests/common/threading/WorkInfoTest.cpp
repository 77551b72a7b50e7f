/*
 * Checks the list of running works an app draws from its workers' records, and how one record
 * turns into the texts of a row. The fixture's case holds one of two workers inside Process, moves
 * the fake clock and compares the row, then deletes that worker to see its entry go. The other
 * case fills records by hand, with no worker. TearDown joins no worker, so a case stops its own.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "tests/common/threading/TestApp.h"
#include "tests/support/LogCapture.h"

// Holds its worker inside Process until the test releases it.
class HeldWork : public Work {
 public:
  HeldWork(std::shared_future<void> release, SynchronizedCounter* entered)
      : release_(std::move(release)), entered_(entered) {}
  void Process(char*, unsigned, char*, unsigned) override {
    // Counted before the wait, so a test that sees the count knows the worker is inside Process
    // and stays there.
    entered_->IncCount();
    release_.wait();
  }
  std::string ToStr() const override { return "held for the listing"; }

 private:
  std::shared_future<void> release_;
  SynchronizedCounter* entered_;
};

namespace {

// Atomic because the test moves the time while worker threads may be reading it.
std::atomic<int64_t> g_now_ns{0};
void FixedClock(clockid_t, struct timespec* ts) {
  int64_t ns = g_now_ns.load();
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
}

class WorkInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Thread::SetCurrentApp(&app_);
    queue_ = std::make_shared<MultiWorkQueue>(1, 1000);
    g_now_ns = 5'000'000'000'123;
    Time::SetClockSource(FixedClock);
  }
  void TearDown() override {
    Time::SetClockSource(nullptr);
    Thread::SetCurrentApp(nullptr);
  }
  std::unique_ptr<Worker> StartWorker(const std::string& name) {
    auto w = std::make_unique<Worker>(name, queue_, QueueWorkType::kNormal);
    w->set_bufin_len(64);
    w->set_bufout_len(64);
    w->Start();
    return w;
  }
  void Stop(Worker* w) {
    w->TerminateSelf();
    // A worker asleep in its fetch needs a work to wake it, queued after the request to stop so
    // that it finds the request when it is back in its loop.
    auto* wake = new DummyWork();
    wake->set_timing(false);
    w->AddPersonalWork(wake);
    w->Join();
  }
  std::list<std::vector<std::string>> List(unsigned thresholdMs) {
    // Starts with a foreign column, which shows that GetWorkInfo replaces the header instead of
    // adding to it.
    std::vector<std::string> header{"stale"};
    std::list<std::vector<std::string>> rows;
    app_.GetWorkInfo(thresholdMs, header, rows);
    EXPECT_EQ(header, (std::vector<std::string>{"start_time", "name", "op_type", "used_ms", "details", "from"}));
    return rows;
  }

  LogCapture log_{kLogErr};
  TestApp app_;
  std::shared_ptr<MultiWorkQueue> queue_;
};

TEST_F(WorkInfoTest, HeldWorkerIsListedUpToItsRunTimeAndDeletedWorkersDrop) {
  auto idle = StartWorker("w0-0");
  // The idle worker registers first; wait until both records exist before holding one.
  for (int i = 0; i < 2000 && app_.work_info_entries() < 1; ++i) usleep(1000);
  auto held = StartWorker("w0-1");
  for (int i = 0; i < 2000 && app_.work_info_entries() < 2; ++i) usleep(1000);
  ASSERT_EQ(app_.work_info_entries(), 2u);
  EXPECT_TRUE(List(0).empty()) << "no busy worker, no row";

  std::promise<void> release;
  SynchronizedCounter entered;
  // Personal work goes to that worker alone.
  held->AddPersonalWork(new HeldWork(release.get_future().share(), &entered));
  // The clock may move only once the work has begun: its start time is then fixed, and the added
  // 250'000'000 ns show as exactly 250 ms.
  entered.WaitForCount(1);
  g_now_ns += 250'000'000;

  auto rows = List(0);
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::string>& row = rows.front();
  ASSERT_EQ(row.size(), 6u);
  EXPECT_FALSE(row[0].empty());
  EXPECT_EQ(row[1], "w0-1");
  // No SetOpType was called, so the kind is the class name, which reads plainly because HeldWork
  // lies outside the anonymous namespace.
  EXPECT_EQ(row[2], "HeldWork");
  EXPECT_EQ(row[3], "250");
  EXPECT_EQ(row[4], "held for the listing");
  EXPECT_EQ(row[5], "");
  // The threshold is inclusive: 250 ms of run time passes 250 but not 251.
  EXPECT_EQ(List(250).size(), 1u);
  EXPECT_TRUE(List(251).empty()) << "a threshold above the run time lists nothing";

  release.set_value();
  Stop(held.get());
  // The app's entry does not keep the record alive once the worker is gone, and only the next List
  // removes it: the count goes 2, 2, 1.
  held.reset();
  EXPECT_EQ(app_.work_info_entries(), 2u) << "an expired entry stays until the next listing";
  EXPECT_TRUE(List(0).empty());
  EXPECT_EQ(app_.work_info_entries(), 1u);
  ASSERT_EQ(app_.work_infos().size(), 1u);
  EXPECT_EQ(app_.work_infos().front()->worker_name, "w0-0");
  Stop(idle.get());
}

class RequestLikeWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
};

IpAddr V4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return IpAddr(a);
}
IpAddr V6(const char* text) {
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  return IpAddr(a);
}

TEST(WorkInfoRead, FromNamesThePeerOfTheRecordedRequest) {
  // The expected text is type, id and address joined by dots. A mapped IPv6 address prints in its
  // IPv4 form, and a type without a name, such as 9, prints as its number.
  struct Case {
    NodeType type;
    uint32_t id;
    IpAddr addr;
    const char* from;
  } cases[] = {
      {NodeType::kClient, 7, V4("10.0.0.5"), "client.7.10.0.0.5"},
      {NodeType::kClient, 7, V6("::ffff:10.0.0.5"), "client.7.10.0.0.5"},
      {static_cast<NodeType>(9), 3, V4("10.0.0.6"), "9.3.10.0.0.6"},
      {NodeType::kMds, 2, V6("fd00::1:2"), "mds.2.fd00::1:2"},
  };
  WorkInfo::SetMsgTextFn([](const NetMessage*) { return std::string("Stat path=/a"); });
  auto* msg = reinterpret_cast<NetMessage*>(0x40);  // never dereferenced by the test hook
  for (const Case& c : cases) {
    auto info = std::make_shared<WorkInfo>();
    info->worker_name = "w1-0";
    RequestLikeWork w;
    std::string name, op, details, from = "x";
    TimeFine start;
    EXPECT_FALSE(info->GetInfo(name, op, details, start, from)) << "idle";
    EXPECT_EQ(from, "x");
    // The record goes first; SetOpType on a work without one does nothing.
    w.SetWorkInfo(info);
    w.SetOpType("Stat", msg, c.type, c.id, c.addr);
    ASSERT_TRUE(info->GetInfo(name, op, details, start, from));
    EXPECT_EQ(name, "w1-0");
    EXPECT_EQ(op, "Stat");
    EXPECT_EQ(details, "Stat path=/a");
    EXPECT_EQ(from, c.from);

    w.SetInfoMsgNull();
    ASSERT_TRUE(info->GetInfo(name, op, details, start, from));
    EXPECT_EQ(details, "NoWorkDetails") << "without a request the work's own text";
    EXPECT_EQ(from, "");
  }
  // The hook is shared by all records. With it taken back, a request's details become a fixed
  // text.
  WorkInfo::SetMsgTextFn(nullptr);
  auto info = std::make_shared<WorkInfo>();
  RequestLikeWork w;
  w.SetWorkInfo(info);
  w.SetOpType("Stat", msg, NodeType::kClient, 1, V4("10.0.0.1"));
  std::string name, op, details, from;
  TimeFine start;
  ASSERT_TRUE(info->GetInfo(name, op, details, start, from));
  EXPECT_EQ(details, "NoMsgDetails");
}

}  // namespace
