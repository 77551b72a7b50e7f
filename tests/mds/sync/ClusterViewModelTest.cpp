// The server's view of the cluster against a model of what the mgr told it last: seeded runs of
// pulled downloads from the test mgr (node lists, target mapping, target states and groups, the
// metadata-server and pool capacity layers) and of pushed updates through the server's factory
// and handlers (node removal, target mapping and unmapping), hostile ones among them, each
// followed by the choices a new directory's owner and a new file's targets are made from. After
// every step the stores must equal the model and every choice must be one the layers allow.
// The mirror groups of both kinds follow pulled group lists (hostile content among them) and
// pushed single groups; their capacity layers, with the pool's standby and erasure-coding ones,
// feed a mirrored directory's owner and the groups of a new file in a buddy-mirrored, standby or
// erasure-coded directory, made by the directory inode's own stripe-pattern creation.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/net/message/MapUpdateMsgs.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/Node.h"
#include "common/threading/Thread.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/DirInode.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/sync/SyncNetApp.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StoreAppDefaults.h"

using synctest::SyncTestApp;
using testpeers::MgrCluster;
using testpeers::TestMgr;

namespace {

constexpr const char* kMgrIp = synctest::kNetMgrIp;
constexpr const char* kStranger = "10.250.0.77";
constexpr uint16_t kPool = 1;     // the default pool every test application has
constexpr uint16_t kNoPool = 77;  // a pool nobody created
constexpr uint32_t kNoNode = 77;  // a storage server nobody registered
constexpr uint32_t kLocal = SyncTestApp::kLocalId;
constexpr int kSteps = 70;
constexpr uint32_t kMiB = 1 << 20;

using Layers = std::array<std::set<uint16_t>, 4>;  // Normal, Low, Emergency, Abnormal
using Lists = std::vector<std::list<uint16_t>>;

Layers ToLayers(const Lists& lists) {
  Layers out;
  for (size_t i = 0; i < lists.size() && i < out.size(); ++i) out[i].insert(lists[i].begin(), lists[i].end());
  return out;
}
Lists ToLists(const Layers& layers) {
  Lists out;
  for (const auto& l : layers) out.emplace_back(l.begin(), l.end());
  return out;
}

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

std::string Wire(const NetMessage& msg) {
  char wire[8192];
  bool ok = false;
  uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
  EXPECT_TRUE(ok);
  return std::string(wire, len);
}

// Everything the model follows, as the server's stores hold it.
struct View {
  std::map<uint32_t, uint16_t> mds;  // node id -> tcp port
  std::map<uint32_t, uint16_t> oss;
  std::map<uint16_t, uint32_t> mapping;
  std::map<uint16_t, std::pair<uint8_t, uint8_t>> states;  // reach, consistency
  std::list<uint16_t> group_ids, masters, secondaries;
  Layers mds_layers;
  Layers pool_layers;
  std::set<uint16_t> members;
  std::list<uint16_t> mds_group_ids, mds_masters, mds_secondaries;
  Layers mds_group_layers;
  Layers mirror_layers;  // the pool's storage mirror groups
  std::set<uint16_t> pool_groups;
  Layers standby_layers;
  Layers ec_layers;
  std::map<uint16_t, uint32_t> ec_width;  // erasure-coding group id -> k + m

  bool operator==(const View&) const = default;

