// Moves between two metadata servers against a model: server A (node 3) runs the client's rename
// through its own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real store;
// server B (node 4) is a second real store in this process, its requests run by B's own factory
// and handlers on the thread of the scripted peer that stands at B's registered address. Both
// stores live in the process's working directory, the metadata directory: a request of A to B
// switches it to B's for the time B works (A waits for its answer meanwhile and touches no file).
//
// Random steps with fixed seeds: files and directories made on either server, hard links and
// unlinks at A through its handlers, moves from A into B of files (inlined, with an inode record
// of their own, hard-linked, held open; on the whole-file road and the open-file road) and of
// directories (whose inodes B keeps), onto free names, onto files (replaced) and onto directories
// (refused). B's answer to an insert may be lost after the insert ran, or the insert may reach B
// twice; B's store object may be reloaded between steps. After every step: every name on either
// server holds exactly the entry the model says; file inodes are where they belong with the
// link count of their names; no move record of A is left open; a replaced file has its disposal
// record and no entry a living name reaches has one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/nodes/MetaTools.h"
#include "mds/kv/KvConstants.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/TwoStoresRig.h"

namespace crossmove {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

using twostores::kNodeA;
using twostores::kNodeB;
constexpr uint32_t kClientId = 77;
const std::vector<std::string> kDirsA = {"A1", "A2"};
const std::vector<std::string> kDirsB = {"B1", "B2"};
const std::vector<std::string> kNames = {"a", "b", "c", "d", "e"};

// What B does with the next insert it gets (2041, 2061, 2043).
enum class Fate { kAnswer, kLoseAnswer, kTwice };

struct Entry {
  std::string eid;
  bool dir = false;
  bool rof = false;      // a name at B of a file whose inode stayed at A
  bool arrived = false;  // a name at B that a move from A made
  bool operator==(const Entry&) const = default;
};
// (server, directory id, name)
using Name = std::tuple<uint32_t, std::string, std::string>;

class CrossMoveModelTest : public twostores::TwoStoresTest {
 protected:
  void SetUp() override {
    if (!twostores::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    ASSERT_NO_FATAL_FAILURE(SetUpStores("cross"));
    rig_->script.answer = [this](const PeerMsg& m) { return ServeOnB(m); };
    RegisterAAtB(rig_->port);

    for (const std::string& id : kDirsA) NewDir(id);
    OnB([&] {
      for (const std::string& id : kDirsB) MakeDirAtB(id, MetaTools::kRootDirId, kNodeB);
    });
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    if (!rig_) return;
    client_.reset();
    rig_.reset();
    b_app_->mds.DelNode(kNodeA);
    a_node_.reset();
    TearDownStores();
  }

  PeerAction ServeOnB(const PeerMsg& m) {
    std::vector<char> extra;
    const uint16_t type = m.header.msg_type;
    // The connection's greeting answers nothing.
    if (type == PeerInfoMsg::kMsgType) return PeerAction::None();
    if (type == MovingFileInsertMsg::kMsgType) {
      NetMessageFactory factory;
      std::unique_ptr<NetMessage> msg = factory.CreateMessage(m.bytes.data(), m.bytes.size());
      auto* insert = dynamic_cast<MovingFileInsertMsg*>(msg.get());
      if (insert == nullptr) return PeerAction::Close();
      if (insert->IsFeatureFlagSet(MovingFileInsertMsg::kFlagSessions) && insert->session_len > 0) {
        extra.resize(insert->session_len);
        if (!m.read_more(extra.data(), extra.size())) return PeerAction::Close();
      }
      if (insert->IsFeatureFlagSet(MovingFileInsertMsg::kFlagXattrStream) && !twostores::TakeAttrStream(m, &extra)) {
        return PeerAction::Close();
      }
    }
    const bool insert = type == MovingFileInsertMsg::kMsgType || type == MovingDentryInsertMsg::kMsgType ||
                        type == MovingDirInsertMsg::kMsgType;
    ++b_got_[type];
    std::string out = RunOnB(m.bytes, NodeType::kMds, kNodeA, "127.0.0.1", extra);
    if (insert && fate_ == Fate::kTwice) {
      fate_ = Fate::kAnswer;
      ++b_got_[type];
      // The same request again, as a sender's retry brings it: what the source hears.
      out = RunOnB(m.bytes, NodeType::kMds, kNodeA, "127.0.0.1", extra);
    }
    if (insert && fate_ == Fate::kLoseAnswer) {
      fate_ = Fate::kAnswer;
      return PeerAction::Close();
    }
    if (out.empty()) return PeerAction::None();
    return PeerAction::Raw(std::vector<char>(out.begin(), out.end()));
  }

  static EntryInfo DirEi(uint32_t server, const std::string& id) {
    return EntryInfo(server, "root", id, id, DirEntryType::kDirectory, 0);
  }
  OrvuErr Rename(const std::string& from_dir, const std::string& from, const std::string& to_dir,
                 const std::string& to, bool dir, uint16_t features) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = dir ? DirEntryType::kDirectory : DirEntryType::kRegularFile;
    req.from = DirEi(kNodeA, from_dir);
    req.to = DirEi(kNodeB, to_dir);
    req.old_name = from;
    req.new_name = to;
    req.AddFeatureFlag(features);
    Reply r = rig_->Call(client_.get(), req);
    EXPECT_EQ(r.type(), RenameRespMsg::kMsgType) << r.text();
    return r.type() == RenameRespMsg::kMsgType ? static_cast<OrvuErr>(r.code()) : OrvuErr::InternalError;
  }
  OrvuErr Unlink(const std::string& dir, const std::string& name) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = DirEi(kNodeA, dir);
    req.name = name;
    return static_cast<OrvuErr>(rig_->Call(client_.get(), req).code());
  }
  OrvuErr Link(const std::string& dir, const std::string& name, const std::string& to) {
    auto [err, d] = DirOf(kNodeA, dir)->GetDentry(name);
    if (err != OrvuErr::OK || !d) return err;
    HardlinkMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from = d->FetchEi(dir);
    req.from_dir = DirEi(kNodeA, dir);
    req.from_name = name;
    req.to_dir = DirEi(kNodeA, dir);
    req.to_name = to;
    return static_cast<OrvuErr>(rig_->Call(client_.get(), req).code());
  }

