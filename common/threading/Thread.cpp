/*
 * Runs a pthread around an object's Run method and turns fatal signals into a logged, bounded
 * shutdown. Start, StartOnCpuSet and StartOnNumaNode lead to RunStatic on the new thread, which
 * sets the thread-local identity, names and priority before it calls Run. Stopping is cooperative:
 * TerminateSelf raises a flag under the mutex, and Join or TimedJoin then waits for Run to return.
 * RegSignalHandler has to run before a fatal signal can be handled; it starts a detached watcher,
 * to which the handler passes the signal through globals and a semaphore. The handler then polls
 * for the watcher's answer and raises the signal again with its default action.
 */
#include "common/threading/Thread.h"

#include <errno.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/SysInfo.h"
#include "common/toolkit/ThreadName.h"

namespace {
// Set by RunStatic or SetCurrentThread; null on a thread that neither has touched, which
// SetCurrentThreadNames allows for.
thread_local Thread* tls_curr_thread = nullptr;
thread_local AbstractApp* tls_app = nullptr;

constexpr int kFatalSignals[] = {SIGFPE, SIGBUS, SIGILL, SIGABRT};
constexpr int kMaxFrames = 32;
constexpr unsigned kHookWaitMs = 10000;

// Fatal-signal hand-over. The handler only does async-signal-safe work on the faulting thread
// (write(2) the log lines and the raw backtrace, post a semaphore); the module-failure hook and
// StopModules, which lock and allocate, run on the watcher thread.
std::mutex g_watcher_mutex;
// Stays false when the watcher could not be created, and the handler then skips the hand-over
// instead of waiting for an answer nobody would give.
std::atomic<bool> g_watcher_started{false};
sem_t g_fatal_sem;
// The first handler to exchange this to true becomes the sole writer of the signal, application
// and thread name below. A later one leaves them alone and only waits on g_fatal_done.
std::atomic<bool> g_fatal_claimed{false};
std::atomic<bool> g_fatal_done{false};
std::atomic<int> g_fatal_sig{0};
std::atomic<AbstractApp*> g_fatal_app{nullptr};
// A plain array without a lock: the claiming handler fills it before sem_post, and the watcher
// reads it after sem_wait, so the semaphore orders the two.
char g_fatal_thread_name[64];
std::atomic<unsigned> g_abort_delay_ms{6000};
std::atomic<long> g_utc_offset_secs{0};

const char* SignalLogText(int sig) {
  switch (sig) {
    case SIGILL:
      return "Received a SIGILL and shutting down...";
    case SIGABRT:
      return "Received a SIGABRT and shutting down...";
    case SIGBUS:
      return "Received a SIGBUS and shutting down...";
    case SIGFPE:
      return "Received a SIGFPE and shutting down...";
    default:
      return nullptr;
  }
}

const char* SignalExceptionText(int sig) {
  switch (sig) {
    case SIGILL:
      return "Illegal instruction";
    case SIGABRT:
      return "Abnormal termination";
    case SIGBUS:
      return "Bus error";
    case SIGFPE:
      return "Floating point exception";
    default:
      return "Unknown signal";
  }
}

// Async-signal-safe line building: fixed buffer, no allocation, no locale, no locks.
struct SafeBuf {
  char data[512];
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len < sizeof(data) - 1) data[len++] = *s++;
  }
  // Digits come out lowest first, are padded with zeros up to width, then copied in reverse: 7
  // with width 2 is stored as '7', '0' and added as "07". The do-while makes 0 print one digit,
  // and width 0 means no padding.
  void AddNum(unsigned long v, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width && n < 24) tmp[n++] = '0';
    while (n > 0 && len < sizeof(data) - 1) data[len++] = tmp[--n];
  }
};

// Continues after partial writes and interruptions; on another error it drops the rest, since a
// signal handler has nowhere to report it.
void WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// The log's line prefix "[ERR] [Mar07 14:03:59.000120034 name func:line] ", with local time from
// the UTC offset captured when the handler was installed (localtime_r is not signal-safe).
void AddLinePrefix(SafeBuf* b, const char* func, int line) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long long t = static_cast<long long>(now.tv_sec) + g_utc_offset_secs.load(std::memory_order_relaxed);
  long long days = t / 86400;
  long long rem = t % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: t = -1 gives days 0 and
  // rem -1, corrected to day -1 and second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  // Works in eras of 400 years (146097 days) with years that begin in March, so that a leap day
  // comes last. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1
  // and month 1: January 1st. The year is not printed, so it is never put together.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  b->Add("[ERR] [");
  b->Add(kMonths[month - 1]);
  b->AddNum(static_cast<unsigned long>(day), 2);
  b->Add(" ");
  b->AddNum(static_cast<unsigned long>(rem / 3600), 2);
  b->Add(":");
  b->AddNum(static_cast<unsigned long>(rem / 60 % 60), 2);
  b->Add(":");
  b->AddNum(static_cast<unsigned long>(rem % 60), 2);
  b->Add(".");
  b->AddNum(static_cast<unsigned long>(now.tv_nsec), 9);
  b->Add(" ");
  const char* name = thread_name::Current();
  b->Add(name ? name : "Unknown");
  b->Add(" ");
  b->Add(func);
  b->Add(":");
  b->AddNum(static_cast<unsigned long>(line < 0 ? 0 : line), 0);
  b->Add("] ");
}

