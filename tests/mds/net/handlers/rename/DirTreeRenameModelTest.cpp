// Directory renames over a tree spread across two metadata servers, against a model: the tree
// must stay a tree. Server A (node 3) runs the client's rename through its own acceptor, listener
// and factory (tests/mds/net/MirrorRig.h) over a real store, and reaches itself through the local
// node's in-process connections, as the server does; server B (node 4) is a second real store in
// this process whose requests run through B's own factory and handlers (TwoStoresRig.h). A
// directory's inode lives on either server, its name in its parent, on the parent's server.
//
// The renames start at A (the owner of the source directory, which is where a client sends them)
// and go within a directory, to another directory of A, to a directory of B, onto a taken name,
// into the moved directory itself or one of its descendants (the walk up crossing the servers
// both ways), onto their own name. B may lose its answer to the insert or to the parent update,
// or get the insert twice; the client repeats a finished move. After every step: each directory
// holds exactly the model's names with the right ids and owners and counts them; each inode's
// parent pointer is its model parent; walking the real names down from the root reaches every
// directory once, and walking the real parent pointers up reaches the root without a loop; no
// move record is left open on either server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "common/nodes/LocalNodeConnPool.h"
#include "common/nodes/MetaTools.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/TwoStoresRig.h"

namespace dirtreemove {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using twostores::kNodeA;
using twostores::kNodeB;

constexpr uint32_t kClientId = 77;
constexpr uint16_t kLinkAware = 0x20;
const std::string kRoot = MetaTools::kRootDirId;
// Few names, so that moves often meet a taken one.
const std::vector<std::string> kNames = {"a", "b", "c", "d", "e"};
// Every name a directory may hold: the random ones and those of the fixed tree.
const std::vector<std::string> kProbed = {"a", "b", "c", "d", "e", "k", "m", "n", "x", "y", "z"};

// What B does with the next request of the kind.
// kLoseParentAnswers loses the answers to the undo too, which leaves the move's record to the
// timer's recovery (run once the answers come again) or to the client's retry, which ends it first.
enum class Fate { kAnswer, kLoseInsertAnswer, kInsertTwice, kLoseParentAnswer, kLoseParentAnswers };

const char* FateText(Fate f) {
  switch (f) {
    case Fate::kLoseInsertAnswer: return " insert answer lost";
    case Fate::kInsertTwice: return " insert twice";
    case Fate::kLoseParentAnswer: return " parent answer lost";
    case Fate::kLoseParentAnswers: return " parent answers lost";
    default: return "";
  }
}

struct Dir {
  uint32_t server = kNodeA;  // keeps the inode and the names in it
  std::string parent;        // empty for the root
  std::map<std::string, std::string> children;  // name -> id
};

// One directory as the stores show it.
struct RealDir {
  bool found = false;
  std::string parent;
  uint32_t parent_owner = 0;
  uint32_t subdirs = 0;
  std::map<std::string, std::pair<std::string, uint32_t>> names;  // name -> (id, owner)
  std::vector<std::string> not_dirs;
};

class DirTreeRenameModelTest : public twostores::TwoStoresTest {
 protected:
  void SetUp() override {
    if (!twostores::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    ASSERT_NO_FATAL_FAILURE(SetUpStores("dirtree"));
    rig_->script.answer = [this](const PeerMsg& m) { return ServeOnB(m); };
    RegisterAAtB(rig_->port);
    // A reaches itself as the server does: its own record with in-process connections, whose
    // workers run A's factory while A's worker waits for them.
    std::list<NicAddress> lo(rig_->app.local_nics->begin(), rig_->app.local_nics->end());
    self_ = std::make_shared<LocalNode>("mds-a", kNodeA, 0, rig_->port);
    self_->SetPools(std::make_unique<LocalNodeConnPool>(*self_, lo), std::make_unique<LocalNodeConnPool>(*self_, lo));
    self_->set_node_type(NodeType::kMds);
    self_->SetVersion(1, "7.3.0.0.B.R");
    rig_->app.mds.SetLocalNode(self_);
    // A move that could not end leaves its record to the recovery's timer: here RunTimer.
    RenameMsgEx::retry_scheduler_hook = [this](uint64_t, std::function<void()> task) {
      timer_.push_back(std::move(task));
      return true;
    };

    MakeDirOn(kNodeA, kRoot, kRoot, kNodeA);
    dirs_[kRoot] = Dir{kNodeA, "", {}};
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    RenameMsgEx::retry_scheduler_hook = nullptr;
    RenameMsgEx::ResetDirMoveRecovery();
    if (!rig_) return;
    client_.reset();
    rig_->app.mds.SetLocalNode(nullptr);
    self_.reset();
    rig_.reset();
    b_app_->mds.DelNode(kNodeA);
    a_node_.reset();
    TearDownStores();
  }

  PeerAction ServeOnB(const PeerMsg& m) {
    const uint16_t type = m.header.msg_type;
    if (type == PeerInfoMsg::kMsgType) return PeerAction::None();
    ++b_got_[type];
    std::string out = RunOnB(m.bytes, NodeType::kMds, kNodeA, "127.0.0.1");
    if (type == MovingDirInsertMsg::kMsgType && fate_ == Fate::kInsertTwice) {
      fate_ = Fate::kAnswer;
      // The same request again, as a sender's retry brings it: what the source hears.
      out = RunOnB(m.bytes, NodeType::kMds, kNodeA, "127.0.0.1");
    }
    if (type == UpdateDirParentMsg::kMsgType && fate_ == Fate::kLoseParentAnswers) {
      lost_all_ = true;
      return PeerAction::Close();
    }
    if ((type == MovingDirInsertMsg::kMsgType && fate_ == Fate::kLoseInsertAnswer) ||
        (type == UpdateDirParentMsg::kMsgType && fate_ == Fate::kLoseParentAnswer)) {
      fate_ = Fate::kAnswer;
      return PeerAction::Close();
    }
    if (out.empty()) return PeerAction::None();
    return PeerAction::Raw(std::vector<char>(out.begin(), out.end()));
  }

  // A directory inode on server, its parent pointer at (parent, parent_owner); run in A's
  // directory.
  void MakeDirOn(uint32_t server, const std::string& id, const std::string& parent, uint32_t parent_owner) {
    if (server == kNodeB) {
      OnB([&] { MakeDirAtB(id, parent, parent_owner); });
      return;
    }
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, 1000, 100, kNodeA, 0, 0, *p, false, false, false, 0);
    d.SetParentInfo(parent, parent_owner);
    MakeParents(PersistFS::CalcDirDentriesPath(id, false));
    MakeParents(PersistFS::CalcInodePath(id, false));
    EXPECT_EQ(store_->MakeDir(d), OrvuErr::OK) << id;
  }
  template <class Fn>
  void On(uint32_t server, Fn fn) {
    if (server == kNodeB) {
      OnB(fn);
    } else {
      fn();
    }
  }
  // A new directory id named name in parent, its inode on server.
  void AddDir(const std::string& id, const std::string& parent, const std::string& name, uint32_t server) {
    const Dir& p = dirs_.at(parent);
    MakeDirOn(server, id, parent, p.server);
    Dentry d(DirEntryType::kDirectory, name, id, server);
    On(p.server, [&] {
      std::shared_ptr<DirInode> dir = DirOf(p.server, parent);
      ASSERT_NE(dir, nullptr) << parent;
      EXPECT_EQ(dir->CreateDentry(d, "", false), OrvuErr::OK) << parent << "/" << name;
    });
    dirs_[id] = Dir{server, parent, {}};
    dirs_[parent].children[name] = id;
  }

