// The monitoring and administration requests (monitoring data, metadata-path capacity, node
// information, audit settings, NIC status) through the request work and this server's factory,
// against an application double that hands out real registries, session stores and queues.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/config/MetaConfig.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/nodes/MsgTk.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/stats/DumpNicStatusMsgEx.h"
#include "mds/net/handlers/stats/GetNodeInfoMsgEx.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/HighResStatsSource.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/StatsAppDefaults.h"

using namespace msgsrv_test;
namespace fs = std::filesystem;

namespace {

// Plays back prepared samples in place of a live collector. Samples within a group must be ordered
// newest first, because the gathering loop relies on it.
class FakeCollector : public HighResStatsSource {
 public:
  void GatherStatsSince(unsigned long since_ms, std::vector<std::list<HighResolutionCidrStatsMap>>& out) override {
    for (const auto& group : groups) {
      std::list<HighResolutionCidrStatsMap> picked;
      for (const auto& s : group) {
        // The first sample that is not newer ends the group, since the rest are older still. The
        // comparison is strict: with since_ms 2000, samples at 2000 and 1000 both stay out.
        if (s.stats_time_ms <= since_ms) break;
        picked.push_back(s);
      }
      // A group without a match still adds an empty list, so the number of lists handed out equals
      // the number of groups. The tests for a wrong list count depend on that.
      out.push_back(picked);
    }
  }
  std::vector<std::list<HighResolutionCidrStatsMap>> groups;
};

// Application double for the monitoring requests. Its members are public, so a test prepares the
// node, stores, queues and paths directly and then sends a request that reads them.
class MonitorApp : public MsgTestApp, public testsupport::StatsAppDefaults {
 public:
  ICommonConfig* common_config() override { return &config; }
  // Two networks are known, with ids 0 and 1. Other texts give -1, which is also a key in some
  // samples, so an unknown text can match the entry stored under -1.
  int CidrToId(const std::string& cidr) override {
    if (cidr == "10.0.0.0/8") return 0;
    if (cidr == "192.168.0.0/16") return 1;
    return -1;
  }
  std::string IdToCidr(int id) override { return id == 0 ? "10.0.0.0/8" : id == 1 ? "192.168.0.0/16" : ""; }
  unsigned long CidrCount() override { return 2; }
  bool CheckCidr(const std::string& cidr) override { return CidrToId(cidr) >= 0; }
  MetaNodeOpStats* node_op_stats() override { return &stats; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return local_nics; }
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() override { return sync_nics; }
  std::shared_ptr<Node> local_node_ref() override { return local; }
  NodeStoreServers* mgr_nodes() override { return &mgrs; }
  NodeStoreServers* mds_nodes() override { return &mdss; }
  NodeStoreServers* oss_nodes() override { return &osss; }
  SessionStore* session_store() override { return &sessions; }
  SessionStore* mirrored_session_store() override { return &mirrored; }
  std::vector<MultiWorkQueue*> normal_work_queues() override { return queues; }
  std::string meta_path() override { return meta_dir; }
  std::string proc_dir() override { return proc; }
  HighResStatsSource* stats_collector() override { return collector; }

  MetaConfig config;
  MetaNodeOpStats stats;
  std::shared_ptr<std::list<NicAddress>> local_nics = std::make_shared<std::list<NicAddress>>();
  // Null until a test sets it. The NIC status reply then carries an empty list of sync interfaces.
  std::shared_ptr<std::list<NicAddress>> sync_nics;
  std::shared_ptr<Node> local;
  NodeStoreServers mgrs{NodeType::kMgr, false};
  NodeStoreServers mdss{NodeType::kMds, false};
  NodeStoreServers osss{NodeType::kOss, false};
  SessionStore sessions{nullptr};
  SessionStore mirrored{nullptr};
  // Plain pointers to queues that live on a test's stack. The double does not own them.
  std::vector<MultiWorkQueue*> queues;
  std::string meta_dir;
  std::string proc;
  // Null stands for a server without a collector, a case the statistics requests must still
  // answer.
  HighResStatsSource* collector = nullptr;
};

// Does nothing when processed; it exists to give the queues a length that can be counted.
class NopWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
};

NicAddress Nic(const char* ip, const char* name, NicAddrType type = NICADDRTYPE_STANDARD) {
  NicAddress n;
  SocketTk::IpstrToAddr(ip, &n.ip);
  n.set_name(name);
  n.type = type;
  return n;
}

HighResolutionStats Stat(uint32_t busy, uint64_t sent, uint32_t works) {
  HighResolutionStats s;
  s.busy_workers = busy;
  s.net_bytes_sent = sent;
  s.work_requests = works;
  return s;
}

// Whether a reply arrived and whether it decoded are kept apart: Read returns the first and stores
// the second in decoded.
template <class M>
struct Reply {
  NetMessageHeader header;
  std::string payload;
  M msg;
  bool decoded = false;
};

