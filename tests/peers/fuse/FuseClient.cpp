/*
 * Serves file-system calls made by inode number, with metadata going to a server in request
 * messages and file bytes going straight to the chunk files through ChunkData. A call usually
 * turns its number into a stored EntryInfo, sends requests through Ask and Send, and maps the
 * reply to 0 or a negative errno. The entry tables and the open handles share mutex_, the idle
 * connections have pool_mutex_, and neither lock is held while a request is under way. Start has
 * to succeed first, because it enters the root from which the other numbers are reached. A write
 * raises its handle's maxidx, and Release hands that on in the close request.
 */
#include "tests/peers/fuse/FuseClient.h"

#include <fcntl.h>
#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/peers/fuse/ChunkData.h"

namespace fusetest {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

namespace {

// Start checks the server's root against this id and also files it in by_eid_, so a directory
// whose parent id is this one finds kRootIno for its "..".
constexpr char kRootId[] = "tesk";
// A symlink's target is one file-system path at most.
constexpr size_t kMaxLinkLen = 4096;
// The pause before a repeated request, used both by Ask and by the longer wait in Start.
constexpr int kRetryPauseMs = 100;
// Start counts its own pauses against this, 30000 / 100 = 300 rounds at most. Time spent in the
// requests and in Ask's own pauses is not counted, so the real wait can be longer.
constexpr int kStartWaitMs = 30000;

// The file type part of st_mode. A type without a counterpart gives 0, which leaves a mode without
// type bits in ToStat and a zero type in ReadDir.
mode_t TypeBits(DirEntryType type) {
  switch (type) {
    case DirEntryType::kDirectory: return S_IFDIR;
    case DirEntryType::kRegularFile: return S_IFREG;
    case DirEntryType::kSymlink: return S_IFLNK;
    case DirEntryType::kBlockDevice: return S_IFBLK;
    case DirEntryType::kCharDevice: return S_IFCHR;
    case DirEntryType::kFifo: return S_IFIFO;
    case DirEntryType::kSocket: return S_IFSOCK;
    default: return 0;
  }
}

// The result of a reply carrying one u32 result, or -EIO when it is not one of type M.
template <class M>
int SimpleResult(const ClientReply& reply) {
  const auto* m = reply.As<M>();
  if (m == nullptr) return -EIO;
  // The raw number goes through ErrnoOf, so a code not listed there ends as -EIO, just like a
  // reply of the wrong type.
  const int e = ErrnoOf(static_cast<OrvuErr>(m->value()));
  return e == 0 ? 0 : -e;
}

// OK gives 0, which lets Release return its result through here without a test.
int Fail(OrvuErr r) { return -ErrnoOf(r); }

}  // namespace

// Gives a positive errno; callers negate it, mostly through Fail.
int ErrnoOf(OrvuErr result) {
  switch (result) {
    case OrvuErr::OK: return 0;
    case OrvuErr::DontExist: return ENOENT;
    case OrvuErr::AlreadyExist: return EEXIST;
    case OrvuErr::NotEmpty: return ENOTEMPTY;
    case OrvuErr::NotDir: return ENOTDIR;
    case OrvuErr::PermissionDenied: return EPERM;
    case OrvuErr::NumericalValueOutOfRange: return ERANGE;
    case OrvuErr::NoDataAvailable: return ENODATA;
    case OrvuErr::NotSupported: return EOPNOTSUPP;
    case OrvuErr::NameTooLong: return ENAMETOOLONG;
    case OrvuErr::NoSpaceLeft: return ENOSPC;
    case OrvuErr::QuotaExceeded: return EDQUOT;
    case OrvuErr::ReadonlyFilesystem: return EROFS;
    case OrvuErr::InvalidArgument: return EINVAL;
    // A storage target cannot hold the length asked for.
    case OrvuErr::ArgumentTooLarge: return EFBIG;
    // RofFile also lands here, so LookupEntry and Create have to accept it as "the name exists"
    // before they map a lookup result.
    default: return EIO;
  }
}

// The access value is a code of its own, not the open flags: 1 for reading, 2 for writing, 4 for
// both, with 0x10 added for O_TRUNC. O_RDWR | O_TRUNC gives 0x14. The calls in this client strip
// O_TRUNC first, because Truncate does the cutting.
uint32_t AccessFlagsOf(int open_flags) {
  uint32_t access = 1;
  // The access mode is a two-bit field in which O_RDONLY is 0, so it has to be compared as a whole
  // and cannot be tested bit by bit.
  switch (open_flags & O_ACCMODE) {
    case O_WRONLY: access = 2; break;
    case O_RDWR: access = 4; break;
    default: access = 1; break;
  }
  if (open_flags & O_TRUNC) access |= 0x10;
  return access;
}

void ToStat(const StatData& stat, uint64_t ino, DirEntryType type, struct stat* st) {
  *st = {};
  // The number is this client's own from the node table; the server knows the entry by its entry
  // id.
  st->st_ino = ino;
  st->st_mode = stat.mode;
  // The entry's type fills in only when the server's mode carries none: 0644 for a regular file
  // becomes 0100644. Type bits that are already there win over the entry type.
  if ((st->st_mode & S_IFMT) == 0) st->st_mode |= TypeBits(type);
  st->st_nlink = stat.nlink;
  st->st_uid = stat.uid;
  st->st_gid = stat.gid;
  st->st_size = stat.size;
  st->st_blocks = stat.BlockCount();
  st->st_blksize = 4096;
  st->st_atim.tv_sec = stat.atime.sec;
  st->st_atim.tv_nsec = stat.atime.nsec;
  st->st_mtim.tv_sec = stat.mtime.sec;
  st->st_mtim.tv_nsec = stat.mtime.nsec;
  st->st_ctim.tv_sec = stat.ctime.sec;
  st->st_ctim.tv_nsec = stat.ctime.nsec;
}

// The options are copied, not moved, into the delegated call, since Connect reads them in the same
// argument list and the order of evaluation is not fixed. An exception from Connect leaves the
// constructor.
FuseClient::FuseClient(Options options) : FuseClient(options, Connect(options, options.addr, options.port)) {}

// Takes a metadata connection that is already made and puts it into the idle pool. A null one does
// no harm there: Send finds an empty pointer and connects anew.
FuseClient::FuseClient(Options options, std::unique_ptr<TestClient> client)
    : options_(std::move(options)),
      sleep_([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {
  idle_mds_.push_back(std::move(client));
  // The first oss connection now, so that a mount without its oss fails at once.
  if (options_.oss_port != 0) idle_oss_.push_back(Connect(options_, options_.oss_addr, options_.oss_port));
}

FuseClient::~FuseClient() = default;

std::unique_ptr<TestClient> FuseClient::Connect(const Options& options, const std::string& addr, uint16_t port) {
  TestClient::Options copts;
  copts.node_type = NodeType::kClient;
  copts.node_id = options.client_id;
  copts.bind_addr = options.bind_addr;
  copts.timeout_ms = options.timeout_ms;
  // The authentication hash goes with connections to the metadata address. A storage connection
  // gets it only if its address and port are the same.
  if (addr == options.addr && port == options.port) copts.auth_hash = options.auth_hash;
  return std::make_unique<TestClient>(addr, port, copts);
}

// Takes a connection out of the pool for the length of one request, so calls running at once each
// have their own and no lock is held while waiting. The pool can grow to as many connections as
// were in use together.
ClientReply FuseClient::Send(bool to_oss, NetMessage& req, const SendOpts& opts) {
  std::vector<std::unique_ptr<TestClient>>& idle = to_oss ? idle_oss_ : idle_mds_;
  std::unique_ptr<TestClient> conn;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!idle.empty()) {
      // The connection returned last is taken first.
      conn = std::move(idle.back());
      idle.pop_back();
    }
  }
  // Reached when the pool was empty or held an empty pointer. Connecting happens outside the lock,
  // so a slow server does not hold up calls that use other connections.
  if (!conn) {
    try {
      conn = to_oss ? Connect(options_, options_.oss_addr, options_.oss_port)
                    : Connect(options_, options_.addr, options_.port);
    } catch (const std::exception&) {
      return ClientReply{};  // closed
    }
  }
  ClientReply reply = conn->Request(req, opts);
  // A connection that closed, timed out or fell out of step is not used again; the next request
  // makes a new one.
  if (conn->connected() && reply.status != ClientReply::kClosed && reply.status != ClientReply::kTimeout) {
    // The lock is taken afresh, since it was given up before the request was sent.
    std::lock_guard<std::mutex> lock(pool_mutex_);
    idle.push_back(std::move(conn));
  }
  return reply;
}

// Sends a metadata request and repeats it while the answer is a control reply, up to kRetries more
// times. A closed or timed-out request comes back as it is: the server may have carried it out
// already, and a second sending could then fail with, say, AlreadyExist.
ClientReply FuseClient::Ask(NetMessage& req, uint16_t features) {
  SendOpts opts;
  opts.feature_flags = features;
  ClientReply reply = Send(false, req, opts);
  // A control reply asks the client to come back later (the storage servers were not reached,
  // the server is busy or not ready yet).
  for (int i = 0; i < kRetries && reply.status == ClientReply::kSpecial; ++i) {
    // The pause comes before each repeat, so a first answer that is no control reply costs no
    // delay.
    sleep_(kRetryPauseMs);
    reply = Send(false, req, opts);
  }
  // Traces the final reply alone; the control replies that were retried do not show.
  if (options_.trace) {
    std::fprintf(stderr, "orvu-fuse-test: %ld %u -> %s %s\n", static_cast<long>(time(nullptr)), req.header().msg_type,
                 reply.ToStr().c_str(), reply.msg ? reply.msg->ToStr().c_str() : "");
  }
  return reply;
}

// Finds or makes the number for an entry and records the entry's present place. Numbers are keyed
// by entry id, so another name for the same id shares the number and a renamed entry keeps it.
// looked_up adds one to the count that Forget takes back. It locks mutex_ itself, so a caller must
// not hold it.
uint64_t FuseClient::InoOf(const EntryInfo& ei, bool looked_up) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_eid_.find(ei.entry_id);
  uint64_t ino = 0;
  if (it != by_eid_.end()) {
    ino = it->second;
  } else {
    // Numbers only go up, and nodes are not erased when forgotten, so a number is not given to a
    // second entry.
    ino = next_ino_++;
    by_eid_[ei.entry_id] = ino;
  }
  Node& node = nodes_[ino];
  // The newest answer replaces the old entry, so for a file with several names ei holds the one
  // seen last, while names keeps them all.
  node.ei = ei;
  if (looked_up) ++node.lookups;
  const Name name{ei.parent_entry_id, ei.file_name};
  if (std::find(node.names.begin(), node.names.end(), name) == node.names.end()) node.names.push_back(name);
  // A name seen for another entry no longer names the one it named before.
  auto [it_name, added] = by_name_.try_emplace(name, ino);
  // The name was taken over by another entry. DropName removes it from the old node and erases the
  // by_name_ element, which leaves it_name dangling, so the new mapping is stored by key.
  if (!added && it_name->second != ino) {
    DropName(name);
    by_name_[name] = ino;
  }
  return ino;
}

