// Truncation, share-access cleanup and file versions over the wire against the real orvu-mds:
// an erasure-coded file is truncated on both its targets through the test oss, a handle's share
// access is released once while the handle stays open, and the version of a mirrored file rises
// once per sequence number on both servers.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/FileHandleMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/OfflineFileOps.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 77;
constexpr const char* kEcDir = "EC0179";

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

EntryInfo MakeFile(TestClient& client, const EntryInfo& dir, const std::string& name, bool in_session) {
  MkFileMsg req;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 2;
  req.pei = dir;
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply reply = in_session ? client.RequestInSession(req, opts) : client.Request(req, opts);
  // A fresh mirror master refuses until it waited out its resync mark; bounded at 60 s.
  for (int i = 0; i < 120 && reply.status == ClientReply::kSpecial && reply.special_code == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reply = in_session ? client.RequestInSession(req, opts) : client.Request(req, opts);
  }
  const auto* resp = reply.As<MkFileRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  if (resp == nullptr) return EntryInfo();
  EXPECT_EQ(resp->result, OrvuErr::OK) << name;
  return resp->entry;
}

int ResultOf(const ClientReply& reply) {
  if (const auto* o = reply.As<OpenFileRespMsg>()) return static_cast<int>(o->result);
  if (const auto* c = reply.As<CloseFileRespMsg>()) return static_cast<int>(c->result);
  if (const auto* c = reply.As<CleanupRespMsg>()) return static_cast<int>(c->result);
  if (const auto* t = reply.As<TruncFileRespMsg>()) return static_cast<int32_t>(t->value());
  if (const auto* b = reply.As<BumpFileVersionRespMsg>()) return static_cast<int32_t>(b->value());
  return -1;
}

// The 3036 reply is only sent, never read by the server: its result and version from the bytes.
bool VersionOf(const ClientReply& reply, int32_t* result, uint64_t* version) {
  if (reply.type() != GetFileVersionRespMsg::kMsgType || reply.bytes.size() < 40 + 12) return false;
  std::memcpy(result, reply.bytes.data() + 40, 4);
  std::memcpy(version, reply.bytes.data() + 44, 8);
  return true;
}

ClientReply Open(TestClient& client, const EntryInfo& file, uint32_t flags, uint32_t share) {
  OpenFileMsg req;
  req.client_id = kClientId;
  req.ei = file;
  req.flags = flags;
  req.share_mode = share;
  SendOpts opts;
  opts.feature_flags = OpenFileMsg::kFlagShareMode;
  return client.Request(req, opts);
}

ClientReply Cleanup(TestClient& client, const EntryInfo& file, const std::string& fh, uint32_t client_id) {
  CleanupMsg req;
  req.client = client_id;
  req.fh = fh;
  req.ei = file;
  SendOpts opts;
  opts.feature_flags = 0;
  return client.Request(req, opts);
}

