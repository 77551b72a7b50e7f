// The secondary's column-family (2143, also with the move records), project-quota (2159) and
// session-store (2113) receivers
// against the real orvu-mds: server 2 is the master of group 1 and server 1 its secondary. A test
// client from server 2's address plays the master's streams after an accepted resync start; for
// the session stores the test process itself is the master and runs the master's own
// SessionStoreResyncer. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/resync/KvBatchPacket.h"
#include "mds/resync/MoveRecordsResyncer.h"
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
// The value of the rmdir redo record of a name (id eid) in directory peid.
std::string RmDirRecordValue(const std::string& peid, const std::string& eid, bool mirrored) {
  const RedoRmDirEntry e{peid, eid, "d", mirrored, 1700000000, "/x/d"};
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"test", eid});
  return std::string(buf.get(), static_cast<size_t>(len));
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

// A record of a move out of a directory of group (or node) owner, under an id of the current time.
rename_dir::MoveIntent MoveRecord(const std::string& moved, uint32_t owner, bool mirrored) {
  rename_dir::MoveIntent r;
  r.moved_id = moved;
  r.moved_owner = 9;
  r.from_id = "SRC-" + moved;
  r.from_owner = owner;
  r.old_name = "old";
  r.to_id = "DST-" + moved;
  r.to_owner = 9;
  r.new_name = "new";
  r.flags = rename_dir::MoveIntent::kDecidedCommit | (mirrored ? rename_dir::MoveIntent::kFromMirrored : 0);
  return r;
}
std::string RecordId(unsigned n) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  char id[32];
  std::snprintf(id, sizeof(id), "%016llx%08x", static_cast<unsigned long long>(ns.count()), n);
  return id;
}
std::string Bytes0(const rename_dir::MoveIntent& r) {
  const std::vector<char> b = r.Encode();
  return std::string(b.begin(), b.end());
}
void PutFile(const std::string& dir, const std::string& id, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + id, std::ios::binary) << bytes;
}
std::map<std::string, std::string> Folder(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out[e.path().filename().string()] = Slurp(e.path().string());
  return out;
}
ResyncKVMsg MoveRecordsMsg() {
  ResyncKVMsg m(0);
  m.AddFeatureFlag(ResyncKVMsg::kFlagMoveRecords);
  return m;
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
    // An incremental start: the secondary keeps the seeded tree, whose files the session stores
    // name (a full start moves the mirrored tree aside for the master's tree streams).
    OssResyncStartedMsg start(1, false);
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
  // This node's own log, and past the last family: refused at once.
  for (int32_t cf : {1, 14, -1}) {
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
  {
    // Of the redo records only the group's rmdir records are kept (a mirrored parent, the key its
    // value makes): the master's records of its own plain directories, and malformed ones, are
    // left out and the batch still answered.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfRedoLog)));
    EXPECT_EQ(Send(*m, Batch(Collection({{"rmdir:P1:D1", RmDirRecordValue("P1", "D1", true)},
                                         {"rmdir:P2:D2", RmDirRecordValue("P2", "D2", false)},
                                         {"rmdir:P3:D9", RmDirRecordValue("P3", "D3", true)},
                                         {"rmdir:P4:D4", "x"}}))),
              0);
    EXPECT_EQ(Send(*m, end), 0);
  }

  // Of the default family (this node's own sequence reservation among its keys) only the
  // mirrored directories' previous-parent notes: any other pair refuses the batch whole.
  const std::string note = std::string(kv::kPrevParentMirroredPrefix) + "D5";
  {
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfDefault)));
    EXPECT_EQ(Send(*m, Batch(Collection({{note, "3:P5"}}))), 0);
    EXPECT_EQ(Send(*m, end), 0);
  }
  // And the group's open far steps: a counted mirrored intent, a copy of one.
  kv::StoreIntent far;
  far.op = kv::StoreIntent::Op::kMkDirFar;
  far.flags = kv::StoreIntent::kCounted;
  far.peid = "P5";
  far.name = "newd";
  far.eid = "E5";
  far.mirrored = true;
  far.to_owner = 3;
  kv::StoreIntent copy = far;
  copy.flags = 0;
  copy.name = "copied";
  {
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfDefault)));
    EXPECT_EQ(Send(*m, Batch(Collection({{far.Key(), far.Encode()}, {"far_copy/" + copy.Key(), copy.Encode()}}))), 0);
    EXPECT_EQ(Send(*m, end), 0);
  }
  kv::StoreIntent uncounted = far;
  uncounted.flags = 0;
  kv::StoreIntent plain = far;
  plain.mirrored = false;
  kv::StoreIntent create = far;
  create.op = kv::StoreIntent::Op::kCreate;
  kv::StoreIntent slashed = far;
  slashed.name = "a/b";
  const kv::StoreIntent fall = kv::FarFallRecord("NOSUCHDIR", "gone", "E6", 3, kv::StoreIntent::kCounted, 7);
  const struct {
    const char* what;
    std::string key;
    std::string value;
  } refused[] = {
      {"an intent its request still holds", uncounted.Key(), uncounted.Encode()},
      {"a plain directory's intent", plain.Key(), plain.Encode()},
      {"an intent the resolver does not settle", create.Key(), create.Encode()},
      {"an intent under another key", far.Key() + "x", far.Encode()},
      {"a name with a slash", slashed.Key(), slashed.Encode()},
      {"an oversized intent", far.Key(), far.Encode() + std::string(9000, '1')},
      {"a copy of an intent its request holds", "far_copy/" + uncounted.Key() + "x", uncounted.Encode()},
      {"a fall of a directory not mirrored here", kv::FarFallKey("NOSUCHDIR", "gone"), fall.Encode()},
      {"an old name's record that is none", kv::FarOverKey("NOSUCHDIR", "gone"), "x"},
      {"another key", "log_seq", "1"},
      {"a plain directory's note", "dir_prev_parent:p:D6", "3:P6"},
      {"an id with a slash", std::string(kv::kPrevParentMirroredPrefix) + "../D7", "3:P7"},
      {"no holder", std::string(kv::kPrevParentMirroredPrefix) + "D8", ":P8"},
      {"a holder past a node id", std::string(kv::kPrevParentMirroredPrefix) + "D8", "70000:P8"},
      {"a parent with a slash", std::string(kv::kPrevParentMirroredPrefix) + "D8", "3:../P8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, ResyncKVMsg(kv::kCfDefault)));
    EXPECT_EQ(Send(*m, Batch(Collection({{std::string(kv::kPrevParentMirroredPrefix) + "D9", "3:P9"},
                                         {c.key, c.value}}))),
              20);
  }

  std::unique_ptr<MetaKV> kv = StoppedKV();
  ASSERT_TRUE(kv);
  std::string v;
  ASSERT_EQ(kv->Get(kv::kCfDefault, note, &v), OrvuErr::OK);
  EXPECT_EQ(v, "3:P5");
  EXPECT_EQ(kv->Get(kv::kCfDefault, std::string(kv::kPrevParentMirroredPrefix) + "D9", &v), OrvuErr::DontExist)
      << "a refused batch writes nothing";
  EXPECT_EQ(kv->Get(kv::kCfDefault, "dir_prev_parent:p:D6", &v), OrvuErr::DontExist);
  ASSERT_EQ(kv->Get(kv::kCfDefault, far.Key(), &v), OrvuErr::OK);
  EXPECT_EQ(v, far.Encode());
  ASSERT_EQ(kv->Get(kv::kCfDefault, "far_copy/" + copy.Key(), &v), OrvuErr::OK);
  EXPECT_EQ(v, copy.Encode());
  EXPECT_EQ(kv->Get(kv::kCfDefault, kv::FarFallKey("NOSUCHDIR", "gone"), &v), OrvuErr::DontExist);
  ASSERT_EQ(kv->Get(kv::kCfS3File, std::string("a\0b", 3), &v), OrvuErr::OK);
  EXPECT_EQ(v, std::string("v\0x", 3));
  ASSERT_EQ(kv->Get(kv::kCfS3File, "k", &v), OrvuErr::OK);
  EXPECT_EQ(v, "2");
  EXPECT_EQ(kv->Get(kv::kCfS3File, "old", &v), OrvuErr::OK) << "keys the stream does not carry stay";
  EXPECT_EQ(kv->Get(kv::kCfS3File, "bad", &v), OrvuErr::DontExist);
  EXPECT_EQ(kv->Get(kv::kCfRedoLog, "rmdir:P1:D1", &v), OrvuErr::OK);
  for (const char* left_out : {"rmdir:P2:D2", "rmdir:P3:D9", "rmdir:P4:D4"}) {
    EXPECT_EQ(kv->Get(kv::kCfRedoLog, left_out, &v), OrvuErr::DontExist) << left_out;
  }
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

TEST_F(ResyncStoresTest, MoveRecordStreamReplacesTheGroupsRecordsAtItsEnd) {
  const std::string open_dir = cluster_->meta_dir(1) + "/rename-intents";
  const std::string done_dir = cluster_->meta_dir(1) + "/rename-done";
  // What the secondary holds: a record whose removal it missed, an older state of one the master
  // keeps open, one the master ended (open here), a done one the master no longer keeps; beside
  // them its own record, one of another group and a damaged one, which no stream of group 1 takes.
  const std::string stale = RecordId(1), older = RecordId(2), ended = RecordId(3), stale_done = RecordId(4);
  const std::string own = RecordId(5), other = RecordId(6), damaged = RecordId(7), fresh = RecordId(8);
  PutFile(open_dir, stale, Bytes0(MoveRecord("STALE", 1, true)));
  PutFile(open_dir, older, Bytes0(MoveRecord("OLDER", 1, true)));
  PutFile(open_dir, ended, Bytes0(MoveRecord("ENDED", 1, true)));
  PutFile(done_dir, stale_done, Bytes0(MoveRecord("STALE-DONE", 1, true)));
  PutFile(open_dir, own, Bytes0(MoveRecord("OWN", 1, false)));
  PutFile(open_dir, other, Bytes0(MoveRecord("OTHER", 7, true)));
  PutFile(open_dir, damaged, "ORMI-damaged");
  const auto before_open = Folder(open_dir);
  const auto before_done = Folder(done_dir);

  rename_dir::MoveIntent newer = MoveRecord("OLDER", 1, true);
  newer.flags |= rename_dir::MoveIntent::kMovedMirrored;
  const std::string good = "o" + fresh;
  rename_dir::MoveIntent slashed = MoveRecord("SLASH", 1, true);
  slashed.old_name = "../x";
  // Refused as hostile, each before anything of its batch is kept: nothing is dropped either.
  struct Case {
    const char* what;
    resynckv::KeyValueList pairs;
  };
  const Case cases[] = {
      {"unknown tag", {{"x" + fresh, Bytes0(MoveRecord("A", 1, true))}}},
      {"id not a record name", {{"o../" + fresh, Bytes0(MoveRecord("A", 1, true))}}},
      {"record does not decode", {{good, "ORMI junk"}}},
      {"name that leaves its directory", {{good, Bytes0(slashed)}}},
      {"source not mirrored", {{good, Bytes0(MoveRecord("A", 1, false))}}},
      {"another group's record", {{good, Bytes0(MoveRecord("A", 7, true))}}},
      {"an id twice",
       {{good, Bytes0(MoveRecord("A", 1, true))}, {"d" + fresh, Bytes0(MoveRecord("A", 1, true))}}},
  };
  resynckv::KeyValueList crowded;
  for (size_t i = 0; i <= MoveRecordsResyncer::kBatchRecords; ++i) {
    crowded.emplace_back("o" + RecordId(100 + static_cast<unsigned>(i)), Bytes0(MoveRecord("C", 1, true)));
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"more records than a batch holds", crowded});
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, MoveRecordsMsg()));
    EXPECT_EQ(Send(*m, Batch(Collection(c.pairs))), 20);
    EXPECT_EQ(Result(m->Receive(kWaitMs)), 20);
  }
  {
    // A packet over the cap is refused unread.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, MoveRecordsMsg()));
    EXPECT_EQ(Send(*m, U32(MoveRecordsResyncer::kMaxPacketLen + 1)), 20);
  }
  {
    // Only the end marker drops anything: a stream cut short keeps what it put.
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, MoveRecordsMsg()));
    EXPECT_EQ(Send(*m, Batch(Collection({{"o" + older, Bytes0(newer)}}))), 0);
  }
  {
    // Streams are taken from the accepted master only.
    auto s = Client(1);
    ASSERT_TRUE(SendReq(*s, MoveRecordsMsg()));
    EXPECT_EQ(Result(s->Receive(kWaitMs)), 24);
  }
  auto cut_open = before_open;
  cut_open[older] = Bytes0(newer);
  EXPECT_EQ(Folder(open_dir), cut_open);
  EXPECT_EQ(Folder(done_dir), before_done);

  {
    auto m = Client(2);
    ASSERT_TRUE(SendReq(*m, MoveRecordsMsg()));
    EXPECT_EQ(Send(*m, Batch(Collection({{"o" + older, Bytes0(newer)},
                                         {"d" + ended, Bytes0(MoveRecord("ENDED", 1, true))}}))),
              0);
    EXPECT_EQ(Send(*m, Batch(Collection({{good, Bytes0(MoveRecord("FRESH", 1, true))}}))), 0);
    EXPECT_EQ(Send(*m, U32(0)), 0);
  }
  const std::map<std::string, std::string> want_open{{older, Bytes0(newer)},
                                                     {fresh, Bytes0(MoveRecord("FRESH", 1, true))},
                                                     {own, before_open.at(own)},
                                                     {other, before_open.at(other)},
                                                     {damaged, before_open.at(damaged)}};
  EXPECT_EQ(Folder(open_dir), want_open);
  EXPECT_EQ(Folder(done_dir),
            (std::map<std::string, std::string>{{ended, Bytes0(MoveRecord("ENDED", 1, true))}}));
}

}  // namespace
