// Recycle-bin keys, record codec, counter operands, op-log entries and key order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecycleTestUtil.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/RecycleComparator.h"

using recycle::RecycleKv;
using recycletest::Bin;
using recycletest::Record;

namespace {

std::string Encoded(const RecycleKv& kv) {
  std::string prim, t, p;
  EXPECT_TRUE(recycle::GenRecycleValue(kv, prim, t, p));
  EXPECT_EQ(t, kv.eid);
  EXPECT_EQ(p, kv.eid);
  return prim;
}

TEST(RecycleKeys, ExampleFileAndEdgeIds) {
  RecycleKv kv = Record("A1-B2-3", 5, 1700000000000ull, "/d/f");
  std::string prim, time, path;
  recycle::GenRecycleKey(kv, prim, time, path);
  EXPECT_EQ(prim, "E:A1-B2-3");
  EXPECT_EQ(time, "T:5:00000001700000000000A1-B2-3");
  EXPECT_EQ(path, "P:5:/d/fA1-B2-3");
  EXPECT_EQ(recycle::GenCountKey(5), "C:5");
  EXPECT_EQ(recycle::GenSizeKey(5), "S:5");

  struct Case {
    uint32_t bin;
    uint64_t time;
    std::string path, time_key, path_key;
  } cases[] = {
      {0, 0, "", "T:0:00000000000000000000e", "P:0:e"},
      {4294967295u, UINT64_MAX, "/x", "T:4294967295:18446744073709551615e", "P:4294967295:/xe"},
  };
  for (const Case& c : cases) {
    recycle::GenRecycleKey(Record("e", c.bin, c.time, c.path), prim, time, path);
    EXPECT_EQ(time, c.time_key);
    EXPECT_EQ(path, c.path_key);
  }
  EXPECT_EQ(recycle::GenCountKey(0), "C:0");
  EXPECT_EQ(recycle::GenSizeKey(0), "S:0");
  EXPECT_EQ(recycle::GenRecycleInt64Value(-1), std::string(8, '\xFF'));
  EXPECT_EQ(recycle::GenRecycleInt64Value(1), std::string("\x01", 1) + std::string(7, '\0'));
}

TEST(RecycleRecord, SizesRoundTripAndHostileValues) {
  RecycleKv empty;
  EXPECT_EQ(Encoded(empty).size(), 53u);
  RecycleKv kv = Record("e", 7, 0x0102030405060708ull, "/");
  kv.pid = "p";
  kv.in_use = true;
  kv.file_size = 0xAABBCCDDEEFF0011ull;
  kv.bucket.default_bucket_id = 11;
  kv.bucket.backup_bucket_id = 12;
  kv.status = 9;
  kv.code_ver = -3;
  const std::string value = Encoded(kv);
  ASSERT_EQ(value.size(), 56u);
  // in_use sits right after the path's NUL, status is the last byte.
  EXPECT_EQ(value[31 + 3], '\x01');
  EXPECT_EQ(value.back(), '\x09');

  RecycleKv back;
  ASSERT_TRUE(recycle::DecodeRecycleKv(value, back));
  EXPECT_EQ(back, kv);
  EXPECT_EQ(back.bucket.state, S3BucketInfo::kUp);

  std::string twos = value;
  twos[34] = '\x02';
  ASSERT_TRUE(recycle::DecodeRecycleKv(twos, back));
  EXPECT_TRUE(back.in_use);
  EXPECT_TRUE(recycle::DecodeRecycleKv(value + "trailing", back));
  EXPECT_EQ(back, kv);
  EXPECT_FALSE(recycle::DecodeRecycleKv(value.substr(0, value.size() - 1), back));
  EXPECT_FALSE(recycle::DecodeRecycleKv(value.substr(0, 31), back));  // cut inside full_path
  EXPECT_FALSE(recycle::DecodeRecycleKv("", back));
  // A length that claims more than the value holds, and a missing NUL.
  std::string lying = value;
  lying[4] = '\x7F';
  EXPECT_FALSE(recycle::DecodeRecycleKv(lying, back));
  std::string unterminated = value;
  unterminated[9] = 'x';
  EXPECT_FALSE(recycle::DecodeRecycleKv(unterminated, back));

  EXPECT_EQ(kv.ToStr(),
            "(code_ver=-3, eid=e, pid=p, recycle_id=7,del_time=72623859790382856, full_path=/, in_use=true,"
            "file_size=12302652060662169617 mds_id=3 bucket=11-12, status=9)");
}

TEST(RecycleRecord, OpLogEntryRoundTrip) {
  RecycleKv kv = Record("E1", 2, 99, "/a/b", 10);
  kv::OpLogValue value(kv::LogType::kRecycleOp);
  kv::EncodeRecycleOp(kv::RecycleOp{"E1", kv, kv::KvOpType::kRemove}, value);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.data().size(), 10u + 2 + 53 + 2 + 6 + 4);
  kv::LogEntry entry;
  ASSERT_TRUE(kv::DecodeRecycleOp(value.data(), &entry));
  EXPECT_EQ(entry.type, kv::LogType::kRecycleOp);
  EXPECT_EQ(entry.recycle_op.key, "E1");
  EXPECT_EQ(entry.recycle_op.op, kv::KvOpType::kRemove);
  EXPECT_EQ(entry.recycle_op.kv, kv);

  std::string bad = value.data();
  bad[1] = '\x07';  // no such op
  EXPECT_FALSE(kv::DecodeRecycleOp(bad, &entry));
  bad = value.data();
  bad[0] = '\x02';
  EXPECT_FALSE(kv::DecodeRecycleOp(bad, &entry));
  EXPECT_FALSE(kv::DecodeRecycleOp(value.data().substr(0, value.data().size() - 1), &entry));
}

