// The secondary's side of the copy of a mirror group's owed fall (SyncRedoLogMsg, far intent): the
// copy comes from the master but is taken as hostile input, kept as the record itself only when it
// is the fall of its own key, of a mirrored name, with a token and a keeper; a drop names one
// directory and name.
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/SyncRedoLogMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "tests/mds/kv/KvTestUtil.h"

namespace {

// Feeds puts and drops straight into `link_far::KeepCopy` over a fresh database and checks both
// the answer and what the database holds afterwards. Two kinds of record are covered: a far fall,
// looked up by its key, and a restore intent, looked up by its entry id. Each table starts from
// one acceptable record and changes it case by case, so a refusal points at the changed field.
// Cases share one database and often one key, so every case must remove its record before the
// next.
class FarFallCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}});
    db_->Init(dir_.Sub("meta.db"));
  }
  bool Stored(const std::string& key) {
    std::string value;
    return db_->Get(kv::kCfDefault, key, &value) == OrvuErr::OK;
  }
  // Declared before `db_` so that it is destroyed after it: the database closes while its
  // directory still exists.
  kvtest::TempDir dir_;
  std::unique_ptr<MetaKV> db_;
};

// The acceptable fall that the cases vary. `mirrored` has to be set here, since a record without
// it is refused.
kv::StoreIntent GroupFall() {
  kv::StoreIntent r = kv::FarFallRecord("SM", "h3", "000036B336275", 3, 0, 1767000000123);
  r.mirrored = true;
  return r;
}

TEST_F(FarFallCopyTest, OnlyTheGroupsFallOfItsOwnKeyIsKept) {
  const std::string key = kv::FarFallKey("SM", "h3");
  struct Case {
    const char* what;
    std::string key;
    kv::StoreIntent record;
    OrvuErr want;
  };
  // Builds a new record for each case, so one case's change cannot reach another.
  auto with = [](auto change) {
    kv::StoreIntent r = GroupFall();
    change(r);
    return r;
  };
  // The two name cases change the key together with the record. The two still agree, so the
  // refusal comes from the name or the length and not from a mismatch. 0x10000 is 65536, the first
  // value that does not fit 16 bits. `kOverwrite` alone is accepted; adding `kRelink` turns the
  // same record into a refused one.
  const Case cases[] = {
      {"the group's fall", key, GroupFall(), OrvuErr::OK},
      {"kept for a mirrored keeper, counted", key,
       with([](kv::StoreIntent& r) { r.flags = kv::StoreIntent::kToMirrored | kv::StoreIntent::kCounted; }),
       OrvuErr::OK},
      {"another name's key", kv::FarFallKey("SM", "h4"), GroupFall(), OrvuErr::InvalidArgument},
      {"a plain directory's record", key, with([](kv::StoreIntent& r) { r.mirrored = false; }),
       OrvuErr::InvalidArgument},
      {"no token", key, with([](kv::StoreIntent& r) { r.fall_token = 0; }), OrvuErr::InvalidArgument},
      {"no keeper", key, with([](kv::StoreIntent& r) { r.to_owner = 0; }), OrvuErr::InvalidArgument},
      {"a keeper past 16 bits", key, with([](kv::StoreIntent& r) { r.to_owner = 0x10000; }),
       OrvuErr::InvalidArgument},
      {"a rename's over the name", key,
       with([](kv::StoreIntent& r) { r.flags = kv::StoreIntent::kOverwrite; }), OrvuErr::OK},
      {"an insert's, keeping the old name's record", key,
       with([](kv::StoreIntent& r) { r.flags = kv::StoreIntent::kOverwrite | kv::StoreIntent::kRelink; }),
       OrvuErr::InvalidArgument},
      {"a parent's name", kv::FarFallKey("SM", ".."), with([](kv::StoreIntent& r) { r.name = ".."; }),
       OrvuErr::InvalidArgument},
      {"a key past the bound", kv::FarFallKey("SM", std::string(1100, 'n')),
       with([](kv::StoreIntent& r) { r.name = std::string(1100, 'n'); }), OrvuErr::InvalidArgument},
  };
  // A refused put must also leave nothing under its key. The delete at the end matters because
  // most cases use the same key: a record left by an accepted case would make the next refused one
  // look stored.
  for (const Case& c : cases) {
    EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, c.key, c.record.Encode()), c.want) << c.what;
    EXPECT_EQ(Stored(c.key), c.want == OrvuErr::OK) << c.what;
    (void)db_->Delete(kv::kCfDefault, c.key, false);
  }
  EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, key, "1\0garbage"), OrvuErr::InvalidArgument);
  EXPECT_FALSE(Stored(key));
}