  std::string ToStr() const {
    std::ostringstream s;
    auto layers = [&s](const Layers& l) {
      for (const auto& set : l) {
        s << "[";
        for (uint16_t id : set) s << id << " ";
        s << "]";
      }
    };
    s << "mds:";
    for (auto [id, port] : mds) s << " " << id << "@" << port;
    s << "\noss:";
    for (auto [id, port] : oss) s << " " << id << "@" << port;
    s << "\nmap:";
    for (auto [t, n] : mapping) s << " " << t << "->" << n;
    s << "\nstates:";
    for (auto [t, st] : states) s << " " << t << "=" << int(st.first) << "/" << int(st.second);
    auto groups = [&s](const std::list<uint16_t>& ids, const std::list<uint16_t>& ms,
                       const std::list<uint16_t>& ss) {
      auto m = ms.begin();
      auto sec = ss.begin();
      for (uint16_t g : ids)
        s << " " << g << "(" << (m != ms.end() ? *m++ : 0) << "," << (sec != ss.end() ? *sec++ : 0) << ")";
    };
    s << "\ngroups:";
    groups(group_ids, masters, secondaries);
    s << "\nmds groups:";
    groups(mds_group_ids, mds_masters, mds_secondaries);
    s << "\nmds layers: ";
    layers(mds_layers);
    s << "\npool layers: ";
    layers(pool_layers);
    s << "\nmembers:";
    for (uint16_t t : members) s << " " << t;
    s << "\nmds group layers: ";
    layers(mds_group_layers);
    s << "\nmirror layers: ";
    layers(mirror_layers);
    s << "\npool groups:";
    for (uint16_t g : pool_groups) s << " " << g;
    s << "\nstandby layers: ";
    layers(standby_layers);
    s << "\nec layers: ";
    layers(ec_layers);
    s << "\nec groups:";
    for (auto [g, w] : ec_width) s << " " << g << "/" << w;
    return s.str();
  }
};

// What the latest accepted update says, store by store.
struct Model : View {
  void DropTarget(uint16_t t) {
    if (mapping.erase(t) == 0) return;
    if (members.erase(t) != 0) {
      for (auto& l : pool_layers) l.erase(t);
    }
    states.erase(t);
  }
  void RemoveOss(uint32_t id) {
    if (oss.erase(id) == 0) return;
    std::vector<uint16_t> held;
    for (auto [t, n] : mapping) {
      if (n == id) held.push_back(t);
    }
    for (uint16_t t : held) DropTarget(t);
  }
  void RemoveMds(uint32_t id) {
    if (mds.erase(id) == 0) return;
    for (auto& l : mds_layers) l.erase(id);
  }
  // One pushed pair; the result the server must answer for it.
  OrvuErr MapPair(uint16_t t, uint16_t pool, uint32_t node) {
    if (t == 0) return OrvuErr::InvalidArgument;  // 0 is no target
    if (mapping.count(t)) {
      mapping[t] = node;
      return OrvuErr::OK;
    }
    if (!members.count(t)) {
      if (pool != kPool) return OrvuErr::UnknownPool;
      members.insert(t);
      bool held = false;
      for (const auto& l : pool_layers) held = held || l.count(t);
      if (!held) pool_layers[1].insert(t);
    }
    mapping[t] = node;
    states.emplace(t, std::make_pair(uint8_t{1}, uint8_t{0}));
    return OrvuErr::OK;
  }
  using GroupMap = std::map<uint16_t, std::pair<uint16_t, uint16_t>>;
  static GroupMap ToMap(const std::list<uint16_t>& ids, const std::list<uint16_t>& ms,
                        const std::list<uint16_t>& ss) {
    GroupMap out;
    auto m = ms.begin();
    auto sec = ss.begin();
    for (auto id = ids.begin(); id != ids.end() && m != ms.end() && sec != ss.end(); ++id, ++m, ++sec)
      out[*id] = {*m, *sec};  // a repeated id keeps its last group
    return out;
  }
  static void FromMap(const GroupMap& groups, std::list<uint16_t>& ids, std::list<uint16_t>& ms,
                      std::list<uint16_t>& ss) {
    ids.clear();
    ms.clear();
    ss.clear();
    for (const auto& [id, g] : groups) {
      ids.push_back(id);
      ms.push_back(g.first);
      ss.push_back(g.second);
    }
  }
  // Pulled group lists replace the groups whole, as they come: nothing in them is checked. A
  // group no longer listed leaves the metadata group layers, or the pool and its mirror layers.
  void TakeGroups(bool mds_kind, const testpeers::MgrStates& s) {
    const GroupMap fresh = ToMap(s.group_ids, s.masters, s.secondaries);
    const GroupMap former = mds_kind ? ToMap(mds_group_ids, mds_masters, mds_secondaries)
                                     : ToMap(group_ids, masters, secondaries);
    for (const auto& [id, g] : former) {
      if (fresh.count(id)) continue;
      if (mds_kind) {
        for (auto& l : mds_group_layers) l.erase(id);
      } else if (pool_groups.erase(id) != 0) {
        for (auto& l : mirror_layers) l.erase(id);
      }
    }
    if (mds_kind) {
      FromMap(fresh, mds_group_ids, mds_masters, mds_secondaries);
    } else {
      FromMap(fresh, group_ids, masters, secondaries);
    }
  }
  // The layers without the ids the group map does not hold: what a group choice draws from.
  static Layers HeldOnly(const Layers& layers, const std::set<uint16_t>& held) {
    Layers out;
    for (size_t i = 0; i < out.size(); ++i) {
      for (uint16_t id : layers[i]) {
        if (held.count(id)) out[i].insert(id);
      }
    }
    return out;
  }
  // The first group in ascending id that names the member; 0 when none does.
  static uint16_t GroupOf(const GroupMap& groups, uint16_t member) {
    for (const auto& [id, g] : groups) {
      if (g.first == member || g.second == member) return id;
    }
    return 0;
  }
  static bool HeldByALayer(const Layers& l, uint16_t id) {
    for (const auto& set : l) {
      if (set.count(id)) return true;
    }
    return false;
  }
  // One pushed group: the result and the group id the server must answer. Members are looked up
  // in the target mapping or, for a metadata group, in the registry (the local server included).
  std::pair<uint32_t, uint16_t> MapGroup(bool mds_kind, uint16_t id, uint16_t master, uint16_t slave,
                                         bool allow_update) {
    auto refuse = [](OrvuErr e) { return std::make_pair(static_cast<uint32_t>(e), uint16_t{0}); };
    GroupMap groups = mds_kind ? ToMap(mds_group_ids, mds_masters, mds_secondaries)
                               : ToMap(group_ids, masters, secondaries);
    if (id != 0 && !allow_update && groups.count(id)) return refuse(OrvuErr::AlreadyExist);
    if (master == slave) return refuse(OrvuErr::InvalidArgument);
    if (!mds_kind && (!mapping.count(master) || !mapping.count(slave))) return refuse(OrvuErr::UnknownOsd);
    // Metadata groups' members are not checked (the mgr may push a group before the node list
    // that names its new member arrives).
    const uint16_t master_group = GroupOf(groups, master);
    if (master_group != 0 && master_group != id) return refuse(OrvuErr::InUse);
    const uint16_t slave_group = GroupOf(groups, slave);
    if (slave_group != 0 && (slave_group != id || master_group == 0)) return refuse(OrvuErr::InUse);
    if (id == 0) id = groups.empty() ? 1 : static_cast<uint16_t>(groups.rbegin()->first + 1);
    groups[id] = {master, slave};
    if (mds_kind) {
      FromMap(groups, mds_group_ids, mds_masters, mds_secondaries);
      if (!HeldByALayer(mds_group_layers, id)) mds_group_layers[1].insert(id);
    } else {
      FromMap(groups, group_ids, masters, secondaries);
      // The group joins the pool of its master target, entering Low unless a layer has it.
      if (members.count(master) && pool_groups.insert(id).second && !HeldByALayer(mirror_layers, id))
        mirror_layers[1].insert(id);
    }
    return {static_cast<uint32_t>(OrvuErr::OK), id};
  }
};

// Checks one ChooseOsds result against the layer rules; empty when it is one the layers allow.
std::string JudgeChoice(const Layers& layers, uint32_t count, const std::list<uint16_t>& pref,
                        uint32_t minimum, const std::vector<uint16_t>& got) {
  const std::set<uint16_t>& normal = layers[0];
  const std::set<uint16_t>& low = layers[1];
  const std::set<uint16_t>& emergency = layers[2];
  std::set<uint16_t> usable;
  for (int i = 0; i < 3; ++i) usable.insert(layers[i].begin(), layers[i].end());
  std::set<uint16_t> seen;
  for (uint16_t id : got) {
    if (!seen.insert(id).second) return "chose " + std::to_string(id) + " twice";
    if (!usable.count(id)) return "chose " + std::to_string(id) + ", which no usable layer holds";
  }
  if (got.size() > count) return "chose more than asked";
  auto taken_from = [&](const std::set<uint16_t>& layer) {
    size_t n = 0;
    for (uint16_t id : got) n += layer.count(id);
    return n;
  };
  std::set<uint16_t> pref_usable;
  for (uint16_t id : pref) {
    if (usable.count(id)) pref_usable.insert(id);
  }
  if (!pref.empty() && !pref_usable.empty()) {
    for (uint16_t id : got) {
      if (!pref_usable.count(id)) return "filled a preferred choice with " + std::to_string(id);
    }
    if (got.size() != std::min<size_t>(count, pref_usable.size())) return "too few preferred members";
    return "";
  }
  if (!pref.empty()) {
    // Nothing preferred is usable: every layer in turn, Emergency included.
    if (got.size() != std::min<size_t>(count, usable.size())) return "relaxed pass left usable members";
    if (taken_from(normal) != std::min<size_t>(count, normal.size())) return "relaxed pass skipped Normal";
    return "";
  }
  if (!normal.empty()) {
    if (taken_from(emergency) != 0) return "took Emergency while Normal has members";
    if (taken_from(normal) != std::min<size_t>(count, normal.size())) return "did not fill from Normal first";
    if (got.size() != std::min<size_t>(count, normal.size() + low.size())) return "did not go on to Low";
    return "";
  }
  const size_t from_low = std::min<size_t>(count, low.size());
  if (taken_from(low) != from_low) return "did not fill from Low first";
  const size_t want = from_low < minimum ? std::min<size_t>(count, from_low + emergency.size()) : from_low;
  if (got.size() != want) return "Emergency not asked as the minimum demands";
  return "";
}

// The directory inode asks the application of its thread for the pools and the erasure-coding
// groups; this one answers with the server's own stores, so a new file draws from what the
// sync and the pushes filled. Current only for the duration of one file creation.
class StoreView : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  StoreView(PoolStore* pools, ECMapper* ec) : pools_(pools), ec_(ec), former_(Thread::CurrentApp()) {
    Thread::SetCurrentApp(this);
  }
  ~StoreView() override { Thread::SetCurrentApp(former_); }
  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;
  void Run() override {}
  void StopModules() override {}
  PoolStore* pool_store() override { return pools_; }
  ECMapper* ec_mapper() override { return ec_; }

 private:
  PoolStore* pools_;
  ECMapper* ec_;
  AbstractApp* former_;
};

class ClusterViewModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!synctest::CanBind(kMgrIp)) GTEST_SKIP() << "the test network is not configured here";
    mgr_ = std::make_unique<TestMgr>(kMgrIp);
    app_.AddMgr(kMgrIp, mgr_->tcp_port(), mgr_->udp_port());
    app_.mds_layers_obj.SetSeed(GetParam());
    app_.mds_group_layers_obj.SetSeed(GetParam() * 3 + 2);
    app_.pool_store.GetPool(kPool)->mirror_layers->SetSeed(GetParam() * 5 + 3);
    app_.pool_store.GetPool(kPool)->standby_layers->SetSeed(GetParam() * 11 + 4);
    app_.pool_store.GetPool(kPool)->ec_layers->SetSeed(GetParam() * 13 + 5);
    app_.pool_store.GetPool(kPool)->osd_layers->SetSeed(GetParam() * 7 + 1);
    model_ = Model();
    static_cast<View&>(model_) = Read();
  }
  void TearDown() override { mgr_.reset(); }

  View Read() {
    View v;
    for (const auto& n : app_.mds.RefAllNodes()) {
      if (n->num_id() != kLocal) v.mds[n->num_id()] = n->port_tcp();
    }
    for (const auto& n : app_.oss.RefAllNodes()) v.oss[n->num_id()] = n->port_tcp();
    app_.osd_mapper.GetMapping(v.mapping);
    std::list<uint16_t> ids;
    std::list<uint8_t> reach, cons;
    std::string text;
    app_.osd_states.GetStatesAsLists(ids, reach, cons, text, false, "");
    auto r = reach.begin();
    auto c = cons.begin();
    for (uint16_t id : ids) v.states[id] = {*r++, *c++};
    app_.osd_groups.GetMappingAsLists(v.group_ids, v.masters, v.secondaries);
    v.mds_layers = ToLayers(app_.mds_layers_obj.getPoolsAsLists());
    std::shared_ptr<Pool> pool = app_.pool_store.GetPool(kPool);
    v.pool_layers = ToLayers(pool->osd_layers->getPoolsAsLists());
    v.members = pool->osds();
    app_.mds_groups.GetMappingAsLists(v.mds_group_ids, v.mds_masters, v.mds_secondaries);
    v.mds_group_layers = ToLayers(app_.mds_group_layers_obj.getPoolsAsLists());
    v.mirror_layers = ToLayers(pool->mirror_layers->getPoolsAsLists());
    v.pool_groups = pool->groups();
    v.standby_layers = ToLayers(pool->standby_layers->getPoolsAsLists());
    v.ec_layers = ToLayers(pool->ec_layers->getPoolsAsLists());
    for (uint16_t g = 0; g <= 7; ++g) {
      const ECGroup group = app_.ec.GetECGroup(g);
      if (group.mode_k + group.mode_m != 0 || group.master_osd != 0) v.ec_width[g] = group.mode_k + group.mode_m;
    }
    return v;
  }

  // A datagram from `from` through the server's factory and handler; whether the factory took it.
  bool DeliverWire(const std::string& wire, const char* from, std::vector<std::string>* sent = nullptr,
                   bool processed = true) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (in->msg_type() == 0) return false;
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[65536];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    EXPECT_EQ(in->Process(ctx), processed);
    if (sent != nullptr) *sent = sink.sent;
    return true;
  }

  std::vector<uint32_t> PushMap(const MapOsdsMsg& msg) {
    std::vector<std::string> sent;
    EXPECT_TRUE(DeliverWire(Wire(msg), kMgrIp, &sent));
    if (sent.size() != 1) return {};
    MapOsdsRespMsg resp;
    resp.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
    if (!resp.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen)) return {};
    return resp.results.get();
  }

  // A pushed group through the factory and handler: the answered result and group id.
  std::pair<uint32_t, uint16_t> PushGroup(const SetMirrorGroupMsg& msg) {
    std::vector<std::string> sent;
    EXPECT_TRUE(DeliverWire(Wire(msg), kMgrIp, &sent));
    if (sent.size() != 1) return {0xFFFFFFFFu, 0};
    SetMirrorGroupRespMsg resp;
    resp.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
    if (!resp.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen)) return {0xFFFFFFFEu, 0};
    return {resp.result, resp.group_id};
  }
  static SetMirrorGroupMsg GroupMsg(uint32_t node_type, uint16_t id, uint16_t master, uint16_t secondary,
                                    bool allow_update) {
    SetMirrorGroupMsg msg;
    msg.node_type = node_type;
    msg.group_id = id;
    msg.master = master;
    msg.secondary = secondary;
    msg.allow_update = allow_update;
    return msg;
  }

  // A new file's stripe pattern in a directory of the type, as file creation asks for it.
  std::unique_ptr<StripePattern> NewFilePattern(StripePatternType type, uint32_t dir_targets,
                                                const std::list<uint16_t>* pref, uint32_t targets, OrvuErr& err) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(type, kMiB, kPool, dir_targets);
    DirInode dir("D-m", 040755, 0, 0, kLocal, 0, 0, *p, false, false, false, 0);
    StoreView view(&app_.pool_store, &app_.ec);
    return dir.CreateFileStripePattern(pref, targets, 0, 0, err);
  }

  static std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, uint16_t tcp) {
    return std::make_shared<Node>(name, id, tcp - 1, tcp, std::list<NicAddress>{}, nullptr);
  }

  // ---- the steps: each applies one update to the server and to the model ----

  void PullNodes(bool mds_kind) {
    std::map<uint32_t, uint16_t> list;
    const std::vector<uint32_t> ids =
        mds_kind ? std::vector<uint32_t>{4, 5, 6, 7, 8} : std::vector<uint32_t>{9, 10, 11};
    for (uint32_t id : ids) {
      if (rng_() % 3 != 0) list[id] = static_cast<uint16_t>(8100 + rng_() % 3 * 10);
    }
    std::vector<std::shared_ptr<Node>> nodes;
    for (auto [id, port] : list)
      nodes.push_back(MakeNode((mds_kind ? "mds-" : "oss-") + std::to_string(id), id, port));
    mgr_->Update([&](MgrCluster& c) { (mds_kind ? c.mds : c.oss) = nodes; });
    Note(std::string("pull ") + (mds_kind ? "mds" : "oss") + " nodes");
    ASSERT_TRUE(mds_kind ? CoreSync::DownloadAndSyncMdsNodes() : CoreSync::DownloadAndSyncOssNodes());
    auto& known = mds_kind ? model_.mds : model_.oss;
    std::vector<uint32_t> gone;
    for (auto [id, port] : known) {
      if (!list.count(id)) gone.push_back(id);
    }
    for (uint32_t id : gone) mds_kind ? model_.RemoveMds(id) : model_.RemoveOss(id);
    known = list;
  }

  void PullMapping() {
    std::list<uint16_t> osds;
    std::list<uint32_t> nodes;
    std::map<uint16_t, uint32_t> want;
    for (uint16_t t = 101; t <= 106; ++t) {
      if (rng_() % 3 == 0) continue;
      const uint32_t node = rng_() % 5 == 0 ? kNoNode : 9 + rng_() % 3;
      osds.push_back(t);
      nodes.push_back(node);
      want[t] = node;
    }
    if (!osds.empty() && rng_() % 4 == 0) {
      // The same target again: the later pair wins.
      osds.push_back(osds.front());
      nodes.push_back(10);
      want[osds.front()] = 10;
    }
    if (rng_() % 5 == 0) osds.push_back(107);  // a target without a node: ignored
    mgr_->Update([&](MgrCluster& c) {
      c.osd_ids = osds;
      c.osd_nodes = nodes;
    });
    Note("pull mapping");
    ASSERT_TRUE(CoreSync::DownloadAndSyncOsdMappings());
    if (want == model_.mapping) return;
    model_.mapping = want;
    for (auto [t, n] : want) model_.states.emplace(t, std::make_pair(uint8_t{2}, uint8_t{0}));
  }

  void PullStates() {
    testpeers::MgrStates s;
    std::map<uint16_t, std::pair<uint8_t, uint8_t>> want;
    for (uint16_t t = 101; t <= 106; ++t) {
      if (rng_() % 4 == 0) continue;
      const auto st = std::make_pair(static_cast<uint8_t>(rng_() % 3), static_cast<uint8_t>(rng_() % 3));
      s.ids.push_back(t);
      s.reach.push_back(st.first);
      s.consistency.push_back(st.second);
      want[t] = st;
    }
    const std::string groups = RandomGroups({101, 102, 103, 104, 105, 106}, 107, s);
    const bool lopsided = rng_() % 6 == 0;
    if (lopsided) s.reach.push_back(0);  // one reach byte more than ids: refused whole
    mgr_->Update([&](MgrCluster& c) { c.oss_states = s; });
    Note(std::string(lopsided ? "pull lopsided states" : "pull states") + groups);
    Time last;
    ASSERT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
    if (lopsided) return;
    model_.states = want;
    model_.TakeGroups(false, s);
  }

  // Mirror groups over disjoint pairs of members, formed and dissolved at random; now and then
  // content no mgr should send: a member paired with itself, a member in two groups, group id 0,
  // a member nobody knows, one id twice. The lists are taken as they come, so the choices below
  // must cope with whatever they hold.
  std::string RandomGroups(const std::array<uint16_t, 6>& members, uint16_t stranger, testpeers::MgrStates& s) {
    for (uint16_t g = 1; g <= 3; ++g) {
      if (rng_() % 2 == 0) continue;
      s.group_ids.push_back(g);
      s.masters.push_back(members[2 * g - 2]);
      s.secondaries.push_back(members[2 * g - 1]);
    }
    auto add = [&s](uint16_t g, uint16_t m, uint16_t sec) {
      s.group_ids.push_back(g);
      s.masters.push_back(m);
      s.secondaries.push_back(sec);
    };
    switch (rng_() % 10) {
      case 0:
        add(4, members[0], members[0]);
        return " (a member paired with itself)";
      case 1:
        add(5, members[1], members[2]);
        return " (members in two groups)";
      case 2:
        add(0, members[4], members[5]);
        return " (group id 0)";
      case 3:
        add(6, stranger, members[3]);
        return " (a member nobody knows)";
      case 4:
        add(2, members[5], members[0]);
        return " (group 2 twice or late)";
      default:
        return "";
    }
  }

  void PullMdsGroups() {
    testpeers::MgrStates s;
    for (uint16_t id : {uint16_t(kLocal), uint16_t(4), uint16_t(5), uint16_t(6), uint16_t(7), uint16_t(8)}) {
      s.ids.push_back(id);
      s.reach.push_back(static_cast<uint8_t>(rng_() % 3));
      s.consistency.push_back(static_cast<uint8_t>(rng_() % 3));
    }
    const std::string groups = RandomGroups({4, 5, 6, 7, 8, uint16_t(kLocal)}, uint16_t(kNoNode), s);
    const bool lopsided = rng_() % 6 == 0;
    if (lopsided) s.secondaries.push_back(4);  // one secondary more than groups: refused whole
    mgr_->Update([&](MgrCluster& c) { c.mds_states = s; });
    Note(std::string(lopsided ? "pull lopsided mds groups" : "pull mds groups") + groups);
    OsdConsistencyState state{};
    Time last;
    ASSERT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, false, last, false));
    if (!lopsided) model_.TakeGroups(true, s);
  }

  // The capacity layers of a group kind; group ids 4 to 6 are in no well-formed group list.
  enum class GroupKind { kMds, kMirror, kStandby, kEC };
  void PullGroupLayers(GroupKind kind) {
    static const std::map<GroupKind, std::pair<CapacityPoolQueryType, const char*>> kQueries = {
        {GroupKind::kMds, {CapacityPoolQueryType::kMetaMirrorGroups, "mds group"}},
        {GroupKind::kMirror, {CapacityPoolQueryType::kOsdMirrorGroups, "mirror"}},
        {GroupKind::kStandby, {CapacityPoolQueryType::kOsdStandbyGroups, "standby"}},
        {GroupKind::kEC, {CapacityPoolQueryType::kOsdEcGroups, "ec"}}};
    const auto [query, name] = kQueries.at(kind);
    const Layers l = RandomLayers({1, 2, 3, 4, 5, 6}, 6);
    const bool mds_kind = kind == GroupKind::kMds;
    const bool stray_pool = !mds_kind && rng_() % 5 == 0;
    mgr_->Update([&](MgrCluster& c) {
      CapacityLayerMap map{{mds_kind ? uint16_t{0} : kPool, ToLists(l)}};
      if (stray_pool) map[kNoPool] = ToLists(RandomLayers({1, 2}, 2));
      c.capacity_layers[static_cast<int32_t>(query)] = map;
    });
    Note(std::string("pull ") + name + " layers" + (stray_pool ? " with a stray pool" : ""));
    switch (kind) {
      case GroupKind::kMds:
        ASSERT_TRUE(CoreSync::UpdateMetaMirrorCapacityPools());
        break;
      // A pool nobody created is reported; the known pool still takes its layers.
      case GroupKind::kMirror:
        EXPECT_EQ(CoreSync::UpdateOsdMirrorCapacityPools(), !stray_pool) << trail_;
        break;
      case GroupKind::kStandby:
        EXPECT_EQ(CoreSync::UpdateOsdStandbyCapacityPools(), !stray_pool) << trail_;
        break;
      case GroupKind::kEC:
        EXPECT_EQ(CoreSync::UpdateOsdECCapacityPools(), !stray_pool) << trail_;
        break;
    }
    bool all_empty = true;
    for (const auto& set : l) all_empty = all_empty && set.empty();
    // An empty download keeps the metadata groups' and the default pool's mirror and
    // erasure-coding layers; standby layers take it.
    Layers& mine = kind == GroupKind::kMds      ? model_.mds_group_layers
                   : kind == GroupKind::kMirror ? model_.mirror_layers
                   : kind == GroupKind::kStandby ? model_.standby_layers
                                                 : model_.ec_layers;
    if (!all_empty || kind == GroupKind::kStandby) mine = l;
  }

  // Erasure-coding groups, now and then one of no width: a new file whose first group it is
  // cannot be spread.
  void PullECGroups() {
    std::list<uint16_t> ids;
    std::list<ECGroup> groups;
    std::map<uint16_t, uint32_t> want;
    for (uint16_t g = 1; g <= 6; ++g) {
      if (rng_() % 2 == 0) continue;
      const bool hollow = rng_() % 5 == 0;
      ECGroup group{static_cast<uint16_t>(hollow ? 0 : 2), static_cast<uint16_t>(hollow ? 0 : 1),
                    static_cast<uint16_t>(100 + g), {static_cast<uint16_t>(100 + g), 105, 106}};
      ids.push_back(g);
      groups.push_back(group);
      want[g] = group.mode_k + group.mode_m;
    }
    mgr_->Update([&](MgrCluster& c) {
      c.ec_ids = ids;
      c.ec_groups = groups;
    });
    Note("pull ec groups");
    Time last;
    ASSERT_TRUE(CoreSync::DownloadAndSyncECGroups(last));
    model_.ec_width = want;
  }

  void PushGroupStep() {
    const bool mds_kind = rng_() % 2 == 0;
    const std::vector<uint16_t> pick = mds_kind ? std::vector<uint16_t>{uint16_t(kLocal), 4, 5, 6, 7, 8, uint16_t(kNoNode)}
                                                : std::vector<uint16_t>{101, 102, 103, 104, 105, 106, 107};
    uint16_t master = pick[rng_() % pick.size()];
    uint16_t secondary = pick[rng_() % pick.size()];
    // Half the pushes pair two members that are free to pair, so groups do form.
    std::vector<uint16_t> free;
    const Model::GroupMap groups = mds_kind ? Model::ToMap(model_.mds_group_ids, model_.mds_masters, model_.mds_secondaries)
                                            : Model::ToMap(model_.group_ids, model_.masters, model_.secondaries);
    for (uint16_t m : pick) {
      if (Model::GroupOf(groups, m) == 0 && (mds_kind || model_.mapping.count(m))) free.push_back(m);
    }
    if (free.size() >= 2 && rng_() % 2 == 0) {
      const size_t a = rng_() % free.size();
      const size_t b = (a + 1 + rng_() % (free.size() - 1)) % free.size();
      master = free[a];
      secondary = free[b];
    }
    const uint16_t id = static_cast<uint16_t>(rng_() % 3 == 0 ? 0 : rng_() % 7);
    const bool allow_update = rng_() % 2 == 0;
    Note("push " + std::string(mds_kind ? "mds" : "oss") + " group " + std::to_string(id) + "(" +
         std::to_string(master) + "," + std::to_string(secondary) + ")" + (allow_update ? " update" : ""));
    const auto got = PushGroup(GroupMsg(mds_kind ? 1 : 2, id, master, secondary, allow_update));
    EXPECT_EQ(got, model_.MapGroup(mds_kind, id, master, secondary, allow_update)) << trail_;
  }

  Layers RandomLayers(const std::vector<uint16_t>& ids, int empty_one_in) {
    Layers l;
    if (rng_() % empty_one_in == 0) return l;
    for (uint16_t id : ids) {
      const uint32_t r = rng_() % 6;
      if (r < 4) l[r].insert(id);
    }
    return l;
  }

  void PullMdsLayers() {
    const Layers l = RandomLayers({kLocal, 4, 5, 6, 7, 8}, 6);
    mgr_->Update([&](MgrCluster& c) {
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = {{0, ToLists(l)}};
    });
    Note("pull mds layers");
    ASSERT_TRUE(CoreSync::UpdateMetaCapacityPools());
    bool all_empty = true;
    for (const auto& set : l) all_empty = all_empty && set.empty();
    if (!all_empty) model_.mds_layers = l;  // an empty download keeps the layers
  }

  void PullPoolLayers() {
    const Layers l = RandomLayers({101, 102, 103, 104, 105, 106}, 8);
    mgr_->Update([&](MgrCluster& c) {
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kOsds)] = {{kPool, ToLists(l)}};
    });
    Note("pull pool layers");
    ASSERT_TRUE(CoreSync::UpdateOsdCapacityPools());
    model_.pool_layers = l;
  }

  void PushRemove(bool mds_kind) {
    const uint32_t id = mds_kind ? std::vector<uint32_t>{0, kLocal, 4, 5, 6, 7, 8}[rng_() % 7]
                                 : std::vector<uint32_t>{0, 9, 10, 11}[rng_() % 4];
    Note("push remove " + std::string(mds_kind ? "mds " : "oss ") + std::to_string(id));
    ASSERT_TRUE(DeliverWire(Wire(RemoveNodeMsg(mds_kind ? 1 : 2, id)), kMgrIp));
    mds_kind ? model_.RemoveMds(id) : model_.RemoveOss(id);
  }

  void PushMapping() {
    std::vector<OsdPoolPair> pairs;
    const size_t n = 1 + rng_() % 3;
    for (size_t i = 0; i < n; ++i) {
      OsdPoolPair p;
      p.osd_id = rng_() % 8 == 0 ? 0 : static_cast<uint16_t>(101 + rng_() % 6);
      p.pool_id = rng_() % 5 == 0 ? kNoPool : kPool;
      pairs.push_back(p);
    }
    if (rng_() % 4 == 0) pairs.push_back(pairs.front());  // a duplicate pair
    const uint32_t node = rng_() % 5 == 0 ? kNoNode : 9 + rng_() % 3;
    Note("push map to " + std::to_string(node));
    std::vector<uint32_t> results = PushMap(MapOsdsMsg(pairs, node));
    std::vector<uint32_t> want;
    for (const OsdPoolPair& p : pairs)
      want.push_back(static_cast<uint32_t>(model_.MapPair(p.osd_id, p.pool_id, node)));
    EXPECT_EQ(results, want) << trail_;
  }

  void PushUnmap() {
    const uint16_t t = static_cast<uint16_t>(101 + rng_() % 6);
    Note("push unmap " + std::to_string(t));
    ASSERT_TRUE(DeliverWire(Wire(UnmapOsdMsg(t)), kMgrIp));
    model_.DropTarget(t);
  }

  // Updates that must change nothing: lying counts and lengths, cut payloads, a stranger.
  void PushHostile() {
    MapOsdsMsg map({{101, kPool}, {102, kPool}}, 9);
    std::string wire = Wire(map);
    const size_t len_word = kMsgHeaderLen;
    const size_t count_word = kMsgHeaderLen + 4;
    switch (rng_() % 9) {
      case 0: {
        Note("push map with count 2^32-1");
        const uint32_t huge = 0xFFFFFFFFu;
        std::memcpy(&wire[count_word], &huge, 4);
        EXPECT_FALSE(DeliverWire(wire, kMgrIp)) << trail_;
        break;
      }
      case 1: {
        Note("push map whose count outruns its bytes");
        const uint32_t count = 40, len = 8 + 4 * 40;
        std::memcpy(&wire[count_word], &count, 4);
        std::memcpy(&wire[len_word], &len, 4);
        EXPECT_FALSE(DeliverWire(wire, kMgrIp)) << trail_;
        break;
      }
      case 2: {
        Note("push map cut short");
        wire.resize(wire.size() - 3);
        const uint32_t total = static_cast<uint32_t>(wire.size());
        std::memcpy(&wire[0], &total, 4);
        EXPECT_FALSE(DeliverWire(wire, kMgrIp)) << trail_;
        break;
      }
      case 3: {
        Note("push unmap without its closing zero");
        std::string un = Wire(UnmapOsdMsg(101));
        un.back() = 'x';
        EXPECT_FALSE(DeliverWire(un, kMgrIp)) << trail_;
        break;
      }
      case 4: {
        Note("push group cut short");
        std::string g = Wire(GroupMsg(2, 1, 101, 102, true));
        g.resize(g.size() - 3);
        const uint32_t total = static_cast<uint32_t>(g.size());
        std::memcpy(&g[0], &total, 4);
        EXPECT_FALSE(DeliverWire(g, kMgrIp)) << trail_;
        break;
      }
      case 5: {
        Note("push group without its closing zero");
        std::string g = Wire(GroupMsg(1, 1, 4, 5, true));
        g.back() = 'x';
        EXPECT_FALSE(DeliverWire(g, kMgrIp)) << trail_;
        break;
      }
      case 6: {
        Note("push group of node type 3");
        std::vector<std::string> sent;
        EXPECT_TRUE(DeliverWire(Wire(GroupMsg(3, 1, 4, 5, true)), kMgrIp, &sent, false));
        EXPECT_TRUE(sent.empty()) << trail_;
        break;
      }
      case 7: {
        Note("group pushes from a stranger");
        std::vector<std::string> sent;
        EXPECT_TRUE(DeliverWire(Wire(GroupMsg(1, 0, 7, 8, true)), kStranger, &sent));
        EXPECT_TRUE(sent.empty()) << trail_;
        EXPECT_TRUE(DeliverWire(Wire(GroupMsg(2, 0, 105, 106, true)), kStranger, &sent));
        EXPECT_TRUE(sent.empty()) << trail_;
        break;
      }
      default: {
        Note("pushes from a stranger");
        std::vector<std::string> sent;
        EXPECT_TRUE(DeliverWire(wire, kStranger, &sent));
        EXPECT_TRUE(sent.empty()) << trail_;
        EXPECT_TRUE(DeliverWire(Wire(RemoveNodeMsg(2, 9)), kStranger));
        EXPECT_TRUE(DeliverWire(Wire(RemoveNodeMsg(1, 4)), kStranger));
        EXPECT_TRUE(DeliverWire(Wire(UnmapOsdMsg(103)), kStranger));
        break;
      }
    }
  }

  // The owner of a new directory and the targets of a new file, as MkDir and file creation ask.
  void Choose() {
    auto random_pref = [&](const std::vector<uint16_t>& ids) {
      std::list<uint16_t> pref;
      if (rng_() % 2 == 0) return pref;
      for (uint16_t id : ids) {
        if (rng_() % 3 == 0) pref.push_back(id);
      }
      return pref;
    };
    const std::list<uint16_t> owner_pref = random_pref({kLocal, 4, 5, 6, 7, 8});
    std::vector<uint16_t> owner;
    app_.mds_layers_obj.ChooseOsds(1, &owner_pref, &owner, 1);
    std::string why = JudgeChoice(model_.mds_layers, 1, owner_pref, 1, owner);
    EXPECT_EQ(why, "") << "directory owner\n" << trail_ << model_.ToStr();

    const std::list<uint16_t> target_pref = random_pref({101, 102, 103, 104, 105, 106});
    const uint32_t count = 1 + rng_() % 4;
    const uint32_t minimum = 1 + rng_() % count;
    std::vector<uint16_t> targets;
    app_.pool_store.GetPool(kPool)->osd_layers->ChooseOsds(
        count, target_pref.empty() ? nullptr : &target_pref, &targets, minimum);
    why = JudgeChoice(model_.pool_layers, count, target_pref, minimum, targets);
    EXPECT_EQ(why, "") << "file targets\n" << trail_ << model_.ToStr();

    // A mirrored directory's owner is a metadata mirror group from the groups' layers, one the
    // group map holds.
    const std::list<uint16_t> group_pref = random_pref({1, 2, 3, 4, 5, 6});
    std::vector<uint16_t> group_owner;
    ChooseOwnerGroup(group_pref, &group_owner);
    const std::set<uint16_t> mds_groups(model_.mds_group_ids.begin(), model_.mds_group_ids.end());
    why = JudgeChoice(Model::HeldOnly(model_.mds_group_layers, mds_groups), 1, group_pref, 1, group_owner);
    EXPECT_EQ(why, "") << "mirrored directory owner\n" << trail_ << model_.ToStr();

    // A file in a buddy-mirrored, standby or erasure-coded directory gets groups of its kind from
    // their layers, held by the kind's group map (no standby group is ever formed here), at
    // least one or none.
    struct FileKind {
      StripePatternType type;
      Layers layers;
      uint32_t emergency_below;  // Emergency is asked while fewer came from the layers above it
    };
    std::set<uint16_t> ec_groups;
    for (auto [g, w] : model_.ec_width) ec_groups.insert(g);
    const FileKind kinds[] = {
        {StripePatternType::kMirror,
         Model::HeldOnly(model_.mirror_layers, std::set<uint16_t>(model_.group_ids.begin(), model_.group_ids.end())),
         2},
        {StripePatternType::kStandby, Model::HeldOnly(model_.standby_layers, {}), 2},
        {StripePatternType::kEC, Model::HeldOnly(model_.ec_layers, ec_groups), 1}};
    const FileKind& kind = kinds[rng_() % 3];
    const std::list<uint16_t> file_pref = random_pref({1, 2, 3, 4, 5, 6});
    const uint32_t dir_targets = 1 + rng_() % 4;
    const uint32_t asked = rng_() % 5;  // 0: the directory's count
    const uint32_t want = asked != 0 ? asked : dir_targets;
    OrvuErr err = OrvuErr::OK;
    std::unique_ptr<StripePattern> p =
        NewFilePattern(kind.type, dir_targets, file_pref.empty() ? nullptr : &file_pref, asked, err);
    const std::string what = "file groups of type " + std::to_string(static_cast<int>(kind.type)) + "\n";
    bool usable = false;
    for (int i = 0; i < 3; ++i) usable = usable || !kind.layers[i].empty();
    if (!usable) {
      EXPECT_EQ(p, nullptr) << what << trail_ << model_.ToStr();
      EXPECT_EQ(err, OrvuErr::NoSpaceLeft) << what << trail_;
      return;
    }
    if (kind.type == StripePatternType::kEC && p == nullptr && err == OrvuErr::InternalError) {
      // Refused only when the first group chosen has no width to spread over; which one came
      // first is not visible, so one of the usable groups must be such a group.
      bool hollow = false;
      for (int i = 0; i < 3; ++i) {
        for (uint16_t g : kind.layers[i]) {
          auto w = model_.ec_width.find(g);
          hollow = hollow || w == model_.ec_width.end() || w->second == 0;
        }
      }
      EXPECT_TRUE(hollow) << what << trail_ << model_.ToStr();
      return;
    }
    ASSERT_NE(p, nullptr) << what << OrvuErrToStr(err) << "\n" << trail_ << model_.ToStr();
    EXPECT_EQ(p->type(), kind.type);
    EXPECT_EQ(p->default_nr_osds(), want);
    why = JudgeChoice(kind.layers, want, file_pref, kind.emergency_below, p->ImmutableStripeOsds());
    EXPECT_EQ(why, "") << what << trail_ << model_.ToStr();
    if (kind.type == StripePatternType::kEC) {
      auto w = model_.ec_width.find(p->ImmutableStripeOsds().front());
      EXPECT_TRUE(w != model_.ec_width.end() && w->second != 0) << "spread over no group\n" << trail_;
    }
  }

  // The owner group of a mirrored MkDir: from the group layers, only groups the map holds.
  void ChooseOwnerGroup(const std::list<uint16_t>& pref, std::vector<uint16_t>* out) {
    app_.mds_group_layers_obj.ChooseOsds(1, &pref, out, 1,
                                         [this](uint16_t id) { return app_.mds_groups.HasGroup(id); });
  }

  void Note(const std::string& step) { trail_ += step + "\n"; }

  void Run() {
    for (int i = 0; i < kSteps && !HasFailure(); ++i) {
      const uint32_t kind = rng_() % 15;
      const View before = Read();
      switch (kind) {
        case 10:
          PullMdsGroups();
          break;
        case 11:
          PullGroupLayers(static_cast<GroupKind>(rng_() % 4));
          break;
        case 12:
        case 13:
          PushGroupStep();
          break;
        case 14:
          PullECGroups();
          break;
        case 0:
          PullNodes(rng_() % 2 == 0);
          break;
        case 1:
          PullMapping();
          break;
        case 2:
          PullStates();
          break;
        case 3:
          PullMdsLayers();
          break;
        case 4:
          PullPoolLayers();
          break;
        case 5:
          PushRemove(rng_() % 2 == 0);
          break;
        case 6:
          PushMapping();
          break;
        case 7:
          PushUnmap();
          break;
        default:
          PushHostile();
          break;
      }
      const View after = Read();
      if (kind == 8 || kind == 9) {
        EXPECT_EQ(after, before) << "a hostile update changed the view\n" << trail_;
      }
      ASSERT_EQ(after, static_cast<const View&>(model_)) << trail_ << "server:\n"
                                                         << after.ToStr() << "\nmodel:\n"
                                                         << model_.ToStr();
      Choose();
    }
  }

  LogCapture log_{kLogInfo};
  synctest::SyncNetApp app_;
  std::unique_ptr<TestMgr> mgr_;
  NetMessageFactory factory_;
  Model model_;
  std::mt19937 rng_{GetParam()};
  std::string trail_;
};

