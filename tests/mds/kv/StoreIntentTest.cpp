#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KvTestUtil.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"

using kvtest::FakeEnv;
using kvtest::TempDir;

namespace {

kv::StoreIntent Intent(const std::string& eid, const std::string& name) {
  kv::StoreIntent in;
  in.op = kv::StoreIntent::Op::kUnlinkFile;
  in.flags = kv::StoreIntent::kRemoveInode | kv::StoreIntent::kPending;
  in.peid = "P-1";
  in.name = name;
  in.eid = eid;
  in.mirrored = true;
  return in;
}

class StoreIntentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
  }
  LocalKV::KeyValueList Intents() {
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv::ListStoreIntents(*kv_, 100, out), OrvuErr::OK);
    return out;
  }
  bool Has(kv::MdsCf cf, const std::string& key) {
    std::string v;
    return kv_->Get(cf, key, &v) == OrvuErr::OK;
  }

  TempDir dir_;
  FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
};

}  // namespace

TEST(StoreIntentCodecTest, RoundTripAndEveryDamageIsRefusedWithWhatFailed) {
  const kv::StoreIntent in = Intent("E-1", "a b");
  const std::string good = in.Encode();
  kv::StoreIntent out;
  std::string what;
  ASSERT_TRUE(kv::StoreIntent::Decode(good, out, &what));
  EXPECT_EQ(out.op, in.op);
  EXPECT_EQ(out.flags, in.flags);
  EXPECT_EQ(out.peid, in.peid);
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.eid, in.eid);
  EXPECT_TRUE(out.mirrored);
  // A peer's removal keeps its twin flag and has a key of its own beside the file's other intents.
  kv::StoreIntent peer = in;
  peer.op = kv::StoreIntent::Op::kPeerRemove;
  peer.flags = kv::StoreIntent::kWithTwin;
  ASSERT_TRUE(kv::StoreIntent::Decode(peer.Encode(), out, &what)) << what;
  EXPECT_EQ(out.op, kv::StoreIntent::Op::kPeerRemove);
  EXPECT_EQ(out.flags, kv::StoreIntent::kWithTwin);
  EXPECT_NE(peer.Key(), in.Key());
  // Every truncation of a good value.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(kv::StoreIntent::Decode(good.substr(0, n), out, &what)) << n;
  }
  const std::string nul(1, '\0');
  struct Case {
    std::string value;
    const char* failed;
  } cases[] = {
      {"2" + nul + "1" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p", "version"},
      {"1" + nul + "12" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p", "operation"},
      // A move carries its target; no other operation does.
      {"1" + nul + "5" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p", "field count"},
      {good + nul + "T" + nul + "t", "field count"},
      {"1" + nul + "5" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p" + nul + nul + "t", "target id"},
      {"1" + nul + "5" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p" + nul + "T" + nul, "target name"},
      {"1" + nul + "x" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p", "operation"},
      {"1" + nul + "1" + nul + "99999999999" + nul + "P" + nul + "n" + nul + "E" + nul + "p", "flags"},
      {"1" + nul + "1" + nul + "-1" + nul + "P" + nul + "n" + nul + "E" + nul + "p", "flags"},
      {"1" + nul + "1" + nul + "0" + nul + nul + "n" + nul + "E" + nul + "p", "parent id"},
      {"1" + nul + "1" + nul + "0" + nul + "P" + nul + nul + "E" + nul + "p", "name"},
      {"1" + nul + "1" + nul + "0" + nul + "P" + nul + "n" + nul + nul + "p", "entry id"},
      {"1" + nul + "1" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "x", "mirrored"},
      {good + nul + "extra", "field count"},
      {"garbage", "field count"},
  };
  for (const Case& c : cases) {
    what.clear();
    EXPECT_FALSE(kv::StoreIntent::Decode(c.value, out, &what)) << c.failed;
    EXPECT_EQ(what, c.failed);
  }
}

TEST(StoreIntentCodecTest, FarIntentsKeepTheirOwnerAndAKeyPerDirectory) {
  // A far link, a directory made at another server and a restore from the bin carry the far
  // server's id.
  for (const auto op : {kv::StoreIntent::Op::kLinkFar, kv::StoreIntent::Op::kMkDirFar, kv::StoreIntent::Op::kRestore}) {
    SCOPED_TRACE(static_cast<uint32_t>(op));
    kv::StoreIntent in = Intent("E-1", "a");
    in.op = op;
    in.flags = kv::StoreIntent::kCounted | kv::StoreIntent::kToMirrored | (3u << kv::StoreIntent::kLinksShift);
    in.to_owner = 7;
    kv::StoreIntent out;
    std::string what;
    ASSERT_TRUE(kv::StoreIntent::Decode(in.Encode(), out, &what)) << what;
    EXPECT_EQ(out.op, op);
    EXPECT_EQ(out.to_owner, 7u);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.Key(), in.Key());
    // The same name in another directory is another intent.
    kv::StoreIntent other = in;
    other.peid = "Q-2";
    EXPECT_NE(other.Key(), in.Key());
    // No owner, owner 0, or not a number.
    const std::string nul(1, '\0');
    const std::string head = "1" + nul + std::to_string(static_cast<uint32_t>(op)) + nul + "0" + nul + "P" + nul +
                             "n" + nul + "E" + nul + "p";
    EXPECT_FALSE(kv::StoreIntent::Decode(head, out, &what));
    EXPECT_EQ(what, "field count");
    EXPECT_FALSE(kv::StoreIntent::Decode(head + nul + "0", out, &what));
    EXPECT_EQ(what, "far owner");
    EXPECT_FALSE(kv::StoreIntent::Decode(head + nul + "x", out, &what));
    EXPECT_EQ(what, "far owner");
  }
  // A far owner on an operation that has none.
  kv::StoreIntent unlink = Intent("E-1", "a");
  kv::StoreIntent out;
  std::string what;
  EXPECT_FALSE(kv::StoreIntent::Decode(unlink.Encode() + std::string(1, '\0') + "4", out, &what));
  EXPECT_EQ(what, "field count");
  // A far directory's intent has a key of its own beside the local mkdir's of the same entry.
  kv::StoreIntent local = Intent("E-1", "a");
  local.op = kv::StoreIntent::Op::kMkDir;
  kv::StoreIntent far = local;
  far.op = kv::StoreIntent::Op::kMkDirFar;
  far.to_owner = 2;
  EXPECT_NE(local.Key(), far.Key());
}

// An owed fall keeps its token through every rewrite; one written before tokens were kept reads
// as having none; a token on any other record, or one that is 0 or not a number, is damage.
TEST(StoreIntentCodecTest, AnOwedFallKeepsItsTokenAndOlderRecordsReadWithout) {
  const kv::StoreIntent fall = kv::FarFallRecord("D-2", "n", "E-1", 1, kv::StoreIntent::kCounted, 1766190000123ull);
  kv::StoreIntent out;
  std::string what;
  ASSERT_TRUE(kv::StoreIntent::Decode(fall.Encode(), out, &what)) << what;
  EXPECT_EQ(out.fall_token, 1766190000123ull);
  EXPECT_EQ(out.to_owner, 1u);
  EXPECT_EQ(out.flags, kv::StoreIntent::kCounted);
  EXPECT_EQ(out.Encode(), fall.Encode());
  kv::StoreIntent old = fall;
  old.fall_token = 0;
  const std::string old_value = old.Encode();
  const std::string nul(1, '\0');
  EXPECT_EQ(old_value + nul + "1766190000123", fall.Encode());
  out.fall_token = 7;
  ASSERT_TRUE(kv::StoreIntent::Decode(old_value, out, &what)) << what;
  EXPECT_EQ(out.fall_token, 0u);
  struct Case {
    std::string value;
    const char* failed;
  } cases[] = {
      {old_value + nul + "0", "fall token"},
      {old_value + nul, "fall token"},
      {old_value + nul + "12x", "fall token"},
      {old_value + nul + "99999999999999999999", "fall token"},
      {old_value + nul + "1" + nul + "2", "field count"},
      // Only a far link's record carries one: a directory made far away has none.
      {"1" + nul + "10" + nul + "0" + nul + "P" + nul + "n" + nul + "E" + nul + "p" + nul + "2" + nul + "5",
       "field count"},
  };
  for (const Case& c : cases) {
    what.clear();
    EXPECT_FALSE(kv::StoreIntent::Decode(c.value, out, &what)) << c.failed;
    EXPECT_EQ(what, c.failed);
  }
  // The bin of an unlink into one rides beside the token, its path last; a path with a NUL is
  // kept empty, a bin without a token is not kept.
  kv::StoreIntent binned = fall;
  binned.recycle_id = 5;
  binned.bin_path = "/r/a b";
  ASSERT_TRUE(kv::StoreIntent::Decode(binned.Encode(), out, &what)) << what;
  EXPECT_EQ(out.recycle_id, 5u);
  EXPECT_EQ(out.bin_path, "/r/a b");
  EXPECT_EQ(out.fall_token, fall.fall_token);
  EXPECT_EQ(binned.Encode(), fall.Encode() + nul + "5" + nul + "/r/a b");
  binned.bin_path = std::string("/r/") + nul + "x";
  ASSERT_TRUE(kv::StoreIntent::Decode(binned.Encode(), out, &what)) << what;
  EXPECT_EQ(out.recycle_id, 5u);
  EXPECT_EQ(out.bin_path, "");
  kv::StoreIntent tokenless = binned;
  tokenless.fall_token = 0;
  EXPECT_EQ(tokenless.Encode(), old_value);
  for (const Case& c : {Case{fall.Encode() + nul + "0" + nul + "/r", "recycle id"},
                        Case{fall.Encode() + nul + "x" + nul + "/r", "recycle id"},
                        Case{fall.Encode() + nul + "5" + nul + "/r" + nul + "more", "field count"}}) {
    what.clear();
    EXPECT_FALSE(kv::StoreIntent::Decode(c.value, out, &what)) << c.failed;
    EXPECT_EQ(what, c.failed);
  }
  // Tokens only grow, also when asked for within one millisecond.
  uint64_t last = kv::NewFarFallToken();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t next = kv::NewFarFallToken();
    ASSERT_GT(next, last);
    last = next;
  }
}

TEST(StoreIntentCodecTest, ARofNamesIntentsHaveKeysOfTheirOwnPerDirectory) {
  // The creation of a rof name, beside the plain and the directory creation and the hard link's
  // intent of the same entry and name, and the same name in another directory.
  kv::StoreIntent rof = Intent("E-1", "a");
  rof.op = kv::StoreIntent::Op::kCreate;
  rof.flags = kv::StoreIntent::kRofName;
  kv::StoreIntent plain = rof;
  plain.flags = 0;
  kv::StoreIntent dir = rof;
  dir.flags = kv::StoreIntent::kDirName;
  kv::StoreIntent link = rof;
  link.op = kv::StoreIntent::Op::kLinkAdd;
  link.flags = 0;
  kv::StoreIntent elsewhere = rof;
  elsewhere.peid = "Q-2";
  const std::set<std::string> keys = {rof.Key(), plain.Key(), dir.Key(), link.Key(), elsewhere.Key()};
  EXPECT_EQ(keys.size(), 5u);
  kv::StoreIntent out;
  std::string what;
  ASSERT_TRUE(kv::StoreIntent::Decode(rof.Encode(), out, &what)) << what;
  EXPECT_EQ(out.Key(), rof.Key());
  // A name's removal keeps the count (capped) and the ids; its key ignores the count.
  const kv::StoreIntent gone = kv::RofNameGoneIntent("P-1", "a", "E-1", 0x20000, true);
  EXPECT_EQ(gone.op, kv::StoreIntent::Op::kRofNameGone);
  EXPECT_EQ(gone.flags >> kv::StoreIntent::kLinksShift, kv::StoreIntent::kLinksMax);
  EXPECT_TRUE(gone.mirrored);
  EXPECT_EQ(gone.Key(), kv::RofNameGoneIntent("P-1", "a", "E-1", 3, true).Key());
  EXPECT_NE(gone.Key(), kv::RofNameGoneIntent("Q-2", "a", "E-1", 3, true).Key());
}

TEST(StoreIntentCodecTest, AMoveKeepsItsTargetAndAKeyOfItsOwn) {
  kv::StoreIntent in = Intent("E-1", "a");
  in.op = kv::StoreIntent::Op::kMove;
  in.flags = 0;
  in.to_peid = "T-1";
  in.to_name = "b c";
  kv::StoreIntent out;
  std::string what;
  ASSERT_TRUE(kv::StoreIntent::Decode(in.Encode(), out, &what)) << what;
  EXPECT_EQ(out.op, kv::StoreIntent::Op::kMove);
  EXPECT_EQ(out.to_peid, "T-1");
  EXPECT_EQ(out.to_name, "b c");
  EXPECT_EQ(out.Key(), in.Key());
  // Beside the create intent of the target name and the unlink intent of the source name.
  kv::StoreIntent unlink = Intent("E-1", "a");
  EXPECT_NE(in.Key(), unlink.Key());
  // Every truncation before the target name's first byte (a shorter name is still a name).
  const std::string value = in.Encode();
  for (size_t n = 0; n <= value.size() - in.to_name.size(); ++n) {
    EXPECT_FALSE(kv::StoreIntent::Decode(value.substr(0, n), out, &what)) << n;
  }
}

TEST_F(StoreIntentTest, TheRecordAndItsIntentComeAndGoTogether) {
  DisposalEntry e;
  e.eid = "E-1";
  e.peid = "P-1";
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    const kv::MdsCf cf = pending ? kv::kCfPendingDisposal : kv::kCfDisposal;
    const kv::StoreIntent in = Intent("E-1", "f");
    ASSERT_EQ(kv::DisposalAppendWithIntent(*kv_, "E-1", e, pending, in), OrvuErr::OK);
    EXPECT_TRUE(Has(cf, "E-1"));
    LocalKV::KeyValueList listed = Intents();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, in.Key());
    EXPECT_EQ(listed[0].second, in.Encode());
    ASSERT_EQ(kv::DisposalDropWithIntent(*kv_, "E-1", pending, in), OrvuErr::OK);
    EXPECT_FALSE(Has(cf, "E-1"));
    EXPECT_TRUE(Intents().empty());
  }
  // Only the prefix is listed: keys just below and above it stay out.
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "store_intent", "x"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "store_intent0", "x"), OrvuErr::OK);
  ASSERT_EQ(kv::PutStoreIntent(*kv_, Intent("E-2", "g"), false), OrvuErr::OK);
  EXPECT_EQ(Intents().size(), 1u);
  ASSERT_EQ(kv::DeleteStoreIntent(*kv_, Intent("E-2", "g")), OrvuErr::OK);
  EXPECT_TRUE(Intents().empty());
}

