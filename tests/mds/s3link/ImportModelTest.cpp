// A randomized model of bucket import runs: seeded steps put, overwrite and delete objects of
// s3rver's bucket (hostile keys among them: "..", ".", control bytes, leading and repeated "/",
// 1024-byte keys, keys naming a directory or running through a file) and change the link
// directory the way clients would (files written, renamed, unlinked, directories made); import
// runs between them, healthy or with S3 faults (slow requests, refused probes, a refused
// listing), some cut short by a stop of the operations and resumed, some on a fresh DFS client
// as after a restart. After each run the namespace and the link's counters are checked against
// the bucket as s3rver lists it.
//
// The rig: s3rver behind the recording proxy is the bucket, listed and probed through the
// server's own S3 I/O; one scripted metadata server keeps the namespace and answers the
// directory and file creations of the server's DFS client. ORVU_IMPORT_MODEL_SEED=<n> runs that
// one seed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/importing/Control.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/mds/s3link/PathNamespace.h"
#include "tests/mds/s3link/ProxiedS3rver.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/LogCapture.h"

namespace {

using s3linktest::Decode;
using s3linktest::InNetns;
using s3linktest::LoopbackNode;
using s3linktest::RecordingSleep;
using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using Verdict = testpeers::S3RecordingProxy::Verdict;

constexpr uint32_t kLinkId = 7;
constexpr uint32_t kBucketId = 4;
const std::string kDir = "/link";

struct Entry {
  EntryInfo info;
  uint32_t link_id = 0;
  std::string key;
  uint64_t size = 0;
  std::string etag;
  bool local = false;  // made by a client, not by an import
};

// The namespace of the scripted server; creations through it are the import's, the rest the
// test's own client changes.
class ModelNamespace : public s3linktest::PathNamespace<Entry> {
 public:
  void AddLocal(const std::string& path, DirEntryType type, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = AddUnlocked(path, type, 1, 0);
    e.local = true;
    e.size = size;
  }
  // Moves a file (the target name must be free and its parent there), keeping its entry.
  void Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry e = entries_.at(from);
    entries_.erase(from);
    e.info = EntryInfo(e.info.owner_node_id, entries_.at(Parent(to)).info.entry_id, e.info.entry_id,
                       to.substr(to.rfind('/') + 1), e.info.entry_type, 0);
    entries_[to] = e;
  }
  void Erase(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(path);
  }
  std::map<std::string, Entry> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::string> BadNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_names_;
  }

  PeerAction Handle(const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(s3linktest::Seen{1, m});
    switch (m.header.msg_type) {
      case LocateOwnerMDSMsg::kMsgType: return Locate(Decode<LocateOwnerMDSMsg>(m));
      case GetEntryInfoMsg::kMsgType: {
        auto req = Decode<GetEntryInfoMsg>(m);
        GetEntryInfoRespMsg reply;
        reply.pattern = std::make_shared<Raid0Pattern>(65536, 1, 1);
        reply.has_layer = true;
        reply.layer = 1;
        reply.set_feature_flags(0xFA);
        if (PathOf(req.ei.entry_id) == nullptr) reply.result = OrvuErr::DontExist;
        return PeerAction::Reply(reply);
      }
      case MkDirMsg::kMsgType: {
        auto req = Decode<MkDirMsg>(m);
        auto [err, e] = Make(req.pei, req.name, DirEntryType::kDirectory);
        if (e != nullptr && err == OrvuErr::OK) e->link_id = req.link_id;
        return PeerAction::Reply(MkDirRespMsg(err, e != nullptr ? e->info : EntryInfo()));
      }
      case MkFileWithPatternMsg::kMsgType: {
        auto req = Decode<MkFileWithPatternMsg>(m);
        auto [err, e] = Make(req.pei, req.name, DirEntryType::kRegularFile);
        if (err == OrvuErr::OK) {
          e->link_id = req.link_id;
          e->key = req.link_key;
          e->size = req.link_fsize;
          e->etag = req.etag;
        }
        return PeerAction::Reply(MkFileWithPatternRespMsg(err, err == OrvuErr::OK ? e->info : EntryInfo()));
      }
      default: return PeerAction::None();
    }
  }

 private:
  // A name a server would never hold is kept as a fault of the sender, and refused.
  std::pair<OrvuErr, Entry*> Make(const EntryInfo& pei, const std::string& name, DirEntryType type) {
    bool bad = name.empty() || name == "." || name == ".." || name.size() > 255;
    for (char c : name) bad = bad || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (bad) {
      bad_names_.push_back(name);
      return {OrvuErr::InvalidArgument, nullptr};
    }
    const std::string* parent = PathOf(pei.entry_id);
    if (parent == nullptr) return {OrvuErr::DontExist, nullptr};
    const std::string path = *parent + "/" + name;
    auto it = entries_.find(path);
    if (it != entries_.end()) return {OrvuErr::AlreadyExist, &it->second};
    return {OrvuErr::OK, &AddUnlocked(path, type, 1, 0)};
  }

  std::vector<std::string> bad_names_;
};

