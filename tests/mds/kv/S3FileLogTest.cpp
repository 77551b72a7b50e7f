/*
 * Tests the per-file S3 records of MetaKV, in which one file entry is spread over six keys sharing
 * a prefix and ending in a letter. The Switch calls check the identity and then write either the
 * records alone or the records with op-log entries, depending on the resync state; the tests read
 * both families back and decode the log. ReaderAccess opens the protected reader, which gathers
 * the records of an entry from an iterator and judges whether it is complete. The remaining tests
 * cover size limits, sequence ids, concurrent writers and damaged log values.
 */
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <functional>
#include <shared_mutex>
#include <thread>

#include "S3KvTestUtil.h"
#include "mds/kv/OpLogRecords.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// Reads entries through the reader with an iterator over cf_s3_file, as the scans do.
class ReaderAccess : public MetaKV {
 public:
  using MetaKV::MetaKV;
  // complete tells whether the entry has the records it needs; the fields of entry are filled from
  // whatever records were found, even when it is false.
  struct Read {
    kv::S3FileLogEntry entry;
    bool complete = false;
    std::string next;  // key under the iterator afterwards; empty at the end
  };
  // The shared lock covers every use of db_ and the iterator. The iterator is declared after the
  // lock and is therefore destroyed before the lock is released.
  Read ReadAt(const std::string& seek) {
    Read out;
    std::shared_lock lock(rwlock_);
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(rocksdb::ReadOptions(), cf_handles_[kv::kCfS3File]));
    it->Seek(seek);
    GetS3FileLogEntryAndGoNext(it.get(), out.entry, out.complete);
    if (it->Valid()) out.next = it->key().ToString();
    return out;
  }
};

class S3FileLogTest : public kvtest::S3KvTest {
 protected:
  // kv_ owns the object and reader_ only borrows it, so reader_ is valid from SetUp until TearDown
  // resets kv_.
  std::unique_ptr<MetaKV> MakeKv() override {
    auto reader = std::make_unique<ReaderAccess>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    reader_ = reader.get();
    return reader;
  }
  ReaderAccess* reader_ = nullptr;
};

// The arguments are the entry id, the tiering rule id and the link id; 0 means that the id is not
// set.
const kv::S3FileId kRule7("E", 7, 0);
const kv::S3FileId kLink3("E", 0, 3);

// With both ids set, or neither, the identity is invalid and its id reads as 0 in the text and in
// the key prefix. Link prefixes carry "s3lf", which keeps rule 3 and link 3 apart in the shared
// family.
TEST(S3FileIdTest, ExactlyOneIdMakesAValidIdentity) {
  EXPECT_EQ(kv::S3FileId("E", 7, 0).ToStr(), "tiering.7.E");
  EXPECT_EQ(kv::S3FileId("E", 0, 3).ToStr(), "link.3.E");
  EXPECT_EQ(kv::S3FileId("E", 7, 3).ToStr(), "invalid.0.E");
  EXPECT_EQ(kv::S3FileId("E", 0, 0).ToStr(), "invalid.0.E");
  EXPECT_EQ(MetaKV::GenS3FilePrefix(kv::S3FileId("E", 7, 0)), "7:E");
  EXPECT_EQ(MetaKV::GenS3FilePrefix(kv::S3FileId("E", 0, 3)), "s3lf3:E");
  EXPECT_EQ(MetaKV::GenS3FilePrefix(kv::S3FileId("E", 7, 3)), "s3lf0:E");
  kv::S3FileLogEntry entry;
  entry.s3f = kRule7;
  entry.peid = "P";
  entry.atime = 1;
  entry.mtime = 2;
  entry.ctime = 3;
  entry.st = 2;
  entry.size = 99;
  // The size is set to 99 above but does not appear in the text.
  EXPECT_EQ(entry.ToStr(), "(s3f=tiering.7.E peid=P atime=1 mtime=2 ctime=3 st=2)");
}