  bool Below(const std::string& id, const std::string& top) const {
    std::string at = id;
    for (size_t i = 0; i <= dirs_.size() && !at.empty(); ++i) {
      if (at == top) return true;
      at = dirs_.at(at).parent;
    }
    return false;
  }
  std::vector<std::string> Subtree(const std::string& top) const {
    std::vector<std::string> out;
    for (const auto& [id, d] : dirs_) {
      if (Below(id, top)) out.push_back(id);
    }
    return out;
  }

  // What the rename of from/name to to/new_name must answer.
  OrvuErr Expected(const std::string& from, const std::string& name, const std::string& to,
                   const std::string& new_name) const {
    const std::string moved = dirs_.at(from).children.at(name);
    const auto& taken = dirs_.at(to).children;
    if (from == to) {
      if (name == new_name) return OrvuErr::OK;
      return taken.count(new_name) != 0 ? OrvuErr::AlreadyExist : OrvuErr::OK;
    }
    if (Below(to, moved)) return OrvuErr::InvalidArgument;
    return taken.count(new_name) != 0 ? OrvuErr::AlreadyExist : OrvuErr::OK;
  }
  void Apply(const std::string& from, const std::string& name, const std::string& to, const std::string& new_name) {
    const std::string moved = dirs_[from].children.at(name);
    dirs_[from].children.erase(name);
    dirs_[to].children[new_name] = moved;
    dirs_[moved].parent = to;
  }

