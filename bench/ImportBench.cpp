// LIBS: mds_s3link mds_net orvu_cluster orvu_nodes orvu_testpeers orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// The import pipeline of a bucket link: 10000 empty objects of an in-memory bucket listed,
// probed and made into files of one directory through the DFS client, against a scripted
// metadata server on loopback that answers at once. Objects imported per second for 1 and 8
// creators (the run's counter, lister and watchers included).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/importing/Control.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkLoopback.h"
#include "tests/peers/ScriptedPeer.h"

namespace {

using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr int kObjects = 10000;

PeerAction Answer(const PeerMsg& m) {
  switch (m.header.msg_type) {
    case LocateOwnerMDSMsg::kMsgType: {
      LocateOwnerMDSMsg req;
      s3linktest::DecodePayload(m, &req);
      EntryInfo e(1, "p", "e-" + req.path.back(), req.path.back(), DirEntryType::kDirectory, 0);
      return PeerAction::Reply(LocateOwnerMDSRespMsg(OrvuErr::OK, EntryInfoWithDepth(e, req.search_depth)));
    }
    case GetEntryInfoMsg::kMsgType: {
      GetEntryInfoRespMsg reply;
      reply.pattern = std::make_shared<Raid0Pattern>(65536, 1, 1);
      reply.set_feature_flags(0x2A);
      return PeerAction::Reply(reply);
    }
    case MkFileWithPatternMsg::kMsgType: return PeerAction::Reply(MkFileWithPatternRespMsg(OrvuErr::OK, {}));
    default: return PeerAction::None();
  }
}

// Empty objects, listed in key order a page at a time and probed from memory.
class MemoryBucket : public s3linktest::UnsupportedS3IO {
 public:
  MemoryBucket() {
    for (int i = 0; i < kObjects; ++i) {
      tiering::ObjectMeta o;
      o.key = "o" + std::to_string(100000 + i);
      o.etag = "e";
      o.last_modify_time = 1;
      objects_[o.key] = o;
    }
  }
  tiering::Status HeadObject(tiering::Context& ctx, bool) override {
    auto it = objects_.find(ctx.key);
    if (it == objects_.end()) return 134;
    ctx.size = 0;
    ctx.etag = it->second.etag;
    return 0;
  }
  tiering::Status ListObjects(tiering::ListObjectsContext& ctx) override {
    ctx.objects.clear();
    auto it = ctx.marker.empty() ? objects_.begin() : objects_.upper_bound(ctx.marker);
    for (; it != objects_.end() && ctx.objects.size() < ctx.batch; ++it) ctx.objects.push_back(it->second);
    ctx.truncated = it != objects_.end();
    ctx.marker = ctx.truncated ? ctx.objects.back().key : std::string();
    return 0;
  }

 private:
  std::map<std::string, tiering::ObjectMeta> objects_;  // read only once built
};

void BM_ImportEmptyObjects(benchmark::State& state) {
  s3linktest::LinkTestApp app;
  app.cfg.nr_conn_socks_pernode.value = 16;
  Thread::SetCurrentApp(&app);
  testpeers::ScriptedPeer peer(Answer);
  NodeStoreServers mds{NodeType::kMds, true};
  mds.AddNode(s3linktest::LoopbackNode("m1", 1, peer.port(), NodeType::kMds));
  mds.SetRootNodeID(1, true, false);
  // The watchers have no mgr to talk to: their requests fail without pauses.
  s3linktest::NoSleep no_sleep;
  RetrySleep* former = SetRetrySleep(&no_sleep);
  auto bucket = std::make_shared<MemoryBucket>();
  s3link::BucketLinkOps ops;
  ops.cluster_map.app = &app;
  ops.cluster_map.mds_nodes = &mds;
  ops.dfs = std::make_shared<DFS::Client>(ops.cluster_map);
  uint64_t created = 0;
  for (auto _ : state) {
    s3link::BucketLink link;
    link.id = 1;
    link.dir = "/b/l";
    ops.Reset();
    ops.worker_control = std::make_shared<s3link::WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    s3link::importing::Control control(&ops, &link, bucket, static_cast<int>(state.range(0)));
    control.set_watcher_wait(
        [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(50)); });
    control.Start();
    control.Join();
    created += link.history.created;
  }
  SetRetrySleep(former);
  state.counters["objects/s"] = benchmark::Counter(static_cast<double>(created), benchmark::Counter::kIsRate);
  state.counters["missing"] = static_cast<double>(state.iterations() * kObjects - created);
}

BENCHMARK(BM_ImportEmptyObjects)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
