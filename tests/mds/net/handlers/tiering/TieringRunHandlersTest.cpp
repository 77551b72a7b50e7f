// The tiering-run requests on a stream connection through the request work and this server's
// factory, over a real tiering engine (not started) and S3 store.
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/TieringAppDefaults.h"

using namespace msgsrv_test;

namespace {

// Drives flush, abort and stat requests for tiering runs through IncomingPreprocessedMsgWork over
// a loopback TCP connection and checks the replies, the records and the rule's flag. The app below
// supplies the engine and the S3 store, and two switches let a case take away the store or the
// sender's management standing. In the fixture, Flush, Abort and Stat build a request, and Run
// sends it and takes the connection back for the next one. Since the engine is not started, no run
// ever picks up a record, so cases write states such as kRunning themselves.
class TieringRunApp : public MsgTestApp, public testsupport::TieringAppDefaults {
 public:
  bool IsKnownMgrAddr(const IpAddr& addr) override { return mgr_is_loopback && addr.ToStr() == "127.0.0.1"; }
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return has_store ? &store : nullptr; }
  tiering::TieringEngine* tiering_engine() override { return engine.get(); }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return nullptr; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 0; }
  uint32_t nr_threads_s3_scan() override { return 1; }

  bool mgr_is_loopback = true;
  bool has_store = true;
  S3Store store;
  // Declared after the store so that it is destroyed first: the engine holds this app, whose
  // tiering_s3_store() hands out a pointer to that member.
  std::unique_ptr<tiering::TieringEngine> engine = std::make_unique<tiering::TieringEngine>(this);
};

class TieringRunHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    // The work passes the connection back through an endpoint of this ring; Run reads it from
    // there.
    app_.ring.Set({&endpoint_});
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back for the client to
    // connect to.
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // Connecting before accepting on the same thread works because the kernel completes the
    // handshake for a listening socket and queues the connection until Accept.
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
    S3TieringCfg rule;
    // Rule 7 is the only one added to the store, so a flush for any other id, such as 99, names an
    // unknown rule.
    rule.tid = 7;
    app_.store.AddS3TieringCfg(7, rule);
  }
  void TearDown() override { delete server_; }

  // Sends the request, runs its work and returns the reply's type and payload.
  std::pair<uint16_t, std::string> Run(NetMessage& req) {
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // Only the payload goes over the wire: the work gets the parsed header as an argument and
    // expects to read just what follows it.
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // The work has the socket now. Clearing the pointer keeps TearDown from deleting it as well if
    // something below throws before it comes back.
    server_ = nullptr;
    char in[512], out[512];
    work.Process(in, sizeof(in), out, sizeof(out));
    char buf[512];
    client_->RecvExactT(buf, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
    EXPECT_LE(h.msg_len, sizeof(buf));
    // msg_len counts the header too, so the payload is what remains after subtracting
    // kMsgHeaderLen.
    client_->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    SockHandoverPipe::Record rec{};
    // The socket comes back as a handover record once the request is done. Taking it out here
    // makes the fixture the owner again and lets one test call Run many times on the same
    // connection.
    EXPECT_TRUE(endpoint_.Next(&rec));
    server_ = static_cast<StandardSocket*>(rec.sock);
    return {h.msg_type, std::string(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen)};
  }
  uint32_t IntOf(const std::pair<uint16_t, std::string>& reply, uint16_t type) {
    EXPECT_EQ(reply.first, type);
    // A reply with fewer than four payload bytes yields 0xffffffff, which matches none of the
    // codes the cases expect, so a short reply fails the caller's check.
    uint32_t v = 0xffffffff;
    if (reply.second.size() >= 4) std::memcpy(&v, reply.second.data(), 4);
    return v;
  }
  // with_history = false still fills in history_id but leaves the feature flag off, which shows
  // that the flag decides whether the id counts.
  uint32_t Flush(uint32_t tid, uint32_t history, bool with_history = true) {
    S3FlushTieringCfgMsg req;
    req.tiering_id = tid;
    req.history_id = history;
    if (with_history) req.AddFeatureFlag(S3FlushTieringCfgMsg::kFlagHasHistoryId);
    auto reply = Run(req);
    return IntOf(reply, S3FlushTieringCfgRespMsg::kMsgType);
  }
  uint32_t Abort(uint32_t tid, bool all) {
    AbortTieringMsg req;
    req.tiering_id = tid;
    req.abort_all = all;
    req.AddFeatureFlag(AbortTieringMsg::kFlagHasAbortAll);
    auto reply = Run(req);
    return IntOf(reply, AbortTieringRespMsg::kMsgType);
  }
  // op is passed on as given, so a case can also send values the handler refuses; the raw payload
  // is for checks on the exact bytes.
  S3TieringStatRespMsg Stat(uint32_t op, uint32_t tid, std::string* payload = nullptr) {
    S3TieringStatMsg req;
    req.op = op;
    req.tiering_id = tid;
    auto reply = Run(req);
    EXPECT_EQ(reply.first, S3TieringStatRespMsg::kMsgType);
    if (payload) *payload = reply.second;
    S3TieringStatRespMsg resp;
    EXPECT_TRUE(resp.DecodePayload(reply.second.data(), reply.second.size()));
    return resp;
  }
  TieringRecorder& recorder() { return *app_.engine->recorder(); }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  TieringRunApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(TieringRunHandlersTest, FlushOpensARecordAndRaisesTheFlag) {
  EXPECT_EQ(Flush(7, 12), 0u);
  auto record = recorder().GetTieringRecord(7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->history_id, 12u);
  EXPECT_EQ(record->state.load(), TieringRecord::kRequested);
  // The flush must reach the rule in the store as well as the recorder; a record alone would not
  // raise this flag.
  EXPECT_TRUE(app_.store.GetAndResetExecNowByTieringID(7));

  S3TieringStatRespMsg stat = Stat(1, 7);
  EXPECT_EQ(stat.result, 0u);
  ASSERT_EQ(stat.records.size(), 1u);
  EXPECT_EQ(stat.records[0]->history_id, 12u);
  EXPECT_EQ(stat.records[0]->state.load(), TieringRecord::kRequested);

  // Without the feature bit the history id is 0; the new record replaces the old one.
  EXPECT_EQ(Flush(7, 99, false), 0u);
  EXPECT_EQ(recorder().GetTieringRecord(7)->history_id, 0u);

  // An unknown rule: 1, and its record is interrupted.
  EXPECT_EQ(Flush(99, 3), 1u);
  EXPECT_EQ(recorder().GetTieringRecord(99)->history_id, 3u);
  EXPECT_EQ(recorder().GetTieringRecord(99)->state.load(), TieringRecord::kStopped);
  EXPECT_TRUE(log_.Contains("Cant find tiering id=99, history_id=3"));

  // Without a store the reply is also 1, as for an unknown rule, but the recorder stays untouched:
  // rule 7 still shows history id 0 from the flush without the flag, not 5.
  app_.has_store = false;
  EXPECT_EQ(Flush(7, 5), 1u);
  EXPECT_EQ(recorder().GetTieringRecord(7)->history_id, 0u);  // no record made
}

TEST_F(TieringRunHandlersTest, AbortMarksOnlyRunningOrRequestedRecords) {
  EXPECT_EQ(Abort(5, false), 7u);  // never ran
  recorder().AddTieringRecord(5, 1);
  recorder().GetTieringRecord(5)->state = TieringRecord::kRunning;
  EXPECT_EQ(Abort(5, false), 0u);
  auto record = recorder().GetTieringRecord(5);
  EXPECT_EQ(record->state.load(), TieringRecord::kAborted);
  const int64_t ended = record->end_time.load();
  EXPECT_GT(ended, 0);
  EXPECT_EQ(log_.Count("tiering aborted tiering_id=5"), 1u);
  // A second abort also answers 0 but must change nothing: the end time stays at the first abort's
  // value and the log line is not written again.
  EXPECT_EQ(Abort(5, false), 0u);
  EXPECT_EQ(record->end_time.load(), ended);
  EXPECT_EQ(log_.Count("tiering aborted tiering_id=5"), 1u);

  recorder().AddTieringRecord(1, 1);
  recorder().GetTieringRecord(1)->state = TieringRecord::kFinished;
  recorder().AddTieringRecord(2, 1);
  recorder().GetTieringRecord(2)->state = TieringRecord::kRunning;
  EXPECT_EQ(Abort(0, true), 0u);
  EXPECT_EQ(recorder().GetTieringRecord(1)->state.load(), TieringRecord::kFinished);
  // The finished state was set by hand, so no end time was stored; a value other than 0 would mean
  // that the abort had touched this record.
  EXPECT_EQ(recorder().GetTieringRecord(1)->end_time.load(), 0);
  EXPECT_EQ(recorder().GetTieringRecord(2)->state.load(), TieringRecord::kAborted);
}

// Repeated flush requests for one rule leave one live record: a request no run has taken yet
// ends (state 5) when the next one replaces it, and a run under way stays reachable by the
// rule's abort after its record was replaced.
TEST_F(TieringRunHandlersTest, RepeatedFlushesLeaveOneLiveRecordAndNoneOrphaned) {
  auto live = [this] {
    size_t n = 0;
    for (const auto& r : recorder().GetActiveTieringRecord()) {
      // The state is atomic and is read once, so both comparisons judge the same value.
      const uint8_t state = r->state.load();
      if (r->tiering_id == 7 && (state == TieringRecord::kRequested || state == TieringRecord::kRunning)) n++;
    }
    return n;
  };
  EXPECT_EQ(Flush(7, 12), 0u);
  // Held across the next flush, because the recorder then returns the replacement for rule 7 and
  // the old record can only be checked through this pointer.
  auto first = recorder().GetTieringRecord(7);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Flush(7, 13), 0u);
  auto second = recorder().GetTieringRecord(7);
  ASSERT_NE(second, first);
  EXPECT_EQ(second->history_id, 13u);
  EXPECT_EQ(second->state.load(), TieringRecord::kRequested);
  EXPECT_EQ(first->state.load(), TieringRecord::kStopped) << "a replaced request must not stay requested";
  EXPECT_GT(first->end_time.load(), 0);
  EXPECT_EQ(live(), 1u);

  // A run takes the second; a third request comes while it runs.
  second->state = TieringRecord::kRunning;
  EXPECT_EQ(Flush(7, 14), 0u);
  auto third = recorder().GetTieringRecord(7);
  EXPECT_EQ(third->history_id, 14u);
  EXPECT_EQ(second->state.load(), TieringRecord::kRunning) << "the run under way goes on";
  EXPECT_EQ(Abort(7, false), 0u);
  EXPECT_EQ(second->state.load(), TieringRecord::kAborted) << "the abort reaches the replaced run";
  EXPECT_EQ(third->state.load(), TieringRecord::kAborted);
  EXPECT_EQ(live(), 0u);
  // The one left is the third: though aborted, it is still the rule's current record. The second
  // was listed only while its run was under way.
  EXPECT_EQ(recorder().GetActiveTieringRecord().size(), 1u) << "an ended run is no longer listed";
}

