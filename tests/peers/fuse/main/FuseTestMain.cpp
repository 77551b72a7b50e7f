// orvu-fuse-test: mounts the namespace of one metadata server with the FUSE low-level API, for
// tests that work on it by ordinary system calls.
//   orvu-fuse-test --mds=<ip>:<port> --client-id=<n> --chunks=<dir> [--oss=<ip>:<port>]
//                  [--threads=<n>] [--bind=<ip>] [--trace] <mountpoint>
// (--oss: the test storage server that cuts chunk files on truncation; without it they are cut
// below --chunks as it would; --threads: serving threads, 8 by default; --trace: every request's
// type and its reply on standard error)
// The metadata side is FuseClient (tests/peers/fuse/FuseClient.h), the data side the test
// storage server's chunk files below --chunks. The kernel checks permissions (default_permissions,
// allow_other; run as root) and keeps locks local. The kernel keeps entries and attributes for
// kCacheSeconds, as long as a client of the server may go without asking again: what this mount
// changes it learns from the replies, what another client changes shows within that time; file
// data is not kept (direct I/O). Calls without a request (fallocate, copy_file_range, lseek for
// data and holes, ioctl, poll, bmap) answer ENOSYS; fsync and flush send nothing; statfs gives
// fixed values. Runs in the foreground until SIGTERM or SIGINT, then unmounts. Prints "mounted"
// on standard output once the mount is made.
#define FUSE_USE_VERSION 35

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/config/AbstractConfig.h"
#include "tests/peers/fuse/FuseClient.h"

namespace {

using fusetest::Caller;
using fusetest::FuseClient;

FuseClient* g_client = nullptr;
fuse_session* g_session = nullptr;
bool g_trace = false;

constexpr double kCacheSeconds = 1.0;

constexpr uint32_t kListBatch = 128;
constexpr unsigned kDefaultThreads = 8;
constexpr unsigned long kMaxThreads = 64;

FuseClient& C() { return *g_client; }

Caller Who(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return Caller{ctx->uid, ctx->gid, ctx->umask};
}

void ReplyEntry(fuse_req_t req, int r, uint64_t ino, const struct stat& st) {
  if (g_trace) {
    std::fprintf(stderr, "orvu-fuse-test: entry r=%d ino=%llu mode=%o\n", r, static_cast<unsigned long long>(ino),
                 static_cast<unsigned>(st.st_mode));
  }
  if (r != 0) {
    fuse_reply_err(req, -r);
    return;
  }
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = st;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fuse_reply_entry(req, &e);
}

void ReplyErr(fuse_req_t req, int r) { fuse_reply_err(req, -r); }

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  uint64_t ino = 0;
  struct stat st {};
  const int r = C().Lookup(parent, name, &ino, &st);
  ReplyEntry(req, r, ino, st);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  C().Forget(ino, nlookup);
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st {};
  const int r = C().GetAttr(ino, &st);
  if (r != 0) {
    ReplyErr(req, r);
    return;
  }
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  int mine = 0;
  if (to_set & FUSE_SET_ATTR_MODE) mine |= FuseClient::kSetMode;
  if (to_set & FUSE_SET_ATTR_UID) mine |= FuseClient::kSetUid;
  if (to_set & FUSE_SET_ATTR_GID) mine |= FuseClient::kSetGid;
  if (to_set & FUSE_SET_ATTR_SIZE) mine |= FuseClient::kSetSize;
  if (to_set & FUSE_SET_ATTR_ATIME) mine |= FuseClient::kSetAtime;
  if (to_set & FUSE_SET_ATTR_MTIME) mine |= FuseClient::kSetMtime;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) mine |= FuseClient::kSetAtimeNow;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) mine |= FuseClient::kSetMtimeNow;
  struct stat st {};
  const int r = C().SetAttr(ino, *attr, mine, &st);
  if (r != 0) {
    ReplyErr(req, r);
    return;
  }
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  const int r = C().ReadLink(ino, &target);
  if (r != 0) {
    ReplyErr(req, r);
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  uint64_t ino = 0;
  struct stat st {};
  const int r = C().MkNod(parent, name, mode, Who(req), &ino, &st);
  ReplyEntry(req, r, ino, st);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  uint64_t ino = 0;
  struct stat st {};
  const int r = C().MkDir(parent, name, mode, Who(req), &ino, &st);
  ReplyEntry(req, r, ino, st);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { ReplyErr(req, C().Unlink(parent, name)); }

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { ReplyErr(req, C().RmDir(parent, name)); }

void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  uint64_t ino = 0;
  struct stat st {};
  const int r = C().Symlink(parent, name, link, Who(req), &ino, &st);
  ReplyEntry(req, r, ino, st);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  ReplyErr(req, C().Rename(parent, name, newparent, newname, flags));
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  uint64_t out = 0;
  struct stat st {};
  const int r = C().Link(ino, newparent, newname, &out, &st);
  ReplyEntry(req, r, out, st);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t fh = 0;
  const int r = C().Open(ino, fi->flags, &fh);
  if (r != 0) {
    ReplyErr(req, r);
    return;
  }
  fi->fh = fh;
  // The data is not the kernel's to keep: every read goes to the chunk files.
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  uint64_t ino = 0, fh = 0;
  struct stat st {};
  const int r = C().Create(parent, name, fi->flags, mode, Who(req), &ino, &st, &fh);
  if (r != 0) {
    ReplyErr(req, r);
    return;
  }
  fi->fh = fh;
  fi->direct_io = 1;
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = st;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fuse_reply_create(req, &e, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  std::vector<char> out;
  const long r = C().Read(fi->fh, off, size, &out);
  if (r < 0) {
    fuse_reply_err(req, static_cast<int>(-r));
    return;
  }
  fuse_reply_buf(req, out.data(), out.size());
}

// Set by the loop for the request its thread is about to hand over: the kernel flagged the write
// for clearing the set-id bits (libfuse passes no write flags on).
thread_local bool t_kill_suidgid = false;

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const bool kill = t_kill_suidgid;
  const long r = C().Write(fi->fh, off, buf, size, kill);
  // The mode may have changed under the kernel's kept attributes (the attributes only).
  if (kill && g_session != nullptr) (void)fuse_lowlevel_notify_inval_inode(g_session, ino, -1, 0);
  if (r < 0) {
    fuse_reply_err(req, static_cast<int>(-r));
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(r));
}

