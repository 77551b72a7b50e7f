// A randomized model of whole export runs of a linked directory: seeded steps create, grow,
// shrink, rename and remove files (nested directories, one wider than a listing page, files of
// several parts), and export runs between them, healthy or with S3 faults (a put refused, a
// slow or a hanging put, a connection cut, a refused change check), in removal mode, cut short
// by a shutdown, or stopped by the link's deletion at the mgr. After each run the bucket, the
// namespace, the link's counters and its state are checked against the model.
//
// The rig is that of the export-run tests: s3rver behind the recording proxy is the bucket, the
// test storage server sends the parts from its chunks, two scripted metadata servers keep the
// namespace (with each file's S3 state and the link-export records) and a scripted mgr the
// link. ORVU_EXPORT_MODEL_SEED=<n> runs that one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/Log.h"
#include "mds/s3link/exporting/Control.h"
#include "tests/mds/s3link/ExportPeers.h"
#include "tests/mds/s3link/ProxiedS3rver.h"

namespace exporttest {
namespace {

using s3link::BucketLinkExportHint;
using s3link::BucketLinkState;
using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using Verdict = testpeers::S3RecordingProxy::Verdict;

// A file's S3 state as its owner keeps it, besides its size and link.
struct ModelEntry {
  EntryInfo info;
  uint32_t layer = 1;
  uint64_t size = 0;
  std::string etag;
  std::string s3_key;
};

// The namespace of the scripted servers, changed by the test between runs the way clients
// would change it: names keep their entry (and so their chunks) across a rename.
class ModelNamespace : public s3linktest::PathNamespace<ModelEntry> {
 public:
  std::string AddDir(const std::string& path, uint32_t owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddUnlocked(path, DirEntryType::kDirectory, owner, 0).info.entry_id;
  }
  std::string AddFile(const std::string& path, uint32_t owner, uint64_t size, DirEntryType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelEntry& e = AddUnlocked(path, type, owner, 0);
    e.layer = 1;
    e.size = size;
    e.etag.clear();
    e.s3_key.clear();
    return e.info.entry_id;
  }
  void SetSize(const std::string& path, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.at(path).size = size;
  }
  // A file moved to a new name (the target name must be free), its entry kept.
  void Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelEntry e = entries_.at(from);
    entries_.erase(from);
    e.info = EntryInfo(e.info.owner_node_id, entries_.at(Parent(to)).info.entry_id, e.info.entry_id,
                       to.substr(to.rfind('/') + 1), e.info.entry_type, 0);
    entries_[to] = e;
  }
  void Erase(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(path);
  }
  uint32_t Layer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.at(path).layer;
  }
  std::string Eid(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.at(path).info.entry_id;
  }
  std::set<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> out;
    for (const auto& [path, e] : entries_) out.insert(path);
    return out;
  }
  size_t RecordCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [server, records] : records_) n += records.size();
    return n;
  }
  // The paths the run's putters recorded as lying in S3, and those sent with a record key.
  std::set<std::string> RecordedPaths(bool keyed_only) {
    std::set<std::string> out;
    for (const Seen& s : Requests(SetFileS3InfoMsg::kMsgType)) {
      auto m = Decode<SetFileS3InfoMsg>(s.msg);
      if (!keyed_only || m.IsFeatureFlagSet(SetFileS3InfoMsg::kFlagKey)) out.insert(m.path);
    }
    return out;
  }
  std::set<std::string> ListedDirs() {
    std::set<std::string> out;
    for (const Seen& s : Requests(ListDirFromOffsetMsg::kMsgType)) out.insert(Decode<ListDirFromOffsetMsg>(s.msg).ei.entry_id);
    return out;
  }

  PeerAction Handle(uint32_t server, const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(Seen{server, m});
    switch (m.header.msg_type) {
      case LocateOwnerMDSMsg::kMsgType: return Locate(Decode<LocateOwnerMDSMsg>(m));
      case GetEntryInfoMsg::kMsgType: return EntryInfoReply(Decode<GetEntryInfoMsg>(m));
      case ListDirFromOffsetMsg::kMsgType: return List(Decode<ListDirFromOffsetMsg>(m), OrvuErr::OK);
      case UnlinkFileMsg::kMsgType: {
        auto req = Decode<UnlinkFileMsg>(m);
        return PeerAction::Reply(UnlinkFileRespMsg(static_cast<uint32_t>(Remove(req.pei, req.name, false, true))));
      }
      case RmDirMsg::kMsgType: {
        auto req = Decode<RmDirMsg>(m);
        return PeerAction::Reply(RmDirRespMsg(static_cast<uint32_t>(Remove(req.pei, req.name, true, true))));
      }
      case BucketLinkFileOpMsg::kMsgType: return PeerAction::Reply(BucketLinkFileOpRespMsg());
      case LinkKvMsg::kMsgType: return LinkKv(server, Decode<LinkKvMsg>(m));
      case SetFileS3InfoMsg::kMsgType: {
        auto req = Decode<SetFileS3InfoMsg>(m);
        if (req.IsFeatureFlagSet(SetFileS3InfoMsg::kFlagKey)) records_[server][req.key] = req.path;
        if (const std::string* path = PathOf(req.ei.entry_id)) {
          ModelEntry& e = entries_.at(*path);
          e.layer = req.layer;
          if (!req.etag.empty()) e.etag = req.etag;
          if (!req.s3_key.empty()) e.s3_key = req.s3_key;
        }
        return PeerAction::Reply(SetFileS3InfoRespMsg(0));
      }
      case SetFileHotSizeMsg::kMsgType: return PeerAction::Reply(SetFileHotSizeRespMsg(0));
      default: return PeerAction::None();
    }
  }

 private:
  PeerAction EntryInfoReply(const GetEntryInfoMsg& req) {
    GetEntryInfoRespMsg reply;
    auto pattern = std::make_shared<Raid0Pattern>(kChunk, 1, 1);
    pattern->MutableStripeOsds().push_back(kOsd);
    reply.pattern = pattern;
    reply.path_info.orig_parent_eid = req.ei.parent_entry_id;
    reply.has_layer = true;
    reply.nlink = 1;
    reply.set_feature_flags(0xFA);
    const std::string* path = PathOf(req.ei.entry_id);
    if (path == nullptr) {
      reply.result = OrvuErr::DontExist;
    } else {
      const ModelEntry& e = entries_.at(*path);
      reply.layer = e.layer;
      reply.s3link_id = kLinkId;
      reply.size = e.size;
      reply.etag = e.etag;
      reply.s3_key = e.s3_key;
    }
    return PeerAction::Reply(reply);
  }
  PeerAction LinkKv(uint32_t server, const LinkKvMsg& req) {
    std::map<std::string, std::string>& records = records_[server];
    if (req.op == kDeleteLinkRange) {
      for (auto it = records.lower_bound(req.prefix); it != records.end() && it->first.starts_with(req.prefix);) {
        it = records.erase(it);
      }
      return PeerAction::Reply(LinkKvRespMsg(req.op, OrvuErr::OK));
    }
    std::vector<std::string> values;
    std::string last;
    auto it = req.key.empty() ? records.lower_bound(req.prefix) : records.upper_bound(req.key);
    for (; it != records.end() && it->first.starts_with(req.prefix) && values.size() < static_cast<size_t>(req.size);
         ++it) {
      values.push_back(it->second);
      last = it->first;
    }
    return PeerAction::Reply(LinkKvRespMsg(req.op, OrvuErr::OK, std::move(values), std::move(last)));
  }

  std::map<uint32_t, std::map<std::string, std::string>> records_;
};