// Takes one name away from the node that holds it; the caller holds mutex_. If ei was using that
// name, it moves to a remaining one: with names d1/a and d2/b and ei at d1/a, dropping d1/a leaves
// ei at d2/b. When the last name goes, ei keeps its old place, so the number and its open handles
// still have an entry to send.
void FuseClient::DropName(const Name& name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  // Looked up before the erase, because the iterator is invalid afterwards.
  auto node = nodes_.find(it->second);
  by_name_.erase(it);
  if (node == nodes_.end()) return;
  std::vector<Name>& names = node->second.names;
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  EntryInfo& ei = node->second.ei;
  if (Name{ei.parent_entry_id, ei.file_name} == name && !names.empty()) {
    ei.parent_entry_id = names.front().first;
    ei.file_name = names.front().second;
  }
}

// Returns a copy, so the caller can build and send requests without holding the lock.
std::optional<EntryInfo> FuseClient::Entry(uint64_t ino) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.ei;
}

// Gives nothing both for an unknown number and for one that is no directory; callers use NoDir to
// tell the two apart.
std::optional<EntryInfo> FuseClient::Dir(uint64_t ino) const {
  std::optional<EntryInfo> ei = Entry(ino);
  if (ei && ei->entry_type != DirEntryType::kDirectory) return std::nullopt;
  return ei;
}