// Nothing is buffered here, so there is nothing to send.
void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { ReplyErr(req, C().Release(fi->fh)); }

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!C().Entry(ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_open(req, fi);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  std::vector<fusetest::DirEntry> entries;
  const int r = C().ReadDir(ino, off, kListBatch, &entries);
  if (r != 0) {
    ReplyErr(req, r);
    return;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  for (const fusetest::DirEntry& e : entries) {
    struct stat st {};
    st.st_ino = e.ino;
    st.st_mode = e.type;
    const size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st, e.next_off);
    // The rest comes with the next call, from the last offset the kernel took.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  // The server answers no capacity question of a client: fixed values.
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = 1ull << 28;
  st.f_bfree = 1ull << 27;
  st.f_bavail = 1ull << 27;
  st.f_files = 1ull << 24;
  st.f_ffree = 1ull << 23;
  st.f_favail = 1ull << 23;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void OpSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  ReplyErr(req, C().SetXAttr(ino, name, value, size, flags));
}

void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::vector<char> value;
  size_t len = 0;
  const int r = C().GetXAttr(ino, name, size, &value, &len);
  if (r != 0) {
    ReplyErr(req, r);
  } else if (size == 0) {
    fuse_reply_xattr(req, len);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::string names;
  size_t len = 0;
  const int r = C().ListXAttr(ino, size, &names, &len);
  if (r != 0) {
    ReplyErr(req, r);
  } else if (size == 0) {
    fuse_reply_xattr(req, len);
  } else {
    fuse_reply_buf(req, names.data(), names.size());
  }
}

void OpRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) { ReplyErr(req, C().RemoveXAttr(ino, name)); }

