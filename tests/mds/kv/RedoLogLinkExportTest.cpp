// Rmdir redo-log records and link-export records on a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvTestUtil.h"
#include "common/net/message/Decoder.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/OpLogRecords.h"
#include "tests/support/DisposalEnvDefaults.h"

using kvtest::TempDir;

namespace {

// The tests flip master between calls on an open database, so one MetaKV can be asked the same
// thing as master and as secondary.
class ScanEnv : public kvtest::FakeEnv {
 public:
  bool IsMasterServer() override { return master; }
  bool IsLocalUpAndClean() override { return true; }
  bool master = true;
};

// Counts the batches of a scan: each one reads the batch size once.
class BatchEnv : public testsupport::DisposalEnvDefaults {
 public:
  // The counter goes up when a batch begins, so a scan callback that reads it learns the number of
  // the batch its record belongs to, starting at 1.
  unsigned scan_batch_size() override {
    batches++;
    return batch_size;
  }
  uint64_t NowMs() override { return 0; }
  unsigned batch_size = 1;
  int batches = 0;
};

// The length is passed on explicitly because the encoded bytes contain NULs; building the string
// from the pointer alone would stop at the first one.
std::string EncodeValue(const RedoRmDirEntry& e) {
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{});
  return std::string(buf.get(), static_cast<size_t>(len));
}

class KvRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is created before the database and released after it in TearDown, so it spans
    // the whole life of kv_. The database holds plain pointers to env_ and batch_env_, which
    // outlive it.
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
    kv_->set_disposal_env(&batch_env_);
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  // The job state decides whether a change is also written to the op log: kRunning adds a log
  // record for it, kNone changes only the data family.
  void UseLog(bool on) { env_.job_state = on ? kv::ResyncJobState::kRunning : kv::ResyncJobState::kNone; }
  // Reads a family from its start with no prefix filter. The more flag is ignored, so the result
  // is complete only while the family stays within the limit of 1000000 records.
  LocalKV::KeyValueList All(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 1000000, start, more, out, ""), OrvuErr::OK);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  ScanEnv env_;
  BatchEnv batch_env_;
  std::unique_ptr<MetaKV> kv_;
};

TEST(RedoRecordFormat, ExampleSizesAndParsing) {
  RedoRmDirEntry e{"P1", "E1", "d", false, 1700000000, ""};
  const std::string value = EncodeValue(e);
  // Each string takes a 4-byte length, its bytes, a NUL and zero padding to a multiple of 4. "P1",
  // "E1" and "d" take 8 bytes each (24), the bool 1, insert_time 8 and the empty dir_path 8, which
  // makes 41.
  EXPECT_EQ(value.size(), 41u);
  // The empty dir_path: length 0, its NUL and three zero bytes.
  EXPECT_EQ(value.substr(33), std::string(8, '\0'));
  const std::string key = MetaKV::GenRedoLogRmDirKey("P1", "E1");
  EXPECT_EQ(key, "rmdir:P1:E1");
  kv::OpLogValue op(kv::LogType::kRedoLogOp);
  kv::EncodeRedoLogOp(kv::RedoLogOp{key, value, kv::KvOpType::kPut}, op);
  // The log entry adds 15 bytes to its key and value: 1 for the kind, 4 + 1 for the key's length
  // and NUL, 4 + 1 for the value's, and 4 for the operation. Here that is 15 + 11 + 41 = 67.
  EXPECT_EQ(op.data().size(), 67u);

  RedoRmDirEntry three{"P1", "E1", "abc", false, 0, ""};
  RedoRmDirEntry four{"P1", "E1", "abcd", false, 0, ""};
  // Replacing the 8 bytes of "d" in the base value isolates the size of the new string. "abc"
  // needs 4 + 3 + 1 = 8 and no padding; "abcd" needs 9, padded to 12.
  EXPECT_EQ(EncodeValue(three).size() - value.size() + 8, 8u);
  EXPECT_EQ(EncodeValue(four).size() - value.size() + 8, 12u);

  RedoRmDirEntry back;
  EXPECT_TRUE(MetaKV::ParseRedoLogRmDirValue(value, back));
  EXPECT_EQ(back, e);
  // Cut inside insert_time (which starts at byte 25).
  EXPECT_FALSE(MetaKV::ParseRedoLogRmDirValue(value.substr(0, 28), back));

  std::string peid, eid;
  // Blanks around each part are dropped, but a part that is empty, as in the last check of this
  // test, makes the key invalid.
  EXPECT_TRUE(MetaKV::ParseRedoLogRmDirKey(" rmdir : P : E ", &peid, &eid));
  EXPECT_EQ(peid, "P");
  EXPECT_EQ(eid, "E");
  EXPECT_FALSE(MetaKV::ParseRedoLogRmDirKey("rmdir::E", &peid, &eid));
}

