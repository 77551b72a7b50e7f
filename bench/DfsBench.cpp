// LIBS: mds_s3link orvu_cluster orvu_nodes orvu_testpeers orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// The server's own file-system client over the wire: file creation, file attributes (a lookup
// and an entry-information request) and the scan of a 1000-file directory (three pages), each
// against a scripted metadata server on loopback that answers at once. Operations per second
// for 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/s3link/DFS.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/mds/s3link/LinkLoopback.h"
#include "tests/peers/ScriptedPeer.h"

namespace {

using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr int kScanFiles = 1000;

// Builds each reply from the request alone and keeps nothing between calls, so repeated creates of
// one name succeed and a scan can resume at whatever offset it sends.
PeerAction Answer(const PeerMsg& m) {
  switch (m.header.msg_type) {
    case LocateOwnerMDSMsg::kMsgType: {
      LocateOwnerMDSMsg req;
      s3linktest::DecodePayload(m, &req);
      // The last path component decides the type: "/d/file" becomes the regular file "e-file",
      // while "/d" becomes the directory "e-d".
      bool dir = req.path.back() != "file";
      EntryInfo e(1, "p", "e-" + req.path.back(), req.path.back(),
                  dir ? DirEntryType::kDirectory : DirEntryType::kRegularFile, 0);
      // The requested search depth is echoed back as the depth of the entry found.
      return PeerAction::Reply(LocateOwnerMDSRespMsg(OrvuErr::OK, EntryInfoWithDepth(e, req.search_depth)));
    }
    case MkFileWithPatternMsg::kMsgType: return PeerAction::Reply(MkFileWithPatternRespMsg(OrvuErr::OK, {}));
    case GetEntryInfoMsg::kMsgType: {
      GetEntryInfoRespMsg reply;
      reply.pattern = std::make_shared<Raid0Pattern>(65536, 1, 1);
      reply.has_layer = true;
      reply.layer = 2;
      reply.s3_key = "k";
      reply.etag = "e";
      reply.set_feature_flags(0xFA);
      return PeerAction::Reply(reply);
    }
    case ListDirFromOffsetMsg::kMsgType: {
      ListDirFromOffsetMsg req;
      s3linktest::DecodePayload(m, &req);
      std::vector<std::string> names, eids;
      std::vector<uint8_t> types;
      std::vector<int64_t> offsets, sizes;
      // A page starts at the requested offset and ends at the last file or at req.max names,
      // whichever comes first. An offset of 1000 or more gives an empty page whose new_offset
      // equals the request's.
      for (int64_t i = req.off; i < kScanFiles && names.size() < req.max; ++i) {
        names.push_back("f" + std::to_string(i));
        eids.push_back("e" + std::to_string(i));
        types.push_back(static_cast<uint8_t>(DirEntryType::kRegularFile));
        // An entry's offset is the position after it, where a listing resumes. A request at 998
        // with room for more returns f998 and f999 with offsets 999 and 1000, and new_offset is
        // 1000 too.
        offsets.push_back(i + 1);
        sizes.push_back(i);
      }
      ListDirFromOffsetRespMsg reply;
      reply.new_offset = req.off + static_cast<int64_t>(names.size());
      // The lists are passed by address, so these vectors must stay in scope until the reply has
      // been handed to PeerAction::Reply. Both size lists point at the same vector.
      reply.names.PointTo(&names);
      reply.eids.PointTo(&eids);
      reply.types.PointTo(&types);
      reply.offsets.PointTo(&offsets);
      reply.sizes.PointTo(&sizes);
      reply.hot_sizes.PointTo(&sizes);
      reply.AddFeatureFlag(ListDirFromOffsetRespMsg::kFlagSizes);
      return PeerAction::Reply(reply);
    }
    default: return PeerAction::None();
  }
}

// The peer is built before the constructor body, which needs its port. The client is created last,
// once the map points at the filled store, and being the last member it is destroyed first, before
// the map, store and peer.
struct Setup {
  Setup() : peer(Answer) {
    app.cfg.nr_conn_socks_pernode.value = 16;
    // Node id 1 is also the owner in each entry that Answer returns and in the directory that
    // BM_CreateFile uses, so those requests have a node to go to.
    store.AddNode(s3linktest::LoopbackNode("m1", 1, peer.port(), NodeType::kMds));
    store.SetRootNodeID(1, true, false);
    map.mds_nodes = &store;
    dfs = std::make_unique<DFS::Client>(map);
  }

  nodestest::NodesTestApp app;
  testpeers::ScriptedPeer peer;
  NodeStoreServers store{NodeType::kMds, true};
  ClusterMap map;
  std::unique_ptr<DFS::Client> dfs;
};

std::unique_ptr<Setup> g_setup;

void SetUpServer(const benchmark::State&) { g_setup = std::make_unique<Setup>(); }
void TearDownServer(const benchmark::State&) { g_setup.reset(); }

// The library adds up the counters of all threads, so both figures are totals for the run. Failed
// operations still count in ops/s, which therefore means little unless failed is 0.
void Report(benchmark::State& state, uint64_t failed) {
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_CreateFile(benchmark::State& state) {
  Thread::SetCurrentApp(&g_setup->app);
  // The parent directory is filled in by hand and reused, so finding it is not part of the
  // measured loop.
  DFS::DirInfo dir;
  dir.owner_mds = 1;
  dir.entry_info = EntryInfo(1, "p", "d", "d", DirEntryType::kDirectory, 0);
  dir.pattern = std::make_unique<Raid0Pattern>(65536, 1, 1);
  uint64_t failed = 0;
  for (auto _ : state) {
    if (g_setup->dfs->CreateFile(dir, "obj", "key", 1, 10, "etag", false, false, "/d/obj") != OrvuErr::OK) ++failed;
  }
  Report(state, failed);
}

void BM_FillFileInfo(benchmark::State& state) {
  Thread::SetCurrentApp(&g_setup->app);
  uint64_t failed = 0;
  for (auto _ : state) {
    // A fresh result for each call, so nothing filled in by an earlier iteration carries over.
    DFS::FileInfo info;
    if (g_setup->dfs->FillFileInfo("/d/file", 1, info) != OrvuErr::OK) ++failed;
  }
  Report(state, failed);
}

void BM_ScanDir(benchmark::State& state) {
  Thread::SetCurrentApp(&g_setup->app);
  // Stays true for the whole run, so the scan is not asked to stop early.
  std::atomic<bool> running{true};
  uint64_t failed = 0;
  for (auto _ : state) {
    DFS::ScanDirArgs args;
    args.path = "/d";
    DFS::ScanDirOut out;
    OrvuErr err = g_setup->dfs->ScanDir(args, out, running, [](std::string&) { return OrvuErr::OK; });
    // The count is checked as well as the error, so a scan that loses or repeats a page is a
    // failure even if it returns OK.
    if (err != OrvuErr::OK || out.count != kScanFiles) ++failed;
  }
  Report(state, failed);
}

// Real time is used because the calling thread spends part of each operation waiting for the peer,
// which its CPU time would leave out.
BENCHMARK(BM_CreateFile)->Setup(SetUpServer)->Teardown(TearDownServer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FillFileInfo)->Setup(SetUpServer)->Teardown(TearDownServer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScanDir)->Setup(SetUpServer)->Teardown(TearDownServer)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
