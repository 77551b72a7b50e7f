// The hard link (2071) through the server's factory over a real metadata store: the link-count
// limit, the audit line of a linking request, and the order in which the lock step takes its
// name locks, observed on a real entry lock store that another thread holds parts of.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/AuditLog.h"
#include "mds/net/handlers/create/HardlinkMsgEx.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"

namespace {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;

// The lock step, callable from a test.
class LockProbe : public HardlinkMsgEx {
 public:
  using HardlinkMsgEx::Lock;
};

class HardlinkHandlerTest : public CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& s) override {
    ASSERT_EQ(s.MakeDir({"D2", "root", "d2"}), OrvuErr::OK);
    for (const char* name : {"f", "g"}) {
      auto [err, e] = s.MakeFile({"D1", false, name});
      ASSERT_EQ(err, OrvuErr::OK) << name;
      files_[name] = e;
    }
  }

  int Link(const EntryInfo& file, const std::string& from_name, const std::string& to_name,
           const FileEvent* fe = nullptr) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = DirEi();
    req.from_name = from_name;
    req.to_dir = DirEi();
    req.to_name = to_name;
    if (fe != nullptr) req.fe = *fe;
    ClientReply reply = Run(req, fe != nullptr ? HardlinkMsg::kFlagFileEvent : 0);
    const auto* resp = reply.As<HardlinkRespMsg>();
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }

  uint32_t Links(const EntryInfo& file) {
    FileRefOut ref = seeder_->RefFile(file);
    if (!ref.file) return 0;
    std::shared_lock lock(ref.file->inode_lock());
    return ref.file->disk_inode().stat.nlink;
  }

  OrvuErr Lookup(const std::string& name) {
    DirRefOut d1 = seeder_->RefDir("D1", false);
    if (!d1.dir) return d1.err;
    return d1.dir->GetEntryInfo(name).first;
  }

  std::map<std::string, EntryInfo> files_;
};

