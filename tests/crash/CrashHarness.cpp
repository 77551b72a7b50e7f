// Crash harness of the metadata servers: the real orvu-mds (one, two or three of them) under a
// seeded mixed load (create, also opened at once through the lookup with intent, mkdir, unlink,
// rmdir, rename within and across directories, moves of directories, hard link, setxattr, chmod
// of files and directories, truncation, opens whose handles stay while other requests, an unlink of the
// opened name among them, and the kill come) from several client threads, each in its
// own subtree, journaling every acknowledged reply into its model of that subtree. With several servers each
// thread's subtree spans them (a seeded directory on every server, and new directories wherever
// the servers place them), so moves and hard links cross servers. Each round starts the servers
// (armed with one named kill point in two rounds of three, else one server, chosen at random, is
// killed with SIGKILL at a random moment; the others follow a moment later, also by SIGKILL),
// loads them until one dies, restarts all, lets start-up settle what was under way (the move
// records included), reads back through the running servers the attribute, the mode and the
// length each file (and the mode each directory) was last acknowledged to hold, stops them and
// checks offline: the tree's own consistency over every server (e2e::CheckTree,
// e2e::CheckSpreadTree: each directory reached from the root by exactly one name, its parent
// pointer agreeing, none cut off, each file's stored link count equal to the names that reach it
// on any server), every acknowledged name present with its
// entry id and chunk, nothing the model does not know, every acknowledged unlink gone with its
// chunk collected or queued. A quarter of the unlinks and half of the renames over a name go into
// a recycle bin, and files are deleted from it or restored into their last name now and then: a
// binned file keeps its chunk until its deletion, and a restored one is live again. The one
// request each thread had in flight may have gone either way: its names are read back into the
// model (an unanswered rename that left both names is a finding). After the last round
// collection drains and no chunk may be left without an owner.
//
//   orvu-crash-harness [--servers 1|2|3] [--rounds N] [--seed S] [--threads T] [--seconds B]
//                      [--named-only 1 [--from K]] [--mds PATH] [--mirror 1] [--mds-arg key=value]...
//                      [--old-peers 1] [--freeze 1]
//
// --mirror 1 runs mirror rounds instead (RunMirror): servers 1 and 2 as a mirror group, with
// --servers 3 beside an unmirrored server. --mds-arg adds a setting to every server's command line.
// --old-peers 1 has the servers know each other as an older version would register (no feature
// bits): a moved file then goes without its target's path and its open sessions.
//
// --freeze 1 stops one server of each round, chosen by the seed, with SIGSTOP a moment into the
// load, as a long pause or a frozen VM stops it, and continues it (SIGCONT) after a seeded while:
// some freezes shorter than the peer budget (mirror_rpc_timeout_ms, 2 s in these runs unless
// --mds-arg sets it; 120 s by default), others well past it and past the load's 3 s wait, so that
// its peers' requests time out and the load's requests to it are answered late or not at all (then
// read back like those of a kill); in half of the rounds the load waits 20 s for an answer
// instead, so that it goes on through every freeze. A mirror round's frozen master may be taken
// for gone meanwhile: the mgr makes its secondary master, and the old one resumes with its old
// view. The load runs on a moment after the freeze; the round then goes on as it would (kill,
// restart, checks), its line saying what was frozen, for how long, the load's wait, and the
// threads whose load ended before the freeze did, by what their last request met (cut=).
//
// --named-only 1 arms a named point in every round (the points in turn), no random kills. With
// several servers every server is armed with the round's point, and the points are those of the
// roads that cross servers.
//
// The servers of a round start together and stop together. A file move to another server, or
// an rmdir of a directory whose inode another server holds, answered RpcSendFailed or
// RpcTimedout is not known to have happened or not (the far end decides), so its names are read
// back like those of an unanswered request.
//
// Prints one line per round, with the seconds of its phases (start, load until the kill,
// restart, settle, clean stop, offline check), and "crash rounds=N findings=M"; exits 1 with
// findings, 77 outside a network namespace (run it through scripts/netns-run), 2 when the
// cluster cannot start.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint16_t kTarget = 101;
// The user attribute the load sets on files.
constexpr const char* kXattrName = "user.crash";
constexpr uint32_t kCreateMode = 0100000;  // a regular file; the load adds the permission bits
constexpr uint32_t kDirMode = 040000;
constexpr const char* kRootId = "tesk";
// The recycle bin of one server's rounds: unlinks whose file event lies below its path go there.
constexpr uint32_t kBinId = 5;
constexpr const char* kBinPath = "/r/";
// The points of the operations the load runs; each fires at its first pass.
const char* const kPoints[] = {
    "unlink_record_saved", "unlink_name_removed", "unlink_entry_removed", "unlink_count_saved",
    "rmdir_record_saved",  "rmdir_inode_removed", "rmdir_dir_removed",    "rmdir_name_removed",
    "create_twin_made",    "create_name_made",    "mkdir_inode_made",     "mkdir_name_made",
    "link_name_made",      "unlink_name_dropped", "rename_over_done",     "move_target_made",
    "move_source_removed", "link_rof_made",       "link_dentry_made",     "insert_over_name_removed",
    "insert_over_name_made", "unlink_rof_name_removed", "mkdir_dentries_made",
    "inode_record_made",   "inode_record_placed", "dir_record_made",      "rof_record_made",
    "unlink_rof_record_saved", "record_file_created",
    // The collector's steps: its first pass a few seconds after the start takes up the disposals
    // of earlier rounds.
    "gc_chunks_unlinked",  "gc_entry_deleted",
    // A moved file's new name stored, before the insert's answer.
    "file-insert-named",
    // A rename over a name of a rof inode this server keeps, its count lowered in the rename.
    "rename_over_fell",
    // An inode moved to the rof area for a hard link in another directory, its record not saved.
    "rof_record_moved",
    // The last name of an open file gone: its intent too (the load's held handles reach it), or
    // a rof inode's pending record saved, or the inode moved to the inode tree, its record the
    // rof one; the same into a recycle bin.
    "unlink_intent_dropped", "unlink_rof_busy_recorded", "rof_inode_left_area", "unlink_rof_bin_moved",
    // A restore from the bin: the name back, the bin's inode file and record not yet gone.
    "restore_name_made", "restore_name_linked",
};
constexpr size_t kPointCount = sizeof(kPoints) / sizeof(kPoints[0]);
// The points of the roads that cross servers, on the source and on the destination.
const char* const kCrossPoints[] = {
    "file-move-recorded",  "file-insert-received",    "file-insert-before-reply", "file-move-inserted",
    "file-move-unlinked",  "file-move-record-removed", "dir-move-recorded",       "dir-move-parent-set",
    "dir-insert-received", "dir-insert-before-reply", "dir-move-inserted",        "dir-move-unlinked",
    "dir-move-record-removed",
    "move_target_made",    "move_source_removed",     "link_rof_made",            "link_dentry_made",
    "link-far-recorded",   "link-far-rof-made",       "link-far-counted",         "link-far-inserted",
    "far-fall-before-reply", "far-fall-asked",        "far-fall-guarded",
    "mkdir-far-recorded",  "mkdir_dentries_made",     "mkdir-far-before-reply",   "mkdir-far-inode-made",
    "mkdir-far-name-made",
    "file-insert-noted",   "far-rename-noted",        "inode_record_made",        "dir-insert-noted",
    "inode_record_placed", "record_file_created", "file-insert-named", "rename_over_fell",
    "open-move-recorded", "open-insert-before-reply", "open-move-unlinked", "rof_record_moved",
    "restore_name_made", "restore_name_linked",
};
// Defined in the server and armed by neither list (every other point the server defines is in
// one of them): mirror-before-forward, move-forwarded and move-record-resynced, a mirror group's
// master before and after it forwards a change to its secondary and a move record copied by a
// resync; far-intent-copied, a mirrored master's far step with its intent copied to the
// secondary; dir-insert-forwarded, a directory insert a mirrored destination forwarded;
// far-fall-forwarded, a mirrored keeper's fall of a far name's count forwarded; far-fall-copied, a
// mirrored name's owed far fall copied to the secondary; mkdir-forward-applied, the secondary
// holding a forwarded mkdir's name before it answers; rename-fall-copied and
// rename-fall-forwarded, a mirrored name of a far rof inode replaced by a rename or insert, its
// owed fall copied, and the change forwarded before the keeper is asked; restore-intent-copied,
// a master's restore from the group's bin into another server's directory, its intent copied
// before the far name; mirror-after-forward, a master forwarded a change and has not answered
// it. The mirror rounds arm them (kMirrorPoints). Nor does the load damage a record: damaged_disposals_saved and
// damaged_dir_moved, a damaged directory set aside whole, are armed by the damaged-record tests.
constexpr size_t kCrossPointCount = sizeof(kCrossPoints) / sizeof(kCrossPoints[0]);

EntryInfo Root() { return EntryInfo(1, "", kRootId, "", DirEntryType::kDirectory, 0); }

// With a mirror group: the server that serves it now (the mgr's master), else 0.
std::atomic<unsigned> gMaster{0};
// The servers list each other with the features a current server registers with (the
// fixture's default: a file move then carries the target's path and the sessions of an open
// file); --old-peers 1 lists them without, as servers of an older version.
bool gCurrentPeers = true;
// --freeze 1; and how long the load waits for an answer (a round of it may wait out a freeze).
bool gFreeze = false;
// --lag 1 (with --freeze 1, mirror rounds): in half the rounds that kill the master, the master
// is not frozen but switched away while it keeps running, its view of the group (and at random
// the other servers', and the load's routing) held at the mgr's picture from before the switch,
// as through a partition from the mgr.
bool gLag = false;
// --stop-at-finding: the first round with a finding ends the run, its trees left as checked.
bool gStopAtFinding = false;
std::atomic<int> gClientWaitMs{3000};
constexpr int kFreezePeerBudgetMs = 2000;

