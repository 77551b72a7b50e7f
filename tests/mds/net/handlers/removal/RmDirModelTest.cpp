// Directory removal across two metadata servers against a model: server A (node 3) holds the
// names and runs the client's rmdir through its own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real store; server B (node 4) keeps the inodes of the far
// directories in a second real store of this process, its requests run by B's own factory and
// handlers on the thread of the scripted peer at B's registered address. Both stores live in the
// process's working directory: a request of A to B switches it to B's for the time B works (A
// waits for the answer meanwhile and touches no file).
//
// Random steps with fixed seeds: directories named at A with their inode at B (some whose inode
// names another holder, as a move elsewhere leaves it) or at A; files made and unlinked inside
// them where their inode lives; rmdir at A of empty and non-empty ones. B's part of a far removal
// may run and lose its answer, be lost before it runs, or run twice; A then either hears the
// client's retry or has its store and database reopened and its redo records replayed by the
// redo manager's first pass. B gets removals from a metadata server that holds no name of the
// directory, and a stale copy of A's request after the name was given to a new directory. After
// every step: each name at A reaches its inode where the model says; the entries of every living
// directory are all there; a removed directory left nothing on either server; A's redo records
// are exactly those the model expects (none after a replay).
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/cleanup/RedoLogMgr.h"
#include "mds/kv/KvConstants.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/TwoStoresRig.h"
#include "tests/support/RedoEnvDefaults.h"

namespace rmdirmodel {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

using twostores::kNodeA;
using twostores::kNodeB;
// A metadata server B knows that holds none of the names.
constexpr uint32_t kIntruder = 5;
// The holder a far inode names when its name went elsewhere (not registered at B).
constexpr uint32_t kElsewhere = 6;
constexpr uint32_t kClientId = 77;
const std::vector<std::string> kParents = {"PA1", "PA2"};
const std::vector<std::string> kNames = {"a", "b", "c", "d"};
const std::vector<std::string> kFiles = {"f1", "f2", "f3"};

// A's side of the redo manager: its store and database as they are now, its peers through the
// rig's registry (B at the scripted peer's address), the owner and secondary requests as sent.
class RedoOfA : public testsupport::RedoEnvDefaults {
 public:
  MetaKV* redo_meta_kv() override { return app->kv; }
  MetaStore* redo_meta_store() override { return app->store; }
  EntryLockStore* redo_entry_locks() override { return &locks; }
  bool redo_is_master() override { return true; }
  MultiWorkQueue* redo_work_queue() override { return nullptr; }
  size_t redo_queue_length() override { return 0; }
  // Only the pass over the records of the run before the restart: the age rule never comes.
  uint32_t redo_switch_delay_ms() override { return 600000; }
  uint32_t redo_local_owner_id(bool) override { return kNodeA; }
  NodeStoreServers* redo_mds_nodes() override { return nodes; }
  OsdStateStore* redo_mds_states() override { return states; }
  bool redo_mark_needs_resync(const std::string&) override { return true; }

