// Lookup with intents over the wire against the real orvu-mds: creates, lookups, stats and opens
// of a name in one request from a test client, with the test oss answering the chunk requests,
// on one server and on a mirror pair, where the secondary must end with the master's file.
// Runs inside scripts/netns-run; skips elsewhere.
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/StringTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/OfflineFileOps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::OssAnswer;
using testpeers::SendOpts;
using testpeers::TestClient;
using testpeers::TestOss;
using M = LookupIntentMsg;
using R = LookupIntentRespMsg;

constexpr uint32_t kClientId = 77;
constexpr uint16_t kChunkAttribs = 2017;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

std::unique_ptr<M> Req(const EntryInfo& parent, const std::string& name, uint32_t intent) {
  auto req = std::make_unique<M>();
  req->intent = intent;
  req->pei = parent;
  req->name = name;
  req->client = kClientId;
  req->flag = 2;  // a writer
  req->uid = 1000;
  req->gid = 1000;
  req->mode = 0100644;
  req->umask = 022;
  return req;
}

ClientReply Ask(TestClient& client, M& req, uint16_t features = 0, bool session = false) {
  SendOpts opts;
  opts.feature_flags = features;
  return session ? client.RequestInSession(req, opts) : client.Request(req, opts);
}

using e2e::OfflineFileOps;

// The session-file ids the client has in a stopped server's sessions file, and their entries.
std::vector<uint32_t> SessionFileIds(const std::string& path, uint32_t client, std::vector<std::string>* eids) {
  OfflineFileOps ops;
  SessionStore sessions(&ops);
  std::vector<uint32_t> out;
  if (!sessions.LoadFromFile(path, NodeType::kClient)) return out;
  Session* session = sessions.RefSession(client, false);
  if (session == nullptr) return out;
  session->file_store()->ForEachFileUnlocked([&](const SessionFile& sf) {
    out.push_back(sf.id);
    if (eids) eids->push_back(sf.ei.entry_id);
    return true;
  });
  sessions.UnrefSession(session);
  return out;
}

class MdsLookupIntentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options;
    // The audit file, handed to the server in the dynamic configuration it downloads at start.
    options.seed = [this](unsigned, const std::string&) {
      audit_ = cluster_->dir() + "/audit.log";
      cluster_->mgr().Update([this](testpeers::MgrCluster& c) { c.config["log_audit"] = "CREATE:" + audit_; });
      return std::string();
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    // The configuration pass runs a moment after start (later on a loaded machine); a create
    // before it is not audited. The server opens the audit file when it applies the setting.
    for (int i = 0; i < 300 && !std::filesystem::exists(audit_); ++i) usleep(100 * 1000);
    ASSERT_TRUE(std::filesystem::exists(audit_)) << "audit file never opened" << cluster_->Diagnostics(1);
    cluster_->oss().UseChunkFiles(cluster_->dir() + "/chunks");
    cluster_->mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    TestClient::Options opts;
    opts.node_id = kClientId;
    client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), opts);
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<TestClient> client_;
  std::string audit_;
};