// The server a request about an entry goes to: a mirrored entry's group master, else its owner.
unsigned NodeOf(const EntryInfo& ei, unsigned servers) {
  if (ei.IsMirrored() && gMaster.load() != 0) return gMaster.load();
  const uint32_t owner = ei.owner_node_id;
  return owner == 0 || owner > servers ? 1 : owner;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// One thread's subtree as the acknowledged replies left it.
struct Model {
  struct Dir {
    EntryInfo ei;
    std::string parent;  // parent directory id ("" for the thread's root)
    std::string name;
  };
  std::map<std::string, Dir> dirs;                          // id -> directory
  std::map<std::pair<std::string, std::string>, std::string> files;  // (dir id, name) -> eid
  std::map<std::string, int> links;                         // eid -> names
  std::set<std::string> unlinked;                           // eids whose last name went
  std::set<std::string> chunkless;                          // created without an answer: no chunk put
  // Opened without an answer: a handle the thread never learns of (a mirror's other member keeps
  // it) may hold the file's data for good.
  std::set<std::string> maybe_held;
  // Files whose last name went into the recycle bin, whose data stays until a deletion from the
  // bin (or comes back with a restore); and those whose binned unlink, deletion or restore went
  // unanswered (either way).
  // A binned file's last name (dir id, name), where a restore puts it back.
  std::map<std::string, std::pair<std::string, std::string>> binned;
  std::set<std::string> maybe_binned;
  // The request without an answer: the names it touched, (dir id, name).
  std::vector<std::pair<std::string, std::string>> uncertain;
  // A rename without an answer (file eid, source name, target name): it may have happened or
  // not, never both names left.
  struct Rename {
    std::string eid;
    std::pair<std::string, std::string> from;
    std::pair<std::string, std::string> to;
    bool to_was_same = false;  // the target already named the same file
  };
  std::vector<Rename> renames;
  // The values of the load's attribute a file may hold: one after an answered set, the old and
  // the new one while a set went unanswered ("" for none).
  std::map<std::string, std::set<std::string>> xattrs;
  // The same for the file's mode (a setattr changes the inode's own record, where a close or a
  // move that saves an older copy of the inode would lose it).
  std::map<std::string, std::set<uint32_t>> modes;
  std::map<std::string, std::set<uint32_t>> dir_modes;  // by directory id
  // The same for the file's length once the load cut it (a truncation cuts the chunk file and
  // records the length in the inode, where a failover may keep the old one).
  std::map<std::string, std::set<int64_t>> sizes;
  std::set<std::string> roots;  // the thread's directories that stay
  // Files the thread opened whose close went unanswered (the server died first): an open handle
  // keeps an unlinked file's chunk from collection, so they are closed again.
  struct Handle {
    EntryInfo ei;
    std::string fh;
    bool close_unanswered = false;  // a close was sent and got no answer: it may have ended it
  };
  std::vector<Handle> open;
  unsigned counter = 0;
  size_t restores = 0;  // answered restores from the bin
};

class Load {
 public:
  // farMkdirs (the pair beside server 3): a quarter of the mkdirs in mirrored directories ask
  // for an unmirrored directory, whose inode goes to another server, and a few requests make
  // names whose link count the other side keeps (FarKeptName).
  // bins: a quarter of the unlinks go into the recycle bin (kBinId), and files are deleted from
  // it now and then.
  Load(e2e::MdsCluster& cluster, Model& model, unsigned t, uint32_t seed, bool farMkdirs = false, bool bins = false)
      : cluster_(cluster), model_(model), t_(t), rng_(seed), far_mkdirs_(farMkdirs), bins_(bins) {}

  // Runs until a request goes unanswered (a server died) or stop is set.
  void Run(std::atomic<bool>& stop) {
    if (!CloseLeft()) return;
    for (unsigned i = 0; i < 100000 && !stop.load(); ++i) {
      if (!Step()) return;
    }
  }

  // Closes, once each, the handles earlier closes left open (an answer ends one unless it
  // refused the close); false when one goes unanswered again.
  bool CloseLeft() {
    const std::vector<Model::Handle> left = model_.open;
    for (const Model::Handle& h : left) {
      if (!Close(h)) return false;
    }
    return true;
  }
  bool HandlesLeft() const { return !model_.open.empty(); }
  // What the last request met: "answer", or how it went unanswered (ClientReply::ToStr).
  const std::string& Last() const { return last_; }

 private:
  // Closes h at the server that serves its file; an unanswered or refused close leaves it in
  // model_.open (DontExist: the server holds no such handle any more).
  bool Close(const Model::Handle& h) {
    CloseFileMsg close;
    close.client_id = 100 + t_;
    close.fh = h.fh;
    close.ei = h.ei;
    close.maxidx = -1;
    TestClient* client = To(NodeOf(h.ei, cluster_.size()));
    const ClientReply reply = Ask(client, close);
    const auto* resp = reply.As<CloseFileRespMsg>();
    const bool answered = resp != nullptr;
    // A refused close leaves the handle at the server, holding an unlinked file's data: said, so
    // that a chunk left after collection can be traced to it.
    if (answered && resp->result != OrvuErr::OK) {
      // DontExist after an unanswered close is that close's own outcome: said apart.
      std::printf("thread %u: close of eid=%s fh=%s answered %s%s\n", t_, h.ei.entry_id.c_str(), h.fh.c_str(),
                  OrvuErrToStr(resp->result), h.close_unanswered ? " after an unanswered close" : "");
    }
    const bool ended = answered && (resp->result == OrvuErr::OK || resp->result == OrvuErr::DontExist);
    auto it = std::find_if(model_.open.begin(), model_.open.end(), [&](const Model::Handle& o) { return o.fh == h.fh; });
    if (ended && it != model_.open.end()) model_.open.erase(it);
    if (!ended && it == model_.open.end()) it = model_.open.insert(model_.open.end(), h);
    if (!answered && it != model_.open.end()) it->close_unanswered = true;
    return answered;
  }
  // An open without an answer may have made a handle this thread never learns of (no close
  // follows): said, as a refused close is, and the file's data is not required to go. Always
  // false.
  bool UnansweredOpen(const std::string& eid) {
    std::printf("thread %u: open of eid=%s unanswered\n", t_, eid.c_str());
    model_.maybe_held.insert(eid);
    return false;
  }
  // Opens dir/name for reading: false when unanswered; *h's handle empty when refused.
  bool Open(const std::string& dir, const std::string& name, Model::Handle* h) {
    const std::string eid = model_.files.at({dir, name});
    OpenFileMsg open;
    open.ei = FileEi(dir, name, eid);
    open.client_id = 100 + t_;
    open.flags = 1;
    const ClientReply opened = Send(dir, open);
    const auto* o = opened.As<OpenFileRespMsg>();
    if (o == nullptr) return UnansweredOpen(eid);
    *h = Model::Handle{open.ei, o->result == OrvuErr::OK ? o->fh : std::string()};
    return true;
  }
  // The client of the server that serves a directory (null when it cannot connect).
  TestClient* To(const std::string& dir) { return To(NodeOf(model_.dirs.at(dir).ei, cluster_.size())); }
  TestClient* To(uint32_t owner) {
    auto it = clients_.find(owner);
    if (it != clients_.end()) return it->second.get();
    try {
      TestClient::Options o;
      o.node_id = 100 + t_;
      o.timeout_ms = gClientWaitMs.load();
      auto made = std::make_unique<TestClient>(cluster_.addr(owner), cluster_.tcp_port(owner), o);
      return clients_.emplace(owner, std::move(made)).first->second.get();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  template <typename Req>
  ClientReply Send(const std::string& dir, Req& req, const SendOpts& opts = SendOpts()) {
    return Ask(To(dir), req, opts);
  }
  // A client whose wait ended before the answer is dropped, its connection closed: the server
  // (a frozen one) may still answer, and that late answer must not be read as a later request's.
  template <typename Req>
  ClientReply Ask(TestClient* client, Req& req, const SendOpts& opts = SendOpts(), bool session = false) {
    if (client == nullptr) return ClientReply();
    ClientReply reply = session ? client->RequestInSession(req, opts) : client->Request(req, opts);
    last_ = reply.status == ClientReply::kReply ? std::string("answer") : reply.ToStr();
    if (reply.status == ClientReply::kTimeout) {
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second.get() == client) {
          clients_.erase(it);
          break;
        }
      }
    }
    return reply;
  }
  std::string Pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }
  std::vector<std::string> DirIds() const {
    std::vector<std::string> out;
    for (const auto& [id, d] : model_.dirs) out.push_back(id);
    return out;
  }
  std::string NewName(const char* kind) { return std::string(kind) + std::to_string(t_) + "-" + std::to_string(model_.counter++); }
  EntryInfo DirEi(const std::string& id) const { return model_.dirs.at(id).ei; }
  EntryInfo FileEi(const std::string& dir, const std::string& name, const std::string& eid) const {
    const EntryInfo& in = model_.dirs.at(dir).ei;
    return EntryInfo(in.owner_node_id, dir, eid, name, DirEntryType::kRegularFile,
                     EntryInfo::kFlagInlined | (in.flags & EntryInfo::kFlagMirrored));
  }
  void Uncertain(const std::string& dir, const std::string& name) { model_.uncertain.emplace_back(dir, name); }
  void Unref(const std::string& eid) {
    if (--model_.links[eid] <= 0) {
      model_.links.erase(eid);
      model_.unlinked.insert(eid);
    }
  }

  // One request; false when it went unanswered (its names are marked uncertain).
  bool Step() {
    const std::vector<std::string> dirs = DirIds();
    const unsigned roll = rng_() % 100;
    const std::string dir = Pick(dirs);
    std::vector<std::pair<std::string, std::string>> inDir;
    for (const auto& [key, eid] : model_.files) {
      if (key.first == dir) inDir.push_back(key);
    }
    if (roll < 30 || inDir.empty()) return Create(dir);
    const auto victim = inDir[rng_() % inDir.size()];
    if (roll < 36) return MkDir(dir);
    if (roll < 40) return MoveDir(dirs);
    if (roll < 60) return Unlink(victim.first, victim.second);
    if (roll < 68) return RmDir(dirs);
    // A quarter of the renames stay in the directory (a far name renamed in place among them).
    if (roll < 80) return Rename(victim.first, victim.second, rng_() % 4 == 0 ? victim.first : Pick(dirs));
    if (roll < 88) return Link(victim.first, victim.second, rng_() % 2 == 0 ? victim.first : Pick(dirs));
    // Attribute changes get a share of their own, which the bin's and the far names' steps below
    // would otherwise take almost all of.
    if (roll < 90) return SetAttribute(victim.first, victim.second);
    if (roll < 93) return Hold(victim.first, victim.second);
    if (bins_ && roll < 95 && !model_.binned.empty()) return rng_() % 2 == 0 ? BinDelete() : Restore();
    if (far_mkdirs_ && roll >= 95) return FarKeptName();
    return SetAttribute(victim.first, victim.second);
  }

  // Where a change of dir/name's inode goes: half of the time as a client sends it, to the
  // holder the name's lookup gives (a far name's inode, or a renamed open file's, lives with its
  // keeper), else to the directory's server with the entry the name implies. False when the
  // lookup went unanswered (it changed nothing).
  bool InodeOf(const std::string& dir, const std::string& name, EntryInfo* ei, TestClient** client) {
    const std::string eid = model_.files.at({dir, name});
    *ei = FileEi(dir, name, eid);
    *client = To(dir);
    if (rng_() % 2 != 0) return true;
    LookupIntentMsg lookup;
    lookup.pei = DirEi(dir);
    lookup.name = name;
    lookup.client = 100 + t_;
    lookup.uid = 1000;
    lookup.gid = 1000;
    const ClientReply found = Send(dir, lookup);
    const auto* entry = found.As<LookupIntentRespMsg>();
    if (entry == nullptr) return false;
    if (entry->HasEntry() && entry->ei.entry_id == eid) {
      *ei = entry->ei;
      *client = To(NodeOf(entry->ei, cluster_.size()));
    }
    return true;
  }

  bool SetAttribute(const std::string& dir, const std::string& name) {
    switch (rng_() % 4) {
      case 0:
        return SetXattr(dir, name);
      case 1:
        return SetMode(dir, name);
      case 2:
        return Truncate(dir, name);
      default:
        return model_.roots.count(dir) != 0 ? SetMode(dir, name) : SetDirMode(dir);
    }
  }

  // A deletion of a binned file from the bin, as root: its data goes then (at its last close when
  // a handle holds it).
  bool BinDelete() {
    // Now and then a file whose restore went unanswered and whose name came back: the bin may
    // still hold a copy sharing its data, which it must not hand to the collector.
    std::vector<std::string> restored;
    for (const std::string& eid : model_.maybe_binned) {
      if (model_.links.count(eid) != 0) restored.push_back(eid);
    }
    const bool live = !restored.empty() && rng_() % 4 == 0;
    const std::string eid =
        live ? restored[rng_() % restored.size()]
             : std::next(model_.binned.begin(), static_cast<long>(rng_() % model_.binned.size()))->first;
    recycle::RecycleDeleteFileMsg del(kBinId, eid);
    SendOpts root;
    root.user_id = 0;
    // The record is where the file's inode was at its last unlink: a mirror group's master (its
    // secondary follows) or any other server. A server without it answers 0 and does nothing.
    bool answered = true;
    bool done = true;
    for (unsigned n : BinHolders()) {
      TestClient* client = To(n);
      const ClientReply reply = Ask(client, del, root);
      const auto* resp = reply.As<recycle::RecycleDeleteFileRespMsg>();
      answered = answered && resp != nullptr;
      done = done && resp != nullptr && resp->result == OrvuErr::OK;
    }
    if (live) return answered;  // the file stays live whatever the bin did
    model_.binned.erase(eid);
    // An unanswered or refused one may have held the record: neither outcome is certain.
    (done ? model_.unlinked : model_.maybe_binned).insert(eid);
    return answered;
  }

  // The servers that may hold a bin record: a mirror group's master (its secondary follows) and
  // every other server.
  std::vector<unsigned> BinHolders() const {
    std::vector<unsigned> to;
    for (unsigned n = 1; n <= cluster_.size(); ++n) {
      if (gMaster.load() != 0 && n <= 2 && n != gMaster.load()) continue;
      to.push_back(n);
    }
    return to;
  }

  // A restore of a binned file into its last name (while its directory is there and the name
  // free), as a client sends it: to the server holding the record, the directory's owner as the
  // target. The others answer that they have no record.
  bool Restore() {
    const auto picked = std::next(model_.binned.begin(), static_cast<long>(rng_() % model_.binned.size()));
    const std::string eid = picked->first;
    const auto [dir, name] = picked->second;
    if (model_.dirs.count(dir) == 0 || model_.files.count({dir, name}) != 0) return true;
    const EntryInfo parent = DirEi(dir);
    ReMkFileFromRecyclingMsg req;
    req.target_node_id = parent.owner_node_id;
    req.ei = EntryInfo(parent.owner_node_id, dir, eid, name, DirEntryType::kRegularFile,
                       parent.flags & EntryInfo::kFlagMirrored);
    req.file = name;
    bool answered = true;
    bool restored = false;
    for (unsigned n : BinHolders()) {
      TestClient* client = To(n);
      const ClientReply reply = Ask(client, req);
      const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
      answered = answered && resp != nullptr;
      if (resp != nullptr && resp->value() == 0) {
        restored = true;
        break;
      }
    }
    if (restored) {
      ++model_.restores;
      model_.binned.erase(eid);
      model_.files[{dir, name}] = eid;
      model_.links[eid] = 1;
      return true;
    }
    if (answered) return true;  // still in the bin
    // Either way: the name is read back, and the bin's copy is held to neither outcome.
    model_.binned.erase(eid);
    model_.maybe_binned.insert(eid);
    Uncertain(dir, name);
    return false;
  }

  // A handle kept on a file while the load goes on: its unlink, rename or link then meets an open
  // file, and a kill may take the handle with the server. A few per thread; the oldest closes
  // first. Half of them on a file with several names (one in another directory makes it a rof
  // inode), whose last name's removal takes other roads when the file is open; half of them
  // unlink the name they opened.
  bool Hold(std::string dir, std::string name) {
    if (model_.open.size() >= kHeld) {
      const Model::Handle oldest = model_.open.front();
      return Close(oldest);
    }
    if (rng_() % 2 == 0) {
      std::vector<std::pair<std::string, std::string>> linked;
      for (const auto& [key, eid] : model_.files) {
        auto n = model_.links.find(eid);
        if (n != model_.links.end() && n->second > 1) linked.push_back(key);
      }
      if (!linked.empty()) std::tie(dir, name) = linked[rng_() % linked.size()];
    }
    Model::Handle h;
    if (!Open(dir, name, &h)) return false;
    if (h.fh.empty()) return true;
    model_.open.push_back(h);
    // Now and then the name goes at once, while the handle holds the file.
    if (rng_() % 2 == 0) return Unlink(dir, name);
    return true;
  }

  // named, when given, receives the name once the create was answered OK.
  bool Create(const std::string& dir, std::string* named = nullptr) {
    if (named == nullptr && rng_() % 4 == 0) return CreateOpen(dir);
    const std::string name = NewName("f");
    MkFileMsg mk;
    mk.uid = 1000;
    mk.gid = 1000;
    mk.mode = kCreateMode | 0644;
    mk.mask = 022;
    mk.target_count = 1;
    mk.pei = DirEi(dir);
    mk.name = name;
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply made = Send(dir, mk, opts);
    const auto* resp = made.As<MkFileRespMsg>();
    if (resp == nullptr) {
      Uncertain(dir, name);
      return false;
    }
    if (resp->result != OrvuErr::OK) return true;
    Made(dir, name, resp->entry.entry_id);
    if (named != nullptr) *named = name;
    return true;
  }

  // An answered create: the file's chunk, as a client's first write puts it, and its name.
  void Made(const std::string& dir, const std::string& name, const std::string& eid) {
    testpeers::OssChunk chunk;
    chunk.attrs.size = 1;
    chunk.data = {'x'};
    cluster_.oss().store().Put(eid, kTarget, chunk);
    model_.files[{dir, name}] = eid;
    model_.links[eid] = 1;
  }

  // A create through the lookup with intent, opened at once, as a client's open(O_CREAT) does:
  // the handle is held as Hold's are (closed at once when enough are held).
  bool CreateOpen(const std::string& dir) {
    const std::string name = NewName("f");
    LookupIntentMsg req;
    req.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentOpen;
    req.pei = DirEi(dir);
    req.name = name;
    req.client = 100 + t_;
    req.flag = 2;
    req.uid = 1000;
    req.gid = 1000;
    req.mode = kCreateMode | 0644;
    req.umask = 022;
    ClientReply made = Send(dir, req);
    const auto* resp = made.As<LookupIntentRespMsg>();
    if (resp == nullptr) {
      Uncertain(dir, name);
      return false;
    }
    if (!(resp->flags & LookupIntentRespMsg::kCreate) || resp->create_result != OrvuErr::OK) return true;
    Made(dir, name, resp->ei.entry_id);
    if (!(resp->flags & LookupIntentRespMsg::kOpen) || resp->open_result != OrvuErr::OK) return true;
    const Model::Handle h{resp->ei, resp->fh};
    if (model_.open.size() >= kHeld) return Close(h);
    model_.open.push_back(h);
    return true;
  }

  bool MkDir(const std::string& dir) {
    const std::string name = NewName("d");
    MkDirMsg req;
    req.u = 1000;
    req.g = 1000;
    req.m = kDirMode | 0755;
    req.umask = 022;
    req.pei = DirEi(dir);
    req.name = name;
    SendOpts opts;
    opts.feature_flags = 0x40;
    // Unmirrored below a mirrored parent: the far mkdir of a mirror master.
    if (far_mkdirs_ && DirEi(dir).IsMirrored() && rng_() % 4 == 0) opts.feature_flags = 0x40 | 0x1;
    ClientReply reply = Send(dir, req, opts);
    const auto* resp = reply.As<MkDirRespMsg>();
    if (resp == nullptr) {
      // A refusal (4009) made nothing: a mkdir whose change stood when its forward and the
      // pair's mark failed is taken back before the refusal, its far inode too; one the group's
      // new master may keep (the forward went unanswered) is answered as made, or not at all.
      // These requests carry no session number, so no retry could have made it since.
      if (reply.status == ClientReply::kSpecial) return true;
      Uncertain(dir, name);
      return false;
    }
    if (resp->result == OrvuErr::OK) model_.dirs[resp->entry.entry_id] = Model::Dir{resp->entry, dir, name};
    return true;
  }

  bool Unlink(const std::string& dir, const std::string& name) {
    UnlinkFileMsg un;
    un.pei = DirEi(dir);
    un.name = name;
    SendOpts opts;
    opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
    // Into the bin: the file event's path lies below the bin's.
    const bool toBin = bins_ && rng_() % 4 == 0;
    if (toBin) {
      opts.feature_flags = UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent;
      un.fe.path = std::string(kBinPath) + name;
    }
    const std::string eid = model_.files.at({dir, name});
    ClientReply gone = Send(dir, un, opts);
    const auto* resp = gone.As<UnlinkFileRespMsg>();
    if (resp == nullptr) {
      if (toBin) model_.maybe_binned.insert(eid);
      Uncertain(dir, name);
      return false;
    }
    if (resp->value() == 0) {
      model_.files.erase({dir, name});
      // Only the last name takes the file into the bin.
      if (toBin && model_.links[eid] <= 1) {
        model_.links.erase(eid);
        model_.binned[eid] = {dir, name};
      } else {
        Unref(eid);
      }
    }
    return true;
  }

  bool RmDir(const std::vector<std::string>& dirs) {
    // An empty directory of the model other than the thread's root.
    std::vector<std::string> empty;
    for (const std::string& id : dirs) {
      if (model_.roots.count(id) != 0) continue;
      bool used = false;
      for (const auto& [key, eid] : model_.files) used = used || key.first == id;
      for (const auto& [sub, d] : model_.dirs) used = used || d.parent == id;
      if (!used) empty.push_back(id);
    }
    if (empty.empty()) return MkDir(Pick(dirs));
    const std::string id = Pick(empty);
    const Model::Dir d = model_.dirs.at(id);
    RmDirMsg req;
    req.pei = DirEi(d.parent);
    req.name = d.name;
    req.fe.path = "/" + d.name;
    SendOpts opts;
    opts.feature_flags = RmDirMsg::kFlagFileEvent;
    ClientReply reply = Send(d.parent, req, opts);
    const auto* resp = reply.As<RmDirRespMsg>();
    if (resp == nullptr) {
      Uncertain(d.parent, d.name);
      return false;
    }
    // The inode's owner did not answer: it may have removed the inode, and the parent's redo
    // record then takes the name too (as for a file move, the far end decides).
    const uint32_t result = resp->value();
    if (result == static_cast<uint32_t>(OrvuErr::RpcSendFailed) ||
        result == static_cast<uint32_t>(OrvuErr::RpcTimedout)) {
      Uncertain(d.parent, d.name);
      return true;
    }
    if (result == 0) model_.dirs.erase(id);
    return true;
  }

  // named: the target name (else a new one, or now and then an existing one of the target);
  // features: the request's (0x20 | 0x200: a client that takes the open-file road).
  bool Rename(const std::string& dir, const std::string& name, const std::string& toDir,
              const std::string& named = std::string(), uint16_t features = 0) {
    // Onto an existing name of the target directory now and then, else a new one.
    std::string toName = named.empty() ? NewName("r") : named;
    std::vector<std::string> there;
    for (const auto& [key, eid] : model_.files) {
      if (key.first == toDir && (toDir != dir || key.second != name)) there.push_back(key.second);
    }
    if (named.empty() && !there.empty() && rng_() % 3 == 0) toName = Pick(there);
    RenameMsg req;
    req.type = DirEntryType::kRegularFile;
    req.from = DirEi(dir);
    req.to = DirEi(toDir);
    req.old_name = name;
    req.new_name = toName;
    SendOpts opts;
    opts.feature_flags = features;
    // Half of the renames over a name lie below the bin: a replaced file's last name takes it there.
    const auto over = model_.files.find({toDir, toName});
    // An older peer is sent no path with a moved file: the file it replaces cannot go into a bin.
    const bool sameServer = NodeOf(DirEi(dir), cluster_.size()) == NodeOf(DirEi(toDir), cluster_.size());
    const bool toBin = bins_ && over != model_.files.end() && (gCurrentPeers || sameServer) && rng_() % 2 == 0;
    if (toBin) {
      opts.feature_flags = static_cast<uint16_t>(features | RenameMsg::kFlagFileEvent);
      req.fe.path = std::string(kBinPath) + name;
      req.fe.has_second_path = true;
      req.fe.second_path = std::string(kBinPath) + toName;
    }
    ClientReply reply = Send(dir, req, opts);
    const auto* resp = reply.As<RenameRespMsg>();
    // A file move to another server whose insert went unanswered answers that: whether it
    // happened is for the far end to tell, and the names are read back. The answer is the error
    // the insert's send met, TryAgain too when the far end is a mirror group without a master
    // that answered (one frozen, or taken for gone): the move may land and be finished later.
    const uint32_t result = resp != nullptr ? resp->value() : 0;
    const bool unknown =
        resp != nullptr && (result == static_cast<uint32_t>(OrvuErr::RpcSendFailed) ||
                            result == static_cast<uint32_t>(OrvuErr::RpcTimedout) ||
                            (!sameServer && result == static_cast<uint32_t>(OrvuErr::TryAgain)));
    if (resp == nullptr || unknown) {
      const std::string eid = model_.files.at({dir, name});
      auto there = model_.files.find({toDir, toName});
      model_.renames.push_back(Model::Rename{eid, {dir, name}, {toDir, toName},
                                             there != model_.files.end() && there->second == eid});
      if (toBin && there != model_.files.end() && there->second != eid) model_.maybe_binned.insert(there->second);
      Uncertain(dir, name);
      Uncertain(toDir, toName);
      return false;
    }
    // A client that takes the open-file road hears RofFile for a move done on it.
    const bool openRoad = (features & 0x200) != 0 && resp->value() == static_cast<uint32_t>(OrvuErr::RofFile);
    if (resp->value() != 0 && !openRoad) return true;
    const std::string eid = model_.files.at({dir, name});
    auto same = model_.files.find({toDir, toName});
    if (same != model_.files.end() && same->second == eid) return true;  // two names of one file: nothing moves
    model_.files.erase({dir, name});
    auto old = model_.files.find({toDir, toName});
    if (old != model_.files.end()) {
      const std::string replaced = old->second;
      model_.files.erase(old);
      if (toBin && model_.links[replaced] <= 1) {
        // Its name is the renamed file's now: a restore would find it taken.
        model_.links.erase(replaced);
        model_.binned[replaced] = {toDir, toName};
      } else {
        Unref(replaced);
      }
    }
    model_.files[{toDir, toName}] = eid;
    return true;
  }

  // A directory other than the thread's own ones, to another directory (below itself now and
  // then: that must be refused) under a new name.
  bool MoveDir(const std::vector<std::string>& dirs) {
    std::vector<std::string> movable;
    for (const std::string& id : dirs) {
      if (model_.roots.count(id) == 0) movable.push_back(id);
    }
    if (movable.empty()) return MkDir(Pick(dirs));
    const std::string id = Pick(movable);
    const std::string toDir = Pick(dirs);
    if (toDir == id) return true;
    const Model::Dir d = model_.dirs.at(id);
    const std::string toName = NewName("m");
    RenameMsg req;
    req.type = DirEntryType::kDirectory;
    req.from = DirEi(d.parent);
    req.to = DirEi(toDir);
    req.old_name = d.name;
    req.new_name = toName;
    SendOpts opts;
    opts.feature_flags = 0x20;
    ClientReply reply = Send(d.parent, req, opts);
    const auto* resp = reply.As<RenameRespMsg>();
    if (resp == nullptr) {
      Uncertain(d.parent, d.name);
      Uncertain(toDir, toName);
      return false;
    }
    if (resp->value() != 0) return true;
    Model::Dir& moved = model_.dirs.at(id);
    moved.parent = toDir;
    moved.name = toName;
    moved.ei.parent_entry_id = toDir;
    moved.ei.file_name = toName;
    return true;
  }

  // A new name in the same directory, or in another one (of this server or another); named, when
  // given, receives it once the link was answered OK.
  bool Link(const std::string& dir, const std::string& name, const std::string& toDir, std::string* named = nullptr) {
    const std::string eid = model_.files.at({dir, name});
    const std::string toName = NewName("h");
    HardlinkMsg req;
    req.from = FileEi(dir, name, eid);
    req.from_dir = DirEi(dir);
    req.from_name = name;
    req.to_dir = DirEi(toDir);
    req.to_name = toName;
    TestClient* client = To(dir);
    if (client == nullptr) {
      Uncertain(toDir, toName);
      return false;
    }
    ClientReply reply = Ask(client, req, SendOpts(), true);
    const auto* resp = reply.As<HardlinkRespMsg>();
    if (resp == nullptr) {
      Uncertain(toDir, toName);
      return false;
    }
    if (resp->value() == 0) {
      model_.files[{toDir, toName}] = eid;
      ++model_.links[eid];
      if (named != nullptr) *named = toName;
    }
    return true;
  }

  // Names whose link count the other side keeps, and their going, for the roads of an owed
  // fall: a hard link of a file of the thread's mirrored directory into its directory at server
  // 3 (the group keeps the count) or into another mirrored directory, or a name in the mirrored
  // directory whose inode server 3 keeps; or one such name made before unlinked, or another name
  // of its directory renamed over it. Server 3 refuses hard links into the group, so the second kind is made as a client
  // makes it: a file of T with a second name there, open at server 3, moved into M by the
  // open-file road, then closed; or the open-file road the other way (OpenMoveOut).
  bool FarKeptName() {
    std::string m;
    std::string t;
    for (const std::string& id : model_.roots) (DirEi(id).IsMirrored() ? m : t) = id;
    if (m.empty() || t.empty()) return true;
    const unsigned pick = rng_() % 4;
    if (pick == 3) return OpenMoveOut(m, t);
    if (pick == 2) {
      std::vector<std::pair<std::string, std::string>> live;
      for (const auto& key : far_kept_) {
        if (model_.files.count(key) != 0) live.push_back(key);
      }
      far_kept_ = live;
      if (!live.empty()) {
        const auto kept = live[rng_() % live.size()];
        std::vector<std::string> others;
        for (const auto& [key, eid] : model_.files) {
          if (key.first == kept.first && key.second != kept.second) others.push_back(key.second);
        }
        if (others.empty() || rng_() % 2 == 0) return Unlink(kept.first, kept.second);
        return Rename(kept.first, Pick(others), kept.first, kept.second);
      }
    }
    if (pick == 0) {
      std::vector<std::string> inM;
      for (const auto& [key, eid] : model_.files) {
        if (key.first == m) inM.push_back(key.second);
      }
      if (inM.empty()) return Create(m);
      // Now and then into another mirrored directory instead: the group keeps that count in its
      // own tree (the road of a rename over such a name, which lowers it in the rename itself).
      std::vector<std::string> mirrored;
      for (const auto& [id, d] : model_.dirs) {
        if (id != m && d.ei.IsMirrored()) mirrored.push_back(id);
      }
      const std::string to = !mirrored.empty() && rng_() % 2 == 0 ? Pick(mirrored) : t;
      std::string linked;
      if (!Link(m, Pick(inM), to, &linked)) return false;
      if (!linked.empty()) far_kept_.emplace_back(to, linked);
      return true;
    }
    std::string name;
    if (!Create(t, &name)) return false;
    if (name.empty()) return true;
    if (!Link(t, name, t)) return false;
    Model::Handle h;
    if (!Open(t, name, &h)) return false;
    if (h.fh.empty()) return true;
    const std::string moved = NewName("o");
    const bool answered = Rename(t, name, m, moved, 0x20 | 0x200);
    if (answered && model_.files.count({m, moved}) != 0) far_kept_.emplace_back(m, moved);
    const bool closed = Close(h);
    return answered && closed;
  }

  // The open-file road out of the group: a file of M, open at the group's master while it is
  // renamed into T at server 3 (the master records the move, server 3 takes the name, the
  // master drops its own), then closed. Its name in T is one whose count the group keeps.
  bool OpenMoveOut(const std::string& m, const std::string& t) {
    std::string name;
    if (!Create(m, &name)) return false;
    if (name.empty()) return true;
    Model::Handle h;
    if (!Open(m, name, &h)) return false;
    if (h.fh.empty()) return true;
    const std::string moved = NewName("o");
    const bool answered = Rename(m, name, t, moved, 0x20 | 0x200);
    if (answered && model_.files.count({t, moved}) != 0) far_kept_.emplace_back(t, moved);
    const bool closed = Close(h);
    return answered && closed;
  }

  bool SetXattr(const std::string& dir, const std::string& name) {
    const std::string eid = model_.files.at({dir, name});
    SetXAttrMsg req;
    TestClient* client = nullptr;
    if (!InodeOf(dir, name, &req.ei, &client)) return false;
    req.name = kXattrName;
    const std::string value = std::to_string(rng_());
    req.value.assign(value.begin(), value.end());
    ClientReply reply = Ask(client, req);
    const auto* resp = reply.As<SetXAttrRespMsg>();
    return Settle(model_.xattrs[eid], {std::string()}, value, resp != nullptr,
                  resp != nullptr && resp->value() == 0);
  }

  // What a change to value leaves the model allowing in held (first: what it allowed before the
  // load's first change): that value once answered OK, the value beside the others while
  // unanswered (until an answered change or a read says which), the same after a refusal. False
  // when unanswered.
  template <class T>
  static bool Settle(std::set<T>& held, std::initializer_list<T> first, const T& value, bool answered,
                     bool ok) {
    if (held.empty()) held = first;
    if (!answered) {
      held.insert(value);
      return false;
    }
    if (ok) held = {value};
    return true;
  }

  // A chmod; the owner's read bit stays, so that the load's opens still pass.
  bool SetMode(const std::string& dir, const std::string& name) {
    const std::string eid = model_.files.at({dir, name});
    SetAttrMsg req;
    TestClient* client = nullptr;
    if (!InodeOf(dir, name, &req.ei, &client)) return false;
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = kCreateMode | 0400 | static_cast<uint32_t>(rng_() % 0400);
    ClientReply reply = Ask(client, req);
    const auto* resp = reply.As<SetAttrRespMsg>();
    return Settle(model_.modes[eid], {kCreateMode | 0644}, req.mode, resp != nullptr,
                  resp != nullptr && resp->value() == 0);
  }

  // A truncation to a few bytes (the chunk file the create put holds one byte, which the inode
  // learns only at a close).
  bool Truncate(const std::string& dir, const std::string& name) {
    const std::string eid = model_.files.at({dir, name});
    TruncFileMsg req;
    TestClient* client = nullptr;
    if (!InodeOf(dir, name, &req.ei, &client)) return false;
    req.size = static_cast<int64_t>(rng_() % 4);
    ClientReply reply = Ask(client, req);
    const auto* resp = reply.As<TruncFileRespMsg>();
    return Settle<int64_t>(model_.sizes[eid], {0, 1}, req.size, resp != nullptr,
                           resp != nullptr && resp->value() == 0);
  }

  // A chmod of a directory the load made (its inode travels with a move to another server's
  // directory); the owner's bits stay, so that the load goes on in it.
  bool SetDirMode(const std::string& dir) {
    SetAttrMsg req;
    req.ei = DirEi(dir);
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = kDirMode | 0700 | static_cast<uint32_t>(rng_() % 0100);
    ClientReply reply = Send(dir, req);
    const auto* resp = reply.As<SetAttrRespMsg>();
    return Settle(model_.dir_modes[dir], {kDirMode | 0755}, req.mode, resp != nullptr,
                  resp != nullptr && resp->value() == 0);
  }

  static constexpr size_t kHeld = 3;  // handles a thread keeps open at most
  e2e::MdsCluster& cluster_;
  Model& model_;
  unsigned t_;
  std::mt19937 rng_;
  bool far_mkdirs_ = false;
  bool bins_ = false;
  // FarKeptName's names, (dir id, name); those the model no longer holds are dropped there.
  std::vector<std::pair<std::string, std::string>> far_kept_;
  std::map<uint32_t, std::unique_ptr<TestClient>> clients_;
  std::string last_;
};

