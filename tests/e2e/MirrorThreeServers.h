// The layout and probes of the tests of a mirror group beside a third server: servers 1 and 2
// hold mirror group 1 with the mirrored directory SM, server 3 the unmirrored directory T3.
// Header-only; every call is made from the test's main thread while the cluster runs. The
// mgr's side of a master switch (SetMdsState, FollowConsistencyReports, SwitchTo,
// WaitForResync) serves any mirror pair of a cluster, the crash harness's too.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace e2e::mirror3 {

inline const EntryInfo& MirroredSM() {
  static const EntryInfo sm(1, "tesk", "SM", "SM", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  return sm;
}

inline const EntryInfo& FarT3() {
  static const EntryInfo t3 = e2e::moves::Dir(3, "T3");
  return t3;
}

// Options::seed: every tree's hash directories, SM on the group's members, T3 on server 3.
inline std::string SeedServer(unsigned n, const std::string& meta) {
  std::string error =
      e2e::SeedHashDirs(meta, {"dentries", "inodes", "rof", "replica/dentries", "replica/inodes", "replica/rof"});
  if (!error.empty()) return error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, n == 3 ? 0 : 1, &error);
  if (!s) return error;
  if (n == 3) return e2e::moves::MakeDirs(*s, {e2e::moves::Seed("T3")});
  testsupport::DirSeed sm = e2e::moves::Seed("SM");
  sm.mirrored = true;
  return e2e::moves::MakeDirs(*s, {sm});
}

inline const EntryInfo& MirroredSN() {
  static const EntryInfo sn(1, "tesk", "SN", "SN", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  return sn;
}

// Options::seed of the pair alone (no server 3): the mirrored directories SM and SN on both
// members.
inline std::string SeedPair(unsigned n, const std::string& meta) {
  std::string error =
      e2e::SeedHashDirs(meta, {"dentries", "inodes", "rof", "replica/dentries", "replica/inodes", "replica/rof"});
  if (!error.empty()) return error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 1, &error);
  if (!s) return error;
  testsupport::DirSeed sm = e2e::moves::Seed("SM");
  sm.mirrored = true;
  testsupport::DirSeed sn = e2e::moves::Seed("SN");
  sn.mirrored = true;
  return e2e::moves::MakeDirs(*s, {sm, sn});
}

// The cluster of these tests: `servers` servers with servers 1 (master) and 2 (secondary) as
// mirror group 1, all listed by the mgr before any starts, each laid out as cleanly stopped and
// connecting from its own addresses, the trees seeded by `seed`. The test adds its own
// arguments, environment and mgr set-up.
inline e2e::MdsCluster::Options ClusterOptions(
    unsigned servers = 3, std::function<std::string(unsigned, const std::string&)> seed = SeedServer) {
  e2e::MdsCluster::Options options;
  options.servers = servers;
  options.groups = {e2e::MdsGroup{1, 1, 2}};
  options.list_servers = true;
  options.clean_stop = true;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = std::move(seed);
  return options;
}

// Options::mgr_setup: a mirrored directory made under a mirrored parent goes to mirror group
// `group`, an unmirrored one to server `node`; 0 leaves that pool as the mgr has it.
inline std::function<void(testpeers::MgrCluster&)> NewDirsAt(uint16_t group, uint16_t node) {
  return [group, node](testpeers::MgrCluster& m) {
    if (group != 0) {
      m.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaMirrorGroups)] =
          CapacityLayerMap{{0, {std::list<uint16_t>{group}, {}, {}, {}}}};
    }
    if (node != 0) {
      m.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
          CapacityLayerMap{{0, {std::list<uint16_t>{node}, {}, {}, {}}}};
    }
  };
}

