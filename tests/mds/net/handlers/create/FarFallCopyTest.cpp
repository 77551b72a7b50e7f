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
  kvtest::TempDir dir_;
  std::unique_ptr<MetaKV> db_;
};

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
  auto with = [](auto change) {
    kv::StoreIntent r = GroupFall();
    change(r);
    return r;
  };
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
  for (const Case& c : cases) {
    EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, c.key, c.record.Encode()), c.want) << c.what;
    EXPECT_EQ(Stored(c.key), c.want == OrvuErr::OK) << c.what;
    (void)db_->Delete(kv::kCfDefault, c.key, false);
  }
  EXPECT_EQ(link_far::KeepCopy(*db_, SyncRedoLogMsg::kOpPut, key, "1\0garbage"), OrvuErr::InvalidArgument);
  EXPECT_FALSE(Stored(key));
}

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

}  // namespace
