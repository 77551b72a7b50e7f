// The destination's note of a file another server moved here, over a real database: the note
// round-trips, a damaged or hostile one is never used to ask a peer, and SettleArrival lets a
// change of the name through only once the source no longer holds the old name (or the name
// holds another entry now), answering TryAgain while the source holds it or is silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using rename_dir::DirAt;
using rename_dir::MoveArrival;

class ArrivalSourcePeers : public rename_dir::MovePeers {
 public:
  OrvuErr SetParent(const DirAt&, const std::string&, const DirAt&) override { return OrvuErr::NotSupported; }
  OrvuErr Insert(const DirAt&, const std::string&, const std::vector<char>&, const DirAt&,
                 const std::string&) override {
    return OrvuErr::NotSupported;
  }
  OrvuErr Withdraw(const DirAt&, const std::string&, const std::string&) override {
    return OrvuErr::NotSupported;
  }
  OrvuErr HoldsFile(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) override {
    asked.push_back(dir.id + "@" + std::to_string(dir.owner) + (dir.mirrored ? "m" : "") + "/" + name + ":" +
                    id);
    *holds = source_holds;
    return answer;
  }
  OrvuErr HoldsName(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) override {
    asked.push_back("name " + dir.id + "@" + std::to_string(dir.owner) + (dir.mirrored ? "m" : "") + "/" +
                    name + ":" + id);
    *holds = source_holds;
    return answer;
  }
  OrvuErr answer = OrvuErr::OK;
  bool source_holds = false;
  std::vector<std::string> asked;
};