TEST_F(KvRecordTest, RedoWritesWithAndWithoutTheLog) {
  UseLog(false);
  ASSERT_EQ(kv_->AddToRedoLog("rmdir:a:b", "v"), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfRedoLog).size(), 1u);
  EXPECT_TRUE(All(kv::kCfOpLog).empty());

  UseLog(true);
  ASSERT_EQ(kv_->DeleteFromRedoLog("rmdir:a:b"), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfRedoLog).empty());
  auto log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 1u);
  kv::LogEntry entry;
  ASSERT_TRUE(kv::DecodeRedoLogOp(log[0].second, &entry));
  EXPECT_EQ(entry.redo_log_op.key, "rmdir:a:b");
  EXPECT_EQ(entry.redo_log_op.op, kv::KvOpType::kRemove);
  // A delete: value length 0 directly followed by the NUL and operation 2.
  EXPECT_EQ(log[0].second.substr(1 + 4 + 9 + 1), std::string("\0\0\0\0\0\x02\0\0\0", 9));
  // A finished write must leave no sequence id in flight, whether it stored its records or was
  // refused, as the second check below shows.
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);

  // 8177 bytes of key and value fit the 8192-byte entry; one more writes neither.
  std::string key = "rmdir:x:y";
  // With the 15 fixed bytes, 8177 gives exactly 8192. The key has 9 characters, so the value gets
  // 8168; "rmdir:x:z" is equally long and its value is one byte longer.
  ASSERT_EQ(kv_->AddToRedoLog(key, std::string(8177 - key.size(), 'v')), OrvuErr::OK);
  EXPECT_EQ(kv_->AddToRedoLog("rmdir:x:z", std::string(8178 - key.size(), 'v')), OrvuErr::InvalidArgument);
  EXPECT_EQ(All(kv::kCfRedoLog).size(), 1u);
  // The two entries are the earlier delete and the put that fitted; the refused put left neither a
  // redo record nor a log entry.
  EXPECT_EQ(All(kv::kCfOpLog).size(), 2u);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
}