// What a run is made to meet.
enum class Fault {
  kNone,
  kRefusePut,       // the empty object's put answers 403
  kRefuseCreate,    // the multipart create answers 500
  kCutPart,         // a part upload's connection is reset
  kLoseCompletion,  // the completion is stored, then its connection reset
  kSlow,            // every write waits 15 ms first
  kHang,            // the empty object's put never answers (the client times out)
  kRefuseHead,      // the change check cannot look at the object: the run fails
};

enum class Cut { kNone, kShutdown, kLinkDeleted };

constexpr int kPageCap = 6;           // names per listing page: the wide directory takes several
constexpr uint32_t kTimeoutMs = 1000;  // S3 request timeout, so a hanging put fails in bounded time

// The object key of a target ("/bkt/a/b?partNumber=1" is "a/b"), or "" outside the bucket.
std::string KeyOf(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  return path.starts_with("/bkt/") ? path.substr(5) : std::string();
}

class ExportModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s3linktest::ProxiedS3rver::StartSuite(); }
  static void TearDownTestSuite() { s3linktest::ProxiedS3rver::StopSuite(); }

  void SetUp() override {
    if (!s3linktest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    s3_.Open(kBucketId);
    if (IsSkipped() || HasFatalFailure()) return;
    // The same proxy and bucket, with requests that time out soon enough for a hanging put.
    AwsS3ClientPool::Settings settings;
    settings.client_request_timeout_ms = kTimeoutMs;
    auto pool = std::make_unique<AwsS3ClientPool>(settings);
    std::shared_ptr<tiering::S3IO> io = tiering::CreateS3IO(s3_.cfg.type, pool.get());
    io->bucket_cfg() = s3_.cfg;
    s3_.io = io;  // the former I/O goes before the pool it uses
    s3_.pool = std::move(pool);
    ASSERT_NO_FATAL_FAILURE(EmptyBucket());

    apps_.push_back(std::make_unique<s3linktest::LinkTestApp>());
    for (uint32_t id : {1u, 2u}) {
      peers_.push_back(std::make_unique<ScriptedPeer>([this, id](const PeerMsg& m) { return ns_.Handle(id, m); }));
      mds_.AddNode(LoopbackNode("mds" + std::to_string(id), id, peers_.back()->port(), NodeType::kMds));
    }
    mds_.SetRootNodeID(1, true, false);
    oss_ = std::make_unique<testpeers::TestOss>("127.0.0.1");
    oss_->SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_.io));
    oss_nodes_.AddNode(LoopbackNode("oss", kOssNode, oss_->port(), NodeType::kOss));
    osds_.MapOsd(kOsd, kOssNode, 1, nullptr);
    states_.SetState(kOsd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    map_.oss_nodes = &oss_nodes_;
    map_.osd_mapper = &osds_;
    map_.osd_states = &states_;
    std::list<uint16_t> promoted;
    mirrors_.SyncGroupsFromLists({1, 2}, {OsdGroup{1, 11}, OsdGroup{2, 12}}, 0, nullptr, promoted);
    map_.mds_nodes = &mds_;
    map_.mds_mirror_mapper = &mirrors_;
    former_sleep_ = SetRetrySleep(&sleep_);
    sleep_installed_ = true;
    former_wait_ = s3link::exporting::Control::SetWatcherWait(
        [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(20)); });
    wait_installed_ = true;
    StartApp();
    store_.AddS3BucketCfg(kBucketId, s3_.cfg);
    ops_.s3_store = &store_;
    ops_.client_pool = s3_.pool.get();

    ns_.page_cap = kPageCap;
    link_.id = kLinkId;
    link_.dir = "/link";
    link_.import_cfg.bid = kBucketId;
    link_.export_cfg.bid = kBucketId;
    link_.export_cfg.scope = 2;  // All
    link_.export_cfg.threads = 2;
    link_.export_cfg.strips = 2;  // parts go in rounds of two chunks
    link_.state = BucketLinkState::kImported;
    ns_.AddDir("/link", 1);
    dirs_.insert("/link");
  }
  void TearDown() override {
    if (ops_.worker_control) ops_.worker_control->StopWorkers();
    if (oss_) oss_->Stop();
    s3_.Stop();
    if (wait_installed_) s3link::exporting::Control::SetWatcherWait(former_wait_);
    if (sleep_installed_) SetRetrySleep(former_sleep_);
  }

  // A fresh application (the server started again after a shutdown): the run's threads and the
  // senders find it through the operations and the calling thread.
  void StartApp() {
    if (apps_.size() > 1 || ops_.dfs) apps_.push_back(std::make_unique<s3linktest::LinkTestApp>());
    s3linktest::LinkTestApp& app = *apps_.back();
    app.SetMgr(LoopbackNode("mgr", 1, mgr_.port(), NodeType::kMgr));
    map_.app = &app;
    ops_.cluster_map = map_;
    ops_.dfs = std::make_shared<DFS::Client>(map_);
  }

  // Objects left by earlier cases of the suite.
  void EmptyBucket() {
    for (const std::string& key : BucketKeys()) {
      tiering::Context ctx;
      ctx.key = key;
      ASSERT_TRUE(s3_.io->DelObject(ctx).ok()) << key;
    }
  }
  std::set<std::string> BucketKeys() {
    std::set<std::string> keys;
    tiering::ListObjectsContext ctx;
    ctx.bcfg = s3_.cfg;
    ctx.batch = 1000;
    for (int page = 0; page < 100; ++page) {
      ctx.objects.clear();
      EXPECT_TRUE(s3_.io->ListObjects(ctx).ok());
      for (const tiering::ObjectMeta& o : ctx.objects) keys.insert(o.key);
      if (!ctx.truncated || ctx.marker.empty()) break;
    }
    return keys;
  }
  // The whole object at key, or false when there is none.
  bool Object(const std::string& key, std::string* bytes) {
    tiering::Context head;
    head.key = key;
    if (!s3_.io->HeadObject(head, false).ok()) return false;
    return s3_.Read(key, head.size, bytes) && bytes->size() == head.size;
  }

  static std::string Key(const std::string& path) { return path.substr(std::string("/link/").size()); }
  static std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

  // --- the model's changes, made to the namespace and the chunks alike ---

  void MakeDir(const std::string& path) {
    ns_.AddDir(path, 1 + static_cast<uint32_t>(rng_() % 2));
    dirs_.insert(path);
  }
  void MakeFile(const std::string& path, size_t size, bool symlink = false) {
    File f;
    f.symlink = symlink;
    f.bytes = symlink ? std::string() : Bytes(size);
    f.eid = ns_.AddFile(path, 1 + static_cast<uint32_t>(rng_() % 2), f.bytes.size(),
                        symlink ? DirEntryType::kSymlink : DirEntryType::kRegularFile);
    if (!f.bytes.empty()) {
      ASSERT_TRUE(oss_->store().Write(f.eid, kOsd, 0, std::vector<char>(f.bytes.begin(), f.bytes.end())));
    }
    files_[path] = f;
  }
  void Grow(const std::string& path, size_t more) {
    File& f = files_.at(path);
    const std::string tail = Bytes(more);
    ASSERT_TRUE(oss_->store().Write(f.eid, kOsd, f.bytes.size(), std::vector<char>(tail.begin(), tail.end())));
    f.bytes += tail;
    ns_.SetSize(path, f.bytes.size());
  }
  void Shrink(const std::string& path, size_t size) {
    File& f = files_.at(path);
    f.bytes.resize(size);
    ASSERT_TRUE(oss_->store().SetSize(f.eid, kOsd, size));
    ns_.SetSize(path, size);
  }
  void Move(const std::string& from, const std::string& to) {
    ns_.Rename(from, to);
    files_[to] = files_.at(from);
    files_.erase(from);
  }
  void Unlink(const std::string& path) {
    ns_.Erase(path);
    oss_->store().Remove(files_.at(path).eid, kOsd);
    files_.erase(path);
  }
  // Printable bytes from the case's generator, so every write differs.
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    const unsigned salt = static_cast<unsigned>(rng_());
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + salt) % 26);
    return s;
  }
  size_t RandomSize() {
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return kChunk;                         // exactly one part
      case 2: return 3 * kChunk + rng_() % kChunk;   // several parts over two rounds
      default: return 1 + rng_() % 3000;
    }
  }
  std::vector<std::string> Regular() const {
    std::vector<std::string> out;
    for (const auto& [path, f] : files_) {
      if (!f.symlink) out.push_back(path);
    }
    return out;
  }
  template <class C>
  std::string Pick(const C& c) {
    auto it = c.begin();
    std::advance(it, static_cast<long>(rng_() % c.size()));
    return *it;
  }
  std::string FreeName(const std::string& dir) {
    for (;;) {
      std::string p = dir + "/f" + std::to_string(next_name_++);
      if (!files_.count(p) && !dirs_.count(p)) return p;
    }
  }

  // One random change of the tree.
  void Step() {
    const std::vector<std::string> regular = Regular();
    const unsigned what = static_cast<unsigned>(rng_() % 10);
    if (what == 0 && dirs_.size() < 8) {
      const std::string parent = Pick(dirs_);
      if (parent.size() < 20) return MakeDir(parent + "/d" + std::to_string(next_name_++));
    }
    if (what <= 3 || regular.empty()) return MakeFile(FreeName(Pick(dirs_)), RandomSize(), rng_() % 12 == 0);
    const std::string path = Pick(regular);
    switch (what) {
      case 4:
      case 5: return Grow(path, 1 + rng_() % (2 * kChunk));
      case 6: return Shrink(path, rng_() % (files_.at(path).bytes.size() + 1));
      case 7:
      case 8: return Move(path, FreeName(Pick(dirs_)));
      default: return Unlink(path);
    }
  }

  // --- one run and its checks ---

  struct Plan {
    Fault fault = Fault::kNone;
    Cut cut = Cut::kNone;
    bool removal = false;
  };

  // The rule of the proxy for the run: victims' requests meet the fault, the rest pass.
  void InstallFault(Fault fault, const std::set<std::string>& victims) {
    s3_.proxy->SetRule([fault, victims](const HttpPeerRequest& req) {
      if (fault == Fault::kSlow && req.method != "GET" && req.method != "HEAD") {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return Verdict::Default();
      }
      if (!victims.count(KeyOf(req.target))) return Verdict::Default();
      const bool query = req.target.find('?') != std::string::npos;
      switch (fault) {
        case Fault::kRefusePut:
          if (req.method == "PUT" && !query) return Verdict::Answer(HttpPeerAction::S3Error(403, "AccessDenied", "no"));
          break;
        case Fault::kHang:
          if (req.method == "PUT" && !query) return Verdict::Answer(HttpPeerAction::Stall());
          break;
        case Fault::kRefuseCreate:
          if (req.method == "POST" && req.target.find("uploads") != std::string::npos) {
            return Verdict::Answer(HttpPeerAction::S3Error(500, "InternalError", "no"));
          }
          break;
        case Fault::kCutPart:
          if (req.method == "PUT" && req.target.find("partNumber=2") != std::string::npos) {
            return Verdict::Answer(HttpPeerAction::Reset());
          }
          break;
        case Fault::kLoseCompletion:
          if (req.method == "POST" && req.target.find("uploadId=") != std::string::npos) return Verdict::ForwardThenReset();
          break;
        case Fault::kRefuseHead:
          if (req.method == "HEAD") return Verdict::Answer(HttpPeerAction::S3Error(403, "AccessDenied", "no"));
          break;
        default: break;
      }
      return Verdict::Default();
    });
  }

  // Victims of a fault: files its requests can meet (an empty one for a single put, one of
  // several parts for an upload).
  std::set<std::string> Victims(Fault fault) {
    if (fault == Fault::kNone || fault == Fault::kSlow) return {};
    std::vector<std::string> fit;
    for (const std::string& p : Regular()) {
      const size_t n = files_.at(p).bytes.size();
      const bool fits = fault == Fault::kRefusePut || fault == Fault::kHang ? n == 0
                        : fault == Fault::kCutPart                          ? n > kChunk
                        : fault == Fault::kRefuseHead                       ? true
                                                                            : n > 0;
      if (fits) fit.push_back(p);
    }
    std::set<std::string> out;
    const size_t want = fault == Fault::kHang || fault == Fault::kRefuseHead ? 1 : 2;
    for (size_t i = 0; i < want && !fit.empty(); ++i) out.insert(Key(fit[rng_() % fit.size()]));
    return out;
  }

  OrvuErr Export(const Plan& plan) {
    if (plan.cut == Cut::kNone) return RunOnce();
    // Cut when part of the files are recorded; a run that ends first just ends well.
    const size_t at = 1 + rng_() % std::max<size_t>(Regular().size(), 1);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && ns_.RequestCount(SetFileS3InfoMsg::kMsgType) < at && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (done) return;
      if (plan.cut == Cut::kShutdown) {
        apps_.back()->TerminateSelf();
      } else {
        mgr_.set_listed_state(BucketLinkState::kDeleting);
      }
    });
    const OrvuErr result = RunOnce();
    done = true;
    cutter.join();
    mgr_.set_listed_state(BucketLinkState::kExporting);
    return result;
  }
  OrvuErr RunOnce() {
    BucketLinkExportHint hint;
    hint.change_state = true;
    // The caller reads the link afresh from the mgr for each run, and the record's error is
    // not part of what the mgr keeps.
    link_.export_progress.export_error = 0;
    ops_.Reset();
    return ops_.ExportLink(link_, hint, false);
  }

  void Run(const Plan& plan, int round) {
    SCOPED_TRACE(testing::Message() << "run " << round << " fault " << static_cast<int>(plan.fault) << " cut "
                                    << static_cast<int>(plan.cut) << " removal " << plan.removal);
    link_.subscribe_cfg.subscribe_byte1 = plan.removal ? 1 : 0;
    link_.subscribe_cfg.subscribe_byte2 = plan.removal ? 2 : 0;
    const std::set<std::string> victims = Victims(plan.fault);
    InstallFault(plan.fault, victims);
    if (plan.fault == Fault::kSlow || plan.cut != Cut::kNone) InstallFault(Fault::kSlow, {});
    ns_.ClearRequests();
    const size_t proxied_before = s3_.proxy->received().size();
    const std::vector<std::string> regular = Regular();
    const size_t symlinks = files_.size() - regular.size();
    const std::map<std::string, std::string> before = bucket_;
    std::map<std::string, std::string> dir_eids;
    for (const std::string& d : dirs_) dir_eids[d] = ns_.Eid(d);

    const auto start = std::chrono::steady_clock::now();
    const OrvuErr result = Export(plan);
    const auto took = std::chrono::steady_clock::now() - start;
    s3_.proxy->SetRule(nullptr);
    EXPECT_LT(took, std::chrono::seconds(30)) << "the run took too long";

    const std::set<std::string> recorded = ns_.RecordedPaths(false);
    const bool whole = result == OrvuErr::OK;
    if (plan.cut == Cut::kNone && plan.fault != Fault::kRefuseHead) {
      EXPECT_EQ(result, OrvuErr::OK);
    }
    if (plan.fault == Fault::kRefuseHead) {
      EXPECT_EQ(result, OrvuErr::InternalError);
    }
    if (!whole) {
      EXPECT_TRUE(result == OrvuErr::Abort || result == OrvuErr::Interrupted || result == OrvuErr::InternalError)
          << OrvuErrToStr(result);
      EXPECT_EQ(link_.state, BucketLinkState::kExportFailed);
      EXPECT_EQ(mgr_.Requests().back().link.history.state, BucketLinkState::kExportFailed);
    } else {
      EXPECT_EQ(link_.state, BucketLinkState::kExported);
      EXPECT_EQ(link_.history.state, BucketLinkState::kExported);
      EXPECT_EQ(mgr_.Requests().back().link.history.state, BucketLinkState::kExported);
    }

    // Every file is reported exported only with its object whole, as the file was read.
    size_t failed = 0;
    for (const std::string& path : regular) {
      const std::string key = Key(path);
      const std::string& bytes = files_.at(path).bytes;
      std::string got;
      const bool has = Object(key, &got);
      if (recorded.count(path)) {
        EXPECT_TRUE(has && got == bytes) << path << " reported exported, object " << (has ? "differs" : "missing")
                                         << " (" << got.size() << " of " << bytes.size() << " bytes)";
        bucket_[key] = bytes;
        continue;
      }
      ++failed;
      const bool victim = victims.count(key) != 0;
      if (whole) {
        EXPECT_TRUE(victim) << path << " was not exported in a healthy run";
      }
      // Not reported: the object is the former one or, when the store took it, the new one whole.
      auto old = before.find(key);
      const bool as_before = old == before.end() ? !has : has && got == old->second;
      EXPECT_TRUE(as_before || (has && got == bytes))
          << path << " left a mixed object (" << got.size() << " bytes, file " << bytes.size() << ")";
      if (has) {
        bucket_[key] = got;
      } else {
        bucket_.erase(key);
      }
    }
    if (whole) {
      EXPECT_EQ(link_.export_progress.export_total, files_.size());
      EXPECT_EQ(link_.history.listed, files_.size());
      EXPECT_EQ(link_.history.existing, symlinks);
      EXPECT_EQ(link_.export_progress.exported, regular.size());
      EXPECT_EQ(link_.history.preloaded, regular.size() - failed);
      EXPECT_EQ(link_.history.preload_failed, failed);
      // Every directory was listed, the wide one past its first page.
      std::set<std::string> listed = ns_.ListedDirs();
      for (const auto& [d, eid] : dir_eids) EXPECT_TRUE(listed.count(eid)) << d << " was never listed";
    } else {
      EXPECT_EQ(link_.history.preloaded, recorded.size());
      EXPECT_LE(link_.history.preloaded + link_.history.preload_failed, regular.size());
    }

    // Nothing is written outside the bucket, nor at a key that is not one of the run's files.
    std::set<std::string> keys_of_run;
    for (const std::string& p : regular) keys_of_run.insert(Key(p));
    const std::vector<HttpPeerRequest> proxied = s3_.proxy->received();
    for (size_t i = proxied_before; i < proxied.size(); ++i) {
      const HttpPeerRequest& r = proxied[i];
      if (r.method == "GET" || r.method == "HEAD") continue;
      EXPECT_TRUE(keys_of_run.count(KeyOf(r.target))) << r.method << " " << r.target;
    }
    std::set<std::string> expected_keys;
    for (const auto& [key, bytes] : bucket_) expected_keys.insert(key);
    EXPECT_EQ(BucketKeys(), expected_keys);

    CheckNamespace(plan, recorded, whole);
    if (plan.cut == Cut::kShutdown && result == OrvuErr::Abort) StartApp();
  }

  // Removal mode takes only files whose upload was recorded, then the directories they emptied;
  // every other run leaves the tree as it was.
  void CheckNamespace(const Plan& plan, const std::set<std::string>& recorded, bool whole) {
    const std::set<std::string> now = ns_.Paths();
    EXPECT_TRUE(now.count("/link")) << "the link directory went";
    std::set<std::string> removed;
    for (const auto& [path, f] : files_) {
      if (now.count(path)) continue;
      removed.insert(path);
      EXPECT_TRUE(plan.removal) << path << " went outside removal mode";
      EXPECT_TRUE(recorded.count(path)) << path << " went without a recorded upload";
      EXPECT_FALSE(f.symlink) << path;
    }
    if (plan.removal && whole) {
      for (const std::string& path : recorded) EXPECT_TRUE(removed.count(path)) << path << " was kept";
    }
    for (const std::string& path : removed) files_.erase(path);
    // A directory may go only when nothing is left in it, and only below the link directory.
    std::set<std::string> dirs_now;
    for (const std::string& d : dirs_) {
      if (now.count(d)) {
        dirs_now.insert(d);
        continue;
      }
      EXPECT_NE(d, "/link");
      EXPECT_TRUE(plan.removal) << d << " went outside removal mode";
      for (const std::string& p : now) EXPECT_FALSE(p.starts_with(d + "/")) << d << " went holding " << p;
    }
    if (plan.removal && whole) {
      // An emptied directory on the way from a removed file up to the link directory goes.
      for (const std::string& d : dirs_now) {
        if (d == "/link") continue;
        bool holds = false, emptied = false;
        for (const std::string& p : now) holds = holds || p.starts_with(d + "/");
        for (const std::string& p : removed) emptied = emptied || p.starts_with(d + "/");
        EXPECT_FALSE(emptied && !holds) << d << " was emptied but kept";
      }
    }
    dirs_ = dirs_now;
    // Whatever is left of the files keeps its layer unless its upload was recorded.
    for (const auto& [path, f] : files_) {
      if (f.symlink || !recorded.count(path)) continue;
      EXPECT_EQ(ns_.Layer(path), 2u) << path;
    }
    if (whole) {
      EXPECT_EQ(ns_.RecordCount(), 0u) << "records of the run outlived it";
    }
  }

  void RunSeed(uint32_t seed) {
    rng_.seed(seed);
    // A tree two levels deep and a directory wider than a listing page.
    MakeDir("/link/a");
    MakeDir("/link/a/b");
    MakeDir("/link/wide");
    for (int i = 0; i < 3 * kPageCap + 2; ++i) MakeFile("/link/wide/w" + std::to_string(i), rng_() % 200);
    MakeFile("/link/a/b/big", 5 * kChunk + 17);
    MakeFile("/link/a/sym", 0, true);
    static constexpr Fault kFaults[] = {Fault::kRefusePut, Fault::kRefuseCreate, Fault::kCutPart,
                                        Fault::kLoseCompletion, Fault::kSlow, Fault::kHang, Fault::kRefuseHead};
    constexpr unsigned kKinds = std::size(kFaults) + 2;  // the faults, then the two cuts
    constexpr int kRuns = 8;
    for (int round = 0; round < kRuns && !HasFailure(); ++round) {
      const int steps = 3 + static_cast<int>(rng_() % 8);
      for (int s = 0; s < steps && !HasFatalFailure(); ++s) Step();
      Plan plan;
      // The first run is healthy; the last one too, so that it finishes what the others left.
      // Between them each seed goes through the kinds from its own start.
      if (round > 0 && round < kRuns - 1) {
        const unsigned kind = (seed * 2 + static_cast<unsigned>(round)) % kKinds;
        if (kind < std::size(kFaults)) {
          plan.fault = kFaults[kind];
        } else {
          plan.cut = kind == kKinds - 2 ? Cut::kShutdown : Cut::kLinkDeleted;
        }
      }
      // Removal mode empties the tree: rarely, and never on the first run.
      plan.removal = round > 0 && rng_() % 5 == 0;
      Run(plan, round);
    }
  }

  struct File {
    std::string eid;
    std::string bytes;
    bool symlink = false;
  };

  LogCapture log_{kLogWarn};
  std::vector<std::unique_ptr<s3linktest::LinkTestApp>> apps_;
  ModelNamespace ns_;
  LinkMgr mgr_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::unique_ptr<testpeers::TestOss> oss_;
  NodeStoreServers oss_nodes_{NodeType::kOss, false};
  OsdMapper osds_{nullptr};
  OsdStateStore states_{NodeType::kOss};
  NodeStoreServers mds_{NodeType::kMds, false};
  MirrorMapper mirrors_{nullptr};
  ClusterMap map_;
  RecordingSleep sleep_;
  RetrySleep* former_sleep_ = nullptr;
  bool sleep_installed_ = false;
  s3link::WatcherWait former_wait_;
  bool wait_installed_ = false;
  s3linktest::ProxiedS3rver s3_;
  S3Store store_;
  s3link::BucketLinkOps ops_;
  s3link::BucketLink link_;

  std::mt19937 rng_;
  unsigned next_name_ = 0;
  std::map<std::string, File> files_;           // every file below /link, by path
  std::set<std::string> dirs_;                  // /link and every directory below it
  std::map<std::string, std::string> bucket_;   // what the bucket holds, by key
};