TEST_F(S3FileLogTest, WholeEntryWritesExactlySixRecords) {
  // The whole-entry writer prints times unsigned, so -5 becomes 2^64 - 5 = 18446744073709551611,
  // while the status is printed signed and stays -1.
  ASSERT_EQ(kv_->TieringAppendSwitch(kRule7, "P", static_cast<uint64_t>(-5), 20, 30, -1, 4096), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfS3File), (Records{{"7:E:a", "18446744073709551611"},
                                         {"7:E:c", "20"},
                                         {"7:E:l", "4096"},
                                         {"7:E:m", "30"},
                                         {"7:E:p", "P"},
                                         {"7:E:s", "-1"}}));
  EXPECT_TRUE(All(kv::kCfOpLog).empty()) << "op log not in use";

  ASSERT_EQ(kv_->TieringAppendSwitch(kLink3, "P", 1, 2, 3, 0, 0), OrvuErr::OK);
  // Six records for the rule and six for the link: the same entry id under another kind of
  // identity does not overwrite.
  EXPECT_EQ(Keys(kv::kCfS3File).size(), 12u);
  EXPECT_EQ(Value(kv::kCfS3File, "s3lf3:E:l"), "0");

  // The single-record choosers print times signed.
  ASSERT_EQ(kv_->TieringAppendAtimeSwitch(kRule7, -5), OrvuErr::OK);
  ASSERT_EQ(kv_->TieringAppendMtimeSwitch(kRule7, 77), OrvuErr::OK);
  ASSERT_EQ(kv_->TieringAppendCtimeSwitch(kRule7, 88), OrvuErr::OK);
  ASSERT_EQ(kv_->TieringAppendStatusSwitch(kRule7, 2), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3File, "7:E:a"), "-5");
  EXPECT_EQ(Value(kv::kCfS3File, "7:E:m"), "77");
  EXPECT_EQ(Value(kv::kCfS3File, "7:E:c"), "88");
  EXPECT_EQ(Value(kv::kCfS3File, "7:E:s"), "2");

  // The direct writer does not check the identity.
  ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("X", 0, 0), "P", 1, 2, 3, 0, 0), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3File, "s3lf0:X:p"), "P");
}

TEST_F(S3FileLogTest, OpLoggedEntryAddsOneKindOneRecordPerRecordInRisingIdOrder) {
  UseOpLog();
  ASSERT_EQ(kv_->TieringAppendSwitch(kRule7, "P", 10, 20, 30, 1, 4096), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfS3File).size(), 6u);
  LocalKV::KeyValueList log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 6u);
  // This is the order of writing, p a c m s l, which differs from the alphabetical order in
  // cf_s3_file. Reading the log back in this order shows that each record took a higher id than
  // the one before.
  const Records expected = {{"7:E:p", "P"},  {"7:E:a", "10"}, {"7:E:c", "20"},
                            {"7:E:m", "30"}, {"7:E:s", "1"},  {"7:E:l", "4096"}};
  for (size_t i = 0; i < log.size(); i++) {
    ASSERT_EQ(log[i].second[0], 1) << "entry kind 1";
    kv::LogEntry entry;
    ASSERT_TRUE(kv::DecodeTieringOp(log[i].second, &entry)) << i;
    EXPECT_EQ(entry.tiering_op.key, expected[i].first);
    EXPECT_EQ(entry.tiering_op.value, expected[i].second);
    EXPECT_EQ(entry.tiering_op.op, kv::KvOpType::kPut);
    // For the first record this is 15 + 5 + 1 = 21 bytes.
    EXPECT_EQ(log[i].second.size(),
              kv::kTieringOpFixedSize + expected[i].first.size() + expected[i].second.size());
  }
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  // The committed id can reach the last id only when no earlier one is still in flight.
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), kv_->log_seq().seq_id());

  ASSERT_EQ(kv_->TieringAppendStatusSwitch(kRule7, 2), OrvuErr::OK);
  log = All(kv::kCfOpLog);
  // A status change logs its one record and not the whole entry again.
  ASSERT_EQ(log.size(), 7u);
  kv::LogEntry status;
  ASSERT_TRUE(kv::DecodeTieringOp(log.back().second, &status));
  EXPECT_EQ(status.tiering_op.key, "7:E:s");
  EXPECT_EQ(status.tiering_op.value, "2");
}