// The offset is a snapshot: a daylight-saving change shows in crash lines only after the next
// RegSignalHandler. If localtime_r fails, the previous value stays.
void CaptureUtcOffset() {
  time_t now = time(nullptr);
  struct tm tmv;
  if (localtime_r(&now, &tmv)) g_utc_offset_secs.store(tmv.tm_gmtoff, std::memory_order_relaxed);
}

// nanosleep writes the remaining time back into req, so an interrupted sleep resumes with what is
// left rather than starting over.
void SleepMs(unsigned ms) {
  struct timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

void* FatalWatcherMain(void*) {
  sigset_t all;
  sigfillset(&all);
  // With its signals blocked, this thread is not picked to handle signals sent to the process, and
  // its hook is not interrupted by them.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  prctl(PR_SET_NAME, "sigwatch", 0, 0, 0);
  for (;;) {
    if (sem_wait(&g_fatal_sem) != 0) continue;
    // Takes the failing thread's name, so that what the hook logs from here carries that name
    // rather than the watcher's.
    thread_name::SetCurrent(g_fatal_thread_name);
    AbstractApp* app = g_fatal_app.load();
    if (app) {
      SignalException e(SignalExceptionText(g_fatal_sig.load()));
      app->HandleModuleException(e);
    }
    // Ends the polling in SignalHandler, so it must come after the hook has returned.
    g_fatal_done.store(true);
  }
  return nullptr;
}

// Starts at most one watcher per process. The semaphore and flags are reset before the thread
// exists, since it waits on the semaphore at once. A failed creation is only logged, and a later
// call tries again.
void StartFatalWatcher() {
  std::lock_guard<std::mutex> lock(g_watcher_mutex);
  if (g_watcher_started) return;
  sem_init(&g_fatal_sem, 0, 0);
  g_fatal_claimed = false;
  g_fatal_done = false;
  pthread_t tid;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int ret = pthread_create(&tid, &attr, FatalWatcherMain, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to start the fatal-signal watcher err={}", strerror(ret));
    return;
  }
  g_watcher_started = true;
}

// A forked child has no watcher thread; its first RegSignalHandler starts a new one.
void ResetWatcherInChild() {
  // Another thread of the parent may have held the mutex at the fork and does not exist in the
  // child, so the mutex is built anew in place instead of being unlocked.
  new (&g_watcher_mutex) std::mutex();
  g_watcher_started = false;
}

// Fork handlers are inherited by children and add up when registered again, so the registration
// happens once.
std::once_flag g_atfork_once;
}  // namespace

// The application is taken from the constructing thread, not from the one that later calls Start;
// RunStatic passes it on to the new thread.
Thread::Thread(std::string name) : name_(std::move(name)), app_(tls_app) {
  pthread_attr_init(&attr_);
}

Thread::~Thread() {
  pthread_attr_destroy(&attr_);
}

Thread* Thread::CurrentThread() {
  return tls_curr_thread;
}
AbstractApp* Thread::CurrentApp() {
  return tls_app;
}
void Thread::SetCurrentApp(AbstractApp* app) {
  tls_app = app;
}

// The kernel keeps 15 characters of a thread name. Prefix "srv" and name "DirectWorker12" give
// "srv/DirectWorke"; a prefix of 15 or more leaves no room for the slash, so the current name is
// kept.
std::string Thread::KernelName(const std::string& name, bool use_prefix, const std::string& prefix,
                               const std::string& current) {
  if (!use_prefix) return name.substr(0, 15);
  if (prefix.size() > 14) return current;
  return (prefix + "/" + name).substr(0, 15);
}

void Thread::ApplyKernelName(const std::string& name) {
  char current[17] = {0};
  if (use_name_prefix_) {
    prctl(PR_GET_NAME, current, 0, 0, 0);
    // A new thread starts with its creator's kernel name, so the part before the first slash is
    // the shared prefix: "srv/Main" yields "srv", and a name without a slash is used whole. It is
    // stored, so later renames keep the same prefix.
    if (name_prefix_.empty()) {
      std::string cur(current);
      name_prefix_ = cur.substr(0, cur.find('/'));
    }
  }
  std::string kname = KernelName(name, use_name_prefix_, name_prefix_, current);
  prctl(PR_SET_NAME, kname.c_str(), 0, 0, 0);
}