// True once pid ended by itself (a kill point) within the poll bound; it is not reaped.
inline bool DiedByItself(pid_t pid) {
  for (int round = 0; round < e2e::kPollRounds; ++round) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

inline bool WaitLogged(const e2e::MdsCluster& cluster, unsigned n, const std::string& line, size_t times = 1) {
  for (int i = 0; i < e2e::kPollRounds * 2; ++i) {
    if (e2e::Count(e2e::Slurp(cluster.log_path(n)), line) >= times) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

// name -> entry id of a directory's listing at server n; `ok` false when it was not served
// within about 25 s; text, when given, receives the last reply.
inline std::map<std::string, std::string> Listing(const e2e::MdsCluster& cluster, unsigned n, const EntryInfo& dir,
                                                  bool* ok, std::string* text = nullptr) {
  std::map<std::string, std::string> out;
  *ok = false;
  testpeers::TestClient client(cluster.addr(n), cluster.tcp_port(n));
  for (int i = 0; i < 250 && !*ok; ++i) {
    ListDirFromOffsetMsg list;
    list.ei = dir;
    list.max = 1000;
    list.filter_dots = true;
    const testpeers::ClientReply reply = client.Request(list);
    const auto* r = reply.As<ListDirFromOffsetRespMsg>();
    if (text != nullptr) *text = reply.ToStr();
    if (r == nullptr || r->result != OrvuErr::OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (size_t k = 0; k < r->names.get().size(); ++k) {
      out[r->names.get()[k]] = k < r->eids.get().size() ? r->eids.get()[k] : std::string("?");
    }
    *ok = true;
  }
  return out;
}

// The directory inode files of server n's unmirrored tree.
inline size_t DirInodes(const e2e::MdsCluster& cluster, unsigned n) {
  size_t count = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(cluster.meta_dir(n) + "/inodes", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) ++count;
  }
  return count;
}

// The mgr's reachability and consistency of a metadata server; < 0 leaves it.
inline void SetMdsState(testpeers::TestMgr& mgr, uint16_t node, int reach, int consistency) {
  mgr.Update([&](testpeers::MgrCluster& c) {
    auto id = c.mds_states.ids.begin();
    auto r = c.mds_states.reach.begin();
    auto s = c.mds_states.consistency.begin();
    for (; id != c.mds_states.ids.end(); ++id, ++r, ++s) {
      if (*id != node) continue;
      if (reach >= 0) *r = static_cast<uint8_t>(reach);
      if (consistency >= 0) *s = static_cast<uint8_t>(consistency);
    }
  });
}

// The mgr answers the consistency reports the masters send for their buddies and keeps them,
// as its state downloads answer them; reach changes stay the caller's.
inline void FollowConsistencyReports(e2e::MdsCluster& cluster) {
  testpeers::TestMgr* mgr = &cluster.mgr();
  mgr->SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});
  mgr->SetRecordSink([mgr](const testpeers::MgrRecord& r) {
    if (r.udp || r.type != SetOsdConsistencyStatesMsg::kMsgType) return;
    SetOsdConsistencyStatesMsg m;
    m.set_feature_flags(r.header.feature_flags);
    if (!m.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen)) return;
    if (m.node_type != NodeType::kMds) return;
    for (size_t i = 0; i < m.osd_ids.size() && i < m.states.size(); ++i) {
      SetMdsState(*mgr, m.osd_ids[i], -1, m.states[i]);
    }
  });
}

// The mgr names master and secondary of the cluster's one mirror group.
inline void SwitchTo(e2e::MdsCluster& cluster, uint16_t master, uint16_t secondary) {
  cluster.mgr().Update([&](testpeers::MgrCluster& m) {
    m.mds_states.masters = {master};
    m.mds_states.secondaries = {secondary};
  });
}

// The mgr's consistency state of a metadata server (-1 when it lists none).
inline int MdsConsistency(testpeers::TestMgr& mgr, uint16_t node) {
  int out = -1;
  mgr.Update([&](testpeers::MgrCluster& c) {
    auto id = c.mds_states.ids.begin();
    auto s = c.mds_states.consistency.begin();
    for (; id != c.mds_states.ids.end() && s != c.mds_states.consistency.end(); ++id, ++s) {
      if (*id == node) out = *s;
    }
  });
  return out;
}

// The figures of the last resync job server n started at or after `after` (seconds since the
// epoch) and ended; a refused start, while the buddy was not reachable yet, is passed over.
// False after `seconds`. The bound is one of time, not of rounds: a server whose workers a job
// holds answers a request only at the client's time-out. 300 s by default: 14 cases side by side
// on a loaded machine have been seen standing still for 150 s together.
inline bool WaitForResync(e2e::MdsCluster& cluster, unsigned n, int64_t after, MdsResyncJobStats* out,
                          int seconds = 300) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      testpeers::TestClient admin(cluster.addr(n), cluster.tcp_port(n));
      GetMdsResyncStatsMsg req;
      const testpeers::ClientReply reply = admin.Request(req);
      if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
        if (r->stats.end_time != 0 && r->stats.state != MirrorResyncJob::kRefused && r->stats.start_time >= after) {
          *out = r->stats;
          return true;
        }
      }
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// The typed result of a change's reply (the result field of the kind's answer; the made entry
// of a create or mkdir), -1 without one.
inline int Result(const testpeers::ClientReply& reply, EntryInfo* made) {
  if (const auto* r = reply.As<MkFileRespMsg>()) {
    if (made != nullptr) *made = r->entry;
    return static_cast<int>(r->result);
  }
  if (const auto* r = reply.As<MkDirRespMsg>()) {
    if (made != nullptr) *made = r->entry;
    return static_cast<int>(r->result);
  }
  if (const auto* r = reply.As<UnlinkFileRespMsg>()) return static_cast<int>(r->value());
  if (const auto* r = reply.As<RenameRespMsg>()) return static_cast<int>(r->value());
  if (const auto* r = reply.As<SetAttrRespMsg>()) return static_cast<int>(r->value());
  if (const auto* r = reply.As<HardlinkRespMsg>()) return static_cast<int>(r->value());
  return -1;
}

// A file of mode 0644 (uid and gid 1000, one target) made in SM in the client's session: the reply.
inline testpeers::ClientReply MkFileInSM(testpeers::TestClient& client, const std::string& name) {
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = MirroredSM();
  mk.name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  return client.RequestInSession(mk, opts);
}

}  // namespace e2e::mirror3
