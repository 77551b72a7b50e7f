// The tiering server the handler tests of this folder run on: a chunk test app with its own S3
// store and tiering engine, the cluster maps of a ClusterMapFixture (through maps), and one bucket
// for the tiering rule kTid; a sink that keeps what a handler answers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/MsgSink.h"
#include "common/net/message/S3BucketInfo.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringEngine.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestClient.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/TieringAppDefaults.h"

namespace tiertest {

constexpr const char* kIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;
constexpr uint32_t kTid = 7;
constexpr uint32_t kBucket = 5;

class TierApp : public chunkstest::ChunkTestApp, public testsupport::TieringAppDefaults {
 public:
  bool IsMasterServer() override { return master; }
  bool IsLocalUpAndClean() override { return up_clean; }
  bool mirror_resync_running() override { return resync; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return engine.get(); }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 2; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  NodeStoreServers* tiering_mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  OsdStateStore* tiering_mds_states() override { return maps ? &maps->mds_states : nullptr; }
  MirrorMapper* tiering_mds_mirror_map() override { return maps ? &maps->mds_groups : nullptr; }
  bool MarkSecondaryStale(const std::string& who) override {
    stale_marks.push_back(who);
    return false;
  }
  uint32_t GetRecycleIDByPath(const std::string& path) override {
    auto it = recycle_bins.find(path);
    return it != recycle_bins.end() ? it->second : 0;
  }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  // The rule's buckets, as the App keeps them from its tiering configuration: an open of a file
  // of the rule needs them.
  bool GetBucketInfo(uint32_t tieringId, S3BucketInfo& out) override {
    if (tieringId != kTid) return false;
    out = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    return true;
  }

  bool master = true;
  bool up_clean = true;
  bool resync = false;
  S3Store s3;
  std::map<std::string, uint32_t> recycle_bins;  // directory path -> bin
  std::unique_ptr<tiering::TieringEngine> engine = std::make_unique<tiering::TieringEngine>(this);
  std::vector<std::string> stale_marks;
};

// The storage server oss_port stands for, holding targets 101-104, and the rule's bucket.
inline void SetUpCluster(TierApp& app, testsupport::ClusterMapFixture& maps, uint16_t oss_port) {
  app.maps = &maps;
  app.node_id = 1;
  maps.AddNode({NodeType::kOss, kOssNode, kIp, oss_port, 0});
  for (uint16_t id = 101; id <= 104; ++id) maps.AddTarget({id, kOssNode});
  S3BucketCfg bucket;
  bucket.bucket_id = kBucket;
  bucket.bucket_name = "bk";
  bucket.secret.Assign("TOPSECRET");
  app.s3.AddS3BucketCfg(kBucket, bucket);
}

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test-conn"; }
  std::vector<char> sent;
};

// One request through the server's own factory and handler, as a client (or, in_process, as the
// server's own connection) sends it; the decoded answer.
inline testpeers::ClientReply Run(NetMessage& req, uint16_t features = 0, bool in_process = false) {
  testpeers::SendOpts opts;
  opts.feature_flags = features;
  std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
  EXPECT_NE(msg, nullptr);
  if (!msg) return {};
  Sink sink;
  std::vector<char> buf(1 << 20);
  NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr,
                          in_process);
  EXPECT_TRUE(msg->Process(ctx));
  return testpeers::TestClient::Decode(sink.sent);
}

}  // namespace tiertest