TEST_F(S3FileLogTest, DeleteSparesNeighboursWhetherDirectOrLogged) {
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged);
    ASSERT_EQ(kv_->TieringAppend(kRule7, "P", 1, 1, 1, 0, 1), OrvuErr::OK);
    // "7:EA" begins with "7:E", and "70:E" begins with the same digit, so the delete has to
    // respect both separators to spare them.
    ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("EA", 7, 0), "P", 1, 1, 1, 0, 1), OrvuErr::OK);
    ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("E", 70, 0), "P", 1, 1, 1, 0, 1), OrvuErr::OK);
    // The log is switched on after the appends, so the only entry expected below is that of the
    // second delete.
    if (logged) UseOpLog();
    ASSERT_EQ(kv_->TieringDeleteSwitch(kRule7), OrvuErr::OK);
    for (const std::string& key : Keys(kv::kCfS3File)) {
      EXPECT_TRUE(key.starts_with("7:EA:") || key.starts_with("70:E:")) << key;
    }
    // Two neighbours with six records each; the second round writes them again under the same
    // keys, so the count does not grow.
    EXPECT_EQ(Keys(kv::kCfS3File).size(), 12u);
  }
  LocalKV::KeyValueList log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 1u);
  kv::LogEntry entry;
  ASSERT_TRUE(kv::DecodeTieringOp(log[0].second, &entry));
  // The whole entry is removed by a single log record that carries the bare prefix and an empty
  // value, in contrast to the six records of an append.
  EXPECT_EQ(entry.tiering_op.key, "7:E");
  EXPECT_EQ(entry.tiering_op.value, "");
  EXPECT_EQ(entry.tiering_op.op, kv::KvOpType::kRemove);
}

TEST_F(S3FileLogTest, InvalidIdentityInAChooserWritesNothingAnywhere) {
  UseOpLog();
  const kv::S3FileId bad("E", 7, 3);
  // The choosers answer OK for an invalid identity, so the return value does not tell a caller
  // that nothing was stored.
  EXPECT_EQ(kv_->TieringAppendSwitch(bad, "P", 1, 2, 3, 0, 0), OrvuErr::OK);
  EXPECT_EQ(kv_->TieringAppendStatusSwitch(bad, 2), OrvuErr::OK);
  EXPECT_EQ(kv_->TieringAppendAtimeSwitch(bad, 1), OrvuErr::OK);
  EXPECT_EQ(kv_->TieringAppendMtimeSwitch(bad, 1), OrvuErr::OK);
  EXPECT_EQ(kv_->TieringAppendCtimeSwitch(bad, 1), OrvuErr::OK);
  EXPECT_EQ(kv_->TieringDeleteSwitch(bad), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfS3File).empty());
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
  EXPECT_EQ(kv_->log_seq().seq_id(), 0u) << "no id taken";
}

TEST_F(S3FileLogTest, OversizedRecordIsRefusedAndReleasesTheIdsAlreadyTaken) {
  UseOpLog();
  // The value alone fills the 8192 bytes, which leaves no room for the key and the 15 fixed bytes.
  EXPECT_EQ(kv_->LogTieringAppend("7:E:p", std::string(8192, 'x')), OrvuErr::InvalidArgument);
  EXPECT_TRUE(log_->Has("Dentry is too large"));

  // A key sized so that the empty parent record fits (15 + K bytes) and the 20-digit atime
  // after it does not: "p" takes an id, "a" fails, nothing is written.
  std::string eid(8170 - 2 - 2, 'e');
  kv::S3FileId id(eid, 7, 0);
  // "7:" and ":p" add 4 characters to the 8166 of the entry id. The parent record then needs 15 +
  // 8170 = 8185 bytes, and the atime record 8185 + 20 = 8205.
  ASSERT_EQ(MetaKV::GenS3FileParentIDKey(id).size(), 8170u);
  EXPECT_EQ(kv_->LogTieringAppend(id, "", static_cast<uint64_t>(-1), 0, 0, 0, 0), OrvuErr::InvalidArgument);
  EXPECT_EQ(kv_->log_seq().seq_id(), 1u) << "the parent record took an id";
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  // The id taken by the parent record must be released although its record was never written;
  // otherwise the committed id would stay behind it for good.
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), 1u);
  EXPECT_TRUE(All(kv::kCfS3File).empty());
  EXPECT_TRUE(All(kv::kCfOpLog).empty());

  // 8192 bytes exactly is allowed.
  std::string key = "7:E:p";
  // 8192 - 15 - 5 leaves 8172 bytes for the value.
  std::string value(kv::kOpLogValueMax - kv::kTieringOpFixedSize - key.size(), 'v');
  EXPECT_EQ(kv_->LogTieringAppend(key, value), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfOpLog).at(0).second.size(), 8192u);
}