  OrvuErr SendRename(const std::string& from, const std::string& name, const std::string& to,
                     const std::string& new_name) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kDirectory;
    req.from = EntryInfo(dirs_.at(from).server, kRoot, from, from, DirEntryType::kDirectory, 0);
    req.to = EntryInfo(dirs_.at(to).server, kRoot, to, to, DirEntryType::kDirectory, 0);
    req.old_name = name;
    req.new_name = new_name;
    req.AddFeatureFlag(kLinkAware);
    Reply r = rig_->Call(client_.get(), req);
    EXPECT_EQ(r.type(), RenameRespMsg::kMsgType) << r.text();
    return r.type() == RenameRespMsg::kMsgType ? static_cast<OrvuErr>(r.code()) : OrvuErr::InternalError;
  }

  // One rename from A's directory from; checked against the model, with the client's retry after
  // a lost answer and, when repeat, the client's repeat of a move that ended.
  OrvuErr Move(const std::string& what, const std::string& from, const std::string& name, const std::string& to,
               const std::string& new_name, Fate fate = Fate::kAnswer, bool repeat = false, bool retry_first = false) {
    SCOPED_TRACE(what);
    EXPECT_EQ(dirs_.at(from).server, kNodeA) << "a rename starts at the source's owner";
    const OrvuErr expected = Expected(from, name, to, new_name);
    fate_ = fate;
    OrvuErr err = SendRename(from, name, to, new_name);
    fate_used_ = fate != Fate::kAnswer && (fate_ == Fate::kAnswer || lost_all_);
    fate_ = Fate::kAnswer;
    lost_all_ = false;
    if (fate != Fate::kAnswer && err != expected) {
      // A failure the client sees must have changed nothing; its retry then decides. A record
      // left open is ended by the timer, or by the retry itself when retry_first.
      EXPECT_NE(err, OrvuErr::OK) << "lost answer turned a refusal into success";
      left_open_ = !rename_dir::MoveIntentStore(app_.dir).List().empty();
      if (!retry_first) RunTimer();
      Check(what + " (failed attempt " + OrvuErrToStr(err) + ")", retry_first);
      if (HasFailure()) return err;
      err = SendRename(from, name, to, new_name);
    }
    RunTimer();
    EXPECT_EQ(err, expected) << "got " << OrvuErrToStr(err) << " want " << OrvuErrToStr(expected);
    ++answers_[err];
    if (err == OrvuErr::OK && expected == OrvuErr::OK) Apply(from, name, to, new_name);
    Check(what);
    if (repeat && err == OrvuErr::OK && from != to && !HasFailure()) {
      // The first answer lost on its way to the client: the same request again must not move
      // anything a second time.
      const OrvuErr again = SendRename(from, name, to, new_name);
      RunTimer();
      EXPECT_TRUE(again == OrvuErr::OK || again == OrvuErr::NotDir || again == OrvuErr::DontExist)
          << "repeat answered " << OrvuErrToStr(again);
      Check(what + " repeated");
    }
    return err;
  }

  RealDir ReadDir(const std::string& id, uint32_t server) {
    RealDir out;
    On(server, [&] {
      std::shared_ptr<DirInode> dir = DirOf(server, id);
      if (!dir) return;
      out.found = true;
      dir->GetParentInfo(&out.parent, &out.parent_owner);
      {
        std::shared_lock lock(dir->lock());
        out.subdirs = dir->disk_inode().nr_subdirs;
      }
      for (const std::string& n : kProbed) {
        auto [err, d] = dir->GetDentry(n);
        if (err != OrvuErr::OK || !d) continue;
        if (d->type() != DirEntryType::kDirectory) out.not_dirs.push_back(n);
        out.names[n] = {d->eid(), d->owner()};
      }
    });
    return out;
  }

