// Scripted metadata servers for the export-run tests: one namespace kept by path that every
// server answers from (lookups, file information with a per-file link id and layer, listings,
// removals, the file checks and drops), the link-export records each server keeps (listed and
// dropped with 1226, written by 1186 with a record key), and failures injected per server and
// request type. The fixture wires two servers as the masters of metadata mirror groups 1 and 2
// behind the operations context of a link run; retry pauses are recorded, not slept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/WorkerControl.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/s3link/exporting/DbScaner.h"
#include "mds/s3link/exporting/FileDeleter.h"
#include "mds/s3link/exporting/PipelineTk.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/mds/s3link/PathNamespace.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/S3RecordingProxy.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestOss.h"

namespace exporttest {

using s3link::BucketLinkFileOpMsg;
using s3link::BucketLinkFileOpRespMsg;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

// Some tests spell this id out in record keys and prefixes ("5:", "5:2026-01-01 00:00:00:"), so
// changing it here alone would leave those literals belonging to another link.
constexpr uint32_t kLinkId = 5;
constexpr uint32_t kBucketId = 3;
constexpr uint32_t kOssNode = 6;
constexpr uint16_t kOsd = 101;
constexpr uint32_t kChunk = 4096;

using s3linktest::Decode;
using s3linktest::InNetns;
using s3linktest::LoopbackNode;
using s3linktest::RecordingSleep;
using s3linktest::Seen;

// The master mgr of the link runs: keeps every link request (kind, sub-kind, the record sent) and
// answers it with `answer`; a listing answers the link in the state the mgr holds for it.
class LinkMgr {
 public:
  struct Req {
    uint8_t kind;
    uint8_t sub_kind;
    s3link::BucketLink link;
  };

  // The handler runs when the peer receives a message, while the test reads the same fields, so
  // each access to them goes through mutex_.
  LinkMgr() : peer_([this](const PeerMsg& m) { return Serve(m); }) {}
  uint16_t port() const { return peer_.port(); }

  // Returns a copy, so a test can walk the list while further requests arrive.
  std::vector<Req> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The updates (kind 7) by sub-kind, in arrival order.
  std::vector<uint8_t> Updates() {
    std::vector<uint8_t> out;
    // Goes through Requests(), which takes mutex_ itself; locking here as well would lock a
    // non-recursive mutex twice.
    for (const Req& r : Requests()) {
      if (r.kind == s3link::BucketLinkOp::kUpdateLink) out.push_back(r.sub_kind);
    }
    return out;
  }
  void set_listed_state(uint8_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_state_ = state;
  }
  void set_answer(int32_t err) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = err;
  }

 private:
  PeerAction Serve(const PeerMsg& m) {
    if (m.header.msg_type != s3link::BucketLinkOpMsg::kMsgType) return PeerAction::None();
    auto msg = Decode<s3link::BucketLinkOpMsg>(m);
    s3link::BucketLinkOpRespMsg reply;
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer is chosen, so a request that is refused through set_answer still
    // shows up in Requests().
    requests_.push_back(Req{msg.kind, msg.sub_kind, msg.link});
    reply.err = answer_;
    if (msg.kind == s3link::BucketLinkOp::kListLinks) {
      // A listing succeeds even while set_answer holds an error, so a test can refuse updates and
      // still let the link's state be read.
      reply.err = 0;
      // The reply is filed under the id that was asked for. Only the id and state are filled in;
      // the rest of the record stays as constructed.
      s3link::BucketLink& listed = reply.links[msg.link.id];
      listed.id = msg.link.id;
      listed.state = listed_state_;
    }
    return PeerAction::Reply(reply);
  }

  std::mutex mutex_;
  std::vector<Req> requests_;
  uint8_t listed_state_ = s3link::BucketLinkState::kExporting;
  int32_t answer_ = 0;
  // Declared last so that the mutex, the request list and the answers exist before the peer can
  // call Serve, and are destroyed after it.
  ScriptedPeer peer_;
};