class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    // Process id and test name make the directory unique, so tests running side by side do not see
    // each other's override and fixture files.
    dir_ = fs::temp_directory_path() / ("orvu-mon-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    app_.meta_dir = dir_.string();
    // One directory serves as metadata path and as proc directory, so WriteFile can supply
    // capacity overrides as well as cpuinfo and meminfo.
    app_.proc = dir_.string();
  }
  void TearDown() override {
    struct pollfd pfd {};
    pfd.fd = endpoint_.accepted_sock_pipe()->read_fd();
    pfd.events = POLLIN;
    SockHandoverPipe::Record rec{};
    while (poll(&pfd, 1, 0) == 1 && endpoint_.accepted_sock_pipe()->Receive(&rec)) delete rec.sock;
    // Removed last, after the returned connections have been drained from the pipe and deleted.
    fs::remove_all(dir_);
  }

  // Runs one request to its end on the calling thread. The peer is the same for all requests, so
  // their counts collect in one row, which Counted relies on.
  StandardSocket* Run(const std::string& wire, unsigned outLen = 65536) {
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    clients_.emplace_back(client);
    SocketTk::IpstrToAddr("10.0.0.7", &server->peer_ip_);
    server->peer_node_id_ = 9;
    server->cidr_id_ = 0;
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // The work already has the parsed header, so the bytes before the payload are left out.
    // Sending comes first because Process reads from this socket on the same thread.
    SendAll(client, wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server, header);
    std::vector<char> in(65536), out(outLen);
    work.Process(in.data(), in.size(), out.data(), out.size());
    return client;
  }
  // Takes a const reference so that a request can be built in the call itself. Serialize is not
  // const, hence the cast inside.
  static std::string WireOf(const NetMessage& msg) {
    std::vector<char> buf(65536);
    bool ok = false;
    uint32_t len = const_cast<NetMessage&>(msg).Serialize(buf.data(), buf.size(), &ok);
    return std::string(buf.data(), len);
  }
  // The timeout covers the wait for the header. Tests that expect silence pass a short one so that
  // they need not wait the full five seconds.
  template <class M>
  static bool Read(StandardSocket* client, Reply<M>* r, int timeoutMs = 5000) {
    char head[kMsgHeaderLen];
    try {
      client->RecvExactT(head, kMsgHeaderLen, 0, timeoutMs);
    } catch (SocketException&) {
      return false;
    }
    r->header = NetMessageHeader::Parse(head, kMsgHeaderLen);
    r->payload.resize(r->header.msg_len - kMsgHeaderLen);
    if (!r->payload.empty()) client->RecvExactT(r->payload.data(), r->payload.size(), 0, 5000);
    // The header has to be in place before decoding, because its feature flags select the form of
    // the payload.
    r->msg.header() = r->header;
    r->decoded = r->msg.DecodePayload(r->payload.data(), r->payload.size());
    return true;
  }
  // Reads one counter of the first client row, which starts after eight leading values. With no
  // row yet the vector is too short and the result is 0.
  uint64_t Counted(MetaOpCounterTypes op) {
    std::vector<uint64_t> values;
    std::vector<std::string> names, cidrs, ids;
    app_.stats.MapToUInt64Vec("", 0, false, &values, &names, &cidrs, &ids);
    return values.size() > 8u + op ? values[8 + op] : 0;
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request runs.
  void WriteFile(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  MonitorApp app_;
  RecordingEndpoint endpoint_;
  std::vector<std::unique_ptr<StandardSocket>> clients_;
  fs::path dir_;
};

// ---- monitoring data ----

TEST_F(MonitoringTest, MdsDataSumsTheNetworksAskedFor) {
  FakeCollector collector;
  HighResolutionCidrStatsMap newer, older;
  newer.stats_time_ms = 2000;
  // Id -1 holds traffic outside the known networks. It counts when no list is given, and when the
  // list names a text that maps to -1.
  newer.stats[-1] = Stat(1, 100, 1);
  newer.stats[0] = Stat(2, 1000, 10);
  newer.stats[1] = Stat(4, 10000, 100);
  older.stats_time_ms = 1000;
  older.stats[1] = Stat(8, 7, 7);
  // Five groups are required, even though this reply is built from the first one and the others
  // stay empty here.
  collector.groups = {{newer, older}, {}, {}, {}, {}};
  app_.collector = &collector;

  struct Case {
    const char* name;
    uint16_t features;
    std::string cidrs;
    uint64_t since;
    std::vector<std::pair<uint32_t, uint64_t>> busy_sent;  // per record, newest first
  };
  // Without a usable list all ids are summed: 1 + 2 + 4 = 7 busy and 100 + 1000 + 10000 = 11100
  // sent. A network named twice counts once. A sample lacking the network still yields a record,
  // with zeros, as the older one does for network 0.
  const Case cases[] = {
      {"no list", 0, "", 0, {{7, 11100}, {8, 7}}},
      {"empty list", 1, " , ,", 0, {{7, 11100}, {8, 7}}},
      {"one named twice", 1, "10.0.0.0/8, 10.0.0.0/8 ,", 0, {{2, 1000}, {0, 0}}},
      {"unknown text", 1, "172.16.0.0/12", 0, {{1, 100}, {0, 0}}},
      {"two networks", 1, "10.0.0.0/8,192.168.0.0/16", 0, {{6, 11000}, {8, 7}}},
      {"since the newest", 0, "", 2000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestMdsDataMsg req(c.since, c.cidrs, c.features);
    Reply<RequestMdsDataRespMsg> r;
    ASSERT_TRUE(Read(Run(WireOf(req)), &r));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.header.msg_type, 6005);
    EXPECT_EQ(r.header.feature_flags, 1);
    const HighResStatsList& list = r.msg.high_res_stats();
    ASSERT_EQ(list.size(), c.busy_sent.size());
    auto it = list.begin();
    for (const auto& [busy, sent] : c.busy_sent) {
      EXPECT_EQ(it->stats.busy_workers, busy);
      EXPECT_EQ(it->stats.net_bytes_sent, sent);
      ++it;
    }
    // Asking since 2000 yields no records, and front() on an empty list is undefined.
    if (!list.empty()) {
      EXPECT_EQ(list.front().stats_time_ms, 2000u);
    }
  }
  EXPECT_FALSE(log_.Contains("invalid"));  // unknown networks are no error here
}

TEST_F(MonitoringTest, MdsDataWithoutFiveListsSendsOneZeroRecord) {
  FakeCollector collector;
  collector.groups = {{}, {}};
  // First a source with two lists instead of five, then no source at all. Both are logged, the
  // missing source as a count of 0, and both get the same placeholder record.
  for (HighResStatsSource* source : {static_cast<HighResStatsSource*>(&collector), static_cast<HighResStatsSource*>(nullptr)}) {
    app_.collector = source;
    Reply<RequestMdsDataRespMsg> r;
    ASSERT_TRUE(Read(Run(WireOf(RequestMdsDataMsg(0, "", 0))), &r));
    ASSERT_TRUE(r.decoded);
    ASSERT_EQ(r.msg.high_res_stats().size(), 1u);
    EXPECT_EQ(r.msg.high_res_stats().front().stats_time_ms, 0u);
    EXPECT_EQ(r.msg.high_res_stats().front().stats.work_requests, 0u);
  }
  EXPECT_TRUE(log_.Contains("Unexpect stats size expect=5 actual=2"));
  EXPECT_TRUE(log_.Contains("Unexpect stats size expect=5 actual=0"));
}

TEST_F(MonitoringTest, MdsDataReportsNodeSessionsQueuesRootAndCapacity) {
  std::list<NicAddress> nics = {Nic("10.0.0.5", "eth0"), Nic("fd00::5", "eth1", NICADDRTYPE_RDMA)};
  app_.local = std::make_shared<Node>("mds-a", 7, 8005, 8005, nics, nullptr);
  // Taking and releasing a reference leaves the session in its store. The reply adds both stores:
  // two here and one mirrored make 3.
  app_.sessions.UnrefSession(app_.sessions.RefSession(1, true));
  app_.sessions.UnrefSession(app_.sessions.RefSession(2, true));
  app_.mirrored.UnrefSession(app_.mirrored.RefSession(3, true));
  // Lengths are summed over the queues by kind: 2 + 1 indirect works and 0 + 1 direct works.
  MultiWorkQueue q0(0, 1000), q1(1, 1000);
  q0.AddIndirectWork(new NopWork, 0);
  q0.AddIndirectWork(new NopWork, 0);
  q1.AddIndirectWork(new NopWork, 0);
  q1.AddDirectWork(new NopWork, 0);
  app_.queues = {&q0, &q1};
  // The first line of an override file replaces the measured value and the second has no effect.
  // 10G is read in binary units, 10 * 1024^3 = 10737418240.
  WriteFile("free_space.override", "10G\n5G\n");
  WriteFile("free_inodes.override", "\n77\n");

  ASSERT_TRUE(app_.mdss.SetRootNodeID(7, true, false));
  Reply<RequestMdsDataRespMsg> r;
  ASSERT_TRUE(Read(Run(WireOf(RequestMdsDataMsg(0, "", 0))), &r));
  ASSERT_TRUE(r.decoded);
  // This is a reference into r, so after each later Read it shows the newest reply, not the first
  // one.
  const RequestMdsDataRespMsg::Data& d = r.msg.data();
  EXPECT_EQ(d.node_name, "mds-a");
  EXPECT_EQ(d.node_id, 7u);
  ASSERT_EQ(d.nic_list.size(), 2u);
  EXPECT_EQ(d.nic_list.back().ip.ToStr(), "fd00::5");
  EXPECT_TRUE(d.is_root);
  EXPECT_EQ(d.client_session_count, 3u);
  EXPECT_EQ(d.indirect_work_count, 3u);
  EXPECT_EQ(d.direct_work_count, 1u);
  int64_t total = 0, free = 0, itotal = 0, ifree = 0;
  // Total figures have no override file, so they must equal what a direct query of the same
  // directory returns.
  ASSERT_TRUE(StorageTk::StatOsdPath(dir_.string(), &total, &free, &itotal, &ifree));
  EXPECT_EQ(d.space_total, total);
  EXPECT_EQ(d.space_free, 10737418240);
  EXPECT_EQ(d.inodes_total, itotal);
  EXPECT_GT(d.inodes_free, 0);  // empty first line: statfs value stays
  EXPECT_NE(d.inodes_free, 77);

  // A mirrored root is recorded under the group id, which the local node id does not match.
  ASSERT_TRUE(app_.mdss.SetRootNodeID(2, true, true));
  ASSERT_TRUE(Read(Run(WireOf(RequestMdsDataMsg(0, "", 0))), &r));
  EXPECT_FALSE(r.msg.data().is_root);
  // A node whose id equals the recorded group id 2 counts as root, so the same request now answers
  // true.
  app_.local = std::make_shared<Node>("mds-b", 2, 8005, 8005, nics, nullptr);
  ASSERT_TRUE(Read(Run(WireOf(RequestMdsDataMsg(0, "", 0))), &r));
  EXPECT_TRUE(r.msg.data().is_root);

  // The IPv4 form of the same reply drops the IPv6 interface and reads 24-byte entries.
  RequestMdsDataRespMsg::Data copy = d;
  HighResStatsList none;
  RequestMdsDataRespMsg v4(std::move(copy), &none);
  // Flags 0 select the IPv4 form, where the sender must filter the interfaces.
  v4.set_feature_flags(0);
  Reply<RequestMdsDataRespMsg> back;
  std::string wire = WireOf(v4);
  // The flags must come from the encoded header, or the decoder would not know that the entries
  // are in the short form.
  back.msg.header() = NetMessageHeader::Parse(wire.data(), wire.size());
  ASSERT_TRUE(back.msg.DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen));
  ASSERT_EQ(back.msg.data().nic_list.size(), 1u);
  EXPECT_EQ(back.msg.data().nic_list.front().ip.ToStr(), "10.0.0.5");
  // The session count lies outside the interface list, so a correct value shows that the decoder
  // stepped over the entries with the right size.
  EXPECT_EQ(back.msg.data().client_session_count, 3u);
}