// The threads a round's freeze cut short, by what their last request met.
class Cuts {
 public:
  void Add(const std::string& why) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++by_[why];
  }
  // " cut=N(why:n,...)".
  std::string Text() const {
    std::lock_guard<std::mutex> hold(mutex_);
    unsigned n = 0;
    std::string parts;
    for (const auto& [why, k] : by_) {
      n += k;
      parts += (parts.empty() ? "" : ",") + why + ":" + std::to_string(k);
    }
    return " cut=" + std::to_string(n) + (parts.empty() ? "" : "(" + parts + ")");
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, unsigned> by_;
};

// What the stopped servers hold, read offline.
struct View {
  std::vector<std::string> findings;
  std::map<std::pair<std::string, std::string>, e2e::NameSeen> entries;  // (dir id, name)
  std::set<std::string> dirs;
  std::set<std::string> files;
  std::set<std::string> queued;  // entry ids with a disposal record on some server
  std::map<std::string, std::string> records;  // eid -> the servers and families holding its records
  const e2e::NameSeen* At(const std::string& dir, const std::string& name) const {
    auto it = entries.find({dir, name});
    return it != entries.end() ? &it->second : nullptr;
  }
};

// Reads the uncertain names back into the model: what the unanswered request left is the truth,
// except an unanswered rename that left both names (a finding).
void Resolve(const View& view, Model& m, std::vector<std::string>* findings) {
  for (const Model::Rename& r : m.renames) {
    const e2e::NameSeen* from = view.At(r.from.first, r.from.second);
    const e2e::NameSeen* to = view.At(r.to.first, r.to.second);
    if (!r.to_was_same && from != nullptr && to != nullptr && from->eid == r.eid && to->eid == r.eid) {
      findings->push_back("unanswered rename of eid=" + r.eid + " left both names " + r.from.second + " in " +
                          r.from.first + " and " + r.to.second + " in " + r.to.first);
    }
  }
  m.renames.clear();
  for (const auto& [dir, name] : m.uncertain) {
    if (m.dirs.count(dir) == 0) continue;
    const e2e::NameSeen* dentry = view.At(dir, name);
    // A directory of that name.
    std::string gone;
    for (const auto& [id, d] : m.dirs) {
      if (d.parent == dir && d.name == name) gone = id;
    }
    // A directory that left the name: gone (an rmdir, which needs it empty) or moved (its new
    // name is read back too). One the model still has entries in stays, so that the check
    // reports it where it is not, instead of the model losing its subtree.
    if (!gone.empty() && (!dentry || dentry->eid != gone)) {
      bool used = false;
      for (const auto& [key, eid] : m.files) used = used || key.first == gone;
      for (const auto& [sub, d] : m.dirs) used = used || d.parent == gone;
      if (!used) m.dirs.erase(gone);
    }
    if (dentry && dentry->type == static_cast<int>(DirEntryType::kDirectory)) {
      auto known = m.dirs.find(dentry->eid);
      if (known == m.dirs.end()) {
        m.dirs[dentry->eid] =
            Model::Dir{EntryInfo(dentry->owner, dir, dentry->eid, name, DirEntryType::kDirectory,
                                 dentry->mirrored ? EntryInfo::kFlagMirrored : 0),
                       dir, name};
      } else {
        known->second.parent = dir;
        known->second.name = name;
        known->second.ei.parent_entry_id = dir;
        known->second.ei.file_name = name;
      }
      continue;
    }
    auto it = m.files.find({dir, name});
    const std::string was = it != m.files.end() ? it->second : std::string();
    const std::string now = dentry ? dentry->eid : std::string();
    if (was == now) continue;
    if (!was.empty()) {
      m.files.erase(it);
      if (--m.links[was] <= 0) {
        m.links.erase(was);
        m.unlinked.insert(was);
      }
    }
    if (!now.empty()) {
      // A restore's name that came back: the file is live again, its chunk with it.
      const bool restored = m.binned.erase(now) != 0;
      if (!restored && m.links.count(now) == 0 && m.unlinked.count(now) == 0) m.chunkless.insert(now);
      m.files[{dir, name}] = now;
      m.unlinked.erase(now);
      ++m.links[now];
    }
  }
  // A rename's source left in place while its target came: the links count both names.
  std::map<std::string, int> counted;
  for (const auto& [key, eid] : m.files) ++counted[eid];
  for (const auto& [eid, n] : counted) m.links[eid] = n;
  for (auto it = m.links.begin(); it != m.links.end();) {
    if (counted.count(it->first) == 0) {
      m.unlinked.insert(it->first);
      it = m.links.erase(it);
    } else {
      ++it;
    }
  }
  m.uncertain.clear();
}