// A file's link id, layer and size as its owner keeps them.
struct ExportEntry {
  EntryInfo info;
  // Stays 0 for entries made with plain Add, such as directories. A directory recorded as if it
  // were a file therefore does not carry the link's id.
  uint32_t link_id = 0;
  // What EntryInfoReply reports; a successful SetFileS3InfoMsg for the entry overwrites it.
  uint32_t layer = 1;
  uint64_t size = 0;
};

// Both servers share one instance. Records and injected failures are kept per server, while
// entries, delays and file check results apply to both. The public methods take mutex_; the
// private helpers that touch shared state run under the lock Answer holds and must not take it
// again.
class ExportNamespace : public s3linktest::PathNamespace<ExportEntry> {
 public:
  EntryInfo Add(const std::string& path, DirEntryType type, uint32_t owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddUnlocked(path, type, owner, 0).info;
  }
  EntryInfo AddFile(const std::string& path, uint32_t owner, uint32_t link_id, uint32_t layer = 1,
                    uint64_t size = 0, DirEntryType type = DirEntryType::kRegularFile) {
    // Add takes and releases the lock before it is taken again below. A request served in between
    // would see the file with link id 0, so files are best added before the run starts.
    EntryInfo info = Add(path, type, owner);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[path].link_id = link_id;
    entries_[path].layer = layer;
    entries_[path].size = size;
    return info;
  }
  uint32_t Layer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Throws std::out_of_range when the path is not in the namespace, for example after the file
    // was removed.
    return entries_.at(path).layer;
  }
  void AddRecord(uint32_t server, const std::string& key, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The path need not exist in the namespace, which lets a test record files that are gone. A
    // second record with the same key replaces the first.
    records_[server][key] = path;
  }
  std::map<std::string, std::string> Records(uint32_t server) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[server];
  }
  // The next count requests of type to server (after the first skip of them) answer err.
  void FailNext(uint32_t server, uint16_t type, OrvuErr err, int count, int skip = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what was left of an earlier failure for the same server and type; the two do not
    // add up.
    failures_[{server, type}] = Failure{err, count, skip};
  }
  // Listings answer the first page whatever key they continue after.
  void SetListIgnoresKey(bool ignore) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ignores_key_ = ignore;
  }
  // Every answer to a request of type waits ms first.
  void SetDelay(uint16_t type, int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force for later requests of the type on both servers, including those that get an
    // injected failure.
    delays_[type] = ms;
  }
  // Answers of the file checks (op 2) and drops (op 1) by file name.
  void SetFileOpResult(const std::string& name, uint32_t op, OrvuErr err) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by bare name, not path: files of the same name in different directories share the
    // result.
    file_op_results_[{name, op}] = err;
  }
  // Types of every request that changes a file, in arrival order.
  std::vector<uint16_t> ChangeOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint16_t> out;
    for (const Seen& s : seen_) {
      uint16_t t = s.msg.header.msg_type;
      // File checks count here as well as drops, since both travel as BucketLinkFileOpMsg.
      // Requests that were answered with an injected failure are included too; directory removals
      // are not.
      if (t == SetFileS3InfoMsg::kMsgType || t == SetFileHotSizeMsg::kMsgType || t == BucketLinkFileOpMsg::kMsgType ||
          t == UnlinkFileMsg::kMsgType) {
        out.push_back(t);
      }
    }
    return out;
  }
  PeerAction Handle(uint32_t server, const PeerMsg& m) {
    // Answer locks mutex_ and releases it on return, so the lock below must come after this call
    // or the thread would block on itself.
    PeerAction action = Answer(server, m);
    std::lock_guard<std::mutex> lock(mutex_);
    auto d = delays_.find(m.header.msg_type);
    // The delay is handed over in the action instead of being slept here, where it would hold
    // mutex_ and stall the other server too.
    if (d != delays_.end()) action.delay_ms = d->second;
    return action;
  }

 private:
  PeerAction Answer(uint32_t server, const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before failures are applied, so tests can count every attempt: an unlink that keeps
    // failing shows up once per retry.
    seen_.push_back(Seen{server, m});
    const uint16_t type = m.header.msg_type;
    auto f = failures_.find({server, type});
    // The skip is used up before the count. With count 17 and skip 1, the first request is
    // answered normally, the next 17 fail and the 19th is normal again. An entry whose count
    // reached 0 has no further effect.
    if (f != failures_.end() && f->second.count > 0) {
      if (f->second.skip > 0) {
        --f->second.skip;
      } else {
        --f->second.count;
        return ErrorReply(m, f->second.err);
      }
    }
    switch (type) {
      case LocateOwnerMDSMsg::kMsgType: return Locate(Decode<LocateOwnerMDSMsg>(m));
      case GetEntryInfoMsg::kMsgType: return EntryInfoReply(Decode<GetEntryInfoMsg>(m));
      case ListDirFromOffsetMsg::kMsgType: return List(Decode<ListDirFromOffsetMsg>(m), OrvuErr::OK);
      case UnlinkFileMsg::kMsgType: {
        auto req = Decode<UnlinkFileMsg>(m);
        return PeerAction::Reply(
            UnlinkFileRespMsg(static_cast<uint32_t>(Remove(req.pei, req.name, false, true))));
      }
      case RmDirMsg::kMsgType: {
        auto req = Decode<RmDirMsg>(m);
        return PeerAction::Reply(RmDirRespMsg(static_cast<uint32_t>(Remove(req.pei, req.name, true, true))));
      }
      case BucketLinkFileOpMsg::kMsgType: {
        auto req = Decode<BucketLinkFileOpMsg>(m);
        BucketLinkFileOpRespMsg reply;
        auto r = file_op_results_.find({req.name, req.op});
        // Without a scripted result the reply keeps the value it was constructed with.
        if (r != file_op_results_.end()) reply.result = r->second;
        return PeerAction::Reply(reply);
      }
      case LinkKvMsg::kMsgType: return LinkKv(server, Decode<LinkKvMsg>(m));
      case SetFileS3InfoMsg::kMsgType: {
        auto req = Decode<SetFileS3InfoMsg>(m);
        // Only a message flagged as carrying a key writes a record, and it lands on the server
        // that received the request, where a later listing finds the path.
        if (req.IsFeatureFlagSet(SetFileS3InfoMsg::kFlagKey)) records_[server][req.key] = req.path;
        // An id that is no longer in the namespace changes no layer, yet the request is still
        // answered with success.
        if (const std::string* path = PathOf(req.ei.entry_id)) entries_[*path].layer = req.layer;
        return PeerAction::Reply(SetFileS3InfoRespMsg(0));
      }
      // Accepted without changing the entry; a test sees it only in the request log.
      case SetFileHotSizeMsg::kMsgType: return PeerAction::Reply(SetFileHotSizeRespMsg(0));
      default: return PeerAction::None();
    }
  }

  struct Failure {
    OrvuErr err;
    int count;
    int skip;
  };

  // Each reply type carries its error in its own way, hence one case per type. The link-kv reply
  // also repeats the request's op, as the successful one does.
  static PeerAction ErrorReply(const PeerMsg& m, OrvuErr err) {
    const uint32_t v = static_cast<uint32_t>(err);
    switch (m.header.msg_type) {
      case LinkKvMsg::kMsgType: return PeerAction::Reply(LinkKvRespMsg(Decode<LinkKvMsg>(m).op, err));
      case UnlinkFileMsg::kMsgType: return PeerAction::Reply(UnlinkFileRespMsg(v));
      case RmDirMsg::kMsgType: return PeerAction::Reply(RmDirRespMsg(v));
      case SetFileS3InfoMsg::kMsgType: return PeerAction::Reply(SetFileS3InfoRespMsg(v));
      case SetFileHotSizeMsg::kMsgType: return PeerAction::Reply(SetFileHotSizeRespMsg(v));
      case BucketLinkFileOpMsg::kMsgType: {
        BucketLinkFileOpRespMsg reply;
        reply.result = err;
        return PeerAction::Reply(reply);
      }
      case GetEntryInfoMsg::kMsgType: {
        GetEntryInfoRespMsg reply;
        reply.result = err;
        return PeerAction::Reply(reply);
      }
      // Types without a case, such as lookups of the owner and directory listings, cannot carry
      // the injected code: err is dropped and the connection closes instead.
      default: return PeerAction::Close();
    }
  }

  PeerAction EntryInfoReply(const GetEntryInfoMsg& req) {
    GetEntryInfoRespMsg reply;
    auto pattern = std::make_shared<Raid0Pattern>(kChunk, 1, 1);
    // A single target, so the chunks of every file lead to kOsd, which the fixture maps to the
    // test storage server.
    pattern->MutableStripeOsds().push_back(kOsd);
    reply.pattern = pattern;
    // Echoes the parent from the request instead of looking it up, so the original parent always
    // matches what the caller sent.
    reply.path_info.orig_parent_eid = req.ei.parent_entry_id;
    reply.has_layer = true;
    reply.nlink = 1;
    reply.set_feature_flags(0xFA);  // the layer, link id, key, ETag and sizes are carried
    const std::string* path = PathOf(req.ei.entry_id);
    // The pattern and flags are already set at this point, so a missing entry differs in its
    // result and in the layer, link id and size left unfilled.
    if (path == nullptr) {
      reply.result = OrvuErr::DontExist;
    } else {
      const ExportEntry& e = entries_.at(*path);
      reply.layer = e.layer;
      reply.s3link_id = e.link_id;
      reply.size = e.size;
    }
    return PeerAction::Reply(reply);
  }
  PeerAction LinkKv(uint32_t server, const LinkKvMsg& req) {
    std::map<std::string, std::string>& records = records_[server];
    if (req.op == kDeleteLinkRange) {
      // The map is sorted, so keys with a common prefix are adjacent and the loop can stop at the
      // first mismatch. The colon keeps links apart: "5:" matches "5:2026..." but not
      // "55:2026...". Finding nothing to erase is still a success.
      for (auto it = records.lower_bound(req.prefix); it != records.end() && it->first.starts_with(req.prefix);) {
        it = records.erase(it);
      }
      return PeerAction::Reply(LinkKvRespMsg(req.op, OrvuErr::OK));
    }
    std::vector<std::string> values;
    std::string last;
    // An empty key starts at the first record of the prefix, any other key strictly after itself.
    // With 2300 records and a size of 1000 the pages hold 1000, 1000 and 300. With
    // list_ignores_key_ set, each request gets the first 1000 again.
    auto it = req.key.empty() || list_ignores_key_ ? records.lower_bound(req.prefix) : records.upper_bound(req.key);
    for (; it != records.end() && it->first.starts_with(req.prefix) && values.size() < static_cast<size_t>(req.size);
         ++it) {
      values.push_back(it->second);
      // The key of the last value returned, which the scanner sends back to continue. It stays
      // empty for an empty page.
      last = it->first;
    }
    return PeerAction::Reply(LinkKvRespMsg(req.op, OrvuErr::OK, std::move(values), std::move(last)));
  }

  // By server, then by record key; the paging and the range drop in LinkKv rely on the inner map's
  // sorted order.
  std::map<uint32_t, std::map<std::string, std::string>> records_;
  std::map<std::pair<uint32_t, uint16_t>, Failure> failures_;
  std::map<std::pair<std::string, uint32_t>, OrvuErr> file_op_results_;
  std::map<uint16_t, int> delays_;
  bool list_ignores_key_ = false;
};