int FuseClient::NoDir(uint64_t ino) const { return Entry(ino) ? -ENOTDIR : -ENOENT; }

// The count is unsigned, so it is held at zero: 2 lookups less 5 gives 0, not a huge number. The
// node stays in the table even at zero, and its number stays valid.
void FuseClient::Forget(uint64_t ino, uint64_t nlookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  it->second.lookups -= std::min(it->second.lookups, nlookup);
}

size_t FuseClient::open_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_.size();
}

// Asks for the root entry and seeds the table with it. -EIO means that no usable answer came in
// time, or that the answer is not the root directory expected.
int FuseClient::Start() {
  LocateOwnerMDSMsg req(0, 0, EntryInfo(), Path("/"));
  ClientReply reply = Ask(req, 0);
  // A freshly started server refuses reads until its first state pass (about a second); the mount
  // waits for it, bounded.
  for (int waited = 0; reply.status == ClientReply::kSpecial && waited < kStartWaitMs; waited += kRetryPauseMs) {
    // Ask has already made its own retries by now, so each round here is a pause followed by
    // another full set of them.
    sleep_(kRetryPauseMs);
    reply = Ask(req, 0);
  }
  const auto* resp = reply.As<LocateOwnerMDSRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  if (resp->entry.entry_id != kRootId || resp->entry.entry_type != DirEntryType::kDirectory) return -EIO;
  std::lock_guard<std::mutex> lock(mutex_);
  // Entered directly and not through InoOf, which would hand out the next free number instead of
  // kRootIno.
  nodes_[kRootIno].ei = static_cast<const EntryInfo&>(resp->entry);
  by_eid_[kRootId] = kRootIno;
  return 0;
}

// Looks a name up and stats it without touching the node table, so Rename can learn what it moves
// without counting a lookup. The outputs are meant to be used only when it returns 0, as ei may be
// filled before the stat fails.
int FuseClient::LookupEntry(const EntryInfo& parent, const std::string& name, EntryInfo* ei, StatData* stat) {
  LookupIntentMsg req;
  // Asks for the stat in the same request, which saves a second round trip in the usual case.
  req.intent = LookupIntentMsg::kIntentStatNanos;
  req.pei = parent;
  req.name = name;
  req.client = options_.client_id;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<LookupIntentRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->lookup_result != OrvuErr::OK && resp->lookup_result != OrvuErr::RofFile) {
    return Fail(resp->lookup_result);
  }
  // The table is keyed by entry id: an answer without one names nothing.
  if (resp->ei.entry_id.empty()) return -EIO;
  *ei = resp->ei;
  // RofFile: the name exists, but its inode is kept by the renamed-open store (a renamed open
  // file or a hard link), so the lookup ends before its stat; the entry is stated on its own.
  if (resp->lookup_result == OrvuErr::RofFile) return StatEntry(*ei, stat);
  // Either stat flag will do; with neither set the stat fields were not filled in by the server.
  if (!(resp->flags & (LookupIntentRespMsg::kStat | LookupIntentRespMsg::kStatNanos))) return -EIO;
  if (resp->stat_result != OrvuErr::OK) return Fail(resp->stat_result);
  *stat = resp->stat;
  return 0;
}

// Stats an entry by its own EntryInfo, without a lookup by name. The feature flag asks for times
// with nanoseconds.
int FuseClient::StatEntry(const EntryInfo& ei, StatData* stat) {
  StatMsg req(ei);
  ClientReply reply = Ask(req, StatMsg::kFlagTimeNs);
  const auto* resp = reply.As<StatRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  *stat = resp->stat;
  return 0;
}

int FuseClient::Lookup(uint64_t parent, const std::string& name, uint64_t* ino, struct stat* st) {
  const std::optional<EntryInfo> dir = Dir(parent);
  if (!dir) return NoDir(parent);
  EntryInfo ei;
  StatData stat;
  // The table is touched only after this succeeds, so a failed lookup adds nothing to the count
  // that the kernel later gives back through Forget.
  const int r = LookupEntry(*dir, name, &ei, &stat);
  if (r != 0) return r;
  *ino = InoOf(ei, true);
  ToStat(stat, *ino, ei.entry_type, st);
  return 0;
}

// Asks the server at each call; no attributes are cached here.
int FuseClient::GetAttr(uint64_t ino, struct stat* st) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  StatData stat;
  const int r = StatEntry(*ei, &stat);
  if (r != 0) return r;
  ToStat(stat, ino, ei->entry_type, st);
  return 0;
}

