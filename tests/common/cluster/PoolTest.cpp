#include <gtest/gtest.h>

#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/PoolRecord.h"

namespace {

using Ids = std::list<uint16_t>;
using Layers = std::vector<std::list<uint16_t>>;

// Builds the expected bytes of a pool record field by field, as the record table lays them out.
class Bytes {
 public:
  Bytes& u16(uint16_t v) { return le(v, 2); }
  Bytes& u32(uint32_t v) { return le(v, 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  Bytes& raw_string(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    data += s;
    data.push_back('\0');
    return *this;
  }
  // Counted collection of u16: total length (head included), count, ids.
  Bytes& id_set(const Ids& ids) {
    u32(8 + 2 * static_cast<uint32_t>(ids.size())).u32(static_cast<uint32_t>(ids.size()));
    for (uint16_t id : ids) u16(id);
    return *this;
  }
  Bytes& layer_sets(const Layers& layers) {
    uint32_t total = 8;
    for (const Ids& layer : layers) total += 8 + 2 * static_cast<uint32_t>(layer.size());
    u32(total).u32(static_cast<uint32_t>(layers.size()));
    for (const Ids& layer : layers) id_set(layer);
    return *this;
  }
  // One map per layer: entry count, then node id and the node's ids.
  Bytes& layers_by_node(const std::vector<std::map<uint32_t, Ids>>& maps) {
    uint32_t total = 8;
    for (const auto& m : maps) {
      total += 4;
      for (const auto& [node, ids] : m) total += 4 + 8 + 2 * static_cast<uint32_t>(ids.size());
    }
    u32(total).u32(static_cast<uint32_t>(maps.size()));
    for (const auto& m : maps) {
      u32(static_cast<uint32_t>(m.size()));
      for (const auto& [node, ids] : m) u32(node).id_set(ids);
    }
    return *this;
  }
  Bytes& node_map(const std::map<uint16_t, uint32_t>& m) {
    u32(static_cast<uint32_t>(m.size()));
    for (const auto& [osd, node] : m) u16(osd).u32(node);
    return *this;
  }
  Bytes& append(const std::string& more) {
    data += more;
    return *this;
  }

  std::string data;

 private:
  Bytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
};

const Layers kEmptyLayers{{}, {}, {}, {}};

std::string EmptyPoolRecord(int version) {
  Bytes b;
  b.u16(1).raw_string("Default").id_set({}).id_set({}).id_set({});
  b.layer_sets(kEmptyLayers).layers_by_node({{}, {}, {}, {}}).node_map({});
  b.layer_sets(kEmptyLayers).layer_sets(kEmptyLayers);
  if (version > 5) b.id_set({}).layer_sets(kEmptyLayers);
  return b.data;
}

// Pool 3 "ab": targets 2 (node 11, Low) and 5 (node 10, Normal), mirror group 7 (Low), EC group 9
// (Normal).
std::string FilledPoolRecord(int version) {
  Bytes b;
  b.u16(3).raw_string("ab").id_set({2, 5}).id_set({7}).id_set({});
  b.layer_sets({{5}, {2}, {}, {}}).layers_by_node({{{10, {5}}}, {{11, {2}}}, {}, {}});
  b.node_map({{2, 11}, {5, 10}});
  b.layer_sets({{}, {7}, {}, {}}).layer_sets(kEmptyLayers);
  if (version > 5) b.id_set({9}).layer_sets({{9}, {}, {}, {}});
  return b.data;
}

std::shared_ptr<Pool> FilledPool() {
  auto pool = std::make_shared<Pool>(3, "ab");
  pool->AddOsd(2, 11);
  pool->AddOsd(5, 10);
  pool->AddGroup(7);
  pool->AddECGroup(9);
  std::map<uint16_t, uint32_t> nodes{{2, 11}, {5, 10}};
  pool->osd_layers->SyncLayersFromLists({{5}, {2}, {}, {}}, nodes);
  pool->ec_layers->SyncLayersFromLists({{9}, {}, {}, {}}, false);
  return pool;
}

std::string Encode(int version, const std::shared_ptr<Pool>& pool) {
  Encoder measure;
  Pool::EncodeFmt(version, pool, measure);
  std::string out(measure.position(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  Pool::EncodeFmt(version, pool, enc);
  EXPECT_TRUE(enc.Ok());
  return out;
}

}  // namespace

TEST(PoolTest, MembersEnterLowUnlessALayerHoldsThem) {
  Pool pool(2, "fast");
  pool.osd_layers->AddIfNotExists(4, 40, CapacityPoolType::kNormal);
  pool.AddOsd(4, 40);
  pool.AddOsd(5, 50);
  EXPECT_EQ(pool.osd_layers->getPoolsAsLists(), (Layers{{4}, {5}, {}, {}}));

  // Adding a member again leaves the layers alone, even when they dropped it meanwhile, and
  // does not tell them a new node id.
  pool.osd_layers->remove(5);
  pool.AddOsd(5, 51);
  EXPECT_EQ(pool.osd_layers->getPoolsAsLists(), (Layers{{4}, {}, {}, {}}));
  pool.AddOsd(4, 41);
  PoolRecord rec = pool.ToRecord();
  EXPECT_EQ(rec.osd_pools.osd_to_node.at(4), 40u);
  EXPECT_EQ(rec.osd_pools.grouped[0], (CapacityPoolsRecord::Grouping{{40, {4}}}));

  // A remove of a non-member is false and does not touch layers that hold the id.
  pool.osd_layers->AddIfNotExists(9, 90, CapacityPoolType::kEmergency);
  EXPECT_FALSE(pool.RmOsd(9));
  EXPECT_EQ(pool.osd_layers->getPoolsAsLists(), (Layers{{4}, {}, {9}, {}}));
  EXPECT_TRUE(pool.RmOsd(4));
  EXPECT_FALSE(pool.HasOsd(4));
  EXPECT_EQ(pool.osd_layers->getPoolsAsLists(), (Layers{{}, {}, {9}, {}}));
  rec = pool.ToRecord();
  EXPECT_EQ(rec.osd_pools.osd_to_node.count(4), 0u);
  EXPECT_TRUE(rec.osd_pools.grouped[0].empty());

  // osds() is a copy.
  Pool::IdSet before = pool.osds();
  pool.AddOsd(6, 60);
  EXPECT_EQ(before, (Pool::IdSet{5}));
  EXPECT_EQ(pool.osds(), (Pool::IdSet{5, 6}));
}

TEST(PoolTest, GroupKindsKeepSetAndLayersInStep) {
  Pool pool(1, "Default");
  struct Kind {
    const char* name;
    void (Pool::*add)(uint16_t);
    bool (Pool::*rm)(uint16_t);
    bool (Pool::*has)(uint16_t) const;
    Pool::IdSet (Pool::*take)();
    NodeCapacityPools* layers;
  };
  const Kind kinds[] = {
      {"mirror", &Pool::AddGroup, &Pool::RmGroup, &Pool::HasGroup, &Pool::GetAndRmGroups,
       pool.mirror_layers.get()},
      {"standby", &Pool::AddStandby, &Pool::RmStandby, &Pool::HasStandby,
       &Pool::GetAndRmStandbys, pool.standby_layers.get()},
      {"ec", &Pool::AddECGroup, &Pool::RmECGroup, &Pool::HasECGroup, &Pool::GetAndRmECGroups,
       pool.ec_layers.get()},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    k.layers->AddIfNotExists(3, CapacityPoolType::kNormal);
    (pool.*k.add)(3);
    (pool.*k.add)(8);
    (pool.*k.add)(8);
    EXPECT_TRUE((pool.*k.has)(8));
    EXPECT_EQ(k.layers->getPoolsAsLists(), (Layers{{3}, {8}, {}, {}}));
    EXPECT_FALSE((pool.*k.rm)(11));
    EXPECT_TRUE((pool.*k.rm)(8));
    EXPECT_FALSE((pool.*k.rm)(8));
    EXPECT_EQ((pool.*k.take)(), (Pool::IdSet{3}));
    EXPECT_EQ((pool.*k.take)(), Pool::IdSet{});
    EXPECT_FALSE((pool.*k.has)(3));
    EXPECT_EQ(k.layers->getPoolsAsLists(), kEmptyLayers);
  }
  EXPECT_EQ(pool.GetAndRmOsds(), Pool::IdSet{});
  EXPECT_TRUE(pool.osds().empty());
}

TEST(PoolRecordTest, GoldenRecordsRoundTrip) {
  struct Case {
    const char* name;
    int version;
    std::shared_ptr<Pool> pool;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty v5", 5, std::make_shared<Pool>(1, "Default"), EmptyPoolRecord(5)},
      {"empty v6", 6, std::make_shared<Pool>(1, "Default"), EmptyPoolRecord(6)},
      {"filled v5", 5, FilledPool(), FilledPoolRecord(5)},
      {"filled v6", 6, FilledPool(), FilledPoolRecord(6)},
  };
  EXPECT_EQ(EmptyPoolRecord(5).size(), 186u);
  EXPECT_EQ(EmptyPoolRecord(6).size(), 234u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.version, c.pool), c.bytes);

    auto read = std::make_shared<Pool>(0, "");
    Decoder dec(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(read->InitFromDesBuf(dec, c.version));
    EXPECT_EQ(dec.position(), c.bytes.size());
    EXPECT_EQ(read->GetId(), c.pool->GetId());
    EXPECT_EQ(read->description(), c.pool->description());
    EXPECT_EQ(read->osds(), c.pool->osds());
    EXPECT_EQ(read->osd_layers->getPoolsAsLists(), c.pool->osd_layers->getPoolsAsLists());
    EXPECT_EQ(Encode(c.version, read), c.bytes);
  }
  // Read at version 5, the EC part stays as the reading pool had it.
  auto read = std::make_shared<Pool>(0, "");
  read->AddECGroup(40);
  std::string v5 = FilledPoolRecord(5);
  Decoder dec(v5.data(), v5.size());
  ASSERT_TRUE(read->InitFromDesBuf(dec, 5));
  EXPECT_EQ(read->ec_groups(), (Pool::IdSet{40}));
}

TEST(PoolRecordTest, DamagedRecordsFail) {
  const std::string good = FilledPoolRecord(6);
  // Offset of the target set: id (2) and "ab" (4 + 2 + 1).
  const size_t osd_set = 9;
  auto patch32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  std::string three_layers = Bytes()
                                 .u16(3)
                                 .raw_string("ab")
                                 .id_set({})
                                 .id_set({})
                                 .id_set({})
                                 .layer_sets({{}, {}, {}})
                                 .layers_by_node({{}, {}, {}})
                                 .node_map({})
                                 .layer_sets({{}, {}, {}})
                                 .layer_sets({{}, {}, {}})
                                 .data;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"set length not 8+2n", patch32(good, osd_set, 14)},
      {"set count beyond the bytes", patch32(good, osd_set + 4, 0x7FFFFFFF)},
      {"cut in the layers", good.substr(0, 60)},
      {"cut before the EC part", FilledPoolRecord(5)},
      {"three capacity layers", three_layers},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<Pool>(0, "");
    Decoder dec(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(pool->InitFromDesBuf(dec, 6));
    EXPECT_FALSE(dec.Good());
    EXPECT_TRUE(pool->osds().empty());
    EXPECT_EQ(pool->osd_layers->getPoolsAsLists(), kEmptyLayers);
  }

  // A description without its NUL: empty description, failed decoder.
  std::string no_nul = good;
  no_nul[2 + 4 + 2] = 'x';
  auto pool = std::make_shared<Pool>(0, "before");
  Decoder dec(no_nul.data(), no_nul.size());
  EXPECT_FALSE(pool->InitFromDesBuf(dec, 6));
  EXPECT_EQ(pool->description(), "");

  // The same id twice collapses; the length word counts both.
  std::string twice = Bytes()
                          .u16(3)
                          .raw_string("ab")
                          .id_set({4, 4})
                          .append(good.substr(osd_set + 12))
                          .data;
  auto collapsed = std::make_shared<Pool>(0, "");
  Decoder dec2(twice.data(), twice.size());
  EXPECT_TRUE(collapsed->InitFromDesBuf(dec2, 6));
  EXPECT_EQ(collapsed->osds(), (Pool::IdSet{4}));
}

// The GetPool reply carries the same records; its pools become Pools through the record form.
TEST(PoolRecordTest, GetPoolReplyRecordsBecomePools) {
  const std::vector<PoolRecord> sent{std::make_shared<Pool>(1, "Default")->ToRecord(),
                                     FilledPool()->ToRecord()};
  for (bool padded : {true, false}) {
    SCOPED_TRACE(padded);
    Encoder measure;
    PoolListCodec(padded, sent, measure);
    std::string bytes(measure.position(), '\0');
    Encoder enc(bytes.data(), static_cast<uint32_t>(bytes.size()));
    PoolListCodec(padded, sent, enc);
    ASSERT_TRUE(enc.Ok());
    if (padded) {
      EXPECT_EQ(bytes.substr(8, 234), EmptyPoolRecord(6));
      EXPECT_EQ(bytes.substr(242, 6), std::string(6, '\0'));  // padded to 240
    }

    std::vector<PoolRecord> received;
    Decoder dec(bytes.data(), bytes.size());
    PoolListCodec(padded, received, dec);
    ASSERT_TRUE(dec.Good());
    ASSERT_EQ(received.size(), 2u);
    auto pool = std::make_shared<Pool>(0, "");
    ASSERT_TRUE(pool->InitFromRecord(received[1], padded));
    EXPECT_EQ(Encode(5, pool), FilledPoolRecord(5));
    if (padded) {
      EXPECT_EQ(Encode(6, pool), FilledPoolRecord(6));
    }
  }
  PoolRecord three_layers = FilledPool()->ToRecord();
  three_layers.mirror_layers.pop_back();
  auto pool = std::make_shared<Pool>(8, "kept");
  EXPECT_FALSE(pool->InitFromRecord(three_layers, true));
  EXPECT_EQ(pool->GetId(), 8);
  EXPECT_EQ(pool->description(), "kept");
}

// Every single-byte change of a stored pool list decodes or fails cleanly, and what decodes
// writes again at the length it was read.
TEST(PoolRecordTest, DamagedPoolListsNeverBreakTheReader) {
  std::string list = Bytes().u64(2).data + EmptyPoolRecord(6) + FilledPoolRecord(6);
  for (size_t at = 0; at < list.size(); ++at) {
    for (char value : {'\0', '\x01', '\x7F', '\xFF'}) {
      std::string damaged = list;
      damaged[at] = value;
      Decoder dec(damaged.data(), damaged.size());
      uint64_t count = 0;
      dec % count;
      for (uint64_t i = 0; i < count && dec.Good(); ++i) {
        auto pool = std::make_shared<Pool>(0, "");
        const uint32_t start = dec.position();
        if (!pool->InitFromDesBuf(dec, 6)) break;
        EXPECT_LE(Encode(6, pool).size(), dec.position() - start) << at;
      }
    }
  }
}
