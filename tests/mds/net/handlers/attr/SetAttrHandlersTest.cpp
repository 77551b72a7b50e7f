// The attribute change (2025) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real metadata store: local node 3, a client at 10.250.0.1,
// per-target exceeded-quota stores of the test's own and no storage server at all, so that any
// chunk-file request fails. Covers what the end-to-end test cannot set up: a file that is being
// unlinked, blocked bucket links, quota lists that differ per target, and the audit lines.
// Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "common/net/message/SetAttrMsg.h"
#include "common/toolkit/Logger.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

constexpr uint32_t kClientId = 77;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class SetAttrHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->app.exceeded_quota = &quota_;
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    dir_ = NewDir("D-1");
  }
  void TearDown() override {
    if (!rig_) return;
    dir_.reset();
    client_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  static std::unique_ptr<SetAttrMsg> Req(const EntryInfo& ei, uint32_t mask, uint16_t features,
                                         const std::string& path = "") {
    auto req = std::make_unique<SetAttrMsg>();
    req->header().compat_flags = kCompatFlagDefault;
    req->ei = ei;
    req->valid_attrs = mask;
    req->mode = 0100600;
    req->uid = 1000;
    req->gid = 100;
    req->mtime_sec = 1700005000;
    req->atime_sec = 1700006000;
    req->AddFeatureFlag(features);
    if (!path.empty()) {
      req->AddFeatureFlag(SetAttrMsg::kFlagFileEvent);
      req->fe.type_word = 2;
      req->fe.path = path;
    }
    return req;
  }
  int Call(const NetMessage& msg) {
    mirrorrig::Reply r = rig_->Call(client_.get(), msg);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  EntryInfo FileOn(const std::string& name, std::vector<uint16_t> targets) {
    CreateFileInfo info = FileInfo(name);
    EntryInfo entry;
    EXPECT_EQ(store_->MakeFile(dir_, &info, Raid0(1 << 20, std::move(targets)), &entry, nullptr), OrvuErr::OK);
    return entry;
  }
  StatData StatOf(EntryInfo& e) {
    FileRefOut ref = store_->RefFile(dir_, &e, true, false);
    EXPECT_NE(ref.file, nullptr);
    return ref.file ? ref.file->GetStat(false).second : StatData();
  }
  std::string Since(size_t mark) { return log_.Read().substr(mark); }

  ExceededQuotaPerOsd quota_;
  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<DirInode> dir_;
};

// An owner change with feature 0x01 meets the first target whose list holds the uid (or gid):
// QuotaExceeded with the list's kind in the log, nothing changed. Targets without a list, or with
// lists that do not name the ids, let it pass.
TEST_F(SetAttrHandlersTest, OwnerChangeOverTheQuotaOfAnyTarget) {
  struct Case {
    uint16_t target;
    QuotaDataType type;
    QuotaLimitType limit;
    uint32_t listed;
    OrvuErr result;
    const char* line;
  } cases[] = {
      {102, QuotaDataType::kUser, QuotaLimitType::kSize, 5000, OrvuErr::QuotaExceeded,
       "quota_exceed=User size quota exceeded., uid=5000, gid=100"},
      {103, QuotaDataType::kGroup, QuotaLimitType::kInode, 100, OrvuErr::QuotaExceeded,
       "quota_exceed=Group inode quota exceeded., uid=5000, gid=100"},
      {102, QuotaDataType::kUser, QuotaLimitType::kSize, 5001, OrvuErr::OK, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    EntryInfo e = FileOn("q" + std::to_string(n++), {101, 102, 103});
    for (uint16_t t : {101, 102, 103}) quota_.remove(t);
    for (uint16_t t : {101, 102, 103}) quota_.add(t, true);
    const std::list<uint32_t> ids{c.listed};
    quota_.get(c.target)->UpdExceededQuota(&ids, c.type, c.limit);
    auto req = Req(e, SetAttrMsg::kAttrUid, SetAttrMsg::kFlagPassToOsds | SetAttrMsg::kFlagNs);
    req->uid = 5000;
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(*req), static_cast<int>(c.result));
    EXPECT_EQ(StatOf(e).uid, c.result == OrvuErr::OK ? 5000u : 1000u);
    if (c.line != nullptr) {
      EXPECT_NE(Since(mark).find(c.line), std::string::npos) << Since(mark);
    }
  }
  // Without feature 0x01 no list is consulted.
  EntryInfo plain = FileOn("plain", {102});
  quota_.add(102, true);
  const std::list<uint32_t> ids{5000};
  quota_.get(102)->UpdExceededQuota(&ids, QuotaDataType::kUser, QuotaLimitType::kSize);
  auto req = Req(plain, SetAttrMsg::kAttrUid, SetAttrMsg::kFlagNs);
  req->uid = 5000;
  EXPECT_EQ(Call(*req), 0);
  EXPECT_EQ(StatOf(plain).uid, 5000u);
}

// A bucket-link file: NotSupported for a client that does not know links, PermissionDenied
// while the link is blocked, changed otherwise.
TEST_F(SetAttrHandlersTest, BucketLinkFiles) {
  EntryInfo e = FileOn("linked", {101});
  {
    FileRefOut ref = store_->RefFile(dir_, &e, true, false);
    ASSERT_NE(ref.file, nullptr);
    {
      std::unique_lock lock(ref.file->s3_lock());
      ref.file->disk_inode().s3link_id = 5;
    }
    ASSERT_EQ(ref.file->SaveToDisk(&e, false), OrvuErr::OK);
  }
  bool blocked = true;
  rig_->app.blocked_link = [&blocked](uint32_t id) { return blocked && id == 5; };
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*Req(e, SetAttrMsg::kAttrMode, 0)), static_cast<int>(OrvuErr::NotSupported));
  EXPECT_EQ(Call(*Req(e, SetAttrMsg::kAttrMode, SetAttrMsg::kFlagLinkAware)),
            static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(StatOf(e).mode & 07777, 0644u);
  blocked = false;
  EXPECT_EQ(Call(*Req(e, SetAttrMsg::kAttrMode, SetAttrMsg::kFlagLinkAware)), 0);
  EXPECT_EQ(StatOf(e).mode & 07777, 0600u);
  const std::string log = Since(mark);
  EXPECT_NE(log.find("Avoid old client use link=5 msg=SetAttr"), std::string::npos) << log;
  EXPECT_NE(log.find("Blocked io link=5 msg=SetAttr"), std::string::npos) << log;
}