// 65000 links is the limit: the 65000th is made, the next one fails with 1 and changes nothing.
TEST_F(HardlinkHandlerTest, LinkCountStopsAt65000) {
  EntryInfo f = files_["f"];
  {
    FileRefOut ref = seeder_->RefFile(f);
    ASSERT_NE(ref.file, nullptr);
    ASSERT_EQ(ref.file->AddNrHardlinks(&f, 64998), OrvuErr::OK);
  }
  ASSERT_EQ(Links(f), 64999u);

  EXPECT_EQ(Link(f, "f", "f2"), 0);
  EXPECT_EQ(Links(f), 65000u);
  EXPECT_EQ(Lookup("f2"), OrvuErr::OK);

  EXPECT_EQ(Link(f, "f", "f3"), static_cast<int>(OrvuErr::InternalError));
  EXPECT_EQ(Links(f), 65000u);
  EXPECT_EQ(Lookup("f3"), OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Hardlink count exceeded limit ei=")) << log_.Read();
}

// With an event the audit line names the result and both paths; without one there is no line.
TEST_F(HardlinkHandlerTest, AuditLineShowsResultAndBothPaths) {
  const std::string audit = dir_ + "/audit.log";
  ASSERT_TRUE(Logger::logger_->UpdateLogAuditVec("HARDLINK", audit));
  EntryInfo g = files_["g"];
  FileEvent fe;
  fe.SetType(FileEventType::kHardlink, false);
  fe.path = "/d1/g2";
  fe.has_second_path = true;
  fe.second_path = "/d1/g";
  EXPECT_EQ(Link(g, "g", "g2", &fe), 0);
  EXPECT_EQ(Link(g, "g", "f", &fe), static_cast<int>(OrvuErr::AlreadyExist));
  EXPECT_EQ(Link(g, "g", "quiet"), 0);
  ASSERT_TRUE(Logger::logger_->UpdateLogAuditVec("", ""));

  std::stringstream text;
  text << std::ifstream(audit).rdbuf();
  const std::string lines = text.str();
  const std::string tail =
      ", src=g, src_path=/d1/g, src_peid=D1, src_eid=" + g.entry_id + ", dest=%, dest_path=/d1/g2, " +
      "dest_dir_peid=root, dest_dir_eid=D1, from=";
  auto line = [&](const std::string& result, const std::string& dest) {
    std::string t = tail;
    t.replace(t.find('%'), 1, dest);
    return "event=HARDLINK, result=" + result + t;
  };
  EXPECT_NE(lines.find(line("SUCC", "g2")), std::string::npos) << lines;
  EXPECT_NE(lines.find(line("FAIL", "f")), std::string::npos) << lines;
  EXPECT_EQ(lines.find("dest=quiet"), std::string::npos) << lines;
}

// The two name locks go in key order (entry id, then name, a prefix first) whatever the
// request's order: with the larger pair held elsewhere, the lock step holds the smaller one
// while it waits. An equal pair is locked once.
TEST_F(HardlinkHandlerTest, NameLocksInKeyOrderOneForAnEqualPair) {
  EntryLockStore locks;
  auto held = [&locks](const std::string& id, const std::string& name) {
    ParentNameTimedLock probe(&locks, id, name, 1);
    return !probe.IsLocked();
  };
  struct Pair {
    std::string id, name;
  };
  struct Case {
    Pair from, to;
    bool from_first;
  } cases[] = {
      {{"D1", "f"}, {"D2", "a"}, true},    // the ids decide
      {{"D2", "f"}, {"D1", "z"}, false},   // the ids decide against the request's order
      {{"D1", "b"}, {"D1", "a"}, false},   // same directory: the names decide
      {{"D1", "ab"}, {"D1", "a"}, false},  // a prefix sorts first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.id + "/" + c.from.name + " -> " + c.to.id + "/" + c.to.name);
    const Pair& first = c.from_first ? c.from : c.to;
    const Pair& second = c.from_first ? c.to : c.from;
    auto blocker = std::make_unique<ParentNameLock>(&locks, second.id, second.name);
    LockProbe probe;
    probe.from = files_["f"];
    probe.from_dir = EntryInfo(1, "root", c.from.id, "", DirEntryType::kDirectory, 0);
    probe.from_name = c.from.name;
    probe.to_dir = EntryInfo(1, "root", c.to.id, "", DirEntryType::kDirectory, 0);
    probe.to_name = c.to.name;
    // Entry locks go back on the thread that took them, as on a worker.
    auto taken = std::async(std::launch::async, [&] {
      Thread::SetCurrentApp(&app_);
      HardlinkMsgEx::Locks got = probe.Lock(locks);
      return std::array<bool, 3>{std::get<0>(got).IsLocked(), std::get<1>(got).IsLocked(),
                                 std::get<2>(got).IsLocked()};
    });
    bool first_held = false;
    for (int i = 0; i < 2000 && !first_held; ++i) {
      first_held = held(first.id, first.name);
      if (!first_held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(first_held) << "the smaller pair was not taken while the larger one was busy";
    EXPECT_NE(taken.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    blocker.reset();
    EXPECT_EQ(taken.get(), (std::array<bool, 3>{true, true, true}));
    EXPECT_FALSE(held(c.from.id, c.from.name));
    EXPECT_FALSE(held(c.to.id, c.to.name));
  }

  // The same pair twice: one name lock (slot 3 empty), the file lock of the name's file; all of
  // it free again once released.
  LockProbe same;
  same.from = files_["f"];
  same.from_dir = DirEi();
  same.from_name = "f";
  same.to_dir = DirEi();
  same.to_name = "f";
  {
    HardlinkMsgEx::Locks got = same.Lock(locks);
    EXPECT_TRUE(std::get<1>(got).IsLocked());
    EXPECT_FALSE(std::get<2>(got).IsLocked());
    EXPECT_TRUE(std::get<3>(got).IsLocked());
    EXPECT_TRUE(held("D1", "f"));
    FileIDTimedLock file(&locks, files_["f"].entry_id, 1);
    EXPECT_FALSE(file.IsLocked());
  }
  EXPECT_FALSE(held("D1", "f"));
  FileIDTimedLock file(&locks, files_["f"].entry_id, 1);
  EXPECT_TRUE(file.IsLocked());
}

}  // namespace
