// What the bucket-link tests and benches share around their scripted peers on loopback: the
// application of the calling thread (the server's own reply factory and a master mgr the caller
// may name), node records on 127.0.0.1, retry sleeps that skip or record their pauses, the
// decoding of a received request, and an object store whose operations all fail unless a subclass
// answers them. Header-only and free of GoogleTest, so benches include it too.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/nodes/Node.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/s3link/RPC.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/tiering/s3io/Status.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/SyncAppDefaults.h"

namespace s3linktest {

// Installed on construction like every NodesTestApp; without a named mgr there is none.
class LinkTestApp : public nodestest::NodesTestApp, public testsupport::SyncAppDefaults {
 public:
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  std::shared_ptr<Node> RefMasterMgr(int) override { return RefMasterMgr(); }
  std::shared_ptr<Node> RefMasterMgr() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mgr_;
  }
  void SetMgr(std::shared_ptr<Node> node) {
    std::lock_guard<std::mutex> lock(mutex_);
    mgr_ = std::move(node);
  }

  NetMessageFactory server_factory;

 private:
  std::mutex mutex_;  // the mgr is read by the senders' threads
  std::shared_ptr<Node> mgr_;
};

// A node of the given type reached at 127.0.0.1:port.
inline std::shared_ptr<Node> LoopbackNode(const std::string& name, uint32_t id, uint16_t port,
                                          NodeType type) {
  auto node = std::make_shared<Node>(name, id, 0, port,
                                     std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
  node->set_node_type(type);
  return node;
}

class NoSleep : public RetrySleep {
 public:
  void Sleep(unsigned) override {}
};

// Keeps every pause asked for, in order, instead of sleeping; senders of several threads may share it.
class RecordingSleep : public RetrySleep {
 public:
  void Sleep(unsigned seconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(seconds);
  }
  std::vector<unsigned> Pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  unsigned Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::accumulate(pauses_.begin(), pauses_.end(), 0u);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<unsigned> pauses_;
};

// The payload of a received message decoded as M, its header kept; false when it does not decode.
template <class M>
bool DecodePayload(const testpeers::PeerMsg& m, M* msg) {
  msg->header() = m.header;
  return msg->DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen);
}

// An object store that refuses everything (S3Other, no upload id, a failed bucket test): a test
// overrides only the operations its case reaches.
class UnsupportedS3IO : public tiering::S3IO {
 public:
  tiering::Status GetObject(tiering::Context&) override { return tiering::kStatusS3Other; }
  tiering::Status HeadObject(tiering::Context&, bool) override { return tiering::kStatusS3Other; }
  tiering::Status PutObject(tiering::Context&) override { return tiering::kStatusS3Other; }
  tiering::Status DelObject(tiering::Context&) override { return tiering::kStatusS3Other; }
  tiering::Status ListObjects(tiering::ListObjectsContext&) override { return tiering::kStatusS3Other; }
  std::string CreateMultipartUploadID(const S3BucketCfg&, const std::string&, const std::string&) override {
    return {};
  }
  tiering::Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                          std::list<tiering::JointPutCompletedPart>&, std::string&,
                                          std::string) override {
    return tiering::kStatusS3Other;
  }
  tiering::Status PutJointObject(tiering::JointPutContext&) override { return tiering::kStatusS3Other; }
  tiering::TestBucketResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
  tiering::Status AbortMultipartUpload(const std::string&, const std::string&) override {
    return tiering::kStatusS3Other;
  }
};

}  // namespace s3linktest