// No request carries these.
void OpBmap(fuse_req_t req, fuse_ino_t, size_t, uint64_t) { fuse_reply_err(req, ENOSYS); }
void OpIoctl(fuse_req_t req, fuse_ino_t, unsigned int, void*, fuse_file_info*, unsigned, const void*, size_t,
             size_t) {
  fuse_reply_err(req, ENOSYS);
}
void OpPoll(fuse_req_t req, fuse_ino_t, fuse_file_info*, fuse_pollhandle* ph) {
  if (ph != nullptr) fuse_pollhandle_destroy(ph);
  fuse_reply_err(req, ENOSYS);
}
void OpFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { fuse_reply_err(req, ENOSYS); }
void OpCopyFileRange(fuse_req_t req, fuse_ino_t, off_t, fuse_file_info*, fuse_ino_t, off_t, fuse_file_info*, size_t,
                     int) {
  fuse_reply_err(req, ENOSYS);
}
void OpLseek(fuse_req_t req, fuse_ino_t, off_t, int, fuse_file_info*) { fuse_reply_err(req, ENOSYS); }

void OpInit(void*, fuse_conn_info* conn) {
  // The kernel clears set-id bits itself on chown and truncate (by a mode change in the same
  // setattr); on a direct write it flags the request, which the loop passes on.
  conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
}

fuse_lowlevel_ops Ops() {
  fuse_lowlevel_ops ops{};
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.getattr = OpGetattr;
  ops.setattr = OpSetattr;
  ops.readlink = OpReadlink;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.statfs = OpStatfs;
  ops.setxattr = OpSetxattr;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.removexattr = OpRemovexattr;
  ops.create = OpCreate;
  ops.bmap = OpBmap;
  ops.ioctl = OpIoctl;
  ops.poll = OpPoll;
  ops.fallocate = OpFallocate;
  ops.copy_file_range = OpCopyFileRange;
  ops.lseek = OpLseek;
  // getlk, setlk and flock stay unset: the kernel then keeps locks local.
  return ops;
}

// Whether a request read from the device is a write the kernel flagged for clearing the set-id
// bits.
bool KillsSuidGid(const fuse_buf& buf, size_t len) {
  if ((buf.flags & FUSE_BUF_IS_FD) || buf.mem == nullptr) return false;
  if (len < sizeof(fuse_in_header) + sizeof(fuse_write_in)) return false;
  fuse_in_header in{};
  std::memcpy(&in, buf.mem, sizeof(in));
  if (in.opcode != FUSE_WRITE) return false;
  fuse_write_in w{};
  std::memcpy(&w, static_cast<const char*>(buf.mem) + sizeof(in), sizeof(w));
  return (w.write_flags & FUSE_WRITE_KILL_SUIDGID) != 0;
}

void Wake(int) {}

// One serving thread: reads requests from the device until the session ends.
void Serve(fuse_session* se, std::atomic<bool>* done) {
  fuse_buf buf{};
  while (!fuse_session_exited(se)) {
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) {
      fuse_session_exit(se);
      break;
    }
    t_kill_suidgid = KillsSuidGid(buf, static_cast<size_t>(res));
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
  done->store(true);
}

