// The exceeded-quota lists against a model, over random steps with fixed seeds: pushes from the
// management node (2077, through the server's factory and handler) of whole lists per pool and
// kind, replacing, shortening and emptying them, for pools with targets, without targets and
// unknown, of unknown kinds, from a sender that is no management node, and as hostile bytes
// (counts beyond the payload, counts whose byte length wraps, wrong length words, cut payloads,
// an unknown feature flag); the start-up pull (2079, CoreSync::DownloadExceedQuotaLists against
// the test mgr), which also switches enforcement on or off; targets unmapped and mapped again
// through the storage-target map, which drops and re-creates their stores. Interleaved with what
// reads the lists, the attribute change (2025): owner changes that ask for the quota check
// (feature 0x01), ones that do not, and times changes, which take the chunk-file path instead;
// and with what must not read them: file creation (2053) and hard links (2071) by ids over quota.
// After every step each target's four lists (and total) must be the model's, and the touched
// file's stat too; a refused owner change must answer QuotaExceeded, name the first hit in the
// log and leave the inode, its ctime included, as it was.
//
// ORVU_EXCEEDED_QUOTA_MODEL_SEED, when set, is added to every seed of the suite.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/quota/QuotaData.h"
#include "mds/storage/PersistFS.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/QuotaHandlerAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"

namespace exceededquotamodel {

using testpeers::ClientReply;
using testpeers::MgrCluster;
using testsupport::FileSeeder;

constexpr uint32_t kLocal = 1;
constexpr const char* kMgrIp = "127.0.0.1";     // the test mgr; pushes name it as their source
constexpr const char* kStranger = "10.9.0.77";  // only ever a datagram's source address here
constexpr uint16_t kUnknownPool = 77;
constexpr uint16_t kEmptyPool = 3;
constexpr uint16_t kNoStore = 999;  // in patterns, never mapped
const std::map<uint16_t, std::vector<uint16_t>> kPoolTargets = {{1, {101, 102, 103}}, {2, {201, 202}}, {3, {}}};
const std::vector<uint16_t> kAllTargets = {101, 102, 103, 201, 202, kNoStore};
const std::vector<uint16_t> kRemappable = {201, 202};
// Ids of users and groups alike; a few are listed, most requests use them.
const std::vector<uint32_t> kIds = {0, 1000, 1001, 1002, 1003, 0xFFFFFFFFu};
const std::vector<std::string> kDirs = {"D1", "D2"};
constexpr int kSteps = 220;
constexpr auto kBudget = std::chrono::seconds(20);

enum Kind { kUserSize = 0, kGroupSize = 1, kUserInode = 2, kGroupInode = 3, kKinds = 4 };
constexpr QuotaDataType kTypeOf[kKinds] = {QuotaDataType::kUser, QuotaDataType::kGroup, QuotaDataType::kUser,
                                           QuotaDataType::kGroup};
constexpr QuotaLimitType kLimitOf[kKinds] = {QuotaLimitType::kSize, QuotaLimitType::kSize, QuotaLimitType::kInode,
                                             QuotaLimitType::kInode};
// -1 for a pair that selects no list.
int KindOf(uint32_t type, uint32_t limit) {
  if ((type != 1 && type != 2) || (limit != 1 && limit != 2)) return -1;
  return (limit == 2 ? 2 : 0) + (type == 2 ? 1 : 0);
}

std::string Str(const std::set<uint32_t>& s) {
  std::string out = "{";
  for (uint32_t id : s) out += std::to_string(id) + ",";
  return out + "}";
}

class ModelApp : public migraterig::RigApp,
                 public MsgServerApp,
                 public testsupport::SyncAppDefaults,
                 public testsupport::QuotaHandlerAppDefaults {
 public:
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return &quota; }
  ExceededQuotaIface* exceeded_quota_stores() override { return &quota; }
  bool quota_enforcement() override { return quota_on; }
  void set_quota_enforcement(bool on) override { quota_on = on; }
  bool IsKnownMgrAddr(const IpAddr& addr) override { return addr.ToStr() == kMgrIp; }
  std::shared_ptr<Node> RefMasterMgr(int) override { return maps ? maps->mgr_nodes.RefFirstNode() : nullptr; }
  PoolStore* pools() override { return maps ? &maps->pools : nullptr; }

