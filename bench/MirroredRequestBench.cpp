// LIBS: mds_net orvu_testpeers mds_session mds_outcomes orvu_cluster orvu_nodes orvu_sock orvu_config orvu_message orvu_threading orvu_toolkit
// Mirrored changes through the server's request path (acceptor, stream listener, request work,
// factory, gate, session outcome slots, entry locks and completion) on loopback: a mirrored
// change is forwarded to a scripted secondary that answers at once, an unmirrored one is not.
// Reports changes per second (items_per_second) of one requester, each with its own sequence
// number.
#include <benchmark/benchmark.h>

#include <memory>

#include "tests/mds/net/MirrorRig.h"

namespace {

using namespace mirrorrig;

void Changes(benchmark::State& state, bool mirrored) {
  Rig rig;
  auto conn = rig.Connect(true, NodeType::kClient, 77);
  uint64_t seq = 1;
  for (auto _ : state) {
    TestChangeMsg m;
    m.AddMsgFlag(kMsgFlagSeqNo);
    m.set_seqno(seq);
    m.set_seqdone(seq - 1);
    m.key = static_cast<uint32_t>(seq % 64);
    m.mirrored = mirrored ? 1 : 0;
    ++seq;
    Reply r = rig.Call(conn.get(), m);
    if (r.type() != kChangeRespType) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MirroredChange(benchmark::State& state) { Changes(state, true); }
void BM_UnmirroredChange(benchmark::State& state) { Changes(state, false); }

BENCHMARK(BM_MirroredChange)->UseRealTime();
BENCHMARK(BM_UnmirroredChange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
