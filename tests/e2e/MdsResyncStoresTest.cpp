// The secondary's column-family (2143), project-quota (2159) and session-store (2113) receivers
// against the real orvu-mds: server 2 is the master of group 1 and server 1 its secondary. A test
// client from server 2's address plays the master's streams after an accepted resync start; for
// the session stores the test process itself is the master and runs the master's own
// SessionStoreResyncer. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/ResyncProjectQuotaDataMsg.h"
#include "common/net/message/ResyncSessionStoreMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/KvBatchPacket.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/SessionStoreResyncer.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/OfflineFileOps.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/ResyncAppDefaults.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;
using Bytes = std::vector<char>;

constexpr int kWaitMs = 60000;
constexpr const char* kDir = "5A1-6C1F2E3D-1";
constexpr int kFiles = 10;

Bytes U32(uint32_t v) { return Bytes(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Collection(const resynckv::KeyValueList& pairs) {
  Encoder measure;
  resynckv::EncodeBatch(measure, pairs);
  Bytes out(measure.position());
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  resynckv::EncodeBatch(enc, pairs);
  return out;
}
// A batch packet: its length, then the collection.
Bytes Batch(const Bytes& collection) { return Cat({U32(static_cast<uint32_t>(collection.size())), collection}); }

template <class M>
bool SendReq(TestClient& c, M msg) {
  return c.Send(msg);
}

int64_t Result(const ClientReply& r) {
  if (r.msg && r.status == ClientReply::kReply) {
    if (const auto* m = dynamic_cast<const SimpleIntMsg*>(r.msg.get())) return static_cast<int32_t>(m->value());
  }
  return -1000 - static_cast<int>(r.status);
}

// The master in this process: its NIC is server 2's address, and it knows server 1 as node 1.
class MasterApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  MasterApp(const e2e::MdsCluster& cluster, SessionStore* sessions) : sessions_(sessions) {
    // Connections leave from the bound NIC, as the secondary's sender check wants.
    cfg.enable_multi_channel.value = true;
    local_nics->clear();
    local_nics->push_back(nodestest::MakeNic(cluster.addr(2).c_str()));
    local = &local_node_;
    auto node = std::make_shared<Node>("mds1", 1, 0, cluster.tcp_port(1),
                                       std::list<NicAddress>{nodestest::MakeNic(cluster.addr(1).c_str())}, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    nodes_.AddNode(node);
  }
  NodeStoreServers* mds_nodes() override { return &nodes_; }
  SessionStore* resync_session_store() override { return sessions_; }

 private:
  SessionStore* sessions_;
  NodeStoreServers nodes_{NodeType::kMds, true};
  LocalNode local_node_{"mds2", 2, 0, 0};
};

class ResyncStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.groups = {{1, 2, 1}};
    options.root_mirrored = true;
    options.root_id = 1;
    options.seed = [this](unsigned n, const std::string& meta) -> std::string {
      if (n != 1) return "";
      std::string error;
      auto seeder = testsupport::FileSeeder::Open(meta, 1, 1, &error);
      if (!seeder) return error;
      testsupport::DirSeed dir;
      dir.id = kDir;
      dir.mirrored = true;
      if (seeder->MakeDir(dir) != OrvuErr::OK) return "cannot seed the directory";
      for (int i = 0; i < kFiles; ++i) {
        testsupport::FileSeed file;
        file.dir_id = kDir;
        file.dir_mirrored = true;
        file.name = "f" + std::to_string(i);
        auto [err, entry] = seeder->MakeFile(file);
        if (err != OrvuErr::OK) return "cannot seed a file";
        files_.push_back(entry);
      }
      return "";
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    auto m = Client(2);
    OssResyncStartedMsg start(1, true);
    testpeers::SendOpts opts;
    opts.timeout_ms = 60000;
    ASSERT_EQ(Result(m->Request(start, opts)), 0);
  }
  std::unique_ptr<TestClient> Client(unsigned from) {
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 2;
    o.bind_addr = cluster_->addr(from);
    return std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), o);
  }
  static int64_t Send(TestClient& c, const Bytes& bytes) {
    if (!c.SendRaw(bytes)) return -2000;
    return Result(c.Receive(kWaitMs));
  }
  std::unique_ptr<MetaKV> StoppedKV() {
    EXPECT_EQ(cluster_->StopServer(1), 0);
    return cluster_->OpenMetaKV(1);
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::vector<EntryInfo> files_;
};

