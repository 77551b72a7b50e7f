// Stat and directory listing against the real orvu-mds over a seeded tree: the server is started
// once (it makes the root), stopped, given directories and files through the store's own code,
// and started again. Stat replies are checked against bytes built by hand from the reply layout;
// listings are paged by following new_offset; a file open for writing is refreshed from the test
// oss. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/StatMsg.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::DirSeed;
using testsupport::FileSeed;
using testsupport::FileSeeder;

constexpr const char* kRoot = "tesk";
constexpr DirEntryType kDir = DirEntryType::kDirectory;
constexpr DirEntryType kFile = DirEntryType::kRegularFile;

// The parent is written as the root for whichever id is given, so this suits only directories that
// hang directly below the root; F1, which lives in F, has no entry built here.
EntryInfo DirEi(const std::string& id, const std::string& name) { return EntryInfo(1, kRoot, id, name, kDir, 0); }

// What follows the message header, for comparing byte for byte. A reply shorter than a header
// gives an empty string, so the comparison fails cleanly instead of building a string from a
// reversed iterator range.
std::string Payload(const ClientReply& reply) {
  if (reply.bytes.size() < kMsgHeaderLen) return {};
  return std::string(reply.bytes.begin() + kMsgHeaderLen, reply.bytes.end());
}

// The stat reply by hand: result, flags, mode, blocks, the times as btime, atime, mtime, ctime
// (with nanoseconds when ns), size, nlink, the word after it, uid, gid, then the parent.
std::string StatReplyBytes(uint32_t result, const StatData& s, uint64_t blocks, bool ns, const std::string* parent,
                           uint32_t parent_owner) {
  WireBuilder b;
  b.u32(result).u32(s.flags).u32(s.mode).u64(blocks);
  for (const StatTime& t : {s.btime, s.atime, s.mtime, s.ctime}) {
    b.i64(t.sec);
    // Nanoseconds take a full 64-bit word here, so each time grows from 8 to 16 bytes and
    // everything after the times moves by 32 bytes.
    if (ns) b.i64(t.nsec);
  }
  b.i64(s.size).u32(s.nlink).u32(s.stat_aux).u32(s.uid).u32(s.gid);
  // Without a parent nothing is written in its place, no empty string and no zero owner. A server
  // that sent a parent unasked would therefore already differ in length.
  if (parent) b.str4(*parent).u32(parent_owner);
  return b.bytes();
}

ClientReply Stat(TestClient& client, const EntryInfo& ei, uint16_t features) {
  StatMsg req(ei);
  SendOpts opts;
  opts.feature_flags = features;
  return client.Request(req, opts);
}

// Wall-clock seconds, the base for seeded file times that have to look recent to the server.
int64_t Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Starts the cluster, stops server 1, lets seed fill its tree and starts it again.
bool StartSeeded(e2e::MdsCluster& cluster, const std::function<void(FileSeeder&)>& seed) {
  // The first start has to come before the seeding because it creates the root that the seeds are
  // attached to, and the server has to be down again before its directory is opened from here.
  if (!cluster.Start()) return false;
  if (cluster.StopServer(1) != 0) return false;
  {
    // This inner scope destroys the seeder before the server is started again on the same
    // directory. A fatal assertion inside seed returns from that callback alone: the failure is
    // recorded, yet the start below still happens.
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    EXPECT_NE(seeder, nullptr) << error;
    // EXPECT_NE records the failure but does not leave the function, so the null pointer needs its
    // own exit before it is dereferenced.
    if (!seeder) return false;
    seed(*seeder);
  }
  return cluster.StartServer(1);
}

