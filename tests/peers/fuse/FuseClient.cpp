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
#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/fuse/ChunkData.h"

namespace fusetest {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

namespace {

constexpr char kRootId[] = "tesk";
// A symlink's target is one file-system path at most.
constexpr size_t kMaxLinkLen = 4096;
constexpr int kRetryPauseMs = 100;
constexpr int kStartWaitMs = 30000;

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
  const int e = ErrnoOf(static_cast<OrvuErr>(m->value()));
  return e == 0 ? 0 : -e;
}

int Fail(OrvuErr r) { return -ErrnoOf(r); }

}  // namespace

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
    default: return EIO;
  }
}

uint32_t AccessFlagsOf(int open_flags) {
  uint32_t access = 1;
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
  st->st_ino = ino;
  st->st_mode = stat.mode;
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

FuseClient::FuseClient(Options options)
    : FuseClient(options, [&options] {
        TestClient::Options copts;
        copts.node_type = NodeType::kClient;
        copts.node_id = options.client_id;
        copts.bind_addr = options.bind_addr;
        copts.timeout_ms = options.timeout_ms;
        return std::make_unique<TestClient>(options.addr, options.port, copts);
      }()) {}

FuseClient::FuseClient(Options options, std::unique_ptr<TestClient> client)
    : options_(std::move(options)),
      client_(std::move(client)),
      sleep_([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

FuseClient::~FuseClient() = default;

ClientReply FuseClient::Ask(NetMessage& req, uint16_t features) {
  SendOpts opts;
  opts.feature_flags = features;
  ClientReply reply = client_->Request(req, opts);
  // A control reply asks the client to come back later (the storage servers were not reached,
  // the server is busy or not ready yet).
  for (int i = 0; i < kRetries && reply.status == ClientReply::kSpecial; ++i) {
    sleep_(kRetryPauseMs);
    reply = client_->Request(req, opts);
  }
  if (options_.trace) {
    std::fprintf(stderr, "orvu-fuse-test: %ld %u -> %s %s\n", static_cast<long>(time(nullptr)), req.header().msg_type,
                 reply.ToStr().c_str(), reply.msg ? reply.msg->ToStr().c_str() : "");
  }
  return reply;
}

template <class M>
bool FuseClient::DecodeAs(const ClientReply& reply, M& out) {
  if (reply.status != ClientReply::kReply && reply.status != ClientReply::kBadReply) return false;
  if (reply.bytes.size() < kMsgHeaderLen || reply.header.msg_type != M::kMsgType) return false;
  out.header() = reply.header;
  return out.DecodePayload(reply.bytes.data() + kMsgHeaderLen, reply.bytes.size() - kMsgHeaderLen);
}

uint64_t FuseClient::InoOf(const EntryInfo& ei) {
  auto it = by_eid_.find(ei.entry_id);
  uint64_t ino = 0;
  if (it != by_eid_.end()) {
    ino = it->second;
  } else {
    ino = next_ino_++;
    by_eid_[ei.entry_id] = ino;
  }
  nodes_[ino].ei = ei;
  return ino;
}

const EntryInfo* FuseClient::Entry(uint64_t ino) const {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second.ei;
}

const EntryInfo* FuseClient::Dir(uint64_t ino) const {
  const EntryInfo* ei = Entry(ino);
  return ei != nullptr && ei->entry_type == DirEntryType::kDirectory ? ei : nullptr;
}

void FuseClient::Forget(uint64_t ino, uint64_t nlookup) {
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  it->second.lookups -= std::min(it->second.lookups, nlookup);
}

int FuseClient::Start() {
  LocateOwnerMDSMsg req(0, 0, EntryInfo(), Path("/"));
  ClientReply reply = Ask(req, 0);
  // A freshly started server refuses reads until its first state pass (about a second); the mount
  // waits for it, bounded.
  for (int waited = 0; reply.status == ClientReply::kSpecial && waited < kStartWaitMs; waited += kRetryPauseMs) {
    sleep_(kRetryPauseMs);
    reply = Ask(req, 0);
  }
  const auto* resp = reply.As<LocateOwnerMDSRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  if (resp->entry.entry_id != kRootId || resp->entry.entry_type != DirEntryType::kDirectory) return -EIO;
  nodes_[kRootIno].ei = static_cast<const EntryInfo&>(resp->entry);
  by_eid_[kRootId] = kRootIno;
  return 0;
}

int FuseClient::LookupEntry(const EntryInfo& parent, const std::string& name, EntryInfo* ei, StatData* stat) {
  LookupIntentMsg req;
  req.intent = LookupIntentMsg::kIntentStatNanos;
  req.pei = parent;
  req.name = name;
  req.client = options_.client_id;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<LookupIntentRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->lookup_result != OrvuErr::OK) return Fail(resp->lookup_result);
  if (!(resp->flags & (LookupIntentRespMsg::kStat | LookupIntentRespMsg::kStatNanos))) return -EIO;
  if (resp->stat_result != OrvuErr::OK) return Fail(resp->stat_result);
  // The table is keyed by entry id: an answer without one names nothing.
  if (resp->ei.entry_id.empty()) return -EIO;
  *ei = resp->ei;
  *stat = resp->stat;
  return 0;
}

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
  const EntryInfo* dir = Dir(parent);
  if (dir == nullptr) return Entry(parent) ? -ENOTDIR : -ENOENT;
  EntryInfo ei;
  StatData stat;
  const int r = LookupEntry(*dir, name, &ei, &stat);
  if (r != 0) return r;
  *ino = InoOf(ei);
  ++nodes_[*ino].lookups;
  ToStat(stat, *ino, ei.entry_type, st);
  return 0;
}

int FuseClient::GetAttr(uint64_t ino, struct stat* st) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  StatData stat;
  const int r = StatEntry(*ei, &stat);
  if (r != 0) return r;
  ToStat(stat, ino, ei->entry_type, st);
  return 0;
}

