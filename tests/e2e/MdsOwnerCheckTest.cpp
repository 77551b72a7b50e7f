// Who may change a directory inode that another server holds the name of, on the real binary,
// with the test process speaking as a third registered metadata server (9): its removal (2039)
// of another's directory and of the root, its parent update (2081) and its re-make (2037) of
// one are refused and change nothing, while the holder's own rmdir goes through; its removal of
// a name (2057) that it did not put there, its move (2041) of another server's file, and its
// removal of a far name's link (2063) that it does not hold, are refused, while a name it moved
// in goes and the far name's own server takes its link; the same for a directory's name, whose
// insert (2043) only a move's source sends, and a link id (2049) lands on a directory's name only; a repeated
// MkLocalDir from the holder answers as the first did and counts and sets nothing twice; and a
// start that finds a served directory's root gone refuses to make a new one. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/SetDentryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/PosixACL.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kOwnerCheckPeerId = 9;
constexpr const char* kOwnerCheckPeerAddr = "10.250.0.19";
constexpr const char* kNotHolder = "that does not hold its name";

// Metadata server 9 at its listed address: registered, so only the name check stands between it
// and the directories of servers 1 and 2.
std::unique_ptr<TestClient> OwnerCheckPeer(e2e::MdsCluster& cluster, unsigned to) {
  TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = kOwnerCheckPeerId;
  o.bind_addr = kOwnerCheckPeerAddr;
  o.timeout_ms = 10000;
  return std::make_unique<TestClient>(cluster.addr(to), cluster.tcp_port(to), o);
}

int IntReplyOf(const ClientReply& reply) {
  const auto* resp = reply.As<SimpleIntMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int RmLocalDir(TestClient& peer, const EntryInfo& dir) {
  RmLocalDirMsg req;
  req.ei = dir;
  req.client = 1;
  SendOpts opts;
  opts.user_id = 0xFFFFFFFF;
  return IntReplyOf(peer.Request(req, opts));
}

int SetParent(TestClient& peer, const EntryInfo& dir, uint32_t parent_node) {
  UpdateDirParentMsg req;
  req.ei = dir;
  req.parent_node = parent_node;
  return IntReplyOf(peer.Request(req));
}

struct OwnerCheckMkDir {
  int result = -1;  // -2: the control reply of a server without a capacity view yet
  EntryInfo entry;
};

OwnerCheckMkDir MkDirOnceReady(TestClient& client, const EntryInfo& parent, const std::string& name) {
  OwnerCheckMkDir out;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    MkDirMsg req = e2e::DirRequest(parent, name, 040755);
    SendOpts opts;
    opts.feature_flags = 0x40;
    ClientReply reply = client.Request(req, opts);
    out = OwnerCheckMkDir{};
    if (reply.status == ClientReply::kSpecial) out.result = -2;
    if (const auto* resp = reply.As<MkDirRespMsg>()) {
      out.result = static_cast<int>(resp->result);
      out.entry = resp->entry;
    }
    if (out.result != -2) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return out;
}

int RmDir(TestClient& client, const EntryInfo& parent, const std::string& name) {
  RmDirMsg req;
  req.pei = parent;
  req.name = name;
  return IntReplyOf(client.Request(req));
}

struct OwnerCheckInode {
  bool found = false;
  uint32_t parent_mds = 0;
  uint32_t mode = 0;
  std::string peid;
  std::vector<char> default_acl;
};

OwnerCheckInode ReadInode(e2e::MdsCluster& cluster, unsigned n, const std::string& id) {
  OwnerCheckInode out;
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
  EXPECT_NE(s, nullptr) << error;
  if (!s) return out;
  DirRefOut ref = s->store().RefDir(id, false, false, false);
  if (!ref.dir) return out;
  out.found = true;
  {
    std::shared_lock lock(ref.dir->lock());
    out.parent_mds = ref.dir->disk_inode().parent_mds;
    out.mode = ref.dir->disk_inode().stat.mode;
    out.peid = ref.dir->disk_inode().peid;
  }
  xattr::ValueResult acl = ref.dir->GetXattr(nullptr, PosixACL::defaultACLXAttrName, 65536);
  if (acl.err == OrvuErr::OK) out.default_acl = acl.value;
  return out;
}

int32_t UsedDirs(e2e::MdsCluster& cluster, unsigned n, uint64_t project) {
  std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(n);
  if (!kv) return -1;
  std::string v;
  int32_t out = 0;
  if (kv->Get(kv::kCfProjectQuota, std::to_string(project) + ":d", &v) == OrvuErr::OK && v.size() == sizeof(out)) {
    memcpy(&out, v.data(), sizeof(out));
  }
  return out;
}

// user::rwx group::perm other::r-x, as a client stores a default ACL.
std::vector<char> OwnerCheckAcl(uint16_t group_perm) {
  std::vector<char> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  put(0x01, 2), put(7, 2), put(0xFFFFFFFF, 4);
  put(0x04, 2), put(group_perm, 2), put(0xFFFFFFFF, 4);
  put(0x20, 2), put(5, 2), put(0xFFFFFFFF, 4);
  return out;
}

// Servers 1 and 2 and the listed peer 9; server 2 alone in the node pool, so every directory a
// client makes in the root (held by 1) has its inode on 2, which records 1 as its name's holder.
e2e::MdsCluster::Options TwoServersAndAPeer() {
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.listed_mds = {{kOwnerCheckPeerId, kOwnerCheckPeerAddr}};
  // Only a multi-channel pool binds a server's own address, which the holder check looks at.
  options.server_args = {"enable_multi_channel=true"};
  options.seed = [](unsigned, const std::string& meta) { return e2e::SeedHashDirs(meta, {"dentries", "inodes"}); };
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = CapacityLayerMap{{0, {{2}, {}, {}, {}}}};
  };
  return options;
}

