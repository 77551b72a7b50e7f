// The stat and listing handlers as the server's factory makes them, run over a seeded metadata
// store with a test storage server on the loopback: the refresh of a file whose stored
// attributes may be stale, the storage failures that ask the client to retry, the read gate, and
// the metadata-disk errors (failed through the on-disk tree's system-call seam) that mark the
// node failed and turn every later query away.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"

namespace {

using testpeers::ClientReply;
using testpeers::OssAnswer;
using testsupport::FileSeeder;

constexpr const char* kOssIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;
constexpr uint16_t kChunkStat = GetChunkFileAttribsMsg::kMsgType;

// The chunk application with the local state the read gate and the disk-error reaction use:
// a reported disk failure takes the node to the reported state, as the cluster-state sync does.
class HandlerApp : public chunkstest::ChunkTestApp, public MirrorCommEnv {
 public:
  uint32_t local_node_id() override { return node_id; }
  uint32_t local_consistency_state() override { return consistency; }
  bool ReportLocalDiskFailure(uint32_t state, bool clear_disk_state) override {
    reports.push_back({state, clear_disk_state});
    consistency = state;
    return true;
  }

  uint32_t consistency = 0;
  std::vector<std::pair<uint32_t, bool>> reports;
};

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test-conn"; }
  std::vector<char> sent;
};

// Fails the chosen calls of the on-disk tree while it lives.
class Faults {
 public:
  explicit Faults(storesys::FaultHook hook) { storesys::SetFaultHook(std::move(hook)); }
  ~Faults() { storesys::SetFaultHook(nullptr); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
};

class StatListHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, kOssNode, kOssIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 104; ++id) maps_.AddTarget({id, kOssNode});
    std::string tmpl = ::testing::TempDir() + "statlist_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
      auto [err, entry] = seeder->MakeFile({"D1", false, "known", StripePatternType::kRaid0, 65536, {101}});
      ASSERT_EQ(err, OrvuErr::OK);
      known_ = entry;
      auto [err2, entry2] = seeder->MakeFile({"D1", false, "lost", StripePatternType::kRaid0, 65536, {999}});
      ASSERT_EQ(err2, OrvuErr::OK);
      lost_ = entry2;
    }
    // A fresh store: nothing is cached.
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }
  void TearDown() override {
    storesys::SetFaultHook(nullptr);
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, 1, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  // The request as the server receives it: framed, made by the factory, processed; the reply.
  ClientReply Run(NetMessage& req, uint16_t features) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    EXPECT_EQ(msg->msg_type(), req.msg_type());
    Sink sink;
    std::vector<char> buf(1 << 20);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_TRUE(msg->Process(ctx));
    return testpeers::TestClient::Decode(sink.sent);
  }
  ClientReply Stat(const EntryInfo& ei, uint16_t features = 0) {
    StatMsg req(ei);
    return Run(req, features);
  }
  ClientReply List(const EntryInfo& ei, uint16_t features = 0x5) {
    ListDirFromOffsetMsg req;
    req.ei = ei;
    req.max = 100;
    req.filter_dots = true;
    return Run(req, features);
  }
  static EntryInfo DirEi() { return EntryInfo(1, "root", "D1", "d1", DirEntryType::kDirectory, 0); }
  // A writer keeps the file in memory, where its attributes count as outdated.
  void OpenForWriting(const EntryInfo& file) {
    EntryInfo entry = file;
    MsgHelperClose::OpenResult open = MsgHelperClose::OpenFile(7, 0x1A, &entry, 2, 1);
    ASSERT_EQ(open.err, OrvuErr::OK);
    held_.push_back(open.file);
  }

  LogCapture log_{kLogDbg};
  HandlerApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kOssIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  EntryInfo known_;
  EntryInfo lost_;
  std::vector<std::shared_ptr<FileInode>> held_;
};

TEST_F(StatListHandlersTest, OutdatedFileIsRefreshedFromItsTargetBeforeTheAnswer) {
  ClientReply closed = Stat(known_);
  ASSERT_NE(closed.As<StatRespMsg>(), nullptr) << closed.ToStr();
  EXPECT_EQ(closed.As<StatRespMsg>()->stat.size, 0);
  EXPECT_EQ(oss_.Count(kChunkStat), 0u);

  OpenForWriting(known_);
  DynamicFileAttribs reported;
  reported.ver = 2;
  reported.size = 4321;
  reported.mtime_s = 1800000000;
  reported.atime_s = 1800000000;
  OssAnswer answer;
  answer.attrs = reported;
  oss_.SetAnswer(kChunkStat, 101, answer);
  ClientReply open = Stat(known_, StatMsg::kFlagParentInfo);
  const auto* resp = open.As<StatRespMsg>();
  ASSERT_NE(resp, nullptr) << open.ToStr() << log_.Read();
  EXPECT_EQ(resp->result, OrvuErr::OK);
  EXPECT_EQ(resp->stat.size, 4321);
  EXPECT_EQ(resp->stat.mtime.sec, 1800000000);
  EXPECT_EQ(open.header.feature_flags, 0);  // a file has no parent in the reply
  ASSERT_EQ(oss_.Count(kChunkStat), 1u);
  EXPECT_EQ(oss_.records(kChunkStat).front().entry_id, known_.entry_id);
}

