// The walk that keeps a directory from moving below itself, over a tree given as a table; the
// move record's format and folder; the undo of an unfinished move against scripted peers; the
// delays and ending of the recovery of recorded moves.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RetryChain.h"
#include "mds/storage/StoreSyncPoint.h"

namespace {

using rename_dir::DirAt;

// id -> parent; an id missing from the table fails its step with DontExist.
class TableLookup : public rename_dir::ParentLookup {
 public:
  explicit TableLookup(std::map<std::string, std::string> parents) : parents_(std::move(parents)) {}
  OrvuErr Parent(const DirAt& dir, DirAt* parent) override {
    asked.push_back(dir.id);
    auto it = parents_.find(dir.id);
    if (it == parents_.end()) return OrvuErr::DontExist;
    parent->id = it->second;
    parent->owner = dir.owner;
    return OrvuErr::OK;
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> parents_;
};

TEST(RenameDirTkTest, WalkFindsTheMovedDirectoryOrTheRoot) {
  // tesk <- A <- X <- Y, tesk <- B
  TableLookup tree({{"A", "tesk"}, {"X", "A"}, {"Y", "X"}, {"B", "tesk"}, {"C1", "C2"}, {"C2", "C1"}});
  struct Case {
    std::string to, moved;
    OrvuErr want;
  };
  for (const Case& c : std::vector<Case>{{"Y", "A", OrvuErr::InvalidArgument},
                                         {"A", "A", OrvuErr::InvalidArgument},
                                         {"Y", "B", OrvuErr::OK},
                                         {"tesk", "A", OrvuErr::OK},
                                         {"Q", "A", OrvuErr::DontExist},
                                         // A loop that crossing moves left: refused, not walked for ever.
                                         {"C1", "A", OrvuErr::InvalidArgument}}) {
    SCOPED_TRACE(c.to + " " + c.moved);
    EXPECT_EQ(rename_dir::CheckNotBelow(tree, DirAt{c.to, 2, false}, c.moved, 64), c.want);
  }
}

rename_dir::MoveIntent SampleIntent() {
  rename_dir::MoveIntent in;
  in.moved_id = "D-MV";
  in.moved_owner = 2;
  in.from_id = "D-S";
  in.from_owner = 1;
  in.old_name = "old";
  in.to_id = "D-T";
  in.to_owner = 7;
  in.new_name = std::string("n\xff\0w", 4);
  in.flags = rename_dir::MoveIntent::kToMirrored;
  return in;
}

TEST(RenameDirTkTest, MoveRecordsRoundTripAndRefuseDamage) {
  const rename_dir::MoveIntent in = SampleIntent();
  const std::vector<char> bytes = in.Encode();
  rename_dir::MoveIntent out;
  ASSERT_TRUE(out.Decode(bytes));
  EXPECT_EQ(out.moved_id, in.moved_id);
  EXPECT_EQ(out.new_name, in.new_name);
  EXPECT_EQ(out.to_owner, 7u);
  EXPECT_EQ(out.flags, in.flags);
  // Every cut is refused, and so are a trailing byte, a foreign magic and a huge length.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(out.Decode(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(cut)))) << cut;
  }
  std::vector<char> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(out.Decode(longer));
  std::vector<char> foreign = bytes;
  foreign[0] = 'X';
  EXPECT_FALSE(out.Decode(foreign));
  std::vector<char> huge = bytes;
  huge[8] = '\xff', huge[9] = '\xff', huge[10] = '\xff', huge[11] = '\x7f';
  EXPECT_FALSE(out.Decode(huge));
  // The flags read back are only those a record can carry: the open-file road's is a file's.
  using MI = rename_dir::MoveIntent;
  const struct {
    uint32_t flags;
    bool sound;
  } flag_cases[] = {{MI::kFileMove | MI::kOpenRoad | MI::kFateAtFarEnd, true},
                    {MI::kOpenRoad, false},
                    {MI::kFileMove | 0x100, false},
                    {0x80000000u, false}};
  for (const auto& fc : flag_cases) {
    rename_dir::MoveIntent flagged = in;
    flagged.flags = fc.flags;
    EXPECT_EQ(out.Decode(flagged.Encode()), fc.sound) << std::hex << fc.flags;
  }