int FuseClient::MkDir(uint64_t parent, const std::string& name, mode_t mode, const Caller& who, uint64_t* ino,
                      struct stat* st) {
  const EntryInfo* dir = Dir(parent);
  if (dir == nullptr) return Entry(parent) ? -ENOTDIR : -ENOENT;
  MkDirMsg req;
  req.u = who.uid;
  req.g = who.gid;
  req.m = S_IFDIR | (mode & 07777);
  req.umask = who.umask;
  req.pei = *dir;
  req.name = name;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<MkDirRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  if (resp->entry.entry_id.empty()) return -EIO;
  StatData stat;
  const int r = StatEntry(resp->entry, &stat);
  if (r != 0) return r;
  *ino = InoOf(resp->entry);
  ++nodes_[*ino].lookups;
  ToStat(stat, *ino, resp->entry.entry_type, st);
  return 0;
}

int FuseClient::MkNod(uint64_t parent, const std::string& name, mode_t mode, const Caller& who, uint64_t* ino,
                      struct stat* st) {
  const EntryInfo* dir = Dir(parent);
  if (dir == nullptr) return Entry(parent) ? -ENOTDIR : -ENOENT;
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
  *ino = InoOf(resp->entry);
  ++nodes_[*ino].lookups;
  ToStat(stat, *ino, resp->entry.entry_type, st);
  return 0;
}

uint64_t FuseClient::AddOpen(OpenFile file) {
  const uint64_t fh = next_fh_++;
  opens_[fh] = std::move(file);
  return fh;
}

int FuseClient::OpenEntry(uint64_t ino, const EntryInfo& ei, uint32_t access, uint64_t* fh) {
  OpenFileMsg req;
  req.client_id = options_.client_id;
  req.flags = access;
  req.ei = ei;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<OpenFileRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  if (!resp->pattern) return -EIO;
  OpenFile file;
  file.ino = ino;
  file.ei = ei;
  file.fh = resp->fh;
  file.pattern.reset(resp->pattern->clone());
  file.path = resp->path_info;
  *fh = AddOpen(std::move(file));
  return 0;
}

