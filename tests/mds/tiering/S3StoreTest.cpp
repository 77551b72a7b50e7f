// The S3 store: replacement from the management node's lists, run-now flags, the resync
// records and their check, the queries' edge cases, and readers racing replacements.
#include "mds/tiering/S3Store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/LogCapture.h"

namespace {

using RS = TieringResyncStatus;

// The version goes into host, bucket name and both keys, so a record shows which download each
// field came from: Bucket(2, 3) has host h3, name b2.3 and keys ACCESS-3 and SECRET-3. The
// concurrency test rebuilds these strings from ver to find mixed records, and other tests expect
// them in log lines, so a changed format has to change there too.
S3BucketCfg Bucket(uint32_t id, uint32_t ver) {
  S3BucketCfg b;
  b.bucket_id = id;
  b.ver = ver;
  b.host = fmt::format("h{}", ver);
  b.bucket_name = fmt::format("b{}.{}", id, ver);
  b.access.Assign(fmt::format("ACCESS-{}", ver));
  b.secret.Assign(fmt::format("SECRET-{}", ver));
  return b;
}

// The path repeats timer and id, so Rule(6, "r2") has /t/r2/6; readers in the concurrency test
// rebuild it to detect a mixed record. With the defaults a rule names no bucket, since id 0 stands
// for none.
S3TieringCfg Rule(uint32_t id, const std::string& timer, uint32_t def = 0, uint32_t backup = 0,
                  uint8_t state = S3BucketInfo::kUp, uint8_t consistency = S3BucketInfo::kClean) {
  S3TieringCfg r;
  r.tid = id;
  r.timer = timer;
  r.path = fmt::format("/t/{}/{}", timer, id);
  r.buckets = {def, backup, state, consistency};
  return r;
}

S3LinkCfg Link(uint32_t id, const std::string& timer) {
  S3LinkCfg l;
  l.link_id = id;
  l.timer = timer;
  l.etag_refresh = true;
  return l;
}

// Ids and records travel in separate lists, as SyncS3InfoFromList takes them. A test can therefore
// make the lengths unequal, or give a record a key that differs from its own id field.
struct Download {
  std::vector<uint32_t> bucket_ids;
  std::vector<S3BucketCfg> buckets;
  std::vector<uint32_t> tiering_ids;
  std::vector<S3TieringCfg> tierings;
  std::vector<S3LinkCfg> links;