TEST_F(S3FileLogTest, ConcurrentLoggedWritersLeaveNoIdInFlight) {
  UseOpLog();
  constexpr int kThreads = 4;
  constexpr int kEntries = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEntries; i++) {
        // Thread and loop number together make each entry id unique, so no writer overwrites
        // another's records and the totals below are exact.
        kv::S3FileId id("t" + std::to_string(t) + "e" + std::to_string(i), 7, 0);
        EXPECT_EQ(kv_->TieringAppendSwitch(id, "P", 1, 2, 3, 0, 4), OrvuErr::OK);
        EXPECT_EQ(kv_->TieringAppendStatusSwitch(id, 2), OrvuErr::OK);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Keys(kv::kCfS3File).size(), size_t{kThreads * kEntries * 6});
  LocalKV::KeyValueList log = All(kv::kCfOpLog);
  // Each entry logs six records and one status change: 4 * 25 * 7 = 700. The status change
  // overwrites a data record, so the data family holds only 600.
  EXPECT_EQ(log.size(), size_t{kThreads * kEntries * 7});
  for (const auto& [key, value] : log) {
    kv::LogEntry entry;
    EXPECT_TRUE(kv::DecodeTieringOp(value, &entry)) << key;
  }
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), kv_->log_seq().seq_id());
}

TEST(TieringOpCodecTest, DecoderRefusesEveryDamagedValue) {
  kv::OpLogValue value(kv::LogType::kTieringOp);
  kv::EncodeTieringOp(kv::TieringOp{"7:E:s", "2", kv::KvOpType::kPut}, value);
  ASSERT_TRUE(value.ok());
  const std::string good = value.data();
  kv::LogEntry entry;
  ASSERT_TRUE(kv::DecodeTieringOp(good, &entry));
  EXPECT_EQ(entry.type, kv::LogType::kTieringOp);
  EXPECT_EQ(entry.tiering_op.key, "7:E:s");

  // Every proper prefix of the value must be refused, and a refusal must not leave a half-filled
  // entry for the caller to act on.
  for (size_t len = 0; len < good.size(); len++) {
    kv::LogEntry cut;
    EXPECT_FALSE(kv::DecodeTieringOp(std::string_view(good).substr(0, len), &cut)) << len;
    EXPECT_TRUE(cut.tiering_op.key.empty()) << "entry untouched";
  }
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // The offsets follow the layout of the 21-byte value: kind at 0, key length at 1-4, "7:E:s" at
  // 5-9, its NUL at 10, value length at 11-14, "2" at 15, its NUL at 16 and the operation at
  // 17-20. Each case changes one part and leaves the rest intact.
  const std::vector<Case> cases = {
      {"other kind", [](std::string& v) { v[0] = 0; }},
      {"key length lies", [](std::string& v) { v[1] = char(0xff); }},
      {"huge key length", [](std::string& v) { v[1] = v[2] = v[3] = v[4] = char(0xff); }},
      {"no key terminator", [](std::string& v) { v[5 + 5] = 'x'; }},
      {"value length lies", [](std::string& v) { v[11] = 9; }},
      {"unknown op", [](std::string& v) { v[v.size() - 4] = 3; }},
      {"bytes left over", [](std::string& v) { v.push_back(0); }},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    c.damage(bad);
    kv::LogEntry out;
    EXPECT_FALSE(kv::DecodeTieringOp(bad, &out)) << c.name;
  }
}