int FuseClient::MkDir(uint64_t parent, const std::string& name, mode_t mode, const Caller& who, uint64_t* ino,
                      struct stat* st) {
  const std::optional<EntryInfo> dir = Dir(parent);
  if (!dir) return NoDir(parent);
  MkDirMsg req;
  req.u = who.uid;
  req.g = who.gid;
  // Permission bits, including set-id and sticky, are kept and the directory type is put in. The
  // umask travels beside the mode and is not applied here.
  req.m = S_IFDIR | (mode & 07777);
  req.umask = who.umask;
  req.pei = *dir;
  req.name = name;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<MkDirRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  if (resp->entry.entry_id.empty()) return -EIO;
  // This call takes just the entry from the reply, so the attributes need a second request. If
  // that one fails, the directory exists on the server but gets no number here.
  StatData stat;
  const int r = StatEntry(resp->entry, &stat);
  if (r != 0) return r;
  *ino = InoOf(resp->entry, true);
  ToStat(stat, *ino, resp->entry.entry_type, st);
  return 0;
}

// Makes any entry but a directory. Symlink uses it as well, for the inode that its target text is
// then written to.
int FuseClient::MkNod(uint64_t parent, const std::string& name, mode_t mode, const Caller& who, uint64_t* ino,
                      struct stat* st) {
  const std::optional<EntryInfo> dir = Dir(parent);
  if (!dir) return NoDir(parent);
  // A mode without type bits is refused, and so is S_IFDIR, which has to go through MkDir.
  const mode_t type = mode & S_IFMT;
  if (type != S_IFREG && type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK &&
      type != S_IFLNK) {
    return -EINVAL;
  }
  MkFileMsg req;
  req.uid = who.uid;
  req.gid = who.gid;
  req.mode = mode;
  req.mask = who.umask;
  req.pei = *dir;
  req.name = name;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<MkFileRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  if (resp->entry.entry_id.empty()) return -EIO;
  StatData stat;
  const int r = StatEntry(resp->entry, &stat);
  if (r != 0) return r;
  *ino = InoOf(resp->entry, true);
  ToStat(stat, *ino, resp->entry.entry_type, st);
  return 0;
}

// Files the open under a handle of this client's own. The server's handle is kept inside the
// OpenFile and is sent back at close.
uint64_t FuseClient::AddOpen(OpenFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t fh = next_fh_++;
  opens_[fh] = std::move(file);
  return fh;
}

// Returns a copy, so a read or write keeps its pattern and path even when another thread releases
// the handle meanwhile.
std::optional<FuseClient::OpenFile> FuseClient::OpenOf(uint64_t fh) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opens_.find(fh);
  if (it == opens_.end()) return std::nullopt;
  return it->second;
}

// Only ever raises the value: after writes to positions 2 and then 0 it stays 2. A handle released
// in the meantime is ignored.
void FuseClient::RaiseMaxIdx(uint64_t fh, int32_t maxidx) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = opens_.find(fh);
  if (it != opens_.end()) it->second.maxidx = std::max(it->second.maxidx, maxidx);
}

// Opens at the server and files the result. It does not check the entry type, so Symlink and
// ReadLink can open links with it; Open turns directories away itself.
int FuseClient::OpenEntry(uint64_t ino, const EntryInfo& ei, uint32_t access, uint64_t* fh) {
  OpenFileMsg req;
  req.client_id = options_.client_id;
  req.flags = access;
  req.ei = ei;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<OpenFileRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  // Without a pattern there is neither a chunk size nor a target list, so no byte of the file
  // could be placed.
  if (!resp->pattern) return -EIO;
  OpenFile file;
  file.ino = ino;
  file.ei = ei;
  file.fh = resp->fh;
  // Cloned because the pattern belongs to the reply, which is gone when this function returns.
  file.pattern.reset(resp->pattern->clone());
  file.path = resp->path_info;
  *fh = AddOpen(std::move(file));
  return 0;
}

int FuseClient::Open(uint64_t ino, int flags, uint64_t* fh) {
  const std::optional<EntryInfo> found = Entry(ino);
  if (!found) return -ENOENT;
  if (found->entry_type == DirEntryType::kDirectory) return -EISDIR;
  const EntryInfo ei = *found;
  // The server cuts only erasure-coded files on open; every pattern is cut by Truncate instead.
  int r = OpenEntry(ino, ei, AccessFlagsOf(flags & ~O_TRUNC), fh);
  if (r != 0 || !(flags & O_TRUNC)) return r;
  // Truncate makes and closes an open of its own, so the server sees two opens of the file for a
  // while.
  r = Truncate(ino, ei, 0);
  // A failed open hands out no handle that someone could release later, so it is closed here. The
  // error returned is that of the truncate.
  if (r != 0) (void)Release(*fh);
  return r;
}