TEST_F(MonitoringTest, MdsDataWithFailingStatfsSendsZeros) {
  // A directory that does not exist makes statfs fail. The reply must still be sent and decode,
  // with zeros in place of the capacity.
  app_.meta_dir = (dir_ / "missing").string();
  Reply<RequestMdsDataRespMsg> r;
  ASSERT_TRUE(Read(Run(WireOf(RequestMdsDataMsg(0, "", 0))), &r));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.msg.data().space_total, 0);
  EXPECT_EQ(r.msg.data().space_free, 0);
  EXPECT_EQ(r.msg.data().inodes_free, 0);
  EXPECT_TRUE(log_.Contains("Failed to statfs() oss path. path=" + app_.meta_dir));
}

TEST_F(MonitoringTest, MdsDataReplyWithTooFewRecordsFailsToDecode) {
  RequestMdsDataRespMsg::Data d;
  d.node_name = "n";
  HighResStatsList two(2);
  RequestMdsDataRespMsg reply(std::move(d), &two);
  std::string wire = WireOf(reply);
  RequestMdsDataRespMsg back;
  back.header() = NetMessageHeader::Parse(wire.data(), wire.size());
  std::string payload = wire.substr(kMsgHeaderLen);
  // The full payload has to pass first, so that the failures below can be put down to the missing
  // bytes.
  ASSERT_TRUE(back.DecodePayload(payload.data(), payload.size()));
  EXPECT_EQ(back.high_res_stats().size(), 2u);
  EXPECT_FALSE(back.DecodePayload(payload.data(), payload.size() - 1));
  EXPECT_FALSE(back.DecodePayload(payload.data(), 0));
}

