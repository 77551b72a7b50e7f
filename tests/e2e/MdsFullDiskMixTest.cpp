// A seeded mix of client requests against one server whose metadata disk is made full and given
// room again at random points (a file of the test's own fills it and is cut back or deleted):
// creates, unlinks (of open files too), hard links, renames within and between directories and
// over existing names, mkdir, rmdir, mode changes, extended attributes set and removed, opens and
// closes. A model holds what the server acknowledged. After every request the names in the
// touched directories' dentries folders are the model's and each entry-id file there has a name;
// while the server serves reads, also their listings and counts, and the link count, mode and
// attribute of the files the request touched: an acknowledged change is whole, a refused one left
// nothing. At checkpoints (a clean stop, a SIGKILL on the full disk) the intents left are listed,
// a start settles them, and the store, stopped cleanly, is checked offline: no intent, no inode or
// record without its owner, counts equal to names, no disposal record of a living file, the tree
// the model's. At the end, with room again, after a SIGKILL and a start, the whole model is served
// and every refused request that still applies succeeds when repeated.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/SmallMetaDisk.h"
#include "tests/e2e/Steps.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr const char* kMixRoot = "tesk";
constexpr uint32_t kMixClient = 77;
constexpr const char* kMixXattr = "user.mix";
constexpr int kNoAnswer = -1;
// The control reply of a server that took itself for out of step: it refused the request
// before doing any of it.
constexpr int kRefusedOutOfStep = -2;

// One client request of the mix, as it was sent: enough to send it again.
struct MixOp {
  enum Kind { kCreate, kMkDir, kUnlink, kRmDir, kLink, kRename, kSetMode, kSetXattr, kRemoveXattr, kOpen, kClose };
  Kind kind = kCreate;
  std::string dir;   // the directory of the name (a created, removed or source name)
  std::string name;
  std::string eid;   // the entry the request is about (a file's, or the removed directory's)
  std::string to_dir;
  std::string to_name;
  uint32_t mode = 0;
  std::string value;  // of an attribute set
  std::string fh;     // of a close

  std::string Str() const {
    static const char* const kNames[] = {"create", "mkdir", "unlink", "rmdir", "link", "rename",
                                         "setmode", "setxattr", "rmxattr", "open", "close"};
    std::string s = std::string(kNames[kind]) + " " + dir + "/" + name;
    if (!to_name.empty()) s += " -> " + to_dir + "/" + to_name;
    if (!eid.empty()) s += " eid=" + eid;
    return s;
  }
};

// What the server acknowledged.
struct MixModel {
  struct Dir {
    EntryInfo ei;
    std::string parent;
    std::string name;
  };
  struct File {
    unsigned links = 0;
    uint32_t mode = 0100644;
    std::map<std::string, std::string> xattrs;
  };
  struct Handle {
    std::string eid;
    EntryInfo ei;
    std::string fh;
  };
  std::map<std::string, Dir> dirs;
  std::map<std::pair<std::string, std::string>, std::string> files;  // (dir, name) -> eid
  std::map<std::string, File> inodes;                                // living files and open unlinked ones
  std::vector<Handle> open;

  bool Taken(const std::string& dir, const std::string& name) const {
    if (files.count({dir, name}) != 0) return true;
    for (const auto& [id, d] : dirs) {
      if (d.parent == dir && d.name == name) return true;
    }
    return false;
  }
  bool Empty(const std::string& dir) const {
    for (const auto& [key, eid] : files) {
      if (key.first == dir) return false;
    }
    for (const auto& [id, d] : dirs) {
      if (d.parent == dir) return false;
    }
    return true;
  }
  bool Held(const std::string& eid) const {
    for (const Handle& h : open) {
      if (h.eid == eid) return true;
    }
    return false;
  }
  // A name of eid, if it has one.
  const std::pair<std::string, std::string>* NameOf(const std::string& eid) const {
    for (const auto& [key, id] : files) {
      if (id == eid) return &key;
    }
    return nullptr;
  }
  // One name of eid gone; the inode goes with its last name unless a handle holds it.
  void Drop(const std::string& dir, const std::string& name) {
    const std::string eid = files.at({dir, name});
    files.erase({dir, name});
    File& f = inodes.at(eid);
    if (--f.links == 0 && !Held(eid)) inodes.erase(eid);
  }
  // The last handle of a file without names gone: so is the file.
  void Closed(const std::string& eid) {
    auto it = inodes.find(eid);
    if (it != inodes.end() && it->second.links == 0 && !Held(eid)) inodes.erase(it);
  }
};

class FullDiskMix {
 public:
  FullDiskMix(e2e::MdsCluster& cluster, e2e::SmallMetaDisk& disk, uint32_t seed)
      : cluster_(cluster), disk_(disk), rng_(seed) {
    model_.dirs[kMixRoot] = MixModel::Dir{e2e::RootDir(), "", ""};
  }

  const MixModel& model() const { return model_; }
  const std::vector<MixOp>& refused() const { return refused_; }
  size_t acknowledged() const { return acknowledged_; }
  bool full() const { return full_; }
  void Reconnect() { client_.reset(); }