TEST_F(MdsLookupIntentTest, CreateOpenAndStatOfANewNameThenTheNameAgain) {
  auto fresh = Req(RootEi(), "fresh", M::kIntentCreate | M::kIntentOpen | M::kIntentStatNanos);
  fresh->fe.SetType(FileEventType::kCreate, false);
  fresh->fe.path = "/fresh";
  ClientReply reply = Ask(*client_, *fresh, M::kFlagFileEvent);
  const R* resp = reply.As<R>();
  ASSERT_NE(resp, nullptr) << reply.ToStr() << cluster_->Diagnostics(1);
  EXPECT_EQ(resp->flags, R::kCreate | R::kOpen | R::kStatNanos);
  EXPECT_EQ(resp->create_result, OrvuErr::OK);
  EXPECT_EQ(resp->lookup_result, OrvuErr::DontExist);
  EXPECT_EQ(resp->stat_result, OrvuErr::OK);
  EXPECT_EQ(resp->open_result, OrvuErr::OK);
  EXPECT_EQ(resp->stat.mode & 0777, 0644u);
  const EntryInfo entry = resp->ei;
  EXPECT_EQ(entry.file_name, "fresh");
  EXPECT_EQ(entry.parent_entry_id, "tesk");
  EXPECT_EQ(entry.entry_type, DirEntryType::kRegularFile);
  ASSERT_FALSE(entry.entry_id.empty());
  const std::string fh = resp->fh;
  EXPECT_EQ(fh.substr(fh.find('#') + 1), entry.entry_id);
  ASSERT_NE(resp->pattern, nullptr);
  EXPECT_FALSE(resp->pattern->ImmutableStripeOsds().empty());

  // The handle closes with the close request.
  CloseFileMsg close;
  close.client_id = kClientId;
  close.fh = fh;
  close.ei = entry;
  close.maxidx = -1;
  ClientReply closed = client_->Request(close, SendOpts{});
  ASSERT_NE(closed.As<CloseFileRespMsg>(), nullptr) << closed.ToStr();
  EXPECT_EQ(closed.As<CloseFileRespMsg>()->result, OrvuErr::OK);

  // The name again without the exclusive bit: create OK with the existing entry, audited FAIL.
  auto again = Req(RootEi(), "fresh", M::kIntentCreate | M::kIntentStat);
  again->fe = fresh->fe;
  ClientReply again_reply = Ask(*client_, *again, M::kFlagFileEvent);
  const R* again_resp = again_reply.As<R>();
  ASSERT_NE(again_resp, nullptr) << again_reply.ToStr();
  EXPECT_EQ(again_resp->flags, R::kCreate | R::kStat);
  EXPECT_EQ(again_resp->create_result, OrvuErr::OK);
  EXPECT_EQ(again_resp->lookup_result, OrvuErr::OK);
  EXPECT_EQ(again_resp->ei.entry_id, entry.entry_id);
  EXPECT_EQ(again_resp->stat_result, OrvuErr::OK);

  // With the exclusive bit the name is taken; the open of the same request does not run.
  auto exclusive = Req(RootEi(), "fresh", M::kIntentCreate | M::kIntentExclusive | M::kIntentOpen);
  ClientReply excl_reply = Ask(*client_, *exclusive);
  const R* excl = excl_reply.As<R>();
  ASSERT_NE(excl, nullptr) << excl_reply.ToStr();
  EXPECT_EQ(excl->flags, R::kCreate);
  EXPECT_EQ(excl->create_result, OrvuErr::AlreadyExist);
  EXPECT_EQ(excl->lookup_result, OrvuErr::OK);
  EXPECT_EQ(excl->ei.entry_id, entry.entry_id);

  // A lookup of a missing name with stat and open intents: nothing but the lookup's result.
  auto missing = Req(RootEi(), "missing", M::kIntentStat | M::kIntentOpen);
  ClientReply missing_reply = Ask(*client_, *missing);
  ASSERT_NE(missing_reply.As<R>(), nullptr) << missing_reply.ToStr();
  EXPECT_EQ(missing_reply.As<R>()->flags, 0u);
  EXPECT_EQ(missing_reply.As<R>()->lookup_result, OrvuErr::DontExist);

  // A read-only open answers the client's handle and keeps no session file.
  auto ro = Req(RootEi(), "fresh", M::kIntentOpenAlt);
  ClientReply ro_reply = Ask(*client_, *ro);
  const R* ro_resp = ro_reply.As<R>();
  ASSERT_NE(ro_resp, nullptr) << ro_reply.ToStr();
  EXPECT_EQ(ro_resp->flags, R::kOpenReadOnly | R::kProjectId);
  EXPECT_EQ(ro_resp->open_result, OrvuErr::OK);
  EXPECT_EQ(ro_resp->fh, "4D#" + entry.entry_id);

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  EXPECT_TRUE(SessionFileIds(cluster_->meta_dir(1) + "/sessions", kClientId, nullptr).empty());
  const std::string audit = Slurp(audit_);
  EXPECT_EQ(Count(audit, "result=SUCC, file=fresh, file_path=/fresh, peid=tesk, eid=" + entry.entry_id), 1u)
      << audit;
  EXPECT_EQ(Count(audit, "result=FAIL, file=fresh, file_path=/fresh, peid=tesk, eid=, from="), 1u) << audit;
}

