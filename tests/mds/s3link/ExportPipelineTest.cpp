// The stages of a link's export run against scripted metadata servers that keep a small
// namespace and the link-export records in memory: the record scanner's paging (a listing cut
// short is asked for again), the deleters' removal of files and emptied directories (never the
// link directory, never a path outside it or a file of another link), and the checks of the
// export key texts. The exchanges run over real pooled connections and only inside the test
// network namespace; retry pauses are recorded, not slept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mds/s3link/exporting/Control.h"
#include "tests/mds/s3link/ExportPeers.h"

namespace exporttest {
namespace {

using s3link::exporting::DbScaner;
using s3link::exporting::FileDeleter;

TEST(ExportKeysTest, PathsInsideTheLinkDirectory) {
  struct Case {
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/link/f", true},          {"/link/a/b/f", true},     {"/link", false},       {"/link/", false},
      {"/linkx/f", false},        {"/other/f", false},       {"/link/../x", false},  {"/link/a/../../x", false},
      {"/link/./f", false},       {"/link//f", false},       {"/link/a/", false},    {"", false},
      {"link/f", false},          {"/link/..", false},       {"/link/...", true},    {"/link/.f", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s3link::exporting::IsBelowLinkDir(c.path, "/link"), c.inside) << c.path;
    EXPECT_EQ(s3link::exporting::IsBelowLinkDir(c.path, "/link/"), c.inside) << c.path;
  }
  // A link on the root would make every path its own: nothing counts as inside it.
  EXPECT_FALSE(s3link::exporting::IsBelowLinkDir("/f", "/"));

  s3link::BucketLink link;
  link.id = 12;
  link.history.start_time = "2026-12-16 23:00:00";
  EXPECT_EQ(s3link::exporting::LinkPrefix(link), "12:");
  EXPECT_EQ(s3link::exporting::RunPrefix(link), "12:2026-12-16 23:00:00:");
  EntryInfo e(1, "P1", "E7", "name", DirEntryType::kRegularFile, 0);
  EXPECT_EQ(s3link::exporting::RecordKey("12:x:", e), "12:x:E7#P1#name");

  struct Mode {
    uint8_t byte1;
    uint8_t byte2;
    bool removal;
  };
  for (const Mode& m : {Mode{0, 2, false}, Mode{1, 2, true}, Mode{3, 2, true}, Mode{1, 1, false}, Mode{1, 0, false}}) {
    link.subscribe_cfg.subscribe_byte1 = m.byte1;
    link.subscribe_cfg.subscribe_byte2 = m.byte2;
    EXPECT_EQ(s3link::exporting::InRemovalMode(link), m.removal) << int(m.byte1) << "/" << int(m.byte2);
  }
}

class ScannerTest : public ExportFixture {
 protected:
  // n records of the run on server 2, in key order, with their paths; and records of another run
  // and of another link around them.
  std::vector<std::string> FillRecords(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      char key[32];
      snprintf(key, sizeof(key), "E%05d#P#f%05d", i, i);
      paths.push_back("/link/f" + std::to_string(i));
      ns_.AddRecord(2, RunPrefix() + key, paths.back());
    }
    ns_.AddRecord(2, "5:2026-01-01 00:00:00:E1#P#old", "/link/old");
    ns_.AddRecord(2, "6:" + link_.history.start_time + ":E1#P#x", "/link6/x");
    ns_.AddRecord(2, "55:" + link_.history.start_time + ":E1#P#x", "/link55/x");
    return paths;
  }
  std::vector<std::string> Drain(ManyWriteManyReadQueue<std::string>& queue) {
    std::vector<std::string> out;
    std::string path;
    while (queue.Take(&path, nullptr)) out.push_back(path);
    return out;
  }
};

TEST_F(ScannerTest, PagesEveryRecordOfTheRunAndRetriesACutShortBatch) {
  std::vector<std::string> paths = FillRecords(2300);
  // The second batch is cut short more often than the sender retries it.
  ns_.FailNext(2, LinkKvMsg::kMsgType, OrvuErr::TryAgain, 17, /*skip=*/1);
  ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
  DbScaner scanner(&ops_, &link_, &queue, 2);
  scanner.Start();
  scanner.Join();

  EXPECT_EQ(Drain(queue), paths);
  std::vector<LinkKvMsg> lists;
  for (const Seen& s : ns_.Requests(LinkKvMsg::kMsgType)) lists.push_back(Decode<LinkKvMsg>(s.msg));
  ASSERT_EQ(lists.size(), 1u + 17u + 2u);
  for (const LinkKvMsg& m : lists) {
    EXPECT_EQ(m.op, kListLinkBatch);
    EXPECT_EQ(m.size, 1000);
    EXPECT_EQ(m.prefix, RunPrefix());
  }
  EXPECT_EQ(lists[0].key, "");
  const std::string after_first = lists[1].key;
  EXPECT_EQ(after_first, RunPrefix() + "E00999#P#f00999");
  for (size_t i = 1; i <= 18; ++i) EXPECT_EQ(lists[i].key, after_first) << i;
  EXPECT_EQ(lists[19].key, RunPrefix() + "E01999#P#f01999");
  EXPECT_EQ(log_.Count("Failed list kv from mds =2 link="), 1u);
  for (const Seen& s : ns_.Requests(LinkKvMsg::kMsgType)) EXPECT_EQ(s.server, 2u);  // group 2's master
}

TEST_F(ScannerTest, AnExactMultipleEndsWithAnEmptyBatchAndAStopEndsAFailingOne) {
  std::vector<std::string> paths = FillRecords(1000);
  {
    ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
    DbScaner scanner(&ops_, &link_, &queue, 2);
    scanner.Start();
    scanner.Join();
    EXPECT_EQ(Drain(queue), paths);
    EXPECT_EQ(ns_.Requests(LinkKvMsg::kMsgType).size(), 2u);
  }

  // A master that answers the same full page again and again: the listing ends after it.
  {
    ns_.ClearRequests();
    ns_.SetListIgnoresKey(true);
    ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
    DbScaner scanner(&ops_, &link_, &queue, 2);
    scanner.Start();
    scanner.Join();
    EXPECT_EQ(Drain(queue).size(), 2000u);
    EXPECT_EQ(ns_.Requests(LinkKvMsg::kMsgType).size(), 2u);
    EXPECT_EQ(log_.Count("DbScaner list did not advance mds=2"), 1u);
    ns_.SetListIgnoresKey(false);
  }

  // A group whose master refuses for good: the scanner asks again, pausing, until the run stops.
  ns_.FailNext(2, LinkKvMsg::kMsgType, OrvuErr::InvalidArgument, 1000000);
  ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
  DbScaner scanner(&ops_, &link_, &queue, 2);
  scanner.Start();
  ASSERT_TRUE(WaitFor([&] { return log_.Count("Failed list kv from mds =2") >= 3; }));
  ops_.SetStopRunning();
  scanner.Join();
  EXPECT_TRUE(Drain(queue).empty());
  EXPECT_TRUE(log_.Contains("End DbScaner id="));
  std::vector<unsigned> pauses = sleep_.Pauses();
  ASSERT_GE(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], 1u);
  EXPECT_EQ(pauses[1], 2u);
}