// The traces of a fall go with their inode, and only its own: an id that begins like it keeps
// its traces.
TEST_F(StoreIntentTest, AnInodesFallTracesGoWithItAlone) {
  for (const char* dir : {"D-1", "D-2"}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(kv_->Put(kv::kCfDefault, kv::FarFellKey("E-1", dir, "n" + std::to_string(i)), "5"), OrvuErr::OK);
    }
  }
  ASSERT_EQ(kv_->Put(kv::kCfDefault, kv::FarFellKey("E-10", "D-1", "n"), "5"), OrvuErr::OK);
  ASSERT_EQ(kv::DropFarFells(*kv_, "E-1"), OrvuErr::OK);
  for (const char* dir : {"D-1", "D-2"}) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Has(kv::kCfDefault, kv::FarFellKey("E-1", dir, "n" + std::to_string(i))));
  }
  EXPECT_TRUE(Has(kv::kCfDefault, kv::FarFellKey("E-10", "D-1", "n")));
  EXPECT_EQ(kv::DropFarFells(*kv_, "E-1"), OrvuErr::OK);
}

// A finished create's intent waits to be deleted (DeferDeleteStoreIntent). A later change of the
// same entry must find its own intent stored and alone: an unlink's intent has the create's key
// (written unsynced, it must outlive the next synced batch of anyone), and a rename over the name
// has one of its own, beside which start-up would first finish the create's (removing the
// renamed-over file's twin the rename's intent needs).
TEST_F(StoreIntentTest, AFinishedCreatesDeferredDeleteNeverTakesOrSitsBesideALaterIntentOfItsEntry) {
  kv::StoreIntent create = Intent("E-1", "f");
  create.op = kv::StoreIntent::Op::kCreate;
  create.flags = 0;
  kv::StoreIntent unlink = Intent("E-1", "f");
  unlink.flags = kv::StoreIntent::kRemoveInode;
  kv::StoreIntent over = unlink;
  over.flags |= kv::StoreIntent::kOverwrite;
  const struct Case {
    const char* name;
    kv::StoreIntent later;
  } cases[] = {{"unlink of the created name", unlink}, {"rename over the created name", over}};
  DisposalEntry e;
  e.eid = "E-9";
  e.peid = "P-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kv::PutStoreIntent(*kv_, create, false), OrvuErr::OK);
    kv::DeferDeleteStoreIntent(*kv_, create);
    ASSERT_EQ(kv::PutStoreIntent(*kv_, c.later, false), OrvuErr::OK);
    const auto only_later = [&] {
      LocalKV::KeyValueList listed = Intents();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].first, c.later.Key());
      EXPECT_EQ(listed[0].second, c.later.Encode());
    };
    only_later();
    // Another entry's batches, unsynced (an unlink's) and synced.
    ASSERT_EQ(kv::DisposalAppendWithIntent(*kv_, "E-9", e, false, Intent("E-9", "g")), OrvuErr::OK);
    ASSERT_EQ(kv::DisposalDropWithIntent(*kv_, "E-9", false, Intent("E-9", "g")), OrvuErr::OK);
    ASSERT_EQ(kv::PutStoreIntent(*kv_, Intent("E-9", "g"), true), OrvuErr::OK);
    ASSERT_EQ(kv::DeleteStoreIntent(*kv_, Intent("E-9", "g")), OrvuErr::OK);
    only_later();
    ASSERT_EQ(kv::DeleteStoreIntent(*kv_, c.later), OrvuErr::OK);
  }
  // Another entry's unsynced intent leaves the delete waiting for the next synced batch.
  ASSERT_EQ(kv::PutStoreIntent(*kv_, create, false), OrvuErr::OK);
  kv::DeferDeleteStoreIntent(*kv_, create);
  ASSERT_EQ(kv::PutStoreIntent(*kv_, Intent("E-10", "f"), false), OrvuErr::OK);
  EXPECT_EQ(Intents().size(), 2u);
  // An unlink's batch is not synced: the delete still waits.
  ASSERT_EQ(kv::DisposalAppendWithIntent(*kv_, "E-9", e, false, Intent("E-9", "g")), OrvuErr::OK);
  EXPECT_EQ(Intents().size(), 3u);
  ASSERT_EQ(kv::PutStoreIntent(*kv_, Intent("E-9", "g"), true), OrvuErr::OK);
  LocalKV::KeyValueList listed = Intents();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, Intent("E-10", "f").Key());
  EXPECT_EQ(listed[1].first, Intent("E-9", "g").Key());
}