TEST_F(KvRecordTest, RedoScanBatchesAndAnswers) {
  UseLog(false);
  // Two-digit numbers make the key order equal to the order of insertion, so seen[i] can be
  // compared with record i.
  for (int i = 0; i < 25; i++) {
    char k[32];
    std::snprintf(k, sizeof(k), "rmdir:p:%02d", i);
    ASSERT_EQ(kv_->AddToRedoLog(k, "v"), OrvuErr::OK);
  }
  // This key shares four letters with the prefix and sorts behind all "rmdir:" keys, so it shows
  // that the scan ends at the prefix and does not run on into the next record.
  ASSERT_EQ(kv_->AddToRedoLog("rmdis", "other prefix"), OrvuErr::OK);
  std::vector<std::pair<int, std::string>> seen;
  kv_->ScanRedoLogAndRebuild("rmdir:", [&](const std::string& key, const std::string&) {
    seen.emplace_back(batch_env_.batches, key);
    // Record 13 fails: its batch ends and it is not offered again.
    return key == "rmdir:p:13" ? 3 : 1;
  });
  // The expected batches are 00-09, 10-13, 14-23 and 24. A batch holds ten records although
  // batch_size is 1, and the failure at 13 cuts the second one short. Every record is offered
  // once, but only 24 count as handled.
  ASSERT_EQ(seen.size(), 25u);
  EXPECT_EQ(seen[9], std::make_pair(1, std::string("rmdir:p:09")));
  EXPECT_EQ(seen[10], std::make_pair(2, std::string("rmdir:p:10")));
  EXPECT_EQ(seen[13].first, 2);
  EXPECT_EQ(seen[14], std::make_pair(3, std::string("rmdir:p:14")));
  EXPECT_EQ(seen[24], std::make_pair(4, std::string("rmdir:p:24")));
  EXPECT_TRUE(log_->Has("Finished scan prefix=rmdir: handled=24"));

  // A secondary of a mirrored root offers nothing; a closed database neither.
  env_.master = false;
  seen.clear();
  kv_->ScanRedoLogAndRebuild("rmdir:", [&](const std::string& key, const std::string&) {
    seen.emplace_back(0, key);
    return 1;
  });
  EXPECT_TRUE(seen.empty());
}

TEST(LinkExportFormat, OpLogExampleAndBucketLinkKey) {
  kv::OpLogValue op(kv::LogType::kExportLinkOp);
  kv::EncodeExportLinkOp(kv::ExportLinkOp{"ab", "c", kv::KvOpType::kPut}, op);
  // Kind 5, length 2 with "ab" and NUL, length 1 with "c" and NUL, then operation 1, with the
  // numbers in 4 little-endian bytes: 1 + 7 + 6 + 4 = 18. The explicit length keeps the embedded
  // NULs in the expected string.
  EXPECT_EQ(op.data(), std::string("\x05\x02\0\0\0ab\0\x01\0\0\0c\0\x01\0\0\0", 18));
  // The second argument comes first in the key, and its sign is kept.
  EXPECT_EQ(MetaKV::GenBucketlinkKey(7, 42, "e1"), "D42:7:e1");
  EXPECT_EQ(MetaKV::GenBucketlinkKey(7, -42, "e1"), "D-42:7:e1");
}

