// The project-quota usage query (2125) through the server's factory and handler against a real
// database: how the counters add up, what gets a record, the failures, and the codecs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/net/message/MsgSink.h"
#include "common/net/message/QuotaMsgs.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/quota/GetProjectQuotaDataMsgEx.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/net/handlers/quota/QuotaTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

// Stands in for the server's socket: it keeps a copy of each datagram and reports its full length
// as sent. Ask reads the reply from the sent list after Process returns.
class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

// Header and payload as they would go over the network. A failed Serialize marks the test failed
// but still returns, since EXPECT does not stop the caller.
std::string Wire(const NetMessage& msg) {
  char wire[8192];
  bool ok = false;
  uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
  EXPECT_TRUE(ok);
  return std::string(wire, len);
}

// Copies the integer's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host.
std::string Le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

GetProjectQuotaDataMsg Query(std::list<uint64_t> ids) {
  GetProjectQuotaDataMsg msg;
  msg.reserved_id = 9;
  msg.project_ids = std::move(ids);
  return msg;
}

class GetProjectQuotaDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}});
    db_->Init(dir_.Sub("meta.db"));
    // The app holds a plain pointer while db_ keeps ownership, so a test can swap in another
    // database without closing this one.
    app_.db = db_.get();
  }

  // The decoded reply; false when none came or it did not decode.
  bool Ask(const NetMessage& msg, GetProjectQuotaDataRespMsg* resp, size_t* reply_len = nullptr) {
    const std::string wire = Wire(msg);
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    // The factory answers bytes it cannot decode with a message of type 0 rather than a null
    // pointer, so the type is what tells a refused request.
    if (in->msg_type() == 0) return false;
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.0.3", &sa->sin_addr);
    Sink sink;
    char buf[8192];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
    // Exactly one datagram must have been sent; a second reply counts as a failure just as none
    // does.
    if (sink.sent.size() != 1) return false;
    const std::string& reply = sink.sent.front();
    if (reply_len != nullptr) *reply_len = reply.size();
    // The header has to be in place before DecodePayload, because its feature flags decide which
    // fields each record holds.
    resp->header() = NetMessageHeader::Parse(reply.data(), reply.size());
    EXPECT_EQ(resp->msg_type(), GetProjectQuotaDataRespMsg::kMsgType);
    EXPECT_EQ(resp->feature_flags(), ProjectQuotaDataUsed::kFmtDirFileS3);
    EXPECT_EQ(resp->compat_flags(), kCompatFlagDefault);
    return resp->DecodePayload(reply.data() + kMsgHeaderLen, reply.size() - kMsgHeaderLen);
  }
  // ASSERT leaves only this helper: after a failed Put the test is marked failed but its body goes
  // on.
  void Counter(const std::string& key, const std::string& value) {
    ASSERT_EQ(db_->Put(kv::kCfProjectQuota, key, value), OrvuErr::OK);
  }
  void S3(const std::string& key, const std::string& value) {
    ASSERT_EQ(db_->Put(kv::kCfS3Quota, key, value), OrvuErr::OK);
  }
  static std::map<uint64_t, ProjectQuotaDataUsed> ById(const GetProjectQuotaDataRespMsg& resp) {
    std::map<uint64_t, ProjectQuotaDataUsed> out;
    // emplace refuses an id that is already there, so two records for one project fail here
    // instead of one hiding the other.
    for (const ProjectQuotaDataUsed& rec : resp.records) EXPECT_TRUE(out.emplace(rec.project_id, rec).second);
    return out;
  }
  // The total is derived from its two parts, so Rec(12, 3, 5, 4096) expects inode_used 8. The
  // reserved fields keep their defaults.
  static ProjectQuotaDataUsed Rec(uint64_t id, int64_t dirs, int64_t files, int64_t s3) {
    ProjectQuotaDataUsed r;
    r.project_id = id;
    r.inode_used = dirs + files;
    r.dir_inode_used = dirs;
    r.file_inode_used = files;
    r.s3_size_used = s3;
    return r;
  }

  LogCapture log_{kLogCtx};
  kvtest::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the database goes while its directory object
  // still exists.
  std::unique_ptr<MetaKV> db_;
  quotatest::QuotaTestApp app_;
  NetMessageFactory factory_;
};