// Only a restore's own intent of that entry holds the bin back: not one of another entry whose id
// begins the same, nor another intent of the entry, nor a name that reads "restore".
TEST_F(StoreIntentTest, ARestoresIntentIsFoundByItsEntryAlone) {
  kv::StoreIntent restore = Intent("E-1", "f");
  restore.op = kv::StoreIntent::Op::kRestore;
  restore.peid = "D-1";
  restore.to_owner = 1;
  kv::StoreIntent named_restore = Intent("E-1", "restore");
  kv::StoreIntent longer = restore;
  longer.eid = "E-10";
  ASSERT_EQ(kv::PutStoreIntent(*kv_, named_restore, false), OrvuErr::OK);
  ASSERT_EQ(kv::PutStoreIntent(*kv_, longer, false), OrvuErr::OK);
  EXPECT_FALSE(kv::HasRestoreIntent(*kv_, "E-1"));
  EXPECT_TRUE(kv::HasRestoreIntent(*kv_, "E-10"));
  ASSERT_EQ(kv::PutStoreIntent(*kv_, restore, false), OrvuErr::OK);
  EXPECT_TRUE(kv::HasRestoreIntent(*kv_, "E-1"));
  // Asked by the restore itself: only another one counts.
  EXPECT_FALSE(kv::HasRestoreIntent(*kv_, "E-1", restore.Key()));
  kv::StoreIntent elsewhere = restore;
  elsewhere.peid = "D-2";
  EXPECT_TRUE(kv::HasRestoreIntent(*kv_, "E-1", elsewhere.Key()));
  ASSERT_EQ(kv::DeleteStoreIntent(*kv_, restore), OrvuErr::OK);
  EXPECT_FALSE(kv::HasRestoreIntent(*kv_, "E-1"));
}