uint32_t SeedFromEnv(bool* set) {
  const char* v = std::getenv("ORVU_EXPORT_MODEL_SEED");
  *set = v != nullptr && *v != '\0';
  return *set ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

class ExportModelSeeds : public ExportModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(ExportModelSeeds, TheBucketTheTreeAndTheCountsFollowTheModel) {
  bool from_env = false;
  const uint32_t env_seed = SeedFromEnv(&from_env);
  if (from_env && GetParam() != 1) GTEST_SKIP() << "ORVU_EXPORT_MODEL_SEED runs one seed";
  const uint32_t seed = from_env ? env_seed : GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (ORVU_EXPORT_MODEL_SEED=" << seed << " repeats it)");
  RunSeed(seed);
}

// Removal mode unlinks what the run's records name once every file is put. A file changed after
// its upload, or a new file made at a recorded path, holds data the bucket does not have: it
// must stay. The change is made where the deletion phase begins, before any record is paged.
TEST_F(ExportModelTest, RemovalModeKeepsAFileChangedAfterItsUpload) {
  struct Case {
    const char* what;
    bool anew;  // replaced by a new file, else grown in place
  } cases[] = {
      {"grown in place", false},
      {"made anew at the recorded path", true},
  };
  link_.subscribe_cfg.subscribe_byte1 = 1;
  link_.subscribe_cfg.subscribe_byte2 = 2;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "/link/c" + std::to_string(n++);
    const std::string path = dir + "/f";
    MakeDir(dir);
    MakeFile(path, 2 * kChunk + 5);
    const std::string exported = files_.at(path).bytes;
    auto former = s3link::exporting::Control::SetDeletionHook(
        [this, &c, &path](const s3link::BucketLink&) {
          if (!c.anew) return Grow(path, 1000);
          Unlink(path);
          MakeFile(path, 700);
        });
    const OrvuErr result = RunOnce();
    s3link::exporting::Control::SetDeletionHook(former);
    ASSERT_EQ(result, OrvuErr::OK);
    std::string got;
    ASSERT_TRUE(Object(Key(path), &got));
    EXPECT_EQ(got, exported) << "the upload is the file as it was read";
    EXPECT_NE(files_.at(path).bytes, exported);
    EXPECT_TRUE(ns_.Has(path)) << "removal mode unlinked " << path << " (" << files_.at(path).bytes.size()
                               << " bytes the bucket does not hold)";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, ExportModelSeeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace exporttest
