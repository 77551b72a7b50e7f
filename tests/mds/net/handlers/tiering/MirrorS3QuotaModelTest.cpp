// The per-project S3 usage (cf_s3_quota "<id>:p") of a buddy pair against a model: nodes 3 and 4
// of mirror group 1 in one process, each with its own metadata store (the same mirrored
// directories and files, under the same entry ids), registry, mirror map and counters. The master's
// steps run through its real work and handlers: the put work of a file, whose upload-done update
// the master's own request client sends to the secondary; the tiering set request, the project-id
// change and the unlink, whose forwards the handlers send themselves; the collector's release on
// the master and its DeleteDisposalEntriesMsg through the collector's own sender. A registry
// entry's connection pool hands a request's bytes to the buddy's factory and handlers in this
// process, under the buddy's application, with the sender's address. The secondary's answer to an
// upload-done update or to a project change's forward is lost now and then (the request was carried
// out; the master's client sends it again), and either member's store is reopened. Two fixed cases
// lose the answer to a layer change's forward and to the collector's request.
//
// After every step each member's counters equal the model's sum of what its files are charged,
// so the two are equal; once every file is removed and collected, every counter on both is 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/threading/Thread.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"
#include "mds/cleanup/DisposalPeerMsg.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/S3Work.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/mds/net/InProcessPeers.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/KvHandlerAppDefaults.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/TieringAppDefaults.h"

namespace mirrors3quota {

using testsupport::FileSeeder;

constexpr uint16_t kGroup = 1;
constexpr uint32_t kNodeA = 3;
constexpr uint32_t kNodeB = 4;
constexpr uint32_t kClient = 7;
constexpr uint32_t kOssNode = 10;
constexpr uint32_t kTid = 7;
constexpr uint32_t kBucket = 5;
const std::vector<uint64_t> kProjects = {5, 6, 7};
constexpr uint64_t kUnknown = ~uint64_t{0};

using inproc::Ip;

using inproc::Conn;
using inproc::PeerPool;

// One member of the pair: a tiering server (put work, S3 store, engine) that is also a mirror
// group member.
class Member : public chunkstest::ChunkTestApp,
               public testsupport::TieringAppDefaults,
               public testsupport::KvHandlerAppDefaults,
               public testsupport::MirrorCommEnvDefaults {
 public:
  Member(uint32_t id, const char* ip, const std::string& root)
      : id_(id), addr(Ip(ip)), dir(root + "/" + std::to_string(id)), state_dir(root + "/state" + std::to_string(id)),
        own_maps(id) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(state_dir);
    maps = &own_maps;
    node_id = id;
    group_id = kGroup;
    NicAddress nic;
    nic.ip = addr;
    nic.type = NICADDRTYPE_STANDARD;
    nics_ = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{nic});
    auto node = std::make_shared<Node>("client7", kClient, 0, 1, std::list<NicAddress>{}, nullptr);
    node->set_node_type(NodeType::kClient);
    client_store.AddNode(node);
    clients = &client_store;
    S3BucketCfg bucket;
    bucket.bucket_id = kBucket;
    bucket.bucket_name = "bk";
    bucket.secret.Assign("TOPSECRET");
    s3.AddS3BucketCfg(kBucket, bucket);
  }

  bool IsMasterServer() override { return master; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return engine.get(); }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 2; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  NodeStoreServers* tiering_mds_nodes() override { return &own_maps.mds_nodes; }
  OsdStateStore* tiering_mds_states() override { return &own_maps.mds_states; }
  MirrorMapper* tiering_mds_mirror_map() override { return &own_maps.mds_groups; }
  bool MarkSecondaryStale(const std::string&) override {
    ++stale_marks;
    return false;
  }
  void MarkLocalNeedsResync() override { ++stale_marks; }
  bool GetBucketInfo(uint32_t tieringId, S3BucketInfo& out) override {
    if (tieringId != kTid) return false;
    out = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    return true;
  }
  // Mirror group member.
  uint32_t local_node_id() override { return id_; }
  uint16_t own_mirror_group_id() override { return kGroup; }
  std::string mds_data_dir() override { return state_dir; }
  bool LocalMirrorGroup(uint32_t* m, uint32_t* s) override {
    const OsdGroup g = own_maps.mds_groups.GetGroup(kGroup);
    *m = g.master;
    *s = g.slave;
    return g.master != 0;
  }
  SessionStore* mirror_session_store() override { return sessions.get(); }
  SessionStore* mirrored_session_store() override { return sessions.get(); }
  SessionStore* session_store() override { return local_sessions.get(); }
  NodeStoreServers* mds_nodes() override { return &own_maps.mds_nodes; }
  OsdStateStore* mds_states() override { return &own_maps.mds_states; }
  MirrorMapper* mds_mirror_map() override { return &own_maps.mds_groups; }
  AbstractNetMessageFactory* net_msg_factory() override { return &factory; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return nics_; }

  const uint32_t id_;
  const IpAddr addr;
  const std::string dir, state_dir;
  testsupport::ClusterMapFixture own_maps;
  S3Store s3;
  std::unique_ptr<tiering::TieringEngine> engine = std::make_unique<tiering::TieringEngine>(this);
  std::unique_ptr<FileSeeder> seeder;
  MetaStoreFileOps file_ops;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<SessionStore> local_sessions;
  NodeStoreClients client_store{false};
  NetMessageFactory factory;
  std::shared_ptr<std::list<NicAddress>> nics_;
  bool master = false;
  int stale_marks = 0;
};

