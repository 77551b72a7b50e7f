// Opens and closes of a mirrored file against a pair of orvu-mds in one mirror group (from the
// test management node), in a mirrored directory the master made and forwarded: the secondary
// repeats each open under the primary's session-file id and keeps the handle, a retried close is
// answered from the saved outcome without a second chunk close, and both servers leave the file
// with the same times.
// Runs inside scripts/netns-run; skips elsewhere.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/toolkit/StringTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/OfflineFileOps.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace {

namespace fs = std::filesystem;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 77;

bool ReadInode(e2e::MdsCluster& cluster, unsigned n, const std::string& name, DiskFileInode* out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cluster.meta_dir(n), ec); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() != name) continue;
    std::vector<char> buf(65536);
    ssize_t len = lgetxattr(it->path().c_str(), "user.orvu", buf.data(), buf.size());
    if (len <= 0) continue;
    DiskDentry dentry;
    DiskDentryAndFileInode codec(dentry, *out, nullptr, nullptr, 1, n, 0);
    if (codec.DecodeDentry(buf.data(), static_cast<unsigned>(len)).err == OrvuErr::OK) return true;
  }
  return false;
}

using e2e::OfflineFileOps;

TEST(MdsOpenMirrorTest, SecondaryRepeatsOpensAndClosesAndRetriesReplay) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.server_args.push_back("osd_down_timeout_sec=1");
  options.entry_ids = {"F6000165"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, "F6000165", "opens", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  cluster.oss().UseChunkFiles(cluster.dir() + "/chunks");
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);

  std::vector<EntryInfo> files;
  for (const char* name : {"kept", "closed"}) {
    MkFileMsg mk;
    mk.uid = 1000;
    mk.gid = 1000;
    mk.mode = 0100644;
    mk.mask = 022;
    mk.target_count = 2;
    mk.pei = dir;
    mk.name = name;
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply reply = client.RequestInSession(mk, opts);
    // Until the fresh master has waited out its resync mark it refuses; bounded at 60 s.
    for (int i = 0; i < 120 && reply.status == ClientReply::kSpecial && reply.special_code == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      reply = client.RequestInSession(mk, opts);
    }
    const auto* resp = reply.As<MkFileRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr() << cluster.Diagnostics();
    ASSERT_EQ(resp->result, OrvuErr::OK) << cluster.Diagnostics();
    files.push_back(resp->entry);
  }

  std::vector<std::string> handles;
  for (const EntryInfo& file : files) {
    OpenFileMsg open;
    open.client_id = kClientId;
    open.flags = 2;
    open.ei = file;
    SendOpts opts;
    opts.feature_flags = 0x100;
    ClientReply reply = client.RequestInSession(open, opts);
    const auto* resp = reply.As<OpenFileRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr() << cluster.Diagnostics();
    ASSERT_EQ(resp->result, OrvuErr::OK) << cluster.Diagnostics();
    handles.push_back(resp->fh);
  }

  CloseFileMsg close;
  close.client_id = kClientId;
  close.fh = handles[1];
  close.ei = files[1];
  close.maxidx = 1;
  SendOpts copts0;
  copts0.feature_flags = 0;
  ClientReply closed = client.RequestInSession(close, copts0);
  const auto* cresp = closed.As<CloseFileRespMsg>();
  ASSERT_NE(cresp, nullptr) << closed.ToStr() << cluster.Diagnostics();
  EXPECT_EQ(cresp->result, OrvuErr::OK);
  EXPECT_EQ(cluster.oss().Count(3007), 2u);
  // The same sequence number again: the saved outcome answers; no chunk file is closed again.
  const uint64_t used = close.seqno();
  CloseFileMsg again;
  again.client_id = kClientId;
  again.fh = handles[1];
  again.ei = files[1];
  again.maxidx = 1;
  SendOpts replay;
  replay.feature_flags = 0;
  replay.seqno = used;
  replay.seqdone = client.seqdone() > used ? used - 1 : client.seqdone() - 1;
  ClientReply replayed = client.Request(again, replay);
  ASSERT_NE(replayed.As<CloseFileRespMsg>(), nullptr) << replayed.ToStr();
  EXPECT_EQ(replayed.As<CloseFileRespMsg>()->result, OrvuErr::OK);
  EXPECT_EQ(cluster.oss().Count(3007), 2u);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log1 = Slurp(cluster.log_path(1));
  const std::string log2 = Slurp(cluster.log_path(2));
  EXPECT_NE(log1.find("Will send result saved in session"), std::string::npos) << log1;
  EXPECT_EQ(log1.find("Different return codes"), std::string::npos) << log1;
  EXPECT_EQ(log2.find("Failed to add file"), std::string::npos) << log2;

  // The secondary keeps the open handle under the primary's id; the closed one is gone.
  OfflineFileOps ops;
  SessionStore sessions(&ops);
  ASSERT_TRUE(sessions.LoadFromFile(cluster.meta_dir(2) + "/mirroredClientSessions", NodeType::kClient));
  Session* session = sessions.RefSession(kClientId, false);
  ASSERT_NE(session, nullptr);
  const uint32_t kept = StringTk::StrHexToUInt(handles[0].substr(0, handles[0].find('#')));
  const uint32_t gone = StringTk::StrHexToUInt(handles[1].substr(0, handles[1].find('#')));
  SessionFile* sf = session->file_store()->RefFile(kept);
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->ei.entry_id, files[0].entry_id);
  EXPECT_EQ(sf->af, 2u);
  session->file_store()->ReleaseFile(sf, nullptr);
  EXPECT_EQ(session->file_store()->RefFile(gone), nullptr);
  sessions.UnrefSession(session);

  // Both servers leave the closed file with the same times.
  DiskFileInode primary, secondary;
  ASSERT_TRUE(ReadInode(cluster, 1, "closed", &primary));
  ASSERT_TRUE(ReadInode(cluster, 2, "closed", &secondary));
  EXPECT_EQ(primary.stat.mtime, secondary.stat.mtime);
  EXPECT_EQ(primary.stat.ctime, secondary.stat.ctime);
  EXPECT_EQ(primary.stat.atime, secondary.stat.atime);
}

}  // namespace
