// The recycle-bin administration request (1200) on a stream connection through the request work,
// this server's factory, the configuration store and a real database seeded directly: who may
// send it, the three operations, the listing choice, the pages and their fit in the reply buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/SocketTk.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/cleanup/recycle/RecycleApp.h"
#include "mds/cleanup/recycle/RecycleDisposalWork.h"
#include "mds/kv/KvConstants.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/recycle/RecycleMdsOpMsgEx.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/mds/kv/RecycleTestUtil.h"
#include "tests/support/RecycleAppDefaults.h"

using namespace msgsrv_test;
using recycle::RecycleMdsOpMsg;
using recycle::RecycleMdsOpRespMsg;
using recycletest::Bin;
using recycletest::Record;

namespace {

// Keeps what DeleteRegular queues instead of running it.
class HeldQueue : public MultiWorkQueue {
 public:
  HeldQueue() : MultiWorkQueue(0, 6000) {}
  void AddDirectWork(Work* work, unsigned userId) override {
    std::lock_guard lock(mutex);
    works.emplace_back(work);
    user_ids.push_back(userId);
  }
  std::mutex mutex;
  std::vector<std::unique_ptr<Work>> works;
  std::vector<unsigned> user_ids;
};

class RecycleTestApp : public MsgTestApp, public testsupport::RecycleAppDefaults {
 public:
  MetaKV* meta_kv() override { return db; }
  recycle::MdsRecycleStore* recycle_store() override { return &store; }
  MultiWorkQueue* recycle_queue() const override { return queue.get(); }
  bool IsKnownMgrAddr(const IpAddr& addr) override { return mgr_is_loopback && addr.ToStr() == "127.0.0.1"; }

  MetaKV* db = nullptr;
  recycle::MdsRecycleStore store;
  std::unique_ptr<HeldQueue> queue = std::make_unique<HeldQueue>();
  bool mgr_is_loopback = true;
};

struct Answer {
  bool replied = false;
  bool closed = false;
  RecycleMdsOpRespMsg msg;
};

class RecycleMdsOpTest : public recycletest::RecycleDbTest {
 protected:
  void SetUp() override {
    RecycleDbTest::SetUp();
    app_.db = kv_.get();
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    Connect();
  }
  void Connect() {
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
  }
  void TearDown() override {
    delete server_;
    server_ = nullptr;
    RecycleDbTest::TearDown();
  }

  // Sends the request and runs its work with a reply buffer of outLen bytes.
  Answer Run(RecycleMdsOpMsg& req, unsigned outLen = 65536) {
    Answer answer;
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    {
      IncomingPreprocessedMsgWork work(&app_, server_, header);
      server_ = nullptr;
      std::vector<char> in(4096), out(outLen);
      work.Process(in.data(), static_cast<unsigned>(in.size()), out.data(), outLen);
    }
    SockHandoverPipe::Record rec{};
    if (!endpoint_.Next(&rec)) {
      answer.closed = PeerClosed(client_.get());
      return answer;
    }
    server_ = static_cast<StandardSocket*>(rec.sock);
    std::vector<char> buf(kMsgHeaderLen);
    client_->RecvExactT(buf.data(), kMsgHeaderLen, 0, 5000);
    answer.msg.header() = NetMessageHeader::Parse(buf.data(), kMsgHeaderLen);
    EXPECT_EQ(answer.msg.msg_type(), RecycleMdsOpRespMsg::kMsgType);
    buf.resize(answer.msg.msg_len());
    client_->RecvExactT(buf.data() + kMsgHeaderLen, answer.msg.msg_len() - kMsgHeaderLen, 0, 5000);
    answer.replied = answer.msg.DecodePayload(buf.data() + kMsgHeaderLen, buf.size() - kMsgHeaderLen);
    return answer;
  }

  static RecycleMdsOpMsg List(recycle::Recycle query, std::string pathPrefix = "", std::string prev = "",
                              bool last = false, uint32_t num = 100) {
    RecycleMdsOpMsg req;
    req.op = recycle::kRecycleOpListFiles;
    req.recycle = std::move(query);
    req.path_prefix = std::move(pathPrefix);
    req.prev = std::move(prev);
    req.last = last;
    req.num = num;
    return req;
  }
  static RecycleMdsOpMsg Op(uint32_t op, uint32_t recycleId = 0) {
    RecycleMdsOpMsg req;
    req.op = op;
    req.recycle_id = recycleId;
    return req;
  }
  static std::vector<std::string> Eids(const recycle::RecycleKvMap& m) {
    std::vector<std::string> out;
    for (auto& [k, v] : m) out.push_back(v.eid);
    return out;
  }
  // f1 and f2 directly in /d/, ten files in /d/s/, deleted at 1000, 1010, ...
  void DirFixture() {
    AddFile(Record("f1", 1, 1000, "/d/f1"));
    AddFile(Record("f2", 1, 1010, "/d/f2"));
    for (int i = 0; i < 10; i++) {
      char name[16];
      std::snprintf(name, sizeof(name), "s%d", i);
      AddFile(Record(name, 1, 1100 + 10 * static_cast<uint64_t>(i), std::string("/d/s/") + name));
    }
  }