// The store's paths are relative to the working directory: a member's steps run in its own, as
// the calling thread's application.
class InNode {
 public:
  explicit InNode(Member& m) : before_app_(Thread::CurrentApp()), before_dir_(std::filesystem::current_path()) {
    Thread::SetCurrentApp(&m);
    std::filesystem::current_path(m.dir);
  }
  ~InNode() {
    std::filesystem::current_path(before_dir_);
    Thread::SetCurrentApp(before_app_);
  }
  InNode(const InNode&) = delete;
  InNode& operator=(const InNode&) = delete;

 private:
  AbstractApp* before_app_;
  std::filesystem::path before_dir_;
};

std::string RunOn(Member& m, const std::string& wire, Conn& conn, bool in_process) {
  InNode in(m);
  std::unique_ptr<NetMessage> msg = m.factory.CreateMessage(wire.data(), wire.size());
  if (!msg) return {};
  std::vector<char> buf(1 << 20);
  NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr,
                          in_process);
  {
    RequestOrigin::Scope scope(conn.peer_ip_);
    msg->Process(ctx);
  }
  return conn.TakeSent();
}

struct ModelFile {
  std::string name;
  EntryInfo entry;
  uint64_t project = 0;
  int64_t size = 0;
  uint32_t layer = 0;
  uint64_t s3 = kUnknown;  // the inode's S3 size: what its project is charged
  bool gone = false;
  bool collected = false;
};

int64_t Charged(const ModelFile& f) {
  return f.s3 == kUnknown ? 0 : static_cast<int64_t>(f.s3);
}