TEST_F(TieringRunHandlersTest, OnlyAManagementNodeStartsOrAborts) {
  app_.mgr_is_loopback = false;
  EXPECT_EQ(Flush(7, 12), 24u);
  EXPECT_EQ(recorder().GetTieringRecord(7), nullptr);
  EXPECT_FALSE(app_.store.GetAndResetExecNowByTieringID(7));
  // The refused flush left no record, so one is added directly to give the abort something it
  // could wrongly change. A new record starts as kRequested, the state expected afterwards.
  recorder().AddTieringRecord(7, 1);
  EXPECT_EQ(Abort(7, false), 24u);
  EXPECT_EQ(recorder().GetTieringRecord(7)->state.load(), TieringRecord::kRequested);
  // The record query changes nothing and answers anyone.
  EXPECT_EQ(Stat(1, 7).records.size(), 1u);
}

TEST_F(TieringRunHandlersTest, StatGivesAPlaceholderOrRefusesTheOp) {
  S3TieringStatRespMsg first = Stat(1, 4);
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0]->tiering_id, 4u);
  EXPECT_EQ(first.records[0]->history_id, 0u);
  EXPECT_EQ(first.records[0]->state.load(), TieringRecord::kStopped);
  EXPECT_EQ(first.records[0]->end_time.load(), 0);
  EXPECT_EQ(recorder().GetTieringRecord(4), nullptr);  // not kept
  S3TieringStatRespMsg second = Stat(1, 4);
  // Each query builds its own placeholder with a new start time. Two queries may fall on the same
  // clock value, hence "not earlier" rather than "later".
  EXPECT_GE(second.records[0]->start_time, first.records[0]->start_time);

  for (uint32_t op : {0u, 2u}) {
    std::string payload;
    S3TieringStatRespMsg refused = Stat(op, 4, &payload);
    EXPECT_EQ(refused.result, 20u);
    EXPECT_TRUE(refused.records.empty());
    // Three little-endian words: result 20 (0x14), collection length 8 (its own four bytes plus
    // the count's four), and count 0. The explicit 12 is needed because the literal contains zero
    // bytes.
    EXPECT_EQ(payload, std::string("\x14\0\0\0\x08\0\0\0\0\0\0\0", 12));
  }
}