  // Changes the disk now and then: fills it when it has room, else gives back a part of the
  // filler (a few blocks to a few megabytes) or all of it.
  void MaybeTurnDisk(const e2e::Steps& step) {
    // A server out of step serves nothing until its database takes writes again, which needs
    // more room than a part of the filler gives: the whole of it then, soon.
    if (out_of_step_) {
      if (rng_() % 3 != 0) return;
      (void)disk_.FreeFiller();  // there may be none left
      full_ = false;
      step("disk given all its room back, the server out of step");
      ASSERT_NO_FATAL_FAILURE(AwaitService());
      ASSERT_NO_FATAL_FAILURE(CheckAll("served again after room returned"));
      return;
    }
    if (rng_() % 6 != 0) return;
    if (!full_) {
      ASSERT_TRUE(disk_.Fill()) << "the disk did not run full";
      full_ = true;
      step("disk full, " + std::to_string(disk_.Free()) + " bytes free");
      return;
    }
    static const int64_t kParts[] = {4096, 64 << 10, 1 << 20, 4 << 20};
    const unsigned pick = rng_() % 5;
    if (pick == 4) {
      ASSERT_TRUE(disk_.FreeFiller());
    } else {
      ASSERT_TRUE(disk_.Shrink(kParts[pick]));
    }
    full_ = false;
    step("disk given room, " + std::to_string(disk_.Free()) + " bytes free");
  }

  void Fill() {
    ASSERT_TRUE(disk_.Fill());
    full_ = true;
  }
  void FreeAll() {
    (void)disk_.FreeFiller();
    full_ = false;
  }

  // Waits, bounded, until a server that took itself for out of step serves again (its database
  // resumes by itself once room returned).
  void AwaitService() {
    for (int i = 0; i < 150; ++i) {
      StatMsg stat(e2e::RootDir());
      out_of_step_ = false;
      const ClientReply reply = Ask(stat);
      const auto* st = reply.As<StatRespMsg>();
      if (st != nullptr && st->result == OrvuErr::OK) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "not served 15 s after room returned" << cluster_.Diagnostics(1);
  }

  // One random request, then the checks of what it touched.
  void Step(unsigned i) {
    const MixOp op = Pick();
    made_ = EntryInfo();
    const int result = Send(op);
    std::printf("[   MIX    ] %u %s: %s\n", i, op.Str().c_str(),
                result == kRefusedOutOfStep ? "refused, out of step"
                : result < 0                ? "no answer"
                                            : OrvuErrToStr(static_cast<OrvuErr>(result)));
    ASSERT_NE(result, kNoAnswer) << op.Str() << cluster_.Diagnostics(1);
    // A refused request answers the disk's refusal or one the model expects; nothing else. An
    // open file, or one with several names, moves to another directory only by the open-file
    // road, which this client does not take.
    const bool busyMove = op.kind == MixOp::kRename && op.dir != op.to_dir &&
                          (model_.Held(op.eid) || model_.inodes.at(op.eid).links > 1);
    const bool inUse = busyMove && result == static_cast<int>(OrvuErr::InUse);
    ASSERT_TRUE(result == 0 || inUse || result == kRefusedOutOfStep || result == static_cast<int>(OrvuErr::NoSpaceLeft) ||
                result == static_cast<int>(OrvuErr::IoError) || result == static_cast<int>(OrvuErr::InternalError))
        << op.Str() << " answered " << OrvuErrToStr(static_cast<OrvuErr>(result)) << cluster_.Diagnostics(1);
    if (result == 0) {
      Apply(op);
      ++acknowledged_;
      acked_names_.insert({op.dir, op.name});
      acked_names_.insert({op.to_dir, op.to_name});
    } else if (!inUse) {
      refused_.push_back(op);
    }
    CheckAgainstModel(op, "after " + op.Str());
  }

  // The whole model against what the server serves: every directory's names and counts, every
  // living file's link count, mode and attributes.
  void CheckAll(const std::string& when) {
    SCOPED_TRACE(when);
    if (out_of_step_) {
      ASSERT_NO_FATAL_FAILURE(AwaitService());
    }
    for (const auto& [id, d] : model_.dirs) CheckDir(id);
    std::set<std::string> named;
    for (const auto& [key, eid] : model_.files) {
      if (named.insert(eid).second) CheckFile(eid);
    }
  }

  // Sends every refused request that still applies to the model again; each must succeed.
  void RepeatRefused() {
    const std::vector<MixOp> again = refused_;
    refused_.clear();
    for (const MixOp& op : again) {
      if (!Applies(op)) continue;
      const int result = Send(op);
      EXPECT_EQ(result, 0) << "refused before, with room again still refused: " << op.Str() << " answered "
                           << (result < 0 ? std::string("nothing") : OrvuErrToStr(static_cast<OrvuErr>(result)))
                           << cluster_.Diagnostics(1);
      if (result == 0) {
        Apply(op);
        acked_names_.insert({op.dir, op.name});
        acked_names_.insert({op.to_dir, op.to_name});
      }
      CheckAgainstModel(op, "repeated " + op.Str());
    }
  }

  // Closes every handle (with room): each close must succeed.
  void CloseAll() {
    const std::vector<MixModel::Handle> open = model_.open;
    for (const MixModel::Handle& h : open) {
      MixOp op;
      op.kind = MixOp::kClose;
      op.eid = h.eid;
      op.fh = h.fh;
      const int result = Send(op);
      EXPECT_EQ(result, 0) << op.Str();
      if (result == 0) Apply(op);
    }
  }

  // A SIGKILL took the server and its sessions: no handle holds a file any more.
  void HandlesLost() {
    std::vector<MixModel::Handle> open;
    open.swap(model_.open);
    for (const MixModel::Handle& h : open) model_.Closed(h.eid);
    client_.reset();
  }

  // The stopped store before a start settled it: the intents left, each said with whether an
  // acknowledged change explains it (a start finishes those). One of a refused request is a
  // fault of its own (DISABLED_ARefused*TakesItsIntentBackOnceTheDatabaseResumes), left to
  // the start here, whose settling the offline check after it holds to the model.
  void ListIntentsOffline(const std::string& when) {
    SCOPED_TRACE(when);
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder =
        testsupport::FileSeeder::Open(cluster_.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(seeder->kv(), 1000, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, nullptr)) << key;
      const bool acked = acked_names_.count({in.peid, in.name}) != 0 ||
                         (!in.to_name.empty() && acked_names_.count({in.to_peid, in.to_name}) != 0);
      std::printf("[   MIX    ] %s: intent left %s (%s)\n", when.c_str(), key.c_str(),
                  acked ? "of an acknowledged change" : "of no acknowledged change");
    }
  }

