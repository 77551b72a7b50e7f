/*
 * Runs Thread on live threads and processes: naming, inheritance of the application, joining, CPU
 * placement and signals. Bodies passed as lambdas leave their findings in locals or in the log,
 * and the test reads them after Join, so plain variables need no lock. Tests that end in a fatal
 * signal fork first; the child builds its own logger and application and dies, while the parent
 * reaps it through WaitChild and judges the wait status and the log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/threading/Thread.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/ThreadName.h"
#include "tests/common/threading/TestApp.h"

namespace {
// The kernel name has at most 16 bytes with its terminator, so 17 zeroed bytes always leave a
// terminated string.
std::string KernelNameOfSelf() {
  char buf[17] = {0};
  prctl(PR_GET_NAME, buf, 0, 0, 0);
  return buf;
}

// Waits up to max_ms for a child; kills it and answers false when it is still running.
bool WaitChild(pid_t pid, int max_ms, int* status) {
  pid_t done = 0;
  // One poll per 10 ms, so 5000 gives 500 polls; a max_ms below 10 gives none and goes straight to
  // the kill.
  for (int i = 0; i < max_ms / 10 && done == 0; ++i) {
    done = waitpid(pid, status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done != 0) return true;
  kill(pid, SIGKILL);
  // Reaps the killed child so no zombie stays behind; this wait can block because SIGKILL cannot
  // be caught.
  waitpid(pid, status, 0);
  return false;
}

// Called in forked children before they crash on purpose. Limits belong to the process, so the
// parent keeps its own.
void NoCoreFile() {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// A file that cannot be opened gives an empty string, so a later search in it fails as an ordinary
// expectation.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when the log holds the handler's line in the logger's format:
// "[ERR] [Mon01 12:34:56.123456789 w1-0 SignalHandler:<line>] Received a SIGABRT and shutting down...".
// Letters and digits are compared by kind ('A' upper case, 'a' lower case, '9' digit).
bool HasSignalLine(const std::string& log) {
  const std::string head = "[ERR] [Aaa99 99:99:99.999999999 w1-0 SignalHandler:";
  const std::string tail = "] Received a SIGABRT and shutting down...\n";
  auto kind = [](char c) {
    if (c >= 'A' && c <= 'Z') return 'A';
    if (c >= 'a' && c <= 'z') return 'a';
    if (c >= '0' && c <= '9') return '9';
    return c;
  };
  for (size_t at = log.find("[ERR] ["); at != std::string::npos; at = log.find("[ERR] [", at + 1)) {
    // Later matches leave even less text, so no further one can fit either.
    if (log.size() - at < head.size()) return false;
    bool same = true;
    for (size_t i = 0; i < head.size() && same; ++i) {
      const char want = head[i];
      // Positions 7 to 30 are the 24 characters of the time stamp. Outside them the text must
      // match literally, or the 'a' in "SignalHandler" would accept any lower case letter.
      same = (want == 'A' || want == 'a' || want == '9') && i >= 7 && i <= 30 ? kind(log[at + i]) == want
                                                                           : log[at + i] == want;
    }
    if (!same) continue;
    size_t pos = at + head.size();
    const size_t digits = pos;
    while (pos < log.size() && log[pos] >= '0' && log[pos] <= '9') ++pos;
    // Needs at least one digit for the source line, whose value is left open so that edits to the
    // handler don't break the test.
    if (pos > digits && log.compare(pos, tail.size(), tail) == 0) return true;
  }
  return false;
}

// Points the global logger at a file of this process for one test. TearDown also clears the
// current application, because tests set it to a local object that is gone by then.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "thread_test_" + std::to_string(getpid()) + ".log";
    // A file left by an earlier run with the same process id could otherwise satisfy a search.
    std::remove(path_.c_str());
    Logger::logger_ = std::make_unique<Logger>(5, path_);
  }
  void TearDown() override {
    Logger::logger_.reset();
    Thread::SetCurrentApp(nullptr);
    std::remove(path_.c_str());
  }
  std::string path_;
};
}  // namespace

TEST(ThreadNames, KernelNameRule) {
  // Without the flag, prefix and current play no part and the name is cut to 15 characters. With
  // it the result is prefix, slash and name, cut the same way: a 14-character prefix leaves room
  // for the slash alone, a 15-character one not even for that.
  struct Case {
    std::string name;
    bool prefix_flag;
    std::string prefix;
    std::string current;
    std::string expect;
  } cases[] = {
      {"abcdefghijklmnopqrst", false, "", "x", "abcdefghijklmno"},
      {"w1-3", false, "", "x", "w1-3"},
      {"main", true, "abc", "abc/xyz", "abc/main"},
      {"main", true, "orvu-mds", "", "orvu-mds/main"},
      {"longername", true, "abcdefghijklmn", "cur", "abcdefghijklmn/"},  // 14: kernel keeps 15
      {"main", true, "abcdefghijklmno", "abcdefghijklmno", "abcdefghijklmno"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Thread::KernelName(c.name, c.prefix_flag, c.prefix, c.current), c.expect);
}

TEST_F(LogFixture, NameReachesKernelAndLogLines) {
  std::string kernel, tls;
  FnThread t("abcdefghijklmnopqrst", [&](FnThread*) {
    kernel = KernelNameOfSelf();
    // Current() may be null, and a std::string must not be built from a null pointer.
    tls = thread_name::Current() ? thread_name::Current() : "";
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "hello");
    Thread::SetCurrentThreadNames("renamed-worker-17");
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "again {}", KernelNameOfSelf());
  });
  t.Start();
  t.Join();
  EXPECT_TRUE(t.joined());
  EXPECT_EQ(kernel, "abcdefghijklmno");
  EXPECT_EQ(tls, "abcdefghijklmnopqrst");
  std::string log = ReadFile(path_);
  EXPECT_NE(log.find("Start normal thread abcdefghijklmnopqrst"), std::string::npos) << log;
  EXPECT_NE(log.find(" abcdefghijklmnopqrst operator():"), std::string::npos) << log;
  EXPECT_NE(log.find(" renamed-worker-17 operator():"), std::string::npos) << log;
  // The new name has 17 characters; the kernel keeps the first 15, which end at the second hyphen.
  // The log prefix checked above carries it in full.
  EXPECT_NE(log.find("again renamed-worker-"), std::string::npos) << log;
}

TEST_F(LogFixture, AppThreadTakesPrefixFromCreatorsKernelName) {
  std::string kernel_short, kernel_long;
  // The kernel name belongs to the calling thread, so a throwaway creator is renamed and the test
  // runner keeps its name.
  std::thread([&] {
    prctl(PR_SET_NAME, "abc/xyz", 0, 0, 0);
    TestApp app;
    app.body = [&] { kernel_short = KernelNameOfSelf(); };
    app.Start();
    app.Join();
    // No slash here, so the whole name counts as the prefix; its 15 characters leave no room for
    // "/main".
    prctl(PR_SET_NAME, "abcdefghijklmno", 0, 0, 0);
    TestApp app2;
    app2.body = [&] { kernel_long = KernelNameOfSelf(); };
    app2.Start();
    app2.Join();
  }).join();
  EXPECT_EQ(kernel_short, "abc/main");
  EXPECT_EQ(kernel_long, "abcdefghijklmno");
}

TEST_F(LogFixture, ThreadsInheritTheirCreatorsApplication) {
  TestApp app;
  Thread::SetCurrentApp(&app);
  EXPECT_EQ(app.app(), &app);
  AbstractApp* seen_inner = nullptr;
  FnThread outer("outer", [&](FnThread*) {
    // Built on outer's thread, so the application it sees must have been passed on from there and
    // not set by this test directly.
    FnThread inner("inner", [&](FnThread*) { seen_inner = Thread::CurrentApp(); });
    inner.Start();
    inner.Join();
  });
  // Checked before Start: the application is already known once the object is built.
  EXPECT_EQ(outer.app(), &app);
  outer.Start();
  outer.Join();
  EXPECT_EQ(seen_inner, &app);
}

TEST(ThreadLifecycle, NeverStartedJoinsAtOnceAndDetachIsNoop) {
  FnThread t("idle", [](FnThread*) {});
  EXPECT_TRUE(t.TimedJoin(10));
  FnThread u("idle2", [](FnThread*) {});
  u.Join();
  EXPECT_TRUE(u.joined());
  EXPECT_EQ(u.detach(), 0);
}

TEST(ThreadLifecycle, CooperativeStopAndTimedJoin) {
  // Counts waits that ran into their 30 s timeout; zero at the end shows that the stop request
  // ended the first wait.
  std::atomic<int> passes{0};
  FnThread t("loop", [&](FnThread* self) {
    while (!self->WaitForTerminate(std::chrono::seconds(30))) ++passes;
  });
  t.Start();
  EXPECT_FALSE(t.TimedJoin(20));  // still waiting on its terminate condition
  EXPECT_FALSE(t.joined());
  t.TerminateSelf();
  // A repeated stop request must do no harm.
  t.TerminateSelf();
  EXPECT_TRUE(t.IsTerminating());
  EXPECT_TRUE(t.TimedJoin(10000));  // woken at once, not after 30 s
  EXPECT_TRUE(t.joined());
  EXPECT_EQ(passes.load(), 0);
}

// 10.9 s plus 1500 ms has 1400000000 ns in its fraction, so one second carries over and 12 s and
// 400000000 ns remain. Timed waits reject a tv_nsec of 1000000000 or more.
TEST(ThreadLifecycle, JoinDeadlineCarriesNanoseconds) {
  struct timespec now = {10, 900000000};
  struct timespec d = Thread::JoinDeadline(now, 1500);
  EXPECT_EQ(d.tv_sec, 12);
  EXPECT_EQ(d.tv_nsec, 400000000);
  d = Thread::JoinDeadline({0, 0}, 999);
  EXPECT_EQ(d.tv_sec, 0);
  EXPECT_EQ(d.tv_nsec, 999000000);
}

TEST_F(LogFixture, CpuSetTextAndPinnedStart) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(2, &set);
  CPU_SET(3, &set);
  CPU_SET(200, &set);
  // Numbers come in ascending order, each followed by a comma; 200 is set but does not appear in
  // the text.
  EXPECT_EQ(Thread::CpuSetToStr(set), "2,3,");

  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  // Takes the first CPU this process may use, since CPU 0 can be outside its set: with 4 to 7
  // allowed, cpu becomes 4.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  cpu_set_t seen;
  CPU_ZERO(&seen);
  // Id 0 means the calling thread, so the query has to run inside the body.
  FnThread t("pinned", [&](FnThread*) { sched_getaffinity(0, sizeof(seen), &seen); });
  t.StartOnCpuSet(one);
  ASSERT_TRUE(t.started());
  t.Join();
  // A count of one together with the bit below shows that the mask is exactly the requested one.
  EXPECT_EQ(CPU_COUNT(&seen), 1);
  EXPECT_TRUE(CPU_ISSET(cpu, &seen));
  EXPECT_NE(ReadFile(path_).find("Start thread=pinned on cpuset=" + std::to_string(cpu) + ","),
            std::string::npos);
}

TEST_F(LogFixture, NumaStartFallsBackWhenNodeHasNoCpus) {
  std::atomic<bool> ran{false};
  FnThread t("numa", [&](FnThread*) { ran = true; });
  t.StartOnNumaNode(4000);
  t.Join();
  // The failed lookup costs only the placement: the thread runs all the same, and the log tells
  // why it is not bound.
  EXPECT_TRUE(ran);
  EXPECT_NE(ReadFile(path_).find("Failed to find cpu on numa=4000 self=numa"), std::string::npos);
}

TEST(ThreadSignals, InterruptSignalsWaitOnANormalThread) {
  // Signal masks are kept per thread, so a separate thread leaves the runner's mask alone.
  std::thread([] {
    ASSERT_TRUE(Thread::BlockInterruptSignals());
    EXPECT_EQ(Thread::WaitForInterruptSignal(1), 0);
    // Blocked above, the signal stays pending on this thread until the next wait takes it.
    // Unblocked, SIGTERM's default action would end the whole test process.
    pthread_kill(pthread_self(), SIGTERM);
    EXPECT_EQ(Thread::WaitForInterruptSignal(1000), SIGTERM);
    EXPECT_TRUE(Thread::UnblockInterruptSignals());
  }).join();
}

// A SIGABRT on a module thread of a child process: the child must log the signal line and the
// backtrace, reach the application's failure hook and stop hook, and end by the signal.
TEST(ThreadSignals, AbortOnModuleThreadLogsStopsAndExits) {
  // Built before the fork, so parent and child agree on the path; getpid() would differ in the
  // child.
  std::string path = ::testing::TempDir() + "thread_sig_" + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NoCoreFile();
    Logger::logger_ = std::make_unique<Logger>(3, path);
    Thread::SetAbortStopDelayMs(50);
    // Static, so it stays alive until the process ends, whichever thread calls its hooks.
    static TestApp app;
    Thread::SetCurrentApp(&app);
    FnThread worker("w1-0", [](FnThread*) {
      Thread::RegSignalHandler();
      // abort() raises the signal on the calling thread, which is why the log lines must carry the
      // name w1-0.
      abort();
    });
    worker.Start();
    worker.Join();
    // Skips the test framework's exit path in the child; a normal exit also makes the parent's
    // WIFSIGNALED check fail.
    _exit(0);  // not reached: the signal ends the process
  }
  int status = 0;
  if (!WaitChild(pid, 30000, &status)) FAIL() << "child did not end";
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
  }
  std::string log = ReadFile(path);
  std::remove(path.c_str());
  if (getenv("THREAD_TEST_SHOW_LOG")) std::cout << log;
  EXPECT_TRUE(HasSignalLine(log)) << log;
  size_t bt = log.find("w1-0 :0] Backtrace:\n");
  EXPECT_NE(bt, std::string::npos) << log;
  EXPECT_NE(log.find("Thread w1-0 encountered an unrecoverable error: Abnormal termination"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
  EXPECT_NE(log.find("stop hook reached"), std::string::npos) << log;
}

// Without an application nobody runs the failure hook, so the handler must not wait for it
// (10 s): the child ends by its signal well before that.
TEST(ThreadSignals, FatalSignalWithoutApplicationEndsAtOnce) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NoCoreFile();
    Logger::logger_.reset();
    Thread::SetCurrentApp(nullptr);
    Thread::RegSignalHandler();
    raise(SIGILL);
    _exit(0);
  }
  int status = 0;
  // 5 s is below the 10 s hook wait, so a handler that waits is killed here and reported.
  ASSERT_TRUE(WaitChild(pid, 5000, &status)) << "the handler waited for a hook that no one runs";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGILL);
}

// A fatal signal in a timer task reaches the failure hook: the timer queue's threads install
// the handler themselves (the child starts with default dispositions).
TEST(ThreadSignals, TimerWorkerHandlesFatalSignal) {
  std::string path = ::testing::TempDir() + "timer_sig_" + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NoCoreFile();
    // fork copies the parent's dispositions; a handler inherited that way could pass for one
    // installed by the queue.
    for (int sig : {SIGFPE, SIGBUS, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
    Logger::logger_ = std::make_unique<Logger>(3, path);
    Thread::SetAbortStopDelayMs(50);
    static TestApp app;
    Thread::SetCurrentApp(&app);
    // Built after SetCurrentApp, because threads take over the application of their creator.
    static TimerQueue queue(1, 1, 1000);
    queue.Enqueue(0, [] { abort(); });
    // Keeps the process alive for the worker. It is shorter than the parent's 30 s, so a task that
    // never aborts shows up as a normal exit.
    sleep(20);
    _exit(0);  // not reached: the signal ends the process
  }
  int status = 0;
  if (!WaitChild(pid, 30000, &status)) FAIL() << "child did not end";
  EXPECT_TRUE(WIFSIGNALED(status));
  std::string log = ReadFile(path);
  std::remove(path.c_str());
  EXPECT_NE(log.find("Received a SIGABRT and shutting down..."), std::string::npos) << log;
  EXPECT_NE(log.find("encountered an unrecoverable error: Abnormal termination"), std::string::npos) << log;
  EXPECT_NE(log.find("stop hook reached"), std::string::npos) << log;
}