TEST_F(MdsLookupIntentTest, InvalidRequestsAndForeignClientsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    EntryInfo parent;
    std::string name;
    uint32_t intent;
    uint32_t flags;
    OrvuErr result;
  } cases[] = {
      {"empty name", RootEi(), "", M::kIntentCreate, 0, OrvuErr::InternalError},
      {"empty parent", EntryInfo(1, "", "", "", DirEntryType::kDirectory, 0), "x", M::kIntentStat, 0,
       OrvuErr::InternalError},
      {"dot", RootEi(), ".", M::kIntentCreate, R::kCreate, OrvuErr::InvalidArgument},
      {"dot dot", RootEi(), "..", M::kIntentStat, 0, OrvuErr::InvalidArgument},
      {"slash", RootEi(), "a/b", M::kIntentCreate, R::kCreate, OrvuErr::InvalidArgument},
      {"nul", RootEi(), std::string("a\0b", 3), M::kIntentCreate, R::kCreate, OrvuErr::InvalidArgument},
      {"256 bytes", RootEi(), std::string(256, 'n'), M::kIntentCreate, R::kCreate, OrvuErr::NameTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = Req(c.parent, c.name, c.intent);
    ClientReply reply = Ask(*client_, *req);
    const R* resp = reply.As<R>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    EXPECT_EQ(resp->flags, c.flags);
    EXPECT_EQ(resp->lookup_result, c.result);
    if (c.flags & R::kCreate) {
      EXPECT_EQ(resp->create_result, c.result);
    }
  }
  // An open for another client than the connection's.
  auto foreign = Req(RootEi(), "theirs", M::kIntentCreate | M::kIntentOpen);
  foreign->client = kClientId + 1;
  ClientReply reply = Ask(*client_, *foreign);
  ASSERT_NE(reply.As<R>(), nullptr) << reply.ToStr();
  EXPECT_EQ(reply.As<R>()->lookup_result, OrvuErr::PermissionDenied);
  EXPECT_EQ(reply.As<R>()->create_result, OrvuErr::PermissionDenied);

  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  const std::string log = Slurp(cluster_->log_path(1));
  EXPECT_EQ(Count(log, "IOWARN \"LookupIntent err=InternalError msg=["), 2u) << log;
  for (const char* name : {"a", "b", "theirs"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cluster_->meta_dir(1) + "/dentries", ec);
         it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_NE(it->path().filename(), name);
    }
  }
}

TEST_F(MdsLookupIntentTest, AnOpenFileIsStatedThroughTheStoreAndAnUnreachableTargetAsksForARetry) {
  auto create = Req(RootEi(), "busy", M::kIntentCreate | M::kIntentOpen);
  ClientReply opened = Ask(*client_, *create);
  ASSERT_NE(opened.As<R>(), nullptr) << opened.ToStr();
  ASSERT_EQ(opened.As<R>()->open_result, OrvuErr::OK) << cluster_->Diagnostics(1);

  // The dentry's copy says 0 bytes; the targets of the open file say more.
  TestOss& oss = cluster_->oss();
  OssAnswer grown;
  grown.attrs = DynamicFileAttribs{5, 70000, 140, 100, 0, 100, 0, 0};
  oss.SetAnswer(kChunkAttribs, TestOss::kAnyTarget, grown);
  auto stat = Req(RootEi(), "busy", M::kIntentStat);
  ClientReply stated = Ask(*client_, *stat);
  const R* resp = stated.As<R>();
  ASSERT_NE(resp, nullptr) << stated.ToStr();
  EXPECT_EQ(resp->flags, R::kStat);
  EXPECT_EQ(resp->stat_result, OrvuErr::OK);
  EXPECT_GE(resp->stat.size, 70000);
  EXPECT_GT(oss.Count(kChunkAttribs), 0u);

  // A target that drops the connection: the client is asked to stat again.
  oss.ClearAnswers();
  oss.SetAnswer(kChunkAttribs, TestOss::kAnyTarget, OssAnswer::Drop());
  auto retry = Req(RootEi(), "busy", M::kIntentStat);
  ClientReply special = Ask(*client_, *retry);
  EXPECT_EQ(special.status, ClientReply::kSpecial) << special.ToStr();
  EXPECT_EQ(special.special_code, 1u);
  EXPECT_EQ(special.special_text, "Stat need retry");
  oss.ClearAnswers();
}