class DeleterTest : public ExportFixture {};

TEST_F(DeleterTest, RemovesTheLinksFilesAndTheirEmptiedDirectoriesOnly) {
  StartWorkers(2);
  ns_.Add("/link", DirEntryType::kDirectory, 1);
  ns_.Add("/link/a", DirEntryType::kDirectory, 2);
  ns_.Add("/link/a/b", DirEntryType::kDirectory, 1);
  ns_.Add("/link/a/b/c", DirEntryType::kDirectory, 2);
  // The run marked these on their target as exported; the changed file lost its mark since.
  for (const auto& [path, owner] : {std::pair<const char*, uint32_t>{"/link/a/b/c/f1", 1},
                                     {"/link/a/b/f2", 2},
                                     {"/link/top", 1}}) {
    oss_->store().MarkExported(ns_.AddFile(path, owner, kLinkId).entry_id, kOsd);
  }
  const EntryInfo changed = ns_.AddFile("/link/a/changed", 1, kLinkId);
  oss_->store().MarkExported(changed.entry_id, kOsd);
  ASSERT_TRUE(oss_->store().Write(changed.entry_id, kOsd, 0, std::vector<char>(10, 'x')));
  ns_.AddFile("/link/a/foreign", 1, 9);  // made anew by another link since the run recorded it
  ns_.Add("/linkx", DirEntryType::kDirectory, 1);
  ns_.AddFile("/linkx/f", 1, kLinkId);
  ns_.Add("/other", DirEntryType::kDirectory, 1);
  ns_.AddFile("/other/x", 1, kLinkId);
  ns_.Add("/link/d", DirEntryType::kDirectory, 1);

  const std::vector<std::string> records = {
      "/link/a/b/c/f1", "/link/a/b/f2", "/link/a/foreign", "/link/top", "/link/gone/never",
      "/link",          "/linkx/f",     "/other/x",        "/link/../other/x", "/link/d",
      "/link/a/changed",
  };
  ManyWriteManyReadQueue<std::string> queue(100000, 1000, 1000);
  queue.RegisterProducer();
  for (const std::string& r : records) queue.Add(r, nullptr);
  queue.ProducerDone();
  std::vector<std::unique_ptr<FileDeleter>> deleters;
  for (int i = 0; i < 3; ++i) {
    deleters.push_back(std::make_unique<FileDeleter>(i, &ops_, &link_, s3link::BucketLinkExportHint{}, &queue, ops_.dfs));
  }
  EXPECT_EQ(deleters[2]->name(), "s3link_delete2");
  for (auto& d : deleters) d->Start();
  for (auto& d : deleters) d->Join();

  for (const char* gone : {"/link/a/b/c/f1", "/link/a/b/c", "/link/a/b/f2", "/link/a/b", "/link/top"}) {
    EXPECT_FALSE(ns_.Has(gone)) << gone;
  }
  for (const char* kept : {"/link", "/link/a", "/link/a/foreign", "/link/a/changed", "/linkx/f", "/other/x", "/link/d"}) {
    EXPECT_TRUE(ns_.Has(kept)) << kept;
  }
  // Nothing outside the link directory was even looked up for removal.
  for (const Seen& s : ns_.Requests(UnlinkFileMsg::kMsgType)) {
    auto m = Decode<UnlinkFileMsg>(s.msg);
    EXPECT_TRUE(m.fe.path == "/link/a/b/c/f1" || m.fe.path == "/link/a/b/f2" || m.fe.path == "/link/top")
        << m.fe.path;
  }
  for (const Seen& s : ns_.Requests(RmDirMsg::kMsgType)) {
    auto m = Decode<RmDirMsg>(s.msg);
    EXPECT_NE(m.name, "link");
    EXPECT_NE(m.name, "other");
  }
  // /linkx/f, /other/x and /link/../other/x as a file and as directories, /link as a file.
  EXPECT_EQ(log_.Count("Unexpected dir="), 7u);
  EXPECT_EQ(log_.Count("Invalid linkid="), 2u);  // the foreign file and the recorded directory
  EXPECT_EQ(log_.Count("File changed since its export, kept f=/link/a/changed"), 1u);
  EXPECT_EQ(log_.Count("Delete failed"), 0u);
  EXPECT_EQ(log_.Count("Stop FileDeleter id="), 3u);
}