int FuseClient::Open(uint64_t ino, int flags, uint64_t* fh) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  if (ei->entry_type == DirEntryType::kDirectory) return -EISDIR;
  return OpenEntry(ino, *ei, AccessFlagsOf(flags), fh);
}

int FuseClient::Create(uint64_t parent, const std::string& name, int flags, mode_t mode, const Caller& who,
                       uint64_t* ino, struct stat* st, uint64_t* fh) {
  const EntryInfo* dir = Dir(parent);
  if (dir == nullptr) return Entry(parent) ? -ENOTDIR : -ENOENT;
  LookupIntentMsg req;
  req.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentOpen | LookupIntentMsg::kIntentStatNanos;
  if (flags & O_EXCL) req.intent |= LookupIntentMsg::kIntentExclusive;
  req.pei = *dir;
  req.name = name;
  req.flag = AccessFlagsOf(flags);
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
  if (!(resp->flags & LookupIntentRespMsg::kStatNanos)) return -EIO;
  if (resp->stat_result != OrvuErr::OK) return Fail(resp->stat_result);
  if (!(resp->flags & LookupIntentRespMsg::kOpen)) {
    // Not opened: the name is no regular file.
    return resp->ei.entry_type == DirEntryType::kDirectory ? -EISDIR : -EIO;
  }
  if (resp->open_result != OrvuErr::OK) return Fail(resp->open_result);
  if (!resp->pattern || resp->ei.entry_id.empty()) return -EIO;
  *ino = InoOf(resp->ei);
  ++nodes_[*ino].lookups;
  ToStat(resp->stat, *ino, resp->ei.entry_type, st);
  OpenFile file;
  file.ino = *ino;
  file.ei = resp->ei;
  file.fh = resp->fh;
  file.pattern.reset(resp->pattern->clone());
  file.path = resp->path_info;
  *fh = AddOpen(std::move(file));
  return 0;
}

int FuseClient::Release(uint64_t fh) {
  auto it = opens_.find(fh);
  if (it == opens_.end()) return -EBADF;
  CloseFileMsg req;
  req.client_id = options_.client_id;
  req.fh = it->second.fh;
  req.ei = it->second.ei;
  req.maxidx = it->second.maxidx;
  opens_.erase(it);
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<CloseFileRespMsg>();
  if (resp == nullptr) return -EIO;
  return Fail(resp->result);
}

long FuseClient::Write(uint64_t fh, int64_t off, const char* data, size_t size) {
  auto it = opens_.find(fh);
  if (it == opens_.end()) return -EBADF;
  OpenFile& file = it->second;
  FileLayout layout{options_.chunk_dir, file.pattern->chunk_size(), file.pattern->ImmutableStripeOsds(), &file.path,
                    file.ei.entry_id};
  return WriteData(layout, off, data, size, &file.maxidx);
}

long FuseClient::Read(uint64_t fh, int64_t off, size_t size, std::vector<char>* out) {
  auto it = opens_.find(fh);
  if (it == opens_.end()) return -EBADF;
  const OpenFile& file = it->second;
  FileLayout layout{options_.chunk_dir, file.pattern->chunk_size(), file.pattern->ImmutableStripeOsds(), &file.path,
                    file.ei.entry_id};
  return ReadData(layout, off, size, out);
}

int FuseClient::Symlink(uint64_t parent, const std::string& name, const std::string& target, const Caller& who,
                        uint64_t* ino, struct stat* st) {
  if (target.size() > kMaxLinkLen) return -ENAMETOOLONG;
  struct stat made {};
  int r = MkNod(parent, name, S_IFLNK | 0777, Caller{who.uid, who.gid, 0}, ino, &made);
  if (r != 0) return r;
  // The target is the link's data: written through an open like any file's bytes.
  uint64_t fh = 0;
  r = OpenEntry(*ino, nodes_[*ino].ei, AccessFlagsOf(O_WRONLY), &fh);
  if (r != 0) return r;
  const long written = Write(fh, 0, target.data(), target.size());
  const int closed = Release(fh);
  if (written < 0) return static_cast<int>(written);
  if (static_cast<size_t>(written) != target.size()) return -EIO;
  if (closed != 0) return closed;
  return GetAttr(*ino, st);
}