TEST_P(ClusterViewModelTest, ViewFollowsTheLatestUpdateAndChoicesStayInsideIt) {
  Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClusterViewModelTest, ::testing::Range(1u, 13u));

// The shortest sequences behind what the seeded runs look at, one case each.
class ClusterViewCases : public ClusterViewModelTest {
 protected:
  void AddOssWithTargets(uint32_t id, std::vector<OsdPoolPair> pairs) {
    ASSERT_TRUE(app_.oss.AddNode(MakeNode("oss-" + std::to_string(id), id, 8004)));
    std::vector<uint32_t> results = PushMap(MapOsdsMsg(std::move(pairs), id));
    for (uint32_t r : results) ASSERT_EQ(r, 0u);
  }
  struct Group {
    uint16_t id, master, secondary;
  };
  void PullGroups(bool mds_kind, const std::vector<Group>& groups) {
    testpeers::MgrStates s;
    for (const Group& g : groups) {
      s.group_ids.push_back(g.id);
      s.masters.push_back(g.master);
      s.secondaries.push_back(g.secondary);
    }
    mgr_->Update([&](MgrCluster& c) { (mds_kind ? c.mds_states : c.oss_states) = s; });
    Time last;
    if (mds_kind) {
      OsdConsistencyState state{};
      ASSERT_TRUE(CoreSync::UpdateMetaStatesAndMirrorGroups(state, false, last, false));
    } else {
      ASSERT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
    }
  }
  void PullLayers(CapacityPoolQueryType query, const Lists& lists) {
    const uint16_t pool = query == CapacityPoolQueryType::kMetaMirrorGroups ? 0 : kPool;
    mgr_->Update([&](MgrCluster& c) { c.capacity_layers[static_cast<int32_t>(query)] = {{pool, lists}}; });
    ASSERT_TRUE(query == CapacityPoolQueryType::kMetaMirrorGroups ? CoreSync::UpdateMetaMirrorCapacityPools()
                                                                  : CoreSync::UpdateOsdMirrorCapacityPools());
  }
  // The owners a mirrored MkDir would pick over some rounds.
  std::set<uint16_t> ChosenOwnerGroups(uint32_t rounds) {
    std::set<uint16_t> all;
    const std::list<uint16_t> none;
    for (uint32_t i = 0; i < rounds; ++i) {
      std::vector<uint16_t> out;
      ChooseOwnerGroup(none, &out);
      EXPECT_LE(out.size(), 1u);
      all.insert(out.begin(), out.end());
    }
    return all;
  }
  // The groups new files in a buddy-mirrored directory get over some rounds, each asking count.
  std::set<uint16_t> ChosenFileGroups(uint32_t rounds, uint32_t count) {
    std::set<uint16_t> all;
    for (uint32_t i = 0; i < rounds; ++i) {
      OrvuErr err = OrvuErr::OK;
      std::unique_ptr<StripePattern> p = NewFilePattern(StripePatternType::kMirror, 4, nullptr, count, err);
      if (!p) continue;
      all.insert(p->ImmutableStripeOsds().begin(), p->ImmutableStripeOsds().end());
    }
    return all;
  }

