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

// What one more exchange costs a server that forwards every request to a peer and waits for its
// reply before it answers, as a mirror group's master does: the clients' requests go to a relay
// on relay_cores, which sends each on to an echo on downstream_cores and answers once the echo
// replied, each side serving by the model (kThreads: a thread per connection; kEpoll: one epoll
// loop; kProcesses is taken as kThreads, since the CPU is read per thread). Beside it the same
// clients against a plain echo on relay_cores. CPU is the serving threads' own (user + system,
// which includes the loopback delivery run in the sender's context), per request. 0 when the
// sockets cannot be set up.
struct RelayCost {
  double ops_per_s = 0;      // round trips through relay and echo
  double relay_us = 0;       // the relay's CPU per request
  double downstream_us = 0;  // the echo behind it
  double echo_ops_per_s = 0; // the same clients against a plain echo on relay_cores
  double echo_us = 0;        // its CPU per request
  // relay + downstream - 2 x echo: what a forwarded request costs the two sides above two
  // unforwarded ones, with nothing else behind the messages.
  double ExtraUs() const { return relay_us + downstream_us - 2 * echo_us; }
};
RelayCost RelayCpu(unsigned threads, double seconds, RpcModel model, const std::vector<int>& relay_cores,
                   const std::vector<int>& downstream_cores);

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

// The same loop doing what the server's stored format needs per item on that file system, with
// a record of the server's size per file and per directory: create = an append to one log all
// threads share (the database log record of the change), the entry-id file in a folder of the
// directory made with open(O_CREAT|O_EXCL) + fsetxattr + close, its name's link and the
// directory's record (lsetxattr); stat = lgetxattr of the name; unlink = lgetxattr of the name,
// the log append, unlink of the name and of the entry-id file, the directory's record. No
// network, no database of its own, no locks: what a server on this format cannot beat.
FsRates FormatLoop(const std::string& dir, unsigned threads, uint64_t items, bool shared);

// The kind of file system dir lies on ("ext4", "tmpfs", ...; its magic number in hex when
// unknown), and whether it keeps its files in memory only: figures taken there are not a disk's.
std::string FsKind(const std::string& dir, bool* in_memory);

// Whether the file system dir lies on is mounted with online discard (ext4's and xfs's
// "discard"): each freed block is then discarded on the device, at once without a journal or at
// the journal's commit, which held an unlink's throughput over more cores on a virtual disk.
// False when /proc/self/mountinfo does not tell.
bool MountedWithDiscard(const std::string& dir);

// Whether the ext4 file system dir lies on has a journal: "1", "0", or "-" when it is not ext4 or
// the kernel does not tell. Without one, ext4 passes over the inodes freed in the last few
// seconds at every create (it would otherwise reuse one a crash could still find in use), one
// look-up of their inode-table block each: a phase of creates after unlinks pays for every
// inode the unlinks freed, and more where one server's directories share a few block groups than
// where several servers' are spread over more.
std::string Ext4Journal(const std::string& dir);

// The guest halt-polling time of this (virtual) machine's idle CPUs in nanoseconds, as the
// haltpoll cpuidle driver exposes it, or "-" without that driver. At 0 an idle vCPU halts at
// once, and every wake-up of a server that sleeps between requests is the host's to make: it
// is charged to the woken thread, up to half of a stat's server CPU with two clients.
std::string GuestHaltPollNs();

}  // namespace mdload
