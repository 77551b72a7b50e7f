#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "KvTestUtil.h"
#include "common/toolkit/NamedException.h"
#include "mds/kv/Cache.h"
#include "mds/kv/MetaKV.h"

using kvtest::FakeEnv;
using kvtest::TempDir;

namespace {

class OpLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    Open(dir_.path());
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  void Open(const std::string& dataDir) {
    kv_.reset();
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dataDir, {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
  }
  std::string Stored() {
    std::string v;
    EXPECT_EQ(kv_->Get(kv::kCfDefault, "seq_id_store", &v), OrvuErr::OK);
    return v;
  }
  LocalKV::KeyValueList OpLog() {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(kv::kCfOpLog, 100000, start, more, out, ""), OrvuErr::OK);
    return out;
  }
  void FlushState() {
    ASSERT_TRUE(kv_->CacheSetFlushStateSwitch(true, "test"));
  }

  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(OpLogKeyTest, TwentyZeroPaddedDigits) {
  EXPECT_EQ(kv::OpLogKey(1), "00000000000000000001");
  EXPECT_EQ(kv::OpLogKey(123), "00000000000000000123");
  EXPECT_EQ(kv::OpLogKey(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_LT(kv::OpLogKey(9), kv::OpLogKey(10)) << "key order is id order";
}

TEST_F(OpLogTest, SequenceIdsAreReservedBeforeUseAndSurviveRestarts) {
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 1u);
  EXPECT_EQ(Stored(), "200000");
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 2u);

  ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", "400000"), OrvuErr::OK);
  Open(dir_.path());
  EXPECT_EQ(kv_->log_seq().seq_id(), 400000u);
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 400001u);
  EXPECT_EQ(Stored(), "600000");
  EXPECT_TRUE(log_->Has("Loaded current seq. seqid=400000"));

  // Near the end of the id space the reservation saturates instead of wrapping.
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", "18446744073709551614"), OrvuErr::OK);
  Open(dir_.path());
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Stored(), "18446744073709551615");
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 0u);
  EXPECT_TRUE(log_->Has("Seq id store is used up. seqid=18446744073709551615"));
  EXPECT_EQ(Stored(), "18446744073709551615");

  kv_->log_seq().ReleaseSeqID(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(kv_->log_seq().ClearLogSeq());
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 1u);
}

TEST_F(OpLogTest, DamagedReservationFailsTheOpen) {
  for (const char* damaged : {"garbage", "12x", "-5", "+5", " 12", "18446744073709551616"}) {
    SCOPED_TRACE(damaged);
    ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", damaged), OrvuErr::OK);
    try {
      Open(dir_.path());
      ADD_FAILURE() << "open must fail";
    } catch (const ModuleInitException& e) {
      EXPECT_STREQ(e.what(), "Failed to load log_seq");
    }
    EXPECT_EQ(Stored(), damaged) << "nothing is written over the damaged reservation";
  }
  EXPECT_TRUE(log_->Has("Damaged seq id store key=seq_id_store len=7"));

  ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", ""), OrvuErr::OK);
  Open(dir_.path());
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 1u) << "an empty reservation counts as none";
}

TEST_F(OpLogTest, ClearIsRefusedWhileIdsAreInFlight) {
  uint64_t id = kv_->log_seq().GenNextSeqID();
  ASSERT_EQ(id, 1u);
  EXPECT_FALSE(kv_->log_seq().ClearLogSeq());
  EXPECT_TRUE(log_->Has("Refused to clear seq id store while ids are in flight count=1"));
  EXPECT_EQ(Stored(), "200000");
  EXPECT_EQ(kv_->log_seq().seq_id(), 1u);
  kv_->log_seq().ReleaseSeqID(id);

  // A change waiting in the cache holds its id too.
  EXPECT_EQ(kv_->LogFileAppend("inodes/2", kv::FileType::kEntryIdOrInode, false), OrvuErr::OK);
  EXPECT_FALSE(kv_->log_seq().ClearLogSeq());
  EXPECT_EQ(kv_->log_seq().GenNextSeqID(), 3u) << "the numbering went on";
}

TEST_F(OpLogTest, IdIssuedAgainAfterAReloadKeepsItsOwnFlight) {
  ASSERT_EQ(kv_->log_seq().GenNextSeqID(), 1u);
  // A reload that finds a lower reservation (a database rebuilt under a running writer).
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", "0"), OrvuErr::OK);
  ASSERT_TRUE(kv_->log_seq().LoadCurrentSeqID(kv::kCfDefault));
  ASSERT_EQ(kv_->log_seq().GenNextSeqID(), 1u);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 2u);
  kv_->log_seq().ReleaseSeqID(1);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 1u);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), 0u) << "the other writer of id 1 has not committed";
  kv_->log_seq().ReleaseSeqID(1);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), 1u);
}