int FuseClient::ReadLink(uint64_t ino, std::string* target) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  if (ei->entry_type != DirEntryType::kSymlink) return -EINVAL;
  uint64_t fh = 0;
  int r = OpenEntry(ino, *ei, AccessFlagsOf(O_RDONLY), &fh);
  if (r != 0) return r;
  std::vector<char> data;
  const long got = Read(fh, 0, kMaxLinkLen, &data);
  const int closed = Release(fh);
  if (got < 0) return static_cast<int>(got);
  if (closed != 0) return closed;
  target->assign(data.begin(), data.end());
  return 0;
}

int FuseClient::Unlink(uint64_t parent, const std::string& name) {
  const EntryInfo* dir = Dir(parent);
  if (dir == nullptr) return Entry(parent) ? -ENOTDIR : -ENOENT;
  UnlinkFileMsg req;
  req.pei = *dir;
  req.name = name;
  return SimpleResult<UnlinkFileRespMsg>(Ask(req, 0));
}

int FuseClient::RmDir(uint64_t parent, const std::string& name) {
  const EntryInfo* dir = Dir(parent);
  if (dir == nullptr) return Entry(parent) ? -ENOTDIR : -ENOENT;
  RmDirMsg req;
  req.pei = *dir;
  req.name = name;
  return SimpleResult<RmDirRespMsg>(Ask(req, 0));
}

int FuseClient::Rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
                       unsigned flags) {
  // RENAME_NOREPLACE, RENAME_EXCHANGE and RENAME_WHITEOUT have no request.
  if (flags != 0) return -EINVAL;
  const EntryInfo* from = Dir(parent);
  const EntryInfo* to = Dir(new_parent);
  if (from == nullptr || to == nullptr) return -ENOENT;
  // The request names the type of what moves.
  EntryInfo moving;
  StatData stat;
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
  auto moved = by_eid_.find(moving.entry_id);
  if (moved != by_eid_.end()) {
    EntryInfo& ei = nodes_[moved->second].ei;
    ei.parent_entry_id = req.to.entry_id;
    ei.file_name = new_name;
  }
  return 0;
}

int FuseClient::Link(uint64_t ino, uint64_t new_parent, const std::string& new_name, uint64_t* out_ino,
                     struct stat* st) {
  const EntryInfo* file = Entry(ino);
  const EntryInfo* to = Dir(new_parent);
  if (file == nullptr || to == nullptr) return -ENOENT;
  if (file->entry_type == DirEntryType::kDirectory) return -EPERM;
  // The request names the directory the linked name is in now.
  auto parent = by_eid_.find(file->parent_entry_id);
  const EntryInfo* from_dir = parent == by_eid_.end() ? nullptr : Dir(parent->second);
  if (from_dir == nullptr) return -ENOENT;
  HardlinkMsg req;
  req.from = *file;
  req.to_dir = *to;
  req.to_name = new_name;
  req.from_dir = *from_dir;
  req.from_name = file->file_name;
  const int r = SimpleResult<HardlinkRespMsg>(Ask(req, 0));
  if (r != 0) return r;
  return Lookup(new_parent, new_name, out_ino, st);
}

int FuseClient::SetAttr(uint64_t ino, const struct stat& attr, int to_set, struct stat* out) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  const EntryInfo entry = *ei;
  if (to_set & kSetSize) {
    if (entry.entry_type != DirEntryType::kRegularFile) return -EINVAL;
    if (attr.st_size < 0) return -EINVAL;
    TruncFileMsg req;
    req.size = attr.st_size;
    req.ei = entry;
    const int r = SimpleResult<TruncFileRespMsg>(Ask(req, 0));
    if (r != 0) return r;
  }
  SetAttrMsg req;
  timespec now {};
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
  if (req.valid_attrs != 0) {
    req.ei = entry;
    // The change stays on the metadata server: the chunk files' attributes are the test oss's.
    const int r = SimpleResult<SetAttrRespMsg>(Ask(req, SetAttrMsg::kFlagNs));
    if (r != 0) return r;
  }
  return GetAttr(ino, out);
}