  char tmpl[] = "/tmp/orvu-moverec-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  rename_dir::MoveIntentStore store(root);
  EXPECT_TRUE(store.List().empty());
  std::string a, b;
  ASSERT_EQ(store.Write(in, &a), OrvuErr::OK);
  ASSERT_EQ(store.Write(in, &b), OrvuErr::OK);
  // A record cut short by a crash before its rename is no record; the start-up removes it (a
  // listing while the server runs leaves it: it may be an update under way).
  std::ofstream(store.dir() + "/" + a + ".tmp") << "ORMI";
  EXPECT_EQ(store.List(), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(std::filesystem::exists(store.dir() + "/" + a + ".tmp"));
  store.DropUnfinishedWrites();
  EXPECT_FALSE(std::filesystem::exists(store.dir() + "/" + a + ".tmp"));
  ASSERT_EQ(store.Read(b, &out), OrvuErr::OK);
  EXPECT_EQ(out.old_name, "old");
  // An update replaces the record whole under its id.
  rename_dir::MoveIntent decided = in;
  decided.flags |= rename_dir::MoveIntent::kFateAtFarEnd;
  ASSERT_EQ(store.Update(b, decided), OrvuErr::OK);
  ASSERT_EQ(store.Read(b, &out), OrvuErr::OK);
  EXPECT_EQ(out.flags, decided.flags);
  EXPECT_EQ(store.Update("../x", decided), OrvuErr::InvalidArgument);
  EXPECT_EQ(store.Remove(a), OrvuErr::OK);
  EXPECT_EQ(store.Remove(a), OrvuErr::OK);
  EXPECT_EQ(store.Remove("../x"), OrvuErr::InvalidArgument);
  EXPECT_EQ(store.List(), (std::vector<std::string>{b}));
  std::ofstream(store.dir() + "/" + b, std::ios::trunc) << "garbage";
  EXPECT_EQ(store.Read(b, &out), OrvuErr::InternalError);
  std::filesystem::remove_all(root);
}

// A committed move's record leaves the open ones and answers a retry of that move only: same
// kind, source and destination; the newest ones up to the cap stay.
TEST(RenameDirTkTest, DoneRecordsAnswerOnlyTheSameMove) {
  char tmpl[] = "/tmp/orvu-movedone-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  rename_dir::MoveIntentStore store(root);
  const rename_dir::MoveIntent in = SampleIntent();
  std::string id;
  ASSERT_EQ(store.Write(in, &id), OrvuErr::OK);
  ASSERT_EQ(store.MarkDone(id), OrvuErr::OK);
  EXPECT_TRUE(store.List().empty());
  std::string moved;
  EXPECT_TRUE(store.FindDone(in, &moved));
  EXPECT_EQ(moved, in.moved_id);
  struct Case {
    const char* what;
    std::function<void(rename_dir::MoveIntent&)> change;
  };
  const std::vector<Case> others = {
      {"other name", [](rename_dir::MoveIntent& m) { m.new_name += "x"; }},
      {"other destination", [](rename_dir::MoveIntent& m) { m.to_id += "x"; }},
      {"other source name", [](rename_dir::MoveIntent& m) { m.old_name += "x"; }},
      {"other source", [](rename_dir::MoveIntent& m) { m.from_id += "x"; }},
      {"other kind", [](rename_dir::MoveIntent& m) { m.flags ^= rename_dir::MoveIntent::kFileMove; }},
  };
  for (const Case& c : others) {
    rename_dir::MoveIntent like = in;
    c.change(like);
    EXPECT_FALSE(store.FindDone(like, &moved)) << c.what;
  }
  // Marking one that is gone already changes nothing.
  EXPECT_EQ(store.MarkDone(id), OrvuErr::OK);
  EXPECT_EQ(store.MarkDone("../x"), OrvuErr::InvalidArgument);
  rename_dir::MoveIntent later = in;
  later.new_name = "later";
  constexpr size_t kCap = 4;
  for (size_t i = 0; i < kCap; ++i) {
    ASSERT_EQ(store.Write(later, &id), OrvuErr::OK);
    ASSERT_EQ(store.MarkDone(id, kCap), OrvuErr::OK);
  }
  EXPECT_FALSE(store.FindDone(in, &moved)) << "the oldest went beyond the cap";
  EXPECT_TRUE(store.FindDone(later, &moved));
  std::filesystem::remove_all(root);
}

// Answers each kind of step from a script and records what was sent.
class ScriptedPeers : public rename_dir::MovePeers {
 public:
  OrvuErr SetParent(const DirAt& moved, const std::string& name, const DirAt& parent) override {
    sent.push_back("parent " + moved.id + " " + name + " " + parent.id + "@" + std::to_string(parent.owner));
    return parent_answer;
  }
  OrvuErr Insert(const DirAt& dir, const std::string& name, const std::vector<char>&, const DirAt& from,
                 const std::string& old_name) override {
    sent.push_back("insert " + dir.id + " " + name + " from " + from.id + "@" + std::to_string(from.owner) + "/" +
                   old_name);
    return insert_answer;
  }
  OrvuErr Withdraw(const DirAt& dir, const std::string& name, const std::string& expect_id) override {
    sent.push_back("withdraw " + dir.id + " " + name);
    expected.push_back(expect_id);
    return withdraw_answer;
  }
  OrvuErr parent_answer = OrvuErr::OK;
  OrvuErr insert_answer = OrvuErr::OK;
  OrvuErr withdraw_answer = OrvuErr::OK;
  std::vector<std::string> sent;
  std::vector<std::string> expected;
};

TEST(RenameDirTkTest, UndoWithdrawsOnlyWhatTheNameHolds) {
  rename_dir::MoveIntent in = SampleIntent();
  in.new_name = "n";
  struct Case {
    OrvuErr insert, withdraw, parent;
    OrvuErr want;
    std::vector<std::string> sent;
  };
  const std::string parent_back = "parent D-MV old D-S@1";
  // The probe names the move's source: the destination lets only that server withdraw the name.
  const std::string insert = "insert D-T n from D-S@1/old";
  for (const Case& c : std::vector<Case>{
           // The name holds this directory: withdrawn, then the parent set back.
           {OrvuErr::OK, OrvuErr::OK, OrvuErr::OK, OrvuErr::OK, {insert, "withdraw D-T n", parent_back}},
           // Someone else's entry under the name stays.
           {OrvuErr::AlreadyExist, OrvuErr::OK, OrvuErr::OK, OrvuErr::OK, {insert, parent_back}},
           // The moved directory is gone at its owner: nothing to set back.
           {OrvuErr::OK, OrvuErr::OK, OrvuErr::DontExist, OrvuErr::OK, {insert, "withdraw D-T n", parent_back}},
           // No answer: nothing more is sent, the record stays.
           {OrvuErr::RpcSendFailed, OrvuErr::OK, OrvuErr::OK, OrvuErr::RpcSendFailed, {insert}},
           {OrvuErr::OK, OrvuErr::RpcTimedout, OrvuErr::OK, OrvuErr::RpcTimedout, {insert, "withdraw D-T n"}},
           {OrvuErr::OK, OrvuErr::OK, OrvuErr::RpcSendFailed, OrvuErr::RpcSendFailed,
            {insert, "withdraw D-T n", parent_back}}}) {
    ScriptedPeers peers;
    peers.insert_answer = c.insert;
    peers.withdraw_answer = c.withdraw;
    peers.parent_answer = c.parent;
    EXPECT_EQ(rename_dir::UndoMove(peers, in, {'r'}), c.want);
    EXPECT_EQ(peers.sent, c.sent);
  }
}

// A file's far name goes by the file's id alone: no probe insert (it would replace a file that
// holds the name) and no parent pointer.
TEST(RenameDirTkTest, FileUndoWithdrawsTheNameOnlyWhileItHoldsTheFile) {
  rename_dir::MoveIntent in = SampleIntent();
  in.new_name = "n";
  in.flags |= rename_dir::MoveIntent::kFileMove;
  for (const auto& [answer, want] : std::vector<std::pair<OrvuErr, OrvuErr>>{
           {OrvuErr::OK, OrvuErr::OK},
           // The name holds another entry, or the directory is gone: nothing of ours is there.
           {OrvuErr::DontExist, OrvuErr::OK},
           {OrvuErr::RpcSendFailed, OrvuErr::RpcSendFailed},
           {OrvuErr::RpcTimedout, OrvuErr::RpcTimedout}}) {
    ScriptedPeers peers;
    peers.withdraw_answer = answer;
    EXPECT_EQ(rename_dir::UndoFileMove(peers, in), want);
    EXPECT_EQ(peers.sent, (std::vector<std::string>{"withdraw D-T n"}));
    EXPECT_EQ(peers.expected, (std::vector<std::string>{"D-MV"}));
  }
}

// The records of a mirrored source reach the secondary's store in step with the master's: the
// write, an update and a removal at once; the handler's move to the done ones not (the forwarded
// rename makes it there), the recovery's yes. A copy that fails takes the write back. An
// unmirrored source copies nothing.
TEST(RenameDirTkTest, MirroredRecordsReachTheSecondaryInStep) {
  char tmpl[] = "/tmp/orvu-movecopy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/m");
  std::filesystem::create_directories(root + "/s");
  rename_dir::MoveIntentStore master(root + "/m");
  rename_dir::MoveIntentStore secondary(root + "/s");
  std::vector<rename_dir::CopyOp> ops;
  OrvuErr answer = OrvuErr::OK;
  rename_dir::MoveIntentStore::SetCopier(
      [&](rename_dir::CopyOp op, const std::string& id, const rename_dir::MoveIntent& intent) {
        ops.push_back(op);
        return answer != OrvuErr::OK ? answer : secondary.ApplyCopy(op, id, intent);
      });
  rename_dir::MoveIntent in = SampleIntent();
  in.flags |= rename_dir::MoveIntent::kFromMirrored;
  using Op = rename_dir::CopyOp;