// ---- metadata-path capacity ----

TEST_F(MonitoringTest, StatOsdPathAnswersTheMetadataDirectoryAndCounts) {
  WriteFile("free_inodes.override", "1000\n");
  Reply<StatOsdPathRespMsg> r;
  // The number in the request does not choose a path: 123 here and 0 further down are both
  // answered for the application's metadata directory.
  ASSERT_TRUE(Read(Run(WireOf(StatOsdPathMsg(123))), &r));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.header.msg_type, 2032);
  // The header takes 40 bytes, the result 4 and the four capacity figures 8 each: 40 + 4 + 32 =
  // 76.
  EXPECT_EQ(r.header.msg_len, 76u);
  EXPECT_EQ(r.msg.result(), 0);
  int64_t total = 0, free = 0, itotal = 0, ifree = 0;
  ASSERT_TRUE(StorageTk::StatOsdPath(dir_.string(), &total, &free, &itotal, &ifree));
  EXPECT_EQ(r.msg.space_total(), total);
  EXPECT_EQ(r.msg.inodes_total(), itotal);
  EXPECT_EQ(r.msg.inodes_free(), 1000);
  EXPECT_EQ(Counted(MetaOpCounter_StatFs), 1u);

  app_.meta_dir = (dir_ / "missing").string();
  ASSERT_TRUE(Read(Run(WireOf(StatOsdPathMsg(0))), &r));
  // Failure is reported in the result field with zero figures, and the request is still answered
  // and counted.
  EXPECT_EQ(r.msg.result(), 1);
  EXPECT_EQ(r.msg.space_total(), 0);
  EXPECT_EQ(r.msg.inodes_free(), 0);
  EXPECT_TRUE(log_.Contains("Failed to statfs() path=" + app_.meta_dir + " err=No such file or directory"));
  EXPECT_EQ(Counted(MetaOpCounter_StatFs), 2u);

  // No room for the 76-byte reply: nothing is sent, the request still counts.
  StandardSocket* client = Run(WireOf(StatOsdPathMsg(0)), 60);
  Reply<StatOsdPathRespMsg> none;
  // Waits 200 ms instead of the default, because no reply is expected.
  EXPECT_FALSE(Read(client, &none, 200));
  EXPECT_TRUE(log_.Contains("Failed to encode msg="));
  EXPECT_EQ(Counted(MetaOpCounter_StatFs), 3u);
}

TEST_F(MonitoringTest, StatOsdPathReplyCutAfterFreeSpaceFailsToDecode) {
  // The arguments are the result, then total and free space, then total and free inodes, in the
  // order of the wire.
  StatOsdPathRespMsg reply(0, 1, 2, 3, 4);
  std::string wire = WireOf(reply);
  StatOsdPathRespMsg back;
  ASSERT_TRUE(back.DecodePayload(wire.data() + kMsgHeaderLen, 36));
  EXPECT_EQ(back.inodes_free(), 4);
  StatOsdPathRespMsg cut;
  // 20 bytes hold the result and both space figures. Decoding fails at the inode total, the fields
  // already read keep their values and the later ones stay 0.
  EXPECT_FALSE(cut.DecodePayload(wire.data() + kMsgHeaderLen, 20));
  EXPECT_EQ(cut.space_free(), 2);
  EXPECT_EQ(cut.inodes_total(), 0);
  EXPECT_EQ(cut.inodes_free(), 0);
}

// ---- node information ----