// The path below the link directory that a key maps to, without empty components.
std::string MappedPath(const std::string& key) {
  std::string path = kDir;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    if (end > start) path += "/" + key.substr(start, end - start);
    start = end + 1;
  }
  return path;
}

bool Safe(const std::string& key) {
  if (key.empty() || key.back() == '/') return false;
  bool any = false;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const std::string c = key.substr(start, end - start);
    if (!c.empty()) {
      if (c == "." || c == ".." || c.size() > 255) return false;
      for (char ch : c) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
      }
      any = true;
    }
    start = end + 1;
  }
  return any;
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The keys the steps draw from: plain ones, ones that meet each other (a key naming another's
// directory, two keys of one path), and hostile ones.
std::vector<std::string> KeyPool() {
  std::vector<std::string> keys = {
      "a", "b.txt", "d1/x", "d1/y", "d1/d2/z", "d1", "x//y", "x/y", "/lead", "q/r/s/t",
      "a/under-a-file", "..", "../escape", "d1/../../etc", "./dot", "d1/.", "tab\tkey", "del\x7f",
      "nl\nkey", "dir-only/", "sp ace/f", "\xc3\xa9t\xc3\xa9/f",
  };
  // s3rver keeps each key component as a file name of its own with a suffix, so components
  // stay at 200 bytes here; longer ones are refused before any request (see ObjectPathTest).
  std::string deep;
  while (deep.size() + 201 <= 1024) deep += std::string(200, 'p') + "/";
  deep += std::string(1024 - deep.size(), 'f');  // 1024 bytes in components a server may hold
  keys.push_back(deep);
  return keys;
}

// A key with a byte XML 1.0 cannot carry, even as a character reference.
const std::string kControlKey = "ctl\x01key";

enum class Fault { kNone, kSlow, kRefuseSomeProbes, kRefuseListing, kStopMidRun };

struct Listed {
  uint64_t size = 0;
  std::string etag;
  int64_t mtime = 0;
};

class ImportModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s3linktest::ProxiedS3rver::StartSuite(); }
  static void TearDownTestSuite() { s3linktest::ProxiedS3rver::StopSuite(); }

  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    s3_.Open(kBucketId);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(EmptyBucket());
    former_sleep_ = SetRetrySleep(&sleep_);
    sleep_installed_ = true;
    app_.cfg.nr_conn_socks_pernode.value = 16;
    Thread::SetCurrentApp(&app_);
    peer_ = std::make_unique<testpeers::ScriptedPeer>([this](const PeerMsg& m) { return ns_.Handle(m); },
                                                      "127.0.0.1");
    mds_.AddNode(LoopbackNode("m1", 1, peer_->port(), NodeType::kMds));
    mds_.SetRootNodeID(1, true, false);
    ops_.cluster_map.app = &app_;
    ops_.cluster_map.mds_nodes = &mds_;
    ops_.dfs = std::make_shared<DFS::Client>(ops_.cluster_map);
    ns_.AddLocal(kDir, DirEntryType::kDirectory, 0);
    link_.id = kLinkId;
    link_.dir = kDir;
    link_.import_cfg.bid = kBucketId;
    link_.import_cfg.scope = 1;
    link_.import_cfg.preload = 1;
    body_ = "/tmp/orvu-import-model-XXXXXX";
    const int fd = mkstemp(body_.data());
    ASSERT_GE(fd, 0);
    const std::string bytes(4096, 'b');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  void TearDown() override {
    if (s3_.proxy) s3_.proxy->SetRule(nullptr);
    peer_.reset();
    s3_.Stop();
    if (sleep_installed_) SetRetrySleep(former_sleep_);
    if (!body_.empty()) unlink(body_.c_str());
  }

  // What s3rver lists; the fault rule is in place only while a run lasts, so this sees the truth.
  std::map<std::string, Listed> BucketNow() {
    std::map<std::string, Listed> out;
    tiering::ListObjectsContext ctx;
    ctx.bcfg = s3_.cfg;
    ctx.batch = 1000;
    for (int page = 0; page < 20; ++page) {
      ctx.objects.clear();
      EXPECT_TRUE(s3_.io->ListObjects(ctx).ok());
      for (const tiering::ObjectMeta& o : ctx.objects) {
        out[o.key] = Listed{o.size, o.etag, static_cast<int64_t>(o.last_modify_time)};
      }
      if (!ctx.truncated || ctx.marker.empty()) break;
    }
    return out;
  }
  void EmptyBucket() {
    // Keys that break a listing cannot be found by one: they go by name.
    Delete(kControlKey);
    for (const auto& [key, o] : BucketNow()) {
      tiering::Context ctx;
      ctx.key = key;
      ASSERT_TRUE(s3_.io->DelObject(ctx).ok()) << key;
    }
  }
  // A put the store may refuse for a hostile key; the model then reads what it holds.
  void Put(const std::string& key, size_t size) {
    tiering::Context put;
    put.key = key;
    put.local_path = body_;
    put.size = size;
    (void)s3_.io->PutObject(put);
  }
  void Delete(const std::string& key) {
    tiering::Context del;
    del.key = key;
    (void)s3_.io->DelObject(del);
  }

  // One change of the bucket or of the directory.
  void Step(const std::vector<std::string>& pool) {
    const unsigned what = static_cast<unsigned>(rng_() % 10);
    const std::map<std::string, Entry> now = ns_.Snapshot();
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    for (const auto& [path, e] : now) {
      if (!path.starts_with(kDir)) continue;
      (e.info.entry_type == DirEntryType::kDirectory ? dirs : files).push_back(path);
    }
    if (what <= 4) return Put(pool[rng_() % pool.size()], 1 + rng_() % 4000);
    if (what == 5) {
      const std::map<std::string, Listed> bucket = BucketNow();
      if (bucket.empty()) return;
      auto it = bucket.begin();
      std::advance(it, static_cast<long>(rng_() % bucket.size()));
      return Delete(it->first);
    }
    if (what == 6) {
      // A client's file at a key's path, made before the import gets there.
      const std::string key = pool[rng_() % pool.size()];
      const std::string path = MappedPath(key);
      if (!Safe(key) || now.count(path) || !now.count(Parent(path))) return;
      return ns_.AddLocal(path, rng_() % 4 == 0 ? DirEntryType::kDirectory : DirEntryType::kRegularFile,
                          rng_() % 100);
    }
    if (files.empty()) return;
    const std::string path = files[rng_() % files.size()];
    if (what <= 8) {
      const std::string to = dirs[rng_() % dirs.size()] + "/moved" + std::to_string(next_name_++);
      return ns_.Rename(path, to);
    }
    ns_.Erase(path);
  }

  // One run of the pipeline as the link operation builds it; the watchers do not sleep.
  void Run(Fault fault, int threads, bool restart) {
    if (restart) ops_.dfs = std::make_shared<DFS::Client>(ops_.cluster_map);
    refused_.store(0);
    probes_.store(0);
    const int stop_at = 1 + static_cast<int>(rng_() % 4);
    s3_.proxy->SetRule([this, fault, stop_at](const HttpPeerRequest& req) {
      const bool listing = req.method == "GET" && (req.target == "/bkt" || req.target.starts_with("/bkt?") ||
                                                   req.target.starts_with("/bkt/?"));
      if (fault == Fault::kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(15));
      if (fault == Fault::kRefuseListing && listing) {
        return Verdict::Answer(HttpPeerAction::S3Error(403, "AccessDenied", "listing refused"));
      }
      if (req.method == "HEAD") {
        const int n = ++probes_;
        if (fault == Fault::kStopMidRun && n == stop_at) ops_.SetStopRunning();
        if (fault == Fault::kRefuseSomeProbes && n % 3 == 0) {
          ++refused_;
          return Verdict::Answer(HttpPeerAction::Reply(403));
        }
      }
      return Verdict::Default();
    });
    ops_.Reset();
    s3link::importing::Control control(&ops_, &link_, s3_.io, threads);
    control.set_watcher_wait(
        [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(20)); });
    control.Start();
    control.Join();
    s3_.proxy->SetRule(nullptr);
  }

  // Runs one import and checks it against the bucket and the namespace as they were before it.
  void RunAndCheck(Fault fault, int threads, bool restart, bool import_all) {
    SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " threads " << threads << " restart "
                                    << restart << " import_all " << import_all);
    const std::map<std::string, Listed> bucket = BucketNow();
    const std::map<std::string, Entry> before = ns_.Snapshot();
    const uint64_t filter_before = link_.import_progress.filter_time;
    link_.import_cfg.import_all = import_all;
    link_.history = s3link::LinkHistory();
    link_.import_progress.import_error = 0;
    Run(fault, threads, restart);
    const std::map<std::string, Entry> after = ns_.Snapshot();

    // What the run had to list: keys not ending in "/" and not older than the filter time.
    std::map<std::string, Listed> listed;
    int64_t newest = static_cast<int64_t>(filter_before);
    for (const auto& [key, o] : bucket) {
      if (!import_all && static_cast<uint64_t>(std::max<int64_t>(o.mtime, 0)) < filter_before) continue;
      newest = std::max(newest, o.mtime);
      if (key.empty() || key.back() == '/') continue;
      listed[key] = o;
    }
    const bool refused_listing = fault == Fault::kRefuseListing;
    const bool cut = fault == Fault::kStopMidRun;

    EXPECT_TRUE(ns_.BadNames().empty()) << "a name no file may carry was sent: " << ns_.BadNames().front();
    // Nothing that was there before is replaced or changed.
    for (const auto& [path, e] : before) {
      auto it = after.find(path);
      ASSERT_NE(it, after.end()) << "the import removed " << path;
      EXPECT_EQ(it->second.info.entry_id, e.info.entry_id) << path;
      EXPECT_EQ(it->second.key, e.key) << path;
      EXPECT_EQ(it->second.size, e.size) << path;
      EXPECT_EQ(it->second.local, e.local) << path;
    }
    // Everything new lies below the link directory and stands for a listed, importable key: a
    // file at its path with its size and ETag, or a directory on its way.
    std::set<std::string> on_the_way;
    for (const auto& [key, o] : listed) {
      if (!Safe(key)) continue;
      for (std::string p = Parent(MappedPath(key)); p.size() > kDir.size(); p = Parent(p)) on_the_way.insert(p);
    }
    uint64_t made_files = 0;
    for (const auto& [path, e] : after) {
      if (before.count(path)) continue;
      ASSERT_TRUE(path.starts_with(kDir + "/")) << "made outside the link directory: " << path;
      EXPECT_EQ(e.link_id, kLinkId) << path;
      if (e.info.entry_type == DirEntryType::kDirectory) {
        EXPECT_TRUE(on_the_way.count(path)) << "a directory no listed key needs: " << path;
        continue;
      }
      ++made_files;
      auto o = listed.find(e.key);
      ASSERT_NE(o, listed.end()) << "a file for a key the run did not list: " << path;
      EXPECT_TRUE(Safe(e.key)) << "a file for a refused key: " << path;
      EXPECT_EQ(path, MappedPath(e.key));
      EXPECT_EQ(e.size, o->second.size) << path;
      EXPECT_EQ(e.etag, o->second.etag) << path;
    }

    const s3link::LinkHistory& h = link_.history;
    if (refused_listing) {
      EXPECT_EQ(link_.import_progress.import_error, static_cast<uint32_t>(OrvuErr::DontExist));
      EXPECT_EQ(h.listed, 0u);
      EXPECT_EQ(made_files, 0u);
      EXPECT_EQ(link_.import_progress.filter_time, filter_before);
      return;
    }
    EXPECT_EQ(link_.import_progress.import_error, 0u);
    // Counts say what happened, no more.
    EXPECT_EQ(h.created, made_files);
    EXPECT_EQ(link_.import_progress.files_created, h.created + h.existing);
    if (!cut) {
      EXPECT_EQ(h.created + h.existing + h.create_failed, h.listed);
      EXPECT_EQ(h.listed, listed.size());
      EXPECT_EQ(link_.import_progress.filter_time, static_cast<uint64_t>(newest));
      EXPECT_EQ(link_.import_progress.objects_counted, listed.size());
    } else {
      // What was still queued at the stop is dropped uncounted; the run's caller counts it failed.
      EXPECT_LE(h.created + h.existing + h.create_failed, h.listed);
      EXPECT_LE(h.listed, listed.size());
    }

    // Every importable key whose path nothing else claims has its file, unless its probe was
    // refused or the run was cut.
    uint64_t refused_keys = 0, unexplained = 0;
    for (const auto& [key, o] : listed) {
      if (!Safe(key)) {
        ++refused_keys;
        continue;
      }
      const std::string path = MappedPath(key);
      bool claimed = false;
      for (std::string p = path; p.size() > kDir.size(); p = Parent(p)) {
        auto b = before.find(p);
        if (b != before.end() && (p == path || b->second.info.entry_type != DirEntryType::kDirectory)) claimed = true;
      }
      for (const auto& [other, oo] : listed) {
        if (other == key || !Safe(other)) continue;
        const std::string op = MappedPath(other);
        if (op == path || path.starts_with(op + "/") || op.starts_with(path + "/")) claimed = true;
      }
      if (claimed) continue;
      auto a = after.find(path);
      if (a == after.end()) {
        ++unexplained;
        continue;
      }
      if (before.count(path)) continue;
      EXPECT_EQ(a->second.key, key) << path;
    }
    if (!cut) {
      EXPECT_GE(h.create_failed, refused_keys);
      EXPECT_LE(unexplained, static_cast<uint64_t>(refused_.load())) << "importable keys without a file";
    }
  }

  void RunSeed(uint32_t seed) {
    rng_.seed(seed);
    const std::vector<std::string> pool = KeyPool();
    for (int i = 0; i < 6; ++i) Put(pool[rng_() % pool.size()], 1 + rng_() % 4000);
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      const int steps = 2 + static_cast<int>(rng_() % 5);
      for (int s = 0; s < steps; ++s) Step(pool);
      static constexpr Fault kFaults[] = {Fault::kNone, Fault::kNone, Fault::kSlow, Fault::kRefuseSomeProbes,
                                          Fault::kRefuseListing, Fault::kStopMidRun};
      const Fault fault = kFaults[rng_() % std::size(kFaults)];
      const int threads = 1 + static_cast<int>(rng_() % 3);
      ASSERT_NO_FATAL_FAILURE(RunAndCheck(fault, threads, rng_() % 3 == 0, rng_() % 4 == 0));
      if (fault == Fault::kStopMidRun) {
        // The cut run is taken up again with every object, as after a failed run.
        SCOPED_TRACE("resumed");
        ASSERT_NO_FATAL_FAILURE(RunAndCheck(Fault::kNone, threads, true, true));
      }
    }
    // A last full run over everything: each importable key whose path is free has its file.
    SCOPED_TRACE("final full run");
    ASSERT_NO_FATAL_FAILURE(RunAndCheck(Fault::kNone, 2, false, true));
  }

  LogCapture log_{kLogWarn};
  RecordingSleep sleep_;
  RetrySleep* former_sleep_ = nullptr;
  bool sleep_installed_ = false;
  s3linktest::LinkTestApp app_;
  ModelNamespace ns_;
  std::unique_ptr<testpeers::ScriptedPeer> peer_;
  NodeStoreServers mds_{NodeType::kMds, true};
  s3linktest::ProxiedS3rver s3_;
  s3link::BucketLinkOps ops_;
  s3link::BucketLink link_;
  std::string body_;
  std::mt19937 rng_;
  unsigned next_name_ = 0;
  std::atomic<int> refused_{0};
  std::atomic<int> probes_{0};
};