TEST_F(StatListHandlersTest, StorageFailuresAskTheClientToRetry) {
  OpenForWriting(lost_);
  ClientReply unknown = Stat(lost_);
  EXPECT_EQ(unknown.status, ClientReply::kSpecial) << unknown.ToStr();
  EXPECT_EQ(unknown.special_code, 1u);
  EXPECT_EQ(unknown.special_text, "Stat need retry");
  EXPECT_TRUE(log_.Contains("Stat err=UnknownOsd")) << log_.Read();

  OpenForWriting(known_);
  oss_.SetAnswer(kChunkStat, 101, OssAnswer::Drop());
  ClientReply dropped = Stat(known_);
  EXPECT_EQ(dropped.status, ClientReply::kSpecial) << dropped.ToStr() << log_.Read();
  EXPECT_EQ(dropped.special_text, "Stat need retry");
  EXPECT_TRUE(app_.reports.empty());
  EXPECT_EQ(app_.consistency, 0u);
}

TEST_F(StatListHandlersTest, TheGateRefusesBothQueriesOnANodeThatIsNotClean) {
  for (uint32_t state : {1u, 2u, 3u}) {
    SCOPED_TRACE(state);
    app_.consistency = state;
    for (ClientReply r : {Stat(known_), List(DirEi())}) {
      EXPECT_EQ(r.status, ClientReply::kSpecial) << r.ToStr();
      EXPECT_EQ(r.special_code, 0u);
      EXPECT_EQ(r.special_text, "Inconsistent local state.");
    }
  }
  EXPECT_EQ(log_.Count("Try to send a msg to an inconsistent node. msg_type=Stat, state="), 3u) << log_.Read();
  EXPECT_EQ(log_.Count("Try to send a msg to an inconsistent node. msg_type=ListDirFromOffset, state="), 3u);
  EXPECT_EQ(oss_.Count(kChunkStat), 0u);
}

TEST_F(StatListHandlersTest, MetadataDiskErrorsMarkTheNodeAndLaterQueriesAreRefused) {
  auto on = [](storesys::Call call, const char* part, int err) {
    return [=](storesys::Call c, const std::string& path) {
      return c == call && path.find(part) != std::string::npos ? err : 0;
    };
  };
  struct Case {
    const char* what;
    bool stat;  // else a listing of D1
    storesys::FaultHook hook;
    uint32_t state;  // 0: no disk error; the listing answers InternalError
  } cases[] = {
      {"stat of an uncached directory, EIO", true, on(storesys::Call::kGetxattr, "inodes", EIO), 3},
      {"listing's opendir, EIO", false, on(storesys::Call::kOpendir, "dentries", EIO), 3},
      {"listing's opendir, EROFS", false, on(storesys::Call::kOpendir, "dentries", EROFS), 1},
      {"listing's dentry read, EIO", false, on(storesys::Call::kGetxattr, "/known", EIO), 3},
      {"listing's opendir, EMFILE", false, on(storesys::Call::kOpendir, "dentries", EMFILE), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.consistency = 0;
    app_.reports.clear();
    // A fresh store each time, so the directory is read from disk.
    seeder_.reset();
    seeder_ = Open();
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    if (!c.stat) {
      // Referenced before the fault, so only the listing meets it.
      ClientReply warm = List(DirEi());
      ASSERT_NE(warm.As<ListDirFromOffsetRespMsg>(), nullptr);
    }
    ClientReply r;
    {
      Faults faults(c.hook);
      r = c.stat ? Stat(DirEi()) : List(DirEi());
    }
    if (c.state == 0) {
      const auto* resp = r.As<ListDirFromOffsetRespMsg>();
      ASSERT_NE(resp, nullptr) << r.ToStr();
      EXPECT_EQ(resp->result, OrvuErr::InternalError);
      EXPECT_TRUE(resp->names.get().empty());
      EXPECT_TRUE(app_.reports.empty());
      continue;
    }
    EXPECT_EQ(r.status, ClientReply::kSpecial) << r.ToStr() << log_.Read();
    EXPECT_EQ(r.special_code, 0u);
    EXPECT_EQ(r.special_text, "Handling disk error");
    ASSERT_EQ(app_.reports.size(), 1u);
    EXPECT_EQ(app_.reports[0].first, c.state);
    EXPECT_TRUE(app_.reports[0].second) << "the disk-usable flag is cleared";
    // The node is marked: the next query, without any fault, is refused.
    ClientReply later = Stat(known_);
    EXPECT_EQ(later.special_text, "Inconsistent local state.") << later.ToStr();
  }
  EXPECT_TRUE(log_.Contains("Failed to list dir err=IoError ei=")) << log_.Read();
  EXPECT_TRUE(log_.Contains("Stat err=IoError msg=[ei=")) << log_.Read();
}

TEST_F(StatListHandlersTest, IdsThatNameNoEntryAreAnsweredMissing) {
  for (const std::string& id : {std::string(), std::string(".."), std::string("../../inodes"),
                                std::string("a/../D1"), std::string("#fSiDs#"), std::string(300, 'x')}) {
    SCOPED_TRACE(id);
    for (DirEntryType type : {DirEntryType::kDirectory, DirEntryType::kRegularFile}) {
      ClientReply stat = Stat(EntryInfo(1, "D1", id, "n", type, 0));
      ASSERT_NE(stat.As<StatRespMsg>(), nullptr) << stat.ToStr();
      EXPECT_NE(stat.As<StatRespMsg>()->result, OrvuErr::OK);
    }
    ClientReply list = List(EntryInfo(1, "root", id, "n", DirEntryType::kDirectory, 0));
    ASSERT_NE(list.As<ListDirFromOffsetRespMsg>(), nullptr) << list.ToStr();
    EXPECT_NE(list.As<ListDirFromOffsetRespMsg>()->result, OrvuErr::OK);
    EXPECT_TRUE(list.As<ListDirFromOffsetRespMsg>()->names.get().empty());
  }
  EXPECT_TRUE(app_.reports.empty());
}

}  // namespace
