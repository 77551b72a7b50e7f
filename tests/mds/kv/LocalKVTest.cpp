/*
 * Tests the general key-value layer under MetaKV: single operations, batches, paging, deferred
 * deletes, error mapping and locking, on real RocksDB files in a temporary directory. Most tests
 * use the LocalKVTest fixture, which opens one database for each test and captures the process
 * log, so that both stored data and log lines can be checked. The closed and the corruption tests
 * build their own MetaKV because they need one that was not opened or whose files were changed on
 * disk. The concurrency tests force an order of threads with a write hook and locks, or repeat a
 * race often enough to notice a torn read.
 */
#include <gtest/gtest.h>
#include <rocksdb/status.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "KvTestUtil.h"
#include "mds/kv/KvTestHooks.h"
#include "mds/kv/LocalKV.h"
#include "mds/kv/MetaKV.h"

using kvtest::TempDir;

TEST(KvStatusMapping, EveryRocksDbCode) {
  // Plain numbers instead of RocksDB's enumerators let the table include a code such as 200 that
  // RocksDB does not define. Different codes may share an answer, for example 6, 8 and 11 all give
  // InUse, so the mapping can't be reversed.
  const struct {
    int code;
    OrvuErr err;
  } cases[] = {
      {0, OrvuErr::OK},           {1, OrvuErr::DontExist},        {2, OrvuErr::Interrupted},
      {3, OrvuErr::NotSupported}, {4, OrvuErr::InvalidArgument},  {5, OrvuErr::IoError},
      {6, OrvuErr::InUse},        {7, OrvuErr::InvalidArgument},  {8, OrvuErr::InUse},
      {9, OrvuErr::RpcTimedout},  {10, OrvuErr::Interrupted},     {11, OrvuErr::InUse},
      {12, OrvuErr::RpcTimedout}, {13, OrvuErr::TryAgain},        {14, OrvuErr::ArgumentTooLarge},
      {15, OrvuErr::InternalError}, {16, OrvuErr::InternalError}, {200, OrvuErr::InternalError},
  };
  for (const auto& c : cases) EXPECT_EQ(KvStatusToOrvuErr(c.code), c.err) << "code " << c.code;
}

TEST(LocalKVClosed, EveryOperationAnswersInternalErrorWithoutDatabase) {
  TempDir dir;
  kvtest::LogCapture log(dir.path());
  // Without Init there is no open database, and the calls below must answer with an error instead
  // of crashing.
  MetaKV kv;
  std::string value;
  std::string key = "a";
  // Starts true so that the check below can tell an untouched flag from one that was set to false.
  bool more = true;
  LocalKV::KeyValueList out;
  uint64_t prop = 0;
  std::string operand(8, '\0');
  EXPECT_EQ(kv.Get(kv::kCfDefault, "k", &value), OrvuErr::InternalError);
  EXPECT_EQ(kv.Get(0, "k", &value), OrvuErr::InternalError);
  EXPECT_EQ(kv.Put(kv::kCfDefault, "k", "v"), OrvuErr::InternalError);
  EXPECT_EQ(kv.Delete(kv::kCfDefault, "k", false), OrvuErr::InternalError);
  EXPECT_EQ(kv.DeleteRange(kv::kCfDefault, "a", "b"), OrvuErr::InternalError);
  EXPECT_EQ(kv.DeleteAll(kv::kCfOpLog), OrvuErr::InternalError);
  EXPECT_EQ(kv.GetBatch(kv::kCfDefault, 10, key, more, out, ""), OrvuErr::InternalError);
  EXPECT_EQ(kv.Merge(kv::kCfS3Quota, "k", operand), OrvuErr::InternalError);
  EXPECT_EQ(kv.CompactRange(kv::kCfDefault, "a", "b"), OrvuErr::InternalError);
  EXPECT_EQ(kv.CompactAll(kv::kCfDefault), OrvuErr::InternalError);
  EXPECT_FALSE(kv.GetIntProperty(kv::kCfOpLog, "rocksdb.estimate-num-keys", &prop));
  EXPECT_EQ(kv.FlushAll(), OrvuErr::InternalError);
  std::vector<LocalKV::BatchItem> items{{kv::kCfDefault, "k", "v"}};
  EXPECT_EQ(kv.WriteBatch(items, false), OrvuErr::InternalError);
  std::vector<int> cfs{0, 0, 0};
  std::vector<std::string> keys{"a", "b", "c"};
  std::vector<std::string> values;
  // Three keys are asked for but a single error comes back. A caller must not index the answer by
  // key before it has checked the size.
  EXPECT_EQ(kv.MultiGet(cfs, keys, values), std::vector<OrvuErr>{OrvuErr::InternalError});
  kv.CompactAll();
  EXPECT_TRUE(more);
  EXPECT_TRUE(out.empty());
  EXPECT_GE(log.Count("DB is not available"), 14u);
  EXPECT_TRUE(log.Has("Put:")) << "the line carries the operation's name";

  // An empty batch succeeds without looking at the database.
  std::vector<LocalKV::BatchItem> none;
  EXPECT_EQ(kv.WriteBatch(none, true), OrvuErr::OK);
}

class LocalKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log comes first so that it catches what Init writes; TearDown closes the database before
    // it removes the log.
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  // The value is the letter v followed by the key, so key a holds va. MultiGetAnswersPerKey
  // compares against that.
  void PutAll(kv::MdsCf cf, std::initializer_list<const char*> keys) {
    for (const char* k : keys) ASSERT_EQ(kv_->Put(cf, k, std::string("v") + k), OrvuErr::OK);
  }
  // Returns the keys in byte order, at most 1000 of them, which is more than any test using it
  // stores.
  std::vector<std::string> Keys(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 1000, start, more, out, ""), OrvuErr::OK);
    std::vector<std::string> keys;
    for (auto& kvp : out) keys.push_back(kvp.first);
    return keys;
  }

  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  kvtest::FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
};

TEST_F(LocalKVTest, SingleKeyOperationsAndTheirLogLines) {
  std::string value = "untouched";
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "absent", &value), OrvuErr::DontExist);
  EXPECT_FALSE(log_->Has("Failed to get")) << "an absent key is an ordinary result";

  EXPECT_EQ(kv_->Put(kv::kCfRofInfo, "k1", "v1"), OrvuErr::OK);
  EXPECT_TRUE(log_->Has("[CTX]")) << log_->Read();
  EXPECT_TRUE(log_->Has("Got err=OK key=k1"));
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "k1", &value), OrvuErr::OK);
  EXPECT_EQ(value, "v1");
  // The same read through the overload that takes the family as an int.
  EXPECT_EQ(kv_->Get(static_cast<int>(kv::kCfRofInfo), "k1", &value), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "k1", &value), OrvuErr::DontExist) << "families are separate";

  EXPECT_EQ(kv_->Delete(kv::kCfRofInfo, "k1", false), OrvuErr::OK);
  // Deleting a key that was never stored is OK as well, since RocksDB writes a delete marker
  // without looking for the key.
  EXPECT_EQ(kv_->Delete(kv::kCfRofInfo, "never-there", false), OrvuErr::OK);
  EXPECT_TRUE(log_->Has("Delete err=OK cf=11 key=k1"));
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "k1", &value), OrvuErr::DontExist);

  uint64_t keys = 0;
  EXPECT_TRUE(kv_->GetIntProperty(kv::kCfRofInfo, "rocksdb.estimate-num-keys", &keys));
  EXPECT_FALSE(kv_->GetIntProperty(kv::kCfRofInfo, "rocksdb.no-such-property", &keys));
  EXPECT_TRUE(log_->Has("Failed to get property key=rocksdb.no-such-property"));
}

TEST_F(LocalKVTest, RangeDeletesKeepTheEndKey) {
  PutAll(kv::kCfRedoLog, {"a", "b", "c"});
  // The start key is included and the end key is not, so a and b go and c stays.
  EXPECT_EQ(kv_->DeleteRange(kv::kCfRedoLog, "a", "c"), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfRedoLog), std::vector<std::string>{"c"});

  // For a range delete the item's key is the start and its value the end. It comes after the two
  // puts in the batch, so a and b are written and removed again while c stays.
  std::vector<LocalKV::BatchItem> items{{kv::kCfRedoLog, "a", "1"}, {kv::kCfRedoLog, "b", "2"},
                                        {kv::kCfRedoLog, "a", "c", LocalKV::kDeleteRange}};
  EXPECT_EQ(kv_->WriteBatch(items, false), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfRedoLog), std::vector<std::string>{"c"});

  ASSERT_EQ(kv_->Put(kv::kCfOpLog, "00000000000000000001", "x"), OrvuErr::OK);
  // The explicit length builds a two-byte key beginning with 0xff. DeleteAll works by range, and
  // this key lies past its end, so it is still there afterwards while the numeric log key is gone.
  ASSERT_EQ(kv_->Put(kv::kCfOpLog, std::string("\xff\x01", 2), "y"), OrvuErr::OK);
  EXPECT_EQ(kv_->DeleteAll(kv::kCfOpLog), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfOpLog), std::vector<std::string>{std::string("\xff\x01", 2)});
}