  storetest::TestApp* app = nullptr;
  NodeStoreServers* nodes = nullptr;
  OsdStateStore* states = nullptr;
  EntryLockStore locks;
};

// What B does with the removals of one rmdir of A: the first ones are for its first attempt
// only (the transport's own retry then reaches B); B is cut off from A for the whole exchange
// in the last two.
enum class Fate { kAnswer, kLoseAnswer, kLoseRequest, kTwice, kDropAnswers, kDropRequests };
constexpr size_t kFates = 6;
const char* FateText(Fate f) {
  switch (f) {
    case Fate::kAnswer:
      return "";
    case Fate::kLoseAnswer:
      return " first answer lost";
    case Fate::kLoseRequest:
      return " first request lost";
    case Fate::kTwice:
      return " twice";
    case Fate::kDropAnswers:
      return " every answer lost";
    case Fate::kDropRequests:
      return " every request lost";
  }
  return "";
}

struct Dir {
  std::string id;
  bool far = false;      // its inode at B
  bool foreign = false;  // its inode at B names another holder
  std::set<std::string> files;
};
// (parent at A, name)
using Name = std::pair<std::string, std::string>;

class RmDirModelTest : public twostores::TwoStoresTest {
 protected:
  void SetUp() override {
    if (!twostores::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    ASSERT_NO_FATAL_FAILURE(SetUpStores("rmdir"));
    rig_->app.cfg.enable_redo_log.value = true;
    rig_->script.answer = [this](const PeerMsg& m) { return ServeOnB(m); };
    RegisterAAtB(rig_->port);
    NicAddress far_nic;
    SocketTk::IpstrToAddr("10.250.0.1", &far_nic.ip);
    far_nic.type = NICADDRTYPE_STANDARD;
    far_nic.set_name("veth");
    intruder_ = std::make_shared<Node>("mds-x", kIntruder, 0, rig_->port, std::list<NicAddress>{far_nic}, nullptr);
    intruder_->SetVersion(1, "7.3.0.0.B.R");
    b_app_->mds.AddNode(intruder_);

    for (const std::string& id : kParents) NewDir(id);
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    if (!rig_) return;
    client_.reset();
    rig_.reset();
    b_app_->mds.DelNode(kNodeA);
    b_app_->mds.DelNode(kIntruder);
    a_node_.reset();
    intruder_.reset();
    TearDownStores();
  }

  // The result a reply carries (InternalError for no reply or one that does not decode).
  OrvuErr ResultOf(const std::string& out) {
    if (out.size() < kMsgHeaderLen) return OrvuErr::InternalError;
    NetMessageHeader h = NetMessageHeader::Parse(out.data(), kMsgHeaderLen);
    std::unique_ptr<NetMessage> msg = rig_->app.factory.CreateMessage(h.msg_type);
    if (!msg || !msg->DecodePayload(out.data() + kMsgHeaderLen, out.size() - kMsgHeaderLen)) {
      return OrvuErr::InternalError;
    }
    auto* simple = dynamic_cast<SimpleIntMsg*>(msg.get());
    return simple != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(simple->value())) : OrvuErr::InternalError;
  }

  PeerAction ServeOnB(const PeerMsg& m) {
    const uint16_t type = m.header.msg_type;
    // The connection's greeting answers nothing.
    if (type == PeerInfoMsg::kMsgType) return PeerAction::None();
    const bool removal = type == RmLocalDirMsg::kMsgType;
    const Fate fate = removal ? fate_ : Fate::kAnswer;
    if (removal) {
      if (fate != Fate::kDropAnswers && fate != Fate::kDropRequests) fate_ = Fate::kAnswer;
      last_removal_ = m.bytes;
      if (fate == Fate::kLoseRequest || fate == Fate::kDropRequests) return PeerAction::Close();
    }
    ++b_got_[type];
    std::string out = RunOnB(m.bytes, NodeType::kMds, kNodeA, "127.0.0.1");
    if (fate == Fate::kTwice) {
      ++b_got_[type];
      // The same request again, as a sender's retry brings it: what A hears.
      out = RunOnB(m.bytes, NodeType::kMds, kNodeA, "127.0.0.1");
    }
    if (fate == Fate::kLoseAnswer || fate == Fate::kDropAnswers || out.empty()) return PeerAction::Close();
    return PeerAction::Raw(std::vector<char>(out.begin(), out.end()));
  }

