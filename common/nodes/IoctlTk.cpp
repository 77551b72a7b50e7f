/*
 * Opens a path read-only and queries or changes the file system behind it through ioctl requests.
 * The methods fill a fixed-layout argument, issue the request on the shared descriptor and copy
 * the answer out on success. Most failures go through SetError, which turns errno into text and
 * keeps errno for the caller. The free functions return heap copies of strings, which TakeText
 * moves into a std::string and releases.
 */
#include "common/nodes/IoctlTk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/net/message/EntryInfo.h"

// The class's own constant has to equal the kernel's bit, because SetDirCasefold and
// GetDirCasefold apply it to the flags the kernel exchanges.
static_assert(IoctlTk::kCasefoldFlag == FS_CASEFOLD_FL);

// A failed open does not throw: fd_ stays negative, the message keeps the reason, and later ioctl
// calls fail with EBADF.
IoctlTk::IoctlTk(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) SetError(("Failed to open " + path + ": ").c_str());
}

IoctlTk::~IoctlTk() {
  if (fd_ >= 0) close(fd_);
}

// Call it before anything else can change errno. The value is saved first, since building the
// string may alter it, and restored at the end.
void IoctlTk::SetError(const char* prefix) {
  int err = errno;
  error_msg_ = std::string(prefix) + strerror(err);
  errno = err;
}