TEST_F(MonitoringTest, CpuAndMemoryFiguresFromFixtureFiles) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    std::string cpu_name;
    int mhz;
    int count;
  };
  // The count is the number of lines containing the lowercase word processor, so a model name with
  // that word adds one and a capitalised one does not. The last model and clock entry win,
  // trailing blanks are trimmed and the clock loses its fraction.
  const Case cases[] = {
      {"two entries, last wins", "processor\t: 0\nmodel name\t: Alpha\ncpu MHz\t\t: 2394.454\n\nprocessor\t: 1\n"
       "model name\t: Beta  \ncpu MHz\t\t: 1800.000\n", "Beta", 1800, 2},
      {"no MHz, no model", "processor\t: 0\nprocessor\t: 1\n", "", 0, 2},
      {"model with processor", "processor\t: 0\nmodel name\t: Fast processor\n", "Fast processor", 0, 2},
      {"capital Processor", "processor\t: 0\nmodel name\t: Fast Processor\n", "Fast Processor", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("cpuinfo", c.cpuinfo);
    // Starting values that no case expects show that the function resets its outputs even when the
    // file lacks an entry.
    std::string name = "x";
    int mhz = -1, count = -1;
    GetNodeInfoMsgEx::getCPUInfo(dir_.string(), &name, &mhz, &count);
    EXPECT_EQ(name, c.cpu_name);
    EXPECT_EQ(mhz, c.mhz);
    EXPECT_EQ(count, c.count);
  }
  WriteFile("meminfo", "MemTotal:       16000 kB\nMemFree:          999 kB\n");
  int total = -1, free = -1;
  GetNodeInfoMsgEx::getMemInfo(dir_.string(), &total, &free);
  // The kB figure is divided by 1000 and rounded down: 16000 gives 16, and 999 gives 0.
  EXPECT_EQ(total, 16);
  EXPECT_EQ(free, 0);
  WriteFile("meminfo", "MemTotal:       9000000000 kB\n");
  GetNodeInfoMsgEx::getMemInfo(dir_.string(), &total, &free);
  EXPECT_EQ(total, 2147483);  // capped at the 32-bit maximum before the division
  GetNodeInfoMsgEx::getMemInfo((dir_ / "none").string(), &total, &free);
  EXPECT_EQ(total, 0);
  std::string name = "y";
  // The integers are reused here: free receives the clock and total the processor count. An
  // unreadable file must clear the old name as well.
  GetNodeInfoMsgEx::getCPUInfo((dir_ / "none").string(), &name, &free, &total);
  EXPECT_EQ(name, "");
  EXPECT_EQ(total, 0);
}

TEST_F(MonitoringTest, NodeInfoIgnoresAPayloadAndSendsAnEmptyLogFile) {
  app_.local = std::make_shared<Node>("mds-a", 7, 8005, 8005, std::list<NicAddress>{}, nullptr);
  WriteFile("cpuinfo", "processor\t: 0\nmodel name\t: Alpha\ncpu MHz\t\t: 100.5\n");
  WriteFile("meminfo", "MemTotal: 16000 kB\nMemFree: 8000 kB\n");
  bool changed = false;
  ASSERT_EQ(app_.config.log_file.InitStr("", false, &changed), OrvuErr::OK);
  // The request has no fields of its own, yet its header announces five bytes. They are ignored
  // and the request is answered.
  std::string wire = HeaderOnly(6007, kMsgHeaderLen + 5) + "junk!";
  Reply<GetNodeInfoRespMsg> r;
  ASSERT_TRUE(Read(Run(wire), &r));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.header.msg_type, 6008);
  EXPECT_EQ(r.msg.node_name(), "mds-a");
  EXPECT_EQ(r.msg.node_id(), 7u);
  EXPECT_EQ(r.msg.info().cpu_name, "Alpha");
  EXPECT_EQ(r.msg.info().cpu_count, 1);
  EXPECT_EQ(r.msg.info().cpu_mhz, 100);
  EXPECT_EQ(r.msg.info().mem_total, 16);
  EXPECT_EQ(r.msg.info().mem_free, 8);
  EXPECT_EQ(r.msg.info().log_file_path, "");
  // Ends in the empty log path: length 0 and its NUL.
  ASSERT_GE(r.payload.size(), 5u);
  // The explicit length is needed because a string built from the literal alone would end at its
  // first NUL.
  EXPECT_EQ(r.payload.substr(r.payload.size() - 5), std::string("\0\0\0\0\0", 5));
  EXPECT_EQ(Counted(MetaOpCounter_NodeInfo), 1u);
  // cpu_count goes before cpu_mhz on the wire.
  size_t at = 4 + 5 + 1 + 4 + 4 + 5 + 1;
  EXPECT_EQ(r.payload[at], 1);
  EXPECT_EQ(static_cast<unsigned char>(r.payload[at + 4]), 100);
}

// ---- audit settings ----

TEST_F(MonitoringTest, AuditListingShowsWhatTheLoggerHolds) {
  Reply<ListLogAuditInfoRespMsg> r;
  ASSERT_TRUE(Read(Run(HeaderOnly(2191, kMsgHeaderLen + 3) + "abc"), &r));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.header.msg_type, 2192);
  EXPECT_EQ(r.msg.audit_events(), "");
  EXPECT_EQ(r.msg.audit_path(), "");
  // Two empty strings, each with a 4-byte length and a NUL, make ten zero bytes. Unset audit
  // settings are therefore an ordinary reply, not an error.
  EXPECT_EQ(r.payload, std::string(10, '\0'));

  std::string path = (dir_ / "audit.log").string();
  // Changes the global logger directly. The next listing must show the new values, so the handler
  // reads them anew for each request.
  ASSERT_TRUE(Logger::logger_->UpdateLogAuditVec("CREATE,UNLINK", path));
  ASSERT_TRUE(Read(Run(WireOf(ListLogAuditInfoMsg())), &r));
  EXPECT_EQ(r.msg.audit_events(), "CREATE,UNLINK");
  EXPECT_EQ(r.msg.audit_path(), path);
  // Dropping the last byte removes the NUL of the path, which the decoder insists on.
  std::string cut = r.payload.substr(0, r.payload.size() - 1);
  ListLogAuditInfoRespMsg back;
  EXPECT_FALSE(back.DecodePayload(cut.data(), cut.size()));
}

// ---- NIC status ----

