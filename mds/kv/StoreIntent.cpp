/*
 * Turns a StoreIntent into its stored text and back, and builds two kinds of intent ready to
 * store. Encode writes seven common fields and then those its operation adds; Decode splits the
 * value, works out from the operation and the number of fields which extras are present, and
 * checks each before use. The two must change together, since fields are known by position alone.
 * RofNameGoneIntent and RestoreIntent only fill in the struct; storing it is left to the caller.
 */
#include "mds/kv/StoreIntent.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kv {

namespace {
// These counts include the version field, and the first optional field sits at index 7. Decode
// uses kLinkFarFields also as the index of the fall token.
constexpr size_t kFields = 7;
constexpr size_t kMoveFields = 9;
constexpr size_t kLinkFarFields = 8;
// A far link's fields, its fall token, a recycle bin and a path.
constexpr size_t kMaxFields = kLinkFarFields + 3;
constexpr const char* kVersion = "1";
}  // namespace

std::string StoreIntent::Encode() const {
  const std::string fields[kFields] = {kVersion, std::to_string(static_cast<uint32_t>(op)), std::to_string(flags),
                                       peid, name, eid, mirrored ? "m" : "p"};
  std::string v;
  // The separator goes between fields and not after the last, so a trailing one would read as an
  // additional empty field. The ids and names must hold no NUL, or later fields would shift.
  for (size_t i = 0; i < kFields; ++i) {
    if (i != 0) v.push_back('\0');
    v += fields[i];
  }
  if (op == Op::kMove) {
    v.push_back('\0');
    v += to_peid;
    v.push_back('\0');
    v += to_name;
  }
  if (op == Op::kLinkFar || op == Op::kMkDirFar || op == Op::kRestore) {
    v.push_back('\0');
    v += std::to_string(to_owner);
  }
  // A far link thus has 8 fields, 9 with a token, or 11 with token, bin and path. A recycle bin
  // without a token is not written.
  if (op == Op::kLinkFar && fall_token != 0) {
    v.push_back('\0');
    v += std::to_string(fall_token);
    if (recycle_id != 0) {
      v.push_back('\0');
      v += std::to_string(recycle_id);
      v.push_back('\0');
      // The separator is already in place, so a path left out still counts as an empty field and
      // the total stays 11.
      if (bin_path.find('\0') == std::string::npos) v += bin_path;
    }
  }
  return v;
}

// `out` is assigned only after every check has passed, so a refused value leaves it as it was.
// `what` may be null and is set only on failure.
bool StoreIntent::Decode(const std::string& value, StoreIntent& out, std::string* what) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find('\0', start);
    parts.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Stops at the twelfth piece, which is enough for the count check below to refuse the value
    // without splitting a long one to its end.
    if (end == std::string::npos || parts.size() > kMaxFields) break;
    start = end + 1;
  }
  auto fail = [what](const char* field) {
    if (what != nullptr) *what = field;
    return false;
  };
  if (parts.size() < kFields || parts.size() > kMaxFields) return fail("field count");
  if (parts[0] != kVersion) return fail("version");
  auto number = [](const std::string& s, uint32_t& n) {
    // Digits only, because strtoul would also take blanks and a sign. Ten digits can still exceed
    // 32 bits: 4294967295 passes, 4294967296 is refused by the next test.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v > UINT32_MAX) return false;
    n = static_cast<uint32_t>(v);
    return true;
  };
  uint32_t op = 0;
  // The upper bound is the last enumerator, so an operation added after kRestore must replace it
  // here or its records are refused.
  if (!number(parts[1], op) || op < 1 || op > static_cast<uint32_t>(Op::kRestore)) return fail("operation");
  const bool with_owner = op == static_cast<uint32_t>(Op::kLinkFar) || op == static_cast<uint32_t>(Op::kMkDirFar) ||
                          op == static_cast<uint32_t>(Op::kRestore);
  const size_t fields = op == static_cast<uint32_t>(Op::kMove) ? kMoveFields : with_owner ? kLinkFarFields : kFields;
  // A far link's fall token came later: records written before it have none.
  const bool with_token = op == static_cast<uint32_t>(Op::kLinkFar) &&
                          (parts.size() == kLinkFarFields + 1 || parts.size() == kLinkFarFields + 3);
  const bool with_bin = with_token && parts.size() == kLinkFarFields + 3;
  // Ten fields on a far link fit neither form with a token and fail here, as does any other
  // operation with a wrong count.
  if (parts.size() != fields && !with_token) return fail("field count");
  StoreIntent r;
  r.op = static_cast<Op>(op);
  if (!number(parts[2], r.flags)) return fail("flags");
  if (parts[3].empty()) return fail("parent id");
  if (parts[4].empty()) return fail("name");
  if (parts[5].empty()) return fail("entry id");
  if (parts[6] != "m" && parts[6] != "p") return fail("mirrored");
  r.peid = parts[3];
  r.name = parts[4];
  r.eid = parts[5];
  r.mirrored = parts[6] == "m";
  if (r.op == Op::kMove) {
    if (parts[7].empty()) return fail("target id");
    if (parts[8].empty()) return fail("target name");
    r.to_peid = parts[7];
    r.to_name = parts[8];
  }
  if (with_owner && (!number(parts[7], r.to_owner) || r.to_owner == 0)) return fail("far owner");
  if (with_token) {
    const std::string& t = parts[kLinkFarFields];
    if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) return fail("fall token");
    // strtoull never clears errno, so an old ERANGE would otherwise condemn a good token. The
    // check is needed because 20 digits can exceed 64 bits, as 99999999999999999999 does.
    errno = 0;
    r.fall_token = std::strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE || r.fall_token == 0) return fail("fall token");
  }
  if (with_bin) {
    if (!number(parts[kLinkFarFields + 1], r.recycle_id) || r.recycle_id == 0) return fail("recycle id");
    // May be empty, which is what Encode writes for a path it could not store.
    r.bin_path = parts[kLinkFarFields + 2];
  }
  out = std::move(r);
  return true;
}

StoreIntent RofNameGoneIntent(const std::string& peid, const std::string& name, const std::string& eid,
                              uint32_t links, bool mirrored) {
  StoreIntent in;
  in.op = StoreIntent::Op::kRofNameGone;
  // The count is capped before the shift so that it fits the upper 16 bits: 3 links give 196608,
  // and 70000 are kept as 65535.
  in.flags = (links < StoreIntent::kLinksMax ? links : StoreIntent::kLinksMax) << StoreIntent::kLinksShift;
  in.peid = peid;
  in.name = name;
  in.eid = eid;
  in.mirrored = mirrored;
  return in;
}

// `to_owner` must not be 0, since Decode refuses a restore record without an owner.
StoreIntent RestoreIntent(const std::string& peid, const std::string& name, const std::string& eid, bool mirrored,
                          uint32_t to_owner, bool inode_mirrored) {
  StoreIntent in;
  in.op = StoreIntent::Op::kRestore;
  in.peid = peid;
  in.name = name;
  in.eid = eid;
  in.mirrored = mirrored;
  in.to_owner = to_owner;
  // `mirrored` is kept twice, as the record's own field and as kToMirrored, which describes
  // to_owner. With both arguments true the flags are 64 + 4096 = 4160.
  in.flags = (mirrored ? StoreIntent::kToMirrored : 0) | (inode_mirrored ? StoreIntent::kInodeMirrored : 0);
  return in;
}

}  // namespace kv
