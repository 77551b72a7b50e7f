// Attribute changes (2025) against real orvu-mds processes: what reaches the chunk files on the
// test storage server (2033, one per target, with the features, first-target flag and user of
// each form), the exceeded-quota check before an owner change, the tiering and bucket-link
// cases, the root, times set while a close is out at the storage server, and on a mirror pair
// the forwarded copy that leaves the secondary with the master's times. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetLocalAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::OssAnswer;
using testpeers::OssRecord;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr uint32_t kLinkId = 7;
constexpr uint32_t kOverQuotaUid = 5000;
constexpr uint16_t kOssGroup = 201;  // storage-target mirror group over 101 and 102

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node, uint16_t group) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, group, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

struct Change {
  uint32_t mask = 0;
  uint16_t features = SetAttrMsg::kFlagNs;
  uint32_t mode = 0100600;
  uint32_t uid = 1000;
  uint32_t gid = 1000;
  int64_t mtime_sec = 1700001000;
  int64_t mtime_nsec = 123;
  int64_t atime_sec = 1700002000;
  int64_t atime_nsec = 456;
  std::string path;  // a file event when not empty
};

// The reply: the result of a SetAttrRespMsg, 1000 + the code of a control reply, else -1.
int SetAttr(TestClient& client, const EntryInfo& ei, const Change& c, SendOpts opts = {}) {
  SetAttrMsg req;
  req.valid_attrs = c.mask;
  req.mode = c.mode;
  req.uid = c.uid;
  req.gid = c.gid;
  req.mtime_sec = c.mtime_sec;
  req.mtime_nsec = c.mtime_nsec;
  req.atime_sec = c.atime_sec;
  req.atime_nsec = c.atime_nsec;
  req.ei = ei;
  uint16_t features = c.features;
  if (!c.path.empty()) {
    features |= SetAttrMsg::kFlagFileEvent;
    req.fe.type_word = 2;
    req.fe.path = c.path;
  }
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  if (const auto* resp = reply.As<SetAttrRespMsg>()) return static_cast<int>(resp->value());
  if (reply.status == ClientReply::kSpecial) return 1000 + static_cast<int>(reply.special_code);
  return -1;
}

constexpr uint32_t kTimes = SetAttrMsg::kAttrMtime | SetAttrMsg::kAttrAtime;

// The 2033 requests received since mark, in arrival order.
std::vector<OssRecord> SetLocalAttrsSince(testpeers::TestOss& oss, size_t mark) {
  std::vector<OssRecord> all = oss.records(SetLocalAttrMsg::kMsgType);
  return std::vector<OssRecord>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
}

// Over quota for size on every target of pool 1: the uids listed.
bool PushExceeded(e2e::MdsCluster& cluster, unsigned n, std::list<uint32_t> uids) {
  SetExceededQuotaMsg msg;
  msg.pool_id = 1;
  msg.data_type = QuotaDataType::kUser;
  msg.limit_type = QuotaLimitType::kSize;
  msg.ids = std::move(uids);
  std::vector<char> reply = cluster.mgr().PushStream(msg, cluster.addr(n), cluster.tcp_port(n), 5000);
  return reply.size() == kMsgHeaderLen + 4 && reply[kMsgHeaderLen] == 0;
}

struct SeededFiles {
  std::map<std::string, EntryInfo> ei;
};

std::string SeedPlainTree(FileSeeder& s, SeededFiles* out) {
  testsupport::DirSeed dir;
  dir.id = "A1";
  if (s.MakeDir(dir) != OrvuErr::OK) return "dir";
  const struct {
    const char* name;
    std::vector<uint16_t> targets;
    uint32_t layer;
    StripePatternType pattern = StripePatternType::kRaid0;
  } files[] = {
      {"one", {101}, 0},
      {"two", {101, 102}, 0},
      {"t2", {101}, 2},
      {"t3", {101, 102}, 3},
      {"linked", {101}, 0},
      {"mir", {kOssGroup}, 0, StripePatternType::kMirror},
  };
  for (const auto& f : files) {
    testsupport::FileSeed seed;
    seed.dir_id = "A1";
    seed.name = f.name;
    seed.targets = f.targets;
    seed.pattern = f.pattern;
    seed.uid = 1000;
    seed.gid = 1000;
    seed.tiering_layer = f.layer;
    auto [err, entry] = s.MakeFile(seed);
    if (err != OrvuErr::OK) return std::string("file ") + f.name;
    out->ei[f.name] = entry;
  }
  FileRefOut ref = s.RefFile(out->ei["linked"]);
  if (!ref.file) return "linked ref";
  {
    std::unique_lock lock(ref.file->s3_lock());
    ref.file->disk_inode().s3link_id = kLinkId;
  }
  return ref.file->SaveToDisk(&out->ei["linked"], false) == OrvuErr::OK ? "" : "linked save";
}

