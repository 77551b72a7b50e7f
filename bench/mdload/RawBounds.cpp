#include "bench/mdload/RawBounds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mdload {
namespace {

constexpr size_t kRpcBytes = 40;
constexpr size_t kXattrBytes = 256;
constexpr const char* kXattrName = "user.load";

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

// Echoes on s until its client closes.
void BlockingEcho(int s) {
  char buf[kRpcBytes];
  while (FullIo(s, buf, sizeof(buf), false) && FullIo(s, buf, sizeof(buf), true)) {
  }
}

// Echoes on every one of servers from one epoll loop until all clients closed (a request is
// small enough to arrive whole, as the server's listener relies on for its fast path).
void EpollEcho(const std::vector<int>& servers) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  for (int s : servers) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
  }
  size_t open = servers.size();
  epoll_event events[64];
  while (open > 0) {
    const int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      char buf[kRpcBytes];
      const int s = events[i].data.fd;
      if (!FullIo(s, buf, sizeof(buf), false) || !FullIo(s, buf, sizeof(buf), true)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);
        --open;
      }
    }
  }
  ::close(ep);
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

}  // namespace

double RpcRoundTrips(unsigned threads, double seconds, RpcModel model, const std::vector<int>& echo_cores) {
  std::vector<int> clients, servers;
  double rate = 0;
  if (!Connect(threads, &clients, &servers)) {
    for (int fd : clients) ::close(fd);
    for (int fd : servers) ::close(fd);
    return 0;
  }
  if (model == RpcModel::kThreads) {
    std::vector<std::thread> echo;
    for (int s : servers) {
      echo.emplace_back([s, &echo_cores] {
        PinEcho(echo_cores);
        BlockingEcho(s);
      });
    }
    rate = Drive(clients, seconds);
    for (int c : clients) ::close(c);
    for (std::thread& t : echo) t.join();
    for (int s : servers) ::close(s);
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

FsRates FsLoop(const std::string& dir, unsigned threads, uint64_t items, bool shared) {
  FsRates out;
  std::string base = dir + "/orvu-bound-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    out.error = "cannot make a directory in " + dir;
    return out;
  }
  std::vector<std::string> dirs(threads, base + "/shared");
  std::error_code ec;
  for (unsigned t = 0; t < threads; ++t) {
    if (!shared) dirs[t] = base + "/d" + std::to_string(t);
    std::filesystem::create_directories(dirs[t], ec);
  }
  std::mutex error_lock;
  const auto fail = [&](const char* what) {
    std::lock_guard lock(error_lock);
    if (out.error.empty()) out.error = std::string(what) + ": " + std::strerror(errno);
  };
  const auto name = [&](unsigned t, uint64_t i) { return dirs[t] + "/f-" + std::to_string(t) + "-" + std::to_string(i); };

  const auto phase = [&](auto&& item) {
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
  };

  out.create = phase([&](unsigned t, uint64_t i) {
    // Every value differs, as the server's records do (each names its own entry): equal values
    // would share one attribute block of the file system, whose unlink then frees nothing,
    // where a record's unlink frees its block (on a file system mounted with discard, with a
    // discard the unlink waits for) -- a bound no server could reach.
    std::string value(kXattrBytes, 'x');
    const int n = std::snprintf(value.data(), value.size(), "%u/%llu/", t, static_cast<unsigned long long>(i));
    if (n > 0 && static_cast<size_t>(n) < value.size()) value[static_cast<size_t>(n)] = 'x';
    const int fd = ::open(name(t, i).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open");
    if (::fsetxattr(fd, kXattrName, value.data(), value.size(), 0) != 0) fail("fsetxattr");
    ::close(fd);
  });
  out.stat = phase([&](unsigned t, uint64_t i) {
    char buf[kXattrBytes];
    if (::getxattr(name(t, i).c_str(), kXattrName, buf, sizeof(buf)) < 0) fail("getxattr");
  });
  out.unlink = phase([&](unsigned t, uint64_t i) {
    if (::unlink(name(t, i).c_str()) != 0) fail("unlink");
  });
  std::filesystem::remove_all(base, ec);
  return out;
}

}  // namespace mdload