  // Asked by both sides.
  NodeCapacityPools* mds_layers() override { return maps ? &maps->mds_layers : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  NodeStoreServers* mgr_nodes() override { return maps ? &maps->mgr_nodes : nullptr; }
  NodeStoreServers* oss_nodes() override { return RigApp::oss_nodes(); }
  OsdMapper* osd_map() override { return RigApp::osd_map(); }
  MirrorMapper* osd_mirror_groups() override { return RigApp::osd_mirror_groups(); }
  OsdStateStore* osd_state_store() override { return RigApp::osd_state_store(); }
  StandbyMapper* standby_groups() override { return RigApp::standby_groups(); }
  ECMapper* ec_groups() override { return RigApp::ec_groups(); }
  MultiWorkQueue* comm_queue() override { return RigApp::comm_queue(); }
  NodeStoreClients* client_nodes() override { return RigApp::client_nodes(); }
  SessionStore* session_store() override { return RigApp::session_store(); }
  SessionStore* mirrored_session_store() override { return RigApp::mirrored_session_store(); }
  MetaStore* store_meta_store() override { return RigApp::store_meta_store(); }
  LockingNotifier* locking_notifier() override { return RigApp::locking_notifier(); }

  ExceededQuotaPerOsd quota;
  bool quota_on = false;  // as at start, before the first pull
};

// What the stores must hold and what each file must show.
struct Model {
  struct Target {
    bool store = false;  // mapped, so it has a store
    bool pristine = true;  // never unmapped: its chunk files answer
    std::set<uint32_t> lists[kKinds];
  };
  struct File {
    std::vector<std::pair<std::string, std::string>> names;  // (dir id, name)
    std::vector<uint16_t> targets;                           // in pattern order
    uint32_t uid = 0, gid = 0, mode = 0100644;
    int64_t mtime = 0;
  };
  bool quota_on = false;
  std::map<uint16_t, Target> targets;
  std::map<uint16_t, std::set<uint16_t>> pools;  // pool -> mapped targets
  std::vector<File> files;

  // The answer of a push that reached the handler, applying it.
  int Push(uint16_t pool, uint32_t type, uint32_t limit, const std::list<uint32_t>& ids) {
    if (!quota_on) return static_cast<int>(OrvuErr::InternalError);
    auto p = pools.find(pool);
    if (p == pools.end()) return static_cast<int>(OrvuErr::UnknownPool);
    Apply(pool, KindOf(type, limit), ids);
    return 0;
  }
  void Apply(uint16_t pool, int kind, const std::list<uint32_t>& ids) {
    if (kind < 0) return;
    for (uint16_t t : pools.at(pool)) targets[t].lists[kind] = std::set<uint32_t>(ids.begin(), ids.end());
  }
  // The first hit of an owner change's quota check: 0 none, else the QuotaExceededErrorType.
  int Hit(const File& f, uint32_t uid, uint32_t gid) const {
    for (uint16_t t : f.targets) {
      auto it = targets.find(t);
      if (it == targets.end() || !it->second.store) continue;
      const auto& l = it->second.lists;
      if (l[kUserSize].count(uid)) return 1;
      if (l[kUserInode].count(uid)) return 2;
      if (l[kGroupSize].count(gid)) return 3;
      if (l[kGroupInode].count(gid)) return 4;
    }
    return 0;
  }
  bool ChunksAnswer(const File& f) const {
    for (uint16_t t : f.targets) {
      auto it = targets.find(t);
      if (it == targets.end() || !it->second.store || !it->second.pristine) return false;
    }
    return true;
  }
};

class ExceededQuotaModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    app_.maps = &maps_;
    // As the server does: the stores follow the target map from its first mapping on.
    maps_.osd_map.AttachExceededQuotaStores(&app_.quota);
    maps_.AddNode({NodeType::kOss, migraterig::kOssNode, migraterig::kOssIp, oss_.port(), 0});
    maps_.AddNode({NodeType::kMgr, 1, kMgrIp, mgr_.tcp_port(), mgr_.udp_port()})->set_is_master(true);
    maps_.AddPool(2, "p2").AddPool(kEmptyPool, "empty");
    for (const auto& [pool, ids] : kPoolTargets) {
      model_.pools[pool];
      for (uint16_t t : ids) {
        maps_.AddTarget({t, migraterig::kOssNode, pool});
        model_.pools[pool].insert(t);
        model_.targets[t].store = true;
      }
    }
    model_.targets[kNoStore];
    std::map<uint16_t, uint32_t> nodes;
    std::list<uint16_t> normal;
    for (uint16_t t : kPoolTargets.at(1)) {
      nodes[t] = migraterig::kOssNode;
      normal.push_back(t);
    }
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists({normal, {}, {}, {}}, nodes);
    app_.StartWorkers(2);