uint32_t SeedFromEnv(bool* set) {
  const char* v = std::getenv("ORVU_IMPORT_MODEL_SEED");
  *set = v != nullptr && *v != '\0';
  return *set ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

class ImportModelSeeds : public ImportModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(ImportModelSeeds, TheTreeAndTheCountsFollowTheBucket) {
  bool from_env = false;
  const uint32_t env_seed = SeedFromEnv(&from_env);
  if (from_env && GetParam() != 1) GTEST_SKIP() << "ORVU_IMPORT_MODEL_SEED runs one seed";
  const uint32_t seed = from_env ? env_seed : GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (ORVU_IMPORT_MODEL_SEED=" << seed << " repeats it)");
  RunSeed(seed);
}

INSTANTIATE_TEST_SUITE_P(Fixed, ImportModelSeeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// A key the import refuses (a control byte) is to cost that one object, not the import of the
// whole bucket: the creators refuse it alone, the other objects are made. Disabled: the server
// asks for URL-encoded listings, which carry such a key (S3XmlTest.UrlEncodedKeys...), but the
// test S3 server ignores that and sends the key raw, which XML 1.0 cannot carry: its page is
// refused whole.
TEST_F(ImportModelTest, DISABLED_AKeyWithAControlByteIsRefusedAloneNotTheWholeImport) {
  Put("ok/1", 10);
  Put(kControlKey, 10);
  Run(Fault::kNone, 1, false);
  Delete(kControlKey);
  EXPECT_EQ(link_.import_progress.import_error, 0u) << "the listing of the whole bucket failed";
  EXPECT_TRUE(ns_.Has("/link/ok/1"));
  EXPECT_EQ(link_.history.created, 1u);
  EXPECT_EQ(link_.history.listed, 2u);
}

}  // namespace
