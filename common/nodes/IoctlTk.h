// Ioctls on one open file or directory: the inode flags of the local file system (case-folding
// flag of a directory) and the requests of a mounted client of this file system (type letter
// "f"), which answer the mount's identity, its configuration files, entry information and stripe
// data of a file. The object opens its path read-only on construction and keeps the descriptor
// until it is destroyed; it belongs to the one caller that created it. Every call answers true on
// success, else false with error_msg() set and errno as the failing call left it, so the caller
// can tell an unsupported file system (EOPNOTSUPP) from a real failure.
//
// Argument records of the mount requests (little-endian, laid out as the running system lays
// them out; the request numbers encode direction, size, type "f" and number):
//   mount id           0x81006618 read  256 B: char[256], NUL-terminated unless it fills all 256
//   config file        0x90046614 read 4100 B: char[4096] path, u32 buffer length (4096 on call)
//   run-time config    0x90046617 read 4100 B: the same
//   is this fs         0x80066616 read    6 B: the magic "_OrVU_"
//   stripe info        0x80106619 read   16 B: u32 pattern type, u32 chunk size, u16 targets, 6 unused
//   stripe target      0x8218661A read  536 B: u32 target index (input), the rest from the mount
//   file with hints    0x4018661B write  24 B: pointer to the NUL-terminated name, 3 x u32 hints, 4 unused
//   inode id           0x8028661E read   40 B: char[27] entry id (input), 5 unused, u64 inode id at 32
//   entry info         0x8044661F read   68 B: u32 owner, char[27] parent id, char[27] entry id,
//                                               2 unused, u32 entry type, u32 entry flags
// An id field holds at most 26 characters and a NUL when sent; one received without a NUL is
// read within its 27 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class EntryInfo;

struct orvu_ioctl_get_stripe_osd_arg_v2 {
  uint32_t osd_index;  // input: which target of the stripe
  char data[532];      // filled by the mount and passed through unread
};
static_assert(sizeof(orvu_ioctl_get_stripe_osd_arg_v2) == 536);

// The C-style helpers of the text-returning requests: on success *out is a strndup copy of at
// most 256 (mount id) or 4096 bytes, which the caller frees; false with errno set otherwise.
bool orvu_get_mount_id(int fd, char** out);
bool orvu_get_config_file(int fd, char** out);
bool orvu_get_run_time_config_file(int fd, char** out);

class IoctlTk {
 public:
  // The inode flag of case-insensitive names (FS_CASEFOLD_FL).
  static constexpr int kCasefoldFlag = 0x40000000;

  static constexpr unsigned long kGetMountIdIoctl = 0x81006618;
  static constexpr unsigned long kGetCfgFileIoctl = 0x90046614;
  static constexpr unsigned long kGetRuntimeCfgFileIoctl = 0x90046617;
  static constexpr unsigned long kTestIsOrvuIoctl = 0x80066616;
  static constexpr unsigned long kGetStripeInfoIoctl = 0x80106619;
  static constexpr unsigned long kGetStripeOsdIoctl = 0x8218661A;
  static constexpr unsigned long kMkFileWithStripeHintsIoctl = 0x4018661B;
  static constexpr unsigned long kGetInodeIdIoctl = 0x8028661E;
  static constexpr unsigned long kGetEntryInfoIoctl = 0x8044661F;

  static constexpr size_t kMountIdLen = 256;
  static constexpr size_t kCfgPathLen = 4096;
  static constexpr size_t kIdFieldLen = 27;  // 26 characters and a NUL
  static constexpr char kMagic[] = "_OrVU_";
  static constexpr size_t kMagicLen = 6;

  // A failed open leaves fd() at -1 and error_msg() "Failed to open <path>: <error text>"; every
  // later call then fails with the error of a bad descriptor.
  explicit IoctlTk(const std::string& path);
  ~IoctlTk();
  IoctlTk(const IoctlTk&) = delete;
  IoctlTk& operator=(const IoctlTk&) = delete;

  bool getMountID(std::string* id);
  bool getCfgFile(std::string* path);
  bool getRuntimeCfgFile(std::string* path);
  // True when the descriptor is on a mount of this file system; a wrong magic fails with EPROTO.
  bool testIsOrvu();
  bool getStripeInfo(unsigned* patternType, unsigned* chunkSize, unsigned short* numTargets);
  // Clears arg, puts index in its first word and runs the request; leaves error_msg() alone.
  bool getStripeOsd(unsigned index, orvu_ioctl_get_stripe_osd_arg_v2& arg);
  bool mkFileWithStripeHints(std::string name, unsigned hint1, unsigned hint2, unsigned hint3);
  // Sends at most the first 26 characters of entryId; inodeId is 0 on failure.
  bool getInodeID(const std::string& entryId, uint64_t& inodeId);
  // Owner, parent id, entry id, type and flags of the descriptor's entry (the name stays empty);
  // info is left unchanged on failure.
  bool GetEntryInfo(EntryInfo& info);

  // Reads the inode flags, sets or clears the case-folding flag and writes them back (also when
  // nothing changes). Failures: "Failed to get flags: " or "Failed to set flags: " + error text.
  bool SetDirCasefold(bool on);
  // Whether the case-folding flag is set; failure: the error text.
  bool GetDirCasefold(bool& on);

  int fd() const { return fd_; }
  const std::string& error_msg() const { return error_msg_; }

 private:
  // error_msg_ = prefix + the text of errno; errno is kept.
  void SetError(const char* prefix);
  bool TakeText(bool ok, char* copy, std::string* out);

  int fd_ = -1;
  std::string error_msg_;
};
