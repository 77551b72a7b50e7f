// Feeds arbitrary bytes, as a damaged disk or a peer's resync stream could hold them, to the
// readers of the dentry, file-inode and directory-inode records. A record that is accepted and
// written again must read back and write the same bytes a second time.
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Valid records to damage, so that the fuzzer reaches past the heads without having to find a
// whole pattern block first: a file dentry with every optional field and a directory inode.
std::string ValidRecord(bool dirInode) {
  std::vector<char> buf(8192);
  auto pattern = std::make_shared<ECPattern>(0x80000, 1, 4);
  pattern->MutableStripeOsds().assign({1, 2, 3});
  if (dirInode) {
    DiskDirInode dir;
    dir.eid = "dir-1";
    dir.peid = "root";
    dir.stat.flags = 1;
    dir.stat.target_blocks = {1, 2};
    dir.pattern.reset(pattern->clone());
    auto [err, len] = dir.EncodeSelf(buf.data(), static_cast<unsigned>(buf.size()));
    return std::string(buf.data(), err == OrvuErr::OK ? len : 0);
  }
  DiskDentry d;
  d.eid = "f-1";
  d.entry_type = DirEntryType::kRegularFile;
  d.feature_flags = DiskDentry::kFlagInlined;
  DiskFileInode in(d.eid);
  in.feature_flags = DiskFileInode::kFlagOrigPeid | DiskFileInode::kFlagOrigUid | DiskFileInode::kFlagProjectId;
  in.orig_peid = "p-1";
  in.stat.flags = 1;
  in.stat.target_blocks = {1, 2, 3};
  in.pattern = pattern;
  in.s3_key = "k";
  in.etag = "e";
  DiskDentryAndFileInode::FlagsMap granted{{1, 1}};
  DiskDentryAndFileInode::FlagsMap shared{{2, 2}};
  return EncodeDentryRecord(d, in, granted, shared, true, buf.size());
}

}  // namespace

// First byte: which reader (bits 0-1), the support_standby setting (bit 2) and whether the rest
// is the record itself or, with bit 3, damage to a valid record: its first byte the length to
// cut to (0: no cut), then (offset, value) pairs to overwrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  std::string record(reinterpret_cast<const char*>(data + 1), size - 1);
  bool standby = (selector & 0x4) != 0;
  bool dirInode = (selector & 0x3) >= 2;
  if (selector & 0x8) {
    static const std::string kFile = ValidRecord(false);
    static const std::string kDir = ValidRecord(true);
    std::string damaged = dirInode ? kDir : kFile;
    for (size_t i = 1; i + 1 < record.size(); i += 2) {
      damaged[static_cast<uint8_t>(record[i]) % damaged.size()] = record[i + 1];
    }
    if (!record.empty() && record[0] != 0) damaged.resize(static_cast<uint8_t>(record[0]) % damaged.size());
    record = std::move(damaged);
  }
  switch (selector & 0x3) {
    case 0: FuzzDentry(record.data(), record.size(), false, standby ? kStripePatternFormatStandby : 0); break;
    case 1: FuzzDentry(record.data(), record.size(), true, standby ? kStripePatternFormatStandby : 0); break;
    default: FuzzDirInode(record.data(), record.size(), standby); break;
  }
  return 0;
}