TEST_F(LocalKVTest, WriteBatchAppliesItemsInOrder) {
  std::string value;
  // The same two operations in both orders: the later item wins, so put then delete leaves nothing
  // and delete then put leaves v2.
  std::vector<LocalKV::BatchItem> putThenDelete{{kv::kCfRofInfo, "k", "v"},
                                                {kv::kCfRofInfo, "k", "", LocalKV::kDelete}};
  EXPECT_EQ(kv_->WriteBatch(putThenDelete, false), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "k", &value), OrvuErr::DontExist);

  std::vector<LocalKV::BatchItem> deleteThenPut{{kv::kCfRofInfo, "k", "", LocalKV::kDelete},
                                                {kv::kCfRofInfo, "k", "v2"}};
  EXPECT_EQ(kv_->WriteBatch(deleteThenPut, true), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "k", &value), OrvuErr::OK);
  EXPECT_EQ(value, "v2");

  // The quota family merges 8-byte integers. With no stored value to add to, the result is the
  // operand itself, byte for byte.
  int64_t delta = 7;
  std::string operand(reinterpret_cast<const char*>(&delta), 8);
  // An item whose type can't be applied is skipped, and the rest of the batch is still written and
  // answers OK. kInvalid leaves a log line, while the unknown type 9 is skipped silently. A caller
  // therefore can't learn of a skipped item from the result.
  std::vector<LocalKV::BatchItem> mixed{{kv::kCfS3Quota, "q", operand, LocalKV::kMerge},
                                        {kv::kCfRofInfo, "bad", "x", LocalKV::kInvalid},
                                        {kv::kCfRofInfo, "other", "x", static_cast<LocalKV::ValueType>(9)},
                                        {kv::kCfRofInfo, "good", "g"}};
  EXPECT_EQ(kv_->WriteBatch(mixed, false), OrvuErr::OK);
  EXPECT_TRUE(log_->Has("Not support op type key = bad"));
  EXPECT_FALSE(log_->Has("Not support op type key = other"));
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "bad", &value), OrvuErr::DontExist);
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "other", &value), OrvuErr::DontExist);
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "good", &value), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfS3Quota, "q", &value), OrvuErr::OK);
  EXPECT_EQ(value, operand);

  // The overload for tuples of family, key and value has no sync flag and treats its items as
  // puts.
  std::vector<std::tuple<int, std::string, std::string>> puts{{kv::kCfRofInfo, "t1", "a"}, {kv::kCfRofInfo, "t2", "b"}};
  EXPECT_EQ(kv_->WriteBatch(puts), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "t2", &value), OrvuErr::OK);
  EXPECT_EQ(value, "b");
}

// A deferred delete waits for the next synced batch (an unsynced one leaves it), goes ahead of
// that batch's own items, is written by the call that reaches the cap, and by a clean close.
TEST_F(LocalKVTest, DeferredDeletesRideTheNextSyncedBatch) {
  std::string value;
  PutAll(kv::kCfDefault, {"a", "b", "c"});
  // Without a group length, the delete is not tied to other keys that share a prefix.
  kv_->DeferDelete(kv::kCfDefault, "a");
  kv_->DeferDelete(kv::kCfDefault, "b");
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "a", &value), OrvuErr::OK) << "not written by itself";
  std::vector<LocalKV::BatchItem> unsynced{{kv::kCfRofInfo, "u", "1"}};
  ASSERT_EQ(kv_->WriteBatch(unsynced, false), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "a", &value), OrvuErr::OK) << "an unsynced batch leaves it";

  // The batch puts b, whose delete is waiting. If the waiting deletes went after the batch's own
  // items, b would be lost.
  std::vector<LocalKV::BatchItem> synced{{kv::kCfDefault, "b", "again"}, {kv::kCfRofInfo, "s", "1"}};
  ASSERT_EQ(kv_->WriteBatch(synced, true), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "a", &value), OrvuErr::DontExist);
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "b", &value), OrvuErr::OK) << "the batch's own put comes after";
  EXPECT_EQ(value, "again");
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "c", &value), OrvuErr::OK);

  std::vector<std::string> many;
  // All puts are done before the first of these deletes is deferred, because a later put of the
  // same key would cancel its delete.
  for (size_t i = 0; i < LocalKV::kMaxDeferredDeletes; ++i) {
    many.push_back("m" + std::to_string(i));
    ASSERT_EQ(kv_->Put(kv::kCfDefault, many.back(), "v"), OrvuErr::OK);
  }
  // Defers one delete fewer than the cap, so nothing is written yet and the first key can still be
  // read. The call after that reaches the cap and writes all of them.
  for (size_t i = 0; i + 1 < many.size(); ++i) kv_->DeferDelete(kv::kCfDefault, many[i]);
  EXPECT_EQ(kv_->Get(kv::kCfDefault, many.front(), &value), OrvuErr::OK);
  kv_->DeferDelete(kv::kCfDefault, many.back());
  for (const std::string& key : many) EXPECT_EQ(kv_->Get(kv::kCfDefault, key, &value), OrvuErr::DontExist) << key;

  kv_->DeferDelete(kv::kCfDefault, "c");
  // The old database has to be closed first: its destructor writes the waiting delete, and RocksDB
  // would not open the same directory twice.
  kv_.reset();
  kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  kv_->Init(dir_.Sub("meta.db"));
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "c", &value), OrvuErr::DontExist) << "a clean close writes what waits";
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "b", &value), OrvuErr::OK);
}