  NetMessageFactory factory_;
  RecycleTestApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(RecycleMdsOpTest, OnlyAdministrativeSendersAreServed) {
  DirFixture();
  app_.mgr_is_loopback = false;
  for (uint32_t op : {100u, 101u, 102u, 103u}) {
    RecycleMdsOpMsg req = op == 101 ? List(Bin(1, 0)) : Op(op, 1);
    Answer a = Run(req);
    ASSERT_TRUE(a.replied) << op;
    EXPECT_EQ(a.msg.op, op);
    EXPECT_EQ(a.msg.err, OrvuErr::PermissionDenied) << op;
    EXPECT_TRUE(a.msg.map.empty());
  }
  EXPECT_TRUE(app_.queue->works.empty());
  EXPECT_TRUE(log_->Has("RecycleMdsOpMsg")) << "the refusal names the request";
}

TEST_F(RecycleMdsOpTest, UnsupportedOpsCloseTheConnection) {
  for (uint32_t op : {0u, 103u}) {
    RecycleMdsOpMsg req = Op(op);
    Answer a = Run(req);
    EXPECT_FALSE(a.replied) << op;
    EXPECT_TRUE(a.closed) << op;
    if (!a.closed) break;
    Connect();
  }
  EXPECT_TRUE(log_->Has("recive an unsupport op = 103"));
}

TEST_F(RecycleMdsOpTest, DeleteRegularQueuesOnePassAndAnswersAtOnce) {
  AddFile(Record("old", 4, 1000, "/x/old"));
  RecycleMdsOpMsg req = Op(recycle::kRecycleOpDeleteRegular, 4);
  Answer a = Run(req);
  ASSERT_TRUE(a.replied);
  EXPECT_EQ(a.msg.op, 100u);
  EXPECT_EQ(a.msg.err, OrvuErr::OK);
  ASSERT_EQ(app_.queue->works.size(), 1u);
  EXPECT_EQ(app_.queue->user_ids.front(), 0xFFFFFFFFu);
  auto* work = dynamic_cast<RecycleDisposalWork*>(app_.queue->works.front().get());
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->recycle_id(), 4u);
  EXPECT_TRUE(InBin("old")) << "nothing is disposed of before the pass runs";

  // The pass, as the recycle worker runs it: bin 4 keeps files one day.
  renv_.bins.SyncRecycleInfo({{4, Bin(4, 1, "/x")}});
  char buf[8];
  work->Process(buf, 0, buf, 0);
  EXPECT_FALSE(InBin("old"));
  EXPECT_TRUE(log_->Has("Start disposal recycle id=4"));
  EXPECT_TRUE(log_->Has("Finished to compact cf=12"));
}

TEST_F(RecycleMdsOpTest, ListFilesPicksPathThenTimeThenDirectory) {
  DirFixture();
  struct Case {
    const char* what;
    recycle::Recycle query;
    std::string path_prefix;
    OrvuErr err;
    std::vector<std::string> eids;
  } cases[] = {
      {"path wins over time", Bin(1, 5, "/d/"), "/d/s/s1", OrvuErr::OK, {"s1"}},
      {"time wins over directory", Bin(1, 1105, "/d/"), "", OrvuErr::OK,
       {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}},
      {"directory", Bin(1, -1, "/d/"), "", OrvuErr::OK, {"f1", "f2", "s0"}},
      {"none", Bin(1), "", OrvuErr::InternalError, {}},
      {"the query's id names the bin", Bin(2, 0), "", OrvuErr::OK, {}},
  };
  for (Case& c : cases) {
    RecycleMdsOpMsg req = List(c.query, c.path_prefix);
    req.recycle_id = 1;
    Answer a = Run(req);
    ASSERT_TRUE(a.replied) << c.what;
    EXPECT_EQ(a.msg.op, 101u);
    EXPECT_EQ(a.msg.err, c.err) << c.what;
    std::vector<std::string> eids = Eids(a.msg.map);
    std::sort(eids.begin(), eids.end());
    EXPECT_EQ(eids, c.eids) << c.what;
  }
}

TEST_F(RecycleMdsOpTest, OnASecondaryOnlyTheDirectoryIsListed) {
  DirFixture();
  env_.master = false;
  struct Case {
    const char* what;
    RecycleMdsOpMsg req;
    size_t entries;
  } cases[] = {
      {"time", List(Bin(1, 0)), 0},
      {"path", List(Bin(1), "/d/"), 0},
      {"directory", List(Bin(1, -1, "/d/")), 3},
  };
  for (Case& c : cases) {
    Answer a = Run(c.req);
    ASSERT_TRUE(a.replied) << c.what;
    EXPECT_EQ(a.msg.err, OrvuErr::OK) << c.what;
    EXPECT_EQ(a.msg.map.size(), c.entries) << c.what;
  }
}

TEST_F(RecycleMdsOpTest, AscendingPagesNeverRepeatAKey) {
  DirFixture();
  std::vector<std::string> seen;
  std::string prev;
  for (int page = 0; page < 10; page++) {
    RecycleMdsOpMsg req = List(Bin(1, 0), "", prev, false, 5);
    Answer a = Run(req);
    ASSERT_TRUE(a.replied);
    if (a.msg.map.empty()) break;
    EXPECT_LE(a.msg.map.size(), 5u);
    for (auto& [k, v] : a.msg.map) seen.push_back(v.eid);
    prev = std::prev(a.msg.map.end())->first;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"f1", "f2", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}));
}

