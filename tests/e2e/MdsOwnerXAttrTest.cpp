// The owner search (2035) across two real orvu-mds processes, and the client extended-attribute
// reads and removal (2103, 2101, 2105) with the raw record read (2151) against a real server.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/GetMdsXAttrMsgs.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using e2e::MkFile;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

std::string AllHashDirs(unsigned, const std::string& meta) { return e2e::SeedHashDirs(meta, {"dentries", "inodes"}); }

// The new directory's entry once the server took in the capacity layers (its sync runs on a
// timer); an empty entry when it never succeeded.
EntryInfo MkDirOnceReady(TestClient& client, const EntryInfo& parent, const std::string& name) {
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    MkDirMsg req = e2e::DirRequest(parent, name, 040777);
    SendOpts opts;
    opts.feature_flags = 0x40;
    ClientReply reply = client.Request(req, opts);
    if (const auto* resp = reply.As<MkDirRespMsg>()) return resp->result == OrvuErr::OK ? resp->entry : EntryInfo();
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return EntryInfo();
}

// The result of a one-word reply; -1 for any other answer.
template <class Resp>
int Code(const ClientReply& reply) {
  const auto* resp = reply.As<Resp>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

struct Located {
  OrvuErr result = OrvuErr::InternalError;
  EntryInfoWithDepth entry;
};

Located Locate(TestClient& client, uint32_t search, uint32_t curr, const EntryInfo& start, const std::string& path) {
  LocateOwnerMDSMsg req(search, curr, start, Path(path));
  ClientReply reply = client.Request(req);
  // The read gate turns reads away until the server's local state is known to be good.
  for (int i = 0; i < e2e::kPollRounds && reply.status == ClientReply::kSpecial; ++i) {
    std::this_thread::sleep_for(e2e::kPoll);
    reply = client.Request(req);
  }
  Located out;
  if (const auto* resp = reply.As<LocateOwnerMDSRespMsg>()) {
    out.result = resp->result;
    out.entry = resp->entry;
  }
  return out;
}

// Server 1 owns the root, server 2 is the only member of the directory pool: d1 (and what is made
// in it) lives on 2. Each server resolves what it owns and names the next owner.
TEST(MdsOwnerXAttrTest, OwnerSearchAcrossTwoServers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = AllHashDirs;
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = CapacityLayerMap{{0, {{2}, {}, {}, {}}}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient one(cluster.addr(1), cluster.tcp_port(1));
  TestClient two(cluster.addr(2), cluster.tcp_port(2));

  const EntryInfo d1 = MkDirOnceReady(one, RootEi(), "d1");
  ASSERT_EQ(d1.owner_node_id, 2u) << cluster.Diagnostics();
  const EntryInfo d2 = MkDirOnceReady(two, d1, "d2");
  ASSERT_EQ(d2.owner_node_id, 2u) << cluster.Diagnostics(2);
  const EntryInfo f = MkFile(two, d1, "f");
  ASSERT_FALSE(f.entry_id.empty()) << cluster.Diagnostics(2);

  // Server 1 stops at the first entry it does not own.
  Located first = Locate(one, 2, 0, RootEi(), "/d1/d2");
  EXPECT_EQ(first.result, OrvuErr::OK);
  EXPECT_EQ(first.entry.entry_id, d1.entry_id);
  EXPECT_EQ(first.entry.owner_node_id, 2u);
  EXPECT_EQ(first.entry.depth, 1u);
  // Asked next with what server 1 answered, server 2 reaches the search depth.
  Located next = Locate(two, 2, first.entry.depth, first.entry, "/d1/d2");
  EXPECT_EQ(next.result, OrvuErr::OK);
  EXPECT_EQ(next.entry.entry_id, d2.entry_id);
  EXPECT_EQ(next.entry.depth, 2u);
  // A file met before the search depth ends the walk there.
  Located file = Locate(two, 3, 1, first.entry, "/d1/f/x");
  EXPECT_EQ(file.result, OrvuErr::OK);
  EXPECT_EQ(file.entry.entry_id, f.entry_id);
  EXPECT_EQ(file.entry.entry_type, DirEntryType::kRegularFile);
  EXPECT_EQ(file.entry.depth, 2u);
  EXPECT_EQ(cluster.StopAll(), 0);
}

// Attributes of a file and of the root over the wire; the raw record of the file's dentry as it
// lies on disk; with client attributes switched off, a list and a removal answer 29.
TEST(MdsOwnerXAttrTest, XattrsAndRecordRead) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  cluster.SetServerArgs(1, {"enable_mds_record_read=true"});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo file = MkFile(client, RootEi(), "f");
  ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);

  for (const EntryInfo& ei : {file, RootEi()}) {
    SCOPED_TRACE(ei.entry_id);
    SetXAttrMsg set;
    set.ei = ei;
    set.name = "color";
    set.value = {'r', 'e', 'd'};
    ASSERT_EQ(Code<SetXAttrRespMsg>(client.Request(set)), 0);

    GetXAttrMsg get;
    get.ei = ei;
    get.name = "color";
    get.size = 100;
    GetXAttrRespMsg got;
    // The read gate turns reads away until the server's local state is known to be good.
    ClientReply got_reply = client.Request(get);
    for (int i = 0; i < e2e::kPollRounds && got_reply.status == ClientReply::kSpecial; ++i) {
      std::this_thread::sleep_for(e2e::kPoll);
      got_reply = client.Request(get);
    }
    ASSERT_TRUE(got_reply.DecodeAs(got)) << got_reply.ToStr();
    EXPECT_EQ(got.result, OrvuErr::OK);
    EXPECT_EQ(std::string(got.value.begin(), got.value.end()), "red");

    ListXAttrMsg list;
    list.ei = ei;
    ListXAttrRespMsg listed;
    ASSERT_TRUE(client.Request(list).DecodeAs(listed));
    EXPECT_EQ(listed.result, OrvuErr::OK);
    EXPECT_EQ(listed.names, std::vector<std::string>{"color"});
    EXPECT_EQ(listed.size, 6u);

    RemoveXAttrMsg rm;
    rm.ei = ei;
    rm.name = "color";
    EXPECT_EQ(Code<RemoveXAttrRespMsg>(client.Request(rm)), 0);
    EXPECT_EQ(Code<RemoveXAttrRespMsg>(client.Request(rm)), static_cast<int>(OrvuErr::NoDataAvailable));
  }

  const std::string rel =
      PersistFS::CalcDentryEidPath(PersistFS::CalcDirDentriesPath("tesk", false), file.entry_id);
  std::vector<char> stored(8192);
  const ssize_t n = lgetxattr((cluster.meta_dir(1) + "/" + rel).c_str(), PersistFS::kRecordXattr, stored.data(),
                              stored.size());
  ASSERT_GT(n, 0) << rel;
  stored.resize(static_cast<size_t>(n));
  GetMdsXAttrMsg read("/" + rel);
  const ClientReply record_reply = client.Request(read);
  const auto* record = record_reply.As<GetMdsXAttrRespMsg>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->result, OrvuErr::OK);
  EXPECT_EQ(record->value, stored);

  ASSERT_EQ(cluster.StopServer(1), 0);
  // Client ACLs live in extended attributes, so they go off with them.
  cluster.SetServerArgs(1, {"enable_client_xattr=false", "enable_client_acl=false"});
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  TestClient after(cluster.addr(1), cluster.tcp_port(1));
  ListXAttrMsg list;
  list.ei = file;
  ListXAttrRespMsg off;
  ASSERT_TRUE(after.Request(list).DecodeAs(off));
  EXPECT_EQ(off.result, OrvuErr::NotSupported);
  EXPECT_EQ(off.size, 0u);
  RemoveXAttrMsg rm;
  rm.ei = file;
  rm.name = "color";
  EXPECT_EQ(Code<RemoveXAttrRespMsg>(after.Request(rm)), static_cast<int>(OrvuErr::NotSupported));
  // The record read is off again without the setting.
  const ClientReply rec_off_reply = after.Request(read);
  const auto* rec_off = rec_off_reply.As<GetMdsXAttrRespMsg>();
  ASSERT_NE(rec_off, nullptr);
  EXPECT_EQ(rec_off->result, OrvuErr::NotSupported);
  EXPECT_TRUE(rec_off->value.empty());
  EXPECT_EQ(cluster.StopAll(), 0);
}

}  // namespace