    std::string tmpl = ::testing::TempDir() + "exceededquotamodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      testsupport::DirSeed d1{"D1", "root", "D1"};
      ASSERT_EQ(seeder->MakeDir(d1), OrvuErr::OK);
      testsupport::DirSeed d2{"D2", "root", "D2"};
      d2.project_id = 5;
      ASSERT_EQ(seeder->MakeDir(d2), OrvuErr::OK);
      // Patterns over one pool, both pools, and a target that has no store.
      const std::vector<std::vector<uint16_t>> patterns = {{101}, {102, 103}, {201}, {101, 201},
                                                           {202, 102, 101}, {kNoStore}, {103, kNoStore}};
      for (size_t i = 0; i < patterns.size(); ++i) {
        testsupport::FileSeed seed;
        seed.dir_id = kDirs[i % kDirs.size()];
        seed.name = "s" + std::to_string(i);
        seed.targets = patterns[i];
        seed.pool = patterns[i][0] / 100 == 2 ? 2 : 1;
        seed.uid = 1000;
        seed.gid = 1000;
        auto [err, entry] = seeder->MakeFile(seed);
        ASSERT_EQ(err, OrvuErr::OK);
        Model::File f;
        f.names.push_back({seed.dir_id, seed.name});
        f.targets = patterns[i];
        f.uid = seed.uid;
        f.gid = seed.gid;
        f.mode = static_cast<uint32_t>(seed.mode);
        model_.files.push_back(f);
      }
    }
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    for (Model::File& f : model_.files) {
      StatData st;
      ASSERT_TRUE(StatOf(f, &st));
      f.mtime = st.mtime.sec;
    }
  }
  void TearDown() override {
    app_.StopWorkers();
    maps_.osd_map.AttachExceededQuotaStores(nullptr);
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, kLocal, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  // ---- requests ----

  // A client request as the server receives it over its in-process connection.
  ClientReply Run(NetMessage& req, uint16_t features = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    std::unique_ptr<NetMessage> msg = factory_.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    statrig::Sink sink;
    NetMessage::RespCtx ctx(&sink, nullptr, buf_.data(), static_cast<uint32_t>(buf_.size()), nullptr, 0, nullptr,
                            true);
    EXPECT_TRUE(msg->Process(ctx));
    return testpeers::TestClient::Decode(sink.sent);
  }
  static int Code(const ClientReply& reply) {
    const auto* simple = dynamic_cast<const SimpleIntMsg*>(reply.msg.get());
    if (reply.status != ClientReply::kReply || simple == nullptr) {
      ADD_FAILURE() << "no result reply: " << reply.ToStr() << " " << reply.special_text;
      return -1;
    }
    return static_cast<int>(simple->value());
  }
  // The bytes of a push; the offset of its id collection's length word in *at.
  static std::string PushWire(const SetExceededQuotaMsg& msg, size_t* at = nullptr) {
    std::vector<char> wire(64 + 4 * msg.ids.size());
    bool ok = false;
    const uint32_t len = msg.Serialize(wire.data(), static_cast<uint32_t>(wire.size()), &ok);
    EXPECT_TRUE(ok);
    if (at != nullptr) *at = kMsgHeaderLen + ((msg.compat_flags() & kCompatFlagLeadingWord) ? 4 : 0) + 10;
    return std::string(wire.data(), len);
  }
  // A datagram from `from` through the factory and the handler: the reply's result, -1 when the
  // factory refused the bytes, -2 when the handler answered nothing.
  int Deliver(const std::string& wire, const char* from) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (!in || in->msg_type() == 0) return -1;
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    statrig::Sink sink;
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf_.data(),
                            static_cast<uint32_t>(buf_.size()));
    EXPECT_TRUE(in->Process(ctx));
    if (sink.sent.empty()) return -2;
    EXPECT_EQ(sink.sent.size(), 44u) << "one i32 after the header, no compat word";
    NetMessageHeader h = NetMessageHeader::Parse(sink.sent.data(), sink.sent.size());
    EXPECT_EQ(h.msg_type, SetExceededQuotaRespMsg::kMsgType);
    SetExceededQuotaRespMsg resp;
    EXPECT_TRUE(resp.DecodePayload(sink.sent.data() + kMsgHeaderLen, sink.sent.size() - kMsgHeaderLen));
    return static_cast<int>(resp.value());
  }
  EntryInfo Lookup(const std::string& dirId, const std::string& name) {
    DirRefOut ref = seeder_->RefDir(dirId, false);
    if (!ref.dir) return EntryInfo();
    auto [e, info] = ref.dir->GetEntryInfo(name);
    return e == OrvuErr::OK ? info : EntryInfo();
  }
  static EntryInfo DirEi(const std::string& dirId) {
    return EntryInfo(kLocal, "root", dirId, dirId, DirEntryType::kDirectory, 0);
  }
  bool StatOf(const Model::File& f, StatData* out, size_t name = 0) {
    StatMsg req(Lookup(f.names[name].first, f.names[name].second));
    ClientReply reply = Run(req, StatMsg::kFlagTimeNs);
    const auto* resp = reply.As<StatRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) {
      ADD_FAILURE() << "stat of " << f.names[name].second << ": " << reply.ToStr();
      return false;
    }
    *out = resp->stat;
    return true;
  }
  // The log written since a mark (its byte length).
  std::string LogSince(size_t mark) {
    if (Logger::logger_) std::fflush(Logger::logger_->stream());
    std::ifstream in(log_.path());
    in.seekg(static_cast<std::streamoff>(mark));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t LogMark() {
    if (Logger::logger_) std::fflush(Logger::logger_->stream());
    std::ifstream in(log_.path(), std::ios::ate | std::ios::binary);
    return static_cast<size_t>(in.tellg());
  }

  // ---- checks ----

  void ExpectStores() {
    for (uint16_t t : kAllTargets) {
      SCOPED_TRACE("target " + std::to_string(t));
      const Model::Target& m = model_.targets[t];
      std::shared_ptr<ExceededQuotaStore> store = app_.quota.get(t);
      ASSERT_EQ(store != nullptr, m.store) << "the store follows the target map";
      if (!store) continue;
      uint64_t total = 0;
      for (int k = 0; k < kKinds; ++k) {
        std::list<uint32_t> got;
        store->GetExceededQuota(&got, kTypeOf[k], kLimitOf[k]);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(Str(std::set<uint32_t>(got.begin(), got.end())), Str(m.lists[k])) << "list kind " << k;
        EXPECT_EQ(got.size(), m.lists[k].size()) << "each id once, kind " << k;
        total += m.lists[k].size();
      }
      EXPECT_EQ(store->total(), total);
      EXPECT_EQ(store->SomeQuotaExceeded(), total != 0);
    }
  }
  void ExpectFile(const Model::File& f, size_t name) {
    StatData st;
    ASSERT_TRUE(StatOf(f, &st, name));
    EXPECT_EQ(st.uid, f.uid);
    EXPECT_EQ(st.gid, f.gid);
    EXPECT_EQ(st.mode & 07777, f.mode & 07777);
    EXPECT_EQ(st.mtime.sec, f.mtime);
  }

  // ---- steps ----

  uint32_t AnyId(std::mt19937& rng) { return kIds[rng() % kIds.size()]; }
  std::list<uint32_t> AnyList(std::mt19937& rng) {
    std::list<uint32_t> ids;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) ids.push_back(AnyId(rng));  // repeats included
    if (rng() % 12 == 0) {
      // A long list, in no order, with repeats.
      for (int i = 0; i < 1500; ++i) ids.push_back(static_cast<uint32_t>(rng() % 3000) + 5000);
    }
    return ids;
  }
  SetExceededQuotaMsg AnyPush(std::mt19937& rng) {
    SetExceededQuotaMsg msg;
    const uint16_t pools[] = {1, 1, 2, 2, kEmptyPool, kUnknownPool};
    msg.pool_id = pools[rng() % 6];
    const int kind = static_cast<int>(rng() % kKinds);
    msg.data_type = kTypeOf[kind];
    msg.limit_type = kLimitOf[kind];
    if (rng() % 10 == 0) msg.data_type = static_cast<QuotaDataType>(rng() % 2 ? 0 : 3 + rng() % 1000);
    if (rng() % 10 == 0) msg.limit_type = static_cast<QuotaLimitType>(rng() % 2 ? 0 : 3 + rng() % 1000);
    msg.ids = AnyList(rng);
    if (rng() % 4 == 0) {
      msg.header().compat_flags |= kCompatFlagLeadingWord;
      msg.set_compat_word(static_cast<uint32_t>(rng()));
    }
    return msg;
  }

  void Push(std::mt19937& rng, std::string* what) {
    SetExceededQuotaMsg msg = AnyPush(rng);
    const bool stranger = rng() % 8 == 0;
    *what = "push pool=" + std::to_string(msg.pool_id) + " type=" + std::to_string(static_cast<uint32_t>(msg.data_type)) +
            " limit=" + std::to_string(static_cast<uint32_t>(msg.limit_type)) + " n=" + std::to_string(msg.ids.size()) +
            (stranger ? " from a stranger" : "");
    const int want = stranger ? static_cast<int>(OrvuErr::PermissionDenied)
                              : model_.Push(msg.pool_id, static_cast<uint32_t>(msg.data_type),
                                            static_cast<uint32_t>(msg.limit_type), msg.ids);
    const size_t mark = LogMark();
    EXPECT_EQ(Deliver(PushWire(msg), stranger ? kStranger : kMgrIp), want);
    if (stranger) {
      EXPECT_NE(LogSince(mark).find(kStranger), std::string::npos) << "the refusal names the sender";
    }
  }

  // Bytes no decoder may take: nothing reaches the stores and nothing is answered.
  void HostilePush(std::mt19937& rng, std::string* what) {
    SetExceededQuotaMsg msg = AnyPush(rng);
    if (msg.ids.size() > 8) msg.ids.resize(8);
    size_t at = 0;
    std::string wire = PushWire(msg, &at);
    const uint32_t n = static_cast<uint32_t>(msg.ids.size());
    auto put = [&wire](size_t pos, uint32_t v) { std::memcpy(&wire[pos], &v, 4); };
    const int variant = static_cast<int>(rng() % 7);
    *what = "hostile push variant " + std::to_string(variant) + " n=" + std::to_string(n);
    switch (variant) {
      case 0:  // the length word says more than the ids take
        put(at, 8 + 4 * n + 4 * (1 + static_cast<uint32_t>(rng() % 4)));
        break;
      case 1: {  // more ids announced, and a length to match, than the payload holds
        const uint32_t more = n + 1 + static_cast<uint32_t>(rng() % 1000);
        put(at, 8 + 4 * more);
        put(at + 4, more);
        break;
      }
      case 2:  // the largest count; its byte length wraps to 4
        put(at, 8u + 4u * 0xFFFFFFFFu);
        put(at + 4, 0xFFFFFFFFu);
        break;
      case 3:  // a count whose byte length wraps to the true one
        put(at, 8 + 4 * n);
        put(at + 4, 0x40000000u + n);
        break;
      case 4: {  // the payload cut short, the header's length telling the truth
        wire.resize(wire.size() - 1 - rng() % 4);
        const uint32_t len = static_cast<uint32_t>(wire.size());
        std::memcpy(wire.data(), &len, 4);
        break;
      }
      case 5: {  // a length word below its own head
        put(at, static_cast<uint32_t>(rng() % 8));
        put(at + 4, 0);
        break;
      }
      default: {  // a feature flag the request does not accept
        SetExceededQuotaMsg flagged = msg;
        flagged.set_feature_flags(static_cast<uint16_t>(1u << (rng() % 16)));
        wire = PushWire(flagged);
        break;
      }
    }
    EXPECT_EQ(Deliver(wire, kMgrIp), -1) << "the factory must refuse these bytes";
  }

  // The start-up download of one pool, as the mgr answers it now.
  void Pull(std::mt19937& rng, std::string* what) {
    const uint16_t pool = static_cast<uint16_t>(1 + rng() % 3);
    const bool off = rng() % 4 == 0;
    std::list<uint32_t> answers[kKinds];
    for (auto& a : answers) a = AnyList(rng);
    mgr_.Update([&](MgrCluster& c) {
      for (int k = 0; k < kKinds; ++k) {
        MgrCluster::QuotaAnswer& a =
            c.exceeded_quota[{pool, static_cast<uint32_t>(kTypeOf[k]), static_cast<uint32_t>(kLimitOf[k])}];
        a.ids = answers[k];
        // Only the first answer's result decides; the later ones' are read by nobody.
        a.result = k == 0 ? (off ? OrvuErr::NotSupported : OrvuErr::OK)
                          : (rng() % 3 == 0 ? OrvuErr::NotSupported : OrvuErr::OK);
      }
    });
    *what = "pull pool=" + std::to_string(pool) + (off ? " quota off" : " quota on");
    ASSERT_TRUE(CoreSync::DownloadExceedQuotaLists(maps_.pools.GetPool(pool)));
    // The first list is applied whatever its result says.
    model_.Apply(pool, kUserSize, answers[kUserSize]);
    model_.quota_on = !off;
    if (!off) {
      for (int k : {kGroupSize, kUserInode, kGroupInode}) model_.Apply(pool, k, answers[k]);
    }
    EXPECT_EQ(app_.quota_on, model_.quota_on);
  }

  void Remap(std::mt19937& rng, std::string* what) {
    const uint16_t t = kRemappable[rng() % kRemappable.size()];
    Model::Target& m = model_.targets[t];
    if (m.store) {
      *what = "unmap " + std::to_string(t);
      ASSERT_TRUE(maps_.osd_map.UnmapOsd(t));
      m = Model::Target();
      m.pristine = false;
      model_.pools[2].erase(t);
    } else {
      *what = "map " + std::to_string(t);
      auto [err, existed] = maps_.osd_map.MapOsd(t, migraterig::kOssNode, 2, nullptr);
      ASSERT_EQ(err, OrvuErr::OK);
      (void)existed;
      maps_.osd_states.SetState(t, testsupport::UpClean());
      m.store = true;
      model_.pools[2].insert(t);
    }
  }

  void SetAttr(std::mt19937& rng, std::string* what) {
    Model::File& f = model_.files[rng() % model_.files.size()];
    const size_t name = rng() % f.names.size();
    const uint32_t masks[] = {SetAttrMsg::kAttrUid, SetAttrMsg::kAttrGid, SetAttrMsg::kAttrUid | SetAttrMsg::kAttrGid,
                              SetAttrMsg::kAttrMode, SetAttrMsg::kAttrMode | SetAttrMsg::kAttrUid, 0,
                              SetAttrMsg::kAttrMtime | SetAttrMsg::kAttrUid};
    SetAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = Lookup(f.names[name].first, f.names[name].second);
    req.valid_attrs = masks[rng() % std::size(masks)];
    req.mode = 0100000 | static_cast<uint32_t>(rng() % 01000);
    req.uid = AnyId(rng);
    req.gid = AnyId(rng);
    req.mtime_sec = 1700000000 + static_cast<int64_t>(rng() % 100000);
    req.atime_sec = 1700000000;
    const bool check = rng() % 5 != 0;
    const uint16_t features = static_cast<uint16_t>(SetAttrMsg::kFlagNs | (check ? SetAttrMsg::kFlagPassToOsds : 0));
    const bool times = (req.valid_attrs & (SetAttrMsg::kAttrMtime | SetAttrMsg::kAttrAtime)) != 0;
    *what = "setattr " + f.names[name].second + " mask=" + std::to_string(req.valid_attrs) +
            " uid=" + std::to_string(req.uid) + " gid=" + std::to_string(req.gid) + (check ? " +check" : "");

    // Only an owner change that asks for it meets the lists; a times change goes to the chunk
    // files first instead.
    const int hit = check && !times ? model_.Hit(f, req.uid, req.gid) : 0;
    StatData before;
    ASSERT_TRUE(StatOf(f, &before, name));
    const size_t mark = LogMark();
    const int got = Code(Run(req, features));
    if (hit != 0) {
      EXPECT_EQ(got, static_cast<int>(OrvuErr::QuotaExceeded));
      const std::string line = std::string("quota_exceed=") +
                               QuotaData::QuotaExceededErrorTypeToStr(static_cast<QuotaExceededErrorType>(hit)) +
                               ", uid=" + std::to_string(req.uid) + ", gid=" + std::to_string(req.gid);
      EXPECT_NE(LogSince(mark).find(line), std::string::npos) << "the first hit: " << line;
    } else if (!times || model_.ChunksAnswer(f)) {
      EXPECT_EQ(got, 0);
    } else {
      EXPECT_NE(got, static_cast<int>(OrvuErr::QuotaExceeded)) << "a times change meets no list";
    }
    if (got == 0) {
      if (req.valid_attrs & SetAttrMsg::kAttrUid) f.uid = req.uid;
      if (req.valid_attrs & SetAttrMsg::kAttrGid) f.gid = req.gid;
      if (req.valid_attrs & SetAttrMsg::kAttrMode) f.mode = req.mode;
      if (req.valid_attrs & SetAttrMsg::kAttrMtime) f.mtime = req.mtime_sec;
    }
    ExpectFile(f, (name + 1) % f.names.size());
    if (got != 0) {
      StatData after;
      ASSERT_TRUE(StatOf(f, &after, name));
      EXPECT_EQ(after.ctime.sec, before.ctime.sec) << "a refused change changes nothing";
      EXPECT_EQ(after.ctime.nsec, before.ctime.nsec) << "a refused change changes nothing";
    }
  }

  // A new file whose owner may be over any quota: the lists are no business of the create.
  void Create(std::mt19937& rng, int step, std::string* what) {
    Model::File f;
    const std::string dir = kDirs[rng() % kDirs.size()];
    const std::string name = "n" + std::to_string(step);
    f.uid = AnyId(rng);
    f.gid = AnyId(rng);
    f.mode = 0100640;
    *what = "create " + dir + "/" + name + " uid=" + std::to_string(f.uid) + " gid=" + std::to_string(f.gid);
    MkFileWithPatternMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.name = name;
    req.uid = f.uid;
    req.gid = f.gid;
    req.mode = static_cast<int32_t>(f.mode);
    req.mask = 0;
    req.pei = DirEi(dir);
    req.pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, static_cast<uint16_t>(1 + rng() % 2));
    ClientReply reply = Run(req);
    const auto* resp = reply.As<MkFileWithPatternRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(resp->result, OrvuErr::OK) << "a create does not read the exceeded lists";
    f.names.push_back({dir, name});
    FileRefOut ref = seeder_->RefFile(Lookup(dir, name));
    ASSERT_NE(ref.file, nullptr);
    f.targets = chunks::CopyTargets(*ref.file).ids;
    ref = FileRefOut();
    StatData st;
    ASSERT_TRUE(StatOf(f, &st));
    f.mtime = st.mtime.sec;
    model_.files.push_back(f);
    ExpectFile(model_.files.back(), 0);
  }

  // A further name, which owner changes then reach the inode through.
  void Link(std::mt19937& rng, int step, std::string* what) {
    Model::File& f = model_.files[rng() % model_.files.size()];
    const std::string toDir = kDirs[rng() % kDirs.size()];
    const std::string toName = "l" + std::to_string(step);
    *what = "link " + f.names[0].second + " as " + toDir + "/" + toName;
    HardlinkMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from = Lookup(f.names[0].first, f.names[0].second);
    // The hash directories of the rof area are made by start-up, which this store never ran.
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(PersistFS::CalcRofInodePath(req.from.entry_id)), true));
    req.from_dir = DirEi(f.names[0].first);
    req.from_name = f.names[0].second;
    req.to_dir = DirEi(toDir);
    req.to_name = toName;
    ASSERT_EQ(Code(Run(req)), 0) << "a link does not read the exceeded lists";
    f.names.push_back({toDir, toName});
    ExpectFile(f, f.names.size() - 1);
  }

  void Walk(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string what = "start-up pulls";
    for (uint16_t pool : {1, 2, 3}) {
      mgr_.Update([&](MgrCluster& c) {
        c.exceeded_quota[{pool, 1u, 1u}] = {{1000}, OrvuErr::OK};
        c.exceeded_quota[{pool, 2u, 2u}] = {{1001}, OrvuErr::OK};
      });
      ASSERT_TRUE(CoreSync::DownloadExceedQuotaLists(maps_.pools.GetPool(pool)));
      model_.Apply(pool, kUserSize, {1000});
      model_.Apply(pool, kGroupInode, {1001});
    }
    model_.quota_on = true;
    ASSERT_TRUE(app_.quota_on);
    ExpectStores();
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step < kSteps && !HasFailure(); ++step) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, kBudget) << "at step " << step;
      const unsigned pick = rng() % 100;
      if (pick < 30) {
        Push(rng, &what);
      } else if (pick < 38) {
        HostilePush(rng, &what);
      } else if (pick < 44) {
        Pull(rng, &what);
      } else if (pick < 48) {
        Remap(rng, &what);
      } else if (pick < 85) {
        SetAttr(rng, &what);
      } else if (pick < 93 && model_.files.size() < 30) {
        Create(rng, step, &what);
      } else {
        Link(rng, step, &what);
      }
      ExpectStores();
      if (HasFailure()) ADD_FAILURE() << "seed " << seed << " step " << step << ": " << what;
    }
    for (const Model::File& f : model_.files) {
      for (size_t n = 0; n < f.names.size() && !HasFailure(); ++n) ExpectFile(f, n);
    }
  }

  LogCapture log_{kLogCtx};
  ModelApp app_;
  testsupport::ClusterMapFixture maps_{kLocal};
  testpeers::TestOss oss_{migraterig::kOssIp};
  testpeers::TestMgr mgr_{kMgrIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  NetMessageFactory factory_;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  Model model_;
};

TEST_P(ExceededQuotaModelTest, ListsAndOwnerChangesFollowTheModel) {
  uint32_t seed = GetParam();
  if (const char* env = std::getenv("ORVU_EXCEEDED_QUOTA_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed += static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
  }
  Walk(seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExceededQuotaModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace exceededquotamodel