TEST_F(RecycleMdsOpTest, DescendingDirectoryListingStartsAtTheLastKey) {
  DirFixture();
  RecycleMdsOpMsg req = List(Bin(1, -1, "/d/"), "", "", true);
  Answer a = Run(req);
  ASSERT_TRUE(a.replied);
  EXPECT_EQ(Eids(a.msg.map), (std::vector<std::string>{"f1", "f2", "s9"}));
}

// Every entry of this fixture takes the same room on the wire; a buffer for two and a half of them
// gets pages of two, in both directions, and the pages resume where the last one stopped.
TEST_F(RecycleMdsOpTest, PagesStopBeforeAnEntryThatWouldNotFit) {
  for (int i = 0; i < 5; i++) {
    char eid[16];
    std::snprintf(eid, sizeof(eid), "e%d", i);
    AddFile(Record(eid, 1, 1000 + 10 * static_cast<uint64_t>(i), std::string("/p/") + eid));
  }
  recycle::RecycleKv probe = Record("e0", 1, 1000, "/p/e0");
  const std::string key = "T:1:00000000000000001000e0";
  const uint32_t entry = recycle::PageEntryWireLen(key, probe);
  const unsigned outLen = kMsgHeaderLen + RecycleMdsOpRespMsg::kListFixedLen + entry * 2 + entry / 2;

  for (bool descending : {false, true}) {
    std::vector<std::string> seen;
    std::string prev;
    for (int page = 0; page < 5; page++) {
      RecycleMdsOpMsg req = List(Bin(1, descending ? 5000 : 0), "", prev, descending, 100);
      Answer a = Run(req, outLen);
      ASSERT_TRUE(a.replied) << "every page is answered";
      if (a.msg.map.empty()) break;
      EXPECT_LE(a.msg.map.size(), 2u);
      std::vector<std::string> eids = Eids(a.msg.map);
      if (descending) std::reverse(eids.begin(), eids.end());
      seen.insert(seen.end(), eids.begin(), eids.end());
      prev = descending ? a.msg.map.begin()->first : std::prev(a.msg.map.end())->first;
    }
    std::vector<std::string> want = {"e0", "e1", "e2", "e3", "e4"};
    if (descending) std::reverse(want.begin(), want.end());
    EXPECT_EQ(seen, want) << (descending ? "descending" : "ascending");
  }
}

TEST_F(RecycleMdsOpTest, GetStatListsEveryBinWithItsCounters) {
  RecycleMdsOpMsg req = Op(recycle::kRecycleOpGetStat);
  Answer none = Run(req);
  ASSERT_TRUE(none.replied);
  EXPECT_EQ(none.msg.err, OrvuErr::OK);
  EXPECT_TRUE(none.msg.cfg_map.empty());

  AddFile(Record("a", 1, 1000, "/a/x", 100));
  AddFile(Record("b", 1, 1010, "/a/y", 23));
  recycle::Recycle one = Bin(1, 7, "/a");
  one.inode_used = 99;  // as the mgr sent it; the reply reads the database
  app_.store.SyncRecycleInfo({{1, one}, {3, Bin(3, 2, "/b")}});
  Answer a = Run(req);
  ASSERT_TRUE(a.replied);
  EXPECT_EQ(a.msg.op, 102u);
  ASSERT_EQ(a.msg.cfg_map.size(), 2u);
  EXPECT_EQ(a.msg.cfg_map[1].inode_used, 2);
  EXPECT_EQ(a.msg.cfg_map[1].space_used, 123);
  EXPECT_EQ(a.msg.cfg_map[1].path, "/a");
  EXPECT_EQ(a.msg.cfg_map[3].inode_used, 0) << "never written";
  EXPECT_EQ(a.msg.cfg_map[3].space_used, 0);
}