TEST_F(ResyncStoresTest, ColumnFamilyBatchesAreWrittenAsSent) {
  const Bytes end = U32(0);
  {
    // No batches, then an empty batch: nothing changes.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfS3File)));
    EXPECT_EQ(Send(*m, end), 0);
  }
  {
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfS3File)));
    EXPECT_EQ(Send(*m, Batch(Collection({}))), 0);
    EXPECT_EQ(Send(*m, Batch(Collection({{"old", "1"}, {"k", "a"}}))), 0);
    EXPECT_EQ(Send(*m, end), 0);
  }
  {
    // Embedded NULs are kept; of two equal keys the later wins, also over a stored one.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfS3File)));
    EXPECT_EQ(Send(*m, Batch(Collection({{std::string("a\0b", 3), std::string("v\0x", 3)}, {"k", "1"}, {"k", "2"}}))),
              0);
    EXPECT_EQ(Send(*m, end), 0);
  }
  {
    // A batch whose total is one more than its pairs: no ack, the final reply carries 1.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfS3File)));
    Bytes bad = Collection({{"bad", "1"}});
    bad[0] = static_cast<char>(bad[0] + 1);
    bad.push_back('x');
    EXPECT_EQ(Send(*m, Batch(bad)), 1);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  // This node's own sequence reservation and log, and past the last family: refused at once.
  for (int32_t cf : {0, 1, 14, -1}) {
    SCOPED_TRACE(cf);
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(cf)));
    EXPECT_EQ(Result(m->Receive(kWaitMs)), 20);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  {
    // A batch over the cap is refused unread.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfS3File)));
    EXPECT_EQ(Send(*m, U32((1u << 30) + 1)), 20);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  {
    auto s = Client(1);
    ASSERT_TRUE(SendReq(*s, ResyncKVMsg(kv::kCfS3File)));
    EXPECT_EQ(Result(s->Receive(kWaitMs)), 24);
  }

  std::unique_ptr<MetaKV> kv = StoppedKV();
  ASSERT_TRUE(kv);
  std::string v;
  ASSERT_EQ(kv->Get(kv::kCfS3File, std::string("a\0b", 3), &v), OrvuErr::OK);
  EXPECT_EQ(v, std::string("v\0x", 3));
  ASSERT_EQ(kv->Get(kv::kCfS3File, "k", &v), OrvuErr::OK);
  EXPECT_EQ(v, "2");
  EXPECT_EQ(kv->Get(kv::kCfS3File, "old", &v), OrvuErr::OK) << "keys the stream does not carry stay";
  EXPECT_EQ(kv->Get(kv::kCfS3File, "bad", &v), OrvuErr::DontExist);
}