// Creates, opens and stats in one request. Without O_EXCL an existing name is opened too. The
// steps of the reply are checked in order, as a later one means something only if the earlier ones
// went through.
int FuseClient::Create(uint64_t parent, const std::string& name, int flags, mode_t mode, const Caller& who,
                       uint64_t* ino, struct stat* st, uint64_t* fh) {
  const std::optional<EntryInfo> dir = Dir(parent);
  if (!dir) return NoDir(parent);
  LookupIntentMsg req;
  req.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentOpen | LookupIntentMsg::kIntentStatNanos;
  if (flags & O_EXCL) req.intent |= LookupIntentMsg::kIntentExclusive;
  req.pei = *dir;
  req.name = name;
  // O_TRUNC is held back from the server, and the cut is made below once the file is open.
  req.flag = AccessFlagsOf(flags & ~O_TRUNC);
  req.client = options_.client_id;
  req.uid = who.uid;
  req.gid = who.gid;
  req.mode = S_IFREG | (mode & 07777);
  req.umask = who.umask;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<LookupIntentRespMsg>();
  if (resp == nullptr) return -EIO;
  if (!(resp->flags & LookupIntentRespMsg::kCreate)) return -EIO;
  if (resp->create_result != OrvuErr::OK) return Fail(resp->create_result);
  if (!resp->HasEntry()) return Fail(resp->lookup_result);
  if (resp->lookup_result == OrvuErr::RofFile) {
    // The name existed as a file of the renamed-open store: the run ended before stat and open,
    // which follow on their own.
    if (resp->ei.entry_id.empty() || resp->ei.entry_type != DirEntryType::kRegularFile) return -EIO;
    const EntryInfo found = resp->ei;
    StatData stat;
    int r = StatEntry(found, &stat);
    if (r != 0) return r;
    *ino = InoOf(found, false);
    // Open finds the entry by number, so it had to be in the table beforehand. The lookup is
    // counted only after the open has worked, since a failed create gives the kernel no number to
    // forget.
    r = Open(*ino, flags, fh);
    if (r != 0) return r;
    (void)InoOf(found, true);
    // The stat above was taken before the cut, so its size is out of date and the server is asked
    // again.
    if (flags & O_TRUNC) return GetAttr(*ino, st);
    ToStat(stat, *ino, found.entry_type, st);
    return 0;
  }
  if (!(resp->flags & LookupIntentRespMsg::kStatNanos)) return -EIO;
  if (resp->stat_result != OrvuErr::OK) return Fail(resp->stat_result);
  if (!(resp->flags & LookupIntentRespMsg::kOpen)) {
    // Not opened: the name is no regular file.
    return resp->ei.entry_type == DirEntryType::kDirectory ? -EISDIR : -EIO;
  }
  if (resp->open_result != OrvuErr::OK) return Fail(resp->open_result);
  if (!resp->pattern || resp->ei.entry_id.empty()) return -EIO;
  *ino = InoOf(resp->ei, true);
  ToStat(resp->stat, *ino, resp->ei.entry_type, st);
  OpenFile file;
  file.ino = *ino;
  file.ei = resp->ei;
  file.fh = resp->fh;
  file.pattern.reset(resp->pattern->clone());
  file.path = resp->path_info;
  *fh = AddOpen(std::move(file));
  // An existing file opened with O_TRUNC is cut as a truncate cuts it.
  if ((flags & O_TRUNC) && resp->stat.size != 0) {
    // Reached just for a file that had bytes; a new or empty one needs no cut and keeps the stat
    // from the reply.
    const int r = Truncate(*ino, resp->ei, 0);
    if (r != 0) {
      (void)Release(*fh);
      return r;
    }
    // Asks again, since the reply's stat still has the length from before the cut.
    return GetAttr(*ino, st);
  }
  return 0;
}

// The handle leaves the table before the close is sent, so of two releases one gets -EBADF and a
// failing close does not bring it back. Sending happens after the lock is given up.
int FuseClient::Release(uint64_t fh) {
  CloseFileMsg req;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opens_.find(fh);
    if (it == opens_.end()) return -EBADF;
    req.client_id = options_.client_id;
    req.fh = it->second.fh;
    req.ei = it->second.ei;
    // Tells the server the highest stripe position touched through this handle.
    req.maxidx = it->second.maxidx;
    opens_.erase(it);
  }
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<CloseFileRespMsg>();
  if (resp == nullptr) return -EIO;
  return Fail(resp->result);
}

long FuseClient::Write(uint64_t fh, int64_t off, const char* data, size_t size, bool kill_suidgid) {
  const std::optional<OpenFile> file = OpenOf(fh);
  if (!file) return -EBADF;
  // The set-id bits go before the data does, and if that fails nothing is written.
  if (kill_suidgid) {
    if (const int r = KillSuidGid(file->ei); r != 0) return r;
  }
  // The layout points at the path inside the local copy of the open, which therefore has to live
  // until WriteData returns.
  FileLayout layout{options_.chunk_dir, file->pattern->chunk_size(), file->pattern->ImmutableStripeOsds(), &file->path,
                    file->ei.entry_id};
  // -1 stands for no position touched. RaiseMaxIdx is called whatever WriteData returns, so a
  // position reported before an error still reaches the close.
  int32_t maxidx = -1;
  const long written = WriteData(layout, off, data, size, &maxidx);
  RaiseMaxIdx(fh, maxidx);
  return written;
}

// Works on the chunk files alone, with no request to the server; the open supplies all that is
// needed to find them.
long FuseClient::Read(uint64_t fh, int64_t off, size_t size, std::vector<char>* out) {
  const std::optional<OpenFile> open = OpenOf(fh);
  if (!open) return -EBADF;
  const OpenFile& file = *open;
  FileLayout layout{options_.chunk_dir, file.pattern->chunk_size(), file.pattern->ImmutableStripeOsds(), &file.path,
                    file.ei.entry_id};
  return ReadData(layout, off, size, out);
}

int FuseClient::Symlink(uint64_t parent, const std::string& name, const std::string& target, const Caller& who,
                        uint64_t* ino, struct stat* st) {
  // A target of exactly 4096 bytes passes and one of 4097 does not, which matches what ReadLink
  // reads at most.
  if (target.size() > kMaxLinkLen) return -ENAMETOOLONG;
  struct stat made {};
  // The umask is passed as 0 so that it takes nothing from the 0777. The stat it returns is
  // dropped, as it shows the link before its target is written.
  int r = MkNod(parent, name, S_IFLNK | 0777, Caller{who.uid, who.gid, 0}, ino, &made);
  if (r != 0) return r;
  // The target is the link's data: written through an open like any file's bytes.
  uint64_t fh = 0;
  const std::optional<EntryInfo> link = Entry(*ino);
  if (!link) return -EIO;
  r = OpenEntry(*ino, *link, AccessFlagsOf(O_WRONLY), &fh);
  if (r != 0) return r;
  const long written = Write(fh, 0, target.data(), target.size());
  // Closed before the result of the write is looked at, so that no path leaves the handle open. An
  // error of the write is reported ahead of one of the close.
  const int closed = Release(fh);
  if (written < 0) return static_cast<int>(written);
  if (static_cast<size_t>(written) != target.size()) return -EIO;
  if (closed != 0) return closed;
  // Asked for after the close, so that the attributes reflect the target just written.
  return GetAttr(*ino, st);
}

