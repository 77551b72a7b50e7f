/*
 * Checks what MetaKV writes to the disposal families and the op-log entry that goes with a change.
 * UseLog sets the resync state the environment reports, and by it the Switch methods choose
 * between a plain write and a write with a log entry. All reads a whole family back and
 * ParseLogValue decodes a log value, so tests can compare the stored bytes with the record they
 * handed in. The last test checks the format of the log value alone, without a database.
 */
#include <gtest/gtest.h>

#include <string>

#include "KvTestUtil.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"

using kvtest::FakeEnv;
using kvtest::TempDir;

namespace {

struct LoggedDisposal {
  std::string key;
  DisposalEntry entry;
  uint32_t op = 0;
};

// Uses EXPECT because ASSERT works only in functions that return void, so a failed decode still
// returns the fields of the entry as they stand. The op becomes a plain number: 1 for a put, 2 for
// a removal.
LoggedDisposal ParseLogValue(const std::string& value) {
  kv::LogEntry entry;
  EXPECT_TRUE(kv::DecodeDisposalOp(value, &entry));
  EXPECT_EQ(entry.type, kv::LogType::kDisposalOp);
  return {entry.disposal_op.key, entry.disposal_op.entry, static_cast<uint32_t>(entry.disposal_op.op)};
}

std::string Encoded(const DisposalEntry& e) {
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{});
  return std::string(buf.get(), static_cast<size_t>(len));
}

DisposalEntry Entry(const std::string& eid, uint32_t layer = 0) {
  DisposalEntry e;
  e.eid = eid;
  e.peid = "root";
  e.layer = layer;
  e.osds = {1, 2, 3};
  e.project = 9;
  return e;
}

class DisposalWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    Open();
  }
  void TearDown() override {
    kv_.reset();
    log_.reset();
  }
  void Open() {
    // The old database is closed before a new one is opened on the same path, since RocksDB locks
    // its directory for one handle at a time.
    kv_.reset();
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
    kv_->Init(dir_.Sub("meta.db"));
  }
  // A running resync makes every record change carry its op-log entry.
  void UseLog(bool on) { env_.job_state = on ? kv::ResyncJobState::kRunning : kv::ResyncJobState::kNone; }
  LocalKV::KeyValueList All(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 1000000, start, more, out, ""), OrvuErr::OK);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  FakeEnv env_;
  std::unique_ptr<MetaKV> kv_;
};

}  // namespace

TEST_F(DisposalWriteTest, AppendWritesTheRecordAndWithTheLogOneEntry) {
  DisposalEntry a = Entry("A1");
  UseLog(false);
  EXPECT_EQ(kv_->DisposalAppendSwitch("A1", a), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfDisposal), (LocalKV::KeyValueList{{"A1", Encoded(a)}}));
  EXPECT_TRUE(All(kv::kCfOpLog).empty());

  DisposalEntry b = Entry("B2");
  UseLog(true);
  EXPECT_EQ(kv_->DisposalAppendSwitch("B2", b), OrvuErr::OK);
  auto disposal = All(kv::kCfDisposal);
  ASSERT_EQ(disposal.size(), 2u);
  EXPECT_EQ(disposal[1], (std::pair<std::string, std::string>("B2", Encoded(b))));
  auto log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 1u);
  // The first change logged in a new database gets sequence id 1, and the log key is built from
  // that id.
  EXPECT_EQ(log[0].first, kv::OpLogKey(1));
  LoggedDisposal logged = ParseLogValue(log[0].second);
  EXPECT_EQ(log[0].second[0], 2) << "kind 2, disposal";
  EXPECT_EQ(logged.key, "B2");
  EXPECT_EQ(logged.entry, b);
  EXPECT_EQ(logged.op, 1u);
  EXPECT_EQ(kv_->log_seq().committed_seq_id(), 1u) << "the id's flight ended with the write";

  // A pending entry is never logged.
  EXPECT_EQ(kv_->DisposalAppend("C3", Entry("C3"), true), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfPendingDisposal).size(), 1u);
  EXPECT_EQ(All(kv::kCfOpLog).size(), 1u);
}