  // A directory of the model: its inode at B (its parent record naming the holder) or at A,
  // and its name in parent at A.
  void MakeDir(const Name& at, const Dir& d) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    const uint32_t owner = d.far ? kNodeB : kNodeA;
    DirInode inode(d.id, 040755, 1000, 100, owner, 0, 0, *p, false, false, false, 0);
    inode.SetParentInfo(at.first, d.foreign ? kElsewhere : kNodeA);
    auto make = [&](MetaStore& store) {
      MakeParents(PersistFS::CalcDirDentriesPath(d.id, false));
      MakeParents(PersistFS::CalcInodePath(d.id, false));
      EXPECT_EQ(store.MakeDir(inode), OrvuErr::OK) << d.id;
    };
    if (d.far) {
      OnB([&] { make(*b_store_); });
    } else {
      make(*store_);
    }
    Dentry name(DirEntryType::kDirectory, at.second, d.id, owner);
    EXPECT_EQ(DirOf(kNodeA, at.first)->CreateDentry(name, "", false), OrvuErr::OK);
  }

  OrvuErr RmDir(const Name& at) {
    RmDirMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = EntryInfo(kNodeA, "root", at.first, at.first, DirEntryType::kDirectory, 0);
    req.name = at.second;
    Reply r = rig_->Call(client_.get(), req);
    EXPECT_TRUE(r.type() == RmDirRespMsg::kMsgType || r.type() == SpecialRespMsg::kMsgType) << r.type();
    return r.msg ? static_cast<OrvuErr>(static_cast<int32_t>(r.code())) : OrvuErr::InternalError;
  }