// Opens the link and reads its data, the counterpart of the write in Symlink.
int FuseClient::ReadLink(uint64_t ino, std::string* target) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  if (ei->entry_type != DirEntryType::kSymlink) return -EINVAL;
  uint64_t fh = 0;
  int r = OpenEntry(ino, *ei, AccessFlagsOf(O_RDONLY), &fh);
  if (r != 0) return r;
  std::vector<char> data;
  const long got = Read(fh, 0, kMaxLinkLen, &data);
  const int closed = Release(fh);
  if (got < 0) return static_cast<int>(got);
  if (closed != 0) return closed;
  // Set only when both the read and the close went well. No terminating zero is added by the read;
  // the string's length is the target's length.
  target->assign(data.begin(), data.end());
  return 0;
}

int FuseClient::Unlink(uint64_t parent, const std::string& name) {
  const std::optional<EntryInfo> dir = Dir(parent);
  if (!dir) return NoDir(parent);
  UnlinkFileMsg req;
  req.pei = *dir;
  req.name = name;
  const int r = SimpleResult<UnlinkFileRespMsg>(Ask(req, 0));
  if (r == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the name goes. The node and its number stay, so open handles and the file's other names
    // go on working.
    DropName({dir->entry_id, name});
  }
  return r;
}

// Changes the server alone and leaves the node table as it is. If the name is used again, InoOf
// takes it over for the new entry.
int FuseClient::RmDir(uint64_t parent, const std::string& name) {
  const std::optional<EntryInfo> dir = Dir(parent);
  if (!dir) return NoDir(parent);
  RmDirMsg req;
  req.pei = *dir;
  req.name = name;
  return SimpleResult<RmDirRespMsg>(Ask(req, 0));
}

int FuseClient::Rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
                       unsigned flags) {
  // RENAME_NOREPLACE, RENAME_EXCHANGE and RENAME_WHITEOUT have no request.
  if (flags != 0) return -EINVAL;
  const std::optional<EntryInfo> from = Dir(parent);
  const std::optional<EntryInfo> to = Dir(new_parent);
  if (!from || !to) return -ENOENT;
  // The request names the type of what moves.
  EntryInfo moving;
  StatData stat;
  // The entry found here also supplies the id by which the table is brought up to date after the
  // move.
  int r = LookupEntry(*from, name, &moving, &stat);
  if (r != 0) return r;
  RenameMsg req;
  req.type = moving.entry_type;
  req.from = *from;
  req.to = *to;
  req.old_name = name;
  req.new_name = new_name;
  r = SimpleResult<RenameRespMsg>(Ask(req, 0));
  if (r != 0) return r;
  // The number stays with the moved entry; calls on it before its next lookup name it where it
  // is now.
  std::lock_guard<std::mutex> lock(mutex_);
  // Both names are cleared first: the source no longer exists, and whatever the target name stood
  // for has been replaced. When d1/a moves over d2/b, the number of the old b loses that name and
  // the number of a takes it.
  DropName({req.from.entry_id, name});
  DropName({req.to.entry_id, new_name});
  auto moved = by_eid_.find(moving.entry_id);
  // An entry that was never given a number needs no update; its first lookup will record the new
  // place.
  if (moved != by_eid_.end()) {
    Node& node = nodes_[moved->second];
    node.ei.parent_entry_id = req.to.entry_id;
    node.ei.file_name = new_name;
    // No search for a duplicate is needed, because DropName has just taken this name from
    // whichever node had it.
    node.names.push_back({req.to.entry_id, new_name});
    by_name_[{req.to.entry_id, new_name}] = moved->second;
  }
  return 0;
}

int FuseClient::Link(uint64_t ino, uint64_t new_parent, const std::string& new_name, uint64_t* out_ino,
                     struct stat* st) {
  const std::optional<EntryInfo> file = Entry(ino);
  const std::optional<EntryInfo> to = Dir(new_parent);
  if (!file || !to) return -ENOENT;
  // Directories cannot be hard-linked; -EPERM is what link(2) gives for them.
  if (file->entry_type == DirEntryType::kDirectory) return -EPERM;
  // The request names the directory the linked name is in now.
  uint64_t parent_ino = 0;
  {
    // The entry holds its parent's id, not its number, so the way back to the directory leads
    // through by_eid_. A parent that is not in the table ends in -ENOENT below.
    std::lock_guard<std::mutex> lock(mutex_);
    auto parent = by_eid_.find(file->parent_entry_id);
    if (parent != by_eid_.end()) parent_ino = parent->second;
  }
  const std::optional<EntryInfo> from_dir = parent_ino != 0 ? Dir(parent_ino) : std::nullopt;
  if (!from_dir) return -ENOENT;
  HardlinkMsg req;
  req.from = *file;
  req.to_dir = *to;
  req.to_name = new_name;
  req.from_dir = *from_dir;
  // DropName and Rename keep this name current, so it still fits after an earlier name of the file
  // was removed or moved.
  req.from_name = file->file_name;
  const int r = SimpleResult<HardlinkRespMsg>(Ask(req, 0));
  if (r != 0) return r;
  // The lookup records the new name and counts the reference that goes out with the reply. If the
  // answer has the same entry id, the number is the same too.
  return Lookup(new_parent, new_name, out_ino, st);
}

