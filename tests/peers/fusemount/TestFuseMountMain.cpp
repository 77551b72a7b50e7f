// orvu-test-fuse-mount <mountpoint>: a small FUSE low-level file system that stands in for a
// mounted client of this file system in tests. It answers the client-mount ioctls with the golden
// records of FuseGolden.h. Restricted FUSE ioctls carry no input for read-direction requests, so
// the mount reads the few input fields it checks (stripe-target index, entry id, file name) from
// the caller's memory with process_vm_readv (the tests run as root). Runs in the foreground until
// SIGTERM or SIGINT, then unmounts.
#define FUSE_USE_VERSION 35

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/nodes/IoctlTk.h"
#include "tests/peers/FuseGolden.h"

namespace {

namespace g = testpeers::fusegolden;

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kFileIno = 2;
constexpr fuse_ino_t kWrongMagicIno = 3;
// Made files are numbered from 10 on, clear of the fixed inodes 1 to 3.
constexpr fuse_ino_t kFirstMadeIno = 10;

struct MadeFile {
  std::string name;
  uint32_t hints[3];
};
// Entries are only ever added, so the map's size gives the next free inode. It has no lock: main
// runs the single-threaded session loop, which handles one request at a time.
std::map<fuse_ino_t, MadeFile> g_made;

// Copies len bytes from the calling process, found by the pid in the request's context. A partial
// copy counts as a failure just like -1, so out is complete whenever this returns true.
bool ReadCaller(fuse_req_t req, const void* addr, void* out, size_t len) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  iovec local{out, len};
  iovec remote{const_cast<void*>(addr), len};
  return process_vm_readv(ctx->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// Returns false for an inode that is neither fixed nor made. Size, owner and times stay zero from
// the memset.
bool Attr(fuse_ino_t ino, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  if (ino == kRootIno) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return true;
  }
  if (ino == kFileIno || ino == kWrongMagicIno || g_made.count(ino)) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    return true;
  }
  return false;
}

