// The namespace side of the FUSE test client (orvu-fuse-test): each file-system call of the
// mount becomes the metadata requests a client sends to one server, and file data goes straight
// to the test storage server's chunk files (ChunkData.h); chunk files are cut through the test
// storage server itself where it is named. It knows nothing of libfuse: calls take inode numbers
// and names and answer 0 or a negative errno, so the glue in main/ only converts arguments.
// Inode numbers come from one table keyed by entry id (1 is the root, "tesk") and stay for the
// life of the object; no attribute is kept here, every stat asks the server.
// Thread-safe: calls may come from several threads at once. Each request takes an idle
// connection of its own (one more is made while none is idle, so there are at most as many as
// calls at once); the tables are under one mutex, never held across a request. Not copyable.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/PathInfo.h"
#include "common/toolkit/OrvuErr.h"

class NetMessage;
class StripePattern;
struct StatData;

namespace testpeers {
class TestClient;
struct ClientReply;
struct SendOpts;
}  // namespace testpeers

namespace fusetest {

// The errno a server result stands for; every result without its own row is EIO.
int ErrnoOf(OrvuErr result);

// The kernel's open flags as the server's access flags: 1 read, 2 write, 4 both, plus 0x10 for
// O_TRUNC.
uint32_t AccessFlagsOf(int open_flags);

// A stat of the server as the kernel's; the file type comes from the entry type where the mode
// lacks it. st_rdev stays 0, since the server keeps no device number.
void ToStat(const StatData& stat, uint64_t ino, DirEntryType type, struct stat* st);

struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  mode_t type = 0;        // S_IFDIR, S_IFREG, ... (0 when unknown)
  int64_t next_off = 0;   // the server's stream position after the entry
};

// Who asks: the caller's ids and umask, as the kernel passes them.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t umask = 0;
};

class FuseClient {
 public:
  static constexpr uint64_t kRootIno = 1;
  // How often a request that got a retry reply (the control reply 4009) is sent again.
  static constexpr int kRetries = 3;

  struct Options {
    std::string addr;
    uint16_t port = 0;
    uint32_t client_id = 1;
    std::string bind_addr;  // empty: the kernel chooses
    std::string chunk_dir;  // the test oss's chunk-file directory
    // The test oss that cuts chunk files (a truncation of a file whose pattern the server does
    // not cut); port 0: they are cut in chunk_dir as the oss would.
    std::string oss_addr;
    uint16_t oss_port = 0;
    int timeout_ms = 10000;
    // Non-zero: every connection to the metadata server authenticates with it first (the
    // server's conn_auth_file); the test oss checks nothing.
    uint64_t auth_hash = 0;
    // Each request's type and what came back, one line on standard error.
    bool trace = false;
  };

  // Connects (throws std::runtime_error when it cannot); Start must come next.
  explicit FuseClient(Options options);
  // Over a connection the caller made (tests).
  FuseClient(Options options, std::unique_ptr<testpeers::TestClient> client);
  ~FuseClient();
  FuseClient(const FuseClient&) = delete;
  FuseClient& operator=(const FuseClient&) = delete;

  // Asks the server for the root entry (search depth 0); 0 or -errno.
  int Start();
  // Pauses between retries; tests make it a no-op.
  void set_sleep(std::function<void(int ms)> sleep) { sleep_ = std::move(sleep); }

