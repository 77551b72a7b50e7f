/*
 * Finds a port by drawing random numbers and binding a throwaway socket to each until one
 * succeeds. FreePort does the search and returns 0 on failure, which the two wrappers turn into an
 * exception. The probe socket is closed before the number is returned, so nothing reserves the
 * port for the caller.
 */
#include "tests/peers/port/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace testpeers {

namespace {

constexpr uint16_t kLowest = 10000;
constexpr int kAttempts = 200;

// The first port the kernel hands out on its own; its default when the file cannot be read.
uint16_t EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // The floor of 11000 leaves FreePort more than 1000 ports to draw from.
  if (in >> low && low > kLowest + 1000 && low <= 65535) return static_cast<uint16_t>(low);
  return 32768;
}

// SO_REUSEADDR is not set, so a TCP port with connections still in TIME_WAIT counts as taken.
bool Binds(const in_addr& ip, uint16_t port, int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ip;
  sa.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

}  // namespace

uint16_t FreePort(const std::string& addr, int type) {
  in_addr ip{};
  if (inet_pton(AF_INET, addr.c_str(), &ip) != 1) return 0;
  const uint16_t high = EphemeralLow();
  // One generator per thread needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(kLowest, high - 1u);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(rng));
    if (Binds(ip, port, type)) return port;
  }
  return 0;
}

uint16_t FreeLoopbackPort() {
  const uint16_t port = FreePort("127.0.0.1", SOCK_STREAM);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

uint16_t FreeAnyPort(int type) {
  const uint16_t port = FreePort("0.0.0.0", type);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

}  // namespace testpeers