// Polls until the server answers the root's stat as its owner (the owner is set once the mgr's
// root id arrived).
bool WaitRootOwned(TestClient& client) {
  // A missing reply, another reply type and a result other than OK all count as not yet and are
  // tried again. Tests call this first, since a query sent too early could be answered NotOwner
  // instead of what they check.
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    ClientReply r = Stat(client, EntryInfo(0, "", kRoot, "", kDir, 0), 0);
    const auto* resp = r.As<StatRespMsg>();
    if (resp != nullptr && resp->result == OrvuErr::OK) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

// Attributes are read from the store while server 1 is down, then each reply is compared with
// bytes built from them, so a wrong field, width or order shows up. The second server exists only
// to be asked for a root it does not own.
TEST(MdsStatListTest, StatOfRootDirectoriesAndFilesInBothLayouts) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  e2e::MdsCluster cluster(options);

  struct Seeded {
    EntryInfo ei;
    StatData stat;
  };
  // These outlive the seeding callback because the cases below hold pointers into them. A std::map
  // does not move its elements on insertion, so those pointers stay valid even if a later lookup
  // adds a name.
  std::map<std::string, Seeded> files;
  StatData root_stat, dir_stat;
  ASSERT_TRUE(StartSeeded(cluster, [&](FileSeeder& seeder) {
    ASSERT_EQ(seeder.MakeDir({"D1", kRoot, "sub", false, 040750, 1000, 100}), OrvuErr::OK);
    // The sizes are picked for the block counts expected later, in units of 512 bytes: 0 bytes
    // give 0, 1 byte gives 1, 513 bytes give 2. For sparse the per-target counts win over the
    // size: 3 + 4 = 7, where 1 MiB by size would be 2048.
    const struct {
      const char* name;
      int64_t size;
      std::vector<uint64_t> blocks;
    } seeds[] = {{"zero", 0, {}}, {"one", 1, {}}, {"f513", 513, {}}, {"sparse", 1 << 20, {3, 4}}};
    for (const auto& f : seeds) {
      FileSeed seed{kRoot, false, f.name};
      seed.size = f.size;
      seed.target_blocks = f.blocks;
      seed.uid = 1000;
      seed.mtime = 1700000100;
      auto [err, entry] = seeder.MakeFile(seed);
      ASSERT_EQ(err, OrvuErr::OK) << f.name;
      FileRefOut ref = seeder.RefFile(entry);
      ASSERT_NE(ref.file, nullptr);
      files[f.name] = {entry, ref.file->GetStat(false).second};
    }
    // The directories are read last, after sub and the four files were added, so whatever those
    // additions change in the root's attributes is part of the expected reply.
    DirRefOut root = seeder.RefDir(kRoot, false);
    ASSERT_NE(root.dir, nullptr);
    root.dir->Stat(root_stat, nullptr, nullptr);
    DirRefOut dir = seeder.RefDir("D1", false);
    ASSERT_NE(dir.dir, nullptr);
    dir.dir->Stat(dir_stat, nullptr, nullptr);
  })) << cluster.error() << cluster.Diagnostics();

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_TRUE(WaitRootOwned(client)) << cluster.Diagnostics(1);
  const std::string root_parent = kRoot;
  const EntryInfo dir = DirEi("D1", "sub");
  struct Case {
    const char* what;
    EntryInfo ei;
    uint16_t features;
    const StatData* stat;
    uint64_t blocks;
    const std::string* parent;  // expected in the reply
  };
  // Feature 0x1 asks for the parent and 0x2 for nanoseconds; 0x3 asks for both. Only a directory
  // below the root gets a parent back. The blocks column counts for the files alone, since the
  // loop replaces it for directories.
  const Case cases[] = {
      {"root by an empty parent id", EntryInfo(1, "", "any", "", kDir, 0), 0, &root_stat, 0, nullptr},
      {"root by its id, nanoseconds", EntryInfo(1, "x", kRoot, "", kDir, 0), 0x2, &root_stat, 0, nullptr},
      {"root with 0x1 gets no parent", EntryInfo(1, "", kRoot, "", kDir, 0), 0x3, &root_stat, 0, nullptr},
      {"directory without 0x1", dir, 0, &dir_stat, 0, nullptr},
      {"directory with 0x1", dir, 0x1, &dir_stat, 0, &root_parent},
      {"directory with 0x1 and nanoseconds", dir, 0x3, &dir_stat, 0, &root_parent},
      {"file with 0x1 gets no parent", files["one"].ei, 0x1, &files["one"].stat, 1, nullptr},
      {"empty file", files["zero"].ei, 0x2, &files["zero"].stat, 0, nullptr},
      {"513 bytes", files["f513"].ei, 0, &files["f513"].stat, 2, nullptr},
      {"per-target block counts", files["sparse"].ei, 0x3, &files["sparse"].stat, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientReply reply = Stat(client, c.ei, c.features);
    ASSERT_NE(reply.As<StatRespMsg>(), nullptr) << reply.ToStr() << cluster.Diagnostics(1);
    uint64_t blocks = c.blocks;
    // Directories are recognised by the address of their StatData, not by its content. Their block
    // count comes from the seeded attributes, so the zeros in the table are never compared.
    if (c.stat == &root_stat || c.stat == &dir_stat) blocks = static_cast<uint64_t>(c.stat->BlockCount());
    EXPECT_EQ(Payload(reply), StatReplyBytes(0, *c.stat, blocks, c.features & 0x2, c.parent, 1));
    // The nanosecond bit is echoed as asked, but 0x1 is set only when a parent is really in the
    // reply. The root asked with 0x3 answers 0x2, sub asked with 0x3 answers 0x3, and a file asked
    // with 0x1 answers 0.
    uint16_t flags = c.features & 0x2;
    if (c.parent) flags |= 0x1;
    EXPECT_EQ(reply.header.feature_flags, flags);
  }

  // A missing entry answers DontExist with an empty StatData.
  ClientReply missing = Stat(client, EntryInfo(1, kRoot, "0-NOPE-1", "nope", kFile, EntryInfo::kFlagInlined), 0);
  ASSERT_NE(missing.As<StatRespMsg>(), nullptr) << missing.ToStr();
  // The result is given as the number 8 rather than the enum name, so a renumbered DontExist would
  // fail here. The body keeps its full length on an error.
  EXPECT_EQ(Payload(missing), StatReplyBytes(8, StatData(), 0, false, nullptr, 0));

  // Server 2 does not own the root.
  TestClient other(cluster.addr(2), cluster.tcp_port(2));
  // The second form names owner 2, the very server that is asked, and is still refused: the owner
  // written in the request does not decide. The parent asked for with 0x1 is left out of the
  // refusal too.
  for (const EntryInfo& ei : {EntryInfo(1, "", kRoot, "", kDir, 0), EntryInfo(2, "p", kRoot, "", kDir, 0)}) {
    ClientReply r = Stat(other, ei, 0x1);
    ASSERT_NE(r.As<StatRespMsg>(), nullptr) << r.ToStr() << cluster.Diagnostics(2);
    EXPECT_EQ(r.As<StatRespMsg>()->result, OrvuErr::NotOwner);
    EXPECT_EQ(r.header.feature_flags, 0);
  }

  // A feature bit outside the mask is refused before the handler: no typed reply.
  TestClient::Options quick;
  // No typed reply is expected from the next two requests, so the wait for one is kept to two
  // seconds each.
  quick.timeout_ms = 2000;
  TestClient refused(cluster.addr(1), cluster.tcp_port(1), quick);
  EXPECT_EQ(Stat(refused, dir, 0x8).As<StatRespMsg>(), nullptr);
  // A client of its own, so that whatever the first refusal did to its connection cannot be the
  // reason this request goes unanswered.
  TestClient refused_list(cluster.addr(1), cluster.tcp_port(1), quick);
  ListDirFromOffsetMsg list;
  list.ei = dir;
  list.max = 10;
  SendOpts bad;
  // The masks differ by message: 0x8, refused for Stat above, is a filter bit that listings
  // accept, so a higher bit is needed here.
  bad.feature_flags = 0x20;
  EXPECT_EQ(refused_list.Request(list, bad).As<ListDirFromOffsetRespMsg>(), nullptr);

  // The logs are read only after the servers have ended, so nothing is still to be written. The
  // exact counts hold because each refused request and the missing entry were sent once.
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Received a incompatible msg=Stat flags=0x8"), 1u) << log;
  EXPECT_EQ(Count(log, "Received a incompatible msg=ListDirFromOffset flags=0x20"), 1u) << log;
  EXPECT_EQ(Count(log, "Stat err=DontExist"), 1u) << log;
  EXPECT_GE(Count(Slurp(cluster.log_path(2)), "Stat err=NotOwner"), 2u);
}

// One batch of a listing.
struct Batch {
  // resp is obtained from reply and is null when the answer is of another type, so callers check
  // it before use. Keep both together for as long as resp is read.
  ClientReply reply;
  const ListDirFromOffsetRespMsg* resp = nullptr;
};

Batch List(TestClient& client, ListDirFromOffsetMsg& req, uint16_t features) {
  SendOpts opts;
  opts.feature_flags = features;
  Batch b;
  b.reply = client.Request(req, opts);
  b.resp = b.reply.As<ListDirFromOffsetRespMsg>();
  return b;
}

// Sets the position, the limit and the dots only. The type, size and age filters stay at the
// message's defaults until a caller fills them in and passes the matching feature bit to List.
ListDirFromOffsetMsg ListReq(const EntryInfo& dir, int64_t off, uint32_t max, bool filter_dots = true) {
  ListDirFromOffsetMsg req;
  req.ei = dir;
  req.off = off;
  req.max = max;
  req.filter_dots = filter_dots;
  return req;
}

// One seeded server serves all the blocks below: L holds many names for paging, E is empty, and F
// holds one entry for each way a filter can decide. The blocks only read, so they do not depend on
// each other's order.
TEST(MdsStatListTest, ListingPagesFiltersAndColumns) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  // A small send buffer, so that a large max is served in batches that fit it.
  cluster.SetServerArgs(1, {"worker_bufsize=32k"});
  // A multiple of 100, so that pages of 100 end with an empty one, and enough entries to overflow
  // the small send buffer. The batch count and the size limits checked further down depend on it.
  constexpr int kNames = 2500;
  // Taken before the cluster starts. The recently used file is dated ten seconds earlier, which
  // leaves nearly an hour before the one-hour idle filter would begin to match it.
  const int64_t now = Now();
  std::map<std::string, EntryInfo> filter_entries;
  EntryInfo a_file;
  ASSERT_TRUE(StartSeeded(cluster, [&](FileSeeder& seeder) {
    ASSERT_EQ(seeder.MakeDir({"L", kRoot, "big"}), OrvuErr::OK);
    for (int i = 0; i < kNames; ++i) {
      auto [err, entry] = seeder.MakeFile({"L", false, "n" + std::to_string(i)});
      ASSERT_EQ(err, OrvuErr::OK) << i;
      if (i == 0) a_file = entry;
    }
    ASSERT_EQ(seeder.MakeDir({"E", kRoot, "empty"}), OrvuErr::OK);
    ASSERT_EQ(seeder.MakeDir({"F", kRoot, "filters"}), OrvuErr::OK);
    ASSERT_EQ(seeder.MakeDir({"F1", "F", "subdir"}), OrvuErr::OK);
    // The rows differ so that each filter splits them: hot-old has exactly the policy's minimum
    // size, hot-recent is both small and young, and big-old-layer2 is large and old enough but
    // sits in another layer.
    struct {
      const char* name;
      int64_t size;
      uint64_t hot;
      int64_t used;  // mtime and atime
      uint32_t layer;
    } seeds[] = {
        {"hot-old", 4096, 4096, 1700000000, 1},
        {"cold-old", 8192, 0, 1700000000, 1},
        {"hot-recent", 100, 100, now - 10, 1},
        {"big-old-layer2", 1 << 20, 0, 1700000000, 2},
    };
    for (const auto& s : seeds) {
      FileSeed seed{"F", false, s.name};
      seed.size = s.size;
      seed.hot_size = s.hot;
      seed.mtime = s.used;
      seed.atime = s.used;
      seed.tiering_layer = s.layer;
      auto [err, entry] = seeder.MakeFile(seed);
      ASSERT_EQ(err, OrvuErr::OK) << s.name;
      filter_entries[s.name] = entry;
    }
    // A name whose dentry record does not decode (a name without any record is debris the
    // server removes).
    const std::string broken = PersistFS::CalcDirDentriesPath("F", false) + "/broken";
    std::ofstream(broken) << "";
    // The length 8 is the byte \x07 plus seven letters; the escape ends at the g, which is no hex
    // digit. The terminating zero is left out. The temporary stream above has already closed the
    // file, so it exists here.
    ASSERT_EQ(setxattr(broken.c_str(), PersistFS::kRecordXattr, "\x07garbage", 8, 0), 0);
  })) << cluster.error() << cluster.Diagnostics();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_TRUE(WaitRootOwned(client)) << cluster.Diagnostics(1);

  // 2500 names in batches of 100: each once, by following new_offset.
  {
    std::map<std::string, int> seen;
    int64_t off = 0;
    int batches = 0;
    // The limit of 30 rounds only stops a server whose offset never advances. A batch with fewer
    // than 100 names ends the loop normally.
    for (; batches < kNames / 100 + 5; ++batches) {
      ListDirFromOffsetMsg req = ListReq(DirEi("L", "big"), off, 100);
      Batch b = List(client, req, 0);
      ASSERT_NE(b.resp, nullptr) << b.reply.ToStr() << cluster.Diagnostics(1);
      ASSERT_EQ(b.resp->result, OrvuErr::OK);
      const auto& names = b.resp->names.get();
      ASSERT_EQ(b.resp->offsets.get().size(), names.size());
      for (const std::string& n : names) ++seen[n];
      // back() on an empty vector is undefined, and the last batch has no names.
      if (!names.empty()) {
        EXPECT_EQ(b.resp->offsets.get().back(), b.resp->new_offset);
      }
      off = b.resp->new_offset;
      if (names.size() < 100) break;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kNames));
    for (const auto& [name, n] : seen) {
      EXPECT_EQ(n, 1) << name;
      // The store keeps an entry of this name of its own inside a directory's dentries, and it
      // must not reach a client.
      EXPECT_NE(name, PersistFS::kEidDirName);
    }
    // The break skips the increment, so the counter stays at 25 after 26 requests.
    EXPECT_EQ(batches, kNames / 100);  // the 26th batch is empty
  }

  // The empty directory: with dots filtered nothing, else "." and ".." as directories.
  {
    ListDirFromOffsetMsg req = ListReq(DirEi("E", "empty"), 0, 10);
    Batch b = List(client, req, 0x5);
    ASSERT_NE(b.resp, nullptr);
    EXPECT_EQ(b.resp->result, OrvuErr::OK);
    EXPECT_TRUE(b.resp->names.get().empty());
    // With nothing listed the position stays where the request put it, here at 0.
    EXPECT_EQ(b.resp->new_offset, 0);
    ListDirFromOffsetMsg dots = ListReq(DirEi("E", "empty"), 0, 10, false);
    Batch d = List(client, dots, 0x5);
    ASSERT_NE(d.resp, nullptr);
    EXPECT_EQ(std::set<std::string>(d.resp->names.get().begin(), d.resp->names.get().end()),
              (std::set<std::string>{".", ".."}));
    // The set comparison ignores order but also hides duplicates. The exact count rules them out
    // and makes the indexing below valid.
    ASSERT_EQ(d.resp->names.get().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // The dots carry their own name as the entry id, owner 0 and sizes of -1, so no real id or
      // owner can be read from them.
      EXPECT_EQ(d.resp->eids.get()[i], d.resp->names.get()[i]);
      EXPECT_EQ(d.resp->types.get()[i], 1);
      EXPECT_EQ(d.resp->owners.get()[i], 0u);
      EXPECT_EQ(d.resp->entry_flags.get()[i], 0u);
      EXPECT_EQ(d.resp->sizes.get()[i], -1);
      EXPECT_EQ(d.resp->hot_sizes.get()[i], -1);
    }
  }

  // A max beyond what the buffer holds: each batch holds what fits, ends with the position to
  // continue from, and the batches hold every name once.
  {
    std::map<std::string, int> seen;
    int64_t off = 0;
    size_t largest = 0;
    // Unlike the paging by 100, a batch shorter than max does not mean the end here, because the
    // buffer may have cut it. Only an empty batch does. Each other batch holds at least one name,
    // so kNames bounds the rounds.
    for (int batches = 0; batches < kNames; ++batches) {
      ListDirFromOffsetMsg req = ListReq(DirEi("L", "big"), off, 100000);
      Batch b = List(client, req, 0x5);
      ASSERT_NE(b.resp, nullptr) << b.reply.ToStr() << cluster.Diagnostics(1);
      ASSERT_EQ(b.resp->result, OrvuErr::OK);
      const auto& names = b.resp->names.get();
      if (names.empty()) break;
      largest = std::max(largest, names.size());
      EXPECT_EQ(b.resp->offsets.get().back(), b.resp->new_offset);
      for (const std::string& n : names) ++seen[n];
      off = b.resp->new_offset;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kNames));
    for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
    // Both limits are needed: more than 100 shows that a large max is really used, and fewer than
    // all names shows that the buffer did cut the batch.
    EXPECT_GT(largest, 100u);
    EXPECT_LT(largest, static_cast<size_t>(kNames)) << "2500 entries with both columns do not fit 32 KiB";
  }

  // max 0, a file, a missing directory: no entries and new_offset = off.
  {
    struct Case {
      const char* what;
      EntryInfo ei;
      OrvuErr result;
    } cases[] = {
        {"max 0", DirEi("L", "big"), OrvuErr::OK},
        {"a file", a_file, OrvuErr::NotDir},
        {"missing", DirEi("0-NOPE-1", "nope"), OrvuErr::DontExist},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The row's label decides the limit, so renaming "max 0" would turn it into an ordinary
      // listing with max 100.
      ListDirFromOffsetMsg req = ListReq(c.ei, 12345, std::string(c.what) == "max 0" ? 0 : 100);
      Batch b = List(client, req, 0x5);
      ASSERT_NE(b.resp, nullptr) << b.reply.ToStr();
      EXPECT_EQ(b.resp->result, c.result);
      EXPECT_EQ(b.resp->new_offset, 12345);
      EXPECT_TRUE(b.resp->names.get().empty());
      // Both column flags are set even though there are no entries, and on errors as well: the
      // flags follow the request, not the content.
      EXPECT_EQ(b.reply.header.feature_flags, 0x3);
    }
  }

  // The filters as one table over "filters": 4 files, a directory and an unreadable record.
  {
    using Names = std::set<std::string>;
    // The unreadable record is listed with type 0. That makes it neither file nor directory, so it
    // drops out of both plain type filters and appears in both inverted ones.
    const Names all = {"hot-old", "cold-old", "hot-recent", "big-old-layer2", "subdir", "broken"};
    struct Case {
      const char* what;
      uint16_t features;
      uint8_t type;
      bool invert;
      // Keeps files with at least this many hot bytes; -1 turns it off. With 200, hot-old (4096)
      // stays and hot-recent (100) goes. The directory and the unreadable record have no hot size
      // and pass.
      int64_t hotsize;
      // Seconds since last use; neither -1 nor 0 filters anything. With 3600 only hot-recent, idle
      // for about ten seconds, is dropped.
      int32_t cold;
      // The minimum is inclusive: at 4096 hot-old stays, at 5000 only cold-old (8192) does.
      // Directories pass the policy unless a type filter removes them, while the unreadable record
      // does not.
      int64_t min_size;  // with 0x8
      int64_t min_age;
      Names expected;
    } cases[] = {
        {"none", 0, 0, false, -1, -1, 0, 0, all},
        {"files", 0x2, 2, false, -1, -1, 0, 0, {"hot-old", "cold-old", "hot-recent", "big-old-layer2"}},
        {"all but files", 0x2, 2, true, -1, -1, 0, 0, {"subdir", "broken"}},
        {"directories", 0x2, 1, false, -1, -1, 0, 0, {"subdir"}},
        {"not directories", 0x2, 1, true, -1, -1, 0, 0,
         {"hot-old", "cold-old", "hot-recent", "big-old-layer2", "broken"}},
        {"hot size 1", 0x4, 0, false, 1, -1, 0, 0, {"hot-old", "hot-recent", "subdir", "broken"}},
        {"hot size 200", 0x4, 0, false, 200, -1, 0, 0, {"hot-old", "subdir", "broken"}},
        {"idle an hour", 0x4, 0, false, -1, 3600, 0, 0, {"hot-old", "cold-old", "big-old-layer2", "subdir", "broken"}},
        {"idle 0 is off", 0x4, 0, false, -1, 0, 0, 0, all},
        {"policy", 0x8, 0, false, -1, -1, 4096, 3600, {"hot-old", "cold-old", "subdir"}},
        {"policy and files", 0xA, 2, false, -1, -1, 5000, 0, {"cold-old"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ListDirFromOffsetMsg req = ListReq(DirEi("F", "filters"), 0, 100);
      req.type_filter = c.type;
      req.invert_type_filter = c.invert;
      req.hotsize = c.hotsize;
      req.cold = c.cold;
      req.min_size = c.min_size;
      req.min_age = c.min_age;
      Batch b = List(client, req, c.features);
      ASSERT_NE(b.resp, nullptr) << b.reply.ToStr();
      EXPECT_EQ(b.resp->result, OrvuErr::OK);
      EXPECT_EQ(Names(b.resp->names.get().begin(), b.resp->names.get().end()), c.expected);
    }
  }

  // The columns each feature bit asks for, and what they hold.
  {
    for (uint16_t features : {0, 0x1, 0x4, 0x5}) {
      SCOPED_TRACE(features);
      ListDirFromOffsetMsg req = ListReq(DirEi("F", "filters"), 0, 100);
      Batch b = List(client, req, features);
      ASSERT_NE(b.resp, nullptr);
      // Request and reply number their bits differently: 0x4 in the request asks for the sizes,
      // which the reply announces as 0x2, while 0x2 in a request is the type filter. A request of
      // 0x5 is thus answered with 0x3.
      const uint16_t reply_flags = (features & 0x1 ? 0x1 : 0) | (features & 0x4 ? 0x2 : 0);
      EXPECT_EQ(b.reply.header.feature_flags, reply_flags);
      const size_t n = b.resp->names.get().size();
      ASSERT_EQ(n, 6u);
      EXPECT_EQ(b.resp->owners.get().size(), features & 0x1 ? n : 0u);
      EXPECT_EQ(b.resp->sizes.get().size(), features & 0x4 ? n : 0u);
      // The values are compared only when both columns were asked for; otherwise the indexing
      // below would read from empty vectors.
      if (features != 0x5) continue;
      for (size_t i = 0; i < n; ++i) {
        const std::string& name = b.resp->names.get()[i];
        SCOPED_TRACE(name);
        const int64_t size = b.resp->sizes.get()[i];
        const int64_t hot = b.resp->hot_sizes.get()[i];
        if (name == "subdir") {
          EXPECT_EQ(b.resp->eids.get()[i], "F1");
          EXPECT_EQ(b.resp->types.get()[i], 1);
          EXPECT_EQ(b.resp->owners.get()[i], 1u);
          EXPECT_EQ(b.resp->entry_flags.get()[i], 0u);
          EXPECT_EQ(size, -1);
        } else if (name == "broken") {
          // A record that cannot be decoded still takes its row, with a placeholder id and type 0,
          // so the columns stay aligned with the names.
          EXPECT_EQ(b.resp->eids.get()[i], "<invalid>");
          EXPECT_EQ(b.resp->types.get()[i], 0);
          EXPECT_EQ(b.resp->owners.get()[i], 0u);
          EXPECT_EQ(size, -1);
          EXPECT_EQ(hot, -1);
        } else {
          const EntryInfo& e = filter_entries.at(name);
          EXPECT_EQ(b.resp->eids.get()[i], e.entry_id);
          EXPECT_EQ(b.resp->types.get()[i], 2);
          EXPECT_EQ(b.resp->owners.get()[i], 1u);
          EXPECT_EQ(b.resp->entry_flags.get()[i], EntryInfo::kFlagInlined);
          EXPECT_GT(size, 0);
          // A hot size of 0 is a real value, as for cold-old; -1 would mean that the size is not
          // known.
          EXPECT_GE(hot, 0);
        }
      }
    }
  }

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Sanity check failed"), 0u);
  // Proves that the large max took the path that cuts a batch, while the next check proves that no
  // reply was built too large and then failed to encode.
  EXPECT_GT(Count(log, "Listing cut to fit the reply buffer"), 0u);
  EXPECT_EQ(Count(log, "Failed to encode msg"), 0u);
}

// The gate on the real server: the secondary of a mirror group that the mgr reports as needing a
// resync takes that state on its next state pass and refuses both queries.
// A file open for writing keeps its attributes in memory, where they count as outdated: its stat
// asks the file's target (2017) first and answers what the oss reported; a file on a target no
// one knows answers "Stat need retry".
TEST(MdsStatListTest, OutdatedFileIsRefreshedFromTheOssAndAnUnknownTargetAsksForARetry) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  // The same id is listed with the mgr, given to the client as its node id and sent in the open
  // request; the three have to agree.
  constexpr uint32_t kClientId = 77;
  constexpr uint16_t kChunkStat = 2017;
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  EntryInfo live, lost;
  ASSERT_TRUE(StartSeeded(cluster, [&](FileSeeder& seeder) {
    FileSeed on_oss{kRoot, false, "live"};
    on_oss.size = 10;
    FileSeed on_nothing{kRoot, false, "lost"};
    on_nothing.targets = {999};
    auto [err, entry] = seeder.MakeFile(on_oss);
    auto [err2, entry2] = seeder.MakeFile(on_nothing);
    ASSERT_EQ(err, OrvuErr::OK);
    ASSERT_EQ(err2, OrvuErr::OK);
    live = entry;
    lost = entry2;
  })) << cluster.error() << cluster.Diagnostics();
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  ASSERT_TRUE(WaitRootOwned(client)) << cluster.Diagnostics(1);
  testpeers::TestOss& oss = cluster.oss();

  // Closed: the stored attributes answer, the oss is not asked.
  ClientReply closed = Stat(client, live, 0);
  ASSERT_NE(closed.As<StatRespMsg>(), nullptr) << closed.ToStr();
  EXPECT_EQ(closed.As<StatRespMsg>()->stat.size, 10);
  EXPECT_EQ(oss.Count(kChunkStat), 0u);

  for (const EntryInfo& file : {live, lost}) {
    OpenFileMsg open;
    open.client_id = kClientId;
    open.flags = 2;
    open.ei = file;
    ClientReply opened = client.Request(open);
    ASSERT_NE(opened.As<OpenFileRespMsg>(), nullptr) << opened.ToStr();
    ASSERT_EQ(opened.As<OpenFileRespMsg>()->result, OrvuErr::OK) << file.file_name;
  }
  // Size and times differ from the seeded ones, so a reply of 4321 can only have come from the oss
  // and not from the store.
  DynamicFileAttribs reported;
  reported.ver = 2;
  reported.size = 4321;
  reported.mtime_s = 1800000000;
  reported.atime_s = 1800000000;
  testpeers::OssAnswer answer;
  answer.attrs = reported;
  // The answer is tied to the message type and to target 101, where the live file was placed by
  // default, and must be in place before the next stat asks for it.
  oss.SetAnswer(kChunkStat, 101, answer);
  ClientReply refreshed = Stat(client, live, StatMsg::kFlagParentInfo);
  const auto* resp = refreshed.As<StatRespMsg>();
  ASSERT_NE(resp, nullptr) << refreshed.ToStr() << cluster.Diagnostics(1);
  EXPECT_EQ(resp->result, OrvuErr::OK);
  EXPECT_EQ(resp->stat.size, 4321);
  EXPECT_EQ(resp->stat.mtime.sec, 1800000000);
  EXPECT_EQ(refreshed.header.feature_flags, 0);  // a file has no parent in the reply
  std::vector<testpeers::OssRecord> asked = oss.records(kChunkStat);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().entry_id, live.entry_id);
  EXPECT_EQ(asked.front().target(), 101u);

  ClientReply retry = Stat(client, lost, 0);
  // The retry is a special reply and not a StatRespMsg with an error result, so it is checked
  // through its status, code and text.
  EXPECT_EQ(retry.status, ClientReply::kSpecial) << retry.ToStr();
  EXPECT_EQ(retry.special_code, 1u);
  EXPECT_EQ(retry.special_text, "Stat need retry");
  // Still the one request from the live file: the stat of the unknown target never reached the
  // oss.
  EXPECT_EQ(oss.Count(kChunkStat), 1u);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Stat err=UnknownOsd"), 1u) << cluster.Diagnostics(1);
}