  std::set<uint16_t> ChosenTargets(uint32_t rounds) {
    std::set<uint16_t> all;
    for (uint32_t i = 0; i < rounds; ++i) {
      std::vector<uint16_t> out;
      app_.pool_store.GetPool(kPool)->osd_layers->ChooseOsds(4, nullptr, &out, 1);
      all.insert(out.begin(), out.end());
    }
    return all;
  }
};

TEST_P(ClusterViewCases, ARemappedTargetOutlivesItsFormerServer) {
  AddOssWithTargets(9, {{101, kPool}, {102, kPool}});
  ASSERT_TRUE(app_.oss.AddNode(MakeNode("oss-10", 10, 8004)));
  EXPECT_EQ(PushMap(MapOsdsMsg({{101, kPool}}, 10)), (std::vector<uint32_t>{0}));
  ASSERT_TRUE(DeliverWire(Wire(RemoveNodeMsg(2, 9)), kMgrIp));
  EXPECT_EQ(app_.osd_mapper.GetNodeID(101), 10u);
  EXPECT_FALSE(app_.osd_mapper.HasOsd(102));
  EXPECT_EQ(ChosenTargets(8), (std::set<uint16_t>{101})) << "only the moved target is left to choose";

  // The last target gone: nothing to choose, and no stale pick.
  ASSERT_TRUE(DeliverWire(Wire(UnmapOsdMsg(101)), kMgrIp));
  EXPECT_TRUE(ChosenTargets(4).empty());
}