namespace {

struct CfgFileArg {
  char path[IoctlTk::kCfgPathLen];
  uint32_t length;
};
static_assert(sizeof(CfgFileArg) == 4100);

// The fields take 10 bytes. Without the six unused ones the struct would round up to 12 instead of
// 16, and the request number would change with it.
struct StripeInfoArg {
  uint32_t pattern_type;
  uint32_t chunk_size;
  uint16_t num_targets;
  char unused[6];
};
static_assert(sizeof(StripeInfoArg) == 16);

// The 64-bit address and the explicit last word keep the size at 8 + 12 + 4 = 24, whether the
// platform aligns 64-bit values to 4 or 8 bytes.
struct MkFileWithHintsArg {
  uint64_t name;  // address of the NUL-terminated name
  uint32_t hints[3];
  uint32_t unused;
};
static_assert(sizeof(MkFileWithHintsArg) == 24);

struct InodeIdArg {
  char entry_id[IoctlTk::kIdFieldLen];
  char unused[5];
  uint64_t inode_id;
};
static_assert(sizeof(InodeIdArg) == 40 && offsetof(InodeIdArg, inode_id) == 32);

// The unused bytes bring entry_type to offset 60; two 4-byte words follow, which makes 68.
struct EntryInfoArg {
  uint32_t owner;
  char parent_id[IoctlTk::kIdFieldLen];
  char entry_id[IoctlTk::kIdFieldLen];
  char unused[2];
  uint32_t entry_type;
  uint32_t flags;
};
static_assert(sizeof(EntryInfoArg) == 68 && offsetof(EntryInfoArg, entry_type) == 60);

// _IOR and _IOW fold direction, type, number and argument size into the request value, so a struct
// whose size drifts breaks the build here instead of sending a different request.
constexpr char kIoctlType = 'f';
static_assert(IoctlTk::kGetMountIdIoctl == _IOR(kIoctlType, 24, char[IoctlTk::kMountIdLen]));
static_assert(IoctlTk::kGetCfgFileIoctl == _IOR(kIoctlType, 20, CfgFileArg));
static_assert(IoctlTk::kGetRuntimeCfgFileIoctl == _IOR(kIoctlType, 23, CfgFileArg));
static_assert(IoctlTk::kTestIsOrvuIoctl == _IOR(kIoctlType, 22, char[IoctlTk::kMagicLen]));
static_assert(IoctlTk::kGetStripeInfoIoctl == _IOR(kIoctlType, 25, StripeInfoArg));
static_assert(IoctlTk::kGetStripeOsdIoctl == _IOR(kIoctlType, 26, orvu_ioctl_get_stripe_osd_arg_v2));
static_assert(IoctlTk::kMkFileWithStripeHintsIoctl == _IOW(kIoctlType, 27, MkFileWithHintsArg));
static_assert(IoctlTk::kGetInodeIdIoctl == _IOR(kIoctlType, 30, InodeIdArg));
static_assert(IoctlTk::kGetEntryInfoIoctl == _IOR(kIoctlType, 31, EntryInfoArg));

// An id field that fills its bytes without a NUL ends at the field's end.
std::string IdField(const char (&field)[IoctlTk::kIdFieldLen]) {
  char buf[IoctlTk::kIdFieldLen + 1] = {};
  std::memcpy(buf, field, IoctlTk::kIdFieldLen);
  return std::string(buf, strnlen(buf, IoctlTk::kIdFieldLen));
}

// Serves both config-path requests, which differ only in their number. On success the caller owns
// *out and must free() it. strndup stops at the end of the buffer, so a path that lacks a NUL is
// not read past it.
bool GetCfg(int fd, unsigned long request, char** out) {
  CfgFileArg arg{};
  arg.length = sizeof(arg.path);
  if (ioctl(fd, request, &arg) != 0) return false;
  *out = strndup(arg.path, sizeof(arg.path));
  if (*out == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace

bool orvu_get_mount_id(int fd, char** out) {
  char id[IoctlTk::kMountIdLen] = {};
  if (ioctl(fd, IoctlTk::kGetMountIdIoctl, id) != 0) return false;
  *out = strndup(id, sizeof(id));
  if (*out == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

bool orvu_get_config_file(int fd, char** out) { return GetCfg(fd, IoctlTk::kGetCfgFileIoctl, out); }

bool orvu_get_run_time_config_file(int fd, char** out) { return GetCfg(fd, IoctlTk::kGetRuntimeCfgFileIoctl, out); }

// On success this takes over copy and frees it, so the caller must not use it again. On failure
// copy is ignored, out keeps its old value, and errno must still be that of the failed call.
bool IoctlTk::TakeText(bool ok, char* copy, std::string* out) {
  if (!ok) {
    SetError("");
    return false;
  }
  out->assign(copy);
  std::free(copy);
  return true;
}

bool IoctlTk::getMountID(std::string* id) {
  char* copy = nullptr;
  // A statement of its own: inside TakeText's argument list, copy could be evaluated before the
  // call has set it.
  bool ok = orvu_get_mount_id(fd_, &copy);
  return TakeText(ok, copy, id);
}

bool IoctlTk::getCfgFile(std::string* path) {
  char* copy = nullptr;
  bool ok = orvu_get_config_file(fd_, &copy);
  return TakeText(ok, copy, path);
}

bool IoctlTk::getRuntimeCfgFile(std::string* path) {
  char* copy = nullptr;
  bool ok = orvu_get_run_time_config_file(fd_, &copy);
  return TakeText(ok, copy, path);
}

bool IoctlTk::testIsOrvu() {
  char magic[kMagicLen] = {};
  if (ioctl(fd_, kTestIsOrvuIoctl, magic) != 0) {
    SetError("");
    return false;
  }
  // Another driver may accept the same request number, so the answer's bytes are compared too. The
  // ioctl itself succeeded in that case, hence EPROTO is set to give SetError a reason.
  if (std::memcmp(magic, kMagic, kMagicLen) != 0) {
    errno = EPROTO;
    SetError("");
    return false;
  }
  return true;
}

bool IoctlTk::getStripeInfo(unsigned* patternType, unsigned* chunkSize, unsigned short* numTargets) {
  StripeInfoArg arg{};
  if (ioctl(fd_, kGetStripeInfoIoctl, &arg) != 0) {
    SetError("");
    return false;
  }
  *patternType = arg.pattern_type;
  *chunkSize = arg.chunk_size;
  *numTargets = arg.num_targets;
  return true;
}

// Clears all of arg, so only index goes in. A failure is reported through errno alone; the stored
// message does not change.
bool IoctlTk::getStripeOsd(unsigned index, orvu_ioctl_get_stripe_osd_arg_v2& arg) {
  std::memset(&arg, 0, sizeof(arg));
  arg.osd_index = index;
  return ioctl(fd_, kGetStripeOsdIoctl, &arg) == 0;
}

bool IoctlTk::mkFileWithStripeHints(std::string name, unsigned hint1, unsigned hint2, unsigned hint3) {
  MkFileWithHintsArg arg{};
  // name is the method's own copy and lives until return, so the address holds for the whole
  // ioctl.
  arg.name = reinterpret_cast<uintptr_t>(name.c_str());
  arg.hints[0] = hint1;
  arg.hints[1] = hint2;
  arg.hints[2] = hint3;
  if (ioctl(fd_, kMkFileWithStripeHintsIoctl, &arg) != 0) {
    SetError("");
    return false;
  }
  return true;
}

bool IoctlTk::getInodeID(const std::string& entryId, uint64_t& inodeId) {
  InodeIdArg arg{};
  // Copies at most kIdFieldLen - 1 bytes into a zeroed field, so a NUL always remains; a longer id
  // is cut.
  std::memcpy(arg.entry_id, entryId.data(), std::min(entryId.size(), kIdFieldLen - 1));
  if (ioctl(fd_, kGetInodeIdIoctl, &arg) != 0) {
    SetError("");
    inodeId = 0;
    return false;
  }
  inodeId = arg.inode_id;
  return true;
}

bool IoctlTk::GetEntryInfo(EntryInfo& info) {
  EntryInfoArg arg{};
  if (ioctl(fd_, kGetEntryInfoIoctl, &arg) != 0) {
    SetError("");
    return false;
  }
  info = EntryInfo(arg.owner, IdField(arg.parent_id), IdField(arg.entry_id), "",
                   static_cast<DirEntryType>(arg.entry_type), arg.flags);
  return true;
}

bool IoctlTk::SetDirCasefold(bool on) {
  // The kernel reads and writes an int for these two requests, whatever their encoded size says.
  int flags = 0;
  // The set request replaces the whole flag word, so the current flags are read first and just the
  // casefold bit is altered. Starting from zero would clear the directory's other flags.
  if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
    SetError("Failed to get flags: ");
    return false;
  }
  if (on) {
    flags |= kCasefoldFlag;
  } else {
    flags &= ~kCasefoldFlag;
  }
  if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
    SetError("Failed to set flags: ");
    return false;
  }
  return true;
}

// Leaves on unchanged when the request fails, so check the result before using it.
bool IoctlTk::GetDirCasefold(bool& on) {
  int flags = 0;
  if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
    SetError("");
    return false;
  }
  on = (flags & kCasefoldFlag) != 0;
  return true;
}
