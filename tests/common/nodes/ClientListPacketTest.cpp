// The client-list packet body: what the master writes is what the secondary reads, every record
// ends on a multiple of 8, and malformed bodies are refused without touching the caller's lists.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "common/net/message/BitStore.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/nodes/ClientListPacket.h"
#include "common/nodes/Node.h"
#include "tests/common/nodes/NodesTestApp.h"

namespace {

using nodestest::MakeNic;
using nodestest::NodesTestApp;

std::shared_ptr<Node> Client(uint32_t id, const std::string& name) {
  auto node = std::make_shared<Node>(name, id, 9000, 9001, std::list<NicAddress>{MakeNic("10.1.2.3")}, nullptr);
  node->set_node_type(NodeType::kClient);
  node->SetVersion(0x1234, "not carried");
  return node;
}

std::vector<char> Body(const std::vector<std::shared_ptr<Node>>& nodes, const std::list<uint32_t>& kept) {
  Encoder measure;
  clientlist::EncodeBody(nodes, kept, measure);
  std::vector<char> buf(measure.position());
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  clientlist::EncodeBody(nodes, kept, enc);
  EXPECT_TRUE(enc.Ok());
  return buf;
}

TEST(ClientListPacketTest, RoundTripKeepsNodesAndReplacesTheKeptIds) {
  NodesTestApp app;
  const std::vector<std::shared_ptr<Node>> nodes{Client(7, "a"), Client(9, "client-with-longer-name")};
  std::vector<char> body = Body(nodes, {3, 5});
  std::vector<std::shared_ptr<Node>> out;
  std::list<uint32_t> kept{99};
  ASSERT_TRUE(clientlist::DecodeBody(body.data(), static_cast<uint32_t>(body.size()), true, out, kept));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->num_id(), 9u);
  EXPECT_EQ(out[1]->name(), "client-with-longer-name");
  EXPECT_EQ(out[1]->node_type(), NodeType::kClient);
  EXPECT_EQ(out[1]->version_code(), 0x1234u);
  EXPECT_EQ(out[1]->version_str(), "");
  EXPECT_EQ(out[0]->port_udp(), 9000);
  EXPECT_EQ(kept, (std::list<uint32_t>{3, 5}));
  // Each record ends on a multiple of 8: the section starts 8-aligned behind the last one.
  const size_t section = body.size() - (8 + 2 * 4);
  EXPECT_EQ(section % 8, 0u);

  // No kept ids: an 8-byte head with count 0; an empty list is the 8-byte node head alone.
  std::vector<char> empty = Body({}, {});
  ASSERT_EQ(empty.size(), 16u);
  ASSERT_TRUE(clientlist::DecodeBody(empty.data(), 16, true, out, kept));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(kept.empty());
}

TEST(ClientListPacketTest, MalformedBodiesAreRefusedAndChangeNothing) {
  NodesTestApp app;
  const std::vector<char> good = Body({Client(7, "abc")}, {4});
  struct Case {
    const char* what;
    std::vector<char> body;
    bool with_kept;
    bool ok;
  } cases[] = {
      {"good", good, true, true},
      {"short", std::vector<char>(good.begin(), good.begin() + 7), true, false},
      {"kept section cut", std::vector<char>(good.begin(), good.end() - 2), true, false},
      {"records only, trailing ignored", good, false, true},
      {"kept missing", std::vector<char>(good.begin(), good.end() - 12), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<Node>> out{Client(1, "old")};
    std::list<uint32_t> kept{1};
    EXPECT_EQ(clientlist::DecodeBody(c.body.data(), static_cast<uint32_t>(c.body.size()), c.with_kept, out, kept),
              c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.size(), 1u);
      EXPECT_EQ(kept, (std::list<uint32_t>{1}));
    }
  }

  // A section length other than 8 + 4 * M, and a count beyond the bytes left.
  std::vector<char> bad_len = good;
  uint32_t s = 8 + 4 * 1 + 4;
  std::memcpy(bad_len.data() + good.size() - 12, &s, 4);
  std::vector<std::shared_ptr<Node>> out;
  std::list<uint32_t> kept;
  EXPECT_FALSE(clientlist::DecodeBody(bad_len.data(), static_cast<uint32_t>(bad_len.size()), true, out, kept));
  std::vector<char> huge = good;
  uint32_t m = 0x40000000;
  s = 8 + 4 * m;
  std::memcpy(huge.data() + good.size() - 12, &s, 4);
  std::memcpy(huge.data() + good.size() - 8, &m, 4);
  EXPECT_FALSE(clientlist::DecodeBody(huge.data(), static_cast<uint32_t>(huge.size()), true, out, kept));

  // A name whose terminating zero byte is not zero.
  std::vector<char> no_nul = good;
  // Record starts at 8: the feature bits (BitStore), then the name's u32 length and bytes.
  Decoder probe(good.data() + 8, static_cast<uint32_t>(good.size() - 8));
  BitStore bits;
  probe % bits;
  const uint32_t name_at = 8 + probe.position();
  no_nul[name_at + 4 + 3] = 'x';
  EXPECT_FALSE(clientlist::DecodeBody(no_nul.data(), static_cast<uint32_t>(no_nul.size()), true, out, kept));
  EXPECT_TRUE(out.empty());
}

}  // namespace
