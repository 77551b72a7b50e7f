// Base of every long-lived module thread. A subclass supplies Run(); the base owns the OS thread,
// its name (kernel name and the per-thread name the log prints), the link to the application
// object, the cooperative stop request and the process-wide fatal-signal handling.
// Owners stop (TerminateSelf) and join a thread before destroying it; nothing cancels a thread.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class AbstractApp;

class Thread {
 public:
  explicit Thread(std::string name);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Throws std::system_error "Failed to pthread_create" when the thread cannot be created.
  void Start();
  // Never throws; on failure the thread stays unstarted (logged).
  void StartOnCpuSet(const cpu_set_t& cpus);
  // Pinned to the CPUs of `node`, or unpinned when the node has none.
  void StartOnNumaNode(unsigned node);

  static void* RunStatic(void* thread);
  // The module's body. It catches every std::exception it does not handle and passes it to the
  // application's HandleModuleException; RunStatic catches nothing.
  virtual void Run() = 0;

  virtual void Join();
  // False when the thread still runs after `ms` or the wall clock cannot be read.
  virtual bool TimedJoin(int ms);
  // Sets the stop request and wakes every WaitForTerminate. Idempotent.
  virtual void TerminateSelf();

  bool IsTerminating();
  // Withdraws a stop request, so that a thread object can be started again.
  void ClearTerminate();
  // Sleeps up to `timeout` unless a stop is requested; answers IsTerminating().
  bool WaitForTerminate(std::chrono::milliseconds timeout);

  int detach();

  const std::string& name() const { return name_; }
  AbstractApp* app() const { return app_; }
  bool started() const { return handle_ != 0; }
  // Read by other threads (the database cache asks whether every worker was joined).
  bool joined() const { return joined_.load(); }
  // The stop request of such a thread ends its wait for a peer's reply, so a silent peer cannot
  // hold a stop for the whole reply time-out; set by threads whose exchanges are retried later.
  void set_stop_cuts_reply_waits(bool on) { stop_cuts_reply_waits_ = on; }
  bool stop_cuts_reply_waits() const { return stop_cuts_reply_waits_; }
  void set_nice_increment(int inc) { nice_increment_ = inc; }
  int nice_increment() const { return nice_increment_; }

  // Renames the calling thread (per-thread name and kernel name).
  static void SetCurrentThreadNames(const std::string& name);
  // The Thread object the calling thread runs, or null (e.g. a thread not started by Thread).
  static Thread* CurrentThread();
  // The application of the calling thread; new Thread objects inherit their creator's.
  static AbstractApp* CurrentApp();
  static void SetCurrentApp(AbstractApp* app);
  // Makes `thread` the calling thread's Thread object without starting anything: the main thread
  // runs the application object itself.
  static void SetCurrentThread(Thread* thread);

  // Kernel name rule: without the prefix flag the name cut to 15 characters; with it
  // "<prefix>/<name>" when the prefix is at most 14 characters, else `current` unchanged.
  static std::string KernelName(const std::string& name, bool use_prefix, const std::string& prefix,
                                const std::string& current);
  // The CPU list text of a set as logged at start: "2,3," (CPUs 0..127 only).
  static std::string CpuSetToStr(const cpu_set_t& cpus);
  // Absolute CLOCK_REALTIME deadline `ms` after `now`.
  static struct timespec JoinDeadline(const struct timespec& now, int ms);

  static bool BlockInterruptSignals();
  static bool UnblockInterruptSignals();
  // Waits up to timeout_ms (-1: forever) for SIGINT or SIGTERM, which must be blocked in every
  // thread; answers the signal, or 0 on time-out. Lets the application handle both on a normal
  // thread instead of in a handler.
  static int WaitForInterruptSignal(int timeout_ms);

  // Installs the fatal-signal handler for SIGFPE, SIGBUS, SIGILL and SIGABRT. Every module's Run
  // calls it first.
  static void RegSignalHandler();
  static void SignalHandler(int sig);
  // How long the handler keeps the process alive after SIGABRT so modules can stop (6 s);
  // tests shorten it.
  static void SetAbortStopDelayMs(unsigned ms);

 protected:
  // Only the application object (the main thread) sets it.
  void set_use_name_prefix(bool use) { use_name_prefix_ = use; }
  void set_app(AbstractApp* app) { app_ = app; }
  // Lets a pool thread that ended and was joined be started again.
  void ClearJoined() { joined_ = false; }

 private:
  void ApplyKernelName(const std::string& name);

  std::string name_prefix_;
  std::string name_;
  AbstractApp* app_;
  bool use_name_prefix_ = false;
  pthread_t handle_ = 0;
  pthread_attr_t attr_;
  int nice_increment_ = 0;
  bool stop_cuts_reply_waits_ = false;
  std::mutex mutex_;
  std::condition_variable terminate_cond_;
  bool terminate_ = false;
  std::atomic<bool> joined_{false};
};
