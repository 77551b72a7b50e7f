#include "mds/kv/WriteGroups.h"

#include <gtest/gtest.h>
#include <rocksdb/utilities/stackable_db.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mds/kv/KvTestUtil.h"

namespace {

// A real database whose Write can be held at its start and made to fail, recording the record
// count of every write it receives.
class GateDb : public rocksdb::StackableDB {
 public:
  explicit GateDb(rocksdb::DB* db) : rocksdb::StackableDB(db) {}

  using rocksdb::StackableDB::Write;
  rocksdb::Status Write(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch) override {
    std::unique_lock lock(mutex_);
    counts_.push_back(batch->Count());
    rocksdb::Status injected = fail_next_;
    fail_next_ = rocksdb::Status::OK();
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      fail_next_ = fail_after_held_;
    }
    lock.unlock();
    if (!injected.ok()) return injected;
    return rocksdb::StackableDB::Write(options, batch);
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    held_ = false;
  }
  void WaitHeld() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_; });
  }
  // `failure` answers the write that follows the held one.
  void Release(rocksdb::Status failure = rocksdb::Status::OK()) {
    std::lock_guard lock(mutex_);
    hold_ = false;
    fail_after_held_ = failure;
    cv_.notify_all();
  }
  std::vector<uint32_t> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  rocksdb::Status fail_next_;
  rocksdb::Status fail_after_held_;
  std::vector<uint32_t> counts_;
};

class WriteGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, dir_.Sub("db"), &raw).ok());
    db_ = std::make_unique<GateDb>(raw);
  }

  std::string Value(const std::string& key) {
    std::string value;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), key, &value);
    return s.ok() ? value : "<" + s.ToString() + ">";
  }

  // Starts a writer of `puts` that records its status in `*out`.
  std::thread Writer(std::vector<std::pair<std::string, std::string>> puts, rocksdb::Status* out) {
    return std::thread([this, puts = std::move(puts), out] {
      rocksdb::WriteBatch batch;
      for (auto& [k, v] : puts) ASSERT_TRUE(batch.Put(k, v).ok());
      *out = groups_.Write(db_.get(), options_, &batch);
    });
  }

  // Holds a first writer inside the database, then queues `members` writers one after the
  // other behind it, so that they form the next group in this order.
  void QueueBehindHeldLeader(const std::vector<std::vector<std::pair<std::string, std::string>>>& members) {
    db_->Hold();
    statuses_.assign(members.size() + 1, rocksdb::Status::Incomplete());
    threads_.push_back(Writer({{"leader", "L"}}, &statuses_[0]));
    db_->WaitHeld();
    for (size_t i = 0; i < members.size(); i++) {
      threads_.push_back(Writer(members[i], &statuses_[i + 1]));
      for (int spin = 0; spin < 100000 && groups_.open_group_size() != i + 1; spin++) {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
      ASSERT_EQ(groups_.open_group_size(), i + 1);
    }
  }

  void JoinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  kvtest::TempDir dir_;
  std::unique_ptr<GateDb> db_;
  rocksdb::WriteOptions options_;
  kv::WriteGroups groups_;
  std::vector<rocksdb::Status> statuses_;
  std::vector<std::thread> threads_;
};

// Writers that queue while a write is running go to the database as one batch, whole, in the
// order they joined, and all learn its status.
TEST_F(WriteGroupsTest, QueuedWritersShareOneWriteInJoinOrder) {
  QueueBehindHeldLeader({{{"a1", "1"}, {"a2", "1"}},
                         {{"x", "first"}},
                         {{"b1", "2"}, {"b2", "2"}, {"b3", "2"}},
                         {{"x", "second"}}});
  db_->Release();
  JoinAll();
  for (auto& s : statuses_) EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(db_->counts(), (std::vector<uint32_t>{1, 7})) << "the four queued batches are written once";
  EXPECT_EQ(groups_.last_group_size(), 4u);
  EXPECT_EQ(Value("leader"), "L");
  EXPECT_EQ(Value("a1") + Value("a2") + Value("b1") + Value("b2") + Value("b3"), "11222");
  EXPECT_EQ(Value("x"), "second") << "the later writer's put wins";

  // A lone writer afterwards writes its own batch and leads again.
  rocksdb::WriteBatch alone;
  ASSERT_TRUE(alone.Put("alone", "A").ok());
  EXPECT_TRUE(groups_.Write(db_.get(), options_, &alone).ok());
  EXPECT_EQ(db_->counts().back(), 1u);
  EXPECT_EQ(Value("alone"), "A");
}

// A failed group write fails every member and stores none of their batches; the next writer
// finds the lead free.
TEST_F(WriteGroupsTest, FailedGroupWriteFailsEveryMember) {
  QueueBehindHeldLeader({{{"m1", "1"}}, {{"m2", "2"}, {"m3", "3"}}});
  db_->Release(rocksdb::Status::IOError("disk gone"));
  JoinAll();
  EXPECT_TRUE(statuses_[0].ok()) << "the held write itself went through";
  for (size_t i = 1; i < statuses_.size(); i++) EXPECT_TRUE(statuses_[i].IsIOError()) << statuses_[i].ToString();
  EXPECT_TRUE(Value("m1").find("NotFound") != std::string::npos);
  EXPECT_TRUE(Value("m3").find("NotFound") != std::string::npos);

  rocksdb::WriteBatch after;
  ASSERT_TRUE(after.Put("after", "ok").ok());
  EXPECT_TRUE(groups_.Write(db_.get(), options_, &after).ok());
  EXPECT_EQ(Value("after"), "ok");
}

// Many writers at once: every batch lands exactly once and whole, and no caller is left waiting.
TEST_F(WriteGroupsTest, ConcurrentWritersAllLandWhole) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        rocksdb::WriteBatch batch;
        (void)batch.Put("k" + id, id);
        (void)batch.Put("c" + id, id);
        if (i > 0) (void)batch.Delete("k" + std::to_string(t) + "-" + std::to_string(i - 1));
        if (!groups_.Write(db_.get(), options_, &batch).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; t++) {
    std::string last = std::to_string(t) + "-" + std::to_string(kPerThread - 1);
    EXPECT_EQ(Value("k" + last), last);
    EXPECT_TRUE(Value("k" + std::to_string(t) + "-0").find("NotFound") != std::string::npos)
        << "a thread's later delete follows its earlier put";
    for (int i = 0; i < kPerThread; i++) {
      std::string id = std::to_string(t) + "-" + std::to_string(i);
      ASSERT_EQ(Value("c" + id), id);
    }
  }
  uint32_t records = 0;
  for (uint32_t c : db_->counts()) records += c;
  EXPECT_EQ(records, static_cast<uint32_t>(kThreads * (3 * kPerThread - 1)));
}

}  // namespace
