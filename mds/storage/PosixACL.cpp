/*
 * Converts ACLs between the little-endian attribute value and a list of entries, and reconciles
 * such a list with a file mode. Le and PutLe work byte by byte, so the result doesn't depend on
 * the host's byte order or alignment. Decoding fills entries_, modifyModeBits narrows those
 * entries in place, and encoding writes them back in the same order, so a caller that wants the
 * narrowed ACL encodes after the fold.
 */
#include "mds/storage/PosixACL.h"


#include <fmt/format.h>

namespace {

uint32_t Le(const char* p, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void PutLe(std::vector<char>& out, uint32_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Narrows entry perm by the three mode bits at shift, and those mode bits by the new perm.
void Fold(ACLEntry& e, int& m, int shift) {
  // With m 0664, shift 3 and perm 5, allowed is 6, perm becomes 4 and m becomes 0644.
  const uint16_t allowed = static_cast<uint16_t>((m >> shift) & 7);
  e.perm = static_cast<uint16_t>(e.perm & (allowed | ~7u));
  const int bits = (m >> shift) & 7 & (e.perm & 7);
  m = (m & ~(7 << shift)) | (bits << shift);
}

}  // namespace

bool PosixACL::decodeXAttr(const std::vector<char>& value) {
  if (value.size() < kHeaderLen || Le(value.data(), 4) != kVersion) return false;
  const size_t body = value.size() - kHeaderLen;
  entries_.clear();
  // The extra slot leaves room for a last entry that is cut short.
  entries_.reserve(body / kEntryLen + 1);
  const char* p = value.data() + kHeaderLen;
  for (size_t i = 0; i < body / kEntryLen; ++i, p += kEntryLen) {
    entries_.push_back(ACLEntry{static_cast<uint16_t>(Le(p, 2)), static_cast<uint16_t>(Le(p + 2, 2)), Le(p + 4, 4)});
  }
  const size_t rest = body % kEntryLen;
  if (rest == 0) return true;
  ACLEntry cut;
  if (rest >= 2) cut.tag = static_cast<uint16_t>(Le(p, 2));
  if (rest >= 4) cut.perm = static_cast<uint16_t>(Le(p + 2, 2));
  entries_.push_back(cut);
  return false;
}

void PosixACL::encodeXAttr(std::vector<char>& value) const {
  value.clear();
  value.reserve(kHeaderLen + kEntryLen * entries_.size());
  PutLe(value, kVersion, 4);
  for (const ACLEntry& e : entries_) {
    PutLe(value, e.tag, 2);
    PutLe(value, e.perm, 2);
    PutLe(value, e.id, 4);
  }
}

OrvuErr PosixACL::modifyModeBits(int& mode, bool& needsACL) {
  needsACL = false;
  if (entries_.empty()) return OrvuErr::InternalError;
  // Folding works on a copy, so an error return leaves mode untouched, though entries folded
  // before it stay narrowed.
  int m = mode;
  ACLEntry* group_obj = nullptr;
  ACLEntry* mask = nullptr;
  for (ACLEntry& e : entries_) {
    switch (e.tag) {
      case ACLEntry::kUserObj:
        Fold(e, m, 6);
        break;
      case ACLEntry::kOther:
        Fold(e, m, 0);
        break;
      case ACLEntry::kUser:
      case ACLEntry::kGroup:
        needsACL = true;
        break;
      case ACLEntry::kGroupObj:
        group_obj = &e;
        break;
      case ACLEntry::kMask:
        mask = &e;
        break;
      default:
        return OrvuErr::InternalError;
    }
  }
  // When a mask exists, the group bits of the mode stand for it, and the owning group's entry
  // keeps its perm.
  ACLEntry* group_class = mask != nullptr ? mask : group_obj;
  if (group_class == nullptr) return OrvuErr::InternalError;
  Fold(*group_class, m, 3);
  mode = (mode & ~0777) | (m & 0777);
  return OrvuErr::OK;
}

std::string PosixACL::ToStr() {
  std::string out = fmt::format("ACL Size: {}\n", entries_.size());
  for (const ACLEntry& e : entries_) {
    // The signed cast prints a tag of 0xffff as -1.
    out += fmt::format("Entry[ tag: {} perm: {} id: {} ]\n", static_cast<int16_t>(e.tag), e.perm, e.id);
  }
  return out;
}