struct FileState {
  OrvuErr err = OrvuErr::InternalError;
  StatData stat;
  uint32_t flags = 0;
};

FileState ReadFile(FileSeeder& s, const EntryInfo& ei) {
  FileState out;
  FileRefOut ref = s.RefFile(ei);
  out.err = ref.file ? OrvuErr::OK : ref.err;
  if (!ref.file) return out;
  out.stat = ref.file->GetStat(false).second;
  std::shared_lock lock(ref.file->inode_lock());
  out.flags = ref.file->disk_inode().feature_flags;
  return out;
}

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// Servers beside the storage targets of kOssGroup, the first seeded with SeedPlainTree.
e2e::MdsCluster::Options PlainTreeCluster(unsigned servers, SeededFiles* seeded) {
  e2e::MdsCluster::Options options;
  options.servers = servers;
  options.oss_groups = {{kOssGroup, 101, 102}};
  options.seed = [seeded](unsigned n, const std::string& meta) -> std::string {
    if (n != 1) return "";
    std::unique_ptr<FileSeeder> s = Seeder(meta, 1, 0);
    return s ? SeedPlainTree(*s, seeded) : "open";
  };
  return options;
}

TEST(MdsSetAttrTest, ChunkFilesOwnersQuotasTieringAndLinksOfUnmirroredFiles) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  SeededFiles seeded;
  e2e::MdsCluster cluster(PlainTreeCluster(2, &seeded));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  testpeers::TestOss& oss = cluster.oss();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  std::map<std::string, EntryInfo>& ei = seeded.ei;

  // A plain one-target file: one request from the calling worker, as the file's owner.
  Change times;
  times.mask = kTimes;
  times.features |= SetAttrMsg::kFlagPassToOsds;
  SendOpts as_client;
  as_client.user_id = 4242;
  size_t mark = oss.Count(SetLocalAttrMsg::kMsgType);
  ASSERT_EQ(SetAttr(client, ei["one"], times, as_client), 0) << cluster.Diagnostics(1);
  std::vector<OssRecord> got = SetLocalAttrsSince(oss, mark);
  ASSERT_EQ(got.size(), 1u);
  {
    const auto* m = got[0].As<SetLocalAttrMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(got[0].target(), 101);
    EXPECT_EQ(got[0].header.feature_flags, 0x09);
    EXPECT_EQ(got[0].header.user_id, 1000u) << "the one-by-one form sends as the file's owner";
    EXPECT_TRUE(m->first_target);
    EXPECT_EQ(m->entry_id, ei["one"].entry_id);
    EXPECT_EQ(m->valid_attribs, kTimes);
    EXPECT_EQ(m->mtime_s, times.mtime_sec);
    EXPECT_EQ(m->mtime_ns, times.mtime_nsec);
    EXPECT_EQ(m->atime_s, times.atime_sec);
    EXPECT_EQ(m->atime_ns, times.atime_nsec);
  }

  // Two targets: one work per target in parallel, as the client's user; the first flag only on
  // the first target of the list; tiering layer 3 adds 0x20.
  const struct {
    const char* file;
    uint16_t features;
  } parallel[] = {{"two", 0x08}, {"t3", 0x28}};
  for (const auto& p : parallel) {
    SCOPED_TRACE(p.file);
    Change c;
    c.mask = kTimes | SetAttrMsg::kAttrMode;
    mark = oss.Count(SetLocalAttrMsg::kMsgType);
    ASSERT_EQ(SetAttr(client, ei[p.file], c, as_client), 0) << cluster.Diagnostics(1);
    got = SetLocalAttrsSince(oss, mark);
    ASSERT_EQ(got.size(), 2u);
    std::map<uint16_t, const OssRecord*> by_target;
    for (const OssRecord& r : got) by_target[r.target()] = &r;
    ASSERT_EQ(by_target.size(), 2u);
    for (uint16_t t : {101, 102}) {
      const OssRecord& r = *by_target.at(t);
      EXPECT_EQ(r.header.feature_flags, p.features) << t;
      EXPECT_EQ(r.header.user_id, 4242u) << t;
      ASSERT_NE(r.As<SetLocalAttrMsg>(), nullptr);
      EXPECT_EQ(r.As<SetLocalAttrMsg>()->first_target, t == 101) << t;
      EXPECT_EQ(r.As<SetLocalAttrMsg>()->mode, c.mode) << t;
    }
  }

  // A mirror-pattern file with one group: the parallel form, one request to the group.
  Change plain_times;
  plain_times.mask = kTimes;
  mark = oss.Count(SetLocalAttrMsg::kMsgType);
  ASSERT_EQ(SetAttr(client, ei["mir"], plain_times, as_client), 0) << cluster.Diagnostics(1);
  got = SetLocalAttrsSince(oss, mark);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.feature_flags, 0x0a);
  EXPECT_EQ(got[0].header.user_id, 4242u);
  ASSERT_NE(got[0].As<SetLocalAttrMsg>(), nullptr);
  EXPECT_EQ(got[0].As<SetLocalAttrMsg>()->target_id, kOssGroup);
  EXPECT_TRUE(got[0].As<SetLocalAttrMsg>()->first_target);

  // Tiering layer 2: no chunk file to change; a mask of 0 changes only the ctime and sends
  // nothing either.
  mark = oss.Count(SetLocalAttrMsg::kMsgType);
  ASSERT_EQ(SetAttr(client, ei["t2"], times), 0);
  Change ctime_only;
  ASSERT_EQ(SetAttr(client, ei["one"], ctime_only), 0);
  EXPECT_EQ(oss.Count(SetLocalAttrMsg::kMsgType), mark);

  // A failing second target: the first changed, the caller gets the remote error as the
  // control reply 5 and the metadata keeps its times.
  Change failing = times;
  failing.mtime_sec = 1700009999;
  oss.QueueAnswer(SetLocalAttrMsg::kMsgType, 102, OssAnswer::Result(OrvuErr::IoError));
  mark = oss.Count(SetLocalAttrMsg::kMsgType);
  EXPECT_EQ(SetAttr(client, ei["two"], failing), 1005);
  EXPECT_EQ(SetLocalAttrsSince(oss, mark).size(), 2u);

  // Owner changes with feature 0x01: checked against the exceeded-quota lists first; a times
  // bit in the same mask takes the times road, where no quota is checked.
  ASSERT_TRUE(PushExceeded(cluster, 1, {kOverQuotaUid}));
  Change owner;
  owner.mask = SetAttrMsg::kAttrUid;
  owner.features |= SetAttrMsg::kFlagPassToOsds;
  owner.uid = kOverQuotaUid;
  mark = oss.Count(SetLocalAttrMsg::kMsgType);
  EXPECT_EQ(SetAttr(client, ei["two"], owner), static_cast<int>(OrvuErr::QuotaExceeded));
  EXPECT_EQ(oss.Count(SetLocalAttrMsg::kMsgType), mark) << "a refused owner change asks no storage server";
  Change owner_ok = owner;
  owner_ok.uid = 1001;
  EXPECT_EQ(SetAttr(client, ei["two"], owner_ok), 0);
  got = SetLocalAttrsSince(oss, mark);
  ASSERT_EQ(got.size(), 2u) << "after the metadata, the chunk files";
  for (const OssRecord& r : got) EXPECT_EQ(r.header.feature_flags, 0x09);
  Change owner_and_times = owner;
  owner_and_times.mask |= SetAttrMsg::kAttrMtime;
  owner_and_times.uid = kOverQuotaUid;
  EXPECT_EQ(SetAttr(client, ei["t3"], owner_and_times), 0);

  // A file of a bucket link: refused for a client that does not know links, changed for one
  // that does.
  EXPECT_EQ(SetAttr(client, ei["linked"], times), static_cast<int>(OrvuErr::NotSupported));
  Change aware = times;
  aware.features |= SetAttrMsg::kFlagLinkAware;
  EXPECT_EQ(SetAttr(client, ei["linked"], aware), 0);

  // Times that do not convert to calendar time are only logged.
  Change far = times;
  far.mask = SetAttrMsg::kAttrMtime;
  far.mtime_sec = int64_t{1} << 60;
  far.path = "/a1/one";
  EXPECT_EQ(SetAttr(client, ei["one"], far), 0);

  // The root on its owner; on server 2, which does not own it, NotOwner. An entry id that
  // would leave the tree is refused before anything is looked up.
  Change mode;
  mode.mask = SetAttrMsg::kAttrMode;
  mode.mode = 040700;
  EXPECT_EQ(SetAttr(client, RootEi(), mode), 0);
  TestClient other(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(SetAttr(other, RootEi(), mode), static_cast<int>(OrvuErr::NotOwner));
  EntryInfo escape = ei["one"];
  escape.entry_id = "../../x";
  EXPECT_EQ(SetAttr(client, escape, mode), static_cast<int>(OrvuErr::InvalidArgument));
  EntryInfo missing = ei["one"];
  missing.entry_id = "7F00DEAD";
  missing.file_name = "ghost";
  EXPECT_EQ(SetAttr(client, missing, times), static_cast<int>(OrvuErr::DontExist));

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Invalid file time atime.s=1700002000 mtime.s=1152921504606846976"), 1u) << log;
  EXPECT_EQ(Count(log, "Avoid old client use link=7 msg=SetAttr"), 1u) << log;
  EXPECT_EQ(Count(log, "Failed to set chunk file attribs err=IoError, convert to err=RemoteFilesystemError"), 1u);
  EXPECT_NE(log.find("IOWARN \"SetAttr err=RemoteFilesystemError"), std::string::npos) << log;
  EXPECT_NE(log.find("IOWARN \"SetAttr err=QuotaExceeded"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused SetAttrMsg with a malformed entry"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "No comm worker runs"), 0u) << "the parallel form runs on the comm workers";

  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
  ASSERT_NE(s, nullptr);
  const FileState one = ReadFile(*s, ei["one"]);
  ASSERT_EQ(one.err, OrvuErr::OK);
  EXPECT_EQ(one.stat.mtime, (StatTime{int64_t{1} << 60, times.mtime_nsec}));
  EXPECT_EQ(one.stat.atime, (StatTime{times.atime_sec, times.atime_nsec}));
  const FileState two = ReadFile(*s, ei["two"]);
  EXPECT_EQ(two.stat.mtime.sec, times.mtime_sec) << "the failed change left the times";
  EXPECT_EQ(two.stat.uid, 1001u) << "the refused owner left the last accepted one";
  EXPECT_EQ(two.stat.mode & 07777, 0600u);
  const FileState t2 = ReadFile(*s, ei["t2"]);
  EXPECT_NE(t2.flags & DiskFileInode::kFlagTierAttr, 0u);
  EXPECT_EQ(t2.stat.mtime.sec, times.mtime_sec);
  const FileState t3 = ReadFile(*s, ei["t3"]);
  EXPECT_EQ(t3.stat.uid, kOverQuotaUid) << "no quota check on the times road";
  EXPECT_EQ(t3.flags & DiskFileInode::kFlagTierAttr, 0u);
  const FileState linked = ReadFile(*s, ei["linked"]);
  EXPECT_EQ(linked.stat.mtime.sec, times.mtime_sec);
  DirRefOut root = s->RefDir("tesk", false);
  ASSERT_NE(root.dir, nullptr);
  StatData root_stat;
  root.dir->Stat(root_stat, nullptr, nullptr);
  EXPECT_EQ(root_stat.mode & 07777, 0700u);
}

// Times set while a close of the file is out at the storage server stay. The close's report
// was read from the chunk file before the change reached it, and the storage server answers the
// change without attributes, so no version orders the two: merged after the change, the report
// put the old mtime back and the close's own atime over the one just set.
TEST(MdsSetAttrTest, TimesSetWhileACloseIsOutStay) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  SeededFiles seeded;
  e2e::MdsCluster cluster(PlainTreeCluster(1, &seeded));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  constexpr uint32_t kClient = 77;
  cluster.mgr().ListClient(kClient, e2e::MdsCluster::kMgrAddr);
  TestClient::Options opener_opts;
  opener_opts.node_id = kClient;
  TestClient opener(cluster.addr(1), cluster.tcp_port(1), opener_opts);
  TestClient changer(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo file = seeded.ei["one"];

  OpenFileMsg open;
  open.client_id = kClient;
  open.ei = file;
  open.flags = 1;
  SendOpts plain;
  plain.feature_flags = 0;
  ClientReply opened = opener.Request(open, plain);
  const auto* open_resp = opened.As<OpenFileRespMsg>();
  ASSERT_NE(open_resp, nullptr) << opened.ToStr();
  ASSERT_EQ(open_resp->result, OrvuErr::OK);

  // The chunk file's times before the change, answered only once the change is through.
  DynamicFileAttribs before;
  before.mtime_s = 1650000000;
  before.atime_s = 1650000000;
  OssAnswer late;
  late.attrs = before;
  late.delay_ms = 1500;
  testpeers::TestOss& oss = cluster.oss();
  oss.SetAnswer(CloseChunkMsg::kMsgType, testpeers::TestOss::kAnyTarget, late);
  const size_t mark = oss.Count(CloseChunkMsg::kMsgType);
  CloseFileMsg close;
  close.client_id = kClient;
  close.fh = open_resp->fh;
  close.ei = file;
  close.maxidx = 0;
  int closed = -1;
  std::thread closer([&] {
    ClientReply reply = opener.Request(close, plain);
    if (const auto* resp = reply.As<CloseFileRespMsg>()) closed = static_cast<int>(resp->result);
  });
  for (int i = 0; i < 500 && oss.Count(CloseChunkMsg::kMsgType) == mark; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool out = oss.Count(CloseChunkMsg::kMsgType) > mark;
  Change times;
  times.mask = kTimes;
  const int changed = out ? SetAttr(changer, file, times) : -1;
  closer.join();
  ASSERT_TRUE(out) << "the close never reached the storage server";
  ASSERT_EQ(changed, 0) << cluster.Diagnostics(1);
  ASSERT_EQ(closed, 0) << cluster.Diagnostics(1);

  SendOpts ns;
  ns.feature_flags = StatMsg::kFlagTimeNs;
  StatMsg stat_req(file);
  ClientReply stat_reply = changer.Request(stat_req, ns);
  const auto* stat = stat_reply.As<StatRespMsg>();
  ASSERT_NE(stat, nullptr) << stat_reply.ToStr();
  ASSERT_EQ(stat->result, OrvuErr::OK);
  EXPECT_EQ(stat->stat.mtime.sec, times.mtime_sec);
  EXPECT_EQ(stat->stat.mtime.nsec, times.mtime_nsec);
  EXPECT_EQ(stat->stat.atime.sec, times.atime_sec);
  EXPECT_EQ(stat->stat.atime.nsec, times.atime_nsec);

  // And as saved.
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
  ASSERT_NE(s, nullptr);
  const FileState saved = ReadFile(*s, file);
  ASSERT_EQ(saved.err, OrvuErr::OK);
  EXPECT_EQ(saved.stat.mtime.sec, times.mtime_sec);
  EXPECT_EQ(saved.stat.atime.sec, times.atime_sec);
}

// The mirror pair: the mirrored directory made on the master (MkLocalDir from a registered
// server) and a file in it; each change through the master reaches the secondary as the
// forwarded copy, and both end with the master's four times.
TEST(MdsSetAttrTest, MirroredChangesLeaveTheSecondaryWithTheMastersTimes) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"C3000165"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  TestClient::Options peer_opts;
  peer_opts.node_type = NodeType::kMds;
  peer_opts.node_id = 2;
  peer_opts.bind_addr = cluster.addr(2);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), peer_opts);
  MkLocalDirMsg dir;
  dir.u = 1000;
  dir.g = 1000;
  dir.m = 040755;
  dir.ei = EntryInfo(1, "tesk", "C3000165", "mirrored", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  dir.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
  dir.parent_mds = 1;
  dir.client = 77;
  SendOpts dir_opts;
  dir_opts.feature_flags = MkLocalDirMsg::kSenderFlags;
  dir_opts.seqno = 40;
  dir_opts.seqdone = 0;
  ClientReply made_dir = peer.Request(dir, dir_opts);
  ASSERT_NE(made_dir.As<MkLocalDirRespMsg>(), nullptr) << made_dir.ToStr();
  ASSERT_EQ(made_dir.As<MkLocalDirRespMsg>()->result, OrvuErr::OK) << cluster.Diagnostics();

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = dir.ei;
  mk.name = "twin";
  SendOpts mk_opts;
  mk_opts.feature_flags = MkFileMsg::kFlagStripeHints;
  mk_opts.seqno = 1;
  mk_opts.seqdone = 0;
  ClientReply made = client.Request(mk, mk_opts);
  ASSERT_NE(made.As<MkFileRespMsg>(), nullptr) << made.ToStr();
  ASSERT_EQ(made.As<MkFileRespMsg>()->result, OrvuErr::OK) << cluster.Diagnostics();
  const EntryInfo file = made.As<MkFileRespMsg>()->entry;
  ASSERT_TRUE(file.IsMirrored());

  // Only the secondary holds uid 5000 over quota, only the master uid 6000: an owner change that
  // the secondary checked would differ, and one the master refused must not reach it.
  ASSERT_TRUE(PushExceeded(cluster, 2, {kOverQuotaUid}));
  ASSERT_TRUE(PushExceeded(cluster, 1, {kOverQuotaUid + 1000}));
  uint64_t seq = 2;
  auto next = [&seq] {
    SendOpts o;
    o.seqno = seq;
    o.seqdone = seq - 1;
    ++seq;
    return o;
  };
  const size_t before = cluster.oss().Count(SetLocalAttrMsg::kMsgType);
  Change times;
  times.mask = kTimes | SetAttrMsg::kAttrMode;
  times.features = SetAttrMsg::kFlagPassToOsds;  // without nanoseconds: the master adds them
  times.path = "/mirrored/twin";
  EXPECT_EQ(SetAttr(client, file, times, next()), 0) << cluster.Diagnostics();
  Change owner;
  owner.mask = SetAttrMsg::kAttrUid;
  owner.features |= SetAttrMsg::kFlagPassToOsds;
  owner.uid = kOverQuotaUid;
  EXPECT_EQ(SetAttr(client, file, owner, next()), 0) << cluster.Diagnostics();
  // Chunk files set by the master alone: one target, twice.
  EXPECT_EQ(cluster.oss().Count(SetLocalAttrMsg::kMsgType), before + 2);
  // A mask of 0 on the directory and on the file still forwards the new ctime.
  Change ctime_only;
  EXPECT_EQ(SetAttr(client, dir.ei, ctime_only, next()), 0);
  EXPECT_EQ(SetAttr(client, file, ctime_only, next()), 0);
  // A failed change is not forwarded.
  Change refused = owner;
  refused.uid = kOverQuotaUid + 1000;
  EXPECT_EQ(SetAttr(client, file, refused, next()), static_cast<int>(OrvuErr::QuotaExceeded));

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string master_log = Slurp(cluster.log_path(1));
  const std::string secondary_log = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(master_log, "Different return codes"), 0u) << master_log;
  EXPECT_EQ(Count(master_log, "Master node needs a resync"), 0u) << master_log;
  EXPECT_NE(master_log.find("IOWARN \"SetAttr err=QuotaExceeded"), std::string::npos) << master_log;
  EXPECT_EQ(secondary_log.find("IOWARN \"SetAttr"), std::string::npos) << secondary_log;
  EXPECT_EQ(Count(secondary_log, "Failed to update timestamps"), 0u) << secondary_log;
  EXPECT_EQ(Count(secondary_log, "Failed to update dir timestamps"), 0u) << secondary_log;

  std::map<unsigned, FileState> files;
  std::map<unsigned, StatData> dirs;
  for (unsigned n = 1; n <= 2; ++n) {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(n), n, 1);
    ASSERT_NE(s, nullptr);
    files[n] = ReadFile(*s, file);
    ASSERT_EQ(files[n].err, OrvuErr::OK) << n;
    DirRefOut d = s->RefDir("C3000165", true);
    ASSERT_NE(d.dir, nullptr) << n;
    d.dir->Stat(dirs[n], nullptr, nullptr);
  }
  for (auto member : {&StatData::btime, &StatData::ctime, &StatData::mtime, &StatData::atime}) {
    EXPECT_EQ(files[1].stat.*member, files[2].stat.*member);
    EXPECT_EQ(dirs[1].*member, dirs[2].*member);
  }
  EXPECT_EQ(files[1].stat.mtime, (StatTime{times.mtime_sec, 0})) << "the client sent no nanoseconds";
  EXPECT_EQ(files[1].stat.uid, kOverQuotaUid);
  EXPECT_EQ(files[2].stat.uid, kOverQuotaUid) << "the refused owner stayed on the master";
  EXPECT_EQ(files[2].stat.mode & 07777, 0600u);
  EXPECT_NE(files[1].stat.ctime.nsec, 0) << "the ctime travels with nanoseconds";
}

}  // namespace