// A later write of a key of a deferred delete's group carries the delete in its own write; a
// put of the deleted key itself stays. Writes outside the group leave it for the next synced
// batch.
TEST_F(LocalKVTest, AWriteOfADeferredDeletesGroupCarriesItAndAPutOfItsKeyStays) {
  enum class Write { kBatch, kPut, kDelete };
  // A write belongs to the group when it is in the same family and its key starts with the group's
  // bytes. The group g/e1/ is five bytes long; g/e10/a begins with g/e10 and so falls outside. A
  // delete inside the group does not carry the waiting one, as the last row shows.
  const struct Case {
    const char* name;
    kv::MdsCf cf;
    const char* key;  // written after the delete of "g/e1/a" (group "g/e1/") was deferred
    Write write;
    bool carried;  // the delete is stored by that write
  } cases[] = {
      {"put of the key itself", kv::kCfDefault, "g/e1/a", Write::kBatch, true},
      {"batch put of another key of the group", kv::kCfDefault, "g/e1/a/over", Write::kBatch, true},
      {"single put of another key of the group", kv::kCfDefault, "g/e1/b", Write::kPut, true},
      {"key that only shares the group's bytes but its slash", kv::kCfDefault, "g/e10/a", Write::kBatch, false},
      {"same key in another family", kv::kCfRofInfo, "g/e1/a", Write::kBatch, false},
      {"delete of a key of the group", kv::kCfDefault, "g/e1/c", Write::kDelete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value;
    ASSERT_EQ(kv_->Put(kv::kCfDefault, "g/e1/a", "create"), OrvuErr::OK);
    // The last argument is the length of the group, counted from the start of the key: 5 bytes of
    // g/e1/a are g/e1/.
    kv_->DeferDelete(kv::kCfDefault, "g/e1/a", 5);
    // Built for all rows but not used by the one that writes with Put.
    std::vector<LocalKV::BatchItem> items{
        {c.cf, c.key, "later", c.write == Write::kDelete ? LocalKV::kDelete : LocalKV::kPut}};
    if (c.write == Write::kPut) {
      ASSERT_EQ(kv_->Put(c.cf, c.key, "later"), OrvuErr::OK);
    } else {
      // Unsynced on purpose: a synced batch would write the waiting delete anyway, and the rows
      // could not be told apart.
      ASSERT_EQ(kv_->WriteBatch(items, false), OrvuErr::OK);
    }
    // The row that writes the deleted key itself needs its own check, because there the key must
    // exist with the new value instead of being gone.
    const bool same = c.cf == kv::kCfDefault && std::string(c.key) == "g/e1/a";
    const OrvuErr got = kv_->Get(kv::kCfDefault, "g/e1/a", &value);
    if (same) {
      EXPECT_EQ(got, OrvuErr::OK);
      EXPECT_EQ(value, "later");
    } else {
      EXPECT_EQ(got, c.carried ? OrvuErr::DontExist : OrvuErr::OK);
    }
    // The next synced batch writes what still waits, and leaves what the later write put.
    std::vector<LocalKV::BatchItem> synced{{kv::kCfRofInfo, "s", "1"}};
    ASSERT_EQ(kv_->WriteBatch(synced, true), OrvuErr::OK);
    if (same) {
      EXPECT_EQ(kv_->Get(kv::kCfDefault, "g/e1/a", &value), OrvuErr::OK) << "the delete was cancelled";
      EXPECT_EQ(value, "later");
    } else {
      EXPECT_EQ(kv_->Get(kv::kCfDefault, "g/e1/a", &value), OrvuErr::DontExist);
    }
    // What the row wrote must outlast the synced batch too, also where it used the same key in
    // another family.
    if (c.write != Write::kDelete) {
      EXPECT_EQ(kv_->Get(c.cf, c.key, &value), OrvuErr::OK);
      EXPECT_EQ(value, "later");
    }
    // Clears both keys so that the next row starts without leftovers; a key that is already gone
    // is no error.
    ASSERT_EQ(kv_->Delete(c.cf, c.key, false), OrvuErr::OK);
    ASSERT_EQ(kv_->Delete(kv::kCfDefault, "g/e1/a", false), OrvuErr::OK);
  }
}

// Among many waiting deletes of groups of other lengths (one 64 bytes longer than another, and
// groups a key is longer than), a write still finds the group it writes in and carries its
// delete, and carries none of a group it does not write in.
TEST_F(LocalKVTest, AWriteFindsItsGroupAmongManyWaitingDeletes) {
  const std::string longGroup = "h/" + std::string(66, 'x') + "/";  // 69 bytes: 5 + 64
  for (int i = 0; i < 40; ++i) {
    const std::string key = "u/" + std::to_string(i) + "/a";
    ASSERT_EQ(kv_->Put(kv::kCfDefault, key, "create"), OrvuErr::OK);
    // The group is the key without its final a, so u/7/a gives the 4-byte group u/7/ and u/39/a
    // the 5-byte group u/39/. Groups of several lengths wait at the same time, and a write has to
    // be matched against all of these lengths.
    kv_->DeferDelete(kv::kCfDefault, key, key.size() - 1);
  }
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "g/e1/a", "create"), OrvuErr::OK);
  kv_->DeferDelete(kv::kCfDefault, "g/e1/a", 5);
  ASSERT_EQ(kv_->Put(kv::kCfDefault, longGroup + "a", "create"), OrvuErr::OK);
  kv_->DeferDelete(kv::kCfDefault, longGroup + "a", longGroup.size());
  const struct Case {
    std::string written;
    std::string gone;  // the waiting delete the write carries ("": none)
  } cases[] = {
      {"h/" + std::string(65, 'x') + "y/b", ""}, {"g/e2/b", ""},       {"u/7/", ""},
      {longGroup + "b", longGroup + "a"},        {"g/e1/b", "g/e1/a"}, {"u/39/b", "u/39/a"},
  };
  std::string value;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<LocalKV::BatchItem> items{{kv::kCfDefault, c.written, "later"}};
    ASSERT_EQ(kv_->WriteBatch(items, false), OrvuErr::OK);
    // A row without a carried delete has just its write checked here; that other groups still wait
    // is checked after the loop on two of them.
    if (!c.gone.empty()) {
      EXPECT_EQ(kv_->Get(kv::kCfDefault, c.gone, &value), OrvuErr::DontExist);
    }
  }
  // The rest still wait.
  for (const std::string key : {"u/0/a", "u/38/a"})
    EXPECT_EQ(kv_->Get(kv::kCfDefault, key, &value), OrvuErr::OK);
  // Writes what is waiting without needing a synced batch to ride on.
  ASSERT_EQ(kv_->FlushDeferredDeletes(), OrvuErr::OK);
  EXPECT_EQ(kv_->Get(kv::kCfDefault, "u/0/a", &value), OrvuErr::DontExist);
}