TEST_P(ClusterViewCases, ANameUnderANewIdStartsAfresh) {
  // The mgr lists the same storage server under a new id: the old id and its targets go.
  mgr_->Update([&](MgrCluster& c) { c.oss = {MakeNode("oss-a", 9, 8004)}; });
  ASSERT_TRUE(CoreSync::DownloadAndSyncOssNodes());
  std::vector<uint32_t> results = PushMap(MapOsdsMsg({{101, kPool}}, 9));
  ASSERT_EQ(results, (std::vector<uint32_t>{0}));
  mgr_->Update([&](MgrCluster& c) { c.oss = {MakeNode("oss-a", 12, 8014)}; });
  ASSERT_TRUE(CoreSync::DownloadAndSyncOssNodes());
  EXPECT_EQ(app_.oss.RefNode(9), nullptr);
  ASSERT_NE(app_.oss.RefNode(12), nullptr);
  EXPECT_EQ(app_.oss.RefNode(12)->port_tcp(), 8014);
  EXPECT_FALSE(app_.osd_mapper.HasOsd(101));
  EXPECT_FALSE(app_.pool_store.GetPool(kPool)->HasOsd(101));
  EXPECT_TRUE(ChosenTargets(4).empty());

  // A metadata server removed by a push leaves the owner choice; a later download of the layers
  // that names it again is taken as the mgr says.
  mgr_->Update([&](MgrCluster& c) {
    c.mds = {MakeNode("mds-5", 5, 8002)};
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = {{0, {{5}, {}, {}, {}}}};
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncMdsNodes());
  ASSERT_TRUE(CoreSync::UpdateMetaCapacityPools());
  ASSERT_TRUE(DeliverWire(Wire(RemoveNodeMsg(1, 5)), kMgrIp));
  std::vector<uint16_t> owner;
  app_.mds_layers_obj.ChooseOsds(1, nullptr, &owner, 1);
  EXPECT_TRUE(owner.empty()) << "no owner left: MkDir answers an error";
  ASSERT_TRUE(CoreSync::UpdateMetaCapacityPools());
  owner.clear();
  app_.mds_layers_obj.ChooseOsds(1, nullptr, &owner, 1);
  EXPECT_EQ(owner, (std::vector<uint16_t>{5}));
}

// Target id 0 means "no target" to the mapping's readers (GetNodeID), yet a pushed mapping takes
// it, puts it into the pool's Low layer and a new file may get it.
TEST_P(ClusterViewCases, PushedTargetIdZeroIsRefused) {
  ASSERT_TRUE(app_.oss.AddNode(MakeNode("oss-9", 9, 8004)));
  std::vector<uint32_t> results = PushMap(MapOsdsMsg({{0, kPool}, {101, kPool}}, 9));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_FALSE(app_.osd_mapper.HasOsd(0));
  EXPECT_FALSE(app_.pool_store.GetPool(kPool)->HasOsd(0));
  EXPECT_EQ(ChosenTargets(8), (std::set<uint16_t>{101}));
}

// A node list is walked against the registry in id order; one that does not arrive sorted (the
// fetch does not sort what it decodes) must still leave every listed node with what it holds.
TEST_P(ClusterViewCases, UnsortedNodeListKeepsListedNodesAndTheirTargets) {
  mgr_->Update([&](MgrCluster& c) {
    c.node_lists_as_given = true;
    c.oss = {MakeNode("oss-9", 9, 8004), MakeNode("oss-10", 10, 8004)};
    c.mds = {MakeNode("mds-4", 4, 8002), MakeNode("mds-5", 5, 8002)};
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = {{0, {{4, 5}, {}, {}, {}}}};
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncNodes());
  ASSERT_TRUE(CoreSync::UpdateMetaCapacityPools());
  ASSERT_EQ(PushMap(MapOsdsMsg({{101, kPool}}, 9)), (std::vector<uint32_t>{0}));
  ASSERT_EQ(PushMap(MapOsdsMsg({{102, kPool}}, 10)), (std::vector<uint32_t>{0}));

  // The same nodes, listed the other way round.
  mgr_->Update([&](MgrCluster& c) {
    std::reverse(c.oss.begin(), c.oss.end());
    std::reverse(c.mds.begin(), c.mds.end());
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncNodes());
  EXPECT_FALSE(log_.Contains("removed=1")) << "a listed node was taken for a removed one";
  for (uint32_t id : {9u, 10u}) EXPECT_NE(app_.oss.RefNode(id), nullptr);
  for (uint32_t id : {4u, 5u}) EXPECT_NE(app_.mds.RefNode(id), nullptr);
  EXPECT_EQ(app_.osd_mapper.GetNodeID(101), 9u);
  EXPECT_EQ(app_.osd_mapper.GetNodeID(102), 10u);
  EXPECT_TRUE(app_.pool_store.GetPool(kPool)->HasOsd(101));
  EXPECT_EQ(ChosenTargets(8), (std::set<uint16_t>{101, 102}));
  EXPECT_EQ(app_.mds_layers_obj.getPoolsAsLists()[0], (std::list<uint16_t>{4, 5}));
}

// A mirrored directory's owner and a buddy-mirrored file's stripe come from the group layers
// alone: group ids, never server or target ids from the plain layers, and none at all when every
// group is Abnormal (MkDir then answers an error, file creation NoSpaceLeft).
TEST_P(ClusterViewCases, MirroredChoicesDrawGroupsFromTheirOwnLayers) {
  mgr_->Update([&](MgrCluster& c) {
    c.mds = {MakeNode("mds-4", 4, 8002), MakeNode("mds-5", 5, 8002), MakeNode("mds-6", 6, 8002),
             MakeNode("mds-7", 7, 8002)};
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = {{0, {{4, 5, 6, 7}, {}, {}, {}}}};
  });
  ASSERT_TRUE(CoreSync::DownloadAndSyncMdsNodes());
  ASSERT_TRUE(CoreSync::UpdateMetaCapacityPools());
  PullGroups(true, {{1, 4, 5}, {2, 6, 7}});
  PullLayers(CapacityPoolQueryType::kMetaMirrorGroups, {{1, 2}, {}, {}, {}});
  EXPECT_EQ(ChosenOwnerGroups(16), (std::set<uint16_t>{1, 2}));

  AddOssWithTargets(9, {{101, kPool}, {102, kPool}, {103, kPool}, {104, kPool}});
  PullGroups(false, {{1, 101, 102}, {2, 103, 104}});
  PullLayers(CapacityPoolQueryType::kOsdMirrorGroups, {{1, 2}, {}, {}, {}});
  OrvuErr err = OrvuErr::OK;
  std::unique_ptr<StripePattern> p = NewFilePattern(StripePatternType::kMirror, 4, nullptr, 2, err);
  ASSERT_NE(p, nullptr) << OrvuErrToStr(err);
  std::vector<uint16_t> got = p->ImmutableStripeOsds();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2}));
  // More than there are: every group once, the count the file asked for kept.
  p = NewFilePattern(StripePatternType::kMirror, 4, nullptr, 4, err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ImmutableStripeOsds().size(), 2u);
  EXPECT_EQ(p->default_nr_osds(), 4u);

  // Every group Abnormal: nothing to choose, while the plain layers still hold members.
  PullLayers(CapacityPoolQueryType::kMetaMirrorGroups, {{}, {}, {}, {1, 2}});
  PullLayers(CapacityPoolQueryType::kOsdMirrorGroups, {{}, {}, {}, {1, 2}});
  EXPECT_TRUE(ChosenOwnerGroups(4).empty());
  err = OrvuErr::OK;
  EXPECT_EQ(NewFilePattern(StripePatternType::kMirror, 4, nullptr, 2, err), nullptr);
  EXPECT_EQ(err, OrvuErr::NoSpaceLeft);
  EXPECT_FALSE(ChosenTargets(4).empty()) << "the plain layers are not the groups'";
}