TEST_F(DeleterTest, AFailingUnlinkGetsItsAttemptsThenTheDirectoriesOneMore) {
  StartWorkers(1);
  ns_.Add("/link", DirEntryType::kDirectory, 1);
  ns_.Add("/link/a", DirEntryType::kDirectory, 2);
  oss_->store().MarkExported(ns_.AddFile("/link/a/f", 2, kLinkId).entry_id, kOsd);
  ns_.FailNext(2, UnlinkFileMsg::kMsgType, OrvuErr::IoError, 1000);
  ManyWriteManyReadQueue<std::string> queue(10, 1000, 1000);
  queue.RegisterProducer();
  queue.Add("/link/a/f", nullptr);
  queue.ProducerDone();
  FileDeleter one(0, &ops_, &link_, s3link::BucketLinkExportHint{}, &queue, ops_.dfs);
  one.Start();
  one.Join();
  EXPECT_EQ(ns_.Requests(UnlinkFileMsg::kMsgType).size(), 21u);
  EXPECT_EQ(log_.Count("Delete failed f=/link/a/f"), 21u);
  EXPECT_EQ(log_.Count("Stop retry to delete f=/link/a/f"), 1u);
  // The directory keeps the file, so its one removal attempt finds it not empty.
  EXPECT_EQ(ns_.Requests(RmDirMsg::kMsgType).size(), 1u);
  EXPECT_TRUE(ns_.Has("/link/a/f"));
  std::vector<unsigned> expected;
  for (unsigned j = 1; j <= 20; ++j) expected.push_back(std::min(j, 5u));  // the pause of 0 is skipped
  EXPECT_EQ(sleep_.Pauses(), expected);

  FileDeleter deleter(0, &ops_, &link_, s3link::BucketLinkExportHint{}, nullptr, ops_.dfs);
  EXPECT_EQ(deleter.DeleteDir("/link"), OrvuErr::DontExist);
  EXPECT_EQ(deleter.DeleteDir("/link/"), OrvuErr::DontExist);
  EXPECT_EQ(deleter.DeleteDir(""), OrvuErr::DontExist);
  EXPECT_EQ(deleter.DeleteDir("/link/f"), OrvuErr::OK);  // directly inside: no directory to remove
  EXPECT_TRUE(ns_.Has("/link"));
}

class DropKvTest : public ExportFixture {};