TEST_F(MonitoringTest, NicStatusRowsWithAgesOnAGivenClock) {
  // The second address is an IPv4 address in IPv6 form and is reported as plain IPv4. The third
  // never gets an unreachable entry, so three interfaces yield two rows.
  std::list<NicAddress> peer = {Nic("10.0.0.9", "eth0"), Nic("::ffff:10.0.0.10", "eth1"), Nic("10.0.0.11", "eth2")};
  // The node id is wider than 16 bits on purpose: the row carries the low 16 bits, so 0x10005 is
  // reported as 5.
  auto node = std::make_shared<Node>("oss-1", 0x10005, 8003, 8003, peer, nullptr);
  NicAddress local = Nic("10.0.0.1", "eth0");
  // This is the pool's own list, so entries written through it are what the status query finds.
  std::shared_ptr<std::list<NicAddress>> nics = node->conn_pool()->nic_list_ptr();
  auto it = nics->begin();
  // Entries are keyed by the address of the local interface object, so local has to outlive the
  // query. The value is the time of the failure.
  it->unreachable()[&local] = {100, 0};
  // A null key means that no particular local interface was recorded, and it is reported as
  // 0.0.0.0.
  it->unreachable()[nullptr] = {97, 500000000};
  (++it)->unreachable()[&local] = {90, 0};

  // A fixed clock makes the ages exact: 100 - 97.5 is 2.5 and is cut to 2, 100 - 100 is 0, and 100
  // - 90 is 10.
  struct timespec now {100, 0};
  std::vector<DumpNicStatusData> rows = mc::MsgTk::GetNicStatusData({node}, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_id, 5u);
  EXPECT_FALSE(rows[0].sync_pool);
  EXPECT_EQ(rows[0].ip, "10.0.0.9");
  ASSERT_EQ(rows[0].unreachable.size(), 2u);
  EXPECT_EQ(rows[0].unreachable[0].ip, "0.0.0.0");
  EXPECT_EQ(rows[0].unreachable[0].age_secs, 2u);  // 2.5 s
  EXPECT_EQ(rows[0].unreachable[1].ip, "10.0.0.1");
  EXPECT_EQ(rows[0].unreachable[1].age_secs, 0u);
  EXPECT_EQ(rows[1].ip, "10.0.0.10");
  EXPECT_EQ(rows[1].unreachable[0].age_secs, 10u);

  DumpNicStatusRespMsg msg;
  msg.oss_rows = rows;
  std::string wire = WireOf(msg);
  DumpNicStatusRespMsg back;
  ASSERT_TRUE(back.DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen));
  ASSERT_EQ(back.oss_rows.size(), 2u);
  EXPECT_EQ(back.oss_rows[0].unreachable[0].age_secs, 2u);
  EXPECT_EQ(back.oss_rows[1].ip, "10.0.0.10");
  EXPECT_TRUE(back.mgr_rows.empty());
  // A row count larger than the rows that follow fails.
  EXPECT_FALSE(back.DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen - 1));
}

TEST_F(MonitoringTest, NicStatusByNodeType) {
  app_.local_nics->push_back(Nic("10.0.0.1", "eth0"));
  std::list<NicAddress> peer = {Nic("10.0.0.9", "eth0")};
  auto oss = std::make_shared<Node>("oss-1", 3, 8003, 8003, peer, nullptr);
  NicAddress local = Nic("10.0.0.1", "eth0");
  // The unreachable entry is what makes this node appear in the reply. Its age depends on the real
  // clock here, so the test does not check it.
  oss->conn_pool()->nic_list_ptr()->front().unreachable()[&local] = {1, 0};
  ASSERT_TRUE(app_.osss.AddNode(oss));

  Reply<DumpNicStatusRespMsg> r;
  ASSERT_TRUE(Read(Run(WireOf(DumpNicStatusMsg(3))), &r));
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.header.msg_type, 1229);
  // An unsupported node type is answered with result 20 and without node rows, but the local
  // interfaces are still listed.
  EXPECT_EQ(r.msg.result, 20u);
  EXPECT_EQ(r.msg.local_nics.size(), 1u);
  EXPECT_TRUE(r.msg.sync_nics.empty());
  EXPECT_TRUE(r.msg.oss_rows.empty());
  EXPECT_TRUE(log_.Contains("Unsupport node_type=client"));

  app_.sync_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{Nic("10.1.0.1", "ib0")});
  // Types 0 and 2 both include the storage nodes. The other two stores are empty in this test, so
  // their row lists stay empty for either type.
  for (int type : {0, 2}) {
    ASSERT_TRUE(Read(Run(WireOf(DumpNicStatusMsg(static_cast<int8_t>(type)))), &r));
    EXPECT_EQ(r.msg.result, 0u);
    ASSERT_EQ(r.msg.oss_rows.size(), 1u) << type;
    EXPECT_EQ(r.msg.oss_rows[0].node_id, 3u);
    EXPECT_TRUE(r.msg.mgr_rows.empty());
    EXPECT_TRUE(r.msg.mds_rows.empty());
    EXPECT_EQ(r.msg.sync_nics.size(), 1u);
  }
  ASSERT_TRUE(Read(Run(WireOf(DumpNicStatusMsg(1))), &r));
  EXPECT_TRUE(r.msg.oss_rows.empty());

  // Without its node_type byte the request is refused.
  EXPECT_TRUE(PeerClosed(Run(HeaderOnly(1228, kMsgHeaderLen))));
}

// ---- request codec shared with the high-resolution statistics request ----

