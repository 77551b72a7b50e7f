#include "bench/mdload/RawBounds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mdload {
namespace {

constexpr size_t kRpcBytes = 40;
constexpr size_t kXattrBytes = 256;
constexpr const char* kXattrName = "user.load";
// What the server writes per operation, as a trace of its calls shows: a file's record, its
// directory's record, and the database log's record of a create and of an unlink.
constexpr size_t kFormatFileRecord = 237;
constexpr size_t kFormatDirRecord = 174;
constexpr size_t kFormatCreateLog = 119;
constexpr size_t kFormatUnlinkLog = 267;

bool FullIo(int fd, char* buf, size_t len, bool write_it) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write_it ? ::send(fd, buf + done, len - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// One connected pair per client: the client ends in clients, the server ends in servers.
bool Connect(unsigned threads, std::vector<int>* clients, std::vector<int>* servers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, static_cast<int>(threads)) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return false;
  }
  for (unsigned t = 0; t < threads; ++t) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (c >= 0) ::close(c);
      break;
    }
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      ::close(c);
      break;
    }
    NoDelay(c);
    NoDelay(s);
    clients->push_back(c);
    servers->push_back(s);
  }
  ::close(listener);
  return clients->size() == threads;
}

// CPU time of the calling thread so far, in seconds.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The serving threads' CPU and the requests they served.
struct Meter {
  std::mutex lock;
  double cpu_s = 0;
  uint64_t requests = 0;
  // Adds the calling thread's whole CPU time, at its end.
  void AddThread(uint64_t served) {
    const double cpu = ThreadCpuSeconds();
    std::lock_guard guard(lock);
    cpu_s += cpu;
    requests += served;
  }
  double UsPerRequest() const { return requests > 0 ? cpu_s / static_cast<double>(requests) * 1e6 : 0; }
};

// Echoes on s until its client closes; with up (>= 0) each request goes on to up first and its
// reply is what s gets back. A relay closes its side of up at the end, so the echo behind ends.
void BlockingEcho(int s, int up = -1, Meter* meter = nullptr) {
  char buf[kRpcBytes];
  uint64_t served = 0;
  while (FullIo(s, buf, sizeof(buf), false)) {
    if (up >= 0 && (!FullIo(up, buf, sizeof(buf), true) || !FullIo(up, buf, sizeof(buf), false))) break;
    if (!FullIo(s, buf, sizeof(buf), true)) break;
    ++served;
  }
  if (up >= 0) ::shutdown(up, SHUT_WR);
  if (meter != nullptr) meter->AddThread(served);
}

// Echoes on every one of servers from one epoll loop until all clients closed (a request is
// small enough to arrive whole, as the server's listener relies on for its fast path). With ups
// (one per server) a relay: a request goes on to its up, and the up's reply, when it comes, is
// the answer; the loop serves other connections meanwhile.
void EpollEcho(const std::vector<int>& servers, const std::vector<int>& ups = {}, Meter* meter = nullptr) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  const bool relay = ups.size() == servers.size() && !ups.empty();
  // data: the connection's index, shifted; its lowest bit set for an up.
  const auto watch = [ep](int fd, uint64_t data) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = data;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  for (size_t i = 0; i < servers.size(); ++i) {
    watch(servers[i], uint64_t{i} << 1);
    if (relay) watch(ups[i], (uint64_t{i} << 1) | 1);
  }
  size_t open = servers.size();
  uint64_t served = 0;
  epoll_event events[64];
  while (open > 0) {
    const int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int k = 0; k < n; ++k) {
      char buf[kRpcBytes];
      const size_t i = static_cast<size_t>(events[k].data.u64 >> 1);
      const bool from_up = (events[k].data.u64 & 1) != 0;
      const int s = servers[i];
      bool ok = false;
      if (!relay) {
        ok = FullIo(s, buf, sizeof(buf), false) && FullIo(s, buf, sizeof(buf), true);
        served += ok ? 1 : 0;
      } else if (!from_up) {
        ok = FullIo(s, buf, sizeof(buf), false) && FullIo(ups[i], buf, sizeof(buf), true);
      } else {
        ok = FullIo(ups[i], buf, sizeof(buf), false) && FullIo(s, buf, sizeof(buf), true);
        served += ok ? 1 : 0;
      }
      if (!ok) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);
        if (relay) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, ups[i], nullptr);
          ::shutdown(ups[i], SHUT_WR);
        }
        --open;
      }
    }
  }
  ::close(ep);
  if (meter != nullptr) meter->AddThread(served);
}