  std::string a;
  ASSERT_EQ(master.Write(in, &a), OrvuErr::OK);
  EXPECT_EQ(secondary.List(), (std::vector<std::string>{a}));
  rename_dir::MoveIntent decided = in;
  decided.flags |= rename_dir::MoveIntent::kDecidedUndo;
  ASSERT_EQ(master.Update(a, decided), OrvuErr::OK);
  rename_dir::MoveIntent copy;
  ASSERT_EQ(secondary.Read(a, &copy), OrvuErr::OK);
  EXPECT_EQ(copy.flags, decided.flags);
  std::string found;
  EXPECT_TRUE(secondary.FindOpen(in, &found));
  EXPECT_EQ(found, a);
  ASSERT_EQ(master.Remove(a), OrvuErr::OK);
  EXPECT_TRUE(secondary.List().empty());

  // The handler's commit: the secondary's copy stays open until its own removal of the name.
  std::string b;
  ASSERT_EQ(master.Write(in, &b), OrvuErr::OK);
  ASSERT_EQ(master.MarkDone(b), OrvuErr::OK);
  EXPECT_EQ(secondary.List(), (std::vector<std::string>{b}));
  ASSERT_EQ(secondary.MarkDone(b), OrvuErr::OK);
  std::string moved;
  EXPECT_TRUE(secondary.FindDone(in, &moved));
  // The recovery's commit reaches it, also for a record it never had open.
  rename_dir::MoveIntent other = in;
  other.new_name = "other";
  std::string c;
  ASSERT_EQ(master.Write(other, &c), OrvuErr::OK);
  ASSERT_EQ(secondary.ApplyCopy(Op::kRemove, c, other), OrvuErr::OK);
  ASSERT_EQ(master.MarkDone(c, rename_dir::MoveIntentStore::kDoneKept, true), OrvuErr::OK);
  EXPECT_TRUE(secondary.FindDone(other, &moved));
  EXPECT_EQ(ops, (std::vector<Op>{Op::kPut, Op::kPut, Op::kRemove, Op::kPut, Op::kPut, Op::kDone}));