  // Runs the recovery's tasks as its timer would, the ones they schedule included (bounded).
  void RunTimer() {
    for (int round = 0; round < 8 && !timer_.empty(); ++round) {
      std::vector<std::function<void()>> due;
      due.swap(timer_);
      for (auto& task : due) task();
    }
    EXPECT_TRUE(timer_.empty()) << "the recovery keeps rescheduling itself";
  }

  // open_records_allowed: a record may wait for the client's retry.
  void Check(const std::string& what, bool open_records_allowed = false) {
    SCOPED_TRACE(what);
    std::map<std::string, RealDir> real;
    for (const auto& [id, d] : dirs_) real[id] = ReadDir(id, d.server);
    for (const auto& [id, d] : dirs_) {
      const RealDir& r = real[id];
      ASSERT_TRUE(r.found) << "no inode of " << id << " at " << d.server;
      EXPECT_TRUE(r.not_dirs.empty()) << id << " holds a non-directory " << r.not_dirs.front();
      if (!d.parent.empty()) {
        EXPECT_EQ(r.parent, d.parent) << "parent pointer of " << id;
        EXPECT_EQ(r.parent_owner, dirs_.at(d.parent).server) << "parent owner of " << id;
      }
      EXPECT_EQ(r.subdirs, d.children.size()) << "subdirectory count of " << id;
      for (const std::string& n : kProbed) {
        auto want = d.children.find(n);
        auto got = r.names.find(n);
        if (want == d.children.end()) {
          EXPECT_TRUE(got == r.names.end()) << id << "/" << n << " holds " << got->second.first;
          continue;
        }
        ASSERT_TRUE(got != r.names.end()) << id << "/" << n << " lost " << want->second;
        EXPECT_EQ(got->second.first, want->second) << id << "/" << n;
        EXPECT_EQ(got->second.second, dirs_.at(want->second).server) << "owner in " << id << "/" << n;
      }
    }
    // Down the real names from the root: each directory once, and nothing the model lacks.
    std::map<std::string, int> reached;
    std::vector<std::string> todo = {kRoot};
    for (size_t i = 0; i < todo.size() && i <= 4 * dirs_.size(); ++i) {
      const std::string id = todo[i];
      if (++reached[id] > 1) continue;
      auto it = real.find(id);
      ASSERT_TRUE(it != real.end()) << "a name reaches " << id << ", which the tree lacks";
      for (const auto& [n, entry] : it->second.names) todo.push_back(entry.first);
    }
    for (const auto& [id, d] : dirs_) {
      EXPECT_EQ(reached[id], 1) << id << " reached from the root this often";
    }
    // Up the real parent pointers: the root, without a loop.
    for (const auto& [id, d] : dirs_) {
      std::string at = id;
      size_t steps = 0;
      while (at != kRoot && steps <= dirs_.size()) {
        auto it = real.find(at);
        ASSERT_TRUE(it != real.end()) << "parent chain of " << id << " leaves the tree at " << at;
        at = it->second.parent;
        ++steps;
      }
      EXPECT_EQ(at, kRoot) << "parent chain of " << id << " loops";
    }
    // Every move ended: no record is left for a later recovery.
    if (open_records_allowed) return;
    std::vector<std::string> open = rename_dir::MoveIntentStore(app_.dir).List();
    EXPECT_TRUE(open.empty()) << "open move record at A " << open.front();
    std::vector<std::string> b_open = rename_dir::MoveIntentStore(b_meta_).List();
    EXPECT_TRUE(b_open.empty()) << "open move record at B " << b_open.front();
  }

  std::shared_ptr<LocalNode> self_;
  std::map<std::string, Dir> dirs_;
  Fate fate_ = Fate::kAnswer;
  bool fate_used_ = false;  // B met the last move's fate
  std::map<OrvuErr, int> answers_;
  std::map<uint16_t, int> b_got_;
  std::vector<std::function<void()>> timer_;  // the recovery's tasks, run by RunTimer
  bool lost_all_ = false;
  bool left_open_ = false;  // the last failed attempt left its record open
};

// ---- Random trees and moves.

