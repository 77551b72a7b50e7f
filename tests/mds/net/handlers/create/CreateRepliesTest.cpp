// The creation replies as the server's factory reads them back (the master reads its
// secondary's), and the entry-id form the creating handlers accept from their peers.
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/MkRespMsgs.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/create/FileOps.h"
#include "mds/net/handlers/removal/RemovalTk.h"

namespace {

std::string WireOf(const NetMessage& msg) {
  char buf[4096];
  bool ok = false;
  uint32_t len = msg.Serialize(buf, sizeof(buf), &ok);
  EXPECT_TRUE(ok);
  return std::string(buf, len);
}

template <class Resp>
void ExpectRoundTrip(uint16_t type) {
  SCOPED_TRACE(type);
  NetMessageFactory factory;
  EntryInfo entry(3, "tesk", "1A000765F0A3C2", "f", DirEntryType::kRegularFile,
                  EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored);
  Resp reply(OrvuErr::AlreadyExist, entry);
  const std::string wire = WireOf(reply);
  std::unique_ptr<NetMessage> back = factory.CreateMessage(wire.data(), wire.size());
  auto* typed = dynamic_cast<Resp*>(back.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->msg_type(), type);
  EXPECT_EQ(typed->result, OrvuErr::AlreadyExist);
  EXPECT_EQ(typed->entry, entry);
  // A cut payload (the entry's last field missing) does not decode: the message is marked type 0.
  std::string cut = wire.substr(0, wire.size() - 4);
  uint32_t len = static_cast<uint32_t>(cut.size());
  cut.replace(0, 4, reinterpret_cast<const char*>(&len), 4);
  std::unique_ptr<NetMessage> broken = factory.CreateMessage(cut.data(), cut.size());
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->msg_type(), 0);
}

TEST(CreateRepliesTest, ResultAndEntryTravel) {
  ExpectRoundTrip<MkDirRespMsg>(2002);
  ExpectRoundTrip<MkFileRespMsg>(2006);
  ExpectRoundTrip<MkLocalDirRespMsg>(2038);
}

TEST(CreateRepliesTest, EntryIdsAreUpperCaseHexOfAtMost32) {
  for (const char* ok : {"0", "1A000765F0A3C2", "FFFFFFFF0012345ABCDEF0123456789A"}) EXPECT_TRUE(FileOps::IsValidEntryId(ok)) << ok;
  for (const char* bad : {"", "tesk", "1a", "../1A", "1A/2", "1A 2", "FFFFFFFF0012345ABCDEF0123456789AB"}) {
    EXPECT_FALSE(FileOps::IsValidEntryId(bad)) << bad;
  }
  EXPECT_FALSE(FileOps::IsValidEntryId(std::string("1A\0B", 4)));
}

// The one form check of ids peers name: what this system makes (generated ids, the root,
// disposal and rof ids) passes; anything that could reach another path, or that no id of ours
// is as long as, does not.
TEST(CreateRepliesTest, PeerIdsHaveTheFormThisSystemMakes) {
  const std::string longest(removal_tk::kMaxIdLen, 'A');
  for (const std::string& ok : {std::string("tesk"), std::string("disposal"), std::string("rof"),
                               std::string("1A000765F0A3C2"), std::string("D-1"), std::string("p_2"), longest}) {
    EXPECT_TRUE(removal_tk::IsPlainId(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("../../../etc"), std::string("a/b"),
        std::string("/etc"), std::string("a.b"), std::string("a b"), std::string("a\nb"), std::string("1A\0B", 4),
        std::string("\xc3\xa9"), longest + "A", std::string(4096, 'A')}) {
    EXPECT_FALSE(removal_tk::IsPlainId(bad)) << bad;
  }
}

}  // namespace