class MoveArrivalTest : public storetest::MetaStoreTest {
 protected:
  MoveArrival Note(const std::string& name) {
    MoveArrival a;
    a.dir_id = "T-2";
    a.name = name;
    a.eid = "E-" + name;
    a.from_id = "K-1";
    a.old_name = "old";
    a.from_owner = 7;
    a.flags = MoveArrival::kFromMirrored;
    return a;
  }
  bool Noted(const std::string& name) { return Has(kv::kCfDefault, Note(name).Key()); }
  // With the note of name recorded: the source holding the old name or silent (answering
  // `silent`) keeps it and answers TryAgain; the old name gone lets the change through and the
  // note goes. Each time the source is asked once, as `asked` tells.
  void ExpectSettledOnlyOnceTheOldNameIsGone(ArrivalSourcePeers& peers, const std::string& name, OrvuErr silent,
                                             const std::string& asked) {
    struct Case {
      const char* what;
      OrvuErr answer;
      bool holds;
      OrvuErr want;
      bool kept;
    } cases[] = {
        {"source holds the old name", OrvuErr::OK, true, OrvuErr::TryAgain, true},
        {"source silent", silent, false, OrvuErr::TryAgain, true},
        {"old name gone", OrvuErr::OK, false, OrvuErr::OK, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      peers.answer = c.answer;
      peers.source_holds = c.holds;
      peers.asked.clear();
      EXPECT_EQ(rename_dir::SettleArrival(*kv_, peers, "T-2", name, "E-" + name), c.want);
      EXPECT_EQ(peers.asked, std::vector<std::string>{asked});
      EXPECT_EQ(Noted(name), c.kept);
    }
  }
};

TEST_F(MoveArrivalTest, NoteRoundTripsAndRefusesDamagedValues) {
  const MoveArrival a = Note("n");
  MoveArrival back;
  ASSERT_TRUE(back.Decode(a.Encode()));
  EXPECT_EQ(back.eid, a.eid);
  EXPECT_EQ(back.from_id, a.from_id);
  EXPECT_EQ(back.old_name, a.old_name);
  EXPECT_EQ(back.from_owner, 7u);
  EXPECT_EQ(back.flags, MoveArrival::kFromMirrored);
  const std::string nul(1, '\0');
  for (const std::string& bad :
       {std::string(), std::string("2") + nul + "E" + nul + "K" + nul + "o" + nul + "1" + nul + "0",
        std::string("1") + nul + "E" + nul + "K" + nul + "o" + nul + "1",
        std::string("1") + nul + "E" + nul + "../K" + nul + "o" + nul + "1" + nul + "0",
        std::string("1") + nul + "E" + nul + "K" + nul + "a/b" + nul + "1" + nul + "0",
        std::string("1") + nul + "E" + nul + "K" + nul + "o" + nul + "x1" + nul + "0",
        std::string("1") + nul + "E" + nul + "K" + nul + "o" + nul + "99999999999" + nul + "0",
        a.Encode() + nul + "more"}) {
    MoveArrival out;
    EXPECT_FALSE(out.Decode(bad)) << bad.size();
  }
}

TEST_F(MoveArrivalTest, NameWaitsWhileTheSourceHoldsTheOldName) {
  ArrivalSourcePeers peers;
  // No note: nothing is asked.
  EXPECT_EQ(rename_dir::SettleArrival(*kv_, peers, "T-2", "n", "E-n"), OrvuErr::OK);
  EXPECT_TRUE(peers.asked.empty());

  ASSERT_EQ(rename_dir::RecordArrival(*kv_, Note("n")), OrvuErr::OK);
  ExpectSettledOnlyOnceTheOldNameIsGone(peers, "n", OrvuErr::RpcSendFailed, "K-1@7m/old:E-n");

  // A name that holds another entry (or none) now: the note goes without asking.
  for (const char* now : {"E-other", ""}) {
    ASSERT_EQ(rename_dir::RecordArrival(*kv_, Note("n")), OrvuErr::OK);
    peers.asked.clear();
    peers.source_holds = true;
    EXPECT_EQ(rename_dir::SettleArrival(*kv_, peers, "T-2", "n", now), OrvuErr::OK) << now;
    EXPECT_TRUE(peers.asked.empty());
    EXPECT_FALSE(Noted("n"));
  }

  // A damaged note asks nobody and stops nothing; it stays for an operator.
  ASSERT_EQ(kv_->Put(kv::kCfDefault, Note("d").Key(), std::string("garbage")), OrvuErr::OK);
  EXPECT_EQ(rename_dir::SettleArrival(*kv_, peers, "T-2", "d", "E-d"), OrvuErr::OK);
  EXPECT_TRUE(peers.asked.empty());
  EXPECT_TRUE(Noted("d"));
}

// A moved directory's note asks the source for its old name by a lookup (a file stat would not
// find a directory there) and, like a file's, lets the change through only once that name is gone.
TEST_F(MoveArrivalTest, DirectoryNoteAsksByTheOldName) {
  ArrivalSourcePeers peers;
  MoveArrival dir = Note("d");
  dir.flags = MoveArrival::kMovedDir;
  MoveArrival back;
  ASSERT_TRUE(back.Decode(dir.Encode()));
  EXPECT_EQ(back.flags, MoveArrival::kMovedDir);

  ASSERT_EQ(rename_dir::RecordArrival(*kv_, dir), OrvuErr::OK);
  ExpectSettledOnlyOnceTheOldNameIsGone(peers, "d", OrvuErr::RpcTimedout, "name K-1@7/old:E-d");

  // Peers that cannot look a name up leave the move unsettled rather than guess.
  ASSERT_EQ(rename_dir::RecordArrival(*kv_, dir), OrvuErr::OK);
  class NoLookup : public ArrivalSourcePeers {
   public:
    OrvuErr HoldsName(const DirAt& at, const std::string& name, const std::string& id, bool* holds) override {
      return MovePeers::HoldsName(at, name, id, holds);
    }
  } bare;
  EXPECT_EQ(rename_dir::SettleArrival(*kv_, bare, "T-2", "d", "E-d"), OrvuErr::TryAgain);
  EXPECT_TRUE(bare.asked.empty());
  EXPECT_TRUE(Noted("d"));
}

}  // namespace