class MirrorS3QuotaPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "mirrors3quota_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    cwd_ = std::filesystem::current_path();
    a_ = std::make_unique<Member>(kNodeA, "127.0.0.3", root_);
    b_ = std::make_unique<Member>(kNodeB, "127.0.0.4", root_);
    for (Member* self : {a_.get(), b_.get()}) {
      InNode in(*self);
      self->own_maps.AddNode({NodeType::kOss, kOssNode, "127.0.0.1", oss_.port(), 0});
      for (uint16_t t = 101; t <= 104; ++t) self->own_maps.AddTarget({t, kOssNode});
      for (Member* other : {a_.get(), b_.get()}) {
        std::shared_ptr<Node> node = self->own_maps.AddNode(
            {NodeType::kMds, other->id_, other == a_.get() ? "127.0.0.3" : "127.0.0.4", 1, 0});
        node->SetVersion(1, "7.3.0.0.B.R");
        node->SetPools(std::make_unique<PeerPool>(*node, *other->nics_, other == self,
                                                  [this, self, other](const std::string& req) {
                                                    return Deliver(*self, *other, req);
                                                  }),
                       nullptr);
      }
      // Mapped with the member's own id, so that its map knows its local group.
      self->own_maps.AddMdsGroup({kGroup, static_cast<uint16_t>(kNodeA), static_cast<uint16_t>(kNodeB)});
    }
    a_->master = true;
    for (Member* m : {a_.get(), b_.get()}) {
      {
        InNode in(*m);
        ASSERT_EQ(FileSeeder::MakeTrees(m->dir), "");
      }
      ASSERT_NO_FATAL_FAILURE(Open(*m));
      InNode in(*m);
      ASSERT_EQ(m->seeder->MakeDir({"root", "", "", true}), OrvuErr::OK);
      ASSERT_EQ(m->seeder->MakeDir({"D1", "root", "d1", true}), OrvuErr::OK);
    }
    MirrorCommTk::Reset();
  }
  void TearDown() override {
    for (Member* m : {a_.get(), b_.get()}) {
      if (m == nullptr) continue;
      Close(*m);
    }
    MirrorCommTk::Reset();
    a_.reset();
    b_.reset();
    Thread::SetCurrentApp(nullptr);
    std::filesystem::current_path(cwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Open(Member& m) {
    InNode in(m);
    std::string error;
    m.seeder = FileSeeder::Open(m.dir, m.id_, kGroup, &error);
    ASSERT_NE(m.seeder, nullptr) << error;
    m.kv = &m.seeder->kv();
    m.store = &m.seeder->store();
    m.file_ops.Attach(m.store);
    m.sessions = std::make_unique<SessionStore>(&m.file_ops);
    m.local_sessions = std::make_unique<SessionStore>(&m.file_ops);
    Thread::SetCurrentApp(&m);  // the seeder's open installs its own
    m.StartWorkers(2);
  }
  void Close(Member& m) {
    InNode in(m);
    m.StopWorkers();
    m.sessions.reset();
    m.local_sessions.reset();
    m.file_ops.Attach(nullptr);
    m.store = nullptr;
    m.kv = nullptr;
    m.seeder.reset();
  }
  // The store closed and opened again, as a restart does.
  void Reopen(Member& m) {
    Close(m);
    Open(m);
  }

  // A request of one member to the other (or to itself), carried out there. The answer of a
  // type in lose_answer_ is lost once (the request was carried out): the sender's client finds
  // the connection broken and sends the request again.
  std::string Deliver(Member& from, Member& to, const std::string& req) {
    const NetMessageHeader h = NetMessageHeader::Parse(req.data(), req.size());
    ++delivered_[h.msg_type];
    Conn conn(NodeType::kMds, from.id_, from.addr);
    std::string reply = RunOn(to, req, conn, &to == &from);
    if (reply.empty()) throw SocketDisconnectException("the buddy closed the connection");
    if (lose_answer_.erase(h.msg_type) != 0) {
      ++lost_[h.msg_type];
      return {};
    }
    return reply;
  }

  std::shared_ptr<FileInode> Inode(Member& m, EntryInfo entry) {
    InNode in(m);
    FileRefOut ref = m.store->RefFile(&entry, false, false, true, false, false);
    return ref.file;
  }
  void MakeFile(ModelFile& f) {
    std::string eid;
    for (Member* m : {a_.get(), b_.get()}) {
      InNode in(*m);
      testsupport::FileSeed seed;
      seed.dir_id = "D1";
      seed.dir_mirrored = true;
      seed.name = f.name;
      seed.targets = {101, 102};
      seed.size = f.size;
      seed.eid = eid;
      auto [err, entry] = m->seeder->MakeFile(seed);
      ASSERT_EQ(err, OrvuErr::OK);
      eid = entry.entry_id;
      f.entry = entry;
      FileRefOut ref = m->store->RefFile(&entry, false, false, true, false, false);
      ASSERT_TRUE(ref.file);
      std::unique_lock lock(ref.file->inode_lock());
      DiskFileInode& d = ref.file->disk_inode();
      d.tiering_id = kTid;
      d.project_id = f.project;
      d.tiering_layer = 0;
      d.feature_flags |= DiskFileInode::kFlagMirrored;
      ASSERT_EQ(ref.file->SaveToDisk(&entry, true), OrvuErr::OK);
      f.s3 = d.s3_size;
    }
    ASSERT_TRUE(f.entry.IsMirrored()) << f.name;
  }

  // The put work of one file on the master, as a scan of the rule runs it.
  void Put(const ModelFile& f) {
    InNode in(*a_);
    auto scan = std::make_unique<tiering::S3ScanWork>(a_->engine.get());
    S3TieringCfg rule;
    rule.tid = kTid;
    rule.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    scan->SetTieringCfg(rule);
    a_->engine->recorder()->AddTieringRecord(kTid, 1);
    ASSERT_TRUE(scan->PrepareQueueAndWorkers());
    ASSERT_TRUE(scan->BeginRecord());
    kv::S3FileLogEntry entry;
    entry.s3f = kv::S3FileId(f.entry.entry_id, kTid, 0);
    entry.peid = f.entry.parent_entry_id;
    tiering::S3Work work(scan.get(), entry);
    work.Process(nullptr, 0, nullptr, 0);
  }

  uint32_t LayerOf(Member& m, const ModelFile& f) {
    std::shared_ptr<FileInode> inode = Inode(m, f.entry);
    if (!inode) return ~0u;
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().tiering_layer;
  }
  uint64_t S3SizeOf(Member& m, const ModelFile& f) {
    std::shared_ptr<FileInode> inode = Inode(m, f.entry);
    if (!inode) return 0;
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().s3_size;
  }

  // A request to the master: from the client, or from the server itself (in_process).
  testpeers::ClientReply Run(NetMessage& req, bool in_process = false) {
    std::vector<char> wire = testpeers::TestClient::Encode(req, testpeers::SendOpts{});
    Conn conn = in_process ? Conn(NodeType::kMds, kNodeA, a_->addr) : Conn(NodeType::kClient, kClient, Ip("10.250.0.7"));
    const std::string reply = RunOn(*a_, std::string(wire.data(), wire.size()), conn, in_process);
    return testpeers::TestClient::Decode(std::vector<char>(reply.begin(), reply.end()));
  }
  // The handler forwarded the request to the secondary itself, once, and once more for each answer
  // lost meanwhile.
  struct Sends {
    int delivered, lost;
  };
  Sends Count(uint16_t type) { return {delivered_[type], lost_[type]}; }
  void ExpectForwarded(uint16_t type, Sends before, const std::string& what) {
    EXPECT_EQ(delivered_[type] - before.delivered, 1 + lost_[type] - before.lost)
        << what << ": the handler's forward did not reach the secondary once";
  }

  int64_t Stored(Member& m, const std::string& key) {
    std::string v;
    const OrvuErr err = m.kv->Get(kv::kCfS3Quota, key, &v);
    if (err == OrvuErr::DontExist) return 0;
    EXPECT_EQ(err, OrvuErr::OK) << key;
    if (v.size() != 8) {
      ADD_FAILURE() << key << " holds " << v.size() << " bytes";
      return 0;
    }
    int64_t n = 0;
    std::memcpy(&n, v.data(), 8);
    return n;
  }
  int64_t Expected(uint64_t project) const {
    int64_t n = 0;
    for (const ModelFile& f : files_) {
      if (f.project == project && !f.collected) n += Charged(f);
    }
    return n;
  }
  void ExpectCounters(const std::string& step) {
    for (uint64_t p : kProjects) {
      const std::string key = std::to_string(p) + ":p";
      const int64_t on_a = Stored(*a_, key);
      const int64_t on_b = Stored(*b_, key);
      EXPECT_EQ(on_a, Expected(p)) << "master, project " << p << " after " << step;
      EXPECT_EQ(on_b, Expected(p)) << "secondary, project " << p << " after " << step;
      EXPECT_EQ(on_a, on_b) << "the members differ, project " << p << " after " << step;
    }
    EXPECT_EQ(Stored(*a_, "0:p"), 0) << step;
    EXPECT_EQ(Stored(*b_, "0:p"), 0) << step;
    EXPECT_EQ(a_->stale_marks + b_->stale_marks, 0) << step << ": a forward failed";
  }
  bool Disposal(Member& m, const std::string& eid, DisposalEntry* rec) {
    std::string v;
    if (m.kv->Get(kv::kCfDisposal, eid, &v) != OrvuErr::OK) return false;
    Decoder dec(v.data(), v.size());
    DisposalEntry::Encode(rec, dec);
    return true;
  }

  void SetLayer(ModelFile& f, uint32_t layer) {
    SetFileS3InfoMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = f.entry;
    req.layer = layer;
    const Sends before = Count(SetFileS3InfoMsg::kMsgType);
    testpeers::ClientReply reply = Run(req, true);
    const auto* resp = reply.As<SetFileS3InfoRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    ExpectForwarded(SetFileS3InfoMsg::kMsgType, before, "layer");
    ASSERT_EQ(LayerOf(*a_, f), layer) << f.name;
    EXPECT_EQ(LayerOf(*b_, f), layer) << f.name << " on the secondary";
    f.layer = layer;
    f.s3 = S3SizeOf(*a_, f);
    EXPECT_EQ(S3SizeOf(*b_, f), f.s3) << f.name << ": the members' S3 sizes differ";
  }
  void SetProject(ModelFile& f, uint64_t project) {
    SetProjectIDMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0);
    req.parent_entry_info = EntryInfo(kGroup, "root", "D1", "d1", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.filename = f.name;
    req.file_eid = f.entry.entry_id;
    req.file_type_id = static_cast<uint8_t>(DirEntryType::kRegularFile);
    req.projid = project;
    req.ignore_existing = true;
    const Sends before = Count(SetProjectIDMsg::kMsgType);
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<SetProjectIDRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(resp->result, OrvuErr::OK) << f.name;
    ExpectForwarded(SetProjectIDMsg::kMsgType, before, "project");
    f.project = project;
  }
  void Unlink(ModelFile& f) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = EntryInfo(kGroup, "root", "D1", "d1", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.name = f.name;
    const Sends before = Count(UnlinkFileMsg::kMsgType);
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<UnlinkFileRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    ExpectForwarded(UnlinkFileMsg::kMsgType, before, "unlink");
    f.gone = true;
    for (Member* m : {a_.get(), b_.get()}) {
      DisposalEntry rec;
      ASSERT_TRUE(Disposal(*m, f.entry.entry_id, &rec)) << f.name << " on node " << m->id_;
      EXPECT_EQ(rec.project, f.project) << f.name << " on node " << m->id_;
      EXPECT_EQ(rec.s3_size, f.s3) << f.name << " on node " << m->id_;
    }
  }
  // The collector's release on the master by its rule (a size not known charged nothing and gives
  // nothing back), then its request to the secondary through the collector's own sender.
  void Collect(ModelFile& f, bool lose_answer = false) {
    DisposalEntry rec;
    ASSERT_TRUE(Disposal(*a_, f.entry.entry_id, &rec)) << f.name;
    const bool release = rec.project != 0 && rec.s3_size != 0 && rec.s3_size != kUnknown;
    ASSERT_EQ(a_->kv->DisposalDeleteReleasingS3(kv::kCfDisposal, f.entry.entry_id, release ? rec.project : 0,
                                                static_cast<int64_t>(rec.s3_size), false),
              OrvuErr::OK);
    cleanup::GcOutcome outcome;
    outcome.deleted = true;
    outcome.quota_done = release;
    DeleteDisposalEntriesMsg msg;
    cleanup::FillDisposalMsg(rec, outcome, msg);
    cleanup::GcPeerReply reply;
    if (lose_answer) lose_answer_.insert(DeleteDisposalEntriesMsg::kMsgType);
    {
      InNode in(*a_);
      reply = cleanup::SendDisposalToSecondary(&a_->own_maps.mds_nodes, &a_->own_maps.mds_groups, msg);
    }
    lose_answer_.clear();
    ASSERT_TRUE(reply.delivered) << f.name;
    ASSERT_EQ(reply.result, OrvuErr::OK) << f.name;
    DisposalEntry none;
    EXPECT_FALSE(Disposal(*b_, f.entry.entry_id, &none)) << f.name << ": the secondary kept the record";
    f.collected = true;
  }

  std::unique_ptr<Member> a_, b_;
  testpeers::TestOss oss_{"127.0.0.1"};
  std::string root_;
  std::filesystem::path cwd_;
  std::map<uint16_t, int> delivered_;
  std::set<uint16_t> lose_answer_;
  std::map<uint16_t, int> lost_;
  std::vector<ModelFile> files_;
};

class MirrorS3QuotaModelSeeds : public MirrorS3QuotaPairTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MirrorS3QuotaModelSeeds, BothMembersCountWhatTheirFilesAreCharged) {
  std::mt19937 rng(GetParam());
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int next_name = 0;
  std::string trail;
  std::map<std::string, int> done;  // what the walk did, by kind
  int updates_sent = 0;
  for (int step = 0; step < 60; ++step) {
    std::vector<size_t> live;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].gone) live.push_back(i);
    }
    std::vector<size_t> owed;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].gone && !files_[i].collected) owed.push_back(i);
    }
    const size_t what = live.size() < 2 ? 0 : pick(13);
    std::string label;
    if (what == 0) {
      ModelFile f;
      f.name = "f" + std::to_string(next_name++);
      f.size = 1 + static_cast<int64_t>(rng() % (3 << 20));
      f.project = pick(4) == 0 ? 0 : kProjects[pick(kProjects.size())];
      ASSERT_NO_FATAL_FAILURE(MakeFile(f));
      files_.push_back(f);
      label = "create " + f.name;
    } else {
      // Mostly a charged file for the changes that move or give back a charge.
      std::vector<size_t> charged;
      for (size_t i : live) {
        if (Charged(files_[i]) != 0) charged.push_back(i);
      }
      const bool prefer_charged = what >= 4 && what <= 8 && !charged.empty() && pick(4) != 0;
      ModelFile& f = prefer_charged ? files_[charged[pick(charged.size())]] : files_[live[pick(live.size())]];
      switch (what) {
        case 1:
        case 2:
        case 3: {
          label = "put " + f.name;
          const int before = delivered_[UpdateInodeDiskDataMsg::kMsgType];
          // Every other time the secondary's answer to the upload-done update is lost: the
          // master's client sends it again.
          const bool lose = f.layer != 2 && (++updates_sent % 2) == 1;
          if (lose) {
            lose_answer_.insert(UpdateInodeDiskDataMsg::kMsgType);
            label += " (upload-done answer lost)";
          }
          const int lost_before = lost_[UpdateInodeDiskDataMsg::kMsgType];
          Put(f);
          const bool resent = lost_[UpdateInodeDiskDataMsg::kMsgType] != lost_before;
          lose_answer_.clear();
          if (f.layer != 2 && LayerOf(*a_, f) == 2) {
            EXPECT_EQ(delivered_[UpdateInodeDiskDataMsg::kMsgType], before + (resent ? 2 : 1))
                << label << ": the update reached the secondary " << delivered_[UpdateInodeDiskDataMsg::kMsgType] - before
                << " times";
            if (resent) ++done["resend"];
            f.layer = 2;
            f.s3 = static_cast<uint64_t>(f.size);
            ++done["put"];
          }
          EXPECT_EQ(LayerOf(*b_, f), LayerOf(*a_, f)) << label;
          EXPECT_EQ(S3SizeOf(*b_, f), S3SizeOf(*a_, f)) << label;
          break;
        }
        case 4:
        case 5: {
          const uint64_t p = pick(4) == 0 ? 0 : kProjects[pick(kProjects.size())];
          label = "project " + f.name + " -> " + std::to_string(p);
          // Now and then the forward's answer is lost and the master's client sends it again.
          if (pick(3) == 0) {
            lose_answer_.insert(SetProjectIDMsg::kMsgType);
            label += " (forward's answer lost)";
          }
          const int lost_before = lost_[SetProjectIDMsg::kMsgType];
          ASSERT_NO_FATAL_FAILURE(SetProject(f, p));
          if (lost_[SetProjectIDMsg::kMsgType] != lost_before) ++done["project forward sent again"];
          if (Charged(f) != 0) ++done["project of a charged file"];
          break;
        }
        case 6:
        case 7:
        case 8: {
          // Between the layers with data on S3, and off S3 to layer 0 or 1 and back (which zeroes
          // the S3 size of the file and must give its charge back).
          const uint32_t layer = static_cast<uint32_t>(pick(4));
          if (f.layer == 0 && layer < 2) {
            label = "no layer change " + f.name;
            break;
          }
          label = "layer " + f.name + " " + std::to_string(f.layer) + " -> " + std::to_string(layer);
          if (Charged(f) != 0) ++done["layer of a charged file"];
          ASSERT_NO_FATAL_FAILURE(SetLayer(f, layer));
          break;
        }
        case 9:
        case 10:
          label = "unlink " + f.name;
          ASSERT_NO_FATAL_FAILURE(Unlink(f));
          break;
        case 11:
          if (owed.empty()) {
            label = "nothing to collect";
            break;
          }
          label = "collect " + files_[owed.front()].name;
          ASSERT_NO_FATAL_FAILURE(Collect(files_[owed.front()]));
          break;
        default: {
          Member& m = pick(2) == 0 ? *a_ : *b_;
          label = "reopen node " + std::to_string(m.id_);
          ASSERT_NO_FATAL_FAILURE(Reopen(m));
          break;
        }
      }
    }
    lose_answer_.clear();
    trail += label + "; ";
    ExpectCounters(label);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step << ": " << trail;
      return;
    }
  }
  for (ModelFile& f : files_) {
    if (!f.gone) {
      ASSERT_NO_FATAL_FAILURE(Unlink(f));
    }
  }
  ExpectCounters("unlink of every file");

  for (ModelFile& f : files_) {
    if (!f.collected) {
      ASSERT_NO_FATAL_FAILURE(Collect(f));
    }
  }
  ExpectCounters("collect of every file");
  ASSERT_NO_FATAL_FAILURE(Reopen(*a_));
  ASSERT_NO_FATAL_FAILURE(Reopen(*b_));
  for (uint64_t p : kProjects) {
    EXPECT_EQ(Stored(*a_, std::to_string(p) + ":p"), 0) << "master, project " << p;
    EXPECT_EQ(Stored(*b_, std::to_string(p) + ":p"), 0) << "secondary, project " << p;
  }
  EXPECT_GT(done["put"], 0) << "the seed never put a file";
  EXPECT_GT(done["resend"], 0) << "the seed never repeated an upload-done update";
  EXPECT_GT(done["project of a charged file"], 0) << "the seed never moved a charged file";
  EXPECT_GT(done["layer of a charged file"], 0) << "the seed never changed the layer of a charged file";
  EXPECT_GT(done["project forward sent again"], 0) << "the seed never lost a project change's answer";
}