// A pulled group list that dissolves a group takes it out of the group layers, and the owner
// choice skips layer ids the map does not hold: a mirrored MkDir never picks a group without a
// master while a live group would fit.
TEST_P(ClusterViewCases, MirroredOwnerNeverNamesAGroupTheMapDoesNotHold) {
  PullGroups(true, {{1, 4, 5}, {2, 6, 7}});
  PullLayers(CapacityPoolQueryType::kMetaMirrorGroups, {{1, 2, 9}, {}, {}, {}});  // 9: never a group
  PullGroups(true, {{2, 6, 7}});
  EXPECT_EQ(app_.mds_groups.GetGroup(1), OsdGroup{});
  EXPECT_EQ(ChosenOwnerGroups(16), (std::set<uint16_t>{2}));
}

// The same for a new file in a buddy-mirrored directory: its stripe never names a group the map
// does not hold, which would leave its data no target to land on.
TEST_P(ClusterViewCases, MirroredFileNeverGetsAGroupTheMapDoesNotHold) {
  AddOssWithTargets(9, {{101, kPool}, {102, kPool}, {103, kPool}, {104, kPool}});
  PullGroups(false, {{1, 101, 102}, {2, 103, 104}});
  PullLayers(CapacityPoolQueryType::kOsdMirrorGroups, {{1, 2, 9}, {}, {}, {}});
  PullGroups(false, {{2, 103, 104}});
  EXPECT_EQ(app_.osd_groups.GetGroup(1), OsdGroup{});
  EXPECT_EQ(ChosenFileGroups(8, 2), (std::set<uint16_t>{2}));
}