TEST_F(DisposalWriteTest, LoggedMovesNameTheChangeOfCfDisposal) {
  UseLog(true);
  DisposalEntry p = Entry("P1");
  DisposalEntry d = Entry("D1");
  // DisposalAppend leaves the log alone even while a resync runs, so the two entries counted below
  // come from the moves.
  ASSERT_EQ(kv_->DisposalAppend("P1", p, true), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend("D1", d, false), OrvuErr::OK);

  // The log describes what happens to kCfDisposal alone: a move into it is logged as a put of the
  // record, a move out of it as a removal.
  EXPECT_EQ(kv_->DisposalMovePendingToDisposalSwitch("P1", p), OrvuErr::OK);
  EXPECT_EQ(kv_->DisposalMoveDisposalToErrSwitch("D1", d), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfPendingDisposal).empty());
  EXPECT_EQ(All(kv::kCfDisposal), (LocalKV::KeyValueList{{"P1", Encoded(p)}}));
  EXPECT_EQ(All(kv::kCfErrDisposal), (LocalKV::KeyValueList{{"D1", Encoded(d)}}));
  auto log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 2u);
  LoggedDisposal put = ParseLogValue(log[0].second);
  EXPECT_EQ(put.key, "P1");
  EXPECT_EQ(put.op, 1u);
  EXPECT_EQ(put.entry, p);
  LoggedDisposal remove = ParseLogValue(log[1].second);
  EXPECT_EQ(remove.key, "D1");
  EXPECT_EQ(remove.op, 2u);

  // Neither side is cf_disposal: nothing the secondary could replay.
  ASSERT_EQ(kv_->DisposalAppend("X", Entry("X"), true), OrvuErr::OK);
  EXPECT_EQ(kv_->LogDisposalMove(kv::kCfPendingDisposal, kv::kCfErrDisposal, "X", Entry("X")),
            OrvuErr::InvalidArgument);
  EXPECT_TRUE(log_->Has("Invalid cf from=7 to=8 key=X"));
  EXPECT_EQ(All(kv::kCfPendingDisposal).size(), 1u);
  EXPECT_EQ(All(kv::kCfErrDisposal).size(), 1u);
  EXPECT_EQ(All(kv::kCfOpLog).size(), 2u);

  UseLog(false);
  EXPECT_EQ(kv_->DisposalMovePendingToDisposalSwitch("X", Entry("X")), OrvuErr::OK);
  EXPECT_TRUE(log_->Has("Move key=X from 7 to 6 err=OK"));
  EXPECT_EQ(All(kv::kCfOpLog).size(), 2u);
}

// The log value needs 96 bytes besides the key: 10 for its fixed fields and 86 for an empty
// record. A key of 8096 bytes gives exactly 8192, and one of 8097 would give 8193.
TEST_F(DisposalWriteTest, LoggedDeleteFitsKeysUpTo8096Bytes) {
  UseLog(true);
  std::string fits(8096, 'k');
  std::string tooLong(8097, 'k');
  ASSERT_EQ(kv_->DisposalAppend(fits, Entry("f"), false), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend(tooLong, Entry("t"), false), OrvuErr::OK) << "a plain write has no limit";

  EXPECT_EQ(kv_->LogDisposalDelete(fits), OrvuErr::OK);
  auto log = All(kv::kCfOpLog);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].second.size(), 8192u);
  LoggedDisposal logged = ParseLogValue(log[0].second);
  EXPECT_EQ(logged.op, 2u);
  EXPECT_EQ(logged.entry, DisposalEntry()) << "a delete carries a new record";

  // The refusal comes before anything is stored: the record stays and the log keeps its one entry.
  EXPECT_EQ(kv_->LogDisposalDelete(tooLong), OrvuErr::InvalidArgument);
  EXPECT_TRUE(log_->Has("Dentry is too large key=" + tooLong));
  auto disposal = All(kv::kCfDisposal);
  ASSERT_EQ(disposal.size(), 1u);
  EXPECT_EQ(disposal[0].first, tooLong);
  EXPECT_EQ(All(kv::kCfOpLog).size(), 1u);

  UseLog(false);
  // Without the log no log value has to be built, so the same key can be deleted.
  EXPECT_EQ(kv_->DisposalDeleteSwitch(tooLong), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfDisposal).empty());
  EXPECT_EQ(All(kv::kCfOpLog).size(), 1u);
}

TEST_F(DisposalWriteTest, NoSequenceIdWritesNothing) {
  // This is the largest value a uint64_t holds, so there is no next id to hand out. Opening the
  // database again makes it start from the stored value.
  ASSERT_EQ(kv_->Put(kv::kCfDefault, "seq_id_store", "18446744073709551615"), OrvuErr::OK);
  Open();
  UseLog(true);
  EXPECT_EQ(kv_->DisposalAppendSwitch("A", Entry("A")), OrvuErr::InvalidArgument);
  ASSERT_EQ(kv_->DisposalAppend("B", Entry("B"), false), OrvuErr::OK);
  EXPECT_EQ(kv_->DisposalDeleteSwitch("B"), OrvuErr::InvalidArgument);
  EXPECT_EQ(kv_->DisposalMoveDisposalToErrSwitch("B", Entry("B")), OrvuErr::InvalidArgument);
  // The one record left is B: A was never stored, and neither the delete nor the move touched B.
  EXPECT_EQ(All(kv::kCfDisposal).size(), 1u);
  EXPECT_TRUE(All(kv::kCfErrDisposal).empty());
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
}