  int Lookup(uint64_t parent, const std::string& name, uint64_t* ino, struct stat* st);
  int GetAttr(uint64_t ino, struct stat* st);
  int MkDir(uint64_t parent, const std::string& name, mode_t mode, const Caller& who, uint64_t* ino,
            struct stat* st);
  // Regular files, FIFOs, sockets and device nodes; the device number is not kept.
  int MkNod(uint64_t parent, const std::string& name, mode_t mode, const Caller& who, uint64_t* ino,
            struct stat* st);
  int Symlink(uint64_t parent, const std::string& name, const std::string& target, const Caller& who,
              uint64_t* ino, struct stat* st);
  int ReadLink(uint64_t ino, std::string* target);
  // Create and open in one lookup request; *fh names the open for Read, Write and Release.
  int Create(uint64_t parent, const std::string& name, int flags, mode_t mode, const Caller& who, uint64_t* ino,
             struct stat* st, uint64_t* fh);
  int Open(uint64_t ino, int flags, uint64_t* fh);
  // Closes the open with the highest stripe index written through it (-1 for none).
  int Release(uint64_t fh);
  // The bytes written, or -errno. kill_suidgid: the kernel asks for the set-id bits to go first
  // (a writer without the right to keep them), which takes an attribute change.
  long Write(uint64_t fh, int64_t off, const char* data, size_t size, bool kill_suidgid = false);
  // The bytes read into out (up to the end of the file), or -errno.
  long Read(uint64_t fh, int64_t off, size_t size, std::vector<char>* out);
  int Unlink(uint64_t parent, const std::string& name);
  int RmDir(uint64_t parent, const std::string& name);
  // flags other than 0 are refused with EINVAL.
  int Rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
             unsigned flags);
  int Link(uint64_t ino, uint64_t new_parent, const std::string& new_name, uint64_t* out_ino, struct stat* st);

  // What SetAttr changes (bits of the kernel's FUSE_SET_ATTR_* values, mirrored here so that this
  // library needs no libfuse).
  static constexpr int kSetMode = 1 << 0;
  static constexpr int kSetUid = 1 << 1;
  static constexpr int kSetGid = 1 << 2;
  static constexpr int kSetSize = 1 << 3;
  static constexpr int kSetAtime = 1 << 4;
  static constexpr int kSetMtime = 1 << 5;
  static constexpr int kSetAtimeNow = 1 << 7;
  static constexpr int kSetMtimeNow = 1 << 8;
  int SetAttr(uint64_t ino, const struct stat& attr, int to_set, struct stat* out);

  // Up to max entries from the server's position off.
  int ReadDir(uint64_t ino, int64_t off, uint32_t max, std::vector<DirEntry>* out);

  // size 0 asks for the length only (*len); otherwise the value, ERANGE when it is longer.
  int GetXAttr(uint64_t ino, const std::string& name, size_t size, std::vector<char>* value, size_t* len);
  // The names as the kernel lists them (each with a NUL); size 0 asks for the length only.
  int ListXAttr(uint64_t ino, size_t size, std::string* names, size_t* len);
  int SetXAttr(uint64_t ino, const std::string& name, const char* value, size_t size, int flags);
  int RemoveXAttr(uint64_t ino, const std::string& name);

  // Called when the kernel forgets an inode: the number stays for the entry (it is stable for
  // the mount), only the lookup count drops.
  void Forget(uint64_t ino, uint64_t nlookup);

  // The entry behind an inode number; none when the number is unknown.
  std::optional<EntryInfo> Entry(uint64_t ino) const;
  size_t open_count() const;

 private:
  // (parent entry id, name)
  using Name = std::pair<std::string, std::string>;
  struct Node {
    EntryInfo ei;  // named by one of names while it has any
    uint64_t lookups = 0;
    // The names it was seen under and not seen removed: a hard-linked file has several, and a
    // link request must name one that still exists.
    std::vector<Name> names;
  };
  struct OpenFile {
    uint64_t ino = 0;
    EntryInfo ei;
    std::string fh;
    std::shared_ptr<StripePattern> pattern;
    PathInfo path;
    int32_t maxidx = -1;
  };

  static std::unique_ptr<testpeers::TestClient> Connect(const Options& options, const std::string& addr,
                                                        uint16_t port);
  // One request on an idle connection to the server (or the oss), made when none is idle; a
  // connection that closed or timed out is dropped.
  testpeers::ClientReply Send(bool to_oss, NetMessage& req, const testpeers::SendOpts& opts);
  // Sends req, sending it again (up to kRetries times) while the server answers a retry reply.
  testpeers::ClientReply Ask(NetMessage& req, uint16_t features);
  // The number of an entry, made on first sight; the node's entry is refreshed, and with
  // looked_up the kernel holds one more lookup of it.
  uint64_t InoOf(const EntryInfo& ei, bool looked_up);
  // The entry of a directory inode; none when unknown or no directory.
  std::optional<EntryInfo> Dir(uint64_t ino) const;
  // Forgets a name that is gone; a node that it named is named by another of its names. Under
  // mutex_.
  void DropName(const Name& name);
  // -ENOTDIR for a known number, -ENOENT for an unknown one.
  int NoDir(uint64_t ino) const;
  // Looks name up in parent (entry and attributes); 0 or -errno.
  int LookupEntry(const EntryInfo& parent, const std::string& name, EntryInfo* ei, StatData* stat);
  int StatEntry(const EntryInfo& ei, StatData* stat);
  // An open of ei by the server's open request; the handle number in *fh.
  int OpenEntry(uint64_t ino, const EntryInfo& ei, uint32_t access, uint64_t* fh);
  uint64_t AddOpen(OpenFile file);
  std::optional<OpenFile> OpenOf(uint64_t fh) const;
  // Raises the open's highest stripe position written.
  void RaiseMaxIdx(uint64_t fh, int32_t maxidx);
  // Sets the size of a regular file: an erasure-coded file by the server's truncation, any other
  // by cutting its chunk files on every target, under an open of its own whose close names every
  // target so that the server reads back their lengths.
  int Truncate(uint64_t ino, const EntryInfo& entry, int64_t size);
  // Cuts the chunk files of an open file to the local lengths a file of size has.
  int CutChunks(const OpenFile& file, int64_t size);
  // Clears the set-id bits the kernel clears on a write (one stat, and a mode change where needed).
  int KillSuidGid(const EntryInfo& ei);
  Options options_;
  std::function<void(int ms)> sleep_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<testpeers::TestClient>> idle_mds_;  // under pool_mutex_
  std::vector<std::unique_ptr<testpeers::TestClient>> idle_oss_;  // under pool_mutex_; none without oss_port
  mutable std::mutex mutex_;  // the tables below
  std::map<uint64_t, Node> nodes_;
  std::map<std::string, uint64_t> by_eid_;
  std::map<Name, uint64_t> by_name_;
  uint64_t next_ino_ = kRootIno + 1;
  std::map<uint64_t, OpenFile> opens_;
  uint64_t next_fh_ = 1;
};

}  // namespace fusetest
