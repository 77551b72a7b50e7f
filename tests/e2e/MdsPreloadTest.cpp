// The preload of a linked file on a real orvu-mds pair (mirror group 1, mirrored root) inside
// scripts/netns-run: the mgr pushes bucket link 3 over bucket 5, a mirrored directory of the
// link is made, and a file of it is made from the secondary's address with the preload option,
// which leaves a preload record on both members. The object lies in s3rver; the test oss fills
// the chunks it is asked for from there through the server's own S3 I/O. The master's engine
// (master_switch_delay_ms 0, its pass interval shortened through the test builds'
// ORVU_BUCKETLINK_PASS_MS) preloads the file: the oss's chunks hold the object's bytes, both
// members record the hot size, and the record is gone on both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/FileInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/S3rverBucket.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kLink = 3;
constexpr uint32_t kBucket = 5;
constexpr const char* kDirId = "F7001001";
// The smallest chunk a file of a bucket link may have: a power of two of at least 5 MiB (a
// part of a multipart upload).
constexpr uint32_t kChunk = 8u << 20;
constexpr const char* kPassMs = "200";

// The text after what in the first line of text that holds it, up to the end of that line.
std::string After(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return {};
  const size_t from = at + what.size();
  return text.substr(from, text.find_first_of("\n ", from) - from);
}

class MdsPreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    if (!e2e::S3rverBucket::Runs()) return;
    s3_ = std::make_unique<e2e::S3rverBucket>(kBucket);
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.root_mirrored = true;
    options.root_id = 1;
    options.entry_ids = {kDirId};
    options.oss_targets = {101, 102, 103};
    options.server_args.push_back("log_level=4");
    options.server_args.push_back("master_switch_delay_ms=0");
    const S3BucketCfg bucket = s3_->cfg();
    options.mgr_setup = [bucket](testpeers::MgrCluster& c) {
      c.s3_bucket_ids = {kBucket};
      c.s3_bucket_cfgs = {bucket};
      S3LinkCfg link;
      link.link_id = kLink;
      link.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
      c.s3_links = {link};
    };
    // The servers are children of this process and take the variable with them.
    setenv("ORVU_BUCKETLINK_PASS_MS", kPassMs, 1);
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    const bool started = cluster_->Start();
    unsetenv("ORVU_BUCKETLINK_PASS_MS");
    ASSERT_TRUE(started) << cluster_->error();
    cluster_->oss().SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_->io()));
  }
  void TearDown() override {
    if (cluster_) {
      cluster_->oss().SetBucket(nullptr);
      EXPECT_EQ(cluster_->StopAll(), 0);
    }
  }

  std::unique_ptr<e2e::S3rverBucket> s3_;
  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(MdsPreloadTest, ALinkedFileGetsItsDataFromTheBucket) {
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(*cluster_, 1, 2, kDirId, "linked", &error, 40, kLink);
  ASSERT_FALSE(dir.entry_id.empty()) << error;

  // Three chunks over three targets, the last one short; printable bytes that differ per chunk.
  const int64_t size = 2 * int64_t{kChunk} + 123;
  std::string object(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + (i * 7 + i / kChunk) % 26);
  s3_->process().PutObject(e2e::S3rverBucket::kName, "obj/f", object);

  TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = 2;
  o.bind_addr = cluster_->addr(2);
  TestClient peer(cluster_->addr(1), cluster_->tcp_port(1), o);
  MkFileWithPatternMsg mk;
  mk.name = "f";
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.pei = dir;
  mk.pattern = StripePattern::Create(StripePatternType::kRaid0, kChunk, 1, 3);
  mk.pattern->MutableStripeOsds() = {101, 102, 103};
  mk.link_key = "obj/f";
  mk.link_id = kLink;
  mk.link_fsize = static_cast<uint64_t>(size);
  mk.etag = "etag-f";
  SendOpts opts;
  opts.feature_flags = MkFileWithPatternMsg::kFlagEtag | MkFileWithPatternMsg::kFlagCreateOption1;
  ClientReply made = peer.Request(mk, opts);
  const auto* resp = made.As<MkFileWithPatternRespMsg>();
  ASSERT_NE(resp, nullptr) << made.ToStr() << cluster_->Diagnostics();
  ASSERT_EQ(resp->result, OrvuErr::OK) << cluster_->Diagnostics();
  const EntryInfo file = resp->entry;

  // The master's pass takes the record; the secondary deletes its copy when told.
  const std::string done_line = "Finshed prelaod key=";
  bool done = false;
  for (int i = 0; i < 3 * e2e::kPollRounds && !done; ++i) {
    const std::string log = Slurp(cluster_->log_path(1));
    const std::string key = After(log, done_line);
    done = !key.empty() && Slurp(cluster_->log_path(2)).find("Preload del key=" + key) != std::string::npos;
    if (!done) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(done) << cluster_->Diagnostics();
  const std::string key = After(Slurp(cluster_->log_path(1)), done_line);
  EXPECT_EQ(key, MetaKV::GenBucketlinkKey(kLink, std::stol(After(key, "D")), file.entry_id));
  for (unsigned n : {1u, 2u}) {
    EXPECT_NE(Slurp(cluster_->log_path(n)).find("Preload add key=" + key), std::string::npos) << n;
  }
  EXPECT_EQ(e2e::Count(Slurp(cluster_->log_path(2)), "Start bucketlink key="), 0u) << "the secondary never preloads";

  // Chunk i lies on target 101 + i and holds bytes [i x chunk, (i + 1) x chunk).
  for (uint16_t t = 0; t < 3; ++t) {
    const std::string expect = object.substr(size_t{t} * kChunk, kChunk);
    auto chunk = cluster_->oss().store().Get(file.entry_id, static_cast<uint16_t>(101 + t));
    ASSERT_TRUE(chunk) << t;
    EXPECT_TRUE(std::string(chunk->data.begin(), chunk->data.end()) == expect) << "target " << 101 + t;
  }

  ASSERT_EQ(cluster_->StopAll(), 0);
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster_->meta_dir(n), n, 1, &error);
    ASSERT_NE(seeder, nullptr) << error;
    FileRefOut ref = seeder->RefFile(file);
    ASSERT_TRUE(ref.file);
    {
      std::shared_lock lock(ref.file->inode_lock());
      EXPECT_EQ(ref.file->disk_inode().hot_size, static_cast<uint64_t>(size));
    }
    ref = FileRefOut();  // the file before the seeder
    EXPECT_FALSE(seeder->kv().BucketlinkExist(key));
  }
  cluster_.reset();
}

}  // namespace