// The state is changed at the mgr while both servers run, and server 2 is nudged to fetch it. From
// then on the refusal comes ahead of either query's own handling, so even a root it does not own
// gives the same text.
TEST(MdsStatListTest, ASecondaryThatNeedsAResyncRefusesQueries) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.groups = {{1, 1, 2}};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();
  // This alters only what the mgr will report. Server 2 learns of it through the datagram sent
  // next, so the two steps cannot be swapped.
  cluster.mgr().Update([](testpeers::MgrCluster& c) { c.mds_states.consistency = {0, 2}; });
  RefreshOsdStatesMsg refresh;
  ASSERT_TRUE(cluster.mgr().PushDatagram(refresh, cluster.addr(2), cluster.udp_port(2)));
  TestClient client(cluster.addr(2), cluster.tcp_port(2));
  ClientReply refused;
  // The datagram is not acknowledged here, so ordinary answers may still arrive for a while. The
  // first special reply ends the wait; if none comes, the checks below fail with the last answer.
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    refused = Stat(client, EntryInfo(0, "", kRoot, "", kDir, 0), 0);
    if (refused.status == ClientReply::kSpecial) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_EQ(refused.special_code, 0u) << refused.ToStr() << cluster.Diagnostics(2);
  EXPECT_EQ(refused.special_text, "Inconsistent local state.");
  // No polling is needed for the listing, because the Stat refusal has already shown that the
  // state is in force. It is sent once, hence the exact count in the log.
  ListDirFromOffsetMsg list = ListReq(EntryInfo(0, "", kRoot, "", kDir, 0), 0, 10);
  Batch b = List(client, list, 0);
  EXPECT_EQ(b.reply.status, ClientReply::kSpecial) << b.reply.ToStr();
  EXPECT_EQ(b.reply.special_text, "Inconsistent local state.");
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(2));
  EXPECT_GE(Count(log, "Try to send a msg to an inconsistent node. msg_type=Stat, state="), 1u) << log;
  EXPECT_EQ(Count(log, "Try to send a msg to an inconsistent node. msg_type=ListDirFromOffset, state="), 1u);
}

}  // namespace