// Clears the set-id bits before a write. Mode 06755 becomes 0755, while 02644 stays as it is
// because group execution is off.
int FuseClient::KillSuidGid(const EntryInfo& ei) {
  StatData stat;
  int r = StatEntry(ei, &stat);
  if (r != 0) return r;
  // As the kernel clears them: set-user-id always, set-group-id only where group execution makes
  // it one (without it the bit marks mandatory locking).
  uint32_t kill = stat.mode & S_ISUID;
  if ((stat.mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) kill |= S_ISGID;
  // The common case ends here after one stat, without a change request.
  if (kill == 0) return 0;
  SetAttrMsg req;
  req.valid_attrs = SetAttrMsg::kAttrMode;
  req.mode = stat.mode & ~kill;
  req.ei = ei;
  return SimpleResult<SetAttrRespMsg>(Ask(req, SetAttrMsg::kFlagNs));
}

// Cuts or extends each target's chunk file to its share of size. With two targets, 64 KiB chunks
// and a size of 96 KiB, the stripe layout puts 64 KiB at position 0 and 32 KiB at position 1.
int FuseClient::CutChunks(const OpenFile& file, int64_t size) {
  const std::vector<uint16_t>& targets = file.pattern->ImmutableStripeOsds();
  if (targets.empty()) return -EIO;
  for (size_t i = 0; i < targets.size(); ++i) {
    const int64_t local = MsgHelperTrunc::getNodeLocalTruncPos(size, *file.pattern, i);
    OrvuErr result = OrvuErr::OK;
    // With a storage server configured, the cut goes to it as a message; otherwise the chunk file
    // is changed directly under chunk_dir.
    if (options_.oss_port != 0) {
      TruncLocalFileMsg req;
      req.local_pos = local;
      req.entry_id = file.ei.entry_id;
      // The message holds a pointer to the path, so file has to outlive the request, which it does
      // here.
      req.path_ref = &file.path;
      req.target_id = targets[i];
      SendOpts opts;
      opts.feature_flags = 0;
      opts.target_id = targets[i];
      // Sent without the retries of Ask: a control reply carries no truncate answer and ends as
      // -EIO.
      ClientReply reply = Send(true, req, opts);
      const auto* resp = reply.As<TruncLocalFileRespMsg>();
      if (resp == nullptr) return -EIO;
      result = resp->result;
    } else {
      const std::string chunk = ChunkFilePath(options_.chunk_dir, targets[i], file.path, file.ei.entry_id);
      if (chunk.empty()) return -EIO;
      result = testpeers::TestOss::CutChunkFile(chunk, local);
    }
    // Stops at the first failure, so targets handled before it keep their new length.
    if (result != OrvuErr::OK) return Fail(result);
  }
  return 0;
}

// Sets the length of a regular file through a short open of its own. It takes the entry as well as
// the number, so that Open and Create can pass the one they already have.
int FuseClient::Truncate(uint64_t ino, const EntryInfo& entry, int64_t size) {
  if (entry.entry_type != DirEntryType::kRegularFile) return -EINVAL;
  if (size < 0) return -EINVAL;
  // A writer's open of its own: the pattern says who cuts the chunk files, and its close makes
  // the server read every target's new length.
  uint64_t fh = 0;
  int r = OpenEntry(ino, entry, AccessFlagsOf(O_WRONLY), &fh);
  if (r != 0) return r;
  const std::optional<OpenFile> open = OpenOf(fh);
  if (!open) return -EBADF;
  const OpenFile& file = *open;
  // Erasure-coded files are cut by the metadata server, so the open that revealed the pattern is
  // closed before the request goes out.
  if (file.pattern->type() == StripePatternType::kEC) {
    (void)Release(fh);
    TruncFileMsg req;
    req.size = size;
    req.ei = entry;
    return SimpleResult<TruncFileRespMsg>(Ask(req, 0));
  }
  r = CutChunks(file, size);
  // Marks every stripe position as touched, 3 for four targets, since any of them may have changed
  // length. This is done after a failed cut too, because some targets may have been cut by then.
  RaiseMaxIdx(fh, static_cast<int32_t>(file.pattern->ImmutableStripeOsds().size()) - 1);
  const int closed = Release(fh);
  // An error of the cut is reported ahead of one of the close.
  return r != 0 ? r : closed;
}

int FuseClient::SetAttr(uint64_t ino, const struct stat& attr, int to_set, struct stat* out) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  const EntryInfo entry = *ei;
  // The size goes first, so that times set in the same call are applied after the cut. If the cut
  // fails, no other attribute is changed.
  if (to_set & kSetSize) {
    const int r = Truncate(ino, entry, attr.st_size);
    if (r != 0) return r;
  }
  SetAttrMsg req;
  timespec now {};
  // Read once, so that both times set to "now" come out equal.
  clock_gettime(CLOCK_REALTIME, &now);
  if (to_set & kSetMode) {
    req.valid_attrs |= SetAttrMsg::kAttrMode;
    req.mode = attr.st_mode;
  }
  if (to_set & kSetUid) {
    req.valid_attrs |= SetAttrMsg::kAttrUid;
    req.uid = attr.st_uid;
  }
  if (to_set & kSetGid) {
    req.valid_attrs |= SetAttrMsg::kAttrGid;
    req.gid = attr.st_gid;
  }
  if (to_set & (kSetMtime | kSetMtimeNow)) {
    req.valid_attrs |= SetAttrMsg::kAttrMtime;
    // When both bits are set, "now" wins over the time passed in; the access time below follows
    // the same rule.
    const timespec t = (to_set & kSetMtimeNow) ? now : attr.st_mtim;
    req.mtime_sec = t.tv_sec;
    req.mtime_nsec = t.tv_nsec;
  }
  if (to_set & (kSetAtime | kSetAtimeNow)) {
    req.valid_attrs |= SetAttrMsg::kAttrAtime;
    const timespec t = (to_set & kSetAtimeNow) ? now : attr.st_atim;
    req.atime_sec = t.tv_sec;
    req.atime_nsec = t.tv_nsec;
  }
  // A call that changes only the size has nothing left to send and goes straight to the final
  // stat.
  if (req.valid_attrs != 0) {
    req.ei = entry;
    // Times go on to the chunk files through the server, which reads them back at every refresh.
    const int r = SimpleResult<SetAttrRespMsg>(Ask(req, SetAttrMsg::kFlagNs));
    if (r != 0) return r;
  }
  return GetAttr(ino, out);
}