class DirTreeRenameSeeds : public DirTreeRenameModelTest, public testing::WithParamInterface<uint32_t> {
 protected:
  void Grow(std::mt19937& rng, int count) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int made = 0; made < count;) {
      std::vector<std::string> ids;
      for (const auto& [id, d] : dirs_) ids.push_back(id);
      const std::string parent = ids[pick(ids.size())];
      const std::string name = kNames[pick(kNames.size())];
      if (dirs_[parent].children.count(name) != 0) continue;
      AddDir("T" + std::to_string(++made), parent, name, pick(2) == 0 ? kNodeA : kNodeB);
    }
  }

  void Step(std::mt19937& rng, int step) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    if (pick(10) == 0) {
      // A store object made anew over its directory and database: what it shows is on disk.
      const bool at_a = pick(2) == 0;
      if (at_a) {
        store_ = std::make_unique<MetaStore>(1024000);
        app_.store = store_.get();
      } else {
        OnB([&] {
          b_store_ = std::make_unique<MetaStore>(1024000);
          b_store_app_->store = b_store_.get();
        });
      }
      return Check("step " + std::to_string(step) + (at_a ? ": reload A" : ": reload B"));
    }
    std::vector<std::string> sources;
    for (const auto& [id, d] : dirs_) {
      if (d.server == kNodeA && !d.children.empty()) sources.push_back(id);
    }
    if (sources.empty()) return;
    const std::string from = sources[pick(sources.size())];
    const Dir& src = dirs_.at(from);
    auto child = src.children.begin();
    std::advance(child, static_cast<long>(pick(src.children.size())));
    const std::string name = child->first;
    const std::string moved = child->second;
    std::string to;
    switch (pick(8)) {
      case 0: to = from; break;
      case 1: to = moved; break;
      case 2:
      case 3: {
        const std::vector<std::string> below = Subtree(moved);
        to = below[pick(below.size())];
        break;
      }
      case 4: to = kRoot; break;
      default: {
        auto it = dirs_.begin();
        std::advance(it, static_cast<long>(pick(dirs_.size())));
        to = it->first;
      }
    }
    const std::string new_name = kNames[pick(kNames.size())];
    const Fate fate = pick(3) == 0 ? static_cast<Fate>(1 + pick(4)) : Fate::kAnswer;
    const bool repeat = pick(4) == 0;
    const bool retry_first = pick(2) == 0;
    const std::string what = "step " + std::to_string(step) + ": " + from + "/" + name + " (" + moved + "@" +
                             std::to_string(dirs_.at(moved).server) + ") -> " + to + "@" +
                             std::to_string(dirs_.at(to).server) + "/" + new_name + FateText(fate) +
                             (repeat ? " repeated" : "") + (retry_first ? " retried first" : "");
    Move(what, from, name, to, new_name, fate, repeat, retry_first);
  }
};