void* Thread::RunStatic(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  tls_curr_thread = self;
  thread_name::SetCurrent(self->name_);
  self->ApplyKernelName(self->name_);
  tls_app = self->app_;
  pid_t tid = gettid();
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from it. The
  // thread id makes the change apply to this thread alone on Linux.
  errno = 0;
  int prio = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (!(prio == -1 && errno != 0))
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), prio + self->nice_increment_);
  self->Run();
  return nullptr;
}

void Thread::SetCurrentThread(Thread* thread) { tls_curr_thread = thread; }

void Thread::SetCurrentThreadNames(const std::string& name) {
  thread_name::SetCurrent(name);
  Thread* self = tls_curr_thread;
  if (self) {
    self->ApplyKernelName(name);
  } else {
    prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
  }
}

void Thread::Start() {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Start normal thread {}", name_);
  int ret = pthread_create(&handle_, &attr_, RunStatic, this);
  if (ret != 0) {
    // pthread_create leaves the handle undefined on failure; 0 marks "no thread" for Join,
    // TimedJoin and detach.
    handle_ = 0;
    throw std::system_error(ret, std::generic_category(), "Failed to pthread_create");
  }
}

std::string Thread::CpuSetToStr(const cpu_set_t& cpus) {
  std::string text;
  for (int cpu = 0; cpu < 128; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) text += std::to_string(cpu) + ",";
  }
  return text;
}

// Uses attributes of its own, so settings made on attr_ do not apply here. Unlike Start, it
// reports failures only in the log, and the caller gets no exception.
void Thread::StartOnCpuSet(const cpu_set_t& cpus) {
  std::string text = CpuSetToStr(cpus);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Start thread={} on cpuset={}", name_, text);
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to pthread_attr_init thread={} cpuset={} err={}", name_,
             text, strerror(ret));
    return;
  }
  ret = pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &cpus);
  if (ret != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to pthread_attr_setaffinity_np thread={} cpuset={} err={}",
             name_, text, strerror(ret));
    pthread_attr_destroy(&attr);
    return;
  }
  ret = pthread_create(&handle_, &attr, RunStatic, this);
  if (ret != 0) {
    handle_ = 0;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to pthread_create thread={} cpuset={} err={}", name_, text,
             strerror(ret));
  }
  pthread_attr_destroy(&attr);
}

// When no core is found for the node, the thread starts without affinity through Start, which may
// throw.
void Thread::StartOnNumaNode(unsigned node) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (SysInfo::NrCoresOnNode(static_cast<int>(node), &set) != 0) {
    StartOnCpuSet(set);
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to find cpu on numa={} self={}", node, name_);
  Start();
}

// May be called repeatedly, or with no thread started: pthread_join runs at most once, since
// joining a handle twice is undefined.
void Thread::Join() {
  if (handle_ != 0 && !joined_) pthread_join(handle_, nullptr);
  joined_ = true;
}

// Carries surplus nanoseconds into the seconds: 10.9 s plus 1250 ms gives 11 s and 1150000000 ns,
// normalised to 12 s and 150000000 ns.
struct timespec Thread::JoinDeadline(const struct timespec& now, int ms) {
  struct timespec deadline = now;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
  }
  return deadline;
}

bool Thread::TimedJoin(int ms) {
  if (handle_ == 0 || joined_) {
    joined_ = true;
    return true;
  }
  struct timespec now;
  // pthread_timedjoin_np measures its deadline on the realtime clock, so the start must come from
  // that clock too. A clock failure answers false, just like a time-out.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  struct timespec deadline = JoinDeadline(now, ms);
  int ret = pthread_timedjoin_np(handle_, nullptr, &deadline);
  if (ret == 0) {
    joined_ = true;
    return true;
  }
  if (ret == ETIMEDOUT) return false;
  throw std::system_error(ret, std::generic_category(), "Failed to pthread_timedjoin_np");
}

// Only raises the flag and wakes WaitForTerminate; the thread ends when its Run notices and
// returns.
void Thread::TerminateSelf() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminate_ = true;
  terminate_cond_.notify_all();
}

void Thread::ClearTerminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminate_ = false;
}

bool Thread::IsTerminating() {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminate_;
}

bool Thread::WaitForTerminate(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes a request raised before the call return at once and absorbs spurious
  // wake-ups.
  terminate_cond_.wait_for(lock, timeout, [this] { return terminate_; });
  return terminate_;
}

// Leaves handle_ and joined_ unchanged, so neither Join nor TimedJoin may follow a successful
// detach.
int Thread::detach() {
  if (handle_ == 0) return 0;
  int ret = pthread_detach(handle_);
  if (ret != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "detach pthread failed. ret={}, errno={}, thread name={}", ret,
             errno, name_);
  }
  return ret;
}

