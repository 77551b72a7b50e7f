// The bucket-link id of a dentry (2049) through the server's factory over a real metadata store:
// set and cleared as a fresh load of the record shows, the lookup's and the reference's errors,
// a failed write that leaves the record as it was, a file's name that takes none, and the refusal
// of senders that are no metadata server.
#include <gtest/gtest.h>

#include "common/net/message/SetDentryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/handlers/create/SetDentryMsgEx.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"

namespace {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;

class SetDentryHandlerTest : public CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& s) override {
    ASSERT_EQ(s.MakeDir({"S1", "D1", "sub"}), OrvuErr::OK);
    ASSERT_EQ(s.MakeFileWithId("D1", false, "file", "F1000001"), OrvuErr::OK);
  }
  void TearDown() override {
    SetDentryMsgEx::save_hook = nullptr;
    CreateMigrateTest::TearDown();
  }

  int Set(const EntryInfo& parent, const std::string& name, uint32_t linkid, bool in_process = true) {
    SetDentryMsg req;
    req.parent = parent;
    req.name = name;
    req.linkid = linkid;
    ClientReply reply = Run(req, 0, in_process);
    const auto* resp = reply.As<SetDentryRespMsg>();
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }

  // The record as a new read of the disk finds it.
  uint32_t StoredLink(const std::string& name) {
    DirRefOut d1 = seeder_->RefDir("D1", false);
    if (!d1.dir) return 0xDEAD;
    auto [err, dentry] = d1.dir->GetDentry(name);
    return err == OrvuErr::OK && dentry ? dentry->link_id() : 0xDEAD;
  }
};

TEST_F(SetDentryHandlerTest, SetsAndClearsTheRecordsLinkId) {
  EXPECT_EQ(Set(DirEi(), "sub", 7), 0);
  EXPECT_EQ(StoredLink("sub"), 7u);
  // The rest of the record stays: the entry still names its directory.
  DirRefOut d1 = seeder_->RefDir("D1", false);
  ASSERT_TRUE(d1.dir);
  auto [err, entry] = d1.dir->GetEntryInfo("sub");
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_EQ(entry.entry_id, "S1");
  EXPECT_EQ(entry.entry_type, DirEntryType::kDirectory);

  EXPECT_EQ(Set(DirEi(), "sub", 0), 0);
  EXPECT_EQ(StoredLink("sub"), 0u);
}

TEST_F(SetDentryHandlerTest, LookupAndReferenceErrorsAndAFailedWrite) {
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Set(DirEi(), "absent", 7), static_cast<int>(OrvuErr::DontExist));
  EXPECT_NE(log_.Read().find("Failed to load dir msg=(parent=", mark), std::string::npos) << log_.Read();

  // A directory this server does not hold: the reference's error, no line of the lookup.
  const size_t mark2 = log_.Read().size();
  EXPECT_EQ(Set(EntryInfo(1, "root", "B9999999", "x", DirEntryType::kDirectory, 0), "sub", 7),
            static_cast<int>(OrvuErr::DontExist));
  EXPECT_EQ(log_.Read().find("Failed to load dir msg=", mark2), std::string::npos);

  ASSERT_EQ(Set(DirEi(), "sub", 5), 0);
  // (A disk error is answered by the framework's disk-failure reply; a full disk is not.)
  SetDentryMsgEx::save_hook = [] { return OrvuErr::NoSpaceLeft; };
  EXPECT_EQ(Set(DirEi(), "sub", 9), static_cast<int>(OrvuErr::NoSpaceLeft));
  SetDentryMsgEx::save_hook = nullptr;
  EXPECT_EQ(StoredLink("sub"), 5u);

  // Hostile ids and names never reach the store.
  EXPECT_EQ(Set(EntryInfo(1, "root", "../D1", "x", DirEntryType::kDirectory, 0), "sub", 7),
            static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Set(DirEi(), "../sub", 7), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(StoredLink("sub"), 5u);

  // A link ties a directory: a file's name keeps none.
  EXPECT_EQ(Set(DirEi(), "file", 7), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(StoredLink("file"), 0u);
  EXPECT_TRUE(log_.Contains("Refused a link id for a name that is no directory msg=(parent=")) << log_.Read();
}

// A connection that is neither this server's own nor one of a registered metadata server.
TEST_F(SetDentryHandlerTest, OtherSendersAreRefused) {
  EXPECT_EQ(Set(DirEi(), "sub", 7, false), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(StoredLink("sub"), 0u);
  EXPECT_TRUE(log_.Contains("Refused SetDentryMsg from unknown sender=")) << log_.Read();
}

}  // namespace