// A reload below ids in flight issues ids that fall between those a set already holds, and a
// long-flying oldest id keeps thousands released behind it: each id still ends on its own and
// the committed position waits only for the live ones.
TEST_F(OpLogTest, IdsBelowTheNewestAndReleasesBehindAnOldOneKeepTheirCount) {
  kv::LogSeq& seq = kv_->log_seq();
  for (uint64_t want = 1; want <= 5; want++) ASSERT_EQ(seq.GenNextSeqID(), want);
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", "2"), OrvuErr::OK);
  ASSERT_TRUE(kv_->log_seq().LoadCurrentSeqID(kv::kCfDefault));
  // Reserved again from 2: 3 and 4 are issued a second time, below 5.
  ASSERT_EQ(seq.GenNextSeqID(), 3u);
  ASSERT_EQ(seq.GenNextSeqID(), 4u);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 7u);
  const struct {
    uint64_t id;
    size_t left;
    uint64_t committed;
  } steps[] = {{4, 6, 0}, {4, 5, 0}, {4, 5, 0}, {3, 4, 0}, {1, 3, 1}, {5, 2, 1}, {2, 1, 2}, {3, 0, 4}};
  for (const auto& step : steps) {
    kv_->log_seq().ReleaseSeqID(step.id);
    EXPECT_EQ(kv_->log_seq().in_flight_count(), step.left) << "after releasing " << step.id;
    EXPECT_EQ(kv_->log_seq().committed_seq_id(), step.committed) << "after releasing " << step.id;
  }

  const uint64_t oldest = seq.GenNextSeqID();
  constexpr uint64_t kBehind = 5000;
  for (uint64_t i = 0; i < kBehind; i++) ASSERT_EQ(seq.GenNextSeqID(), oldest + 1 + i);
  // Every second one from the newest down, then the rest from the oldest up.
  for (uint64_t i = kBehind; i >= 1; i -= 2) kv_->log_seq().ReleaseSeqID(oldest + i);
  for (uint64_t i = 1; i <= kBehind; i += 2) kv_->log_seq().ReleaseSeqID(oldest + i);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 1u);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), oldest - 1);
  kv_->log_seq().ReleaseSeqID(oldest + 1);  // released already: nothing changes
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 1u);
  kv_->log_seq().ReleaseSeqID(oldest);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), oldest + kBehind);
}

// Ids taken on several threads sit in several in-flight sets; a release from yet another thread
// may end any of them, an oldest, a newest or one between, and only that one.
TEST_F(OpLogTest, ReleaseInAnyOrderEndsExactlyThatId) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 4;
  for (int t = 0; t < kThreads; t++) {
    std::thread([this] {
      for (int i = 0; i < kPerThread; i++) ASSERT_NE(kv_->log_seq().GenNextSeqID(), 0u);
    }).join();
  }
  ASSERT_EQ(kv_->log_seq().in_flight_count(), static_cast<size_t>(kThreads * kPerThread));
  struct Step {
    uint64_t id;
    uint64_t committed;  // expected after the release
  };
  // Thread 0 took 1-4, thread 1 5-8, thread 2 9-12.
  const Step steps[] = {
      {6, 0},    // between the ends of its set
      {4, 0},    // newest of its set
      {1, 1},    // oldest overall
      {13, 1},   // never issued: nothing changes
      {2, 2},    {3, 4}, {5, 6}, {12, 6},  // the committed id stops below 7 while 7 flies
      {8, 6},    {7, 8},  {9, 9}, {11, 9}, {10, 12},
  };
  size_t left = kThreads * kPerThread;
  for (const Step& step : steps) {
    kv_->log_seq().ReleaseSeqID(step.id);
    if (step.id <= 12) left--;
    EXPECT_EQ(kv_->log_seq().in_flight_count(), left) << "after releasing " << step.id;
    EXPECT_EQ(kv_->log_seq().committed_seq_id(), step.committed) << "after releasing " << step.id;
  }
}

TEST_F(OpLogTest, DamagedLogHeadIsRefused) {
  ASSERT_EQ(kv_->Put(kv::kCfOpLog, "0000000000000000001x", "v"), OrvuErr::OK);
  uint64_t before = kv_->log_seq().cur_log_seq();
  EXPECT_FALSE(kv_->log_seq().LoadLogHead());
  EXPECT_TRUE(log_->Has("Failed to load first seq no"));
  EXPECT_EQ(kv_->log_seq().cur_log_seq(), before);
}