TEST_F(S3FileLogTest, ReaderJudgesCompletenessAndStopsOnTheNextEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;  // records removed from the whole entry
    bool complete;
  };
  // Only the size record may be absent. Five records are enough when "l" is the missing one, but
  // not when the status is missing and the size is there.
  const std::vector<Case> cases = {
      {"six records", {}, true},
      {"five without size", {"l"}, true},
      {"five with size", {"s"}, false},
      {"four", {"l", "s"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since a dropped record must really be absent.
    ASSERT_EQ(kv_->DeleteAll(kv::kCfS3File), OrvuErr::OK);
    ASSERT_EQ(kv_->TieringAppend(kRule7, "P", 10, 20, 30, 2, 4096), OrvuErr::OK);
    // The second entry gives the reader a place to stop: it must end on the first key of "7:F"
    // without consuming it, or a scan would miss that record.
    ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("F", 7, 0), "Q", 1, 1, 1, 0, 1), OrvuErr::OK);
    for (const std::string& letter : c.drop)
      ASSERT_EQ(kv_->Delete(kv::kCfS3File, "7:E:" + letter, false), OrvuErr::OK);

    ReaderAccess::Read r = reader_->ReadAt("7:E");
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.next, "7:F:a");
    EXPECT_EQ(r.entry.s3f.ToStr(), "tiering.7.E");
    EXPECT_EQ(r.entry.peid, "P");
    EXPECT_EQ(r.entry.mtime, 30u);
    // The check by name must agree with the reader's own judgement in every case.
    EXPECT_EQ(reader_->IsFullEntry("E", 7), c.complete);

    // The last entry of the family ends at its last record and is judged alike.
    ReaderAccess::Read last = reader_->ReadAt("7:F");
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.next, "");
  }
  ReaderAccess::Read link = reader_->ReadAt("7:F");
  EXPECT_EQ(link.entry.size, 1);
  // Entry F exists under rule 7 only, and an empty entry id is never complete, even though rule 7
  // has entries.
  EXPECT_FALSE(reader_->IsFullEntry("F", 70));
  EXPECT_FALSE(reader_->IsFullEntry("", 7));
}

TEST_F(S3FileLogTest, ReaderDeletesMalformedKeysAndStepsOverUnmatchedOnes) {
  // The first three keys have three parts but an id of 0, an unknown letter and an id beyond 32
  // bits. The last two have the wrong number of parts. The reader steps over the first group and
  // deletes the second.
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "0:E:a", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "5:E:z", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "99999999999:E:a", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "7garbage", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "7:E:a:b", "1"), OrvuErr::OK);

  ReaderAccess::Read r = reader_->ReadAt("7garbage");
  EXPECT_FALSE(r.complete);
  // The iterator has to advance past the deleted key, because a scan that stayed on it would not
  // make progress.
  EXPECT_EQ(r.next, "99999999999:E:a") << "moved past the deleted key";
  EXPECT_TRUE(log_->Has("Delete an invalid key=7garbage err=OK"));
  r = reader_->ReadAt("7:E:a:b");
  EXPECT_FALSE(r.complete);

  for (std::string key : {"0:E:a", "5:E:z", "99999999999:E:a"}) {
    SCOPED_TRACE(key);
    r = reader_->ReadAt(key);
    EXPECT_FALSE(r.complete);
    EXPECT_NE(r.next, key) << "stepped past";
  }
  // The two malformed keys are gone, while the unmatched ones are kept and were reported once
  // each.
  EXPECT_EQ(Keys(kv::kCfS3File), (std::vector<std::string>{"0:E:a", "5:E:z", "99999999999:E:a"}));
  EXPECT_EQ(log_->Count("Skip an unmatched key="), 3u);
}

}  // namespace