// Returns 0 for an unknown name; no file here has that inode, so callers can use it as "not
// found".
fuse_ino_t Lookup(const char* name) {
  if (std::strcmp(name, g::kFileName) == 0) return kFileIno;
  if (std::strcmp(name, g::kWrongMagicName) == 0) return kWrongMagicIno;
  for (const auto& [ino, f] : g_made) {
    if (f.name == name) return ino;
  }
  return 0;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_ino_t ino = parent == kRootIno ? Lookup(name) : 0;
  if (ino == 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Both cache timeouts stay 0, so the kernel does not rely on an old answer. Attr's result needs
  // no check, since Lookup returns only inodes that Attr knows.
  fuse_entry_param e{};
  e.ino = ino;
  Attr(ino, &e.attr);
  fuse_reply_entry(req, &e);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (!Attr(ino, &st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

// Serves open and opendir alike. No handle is set, because the ioctls are answered by inode.
void OpOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_open(req, fi); }

// Sends the record's raw bytes, so T must be plain data laid out as the caller expects. A larger
// caller buffer is accepted, a smaller one gets EINVAL.
template <class T>
void ReplyRecord(fuse_req_t req, const T& record, size_t out_size) {
  if (out_size < sizeof(record)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_ioctl(req, 0, &record, sizeof(record));
}

void EntryInfoReply(fuse_req_t req, fuse_ino_t ino, size_t out_size) {
  // The record is packed by hand: owner at 0, parent id at 4, entry id at 31 (4 + 27), two single
  // bytes at 58 and 59, type at 60, flags at 64, 68 bytes in all.
  unsigned char rec[68];
  std::memset(rec, 0, sizeof(rec));
  uint32_t owner = ino == kRootIno ? g::kRootOwner : g::kFileOwner;
  uint32_t type = ino == kRootIno ? g::kRootType : g::kFileType;
  uint32_t flags = ino == kRootIno ? g::kRootFlags : 0;
  std::memcpy(rec, &owner, 4);
  if (ino == kRootIno) {
    std::memcpy(rec + 4, g::kRootParentId, 27);
    std::memcpy(rec + 31, g::kRootEntryId, 27);
    rec[58] = 'X';
    rec[59] = 'Y';
  } else {
    // These copies take their length from the arrays, which must not exceed the 27 bytes of each
    // field; shorter ids are padded by the memset.
    std::memcpy(rec + 4, g::kFileParentId, sizeof(g::kFileParentId));
    std::memcpy(rec + 31, g::kFileEntryId, sizeof(g::kFileEntryId));
  }
  std::memcpy(rec + 60, &type, 4);
  std::memcpy(rec + 64, &flags, 4);
  if (out_size < sizeof(rec)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_ioctl(req, 0, rec, sizeof(rec));
}

void OpIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg, fuse_file_info*, unsigned flags,
             const void* in_buf, size_t in_size, size_t out_size) {
  // A 32-bit caller on a 64-bit kernel may lay out its structs differently, and only the native
  // layouts are handled below.
  if (flags & FUSE_IOCTL_COMPAT) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  switch (cmd) {
    case IoctlTk::kGetMountIdIoctl: {
      std::string id = g::MountId();
      if (out_size < id.size()) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      fuse_reply_ioctl(req, 0, id.data(), id.size());
      return;
    }
    case IoctlTk::kGetCfgFileIoctl:
    case IoctlTk::kGetRuntimeCfgFileIoctl: {
      struct {
        char path[4096];
        uint32_t length;
      } rec{};
      std::strcpy(rec.path, cmd == IoctlTk::kGetCfgFileIoctl ? g::kCfgFile : g::kRuntimeCfgFile);
      // This is the size of the path buffer, not the length of the string in it.
      rec.length = sizeof(rec.path);
      ReplyRecord(req, rec, out_size);
      return;
    }
    case IoctlTk::kTestIsOrvuIoctl: {
      char magic[6];
      // Six bytes are sent with no terminator added. Inode 3 differs only here, which lets a test
      // see how a caller treats a foreign magic.
      std::memcpy(magic, ino == kWrongMagicIno ? g::kWrongMagic : g::kMagic, 6);
      ReplyRecord(req, magic, out_size);
      return;
    }
    case IoctlTk::kGetStripeInfoIoctl: {
      struct {
        uint32_t pattern;
        uint32_t chunk;
        uint16_t targets;
        char unused[6];
      } rec{};
      auto made = g_made.find(ino);
      // A made file reports the hints it was created with, in the order pattern, chunk size,
      // target count; other inodes get the golden values.
      rec.pattern = made != g_made.end() ? made->second.hints[0] : g::kPatternType;
      rec.chunk = made != g_made.end() ? made->second.hints[1] : g::kChunkSize;
      rec.targets = static_cast<uint16_t>(made != g_made.end() ? made->second.hints[2] : g::kNumTargets);
      ReplyRecord(req, rec, out_size);
      return;
    }
    case IoctlTk::kGetStripeOsdIoctl: {
      orvu_ioctl_get_stripe_osd_arg_v2 in{};
      if (!ReadCaller(req, arg, &in, sizeof(in))) {
        fuse_reply_err(req, EFAULT);
        return;
      }
      // Notes whether the caller zeroed the data area before the call; the reply carries the
      // answer as its second word.
      bool cleared = true;
      for (char c : in.data) cleared = cleared && c == 0;
      orvu_ioctl_get_stripe_osd_arg_v2 out{};
      out.osd_index = in.osd_index;
      // Index 2, for example, yields kOsdIdBase + 2, which shows that the index really travelled
      // from the caller.
      uint32_t words[2] = {g::kOsdIdBase + in.osd_index, cleared ? 1u : 0u};
      std::memcpy(out.data, words, sizeof(words));
      // Each remaining byte holds its own offset (byte 8 is 8), so a shifted or shortened copy
      // shows up in the caller.
      for (size_t i = sizeof(words); i < sizeof(out.data); ++i) out.data[i] = static_cast<char>(i);
      ReplyRecord(req, out, out_size);
      return;
    }
    case IoctlTk::kMkFileWithStripeHintsIoctl: {
      struct {
        uint64_t name;
        uint32_t hints[3];
        uint32_t unused;
      } rec{};
      // The record itself arrives in in_buf; only the name it points to has to be fetched from the
      // caller's memory.
      if (in_size < sizeof(rec)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      std::memcpy(&rec, in_buf, sizeof(rec));
      char name[256] = {};
      // Read byte by byte so a name near the end of a mapping does not fail the whole read.
      size_t len = 0;
      // Stops at 255 characters, so the last byte of name stays null. A name that long leaves len
      // at 255 and is refused below; the longest accepted has 254.
      while (len + 1 < sizeof(name)) {
        if (!ReadCaller(req, reinterpret_cast<const char*>(rec.name) + len, name + len, 1)) {
          fuse_reply_err(req, EFAULT);
          return;
        }
        if (name[len] == '\0') break;
        ++len;
      }
      if (ino != kRootIno || len == 0 || len + 1 >= sizeof(name) || std::strchr(name, '/')) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      // Covers the two fixed names as well as the made ones.
      if (Lookup(name) != 0) {
        fuse_reply_err(req, EEXIST);
        return;
      }
      fuse_ino_t made = kFirstMadeIno + g_made.size();
      g_made[made] = MadeFile{name, {rec.hints[0], rec.hints[1], rec.hints[2]}};
      fuse_reply_ioctl(req, 0, nullptr, 0);
      return;
    }
    case IoctlTk::kGetInodeIdIoctl: {
      char id[27];
      if (!ReadCaller(req, arg, id, sizeof(id))) {
        fuse_reply_err(req, EFAULT);
        return;
      }
      // The terminator must lie within the 27 bytes, so an id has at most 26 characters.
      size_t len = strnlen(id, sizeof(id));
      if (len == sizeof(id)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      if (std::string(id, len) != g::kKnownEntryId) {
        fuse_reply_err(req, ENOENT);
        return;
      }
      // The five unused bytes bring the id field to 32, which puts inode_id on an 8-byte boundary.
      struct {
        char entry_id[27];
        char unused[5];
        uint64_t inode_id;
      } rec{};
      std::memcpy(rec.entry_id, id, sizeof(id));
      rec.inode_id = g::kKnownInodeId;
      ReplyRecord(req, rec, out_size);
      return;
    }
    case IoctlTk::kGetEntryInfoIoctl:
      EntryInfoReply(req, ino, out_size);
      return;
    default:
      fuse_reply_err(req, ENOTTY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvu-test-fuse-mount <mountpoint>\n");
    return 2;
  }
  // FUSE parses only the program name; the mount point goes straight to fuse_session_mount.
  char* fuse_argv[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse_lowlevel_ops ops{};
  ops.lookup = OpLookup;
  ops.getattr = OpGetattr;
  ops.open = OpOpen;
  ops.opendir = OpOpen;
  ops.ioctl = OpIoctl;
  fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
  if (se == nullptr) {
    fuse_opt_free_args(&args);
    return 1;
  }
  int rc = 1;
  // Each step is undone only if it succeeded, in reverse order: unmount, remove the handlers, then
  // destroy the session. The handlers come before the mount so that a stop signal ends the loop
  // and the unmount still runs.
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, argv[1]) == 0) {
      rc = fuse_session_loop(se) == 0 ? 0 : 1;
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  return rc;
}