// A put of a key whose deferred delete another write is storing waits for that write: stored
// after the put, the delete would take it.
TEST_F(LocalKVTest, APutOfAKeyWhoseDeferredDeleteIsBeingWrittenLandsAfterIt) {
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "g/e1/a", "create"), OrvuErr::OK);
  kv_->DeferDelete(kv::kCfDefault, "g/e1/a", 5);
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  // The flush below runs on this thread, and the hook uses the id to hold back that write alone.
  // Without the test the put's own write could be held there as well.
  const std::thread::id flusher_id = std::this_thread::get_id();
  kv::testhooks::SetBeforeBatchWrite([&] {
    if (std::this_thread::get_id() != flusher_id) return;
    // Reports that the flush has reached its write and then blocks it. The delete is now taken for
    // writing but not yet stored, which is the moment the put has to meet.
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread putter;
  std::thread releaser([&] {
    {
      // The put starts once the flush is held; started earlier, it would simply cancel the waiting
      // delete and the race would not happen.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return held; });
    }
    putter = std::thread([&] { EXPECT_EQ(kv_->Put(kv::kCfDefault, "g/e1/a", "unlink"), OrvuErr::OK); });
    // Time for the put to land first, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  });
  EXPECT_EQ(kv_->FlushDeferredDeletes(), OrvuErr::OK);
  // The releaser assigns putter, so it must be joined first; only then is putter certain to hold
  // the thread to join.
  releaser.join();
  putter.join();
  // The hook refers to local variables of this test and must be gone before they are.
  kv::testhooks::SetBeforeBatchWrite(nullptr);
  std::string value;
  ASSERT_EQ(kv_->Get(kv::kCfDefault, "g/e1/a", &value), OrvuErr::OK);
  EXPECT_EQ(value, "unlink");
}

// The database knows whether it may hold a move's arrival note without reading for one: not
// after an open that found none, from the first put of one (alone or in a batch) on, and after
// an open that finds one stored; a delete does not make it forget.
TEST_F(LocalKVTest, TheWatchedPrefixIsKnownAbsentOnlyUntilAKeyOfItIsWritten) {
  // Built from the same constant the database watches for, so the test follows a change of the
  // prefix.
  const std::string note = std::string(kv::kMoveArrivalPrefix) + "dir1/name";
  auto reopen = [this] {
    kv_.reset();
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
  };
  EXPECT_FALSE(kv_->MayHoldWatched());
  // Neighbours of the prefix, and the prefix in another family, are not notes.
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "move_im/x", "v"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "move_in", "v"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfRofInfo, note, "v"), OrvuErr::OK);
  std::vector<LocalKV::BatchItem> others{{kv::kCfDefault, "move_io/x", "v"}};
  ASSERT_EQ(kv_->WriteBatch(others, false), OrvuErr::OK);
  EXPECT_FALSE(kv_->MayHoldWatched());
  reopen();
  EXPECT_FALSE(kv_->MayHoldWatched()) << "the neighbours sort on both sides of the prefix";

  // The note is the second item of its batch, so a check of just the first item would miss it.
  std::vector<LocalKV::BatchItem> batch{{kv::kCfDefault, "a", "v"}, {kv::kCfDefault, note, "v"}};
  ASSERT_EQ(kv_->WriteBatch(batch, true), OrvuErr::OK);
  EXPECT_TRUE(kv_->MayHoldWatched());
  reopen();
  EXPECT_TRUE(kv_->MayHoldWatched()) << "stored before the open";
  // The answer may be true with no note left, but must not be false while one exists. After the
  // delete it stays true until the next open looks at the stored keys again.
  ASSERT_EQ(kv_->Delete(kv::kCfDefault, note, false), OrvuErr::OK);
  EXPECT_TRUE(kv_->MayHoldWatched());
  reopen();
  EXPECT_FALSE(kv_->MayHoldWatched());

  ASSERT_EQ(kv_->Put(kv::kCfDefault, note, "v"), OrvuErr::OK);
  EXPECT_TRUE(kv_->MayHoldWatched());
  // The rebuild drops the stored note, so the answer may go back to false without a new open.
  ASSERT_TRUE(kv_->Rebuild());
  EXPECT_FALSE(kv_->MayHoldWatched()) << "a rebuilt database starts empty";
}

TEST_F(LocalKVTest, MultiGetAnswersPerKey) {
  PutAll(kv::kCfRofInfo, {"a"});
  PutAll(kv::kCfRedoLog, {"c"});
  // Families and keys are paired by position, so one call can read from several families. Values
  // keep the same positions, with an empty string for an absent key; the error list tells that
  // apart from a stored empty value.
  std::vector<int> cfs{kv::kCfRofInfo, kv::kCfRofInfo, kv::kCfRedoLog};
  std::vector<std::string> keys{"a", "b", "c"};
  std::vector<std::string> values;
  EXPECT_EQ(kv_->MultiGet(cfs, keys, values),
            (std::vector<OrvuErr>{OrvuErr::OK, OrvuErr::DontExist, OrvuErr::OK}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "va");
  EXPECT_EQ(values[1], "");
  EXPECT_EQ(values[2], "vc");
}

TEST_F(LocalKVTest, GetBatchPagesWithInclusiveEnds) {
  std::string start = "a";
  bool more = false;
  LocalKV::KeyValueList out;
  EXPECT_EQ(kv_->GetBatch(kv::kCfRofInfo, 10, start, more, out, ""), OrvuErr::OK);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(more) << "an empty family has no next page";

  PutAll(kv::kCfRofInfo, {"a", "b", "c"});
  // A row gives the page size, the start and end keys, and then the expected page, flag and next
  // key. With keys a, b and c, a page of 2 from a returns a and b, sets the flag and moves the key
  // to c, which the next call can use as its start. When no page follows, the key stays as the
  // caller passed it.
  struct Case {
    const char* name;
    uint64_t max;
    const char* start;
    const char* end;
    std::vector<std::string> keys;
    bool more;
    const char* nextKey;
  } cases[] = {
      {"first page", 2, "a", "", {"a", "b"}, true, "c"},
      {"last page", 2, "c", "", {"c"}, false, "c"},
      {"end key is inclusive", 10, "a", "b", {"a", "b"}, false, "a"},
      {"start between keys", 10, "aa", "", {"b", "c"}, false, "aa"},
      {"max zero points at the next key", 0, "a", "", {}, true, "a"},
      {"max zero within end", 0, "b", "b", {}, true, "b"},
      {"max zero beyond end", 0, "c", "b", {}, false, "c"},
      {"page stops at end", 1, "a", "b", {"a"}, true, "b"},
  };
  for (const Case& c : cases) {
    std::string key = c.start;
    // Starts as the opposite of what is expected, so a call that forgets to set the flag fails the
    // row.
    bool more = !c.more;
    LocalKV::KeyValueList page;
    EXPECT_EQ(kv_->GetBatch(kv::kCfRofInfo, c.max, key, more, page, c.end), OrvuErr::OK) << c.name;
    std::vector<std::string> keys;
    for (auto& kvp : page) keys.push_back(kvp.first);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(more, c.more) << c.name;
    EXPECT_EQ(key, c.nextKey) << c.name;
  }
  // Comes from the row with size 0, start c and end b: the first key found already lies beyond the
  // end, so there is no next page.
  EXPECT_TRUE(log_->Has("Accessed out of seek_end=b key=c"));

  // The output list is appended to, never cleared.
  LocalKV::KeyValueList acc{{"x", "y"}};
  std::string key = "c";
  EXPECT_EQ(kv_->GetBatch(kv::kCfRofInfo, 5, key, more, acc, ""), OrvuErr::OK);
  EXPECT_EQ(acc.size(), 2u);
}

TEST_F(LocalKVTest, FlushAndCompaction) {
  PutAll(kv::kCfRofInfo, {"a", "b"});
  // Flushing first puts the records into table files, so the compactions below have something to
  // work on.
  EXPECT_EQ(kv_->FlushAll(), OrvuErr::OK);
  EXPECT_TRUE(log_->Has("Got err=OK cf=AllCf"));
  EXPECT_EQ(kv_->CompactAll(kv::kCfRofInfo), OrvuErr::OK);
  EXPECT_TRUE(log_->Has("Start to compact cf=11"));
  EXPECT_TRUE(log_->Has("Finished to compact cf=11 err=OK"));
  EXPECT_EQ(kv_->CompactRange(kv::kCfRofInfo, "a", "b"), OrvuErr::OK);
  kv_->CompactAll();
  EXPECT_TRUE(log_->Has("Compacting all cf"));
  EXPECT_TRUE(log_->Has("Compacted all cf"));
  std::string value;
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "b", &value), OrvuErr::OK);
}