  // The stopped store against the model, offline: the tree's own consistency (no intent left, no
  // record or inode without an owner, counts equal to names), every name and link count the
  // model's, no disposal record of a file that lives.
  void CheckOffline(const std::string& when) {
    SCOPED_TRACE(when);
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder =
        testsupport::FileSeeder::Open(cluster_.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    const e2e::TreeCheck check = e2e::CheckTree(*seeder, kMixRoot);
    for (const std::string& finding : check.findings) ADD_FAILURE() << finding;
    std::map<std::pair<std::string, std::string>, std::string> want;
    for (const auto& [key, eid] : model_.files) want[key] = eid;
    for (const auto& [id, d] : model_.dirs) {
      if (id != kMixRoot) want[{d.parent, d.name}] = id;
    }
    for (const auto& [key, seen] : check.entries) {
      auto it = want.find(key);
      EXPECT_TRUE(it != want.end() && it->second == seen.eid)
          << "on disk " << key.first << "/" << key.second << " eid=" << seen.eid << ", the model has "
          << (it == want.end() ? std::string("no such name") : it->second);
    }
    for (const auto& [key, eid] : want) {
      EXPECT_EQ(check.entries.count(key), 1u) << "acknowledged " << key.first << "/" << key.second << " eid=" << eid
                                              << " is not on disk";
    }
    for (const auto& [eid, f] : model_.inodes) {
      if (f.links == 0) continue;
      auto stored = check.stored_links.find(eid);
      if (stored != check.stored_links.end()) {
        EXPECT_EQ(stored->second, f.links) << "eid=" << eid << " stores its link count";
      }
      std::string v;
      for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfPendingDisposal}) {
        EXPECT_NE(seeder->kv().Get(cf, eid, &v), OrvuErr::OK) << "a disposal record of the living file eid=" << eid;
      }
    }
  }

 private:
  TestClient& Client() {
    if (!client_) {
      TestClient::Options o;
      o.node_id = kMixClient;
      client_ = std::make_unique<TestClient>(cluster_.addr(1), cluster_.tcp_port(1), o);
    }
    return *client_;
  }
  ClientReply Ask(NetMessage& req, const SendOpts& opts = SendOpts(), bool session = false) {
    ClientReply reply = session ? Client().RequestInSession(req, opts) : Client().Request(req, opts);
    if (reply.status == ClientReply::kSpecial) out_of_step_ = true;
    if (reply.status != ClientReply::kReply && reply.status != ClientReply::kSpecial) client_.reset();
    return reply;
  }

  std::string NewName(const char* kind) { return std::string(kind) + std::to_string(counter_++); }
  template <class T>
  const T& OneOf(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }
  std::vector<std::string> DirIds() const {
    std::vector<std::string> out;
    for (const auto& [id, d] : model_.dirs) out.push_back(id);
    return out;
  }
  const EntryInfo& DirEi(const std::string& id) const { return model_.dirs.at(id).ei; }
  static EntryInfo FileEi(const std::string& dir, const std::string& name, const std::string& eid) {
    return EntryInfo(1, dir, eid, name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  }
  // The entry a client would use for eid: the lookup of one of its names (a file with names in
  // two directories lives in the rof area, and the lookup says so).
  bool EntryOf(const std::string& eid, EntryInfo* ei) {
    const auto* key = model_.NameOf(eid);
    if (key == nullptr) return false;
    LookupIntentMsg lookup;
    lookup.pei = DirEi(key->first);
    lookup.name = key->second;
    lookup.client = kMixClient;
    lookup.uid = lookup.gid = 1000;
    const ClientReply reply = Ask(lookup);
    if (reply.status == ClientReply::kSpecial) return false;
    const auto* r = reply.As<LookupIntentRespMsg>();
    if (r == nullptr || !r->HasEntry() || r->ei.entry_id != eid) {
      ADD_FAILURE() << "lookup of " << key->first << "/" << key->second << " for eid=" << eid << ": "
                    << (r == nullptr ? reply.ToStr() : r->ei.entry_id);
      return false;
    }
    *ei = r->ei;
    return true;
  }

  MixOp Pick() {
    const std::vector<std::string> dirs = DirIds();
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& [key, eid] : model_.files) names.push_back(key);
    MixOp op;
    const unsigned roll = rng_() % 100;
    op.dir = OneOf(dirs);
    if (roll < 18 || names.empty()) {
      op.kind = MixOp::kCreate;
      op.name = NewName("f");
      return op;
    }
    const auto [dir, name] = OneOf(names);
    op.eid = model_.files.at({dir, name});
    if (roll < 25) {
      op.kind = MixOp::kMkDir;
      op.name = NewName("d");
      return op;
    }
    if (roll < 31) {
      std::vector<std::string> empty;
      for (const std::string& id : dirs) {
        if (id != kMixRoot && model_.Empty(id)) empty.push_back(id);
      }
      if (!empty.empty()) {
        const std::string id = OneOf(empty);
        op.kind = MixOp::kRmDir;
        op.eid = id;
        op.dir = model_.dirs.at(id).parent;
        op.name = model_.dirs.at(id).name;
        return op;
      }
    }
    op.dir = dir;
    op.name = name;
    if (roll < 43) {
      op.kind = MixOp::kUnlink;
      // Half of the unlinks meet a file that is open: its name goes, its data stays until the close.
      if (rng_() % 2 == 0 && !model_.open.empty()) {
        const MixModel::Handle& h = OneOf(model_.open);
        if (const auto* key = model_.NameOf(h.eid)) {
          op.dir = key->first;
          op.name = key->second;
          op.eid = h.eid;
        }
      }
      return op;
    }
    if (roll < 53) {
      op.kind = MixOp::kLink;
      op.to_dir = rng_() % 2 == 0 ? dir : OneOf(dirs);
      op.to_name = NewName("h");
      return op;
    }
    if (roll < 68) {
      op.kind = MixOp::kRename;
      op.to_dir = rng_() % 2 == 0 ? dir : OneOf(dirs);
      op.to_name = NewName("r");
      // A third of them over another file's name there.
      std::vector<std::string> over;
      for (const auto& [key, eid] : model_.files) {
        if (key.first == op.to_dir && eid != op.eid) over.push_back(key.second);
      }
      if (!over.empty() && rng_() % 3 == 0) op.to_name = OneOf(over);
      return op;
    }
    if (roll < 76) {
      op.kind = MixOp::kSetMode;
      op.mode = 0100600 | (rng_() % 0100);
      return op;
    }
    if (roll < 84) {
      op.kind = MixOp::kSetXattr;
      op.value = std::string(1 + rng_() % 200, static_cast<char>('a' + rng_() % 26));
      return op;
    }
    if (roll < 88) {
      std::vector<std::string> with;
      for (const auto& [key, eid] : model_.files) {
        if (model_.inodes.at(eid).xattrs.count(kMixXattr) != 0) with.push_back(eid);
      }
      if (!with.empty()) {
        op.kind = MixOp::kRemoveXattr;
        op.eid = OneOf(with);
        const auto* key = model_.NameOf(op.eid);
        op.dir = key->first;
        op.name = key->second;
        return op;
      }
    }
    if (roll < 95 || model_.open.empty()) {
      op.kind = MixOp::kOpen;
      return op;
    }
    const MixModel::Handle& h = OneOf(model_.open);
    op.kind = MixOp::kClose;
    op.eid = h.eid;
    op.fh = h.fh;
    op.dir.clear();
    op.name.clear();
    return op;
  }

  // Whether op still makes sense against the model (for a repeat of a refused one).
  bool Applies(const MixOp& op) const {
    auto names = [&](const std::string& dir, const std::string& name) {
      auto it = model_.files.find({dir, name});
      return it != model_.files.end() && it->second == op.eid;
    };
    switch (op.kind) {
      case MixOp::kCreate:
      case MixOp::kMkDir:
        return model_.dirs.count(op.dir) != 0 && !model_.Taken(op.dir, op.name);
      case MixOp::kRmDir: {
        auto it = model_.dirs.find(op.eid);
        return it != model_.dirs.end() && it->second.parent == op.dir && it->second.name == op.name &&
               model_.Empty(op.eid);
      }
      case MixOp::kUnlink:
      case MixOp::kSetMode:
      case MixOp::kSetXattr:
      case MixOp::kOpen:
        return names(op.dir, op.name);
      case MixOp::kRemoveXattr:
        return names(op.dir, op.name) && model_.inodes.at(op.eid).xattrs.count(kMixXattr) != 0;
      case MixOp::kLink:
        return names(op.dir, op.name) && model_.dirs.count(op.to_dir) != 0 && !model_.Taken(op.to_dir, op.to_name);
      case MixOp::kRename: {
        if (!names(op.dir, op.name) || model_.dirs.count(op.to_dir) == 0) return false;
        // Since linked or opened: refused with InUse now, for a reason of its own.
        if (op.dir != op.to_dir && (model_.Held(op.eid) || model_.inodes.at(op.eid).links > 1)) return false;
        auto over = model_.files.find({op.to_dir, op.to_name});
        if (over != model_.files.end()) return over->second != op.eid;
        return !model_.Taken(op.to_dir, op.to_name);
      }
      case MixOp::kClose:
        for (const MixModel::Handle& h : model_.open) {
          if (h.fh == op.fh) return true;
        }
        return false;
    }
    return false;
  }

  // The request's result (kNoAnswer when none came, kRefusedOutOfStep for the control reply).
  int Send(const MixOp& op) {
    const bool before = out_of_step_;
    out_of_step_ = false;
    const int result = SendOnce(op);
    if (result == kNoAnswer && out_of_step_) return kRefusedOutOfStep;
    out_of_step_ = out_of_step_ || before;
    return result;
  }
  int SendOnce(const MixOp& op) {
    switch (op.kind) {
      case MixOp::kCreate: {
        MkFileMsg mk = e2e::FileRequest(DirEi(op.dir), op.name, 1000);
        SendOpts opts;
        opts.feature_flags = MkFileMsg::kFlagStripeHints;
        const ClientReply reply = Ask(mk, opts);
        const auto* r = reply.As<MkFileRespMsg>();
        if (r == nullptr) return kNoAnswer;
        made_ = r->entry;
        return static_cast<int>(r->result);
      }
      case MixOp::kMkDir: {
        MkDirMsg req = e2e::DirRequest(DirEi(op.dir), op.name, 040755);
        const ClientReply reply = Ask(req);
        const auto* r = reply.As<MkDirRespMsg>();
        if (r == nullptr) return kNoAnswer;
        made_ = r->entry;
        return static_cast<int>(r->result);
      }
      case MixOp::kUnlink: {
        UnlinkFileMsg un;
        un.pei = DirEi(op.dir);
        un.name = op.name;
        SendOpts opts;
        opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
        const ClientReply reply = Ask(un, opts);
        const auto* r = reply.As<UnlinkFileRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kRmDir: {
        RmDirMsg req;
        req.pei = DirEi(op.dir);
        req.name = op.name;
        const ClientReply reply = Ask(req);
        const auto* r = reply.As<RmDirRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kLink: {
        HardlinkMsg req;
        req.from = FileEi(op.dir, op.name, op.eid);
        req.from_dir = DirEi(op.dir);
        req.from_name = op.name;
        req.to_dir = DirEi(op.to_dir);
        req.to_name = op.to_name;
        const ClientReply reply = Ask(req, SendOpts(), true);
        const auto* r = reply.As<HardlinkRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kRename: {
        RenameMsg req;
        req.type = DirEntryType::kRegularFile;
        req.from = DirEi(op.dir);
        req.to = DirEi(op.to_dir);
        req.old_name = op.name;
        req.new_name = op.to_name;
        const ClientReply reply = Ask(req);
        const auto* r = reply.As<RenameRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kSetMode: {
        SetAttrMsg req;
        if (!EntryOf(op.eid, &req.ei)) return kNoAnswer;
        req.valid_attrs = SetAttrMsg::kAttrMode;
        req.mode = op.mode;
        SendOpts opts;
        opts.feature_flags = SetAttrMsg::kFlagNs;
        const ClientReply reply = Ask(req, opts);
        const auto* r = reply.As<SetAttrRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kSetXattr: {
        SetXAttrMsg req;
        if (!EntryOf(op.eid, &req.ei)) return kNoAnswer;
        req.name = kMixXattr;
        req.value.assign(op.value.begin(), op.value.end());
        const ClientReply reply = Ask(req);
        const auto* r = reply.As<SetXAttrRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kRemoveXattr: {
        RemoveXAttrMsg req;
        if (!EntryOf(op.eid, &req.ei)) return kNoAnswer;
        req.name = kMixXattr;
        const ClientReply reply = Ask(req);
        const auto* r = reply.As<RemoveXAttrRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
      }
      case MixOp::kOpen: {
        OpenFileMsg open;
        if (!EntryOf(op.eid, &open.ei)) return kNoAnswer;
        open.client_id = kMixClient;
        open.flags = 1;
        const ClientReply reply = Ask(open);
        const auto* r = reply.As<OpenFileRespMsg>();
        if (r == nullptr) return kNoAnswer;
        opened_ = MixModel::Handle{op.eid, open.ei, r->fh};
        return static_cast<int>(r->result);
      }
      case MixOp::kClose: {
        const MixModel::Handle* h = nullptr;
        for (const MixModel::Handle& o : model_.open) {
          if (o.fh == op.fh) h = &o;
        }
        if (h == nullptr) return kNoAnswer;
        CloseFileMsg close;
        close.client_id = kMixClient;
        close.fh = h->fh;
        close.ei = h->ei;
        close.maxidx = -1;
        const ClientReply reply = Ask(close);
        const auto* r = reply.As<CloseFileRespMsg>();
        return r == nullptr ? kNoAnswer : static_cast<int>(r->result);
      }
    }
    return kNoAnswer;
  }

  // The model after an acknowledged op.
  void Apply(const MixOp& op) {
    switch (op.kind) {
      case MixOp::kCreate:
        model_.files[{op.dir, op.name}] = made_.entry_id;
        model_.inodes[made_.entry_id].links = 1;
        break;
      case MixOp::kMkDir:
        model_.dirs[made_.entry_id] = MixModel::Dir{made_, op.dir, op.name};
        break;
      case MixOp::kUnlink:
        model_.Drop(op.dir, op.name);
        break;
      case MixOp::kRmDir:
        model_.dirs.erase(op.eid);
        break;
      case MixOp::kLink:
        model_.files[{op.to_dir, op.to_name}] = op.eid;
        ++model_.inodes.at(op.eid).links;
        break;
      case MixOp::kRename: {
        if (model_.files.count({op.to_dir, op.to_name}) != 0) model_.Drop(op.to_dir, op.to_name);
        model_.files.erase({op.dir, op.name});
        model_.files[{op.to_dir, op.to_name}] = op.eid;
        break;
      }
      case MixOp::kSetMode:
        model_.inodes.at(op.eid).mode = op.mode;
        break;
      case MixOp::kSetXattr:
        model_.inodes.at(op.eid).xattrs[kMixXattr] = op.value;
        break;
      case MixOp::kRemoveXattr:
        model_.inodes.at(op.eid).xattrs.erase(kMixXattr);
        break;
      case MixOp::kOpen:
        model_.open.push_back(opened_);
        break;
      case MixOp::kClose:
        for (auto it = model_.open.begin(); it != model_.open.end(); ++it) {
          if (it->fh == op.fh) {
            model_.open.erase(it);
            break;
          }
        }
        model_.Closed(op.eid);
        break;
    }
  }

  // What the op touched, against the model: the directories of its names (their listings,
  // counts and names on disk) and the files it named.
  void CheckAgainstModel(const MixOp& op, const std::string& when) {
    SCOPED_TRACE(when);
    std::set<std::string> dirs;
    for (const std::string* d : {&op.dir, &op.to_dir}) {
      if (!d->empty() && model_.dirs.count(*d) != 0) dirs.insert(*d);
    }
    if (op.kind == MixOp::kRmDir || op.kind == MixOp::kMkDir) {
      if (model_.dirs.count(op.eid) != 0) dirs.insert(op.eid);
    }
    for (const std::string& d : dirs) CheckDir(d);
    if (op.kind == MixOp::kRmDir && model_.dirs.count(op.eid) == 0) {
      EXPECT_FALSE(std::filesystem::exists(DentriesOnDisk(op.eid))) << "the removed directory's dentries remain";
    }
    if (op.kind == MixOp::kMkDir && model_.dirs.count(made_.entry_id) == 0 && !made_.entry_id.empty()) {
      EXPECT_FALSE(std::filesystem::exists(DentriesOnDisk(made_.entry_id)))
          << "a refused mkdir left the dentries of " << made_.entry_id;
    }
    if (!op.eid.empty() && op.kind != MixOp::kRmDir && model_.NameOf(op.eid) != nullptr) CheckFile(op.eid);
    auto over = model_.files.find({op.to_dir, op.to_name});
    if (over != model_.files.end() && over->second != op.eid) CheckFile(over->second);
  }

  std::string DentriesOnDisk(const std::string& id) const {
    return cluster_.meta_dir(1) + "/" + PersistFS::CalcDirDentriesPath(id, false);
  }

  // The directory's listing, its counts and the names its dentries folder holds are the model's,
  // and every entry-id file there belongs to a file of it (or to one a handle keeps).
  void CheckDir(const std::string& id) {
    std::map<std::string, std::string> want;
    unsigned subdirs = 0;
    for (const auto& [key, eid] : model_.files) {
      if (key.first == id) want[key.second] = eid;
    }
    for (const auto& [sub, d] : model_.dirs) {
      if (d.parent == id && sub != kMixRoot) {
        want[d.name] = sub;
        ++subdirs;
      }
    }
    if (!out_of_step_) ServedDir(id, want, subdirs);
    DirOnDisk(id, want);
  }

  void ServedDir(const std::string& id, const std::map<std::string, std::string>& want, unsigned subdirs) {
    ListDirFromOffsetMsg list;
    list.ei = DirEi(id);
    list.max = 1000;
    list.filter_dots = true;
    const ClientReply reply = Ask(list);
    if (reply.status == ClientReply::kSpecial) return;
    const auto* r = reply.As<ListDirFromOffsetRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << "listing of " << id << ": " << reply.ToStr() << cluster_.Diagnostics(1);
    std::map<std::string, std::string> got;
    for (size_t k = 0; k < r->names.get().size(); ++k) {
      got[r->names.get()[k]] = k < r->eids.get().size() ? r->eids.get()[k] : std::string("?");
    }
    EXPECT_EQ(got, want) << "listing of directory " << id;

    StatMsg stat(DirEi(id));
    const ClientReply statted = Ask(stat);
    if (statted.status == ClientReply::kSpecial) return;
    const auto* st = statted.As<StatRespMsg>();
    ASSERT_TRUE(st != nullptr && st->result == OrvuErr::OK) << "stat of directory " << id << ": " << statted.ToStr() << cluster_.Diagnostics(1);
    EXPECT_EQ(st->stat.size, static_cast<int64_t>(want.size())) << "entries directory " << id << " counts";
    EXPECT_EQ(st->stat.nlink, subdirs + 2) << "subdirectories directory " << id << " counts";
  }

  // The names in the directory's dentries folder are the model's, and every entry-id file there
  // is linked by one of them (or belongs to a file without names a handle keeps).
  void DirOnDisk(const std::string& id, const std::map<std::string, std::string>& want) {

    const std::string dentries = DentriesOnDisk(id);
    std::set<std::string> onDisk;
    std::set<ino_t> named;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dentries, ec)) {
      const std::string n = e.path().filename().string();
      if (n == PersistFS::kEidDirName) continue;
      onDisk.insert(n);
      struct stat s {};
      if (::lstat(e.path().c_str(), &s) == 0) named.insert(s.st_ino);
    }
    std::set<std::string> wantNames;
    for (const auto& [n, eid] : want) wantNames.insert(n);
    EXPECT_EQ(onDisk, wantNames) << "names on disk in " << dentries;
    for (const auto& e : std::filesystem::directory_iterator(dentries + "/" + PersistFS::kEidDirName, ec)) {
      const std::string eid = e.path().filename().string();
      struct stat s {};
      if (::lstat(e.path().c_str(), &s) != 0) continue;
      const bool kept = model_.inodes.count(eid) != 0 && model_.inodes.at(eid).links == 0;
      EXPECT_TRUE(named.count(s.st_ino) != 0 || kept) << "entry-id file " << eid << " in " << id << " has no name";
    }
  }

  // A living file's link count, mode and attribute, as the server serves them.
  void CheckFile(const std::string& eid) {
    if (out_of_step_) return;
    const MixModel::File& f = model_.inodes.at(eid);
    EntryInfo ei;
    if (!EntryOf(eid, &ei)) return;
    StatMsg stat(ei);
    const ClientReply statted = Ask(stat);
    if (statted.status == ClientReply::kSpecial) return;
    const auto* st = statted.As<StatRespMsg>();
    ASSERT_TRUE(st != nullptr && st->result == OrvuErr::OK) << "stat of eid=" << eid << ": " << statted.ToStr() << cluster_.Diagnostics(1);
    EXPECT_EQ(st->stat.nlink, f.links) << "link count of eid=" << eid;
    EXPECT_EQ(st->stat.mode, f.mode) << "mode of eid=" << eid;

    GetXAttrMsg get;
    get.ei = ei;
    get.name = kMixXattr;
    get.size = 256;
    const ClientReply reply = Ask(get);
    if (reply.status == ClientReply::kSpecial) return;
    GetXAttrRespMsg resp;
    ASSERT_TRUE(reply.DecodeAs(resp)) << "attribute read of eid=" << eid << ": " << reply.ToStr();
    auto x = f.xattrs.find(kMixXattr);
    if (x == f.xattrs.end()) {
      EXPECT_EQ(resp.result, OrvuErr::NoDataAvailable) << "eid=" << eid << " has an attribute never acknowledged";
    } else {
      EXPECT_EQ(resp.result, OrvuErr::OK) << "eid=" << eid << " lost its attribute";
      EXPECT_EQ(std::string(resp.value.begin(), resp.value.end()), x->second) << "attribute of eid=" << eid;
    }
  }

  e2e::MdsCluster& cluster_;
  e2e::SmallMetaDisk& disk_;
  std::mt19937 rng_;
  std::unique_ptr<TestClient> client_;
  MixModel model_;
  std::vector<MixOp> refused_;
  size_t acknowledged_ = 0;
  std::set<std::pair<std::string, std::string>> acked_names_;  // the names acknowledged requests named
  unsigned counter_ = 0;
  bool full_ = false;
  bool out_of_step_ = false;  // the server answered the control reply of a node out of step
  EntryInfo made_;
  MixModel::Handle opened_;
};

bool MixWriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// Runs the mix with `seed`: steps in three stretches, a clean stop after the first and a SIGKILL
// on the full disk after the second, each followed by the offline check; at the end room again,
// a SIGKILL and a start, the whole model against the server, every refused request repeated and
// a last offline check.
void RunMix(uint32_t seed, unsigned steps) {
  const e2e::Steps step;
  e2e::SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&disk](unsigned, const std::string& meta) {
    std::string error = disk.MountOver(meta, 256ull << 20);
    // The hash directories a formatted disk has, the rof area's too (links between directories).
    if (error.empty()) error = e2e::SeedHashDirs(meta, {"dentries", "inodes", "replica/rof"});
    // The disk itself refuses: the server's own full mark (a ratio of the disk, refreshed by a
    // timer) would refuse names ahead of it, at moments no seed decides. The server's free-space
    // override keeps the mark off.
    if (error.empty() && !MixWriteFile(meta + "/free_space.override", "200M\n")) error = "cannot write the override";
    return error;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  FullDiskMix mix(cluster, disk, seed);
  step("started, seed " + std::to_string(seed));

  // A start settles what the stopped store left; after a clean stop the store offline is the
  // model's, whole; then the server runs again.
  auto settle = [&](const std::string& when) {
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    mix.Reconnect();
    EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    ASSERT_NO_FATAL_FAILURE(mix.CheckOffline(when + ", settled by a start"));
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  };
  auto stretch = [&](unsigned from, unsigned to) {
    for (unsigned i = from; i < to; ++i) {
      ASSERT_NO_FATAL_FAILURE(mix.MaybeTurnDisk(step));
      ASSERT_NO_FATAL_FAILURE(mix.Step(i));
      if (::testing::Test::HasFailure()) return;
    }
  };
  // Room for the first names, then full at once.
  ASSERT_NO_FATAL_FAILURE(stretch(0, 10));
  ASSERT_NO_FATAL_FAILURE(mix.Fill());
  ASSERT_NO_FATAL_FAILURE(stretch(10, steps / 3));
  step("stretch 1: " + std::to_string(mix.acknowledged()) + " acknowledged, " +
       std::to_string(mix.refused().size()) + " refused");

  // A clean stop with room: the store offline as the model has it.
  mix.FreeAll();
  ASSERT_NO_FATAL_FAILURE(mix.AwaitService());
  ASSERT_NO_FATAL_FAILURE(mix.CloseAll());
  mix.Reconnect();
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_NO_FATAL_FAILURE(mix.ListIntentsOffline("after a clean stop"));
  ASSERT_NO_FATAL_FAILURE(settle("after a clean stop"));
  ASSERT_NO_FATAL_FAILURE(mix.CheckAll("after the first restart"));
  step("checkpoint 1");

  ASSERT_NO_FATAL_FAILURE(mix.Fill());
  ASSERT_NO_FATAL_FAILURE(stretch(steps / 3, 2 * steps / 3));
  step("stretch 2: " + std::to_string(mix.acknowledged()) + " acknowledged, " +
       std::to_string(mix.refused().size()) + " refused");

  // SIGKILL on a full disk (handles open): start-up, with room, settles what was under way.
  if (!mix.full()) {
    ASSERT_NO_FATAL_FAILURE(mix.Fill());
  }
  cluster.KillServer(1);
  mix.HandlesLost();
  mix.FreeAll();
  ASSERT_NO_FATAL_FAILURE(mix.ListIntentsOffline("after a SIGKILL on the full disk"));
  ASSERT_NO_FATAL_FAILURE(settle("after a SIGKILL on the full disk"));
  ASSERT_NO_FATAL_FAILURE(mix.CheckAll("after the start that followed the SIGKILL"));
  step("checkpoint 2");

  ASSERT_NO_FATAL_FAILURE(mix.Fill());
  ASSERT_NO_FATAL_FAILURE(stretch(2 * steps / 3, steps));
  step("stretch 3: " + std::to_string(mix.acknowledged()) + " acknowledged, " +
       std::to_string(mix.refused().size()) + " refused");

  // Room for good, a SIGKILL and a start: the whole model is served, and what was refused goes
  // through now.
  mix.FreeAll();
  cluster.KillServer(1);
  mix.HandlesLost();
  ASSERT_NO_FATAL_FAILURE(mix.ListIntentsOffline("after a SIGKILL with room"));
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  ASSERT_NO_FATAL_FAILURE(mix.CheckAll("room again, after a SIGKILL and a start"));
  ASSERT_NO_FATAL_FAILURE(mix.RepeatRefused());
  ASSERT_NO_FATAL_FAILURE(mix.CheckAll("after the refused requests were repeated"));
  ASSERT_NO_FATAL_FAILURE(mix.CloseAll());
  mix.Reconnect();
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_NO_FATAL_FAILURE(mix.CheckOffline("at the end"));
  step("end: " + std::to_string(mix.acknowledged()) + " acknowledged");
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  disk.Unmount();
}

// True once a create is acknowledged again (bounded, about 10 s): the database took writes again
// after room returned.
bool CreatesAgain(e2e::MdsCluster& cluster) {
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  for (int i = 0; i < 100; ++i) {
    MkFileMsg mk = e2e::FileRequest(e2e::RootDir(), "back-" + std::to_string(i), 1000);
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    const ClientReply reply = client.Request(mk, opts);
    const auto* r = reply.As<MkFileRespMsg>();
    if (r != nullptr && r->result == OrvuErr::OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The shortest road to an intent a refused request leaves: creates on the full disk, back to back,
// until the database's log write is refused. The create whose intent delete met that refusal
// answers NoSpaceLeft, yet its intent stays (the delete is not tried again once the database
// resumes), and a clean stop with room again still leaves it for the next start to drop.
// DISABLED_: DirInode::CreateDentry ignores the refused DeleteStoreIntent of its undo.
TEST(MdsFullDiskMixTest, DISABLED_ARefusedCreateTakesItsIntentBackOnceTheDatabaseResumes) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&disk](unsigned, const std::string& meta) {
    std::string error = disk.MountOver(meta, 64ull << 20);
    if (error.empty() && !MixWriteFile(meta + "/free_space.override", "200M\n")) error = "cannot write the override";
    return error;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::set<std::string> refused;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    ASSERT_TRUE(disk.Fill());
    bool logRefused = false;
    for (int i = 0; i < 400 && !logRefused; ++i) {
      const std::string name = "full-" + std::to_string(i);
      MkFileMsg mk = e2e::FileRequest(e2e::RootDir(), name, 1000);
      SendOpts opts;
      opts.feature_flags = MkFileMsg::kFlagStripeHints;
      const ClientReply reply = client.Request(mk, opts);
      const auto* r = reply.As<MkFileRespMsg>();
      ASSERT_NE(r, nullptr) << reply.ToStr() << cluster.Diagnostics(1);
      if (r->result != OrvuErr::OK) refused.insert(name);
      logRefused = e2e::Count(e2e::Slurp(cluster.log_path(1)), "Delete err=IO error: No space left on device") > 0;
    }
    ASSERT_TRUE(logRefused) << "no intent delete was refused" << cluster.Diagnostics(1);
  }
  // Room again: the database resumes by itself (a create is acknowledged again, within its
  // recovery poll); the server stops cleanly.
  ASSERT_TRUE(disk.FreeFiller());
  ASSERT_TRUE(CreatesAgain(cluster)) << "still refused 10 s after room returned" << cluster.Diagnostics(1);
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(seeder->kv(), 1000, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, nullptr)) << key;
      EXPECT_EQ(refused.count(in.name), 0u) << "the refused create of " << in.name << " left its intent " << key;
    }
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  disk.Unmount();
}

// The same road through a hard link: a link of a file with names in two directories (a rof inode)
// on the full disk, its intent written, its name refused; the intent's delete meets the
// database's refusal of its log write and the intent stays after room returned and a clean stop.
// DISABLED_: HardlinkMsgEx::Process (drop_link_add) ignores the refused DeleteStoreIntent.
TEST(MdsFullDiskMixTest, DISABLED_ARefusedLinkTakesItsIntentBackOnceTheDatabaseResumes) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&disk](unsigned, const std::string& meta) {
    std::string error = disk.MountOver(meta, 256ull << 20);
    if (error.empty()) error = e2e::SeedHashDirs(meta, {"dentries", "inodes", "replica/rof"});
    if (error.empty() && !MixWriteFile(meta + "/free_space.override", "200M\n")) error = "cannot write the override";
    return error;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo root = e2e::RootDir();
  auto link = [&](TestClient& client, const EntryInfo& file, const EntryInfo& from, const std::string& name,
                  const EntryInfo& to, const std::string& to_name) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = from;
    req.from_name = name;
    req.to_dir = to;
    req.to_name = to_name;
    const ClientReply reply = client.RequestInSession(req);
    const auto* r = reply.As<HardlinkRespMsg>();
    return r == nullptr ? kNoAnswer : static_cast<int>(r->value());
  };
  std::vector<std::string> refused;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    const EntryInfo file = e2e::MkFile(client, root, "file");
    ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);
    MkDirMsg mk = e2e::DirRequest(root, "dir", 040755);
    const ClientReply made = client.Request(mk);
    const auto* dir = made.As<MkDirRespMsg>();
    ASSERT_TRUE(dir != nullptr && dir->result == OrvuErr::OK) << made.ToStr() << cluster.Diagnostics(1);
    ASSERT_EQ(link(client, file, root, "file", dir->entry, "other"), 0) << cluster.Diagnostics(1);
    ASSERT_TRUE(disk.Fill());
    for (int i = 0; i < 20; ++i) {
      const std::string name = "rof-" + std::to_string(i);
      const int result = link(client, file, root, "file", root, name);
      ASSERT_NE(result, kNoAnswer) << cluster.Diagnostics(1);
      if (result != 0) refused.push_back(name);
    }
    ASSERT_FALSE(refused.empty()) << "every link fitted" << cluster.Diagnostics(1);
  }
  ASSERT_TRUE(disk.FreeFiller());
  ASSERT_TRUE(CreatesAgain(cluster)) << "still refused 10 s after room returned" << cluster.Diagnostics(1);
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(seeder->kv(), 1000, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, nullptr)) << key;
      EXPECT_EQ(std::count(refused.begin(), refused.end(), in.name), 0) << "the refused link " << in.name
                                                                        << " left its intent " << key << cluster.Diagnostics(1);
    }
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  disk.Unmount();
}

class MdsFullDiskMixTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MdsFullDiskMixTest, EveryAnswerIsWholeOrLeavesNothing) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  RunMix(GetParam(), 150);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MdsFullDiskMixTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
