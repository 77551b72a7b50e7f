// The layout, probes and client requests of the tests of a mirror group beside a third server:
// servers 1 and 2 hold mirror group 1 with the mirrored directory SM, server 3 the unmirrored
// directory T3. Header-only; the probes and the mgr's side are called from the test's main
// thread while the cluster runs, a request helper from any thread that owns the client it is
// given. The mgr's side of a master switch (SetMdsState, FollowConsistencyReports, SwitchTo,
// WaitForResync) serves any mirror pair of a cluster, the crash harness's too.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace e2e::mirror3 {

inline const EntryInfo& MirroredSM() {
  static const EntryInfo sm(1, "tesk", "SM", "SM", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  return sm;
}

// A client's mkdir of name below dir (uid and gid 1000), not yet sent.
inline MkDirMsg MkDirIn(const std::string& name, const EntryInfo& dir = MirroredSM(), uint32_t mode = 040755,
                        uint32_t umask = 022) {
  MkDirMsg mk;
  mk.u = 1000;
  mk.g = 1000;
  mk.m = mode;
  mk.umask = umask;
  mk.pei = dir;
  mk.name = name;
  return mk;
}

inline const EntryInfo& FarT3() {
  static const EntryInfo t3 = e2e::moves::Dir(3, "T3");
  return t3;
}

// A seeder of server n's tree (meta) as a member of `group` (0: of none), every hash directory
// of the tree and of its replica made, the trees the format tool makes and no other; null with
// *error set when it cannot be opened.
inline std::unique_ptr<testsupport::FileSeeder> OpenSeeder(unsigned n, const std::string& meta,
                                                           uint16_t group, std::string* error) {
  *error = e2e::SeedHashDirs(meta, {"dentries", "inodes", "replica/dentries", "replica/inodes", "replica/rof"});
  if (!error->empty()) return nullptr;
  return testsupport::FileSeeder::Open(meta, n, group, error);
}

// Options::seed: every tree's hash directories, SM on the group's members, T3 on server 3.
inline std::string SeedServer(unsigned n, const std::string& meta) {
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = OpenSeeder(n, meta, n == 3 ? 0 : 1, &error);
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

// The mirrored directories ids, made on a member of group 1.
inline std::string SeedMirroredDirs(unsigned n, const std::string& meta, const std::vector<std::string>& ids) {
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = OpenSeeder(n, meta, 1, &error);
  if (!s) return error;
  std::vector<testsupport::DirSeed> dirs;
  for (const std::string& id : ids) {
    dirs.push_back(e2e::moves::Seed(id));
    dirs.back().mirrored = true;
  }
  return e2e::moves::MakeDirs(*s, dirs);
}

// Options::seed of the pair alone (no server 3): the mirrored directories SM and SN on both
// members.
inline std::string SeedPair(unsigned n, const std::string& meta) { return SeedMirroredDirs(n, meta, {"SM", "SN"}); }

// The same with SM alone. The seeder stamps a directory with the time it made it, which differs
// between the members; a test that compares their trees after an incremental resync (it passes
// over what the master did not change) seeds only what it changes.
inline std::string SeedPairSM(unsigned n, const std::string& meta) { return SeedMirroredDirs(n, meta, {"SM"}); }

// The cluster of these tests: `servers` servers with servers 1 (master) and 2 (secondary) as
// mirror group `group`, all listed by the mgr before any starts, each laid out as cleanly
// stopped and connecting from its own addresses, the trees seeded by `seed`. The test adds its
// own arguments, environment and mgr set-up.
inline e2e::MdsCluster::Options ClusterOptions(
    unsigned servers = 3, std::function<std::string(unsigned, const std::string&)> seed = SeedServer,
    uint16_t group = 1) {
  e2e::MdsCluster::Options options;
  options.servers = servers;
  options.groups = {e2e::MdsGroup{group, 1, 2}};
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

// The inode files of server n's unmirrored tree (directories, and files not inlined), or of its
// mirrored one.
inline size_t DirInodes(const e2e::MdsCluster& cluster, unsigned n, bool mirrored = false) {
  size_t count = 0;
  std::error_code ec;
  const std::string root = cluster.meta_dir(n) + (mirrored ? "/replica/inodes" : "/inodes");
  for (std::filesystem::recursive_directory_iterator it(root, ec), end;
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
// as its state downloads answer them; reach changes stay the caller's. A report on a group's
// master is refused, refusal_delay_ms after it came; the others are answered accept_delay_ms
// after they came.
inline void FollowConsistencyReports(e2e::MdsCluster& cluster, int refusal_delay_ms = 0, int accept_delay_ms = 0) {
  testpeers::TestMgr* mgr = &cluster.mgr();
  mgr->SetAnswerFn(SetOsdConsistencyStatesMsg::kMsgType, [mgr, refusal_delay_ms,
                                                         accept_delay_ms](const testpeers::MgrRecord& r) {
    testpeers::MgrAnswer answer{testpeers::MgrAnswer::kResult};
    SetOsdConsistencyStatesMsg m;
    m.set_feature_flags(r.header.feature_flags);
    if (!m.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen)) return answer;
    if (m.node_type != NodeType::kMds) return answer;
    // A report on a group's master comes from a member that still takes itself for the master
    // (frozen or cut off through the switch): refused, as the master mgr refuses it.
    bool on_master = false;
    mgr->Update([&](testpeers::MgrCluster& c) {
      for (uint16_t id : m.osd_ids) {
        for (uint16_t master : c.mds_states.masters) on_master = on_master || id == master;
      }
    });
    if (on_master) {
      answer.result = static_cast<uint32_t>(OrvuErr::PermissionDenied);
      answer.delay_ms = refusal_delay_ms;
      return answer;
    }
    for (size_t i = 0; i < m.osd_ids.size() && i < m.states.size(); ++i) {
      SetMdsState(*mgr, m.osd_ids[i], -1, m.states[i]);
    }
    answer.delay_ms = accept_delay_ms;
    return answer;
  });
}

// A client `id` of server n that the mgr lists, so that its session (and the session numbers of
// its mirrored requests) is kept.
inline std::unique_ptr<testpeers::TestClient> ListedClient(e2e::MdsCluster& cluster, unsigned n, uint32_t id) {
  cluster.mgr().ListClient(id, e2e::MdsCluster::kMgrAddr);
  testpeers::TestClient::Options options;
  options.node_id = id;
  return std::make_unique<testpeers::TestClient>(cluster.addr(n), cluster.tcp_port(n), options);
}

// The mgr names master and secondary of the cluster's one mirror group.
inline void SwitchTo(e2e::MdsCluster& cluster, uint16_t master, uint16_t secondary) {
  cluster.mgr().Update([&](testpeers::MgrCluster& m) {
    m.mds_states.masters = {master};
    m.mds_states.secondaries = {secondary};
  });
}

// Server n's view has the switch that made it secondary: it refuses a stat of the group's SM
// (served while it was master). About 4 s at most; the last reply in *last.
inline bool WaitDemoted(const e2e::MdsCluster& cluster, unsigned n, std::string* last) {
  for (int i = 0; i < 40; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testpeers::TestClient probe(cluster.addr(n), cluster.tcp_port(n));
    StatMsg stat(MirroredSM());
    const testpeers::ClientReply r = probe.Request(stat);
    *last = r.ToStr();
    if (r.status == testpeers::ClientReply::kSpecial) return true;
  }
  return false;
}

// Server n, switched to master, has run its switch settles: a stat of ei (of any entry: the gate
// refuses before the lookup) is no longer refused as switching (the line "Switch to master" comes
// before them). About 15 s at most: the settles wait up to 10 s for the last master's forwards.
inline bool WaitSettled(const e2e::MdsCluster& cluster, unsigned n, const EntryInfo& ei = EntryInfo()) {
  for (int i = 0; i < 300; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testpeers::TestClient probe(cluster.addr(n), cluster.tcp_port(n));
    StatMsg stat(ei);
    const testpeers::ClientReply r = probe.Request(stat);
    if (r.status != testpeers::ClientReply::kSpecial || r.special_text != SpecialRespMsg::kTextSwitching) return true;
  }
  return false;
}

// The mgr makes server 2 master of group 1 while a request is held at server 1, and server 1's
// view has the switch by the end: empty, or what failed.
inline std::string SwitchPastHeldMaster(e2e::MdsCluster& cluster) {
  SetMdsState(cluster.mgr(), 1, 2, -1);
  SwitchTo(cluster, 2, 1);
  if (!WaitLogged(cluster, 2, "Switch to master")) return "server 2 never switched" + cluster.Diagnostics(2);
  std::string last;
  if (!WaitDemoted(cluster, 1, &last)) return "server 1 still serves as master: " + last + cluster.Diagnostics(1);
  return "";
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

// The first resync job server n starts at or after `after` that ends well, among at most `jobs`
// (one may end interrupted while a member still comes up or changes roles), its figures in *job:
// empty, or what failed.
inline std::string WaitForResyncDone(e2e::MdsCluster& cluster, unsigned n, int64_t after, int jobs,
                                     MdsResyncJobStats* job) {
  for (int round = 0; round < jobs; ++round) {
    if (!WaitForResync(cluster, n, after, job, 120)) return "no resync job ended" + cluster.Diagnostics();
    if (job->state == static_cast<uint32_t>(MirrorResyncJob::kDone)) return "";
    after = job->start_time + 1;
  }
  return "job state " + std::to_string(job->state) + cluster.Diagnostics();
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
  if (const auto* r = reply.As<RmDirRespMsg>()) return static_cast<int>(r->value());
  return -1;
}

// A rename's flags: a link-aware client, and one that takes the open-file road (a file open
// elsewhere moves by its name alone).
constexpr uint16_t kRenameLinkAware = 0x20;
constexpr uint16_t kRenameOpenFileRoad = 0x200;

// How a test makes a file: uid and gid 1000, one target, in the client's session unless said.
struct NewFile {
  uint32_t mode = 0100644;
  uint32_t mask = 022;
  bool in_session = true;
};

// A file made as dir/name at the client's server: the reply.
inline testpeers::ClientReply MkFile(testpeers::TestClient& client, const EntryInfo& dir,
                                     const std::string& name, const NewFile& how = {}) {
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = how.mode;
  mk.mask = how.mask;
  mk.target_count = 1;
  mk.pei = dir;
  mk.name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  return how.in_session ? client.RequestInSession(mk, opts) : client.Request(mk, opts);
}

// A file of mode 0644 made in SM in the client's session: the reply.
inline testpeers::ClientReply MkFileInSM(testpeers::TestClient& client, const std::string& name) {
  return MkFile(client, MirroredSM(), name);
}

// The entry a create's or mkdir's reply made. One not made adds "name: reply" to *failed, so that
// a test can make several entries and check once.
inline EntryInfo Made(const testpeers::ClientReply& reply, const std::string& name, std::string* failed) {
  EntryInfo made;
  if (Result(reply, &made) != 0) *failed += name + ": " + reply.ToStr() + "\n";
  return made;
}

inline EntryInfo MakeFile(testpeers::TestClient& client, const EntryInfo& dir, const std::string& name,
                          std::string* failed, const NewFile& how = {}) {
  return Made(MkFile(client, dir, name, how), name, failed);
}

struct LinkOpts {
  bool in_session = true;
  // The file has names in two directories already: it lives in the rof area, inlined in neither.
  bool rof = false;
};

// A hard link to_dir/to_name of the file named dir/name: the reply.
inline testpeers::ClientReply Link(testpeers::TestClient& client, const EntryInfo& file, const EntryInfo& dir,
                                   const std::string& name, const EntryInfo& to_dir,
                                   const std::string& to_name, const LinkOpts& how = {}) {
  HardlinkMsg ln;
  ln.from = file;
  ln.from.parent_entry_id = dir.entry_id;
  ln.from.file_name = name;
  if (how.rof) ln.from.flags &= ~EntryInfo::kFlagInlined;
  ln.from_dir = dir;
  ln.from_name = name;
  ln.to_dir = to_dir;
  ln.to_name = to_name;
  return how.in_session ? client.RequestInSession(ln) : client.Request(ln);
}

// A file's rename from/old_name to to/new_name.
inline RenameMsg FileRename(const EntryInfo& from, const std::string& old_name, const EntryInfo& to,
                            const std::string& new_name) {
  RenameMsg mv;
  mv.type = DirEntryType::kRegularFile;
  mv.from = from;
  mv.to = to;
  mv.old_name = old_name;
  mv.new_name = new_name;
  return mv;
}

// The file's rename sent with the rename flags given: the reply.
inline testpeers::ClientReply MoveFile(testpeers::TestClient& client, const EntryInfo& from,
                                       const std::string& old_name, const EntryInfo& to,
                                       const std::string& new_name, uint16_t features,
                                       bool in_session = true) {
  RenameMsg mv = FileRename(from, old_name, to, new_name);
  testpeers::SendOpts opts;
  opts.feature_flags = features;
  return in_session ? client.RequestInSession(mv, opts) : client.Request(mv, opts);
}

// A file move's success: OK, or RofFile where the open-file road moved the name alone.
inline bool MoveAnswered(int result) {
  return result == 0 || result == static_cast<int>(OrvuErr::RofFile);
}

// An unlink of dir/name by a link-aware client: the result (-1 unanswered), the reply in *text.
inline int UnlinkName(testpeers::TestClient& client, const EntryInfo& dir, const std::string& name,
                      bool in_session, std::string* text) {
  UnlinkFileMsg req;
  req.pei = dir;
  req.name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  const testpeers::ClientReply reply =
      in_session ? client.RequestInSession(req, opts) : client.Request(req, opts);
  *text = reply.ToStr();
  return Result(reply, nullptr);
}

// Opens file for client_id (flags 1) at the client's server: true with its handle in *handle;
// the reply in *text.
inline bool OpenFile(testpeers::TestClient& client, const EntryInfo& file, uint32_t client_id,
                     std::string* handle, std::string* text) {
  OpenFileMsg open;
  open.ei = file;
  open.client_id = client_id;
  open.flags = 1;
  const testpeers::ClientReply reply = client.Request(open);
  *text = reply.ToStr();
  const auto* r = reply.As<OpenFileRespMsg>();
  if (r == nullptr || r->result != OrvuErr::OK) return false;
  *handle = r->fh;
  return true;
}

inline bool CloseFile(testpeers::TestClient& client, const EntryInfo& file, uint32_t client_id,
                      const std::string& handle, std::string* text) {
  CloseFileMsg close;
  close.client_id = client_id;
  close.fh = handle;
  close.ei = file;
  close.maxidx = -1;
  const testpeers::ClientReply reply = client.Request(close);
  *text = reply.ToStr();
  const auto* r = reply.As<CloseFileRespMsg>();
  return r != nullptr && r->result == OrvuErr::OK;
}

// What server n serves of ei (empty unless served) and the stat's result (-1 unanswered); parent,
// when given, asks for a directory's parent pointer too.
inline StatData StatAt(const e2e::MdsCluster& cluster, unsigned n, const EntryInfo& ei, int* result,
                       std::string* parent = nullptr) {
  testpeers::TestClient client(cluster.addr(n), cluster.tcp_port(n));
  StatMsg req(ei);
  testpeers::SendOpts opts;
  if (parent != nullptr) opts.feature_flags = StatMsg::kFlagParentInfo;
  const testpeers::ClientReply reply = client.Request(req, opts);
  const auto* r = reply.As<StatRespMsg>();
  *result = r != nullptr ? static_cast<int>(r->result) : -1;
  if (parent != nullptr && r != nullptr) *parent = r->parent_entry_id;
  return r != nullptr && r->result == OrvuErr::OK ? r->stat : StatData();
}

// The link count server n serves for ei, 0 when the stat fails.
inline uint32_t Links(const e2e::MdsCluster& cluster, unsigned n, const EntryInfo& ei) {
  int result = -1;
  return StatAt(cluster, n, ei, &result).nlink;
}

// The names of a listing that reach the entry eid.
inline size_t NamesOf(const std::map<std::string, std::string>& dir, const std::string& eid) {
  size_t n = 0;
  for (const auto& [name, id] : dir) n += id == eid ? 1 : 0;
  return n;
}

// A client's retry of a change it got no final answer to: sent again while unanswered or
// answered TryAgain, at most 100 times.
struct Resend {
  // The first try's session number, taken again; unset: none.
  std::optional<uint64_t> seqno{};
  std::optional<uint64_t> seqdone{};
  // The first try's result: the change is sent only while it is one to retry.
  int first = -1;
  // RpcSendFailed (whether the far end finished is not known) is retried too.
  bool unknown_too = false;
  std::chrono::milliseconds pause{100};
};

// change makes the request afresh for each try and sets its flags. The last result (-1
// unanswered), the last reply in *text (unchanged when nothing was sent).
inline int Retry(testpeers::TestClient& client,
                 const std::function<std::unique_ptr<NetMessage>(uint16_t* features)>& change,
                 const Resend& how, std::string* text) {
  auto again = [&how](int result) {
    return result == -1 || result == static_cast<int>(OrvuErr::TryAgain) ||
           (how.unknown_too && result == static_cast<int>(OrvuErr::RpcSendFailed));
  };
  int result = how.first;
  for (int i = 0; i < 100 && again(result); ++i) {
    uint16_t features = 0;
    std::unique_ptr<NetMessage> req = change(&features);
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    opts.seqno = how.seqno;
    opts.seqdone = how.seqdone;
    const testpeers::ClientReply reply = client.Request(*req, opts);
    result = Result(reply, nullptr);
    *text = reply.ToStr();
    if (again(result)) std::this_thread::sleep_for(how.pause);
  }
  return result;
}

// Server `back` starts again and the mgr lists it reachable; then the resync job server `master`
// runs for it is awaited (120 s), its figures in *job. Empty, or what failed.
inline std::string ReturnAndResync(e2e::MdsCluster& cluster, unsigned back, unsigned master,
                                   MdsResyncJobStats* job) {
  const int64_t since = static_cast<int64_t>(::time(nullptr));
  if (!cluster.StartServer(back)) {
    return "server " + std::to_string(back) + " did not start: " + cluster.error();
  }
  SetMdsState(cluster.mgr(), static_cast<uint16_t>(back), 0, -1);
  if (!WaitForResync(cluster, master, since, job, 120)) {
    return "no resync job ended at server " + std::to_string(master) + cluster.Diagnostics(master);
  }
  return std::string();
}

// The differences of two members' replica trees, empty when they are equal.
inline std::string ReplicaDiff(const e2e::MdsCluster& cluster, unsigned a, unsigned b) {
  return e2e::replica::Diff(e2e::replica::Tree(cluster.meta_dir(a) + "/replica"),
                            e2e::replica::Tree(cluster.meta_dir(b) + "/replica"));
}

}  // namespace e2e::mirror3