// The mirror pair: a create in a mirrored directory reaches the secondary with the master's entry
// id, stripe pattern and times; a name that exists forwards nothing; an open with a session file
// goes over with its session-file id.
TEST(MdsLookupIntentMirrorTest, CreateAndOpenReachTheSecondary) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"C3000165"};
  options.server_args.push_back("log_level=4");  // the receipt lines show what reached the secondary
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);

  {
    TestClient::Options popts;
    popts.node_type = NodeType::kMds;
    popts.node_id = 2;
    popts.bind_addr = cluster.addr(2);
    TestClient peer(cluster.addr(1), cluster.tcp_port(1), popts);
    MkLocalDirMsg dir;
    dir.u = 1000;
    dir.g = 1000;
    dir.m = 040755;
    dir.ei = EntryInfo(1, "tesk", "C3000165", "mirrored", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    dir.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
    dir.parent_mds = 1;
    dir.client = 77;
    dir.seek = false;
    dir.link = 0;
    SendOpts seq;
    seq.seqno = 40;
    seq.seqdone = 0;
    seq.feature_flags = MkLocalDirMsg::kSenderFlags;
    ClientReply made = peer.Request(dir, seq);
    ASSERT_NE(made.As<MkLocalDirRespMsg>(), nullptr) << made.ToStr();
    ASSERT_EQ(made.As<MkLocalDirRespMsg>()->result, OrvuErr::OK) << cluster.Diagnostics();
  }

  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  const EntryInfo mirrored(1, "tesk", "C3000165", "mirrored", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  auto create = Req(mirrored, "twin", M::kIntentCreate | M::kIntentStatNanos);
  ClientReply created = Ask(client, *create, 0, true);
  const R* resp = created.As<R>();
  ASSERT_NE(resp, nullptr) << created.ToStr() << cluster.Diagnostics();
  ASSERT_EQ(resp->create_result, OrvuErr::OK) << cluster.Diagnostics();
  const EntryInfo twin = resp->ei;
  EXPECT_TRUE(twin.IsMirrored());

  // The name again: create OK with the entry, nothing forwarded.
  auto again = Req(mirrored, "twin", M::kIntentCreate);
  ClientReply again_reply = Ask(client, *again, 0, true);
  ASSERT_NE(again_reply.As<R>(), nullptr) << again_reply.ToStr();
  EXPECT_EQ(again_reply.As<R>()->create_result, OrvuErr::OK);
  EXPECT_EQ(again_reply.As<R>()->ei.entry_id, twin.entry_id);

  // An open with a session file, kept open over the stop.
  auto open = Req(mirrored, "twin", M::kIntentOpen);
  ClientReply opened = Ask(client, *open, 0, true);
  ASSERT_NE(opened.As<R>(), nullptr) << opened.ToStr();
  ASSERT_EQ(opened.As<R>()->open_result, OrvuErr::OK) << cluster.Diagnostics();
  const std::string fh = opened.As<R>()->fh;
  const uint32_t sfid = StringTk::StrHexToUInt(fh.substr(0, fh.find('#')));

  // A stat of the file open for writing whose targets drop the connection asks for a retry; the
  // outcome is not kept, so the same sequence number runs the stat again.
  cluster.oss().SetAnswer(kChunkAttribs, TestOss::kAnyTarget, OssAnswer::Drop());
  auto stat = Req(mirrored, "twin", M::kIntentStat);
  ClientReply special = Ask(client, *stat, 0, true);
  EXPECT_EQ(special.status, ClientReply::kSpecial) << special.ToStr();
  EXPECT_EQ(special.special_text, "Stat need retry");
  const uint64_t seqno = stat->seqno();
  ClientReply again_special = Ask(client, *stat, 0, true);
  EXPECT_EQ(stat->seqno(), seqno);
  EXPECT_EQ(again_special.special_text, "Stat need retry") << again_special.ToStr();
  cluster.oss().ClearAnswers();

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  // The secondary got the create and the open, not the create of the existing name nor the stats.
  const std::string secondary_log = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(secondary_log, "Received LookupIntentMsg from="), 2u) << secondary_log;
  const std::string master_log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(master_log, "Master node needs a resync"), 0u);
  // Both stats under the one sequence number ran: no saved outcome answered the second.
  EXPECT_EQ(Count(master_log, "IOWARN \"LookupIntent stat err=RpcSendFailed"), 2u);
  EXPECT_EQ(Count(Slurp(cluster.log_path(2)), "Failed to update"), 0u);
  EXPECT_EQ(Count(Slurp(cluster.log_path(2)), "Failed to add file"), 0u);

  // The file on both sides, read back through each server's own store.
  std::map<unsigned, testsupport::SeededFile> files;
  std::map<unsigned, std::vector<int64_t>> times;
  std::map<unsigned, std::vector<int64_t>> dir_times;
  for (unsigned n = 1; n <= 2; ++n) {
    std::string error;
    auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, &error);
    ASSERT_TRUE(seeder) << error;
    auto [err, file] = seeder->ReadFile("C3000165", true, "twin");
    ASSERT_EQ(err, OrvuErr::OK) << n;
    files[n] = file;
    FileRefOut ref = seeder->RefFile(file.entry);
    ASSERT_TRUE(ref.file) << n;
    const StatData st = ref.file->GetStat(false).second;
    times[n] = {st.btime.sec, st.btime.nsec, st.ctime.sec, st.ctime.nsec, st.mtime.sec, st.mtime.nsec};
    DirRefOut dir = seeder->RefDir("C3000165", true);
    ASSERT_TRUE(dir.dir) << n;
    StatData dst;
    dir.dir->Stat(dst, nullptr, nullptr);
    dir_times[n] = {dst.ctime.sec, dst.ctime.nsec, dst.mtime.sec, dst.mtime.nsec};
  }
  EXPECT_EQ(dir_times[1], dir_times[2]);
  EXPECT_EQ(files[1].entry.entry_id, twin.entry_id);
  EXPECT_EQ(files[2].entry.entry_id, twin.entry_id);
  EXPECT_FALSE(files[1].targets.empty());
  EXPECT_EQ(files[1].targets, files[2].targets);
  EXPECT_TRUE(files[2].mirrored);
  EXPECT_EQ(times[1], times[2]);
  EXPECT_TRUE(times[1][1] != 0 || times[1][3] != 0) << "times without nanoseconds";

  // The session file of the open under the master's id on both sides.
  for (unsigned n = 1; n <= 2; ++n) {
    std::vector<std::string> eids;
    std::vector<uint32_t> ids = SessionFileIds(cluster.meta_dir(n) + "/mirroredClientSessions", kClientId, &eids);
    ASSERT_EQ(ids.size(), 1u) << n;
    EXPECT_EQ(ids[0], sfid) << n;
    EXPECT_EQ(eids[0], twin.entry_id) << n;
  }
}

}  // namespace