// A file that another request is unlinking answers DontExist with its IOWARN line; a times change
// that no storage server took leaves the inode as it was; the audit line names the entry, with
// the client's control characters escaped.
TEST_F(SetAttrHandlersTest, UnlinkingFileFailedChunksAndAuditLines) {
  const std::string audit = app_.dir + "/audit.log";
  ASSERT_TRUE(Logger::logger_->UpdateLogAuditVec("SETATTR", audit));

  EntryInfo gone = FileOn("gone", {101});
  FileRefOut held = store_->RefFile(dir_, &gone, true, false);
  ASSERT_NE(held.file, nullptr);
  ASSERT_EQ(held.file->IsUnlinkable(false), OrvuErr::OK);
  size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*Req(gone, SetAttrMsg::kAttrMode, 0, "/d/gone")), static_cast<int>(OrvuErr::DontExist));
  EXPECT_NE(Since(mark).find("IOWARN \"SetAttr find file inode already unlinked msg=["), std::string::npos)
      << Since(mark);
  held = FileRefOut();

  // No storage server is known here: the chunk files refuse, the metadata stays.
  EntryInfo e = FileOn("f", {101});
  const StatData before = StatOf(e);
  mark = log_.Read().size();
  EXPECT_EQ(Call(*Req(e, SetAttrMsg::kAttrMtime | SetAttrMsg::kAttrMode, SetAttrMsg::kFlagNs, "/d/f")),
            static_cast<int>(OrvuErr::UnknownOsd));
  EXPECT_EQ(StatOf(e).mtime, before.mtime);
  EXPECT_EQ(StatOf(e).mode, before.mode);
  EXPECT_NE(Since(mark).find("IOWARN \"SetAttr err=UnknownOsd msg=["), std::string::npos) << Since(mark);

  EXPECT_EQ(Call(*Req(e, SetAttrMsg::kAttrMode, SetAttrMsg::kFlagNs, "/d/f\nevent=FORGED")), 0);
  EXPECT_EQ(StatOf(e).mode & 07777, 0600u);
  ASSERT_TRUE(Logger::logger_->UpdateLogAuditVec("", ""));
  std::stringstream text;
  text << std::ifstream(audit).rdbuf();
  const std::string lines = text.str();
  const std::string head = "event=SETATTR, result=";
  EXPECT_NE(lines.find(head + "FAIL, file=f, file_path=/d/f, peid=D-1, eid=" + e.entry_id + ", from="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(head + "SUCC, file=f, file_path=/d/f\\x0aevent=FORGED, peid=D-1, eid=" + e.entry_id),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("file=gone"), std::string::npos) << "no audit line for an entry not found";
  EXPECT_EQ(lines.find("\nevent=FORGED"), std::string::npos) << lines;
}

}  // namespace