// A drop carries no record, so its key alone must name the target. The first bad key has a
// directory and no name, the second has one part too many. Neither may touch the record of h3,
// which only its exact key removes.
TEST_F(FarFallCopyTest, ADropTakesTheRecordOfItsDirectoryAndNameOnly) {
  const std::string key = kv::FarFallKey("SM", "h3");
  ASSERT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, key, GroupFall().Encode()), OrvuErr::OK);
  EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpDelete, kv::kFarFallPrefix + "SM", ""),
            OrvuErr::InvalidArgument);
  EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpDelete, kv::kFarFallPrefix + "SM/a/b", ""),
            OrvuErr::InvalidArgument);
  EXPECT_TRUE(Stored(key));
  EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpDelete, key, ""), OrvuErr::OK);
  EXPECT_FALSE(Stored(key));
}

// A restore from the group's bin into server 3's T3: the secondary keeps the intent itself, so
// that its bin copy stands while the far name may hold the file (HasRestoreIntent), and a drop
// takes it.
kv::StoreIntent GroupRestore() { return kv::RestoreIntent("T3", "h", "000036B336275", false, 3, true); }

TEST_F(FarFallCopyTest, ARestoreFromTheGroupsBinIsKeptAsItsIntent) {
  struct Case {
    const char* what;
    std::string key;  // empty: the record's own
    kv::StoreIntent record;
    OrvuErr want;
  };
  auto with = [](auto change) {
    kv::StoreIntent r = GroupRestore();
    change(r);
    return r;
  };
  // An empty key means the record's own, so a changed name or id still matches its key and is
  // refused for itself. Only the case with name g pairs a key with a different record. Clearing
  // `flags` takes away the mark of the group's bin, while the counted case adds its bit and keeps
  // that mark.
  const Case cases[] = {
      {"the group's restore", "", GroupRestore(), OrvuErr::OK},
      {"into a mirrored directory", "", kv::RestoreIntent("T3", "h", "000036B336275", true, 3, true), OrvuErr::OK},
      {"another name's key", with([](kv::StoreIntent& r) { r.name = "g"; }).Key(), GroupRestore(),
       OrvuErr::InvalidArgument},
      {"a bin copy in the plain tree", "", with([](kv::StoreIntent& r) { r.flags = 0; }), OrvuErr::InvalidArgument},
      {"counted", "", with([](kv::StoreIntent& r) { r.flags |= kv::StoreIntent::kCounted; }),
       OrvuErr::InvalidArgument},
      {"no server", "", with([](kv::StoreIntent& r) { r.to_owner = 0; }), OrvuErr::InvalidArgument},
      {"a server past 16 bits", "", with([](kv::StoreIntent& r) { r.to_owner = 0x10000; }), OrvuErr::InvalidArgument},
      {"a parent's name", "", with([](kv::StoreIntent& r) { r.name = ".."; }), OrvuErr::InvalidArgument},
      {"a path for an id", "", with([](kv::StoreIntent& r) { r.eid = "../x"; }), OrvuErr::InvalidArgument},
  };
  for (const Case& c : cases) {
    const std::string key = c.key.empty() ? c.record.Key() : c.key;
    EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, key, c.record.Encode()), c.want) << c.what;
    // The lookup goes by entry id, which nearly all cases share, so the intent is deleted after
    // each case. One left over would answer for the next refused record.
    EXPECT_EQ(kv::HasRestoreIntent(*db_, c.record.eid), c.want == OrvuErr::OK) << c.what;
    EXPECT_FALSE(Stored(link_far::kCopyPrefix + key)) << c.what << ": kept as a copy to undo";
    (void)kv::DeleteStoreIntent(*db_, c.record);
  }
  const kv::StoreIntent in = GroupRestore();
  ASSERT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, in.Key(), in.Encode()), OrvuErr::OK);
  // This drop passes the encoded intent along with its key, unlike the drop of a fall, which
  // passes an empty value.
  EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpDelete, in.Key(), in.Encode()), OrvuErr::OK);
  EXPECT_FALSE(kv::HasRestoreIntent(*db_, in.eid));
}

}  // namespace