  void To(S3Store& store) const { store.SyncS3InfoFromList(bucket_ids, buckets, tiering_ids, tierings, links); }
};

// "b<id>:v<ver>:s<state> ... | t<id>:<timer> ... | l<id>:<timer> ..."
std::string Summary(const S3Store& store) {
  std::string out;
  std::list<uint32_t> ids;
  std::list<S3BucketCfg> cfgs;
  store.GetS3BucketCfgAsList(ids, cfgs);
  auto id = ids.begin();
  // The printed id comes from the id list, not from c.bucket_id, so a record stored under a key
  // other than its own id shows up as such. The two lists are walked in step and need equal length
  // and order.
  for (const S3BucketCfg& c : cfgs) out += fmt::format("b{}:v{}:s{} ", *id++, c.ver, c.state);
  out += "|";
  std::list<uint32_t> tids;
  std::list<S3TieringCfg> rules;
  store.GetS3TieringCfgAsList(tids, rules);
  auto tid = tids.begin();
  for (const S3TieringCfg& r : rules) out += fmt::format(" t{}:{}", *tid++, r.timer);
  out += " |";
  // Links are probed one id at a time, so a link with id 20 or more would not appear in the
  // summary. Raise the bound before using such an id in a row.
  for (uint32_t l = 0; l < 20; ++l) {
    S3LinkCfg link;
    if (store.GetS3LinkCfg(l, link)) out += fmt::format(" l{}:{}", l, link.timer);
  }
  return out;
}

// The store every replacement row starts from: buckets 1 and 2, rules 5 and 7, link 10.
Download First() {
  return {{1, 2}, {Bucket(1, 1), Bucket(2, 1)}, {5, 7}, {Rule(5, "old"), Rule(7, "old")}, {Link(10, "old")}};
}
// Must agree with First(); each replacement row asserts this before it applies its own download.
// State s3 is kUp and s4 is kDown.
constexpr const char* kFirst = "b1:v1:s3 b2:v1:s3 | t5:old t7:old | l10:old";

TEST(S3StoreTest, ReplacementFromLists) {
  struct Row {
    const char* name;
    Download next;
    const char* expected;
  };
  // Buckets and rules are judged apart, with one link between them: unequal rule lists also hold
  // back a non-empty bucket download, while empty bucket lists still clear the buckets. Links are
  // replaced in each row, whatever happens to the rest. A rule passes its state to its default
  // bucket only if it names a backup: buckets 1 and 2 with kDown give b1:s4 and leave b2 at s3,
  // while backup 0 leaves b1 at s3.
  const Row rows[] = {
      {"three tiering ids for two rules change no bucket and no rule, only the links",
       {{1, 2}, {Bucket(1, 2), Bucket(2, 2)}, {5, 7, 9}, {Rule(5, "new"), Rule(7, "new")}, {Link(11, "new")}},
       "b1:v1:s3 b2:v1:s3 | t5:old t7:old | l11:new"},
      {"empty bucket lists empty the buckets even with unequal tiering lists",
       {{}, {}, {5}, {}, {}},
       "| t5:old t7:old |"},
      {"rule with default 1 and backup 2 gives bucket 1 its state",
       {{1, 2}, {Bucket(1, 2), Bucket(2, 2)}, {5}, {Rule(5, "new", 1, 2, S3BucketInfo::kDown)}, {}},
       "b1:v2:s4 b2:v2:s3 | t5:new |"},
      {"without a backup the bucket keeps state up",
       {{1, 2}, {Bucket(1, 2), Bucket(2, 2)}, {5}, {Rule(5, "new", 1, 0, S3BucketInfo::kDown)}, {}},
       "b1:v2:s3 b2:v2:s3 | t5:new |"},
      {"unequal bucket lists keep the buckets; the rules are replaced",
       {{1, 2, 3}, {Bucket(1, 2), Bucket(2, 2)}, {5}, {Rule(5, "new", 1, 2, S3BucketInfo::kDown)}, {}},
       "b1:v1:s3 b2:v1:s3 | t5:new |"},
      {"empty rule lists empty the rules and still install the buckets",
       {{3}, {Bucket(3, 2)}, {}, {}, {Link(10, "new")}},
       "b3:v2:s3 | | l10:new"},
      {"keys come from the id lists; a later bucket id wins, an earlier link id",
       {{4, 4}, {Bucket(1, 2), Bucket(2, 3)}, {8}, {Rule(5, "new")}, {Link(12, "first"), Link(12, "second")}},
       "b4:v3:s3 | t8:new | l12:first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store for each row, so no row depends on what an earlier one left behind.
    S3Store store;
    First().To(store);
    ASSERT_EQ(Summary(store), kFirst);
    row.next.To(store);
    EXPECT_EQ(Summary(store), row.expected);
  }
}

// Every size and count of a bucket or rule record is bounded where the download lands: a record
// out of range is not applied (the one held before stays, a new id stays absent) and one warning
// names the record, the field and the value. The bounds themselves are accepted.
TEST(S3StoreTest, RecordsWithASizeOrCountOutOfRangeAreRefused) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // The value is 64 bits wide for the size fields. The other fields get it through a cast to 32
  // bits, so their rows must stay within UINT32_MAX, or the number stored would differ from the
  // one expected in the log. For sfile_buffer_size, 0 is accepted although it lies below the
  // smallest accepted non-zero size: kMiB - 1 is refused and kMiB is taken.
  const struct {
    const char* field;
    uint64_t value;
    bool refused;
  } cases[] = {
      {"sfile_size", uint64_t{5} << 30, false},
      {"sfile_size", (uint64_t{5} << 30) + 1, true},
      {"sfile_size", UINT64_MAX, true},
      {"file_executor_nr", 256, false},
      {"file_executor_nr", 257, true},
      {"sfile_buffer_size", 0, false},
      {"sfile_buffer_size", kMiB, false},
      {"sfile_buffer_size", 1024 * kMiB, false},
      {"sfile_buffer_size", kMiB - 1, true},
      {"sfile_buffer_size", 10, true},
      {"sfile_buffer_size", uint64_t{1} << 40, true},
      {"multi_executor_nr", 256, false},
      {"multi_executor_nr", UINT32_MAX, true},
      {"client_max_connections", 4096, false},
      {"client_max_connections", 4097, true},
      {"nr_threads_s3_put", 256, false},
      {"nr_threads_s3_put", 257, true},
      {"nr_threads_s3_scan", 256, false},
      {"nr_threads_s3_scan", UINT32_MAX, true},
  };
  for (const auto& c : cases) {
    const std::string field = c.field;
    SCOPED_TRACE(field + "=" + std::to_string(c.value));
    LogCapture log(kLogDbg);
    S3Store store;
    Download first{{1}, {Bucket(1, 1)}, {5}, {Rule(5, "r1", 1)}, {}};
    first.To(store);
    ASSERT_EQ(Summary(store), "b1:v1:s3 | t5:r1 |");

    // Bucket 1 and rule 5 change with the value; bucket 2 and rule 6 are new with it.
    Download next{{1, 2}, {Bucket(1, 2), Bucket(2, 2)}, {5, 6}, {Rule(5, "r2", 1), Rule(6, "r2", 2)}, {}};
    // Both buckets get the value, one as an update and one as a new id, so a refusal must show
    // both outcomes: bucket 1 stays at v1 and bucket 2 stays absent. The loop over the rules does
    // the same with rules 5 and 6.
    for (S3BucketCfg& b : next.buckets) {
      b.is_valid = true;
      if (field == "sfile_size") b.sfile_size = c.value;
      if (field == "file_executor_nr") b.file_executor_nr = static_cast<uint32_t>(c.value);
      if (field == "sfile_buffer_size") b.sfile_buffer_size = c.value;
      if (field == "multi_executor_nr") b.multi_executor_nr = static_cast<uint32_t>(c.value);
      if (field == "client_max_connections") b.client_max_connections = static_cast<uint32_t>(c.value);
    }
    for (S3TieringCfg& r : next.tierings) {
      if (field == "nr_threads_s3_put") r.nr_threads_s3_put = static_cast<uint32_t>(c.value);
      if (field == "nr_threads_s3_scan") r.nr_threads_s3_scan = static_cast<uint32_t>(c.value);
    }
    next.To(store);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
    // separates the rule fields from the bucket fields, which decides which half of the download
    // is expected to be held back.
    const bool rule_field = field.rfind("nr_threads", 0) == 0;
    const std::string line = "field=" + field + " value=" + std::to_string(c.value) + ": out of range";
    if (!c.refused) {
      EXPECT_EQ(Summary(store), "b1:v2:s3 b2:v2:s3 | t5:r2 t6:r2 |");
      EXPECT_EQ(log.Count("out of range"), 0u);
    } else if (rule_field) {
      EXPECT_EQ(Summary(store), "b1:v2:s3 b2:v2:s3 | t5:r1 |");
      // One warning for each refused record: the updated one and the new one.
      EXPECT_EQ(log.Count(line), 2u);
      EXPECT_TRUE(log.Contains("Refused tiering record id=6 name=/t/r2/6 " + line));
    } else {
      // Refused buckets do not hold back the rules: rule 6 is installed although its default
      // bucket 2 was refused and is absent from the store.
      EXPECT_EQ(Summary(store), "b1:v1:s3 | t5:r2 t6:r2 |");
      EXPECT_EQ(log.Count(line), 2u);
      EXPECT_TRUE(log.Contains("Refused bucket record id=2 name=b2.2 " + line));
      EXPECT_EQ(store.GetS3BucketCfg(2).bucket_id, 0u);
    }
  }
  // A peer's name reaches the line escaped.
  LogCapture log(kLogDbg);
  S3Store store;
  S3BucketCfg forged = Bucket(3, 1);
  forged.bucket_name = "x\n[ERR] forged";
  // Above the bound of 256, so the record is refused and its name gets into the warning.
  forged.multi_executor_nr = 100000;
  Download{{3}, {forged}, {}, {}, {}}.To(store);
  // In the C++ literal, "\\x0a" is a backslash followed by x0a. The newline is thus expected as
  // four printable characters, and the warning stays on one line.
  EXPECT_TRUE(log.Contains("name=x\\x0a[ERR] forged field=multi_executor_nr value=100000"));
}

TEST(S3StoreTest, RunNowFlagsAcrossReplacements) {
  S3Store store;
  First().To(store);
  // Raising a flag needs an existing record; neither rule 9 nor link 11 is in the first download.
  EXPECT_FALSE(store.SetExecNowByTieringID(9, 0));
  EXPECT_FALSE(store.SetExecNowByS3LinkID(11));
  ASSERT_TRUE(store.SetExecNowByTieringID(7, 3));
  ASSERT_TRUE(store.SetExecNowByS3LinkID(10));
  // No copy carries a raised flag.
  S3TieringCfg copy;
  ASSERT_TRUE(store.GetS3TieringCfg(7, copy));
  EXPECT_FALSE(copy.exec_now.load());
  S3LinkCfg link;
  ASSERT_TRUE(store.GetS3LinkCfg(10, link));
  EXPECT_FALSE(link.exec_now.load());

  // Rule 7 stays: its flag goes with it; the link's flag never survives.
  First().To(store);
  // Reading the flag also clears it, so one request is handed out once: true here, false on the
  // next call.
  EXPECT_TRUE(store.GetAndResetExecNowByTieringID(7));
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(7));
  EXPECT_FALSE(store.GetAndResetExecNowByS3LinkId(10));