// The disposal families that hold a record of eid, by name ("" when none does).
std::string Queued(MetaKV& kv, const std::string& eid) {
  std::string v;
  std::string held;
  for (const auto& [cf, name] : {std::pair{kv::kCfDisposal, "disposal"}, std::pair{kv::kCfPendingDisposal, "pending"},
                                 std::pair{kv::kCfErrDisposal, "err"}}) {
    if (kv.Get(cf, eid, &v) == OrvuErr::OK) held += std::string(held.empty() ? "" : "+") + name;
  }
  return held;
}

// Every server's tree, one seeder open at a time; false (with the reason) when one cannot open.
// member 0: the servers' plain trees. Else the cluster holds mirror group 1 (servers 1 and 2)
// and maybe the unmirrored server 3: the group's tree is read as member `member` holds it.
bool ReadView(e2e::MdsCluster& cluster, const std::vector<Model>& models, View* view, std::string* error,
              unsigned member = 0) {
  std::set<std::string> asked;
  for (const Model& m : models) {
    for (const auto& [key, eid] : m.files) asked.insert(eid);
    asked.insert(m.unlinked.begin(), m.unlinked.end());
  }
  for (const auto& [key, chunk] : cluster.oss().store().All()) asked.insert(key.first);
  bool opened = true;
  auto open = [&](unsigned n, const std::function<void(testsupport::FileSeeder&)>& use) {
    const unsigned server = member != 0 && n == 1 ? member : n;
    const uint16_t group = member != 0 && n == 1 ? 1 : 0;
    std::unique_ptr<testsupport::FileSeeder> seeder =
        testsupport::FileSeeder::Open(cluster.meta_dir(server), server, group, error);
    if (!seeder) {
      opened = false;
      return;
    }
    use(*seeder);
  };
  // n: the tree's server number as open takes it.
  auto queued = [&](unsigned n, testsupport::FileSeeder& seeder) {
    const unsigned server = member != 0 && n == 1 ? member : n;
    for (const std::string& eid : asked) {
      const std::string held = Queued(seeder.kv(), eid);
      if (held.empty()) continue;
      view->queued.insert(eid);
      std::string& where = view->records[eid];
      where += (where.empty() ? "server " : ", server ") + std::to_string(server) + ": " + held;
    }
  };
  auto take = [&](auto&& tree) {
    view->findings = std::move(tree.findings);
    // A count that differs from the names says little without the names themselves.
    for (std::string& f : view->findings) {
      if (f.find(" stores link count ") == std::string::npos) continue;
      const size_t at = f.find("eid=");
      if (at == std::string::npos) continue;
      const std::string eid = f.substr(at + 4, f.find(' ', at) - at - 4);
      std::string list;
      for (const auto& [key, seen] : tree.entries) {
        if (seen.eid == eid) list += " " + key.first + "/" + key.second;
      }
      f += " (names:" + (list.empty() ? std::string(" none") : list) + ")";
    }
    view->entries = std::move(tree.entries);
    view->dirs = std::move(tree.dirs);
    view->files = std::move(tree.files);
  };
  if (member != 0) {
    // The group's part walks from the threads' mirrored directories, server 3's from theirs.
    e2e::SpreadLayout layout;
    layout.parts = {1};
    if (cluster.size() == 3) layout.parts.push_back(3);
    layout.mirrored = {1};
    for (const Model& m : models) {
      for (const std::string& id : m.roots) {
        const EntryInfo& ei = m.dirs.at(id).ei;
        layout.starts[ei.IsMirrored() ? 1 : ei.owner_node_id][id] = "";
      }
    }
    layout.elsewhere[3].insert(kRootId);
    take(e2e::CheckSpreadTree(layout, open, queued));
  } else if (cluster.size() == 1) {
    open(1, [&](testsupport::FileSeeder& seeder) {
      take(e2e::CheckTree(seeder, kRootId));
      queued(1, seeder);
    });
  } else {
    // The disposal records are read in the walk's last pass, while each store is open anyway.
    take(e2e::CheckSpreadTree(cluster.size(), kRootId, open, queued));
  }
  return opened;
}

// Where the stopped servers keep what is left of eid: its records and its inode-area files.
std::string Leftovers(const e2e::MdsCluster& cluster, const View& view, const std::string& eid) {
  auto it = view.records.find(eid);
  std::string out = "records: " + (it != view.records.end() ? it->second : std::string("none"));
  std::string inodes;
  for (unsigned n = 1; n <= cluster.size(); ++n) {
    for (bool mirrored : {false, true}) {
      struct stat st {};
      const std::string path = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(eid, mirrored);
      if (::lstat(path.c_str(), &st) == 0) inodes += " server " + std::to_string(n) + (mirrored ? " mirrored" : "");
    }
  }
  return out + "; inode file:" + (inodes.empty() ? std::string(" none") : inodes);
}

// The checks of one round against the stopped servers' trees; one line per finding.
// member: as ReadView's; seen, when given, receives what was read.
std::vector<std::string> Check(e2e::MdsCluster& cluster, std::vector<Model>& models, bool drained,
                               unsigned member = 0, View* seen = nullptr) {
  View local;
  View& view = seen != nullptr ? *seen : local;
  std::string error;
  if (!ReadView(cluster, models, &view, &error, member)) return {"cannot open the tree: " + error};
  std::vector<std::string> findings = view.findings;
  auto chunkOf = [&](const std::string& eid) { return cluster.oss().store().Get(eid, kTarget).has_value(); };
  auto queued = [&](const std::string& eid) { return view.queued.count(eid) != 0; };
  for (Model& m : models) {
    Resolve(view, m, &findings);
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& [id, d] : m.dirs) {
      if (view.dirs.count(id) == 0) findings.push_back("acknowledged directory " + d.name + " id=" + id + " is gone");
      if (!d.parent.empty()) {
        known.emplace(d.parent, d.name);
        const e2e::NameSeen* at = view.At(d.parent, d.name);
        if (at == nullptr || at->eid != id) {
          findings.push_back("acknowledged directory name " + d.name + " in " + d.parent + " id=" + id + " has id=" +
                             (at == nullptr ? std::string("<none>") : at->eid));
        }
      }
    }
    for (const auto& [key, eid] : m.files) {
      known.insert(key);
      const e2e::NameSeen* at = view.At(key.first, key.second);
      const std::string on = at != nullptr ? at->eid : std::string();
      if (on != eid) {
        findings.push_back("acknowledged name " + key.second + " in " + key.first + " eid=" + eid + " has eid=" +
                           (on.empty() ? std::string("<none>") : on));
      }
      if (!chunkOf(eid) && m.chunkless.count(eid) == 0) findings.push_back("live file " + key.second + " eid=" + eid + " lost its chunk");
      // Found in the round that wrote it, not only once collection took the data.
      if (queued(eid)) findings.push_back("live file " + key.second + " eid=" + eid + " is queued for collection");
    }
    for (const auto& [eid, was] : m.binned) {
      if (view.files.count(eid) != 0) findings.push_back("acknowledged unlink into the bin of eid=" + eid + " left a name");
      if (!chunkOf(eid) && m.chunkless.count(eid) == 0) {
        findings.push_back("binned eid=" + eid + " lost its chunk");
      }
      if (queued(eid)) findings.push_back("binned eid=" + eid + " is queued for collection");
    }
    for (const std::string& eid : m.unlinked) {
      if (view.files.count(eid) != 0) findings.push_back("acknowledged unlink of eid=" + eid + " left a name");
      if (chunkOf(eid) && (drained || !queued(eid)) && m.maybe_held.count(eid) == 0 &&
          m.maybe_binned.count(eid) == 0) {
        std::string finding = "unlinked eid=" + eid + " keeps its chunk" + (drained ? " after collection" : " unqueued");
        // Which record kept it (or none), and whether an inode is left: the road it took.
        if (drained) finding += " (" + Leftovers(cluster, view, eid) + ")";
        findings.push_back(finding);
      }
    }
    // Nothing on disk the model does not know.
    for (const auto& [key, seen] : view.entries) {
      if (m.dirs.count(key.first) == 0) continue;
      if (known.count(key) == 0) findings.push_back("unacknowledged name " + key.second + " in " + key.first);
    }
  }
  auto inBin = [&](const std::string& eid) {
    for (const Model& m : models) {
      if (m.binned.count(eid) != 0 || m.maybe_binned.count(eid) != 0) return true;
    }
    return false;
  };
  if (drained) {
    for (const auto& [key, chunk] : cluster.oss().store().All()) {
      if (view.files.count(key.first) == 0 && !queued(key.first) && !inBin(key.first)) {
        findings.push_back("chunk of eid=" + key.first + " has no owner after collection");
      }
    }
  }
  return findings;
}

std::string OctalMode(uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof(text), "%o", mode);
  return text;
}