// Round trips per second of the clients against whatever echoes on their connections.
double Drive(const std::vector<int>& clients, double seconds) {
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
  for (int c : clients) {
    pool.emplace_back([c, deadline, &total] {
      char buf[kRpcBytes] = {};
      uint64_t ops = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!FullIo(c, buf, sizeof(buf), true) || !FullIo(c, buf, sizeof(buf), false)) break;
        ++ops;
      }
      total += ops;
    });
  }
  for (std::thread& t : pool) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const char* RpcModelName(RpcModel model) {
  switch (model) {
    case RpcModel::kThreads: return "threads";
    case RpcModel::kProcesses: return "processes";
    case RpcModel::kEpoll: return "epoll";
  }
  return "?";
}

namespace {

// The calling thread (and what it starts or forks later) onto cores; nothing when none.
void PinEcho(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  (void)::sched_setaffinity(0, sizeof(set), &set);
}

// The model's servers on the near ends of the connections, pinned to cores, metered; with ups
// relays to them. The threads keep copies of the lists (a caller's may be a temporary); the
// caller joins them before it closes the connections or reads the meter.
std::vector<std::thread> StartServing(RpcModel model, const std::vector<int>& near, const std::vector<int>& ups,
                                      const std::vector<int>& cores, Meter* meter) {
  std::vector<std::thread> serving;
  if (model == RpcModel::kEpoll) {
    serving.emplace_back([near, ups, cores, meter] {
      PinEcho(cores);
      EpollEcho(near, ups, meter);
    });
    return serving;
  }
  for (size_t i = 0; i < near.size(); ++i) {
    const int up = ups.empty() ? -1 : ups[i];
    serving.emplace_back([s = near[i], up, cores, meter] {
      PinEcho(cores);
      BlockingEcho(s, up, meter);
    });
  }
  return serving;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

double RpcRoundTrips(unsigned threads, double seconds, RpcModel model, const std::vector<int>& echo_cores) {
  std::vector<int> clients, servers;
  double rate = 0;
  if (!Connect(threads, &clients, &servers)) {
    CloseAll(clients);
    CloseAll(servers);
    return 0;
  }
  if (model == RpcModel::kThreads) {
    std::vector<std::thread> echo = StartServing(model, servers, {}, echo_cores, nullptr);
    rate = Drive(clients, seconds);
    CloseAll(clients);
    for (std::thread& t : echo) t.join();
    CloseAll(servers);
    return rate;
  }
  // The other process does only what is safe after a fork of a threaded process: system calls,
  // then _exit.
  std::vector<pid_t> children;
  const auto child = [&](auto&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int c : clients) ::close(c);
      PinEcho(echo_cores);
      body();
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
    return pid > 0;
  };
  bool started = true;
  if (model == RpcModel::kEpoll) {
    started = child([&] { EpollEcho(servers); });
  } else {
    for (int s : servers) started = child([s] { BlockingEcho(s); }) && started;
  }
  for (int s : servers) ::close(s);
  if (started) rate = Drive(clients, seconds);
  for (int c : clients) ::close(c);
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return started ? rate : 0;
}

RelayCost RelayCpu(unsigned threads, double seconds, RpcModel model, const std::vector<int>& relay_cores,
                   const std::vector<int>& downstream_cores) {
  RelayCost out;
  {
    std::vector<int> clients, near;
    if (!Connect(threads, &clients, &near)) {
      CloseAll(clients);
      CloseAll(near);
      return out;
    }
    Meter echo;
    std::vector<std::thread> serving = StartServing(model, near, {}, relay_cores, &echo);
    out.echo_ops_per_s = Drive(clients, seconds);
    CloseAll(clients);
    for (std::thread& t : serving) t.join();
    CloseAll(near);
    out.echo_us = echo.UsPerRequest();
  }
  std::vector<int> clients, near, ups, far;
  if (!Connect(threads, &clients, &near) || !Connect(threads, &ups, &far)) {
    for (const auto* fds : {&clients, &near, &ups, &far}) CloseAll(*fds);
    out = RelayCost{};
    return out;
  }
  Meter relay, downstream;
  std::vector<std::thread> behind = StartServing(model, far, {}, downstream_cores, &downstream);
  std::vector<std::thread> front = StartServing(model, near, ups, relay_cores, &relay);
  out.ops_per_s = Drive(clients, seconds);
  CloseAll(clients);
  for (std::thread& t : front) t.join();
  for (std::thread& t : behind) t.join();
  for (const auto* fds : {&near, &ups, &far}) CloseAll(*fds);
  out.relay_us = relay.UsPerRequest();
  out.downstream_us = downstream.UsPerRequest();
  return out;
}

namespace {

// A fresh directory below dir with a directory per thread (or one for all), where the loops
// run; removed with it.
class LoopDirs {
 public:
  LoopDirs(const std::string& dir, unsigned threads, bool shared, FsRates* out) : out_(out) {
    base_ = dir + "/orvu-bound-XXXXXX";
    if (::mkdtemp(base_.data()) == nullptr) {
      out_->error = "cannot make a directory in " + dir;
      base_.clear();
      return;
    }
    dirs_.assign(threads, base_ + "/shared");
    std::error_code ec;
    for (unsigned t = 0; t < threads; ++t) {
      if (!shared) dirs_[t] = base_ + "/d" + std::to_string(t);
      std::filesystem::create_directories(dirs_[t] + "/" + kEidFolder, ec);
    }
  }
  ~LoopDirs() {
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  LoopDirs(const LoopDirs&) = delete;
  LoopDirs& operator=(const LoopDirs&) = delete;

  bool ok() const { return !base_.empty(); }
  const std::string& base() const { return base_; }
  const std::string& dir(unsigned t) const { return dirs_[t]; }
  std::string Name(unsigned t, uint64_t i) const {
    return dirs_[t] + "/f-" + std::to_string(t) + "-" + std::to_string(i);
  }
  // Where the format keeps a name's entry-id twin: a folder of the directory's own.
  std::string Twin(unsigned t, uint64_t i) const {
    return dirs_[t] + "/" + kEidFolder + "/" + std::to_string(i) + "-" + std::to_string(t);
  }
  void Fail(const char* what) {
    std::lock_guard lock(error_lock_);
    if (out_->error.empty()) out_->error = std::string(what) + ": " + std::strerror(errno);
  }

  // Items per second of item(t, i) over every thread from the same start.
  template <class Item>
  double Phase(unsigned threads, uint64_t items, Item&& item) {
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (uint64_t i = 0; i < items; ++i) item(t, i);
      });
    }
    for (std::thread& th : pool) th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return secs > 0 ? static_cast<double>(threads) * static_cast<double>(items) / secs : 0.0;
  }