// ORVU_DIR_TREE_MODEL_SEED moves every seed by its value, to try other runs.
uint32_t SeedOffset() {
  const char* text = std::getenv("ORVU_DIR_TREE_MODEL_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

TEST_P(DirTreeRenameSeeds, TheTreeStaysATreeOverBothServers) {
  const uint32_t seed = GetParam() + SeedOffset();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  Grow(rng, 16);
  ASSERT_NO_FATAL_FAILURE(Check("grown"));
  for (int step = 0; step < 120 && !HasFailure(); ++step) Step(rng, step);
  // A walk that never reached B, or never moved or refused, would check little.
  if (!HasFailure()) {
    EXPECT_GT(b_got_[MovingDirInsertMsg::kMsgType] + b_got_[UpdateDirParentMsg::kMsgType], 0) << "nothing reached B";
    EXPECT_GT(answers_[OrvuErr::OK], 0) << "nothing moved";
    EXPECT_GT(answers_[OrvuErr::InvalidArgument], 0) << "no move below itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, DirTreeRenameSeeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

// ---- Fixed moves over one small tree whose chains cross the servers:
//   root@A: a -> A1@A, b -> A2@A, c -> B1@B
//   A1:     x -> X@B, y -> Y@A (empty)
//   X@B:    k -> K@A          (the name on B, the inode on A)
//   K@A:    m -> M@B          (the name on A again)
//   B1@B:   e -> E@B (empty)

struct FixedMove {
  const char* label;
  const char* from;
  const char* name;
  const char* to;
  const char* new_name;
  Fate fate;
  OrvuErr want;
  bool retry_first = false;
};

std::ostream& operator<<(std::ostream& os, const FixedMove& m) { return os << m.label; }

class DirTreeRenameCases : public DirTreeRenameModelTest, public testing::WithParamInterface<FixedMove> {};

TEST_P(DirTreeRenameCases, AnswersAndKeepsTheTree) {
  AddDir("A1", kRoot, "a", kNodeA);
  AddDir("A2", kRoot, "b", kNodeA);
  AddDir("B1", kRoot, "c", kNodeB);
  AddDir("X", "A1", "x", kNodeB);
  AddDir("Y", "A1", "y", kNodeA);
  AddDir("K", "X", "k", kNodeA);
  AddDir("M", "K", "m", kNodeB);
  AddDir("E", "B1", "e", kNodeB);
  ASSERT_NO_FATAL_FAILURE(Check("built"));
  const FixedMove& m = GetParam();
  const OrvuErr err = Move(m.label, m.from, m.name, m.to, m.new_name, m.fate, true, m.retry_first);
  EXPECT_EQ(err, m.want) << OrvuErrToStr(err);
  // Otherwise the case would not test what it names.
  if (m.fate != Fate::kAnswer) {
    EXPECT_TRUE(fate_used_) << "B never met the fate";
    if (m.fate == Fate::kLoseParentAnswers) {
      EXPECT_TRUE(left_open_) << "no record was left to end";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirTreeRenameCases,
    testing::Values(
        FixedMove{"IntoItself", "A1", "x", "X", "n", Fate::kAnswer, OrvuErr::InvalidArgument},
        FixedMove{"IntoChildNamedOnTheOtherServer", "A1", "x", "K", "n", Fate::kAnswer, OrvuErr::InvalidArgument},
        FixedMove{"IntoGrandchildNamedBackHere", "A1", "x", "M", "n", Fate::kAnswer, OrvuErr::InvalidArgument},
        FixedMove{"TopDirIntoItsDeepestDescendant", MetaTools::kRootDirId, "a", "M", "n", Fate::kAnswer, OrvuErr::InvalidArgument},
        FixedMove{"LocalInodeIntoItsChild", "K", "m", "M", "n", Fate::kAnswer, OrvuErr::InvalidArgument},
        FixedMove{"OntoAnEmptyDirOfTheOtherServer", "A1", "x", "B1", "e", Fate::kAnswer, OrvuErr::AlreadyExist},
        FixedMove{"OntoAnEmptyDirOfTheSameDir", "A1", "x", "A1", "y", Fate::kAnswer, OrvuErr::AlreadyExist},
        FixedMove{"OntoAnEmptyDirOfTheSameServer", "K", "m", "A1", "y", Fate::kAnswer, OrvuErr::AlreadyExist},
        FixedMove{"OntoItself", "A1", "x", "A1", "x", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"WithinItsDir", "A1", "x", "A1", "z", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"TopDirWithinTheRoot", MetaTools::kRootDirId, "a", MetaTools::kRootDirId, "z", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"LocalInodeToAnotherDirHere", "A1", "y", "A2", "y", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"OtherServersInodeToAnotherDirHere", "K", "m", "A2", "m", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"SubtreeToTheOtherServer", "A1", "x", "B1", "n", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"LocalInodeToTheOtherServer", "A1", "y", "E", "n", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"SubtreeIntoTheRoot", "A1", "x", MetaTools::kRootDirId, "n", Fate::kAnswer, OrvuErr::OK},
        FixedMove{"InsertAnswerLost", "A1", "x", "B1", "n", Fate::kLoseInsertAnswer, OrvuErr::OK},
        FixedMove{"InsertTwice", "A1", "x", "B1", "n", Fate::kInsertTwice, OrvuErr::OK},
        FixedMove{"ParentAnswerLost", "A1", "x", "A2", "n", Fate::kLoseParentAnswer, OrvuErr::OK},
        FixedMove{"ParentAnswersLostTimerEnds", "A1", "x", "A2", "n", Fate::kLoseParentAnswers, OrvuErr::OK},
        FixedMove{"ParentAnswersLostRetryEnds", "A1", "x", "A2", "n", Fate::kLoseParentAnswers, OrvuErr::OK, true},
        FixedMove{"RefusedInsertAnswerLost", "A1", "x", "B1", "e", Fate::kLoseInsertAnswer, OrvuErr::AlreadyExist},
        FixedMove{"RefusedParentAnswerLost", "A1", "x", MetaTools::kRootDirId, "b", Fate::kLoseParentAnswer, OrvuErr::AlreadyExist}),
    [](const testing::TestParamInfo<FixedMove>& info) { return std::string(info.param.label); });

}  // namespace dirtreemove