  // A copy that fails fails the write: no record on either side.
  ops.clear();
  answer = OrvuErr::RpcSendFailed;
  std::string d;
  EXPECT_EQ(master.Write(in, &d), OrvuErr::RpcSendFailed);
  EXPECT_TRUE(master.List().empty());
  EXPECT_TRUE(secondary.List().empty());
  // An unmirrored source is not copied.
  ops.clear();
  ASSERT_EQ(master.Write(SampleIntent(), &d), OrvuErr::OK);
  ASSERT_EQ(master.Remove(d), OrvuErr::OK);
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(secondary.ApplyCopy(Op::kPut, "../x", in), OrvuErr::InvalidArgument);
  rename_dir::MoveIntentStore::SetCopier(nullptr);
  std::filesystem::remove_all(root);
}

// The index a request finds the open moves of a name in, against the folder, which is the truth:
// after every kind of change (the master's writes, updates, removals and ends, the secondary's
// live copies and a resync's whole copy), the ids it names for a name are those on disk; a record
// is named before its file can be listed; a damaged one is left out, as a lookup leaves it; a
// start rebuilds it from the folder alone (records planted behind its back, one removed).
TEST(RenameDirTkTest, OpenRecordsAreFoundByTheirNameAsTheFolderHoldsThem) {
  char tmpl[] = "/tmp/orvu-moveindex-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  rename_dir::MoveIntentStore store(root);
  auto move_of = [](const std::string& from, const std::string& name, uint32_t flags = 0) {
    rename_dir::MoveIntent in = SampleIntent();
    in.from_id = from;
    in.old_name = name;
    in.flags |= flags;
    return in;
  };
  // What the folder holds for (from, name), oldest first.
  auto on_disk = [&store](const std::string& from, const std::string& name) {
    std::vector<std::string> ids;
    for (const std::string& id : store.List()) {
      rename_dir::MoveIntent in;
      if (store.Read(id, &in) == OrvuErr::OK && in.from_id == from && in.old_name == name) ids.push_back(id);
    }
    return ids;
  };
  const std::vector<std::pair<std::string, std::string>> names = {
      {"D-S", "a"}, {"D-S", "b"}, {"D-S", "c"}, {"D-O", "a"}};
  auto expect_agrees = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const auto& [from, name] : names)
      EXPECT_EQ(store.OpenOf(from, name), on_disk(from, name)) << from << "/" << name;
  };
  using Op = rename_dir::CopyOp;
  const uint32_t mirrored = rename_dir::MoveIntent::kFromMirrored;

  std::string a1, a2, b1, o1;
  ASSERT_EQ(store.Write(move_of("D-S", "a"), &a1), OrvuErr::OK);
  ASSERT_EQ(store.Write(move_of("D-S", "a"), &a2), OrvuErr::OK);
  ASSERT_EQ(store.Write(move_of("D-S", "b"), &b1), OrvuErr::OK);
  ASSERT_EQ(store.Write(move_of("D-O", "a"), &o1), OrvuErr::OK);
  EXPECT_EQ(store.OpenOf("D-S", "a"), (std::vector<std::string>{a1, a2}));
  expect_agrees("written");
  rename_dir::MoveIntent decided = move_of("D-S", "b", rename_dir::MoveIntent::kDecidedUndo);
  ASSERT_EQ(store.Update(b1, decided), OrvuErr::OK);
  expect_agrees("updated");
  // An update that names another source name moves the record in the index too.
  ASSERT_EQ(store.Update(b1, move_of("D-S", "c")), OrvuErr::OK);
  EXPECT_TRUE(store.OpenOf("D-S", "b").empty());
  expect_agrees("renamed by an update");
  ASSERT_EQ(store.Remove(a1), OrvuErr::OK);
  ASSERT_EQ(store.MarkDone(a2), OrvuErr::OK);
  EXPECT_TRUE(store.OpenOf("D-S", "a").empty());
  expect_agrees("removed and done");

  // The secondary's side: live copies and a resync's.
  const std::string c1 = "0000000000000001"
                         "00000001",
                    c2 = "0000000000000002"
                         "00000001";
  ASSERT_EQ(store.ApplyCopy(Op::kPut, c1, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  ASSERT_EQ(store.ApplyCopy(Op::kPut, c2, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  expect_agrees("copied in");
  ASSERT_EQ(store.ApplyCopy(Op::kDone, c1, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  ASSERT_EQ(store.ApplyCopy(Op::kRemove, c2, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  EXPECT_TRUE(store.OpenOf("D-S", "a").empty());
  expect_agrees("copies ended");
  ASSERT_EQ(store.PutResynced(c1, false, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  ASSERT_EQ(store.PutResynced(c2, false, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  expect_agrees("resynced open");
  ASSERT_EQ(store.PutResynced(c1, true, move_of("D-S", "a", mirrored)), OrvuErr::OK);
  EXPECT_EQ(store.OpenOf("D-S", "a"), (std::vector<std::string>{c2}));
  // The copy's end drops what the master did not send (c2); the unmirrored records stay.
  ASSERT_EQ(store.DropUnsent(1, {}, {c1}), OrvuErr::OK);
  EXPECT_TRUE(store.OpenOf("D-S", "a").empty());
  expect_agrees("resync's end");

  // A record is named from before it can be listed.
  std::vector<std::string> named_when_visible;
  storesync::SetHook([&](const char* point) {
    if (std::strcmp(point, "MoveIntentStore::Put:Visible") == 0)
      named_when_visible = store.OpenOf("D-S", "b");
  });
  std::string b2;
  ASSERT_EQ(store.Write(move_of("D-S", "b"), &b2), OrvuErr::OK);
  storesync::SetHook(nullptr);
  EXPECT_EQ(named_when_visible, (std::vector<std::string>{b2}));
  // A record damaged since stays named here; the lookup's read of it decides.
  std::ofstream(store.dir() + "/" + b2, std::ios::trunc) << "garbage";
  EXPECT_EQ(store.OpenOf("D-S", "b"), (std::vector<std::string>{b2}));

  // A start: what the folder holds, whatever this process noted. A record planted while the
  // server was down is found, one removed then is not named any more, the damaged one is left out.
  const std::string planted =
      "0000000000000003"
      "00000001";
  {
    const std::vector<char> bytes = move_of("D-S", "a").Encode();
    std::ofstream(store.dir() + "/" + planted, std::ios::binary)
        .write(bytes.data(), static_cast<long>(bytes.size()));
  }
  std::filesystem::remove(store.dir() + "/" + o1);
  EXPECT_TRUE(store.OpenOf("D-S", "a").empty()) << "no listing between two starts";
  store.ReloadIndex();
  EXPECT_EQ(store.OpenOf("D-S", "a"), (std::vector<std::string>{planted}));
  EXPECT_TRUE(store.OpenOf("D-O", "a").empty());
  EXPECT_TRUE(store.OpenOf("D-S", "b").empty());
  EXPECT_EQ(store.OpenOf("D-S", "c"), (std::vector<std::string>{b1}));
  std::filesystem::remove_all(root);
}

// Whose record it is: an unmirrored source's this server's; a mirrored one's its group's master's,
// not known while the map names none.
TEST(RenameDirTkTest, OnlyTheGroupMasterOwnsAMirroredRecord) {
  MirrorMapper groups(nullptr);
  uint16_t id = 0;
  ASSERT_EQ(groups.MapGroup(1, 11, 12, 11, true, &id), OrvuErr::OK);
  rename_dir::MoveIntent in = SampleIntent();
  EXPECT_EQ(rename_dir::OwnsByGroupMap(in, &groups, 12), rename_dir::Owns::kMine);
  in.flags |= rename_dir::MoveIntent::kFromMirrored;
  EXPECT_EQ(rename_dir::OwnsByGroupMap(in, &groups, 11), rename_dir::Owns::kMine);
  EXPECT_EQ(rename_dir::OwnsByGroupMap(in, &groups, 12), rename_dir::Owns::kNotMine);
  EXPECT_EQ(rename_dir::OwnsByGroupMap(in, nullptr, 11), rename_dir::Owns::kNotKnown);
  in.from_owner = 5;
  EXPECT_EQ(rename_dir::OwnsByGroupMap(in, &groups, 11), rename_dir::Owns::kNotKnown);
}

// What a promoted secondary ends before it answers anybody: a directory's move out of its
// group's directory whose every step is its group's or its own. A step at another server, a
// file move, or a record it does not own is left to the timer.
TEST(RenameDirTkTest, ASwitchEndsAtOnceOnlyTheGroupsDirectoryMovesWithEveryStepHere) {
  using rename_dir::MoveIntent;
  MirrorMapper groups(nullptr);
  uint16_t id = 0;
  ASSERT_EQ(groups.MapGroup(1, 11, 12, 11, true, &id), OrvuErr::OK);
  ASSERT_EQ(groups.MapGroup(2, 21, 22, 21, true, &id), OrvuErr::OK);
  MoveIntent base = SampleIntent();
  base.from_owner = 1;
  base.to_owner = 1;
  base.moved_owner = 1;
  base.flags = MoveIntent::kFromMirrored | MoveIntent::kToMirrored | MoveIntent::kMovedMirrored;
  const struct Row {
    const char* what;
    std::function<void(MoveIntent&)> change;
    uint32_t local;
    rename_dir::Owns owns;
  } rows[] = {
      {"all in the group", [](MoveIntent&) {}, 11, rename_dir::Owns::kMine},
      {"at the group's secondary", [](MoveIntent&) {}, 12, rename_dir::Owns::kNotMine},
      {"target this server's plain directory",
       [](MoveIntent& r) {
         r.flags &= ~MoveIntent::kToMirrored;
         r.to_owner = 11;
       },
       11, rename_dir::Owns::kMine},
      {"target a plain directory numbered like the group",
       [](MoveIntent& r) { r.flags &= ~MoveIntent::kToMirrored; }, 11, rename_dir::Owns::kNotMine},
      {"target in another group", [](MoveIntent& r) { r.to_owner = 2; }, 11, rename_dir::Owns::kNotMine},
      {"moved directory at another server",
       [](MoveIntent& r) {
         r.flags &= ~MoveIntent::kMovedMirrored;
         r.moved_owner = 3;
       },
       11, rename_dir::Owns::kNotMine},
      {"a file move", [](MoveIntent& r) { r.flags |= MoveIntent::kFileMove; }, 11, rename_dir::Owns::kNotMine},
      {"source not mirrored",
       [](MoveIntent& r) {
         r.flags &= ~MoveIntent::kFromMirrored;
         r.from_owner = 11;
       },
       11, rename_dir::Owns::kNotMine},
      {"source of another group", [](MoveIntent& r) { r.from_owner = 2; }, 11, rename_dir::Owns::kNotMine},
  };
  for (const Row& row : rows) {
    MoveIntent in = base;
    row.change(in);
    EXPECT_EQ(rename_dir::OwnsWithEveryStepHere(in, &groups, row.local, 1), row.owns) << row.what;
  }
}

TEST(RenameDirTkTest, RecoveryRunsUntilNothingIsLeft) {
  std::vector<uint64_t> delays;
  std::vector<std::function<void()>> tasks;
  rename_dir::Scheduler scheduler = [&](uint64_t ms, std::function<void()> task) {
    delays.push_back(ms);
    tasks.push_back(std::move(task));
    return true;
  };
  std::vector<unsigned> left{3, 2, 2, 1, 1, 0};
  size_t runs = 0;
  rename_dir::RetryChain chain(&rename_dir::RetryDelayMs);
  rename_dir::ScheduleRecovery(chain, scheduler, [&] { return left.at(runs++); }, true);
  for (size_t i = 0; i < tasks.size() && i < 20; ++i) tasks[i]();
  EXPECT_EQ(runs, left.size());
  EXPECT_EQ(delays, (std::vector<uint64_t>{0, 1000, 5000, 30000, 60000, 60000}));
  EXPECT_FALSE(chain.pending());
  // Without a timer nothing runs.
  runs = 0;
  rename_dir::ScheduleRecovery(chain, nullptr, [&] { return ++runs, 0u; }, true);
  EXPECT_EQ(runs, 0u);
}

}  // namespace
