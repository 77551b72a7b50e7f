// Feeds arbitrary bytes, as a damaged disk or a peer's resync stream could hold them, to the
// readers of the dentry, file-inode and directory-inode records. A record that is accepted and
// written again must read back and write the same bytes a second time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DiskDirInode.h"

namespace {

constexpr uint32_t kMirrorGroup = 7;
constexpr uint32_t kLocalNode = 5;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string EncodeDentryRecord(DiskDentry& d, DiskFileInode& in, DiskDentryAndFileInode::FlagsMap& g,
                               DiskDentryAndFileInode::FlagsMap& s, bool asFileInode, size_t cap) {
  DiskDentryAndFileInode codec(d, in, &g, &s, kMirrorGroup, kLocalNode, 0);
  std::vector<char> buf(cap);
  auto [err, len] = asFileInode ? codec.EncodeFileInode(buf.data(), static_cast<unsigned>(buf.size()))
                                : codec.EncodeDentry(buf.data(), static_cast<unsigned>(buf.size()));
  if (err != OrvuErr::OK) return std::string();
  Check(len > 0 && len <= buf.size());
  return std::string(buf.data(), len);
}

void FuzzDentry(const char* data, size_t size, bool asFileInode, StripePatternFormat patternFormat) {
  DiskDentry d;
  DiskFileInode in;
  DiskDentryAndFileInode::FlagsMap granted;
  DiskDentryAndFileInode::FlagsMap shared;
  DiskDentryAndFileInode codec(d, in, &granted, &shared, kMirrorGroup, kLocalNode, patternFormat);
  OrvuErr err;
  uint32_t consumed;
  if (asFileInode) {
    std::tie(err, consumed) = codec.DecodeFileInode(data, static_cast<unsigned>(size));
  } else {
    DentryDecodeResult res = codec.DecodeDentry(data, static_cast<unsigned>(size));
    err = res.err;
    consumed = res.length;
  }
  Check(consumed <= size);
  if (err != OrvuErr::OK) {
    Check(consumed == 0);
    return;
  }
  size_t cap = size * 2 + 256;
  std::string first = EncodeDentryRecord(d, in, granted, shared, asFileInode, cap);
  // A file record that names a directory type but no id cannot become a readable directory dentry.
  if (first.empty() || (d.entry_type == DirEntryType::kDirectory && d.eid.empty())) return;

  DiskDentry d2;
  DiskFileInode in2;
  DiskDentryAndFileInode::FlagsMap granted2;
  DiskDentryAndFileInode::FlagsMap shared2;
  DiskDentryAndFileInode again(d2, in2, &granted2, &shared2, kMirrorGroup, kLocalNode, patternFormat);
  DentryDecodeResult res2 = again.DecodeDentry(first.data(), static_cast<unsigned>(first.size()));
  Check(res2.err == OrvuErr::OK && res2.length == first.size());
  // A directory dentry stores neither the inode nor the maps.
  if (d2.entry_type != DirEntryType::kDirectory) Check(in2 == in && granted2 == granted && shared2 == shared);
  Check(EncodeDentryRecord(d2, in2, granted2, shared2, asFileInode, cap) == first);
}

std::string EncodeDir(DiskDirInode& dir, size_t cap) {
  std::vector<char> buf(cap);
  auto [err, len] = dir.EncodeSelf(buf.data(), static_cast<unsigned>(buf.size()));
  if (err != OrvuErr::OK) return std::string();
  return std::string(buf.data(), len);
}

void FuzzDirInode(const char* data, size_t size, bool standby) {
  DiskDirInode dir;
  if (dir.DecodeToSelf(data, static_cast<unsigned>(size), "fuzz", standby) != OrvuErr::OK) return;
  Check(dir.pattern != nullptr);
  (void)dir.ToStr();
  size_t cap = size * 2 + 256;
  std::string first = EncodeDir(dir, cap);
  Check(!first.empty());
  DiskDirInode back;
  Check(back.DecodeToSelf(first.data(), static_cast<unsigned>(first.size()), "fuzz", standby) == OrvuErr::OK);
  Check(EncodeDir(back, cap) == first);
}

}  // namespace

// First byte: which reader (bits 0-1) and the support_standby setting (bit 2); the rest is the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  const char* record = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;
  bool standby = (selector & 0x4) != 0;
  switch (selector & 0x3) {
    case 0: FuzzDentry(record, len, false, standby ? kStripePatternFormatStandby : 0); break;
    case 1: FuzzDentry(record, len, true, standby ? kStripePatternFormatStandby : 0); break;
    default: FuzzDirInode(record, len, standby); break;
  }
  return 0;
}