// The load's attribute, mode and length of every file whose name no unanswered request touched,
// and the mode of every directory the load changed, read from the running servers as a client
// reads them: a value the model does not allow is a finding, else the model keeps the value read.
std::vector<std::string> CheckAttributes(e2e::MdsCluster& cluster, std::vector<Model>& models, size_t* read) {
  std::vector<std::string> findings;
  *read = 0;
  std::map<uint32_t, std::unique_ptr<TestClient>> clients;
  auto to = [&](const EntryInfo& ei) -> TestClient* {
    const unsigned owner = NodeOf(ei, cluster.size());
    auto it = clients.find(owner);
    if (it != clients.end()) return it->second.get();
    TestClient::Options o;
    o.node_id = 98;
    o.timeout_ms = 3000;
    try {
      return clients.emplace(owner, std::make_unique<TestClient>(cluster.addr(owner), cluster.tcp_port(owner), o))
          .first->second.get();
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  // Reads are turned away (4009) until a server's own state is known to be good.
  auto ask = [](TestClient& c, NetMessage& req) {
    ClientReply reply = c.Request(req);
    for (int i = 0; i < e2e::kPollRounds && reply.status == ClientReply::kSpecial; ++i) {
      std::this_thread::sleep_for(e2e::kPoll);
      reply = c.Request(req);
    }
    return reply;
  };
  // The mode and the length of ei (each when given), read from its inode's server, against what
  // the model allows (what is, when it does, from then on).
  auto checkStat = [&](TestClient& holder, const EntryInfo& ei, const std::string& what,
                       std::set<uint32_t>* modes, std::set<int64_t>* sizes) {
    StatMsg stat(ei);
    const ClientReply statted = ask(holder, stat);
    const auto* st = statted.As<StatRespMsg>();
    if (st == nullptr || st->result != OrvuErr::OK) {
      findings.push_back("stat of " + what + " answered " +
                         (st != nullptr ? std::string(OrvuErrToStr(st->result)) : statted.ToStr()));
      return;
    }
    if (modes != nullptr && modes->count(st->stat.mode) == 0) {
      std::string allowed;
      for (const uint32_t v : *modes) allowed += " " + OctalMode(v);
      findings.push_back(what + " has mode " + OctalMode(st->stat.mode) + ", acknowledged" + allowed);
    } else if (modes != nullptr) {
      ++*read;
      *modes = {st->stat.mode};
    }
    if (sizes != nullptr && sizes->count(st->stat.size) == 0) {
      std::string allowed;
      for (const int64_t v : *sizes) allowed += " " + std::to_string(v);
      findings.push_back(what + " has length " + std::to_string(st->stat.size) + ", acknowledged" + allowed);
    } else if (sizes != nullptr) {
      ++*read;
      *sizes = {st->stat.size};
    }
  };
  for (Model& m : models) {
    std::set<std::pair<std::string, std::string>> touched(m.uncertain.begin(), m.uncertain.end());
    std::set<std::string> moving;
    for (const Model::Rename& r : m.renames) moving.insert(r.eid);
    for (auto& [id, modes] : m.dir_modes) {
      auto known = m.dirs.find(id);
      if (known == m.dirs.end()) continue;
      const Model::Dir& d = known->second;
      if (touched.count({d.parent, d.name}) != 0) continue;
      TestClient* holder = to(d.ei);
      if (holder == nullptr) {
        findings.push_back("cannot reach server " + std::to_string(d.ei.owner_node_id) + " to read attributes");
        return findings;
      }
      checkStat(*holder, d.ei, "directory " + d.name + " id=" + id, &modes, nullptr);
    }
    for (const auto& [key, eid] : m.files) {
      auto held = m.xattrs.find(eid);
      auto mode = m.modes.find(eid);
      auto size = m.sizes.find(eid);
      if ((held == m.xattrs.end() && mode == m.modes.end() && size == m.sizes.end()) ||
          touched.count(key) != 0 || moving.count(eid) != 0) {
        continue;
      }
      const Model::Dir& dir = m.dirs.at(key.first);
      TestClient* client = to(dir.ei);
      if (client == nullptr) {
        findings.push_back("cannot reach server " + std::to_string(dir.ei.owner_node_id) + " to read attributes");
        return findings;
      }
      // As a client does: the name's entry first (a far name leads to another server's inode).
      LookupIntentMsg lookup;
      lookup.pei = dir.ei;
      lookup.name = key.second;
      lookup.client = 98;
      lookup.uid = 1000;
      lookup.gid = 1000;
      ClientReply found = ask(*client, lookup);
      const auto* entry = found.As<LookupIntentRespMsg>();
      // A name that is gone or names another file is the offline check's finding.
      if (entry == nullptr || !entry->HasEntry() || entry->ei.entry_id != eid) continue;
      TestClient* holder = to(entry->ei);
      if (holder == nullptr) continue;
      if (mode != m.modes.end() || size != m.sizes.end()) {
        checkStat(*holder, entry->ei, "file " + key.second + " eid=" + eid,
                  mode != m.modes.end() ? &mode->second : nullptr,
                  size != m.sizes.end() ? &size->second : nullptr);
      }
      if (held == m.xattrs.end()) continue;
      GetXAttrMsg req;
      req.ei = entry->ei;
      req.name = kXattrName;
      req.size = 256;
      ClientReply reply = ask(*holder, req);
      // The client's response table does not read this reply: decoded here.
      GetXAttrRespMsg resp;
      if (!reply.DecodeAs(resp)) {
        findings.push_back("attribute read of eid=" + eid + " answered " + reply.ToStr());
        continue;
      }
      ++*read;
      std::string value;
      if (resp.result == OrvuErr::OK) {
        value.assign(resp.value.begin(), resp.value.end());
      } else if (resp.result != OrvuErr::NoDataAvailable) {
        findings.push_back("attribute read of " + key.second + " eid=" + eid + " answered " + OrvuErrToStr(resp.result));
        continue;
      }
      if (held->second.count(value) == 0) {
        std::string allowed;
        for (const std::string& v : held->second) allowed += " '" + v + "'";
        findings.push_back("file " + key.second + " eid=" + eid + " holds attribute '" + value + "', acknowledged" +
                           allowed);
      }
      held->second = {value};
    }
  }
  return findings;
}

// The two members' trees, read offline, entry by entry: every name of the group's directories
// names the same entry, of the same kind and holder, on both.
std::vector<std::string> CompareMembers(const View& master, const View& secondary) {
  std::vector<std::string> findings;
  auto text = [](const e2e::NameSeen& n) {
    return "eid=" + n.eid + " type=" + std::to_string(n.type) + " owner=" + std::to_string(n.owner) +
           (n.mirrored ? " mirrored" : "");
  };
  for (const auto& [key, seen] : master.entries) {
    const e2e::NameSeen* other = secondary.At(key.first, key.second);
    if (other == nullptr) {
      findings.push_back("name " + key.second + " in " + key.first + " " + text(seen) + " only on the master");
    } else if (text(*other) != text(seen)) {
      findings.push_back("name " + key.second + " in " + key.first + " is " + text(seen) + " on the master, " +
                         text(*other) + " on the secondary");
    }
  }
  for (const auto& [key, seen] : secondary.entries) {
    if (master.At(key.first, key.second) == nullptr) {
      findings.push_back("name " + key.second + " in " + key.first + " " + text(seen) + " only on the secondary");
    }
  }
  return findings;
}

// Every directory's names as the server now serving it lists them, paged: (dir id, name) ->
// entry id. A directory whose listing was refused is passed over, with the reason in *refused;
// false (with the reason) when a server cannot be reached.
bool ListServed(e2e::MdsCluster& cluster, const std::vector<Model>& models,
                std::map<std::pair<std::string, std::string>, std::string>* out, std::string* why,
                std::map<std::string, std::string>* refused = nullptr) {
  std::map<unsigned, std::unique_ptr<TestClient>> clients;
  for (const Model& m : models) {
    // A directory an unanswered request may have removed (or moved) is not listed; its name
    // is read back offline.
    std::set<std::pair<std::string, std::string>> touched(m.uncertain.begin(), m.uncertain.end());
    for (const auto& [id, d] : m.dirs) {
      if (touched.count({d.parent, d.name}) != 0) continue;
      const unsigned node = NodeOf(d.ei, cluster.size());
      auto it = clients.find(node);
      if (it == clients.end()) {
        TestClient::Options o;
        o.node_id = 97;
        o.timeout_ms = 3000;
        try {
          it = clients.emplace(node, std::make_unique<TestClient>(cluster.addr(node), cluster.tcp_port(node), o)).first;
        } catch (const std::exception&) {
          *why = "cannot reach server " + std::to_string(node);
          return false;
        }
      }
      int64_t off = 0;
      for (int batch = 0; batch < 10000; ++batch) {
        ListDirFromOffsetMsg list;
        list.ei = d.ei;
        list.off = off;
        list.max = 500;
        list.filter_dots = true;
        ClientReply reply = it->second->Request(list);
        const auto* r = reply.As<ListDirFromOffsetRespMsg>();
        // Turned away (4009, TryAgain) while the new master settles: asked again, bounded.
        for (int k = 0; k < e2e::kPollRounds && (r == nullptr || r->result == OrvuErr::TryAgain); ++k) {
          std::this_thread::sleep_for(e2e::kPoll);
          reply = it->second->Request(list);
          r = reply.As<ListDirFromOffsetRespMsg>();
        }
        if (r == nullptr || r->result != OrvuErr::OK) {
          if (refused != nullptr) {
            (*refused)[id] = "listing of " + d.name + " id=" + id + " at server " + std::to_string(node) +
                             " answered " + (r != nullptr ? std::string(OrvuErrToStr(r->result)) : reply.ToStr());
          }
          break;
        }
        const auto& names = r->names.get();
        const auto& eids = r->eids.get();
        for (size_t k = 0; k < names.size(); ++k) (*out)[{id, names[k]}] = k < eids.size() ? eids[k] : "?";
        // The server cuts a large max into batches of its own size: the end is an empty one.
        if (names.empty()) break;
        off = r->new_offset;
      }
    }
  }
  return true;
}

// What the server now serving dir answers a lookup of name with: the entry id, or the error.
std::string LookUp(e2e::MdsCluster& cluster, const EntryInfo& dir, const std::string& name) {
  const unsigned node = NodeOf(dir, cluster.size());
  try {
    TestClient::Options o;
    o.node_id = 97;
    o.timeout_ms = 3000;
    TestClient client(cluster.addr(node), cluster.tcp_port(node), o);
    LookupIntentMsg lookup;
    lookup.pei = dir;
    lookup.name = name;
    lookup.client = 97;
    lookup.uid = 1000;
    lookup.gid = 1000;
    ClientReply reply = client.Request(lookup);
    const auto* entry = reply.As<LookupIntentRespMsg>();
    if (entry == nullptr) return "answered " + reply.ToStr();
    if (!entry->HasEntry()) return "finds nothing";
    return "finds eid=" + entry->ei.entry_id;
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

// The window before the resync ends: the master serving alone (its buddy killed) lists every
// acknowledged name with its entry id; names an unanswered request touched may go either way.
std::vector<std::string> CheckServed(e2e::MdsCluster& cluster, const std::vector<Model>& models, size_t* listed) {
  std::map<std::pair<std::string, std::string>, std::string> served;
  std::string why;
  std::map<std::string, std::string> refused;
  if (!ListServed(cluster, models, &served, &why, &refused)) return {"serving master: " + why};
  *listed = served.size();
  std::vector<std::string> findings;
  for (const auto& [id, text] : refused) findings.push_back("serving master: " + text);
  // A name missing from the listing is looked for in a second listing a moment later: whether
  // the master lists it once it settled, or never.
  std::map<std::pair<std::string, std::string>, std::string> again;
  bool listedAgain = false;
  auto second = [&](const std::pair<std::string, std::string>& key) -> std::string {
    if (!listedAgain) {
      listedAgain = true;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::string ignored;
      if (!ListServed(cluster, models, &again, &ignored)) return "not served: " + ignored;
    }
    auto it = again.find(key);
    return it == again.end() ? "lacks it too" : "has eid=" + it->second;
  };
  for (const Model& m : models) {
    std::set<std::pair<std::string, std::string>> touched(m.uncertain.begin(), m.uncertain.end());
    for (const Model::Rename& r : m.renames) {
      touched.insert(r.from);
      touched.insert(r.to);
    }
    // A directory whose own name an unanswered request touched was not listed (ListServed).
    auto unlisted = [&](const std::string& dir) {
      const Model::Dir& d = m.dirs.at(dir);
      return touched.count({d.parent, d.name}) != 0;
    };
    auto expect = [&](const std::pair<std::string, std::string>& key, const std::string& eid, const char* what) {
      if (touched.count(key) != 0 || unlisted(key.first) || refused.count(key.first) != 0) return;
      auto it = served.find(key);
      if (it == served.end() || it->second != eid) {
        findings.push_back(std::string("serving master lacks acknowledged ") + what + " " + key.second + " in " +
                           key.first + " eid=" + eid + " (lists " + (it == served.end() ? "<none>" : it->second) +
                           "; a lookup of the name " + LookUp(cluster, m.dirs.at(key.first).ei, key.second) +
                           "; a listing 2 s later " + second(key) + ")");
      }
    };
    for (const auto& [key, eid] : m.files) expect(key, eid, "name");
    for (const auto& [id, d] : m.dirs) {
      if (!d.parent.empty()) expect({d.parent, d.name}, id, "directory");
    }
  }
  return findings;
}

long Arg(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

bool WaitForLine(const e2e::MdsCluster& cluster, unsigned n, const std::string& line, size_t count) {
  for (int k = 0; k < e2e::kPollRounds; ++k) {
    if (e2e::Count(e2e::Slurp(cluster.log_path(n)), line) >= count) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

// Where a round's time goes: the seconds of each phase, in order.
class Phases {
 public:
  void Mark(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    char part[64];
    std::snprintf(part, sizeof(part), " %s=%.1f", name, std::chrono::duration<double>(now - last_).count());
    text_ += part;
    last_ = now;
  }
  const std::string& Text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

// The peer budget the servers run with (the last mirror_rpc_timeout_ms among args); --freeze 1
// sets a short one unless args do, so that a freeze well past it stays short.
int PeerBudgetMs(std::vector<std::string>& args) {
  const std::string key = "mirror_rpc_timeout_ms=";
  int ms = 0;
  for (const std::string& a : args) {
    if (a.starts_with(key)) ms = std::atoi(a.c_str() + key.size());
  }
  if (ms > 0) return ms;
  args.push_back(key + std::to_string(kFreezePeerBudgetMs));
  return kFreezePeerBudgetMs;
}

// How long a round's server stays frozen: within the peer budget (its peers wait it out), or well
// past it (and past the load's short wait).
int FreezeMs(std::mt19937& rng, int budgetMs, bool pastBudget) {
  if (!pastBudget) return std::uniform_int_distribution<int>(100, std::max(200, budgetMs * 4 / 5))(rng);
  const int from = budgetMs + 1500;
  return std::uniform_int_distribution<int>(from, std::max(from, std::min(budgetMs * 4 + 1000, 200000)))(rng);
}

// The load's wait for an answer in a freeze round: its usual one (a long freeze leaves its request
// unanswered, to be read back), or one past every freeze (answered late).
void DrawClientWait(std::mt19937& rng) {
  gClientWaitMs = rng() % 2 == 0 ? 3000 : 20000;
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What each stopped server keeps of directory id, for a finding about it: its inode and
// dentries directory (plain or mirrored), its move records, and the database entries whose key
// or value names it (rmdir records, intents and their copies at a secondary). Bounded: a few
// thousand entries of each database read, a few hundred bytes of each entry shown.
// mirrored: servers 1 and 2 hold mirror group 1.
void ShowDirLeftovers(const e2e::MdsCluster& cluster, const std::string& id, bool mirrored) {
  constexpr uint64_t kPage = 1000;
  constexpr size_t kMaxRead = 20000;
  constexpr size_t kMaxShown = 8;
  for (unsigned n = 1; n <= cluster.size(); ++n) {
    const std::string meta = cluster.meta_dir(n);
    std::string files;
    for (bool m : {false, true}) {
      struct stat st {};
      if (::lstat((meta + "/" + PersistFS::CalcInodePath(id, m)).c_str(), &st) == 0) files += m ? " inode(mirrored)" : " inode";
      if (::lstat((meta + "/" + PersistFS::CalcDirDentriesPath(id, m)).c_str(), &st) == 0) {
        files += m ? " dentries(mirrored)" : " dentries";
      }
    }
    std::error_code ec;
    size_t records = 0;
    for (auto it = std::filesystem::directory_iterator(meta + "/rename-intents", ec);
         !ec && it != std::filesystem::directory_iterator() && records < kMaxRead; it.increment(ec), ++records) {
      const std::string text = e2e::Slurp(it->path().string()).substr(0, 65536);
      if (text.find(id) != std::string::npos) files += " move-record:" + it->path().filename().string();
    }
    std::printf("    server %u holds of %s:%s\n", n, id.c_str(), files.empty() ? " nothing on disk" : files.c_str());
    std::string error;
    const uint16_t group = mirrored && n <= 2 ? 1 : 0;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(meta, n, group, &error);
    if (!seeder) {
      std::printf("    server %u: database not readable: %s\n", n, error.c_str());
      continue;
    }
    size_t shown = 0;
    for (kv::MdsCf cf : {kv::kCfDefault, kv::kCfRedoLog}) {
      std::string key;
      bool more = true;
      size_t read = 0;
      while (more && read < kMaxRead && shown < kMaxShown) {
        LocalKV::KeyValueList page;
        if (seeder->kv().GetBatch(cf, kPage, key, more, page, std::string()) != OrvuErr::OK) break;
        read += page.size();
        for (const auto& [k, v] : page) {
          if (shown >= kMaxShown) break;
          if (k.find(id) == std::string::npos && v.find(id) == std::string::npos) continue;
          ++shown;
          std::string value = v.substr(0, 200);
          for (char& c : value) c = std::isprint(static_cast<unsigned char>(c)) ? c : '.';
          std::printf("    server %u %s: %s = %s\n", n, cf == kv::kCfRedoLog ? "redo" : "db", k.substr(0, 200).c_str(),
                      value.c_str());
        }
        if (page.empty()) break;
      }
    }
  }
}

// The move records a server still holds once the resolvers should have ended them, and what its
// log says of moves it has not resolved: which record stayed, and why.
void ShowLeftRecords(const e2e::MdsCluster& cluster, unsigned servers) {
  for (unsigned n = 1; n <= servers; ++n) {
    std::error_code ec;
    std::vector<std::string> ids;
    for (auto it = std::filesystem::directory_iterator(cluster.meta_dir(n) + "/rename-intents", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ids.push_back(it->path().filename().string());
    }
    if (ids.empty()) continue;
    std::printf("  server %u keeps move records:", n);
    for (const std::string& id : ids) std::printf(" %s", id.c_str());
    std::printf("\n");
    std::vector<std::string> told;
    std::istringstream log(e2e::Slurp(cluster.log_path(n)));
    for (std::string line; std::getline(log, line);) {
      const bool named = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return line.find(id) != std::string::npos;
      });
      if (named || line.find("Dir moves still to resolve") != std::string::npos) told.push_back(line.substr(0, 300));
    }
    for (size_t i = told.size() > 8 ? told.size() - 8 : 0; i < told.size(); ++i) {
      std::printf("    %s\n", told[i].c_str());
    }
  }
}

// What the servers logged about the first few entries the findings name, and for a directory
// what each keeps of it.
void ShowLogs(const e2e::MdsCluster& cluster, const std::vector<std::string>& fresh, bool mirrored = false) {
  const unsigned servers = cluster.size();
  std::set<std::string> named;
  std::set<std::string> dirs;
  for (const std::string& f : fresh) {
    if (named.size() >= 3) break;
    const size_t at = f.find("eid=");
    if (at != std::string::npos) {
      named.insert(f.substr(at + 4, f.find_first_of(" \n", at) - at - 4));
      continue;
    }
    // A finding about a directory names it first ("directory <id> ..."), after its server.
    const size_t d = f.find("directory ");
    if (d != std::string::npos && (d == 0 || f.compare(d - 2, 2, ": ") == 0)) {
      const size_t from = d + std::strlen("directory ");
      const std::string id = f.substr(from, f.find(' ', from) - from);
      if (PersistFS::CheckId(id) == OrvuErr::OK) {
        named.insert(id);
        dirs.insert(id);
        continue;
      }
    }
    // A finding about a hashed path names its entry by the path's last part.
    for (const char* area : {"dentries directory ", "inode file "}) {
      const size_t p = f.find(area);
      if (p == std::string::npos) continue;
      const size_t from = p + std::strlen(area);
      const std::string path = f.substr(from, f.find(' ', from) - from);
      named.insert(path.substr(path.rfind('/') + 1));
      break;
    }
  }
  // The first lines tell how the entry went, the last ones where it stopped.
  constexpr size_t kHead = 12;
  constexpr size_t kTail = 8;
  for (const std::string& eid : named) {
    for (unsigned n = 1; n <= servers; ++n) {
      std::istringstream log(e2e::Slurp(cluster.log_path(n)));
      size_t matched = 0;
      std::deque<std::string> tail;
      for (std::string line; std::getline(log, line);) {
        if (line.find(eid) == std::string::npos) continue;
        if (matched++ < kHead) {
          std::printf("    server %u: %s\n", n, line.substr(0, 300).c_str());
          continue;
        }
        tail.push_back(line.substr(0, 300));
        if (tail.size() > kTail) tail.pop_front();
      }
      if (matched > kHead + tail.size()) std::printf("    server %u: ... %zu lines ...\n", n, matched - kHead - tail.size());
      for (const std::string& line : tail) std::printf("    server %u: %s\n", n, line.c_str());
    }
    if (dirs.count(eid) != 0) ShowDirLeftovers(cluster, eid, mirrored);
  }
}

// The directory each thread has on server n of a spread tree, named in the root.
std::string SeededDir(unsigned t, unsigned n) { return "c" + std::to_string(t) + "s" + std::to_string(n); }

// Mirror rounds: servers 1 and 2 hold mirror group 1, each load thread works in a mirrored
// directory of its own ("M<t>", seeded on both members) and, with a third, unmirrored server, in
// a directory there too ("T<t>"), so moves, hard links and far mkdirs cross from the group to it,
// and names whose link count the other side keeps are made, unlinked and renamed over.
// Each round starts every server, loads them, and kills one member of the pair (at a named point
// armed at that member alone, or at a random moment; the other runs on); a killed master is
// replaced by the mgr switching to its secondary. The serving master alone must list every
// acknowledged name; the killed member then returns as secondary, and once the resync ended
// (both members clean at the mgr) all servers stop and both members' trees are checked offline
// against the model, and against each other entry by entry.
// What a resync job that ended other than done met: its counters that are not 0, and the last
// warnings and errors of its master's and its secondary's logs, so that a run tells why.
void ShowResyncErrors(const e2e::MdsCluster& cluster, long round, unsigned master, unsigned secondary,
                      const MdsResyncJobStats& job) {
  std::printf("round %ld: resync job at server %u ended state=%u:", round, master, static_cast<unsigned>(job.state));
  const std::pair<const char*, uint64_t> counts[] = {
      {"walker_errors", job.walker_errors},       {"dir_errors", job.dir_errors},
      {"entry_errors", job.entry_errors},         {"tiering_errors", job.tiering_errors},
      {"disposal_errors", job.disposal_errors},   {"projquota_failed", job.projquota_failed},
      {"s3_space_failed", job.s3_space_failed},   {"s3_quota_failed", job.s3_quota_failed},
      {"pending_disposal_failed", job.pending_disposal_failed},
      {"err_disposal_failed", job.err_disposal_failed},
      {"s3_mirror_failed", job.s3_mirror_failed}, {"recycle_failed", job.recycle_failed},
      {"session_client_failed", job.session_client_failed},
      {"session_meta_failed", job.session_meta_failed},
      {"log_gaps", job.log_gaps},                 {"log_errors", job.log_errors}};
  for (const auto& [name, n] : counts) {
    if (n != 0) std::printf(" %s=%llu", name, static_cast<unsigned long long>(n));
  }
  std::printf("\n");
  for (unsigned n : {master, secondary}) {
    std::vector<std::string> marked;
    std::istringstream log(e2e::Slurp(cluster.log_path(n)));
    for (std::string line; std::getline(log, line);) {
      if (line.compare(0, 5, "[ERR]") == 0 || line.compare(0, 6, "[WARN]") == 0) marked.push_back(line.substr(0, 240));
    }
    std::printf("  server %u's last warnings:\n", n);
    for (size_t i = marked.size() > 8 ? marked.size() - 8 : 0; i < marked.size(); ++i) {
      std::printf("    %s\n", marked[i].c_str());
    }
  }
  // A session's open file the secondary could not find (its sessions then fail the job), and
  // what its master's log says of that entry.
  std::vector<std::string> reopened;
  {
    std::istringstream log(e2e::Slurp(cluster.log_path(secondary)));
    for (std::string line; std::getline(log, line);) {
      if (line.find("Open file got err=") != std::string::npos && line.find("err=OK") == std::string::npos) {
        reopened.push_back(line);
      }
    }
  }
  for (size_t i = reopened.size() > 3 ? reopened.size() - 3 : 0; i < reopened.size(); ++i) {
    std::printf("  secondary: %s\n", reopened[i].substr(0, 300).c_str());
    const size_t at = reopened[i].find(" eid=");
    if (at == std::string::npos) continue;
    const std::string eid = reopened[i].substr(at + 5, reopened[i].find(' ', at + 5) - at - 5);
    std::vector<std::string> told;
    std::istringstream log(e2e::Slurp(cluster.log_path(master)));
    for (std::string line; std::getline(log, line);) {
      if (line.find(eid) != std::string::npos) told.push_back(line.substr(0, 300));
    }
    for (size_t k = told.size() > 8 ? told.size() - 8 : 0; k < told.size(); ++k) {
      std::printf("    master: %s\n", told[k].c_str());
    }
  }
}

enum class Role { kMaster, kSecondary, kReturning };
struct MirrorPoint {
  const char* point;
  Role role;
};
// Points of the mirrored roads; kReturning is armed at the killed member's return (a resync
// copies move records to it). All but the first two need the third server.
const MirrorPoint kMirrorPoints[] = {
    {"mirror-before-forward", Role::kMaster}, {"move-forwarded", Role::kMaster},
    {"far-intent-copied", Role::kMaster},     {"dir-insert-forwarded", Role::kMaster},
    {"far-fall-forwarded", Role::kMaster},    {"move-record-resynced", Role::kReturning},
    {"far-fall-copied", Role::kMaster},       {"mkdir-forward-applied", Role::kSecondary},
    {"rename-fall-copied", Role::kMaster},    {"rename-fall-forwarded", Role::kMaster},
    {"open-insert-before-reply", Role::kMaster},
    // The open-file road out of the group (OpenMoveOut): the master killed after its move record
    // and after its own name went.
    {"open-move-recorded", Role::kMaster},    {"open-move-unlinked", Role::kMaster},
    // A restore from the group's bin into server 3's directory, its intent copied, its far name
    // not yet made.
    {"restore-intent-copied", Role::kMaster},
    // Forwarded, not yet answered: the requester (server 3's rmdir, move or far step) never
    // hears of a change the group keeps.
    {"mirror-after-forward", Role::kMaster},
};
constexpr size_t kPairMirrorPoints = 2;

std::string MirrorDir(unsigned t) { return "M" + std::to_string(t); }
std::string FarDir(unsigned t) { return "T" + std::to_string(t); }

int RunMirror(int argc, char** argv, long rounds, uint32_t seed, unsigned threads, std::chrono::seconds budget,
              bool namedOnly, unsigned servers, size_t firstPoint) {
  if (servers != 2 && servers != 3) {
    std::printf("crash: --mirror 1 runs --servers 2 (a pair) or 3 (a pair and an unmirrored server)\n");
    return 2;
  }
  const bool far = servers == 3;
  std::vector<MirrorPoint> points(kMirrorPoints, kMirrorPoints + (far ? std::size(kMirrorPoints) : kPairMirrorPoints));
  // The ordinary points as they run on either member: the master's own change, the secondary's
  // copy of it.
  const char* const* plain = far ? kCrossPoints : kPoints;
  const size_t plainCount = far ? kCrossPointCount : kPointCount;
  for (size_t i = 0; i < plainCount; ++i) {
    points.push_back({plain[i], Role::kMaster});
    points.push_back({plain[i], Role::kSecondary});
  }
  std::printf("crash seed=%u rounds=%ld threads=%u servers=%u mirror=1 points=%zu%s%s\n", seed, rounds, threads,
              servers, points.size(), gFreeze ? " freeze=1" : "", gLag ? " lag=1" : "");
  std::fflush(stdout);
  std::mt19937 rng(seed);

  e2e::MdsCluster::Options options;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mds") options.binary = argv[i + 1];
  }
  options.oss_targets = {kTarget};
  options.servers = servers;
  options.groups = {e2e::MdsGroup{1, 1, 2}};
  options.list_servers = true;
  for (unsigned n = 1; n <= servers && !gCurrentPeers; ++n) options.feature_bits[n] = {};
  options.clean_stop = true;
  options.server_args = {"master_switch_delay_ms=1000", "enable_multi_channel=true"};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mds-arg") options.server_args.push_back(argv[i + 1]);
  }
  const int budgetMs = gFreeze ? PeerBudgetMs(options.server_args) : 0;
  options.mgr_setup = [far](testpeers::MgrCluster& m) {
    recycle::Recycle bin;
    bin.id = kBinId;
    bin.path = kBinPath;  // no retention: the bin keeps its files until a deletion
    m.recycle_bins = {{bin.id, bin}};
    // A new directory below a mirrored one is mirrored in the group; an unmirrored one (the far
    // mkdir) goes to server 3, as do new directories below its own.
    m.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaMirrorGroups)] =
        CapacityLayerMap{{0, {std::list<uint16_t>{1}, {}, {}, {}}}};
    if (far) {
      m.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
          CapacityLayerMap{{0, {std::list<uint16_t>{3}, {}, {}, {}}}};
    }
  };
  options.seed = [threads](unsigned n, const std::string& meta) -> std::string {
    std::string error = e2e::SeedHashDirs(
        meta, {"dentries", "inodes", PersistFS::kMirroredDentriesArea, PersistFS::kMirroredInodesArea, PersistFS::kRofArea});
    if (!error.empty()) return error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, n == 3 ? 0 : 1, &error);
    if (!s) return error;
    for (unsigned t = 0; t < threads; ++t) {
      testsupport::DirSeed d = e2e::moves::Seed(n == 3 ? FarDir(t) : MirrorDir(t));
      d.mirrored = n != 3;
      if (s->MakeDir(d) != OrvuErr::OK) return "seed dir " + d.id;
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::printf("crash: cluster did not start: %s\n", cluster.error().c_str());
    return 2;
  }
  e2e::mirror3::FollowConsistencyReports(cluster);
  for (uint32_t id = 97; id < 100 + threads; ++id) cluster.mgr().ListClient(id, e2e::MdsCluster::kMgrAddr);
  unsigned master = 1;
  unsigned secondary = 2;
  gMaster = master;
  std::vector<Model> models(threads);
  for (unsigned t = 0; t < threads; ++t) {
    const std::string m = MirrorDir(t);
    models[t].roots.insert(m);
    models[t].dirs[m] = Model::Dir{EntryInfo(1, kRootId, m, m, DirEntryType::kDirectory, EntryInfo::kFlagMirrored), "", m};
    if (!far) continue;
    const std::string f = FarDir(t);
    models[t].roots.insert(f);
    models[t].dirs[f] = Model::Dir{EntryInfo(3, kRootId, f, f, DirEntryType::kDirectory, 0), "", f};
  }

  size_t findings = 0;
  std::set<std::string> seen;
  long done = 0;
  size_t starts = servers;
  size_t switches = 0;
  size_t resyncs = 0;
  size_t fullResyncs = 0;
  size_t resyncErrors = 0;
  int showRaw = 2;  // rounds whose raw layout differences are printed
  std::vector<unsigned> all;
  for (unsigned n = 1; n <= servers; ++n) all.push_back(n);
  // The clean stop of a round: the master first, so that its buddy's going marks nothing.
  auto stopAll = [&](long round) {
    std::vector<unsigned> order = {master, secondary};
    if (far) order.push_back(3);
    size_t unclean = 0;
    for (unsigned n : order) {
      if (cluster.StopServer(n) != 0) {
        std::printf("round %ld: unclean stop of server %u\n", round, n);
        ++unclean;
      }
    }
    return unclean;
  };
  // Each round starts from stopped servers.
  if (stopAll(-1) != 0) return 2;
  const auto begin = std::chrono::steady_clock::now();
  for (long round = 0; round < rounds && std::chrono::steady_clock::now() - begin < budget; ++round) {
    const bool armed = namedOnly || round % 3 != 0;
    const size_t at = namedOnly ? firstPoint + static_cast<size_t>(round) : static_cast<size_t>(round / 3 * 2 + round % 3 - 1);
    const MirrorPoint point = armed ? points[at % points.size()] : MirrorPoint{"", Role::kMaster};
    const bool killMaster = armed ? point.role == Role::kMaster : rng() % 2 == 0;
    const unsigned victim = killMaster ? master : secondary;
    const unsigned survivor = killMaster ? secondary : master;
    const std::string arm = std::string("ORVU_KILL_POINT=") + point.point;
    Phases phases;
    std::vector<std::string> fresh;
    for (unsigned n = 1; n <= servers; ++n) {
      cluster.SetServerEnv(n, {});
      e2e::mirror3::SetMdsState(cluster.mgr(), static_cast<uint16_t>(n), 0, -1);
    }
    if (armed && point.role != Role::kReturning) cluster.SetServerEnv(victim, {arm});
    if (!cluster.StartServers(all)) {
      std::printf("round %ld: servers did not start: %s\n", round, cluster.error().c_str());
      return 2;
    }
    starts += servers;
    phases.Mark("start");
    if (gFreeze) DrawClientWait(rng);
    std::atomic<bool> stop{false};
    // The threads whose load a request left unanswered while a server was frozen (or before the
    // freeze ended): what the freeze cut short.
    std::atomic<bool> thawed{!gFreeze};
    Cuts cut;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      const uint32_t s = static_cast<uint32_t>(rng());
      pool.emplace_back([&, t, s] {
        Load load(cluster, models[t], t, s, far, true);
        load.Run(stop);
        if (!thawed.load()) cut.Add(load.Last());
      });
    }
    // The freeze before the kill, while the load goes on. A frozen master the round kills may be
    // taken for gone first: the mgr makes its secondary master while it is stopped, and it resumes
    // with its old view of the group before the kill.
    e2e::FrozenProcess frozen;
    std::string froze;
    bool frozeSwitched = false;
    if (gFreeze) {
      const int lead = std::uniform_int_distribution<int>(200, 1200)(rng);
      // --lag: half the rounds that kill the master lag it through the switch.
      const bool lagRound = gLag && killMaster && rng() % 2 == 0;
      const unsigned first = lagRound || rng() % 2 == 0 ? victim : 1 + static_cast<unsigned>(rng() % servers);
      const bool pastBudget = lagRound || rng() % 3 != 0;
      const int ms = FreezeMs(rng, budgetMs, pastBudget);
      const int switchAfter = std::uniform_int_distribution<int>(300, 1200)(rng);
      const int runOn = std::uniform_int_distribution<int>(300, 1500)(rng);
      Sleep(lead);
      // A victim whose point fired already leaves the freeze to the next one still running.
      unsigned f = first;
      for (unsigned k = 0; k < servers && Exited(cluster.pid(f)); ++k) f = f % servers + 1;
      // A master the round kills, frozen past the budget, is taken for gone meanwhile; one the
      // round keeps (or one within the budget) just resumes.
      const bool switchIt = pastBudget && killMaster && f == master;
      const bool lagIt = lagRound && switchIt;
      const char* role = f == master ? "master=" : f == secondary ? "secondary=" : "far=";
      froze = std::string(lagIt ? " lag=" : " freeze=") + role + std::to_string(f) + ":" + std::to_string(ms) +
              "ms/wait=" + std::to_string(gClientWaitMs.load() / 1000) + "s";
      if (Exited(cluster.pid(f))) {
        froze += "(all gone before)";
      } else {
        const auto frozenAt = std::chrono::steady_clock::now();
        if (lagIt) {
          std::vector<std::string> ips;
          for (unsigned n = 1; n <= servers; ++n) {
            if (n != f && (n == survivor || rng() % 2 != 0)) continue;
            if (n != f) froze += "+" + std::to_string(n);
            ips.push_back(cluster.addr(n));
            if (!cluster.addr2(n).empty()) ips.push_back(cluster.addr2(n));
          }
          cluster.mgr().ServeStalePicture(ips);
        } else if (!frozen.Freeze(cluster.pid(f))) {
          froze += "(not all threads stopped)";
        }
        const bool loadLags = lagIt && rng() % 2 == 0;
        if (loadLags) froze += "+load";
        if (switchIt) {
          Sleep(switchAfter);
          // As after a kill: only to a secondary its master has not reported as behind.
          const int state = e2e::mirror3::MdsConsistency(cluster.mgr(), static_cast<uint16_t>(survivor));
          if (state == 0) {
            const size_t before = e2e::Count(e2e::Slurp(cluster.log_path(survivor)), "Switch to master");
            e2e::mirror3::SetMdsState(cluster.mgr(), static_cast<uint16_t>(f), 2, -1);
            e2e::mirror3::SwitchTo(cluster, static_cast<uint16_t>(survivor), static_cast<uint16_t>(f));
            master = survivor;
            secondary = f;
            if (!loadLags) gMaster = master;
            ++switches;
            frozeSwitched = true;
            froze += "+switch";
            if (!WaitForLine(cluster, survivor, "Switch to master", before + 1)) {
              fresh.push_back("server " + std::to_string(survivor) + " did not switch to master");
            }
          } else {
            froze += "(no switch: secondary state " + std::to_string(state) + ")";
          }
          // The new master serves a while beside the stopped old one.
          const int spent = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - frozenAt)
                                                 .count());
          Sleep(std::max(ms - spent, 1000));
        } else {
          Sleep(ms);
        }
        if (lagIt) {
          cluster.mgr().ServeStalePicture({});
          gMaster = master;
        } else {
          frozen.Thaw();
        }
        Sleep(runOn);
      }
      thawed = true;
      phases.Mark("freeze");
    }
    bool fired = false;
    const pid_t victimPid = cluster.pid(victim);
    if (armed && point.role != Role::kReturning) {
      // A master taken for gone in its freeze refuses what it is sent: its point is not waited
      // for long.
      const int polls = frozeSwitched ? 100 : 500;
      for (int k = 0; k < polls && !Exited(victimPid); ++k) std::this_thread::sleep_for(e2e::kPoll);  // 10 s
      fired = Exited(victimPid);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2500)(rng)));
    }
    cluster.KillServer(victim);
    // The master goes on a moment without its secondary.
    if (!killMaster) std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    stop = true;
    for (std::thread& th : pool) th.join();
    phases.Mark("load");
    for (unsigned n = 1; n <= servers; ++n) {
      if (n != victim && Exited(cluster.pid(n))) fresh.push_back("server " + std::to_string(n) + " died with its peer");
    }
    e2e::mirror3::SetMdsState(cluster.mgr(), static_cast<uint16_t>(victim), 2, -1);
    // The mgr switches only to a secondary its master has not reported as needing a resync (the
    // secondary may lack changes the master answered); else the group waits for its master.
    const int survivorState = e2e::mirror3::MdsConsistency(cluster.mgr(), static_cast<uint16_t>(survivor));
    const bool switching = !frozeSwitched && killMaster && survivorState == 0;
    bool switched = true;
    if (switching) {
      const size_t before = e2e::Count(e2e::Slurp(cluster.log_path(survivor)), "Switch to master");
      e2e::mirror3::SwitchTo(cluster, static_cast<uint16_t>(survivor), static_cast<uint16_t>(victim));
      master = survivor;
      secondary = victim;
      gMaster = master;
      ++switches;
      switched = WaitForLine(cluster, survivor, "Switch to master", before + 1);
      if (!switched) fresh.push_back("server " + std::to_string(survivor) + " did not switch to master");
    }
    phases.Mark("switch");
    // The window before the resync: the master alone serves every acknowledged name.
    size_t listed = 0;
    if (fresh.empty() && (switching || frozeSwitched || !killMaster)) {
      for (const std::string& f : CheckServed(cluster, models, &listed)) fresh.push_back(f);
    }
    phases.Mark("served");
    // The killed member returns as secondary; the master resyncs it.
    const int64_t back = static_cast<int64_t>(::time(nullptr));
    // Only a returning member's point stays armed: a start-up that passes the point the member
    // died at (its recovery takes the same road) would die there again.
    cluster.SetServerEnv(victim, armed && point.role == Role::kReturning ? std::vector<std::string>{arm}
                                                                          : std::vector<std::string>{});
    if (!cluster.StartServer(victim)) {
      std::printf("round %ld: server %u did not start again: %s\n", round, victim, cluster.error().c_str());
      return 2;
    }
    ++starts;
    e2e::mirror3::SetMdsState(cluster.mgr(), static_cast<uint16_t>(victim), 0, -1);
    phases.Mark("restart");
    MdsResyncJobStats job{};
    bool jobSeen = false;
    size_t jobs = 0;
    size_t jobErrors = 0;
    bool clean = false;
    int64_t since = back;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    auto idleSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (armed && point.role == Role::kReturning && !fired && Exited(cluster.pid(victim))) {
        // Killed at its point during the resync: back once more, unarmed.
        fired = true;
        cluster.KillServer(victim);
        cluster.SetServerEnv(victim, {});
        since = static_cast<int64_t>(::time(nullptr));
        jobSeen = false;
        if (!cluster.StartServer(victim)) {
          std::printf("round %ld: server %u did not start again: %s\n", round, victim, cluster.error().c_str());
          return 2;
        }
        ++starts;
        continue;
      }
      MdsResyncJobStats now{};
      if (e2e::mirror3::WaitForResync(cluster, master, since, &now, 1)) {
        if (!jobSeen || now.start_time != job.start_time) {
          idleSince = std::chrono::steady_clock::now();
          ++jobs;
          // A job that ended with errors leaves the buddy marked: the next one follows.
          if (now.state != MirrorResyncJob::kDone) {
            // The first of a round's failed jobs, and the fifth: one that stays tells more there.
            if (++jobErrors == 1 || jobErrors == 5) ShowResyncErrors(cluster, round, master, secondary, now);
          }
        }
        jobSeen = true;
        job = now;
      }
      const bool good = e2e::mirror3::MdsConsistency(cluster.mgr(), static_cast<uint16_t>(master)) == 0 &&
                        e2e::mirror3::MdsConsistency(cluster.mgr(), static_cast<uint16_t>(secondary)) == 0;
      if (!good) idleSince = std::chrono::steady_clock::now();
      // Done once the last job ended well with both clean, or both stayed clean for 15 s without
      // a job.
      const bool quiet = std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(15);
      if (good && (jobSeen ? job.state == MirrorResyncJob::kDone : quiet)) {
        clean = true;
        break;
      }
    }
    if (jobSeen) {
      resyncs += jobs;
      fullResyncs += job.full_resync != 0;
      resyncErrors += jobErrors;
    }
    if (!clean) {
      fresh.push_back("the pair did not end clean after the resync (last job state " +
                      (jobSeen ? std::to_string(job.state) : std::string("none")) + ")");
    }
    phases.Mark("resync");
    bool resolved = false;
    for (int k = 0; k < e2e::kPollRounds && !resolved; ++k) {
      resolved = true;
      for (unsigned n = 1; n <= servers; ++n) resolved = resolved && e2e::moves::OpenRecords(cluster.meta_dir(n)) == 0;
      if (!resolved) std::this_thread::sleep_for(e2e::kPoll);
    }
    if (!resolved) {
      fresh.push_back("move records left after the resync");
      ShowLeftRecords(cluster, servers);
    }
    size_t attrsRead = 0;
    const std::vector<std::string> attrFindings = CheckAttributes(cluster, models, &attrsRead);
    phases.Mark("attrs");
    findings += stopAll(round);
    phases.Mark("stop");
    // Both members against the model (the first resolves the unanswered requests' names), and
    // against each other.
    std::vector<std::string> found;
    View views[2];
    for (int k = 0; k < 2; ++k) {
      const unsigned member = k == 0 ? master : secondary;
      for (const std::string& f : Check(cluster, models, false, member, &views[k])) {
        found.push_back("member " + std::to_string(member) + ": " + f);
      }
    }
    for (const std::string& f : CompareMembers(views[0], views[1])) found.push_back(f);
    // The files below the two "replica" directories, as the mirror tests compare them. Once the
    // resync ended they are alike: a file one member keeps inlined and the other in its rof area
    // agrees on names, yet the next change made for one layout meets the other.
    const std::string rawDiff = e2e::replica::Diff(e2e::replica::Tree(cluster.meta_dir(master) + "/replica"),
                                                   e2e::replica::Tree(cluster.meta_dir(secondary) + "/replica"));
    const size_t rawDiffs = e2e::Count(rawDiff, "\n  master:") + e2e::Count(rawDiff, "missing on the secondary") +
                            e2e::Count(rawDiff, "only on the secondary");
    if (rawDiffs != 0) {
      const std::string first = rawDiff.substr(0, rawDiff.find('\n'));
      // The file's entry id, when the first path ends in a name the load made: the logs are
      // shown for it below.
      std::string named;
      const std::string last = first.substr(first.rfind('/') + 1);
      for (const Model& m : models) {
        for (const auto& [key, eid] : m.files) {
          if (key.second == last) named = " eid=" + eid;
        }
      }
      found.push_back("the members' trees differ in " + std::to_string(rawDiffs) + " files, first " + first + named);
    }
    found.insert(found.end(), attrFindings.begin(), attrFindings.end());
    phases.Mark("check");
    for (const std::string& f : found) {
      if (seen.insert(f).second) fresh.push_back(f);
    }
    size_t acked = 0;
    for (const Model& m : models) acked += m.files.size() + m.dirs.size();
    std::string killed = armed ? std::string(point.point) : std::string("random");
    if (armed && !fired) killed += "(not reached)";
    killed += std::string(" ") + (killMaster ? "master=" : "secondary=") + std::to_string(victim);
    if (killMaster && !switching && !frozeSwitched) {
      killed += "(no switch: secondary state " + std::to_string(survivorState) + ")";
    }
    killed += froze;
    if (gFreeze) killed += cut.Text();
    std::printf("round %ld kill=%s entries=%zu served=%zu attrs_read=%zu resync=%s raw_diff=%zu findings=%zu%s\n",
                round, killed.c_str(), acked, listed, attrsRead,
                jobSeen ? ((jobErrors != 0 ? std::to_string(jobErrors) + "-failed," : std::string()) +
                           (job.full_resync != 0 ? "full" : "incremental"))
                              .c_str()
                        : "none",
                rawDiffs, fresh.size(),
                phases.Text().c_str());
    if (rawDiffs != 0 && showRaw-- > 0) std::printf("  raw layout differences (master %u):\n%s", master, rawDiff.c_str());
    for (const std::string& f : fresh) std::printf("  finding: %s\n", f.c_str());
    ShowLogs(cluster, fresh, true);
    std::fflush(stdout);
    findings += fresh.size();
    ++done;
    if (gStopAtFinding && !fresh.empty()) {
      // The stopped servers' trees stay as the check read them (ORVU_E2E_KEEP=1 keeps them).
      std::printf("crash rounds=%ld findings=%zu (stopped at the first)\n", done, findings);
      return 1;
    }
  }
  for (unsigned n = 1; n <= servers; ++n) cluster.SetServerEnv(n, {});
  if (!cluster.StartServers(all)) {
    std::printf("servers did not start before collection: %s\n", cluster.error().c_str());
    return 2;
  }
  // A close the fresh master refused is tried again while the servers settle (bounded).
  for (int k = 0; k < 20; ++k) {
    bool left = false;
    for (unsigned t = 0; t < threads; ++t) {
      Load load(cluster, models[t], t, 0, far);
      if (!load.HandlesLeft()) continue;
      if (!load.CloseLeft() && k == 0) std::printf("thread %u: a close went unanswered\n", t);
      left = left || load.HandlesLeft();
    }
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  bool drained = false;
  for (int k = 0; k < e2e::kPollRounds && !drained; ++k) {
    drained = true;
    for (const Model& m : models) {
      for (const std::string& eid : m.unlinked) {
        drained = drained && (m.maybe_binned.count(eid) != 0 || !cluster.oss().store().Get(eid, kTarget).has_value());
      }
    }
    if (!drained) std::this_thread::sleep_for(e2e::kPoll);
  }
  findings += stopAll(-1);
  std::vector<std::string> last;
  for (unsigned member : {master, secondary}) {
    for (const std::string& f : Check(cluster, models, true, member)) {
      std::printf("  finding after collection: member %u%s: %s\n", member, member == master ? " (master)" : "",
                  f.c_str());
      last.push_back(f);
      ++findings;
    }
  }
  ShowLogs(cluster, last, true);
  size_t binned = 0;
  size_t restored = 0;
  for (const Model& m : models) {
    binned += m.binned.size();
    restored += m.restores;
  }
  std::printf("crash server starts=%zu switches=%zu resync_jobs=%zu ended_with_errors=%zu last_full=%zu binned=%zu "
              "restored=%zu\n",
              starts, switches, resyncs, resyncErrors, fullResyncs, binned, restored);
  std::printf("crash rounds=%ld findings=%zu\n", done, findings);
  return findings == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("crash harness: runs inside scripts/netns-run (needs root)\n");
    return e2e::kSkip;
  }
  const long rounds = Arg(argc, argv, "--rounds", 20);
  const uint32_t seed = static_cast<uint32_t>(Arg(argc, argv, "--seed", static_cast<long>(std::random_device()())));
  const unsigned threads = static_cast<unsigned>(Arg(argc, argv, "--threads", 4));
  const auto budget = std::chrono::seconds(Arg(argc, argv, "--seconds", 3600));
  const bool namedOnly = Arg(argc, argv, "--named-only", 0) != 0;
  const unsigned servers = static_cast<unsigned>(Arg(argc, argv, "--servers", 1));
  if (servers < 1 || servers > 3) {
    std::printf("crash: --servers is 1, 2 or 3\n");
    return 2;
  }
  // --named-only: the point the first round arms (to run again the ones a failure began at).
  const size_t firstPoint = static_cast<size_t>(Arg(argc, argv, "--from", 0));
  gCurrentPeers = Arg(argc, argv, "--old-peers", 0) == 0;
  gFreeze = Arg(argc, argv, "--freeze", 0) != 0;
  gStopAtFinding = Arg(argc, argv, "--stop-at-finding", 0) != 0;
  gLag = Arg(argc, argv, "--lag", 0) != 0;
  if (Arg(argc, argv, "--mirror", 0) != 0) {
    return RunMirror(argc, argv, rounds, seed, threads, budget, namedOnly, servers, firstPoint);
  }
  std::printf("crash seed=%u rounds=%ld threads=%u servers=%u%s\n", seed, rounds, threads, servers,
              gFreeze ? " freeze=1" : "");
  std::fflush(stdout);
  std::mt19937 rng(seed);
  const char* const* points = servers == 1 ? kPoints : kCrossPoints;
  const size_t pointCount = servers == 1 ? kPointCount : kCrossPointCount;

  e2e::MdsCluster::Options options;
  // A copy of the server for a long run, so the build tree may change meanwhile.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mds") options.binary = argv[i + 1];
  }
  options.oss_targets = {kTarget};
  options.server_args = {"master_switch_delay_ms=1000"};
  options.servers = servers;
  if (servers > 1) {
    // Every server knows the others from its first start; only a multi-channel pool binds a
    // server's own address, which the receivers' sender check needs.
    options.list_servers = true;
    options.server_args.push_back("enable_multi_channel=true");
    for (unsigned n = 1; n <= servers && !gCurrentPeers; ++n) options.feature_bits[n] = {};
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mds-arg") options.server_args.push_back(argv[i + 1]);
  }
  const int budgetMs = gFreeze ? PeerBudgetMs(options.server_args) : 0;
  options.mgr_setup = [servers](testpeers::MgrCluster& c) {
    recycle::Recycle bin;
    bin.id = kBinId;
    bin.path = kBinPath;  // no retention: the bin keeps its files until a deletion
    c.recycle_bins = {{bin.id, bin}};
    if (servers == 1) return;
    // Every server in the pool of directory owners, so a mkdir makes its inode wherever capacity
    // says (another server too, and the far mkdir's road is in the load).
    std::list<uint16_t> members;
    for (unsigned n = 1; n <= servers; ++n) members.push_back(static_cast<uint16_t>(n));
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
        CapacityLayerMap{{0, {std::move(members), {}, {}, {}}}};
  };
  // New directories get ids at run time: every hash directory is there, the rof area's too (a
  // hard link into another directory moves the inode there). With several servers each thread
  // gets a directory on every one, named in the root.
  options.seed = [servers, threads](unsigned n, const std::string& meta) -> std::string {
    const std::string hashed = e2e::SeedHashDirs(meta, {"dentries", "inodes", PersistFS::kRofArea});
    if (!hashed.empty() || servers == 1) return hashed;
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    // Its own server holds it; the root names it once it exists (below).
    for (unsigned t = 0; t < threads && n != 1; ++t) {
      if (s->MakeDir(e2e::moves::Seed(SeededDir(t, n), kRootId, "", 0)) != OrvuErr::OK) return "seed dir " + SeededDir(t, n);
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::printf("crash: cluster did not start: %s\n", cluster.error().c_str());
    return 2;
  }
  if (servers > 1) {
    // The root is made at the first start: its names of the seeded directories come now.
    if (cluster.StopServer(1) != 0) {
      std::printf("crash: unclean stop before seeding the root\n");
      return 2;
    }
    std::string error;
    {
      std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
      for (unsigned t = 0; t < threads && s; ++t) {
        for (unsigned at = 1; at <= servers; ++at) {
          const std::string id = SeededDir(t, at);
          if (s->MakeDir(e2e::moves::Seed(id, kRootId, id, at == 1 ? 0 : at)) != OrvuErr::OK) error = "seed name " + id;
        }
      }
      if (!s && error.empty()) error = "cannot open server 1";
    }
    if (!error.empty() || !cluster.StartServer(1)) {
      std::printf("crash: seeding the root failed: %s %s\n", error.c_str(), cluster.error().c_str());
      return 2;
    }
  }
  std::vector<Model> models(threads);
  {
    TestClient::Options o;
    o.node_id = 99;
    o.timeout_ms = 3000;
    TestClient client(cluster.addr(1), cluster.tcp_port(1), o);
    for (unsigned t = 0; t < threads; ++t) {
      EntryInfo made;
      for (int i = 0; i < e2e::kPollRounds && made.entry_id.empty(); ++i) {
        MkDirMsg req;
        req.u = 1000;
        req.g = 1000;
        req.m = kDirMode | 0755;
        req.umask = 022;
        req.pei = Root();
        req.name = "t" + std::to_string(t);
        SendOpts opts;
        opts.feature_flags = 0x40;
        ClientReply reply = client.Request(req, opts);
        if (const auto* resp = reply.As<MkDirRespMsg>(); resp != nullptr && resp->result == OrvuErr::OK) {
          made = resp->entry;
        } else {
          std::this_thread::sleep_for(e2e::kPoll);
        }
      }
      if (made.entry_id.empty()) {
        std::printf("crash: no thread directory\n");
        return 2;
      }
      models[t].roots.insert(made.entry_id);
      models[t].dirs[made.entry_id] = Model::Dir{made, "", "t" + std::to_string(t)};
      if (servers == 1) continue;
      for (unsigned at = 1; at <= servers; ++at) {
        const std::string id = SeededDir(t, at);
        models[t].roots.insert(id);
        models[t].dirs[id] = Model::Dir{EntryInfo(at, kRootId, id, id, DirEntryType::kDirectory, 0), "", id};
      }
    }
  }

  size_t findings = 0;
  // A damage stays in the tree: it is counted in the round that made it, not again each round.
  std::set<std::string> seen;
  long done = 0;
  size_t starts = servers;
  const char* const settledLine = "Settled the rmdir records of earlier runs";
  // The hard links into other servers' directories that a kill left open, once those answered.
  const char* const linksLine = "Far links of earlier runs resolved";
  // All at once, as a cluster comes back after a power cut: each one's start-up meets peers that
  // are starting too.
  auto startAll = [&](long round, const char* what) {
    std::vector<unsigned> all;
    for (unsigned n = 1; n <= servers; ++n) all.push_back(n);
    if (!cluster.StartServers(all)) {
      std::printf("round %ld: servers did not %s: %s\n", round, what, cluster.error().c_str());
      return false;
    }
    starts += servers;
    return true;
  };
  const auto begin = std::chrono::steady_clock::now();
  for (long round = 0; round < rounds && std::chrono::steady_clock::now() - begin < budget; ++round) {
    const bool armed = namedOnly || round % 3 != 0;
    const size_t at = namedOnly ? firstPoint + static_cast<size_t>(round) : static_cast<size_t>(round / 3 * 2 + round % 3 - 1);
    const char* point = armed ? points[at % pointCount] : "";
    Phases phases;
    for (unsigned n = 1; n <= servers; ++n) cluster.KillServer(n);
    if (armed) {
      setenv("ORVU_KILL_POINT", point, 1);
    } else {
      unsetenv("ORVU_KILL_POINT");
    }
    if (!startAll(round, "start")) return 2;
    phases.Mark("start");
    std::vector<pid_t> pids;
    for (unsigned n = 1; n <= servers; ++n) pids.push_back(cluster.pid(n));
    auto anyExited = [&] {
      for (pid_t pid : pids) {
        if (Exited(pid)) return true;
      }
      return false;
    };
    if (gFreeze) DrawClientWait(rng);
    std::atomic<bool> stop{false};
    // The threads whose load a request left unanswered while a server was frozen (or before the
    // freeze ended): what the freeze cut short.
    std::atomic<bool> thawed{!gFreeze};
    Cuts cut;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      const uint32_t s = static_cast<uint32_t>(rng());
      pool.emplace_back([&, t, s] {
        Load load(cluster, models[t], t, s, false, true);
        load.Run(stop);
        if (!thawed.load()) cut.Add(load.Last());
      });
    }
    // The freeze comes before the kill, while the load goes on; an early exit continues the
    // server too.
    e2e::FrozenProcess frozen;
    std::string froze;
    if (gFreeze) {
      const int lead = std::uniform_int_distribution<int>(200, 1200)(rng);
      const unsigned first = 1 + static_cast<unsigned>(rng() % servers);
      const int ms = FreezeMs(rng, budgetMs, rng() % 2 == 0);
      const int runOn = std::uniform_int_distribution<int>(300, 1500)(rng);
      Sleep(lead);
      // One whose point fired already leaves the freeze to the next one still running.
      unsigned f = first;
      for (unsigned k = 0; k < servers && Exited(cluster.pid(f)); ++k) f = f % servers + 1;
      froze = " freeze=" + std::to_string(f) + ":" + std::to_string(ms) +
              "ms/wait=" + std::to_string(gClientWaitMs.load() / 1000) + "s";
      if (Exited(cluster.pid(f))) {
        froze += "(all gone before)";
      } else {
        if (!frozen.Freeze(cluster.pid(f))) froze += "(not all threads stopped)";
        Sleep(ms);
        frozen.Thaw();
        Sleep(runOn);
      }
      thawed = true;
      phases.Mark("freeze");
    }
    bool fired = false;
    unsigned victim = 0;
    if (armed) {
      for (int k = 0; k < 500 && !anyExited(); ++k) std::this_thread::sleep_for(e2e::kPoll);  // 10 s
      fired = anyExited();
      for (unsigned n = 1; n <= servers && fired; ++n) {
        if (Exited(pids[n - 1])) victim = n;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2500)(rng)));
      victim = 1 + static_cast<unsigned>(rng() % servers);
    }
    if (victim != 0) cluster.KillServer(victim);
    // The others run on a moment without their peer, then die too.
    if (servers > 1) std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    for (unsigned n = 1; n <= servers; ++n) cluster.KillServer(n);
    stop = true;
    for (std::thread& th : pool) th.join();
    phases.Mark("load");
    unsetenv("ORVU_KILL_POINT");
    std::vector<size_t> settledBefore;
    std::vector<size_t> linksBefore;
    for (unsigned n = 1; n <= servers; ++n) {
      const std::string log = e2e::Slurp(cluster.log_path(n));
      settledBefore.push_back(e2e::Count(log, settledLine));
      linksBefore.push_back(e2e::Count(log, linksLine));
    }
    if (!startAll(round, "restart")) return 2;
    phases.Mark("restart");
    // Start-up settled the intents before serving, the rmdir records at the redo pass's first
    // cycle, and the move records once their peers answered.
    bool settled = true;
    for (unsigned n = 1; n <= servers; ++n) settled = WaitForLine(cluster, n, settledLine, settledBefore[n - 1] + 1) && settled;
    bool linksResolved = true;
    for (unsigned n = 1; n <= servers; ++n) {
      linksResolved = WaitForLine(cluster, n, linksLine, linksBefore[n - 1] + 1) && linksResolved;
    }
    bool resolved = false;
    for (int k = 0; k < e2e::kPollRounds && !resolved; ++k) {
      resolved = true;
      for (unsigned n = 1; n <= servers; ++n) resolved = resolved && e2e::moves::OpenRecords(cluster.meta_dir(n)) == 0;
      if (!resolved) std::this_thread::sleep_for(e2e::kPoll);
    }
    phases.Mark("settle");
    size_t attrsRead = 0;
    const std::vector<std::string> attrFindings = CheckAttributes(cluster, models, &attrsRead);
    phases.Mark("attrs");
    std::vector<unsigned> all;
    for (unsigned n = servers; n >= 1; --n) all.push_back(n);
    const std::vector<int> stopped = cluster.StopServers(all);
    for (size_t i = 0; i < all.size(); ++i) {
      if (stopped[i] != 0) {
        std::printf("round %ld: unclean stop of server %u\n", round, all[i]);
        ++findings;
      }
    }
    phases.Mark("stop");
    std::vector<std::string> found = Check(cluster, models, false);
    found.insert(found.end(), attrFindings.begin(), attrFindings.end());
    phases.Mark("check");
    size_t acked = 0;
    size_t spread = 0;
    for (const Model& m : models) {
      acked += m.files.size() + m.dirs.size();
      for (const auto& [id, d] : m.dirs) spread += d.ei.owner_node_id != 1;
    }
    std::vector<std::string> fresh;
    for (const std::string& f : found) {
      if (seen.insert(f).second) fresh.push_back(f);
    }
    if (!settled) fresh.push_back("the rmdir redo pass did not run at start");
    if (!resolved) {
      fresh.push_back("move records left after the restart");
      ShowLeftRecords(cluster, servers);
    }
    if (!linksResolved) fresh.push_back("far links left after the restart");
    std::string killed = armed ? std::string(point) : std::string("random");
    if (armed && !fired) killed += "(not reached)";
    if (servers > 1 && victim != 0) killed += " server=" + std::to_string(victim);
    killed += froze;
    if (gFreeze) killed += cut.Text();
    std::printf("round %ld kill=%s entries=%zu%s attrs_read=%zu findings=%zu%s\n", round, killed.c_str(), acked,
                servers > 1 ? (" far_dirs=" + std::to_string(spread)).c_str() : "", attrsRead, fresh.size(),
                phases.Text().c_str());
    for (const std::string& f : fresh) std::printf("  finding: %s\n", f.c_str());
    ShowLogs(cluster, fresh);
    std::fflush(stdout);
    findings += fresh.size();
    ++done;
    if (gStopAtFinding && !fresh.empty()) {
      std::printf("crash rounds=%ld findings=%zu (stopped at the first)\n", done, findings);
      return 1;
    }
    // The next round starts from this one's stopped servers.
  }
  if (!startAll(-1, "start before collection")) return 2;

  // Collection drains: every acknowledged unlink's chunk goes.
  bool drained = false;
  for (int k = 0; k < e2e::kPollRounds && !drained; ++k) {
    drained = true;
    for (const Model& m : models) {
      for (const std::string& eid : m.unlinked) {
        drained = drained && (m.maybe_binned.count(eid) != 0 || !cluster.oss().store().Get(eid, kTarget).has_value());
      }
    }
    if (!drained) std::this_thread::sleep_for(e2e::kPoll);
  }
  for (unsigned n = servers; n >= 1; --n) {
    if (cluster.StopServer(n) != 0) ++findings;
  }
  std::vector<std::string> last = Check(cluster, models, true);
  for (const std::string& f : last) std::printf("  finding after collection: %s\n", f.c_str());
  ShowLogs(cluster, last);
  findings += last.size();
  size_t binned = 0;
  size_t restored = 0;
  for (const Model& m : models) {
    binned += m.binned.size();
    restored += m.restores;
  }
  std::printf("crash server starts=%zu binned=%zu restored=%zu\n", starts, binned, restored);
  std::printf("crash rounds=%ld findings=%zu\n", done, findings);
  return findings == 0 ? 0 : 1;
}