namespace {
// Changes the calling thread's mask only; threads it creates afterwards inherit it, so blocking
// belongs before they start.
bool ChangeInterruptMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(how, &set, nullptr) == 0;
}
}  // namespace

bool Thread::BlockInterruptSignals() {
  return ChangeInterruptMask(SIG_BLOCK);
}
bool Thread::UnblockInterruptSignals() {
  return ChangeInterruptMask(SIG_UNBLOCK);
}

// Returns the signal number, or 0 on time-out or error; a negative timeout waits without limit.
// SIGINT and SIGTERM must be blocked in every thread, or one may be delivered elsewhere instead of
// being collected here. An interruption by another signal restarts the wait with the full timeout.
int Thread::WaitForInterruptSignal(int timeout_ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig;
    if (timeout_ms < 0) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      struct timespec ts = {static_cast<time_t>(timeout_ms / 1000),
                            static_cast<long>(timeout_ms % 1000) * 1000000L};
      sig = sigtimedwait(&set, nullptr, &ts);
    }
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return 0;
  }
}

void Thread::SetAbortStopDelayMs(unsigned ms) {
  g_abort_delay_ms.store(ms);
}

// The handlers are installed last, so that a signal arriving right afterwards finds the watcher,
// the UTC offset and the unwinder ready.
void Thread::RegSignalHandler() {
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, ResetWatcherInChild); });
  StartFatalWatcher();
  CaptureUtcOffset();
  // The first backtrace() loads the unwinder, which allocates; do that here, not in the handler.
  void* warm[2];
  backtrace(warm, 2);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

// Runs on the thread that got the signal: restores the default action, writes the log line and
// backtrace, hands over to the watcher, waits, and raises the signal again. With the default
// delay, a SIGABRT can take about 16 s: up to 10 s for the hook and 6 s for the modules.
void Thread::SignalHandler(int sig) {
  int saved_errno = errno;
  void* frames[kMaxFrames];
  int nframes = backtrace(frames, kMaxFrames);
  AbstractApp* app = tls_app;

  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Restored before anything else can go wrong. The disposition is process-wide, so the same
  // signal on another thread from here on ends the process without waiting for the hook.
  sigaction(sig, &dfl, nullptr);

  Logger* logger = Logger::logger_.get();
  int fd = STDERR_FILENO;
  if (logger && logger->stream()) fd = fileno(logger->stream());
  if (logger && logger->GetLogLevel(LogTopic::kGeneral) >= kLogErr) {
    SafeBuf line;
    AddLinePrefix(&line, __func__, __LINE__);
    const char* text = SignalLogText(sig);
    if (text) {
      line.Add(text);
    } else {
      line.Add("Received an unknown signal=");
      line.AddNum(static_cast<unsigned long>(sig), 0);
      line.Add(" and shutting down...");
    }
    line.Add("\n");
    WriteAll(fd, line.data, line.len);
  }
  SafeBuf header;
  // Written whatever the log level, unlike the line above, so the backtrace is still there when
  // error logging is off.
  AddLinePrefix(&header, "", 0);
  header.Add("Backtrace:\n");
  WriteAll(fd, header.data, header.len);
  // Writes straight to the descriptor, whereas backtrace_symbols would allocate its result,
  // possibly on a heap whose lock this thread holds.
  backtrace_symbols_fd(frames, nframes, fd);

  unsigned delay_ms = g_abort_delay_ms.load();
  // Only the first fatal signal hands over; a second one on another thread just waits to die.
  bool wait_for_hook = app && g_watcher_started;
  if (wait_for_hook && !g_fatal_claimed.exchange(true)) {
    const char* name = thread_name::Current();
    if (!name) name = "Unknown";
    // Cuts the name to 63 characters, leaving room for the terminator.
    size_t n = strnlen(name, sizeof(g_fatal_thread_name) - 1);
    memcpy(g_fatal_thread_name, name, n);
    g_fatal_thread_name[n] = '\0';
    g_fatal_sig.store(sig);
    g_fatal_app.store(app);
    // Posted last: the watcher may read the name, signal and application as soon as it wakes.
    sem_post(&g_fatal_sem);
  }
  // Let the hook log and ask the modules to stop (bounded: it may itself be stuck), then, for
  // SIGABRT, give the modules time to stop.
  // A thread without an application has no hook to wait for.
  for (unsigned waited = 0; wait_for_hook && waited < kHookWaitMs && !g_fatal_done.load(); waited += 10) {
    SleepMs(10);
  }
  if (sig == SIGABRT) SleepMs(delay_ms);
  // The default action ends the process (with a core file where enabled) once the handler
  // returns and the signal is unblocked.
  raise(sig);
  errno = saved_errno;
}
