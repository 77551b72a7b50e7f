// Stripe patterns against a model, over random steps with fixed seeds, through the server's own
// factory and handlers over a real metadata store: directory patterns set with SetDirPattern
// 2047 (valid ones, ones the handler refuses, and cut or lying encodings the message layer must
// refuse), files made under them with MkFile 2005 (with and without count, chunk-size, pool and
// preferred-target hints) and with MkFileWithPattern 2053, directories made with MkDir 2001 (its
// inode request MkLocalDir 2037 handed back to the server's handler in this process), and the
// storage pools' capacity layers redrawn (and the second pool dropped and restored) between
// steps. Patterns are read back with GetEntryInfo 2045 and from the store, now and then after
// the store was closed and opened again.
//
// The rules modelled: a directory pattern is refused only for a non-root requester or a chunk
// size that is not a power of two from 65536 on; type, pool and counts are not checked there. A
// new file takes the directory's type and pool id; its targets come from the layers of the pool
// asked for (the directory's when none) and of the directory's kind, count = max(asked or the
// directory default, 1) capped at 256, fewer when the layers hold fewer, none of the abnormal
// layer, all distinct; no target at all is NoSpaceLeft, an unknown pool or a bad chunk size
// InternalError. A given pattern is used as given (its targets checked against the maps), an
// empty one filled from the pool with its own default count. A new directory copies its parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/peers/ScriptedPeer.h"

namespace stripepatternmodel {

using testpeers::ClientReply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testsupport::FileSeeder;

constexpr uint32_t kLocal = 1;
constexpr uint16_t kPools[] = {1, 2};
constexpr uint16_t kUnknownPool = 9;
constexpr uint16_t kFirstTarget = 101;
constexpr uint16_t kLastTarget = 108;
constexpr uint16_t kGroups[] = {1, 2, 3, 4};  // storage mirror groups, masters 101, 103, 105, 107
constexpr uint16_t kStandbys[] = {11, 12, 13};  // in the layers only: no standby group map entry
constexpr uint32_t kMaxTargets = 256;
constexpr int kSteps = 300;
constexpr int kLayers = 4;  // Normal, Low, Emergency, Abnormal

// The pattern as the model keeps it; EC members are not modelled.
struct Pat {
  StripePatternType type = StripePatternType::kRaid0;
  uint32_t chunk = 0;
  uint16_t pool = 0;
  uint32_t dflt = 0;
  std::vector<uint16_t> ids;