TEST(RecycleKeyOrder, ComparatorExamples) {
  const RecycleComparator* cmp = RecycleComparator::Instance();
  struct Case {
    std::string a, b;
  } before[] = {
      {"P:1:/d/aZZ", "P:1:/d/a/b"},
      {"P:1:/d/a/zzz", "P:1:/d/a//"},
      {std::string("P:1:/d/\x80", 8), "P:1:/d/A"},
      {"P:1:/d", "P:1:/d/"},
      {"T:1:00000000000000000009z", "T:1:00000000000000000010a"},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_LT(recycle::CompareKeys(c.a, c.b), 0);
    EXPECT_GT(recycle::CompareKeys(c.b, c.a), 0);
    EXPECT_LT(cmp->Compare(c.a, c.b), 0);
    EXPECT_TRUE(recycle::RecycleCompare()(c.a, c.b));
  }
}

// The list reply's map and the column family must order keys alike: every pair of short keys
// over the bytes that matter ("/", a byte below it, high bytes, NUL) compares the same both ways.
TEST(RecycleKeyOrder, ListOrderIsTheFamilyOrder) {
  const RecycleComparator* cmp = RecycleComparator::Instance();
  EXPECT_TRUE(recycle::RecycleCompare()("ab", "a/c"));
  EXPECT_TRUE(recycle::RecycleCompare()("a-b", "a/b"));
  EXPECT_TRUE(recycle::RecycleCompare()("a", "a/"));
  EXPECT_TRUE(recycle::RecycleCompare()(std::string("\x80"), "A"));
  const char alphabet[] = {'/', '-', 'A', 'b', '\0', '\x7f', '\x80', '\xff'};
  std::vector<std::string> keys = {""};
  for (size_t len = 1; len <= 3; ++len) {
    std::vector<std::string> longer;
    for (const std::string& k : keys) {
      if (k.size() != len - 1) continue;
      for (char c : alphabet) longer.push_back(k + c);
    }
    keys.insert(keys.end(), longer.begin(), longer.end());
  }
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      int c = cmp->Compare(a, b);
      ASSERT_EQ(recycle::RecycleCompare()(a, b), c < 0) << testing::PrintToString(a) << " " << testing::PrintToString(b);
      ASSERT_EQ(c == 0, a == b);
    }
  }
}

class RecycleKvDbTest : public recycletest::RecycleDbTest {};

TEST_F(RecycleKvDbTest, KeyOrderHoldsInListings) {
  const std::vector<std::string> paths = {"/d/a//x", "/d/a/zzz", "/d/aZZ", std::string("/d/\x80", 4), "/d/a/b",
                                          "/d/A"};
  for (size_t i = 0; i < paths.size(); i++) AddFile(Record("e" + std::to_string(i), 1, 0, paths[i]));
  // One record per page, resumed each time: the database's own order.
  std::vector<std::string> order;
  std::string last;
  for (int page = 0; page < 10; page++) {
    recycle::RecycleKvMap out;
    kv_->ScanRecycleKeyPath(Bin(1), 1, out, "/d", last);
    if (out.empty()) break;
    last = out.begin()->first;
    order.push_back(out.begin()->second.full_path);
  }
  const std::vector<std::string> want = {std::string("/d/\x80", 4), "/d/A", "/d/aZZ", "/d/a/b", "/d/a/zzz",
                                         "/d/a//x"};
  EXPECT_EQ(order, want);
  recycle::RecycleKvMap all;
  kv_->ScanRecycleKeyPath(Bin(1), 100, all, "/d", "");
  std::vector<std::string> mapOrder;
  for (auto& [k, v] : all) mapOrder.push_back(v.full_path);
  EXPECT_EQ(mapOrder, want);
}

TEST_F(RecycleKvDbTest, OpLogEntryOfExactly8192BytesIsTaken) {
  // 10 + K + 53 + E + P + F with the key the entry id: 10 + 2 + 53 + 2 + 1 + F.
  RecycleKv kv = Record("e1", 1, 5, std::string(8192 - 68, 'x'));
  kv.pid = "p";
  std::vector<LocalKV::BatchItem> batch;
  std::vector<uint64_t> ids;
  ASSERT_EQ(kv_->LogRecycleBatch("e1", kv, kv::KvOpType::kPut, batch, ids), OrvuErr::OK);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].cf, kv::kCfOpLog);
  EXPECT_EQ(batch[0].key.size(), 20u);
  EXPECT_EQ(batch[0].value.size(), 8192u);
  EXPECT_EQ(batch[0].op, LocalKV::kPut);
  for (uint64_t id : ids) kv_->log_seq().ReleaseSeqID(id);

  kv.full_path.push_back('y');
  batch.clear();
  ids.clear();
  EXPECT_EQ(kv_->LogRecycleBatch("e1", kv, kv::KvOpType::kPut, batch, ids), OrvuErr::TryAgain);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(log_->Has("Dentry is too large key=e1"));

  // The change it belongs to is not written either.
  UseLog(true);
  EXPECT_EQ(kv_->AddRecycleKv(kv, 1, false), OrvuErr::TryAgain);
  EXPECT_TRUE(All(kv::kCfRecycle).empty());
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
  std::vector<LocalKV::BatchItem> items{LocalKV::BatchItem(kv::kCfRecycle, "E:e1", "v")};
  EXPECT_EQ(kv_->LogRecycle(items, "e1", kv, kv::KvOpType::kPut), OrvuErr::TryAgain);
  EXPECT_TRUE(log_->Has("Dentry is too large. key=e1"));
  EXPECT_TRUE(All(kv::kCfRecycle).empty());
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);
}

}  // namespace
