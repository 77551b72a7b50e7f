// The entry refresh (2055) and the owner search (2035) as the server's factory makes them, over
// the seeded tree root/d1 (files "known" on target 101 and "lost" on an unknown target) with the
// subdirectory d1/sub and the directory d1/far owned by metadata server 9, and a test storage
// server on the loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDirInode.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/net/handlers/stat/SeededStoreRig.h"

namespace {

using testpeers::ClientReply;
using testpeers::OssAnswer;
using testsupport::FileSeeder;

constexpr uint16_t kChunkStat = GetChunkFileAttribsMsg::kMsgType;

class RefreshLocateTest : public statrig::SeededStoreTest {
 protected:
  void SeedMore(FileSeeder& seeder) override {
    ASSERT_EQ(seeder.MakeDir({"SUB", "D1", "sub"}), OrvuErr::OK);
    testsupport::DirSeed far{"FAR", "D1", "far"};
    far.owner = 9;
    ASSERT_EQ(seeder.MakeDir(far), OrvuErr::OK);
  }

  ClientReply Refresh(const EntryInfo& ei) {
    RefreshEntryInfoMsg req;
    req.ei = ei;
    return Run(req, 0);
  }
  static int Code(const ClientReply& r) {
    const auto* resp = r.As<RefreshEntryInfoRespMsg>();
    return resp ? static_cast<int>(resp->value()) : -1;
  }
  std::pair<uint32_t, uint32_t> StoredCounts(const std::string& id) {
    DirInode loaded(id, false);
    std::unique_lock lock(loaded.lock());
    EXPECT_EQ(loaded.LoadFromDiskUnlocked(), OrvuErr::OK);
    return {loaded.disk_inode().nr_subdirs, loaded.disk_inode().nr_subfiles};
  }
  void Spoil(const std::string& id) {
    DirRefOut ref = seeder_->RefDir(id, false);
    ASSERT_NE(ref.dir, nullptr);
    std::unique_lock lock(ref.dir->lock());
    ref.dir->disk_inode().nr_subdirs = 40;
    ref.dir->disk_inode().nr_subfiles = 7;
    ASSERT_EQ(ref.dir->SaveUpdatedUnlocked(), OrvuErr::OK);
  }

  const LocateOwnerMDSRespMsg* Locate(uint32_t search, uint32_t curr, const EntryInfo& start, const std::string& path) {
    LocateOwnerMDSMsg req(search, curr, start, Path(path));
    last_ = Run(req, 0);
    return last_.As<LocateOwnerMDSRespMsg>();
  }
  static EntryInfo RootEi() { return EntryInfo(1, "", "root", "/", DirEntryType::kDirectory, 0); }

  ClientReply last_;
};

// A directory with wrong counts is recounted from its dentries and saved, whatever type the
// request names; a file takes what its storage target reports and is saved.
TEST_F(RefreshLocateTest, RefreshRecountsDirectoriesAndFetchesFiles) {
  for (DirEntryType type : {DirEntryType::kDirectory, DirEntryType::kRegularFile}) {
    ASSERT_NO_FATAL_FAILURE(Spoil("D1"));
    EntryInfo ei = DirEi();
    ei.entry_type = type;
    ClientReply r = Refresh(ei);
    EXPECT_EQ(Code(r), 0) << r.ToStr() << log_.Read();
    EXPECT_EQ(StoredCounts("D1"), (std::pair<uint32_t, uint32_t>{2, 2}));
  }

  DynamicFileAttribs reported;
  reported.ver = 2;
  reported.size = 98765;
  reported.blocks = 200;
  reported.mtime_s = 1800000000;
  reported.atime_s = 1800000001;
  OssAnswer answer;
  answer.attrs = reported;
  oss_.SetAnswer(kChunkStat, 101, answer);
  ClientReply r = Refresh(known_);
  EXPECT_EQ(Code(r), 0) << r.ToStr() << log_.Read();
  EXPECT_EQ(oss_.Count(kChunkStat), 1u);
  // Saved: a store opened afresh reads the reported size.
  seeder_.reset();
  seeder_ = Open();
  ASSERT_NE(seeder_, nullptr);
  app_.kv = &seeder_->kv();
  app_.store = &seeder_->store();
  FileRefOut ref = seeder_->RefFile(known_);
  ASSERT_NE(ref.file, nullptr);
  const StatData st = ref.file->GetStat(false).second;
  EXPECT_EQ(st.size, 98765);
  EXPECT_EQ(st.mtime.sec, 1800000000);
}

// The failures: a file that is gone, a target nobody answers for, the root on a server that
// does not own it (and the recount of the root on its owner).
TEST_F(RefreshLocateTest, RefreshFailures) {
  EntryInfo gone = known_;
  gone.entry_id = "0-GONE-1";
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Code(Refresh(gone)), static_cast<int>(OrvuErr::DontExist));
  EXPECT_NE(log_.Read().substr(mark).find("Failed to refresh the entryinfo, peid=D1, err=DontExist"),
            std::string::npos);

