// The purge of vanished clients' sessions at exit speed (no storage servers, no notifications,
// no metadata store): 10000 client sessions with 10 open files each (100000 files over 1000
// inodes, one whole-file lock per session) taken out, their locks cancelled and share counts
// given back. Reports sessions per second (items_per_second).
// LIBS: mds_sync mds_chunks mds_storage mds_session orvu_nodes orvu_message orvu_threading orvu_toolkit
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/LockDetails.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Logger.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"
#include "tests/support/SyncAppDefaults.h"

namespace {

// Builds a full session store with the timer paused, then times one client sync that empties it.
// The inodes are made once and shared by all sessions and all iterations, while Fill opens them,
// locks them and hangs the open files on the sessions. Each round therefore relies on the purge
// before it having given back the share counts and locks; otherwise they would pile up on the
// inodes.
constexpr uint32_t kSessions = 10000;
constexpr uint32_t kFilesPerSession = 10;
constexpr uint32_t kInodes = 1000;

class BenchApp : public AbstractApp, public testsupport::SyncAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  SessionStore* session_store() override { return &local; }
  SessionStore* mirrored_session_store() override { return &mirrored; }
  SessionStore local{nullptr};
  SessionStore mirrored{nullptr};
};

std::vector<std::shared_ptr<FileInode>> Inodes() {
  std::vector<std::shared_ptr<FileInode>> out;
  for (uint32_t i = 0; i < kInodes; ++i) {
    DiskFileInode rec("E" + std::to_string(i));
    auto pattern = std::make_shared<Raid0Pattern>(65536, 1, 1);
    pattern->MutableStripeOsds().push_back(101);
    rec.pattern = pattern;
    out.push_back(std::make_shared<FileInode>(rec.eid, &rec, DirEntryType::kRegularFile, 0));
  }
  return out;
}

void Fill(SessionStore& store, const std::vector<std::shared_ptr<FileInode>>& inodes) {
  for (uint32_t c = 1; c <= kSessions; ++c) {
    Session* s = store.RefSession(c, true);
    for (uint32_t f = 0; f < kFilesPerSession; ++f) {
      // Session 1 opens inodes 10 to 19, session 100 wraps round to 0 to 9; over all sessions each
      // inode is opened 100 times.
      const auto& inode = inodes[(c * kFilesPerSession + f) % kInodes];
      EntryInfo ei(1, "root", inode->eid(), "f", DirEntryType::kRegularFile, 0);
      {
        // The access count is changed under the inode's own lock, which the inner block releases
        // before the file is added to the session.
        std::unique_lock lock(inode->inode_lock());
        inode->UpdateAccess(1, 0, true);
      }
      s->file_store()->AddFile(new SessionFile(ei, nullptr, inode, 1, 0, false));
    }
    EntryLockDetails lock;
    // Client, descriptor and pid all differ from session to session, so no two sessions' locks
    // have the same owner.
    lock.client_id = c;
    lock.fd = c;
    lock.pid = static_cast<int32_t>(c);
    lock.flags = kFlockShared;
    // Ten sessions lock each inode, for example 1, 1001 and 2001 on inode 1. The locks are shared,
    // so they can be held side by side.
    inodes[c % kInodes]->flockEntry(lock);
    // Gives back the reference from RefSession, so the fill holds none when the purge starts.
    store.UnrefSession(s);
  }
}

void BM_PurgeAtExit(benchmark::State& state) {
  BenchApp app;
  Thread::SetCurrentApp(&app);
  const std::vector<std::shared_ptr<FileInode>> inodes = Inodes();
  for (auto _ : state) {
    state.PauseTiming();
    Fill(app.mirrored, inodes);
    state.ResumeTiming();
    SyncClientsContext ctx;
    CoreSync::SyncClientSessions(ctx, {}, {});
    benchmark::DoNotOptimize(ctx.err);
  }
  // One iteration purges the whole store, so three iterations count as 30000 sessions.
  state.SetItemsProcessed(state.iterations() * kSessions);
  Thread::SetCurrentApp(nullptr);
}
// The fixed count keeps the library from searching for one, which would repeat the slow, untimed
// fill many times.
BENCHMARK(BM_PurgeAtExit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