// Keys are the project id, a colon and a kind: d and f are 4-byte inode counters in one column
// family, p is an 8-byte size in the other. A key that exists yields a record even if its value
// counts as 0, as for 16 and 17.
TEST_F(GetProjectQuotaDataTest, CountersAddUpPerProject) {
  Counter("12:d", Le32(3));
  Counter("12:f", Le32(5));
  S3("12:p", Le64(4096));
  S3("13:p", Le64(777));           // S3 only
  Counter("14:f", Le32(-2));       // negative: 0
  Counter("14:d", Le32(1));
  S3("14:p", Le64(-50));           // negative: 0
  S3("16:p", std::string("\x05\x00\x00", 3));  // shorter than 8 bytes: 0
  Counter("17:f", std::string("\x09", 1));     // shorter than 4 bytes: 0
  Counter("18:f", Le32(2) + "tail");          // the first four bytes count

  GetProjectQuotaDataRespMsg resp;
  size_t len = 0;
  ASSERT_TRUE(Ask(Query({12, 13, 14, 15, 16, 17, 18}), &resp, &len));
  EXPECT_EQ(resp.result, 0);
  std::map<uint64_t, ProjectQuotaDataUsed> got = ById(resp);
  const std::map<uint64_t, ProjectQuotaDataUsed> want = {
      {12, Rec(12, 3, 5, 4096)}, {13, Rec(13, 0, 0, 777)}, {14, Rec(14, 1, 0, 0)},
      {16, Rec(16, 0, 0, 0)},    {17, Rec(17, 0, 0, 0)},   {18, Rec(18, 0, 2, 0)},
  };
  EXPECT_EQ(got, want) << "project 15 has no counter and no record";
  // Six of the seven projects asked for have a record, so the payload is 12 + 40 * 6 = 252 bytes.
  EXPECT_EQ(len, kMsgHeaderLen + 12 + 40 * want.size()) << "flag 8: five fields per record";
  EXPECT_TRUE(log_.Contains("Project quota data negative. projid=14, size=-2"));
  EXPECT_TRUE(log_.Contains("Project quota data negative projid=14 size=-50"));
  EXPECT_TRUE(log_.Contains("Dump project quota data inode used. projid=12, used_data=8"));

  // A project asked for twice counts twice.
  ASSERT_TRUE(Ask(Query({12, 12}), &resp));
  // One record with doubled sums: 3 + 3 directories, 5 + 5 files, 4096 * 2 bytes. resp still held
  // the six earlier records, so this also needs decoding to replace them.
  EXPECT_EQ(ById(resp), (std::map<uint64_t, ProjectQuotaDataUsed>{{12, Rec(12, 6, 10, 8192)}}));
}

TEST_F(GetProjectQuotaDataTest, NoIdsAndFailedReadsGiveNoRecords) {
  // With a counter stored, the empty answer below comes from the empty id list and not from an
  // empty database.
  Counter("12:d", Le32(3));
  GetProjectQuotaDataRespMsg resp;
  ASSERT_TRUE(Ask(Query({}), &resp));
  EXPECT_EQ(resp.result, 0);
  EXPECT_TRUE(resp.records.empty());

  // A database that is not open fails the read.
  MetaKV closed(kv::MetaKVOptions{dir_.Sub("none"), {}});
  app_.db = &closed;
  ASSERT_TRUE(Ask(Query({12}), &resp));
  // The failure travels inside a normal reply: Ask succeeds, and only the result field differs
  // from a query that found nothing.
  EXPECT_EQ(resp.result, 1);
  EXPECT_TRUE(resp.records.empty());
  EXPECT_TRUE(log_.Contains("Failed to request project quota data"));
  // No database at all is answered the same way as one that cannot be read.
  app_.db = nullptr;
  ASSERT_TRUE(Ask(Query({12}), &resp));
  EXPECT_EQ(resp.result, 1);
  EXPECT_TRUE(resp.records.empty());
}