TEST(HighResStatsCodec, CidrSetAndRequestForms) {
  // The list is split at commas and blanks are trimmed, including tab, vertical tab and form feed.
  // Empty pieces are dropped and the second a merges into the set.
  GetHighResStatsMsg req(5, " a ,\tb\v,,a,\f", GetHighResStatsMsg::kHighResStatsCidrList);
  EXPECT_EQ(req.GetcidrStrSet(), (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_TRUE(GetHighResStatsMsg(5, "", 1).GetcidrStrSet().empty());

  std::vector<char> buf(256);
  bool ok = false;
  uint32_t len = req.Serialize(buf.data(), buf.size(), &ok);
  ASSERT_TRUE(ok);
  // After the header come 8 bytes of time, a 4-byte text length, the text itself and its NUL.
  EXPECT_EQ(len, kMsgHeaderLen + 8 + 4 + req.cidr_list().size() + 1);
  GetHighResStatsMsg back;
  back.header() = NetMessageHeader::Parse(buf.data(), len);
  ASSERT_TRUE(back.DecodePayload(buf.data() + kMsgHeaderLen, len - kMsgHeaderLen));
  EXPECT_EQ(back.last_stats_time_ms(), 5u);
  EXPECT_EQ(back.cidr_list(), req.cidr_list());
  buf[len - 1] = 'x';  // the NUL
  EXPECT_FALSE(back.DecodePayload(buf.data() + kMsgHeaderLen, len - kMsgHeaderLen));
  // A length that runs past the payload.
  buf[len - 1] = 0;
  // This is the low byte of the text length. It now claims 100 characters where 12 and a NUL
  // follow, so the decoder must check the length against the payload.
  buf[kMsgHeaderLen + 8] = 100;
  EXPECT_FALSE(back.DecodePayload(buf.data() + kMsgHeaderLen, len - kMsgHeaderLen));
}

// ---- high-resolution statistics ----

// A sample of groups 1 to 3: network 0 sent g bytes, an id nobody asks for 1000 * g.
HighResolutionCidrStatsMap GroupSample(uint64_t g) {
  HighResolutionCidrStatsMap s;
  // Times run from 1991 to 1993, which lets a request since 2000 leave these groups empty.
  s.stats_time_ms = 1990 + g;
  s.stats[0] = Stat(0, g, 0);
  // Id 5 is not a network the application knows, so it is summed only when no list restricts the
  // request. That makes the factor 1001 without a list and 1 for network 0.
  s.stats[5] = Stat(0, 1000 * g, 0);
  return s;
}

// Each list is a 4-byte count followed by records of fixed size, so five empty lists take 20
// bytes.
size_t ListsBytes(const GetHighResStatsRespMsg::Lists& lists) {
  size_t n = 0;
  for (const HighResStatsList& l : lists) n += 4 + l.size() * HighResStatsRecord::kWireSize;
  return n;
}

TEST_F(MonitoringTest, HighResStatsSumsEveryGroupOverTheNetworksAskedFor) {
  FakeCollector collector;
  HighResolutionCidrStatsMap newer, older, bare;
  newer.stats_time_ms = 2000;
  newer.stats[-1] = Stat(1, 100, 1);
  newer.stats[0] = Stat(2, 1000, 10);
  newer.stats[1] = Stat(4, 10000, 100);
  older.stats_time_ms = 1000;
  older.stats[1] = Stat(8, 7, 7);
  bare.stats_time_ms = 1990;  // a sample without entries
  collector.groups = {{newer, older}, {GroupSample(1)}, {GroupSample(2)}, {GroupSample(3)}, {bare}};
  app_.collector = &collector;

  struct Case {
    const char* name;
    uint16_t features;
    std::string cidrs;
    uint64_t since;
    int32_t result;
    std::vector<std::pair<uint32_t, uint64_t>> busy_sent;  // group 0, per record, newest first
    uint64_t group_factor;                                  // groups 1-3 sent g times this
    size_t warns;
  };
  // An unknown text sets result 20 and also adds the entry under -1: with network 0 that is 1 + 2
  // = 3 busy and 100 + 1000 = 1100 sent. Groups 1 to 3 have no such entry, so two unknown texts
  // give them 0. Two unknown texts still cause one warning.
  const Case cases[] = {
      {"no list", 0, "", 0, 0, {{7, 11100}, {8, 7}}, 1001, 0},
      {"empty list", 1, "", 0, 0, {{7, 11100}, {8, 7}}, 1001, 0},
      {"only commas and blanks", 1, " , ,", 0, 0, {{7, 11100}, {8, 7}}, 1001, 0},
      {"one named twice", 1, "10.0.0.0/8, ,\t10.0.0.0/8 ", 0, 0, {{2, 1000}, {0, 0}}, 1, 0},
      {"two networks", 1, "10.0.0.0/8,192.168.0.0/16", 0, 0, {{6, 11000}, {8, 7}}, 1, 0},
      {"a network and an unknown text", 1, "10.0.0.0/8,172.16.0.0/12", 0, 20, {{3, 1100}, {0, 0}}, 1, 1},
      {"two unknown texts", 1, "a,b", 0, 20, {{1, 100}, {0, 0}}, 0, 1},
      {"since the newest", 1, "", 2000, 0, {}, 1001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing over all cases, so warnings are measured as the difference from this
    // count.
    const size_t warned = log_.Count("is invalid");
    Reply<GetHighResStatsRespMsg> r;
    ASSERT_TRUE(Read(Run(WireOf(GetHighResStatsMsg(c.since, c.cidrs, c.features))), &r));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.header.msg_type, 2052);
    const bool with_list = c.features != 0;
    // Bit 2 stands for the list form and bit 4 for the trailing result, which is sent when the
    // request carried a network list, even an empty one.
    EXPECT_EQ(r.header.feature_flags, with_list ? 6 : 2);
    EXPECT_EQ(r.payload.size(), ListsBytes(r.msg.lists()) + (with_list ? 4 : 0)) << "result only with a list";
    EXPECT_EQ(r.msg.result(), c.result);
    EXPECT_EQ(log_.Count("is invalid") - warned, c.warns);

    const HighResStatsList& list0 = r.msg.work_queue_stats();
    ASSERT_EQ(list0.size(), c.busy_sent.size());
    auto it = list0.begin();
    for (const auto& [busy, sent] : c.busy_sent) {
      EXPECT_EQ(it->stats.busy_workers, busy);
      EXPECT_EQ(it->stats.net_bytes_sent, sent);
      ++it;
    }
    if (!list0.empty()) {
      EXPECT_EQ(list0.front().stats_time_ms, 2000u);
    }
    for (uint64_t g = 1; g <= 3; ++g) {
      const HighResStatsList& l = r.msg.lists()[g];
      // A sample taken at or before the requested time is excluded, so this group must be empty
      // and has no front record to check.
      if (c.since >= 1990 + g) {
        EXPECT_TRUE(l.empty()) << g;
        continue;
      }
      ASSERT_EQ(l.size(), 1u) << g;
      EXPECT_EQ(l.front().stats_time_ms, 1990 + g);
      EXPECT_EQ(l.front().stats.net_bytes_sent, g * c.group_factor) << g;
    }
    const HighResStatsList& comm = r.msg.lists()[4];
    if (c.since < 1990) {
      ASSERT_EQ(comm.size(), 1u);
      EXPECT_EQ(comm.front().stats_time_ms, 1990u) << "an empty sample keeps its time";
      // Both fields are unsigned, so a sum of 0 shows that each is 0.
      EXPECT_EQ(comm.front().stats.work_requests + comm.front().stats.net_bytes_sent, 0u);
    } else {
      EXPECT_TRUE(comm.empty());
    }
  }
  EXPECT_TRUE(log_.Contains("Cidr=172.16.0.0/12 is invalid"));
}

TEST_F(MonitoringTest, HighResStatsWithoutFiveListsOrSamplesAndRefusedForms) {
  // Just after start: five empty lists.
  FakeCollector collector;
  collector.groups.resize(5);
  app_.collector = &collector;
  Reply<GetHighResStatsRespMsg> r;
  ASSERT_TRUE(Read(Run(WireOf(GetHighResStatsMsg(0, "", 0))), &r));
  ASSERT_TRUE(r.decoded);
  // Five counts of 4 bytes with no records and, since the request had no list, no result.
  EXPECT_EQ(r.payload.size(), 20u);

  // A source of four lists, and none at all: five lists of one all-zero record each.
  collector.groups.resize(4);
  for (HighResStatsSource* source : {static_cast<HighResStatsSource*>(&collector), static_cast<HighResStatsSource*>(nullptr)}) {
    app_.collector = source;
    // Even with a network list the placeholder reply keeps result 0, because a wrong number of
    // lists is logged and not reported to the client.
    ASSERT_TRUE(Read(Run(WireOf(GetHighResStatsMsg(0, "10.0.0.0/8", 1))), &r));
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.header.feature_flags, 6);
    EXPECT_EQ(r.msg.result(), 0);
    for (const HighResStatsList& l : r.msg.lists()) {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l.front().stats_time_ms, 0u);
      EXPECT_EQ(l.front().stats.busy_workers + l.front().stats.net_bytes_received, 0u);
    }
  }
  // Exactly one line per request. The five empty lists sent at the start were a valid count and
  // must not have been logged.
  EXPECT_EQ(log_.Count("Unexpect stats size expect=5 actual=4"), 1u);
  EXPECT_EQ(log_.Count("Unexpect stats size expect=5 actual=0"), 1u);

  // A cidr_list without its NUL, and a feature bit outside the mask, are refused unanswered.
  std::string wire = WireOf(GetHighResStatsMsg(0, "10.0.0.0/8", 1));
  wire.back() = 'x';
  EXPECT_TRUE(PeerClosed(Run(wire)));
  EXPECT_TRUE(PeerClosed(Run(WireOf(GetHighResStatsMsg(0, "", 2)))));
}