INSTANTIATE_TEST_SUITE_P(Seeds, MirrorS3QuotaModelSeeds, ::testing::Values(1u, 2u, 3u, 4u));

// The collector's request to the secondary whose answer is lost: the master's client sends it
// again, and the secondary must give the record's size back once, as the master did.
TEST_F(MirrorS3QuotaPairTest, ACollectorReleaseSentAgainReleasesOnce) {
  for (const char* name : {"gone", "kept"}) {
    ModelFile f;
    f.name = name;
    f.size = 40960;
    f.project = 5;
    ASSERT_NO_FATAL_FAILURE(MakeFile(f));
    files_.push_back(f);
  }
  for (ModelFile& f : files_) {
    Put(f);
    ASSERT_EQ(LayerOf(*a_, f), 2u);
    f.layer = 2;
    f.s3 = static_cast<uint64_t>(f.size);
  }
  ExpectCounters("put");
  ASSERT_NO_FATAL_FAILURE(Unlink(files_[0]));
  const int before = delivered_[DeleteDisposalEntriesMsg::kMsgType];
  ASSERT_NO_FATAL_FAILURE(Collect(files_[0], true));
  EXPECT_EQ(lost_[DeleteDisposalEntriesMsg::kMsgType], 1);
  EXPECT_EQ(delivered_[DeleteDisposalEntriesMsg::kMsgType], before + 2) << "the client did not send it again";
  ExpectCounters("collect, its answer lost");
}