  int LinksOf(const std::string& eid) const {
    int n = 0;
    for (const auto& [name, e] : names_) n += e.eid == eid && !e.dir ? 1 : 0;
    return n;
  }
  std::vector<Name> Held(uint32_t server, bool dir) const {
    std::vector<Name> out;
    for (const auto& [name, e] : names_) {
      if (std::get<0>(name) == server && e.dir == dir && !e.rof) out.push_back(name);
    }
    return out;
  }

  // Every name of either server, each file's inode and link count, A's open move records and
  // the disposal records, against the model.
  void Check(const std::string& what) {
    SCOPED_TRACE(what);
    auto check_dirs = [&](uint32_t server, const std::vector<std::string>& dirs) {
      for (const std::string& id : dirs) {
        std::shared_ptr<DirInode> dir = DirOf(server, id);
        ASSERT_NE(dir, nullptr) << id;
        for (const std::string& n : kNames) {
          auto [err, d] = dir->GetDentry(n);
          auto it = names_.find(Name{server, id, n});
          if (it == names_.end()) {
            EXPECT_TRUE(err == OrvuErr::DontExist || !d) << server << ":" << id << "/" << n << " holds " << d->eid();
            continue;
          }
          ASSERT_EQ(err, OrvuErr::OK) << server << ":" << id << "/" << n << " is missing";
          ASSERT_NE(d, nullptr);
          EXPECT_EQ(d->eid(), it->second.eid) << server << ":" << id << "/" << n;
          EXPECT_EQ(d->type() == DirEntryType::kDirectory, it->second.dir) << server << ":" << id << "/" << n;
          EXPECT_EQ(d->rof(), it->second.rof) << server << ":" << id << "/" << n;
        }
      }
    };
    check_dirs(kNodeA, kDirsA);
    OnB([&] { check_dirs(kNodeB, kDirsB); });

    // A file's inode answers at the server of its names with their number.
    for (const auto& [key, entry] : names_) {
      const uint32_t server = std::get<0>(key);
      const std::string dir_id = std::get<1>(key);
      const std::string n = std::get<2>(key);
      const Entry e = entry;
      if (e.dir || e.rof) continue;
      auto stat_on = [&] {
        std::shared_ptr<DirInode> dir = DirOf(server, dir_id);
        ASSERT_NE(dir, nullptr);
        auto [err, d] = dir->GetDentry(n);
        ASSERT_EQ(err, OrvuErr::OK);
        EntryInfo ei = d->FetchEi(dir_id);
        MetaStore* store = server == kNodeA ? store_.get() : b_store_.get();
        FileRefOut ref = store->RefFile(dir, &ei, false, false);
        ASSERT_NE(ref.file, nullptr) << "no inode for " << dir_id << "/" << n << ": " << OrvuErrToStr(ref.err);
        std::shared_lock lock(ref.file->inode_lock());
        EXPECT_EQ(static_cast<int>(ref.file->disk_inode().stat.nlink), LinksOf(e.eid)) << dir_id << "/" << n;
      };
      if (server == kNodeA) {
        stat_on();
      } else {
        OnB(stat_on);
      }
    }
    // A directory moved to B points at its new parent there.
    for (const auto& [key, entry] : names_) {
      if (!entry.dir || std::get<0>(key) != kNodeB) continue;
      const std::string id = entry.eid;
      const std::string parent_id = std::get<1>(key);
      OnB([&] {
        std::shared_ptr<DirInode> moved = DirOf(kNodeB, id);
        ASSERT_NE(moved, nullptr) << id;
        std::string parent;
        uint32_t owner = 0;
        moved->GetParentInfo(&parent, &owner);
        EXPECT_EQ(parent, parent_id) << id;
        EXPECT_EQ(owner, kNodeB) << id;
      });
    }
    // Every move of A ended: none of its records is open.
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(app_.dir + "/rename-intents", ec)) {
      open.push_back(f.path().filename());
    }
    EXPECT_TRUE(open.empty()) << "open move record " << open.front();
    // Nothing a living name reaches is disposed of; each replaced file is.
    std::set<std::string> living;
    for (const auto& [name, e] : names_) living.insert(e.eid);
    for (const std::string& eid : living) {
      EXPECT_FALSE(Has(kv::kCfDisposal, eid)) << "A disposes of living " << eid;
      EXPECT_EQ(BValue(kv::kCfDisposal, eid)[0], '<') << "B disposes of living " << eid;
    }
    for (const std::string& eid : replaced_) {
      if (living.count(eid) != 0) continue;
      EXPECT_NE(BValue(kv::kCfDisposal, eid)[0], '<') << "replaced " << eid << " not disposed";
    }
  }
  std::string BValue(kv::MdsCf cf, const std::string& key) {
    std::string v;
    const OrvuErr err = b_kv_->Get(cf, key, &v);
    return err == OrvuErr::OK ? v : "<" + std::string(OrvuErrToStr(err)) + ">";
  }

  void Step(std::mt19937& rng, int step) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string a_dir = kDirsA[pick(kDirsA.size())];
    const std::string b_dir = kDirsB[pick(kDirsB.size())];
    const std::string name = kNames[pick(kNames.size())];
    const std::string name2 = kNames[pick(kNames.size())];
    const std::string tag = "step " + std::to_string(step) + ": ";
    switch (pick(12)) {
      case 0:
      case 1: {  // a file at A: inlined, or with an inode record of its own
        if (names_.count(Name{kNodeA, a_dir, name}) != 0) return;
        std::shared_ptr<DirInode> dir = DirOf(kNodeA, a_dir);
        EntryInfo e = NewFile(dir, name);
        if (pick(3) == 0) Separate(dir, e);
        names_[Name{kNodeA, a_dir, name}] = Entry{e.entry_id};
        return Check(tag + "create at A " + a_dir + "/" + name);
      }
      case 2: {  // a file at B
        if (names_.count(Name{kNodeB, b_dir, name}) != 0) return;
        EntryInfo e;
        OnB([&] {
          std::shared_ptr<DirInode> dir = DirOf(kNodeB, b_dir);
          CreateFileInfo info = FileInfo(name);
          EXPECT_EQ(b_store_->MakeFile(dir, &info, Raid0(1 << 20), &e, nullptr), OrvuErr::OK);
        });
        names_[Name{kNodeB, b_dir, name}] = Entry{e.entry_id};
        return Check(tag + "create at B " + b_dir + "/" + name);
      }
      case 3: {  // a directory: its name at A or at B, its inode at B
        const bool at_a = pick(2) == 0;
        const Name key{at_a ? kNodeA : kNodeB, at_a ? a_dir : b_dir, name};
        if (names_.count(key) != 0) return;
        const std::string id = "X" + std::to_string(++dirs_made_);
        OnB([&] { MakeDirAtB(id, std::get<1>(key), std::get<0>(key)); });
        Dentry d(DirEntryType::kDirectory, name, id, kNodeB);
        if (at_a) {
          EXPECT_EQ(DirOf(kNodeA, a_dir)->CreateDentry(d, "", false), OrvuErr::OK);
        } else {
          OnB([&] { EXPECT_EQ(DirOf(kNodeB, b_dir)->CreateDentry(d, "", false), OrvuErr::OK); });
        }
        names_[key] = Entry{id, true};
        return Check(tag + "mkdir " + std::get<1>(key) + "/" + name + " as " + id);
      }
      case 4: {  // a second name at A
        auto it = names_.find(Name{kNodeA, a_dir, name});
        if (it == names_.end() || it->second.dir || name == name2) return;
        const bool taken = names_.count(Name{kNodeA, a_dir, name2}) != 0;
        const OrvuErr err = Link(a_dir, name, name2);
        if (taken) {
          EXPECT_NE(err, OrvuErr::OK) << tag << "link over a name";
        } else if (err == OrvuErr::OK) {
          // A link the store declines (NotSupported for some inode forms) must change nothing.
          names_[Name{kNodeA, a_dir, name2}] = it->second;
        }
        return Check(tag + "link " + a_dir + "/" + name + " as " + name2);
      }
      case 5: {  // an unlink at A
        auto it = names_.find(Name{kNodeA, a_dir, name});
        if (it == names_.end() || it->second.dir) return;
        EXPECT_EQ(Unlink(a_dir, name), OrvuErr::OK) << tag << "unlink";
        names_.erase(it);
        return Check(tag + "unlink " + a_dir + "/" + name);
      }
      case 6: {  // B's store object is made anew over its directory and database
        OnB([&] {
          b_store_ = std::make_unique<MetaStore>(1024000);
          b_store_app_->store = b_store_.get();
        });
        return Check(tag + "reload B");
      }
      case 7:
      case 8:
      case 9: {
        const std::vector<Name> files = Held(kNodeA, false);
        if (files.empty()) return;
        const Name from = files[pick(files.size())];
        const Fate fate = static_cast<Fate>(pick(3));
        const bool open_road = pick(2) == 0;
        const bool hold = pick(4) == 0;
        return MoveFile(tag, from, b_dir, name2, fate, open_road, hold);
      }
      default: {
        const std::vector<Name> dirs = Held(kNodeA, true);
        if (dirs.empty()) return;
        const Name from = dirs[pick(dirs.size())];
        return MoveDir(tag, from, b_dir, name2, static_cast<Fate>(pick(3)));
      }
    }
  }

  void MoveFile(const std::string& tag, const Name& from, const std::string& b_dir, const std::string& to_name,
                Fate fate, bool open_road, bool hold) {
    const std::string a_dir = std::get<1>(from);
    const std::string name = std::get<2>(from);
    const Entry moved = names_.at(from);
    const Name to{kNodeB, b_dir, to_name};
    auto target = names_.find(to);
    // Replacing a name that arrived from A makes B ask A first, and A's one worker is busy with
    // this rename: the rig cannot serve that question.
    if (target != names_.end() && target->second.arrived) return;
    const std::string what = tag + "move " + a_dir + "/" + name + " -> " + b_dir + "/" + to_name +
                             (open_road ? " open road" : "") + (hold ? " held" : "") +
                             (fate == Fate::kLoseAnswer ? " answer lost" : fate == Fate::kTwice ? " twice" : "");
    SCOPED_TRACE(what);
    FileRefOut held;
    if (hold) {
      EntryInfo ei;
      auto [err, d] = DirOf(kNodeA, a_dir)->GetDentry(name);
      ASSERT_EQ(err, OrvuErr::OK);
      ei = d->FetchEi(a_dir);
      std::shared_ptr<DirInode> dir = DirOf(kNodeA, a_dir);
      held = store_->RefFile(dir, &ei, true, false);
      ASSERT_NE(held.file, nullptr);
      MakeParents(PersistFS::CalcRofInodePath(ei.entry_id));
    } else if (open_road) {
      MakeParents(PersistFS::CalcRofInodePath(moved.eid));
    }
    const bool busy = hold || LinksOf(moved.eid) > 1;
    fate_ = fate;
    const OrvuErr err = Rename(a_dir, name, b_dir, to_name, false, 0x20 | (open_road ? 0x200 : 0));
    fate_ = Fate::kAnswer;
    held = FileRefOut();
    if (busy && !open_road) {
      EXPECT_EQ(err, OrvuErr::InUse);
    } else if (target != names_.end() && target->second.dir) {
      // Refused at B: the source keeps its name.
      EXPECT_EQ(err, OrvuErr::AlreadyExist);
    } else {
      // A lost answer is settled by asking B, which holds the file: the move goes on.
      ASSERT_EQ(err, OrvuErr::OK);
      if (target != names_.end()) replaced_.insert(target->second.eid);
      Entry landed = moved;
      landed.rof = busy;
      landed.arrived = true;
      names_.erase(from);
      names_[to] = landed;
    }
    Check(what);
  }

  void MoveDir(const std::string& tag, const Name& from, const std::string& b_dir, const std::string& to_name,
               Fate fate) {
    const std::string a_dir = std::get<1>(from);
    const std::string name = std::get<2>(from);
    const Entry moved = names_.at(from);
    const Name to{kNodeB, b_dir, to_name};
    const bool taken = names_.count(to) != 0;
    if (taken && names_.at(to).arrived) return;  // as for a file
    const std::string what = tag + "move dir " + a_dir + "/" + name + " (" + moved.eid + ") -> " + b_dir + "/" +
                             to_name + (fate == Fate::kLoseAnswer ? " answer lost" : fate == Fate::kTwice ? " twice" : "");
    SCOPED_TRACE(what);
    fate_ = fate;
    const OrvuErr err = Rename(a_dir, name, b_dir, to_name, true, 0x20);
    fate_ = Fate::kAnswer;
    if (taken) {
      EXPECT_EQ(err, OrvuErr::AlreadyExist);
    } else if (fate == Fate::kLoseAnswer) {
      // Without B's answer the source may take the move back; either end, both servers agree.
      if (err == OrvuErr::OK) {
        names_.erase(from);
        names_[to] = Entry{moved.eid, true, false, true};
      }
    } else {
      ASSERT_EQ(err, OrvuErr::OK);
      names_.erase(from);
      names_[to] = Entry{moved.eid, true, false, true};
    }
    if (names_.count(from) != 0) {
      // Still at A: its inode's parent pointer is A's directory again.
      OnB([&] {
        std::shared_ptr<DirInode> dir = DirOf(kNodeB, moved.eid);
        ASSERT_NE(dir, nullptr);
        std::string parent;
        uint32_t owner = 0;
        dir->GetParentInfo(&parent, &owner);
        EXPECT_EQ(parent, a_dir);
        EXPECT_EQ(owner, kNodeA);
      });
    }
    Check(what);
  }

  Fate fate_ = Fate::kAnswer;
  std::map<uint16_t, int> b_got_;
  std::map<Name, Entry> names_;
  std::set<std::string> replaced_;
  int dirs_made_ = 0;
};

class CrossMoveModelSeeds : public CrossMoveModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(CrossMoveModelSeeds, EveryNameHoldsItsEntryOnExactlyOneServer) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int step = 0; step < 60 && !HasFailure(); ++step) Step(rng, step);
  // A walk that never reached B would check nothing of a move.
  if (!HasFailure()) {
    EXPECT_GT(b_got_[MovingFileInsertMsg::kMsgType], 0) << "no file move reached B";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, CrossMoveModelSeeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace crossmove