  ClientReply lost = Refresh(lost_);
  EXPECT_NE(Code(lost), 0) << lost.ToStr();

  const EntryInfo root(1, "", "root", "/", DirEntryType::kDirectory, 0);
  EXPECT_EQ(Code(Refresh(root)), static_cast<int>(OrvuErr::NotOwner)) << "no root kept";
  DirRefOut ref = seeder_->RefDir("root", false);
  ASSERT_NE(ref.dir, nullptr);
  app_.root = ref.dir;
  ASSERT_TRUE(app_.root->SetOwnerMds(9));
  EXPECT_EQ(Code(Refresh(root)), static_cast<int>(OrvuErr::NotOwner));
  ASSERT_TRUE(app_.root->SetOwnerMds(1));
  {
    std::unique_lock lock(app_.root->lock());
    app_.root->disk_inode().nr_subdirs = 30;
  }
  EXPECT_EQ(Code(Refresh(root)), 0);
  EXPECT_EQ(StoredCounts("root").first, 1u);
}

// The walk over the seeded tree: where it stops, what it answers and how deep it got.
TEST_F(RefreshLocateTest, LocateOwnerWalk) {
  const EntryInfo d1 = DirEi();
  const struct {
    const char* what;
    uint32_t search;
    uint32_t curr;
    EntryInfo start;
    std::string path;
    OrvuErr result;
    std::string found_eid;  // empty: an empty entry
    uint32_t depth;
  } cases[] = {
      {"all here", 2, 0, RootEi(), "/d1/sub", OrvuErr::OK, "SUB", 2},
      {"slashes", 2, 0, RootEi(), "//d1//sub/", OrvuErr::OK, "SUB", 2},
      {"relative", 2, 0, RootEi(), "d1/sub", OrvuErr::OK, "SUB", 2},
      {"owned elsewhere", 3, 0, RootEi(), "/d1/far/x", OrvuErr::OK, "FAR", 2},
      {"file met early", 3, 0, RootEi(), "/d1/known/x", OrvuErr::OK, known_.entry_id, 2},
      {"asked next", 2, 1, d1, "/d1/sub", OrvuErr::OK, "SUB", 2},
      {"missing element", 3, 0, RootEi(), "/d1/none/x", OrvuErr::DontExist, "D1", 1},
      {"past the path", 5, 0, RootEi(), "/d1/sub", OrvuErr::DontExist, "SUB", 2},
      {"no start", 2, 0, EntryInfo(1, "root", "NODIR", "n", DirEntryType::kDirectory, 0), "/d1/sub",
       OrvuErr::DontExist, "", 0},
      {"not deeper", 1, 1, d1, "/d1/sub", OrvuErr::InternalError, "", 0},
      {"dot dot", 3, 0, RootEi(), "/d1/../d1", OrvuErr::InvalidArgument, "D1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LocateOwnerMDSRespMsg* resp = Locate(c.search, c.curr, c.start, c.path);
    ASSERT_NE(resp, nullptr) << last_.ToStr();
    EXPECT_EQ(resp->result, c.result);
    EXPECT_EQ(resp->entry.entry_id, c.found_eid);
    EXPECT_EQ(resp->entry.depth, c.depth);
  }
  const LocateOwnerMDSRespMsg* far = Locate(3, 0, RootEi(), "/d1/far/x");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->entry.owner_node_id, 9u);
  EXPECT_EQ(far->entry.parent_entry_id, "D1");
  EXPECT_EQ(far->entry.file_name, "far");
  EXPECT_EQ(far->entry.entry_type, DirEntryType::kDirectory);
  const LocateOwnerMDSRespMsg* file = Locate(2, 0, RootEi(), "/d1/known");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->entry.entry_type, DirEntryType::kRegularFile);
  EXPECT_TRUE(file->entry.IsInlined());
}

// Search depth 0 is the root whatever the request names; without an owner it is an internal
// error; the gate refuses while the local state is not good.
TEST_F(RefreshLocateTest, LocateOwnerRootAndGate) {
  const LocateOwnerMDSRespMsg* none = Locate(0, 0, DirEi(), "/d1");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->result, OrvuErr::InternalError);
  EXPECT_EQ(none->entry.entry_id, "");

  DirRefOut ref = seeder_->RefDir("root", false);
  ASSERT_NE(ref.dir, nullptr);
  app_.root = ref.dir;
  const LocateOwnerMDSRespMsg* root = Locate(0, 0, DirEi(), "/d1");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->result, OrvuErr::OK);
  EXPECT_EQ(root->entry.entry_id, "tesk");
  EXPECT_EQ(root->entry.file_name, "/");
  EXPECT_EQ(root->entry.parent_entry_id, "");
  EXPECT_EQ(root->entry.owner_node_id, 1u);
  EXPECT_EQ(root->entry.depth, 0u);

  app_.consistency = 2;
  EXPECT_EQ(Locate(2, 0, RootEi(), "/d1/sub"), nullptr);
  EXPECT_EQ(last_.special_text, "Inconsistent local state.");
}

}  // namespace
