/*
 * Runs the OSD and mirror maps end to end: one client with the identity mgr1 is wrapped in a
 * holder that carries the current and the old key of each map. Both mappers share that holder, so
 * changing the master key in etcd decides what either may save.
 */
#include "common/cluster/ETCDClient.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/etcd/Client.h"
#include "common/toolkit/NodeType.h"
#include "tests/common/etcd/EtcdTestSupport.h"

using etcdtest::TestApp;

// The maps save and load through the real client: guarded writes while this node holds the
// master key, the older key moved once, and -3 as MgrNotMaster once another node holds it.
TEST(HolderTest, MapsSaveAndLoadThroughTheClient) {
  ORVU_REQUIRE_ETCD();
  LogCapture log(kLogDbg);
  TestApp app;
  testpeers::EtcdCluster etcd({});
  auto client = std::make_shared<etcd::Client>(&app, etcd.client_urls(), 2, 3, "/mgr/master", "mgr1");
  ASSERT_TRUE(client->Init());
  // Written with the unguarded call, because a guarded Set is refused until etcd holds mgr1 under
  // the master key.
  ASSERT_TRUE(client->SimpleSet("/mgr/master", "mgr1", 0, true).ok());
  auto holder = std::make_shared<etcd::ETCDClient>(client);
  holder->osd_map_key = "/maps/osds";
  holder->legacy_osd_map_key = "/old/osds";
  holder->mds_mirror_groups_key = "/maps/mds-mirrors";
  holder->legacy_mds_mirror_groups_key = "/old/mds-mirrors";

  ASSERT_TRUE(client->Set("/old/osds", "10=1F\n2=1\n", 0).ok());
  OsdMapper osds(holder);
  ASSERT_EQ(osds.LoadFromETCD(), OrvuErr::OK);
  // Both sides of the stored text are hexadecimal: 10=1F reads as id 16 on node 31.
  EXPECT_EQ(osds.GetNodeID(16), 31u);
  EXPECT_EQ(client->Get("/old/osds", true).first.code, 100);
  osds.MapOsd(3, 7, 1, nullptr);
  ASSERT_EQ(osds.SaveToETCD(), OrvuErr::OK);
  auto [status, bytes] = client->Get("/maps/osds", true);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "10=1F\n2=1\n3=7\n");

  MirrorMapper mds(holder);
  EXPECT_EQ(mds.LoadFromETCD(NodeType::kMds), OrvuErr::DontExist);
  ASSERT_EQ(mds.MapGroup(26, 17, 18, 0, false, nullptr), OrvuErr::OK);
  // From here the client's mgr1 no longer matches the stored mgr2, so the save is refused and the
  // map must stay marked as changed.
  ASSERT_TRUE(client->SimpleSet("/mgr/master", "mgr2", 0, true).ok());
  EXPECT_EQ(mds.SaveToETCD(NodeType::kMds), OrvuErr::MgrNotMaster);
  EXPECT_TRUE(mds.IsChanged());
  EXPECT_TRUE(log.Contains("Compare failed key=/maps/mds-mirrors"));
}
