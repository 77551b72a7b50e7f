#include <gtest/gtest.h>

#include <string>

#include "KvTestUtil.h"
#include "mds/kv/IdTimeBase.h"
#include "mds/kv/MetaKV.h"

using kvtest::FakeEnv;
using kvtest::TempDir;

namespace {

// Each start's base is past the previous start's and past the current second, whatever the
// clock does between starts; the stored value survives a reopen.
TEST(IdTimeBaseTest, EachStartBeginsPastThePreviousRunAndTheCurrentSecond) {
  TempDir dir;
  FakeEnv env;
  struct Step {
    uint64_t now;
    uint64_t want;
  } steps[] = {
      {100, 101},  // first start
      {100, 102},  // again within the same second: the last run may have used 101
      {101, 103},  // the clock caught up with the base
      {50, 104},   // the clock went back
      {200, 201},  // much later
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    MetaKV kv(kv::MetaKVOptions{dir.path(), {}}, &env);
    kv.Init(dir.Sub("meta.db"));
    uint64_t base = 0;
    ASSERT_EQ(kv::ReserveIdTimeBase(kv, step.now, &base), OrvuErr::OK);
    EXPECT_EQ(base, step.want);
  }
}

TEST(IdTimeBaseTest, AStoredValueThatIsNoNumberGivesWayToTheClock) {
  TempDir dir;
  FakeEnv env;
  MetaKV kv(kv::MetaKVOptions{dir.path(), {}}, &env);
  kv.Init(dir.Sub("meta.db"));
  for (const std::string bad : {"", "x1", "-5", "99999999999999"}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(kv.Put(kv::kCfDefault, kv::kIdTimeBaseKey, bad), OrvuErr::OK);
    uint64_t base = 0;
    ASSERT_EQ(kv::ReserveIdTimeBase(kv, 500, &base), OrvuErr::OK);
    EXPECT_EQ(base, 501u);
  }
}

}  // namespace