namespace {
// A value that compression leaves as it is, so it can be found in the table file.
std::string Incompressible() {
  std::string v;
  // A fixed seed gives the same 200 bytes on every call. The corruption test depends on it, as it
  // builds the value once to store it and again to find it in the file.
  uint32_t x = 12345;
  for (int i = 0; i < 200; i++) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after a short period.
    v.push_back(static_cast<char>(x >> 24));
  }
  return v;
}

// Overwrites bytes inside the stored value in the database's table files.
bool CorruptValue(const std::string& dbPath, const std::string& value) {
  bool found = false;
  for (auto& entry : std::filesystem::directory_iterator(dbPath)) {
    if (entry.path().extension() != ".sst") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = data.find(value);
    if (pos == std::string::npos) continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    // Changes bytes 50 to 65 of the 200-byte value and nothing around it, so the damage is limited
    // to the data block that holds the value.
    f.seekp(static_cast<std::streamoff>(pos + 50));
    std::string junk(16, '\x5a');
    f.write(junk.data(), junk.size());
    found = true;
  }
  // False means that no table file held the value. The caller asserts on it, since without damage
  // the test would check nothing.
  return found;
}
}  // namespace

TEST(LocalKVCorruption, CorruptTableReportsInterruptedAndReachesHandleEio) {
  TempDir dir;
  std::string dbPath = dir.Sub("meta.db");
  {
    MetaKV kv(kv::MetaKVOptions{dir.path(), {}});
    kv.Init(dbPath);
    ASSERT_EQ(kv.Put(kv::kCfRofInfo, "key", Incompressible()), OrvuErr::OK);
    // Without the flush the value would be in the write-ahead log and not yet in a table file. The
    // end of this block then closes the database, so the file is changed while nobody has it open.
    ASSERT_EQ(kv.FlushAll(), OrvuErr::OK);
  }
  ASSERT_TRUE(CorruptValue(dbPath, Incompressible()));
  kvtest::LogCapture log(dir.path());
  kvtest::FakeEnv env;
  MetaKV kv(kv::MetaKVOptions{dir.path(), {}}, &env);
  // If Init throws, the captured log goes into the failure message, which an exception escaping
  // the test would not give.
  try { kv.Init(dbPath); } catch (...) { ADD_FAILURE() << log.Read(); return; }
  std::string value;
  // RocksDB compares block checksums when it reads, so the damage shows up on the first read of
  // the block and not at the open. Its corruption code 2 maps to Interrupted.
  EXPECT_EQ(kv.Get(kv::kCfRofInfo, "key", &value), OrvuErr::Interrupted);
  EXPECT_EQ(env.db_errors.load(), 1) << "one HandleEio per failing call";
  EXPECT_TRUE(log.Has("Failed to get cf=11 key=key err=Corruption"));
  EXPECT_TRUE(log.Has("Handle mds db err=Corruption"));
  EXPECT_TRUE(log.Has("DumpStack:")) << "the call stack follows";

  std::string start;
  bool more = true;
  LocalKV::KeyValueList out;
  EXPECT_EQ(kv.GetBatch(kv::kCfRofInfo, 10, start, more, out, ""), OrvuErr::Interrupted);
  EXPECT_TRUE(more) << "a failed scan leaves the flag as the caller set it";
  EXPECT_TRUE(log.Has("Failed to iterate err=Corruption"));
  EXPECT_EQ(env.db_errors.load(), 2);

  std::vector<int> cfs{kv::kCfRofInfo, kv::kCfRedoLog};
  std::vector<std::string> keys{"key", "absent"};
  std::vector<std::string> values;
  // The damaged key fails alone; the other key gets its own ordinary answer.
  EXPECT_EQ(kv.MultiGet(cfs, keys, values), (std::vector<OrvuErr>{OrvuErr::Interrupted, OrvuErr::DontExist}));
  EXPECT_EQ(env.db_errors.load(), 3) << "once per multi-get";
}

