// The check both sides of a resync apply to the group's records of the default family, here for
// the traces of the falls a mirrored keeper carried out: the key names one mirrored rof inode, a
// directory and a name, each a single component, and the value is the fall's token.
#include "mds/resync/GroupIntentRecords.h"

#include <gtest/gtest.h>

#include <string>

#include "mds/kv/StoreIntent.h"

namespace {

TEST(GroupIntentRecordsTest, AFallsTraceIsTakenOnlyWellFormedAndOfAMirroredRofInode) {
  const std::string eid = "1400026B3356B3";
  const auto mirrored = [&](const std::string& id) { return id == eid; };
  const auto any_dir = [](const std::string&) { return true; };
  const std::string good = kv::FarFellKey(eid, "T1", "h1-72");
  struct Case {
    const char* what;
    std::string key;
    std::string value;
    const char* why;  // nullptr: taken
  };
  const Case cases[] = {
      {"a trace", good, "1767000000123", nullptr},
      {"the largest token", good, "18446744073709551615", nullptr},
      {"the plain inode of the member", kv::FarFellKey("900016B3355D4", "T1", "h1"), "17", "rof inode not mirrored"},
      {"no token", good, "", "token"},
      {"token 0", good, "0", "token"},
      {"a token past 64 bits", good, "18446744073709551616", "token"},
      {"a signed token", good, "-5", "token"},
      {"a token with a tail", good, std::string("12\0x", 4), "token"},
      {"no name", kv::kFarFellPrefix + eid + "/T1", "17", "key"},
      {"an empty name", kv::kFarFellPrefix + eid + "/T1/", "17", "key"},
      {"a name with a slash", kv::kFarFellPrefix + eid + "/T1/a/b", "17", "key"},
      {"a parent name", kv::FarFellKey(eid, "..", "h1"), "17", "key"},
      {"no entry id", kv::kFarFellPrefix + "/T1/h1", "17", "key"},
      {"a key past the bound", kv::FarFellKey(eid, "T1", std::string(1100, 'n')), "17", "size"},
  };
  for (const Case& c : cases) {
    std::string why;
    const bool taken = resync::IsGroupIntentRecord(c.key, c.value, any_dir, &why, mirrored);
    EXPECT_EQ(taken, c.why == nullptr) << c.what;
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why) << c.what;
    }
  }
  // The resync streams the traces' range.
  bool listed = false;
  for (const auto& [first, last] : resync::GroupIntentRanges()) {
    listed = listed || (good >= first && good < last);
  }
  EXPECT_TRUE(listed);
}

// A restore from the group's bin into another server's directory is carried whether or not it is
// still under way: until it ends, neither member's bin copy may go to the collector.
TEST(GroupIntentRecordsTest, ARestoreFromTheGroupsBinIsCarried) {
  const auto any_dir = [](const std::string&) { return true; };
  const kv::StoreIntent in = kv::RestoreIntent("T3", "h", "000036B336275", false, 3, true);
  std::string why;
  EXPECT_TRUE(resync::IsGroupIntentRecord(in.Key(), in.Encode(), any_dir, &why)) << why;
  const kv::StoreIntent plain = kv::RestoreIntent("T3", "h", "000036B336275", false, 3, false);
  EXPECT_FALSE(resync::IsGroupIntentRecord(plain.Key(), plain.Encode(), any_dir, &why));
  EXPECT_EQ(why, "not a restore from the group's bin");
  kv::StoreIntent far = in;
  far.name = "g";
  EXPECT_FALSE(resync::IsGroupIntentRecord(in.Key(), far.Encode(), any_dir, &why)) << "another name's key";
}

}  // namespace