TEST_F(OpLogTest, ReservationThatCannotBeStoredGivesNoId) {
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  EXPECT_EQ(closed.log_seq().GenNextSeqID(), 0u);
  EXPECT_TRUE(log_->Has("Failed to put seq id. seqid=200000"));
  EXPECT_EQ(closed.log_seq().seq_id(), 0u) << "ids never pass the stored reservation";
}

TEST_F(OpLogTest, FileChangeEntriesInTheFlushState) {
  FlushState();
  EXPECT_EQ(kv_->LogFileAppend("ab", kv::FileType::kDentryName, false), OrvuErr::OK);
  EXPECT_EQ(kv_->LogFileAppend("", kv::FileType::kDirectory, true), OrvuErr::OK);
  auto log = OpLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, "00000000000000000001");
  EXPECT_EQ(log[0].second, Bytes({0, 2, 0, 0, 0, 'a', 'b', 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log[1].first, "00000000000000000002");
  EXPECT_EQ(log[1].second, Bytes({0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(kv_->cache().queue_size(), 0u);
  EXPECT_TRUE(log_->Has("key=00000000000000000001 path=ab type=0"));

  ASSERT_TRUE(kv_->log_seq().LoadLogHead());
  EXPECT_EQ(kv_->log_seq().cur_log_seq(), 1u);
  EXPECT_EQ(kv_->log_seq().stats_first_log_seq(), 1u);
}

TEST_F(OpLogTest, FileChangesAreQueuedWhileThePeerIsInStep) {
  EXPECT_EQ(kv_->LogFileAppend("inodes/1", kv::FileType::kEntryIdOrInode, false), OrvuErr::OK);
  EXPECT_TRUE(OpLog().empty());
  EXPECT_EQ(kv_->cache().queue_size(), 1u);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), 0u) << "a queued change holds its id in flight";

  ASSERT_TRUE(kv_->log_seq().LoadLogHead());
  EXPECT_EQ(kv_->log_seq().cur_log_seq(), 1u) << "an empty log has head 1";
}

TEST_F(OpLogTest, CheckIfUseLogDecides) {
  EXPECT_FALSE(kv_->CheckIfUseLog()) << "drop state";
  env_.job_state = kv::ResyncJobState::kRunning;
  EXPECT_TRUE(kv_->CheckIfUseLog()) << "a running resync replays the log";
  env_.job_state = kv::ResyncJobState::kDone;
  EXPECT_FALSE(kv_->CheckIfUseLog());
  FlushState();
  EXPECT_TRUE(kv_->CheckIfUseLog()) << "any job while flushing";
  env_.job_state = kv::ResyncJobState::kNone;
  env_.is_master = false;
  EXPECT_TRUE(kv_->CheckIfUseLog()) << "a secondary logs every change";
  env_.is_master = true;
  EXPECT_TRUE(kv_->CheckIfUseLog()) << "far fewer entries than inodes in use";
  EXPECT_TRUE(env_.marks().empty());

  // statvfs fails: 0 inodes in use, not more than the entries, so the full resync is chosen.
  Open(dir_.Sub("no-such-dir"));
  FlushState();
  env_.mark_ok = false;
  EXPECT_TRUE(kv_->CheckIfUseLog());
  EXPECT_TRUE(log_->Has("Failed to set peer needsresync"));
  env_.mark_ok = true;
  EXPECT_FALSE(kv_->CheckIfUseLog());
  EXPECT_TRUE(log_->Has("Failed to statvfs"));
  EXPECT_TRUE(log_->Has("Set full resync mds_iused=0 logs_nr=0"));
  EXPECT_TRUE(env_.full_pending);
  EXPECT_EQ(kv_->cache().flush_state(), kv::Cache::kFlushStateDrop);
  ASSERT_EQ(env_.marks().size(), 2u);
  EXPECT_EQ(env_.marks()[1], std::make_pair(true, std::string("Too many oplogs")));

  // While the full resync is pending the log stays off.
  EXPECT_FALSE(kv_->CacheSetFlushStateSwitch(true, "test"));
  EXPECT_FALSE(kv_->CheckIfUseLog());
}

TEST_F(OpLogTest, FailedLogWriteEscalatesToAFullResync) {
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  ASSERT_TRUE(closed.CacheSetFlushStateSwitch(true, "test"));
  env_.job_state = kv::ResyncJobState::kDone;
  EXPECT_EQ(closed.LogFileAppend("x", kv::FileType::kEntryIdOrInode, false), OrvuErr::OK)
      << "covered by the full resync";
  EXPECT_EQ(env_.aborts.load(), 1);
  ASSERT_FALSE(env_.marks().empty());
  EXPECT_EQ(env_.marks().back(), std::make_pair(true, std::string("ignore")));
  env_.mark_ok = false;
  EXPECT_EQ(closed.LogFileAppend("x", kv::FileType::kEntryIdOrInode, false), OrvuErr::InternalError);
}

TEST_F(OpLogTest, EnvelopeWritesRecordAndEntryTogetherOrTheRecordAlone) {
  auto encode = [](size_t pathLen) {
    return [pathLen](kv::OpLogValue& v) {
      v.PutStr(std::string(pathLen, 'k'));
      v.PutStr("");
      v.PutU32(static_cast<uint32_t>(kv::KvOpType::kPut));
    };
  };
  // Log off: the record alone, no id consumed.
  EXPECT_EQ(kv_->WriteOpLogged({{kv::kCfLinkExport, "r0", "v"}}, true, kv::LogType::kExportLinkOp, encode(1), "too big"),
            OrvuErr::OK);
  EXPECT_TRUE(OpLog().empty());
  EXPECT_EQ(kv_->log_seq().seq_id(), 0u);

  FlushState();
  // 1 + (4 + L + 1) + (4 + 0 + 1) + 4 = 15 + L bytes.
  EXPECT_EQ(kv_->WriteOpLogged({{kv::kCfLinkExport, "r1", "v1"}}, true, kv::LogType::kExportLinkOp,
                               encode(8192 - 15), "too big"),
            OrvuErr::OK);
  auto log = OpLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "00000000000000000001");
  EXPECT_EQ(log[0].second.size(), 8192u);
  EXPECT_EQ(log[0].second[0], 5);
  std::string value;
  EXPECT_EQ(kv_->Get(kv::kCfLinkExport, "r1", &value), OrvuErr::OK);

  EXPECT_EQ(kv_->WriteOpLogged({{kv::kCfLinkExport, "r2", "v2"}}, false, kv::LogType::kExportLinkOp,
                               encode(8192 - 14), "Failed to encode export link r2"),
            OrvuErr::ArgumentTooLarge);
  EXPECT_TRUE(log_->Has("Failed to encode export link r2"));
  EXPECT_EQ(kv_->Get(kv::kCfLinkExport, "r2", &value), OrvuErr::DontExist);
  EXPECT_EQ(OpLog().size(), 1u);
  EXPECT_EQ(kv_->log_seq().seq_id(), 1u) << "a refused entry takes no id";
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
}

// Writers take ids before they commit, so batches land out of id order. A reader that pages the
// log by id up to committed_seq_id() must never see a gap that is filled later.
TEST_F(OpLogTest, ReaderByIdNeverMissesAnEntryThatCommitsLate) {
  // A master stops logging once its log outgrows the inodes in use on the metadata file system
  // (a full resync is cheaper then): a fresh memory /tmp has a few dozen, fewer than this test
  // writes. The rule is tested on its own; here the node is in no group, which always logs.
  env_.paired = false;
  FlushState();
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kPerWriter; i++) {
        std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        ASSERT_EQ(kv_->WriteOpLogged({{kv::kCfRedoLog, key, "v"}}, false, kv::LogType::kRedoLogOp,
                                     [&key](kv::OpLogValue& v) { v.PutStr(key); },
                                     "too big"),
                  OrvuErr::OK);
      }
    });
  }
  uint64_t next = 1;  // the reader's replay position
  std::thread reader([&] {
    for (int round = 0; round < 1000000 && next <= kWriters * kPerWriter; round++) {
      uint64_t limit = kv_->log_seq().committed_seq_id();
      if (limit < next) {
        if (done && limit == kv_->log_seq().seq_id()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      std::string start = kv::OpLogKey(next);
      bool more = false;
      LocalKV::KeyValueList page;
      ASSERT_EQ(kv_->GetBatch(kv::kCfOpLog, 1000000, start, more, page, kv::OpLogKey(limit)), OrvuErr::OK);
      for (auto& entry : page) {
        ASSERT_EQ(entry.first, kv::OpLogKey(next)) << "an entry below the committed id is missing";
        next++;
      }
      ASSERT_EQ(next, limit + 1);
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(next, static_cast<uint64_t>(kWriters * kPerWriter + 1));
  EXPECT_EQ(OpLog().size(), static_cast<size_t>(kWriters * kPerWriter));
}