// A reader that shares reading only keeps a writer out until its cleanup; the handle stays
// open and a second cleanup changes nothing.
TEST(MdsFileHandleOpsTest, CleanupReleasesShareAccessOnceAndTheHandleStillCloses) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.oss().UseChunkFiles(cluster.dir() + "/chunks");
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);

  const EntryInfo file = MakeFile(client, RootEi(), "shared", false);
  ASSERT_FALSE(file.entry_id.empty());
  ClientReply first = Open(client, file, 1, 2);
  ASSERT_NE(first.As<OpenFileRespMsg>(), nullptr) << first.ToStr();
  const std::string fh = first.As<OpenFileRespMsg>()->fh;
  EXPECT_EQ(ResultOf(Open(client, file, 2, 2)), static_cast<int>(OrvuErr::ShareViolation));

  // Another client's id from this connection is refused and changes nothing.
  EXPECT_EQ(ResultOf(Cleanup(client, file, fh, kClientId + 1)), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(ResultOf(Open(client, file, 2, 2)), static_cast<int>(OrvuErr::ShareViolation));

  EXPECT_EQ(ResultOf(Cleanup(client, file, fh, kClientId)), 0);
  ClientReply writer = Open(client, file, 2, 2);
  ASSERT_EQ(ResultOf(writer), 0) << writer.ToStr();
  // Again: OK, and the writer's own share access still counts (a second release would undo it).
  EXPECT_EQ(ResultOf(Cleanup(client, file, fh, kClientId)), 0);
  EXPECT_EQ(ResultOf(Open(client, file, 1, 2)), static_cast<int>(OrvuErr::ShareViolation));
  EXPECT_EQ(ResultOf(Cleanup(client, file, "FFFF#" + file.entry_id, kClientId)),
            static_cast<int>(OrvuErr::NoDataAvailable));

  CloseFileMsg close;
  close.client_id = kClientId;
  close.fh = fh;
  close.ei = file;
  close.maxidx = -1;
  SendOpts opts;
  opts.feature_flags = 0;
  EXPECT_EQ(ResultOf(client.Request(close, opts)), 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = e2e::Slurp(cluster.log_path(1));
  EXPECT_NE(log.find("No sf so skip cleanup client=77 sfid=65535"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused CleanupMsg client=78"), std::string::npos) << log;
}

// An erasure-coded file of 5000 bytes over targets 1 and 2 (masters 101 and 102).
std::string SeedEcFile(const std::string& meta, EntryInfo* out) {
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, 1, 0, &error);
  if (!s) return error;
  testsupport::DirSeed dir;
  dir.id = kEcDir;
  if (s->MakeDir(dir) != OrvuErr::OK) return "directory";
  DirRefOut ref = s->RefDir(kEcDir, false);
  if (!ref.dir) return "directory ref";
  auto pattern = std::make_unique<ECPattern>(1 << 20, 1, 2);
  pattern->data_blocks = 1;
  pattern->MutableStripeOsds() = {1, 2};
  CreateFileInfo info;
  info.name = "coded";
  info.mode = 0100644;
  info.create_time = StatTime{1700000000, 0};
  if (s->store().MakeFile(ref.dir, &info, std::move(pattern), out, nullptr) != OrvuErr::OK) return "file";
  FileRefOut file = s->RefFile(*out);
  if (!file.file) return "file ref";
  {
    std::unique_lock lock(file.file->inode_lock());
    file.file->disk_inode().stat.size = 5000;
  }
  return file.file->SaveToDisk(out, false) == OrvuErr::OK ? std::string() : "file size";
}

ClientReply Trunc(TestClient& client, const EntryInfo& file, int64_t size) {
  TruncFileMsg req;
  req.size = size;
  req.ei = file;
  SendOpts opts;
  opts.feature_flags = 0;
  return client.Request(req, opts);
}

// A cut to the file's own size still reaches every target with its local position; a dropped
// oss connection asks the client to retry; a negative size is refused before any open.
TEST(MdsFileHandleOpsTest, TruncateCutsEveryTargetAndAFailedLinkAsksForARetry) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.ec_ids = {1, 2};
    c.ec_groups.clear();
    for (uint16_t master : {uint16_t{101}, uint16_t{102}}) {
      ECGroup g;
      g.mode_k = 1;
      g.mode_m = 0;
      g.master_osd = master;
      g.group_osds = {master};
      c.ec_groups.push_back(g);
    }
  };
  EntryInfo file;
  options.seed = [&file](unsigned, const std::string& meta) { return SeedEcFile(meta, &file); };
  options.clean_stop = true;  // a seeded tree without session files would start dirty and refuse reads
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.oss().UseChunkFiles(cluster.dir() + "/chunks");
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  testpeers::TestOss& oss = cluster.oss();
  ASSERT_FALSE(file.entry_id.empty());

  EXPECT_EQ(ResultOf(Trunc(client, file, -1)), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(oss.Count(2021), 0u);

  ClientReply cut = Trunc(client, file, 5000);
  ASSERT_EQ(ResultOf(cut), 0) << cut.ToStr() << cluster.Diagnostics(1);
  std::vector<testpeers::OssRecord> cuts = oss.records(2021);
  ASSERT_EQ(cuts.size(), 2u);
  std::set<uint16_t> targets;
  for (const testpeers::OssRecord& r : cuts) {
    const auto* m = r.As<TruncLocalFileMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->entry_id, file.entry_id);
    // 5000 bytes in 1 MiB chunks over two targets: all of it in the first target's chunk file.
    EXPECT_EQ(m->local_pos, r.target() == 101 ? 5000 : 0) << r.target();
    targets.insert(r.target());
  }
  EXPECT_EQ(targets, (std::set<uint16_t>{101, 102}));

  StatMsg stat(file);
  SendOpts sopts;
  sopts.feature_flags = 0;
  ClientReply st = client.Request(stat, sopts);
  ASSERT_NE(st.As<StatRespMsg>(), nullptr) << st.ToStr();
  EXPECT_EQ(st.As<StatRespMsg>()->stat.size, 5000);

  // Truncation keeps no share access behind: an exclusive open still gets in.
  ClientReply excl = Open(client, file, 2, 0x4);
  ASSERT_EQ(ResultOf(excl), 0) << excl.ToStr();

  oss.SetAnswer(2021, testpeers::TestOss::kAnyTarget, testpeers::OssAnswer::Drop());
  ClientReply failed = Trunc(client, file, 10);
  ASSERT_EQ(failed.status, ClientReply::kSpecial) << failed.ToStr() << cluster.Diagnostics(1);
  EXPECT_EQ(failed.special_code, 1u);
  EXPECT_EQ(failed.special_text, "Rpc with osds need retry");
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// The version of a mirrored file rises once per sequence number, on both servers; a read on
// the secondary answers its own copy.
TEST(MdsFileHandleOpsTest, MirroredVersionRisesOncePerSeqnoOnBothServers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"F6000179"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, "F6000179", "versions", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  TestClient reader(cluster.addr(2), cluster.tcp_port(2), copts);

  const EntryInfo file = MakeFile(client, dir, "versioned", true);
  ASSERT_FALSE(file.entry_id.empty());
  ASSERT_TRUE(file.IsMirrored());

  auto read = [&](TestClient& c) {
    GetFileVersionMsg req;
    req.ei = file;
    SendOpts opts;
    opts.feature_flags = 0;
    int32_t result = -1;
    uint64_t version = ~uint64_t{0};
    ClientReply r = c.Request(req, opts);
    EXPECT_TRUE(VersionOf(r, &result, &version)) << r.ToStr();
    EXPECT_EQ(result, 0);
    return version;
  };
  EXPECT_EQ(read(client), 0u);

  uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    BumpFileVersionMsg bump;
    bump.ei = file;
    SendOpts opts;
    opts.feature_flags = BumpFileVersionMsg::kBumpFileVersionFlagBump;
    ClientReply r = client.RequestInSession(bump, opts);
    ASSERT_EQ(ResultOf(r), 0) << r.ToStr() << cluster.Diagnostics();
    last = bump.seqno();
  }
  // The last one again: answered from its saved outcome, nothing rises.
  BumpFileVersionMsg again;
  again.ei = file;
  SendOpts replay;
  replay.feature_flags = BumpFileVersionMsg::kBumpFileVersionFlagBump;
  replay.seqno = last;
  replay.seqdone = last - 1;
  ASSERT_EQ(ResultOf(client.Request(again, replay)), 0);
  // Only the event bit: no rise.
  BumpFileVersionMsg event_only;
  event_only.ei = file;
  event_only.fe.path = "/versions/versioned";
  SendOpts eopts;
  eopts.feature_flags = BumpFileVersionMsg::kBumpFileVersionFlagFileEvent;
  ASSERT_EQ(ResultOf(client.RequestInSession(event_only, eopts)), 0);

  EXPECT_EQ(read(client), 3u);
  EXPECT_EQ(read(reader), 3u) << cluster.Diagnostics(2);

  // The secondary refuses a bump sent to it directly.
  BumpFileVersionMsg direct;
  direct.ei = file;
  SendOpts dopts;
  dopts.feature_flags = BumpFileVersionMsg::kBumpFileVersionFlagBump;
  ClientReply refused = reader.RequestInSession(direct, dopts);
  EXPECT_EQ(refused.status, ClientReply::kSpecial) << refused.ToStr();
  EXPECT_EQ(read(reader), 3u);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log1 = e2e::Slurp(cluster.log_path(1));
  EXPECT_NE(log1.find("Will send result saved in session"), std::string::npos) << log1;
  EXPECT_EQ(log1.find("Different return codes"), std::string::npos) << log1;
}