// Servers 1 and 2 are scripted peers over one namespace, the masters of mirror groups 1 and 2;
// the root belongs to server 1. The link (id 5 on "/link") is in its run of start_time T.
class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, but TearDown still runs, which is why it checks each thing
    // before undoing it.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    for (uint32_t id : {1u, 2u}) {
      // id is captured by value, because the handler outlives this loop; it tells the shared
      // namespace which server was asked.
      peers_.push_back(std::make_unique<ScriptedPeer>([this, id](const PeerMsg& m) { return ns_.Handle(id, m); }));
      mds_.AddNode(LoopbackNode("mds" + std::to_string(id), id, peers_.back()->port(), NodeType::kMds));
    }
    mds_.SetRootNodeID(1, true, false);
    app_.SetMgr(LoopbackNode("mgr", 1, mgr_.port(), NodeType::kMgr));
    oss_ = std::make_unique<testpeers::TestOss>("127.0.0.1");
    oss_nodes_.AddNode(LoopbackNode("oss", kOssNode, oss_->port(), NodeType::kOss));
    osds_.MapOsd(kOsd, kOssNode, 1, nullptr);
    states_.SetState(kOsd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    map_.oss_nodes = &oss_nodes_;
    map_.osd_mapper = &osds_;
    map_.osd_states = &states_;
    std::list<uint16_t> promoted;
    // Servers 11 and 12 fill the second place in each group but are not added as nodes; only 1 and
    // 2 can be reached.
    mirrors_.SyncGroupsFromLists({1, 2}, {OsdGroup{1, 11}, OsdGroup{2, 12}}, 0, nullptr, promoted);
    map_.app = &app_;
    map_.mds_nodes = &mds_;
    map_.mds_mirror_mapper = &mirrors_;
    // The former sleeper is kept because the replacement is global to the process and points into
    // this fixture.
    former_sleep_ = SetRetrySleep(&sleep_);
    installed_ = true;
    // map_ has to be complete by now, since the operations context and the client take it from
    // here.
    ops_.cluster_map = map_;
    ops_.dfs = std::make_shared<DFS::Client>(map_);
    link_.id = kLinkId;
    link_.dir = "/link";
    link_.import_cfg.bid = kBucketId;
    link_.export_cfg.bid = kBucketId;
    // Part of every record key of the run: RunPrefix() gives "5:2026-12-16 23:00:00:", which keeps
    // older runs of the same link apart.
    link_.history.start_time = "2026-12-16 23:00:00";
  }
  void TearDown() override {
    // Workers stop before the storage server does, so none is left talking to a server that has
    // gone.
    if (ops_.worker_control) ops_.worker_control->StopWorkers();
    if (oss_) oss_->Stop();
    // Needed before sleep_ is destroyed. After a skipped SetUp nothing was installed, and
    // restoring would put a null sleeper in place.
    if (installed_) SetRetrySleep(former_sleep_);
  }

  // Chunk operations outside a whole run need workers of their own.
  void StartWorkers(unsigned n) {
    ops_.worker_control = std::make_shared<s3link::WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    // The list must be filled before StartWorkers, which starts what is in it. TearDown stops only
    // the control held in ops_ at that time.
    ops_.worker_control->FillWorkerList(n);
    ops_.worker_control->StartWorkers();
  }

  std::string RunPrefix() const { return s3link::exporting::RunPrefix(link_); }

  // Bounded polling of a condition another thread makes true.
  static bool WaitFor(const std::function<bool()>& done, int timeout_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. It runs on the calling thread about every 10 ms and must read shared state
    // through locked accessors.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Declared first and so destroyed last: what the other members log while being destroyed still
  // has a capture to go to.
  LogCapture log_{kLogDbg};
  s3linktest::LinkTestApp app_;
  // Must stay above peers_, whose handlers call into it; members are destroyed in reverse order,
  // so the peers go first.
  ExportNamespace ns_;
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
  bool installed_ = false;
  s3link::BucketLinkOps ops_;
  s3link::BucketLink link_;
};

}  // namespace exporttest