  // A's store object and database made anew over its directory, then the redo manager's first
  // pass, which settles every record the run before left.
  void RestartA() {
    app_.store = nullptr;
    store_ = std::make_unique<MetaStore>(1024000);
    app_.kv = nullptr;
    kv_.reset();
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{db_dir_, {}}, &env_);
    kv_->Init(db_dir_ + "/meta.db");
    app_.kv = kv_.get();
    app_.store = store_.get();
    RedoOfA env;
    env.app = &app_;
    env.nodes = &rig_->app.mds;
    env.states = &rig_->app.states;
    cleanup::RedoLogMgr mgr(&env);
    mgr.BeginLoop();
    EXPECT_EQ(mgr.RunCycle(), cleanup::RedoLogMgr::Cycle::kDelayed);
    ++replays_;
  }

  static std::string RecordKey(const Name& at, const std::string& id) { return "rmdir:" + at.first + ":" + id; }

  // Every name at A, the inode and the entries of every living directory, what removed ones
  // left, and A's redo records, against the model.
  void Check(const std::string& what) {
    SCOPED_TRACE(what);
    for (const std::string& parent : kParents) {
      std::shared_ptr<DirInode> dir = DirOf(kNodeA, parent);
      ASSERT_NE(dir, nullptr) << parent;
      for (const std::string& n : kNames) {
        auto [err, d] = dir->GetDentry(n);
        auto it = dirs_.find(Name{parent, n});
        if (it == dirs_.end()) {
          EXPECT_TRUE(err == OrvuErr::DontExist || !d) << parent << "/" << n << " still names " << d->eid();
          continue;
        }
        ASSERT_EQ(err, OrvuErr::OK) << parent << "/" << n << " (" << it->second.id << ") lost its name";
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->eid(), it->second.id) << parent << "/" << n;
        EXPECT_EQ(d->FetchEi(parent).owner_node_id, it->second.far ? kNodeB : kNodeA) << parent << "/" << n;
      }
    }
    // A name reaches its inode, and every entry of the directory is still there.
    for (const auto& [at, d] : dirs_) {
      auto inspect = [&, &at = at, &d = d] {
        std::shared_ptr<DirInode> dir = DirOf(d.far ? kNodeB : kNodeA, d.id);
        ASSERT_NE(dir, nullptr) << at.first << "/" << at.second << " reaches no inode " << d.id;
        std::string peid;
        uint32_t holder = 0;
        dir->GetParentInfo(&peid, &holder);
        EXPECT_EQ(peid, at.first) << d.id;
        EXPECT_EQ(holder, d.foreign ? kElsewhere : kNodeA) << d.id;
        for (const std::string& f : kFiles) {
          const bool there = dir->GetDentry(f).first == OrvuErr::OK;
          EXPECT_EQ(there, d.files.count(f) != 0) << d.id << "/" << f << (there ? " is extra" : " was lost");
        }
      };
      if (d.far) {
        OnB(inspect);
      } else {
        inspect();
      }
    }
    // A removed directory left neither its inode nor its entries' folder on its server.
    for (const auto& [id, far] : gone_) {
      auto absent = [&, &id = id] {
        EXPECT_EQ(DirOf(far ? kNodeB : kNodeA, id), nullptr) << "removed " << id << " still loads";
        EXPECT_FALSE(Exists(PersistFS::CalcInodePath(id, false))) << "removed " << id << " left its inode";
        EXPECT_FALSE(Exists(PersistFS::CalcDirDentriesPath(id, false))) << "removed " << id << " left its folder";
      };
      if (far) {
        OnB(absent);
      } else {
        absent();
      }
    }
    std::vector<std::string> records = Keys(kv::kCfRedoLog, "rmdir");
    EXPECT_EQ(std::set<std::string>(records.begin(), records.end()), records_) << "redo records";
  }

  std::vector<Name> Existing(bool want_far) const {
    std::vector<Name> out;
    for (const auto& [at, d] : dirs_) {
      if (d.far == want_far) out.push_back(at);
    }
    return out;
  }
  std::vector<Name> All() const {
    std::vector<Name> out;
    for (const auto& [at, d] : dirs_) out.push_back(at);
    return out;
  }

  void Step(std::mt19937& rng, int step) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const Name at{kParents[pick(kParents.size())], kNames[pick(kNames.size())]};
    const std::string file = kFiles[pick(kFiles.size())];
    const std::string tag = "step " + std::to_string(step) + ": ";
    const std::vector<Name> all = All();
    switch (pick(14)) {
      case 0:
      case 1:
      case 2: {  // mkdir: name at A, inode at B (now and then naming another holder) or at A
        if (dirs_.count(at) != 0) return;
        Dir d;
        d.id = "X" + std::to_string(++dirs_made_);
        d.far = pick(4) != 0;
        d.foreign = d.far && pick(6) == 0;
        MakeDir(at, d);
        dirs_[at] = d;
        return Check(tag + "mkdir " + at.first + "/" + at.second + " as " + d.id + (d.far ? " at B" : " at A") +
                     (d.foreign ? " (another holder)" : ""));
      }
      case 3: {  // a file inside, made where the directory's inode lives
        if (all.empty()) return;
        Dir& d = dirs_.at(all[pick(all.size())]);
        if (d.files.count(file) != 0) return;
        auto make = [&](MetaStore& store, uint32_t server) {
          std::shared_ptr<DirInode> dir = DirOf(server, d.id);
          ASSERT_NE(dir, nullptr);
          CreateFileInfo info = FileInfo(file);
          EntryInfo e;
          EXPECT_EQ(store.MakeFile(dir, &info, Raid0(1 << 20), &e, nullptr), OrvuErr::OK);
        };
        if (d.far) {
          OnB([&] { make(*b_store_, kNodeB); });
        } else {
          make(*store_, kNodeA);
        }
        d.files.insert(file);
        return Check(tag + "create " + d.id + "/" + file);
      }
      case 4:
      case 5: {  // an unlink inside, by the server that keeps the directory
        if (all.empty()) return;
        Dir& d = dirs_.at(all[pick(all.size())]);
        if (d.files.empty()) return;
        const std::string victim = *std::next(d.files.begin(), static_cast<long>(pick(d.files.size())));
        UnlinkFileMsg req;
        req.header().compat_flags = kCompatFlagDefault;
        req.pei = EntryInfo(d.far ? kNodeB : kNodeA, "root", d.id, d.id, DirEntryType::kDirectory, 0);
        req.name = victim;
        OrvuErr err;
        if (d.far) {
          const std::string wire = mirrorrig::WireOf(req);
          err = ResultOf(RunOnB(std::vector<char>(wire.begin(), wire.end()), NodeType::kClient, kClientId,
                                "10.250.0.1"));
        } else {
          err = static_cast<OrvuErr>(static_cast<int32_t>(rig_->Call(client_.get(), req).code()));
        }
        EXPECT_EQ(err, OrvuErr::OK) << tag << "unlink " << d.id << "/" << victim;
        if (err == OrvuErr::OK) d.files.erase(victim);
        return Check(tag + "unlink " + d.id + "/" + victim);
      }
      case 6: {  // a removal at B from a metadata server that holds no name of the directory
        const std::vector<Name> far = Existing(true);
        if (far.empty()) return;
        const Name victim = far[pick(far.size())];
        const Dir& d = dirs_.at(victim);
        RmLocalDirMsg req;
        req.header().compat_flags = kCompatFlagDefault;
        req.set_user_id(0xFFFFFFFF);
        req.ei = EntryInfo(kNodeB, victim.first, d.id, victim.second, DirEntryType::kDirectory, 0);
        req.client = kClientId;
        const std::string wire = mirrorrig::WireOf(req);
        const OrvuErr err =
            ResultOf(RunOnB(std::vector<char>(wire.begin(), wire.end()), NodeType::kMds, kIntruder, "10.250.0.1"));
        ++intruder_asks_;
        EXPECT_EQ(err, OrvuErr::PermissionDenied) << tag << "removal of " << d.id << " from node " << kIntruder;
        return Check(tag + "removal of " + d.id + " from a server without its name");
      }
      case 7: {  // A restarts: its records are replayed
        RestartA();
        records_.clear();
        return Check(tag + "restart A");
      }
      default: {
        if (all.empty()) return;
        const Name victim = all[pick(all.size())];
        const Fate fate = static_cast<Fate>(pick(kFates));
        const bool retry = pick(2) == 0;
        const bool reuse = pick(2) == 0;
        return Remove(tag, victim, fate, retry, reuse);
      }
    }
  }

  // rmdir of the directory at `at`; a far one's removal at B meets `fate`. A failure is then
  // settled by the client's retry (retry) or by A's restart with its replay. After a removal
  // of a far directory, reuse gives its name to a new one and hands B a stale copy of A's request.
  void Remove(const std::string& tag, const Name& at, Fate fate, bool retry, bool reuse) {
    const Dir d = dirs_.at(at);
    const std::string what = tag + "rmdir " + at.first + "/" + at.second + " (" + d.id + (d.far ? " at B" : " at A") +
                             (d.foreign ? ", another holder" : "") + (d.files.empty() ? ", empty" : ", not empty") +
                             ")" + (d.far ? FateText(fate) : "");
    SCOPED_TRACE(what);
    const std::string key = RecordKey(at, d.id);
    // What B answers when it runs the removal.
    const OrvuErr plain = d.foreign ? OrvuErr::PermissionDenied : !d.files.empty() ? OrvuErr::NotEmpty : OrvuErr::OK;
    const int got = b_got_[RmLocalDirMsg::kMsgType];
    fate_ = d.far ? fate : Fate::kAnswer;
    OrvuErr err = RmDir(at);
    fate_ = Fate::kAnswer;
    const bool ran = b_got_[RmLocalDirMsg::kMsgType] > got;
    if (!d.far) {
      ASSERT_EQ(b_got_[RmLocalDirMsg::kMsgType], got) << "a local directory's removal asked B";
      EXPECT_EQ(err, plain);
    } else if (fate != Fate::kDropAnswers && fate != Fate::kDropRequests) {
      // One lost exchange is the transport's to repeat: B's answer to the repeat counts.
      ASSERT_TRUE(ran);
      EXPECT_EQ(err, plain);
    } else {
      // Unanswered: A keeps the name and the record for a retry or its redo pass; B removed
      // the inode when it ran the request and the directory was empty and named by A.
      EXPECT_NE(err, OrvuErr::OK);
      EXPECT_NE(err, OrvuErr::NotEmpty);
      EXPECT_EQ(DirOf(kNodeA, at.first)->GetDentry(at.second).first, OrvuErr::OK) << "name went unanswered";
      EXPECT_TRUE(Has(kv::kCfRedoLog, key)) << "no record of an unanswered removal";
      const bool inode_gone = ran && plain == OrvuErr::OK;
      ++unanswered_[inode_gone][retry];
      bool loads = false;
      OnB([&] { loads = DirOf(kNodeB, d.id) != nullptr; });
      EXPECT_EQ(loads, !inode_gone) << "B's inode after an unanswered removal";
      if (retry) {
        err = RmDir(at);
        // The inode B removed already: the dangling name goes all the same.
        EXPECT_EQ(err, plain) << "the client's retry";
      } else {
        RestartA();
        records_.clear();
        // The replay finishes a removal whose inode went, and keeps a name whose inode is there.
        err = inode_gone ? OrvuErr::OK : OrvuErr::NotEmpty;
      }
    }
    if (err == OrvuErr::OK) {
      gone_[d.id] = d.far;
      dirs_.erase(at);
    }
    // Only a removal that ended or found the directory not empty takes its record away.
    if (err == OrvuErr::OK || err == OrvuErr::NotEmpty) {
      records_.erase(key);
    } else {
      records_.insert(key);
    }
    if (err == OrvuErr::OK && d.far) ++far_removed_;
    Check(what);
    if (err != OrvuErr::OK || !d.far || !reuse || HasFailure()) return;

    // The name given to a new directory at B, then B gets the old request once more (a copy
    // held up in the network): it must find nothing to remove.
    Dir fresh;
    fresh.id = "X" + std::to_string(++dirs_made_);
    fresh.far = true;
    MakeDir(at, fresh);
    dirs_[at] = fresh;
    ASSERT_FALSE(last_removal_.empty());
    const OrvuErr stale = ResultOf(RunOnB(last_removal_, NodeType::kMds, kNodeA, "127.0.0.1"));
    EXPECT_EQ(stale, OrvuErr::DontExist) << "stale removal of " << d.id;
    ++stale_asks_;
    Check(what + ", name reused by " + fresh.id + ", stale request again");
  }

  std::shared_ptr<Node> intruder_;
  Fate fate_ = Fate::kAnswer;
  std::vector<char> last_removal_;
  std::map<uint16_t, int> b_got_;
  std::map<Name, Dir> dirs_;
  std::map<std::string, bool> gone_;  // removed directory id -> its inode was at B
  std::set<std::string> records_;
  int dirs_made_ = 0;
  int far_removed_ = 0;
  int replays_ = 0;
  int intruder_asks_ = 0;
  int stale_asks_ = 0;
  int unanswered_[2][2] = {};  // [B removed the inode][settled by the client's retry]
};

class RmDirModelSeeds : public RmDirModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(RmDirModelSeeds, NamesReachTheirInodesAndNoEntryIsLost) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int step = 0; step < 100 && !HasFailure(); ++step) Step(rng, step);
  RecordProperty("far_requests", b_got_[RmLocalDirMsg::kMsgType]);
  RecordProperty("far_removed", far_removed_);
  RecordProperty("replays", replays_);
  RecordProperty("intruder_asks", intruder_asks_);
  RecordProperty("stale_asks", stale_asks_);
  RecordProperty("unanswered_kept_replayed", unanswered_[0][0]);
  RecordProperty("unanswered_kept_retried", unanswered_[0][1]);
  RecordProperty("unanswered_gone_replayed", unanswered_[1][0]);
  RecordProperty("unanswered_gone_retried", unanswered_[1][1]);
  // A walk that never reached B would check nothing of a far removal.
  if (!HasFailure()) {
    EXPECT_GT(b_got_[RmLocalDirMsg::kMsgType], 0) << "no far removal reached B";
    EXPECT_GT(far_removed_, 0) << "no far directory was removed";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, RmDirModelSeeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace rmdirmodel
