// The pattern-giving file creation through the server's factory over a real metadata store:
// the target choice from the pool's capacity layers, the checks of a given list and of the
// chunk size, the owner taken from the parent, the blocked bucket links, and the refusals of
// senders and of forwarded copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"

namespace {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;

constexpr uint16_t kEtagModeFe = MkFileWithPatternMsg::kFlagEtag | MkFileWithPatternMsg::kFlagModeFromParent |
                                 MkFileWithPatternMsg::kFlagFileEvent;

class MkFileWithPatternTest : public CreateMigrateTest {
 protected:
  MkFileWithPatternMsg Request(const std::string& name, StripePatternType type, uint32_t count,
                               std::vector<uint16_t> ids = {}, uint16_t pool = 1, uint32_t chunk = 65536) {
    MkFileWithPatternMsg req;
    req.name = name;
    req.uid = 1;
    req.gid = 2;
    req.mode = 0100600;
    req.mask = 022;
    req.pei = DirEi();
    req.pattern = StripePattern::Create(type, chunk, pool, count);
    req.pattern->MutableStripeOsds() = std::move(ids);
    req.link_key = "bucket/" + name;
    req.link_id = 0;
    req.link_fsize = 4096;
    req.etag = "etag";
    req.fe.path = "/d1/" + name;
    return req;
  }
  struct Result {
    OrvuErr err = OrvuErr::InternalError;
    EntryInfo entry;
  };
  static Result ResultOf(const ClientReply& reply) {
    auto* resp = dynamic_cast<MkFileWithPatternRespMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    if (!resp) return {};
    EXPECT_EQ(resp->msg_type(), 2054);
    return {resp->result, resp->entry};
  }
  testsupport::SeededFile Read(const std::string& name) {
    auto [err, file] = seeder_->ReadFile("D1", false, name);
    EXPECT_EQ(err, OrvuErr::OK) << name;
    return file;
  }
  void OsdLayers(std::vector<std::list<uint16_t>> lists) {
    std::map<uint16_t, uint32_t> nodes;
    for (const auto& l : lists) for (uint16_t id : l) nodes[id] = migraterig::kOssNode;
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists(lists, nodes);
  }
};

TEST_F(MkFileWithPatternTest, TargetsChosenFromThePoolLayers) {
  // Kind 1, six targets in Normal, default count 4: four of them.
  OsdLayers({{101, 102, 103, 104, 105, 106}, {107}, {108}, {}});
  MkFileWithPatternMsg four = Request("four", StripePatternType::kRaid0, 4);
  Result r = ResultOf(Run(four, MkFileWithPatternMsg::kFlagEtag));
  ASSERT_EQ(r.err, OrvuErr::OK);
  EXPECT_EQ(r.entry.file_name, "four");
  testsupport::SeededFile f = Read("four");
  ASSERT_EQ(f.targets.size(), 4u);
  std::set<uint16_t> distinct(f.targets.begin(), f.targets.end());
  EXPECT_EQ(distinct.size(), 4u);
  for (uint16_t t : f.targets) EXPECT_TRUE(t >= 101 && t <= 106) << t;
  EXPECT_EQ(f.chunk_size, 65536u);

  // Kind 1, nothing in Normal and one target in Low: that one, Emergency left alone.
  OsdLayers({{}, {107}, {108}, {}});
  MkFileWithPatternMsg low = Request("low", StripePatternType::kRaid0, 4);
  ASSERT_EQ(ResultOf(Run(low)).err, OrvuErr::OK);
  EXPECT_EQ(Read("low").targets, (std::vector<uint16_t>{107}));

  // Kind 2, count 2, one group in Low and one in Emergency: one is below the minimum two, so
  // Emergency supplies the second.
  maps_.AddOssGroup({1, 101, 102});
  maps_.AddOssGroup({2, 103, 104});
  maps_.pools.GetPool(1)->mirror_layers->SyncLayersFromLists({{}, {1}, {2}, {}}, false);
  MkFileWithPatternMsg mirrored = Request("groups", StripePatternType::kMirror, 2);
  ASSERT_EQ(ResultOf(Run(mirrored)).err, OrvuErr::OK);
  testsupport::SeededFile g = Read("groups");
  EXPECT_EQ(g.pattern, StripePatternType::kMirror);
  EXPECT_EQ(std::set<uint16_t>(g.targets.begin(), g.targets.end()), (std::set<uint16_t>{1, 2}));
}

TEST_F(MkFileWithPatternTest, BadPoolsListsAndChunkSizesMakeNoFile) {
  OsdLayers({{101, 102}, {}, {}, {}});
  maps_.AddOssGroup({1, 101, 102});
  struct Case {
    const char* name;
    StripePatternType type;
    uint32_t count;
    std::vector<uint16_t> ids;
    uint16_t pool;
    uint32_t chunk;
    OrvuErr err;
    std::string line;
  } cases[] = {
      {"absent", StripePatternType::kRaid0, 4, {}, 9, 65536, OrvuErr::InternalError, "Absent pool=9 f=(name=absent"},
      {"zero", StripePatternType::kRaid0, 0, {}, 1, 65536, OrvuErr::InternalError,
       "Not enough osds numosds=0 expected_min=1 f=(name=zero"},
      {"unmapped", StripePatternType::kRaid0, 2, {101, 99}, 1, 65536, OrvuErr::UnknownOsd,
       "Unknown oss osds defined. osd_id=99"},
      {"nomaster", StripePatternType::kMirror, 1, {3}, 1, 65536, OrvuErr::UnknownOsd,
       "Unknown mirror group osds defined. osd_id=3"},
      {"odd", StripePatternType::kRaid0, 1, {101}, 1, 65535, OrvuErr::InternalError,
       "Invalid strip size=65535 not a power of two"},
      {"small", StripePatternType::kRaid0, 1, {101}, 1, 32768, OrvuErr::InternalError,
       "Invalid strip size=32768 min=65536"},
      // 0 decodes and is refused as below the minimum, with a reply on the same connection.
      {"nochunk", StripePatternType::kRaid0, 1, {101}, 1, 0, OrvuErr::InternalError,
       "Invalid strip size=0 min=65536"},
      // Targets are checked before the chunk size.
      {"both", StripePatternType::kRaid0, 1, {99}, 1, 100, OrvuErr::UnknownOsd, "osd_id=99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MkFileWithPatternMsg req = Request(c.name, c.type, c.count, c.ids, c.pool, c.chunk);
    Result r = ResultOf(Run(req));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.entry, EntryInfo());
    EXPECT_TRUE(log_.Contains(c.line)) << log_.Read();
    auto [err, file] = seeder_->ReadFile("D1", false, c.name);
    EXPECT_NE(err, OrvuErr::OK) << "no file made";
  }
  EXPECT_TRUE(log_.Contains("Failed to mkfile err=UnknownOsd msg=(name=both"));
}

TEST_F(MkFileWithPatternTest, ModeAndOwnerFromTheParent) {
  MkFileWithPatternMsg req = Request("owned", StripePatternType::kRaid0, 1, {101});
  Result r = ResultOf(Run(req, kEtagModeFe));
  ASSERT_EQ(r.err, OrvuErr::OK);
  testsupport::SeededFile f = Read("owned");
  // The parent's permission bits (0750) as a regular file, and no umask applied.
  EXPECT_EQ(f.mode, 0100750);
  FileRefOut ref = seeder_->RefFile(f.entry);
  ASSERT_TRUE(ref.file);
  std::shared_lock lock(ref.file->inode_lock());
  EXPECT_EQ(ref.file->disk_inode().stat.uid, 10u);
  EXPECT_EQ(ref.file->disk_inode().stat.gid, 20u);
}

TEST_F(MkFileWithPatternTest, OnlyBlockedLinkTableOneRefuses) {
  DirRefOut dir = seeder_->RefDir("D1", false);
  ASSERT_TRUE(dir.dir);
  {
    std::unique_lock lock(dir.dir->lock());
    dir.dir->disk_inode().s3link_id = 5;
  }
  app_.blocked[0] = {5};
  // A linked directory's files take an S3 chunk size (a power of two from the S3 minimum on).
  constexpr uint32_t kS3Chunk = 8u << 20;
  static_assert(kS3Chunk >= MetaStore::kMinS3ChunkSize);
  MkFileWithPatternMsg free = Request("free", StripePatternType::kRaid0, 1, {101}, 1, kS3Chunk);
  free.link_id = 5;
  EXPECT_EQ(ResultOf(Run(free)).err, OrvuErr::OK) << "table 0 does not block this request";
  app_.blocked[1] = {5};
  MkFileWithPatternMsg blocked = Request("blocked", StripePatternType::kRaid0, 1, {101}, 1, kS3Chunk);
  blocked.link_id = 5;
  EXPECT_EQ(ResultOf(Run(blocked)).err, OrvuErr::PermissionDenied);
  EXPECT_TRUE(log_.Contains("Blocked io link=5 msg=(name=blocked"));
  auto [err, file] = seeder_->ReadFile("D1", false, "blocked");
  EXPECT_NE(err, OrvuErr::OK);
}

TEST_F(MkFileWithPatternTest, RefusedSendersForwardedCopiesAndMissingParents) {
  MkFileWithPatternMsg req = Request("x", StripePatternType::kRaid0, 1, {101});
  Result outsider = ResultOf(Run(req, 0, false));
  EXPECT_EQ(outsider.err, OrvuErr::PermissionDenied);
  // A forwarded copy carries its origin fields.
  MkFileWithPatternMsg fwd = Request("y", StripePatternType::kRaid0, 1, {101});
  fwd.SetOrigin(NodeType::kMds, 2);
  EXPECT_EQ(ResultOf(Run(fwd, 0, true, kMsgFlagForwarded)).err, OrvuErr::NotSupported);
  MkFileWithPatternMsg orphan = Request("z", StripePatternType::kRaid0, 1, {101});
  orphan.pei = EntryInfo(1, "root", "NOPE", "nope", DirEntryType::kDirectory, 0);
  EXPECT_EQ(ResultOf(Run(orphan)).err, OrvuErr::DontExist);
  for (const char* name : {"x", "y"}) {
    auto [err, file] = seeder_->ReadFile("D1", false, name);
    EXPECT_NE(err, OrvuErr::OK) << name;
  }
}

}  // namespace