// Serves the session on threads threads until it ends (SIGTERM, SIGINT, unmount). The serving
// threads take no stop signal; the main thread sees the end and wakes each thread out of its
// read with SIGUSR1 until all are gone.
int ServeLoop(fuse_session* se, unsigned threads) {
  struct sigaction wake {};
  wake.sa_handler = Wake;  // no SA_RESTART: a blocked read returns EINTR
  sigemptyset(&wake.sa_mask);
  sigaction(SIGUSR1, &wake, nullptr);
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  std::vector<std::thread> workers;
  std::vector<std::unique_ptr<std::atomic<bool>>> done;
  for (unsigned i = 0; i < threads; ++i) {
    done.push_back(std::make_unique<std::atomic<bool>>(false));
    workers.emplace_back(Serve, se, done.back().get());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  auto all_done = [&] {
    for (const auto& d : done) {
      if (!d->load()) return false;
    }
    return true;
  };
  while (!fuse_session_exited(se) && !all_done()) usleep(50 * 1000);
  fuse_session_exit(se);
  while (!all_done()) {
    for (size_t i = 0; i < workers.size(); ++i) {
      if (!done[i]->load()) pthread_kill(workers[i].native_handle(), SIGUSR1);
    }
    usleep(10 * 1000);
  }
  for (std::thread& t : workers) t.join();
  return 0;
}

bool Value(const std::string& arg, const char* key, std::string* out) {
  const std::string prefix = std::string("--") + key + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  *out = arg.substr(prefix.size());
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: orvu-fuse-test --mds=<ip>:<port> --client-id=<n> --chunks=<dir> [--oss=<ip>:<port>] "
               "[--threads=<n>] [--bind=<ip>] [--auth-file=<conn_auth_file>] [--trace] <mountpoint>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FuseClient::Options options;
  std::string mds, id, mountpoint, oss, threads_arg, auth_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (Value(arg, "mds", &mds) || Value(arg, "client-id", &id) || Value(arg, "chunks", &options.chunk_dir) ||
        Value(arg, "bind", &options.bind_addr) || Value(arg, "oss", &oss) || Value(arg, "threads", &threads_arg) ||
        Value(arg, "auth-file", &auth_file)) {
      continue;
    }
    if (arg == "--trace") {
      options.trace = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0 || !mountpoint.empty()) return Usage();
    mountpoint = arg;
  }
  const size_t colon = mds.rfind(':');
  if (mountpoint.empty() || colon == std::string::npos || id.empty() || options.chunk_dir.empty()) return Usage();
  unsigned threads = kDefaultThreads;
  try {
    options.addr = mds.substr(0, colon);
    const unsigned long port = std::stoul(mds.substr(colon + 1));
    const unsigned long client = std::stoul(id);
    if (port == 0 || port > 65535 || client == 0 || client > 0xFFFFFFFFul) return Usage();
    options.port = static_cast<uint16_t>(port);
    options.client_id = static_cast<uint32_t>(client);
    if (!oss.empty()) {
      const size_t oss_colon = oss.rfind(':');
      if (oss_colon == std::string::npos) return Usage();
      const unsigned long oss_port = std::stoul(oss.substr(oss_colon + 1));
      if (oss_port == 0 || oss_port > 65535) return Usage();
      options.oss_addr = oss.substr(0, oss_colon);
      options.oss_port = static_cast<uint16_t>(oss_port);
    }
    // The server's own reading of the file, so both sides hash the same bytes.
    if (!auth_file.empty()) AbstractConfig::InitConnAuthHash(auth_file, &options.auth_hash);
    if (!threads_arg.empty()) {
      const unsigned long n = std::stoul(threads_arg);
      if (n == 0 || n > kMaxThreads) return Usage();
      threads = static_cast<unsigned>(n);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvu-fuse-test: %s\n", e.what());
    return Usage();
  }

  std::unique_ptr<FuseClient> client;
  try {
    client = std::make_unique<FuseClient>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvu-fuse-test: cannot connect to %s: %s\n", mds.c_str(), e.what());
    return 1;
  }
  if (const int r = client->Start(); r != 0) {
    std::fprintf(stderr, "orvu-fuse-test: no root entry from %s: %s\n", mds.c_str(), std::strerror(-r));
    return 1;
  }
  g_client = client.get();
  g_trace = options.trace;

  char arg0[] = "orvu-fuse-test";
  char opt[] = "-o";
  char opts[] = "default_permissions,allow_other,fsname=orvu-fuse-test,subtype=orvu";
  char* fuse_argv[] = {arg0, opt, opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  const fuse_lowlevel_ops ops = Ops();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
  int rc = 1;
  if (se != nullptr) {
    if (fuse_set_signal_handlers(se) == 0) {
      g_session = se;
      if (fuse_session_mount(se, mountpoint.c_str()) == 0) {
        std::printf("mounted\n");
        std::fflush(stdout);
        rc = ServeLoop(se, threads);
        fuse_session_unmount(se);
      }
      fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
  }
  fuse_opt_free_args(&args);
  g_session = nullptr;
  g_client = nullptr;
  return rc;
}