// A record walk holds the database lock shared and writes on the same thread; a rebuild that
// queued for the exclusive lock in between must not stall the walk's own operations.
TEST_F(LocalKVTest, WalkKeepsWorkingWhileARebuildWaits) {
  PutAll(kv::kCfRofInfo, {"a"});
  // Stands for the walk: this thread keeps the lock shared while it calls Get and Put below, which
  // are expected to work with the lock already held.
  std::shared_lock walk(kv_->rwlock());
  std::atomic<bool> started{false};
  std::atomic<bool> rebuilt{false};
  std::thread rebuild([&] {
    started = true;
    EXPECT_TRUE(kv_->Rebuild());
    rebuilt = true;
  });
  while (!started) std::this_thread::yield();
  // Gives the other thread time to get from setting started to waiting for the exclusive lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Probe first, so that a lock without reader preference fails here instead of hanging.
  if (!kv_->rwlock().try_lock_shared()) {
    ADD_FAILURE() << "a second shared take blocks behind the waiting rebuild";
    // The rebuild can't finish while the walk holds the lock, so joining before this unlock would
    // hang the test.
    walk.unlock();
    rebuild.join();
    return;
  }
  // Gives back the probe's extra hold. Left in place, it would keep the rebuild waiting for good,
  // and the join below would not return.
  kv_->rwlock().unlock_shared();
  std::string value;
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "a", &value), OrvuErr::OK);
  EXPECT_EQ(kv_->Put(kv::kCfRofInfo, "b", "during walk"), OrvuErr::OK);
  EXPECT_FALSE(rebuilt) << "the rebuild waits for the walk";
  // Ends the last shared hold, after which the rebuild can get the lock and finish.
  walk.unlock();
  rebuild.join();
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(kv_->Get(kv::kCfRofInfo, "a", &value), OrvuErr::DontExist) << "the rebuilt database is empty";
}