TEST_F(RecycleMdsOpTest, GetStatWithADamagedCounterClosesTheConnection) {
  app_.store.SyncRecycleInfo({{1, Bin(1, 7, "/a")}});
  ASSERT_EQ(kv_->Put(kv::kCfRecycle, recycle::GenCountKey(1), "abc"), OrvuErr::OK);
  RecycleMdsOpMsg req = Op(recycle::kRecycleOpGetStat);
  Answer a = Run(req);
  EXPECT_FALSE(a.replied);
  EXPECT_TRUE(a.closed);
}

// What an administrator's listing may carry: a page of 0 or of 2^32-1 entries, a cursor that
// names no entry or another bin, a bin id nobody configured, a reply buffer too small for one
// entry. Each is answered within the reply buffer and bounded by the bin, and no record or
// counter changes.
TEST_F(RecycleMdsOpTest, HostileListingsAreBoundedAndChangeNothing) {
  DirFixture();
  app_.store.SyncRecycleInfo({{1, Bin(1, 7, "/d")}});
  const std::vector<std::string> all = {"f1", "f2", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
  const std::string between = "T:1:00000000000000001005";  // after f1, before f2: names no entry
  const uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    RecycleMdsOpMsg req;
    unsigned out_len;
    std::vector<std::string> eids;  // in the reply's key order
  } cases[] = {
      {"page of 0, ascending: one entry", List(Bin(1, 0), "", "", false, 0), 65536, {"f1"}},
      {"page of 0, descending: the last one", List(Bin(1, 5000), "", "", true, 0), 65536, {"s9"}},
      {"page of 2^32-1: the whole bin", List(Bin(1, 0), "", "", false, kMax), 65536, all},
      {"page of 2^32-1 in a buffer for none", List(Bin(1, 0), "", "", false, kMax),
       kMsgHeaderLen + RecycleMdsOpRespMsg::kListFixedLen, {}},
      {"cursor naming no entry resumes after it", List(Bin(1, 0), "", between, false, 3), 65536, {"f2", "s0", "s1"}},
      {"descending from a cursor naming no entry", List(Bin(1, 0), "", between, true, kMax), 65536, {"f1"}},
      {"cursor of another bin", List(Bin(1, 0), "", "T:2:00000000000000000000x", false, kMax), 65536, {}},
      {"cursor past every key", List(Bin(1, 0), "", std::string(8, '\xff'), false, kMax), 65536, {}},
      {"path cursor naming no entry", List(Bin(1), "/d/s/", "P:1:/d/s/s4zz", false, kMax), 65536,
       {"s5", "s6", "s7", "s8", "s9"}},
      {"bin nobody configured", List(Bin(999, 0), "", "", false, kMax), 65536, {}},
      {"directory of a bin nobody configured", List(Bin(999, -1, "/d/")), 65536, {}},
  };
  const std::vector<std::string> keysBefore = Keys(kv::kCfRecycle);
  for (Case& c : cases) {
    Answer a = Run(c.req, c.out_len);
    ASSERT_TRUE(a.replied) << c.what;
    EXPECT_EQ(a.msg.err, OrvuErr::OK) << c.what;
    EXPECT_EQ(Eids(a.msg.map), c.eids) << c.what;
    EXPECT_LE(a.msg.msg_len(), c.out_len) << c.what;
  }
  // The stat request of the configured bin still reports the whole bin.
  RecycleMdsOpMsg statReq = Op(recycle::kRecycleOpGetStat);
  Answer stat = Run(statReq);
  ASSERT_TRUE(stat.replied);
  ASSERT_EQ(stat.msg.cfg_map.count(1), 1u);
  EXPECT_EQ(stat.msg.cfg_map[1].inode_used, static_cast<int64_t>(all.size()));
  EXPECT_EQ(Keys(kv::kCfRecycle), keysBefore) << "a listing changes no record";
}

}  // namespace