TEST_F(ResyncStoresTest, ProjectQuotaRecordsAreWrittenWhole) {
  struct Case {
    const char* what;
    Bytes stream;
    int64_t result;
  };
  const Case cases[] = {
      {"empty", Collection({}), 0},
      {"count mismatch", Cat({U32(8), U32(1)}), 1},
      {"count fewer than sent", Cat({U32(20), U32(0), U32(1), Bytes{'z', 0}, U32(1), Bytes{'1', 0}}), 1},
      {"extra bytes", Cat({Collection({{"x", "1"}}), Bytes{'j', 'u', 'n', 'k'}}), 0},
      {"empty key", Collection({{"", "e"}}), 0},
      {"repeated key", Collection({{"r", "1"}, {"r", "2"}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncProjectQuotaDataMsg(c.stream.size())));
    EXPECT_EQ(Send(*m, c.stream), c.result);
  }
  {
    // size 0: answered, then the connection closes.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncProjectQuotaDataMsg(0)));
    EXPECT_EQ(Result(m->Receive(kWaitMs)), 26);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  {
    auto s = Client(1);
    ASSERT_TRUE(SendReq(*s, ResyncProjectQuotaDataMsg(8)));
    EXPECT_EQ(Result(s->Receive(kWaitMs)), 24);
  }
  EXPECT_NE(Slurp(cluster_->log_path(1)).find("Failed to deserialize project quota"), std::string::npos);

  std::unique_ptr<MetaKV> kv = StoppedKV();
  ASSERT_TRUE(kv);
  std::string v;
  ASSERT_EQ(kv->Get(kv::kCfProjectQuota, "x", &v), OrvuErr::OK);
  EXPECT_EQ(v, "1");
  ASSERT_EQ(kv->Get(kv::kCfProjectQuota, "", &v), OrvuErr::OK);
  EXPECT_EQ(v, "e");
  ASSERT_EQ(kv->Get(kv::kCfProjectQuota, "r", &v), OrvuErr::OK);
  EXPECT_EQ(v, "2");
  EXPECT_EQ(kv->Get(kv::kCfProjectQuota, "z", &v), OrvuErr::DontExist);
}

TEST_F(ResyncStoresTest, SessionStoresReplaceTheSecondarysSessions) {
  ASSERT_EQ(files_.size(), static_cast<size_t>(kFiles));
  e2e::OfflineFileOps ops;
  SessionStore master_sessions(&ops);
  constexpr uint32_t kClients = 1000;
  for (uint32_t id = 1; id <= kClients; ++id) {
    Session* s = master_sessions.RefSession(id, true);
    ASSERT_NE(s, nullptr);
    for (const EntryInfo& e : files_) {
      s->file_store()->AddFile(std::make_unique<SessionFile>(e, nullptr, nullptr, 1, 1, true).release());
    }
    master_sessions.UnrefSession(s);
  }
  for (uint64_t key : {0x10001ull, 0x20002ull}) master_sessions.UnrefSession(master_sessions.RefMdsSession(key, true));

  {
    MasterApp app(*cluster_, &master_sessions);
    SessionStoreResyncer resyncer(1);
    resyncer.DoSync(NodeType::kClient);
    EXPECT_EQ(resyncer.client_total(), kClients);
    EXPECT_EQ(resyncer.client_synced(), kClients);
    EXPECT_FALSE(resyncer.client_failed());
    resyncer.DoSync(NodeType::kMds);
    EXPECT_EQ(resyncer.meta_total(), 2u);
    EXPECT_EQ(resyncer.meta_synced(), 2u);
    EXPECT_FALSE(resyncer.meta_failed());
  }
  {
    // A session whose file the secondary does not have: refused (InternalError), the master's
    // client store marked failed.
    SessionStore missing(&ops);
    Session* s = missing.RefSession(7, true);
    EntryInfo gone = files_[0];
    gone.entry_id = "9-9-1";
    gone.file_name = "gone";
    s->file_store()->AddFile(std::make_unique<SessionFile>(gone, nullptr, nullptr, 1, 1, true).release());
    missing.UnrefSession(s);
    MasterApp app(*cluster_, &missing);
    SessionStoreResyncer resyncer(1);
    resyncer.DoSync(NodeType::kClient);
    EXPECT_EQ(resyncer.client_total(), 1u);
    EXPECT_EQ(resyncer.client_synced(), 0u);
    EXPECT_TRUE(resyncer.client_failed());
  }
  {
    // A buddy the master cannot reach: failed, nothing synced.
    MasterApp app(*cluster_, &master_sessions);
    SessionStoreResyncer resyncer(5);
    resyncer.DoSync(NodeType::kMds);
    EXPECT_EQ(resyncer.meta_total(), 2u);
    EXPECT_EQ(resyncer.meta_synced(), 0u);
    EXPECT_TRUE(resyncer.meta_failed());
  }
  {
    // The full store again replaces the one-session store.
    MasterApp app(*cluster_, &master_sessions);
    SessionStoreResyncer resyncer(1);
    resyncer.DoSync(NodeType::kClient);
    EXPECT_FALSE(resyncer.client_failed());
  }
  struct Case {
    const char* what;
    uint32_t type;
    Bytes store;
    int64_t result;
    bool closes;
  };
  const Case cases[] = {
      {"undecodable mds store", 1, Bytes(12, '\x7f'), 1, false},
      {"another type", 2, Bytes(4, 0), 20, true},
      {"no store", 3, Bytes(), 26, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Client(2);
    ResyncSessionStoreMsg req(static_cast<NodeType>(c.type), nullptr, c.store.size());
    ASSERT_TRUE(m->Send(req));
    if (!c.store.empty()) {
      ASSERT_TRUE(m->SendRaw(c.store));
    }
    EXPECT_EQ(Result(m->Receive(kWaitMs)), c.result);
    if (c.closes) {
      EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
    }
  }
  {
    auto s = Client(1);
    ASSERT_TRUE(SendReq(*s, ResyncSessionStoreMsg(NodeType::kClient, nullptr, 4)));
    EXPECT_EQ(Result(s->Receive(kWaitMs)), 24);
  }

  // The secondary holds the master's client sessions with their files.
  ASSERT_EQ(cluster_->StopServer(1), 0);
  SessionStore held(&ops);
  ASSERT_TRUE(held.LoadFromFile(cluster_->meta_dir(1) + "/mirroredClientSessions", NodeType::kClient));
  EXPECT_EQ(held.GetSize(NodeType::kClient), kClients);
  for (uint32_t id : {1u, 500u, kClients}) {
    Session* s = held.RefSession(id, false);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(s->file_store()->GetSize(), static_cast<size_t>(kFiles));
    held.UnrefSession(s);
  }
}

}  // namespace