TEST_F(KvRecordTest, LinkExportPagingAndRemoval) {
  UseLog(false);
  // "q/a" lies outside the listed prefix and serves as the neighbour that listing and removal must
  // leave alone.
  for (const char* k : {"p/a", "p/b", "p/c", "p/d", "p/e", "q/a"}) ASSERT_TRUE(kv_->AddLinkExportFile(k, std::string("v") + k));
  std::vector<std::string> values;
  std::string last;
  ASSERT_TRUE(kv_->ListLinkFiles("p/", "", 2, values, last));
  EXPECT_EQ(values, (std::vector<std::string>{"vp/a", "vp/b"}));
  // The start key is exclusive: last holds "p/b" from the first page, and the second page begins
  // with "p/c". The same string passes in the start and takes the new end.
  ASSERT_TRUE(kv_->ListLinkFiles("p/", last, 2, values, last));
  EXPECT_EQ(values, (std::vector<std::string>{"vp/c", "vp/d"}));
  // A vanished start key resumes at the next key.
  ASSERT_TRUE(kv_->ListLinkFiles("p/", "p/bb", -1, values, last));
  // A limit of -1 returns everything that remains under the prefix.
  EXPECT_EQ(values, (std::vector<std::string>{"vp/c", "vp/d", "vp/e"}));
  EXPECT_EQ(last, "p/e");
  ASSERT_TRUE(kv_->ListLinkFiles("p/", "", 0, values, last));
  EXPECT_TRUE(values.empty());
  // A page without records clears values but keeps last, so the caller's position is not lost.
  EXPECT_EQ(last, "p/e");
  EXPECT_TRUE(log_->Has("Finished scan size=0"));
  env_.master = false;
  // A secondary answers with success and an empty list, so the return value alone does not tell it
  // from an empty prefix.
  ASSERT_TRUE(kv_->ListLinkFiles("p/", "", 10, values, last));
  EXPECT_TRUE(values.empty());
  env_.master = true;

  // Removal covers every key the listing of the prefix returns, and the logged end replays the
  // same range.
  UseLog(true);
  ASSERT_TRUE(kv_->RemoveLinkFiles("p/"));
  auto left = All(kv::kCfLinkExport);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "q/a");
  auto log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 1u);
  kv::LogEntry entry;
  ASSERT_TRUE(kv::DecodeExportLinkOp(log[0].second, &entry));
  EXPECT_EQ(entry.export_link_op.key, "p/");
  EXPECT_EQ(entry.export_link_op.op, kv::KvOpType::kRemove);
  // The removal is one log entry for the whole range: the key holds its start and the value its
  // end.
  EXPECT_EQ(entry.export_link_op.value, "q");

  // 8177 bytes fit, 8178 are refused and write nothing.
  EXPECT_TRUE(kv_->AddLinkExportFile("k", std::string(8176, 'v')));
  EXPECT_FALSE(kv_->AddLinkExportFile("l", std::string(8177, 'v')));
  EXPECT_TRUE(log_->Has("Dentry is too large. key=l"));
  EXPECT_EQ(All(kv::kCfLinkExport).size(), 2u);
  // One entry for the range removal and one for the accepted add.
  EXPECT_EQ(All(kv::kCfOpLog).size(), 2u);

  // The empty prefix: past the last key, whatever it is.
  ASSERT_TRUE(kv_->AddLinkExportFile("////", "x"));
  ASSERT_TRUE(kv_->RemoveLinkFiles(""));
  EXPECT_TRUE(All(kv::kCfLinkExport).empty());
}

TEST_F(KvRecordTest, WholeFamilyDeletionFollowsTheFamilyOrder) {
  ASSERT_EQ(kv_->Put(kv::kCfRecycle, "a", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfRecycle, "\xff", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfRecycle, "///", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->DeleteAll(kv::kCfRecycle), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfRecycle).empty());
  // Deleting from a family that is already empty also succeeds.
  EXPECT_EQ(kv_->DeleteAll(kv::kCfRecycle), OrvuErr::OK);

  ASSERT_EQ(kv_->Put(kv::kCfDefault, "a", "1"), OrvuErr::OK);
  // The literal is split because a hex escape takes every hex digit that follows, and "a" is one;
  // unsplit, it would not be the two bytes 0xff and 'a'.
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "\xff" "a", "1"), OrvuErr::OK);
  ASSERT_EQ(kv_->DeleteAll(kv::kCfDefault), OrvuErr::OK);
  auto left = All(kv::kCfDefault);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "\xff" "a");
}

}  // namespace

namespace {

// Init is not called on this object, so it has no database. The scan and the listing behave as if
// there were no records, while removals and the flush report an error.
TEST_F(KvRecordTest, ClosedDatabaseMakesNoIterator) {
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  int calls = 0;
  closed.ScanRedoLogAndRebuild("rmdir:", [&](const std::string&, const std::string&) { return ++calls; });
  // The old content proves that the listing empties the vector even when it has nothing to read.
  std::vector<std::string> values{"stale"};
  std::string last;
  EXPECT_TRUE(closed.ListLinkFiles("", "", 10, values, last));
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(closed.RemoveLinkFiles(""));
  EXPECT_EQ(closed.DeleteByPrefix(kv::kCfDefault, ""), OrvuErr::InternalError);
  EXPECT_EQ(closed.DeleteBySuffix(kv::kCfDefault, ""), OrvuErr::InternalError);
  EXPECT_EQ(closed.Flush(kv::kCfDefault), OrvuErr::InternalError);
  EXPECT_TRUE(log_->Has("DB is not available"));
}

}  // namespace
