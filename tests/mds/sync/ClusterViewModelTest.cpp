// The server's view of the cluster against a model of what the mgr told it last: seeded runs of
// pulled downloads from the test mgr (node lists, target mapping, target states and groups, the
// metadata-server and pool capacity layers) and of pushed updates through the server's factory
// and handlers (node removal, target mapping and unmapping), hostile ones among them, each
// followed by the choices a new directory's owner and a new file's targets are made from. After
// every step the stores must equal the model and every choice must be one the layers allow.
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
#include "common/net/message/MapUpdateMsgs.h"
#include "common/net/message/MsgSink.h"
#include "common/nodes/Node.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/sync/SyncNetApp.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"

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
    s << "\ngroups:";
    auto m = masters.begin();
    auto sec = secondaries.begin();
    for (uint16_t g : group_ids)
      s << " " << g << "(" << (m != masters.end() ? *m++ : 0) << ","
        << (sec != secondaries.end() ? *sec++ : 0) << ")";
    s << "\nmds layers: ";
    layers(mds_layers);
    s << "\npool layers: ";
    layers(pool_layers);
    s << "\nmembers:";
    for (uint16_t t : members) s << " " << t;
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

class ClusterViewModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!synctest::CanBind(kMgrIp)) GTEST_SKIP() << "the test network is not configured here";
    mgr_ = std::make_unique<TestMgr>(kMgrIp);
    app_.AddMgr(kMgrIp, mgr_->tcp_port(), mgr_->udp_port());
    app_.mds_layers_obj.SetSeed(GetParam());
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
    return v;
  }

  // A datagram from `from` through the server's factory and handler; whether the factory took it.
  bool DeliverWire(const std::string& wire, const char* from, std::vector<std::string>* sent = nullptr) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (in->msg_type() == 0) return false;
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[65536];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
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
    // Mirror groups over disjoint pairs of targets, formed and dissolved at random.
    for (uint16_t g = 1; g <= 3; ++g) {
      if (rng_() % 2 == 0) continue;
      s.group_ids.push_back(g);
      s.masters.push_back(static_cast<uint16_t>(99 + 2 * g));
      s.secondaries.push_back(static_cast<uint16_t>(100 + 2 * g));
    }
    const bool lopsided = rng_() % 6 == 0;
    if (lopsided) s.reach.push_back(0);  // one reach byte more than ids: refused whole
    mgr_->Update([&](MgrCluster& c) { c.oss_states = s; });
    Note(lopsided ? "pull lopsided states" : "pull states");
    Time last;
    ASSERT_TRUE(CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(last));
    if (lopsided) return;
    model_.states = want;
    model_.group_ids = s.group_ids;
    model_.masters = s.masters;
    model_.secondaries = s.secondaries;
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
    switch (rng_() % 5) {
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
  }

  void Note(const std::string& step) { trail_ += step + "\n"; }

  void Run() {
    for (int i = 0; i < kSteps && !HasFailure(); ++i) {
      const uint32_t kind = rng_() % 10;
      const View before = Read();
      switch (kind) {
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
      if (kind >= 8) {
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

INSTANTIATE_TEST_SUITE_P(Fixed, ClusterViewCases, ::testing::Values(1u));

}  // namespace