// Pushed groups: the answer names the group set (a new id when 0 was asked), a refusal answers 0
// and changes nothing; a storage group joins its master's pool and the pool's mirror layers.
TEST_P(ClusterViewCases, PushedGroupsAreTakenOrRefusedWhole) {
  AddOssWithTargets(9, {{101, kPool}, {102, kPool}, {103, kPool}});
  using R = std::pair<uint32_t, uint16_t>;
  auto ok = [](uint16_t id) { return R{0, id}; };
  auto no = [](OrvuErr e) { return R{static_cast<uint32_t>(e), 0}; };
  struct Case {
    uint16_t id, master, secondary;
    bool update;
    R want;
  };
  const Case cases[] = {
      {0, 101, 102, false, ok(1)},                    // a new id
      {1, 103, 101, false, no(OrvuErr::AlreadyExist)},
      {2, 103, 103, false, no(OrvuErr::InvalidArgument)},
      {2, 103, 107, false, no(OrvuErr::UnknownOsd)},  // 107 is mapped nowhere
      {2, 102, 103, false, no(OrvuErr::InUse)},       // 102 belongs to group 1
      {2, 103, 101, false, no(OrvuErr::InUse)},
      {1, 102, 101, true, ok(1)},                     // group 1 turned round
  };
  for (const Case& c : cases) {
    const View before = Read();
    const R got = PushGroup(GroupMsg(2, c.id, c.master, c.secondary, c.update));
    EXPECT_EQ(got, c.want) << c.id << "(" << c.master << "," << c.secondary << ")";
    if (got.first != 0) {
      EXPECT_EQ(Read(), before) << "a refused group changed the view";
    }
  }
  EXPECT_EQ(app_.osd_groups.GetGroup(1), (OsdGroup{102, 101}));
  EXPECT_EQ(app_.pool_store.GetPool(kPool)->groups(), (std::set<uint16_t>{1}));
  EXPECT_EQ(app_.pool_store.GetPool(kPool)->mirror_layers->getPoolsAsLists()[1], (std::list<uint16_t>{1}));
  EXPECT_EQ(ChosenFileGroups(4, 1), (std::set<uint16_t>{1}));
}

// A group list whose count outruns its bytes, or claims 2^32-1 entries, does not decode: the
// fetch fails and the groups stay as they were.
TEST_P(ClusterViewCases, GroupListWithALyingCountDoesNotDecode) {
  GetStatesAndMirrorGroupsRespMsg resp;
  resp.group_ids.Sel() = {1, 2};
  resp.master_ids.Sel() = {101, 103};
  resp.secondary_ids.Sel() = {102, 104};
  const std::string wire = Wire(resp);
  auto decodes = [](const std::string& w) {
    GetStatesAndMirrorGroupsRespMsg in;
    in.header() = NetMessageHeader::Parse(w.data(), w.size());
    return in.DecodePayload(w.data() + kMsgHeaderLen, w.size() - kMsgHeaderLen);
  };
  ASSERT_TRUE(decodes(wire));
  const size_t total_word = kMsgHeaderLen, count_word = kMsgHeaderLen + 4;
  struct Lie {
    uint32_t total, count;
  };
  for (const Lie lie : {Lie{12, 0xFFFFFFFFu}, Lie{8 + 2 * 40, 40}, Lie{12, 40}}) {
    std::string w = wire;
    std::memcpy(&w[total_word], &lie.total, 4);
    std::memcpy(&w[count_word], &lie.count, 4);
    EXPECT_FALSE(decodes(w)) << lie.total << "/" << lie.count;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, ClusterViewCases, ::testing::Values(1u));

}  // namespace