TEST(HighResStatsCodec, ReplyFormsAndCutLists) {
  GetHighResStatsRespMsg::Lists three;
  for (size_t g = 1; g <= 3; ++g) three[g].resize(1);
  three[1].front().stats_time_ms = 111;
  GetHighResStatsRespMsg::Lists none;
  none[4].resize(2);
  none[4].back().stats.work_requests = 9;
  // Encodes the message in the form the flags select and strips the header, so payloads of
  // different forms can be joined or cut by hand.
  auto payload = [](GetHighResStatsRespMsg& m, uint16_t flags) {
    m.set_feature_flags(flags);
    std::vector<char> buf(4096);
    bool ok = false;
    uint32_t len = m.Serialize(buf.data(), buf.size(), &ok);
    return std::string(buf.data() + kMsgHeaderLen, len - kMsgHeaderLen);
  };
  GetHighResStatsRespMsg a(&three, false, 0), b(&none, false, 0);
  // Bits 1 and 2 together: the three lists of bit 1, then the four of bit 2, which a reader keeps.
  std::string both = payload(a, 1) + payload(b, 2).substr(4);
  GetHighResStatsRespMsg back;
  back.set_feature_flags(3);
  ASSERT_TRUE(back.DecodePayload(both.data(), both.size()));
  // The first message had one record in this list. It is empty now because the later set replaced
  // it.
  EXPECT_TRUE(back.lists()[1].empty());
  ASSERT_EQ(back.lists()[4].size(), 2u);
  EXPECT_EQ(back.lists()[4].back().stats.work_requests, 9u);

  // Bit 1 alone: three lists, no comm list.
  std::string one = payload(a, 1);
  back.set_feature_flags(1);
  ASSERT_TRUE(back.DecodePayload(one.data(), one.size()));
  ASSERT_EQ(back.lists()[1].size(), 1u);
  EXPECT_EQ(back.lists()[1].front().stats_time_ms, 111u);
  // The same object held two records here from the previous decode, so decoding must also clear
  // lists that the new form does not carry.
  EXPECT_TRUE(back.lists()[4].empty());

  // A count that promises more records than follow, and a result cut short, fail.
  std::string full = payload(b, 6);
  back.set_feature_flags(6);
  ASSERT_TRUE(back.DecodePayload(full.data(), full.size()));
  // One byte less cuts into the 4-byte result. Taking off the whole result and one more byte cuts
  // into the last record instead.
  EXPECT_FALSE(back.DecodePayload(full.data(), full.size() - 1));
  EXPECT_FALSE(back.DecodePayload(full.data(), full.size() - 4 - 1));
  std::string forged = full;
  // Four empty lists put their counts in bytes 0 to 15, so the count of the fifth list begins at
  // byte 16.
  forged[16] = 3;  // comm list: 3 records promised, 2 follow
  EXPECT_FALSE(back.DecodePayload(forged.data(), forged.size()));
}

}  // namespace