 private:
  static constexpr const char* kEidFolder = "#ids#";
  FsRates* out_;
  std::string base_;
  std::vector<std::string> dirs_;
  std::mutex error_lock_;
};

// A value of n bytes that differs for every (t, i): each record names its own entry, and equal
// values would share one attribute block of the file system, whose unlink then frees nothing,
// where a record's unlink frees its block (on a file system mounted with discard, with a discard
// the unlink waits for) -- a bound no server could reach.
std::string DistinctValue(size_t n, unsigned t, uint64_t i) {
  std::string value(n, 'x');
  const int k = std::snprintf(value.data(), value.size(), "%u/%llu/", t, static_cast<unsigned long long>(i));
  if (k > 0 && static_cast<size_t>(k) < value.size()) value[static_cast<size_t>(k)] = 'x';
  return value;
}

}  // namespace

FsRates FsLoop(const std::string& dir, unsigned threads, uint64_t items, bool shared) {
  FsRates out;
  LoopDirs d(dir, threads, shared, &out);
  if (!d.ok()) return out;
  out.create = d.Phase(threads, items, [&](unsigned t, uint64_t i) {
    const std::string value = DistinctValue(kXattrBytes, t, i);
    const int fd = ::open(d.Name(t, i).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return d.Fail("open");
    if (::fsetxattr(fd, kXattrName, value.data(), value.size(), 0) != 0) d.Fail("fsetxattr");
    ::close(fd);
  });
  out.stat = d.Phase(threads, items, [&](unsigned t, uint64_t i) {
    char buf[kXattrBytes];
    if (::getxattr(d.Name(t, i).c_str(), kXattrName, buf, sizeof(buf)) < 0) d.Fail("getxattr");
  });
  out.unlink = d.Phase(threads, items, [&](unsigned t, uint64_t i) {
    if (::unlink(d.Name(t, i).c_str()) != 0) d.Fail("unlink");
  });
  return out;
}

FsRates FormatLoop(const std::string& dir, unsigned threads, uint64_t items, bool shared) {
  FsRates out;
  LoopDirs d(dir, threads, shared, &out);
  if (!d.ok()) return out;
  // One log for every thread, as the database has one: appends of a record's size stand for its
  // log writes (nothing of the database's own work, no queue in front of it).
  const int log = ::open((d.base() + "/log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    out.error = std::string("open log: ") + std::strerror(errno);
    return out;
  }
  const auto append = [&](size_t n) {
    char rec[kFormatUnlinkLog];
    std::memset(rec, 'r', n);
    if (::write(log, rec, n) != static_cast<ssize_t>(n)) d.Fail("write");
  };
  const auto dirRecord = [&](unsigned t, uint64_t i) {
    const std::string value = DistinctValue(kFormatDirRecord, t, i);
    if (::lsetxattr(d.dir(t).c_str(), kXattrName, value.data(), value.size(), 0) != 0) d.Fail("lsetxattr");
  };
  out.create = d.Phase(threads, items, [&](unsigned t, uint64_t i) {
    append(kFormatCreateLog);
    const std::string twin = d.Twin(t, i);
    const std::string value = DistinctValue(kFormatFileRecord, t, i);
    const int fd = ::open(twin.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return d.Fail("open");
    if (::fsetxattr(fd, kXattrName, value.data(), value.size(), 0) != 0) d.Fail("fsetxattr");
    ::close(fd);
    if (::link(twin.c_str(), d.Name(t, i).c_str()) != 0) d.Fail("link");
    dirRecord(t, i);
  });
  out.stat = d.Phase(threads, items, [&](unsigned t, uint64_t i) {
    char buf[kXattrBytes];
    if (::lgetxattr(d.Name(t, i).c_str(), kXattrName, buf, sizeof(buf)) < 0) d.Fail("lgetxattr");
  });
  out.unlink = d.Phase(threads, items, [&](unsigned t, uint64_t i) {
    char buf[kXattrBytes];
    if (::lgetxattr(d.Name(t, i).c_str(), kXattrName, buf, sizeof(buf)) < 0) d.Fail("lgetxattr");
    append(kFormatUnlinkLog);
    if (::unlink(d.Name(t, i).c_str()) != 0) d.Fail("unlink");
    if (::unlink(d.Twin(t, i).c_str()) != 0) d.Fail("unlink twin");
    dirRecord(t, i);
  });
  ::close(log);
  return out;
}

std::string FsKind(const std::string& dir, bool* in_memory) {
  *in_memory = false;
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: *in_memory = true; return "tmpfs";
    case 0x858458F6: *in_memory = true; return "ramfs";
    default: break;
  }
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%lx", static_cast<unsigned long>(fs.f_type));
  return hex;
}

namespace {

struct Mount {
  std::string type, source, options, super;
};

// The mount that holds dir, from /proc/self/mountinfo; false when it does not tell.
bool MountOf(const std::string& dir, Mount* out) {
  std::error_code ec;
  const std::string path = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec || path.empty()) return false;
  // mountinfo: "id parent major:minor root mount-point mount-options [optional...] - type
  // source super-options"; the mount point escapes a space, tab, newline and backslash in octal.
  const auto unescape = [](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1]))) {
        out += static_cast<char>(std::stoi(in.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  size_t best = 0;
  bool found = false;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options, field;
    if (!(fields >> id >> parent >> dev >> root >> point >> options)) continue;
    while (fields >> field && field != "-") {
    }
    Mount m;
    if (!(fields >> m.type >> m.source >> m.super)) continue;
    m.options = options;
    point = unescape(point);
    // The mount that holds path is the last listed one of the longest matching point.
    const bool holds = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
    if (!holds || point.size() < best) continue;
    best = point.size();
    *out = std::move(m);
    found = true;
  }
  return found;
}

}  // namespace

bool MountedWithDiscard(const std::string& dir) {
  const auto has_discard = [](const std::string& options) {
    std::stringstream list(options);
    std::string option;
    bool on = false;
    while (std::getline(list, option, ',')) {
      if (option == "discard") on = true;
      if (option == "nodiscard") on = false;
    }
    return on;
  };
  Mount m;
  return MountOf(dir, &m) && (has_discard(m.options) || has_discard(m.super));
}

std::string Ext4Journal(const std::string& dir) {
  Mount m;
  if (!MountOf(dir, &m) || m.type != "ext4") return "-";
  const size_t slash = m.source.rfind('/');
  const std::string device = slash == std::string::npos ? m.source : m.source.substr(slash + 1);
  if (device.empty() || device == "." || device == "..") return "-";
  std::ifstream in("/sys/fs/ext4/" + device + "/journal_task");
  std::string task;
  if (!std::getline(in, task)) return "-";
  return task == "<none>" ? "0" : "1";
}

std::string GuestHaltPollNs() {
  std::ifstream in("/sys/module/haltpoll/parameters/guest_halt_poll_ns");
  std::string value;
  if (!(in >> value) || value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return "-";
  return value;
}

}  // namespace mdload