TEST_F(DropKvTest, AFailingGroupGetsItsAttemptsThenTheNextGroupIsDropped) {
  ns_.AddRecord(1, RunPrefix() + "E1#P#a", "/link/a");
  ns_.AddRecord(2, RunPrefix() + "E2#P#b", "/link/b");
  ns_.AddRecord(2, "5:2026-01-01 00:00:00:E3#P#c", "/link/c");
  ns_.AddRecord(2, "55:" + link_.history.start_time + ":E4#P#d", "/link55/d");
  ns_.FailNext(1, LinkKvMsg::kMsgType, OrvuErr::IoError, 1000);
  s3link::exporting::Control control(&ops_, &link_, s3link::BucketLinkExportHint{}, 1);

  control.DropKv(true);
  EXPECT_EQ(ns_.Requests(LinkKvMsg::kMsgType).size(), 21u + 1u);
  for (const Seen& s : ns_.Requests(LinkKvMsg::kMsgType)) {
    auto m = Decode<LinkKvMsg>(s.msg);
    EXPECT_EQ(m.op, kDeleteLinkRange);
    EXPECT_EQ(m.prefix, "5:");
  }
  EXPECT_EQ(log_.Count("Failed DeletRange kv from mds =1 link="), 21u);
  std::vector<unsigned> expected;
  for (unsigned i = 1; i <= 20; ++i) expected.push_back(std::min(i, 10u));
  EXPECT_EQ(sleep_.Pauses(), expected);
  // Group 2 lost every record of the link, and only those.
  EXPECT_EQ(ns_.Records(2).size(), 1u);
  EXPECT_EQ(ns_.Records(2).count("55:" + link_.history.start_time + ":E4#P#d"), 1u);
  EXPECT_EQ(ns_.Records(1).size(), 1u);

  // A stopped run tries each group once; the run's own prefix leaves older runs alone.
  ns_.ClearRequests();
  ns_.AddRecord(2, RunPrefix() + "E2#P#b", "/link/b");
  ns_.AddRecord(2, "5:2026-01-01 00:00:00:E3#P#c", "/link/c");
  ops_.SetStopRunning();
  control.DropKv(false);
  EXPECT_EQ(ns_.Requests(LinkKvMsg::kMsgType).size(), 2u);
  EXPECT_EQ(Decode<LinkKvMsg>(ns_.Requests(LinkKvMsg::kMsgType)[1].msg).prefix, RunPrefix());
  EXPECT_EQ(ns_.Records(2).count("5:2026-01-01 00:00:00:E3#P#c"), 1u);
  EXPECT_EQ(ns_.Records(2).count(RunPrefix() + "E2#P#b"), 0u);

  // No metadata mirror group: nothing is sent.
  ns_.ClearRequests();
  std::list<uint16_t> promoted;
  mirrors_.SyncGroupsFromLists({}, {}, 0, nullptr, promoted);
  control.DropKv(true);
  EXPECT_TRUE(ns_.Requests(LinkKvMsg::kMsgType).empty());
}

TEST_F(DropKvTest, AStopWhileTheScannerWaitsForRoomEndsTheDeletionPhase) {
  ns_.Add("/link", DirEntryType::kDirectory, 1);
  link_.export_cfg.scope = 1;  // no walk: the run is its deletion phase
  link_.subscribe_cfg.subscribe_byte1 = 1;
  link_.subscribe_cfg.subscribe_byte2 = 2;
  // More records than the deletion queue holds, behind a drop at the start that fails.
  constexpr int kRecords = 150000;
  for (int i = 0; i < kRecords; ++i) ns_.AddRecord(2, RunPrefix() + fmt::format("E{:06}#P#f", i), "/link/none");
  ns_.FailNext(2, LinkKvMsg::kMsgType, OrvuErr::IoError, 21);
  auto former = s3link::exporting::Control::SetWatcherWait(
      [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(20)); });
  {
    s3link::exporting::Control control(&ops_, &link_, s3link::BucketLinkExportHint{}, 1);
    ASSERT_EQ(control.Start(), 0);
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
      // The run's threads find the application through the thread that makes them.
      Thread::SetCurrentApp(&app_);
      control.Join();
      joined = true;
    });
    // Every page listed: the queue is full and the scanner waits to add the rest.
    const size_t pages = 21 + (kRecords / 1000) * 9 / 10;
    // The deleter, one lookup per path, falls far behind the scanner's pages of 1000.
    EXPECT_TRUE(WaitFor([&] { return ns_.RequestCount(LinkKvMsg::kMsgType) >= pages; }, 120000));
    ops_.SetStopRunning();
    const bool ended = WaitFor([&] { return joined.load(); }, 60000);
    EXPECT_TRUE(ended) << "the deletion phase did not end after the stop";
    if (!ended) std::abort();  // a joiner left running would outlive the fixture
    joiner.join();
  }
  s3link::exporting::Control::SetWatcherWait(former);
  EXPECT_TRUE(log_.Contains("End DbScaner id="));
}

}  // namespace
}  // namespace exporttest