int FuseClient::ReadDir(uint64_t ino, int64_t off, uint32_t max, std::vector<DirEntry>* out) {
  out->clear();
  const EntryInfo* dir = Dir(ino);
  if (dir == nullptr) return Entry(ino) ? -ENOTDIR : -ENOENT;
  ListDirFromOffsetMsg req;
  req.off = off;
  req.max = max;
  req.ei = *dir;
  req.filter_dots = false;
  ClientReply reply = Ask(req, 0);
  const auto* resp = reply.As<ListDirFromOffsetRespMsg>();
  if (resp == nullptr) return -EIO;
  if (resp->result != OrvuErr::OK) return Fail(resp->result);
  const auto& names = resp->names.get();
  const auto& types = resp->types.get();
  const auto& eids = resp->eids.get();
  const auto& offsets = resp->offsets.get();
  if (types.size() != names.size() || eids.size() != names.size() || offsets.size() != names.size()) return -EIO;
  const std::string dir_eid = dir->entry_id;
  const std::string parent_eid = dir->parent_entry_id;
  for (size_t i = 0; i < names.size(); ++i) {
    DirEntry e;
    e.name = names[i];
    e.type = TypeBits(static_cast<DirEntryType>(types[i]));
    e.next_off = offsets[i];
    if (e.name == ".") {
      e.ino = ino;
    } else if (e.name == "..") {
      auto p = by_eid_.find(parent_eid);
      e.ino = p != by_eid_.end() ? p->second : ino;
    } else if (eids[i].empty()) {
      return -EIO;  // the table is keyed by entry id
    } else {
      // Only the number: the entry itself is learnt at its lookup.
      auto known = by_eid_.find(eids[i]);
      if (known != by_eid_.end()) {
        e.ino = known->second;
      } else {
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

int FuseClient::GetXAttr(uint64_t ino, const std::string& name, size_t size, std::vector<char>* value, size_t* len) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
  GetXAttrMsg req;
  req.ei = *ei;
  req.name = name;
  req.size = static_cast<int32_t>(size);
  GetXAttrRespMsg resp;
  if (!DecodeAs(Ask(req, 0), resp)) return -EIO;
  if (resp.result != OrvuErr::OK) return Fail(resp.result);
  if (resp.size < 0) return -EIO;
  *len = static_cast<size_t>(resp.size);
  if (size == 0) {
    value->clear();
    return 0;
  }
  if (resp.value.size() > size) return -ERANGE;
  *value = std::move(resp.value);
  *len = value->size();
  return 0;
}

int FuseClient::ListXAttr(uint64_t ino, size_t size, std::string* names, size_t* len) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  ListXAttrMsg req;
  req.ei = *ei;
  req.size = static_cast<int32_t>(std::min<size_t>(size, XATTR_LIST_MAX));
  ListXAttrRespMsg resp;
  if (!DecodeAs(Ask(req, 0), resp)) return -EIO;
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
  if (names->size() > size) return -ERANGE;
  return 0;
}

int FuseClient::SetXAttr(uint64_t ino, const std::string& name, const char* value, size_t size, int flags) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  SetXAttrMsg req;
  req.ei = *ei;
  req.name = name;
  req.value.assign(value, value + size);
  req.flags = static_cast<uint32_t>(flags);
  return SimpleResult<SetXAttrRespMsg>(Ask(req, 0));
}

int FuseClient::RemoveXAttr(uint64_t ino, const std::string& name) {
  const EntryInfo* ei = Entry(ino);
  if (ei == nullptr) return -ENOENT;
  RemoveXAttrMsg req;
  req.ei = *ei;
  req.name = name;
  return SimpleResult<RemoveXAttrRespMsg>(Ask(req, 0));
}

}  // namespace fusetest