// The database makes a batch readable key by key after its log write. Scans and multi-gets wait
// for the batches in flight, so they never find a batch half in: two writers rewrite their own
// set of keys in one large batch each round (its inserts take long enough for a scan to
// overtake them), and readers check that every key of a set carries the same round.
TEST_F(LocalKVTest, ScansAndMultiGetsFindEveryBatchWhole) {
  constexpr int kKeys = 2000;
  constexpr int kRounds = 150;
  // The leading letter and fixed width sort all of set a before set b, and each set by number. The
  // reader's positions depend on this: 0 to 1999 are a's keys, 2000 to 3999 are b's.
  const auto key = [](char set, int i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%c%05d", set, i);
    return std::string(buf);
  };
  const auto write_round = [&](char set, int round) {
    std::vector<LocalKV::BatchItem> items;
    items.reserve(kKeys);
    for (int i = 0; i < kKeys; i++) items.emplace_back(kv::kCfRofInfo, key(set, i), std::to_string(round));
    return kv_->WriteBatch(items, false);
  };
  // Round 0 is complete before any reader starts. Later rounds overwrite the same keys and delete
  // none, so a correct scan always finds 4000 of them.
  for (char set : {'a', 'b'}) ASSERT_EQ(write_round(set, 0), OrvuErr::OK);

  std::atomic<int> writers_left{2};
  std::atomic<int> torn_scans{0};
  std::atomic<int> torn_gets{0};
  std::atomic<int> scans{0};
  std::vector<std::thread> threads;
  for (char set : {'a', 'b'}) {
    threads.emplace_back([&, set] {
      for (int round = 1; round <= kRounds; round++) {
        if (write_round(set, round) != OrvuErr::OK) break;
      }
      // Also reached after a failed write, so the readers' loop ends in that case too.
      writers_left--;
    });
  }
  for (int reader = 0; reader < 2; reader++) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        std::string start;
        bool more = false;
        LocalKV::KeyValueList out;
        // The page size equals the number of keys in both sets, so one call returns everything and
        // the result is a single view rather than several pages read at different times.
        if (kv_->GetBatch(kv::kCfRofInfo, 2 * kKeys, start, more, out, "") != OrvuErr::OK) break;
        scans++;
        if (out.size() != 2 * kKeys) {
          torn_scans++;
          continue;
        }
        // One page holds both sets, a's keys first: each set must be of one round.
        for (size_t at : {size_t{0}, size_t{kKeys}}) {
          for (size_t i = at; i < at + kKeys; i++) {
            // Compares each value with the first of its set. The two sets may be at different
            // rounds, as their writers do not wait for each other.
            if (out[i].second != out[at].second) {
              torn_scans++;
              break;
            }
          }
        }
        // Asks for the first and last key of each set, the two that lie furthest apart in the
        // batch, where a half-visible batch is most likely to show.
        std::vector<int> cfs(4, kv::kCfRofInfo);
        std::vector<std::string> keys{key('a', 0), key('a', kKeys - 1), key('b', 0), key('b', kKeys - 1)};
        std::vector<std::string> values;
        kv_->MultiGet(cfs, keys, values);
        if (values.size() != 4 || values[0] != values[1] || values[2] != values[3]) torn_gets++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Without at least one finished scan the zero counts below would prove nothing.
  EXPECT_GT(scans.load(), 0);
  EXPECT_EQ(torn_scans.load(), 0) << "a scan found a batch half written";
  EXPECT_EQ(torn_gets.load(), 0) << "a multi-get found a batch half written";
  std::string value;
  // The last key of the last round shows that a writer ran through all its rounds and did not stop
  // at an error.
  ASSERT_EQ(kv_->Get(kv::kCfRofInfo, key('b', kKeys - 1), &value), OrvuErr::OK);
  EXPECT_EQ(value, std::to_string(kRounds));
}