  // A download without rule 7 drops its flag, even when rule 7 comes back later.
  ASSERT_TRUE(store.SetExecNowByTieringID(7, 0));
  Download without = First();
  // Both lists shrink together. With unequal lengths the store would keep its old rules, and rule
  // 7 would not be dropped.
  without.tiering_ids = {5};
  without.tierings = {Rule(5, "old")};
  without.To(store);
  First().To(store);
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(7));
}

// The steps share one store and build on each other. At the ResetData step it holds bucket 2 and
// rules 4 and 8, which is what the swapped-out maps are checked for.
TEST(S3StoreTest, SingleRecordOperationsAndQueries) {
  LogCapture log;
  S3Store store;
  // A missing bucket is returned as a placeholder record, not as an error. Callers recognise it by
  // bucket_id 0; its state reads 3, the same as a bucket that is up, so state cannot tell the two
  // apart.
  S3BucketCfg absent = store.GetS3BucketCfg(99);
  EXPECT_EQ(absent.bucket_id, 0u);
  EXPECT_EQ(absent.protocol, 255);
  EXPECT_EQ(absent.uri, 255);
  EXPECT_EQ(absent.type, 255);
  EXPECT_EQ(absent.state, 3);
  EXPECT_EQ(log.Count("[WARN]"), 1u);
  EXPECT_EQ(log.Count("Absent bucket cfg for id=99"), 1u);

  EXPECT_FALSE(store.checkS3BucketCfg(0));
  S3BucketCfg down = Bucket(6, 1);
  down.state = S3BucketInfo::kDown;
  ASSERT_TRUE(store.AddS3BucketCfg(6, down));
  EXPECT_EQ(store.GetS3BucketCfg(6).state, S3BucketInfo::kDown);
  // The next id is one past the highest id added: 6 gives 7, and adding the lower id 2 afterwards
  // leaves it at 7.
  EXPECT_EQ(store.next_bucket_id(), 7u);
  ASSERT_TRUE(store.AddS3BucketCfg(2, Bucket(2, 1)));
  EXPECT_EQ(store.next_bucket_id(), 7u);
  // The default bucket must exist. A backup of 0 means none and passes; any other backup must
  // exist too, so {6, 2} passes while {6, 5} fails on the absent bucket 5.
  EXPECT_TRUE(store.CheckBucketCfgs({6, 0, 3, 0}));
  EXPECT_TRUE(store.CheckBucketCfgs({6, 2, 3, 0}));
  EXPECT_FALSE(store.CheckBucketCfgs({6, 5, 3, 0}));
  EXPECT_FALSE(store.CheckBucketCfgs({0, 0, 3, 0}));
  EXPECT_FALSE(store.DeleteS3BucketCfg(5));
  EXPECT_TRUE(log.Contains("[ERR]"));
  EXPECT_TRUE(log.Contains("Failed to delete bucket cfg. bucket_id=5"));
  EXPECT_TRUE(store.DeleteS3BucketCfg(6));
  EXPECT_FALSE(store.checkS3BucketCfg(6));

  // The runtime word is the caller's; the flag is never copied.
  S3TieringCfg rule = Rule(4, "x", 1, 2, S3BucketInfo::kManuallyDown, S3BucketInfo::kRebuild);
  // Raised on the argument to show that adding a rule does not carry the flag into the store: the
  // reset call below finds it down.
  rule.exec_now = true;
  ASSERT_TRUE(store.AddS3TieringCfg(4, rule));
  EXPECT_EQ(store.next_tiering_id(), 5u);
  EXPECT_FALSE(store.GetAndResetExecNowByTieringID(4));
  S3TieringCfg out;
  // Set before the fetch, to show that GetS3TieringCfg fills the other fields but leaves this one
  // as the caller had it.
  out.runtime_word = 77;
  ASSERT_TRUE(store.GetS3TieringCfg(4, out));
  EXPECT_EQ(out.runtime_word, 77u);
  EXPECT_EQ(out.path, "/t/x/4");
  // The two checks answer in opposite senses. checkTieringPath is true when no rule has the path,
  // and compares whole paths, so /t/x passes beside /t/x/4. checkTieringId is true when the rule
  // exists.
  EXPECT_FALSE(store.checkTieringPath("/t/x/4"));
  EXPECT_TRUE(store.checkTieringPath("/t/x"));
  EXPECT_FALSE(store.checkTieringId(0));
  EXPECT_TRUE(store.checkTieringId(4));

  // Manual states on either side stay.
  ASSERT_TRUE(store.AddS3TieringCfg(8, Rule(8, "y", 1, 0, S3BucketInfo::kUp)));
  // Rule 4 is kManuallyDown, so the incoming kDown is ignored; rule 8 is kUp, and the incoming
  // kManuallyUp is ignored as well. Rule 9 is unknown and must not be created by the update.
  store.UpdateS3TieringCfgList({Rule(4, "", 0, 0, S3BucketInfo::kDown), Rule(8, "", 0, 0, S3BucketInfo::kManuallyUp),
                                Rule(9, "", 0, 0, S3BucketInfo::kDown)});
  S3BucketInfo info;
  ASSERT_TRUE(store.GetBucketInfo(4, info));
  EXPECT_EQ(info.state, S3BucketInfo::kManuallyDown);
  ASSERT_TRUE(store.GetBucketInfo(8, info));
  EXPECT_EQ(info.state, S3BucketInfo::kUp);
  // Neither side is manual here, so the state is taken over.
  store.UpdateS3TieringCfgList({Rule(8, "", 0, 0, S3BucketInfo::kDown)});
  ASSERT_TRUE(store.GetBucketInfo(8, info));
  EXPECT_EQ(info.state, S3BucketInfo::kDown);
  EXPECT_FALSE(store.GetBucketInfo(9, info));
  // A failed lookup overwrites the output with the defaults, so nothing of rule 8, read into the
  // same variable just before, remains.
  EXPECT_EQ(info, (S3BucketInfo{0, 0, 3, 0}));

  // Starts as true so that the failed call has to write false. The return value says whether the
  // rule exists, and changed says whether the value moved: rule 4 already holds 1, so setting 1
  // succeeds without a change and setting 0 reports one.
  bool changed = true;
  EXPECT_FALSE(store.SetBucketDefaultConsistency(9, 1, changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(store.SetBucketDefaultConsistency(4, 1, changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(store.SetBucketDefaultConsistency(4, 0, changed));
  EXPECT_TRUE(changed);

  EXPECT_FALSE(store.DeleteS3TieringCfg(9));
  EXPECT_TRUE(log.Contains("Failed to delete tiering cfg. tiering_id=9"));

  // Bucket states stand apart from the configurations.
  store.UpdateS3BucketState(2, S3BucketInfo::kDown);
  // The caller chooses the ids by filling the map. Bucket 2 has a recorded state and gets 4;
  // bucket 3 has none and keeps the 1 it came with.
  std::map<uint32_t, uint8_t> states{{2, 1}, {3, 1}};
  store.ListS3BucketState(states);
  EXPECT_EQ(states, (std::map<uint32_t, uint8_t>{{2, 4}, {3, 1}}));
  EXPECT_EQ(store.GetS3BucketCfg(2).state, S3BucketInfo::kUp);

  // ResetData exchanges the maps.
  std::map<uint32_t, S3BucketCfg> buckets{{30, Bucket(30, 1)}};
  std::map<uint32_t, S3TieringCfg> rules;
  // The next ids are taken as given, not derived from the new maps: 40 is installed although the
  // highest bucket is 30. Afterwards the caller's maps hold the store's former content.
  store.ResetData(buckets, rules, 40, 50);
  EXPECT_EQ(Summary(store), "b30:v1:s3 | |");
  EXPECT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets.count(2), 1u);
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_EQ(store.next_bucket_id(), 40u);
  EXPECT_EQ(store.next_tiering_id(), 50u);
}

TEST(S3StoreTest, TieringSizeLimit) {
  S3Store store;
  std::map<uint32_t, S3BucketCfg> buckets;
  std::map<uint32_t, S3TieringCfg> rules;
  // Ids 1 to 7999 make 7999 rules, one below the limit, so there is still room. The rule added
  // below brings the count to 8000 and the check turns false.
  for (uint32_t id = 1; id < 8000; ++id) rules.emplace(id, S3TieringCfg());
  store.ResetData(buckets, rules, 0, 0);
  EXPECT_TRUE(store.checkTieringSize());
  store.AddS3TieringCfg(8000, S3TieringCfg());
  EXPECT_FALSE(store.checkTieringSize());
}

TEST(S3StoreTest, NoLogLineShowsACredential) {
  LogCapture log(kLogDbg);
  S3Store store;
  First().To(store);
  std::string text = log.Read();
  // This match proves that the bucket was logged at all; without it the two searches for
  // credentials would also succeed on an empty log.
  EXPECT_NE(text.find("bcfg=(host=h1 bucket=1.b1.1"), std::string::npos);
  EXPECT_EQ(text.find("ACCESS-"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-"), std::string::npos);
}

class S3StoreResyncTest : public ::testing::Test {
 protected:
  // The clock reads now_ at each call, so a test moves time by assigning to it. now_ is
  // initialised after store_, so the clock must not be called before both are constructed.
  S3Store store_{[this] { return now_; }};
  int64_t now_ = 1000;
};

TEST_F(S3StoreResyncTest, SetStateStartsRunsAndEndsThem) {
  // A record created in a final status has no run.
  store_.SetTieringResyncState(3, RS::kFinished, true);
  S3TieringResyncInfo r;
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  // The fields are id, start, end, full, status, epoch and the three counters. Although the call
  // passed true for full, the record says false and epoch 0, because no run was started; the end
  // time is stamped from the clock.
  EXPECT_EQ(r, (S3TieringResyncInfo{3, 0, 1000, false, RS::kFinished, 0, 0, 0, 0}));

  // From status 1, running starts a new run with zero counters.
  now_ = 2000;
  store_.SetTieringResyncState(3, RS::kRunning, true);
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  EXPECT_EQ(r, (S3TieringResyncInfo{3, 2000, 0, true, RS::kRunning, 1, 0, 0, 0}));
  // The second argument is the epoch of the run the caller counts for, and it has to match the
  // record's current one. The three flags choose which of total, error and success go up.
  EXPECT_TRUE(store_.TieringResyncIncrease(3, 1, true, false, true));
  EXPECT_TRUE(store_.TieringResyncIncrease(3, 1, true, true, false));

  // A running record is left alone by another start.
  now_ = 3000;
  store_.SetTieringResyncState(3, RS::kRunning, false);
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  // Start time 2000, the full type and the counters all survive a start request made at 3000 for
  // an incremental run.
  EXPECT_EQ(r, (S3TieringResyncInfo{3, 2000, 0, true, RS::kRunning, 1, 2, 1, 1}));

  // End and restart: epoch 2, counters 0; counts of the first run are dropped now.
  store_.UpdateTieringResyncState(3, RS::kError);
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  EXPECT_EQ(r.end_time, 3000u);
  now_ = 4000;
  store_.SetTieringResyncState(3, RS::kRunning, false);
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  EXPECT_EQ(r, (S3TieringResyncInfo{3, 4000, 0, false, RS::kRunning, 2, 0, 0, 0}));
  // A late count from the first run: it carries epoch 1 while the record is at 2, so it is
  // rejected and cannot distort the new run's totals. Rule 4 has no record, so counting for it
  // fails too.
  EXPECT_FALSE(store_.TieringResyncIncrease(3, 1, true, true, true));
  EXPECT_FALSE(store_.TieringResyncIncrease(4, 0, true, true, true));
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  EXPECT_EQ(r.total + r.error + r.success, 0u);

  // A new running record starts at epoch 1.
  store_.SetTieringResyncState(6, RS::kRunning, false);
  EXPECT_EQ(store_.GetTieringResyncEpoch(6), 1u);
  EXPECT_EQ(store_.GetTieringResyncEpoch(7), 0u);

  // Update never creates; an unchanged status keeps the end time.
  store_.UpdateTieringResyncState(7, RS::kFinished);
  EXPECT_FALSE(store_.GetTieringResyncInfo(7, r));
  store_.UpdateTieringResyncState(6, RS::kRunning);
  ASSERT_TRUE(store_.GetTieringResyncInfo(6, r));
  EXPECT_EQ(r.end_time, 0u);

  store_.ResetTieringResyncState(3);
  ASSERT_TRUE(store_.GetTieringResyncInfo(3, r));
  // A reset keeps the record but clears everything except its id, the epoch included, so the next
  // run begins at epoch 1 again.
  EXPECT_EQ(r, (S3TieringResyncInfo{3, 0, 0, false, RS::kNotRunning, 0, 0, 0, 0}));
}

TEST_F(S3StoreResyncTest, Predicates) {
  // A rule without a record is free and counts as finished without error, but it is not "not
  // running": that predicate needs a record whose status is kNotRunning.
  EXPECT_TRUE(store_.IsTieringResyncFree(1));
  EXPECT_FALSE(store_.IsTieringResyncNotRunning(1));
  EXPECT_FALSE(store_.IsTieringResyncRunning(1));
  EXPECT_FALSE(store_.IsTieringResyncAsFull(1));
  EXPECT_FALSE(store_.SetTieringResyncType(1, true));
  bool err = true;
  EXPECT_TRUE(store_.IsTieringResyncFinished(1, err));
  EXPECT_FALSE(err);

  store_.SetTieringResyncState(1, RS::kRunning, false);
  EXPECT_FALSE(store_.IsTieringResyncFree(1));
  EXPECT_TRUE(store_.IsTieringResyncRunning(1));
  EXPECT_TRUE(store_.IsTieringResyncFinished(1, err));  // 0 of 0
  // A run is finished when errors and successes together reach the total. Here 0 of 1 is done, the
  // next call makes it 1 of 1, and the one after gives 2 of 2 with one error, which sets err.
  store_.TieringResyncIncrease(1, 1, true, false, false);
  EXPECT_FALSE(store_.IsTieringResyncFinished(1, err));
  store_.TieringResyncIncrease(1, 1, false, false, true);
  EXPECT_TRUE(store_.IsTieringResyncFinished(1, err));
  EXPECT_FALSE(err);
  store_.TieringResyncIncrease(1, 1, true, true, false);
  EXPECT_TRUE(store_.IsTieringResyncFinished(1, err));
  EXPECT_TRUE(err);

  store_.SetTieringResyncState(2, RS::kRunning, true);
  EXPECT_TRUE(store_.SetTieringResyncType(1, true));
  // The list starts with a stray entry; a size of 2 afterwards shows that the call replaces the
  // content instead of appending. Rule 1 qualifies because its type was just switched to full.
  std::list<S3TieringResyncInfo> full{S3TieringResyncInfo()};
  store_.GetTieringFullResyncAsList(full);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full.front().tieringid, 1u);

  for (RS s : {RS::kNotRunning, RS::kInterrupted, RS::kError}) {
    store_.UpdateTieringResyncState(1, s);
    EXPECT_TRUE(store_.IsTieringResyncFree(1));
  }
  // Finished is the one ended status that is not free. The record has to be reset before a new
  // run, which keeps a completed resync from being started again while the rule is still marked
  // for a rebuild.
  store_.UpdateTieringResyncState(1, RS::kFinished);
  EXPECT_FALSE(store_.IsTieringResyncFree(1));
  store_.ResetTieringResyncState(1);
  EXPECT_TRUE(store_.IsTieringResyncNotRunning(1));
}

TEST_F(S3StoreResyncTest, NeedResyncCheck) {
  constexpr uint8_t kUp = S3BucketInfo::kUp, kDown = S3BucketInfo::kDown, kMDown = S3BucketInfo::kManuallyDown;
  constexpr uint8_t kClean = 0, kFull = 1, kInc = 2, kWarn = 3;
  // The record a row starts with, built by the switch below.
  enum Start { kNone, kRunFull, kRunInc, kFinished, kInterrupted, kFailed, kReset };
  struct Row {
    const char* name;
    uint32_t backup;
    uint8_t state;
    uint8_t consistency;
    Start start;
    bool acted;
    // The record afterwards, or status 99 for none.
    uint32_t status;
    bool full;
    uint32_t epoch;
    // nullptr demands that no line with "tieringID=" was logged at all.
    const char* log;
  };
  // Status 0 is reset, 1 finished, 2 running and 3 interrupted. A bad bucket state outweighs the
  // consistency: a running resync is aborted even when the rule is clean. A true result does not
  // imply a changed record, as with a full rebuild asked during an incremental run, where the
  // record stays incremental at epoch 1. In the failed row an incremental run at epoch 1 ends in
  // error and the check starts a full one at epoch 2.
  const Row rows[] = {
      {"no backup bucket: skipped", 0, kUp, kFull, kNone, false, 99, false, 0, nullptr},
      {"no record, full rebuild", 2, kUp, kFull, kNone, true, 2, true, 1, nullptr},
      {"no record, incremental rebuild", 2, kUp, kInc, kNone, true, 2, false, 1, nullptr},
      {"no record, clean", 2, kUp, kClean, kNone, false, 99, false, 0, nullptr},
      {"no record, warning", 2, kUp, kWarn, kNone, false, 99, false, 0, nullptr},
      {"failed run, full rebuild", 2, kUp, kFull, kFailed, true, 2, true, 2, nullptr},
      {"interrupted run, incremental", 2, kUp, kInc, kInterrupted, true, 2, false, 2, nullptr},
      {"reset record, full rebuild", 2, kUp, kFull, kReset, true, 2, true, 1, nullptr},
      {"finished, clean: reset", 2, kUp, kClean, kFinished, false, 0, false, 0,
       "Reset tiering resync, tieringID=3, because of local bucket clean."},
      {"finished, still rebuilding: kept", 2, kUp, kFull, kFinished, false, 1, true, 1, nullptr},
      {"running, bucket down: aborted", 2, kDown, kInc, kRunInc, true, 3, false, 1,
       "abort this recover tiering, tieringID=3, because of bad local bucket."},
      {"running, bucket manually down: aborted", 2, kMDown, kClean, kRunFull, true, 3, true, 1,
       "abort this recover tiering, tieringID=3, because of bad local bucket."},
      {"full running, incremental asked", 2, kUp, kInc, kRunFull, false, 2, true, 1,
       "Ignore this tieringID=3 inc-resync, because full-resync is in progress."},
      {"incremental running, incremental asked", 2, kUp, kInc, kRunInc, false, 2, false, 1, nullptr},
      {"full running, full asked", 2, kUp, kFull, kRunFull, false, 2, true, 1, nullptr},
      {"incremental running, full asked: left to finish", 2, kUp, kFull, kRunInc, true, 2, false, 1, nullptr},
      {"running, clean and up", 2, kUp, kClean, kRunFull, false, 2, true, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    S3Store store([] { return int64_t{500}; });
    // No bucket is added to the store: the check decides from the bucket ids, state and
    // consistency held in the rule.
    store.AddS3TieringCfg(3, Rule(3, "r", 1, row.backup, row.state, row.consistency));
    switch (row.start) {
      case kNone: break;
      case kRunFull: store.SetTieringResyncState(3, RS::kRunning, true); break;
      case kRunInc: store.SetTieringResyncState(3, RS::kRunning, false); break;
      case kFinished:
        // The run is started first because a record created as finished would have epoch 0 and not
        // be full, while the rows expect epoch 1 and full.
        store.SetTieringResyncState(3, RS::kRunning, true);
        store.UpdateTieringResyncState(3, RS::kFinished);
        break;
      case kInterrupted:
        store.SetTieringResyncState(3, RS::kRunning, true);
        store.UpdateTieringResyncState(3, RS::kInterrupted);
        break;
      case kFailed:
        // Incremental on purpose: the row asks for a full rebuild, so a full record afterwards can
        // only come from the new run. The interrupted start is the reverse, full before and
        // incremental after.
        store.SetTieringResyncState(3, RS::kRunning, false);
        store.UpdateTieringResyncState(3, RS::kError);
        break;
      case kReset:
        store.SetTieringResyncState(3, RS::kRunning, false);
        store.ResetTieringResyncState(3);
        break;
    }
    EXPECT_EQ(store.CheckS3TieringNeedResync(), row.acted);
    S3TieringResyncInfo r;
    if (row.status == 99) {
      EXPECT_FALSE(store.GetTieringResyncInfo(3, r));
    } else {
      ASSERT_TRUE(store.GetTieringResyncInfo(3, r));
      EXPECT_EQ(static_cast<uint32_t>(r.status), row.status);
      EXPECT_EQ(r.is_full, row.full);
      EXPECT_EQ(r.epoch, row.epoch);
    }
    std::string text = log.Read();
    if (row.log) {
      EXPECT_NE(text.find(row.log), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("tieringID="), std::string::npos) << text;
    }
  }
}

// Readers on 8 threads against a thread that keeps replacing everything: every record a reader
// gets is whole (all its fields from one download), and no id is ever missing.
TEST(S3StoreConcurrencyTest, ReadersNeverSeeATornRecord) {
  constexpr uint32_t kIds = 40;
  constexpr uint32_t kReplacements = 300;
  // The generation goes into the bucket's ver, the rule's timer and the link's timer and
  // opaque_u64, which gives readers something to compare within one record. Backup 0 keeps the
  // buckets at state 3, as the last check expects.
  auto make = [](uint32_t gen) {
    Download d;
    for (uint32_t id = 1; id <= kIds; ++id) {
      d.bucket_ids.push_back(id);
      d.buckets.push_back(Bucket(id, gen));
      d.tiering_ids.push_back(id);
      d.tierings.push_back(Rule(id, std::to_string(gen), id, 0));
      S3LinkCfg link = Link(id, std::to_string(gen));
      link.opaque_u64 = gen;
      d.links.push_back(link);
    }
    return d;
  };
  // Two downloads alternate, so consecutive generations differ in every field.
  const Download downloads[2] = {make(1), make(2)};
  S3Store store;
  // Installed before any reader starts; otherwise lookups in the empty store would count as
  // missing.
  downloads[0].To(store);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0}, missing{0}, reads{0};
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      uint32_t id = t % kIds + 1;
      // Relaxed order is enough, because the flag only ends the loop and no other data is
      // published through it.
      while (!done.load(std::memory_order_relaxed)) {
        // Cycles through 1 to 40: 40 % 40 + 1 is 1 again. Starting from t, the readers begin on
        // different ids.
        id = id % kIds + 1;
        S3BucketCfg b = store.GetS3BucketCfg(id);
        if (b.bucket_id != id) {
          ++missing;
        } else if (b.host != fmt::format("h{}", b.ver) || b.bucket_name != fmt::format("b{}.{}", id, b.ver) ||
                   b.access.value() != fmt::format("ACCESS-{}", b.ver) ||
                   b.secret.value() != fmt::format("SECRET-{}", b.ver)) {
          ++torn;
        }
        S3TieringCfg r;
        if (!store.GetS3TieringCfg(id, r)) {
          ++missing;
        } else if (r.path != fmt::format("/t/{}/{}", r.timer, id) || r.buckets.default_bucket_id != id) {
          ++torn;
        }
        S3LinkCfg l;
        if (!store.GetS3LinkCfg(id, l)) {
          ++missing;
        } else if (l.timer != std::to_string(l.opaque_u64)) {
          ++torn;
        }
        ++reads;
      }
    });
  }
  // Begins with downloads[1], since downloads[0] is already installed, so each step changes the
  // generation. The even count ends on downloads[0], which is why version 1 is expected at the
  // end.
  for (uint32_t i = 1; i <= kReplacements; ++i) downloads[i % 2].To(store);
  // Let every reader finish at least a few rounds against the last state as well.
  while (reads.load() < 8 * 4) std::this_thread::yield();
  // Must come before the joins, as the readers loop until they see it. The counters are checked
  // after the joins, when no reader can add to them.
  done = true;
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_EQ(Summary(store).substr(0, 9), "b1:v1:s3 ");
}

}  // namespace