using e2e::OfflineFileOps;

// A handle whose file was renamed to another server while open: the cleanup removes it, answers
// where the file went and deletes the file's renamed-open-file record.
TEST(MdsFileHandleOpsTest, CleanupOfARenamedHandleRemovesItAndAnswersTheNewPlace) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  EntryInfo file;
  std::string fh;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    file = MakeFile(client, RootEi(), "moved", false);
    ASSERT_FALSE(file.entry_id.empty());
    ClientReply opened = Open(client, file, 1, 2);
    ASSERT_NE(opened.As<OpenFileRespMsg>(), nullptr) << opened.ToStr();
    fh = opened.As<OpenFileRespMsg>()->fh;
  }
  const uint32_t sfid = StringTk::StrHexToUInt(fh.substr(0, fh.find('#')));
  ASSERT_EQ(cluster.StopServer(1), 0);
  {
    const std::string path = cluster.meta_dir(1) + "/sessions";
    OfflineFileOps ops;
    SessionStore sessions(&ops);
    ASSERT_TRUE(sessions.LoadFromFile(path, NodeType::kClient));
    Session* session = sessions.RefSession(kClientId, false);
    ASSERT_NE(session, nullptr);
    SessionFile* sf = session->file_store()->RefFile(sfid);
    ASSERT_NE(sf, nullptr);
    sf->rof.renamed = true;
    sf->rof.new_owner_id = 2;
    sf->rof.new_sfid = 0x5E;
    sf->rof.new_peid = "9-NEW";
    sf->rof.new_aux = "aux";
    session->file_store()->ReleaseFile(sf, nullptr);
    sessions.UnrefSession(session);
    ASSERT_TRUE(sessions.SaveToFile(path, NodeType::kClient));
    std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(1);
    ASSERT_NE(kv, nullptr);
    ASSERT_EQ(kv->Put(kv::kCfRofInfo, file.entry_id, std::string(8, '\0')), OrvuErr::OK);
  }
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.Diagnostics(1);
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    ClientReply r = Cleanup(client, file, fh, kClientId);
    const auto* resp = r.As<CleanupRespMsg>();
    ASSERT_NE(resp, nullptr) << r.ToStr() << cluster.Diagnostics(1);
    EXPECT_EQ(resp->result, OrvuErr::OK);
    EXPECT_EQ(resp->feature_flags(), CleanupRespMsg::kFlagRenamed);
    EXPECT_TRUE(resp->renamed);
    EXPECT_EQ(resp->new_owner_id, 2u);
    EXPECT_EQ(resp->fh, "5E#" + file.entry_id);
    EXPECT_EQ(resp->new_peid, "9-NEW");
    EXPECT_EQ(resp->new_extra, "aux");
    // The session file is gone.
    EXPECT_EQ(ResultOf(Cleanup(client, file, fh, kClientId)), static_cast<int>(OrvuErr::NoDataAvailable));
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(1);
  ASSERT_NE(kv, nullptr);
  std::string value;
  EXPECT_NE(kv->Get(kv::kCfRofInfo, file.entry_id, &value), OrvuErr::OK) << "the record is deleted";
  EXPECT_NE(e2e::Slurp(cluster.log_path(1)).find("Rof renamed client=77 sfid=" + std::to_string(sfid)),
            std::string::npos);
}

}  // namespace