TEST(TieringRunMsgsTest, ReplyCollectionIsChecked) {
  S3TieringStatRespMsg resp;
  resp.records.push_back(std::make_shared<TieringRecord>(3, 4, 5));
  std::string wire = Wire(resp).substr(kMsgHeaderLen);
  // 12 bytes for result, length and count, then 65 for the one record.
  ASSERT_EQ(wire.size(), 12u + 65u);
  S3TieringStatRespMsg back;
  ASSERT_TRUE(back.DecodePayload(wire.data(), wire.size()));
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_EQ(back.records[0]->start_time, 5);
  std::string badLength = wire;
  // Byte 4 is the lowest byte of the collection length, which no longer fits the record that
  // follows.
  badLength[4] = 9;
  EXPECT_FALSE(S3TieringStatRespMsg().DecodePayload(badLength.data(), badLength.size()));
  std::string cut = wire.substr(0, wire.size() - 1);
  EXPECT_FALSE(S3TieringStatRespMsg().DecodePayload(cut.data(), cut.size()));
  // A forged count cannot make the reader allocate for records that are not there.
  std::string forged = wire.substr(0, 12);
  // Bytes 8 and 9 are the low half of the count, so it now reads 65535 while the buffer ends right
  // after it.
  forged[8] = '\xff';
  forged[9] = '\xff';
  EXPECT_FALSE(S3TieringStatRespMsg().DecodePayload(forged.data(), forged.size()));

  // A flush request whose flags announce a history id it lacks does not decode.
  S3FlushTieringCfgMsg flush;
  // Set on the message before decoding, since the flags are not part of the payload; the four
  // bytes below hold just the tiering id 7.
  flush.AddFeatureFlag(S3FlushTieringCfgMsg::kFlagHasHistoryId);
  const std::string shortPayload("\x07\0\0\0", 4);
  EXPECT_FALSE(flush.DecodePayload(shortPayload.data(), shortPayload.size()));
}

}  // namespace
