#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvTestUtil.h"
#include "mds/kv/MetaKV.h"

using kvtest::FakeEnv;
using kvtest::TempDir;

namespace {

class ProjectQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  std::string Value(const std::string& key) {
    std::string v;
    OrvuErr err = kv_->Get(kv::kCfProjectQuota, key, &v);
    return err == OrvuErr::OK ? v : "<" + std::string(OrvuErrToStr(err)) + ">";
  }

  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
};

const std::string kPlusOne("\x01\x00\x00\x00", 4);
const std::string kMinusOne("\xFF\xFF\xFF\xFF", 4);

}  // namespace

TEST_F(ProjectQuotaTest, CountersStartAtZeroAndMayGoNegative) {
  EXPECT_EQ(kv_->AddProjectQuotaUsed(1001, 'd', CallContext{"MkDir.3", "eid1"}), OrvuErr::OK);
  EXPECT_EQ(Value("1001:d"), kPlusOne);
  EXPECT_TRUE(log_->Has("Increase used count key=1001:d err=OK ctx=(caller=MkDir.3 clue=eid1)"));
  EXPECT_EQ(kv_->SubProjectQuotaUsed(1001, 'f', CallContext{"Unlink.1", "eid2"}), OrvuErr::OK);
  EXPECT_EQ(Value("1001:f"), kMinusOne);
  EXPECT_TRUE(log_->Has("Decrease used count key=1001:f err=OK ctx=(caller=Unlink.1 clue=eid2)"));

  for (int i = 0; i < 2; i++) ASSERT_EQ(kv_->AddProjectQuotaUsed(0, 'f', {}), OrvuErr::OK);
  for (int i = 0; i < 3; i++) ASSERT_EQ(kv_->SubProjectQuotaUsed(0, 'f', {}), OrvuErr::OK);
  EXPECT_EQ(Value("0:f"), kMinusOne);
}

TEST_F(ProjectQuotaTest, RemoveTakesOnlyTheProjectsLetterKinds) {
  for (const char* key : {"7:d", "7:f", "7:Z", "7:0", "70:d", "8:d", "6:f"}) {
    std::string one = kPlusOne;
    ASSERT_EQ(kv_->Merge(kv::kCfProjectQuota, key, one), OrvuErr::OK);
  }
  EXPECT_EQ(kv_->RemoveProjectQuota(7), OrvuErr::OK);
  EXPECT_EQ(Value("7:d"), "<DontExist>");
  EXPECT_EQ(Value("7:f"), "<DontExist>");
  for (const char* kept : {"7:Z", "7:0", "70:d", "8:d", "6:f"}) EXPECT_EQ(Value(kept), kPlusOne) << kept;
}

TEST_F(ProjectQuotaTest, PartialReadOfTwoProjects) {
  ASSERT_EQ(kv_->AddProjectQuotaUsed(5, 'f', {}), OrvuErr::OK);
  std::vector<uint64_t> ids{5, 6};
  std::vector<std::string> keys;
  std::vector<std::string> values;
  EXPECT_EQ(kv_->GetPartialProjectQuota(&ids, &keys, &values), OrvuErr::OK);
  EXPECT_EQ(keys, (std::vector<std::string>{"5:d", "5:f", "6:d", "6:f"}));
  EXPECT_EQ(values, (std::vector<std::string>{"", kPlusOne, "", ""}));

  std::vector<uint64_t> none;
  keys.clear();
  values.clear();
  EXPECT_EQ(kv_->GetPartialProjectQuota(&none, &keys, &values), OrvuErr::OK);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(values.empty());
}

TEST_F(ProjectQuotaTest, ClosedDatabase) {
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  EXPECT_EQ(closed.AddProjectQuotaUsed(3, 'd', CallContext{"c", "k"}), OrvuErr::InternalError);
  EXPECT_TRUE(log_->Has("Increase used count key=3:d err=InternalError ctx=(caller=c clue=k)"));
  EXPECT_EQ(closed.RemoveProjectQuota(3), OrvuErr::InternalError);
  std::vector<uint64_t> ids{3};
  std::vector<std::string> keys;
  std::vector<std::string> values;
  EXPECT_EQ(closed.GetPartialProjectQuota(&ids, &keys, &values), OrvuErr::InternalError);
  EXPECT_TRUE(log_->Has("Failed to multiget key=3:d err=InternalError"));
  std::vector<uint64_t> none;
  EXPECT_EQ(closed.GetPartialProjectQuota(&none, &keys, &values), OrvuErr::OK) << "nothing to read";
}
