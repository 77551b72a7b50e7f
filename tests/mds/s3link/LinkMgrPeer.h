// A scripted master management node for the link-level operations: a ScriptedPeer that decodes
// each link request (2183), keeps it, and answers it with what the test's handler returns; the
// application of the fixture names it as the master mgr. Requests of other types get no answer.
// The retry pauses are taken by a sleep that only records them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/RPC.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/LogCapture.h"

namespace linktest {

using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkOpMsg;
using s3link::BucketLinkOpRespMsg;

using s3linktest::InNetns;
using s3linktest::NoSleep;

// One received link request, decoded.
struct LinkReq {
  uint8_t kind = 0;
  uint8_t sub_kind = 0;
  uint16_t flags = 0;
  BucketLink link;
  std::string sub_text2, sub_text3;
  bool all = false;
  uint16_t page = 0, page_size = 0;
  std::string marker;
};

// With only an error code the reply carries an empty link map, so Answer(0) is a success that
// names no link.
inline BucketLinkOpRespMsg Answer(int32_t err, std::map<uint32_t, BucketLink> links = {}) {
  BucketLinkOpRespMsg reply;
  reply.err = err;
  reply.links = std::move(links);
  return reply;
}

// Links ids from..from+n-1 in state New.
inline std::map<uint32_t, BucketLink> Links(uint32_t from, uint32_t n, uint8_t state = 1) {
  // Links(3, 2) yields ids 3 and 4 with the directories "/l3" and "/l4"; n = 0 yields an empty
  // map.
  std::map<uint32_t, BucketLink> links;
  for (uint32_t id = from; id < from + n; ++id) {
    BucketLink& link = links[id];
    link.id = id;
    link.dir = "/l" + std::to_string(id);
    link.state = state;
  }
  return links;
}

class LinkMgrTest : public ::testing::Test {
 protected:
  using Handler = std::function<BucketLinkOpRespMsg(const LinkReq&)>;

  void SetUp() override {
    // The skip leaves SetUp before the sleep is swapped or the peer exists, yet TearDown still
    // runs and has to cope with both.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    former_sleep_ = SetRetrySleep(&no_sleep_);
    peer_ = std::make_unique<testpeers::ScriptedPeer>([this](const testpeers::PeerMsg& m) { return Serve(m); });
    app_.SetMgr(s3linktest::LoopbackNode("mgr", 1, peer_->port(), NodeType::kMgr));
    ops_.cluster_map.app = &app_;
  }
  void TearDown() override {
    // Stopped here because peer_ is declared before mutex_, handler_ and requests_: they are
    // destroyed ahead of it, and Serve uses all three.
    if (peer_) peer_->Stop();
    // former_sleep_ may be null even after the swap, if no sleep was installed before; a non-null
    // peer_ then shows that SetUp got past the skip. After a skip both are null and the sleep
    // stays untouched.
    if (former_sleep_ != nullptr || peer_) SetRetrySleep(former_sleep_);
  }

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(h);
  }
  std::vector<LinkReq> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  // True once n requests arrived, false after timeout_ms (bounded polling).
  bool WaitForRequests(size_t n, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Counts what was kept since the last ClearRequests. Serve keeps a request before it runs the
    // handler, so true does not mean that the n-th one has been answered.
    while (RequestCount() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  LogCapture log_{kLogDbg};
  s3linktest::LinkTestApp app_;
  s3link::BucketLinkOps ops_;

 private:
  testpeers::PeerAction Serve(const testpeers::PeerMsg& m) {
    if (m.header.msg_type != BucketLinkOpMsg::kMsgType) return testpeers::PeerAction::None();
    BucketLinkOpMsg msg;
    if (!s3linktest::DecodePayload(m, &msg)) {
      ADD_FAILURE() << "a link request that does not decode";
      return testpeers::PeerAction::Close();
    }
    LinkReq req;
    req.kind = msg.kind;
    req.sub_kind = msg.sub_kind;
    req.flags = msg.feature_flags();
    req.link = msg.link;
    req.sub_text2 = msg.link.subscribe_cfg.sub_text2;
    req.sub_text3 = msg.link.subscribe_cfg.sub_text3;
    req.all = msg.all;
    req.page = msg.page;
    req.page_size = msg.page_size;
    req.marker = msg.marker;
    // Copied under the lock but called outside it, so a handler may itself use Requests() or
    // SetHandler() without deadlocking on the non-recursive mutex. It finds its own request
    // already counted: during the first one RequestCount() is 1. A handler set meanwhile takes
    // effect from the next request.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
      handler = handler_;
    }
    BucketLinkOpRespMsg reply = handler ? handler(req) : Answer(0);
    // Added whatever the handler returned, so handlers for this kind need not set the flag.
    if (req.kind == BucketLinkOp::kListPartLinks) reply.AddFeatureFlag(BucketLinkOpRespMsg::kFlagTotal);
    return testpeers::PeerAction::Reply(reply);
  }

  NoSleep no_sleep_;
  RetrySleep* former_sleep_ = nullptr;
  std::unique_ptr<testpeers::ScriptedPeer> peer_;
  // Guards handler_ and requests_, which Serve shares with the test's thread.
  std::mutex mutex_;
  Handler handler_;
  std::vector<LinkReq> requests_;
};

}  // namespace linktest