// Lists one batch starting at off, limited by max. The next_off of an entry is the value to pass
// as off to go on after it.
int FuseClient::ReadDir(uint64_t ino, int64_t off, uint32_t max, std::vector<DirEntry>* out) {
  out->clear();
  const std::optional<EntryInfo> dir = Dir(ino);
  if (!dir) return NoDir(ino);
  ListDirFromOffsetMsg req;
  req.off = off;
  req.max = max;
  req.ei = *dir;
  // The dot entries are wanted in the listing; the loop below gives them their numbers.
  req.filter_dots = false;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<ListDirFromOffsetRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  const auto& names = resp->names.get();
  const auto& types = resp->types.get();
  const auto& eids = resp->eids.get();
  const auto& offsets = resp->offsets.get();
  // The four lists run in parallel and are read with one index, so unequal lengths would lead past
  // the end of the shorter ones.
  if (types.size() != names.size() || eids.size() != names.size() || offsets.size() != names.size()) return -EIO;
  const std::string dir_eid = dir->entry_id;
  const std::string parent_eid = dir->parent_entry_id;
  // Held for the whole loop. That is why numbers are handed out here and not by InoOf, which would
  // lock the same mutex again.
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < names.size(); ++i) {
    DirEntry e;
    e.name = names[i];
    e.type = TypeBits(static_cast<DirEntryType>(types[i]));
    e.next_off = offsets[i];
    if (e.name == ".") {
      e.ino = ino;
    } else if (e.name == "..") {
      auto p = by_eid_.find(parent_eid);
      // A parent that has no number yet is shown with the directory's own.
      e.ino = p != by_eid_.end() ? p->second : ino;
    } else if (eids[i].empty()) {
      return -EIO;  // the table is keyed by entry id
    } else {
      // Only the number: the entry itself is learnt at its lookup.
      auto known = by_eid_.find(eids[i]);
      if (known != by_eid_.end()) {
        e.ino = known->second;
      } else {
        // A provisional entry, enough for calls on the number before its lookup. It has no lookup
        // count and no place in by_name_ yet; InoOf fills those in and replaces the entry.
        EntryInfo seen(0, dir_eid, eids[i], names[i], static_cast<DirEntryType>(types[i]), 0);
        e.ino = next_ino_++;
        by_eid_[eids[i]] = e.ino;
        nodes_[e.ino].ei = seen;
      }
    }
    out->push_back(std::move(e));
  }
  return 0;
}

// A size of 0 asks just for the length of the value, as in getxattr(2); *len is then set and value
// is left empty.
int FuseClient::GetXAttr(uint64_t ino, const std::string& name, size_t size, std::vector<char>* value, size_t* len) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  // Larger buffers gain nothing beyond the kernel's limit, and the capped size fits the signed
  // 32-bit field of the request.
  if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
  GetXAttrMsg req;
  req.ei = *ei;
  req.name = name;
  req.size = static_cast<int32_t>(size);
  GetXAttrRespMsg resp;
  if (!Ask(req, 0).DecodeAs(resp)) return -EIO;
  if (resp.result != OrvuErr::OK) return Fail(resp.result);
  if (resp.size < 0) return -EIO;
  *len = static_cast<size_t>(resp.size);
  if (size == 0) {
    value->clear();
    return 0;
  }
  // The server's value would not fit the caller's buffer, so nothing is handed over.
  if (resp.value.size() > size) return -ERANGE;
  *value = std::move(resp.value);
  *len = value->size();
  return 0;
}

// Builds the list in the form of listxattr(2), each name followed by a zero byte: "user.a" and
// "user.b" take 7 + 7 = 14 bytes. A size of 0 returns that length alone.
int FuseClient::ListXAttr(uint64_t ino, size_t size, std::string* names, size_t* len) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  ListXAttrMsg req;
  req.ei = *ei;
  req.size = static_cast<int32_t>(std::min<size_t>(size, XATTR_LIST_MAX));
  ListXAttrRespMsg resp;
  if (!Ask(req, 0).DecodeAs(resp)) return -EIO;
  if (resp.result != OrvuErr::OK) return Fail(resp.result);
  names->clear();
  for (const std::string& n : resp.names) {
    names->append(n);
    names->push_back('\0');
  }
  *len = names->size();
  if (size == 0) {
    names->clear();
    return 0;
  }
  // The length is compared with the caller's own size, not with the capped one sent to the server.
  if (names->size() > size) return -ERANGE;
  return 0;
}

int FuseClient::SetXAttr(uint64_t ino, const std::string& name, const char* value, size_t size, int flags) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  SetXAttrMsg req;
  req.ei = *ei;
  req.name = name;
  // The value is copied by length, so it may contain zero bytes, and a size of 0 gives an empty
  // value.
  req.value.assign(value, value + size);
  // The flags, such as XATTR_CREATE and XATTR_REPLACE, go on unchanged; whether the attribute
  // exists is not checked here.
  req.flags = static_cast<uint32_t>(flags);
  return SimpleResult<SetXAttrRespMsg>(Ask(req, 0));
}

int FuseClient::RemoveXAttr(uint64_t ino, const std::string& name) {
  const std::optional<EntryInfo> ei = Entry(ino);
  if (!ei) return -ENOENT;
  RemoveXAttrMsg req;
  req.ei = *ei;
  req.name = name;
  return SimpleResult<RemoveXAttrRespMsg>(Ask(req, 0));
}

}  // namespace fusetest
