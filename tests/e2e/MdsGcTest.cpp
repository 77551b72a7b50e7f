// Garbage collection of unlinked files on a real mirror pair: the master collects, unlinks the
// chunk files at the test oss and tells its secondary, whose copy of the disposal entry goes too.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr const char* kDirId = "C3000193";

EntryInfo MirroredDir() {
  return EntryInfo(1, "root", kDirId, "gc", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}

std::string SeedMirroredDir(unsigned n, const std::string& meta) {
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 1, &error);
  if (!s) return error;
  testsupport::DirSeed d;
  d.id = kDirId;
  d.mirrored = true;
  return s->MakeDir(d) == OrvuErr::OK ? std::string() : std::string("seed of the mirrored directory failed");
}

// The new file's entry, or an empty one.
EntryInfo MakeFile(TestClient& client, const std::string& name, uint64_t seqno) {
  MkFileMsg req;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 1;
  req.pei = MirroredDir();
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  opts.seqno = seqno;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  if (resp == nullptr || resp->result != OrvuErr::OK) return EntryInfo();
  return resp->entry;
}

int Unlink(TestClient& client, const std::string& name, uint64_t seqno) {
  UnlinkFileMsg req;
  req.pei = MirroredDir();
  req.name = name;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  opts.seqno = seqno;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

bool HasKey(MetaKV& kv, kv::MdsCf cf, const std::string& key) {
  std::string v;
  return kv.Get(cf, key, &v) == OrvuErr::OK;
}

TEST(MdsGcTest, UnlinkedMirroredFileLeavesNoEntryOnEitherServer) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {kDirId};
  // With the root mirrored only the master collects: the secondary's copy goes by its request.
  options.root_mirrored = true;
  options.root_id = 1;
  options.server_args.push_back("master_switch_delay_ms=1000");
  options.seed = SeedMirroredDir;
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo kept = MakeFile(client, "kept", 1);
  const EntryInfo gone = MakeFile(client, "gone", 2);
  ASSERT_FALSE(gone.entry_id.empty()) << cluster.Diagnostics(1);
  ASSERT_FALSE(kept.entry_id.empty());
  ASSERT_EQ(Unlink(client, "gone", 3), 0) << cluster.Diagnostics(1);

  // The first pass comes 3 s after the 1 s delay; the bound only guards against a hang.
  bool unlinked = false;
  for (int i = 0; i < 1500 && !unlinked; ++i) {
    for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
      if (r.entry_id == gone.entry_id) unlinked = true;
    }
    if (!unlinked) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(unlinked) << cluster.Diagnostics(1);
  // The entry goes after the unlink answered; the secondary's copy with the master's request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  for (unsigned n = 1; n <= 2; ++n) {
    std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(n);
    ASSERT_NE(kv, nullptr) << n;
    EXPECT_FALSE(HasKey(*kv, kv::kCfDisposal, gone.entry_id)) << n;
    EXPECT_FALSE(HasKey(*kv, kv::kCfErrDisposal, gone.entry_id)) << n;
    EXPECT_FALSE(HasKey(*kv, kv::kCfPendingDisposal, gone.entry_id)) << n;
  }
  size_t unlinks = 0;
  for (const testpeers::OssRecord& r : cluster.oss().records(UnlinkLocalFileMsg::kMsgType)) {
    EXPECT_NE(r.entry_id, kept.entry_id);
    if (r.entry_id == gone.entry_id) ++unlinks;
  }
  EXPECT_EQ(unlinks, 1u);
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Failed to tell peer"), 0u);
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(2)), "DeleteDisposalEntriesMsg"), 0u);
}

}  // namespace