  bool operator==(const Pat&) const = default;
  std::string Str() const {
    std::string s = StripePattern::TypeToStr(type) + " chunk=" + std::to_string(chunk) + " pool=" +
                    std::to_string(pool) + " dflt=" + std::to_string(dflt) + " ids=[";
    for (uint16_t id : ids) s += std::to_string(id) + " ";
    return s + "]";
  }
};
std::ostream& operator<<(std::ostream& os, const Pat& p) { return os << p.Str(); }

Pat Of(const StripePattern& p) {
  return {p.type(), p.chunk_size(), p.pool_id(), p.default_nr_osds(), p.ImmutableStripeOsds()};
}
std::unique_ptr<StripePattern> Make(const Pat& p) {
  std::unique_ptr<StripePattern> out = StripePattern::Create(p.type, p.chunk, p.pool, p.dflt);
  out->MutableStripeOsds() = p.ids;
  return out;
}

bool ValidChunk(uint32_t c) { return c >= 65536 && (c & (c - 1)) == 0; }

// The members of one kind's four layers in one pool.
using Layers = std::array<std::set<uint16_t>, kLayers>;

// What the capacity layers' choice may give: how many, and from which members.
struct Choice {
  size_t count = 0;
  std::set<uint16_t> allowed;
};
Choice Expect(const Layers& l, uint32_t count, const std::set<uint16_t>& preferred, uint32_t minimum) {
  const std::set<uint16_t>& n = l[0];
  const std::set<uint16_t>& lo = l[1];
  const std::set<uint16_t>& em = l[2];
  Choice c;
  auto take = [&c](const std::set<uint16_t>& layer, size_t want) {
    c.allowed.insert(layer.begin(), layer.end());
    const size_t got = std::min(want, layer.size());
    c.count += got;
    return got;
  };
  if (!preferred.empty()) {
    std::set<uint16_t> strict;
    for (const auto* layer : {&n, &lo, &em}) {
      for (uint16_t id : *layer) {
        if (preferred.count(id)) strict.insert(id);
      }
    }
    if (!strict.empty()) {
      take(strict, count);
    } else {
      // The relaxed passes walk every usable layer, Emergency included.
      const size_t a = take(n, count);
      const size_t b = take(lo, count - a);
      take(em, count - a - b);
    }
    return c;
  }
  if (!n.empty()) {
    const size_t a = take(n, count);
    if (a < count && !lo.empty()) take(lo, count - a);
    return c;
  }
  const size_t a = take(lo, count);
  if (a < count && a < minimum) take(em, count - a);
  return c;
}

uint32_t MinChoice(StripePatternType t) {
  return t == StripePatternType::kMirror || t == StripePatternType::kStandby ? 2 : 1;
}

class App : public migraterig::RigApp {
 public:
  NodeCapacityPools* mds_layers() override { return maps ? &maps->mds_layers : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
};

struct Dir {
  std::string id;
  std::string parent;
  std::string name;
  Pat pat;
};
struct File {
  std::string dir;
  std::string name;
  EntryInfo ei;
  Pat pat;
};

class StripePatternModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, migraterig::kOssNode, migraterig::kOssIp, oss_.port(), 0});
    for (uint16_t t = kFirstTarget; t <= kLastTarget; ++t) maps_.AddTarget({t, migraterig::kOssNode});
    maps_.AddPool(2, "second");
    for (uint16_t g : kGroups) {
      const uint16_t master = static_cast<uint16_t>(kFirstTarget + 2 * (g - 1));
      maps_.AddOssGroup({g, master, static_cast<uint16_t>(master + 1)});
    }
    inode_peer_ = std::make_unique<testpeers::ScriptedPeer>(
        [this](const PeerMsg& m) { return MakeLocalDir(m); }, "127.0.0.1");
    maps_.AddNode({NodeType::kMds, kLocal, "127.0.0.1", inode_peer_->port(), 0});
    maps_.mds_layers.AddIfNotExists(static_cast<uint16_t>(kLocal), CapacityPoolType::kNormal);

    std::string tmpl = ::testing::TempDir() + "stripemodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::string error;
      std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, kLocal, 1, &error);
      ASSERT_NE(seeder, nullptr) << error;
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D2", "root", "d2"}), OrvuErr::OK);
    }
    ASSERT_NO_FATAL_FAILURE(Serve());
    for (const char* id : {"D1", "D2"}) {
      std::optional<Pat> p = StoredDirPattern(id);
      ASSERT_TRUE(p.has_value()) << id;
      dirs_.push_back({id, "root", id == std::string("D1") ? "d1" : "d2", *p});
    }
  }
  void TearDown() override {
    inode_peer_.reset();
    app_.root.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Serve() {
    std::string error;
    seeder_ = FileSeeder::Open(dir_, kLocal, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    app_.root = seeder_->RefDir("root", false).dir;
    ASSERT_NE(app_.root, nullptr);
  }
  // Closes the store and its database and opens them again: every pattern is read from disk.
  void Reload() {
    app_.root.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_.reset();
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The inode request of a mkdir, run by the server's factory and handler on the peer's thread.
  PeerAction MakeLocalDir(const PeerMsg& m) {
    if (m.header.msg_type != MkLocalDirMsg::kMsgType) return PeerAction::None();
    Thread::SetCurrentApp(&app_);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(m.bytes.data(), m.bytes.size());
    if (!msg) return PeerAction::Close();
    // The hash directories of the new id, which start-up would have made.
    if (auto* req = dynamic_cast<MkLocalDirMsg*>(msg.get())) {
      const std::string& id = req->ei.entry_id;
      for (const std::string& path :
           {PersistFS::CalcDirDentriesPath(id, false), PersistFS::CalcInodePath(id, false)}) {
        (void)StorageTk::CreatePathOnDisk(Path(path), true);
      }
    }
    statrig::Sink sink;
    NetMessage::RespCtx ctx(&sink, nullptr, peer_buf_.data(), static_cast<uint32_t>(peer_buf_.size()), nullptr, 0,
                            nullptr, true);
    msg->Process(ctx);
    return PeerAction::Raw(sink.sent);
  }

  // Framed bytes through the factory and the handler over the in-process connection; the reply,
  // or nullopt when the message layer refused the bytes (no handler ran).
  std::optional<ClientReply> RunWire(const std::vector<char>& wire) {
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    if (!msg) {
      ADD_FAILURE() << "no message object";
      return std::nullopt;
    }
    if (msg->msg_type() == 0) return std::nullopt;
    statrig::Sink sink;
    NetMessage::RespCtx ctx(&sink, nullptr, buf_.data(), static_cast<uint32_t>(buf_.size()), nullptr, 0, nullptr,
                            true);
    EXPECT_TRUE(msg->Process(ctx));
    return testpeers::TestClient::Decode(sink.sent);
  }
  static std::vector<char> Wire(NetMessage& req, uint16_t features, uint32_t userId = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    opts.user_id = userId;
    return testpeers::TestClient::Encode(req, opts);
  }
  ClientReply Run(NetMessage& req, uint16_t features = 0, uint32_t userId = 0) {
    std::optional<ClientReply> r = RunWire(Wire(req, features, userId));
    if (!r) {
      ADD_FAILURE() << "a well-formed request was refused by the message layer";
      return {};
    }
    return *r;
  }
  static int Code(const ClientReply& reply) {
    const auto* simple = dynamic_cast<const SimpleIntMsg*>(reply.msg.get());
    if (reply.status != ClientReply::kReply || simple == nullptr) {
      ADD_FAILURE() << "no result reply: " << reply.ToStr() << " " << reply.special_text;
      return -1;
    }
    return static_cast<int>(simple->value());
  }

  EntryInfo DirEi(const Dir& d) const {
    return EntryInfo(kLocal, d.parent, d.id, d.name, DirEntryType::kDirectory, 0);
  }
  std::optional<Pat> StoredDirPattern(const std::string& id) {
    DirRefOut ref = seeder_->RefDir(id, false);
    if (!ref.dir) return std::nullopt;
    std::unique_ptr<StripePattern> p = ref.dir->GetStripePatternClone();
    if (!p) return std::nullopt;
    return Of(*p);
  }
  // The pattern GetEntryInfo answers for an entry.
  std::optional<Pat> AnsweredPattern(const EntryInfo& ei) {
    GetEntryInfoMsg req(ei);
    ClientReply r = Run(req);
    const auto* resp = r.As<GetEntryInfoRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK || !resp->pattern) {
      ADD_FAILURE() << "GetEntryInfo of " << ei.str() << ": " << r.ToStr();
      return std::nullopt;
    }
    return Of(*resp->pattern);
  }

  // ---- the pools ----

  Layers& LayersOf(uint16_t pool, StripePatternType type) {
    auto& kinds = layers_[pool];
    switch (type) {
      case StripePatternType::kMirror:
        return kinds[1];
      case StripePatternType::kStandby:
        return kinds[2];
      case StripePatternType::kEC:
        return kinds[3];
      default:
        return kinds[0];
    }
  }
  static std::vector<std::list<uint16_t>> Lists(const Layers& l) {
    std::vector<std::list<uint16_t>> out;
    for (const auto& s : l) out.emplace_back(s.begin(), s.end());
    return out;
  }
  // Each member into a random layer or none; the erasure-coding layers stay empty (their groups
  // would need an EC map entry).
  void RedrawPools(std::mt19937& rng) {
    // Now and then the second pool leaves the cluster or comes back, as a cluster update does.
    if (rng() % 4 == 0) {
      std::shared_ptr<Pool> first = maps_.pools.GetPool(kPools[0]);
      ASSERT_NE(first, nullptr);
      if (std::shared_ptr<Pool> second = maps_.pools.GetPool(kPools[1])) {
        parked_ = second;
        maps_.pools.SyncFromVector({first});
      } else {
        ASSERT_NE(parked_, nullptr);
        maps_.pools.SyncFromVector({first, parked_});
        parked_.reset();
      }
    }
    for (uint16_t pool : kPools) {
      if (!PoolKnown(pool)) continue;
      auto draw = [&rng](auto begin, auto end) {
        Layers l;
        for (auto it = begin; it != end; ++it) {
          const unsigned where = rng() % 6;  // Normal and Low twice as likely
          const int layer = where < 2 ? 0 : where < 4 ? 1 : where == 4 ? 2 : (rng() % 2 ? 3 : -1);
          if (layer >= 0) l[static_cast<size_t>(layer)].insert(*it);
        }
        return l;
      };
      std::vector<uint16_t> targets;
      for (uint16_t t = kFirstTarget; t <= kLastTarget; ++t) targets.push_back(t);
      LayersOf(pool, StripePatternType::kRaid0) = draw(targets.begin(), targets.end());
      LayersOf(pool, StripePatternType::kMirror) = draw(std::begin(kGroups), std::end(kGroups));
      LayersOf(pool, StripePatternType::kStandby) = draw(std::begin(kStandbys), std::end(kStandbys));
      LayersOf(pool, StripePatternType::kEC) = Layers{};
      std::shared_ptr<Pool> p = maps_.pools.GetPool(pool);
      ASSERT_NE(p, nullptr);
      std::map<uint16_t, uint32_t> nodes;
      for (uint16_t t : targets) nodes[t] = migraterig::kOssNode;
      p->osd_layers->SyncLayersFromLists(Lists(LayersOf(pool, StripePatternType::kRaid0)), nodes);
      p->mirror_layers->SyncLayersFromLists(Lists(LayersOf(pool, StripePatternType::kMirror)), false);
      p->standby_layers->SyncLayersFromLists(Lists(LayersOf(pool, StripePatternType::kStandby)), false);
      p->ec_layers->SyncLayersFromLists(Lists(Layers{}), false);
    }
  }
  bool PoolKnown(uint16_t pool) const { return pool == kPools[0] || (pool == kPools[1] && !parked_); }

  // ---- random values ----

  template <class T, size_t N>
  static T Pick(std::mt19937& rng, const T (&v)[N]) {
    return v[rng() % N];
  }
  // Valid about half of the time.
  static uint32_t AnyChunk(std::mt19937& rng) {
    static const uint32_t valid[] = {65536, 131072, 1u << 20, 1u << 21, 2147483648u};
    static const uint32_t invalid[] = {65535, 32768, 98304, 196608, 3, 1, 0x80000001u, 0xFFFFFFFFu};
    return rng() % 2 ? Pick(rng, valid) : Pick(rng, invalid);
  }
  static uint32_t AnyCount(std::mt19937& rng) {
    static const uint32_t counts[] = {0, 1, 2, 3, 4, 5, 8, 300, 0xFFFFFFFFu};
    return Pick(rng, counts);
  }

  void Check(const char* what);
  void StepSetPattern(std::mt19937& rng);
  void StepHostileEncoding(std::mt19937& rng);
  void StepMkFile(std::mt19937& rng);
  void StepMkFileWithPattern(std::mt19937& rng);
  void StepMkDir(std::mt19937& rng);
  void StepHostileMkFile(std::mt19937& rng);

  std::string NewName(const char* prefix) { return prefix + std::to_string(++names_); }

  App app_;
  testsupport::ClusterMapFixture maps_{kLocal};
  testpeers::TestOss oss_{migraterig::kOssIp};
  std::unique_ptr<testpeers::ScriptedPeer> inode_peer_;
  LogCapture log_{kLogWarn};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::map<uint16_t, std::array<Layers, 4>> layers_;  // by pool, then Raid0, Mirror, Standby, EC
  std::shared_ptr<Pool> parked_;  // the second pool while it is out of the store
  std::vector<Dir> dirs_;
  std::vector<File> files_;
  int names_ = 0;
  std::map<std::string, int> tally_;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  std::vector<char> peer_buf_ = std::vector<char>(1 << 20);
};

// Every directory's stored pattern is the model's; so are the patterns GetEntryInfo answers for
// one directory and one file, taken in turn.
void StripePatternModelTest::Check(const char* what) {
  SCOPED_TRACE(what);
  for (const Dir& d : dirs_) {
    EXPECT_EQ(StoredDirPattern(d.id), std::optional<Pat>(d.pat)) << "stored pattern of " << d.id;
  }
  if (!dirs_.empty()) {
    const Dir& d = dirs_[static_cast<size_t>(names_) % dirs_.size()];
    EXPECT_EQ(AnsweredPattern(DirEi(d)), std::optional<Pat>(d.pat)) << "answered pattern of " << d.id;
  }
  if (!files_.empty()) {
    const File& f = files_[static_cast<size_t>(names_) % files_.size()];
    EXPECT_EQ(AnsweredPattern(f.ei), std::optional<Pat>(f.pat)) << "answered pattern of " << f.name;
  }
}

void StripePatternModelTest::StepSetPattern(std::mt19937& rng) {
  Dir& d = dirs_[rng() % dirs_.size()];
  // Standby is left out: the store reads a stored Standby back as Mirror unless standby groups
  // are configured.
  static const StripePatternType types[] = {StripePatternType::kRaid0, StripePatternType::kRaid0,
                                            StripePatternType::kMirror, StripePatternType::kEC};
  static const uint16_t pools[] = {1, 1, 2, 0, kUnknownPool, 0xFFFF};
  Pat p{Pick(rng, types), AnyChunk(rng), Pick(rng, pools), AnyCount(rng), {}};
  if (rng() % 4 == 0) {
    for (uint32_t i = rng() % 4; i > 0; --i) p.ids.push_back(static_cast<uint16_t>(rng()));
  }
  SetDirPatternMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.ei = DirEi(d);
  req.pattern = Make(p);
  // The requester: the uid field when the feature is set, the header's user otherwise.
  uint16_t features = 0;
  uint32_t headerUser = 0;
  uint32_t requester = 0;
  switch (rng() % 8) {
    case 0:
      features = SetDirPatternMsg::kFlagUid;
      req.uid = requester = 1000;
      break;
    case 1:
      headerUser = requester = (rng() % 2) ? 1000 : 0xFFFFFFFFu;
      break;
    case 2:
      features = SetDirPatternMsg::kFlagUid;
      req.uid = 0;
      break;
    default:
      break;
  }
  const OrvuErr want = requester != 0           ? OrvuErr::PermissionDenied
                       : !ValidChunk(p.chunk)   ? OrvuErr::InternalError
                                                : OrvuErr::OK;
  SCOPED_TRACE("set " + p.Str() + " on " + d.id + " by " + std::to_string(requester));
  EXPECT_EQ(Code(Run(req, features, headerUser)), static_cast<int>(want));
  if (want == OrvuErr::OK) d.pat = p;
  ++tally_[want == OrvuErr::OK ? "set" : "set refused"];
}

// A valid request whose pattern block is then cut or made to lie: the message layer refuses it,
// or the handler answers an error; the directory keeps its pattern either way.
void StripePatternModelTest::StepHostileEncoding(std::mt19937& rng) {
  const Dir& d = dirs_[rng() % dirs_.size()];
  Pat p{StripePatternType::kRaid0, 1u << 20, 1, 4, {101, 102}};
  if (rng() % 2) p.type = StripePatternType::kEC;
  SetDirPatternMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.ei = DirEi(d);
  req.pattern = Make(p);
  std::vector<char> wire = Wire(req, 0);
  // Without the uid feature the block ends the message.
  const size_t blockLen = 14 + 4 + 8 + 2 * p.ids.size() + (p.type == StripePatternType::kEC ? 16 : 0);
  ASSERT_GE(wire.size(), kMsgHeaderLen + blockLen);
  const size_t at = wire.size() - blockLen;
  uint32_t stated = 0;
  std::memcpy(&stated, wire.data() + at, 4);
  ASSERT_EQ(stated, blockLen) << "the block is not where it was looked for";
  auto put = [&wire, at](size_t off, uint32_t v) { std::memcpy(wire.data() + at + off, &v, 4); };
  std::string how;
  switch (rng() % 7) {
    case 0: {
      static const uint32_t types[] = {0, 5, 0xFFFFFFFFu};
      const uint32_t t = Pick(rng, types);
      put(4, t);
      how = "type " + std::to_string(t);
      break;
    }
    case 1:
      put(8, 0);
      how = "chunk size 0";
      break;
    case 2:
      put(22, 0xFFFFFFFFu);
      how = "target count 2^32-1";
      break;
    case 3:
      // A count and a collection length that agree but ask for more bytes than follow.
      put(22, static_cast<uint32_t>(p.ids.size() + 3));
      put(18, static_cast<uint32_t>(8 + 2 * (p.ids.size() + 3)));
      how = "targets beyond the end";
      break;
    case 4:
      put(18, static_cast<uint32_t>(8 + 2 * p.ids.size() + 2));
      how = "collection length off by 2";
      break;
    case 5:
      put(18, 0xFFFFFFF0u);
      how = "collection length huge";
      break;
    default: {
      const size_t keep = rng() % blockLen;
      wire.resize(at + keep);
      how = "cut after " + std::to_string(keep) + " bytes of the block";
      break;
    }
  }
  SCOPED_TRACE("hostile block on " + d.id + ": " + how);
  std::optional<ClientReply> r = RunWire(wire);
  if (r) {
    EXPECT_NE(Code(*r), 0) << "a lying block was accepted";
    ++tally_["hostile block answered"];
  } else {
    ++tally_["hostile block refused"];
  }
}

void StripePatternModelTest::StepMkFile(std::mt19937& rng) {
  const Dir& d = dirs_[rng() % dirs_.size()];
  MkFileMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.pei = DirEi(d);
  req.name = NewName("f");
  uint16_t features = 0;
  if (rng() % 2) {
    features |= MkFileMsg::kFlagStripeHints;
    req.target_count = AnyCount(rng);
    static const uint32_t chunks[] = {0, 0, 65536, 1u << 21, 65535, 32768, 98304, 2147483648u};
    req.chunk_size = Pick(rng, chunks);
  }
  if (rng() % 3 == 0) {
    features |= MkFileMsg::kFlagPoolId;
    static const uint16_t pools[] = {0, 1, 2, kUnknownPool};
    req.pool_id = Pick(rng, pools);
  }
  std::set<uint16_t> preferred;
  if (rng() % 4 == 0) {
    for (uint32_t i = 1 + rng() % 4; i > 0; --i) {
      const uint16_t id = d.pat.type == StripePatternType::kMirror ? static_cast<uint16_t>(rng() % 6)
                                                                     : static_cast<uint16_t>(99 + rng() % 12);
      preferred.insert(id);
      req.preferred_targets.push_back(id);
    }
  }

  // The model.
  const uint32_t chunk = req.chunk_size == 0 ? d.pat.chunk : req.chunk_size;
  const uint32_t asked = req.target_count == 0 ? d.pat.dflt : req.target_count;
  const uint16_t pool = req.pool_id == 0 ? d.pat.pool : req.pool_id;
  const uint32_t count = std::min(std::max(asked, 1u), kMaxTargets);
  OrvuErr want = OrvuErr::OK;
  Choice choice;
  if (!ValidChunk(chunk) || !PoolKnown(pool)) {
    want = OrvuErr::InternalError;
  } else {
    choice = Expect(LayersOf(pool, d.pat.type), count, preferred, MinChoice(d.pat.type));
    if (choice.count == 0) want = OrvuErr::NoSpaceLeft;
  }
  SCOPED_TRACE("mkfile " + req.name + " in " + d.id + " (" + d.pat.Str() + ") count=" +
               std::to_string(req.target_count) + " chunk=" + std::to_string(req.chunk_size) +
               " pool=" + std::to_string(req.pool_id) + " preferred=" + std::to_string(preferred.size()));
  ClientReply r = Run(req, features);
  const auto* resp = r.As<MkFileRespMsg>();
  ASSERT_NE(resp, nullptr) << r.ToStr() << " " << r.special_text;
  ASSERT_EQ(resp->result, want);
  auto [err, seeded] = seeder_->ReadFile(d.id, false, req.name);
  if (want != OrvuErr::OK) {
    EXPECT_NE(err, OrvuErr::OK) << "a refused create left a file";
    ++tally_[want == OrvuErr::NoSpaceLeft ? "mkfile no targets" : "mkfile refused"];
    return;
  }
  ASSERT_EQ(err, OrvuErr::OK);
  const std::set<uint16_t> distinct(seeded.targets.begin(), seeded.targets.end());
  EXPECT_EQ(distinct.size(), seeded.targets.size()) << "a target twice";
  EXPECT_EQ(seeded.targets.size(), choice.count);
  for (uint16_t t : seeded.targets) EXPECT_TRUE(choice.allowed.count(t)) << "target " << t << " not choosable";
  EXPECT_EQ(seeded.chunk_size, chunk);
  EXPECT_EQ(seeded.pattern, d.pat.type);
  // Type, pool and the kind's own fields are the directory's, whichever pool gave the targets.
  const Pat file{d.pat.type, chunk, d.pat.pool, count, seeded.targets};
  files_.push_back({d.id, req.name, resp->entry, file});
  EXPECT_EQ(AnsweredPattern(resp->entry), std::optional<Pat>(file));
  ++tally_["mkfile"];
}

void StripePatternModelTest::StepMkFileWithPattern(std::mt19937& rng) {
  const Dir& d = dirs_[rng() % dirs_.size()];
  static const StripePatternType types[] = {StripePatternType::kRaid0, StripePatternType::kRaid0,
                                            StripePatternType::kMirror, StripePatternType::kStandby,
                                            StripePatternType::kEC};
  static const uint16_t pools[] = {1, 2, 1, 2, kUnknownPool};
  static const uint32_t chunks[] = {65536, 1u << 20, 2147483648u, 65536, 1u << 20, 65535, 32768, 98304};
  static const uint32_t counts[] = {0, 1, 2, 3, 4, 8, 0xFFFFFFFFu};
  Pat p{Pick(rng, types), Pick(rng, chunks), Pick(rng, pools), Pick(rng, counts), {}};
  if (rng() % 4 == 0) {
    for (uint32_t i = 1 + rng() % 3; i > 0; --i) {
      p.ids.push_back(p.type == StripePatternType::kRaid0 ? static_cast<uint16_t>(99 + rng() % 12)
                                                          : static_cast<uint16_t>(rng() % 6));
    }
  }
  MkFileWithPatternMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.name = NewName("p");
  req.uid = 1;
  req.gid = 2;
  req.mode = 0100600;
  req.mask = 022;
  req.pei = DirEi(d);
  req.pattern = Make(p);

  OrvuErr want = OrvuErr::OK;
  Choice choice;
  if (p.ids.empty()) {
    if (!PoolKnown(p.pool)) {
      want = OrvuErr::InternalError;
    } else {
      choice = Expect(LayersOf(p.pool, p.type), p.dflt, {}, MinChoice(p.type));
      if (choice.count == 0) want = OrvuErr::InternalError;
    }
  }
  if (want == OrvuErr::OK) {
    // Targets are checked before the chunk size; the chosen ones as much as the given ones.
    auto known = [&p](uint16_t id) {
      switch (p.type) {
        case StripePatternType::kRaid0:
          return id >= kFirstTarget && id <= kLastTarget;
        case StripePatternType::kMirror:
          return id >= 1 && id <= 4;
        default:
          return false;  // no standby or EC group is mapped
      }
    };
    bool allKnown = true;
    if (p.ids.empty()) {
      // All of the chosen come from layers whose members are known, except the standby ones.
      allKnown = p.type != StripePatternType::kStandby;
    } else {
      for (uint16_t id : p.ids) allKnown = allKnown && known(id);
    }
    if (!allKnown) want = OrvuErr::UnknownOsd;
    else if (!ValidChunk(p.chunk)) want = OrvuErr::InternalError;
  }
  SCOPED_TRACE("mkfile with pattern " + req.name + " in " + d.id + ": " + p.Str());
  ClientReply r = Run(req);
  const auto* resp = r.As<MkFileWithPatternRespMsg>();
  ASSERT_NE(resp, nullptr) << r.ToStr() << " " << r.special_text;
  ASSERT_EQ(resp->result, want);
  auto [err, seeded] = seeder_->ReadFile(d.id, false, req.name);
  if (want != OrvuErr::OK) {
    EXPECT_NE(err, OrvuErr::OK) << "a refused create left a file";
    ++tally_["mkfile with pattern refused"];
    return;
  }
  ASSERT_EQ(err, OrvuErr::OK);
  if (p.ids.empty()) {
    const std::set<uint16_t> distinct(seeded.targets.begin(), seeded.targets.end());
    EXPECT_EQ(distinct.size(), seeded.targets.size()) << "a target twice";
    EXPECT_EQ(seeded.targets.size(), choice.count);
    for (uint16_t t : seeded.targets) EXPECT_TRUE(choice.allowed.count(t)) << "target " << t << " not choosable";
  } else {
    EXPECT_EQ(seeded.targets, p.ids) << "given targets are used as given";
  }
  EXPECT_EQ(seeded.chunk_size, p.chunk);
  EXPECT_EQ(seeded.pattern, p.type);
  Pat file = p;
  file.ids = seeded.targets;
  files_.push_back({d.id, req.name, resp->entry, file});
  EXPECT_EQ(AnsweredPattern(resp->entry), std::optional<Pat>(file));
  ++tally_["mkfile with pattern"];
}

void StripePatternModelTest::StepMkDir(std::mt19937& rng) {
  if (dirs_.size() >= 12) return;
  const Dir parent = dirs_[rng() % dirs_.size()];
  MkDirMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.u = 1000;
  req.g = 1000;
  req.m = 040755;
  req.umask = 022;
  req.pei = DirEi(parent);
  req.name = NewName("d");
  SCOPED_TRACE("mkdir " + req.name + " in " + parent.id + " (" + parent.pat.Str() + ")");
  ClientReply r = Run(req);
  const auto* resp = r.As<MkDirRespMsg>();
  ASSERT_NE(resp, nullptr) << r.ToStr() << " " << r.special_text;
  ASSERT_EQ(resp->result, OrvuErr::OK);
  dirs_.push_back({resp->entry.entry_id, parent.id, req.name, parent.pat});
  EXPECT_EQ(AnsweredPattern(resp->entry), std::optional<Pat>(parent.pat)) << "a new directory copies its parent";
  ++tally_["mkdir"];
}

// A create whose preferred-target list lies about its size: refused by the message layer, no file.
void StripePatternModelTest::StepHostileMkFile(std::mt19937& rng) {
  const Dir& d = dirs_[rng() % dirs_.size()];
  MkFileMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.pei = DirEi(d);
  req.name = NewName("h");
  req.preferred_targets = {101, 102};
  std::vector<char> wire = Wire(req, 0);
  // Without file event and link fields the list ends the message: u32 length, u32 count, ids.
  const size_t at = wire.size() - (8 + 4);
  uint32_t stated = 0;
  std::memcpy(&stated, wire.data() + at, 4);
  ASSERT_EQ(stated, 12u) << "the list is not where it was looked for";
  const uint32_t lies[][2] = {{12, 0xFFFFFFFFu}, {0xFFFFFFF0u, 2}, {12 + 2 * 1000, 1000}, {14, 2}};
  const auto& lie = lies[rng() % std::size(lies)];
  std::memcpy(wire.data() + at, &lie[0], 4);
  std::memcpy(wire.data() + at + 4, &lie[1], 4);
  SCOPED_TRACE("hostile preferred list length=" + std::to_string(lie[0]) + " count=" + std::to_string(lie[1]));
  std::optional<ClientReply> r = RunWire(wire);
  EXPECT_FALSE(r.has_value()) << "a lying list reached the handler: " << r->ToStr();
  auto [err, seeded] = seeder_->ReadFile(d.id, false, req.name);
  EXPECT_NE(err, OrvuErr::OK) << "a refused create left a file";
  ++tally_["hostile create"];
}

TEST_P(StripePatternModelTest, PatternsAndTargetsFollowTheModel) {
  uint32_t seed = GetParam();
  if (const char* env = std::getenv("ORVU_STRIPE_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed += static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
  }
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  ASSERT_NO_FATAL_FAILURE(RedrawPools(rng));
  for (int step = 0; step < kSteps && !HasFailure(); ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const unsigned kind = rng() % 20;
    if (kind < 4) {
      StepSetPattern(rng);
    } else if (kind < 6) {
      StepHostileEncoding(rng);
    } else if (kind < 11) {
      StepMkFile(rng);
    } else if (kind < 14) {
      StepMkFileWithPattern(rng);
    } else if (kind < 16) {
      StepMkDir(rng);
    } else if (kind < 17) {
      StepHostileMkFile(rng);
    } else if (kind < 18) {
      ASSERT_NO_FATAL_FAILURE(Reload());
      ++tally_["reload"];
    } else {
      ASSERT_NO_FATAL_FAILURE(RedrawPools(rng));
      ++tally_["pools redrawn"];
    }
    if (HasFailure()) break;
    Check("after the step");
  }
  for (const auto& [kind, n] : tally_) {
    std::string key = kind;
    std::replace(key.begin(), key.end(), ' ', '_');
    RecordProperty(key, n);
  }
  if (!HasFailure()) {
    EXPECT_GT(tally_["set"], 0);
    EXPECT_GT(tally_["mkfile"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StripePatternModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace stripepatternmodel