// The id is the text before the first colon with surrounding spaces removed. Without a colon there
// is no id, so "12" gives an empty string.
TEST(GetProjectQuotaDataKeyTest, ProjectIdsComeFromTheKeyText) {
  struct Case {
    const char* key;
    const char* id;
  };
  for (const Case& c : {Case{"12:f", "12"}, Case{" 7 :d", "7"}, Case{"12", ""}, Case{":f", ""},
                        Case{"1:2:3", "1"}, Case{"", ""}}) {
    EXPECT_EQ(GetProjectQuotaDataMsgEx::ExtractProjectIDFromKey(c.key), c.id) << c.key;
  }
}

TEST_F(GetProjectQuotaDataTest, TheCodecsFollowTheFeatureFlags) {
  // Request: the tail word only under 0x10, the compat word only when flagged; other flags refused.
  GetProjectQuotaDataMsg req = Query({5, 6});
  // The fixed part takes 10 bytes and the two ids 8 bytes each.
  EXPECT_EQ(Wire(req).size(), kMsgHeaderLen + 10 + 16u);
  req.set_feature_flags(GetProjectQuotaDataMsg::kFlagTailWord);
  req.tail_word = 0x1234;
  req.header().compat_flags |= kCompatFlagLeadingWord;
  std::string wire = Wire(req);
  EXPECT_EQ(wire.size(), kMsgHeaderLen + 4 + 10 + 16 + 4u);
  std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
  auto* decoded = dynamic_cast<GetProjectQuotaDataMsg*>(in.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->project_ids, (std::list<uint64_t>{5, 6}));
  EXPECT_EQ(decoded->tail_word, 0x1234u);
  GetProjectQuotaDataRespMsg resp;
  // The request carries the leading compat word, yet Ask still expects the default compat flags on
  // the reply.
  EXPECT_TRUE(Ask(req, &resp));
  GetProjectQuotaDataMsg flagged = Query({5});
  flagged.set_feature_flags(0x20);
  EXPECT_FALSE(Ask(flagged, &resp));
  std::string bad = Wire(Query({5}));
  // With one id the payload is 18 bytes; the list starts after the first 2 and fills the other 16.
  // Changing the low byte of the little-endian length is enough to make it disagree.
  bad[kMsgHeaderLen + 2] = 17;  // the length word says 17, the list takes 16
  EXPECT_EQ(factory_.CreateMessage(bad.data(), bad.size())->msg_type(), 0);

  // Reply layouts by flag: a field met twice keeps the later value.
  ProjectQuotaDataUsed rec = Rec(3, 1, 2, 99);
  // Values other than 0 let a reserved field that was left out, and so decodes as 0, be told from
  // one that was carried.
  rec.reserved1 = 7;
  rec.reserved2 = 8;
  struct Case {
    uint16_t flags;
    size_t record_len;
    ProjectQuotaDataUsed back;
  };
  ProjectQuotaDataUsed base = rec;
  base.s3_size_used = 0;
  base.reserved1 = base.reserved2 = 0;
  ProjectQuotaDataUsed no_dirs = rec;
  no_dirs.dir_inode_used = no_dirs.file_inode_used = 0;
  // Each field takes 8 bytes. Flags 0 and 2 carry the id and three inode counts (32), and 8 adds
  // the S3 size (40). Flag 4 alone has the id, total, S3 size and both reserved fields, but not
  // the directory and file counts (40). Flag 6 carries all seven fields (56); 0xe takes 80, so 24
  // of its bytes are repeats.
  for (const Case& c : {Case{0, 32, base}, Case{2, 32, base}, Case{8, 40, [&] {
                          ProjectQuotaDataUsed r = rec;
                          r.reserved1 = r.reserved2 = 0;
                          return r;
                        }()},
                        Case{4, 40, no_dirs}, Case{6, 56, rec}, Case{0xe, 80, rec}}) {
    GetProjectQuotaDataRespMsg out;
    out.set_feature_flags(c.flags);
    out.records = {rec};
    std::string w = Wire(out);
    EXPECT_EQ(w.size(), kMsgHeaderLen + 12 + c.record_len) << c.flags;
    GetProjectQuotaDataRespMsg back;
    // The decoder learns the layout only from this parsed header; back never has its flags set
    // directly.
    back.header() = NetMessageHeader::Parse(w.data(), w.size());
    ASSERT_TRUE(back.DecodePayload(w.data() + kMsgHeaderLen, w.size() - kMsgHeaderLen)) << c.flags;
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records.front(), c.back) << c.flags;
  }
}

}  // namespace
