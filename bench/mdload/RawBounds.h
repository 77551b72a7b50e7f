// The raw bounds of this machine that mdload's mdtest phases are measured against, taken in the
// same run: request round trips over loopback TCP with nothing behind them, and the local file
// system doing per item what a metadata server must at least do. Each call runs to its end on
// the calling thread (its workers are joined before it returns) and leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mdload {

// How the echo behind the clients serves: a thread per connection in this process, a process
// per connection, or one epoll loop over every connection in another process.
enum class RpcModel { kThreads, kProcesses, kEpoll };
const char* RpcModelName(RpcModel model);

// Round trips per second of a 40-byte request and a 40-byte reply over loopback TCP (no delay),
// `threads` clients each on a connection of its own, for about `seconds`, against the model's
// echo. 0 when the sockets cannot be set up. The bound is the best of the models: which one is
// fastest depends on the machine and its load (a thread per connection in one process lost to
// the server's own round trip on a loaded machine), and a bound must not be beaten by the server.
// With echo_cores the echo runs on those cores only (the cores a server is given, so that the
// bound sees the clients' cores as the server sees them).
double RpcRoundTrips(unsigned threads, double seconds, RpcModel model,
                     const std::vector<int>& echo_cores = {});

struct FsRates {
  double create = 0;  // open(O_CREAT|O_EXCL) + fsetxattr of 256 bytes (a value per file) + close
  double stat = 0;    // getxattr
  double unlink = 0;  // unlink
  std::string error;  // set when a step failed; the rates are then not a bound
};

// The mdtest-like loop on the file system of dir: `threads` threads, `items` names each, in a
// directory per thread (shared false) or one directory for all; every phase starts when all
// threads finished the one before, like mdload's. Works in a fresh directory below dir and
// removes it.
FsRates FsLoop(const std::string& dir, unsigned threads, uint64_t items, bool shared);

}  // namespace mdload