// The move by key reads the pending record itself. An absent key is OK and changes nothing, a
// record that does not decode is refused and stays pending, and a good one moves with one log
// entry.
TEST_F(DisposalWriteTest, MoveByKey) {
  UseLog(true);
  EXPECT_EQ(kv_->DisposalMovePendingToDisposalSwitchByKey("absent"), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfDisposal).empty());
  EXPECT_TRUE(All(kv::kCfOpLog).empty());

  ASSERT_EQ(kv_->Put(kv::kCfPendingDisposal, "bad", "not a record"), OrvuErr::OK);
  EXPECT_EQ(kv_->DisposalMovePendingToDisposalSwitchByKey("bad"), OrvuErr::InvalidArgument);
  EXPECT_TRUE(log_->Has("Failed to decode disopsal entry key=bad"));
  EXPECT_EQ(All(kv::kCfPendingDisposal).size(), 1u);
  EXPECT_TRUE(All(kv::kCfOpLog).empty());

  DisposalEntry good = Entry("good");
  ASSERT_EQ(kv_->DisposalAppend("good", good, true), OrvuErr::OK);
  EXPECT_EQ(kv_->DisposalMovePendingToDisposalSwitchByKey("good"), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfDisposal), (LocalKV::KeyValueList{{"good", Encoded(good)}}));
  EXPECT_EQ(All(kv::kCfOpLog).size(), 1u);
}

TEST_F(DisposalWriteTest, EstimatedCount) {
  ASSERT_EQ(kv_->DisposalAppend("a", Entry("a"), false), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend("b", Entry("b"), false), OrvuErr::OK);
  ASSERT_EQ(kv_->DisposalAppend("c", Entry("c"), true), OrvuErr::OK);
  // The estimate adds up both families: two disposal records and a pending one make 3.
  kv_->UpdateEstimatedDisposalCnt();
  EXPECT_EQ(kv_->estimated_disposal_count().load(), 3u);

  // Init is not called, so both property reads fail. The old 42 is replaced by 0 rather than kept.
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  closed.estimated_disposal_count() = 42;
  closed.UpdateEstimatedDisposalCnt();
  EXPECT_EQ(closed.estimated_disposal_count().load(), 0u);
  EXPECT_TRUE(log_->Has("Failed to get estimate-num-keys of kDisposal"));
  EXPECT_TRUE(log_->Has("Failed to get estimate-num-keys of kPendingDisposal"));
}

// A MetaKV without Init has no database, yet the move still logs its line with the error it
// returns.
TEST_F(DisposalWriteTest, ClosedDatabaseAnswersInternalError) {
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  EXPECT_EQ(closed.DisposalAppend("a", Entry("a"), false), OrvuErr::InternalError);
  EXPECT_EQ(closed.DisposalMove(kv::kCfPendingDisposal, kv::kCfDisposal, "a", Entry("a")), OrvuErr::InternalError);
  EXPECT_TRUE(log_->Has("Move key=a from 7 to 6 err=InternalError"));
  EXPECT_EQ(closed.DisposalMovePendingToDisposalSwitchByKey("a"), OrvuErr::OK);
}

TEST(DisposalOpCodecTest, RefusesWhatIsNotOneWholeDisposalChange) {
  DisposalEntry e;
  e.eid = "E";
  std::string entryBytes = Encoded(e);
  kv::OpLogValue value(kv::LogType::kDisposalOp);
  kv::EncodeDisposalOp("E", entryBytes, kv::KvOpType::kRemove, value);
  ASSERT_TRUE(value.ok());
  const std::string good = value.data();
  // The sum is the kind byte, four bytes of key length, the one-byte key, one further byte, the
  // record and four bytes of op.
  ASSERT_EQ(good.size(), 1 + 4 + 1 + 1 + entryBytes.size() + 4);

  kv::LogEntry entry;
  ASSERT_TRUE(kv::DecodeDisposalOp(good, &entry));
  EXPECT_EQ(entry.disposal_op.key, "E");
  EXPECT_EQ(entry.disposal_op.entry, e);
  EXPECT_EQ(entry.disposal_op.op, kv::KvOpType::kRemove);

  // The variants break one thing each: the kind, the op (3 is neither put nor removal), the key
  // length, or the total size by a byte too many, a byte too few or no bytes at all.
  std::string otherKind = good;
  otherKind[0] = 1;
  std::string badOp = good;
  badOp[badOp.size() - 4] = 3;
  std::string lyingKey = good;
  lyingKey[1] = '\x7F';
  for (const std::string& bad : {otherKind, badOp, lyingKey, good + "x", good.substr(0, good.size() - 1),
                                 std::string()}) {
    // A new entry for each variant shows that a refusal leaves the output alone: type and key keep
    // their defaults.
    kv::LogEntry untouched;
    EXPECT_FALSE(kv::DecodeDisposalOp(bad, &untouched));
    EXPECT_EQ(untouched.type, kv::LogType::kFileOp);
    EXPECT_TRUE(untouched.disposal_op.key.empty());
  }
}