// A layer change off S3 whose forward's answer is lost: the secondary runs the request a second
// time, now from the new layer, and must end where the master is (the same S3 size, the same
// charge); the collector's release later must not take the secondary below zero.
TEST_F(MirrorS3QuotaPairTest, ALayerChangeSentAgainEndsAsOnTheMaster) {
  const uint32_t layers[] = {0, 1};
  for (uint32_t layer : layers) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    ModelFile f;
    f.name = "to" + std::to_string(layer);
    f.size = 40960;
    f.project = 5 + layer;
    ASSERT_NO_FATAL_FAILURE(MakeFile(f));
    files_.push_back(f);
    ModelFile& mf = files_.back();
    Put(mf);
    ASSERT_EQ(LayerOf(*a_, mf), 2u);
    mf.layer = 2;
    mf.s3 = static_cast<uint64_t>(mf.size);
    ExpectCounters("put");
    const Sends before = Count(SetFileS3InfoMsg::kMsgType);
    lose_answer_.insert(SetFileS3InfoMsg::kMsgType);
    ASSERT_NO_FATAL_FAILURE(SetLayer(mf, layer));
    lose_answer_.clear();
    EXPECT_EQ(lost_[SetFileS3InfoMsg::kMsgType], before.lost + 1) << "the answer was not lost";
    ExpectCounters("layer change, its forward's answer lost");
    ASSERT_NO_FATAL_FAILURE(Unlink(mf));
    ASSERT_NO_FATAL_FAILURE(Collect(mf));
    ExpectCounters("collect");
  }
}

}  // namespace mirrors3quota
