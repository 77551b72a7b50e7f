/*
 * Checks that an ACL survives encoding to its extended-attribute bytes and back, that it folds
 * together with a file mode, and that it prints as text. Each test loads entries through the
 * mutable entries() list, runs one conversion and compares the result with literal values. The
 * byte-level cases also reuse one encoded value, cutting it at chosen offsets to see what a
 * partial decode leaves behind.
 */
#include "mds/storage/PosixACL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<char> Bytes(std::initializer_list<int> b) {
  std::vector<char> v;
  // The cast lets callers list bytes above 127, such as 0xe8, which a braced list of char could
  // reject as narrowing.
  for (int x : b) v.push_back(static_cast<char>(x));
  return v;
}

// owner rwx, named user 1000 r-x, group r-x, mask rwx, other r-x.
std::vector<ACLEntry> Sample(bool namedUser) {
  std::vector<ACLEntry> e{{ACLEntry::kUserObj, 7, 0}};
  // The named user has to stay second, because the round-trip test changes its perm through index
  // 1.
  if (namedUser) e.push_back({ACLEntry::kUser, 5, 1000});
  e.push_back({ACLEntry::kGroupObj, 5, 0});
  e.push_back({ACLEntry::kMask, 7, 0});
  e.push_back({ACLEntry::kOther, 5, 0});
  return e;
}

uint16_t PermOf(const PosixACL& acl, uint16_t tag) {
  for (const ACLEntry& e : acl.entries()) {
    if (e.tag == tag) return e.perm;
  }
  // No entry carries the tag; 0xffff matches none of the perms expected here, so a missing entry
  // fails the comparison.
  return 0xffff;
}

TEST(PosixACLTest, ValueRoundTripAndHostileValues) {
  PosixACL acl;
  // The leftover 'x' shows that encoding replaces the buffer instead of appending to it.
  std::vector<char> value{'x'};
  acl.encodeXAttr(value);
  EXPECT_EQ(value, Bytes({2, 0, 0, 0}));
  EXPECT_TRUE(acl.decodeXAttr(value));
  EXPECT_TRUE(acl.entries().empty());

  acl.entries() = Sample(true);
  acl.entries()[1].perm = 0x1005;  // higher bits travel unchanged
  acl.encodeXAttr(value);
  ASSERT_EQ(value.size(), 4u + 8 * 5);
  // Skipping the 4-byte header and the first 8-byte entry gives offset 12. The fields are
  // little-endian: tag 2, perm 0x1005 as 05 10, id 1000 (0x3e8) as e8 03 00 00.
  EXPECT_EQ(std::vector<char>(value.begin() + 12, value.begin() + 20), Bytes({2, 0, 5, 0x10, 0xe8, 3, 0, 0}));
  PosixACL back;
  EXPECT_TRUE(back.decodeXAttr(value));
  EXPECT_EQ(back.entries(), acl.entries());

  // A cut entry: what is complete stays, the rest is zero; the call answers false.
  std::vector<char> cut(value.begin(), value.begin() + 4 + 8 * 2 + 5);
  EXPECT_FALSE(back.decodeXAttr(cut));
  ASSERT_EQ(back.entries().size(), 3u);
  EXPECT_EQ(back.entries()[2], (ACLEntry{ACLEntry::kGroupObj, 5, 0}));
  std::vector<char> one(value.begin(), value.begin() + 4 + 1);
  EXPECT_FALSE(back.decodeXAttr(one));
  ASSERT_EQ(back.entries().size(), 1u);
  // Only the low byte of the first tag was present, and half a field is dropped rather than kept.
  EXPECT_EQ(back.entries()[0], ACLEntry{});

  // Short or of another version: refused, entries kept.
  back.entries() = Sample(false);
  // The last value holds a whole entry after its header, so only the version can cause the
  // refusal.
  for (const std::vector<char>& bad : {Bytes({}), Bytes({2, 0, 0}), Bytes({1, 0, 0, 0}), Bytes({1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0})}) {
    EXPECT_FALSE(back.decodeXAttr(bad));
    EXPECT_EQ(back.entries(), Sample(false));
  }
}

TEST(PosixACLTest, ModeFolding) {
  PosixACL acl;
  acl.entries() = Sample(true);
  int mode = 0644;
  bool needs = false;
  ASSERT_EQ(acl.modifyModeBits(mode, needs), OrvuErr::OK);
  EXPECT_EQ(mode, 0644);
  EXPECT_TRUE(needs);
  EXPECT_EQ(PermOf(acl, ACLEntry::kUserObj), 6);
  EXPECT_EQ(PermOf(acl, ACLEntry::kMask), 4);
  EXPECT_EQ(PermOf(acl, ACLEntry::kOther), 4);
  EXPECT_EQ(PermOf(acl, ACLEntry::kGroupObj), 5) << "the mask stands for the group class";
  EXPECT_EQ(PermOf(acl, ACLEntry::kUser), 5);

  acl.entries() = Sample(false);
  // Preset to true so that the call must clear it; a mask without a named user does not need the
  // ACL.
  needs = true;
  ASSERT_EQ(acl.modifyModeBits(mode, needs), OrvuErr::OK);
  EXPECT_FALSE(needs);

  // Without a mask the owning group takes the group bits; type and set-id bits stay; the mode
  // is narrowed by the ACL as well.
  acl.entries() = {{ACLEntry::kUserObj, 0x15, 0}, {ACLEntry::kGroupObj, 1, 0}, {ACLEntry::kOther, 0, 0}};
  mode = 0106775;
  ASSERT_EQ(acl.modifyModeBits(mode, needs), OrvuErr::OK);
  // Owner 7 & 5 = 5, group 7 & 1 = 1, other 5 & 0 = 0, while 0106000 passes through.
  EXPECT_EQ(mode, 0106510);
  EXPECT_EQ(PermOf(acl, ACLEntry::kUserObj), 0x15);
  EXPECT_EQ(PermOf(acl, ACLEntry::kGroupObj), 1);

  struct Bad {
    const char* what;
    std::vector<ACLEntry> entries;
  };
  const Bad bad[] = {
      {"empty", {}},
      {"neither mask nor group", {{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kOther, 5, 0}}},
      {"unknown tag", {{ACLEntry::kUserObj, 7, 0}, {0x40, 7, 0}, {ACLEntry::kGroupObj, 5, 0}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    acl.entries() = b.entries;
    mode = 0755;
    EXPECT_EQ(acl.modifyModeBits(mode, needs), OrvuErr::InternalError);
    EXPECT_EQ(mode, 0755);
  }
}

TEST(PosixACLTest, TextForm) {
  PosixACL acl;
  acl.entries() = {{ACLEntry::kUser, 5, 1000}, {0x8000, 0x1004, 7}};
  // The tag prints as a signed 16-bit number, so 0x8000 becomes -32768; perm 0x1004 prints in
  // decimal as 4100.
  EXPECT_EQ(acl.ToStr(), "ACL Size: 2\nEntry[ tag: 2 perm: 5 id: 1000 ]\nEntry[ tag: -32768 perm: 4100 id: 7 ]\n");
}

}  // namespace