// Stops server 2, records in D2 the notes a move from another server leaves at its destination
// (one per name with a mover, "S<mover>" its source) and starts it again.
struct ArrivalSeed {
  std::string name;
  std::string eid;
  uint32_t moved_by;  // 0: made there, no note
};

void RecordArrivalsInD2(e2e::MdsCluster& cluster, const std::vector<ArrivalSeed>& arrivals, uint32_t flags) {
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(2);
  ASSERT_NE(kv, nullptr);
  for (const ArrivalSeed& a : arrivals) {
    if (a.moved_by == 0) continue;
    rename_dir::MoveArrival note;
    note.dir_id = "D2";
    note.name = a.name;
    note.eid = a.eid;
    note.from_id = "S" + std::to_string(a.moved_by);
    note.old_name = a.name;
    note.from_owner = a.moved_by;
    note.flags = flags;
    ASSERT_EQ(rename_dir::RecordArrival(*kv, note), OrvuErr::OK);
  }
  kv.reset();
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
}

TEST(MdsOwnerCheckTest, OnlyTheNameHolderRemovesADirectoryAndNobodyTheRoot) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(TwoServersAndAPeer());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const OwnerCheckMkDir far = MkDirOnceReady(client, e2e::RootDir(), "far");
  ASSERT_EQ(far.result, 0) << cluster.Diagnostics();
  ASSERT_EQ(far.entry.owner_node_id, 2u);
  const OwnerCheckMkDir gone = MkDirOnceReady(client, e2e::RootDir(), "gone");
  ASSERT_EQ(gone.result, 0) << cluster.Diagnostics();

  const EntryInfo root2(2, "", "tesk", "", DirEntryType::kDirectory, 0);
  const EntryInfo root1(1, "", "tesk", "", DirEntryType::kDirectory, 0);
  {
    std::unique_ptr<TestClient> at2 = OwnerCheckPeer(cluster, 2);
    std::unique_ptr<TestClient> at1 = OwnerCheckPeer(cluster, 1);
    const int denied = static_cast<int>(OrvuErr::PermissionDenied);
    EXPECT_EQ(RmLocalDir(*at2, far.entry), denied);
    EXPECT_EQ(RmLocalDir(*at2, root2), denied);
    EXPECT_EQ(RmLocalDir(*at1, root1), denied);
    // Naming another parent first would hand the name check to the peer: refused as well, from
    // one that holds neither the recorded nor the requested parent.
    EntryInfo moved = far.entry;
    moved.parent_entry_id = "tesk";
    EXPECT_EQ(SetParent(*at2, moved, 2), denied);
    // Nor may the peer name itself the new parent (it never held the name), and so take the
    // removal's check over: before, that update was carried out and the removal after it too.
    EXPECT_EQ(SetParent(*at2, moved, kOwnerCheckPeerId), denied);
    EXPECT_EQ(RmLocalDir(*at2, far.entry), denied);
    // A move's road: the holder (server 1, from its own address) publishes the new parent at
    // the peer, then puts its own back as a failed move does; the peer may not take the
    // directory again after that, as the note of the replaced parent went with the put-back.
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 1;
    o.bind_addr = cluster.addr(1);
    TestClient as1(cluster.addr(2), cluster.tcp_port(2), o);
    EntryInfo published = far.entry;
    published.parent_entry_id = "P-9";
    EXPECT_EQ(SetParent(as1, published, kOwnerCheckPeerId), 0);
    EXPECT_EQ(SetParent(as1, far.entry, 1), 0);
    EXPECT_EQ(SetParent(*at2, published, kOwnerCheckPeerId), denied);
  }
  // In the window right after the refusals the directory still serves: its own owner makes a
  // subdirectory in it, and the root takes one more name.
  TestClient at_owner(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(MkDirOnceReady(at_owner, far.entry, "inside").result, 0) << cluster.Diagnostics(2);
  EXPECT_EQ(MkDirOnceReady(client, e2e::RootDir(), "after").result, 0) << cluster.Diagnostics(1);
  // The holder's own rmdir reaches the inode on 2 and removes it before its name.
  EXPECT_EQ(RmDir(client, e2e::RootDir(), "gone"), 0) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const OwnerCheckInode kept = ReadInode(cluster, 2, far.entry.entry_id);
  EXPECT_TRUE(kept.found);
  EXPECT_EQ(kept.parent_mds, 1u) << "the refused parent update changed nothing";
  EXPECT_EQ(kept.peid, "tesk");
  EXPECT_FALSE(ReadInode(cluster, 2, gone.entry.entry_id).found);
  EXPECT_TRUE(ReadInode(cluster, 1, "tesk").found);
  EXPECT_TRUE(ReadInode(cluster, 2, "tesk").found);
  const std::string log1 = Slurp(cluster.log_path(1));
  const std::string log2 = Slurp(cluster.log_path(2));
  // One WARN line per refusal, naming the peer.
  EXPECT_EQ(Count(log2, kNotHolder), 6u) << log2;
  EXPECT_EQ(Count(log1, kNotHolder), 1u) << log1;
  EXPECT_EQ(Count(log2, std::string("from sender=mds.9.") + kOwnerCheckPeerAddr + ":"), 6u) << log2;
  EXPECT_EQ(Count(log2, "Refused UpdateDirParentMsg dir=" + far.entry.entry_id), 3u);
  EXPECT_EQ(Count(log2, "Refused RmLocalDirMsg dir=tesk"), 1u);
  EXPECT_EQ(Count(log1 + log2, "Will create new root"), 2u) << "each made its root once, at its first start";
}

constexpr const char* kOwnerCheckFarEid = "5F00AA01B2C3E1";
constexpr uint32_t kOwnerCheckClientId = 78;

EntryInfo OwnerCheckSeededDir(uint32_t owner, const char* id) {
  return EntryInfo(owner, "root", id, "", DirEntryType::kDirectory, 0);
}

int OwnerCheckHardlink(TestClient& client, const EntryInfo& file, const EntryInfo& from_dir, const EntryInfo& to_dir,
                       const std::string& to_name) {
  HardlinkMsg req;
  req.from = file;
  req.from_dir = from_dir;
  req.from_name = file.file_name;
  req.to_dir = to_dir;
  req.to_name = to_name;
  const ClientReply reply = client.RequestInSession(req);
  const auto* resp = reply.As<HardlinkRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int OwnerCheckRmDirEntry(TestClient& peer, const EntryInfo& dir, const std::string& name) {
  RmDirEntryMsg req;
  req.parent_info = dir;
  req.entry_name = name;
  return IntReplyOf(peer.Request(req));
}

int OwnerCheckRmRofInode(TestClient& peer, const EntryInfo& far_name) {
  RmRofFileInodeMsg req;
  req.ei = far_name;
  req.client = kOwnerCheckClientId;
  SendOpts opts;
  opts.user_id = 0xFFFFFFFF;
  return IntReplyOf(peer.Request(req, opts));
}

// Server 1 keeps the file f of D1, whose far name l the client links into D2 of server 2; D2
// also holds three files of its own server's making, two of which the seed notes as moved in:
// one by server 1, one by the peer. The peer takes away only the one it moved; its word on the
// others, and on the far name's link, changes nothing.
TEST(MdsOwnerCheckTest, OnlyTheServerThatPutANameThereTakesItOrItsLinkAway) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct Name {
    const char* name;
    const char* eid;
    uint32_t moved_by;  // 0: made there
  };
  const Name names[] = {
      {"plain", "5F00AA01B2C3E2", 0}, {"from1", "5F00AA01B2C3E3", 1}, {"from9", "5F00AA01B2C3E4", kOwnerCheckPeerId}};
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.listed_mds = {{kOwnerCheckPeerId, kOwnerCheckPeerAddr}};
  options.server_args = {"enable_multi_channel=true"};
  options.entry_ids = {"D1", "D2", kOwnerCheckFarEid};
  for (const Name& name : names) options.entry_ids.emplace_back(name.eid);
  // f's record, as a move of it from server 1 would carry it.
  std::vector<char> f_record(8192);
  options.seed = [&names, &f_record](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    auto s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    testsupport::DirSeed dir;
    dir.id = n == 1 ? "D1" : "D2";
    if (s->MakeDir(dir) != OrvuErr::OK) return "directory " + dir.id;
    if (n == 1) {
      EntryInfo made;
      if (s->MakeFileWithId("D1", false, "f", kOwnerCheckFarEid, &made) != OrvuErr::OK) return "file f";
      FileRefOut ref = s->RefFile(made);
      if (!ref.file) return "ref f";
      auto [err, len] = ref.file->EncodeSelf(f_record.data(), static_cast<unsigned>(f_record.size()), false, false);
      if (err != OrvuErr::OK) return "encode f";
      f_record.resize(len);
      return "";
    }
    for (const Name& name : names) {
      if (s->MakeFileWithId("D2", false, name.name, name.eid) != OrvuErr::OK) return std::string("file ") + name.name;
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  {
    std::vector<ArrivalSeed> arrivals;
    for (const Name& name : names) arrivals.push_back({name.name, name.eid, name.moved_by});
    ASSERT_NO_FATAL_FAILURE(RecordArrivalsInD2(cluster, arrivals, 0));
  }
  cluster.mgr().ListClient(kOwnerCheckClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kOwnerCheckClientId;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  const EntryInfo d1 = OwnerCheckSeededDir(1, "D1");
  const EntryInfo d2 = OwnerCheckSeededDir(2, "D2");
  const EntryInfo f(1, "D1", kOwnerCheckFarEid, "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  ASSERT_EQ(OwnerCheckHardlink(client, f, d1, d2, "l"), 0) << cluster.Diagnostics();

  const int denied = static_cast<int>(OrvuErr::PermissionDenied);
  {
    std::unique_ptr<TestClient> at2 = OwnerCheckPeer(cluster, 2);
    struct Case {
      const char* what;
      const char* name;
      int result;
    } cases[] = {
        {"a file made there", "plain", denied},
        {"a far name whose inode server 1 keeps", "l", denied},
        {"a file server 1 moved there", "from1", denied},
        {"a file the peer moved there", "from9", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(OwnerCheckRmDirEntry(*at2, d2, c.name), c.result) << cluster.Diagnostics(2);
    }
    // A move into D2 that names server 1's file as its source: only server 1 moves it.
    MovingFileInsertMsg move;
    move.from_ei = f;
    move.to_dir = d2;
    move.new_name = "intruder";
    move.client = 2;
    move.serialized_file = f_record;
    SendOpts move_opts;
    move_opts.feature_flags = MovingFileInsertMsg::kFlagTimestampsNs | MovingFileInsertMsg::kFlagEventPath;
    move_opts.user_id = 0xFFFFFFFF;
    const ClientReply moved = at2->Request(move, move_opts);
    const auto* move_resp = moved.As<MovingFileInsertRespMsg>();
    ASSERT_NE(move_resp, nullptr) << moved.ToStr() << cluster.Diagnostics(2);
    EXPECT_EQ(move_resp->result, OrvuErr::PermissionDenied);
    // The far name's link, which server 2 alone may give back.
    std::unique_ptr<TestClient> at1 = OwnerCheckPeer(cluster, 1);
    const EntryInfo far_name(1, "D2", kOwnerCheckFarEid, "l", DirEntryType::kRegularFile, 0);
    EXPECT_EQ(OwnerCheckRmRofInode(*at1, far_name), denied) << cluster.Diagnostics(1);
  }
  // In the window after the refusals: the names serve (a create over each is refused as taken),
  // and the far name's own server unlinks it, which takes its link at the keeper.
  TestClient two(cluster.addr(2), cluster.tcp_port(2), copts);
  for (const char* kept : {"plain", "from1", "l"}) {
    MkFileMsg mk = e2e::FileRequest(d2, kept, 1000);
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    const ClientReply reply = two.Request(mk, opts);
    const auto* resp = reply.As<MkFileRespMsg>();
    ASSERT_NE(resp, nullptr) << kept;
    EXPECT_EQ(resp->result, OrvuErr::AlreadyExist) << kept;
  }
  UnlinkFileMsg unlink;
  unlink.pei = d2;
  unlink.name = "l";
  SendOpts unlink_opts;
  unlink_opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  const ClientReply unlink_reply = two.Request(unlink, unlink_opts);
  const auto* unlinked = unlink_reply.As<UnlinkFileRespMsg>();
  ASSERT_NE(unlinked, nullptr);
  EXPECT_EQ(unlinked->value(), 0u) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut dir = s->RefDir("D2", false);
    ASSERT_NE(dir.dir, nullptr);
    for (const Name& name : names) {
      SCOPED_TRACE(name.name);
      auto [found, dentry] = dir.dir->GetDentry(name.name);
      if (name.moved_by == kOwnerCheckPeerId) {
        EXPECT_EQ(found, OrvuErr::DontExist);
        continue;
      }
      ASSERT_EQ(found, OrvuErr::OK);
      EXPECT_EQ(dentry->eid(), name.eid);
      EXPECT_EQ(s->ReadFile("D2", false, name.name).first, OrvuErr::OK) << "the name lost its inode";
    }
    EXPECT_EQ(dir.dir->GetDentry("l").first, OrvuErr::DontExist);
    EXPECT_EQ(dir.dir->GetDentry("intruder").first, OrvuErr::DontExist);
  }
  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    // f alone links the inode: the link fell once, for the unlink of its far name.
    EntryInfo at_keeper = f;
    FileRefOut kept = s->store().RefFile(&at_keeper, false, false, true, false, true);
    ASSERT_NE(kept.file, nullptr) << "the keeper lost the inode its old name reaches";
    std::shared_lock lock(kept.file->inode_lock());
    EXPECT_EQ(kept.file->disk_inode().stat.nlink, 1u);
  }
  const std::string log1 = Slurp(cluster.log_path(1));
  const std::string log2 = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(log2, "Refused RmDirEntryMsg dir=D2 from sender=mds.9."), 3u) << log2;
  EXPECT_EQ(Count(log2, "Refused MovingFileInsertMsg dir=D1 from sender=mds.9."), 1u) << log2;
  EXPECT_EQ(Count(log2, kNotHolder), 4u) << log2;
  EXPECT_EQ(Count(log2, "Failed to rm dir entry"), 0u) << "one line per refusal";
  EXPECT_EQ(Count(log1, "Refused RmRofFileInodeMsg dir=D2 from sender=mds.9."), 1u) << log1;
  EXPECT_EQ(Count(log1, kNotHolder), 1u) << log1;
}

int OwnerCheckDirInsert(TestClient& peer, const EntryInfo& to, const std::string& name, const std::vector<char>& record,
                        const EntryInfo* from, const std::string& old_name) {
  MovingDirInsertMsg req;
  req.ei = to;
  req.new_name = name;
  req.client = 2;
  req.serial_buf = record;
  if (from != nullptr) {
    req.from_dir = *from;
    req.old_name = old_name;
  }
  SendOpts opts;
  opts.feature_flags = MovingDirInsertMsg::kMovingDirInsertFullTimestamps;
  opts.user_id = 0xFFFFFFFF;
  return IntReplyOf(peer.Request(req, opts));
}

int OwnerCheckSetDentry(TestClient& peer, const EntryInfo& dir, const std::string& name, uint32_t linkid) {
  SetDentryMsg req;
  req.parent = dir;
  req.name = name;
  req.linkid = linkid;
  return IntReplyOf(peer.Request(req));
}

// D2 on server 2 holds the names of directories whose inodes live elsewhere: one made there
// (inode on 1), one server 1 moved in, one the peer moved in, and a file. The peer takes back
// only the directory it moved in, moves in only from a source it holds (and then takes that name
// back too), and sets a link id on a directory's name but not on a file's.
TEST(MdsOwnerCheckTest, OnlyAMovesSourcePutsADirectoryNameThereOrTakesItAndALinkTiesADirectory) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  struct SubDir {
    const char* name;
    const char* eid;
    uint32_t owner;     // where its inode lives
    uint32_t moved_by;  // 0: made there
  };
  const SubDir subdirs[] = {{"dplain", "5F00AA01B2C3D1", 1, 0},
                            {"dfrom1", "5F00AA01B2C3D2", 1, 1},
                            {"dfrom9", "5F00AA01B2C3D3", kOwnerCheckPeerId, kOwnerCheckPeerId}};
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.listed_mds = {{kOwnerCheckPeerId, kOwnerCheckPeerAddr}};
  options.server_args = {"enable_multi_channel=true"};
  options.entry_ids = {"D1", "D2", "5F00AA01B2C3D5"};
  for (const SubDir& d : subdirs) options.entry_ids.emplace_back(d.eid);
  options.seed = [&subdirs](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    auto s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    testsupport::DirSeed dir;
    dir.id = n == 1 ? "D1" : "D2";
    if (s->MakeDir(dir) != OrvuErr::OK) return "directory " + dir.id;
    if (n == 1) return "";
    for (const SubDir& d : subdirs) {
      testsupport::DirSeed sub;
      sub.id = d.eid;
      sub.parent_id = "D2";
      sub.name = d.name;
      sub.owner = d.owner;
      if (s->MakeDir(sub) != OrvuErr::OK) return std::string("directory ") + d.name;
    }
    if (s->MakeFileWithId("D2", false, "file", "5F00AA01B2C3D5") != OrvuErr::OK) return "file";
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  {
    std::vector<ArrivalSeed> arrivals;
    for (const SubDir& d : subdirs) arrivals.push_back({d.name, d.eid, d.moved_by});
    ASSERT_NO_FATAL_FAILURE(RecordArrivalsInD2(cluster, arrivals, rename_dir::MoveArrival::kMovedDir));
  }
  const EntryInfo d1 = OwnerCheckSeededDir(1, "D1");
  const EntryInfo d2 = OwnerCheckSeededDir(2, "D2");
  const EntryInfo s9 = OwnerCheckSeededDir(kOwnerCheckPeerId, "S9");
  // The record of a directory of the peer's, as its move would carry it.
  std::vector<char> record(8192);
  {
    Dentry moved(DirEntryType::kDirectory, "src", "5F00AA01B2C3D6", kOwnerCheckPeerId);
    auto [err, len] = moved.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    ASSERT_EQ(err, OrvuErr::OK);
    record.resize(len);
  }

  const int denied = static_cast<int>(OrvuErr::PermissionDenied);
  {
    std::unique_ptr<TestClient> at2 = OwnerCheckPeer(cluster, 2);
    struct Step {
      const char* what;
      std::function<int()> send;
      int result;
    } steps[] = {
        {"take a directory name made there", [&] { return OwnerCheckRmDirEntry(*at2, d2, "dplain"); }, denied},
        {"take a directory server 1 moved there", [&] { return OwnerCheckRmDirEntry(*at2, d2, "dfrom1"); }, denied},
        {"take the directory it moved there", [&] { return OwnerCheckRmDirEntry(*at2, d2, "dfrom9"); }, 0},
        {"move in from server 1's directory",
         [&] { return OwnerCheckDirInsert(*at2, d2, "intruder", record, &d1, "src"); }, denied},
        {"move in naming no source", [&] { return OwnerCheckDirInsert(*at2, d2, "nosource", record, nullptr, ""); },
         denied},
        {"move in from its own directory", [&] { return OwnerCheckDirInsert(*at2, d2, "moved9", record, &s9, "src"); },
         0},
        {"take back what it moved in", [&] { return OwnerCheckRmDirEntry(*at2, d2, "moved9"); }, 0},
        {"link a file", [&] { return OwnerCheckSetDentry(*at2, d2, "file", 7); },
         static_cast<int>(OrvuErr::InvalidArgument)},
        {"link a directory", [&] { return OwnerCheckSetDentry(*at2, d2, "dplain", 7); }, 0},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      EXPECT_EQ(step.send(), step.result) << cluster.Diagnostics(2);
    }
  }
  // In the window after the refusals the kept names serve: a create over each is refused as
  // taken.
  TestClient client(cluster.addr(2), cluster.tcp_port(2));
  for (const char* kept : {"dplain", "dfrom1", "file"}) {
    MkFileMsg mk = e2e::FileRequest(d2, kept, 1000);
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    const ClientReply reply = client.Request(mk, opts);
    const auto* resp = reply.As<MkFileRespMsg>();
    ASSERT_NE(resp, nullptr) << kept;
    EXPECT_EQ(resp->result, OrvuErr::AlreadyExist) << kept;
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  {
    std::string error;
    auto s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut dir = s->RefDir("D2", false);
    ASSERT_NE(dir.dir, nullptr);
    struct Want {
      const char* name;
      const char* eid;  // null: gone
      uint32_t link;
    } wants[] = {{"dplain", "5F00AA01B2C3D1", 7}, {"dfrom1", "5F00AA01B2C3D2", 0}, {"dfrom9", nullptr, 0},
                 {"file", "5F00AA01B2C3D5", 0},   {"intruder", nullptr, 0},         {"nosource", nullptr, 0},
                 {"moved9", nullptr, 0}};
    for (const Want& w : wants) {
      SCOPED_TRACE(w.name);
      auto [found, dentry] = dir.dir->GetDentry(w.name);
      if (w.eid == nullptr) {
        EXPECT_EQ(found, OrvuErr::DontExist);
        continue;
      }
      ASSERT_EQ(found, OrvuErr::OK);
      EXPECT_EQ(dentry->eid(), w.eid);
      EXPECT_EQ(dentry->link_id(), w.link);
    }
  }
  {
    std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(2);
    ASSERT_NE(kv, nullptr);
    rename_dir::MoveArrival note;
    EXPECT_TRUE(rename_dir::FindArrival(*kv, "D2", "dfrom1", &note)) << "the refused removal kept the note";
    EXPECT_FALSE(rename_dir::FindArrival(*kv, "D2", "moved9", &note)) << "the withdrawal took its note";
  }
  const std::string log2 = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(log2, "Refused RmDirEntryMsg dir=D2 from sender=mds.9."), 2u) << log2;
  EXPECT_EQ(Count(log2, "Refused MovingDirInsertMsg dir=D1 from sender=mds.9."), 1u) << log2;
  EXPECT_EQ(Count(log2, "Refused MovingDirInsertMsg dir=D2 from sender=mds.9."), 1u) << log2;
  EXPECT_EQ(Count(log2, "Refused a link id for a name that is no directory"), 1u) << log2;
  EXPECT_EQ(Count(log2, kNotHolder), 4u) << log2;
  EXPECT_EQ(Count(log2, "Failed to rm dir entry"), 0u) << "one line per refusal";
}

TEST(MdsOwnerCheckTest, AMkLocalDirRepeatChangesNothingAndAnotherOneIsRefused) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.list_servers = true;
  options.listed_mds = {{kOwnerCheckPeerId, kOwnerCheckPeerAddr}};
  options.entry_ids = {"A1000179", "A2000179"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  // The peer holds the name of its new directory under its own directory P9.
  auto request = [](const std::string& id, const std::string& parent, uint32_t parent_mds, uint32_t mode,
                    uint16_t acl_group_perm) {
    auto req = std::make_unique<MkLocalDirMsg>();
    req->u = 1000;
    req->g = 1000;
    req->m = static_cast<int32_t>(mode);
    req->ei = EntryInfo(1, parent, id, "made", DirEntryType::kDirectory, 0);
    req->pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
    req->parent_mds = parent_mds;
    req->client = 77;
    req->proj = 5;
    req->seek = false;
    req->default_acl = OwnerCheckAcl(acl_group_perm);
    return req;
  };
  auto send = [&cluster](MkLocalDirMsg& req) {
    std::unique_ptr<TestClient> peer = OwnerCheckPeer(cluster, 1);
    SendOpts opts;
    opts.feature_flags = MkLocalDirMsg::kSenderFlags;
    ClientReply reply = peer->Request(req, opts);
    const auto* resp = reply.As<MkLocalDirRespMsg>();
    return resp != nullptr ? static_cast<int>(resp->result) : -1;
  };
  struct Case {
    const char* what;
    std::string id;
    std::string parent;
    uint32_t parent_mds;
    uint32_t mode;
    uint16_t acl;
    OrvuErr result;
  } cases[] = {
      {"the first", "A1000179", "P9", kOwnerCheckPeerId, 040755, 5, OrvuErr::OK},
      {"the same again", "A1000179", "P9", kOwnerCheckPeerId, 040755, 5, OrvuErr::OK},
      // The directory is the one asked for; the ACL it was made with stays.
      {"the same with another ACL", "A1000179", "P9", kOwnerCheckPeerId, 040755, 7, OrvuErr::OK},
      {"another mode", "A1000179", "P9", kOwnerCheckPeerId, 040700, 7, OrvuErr::AlreadyExist},
      {"another parent", "A1000179", "Q9", kOwnerCheckPeerId, 040755, 7, OrvuErr::AlreadyExist},
      {"a parent the peer does not hold", "A2000179", "tesk", 1, 040755, 5, OrvuErr::PermissionDenied},
      {"a parent that is a path", "A2000179", "../../../etc", kOwnerCheckPeerId, 040755, 5, OrvuErr::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = request(c.id, c.parent, c.parent_mds, c.mode, c.acl);
    EXPECT_EQ(send(*req), static_cast<int>(c.result)) << cluster.Diagnostics(1);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const OwnerCheckInode made = ReadInode(cluster, 1, "A1000179");
  ASSERT_TRUE(made.found);
  EXPECT_EQ(made.mode, 040755u);
  EXPECT_EQ(made.peid, "P9");
  EXPECT_EQ(made.parent_mds, kOwnerCheckPeerId);
  EXPECT_EQ(made.default_acl, OwnerCheckAcl(5));
  EXPECT_EQ(UsedDirs(cluster, 1, 5), 1) << "the directory counts once in its project";
  EXPECT_FALSE(ReadInode(cluster, 1, "A2000179").found);
  EXPECT_FALSE(std::filesystem::exists(cluster.meta_dir(1) + "/etc"));
}

TEST(MdsOwnerCheckTest, AStartThatFindsTheRootGoneRefusesToServeUntilItIsBack) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo kept = e2e::MkFile(client, e2e::RootDir(), "kept");
  ASSERT_FALSE(kept.entry_id.empty()) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);

  // What a lost root inode leaves: the namespace below it, without the root's record.
  const std::string inode = cluster.meta_dir(1) + "/" + PersistFS::CalcInodePath("tesk", false);
  const std::string aside = cluster.meta_dir(1) + "/root-inode-aside";
  ASSERT_TRUE(std::filesystem::exists(inode)) << inode;
  std::filesystem::rename(inode, aside);
  EXPECT_FALSE(cluster.StartServer(1));
  EXPECT_EQ(cluster.exit_code(1), 1) << cluster.Diagnostics(1);
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Root dir missing in an mds dir that served before"), 1u) << log;
  EXPECT_EQ(Count(log, "Will create new root"), 1u) << "only the first start made one";
  EXPECT_FALSE(std::filesystem::exists(inode)) << "no new root was made";

  // The operator puts the root back: the server serves the namespace it had.
  std::filesystem::rename(aside, inode);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  TestClient again(cluster.addr(1), cluster.tcp_port(1));
  EXPECT_TRUE(e2e::MkFile(again, e2e::RootDir(), "kept").entry_id.empty()) << "the old name is still there";
  EXPECT_FALSE(e2e::MkFile(again, e2e::RootDir(), "new").entry_id.empty()) << cluster.Diagnostics(1);
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Will create new root"), 1u);
}

}  // namespace
