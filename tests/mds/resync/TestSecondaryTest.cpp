// The test secondary itself, fed by hand over loopback: what it reads must be what the real
// receivers read, or the streamer tests prove nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/MsgLib.h"
#include "mds/resync/SyncSlaveBase.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestSecondary.h"
#include "tests/support/LogCapture.h"

using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace {

class TestSecondaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    sock_->Connect("127.0.0.1", peer_.port());
  }
  void SendRequest(uint16_t type, uint16_t features, const std::vector<char>& payload) {
    NetMessageHeader h;
    h.msg_type = type;
    h.feature_flags = features;
    h.msg_len = static_cast<uint32_t>(kMsgHeaderLen + payload.size());
    std::vector<char> buf(h.msg_len);
    Encoder enc(buf.data(), h.msg_len);
    h.Encode(enc);
    enc.PutBlock(payload.data(), payload.size());
    sock_->Send(buf.data(), buf.size(), 0);
  }
  void SendRaw(const std::vector<char>& bytes) { sock_->Send(bytes.data(), bytes.size(), 0); }
  // The type and value of the next integer reply.
  std::pair<uint16_t, int32_t> Reply() {
    MsgLib::RecvBuf buf = MsgLib::RecvMsgBuf(sock_.get(), RpcTimeoutCfg::Exact(5000));
    EXPECT_GE(buf.len, kMsgHeaderLen + 4);
    if (buf.len < kMsgHeaderLen + 4) return {0, -1};
    NetMessageHeader h = NetMessageHeader::Parse(buf.buf.get(), buf.len);
    SimpleIntMsg m(h.msg_type);
    m.DecodePayload(buf.buf.get() + kMsgHeaderLen, buf.len - kMsgHeaderLen);
    return {h.msg_type, static_cast<int32_t>(m.value())};
  }

  LogCapture log_;
  TestSecondary peer_;
  std::unique_ptr<StandardSocket> sock_;
};

TEST_F(TestSecondaryTest, OpLogStreamWithItsXattrSubstream) {
  SendRequest(2149, 3, {1});
  ASSERT_EQ(SyncSlaveBase::SendResyncPacket(*sock_, std::make_tuple(kv::LogType::kFileOp, kv::FileType::kEntryIdOrInode,
                                                                   std::string("inodes/3A/f"),
                                                                   std::vector<char>{'r'}, false, false)),
            OrvuErr::OK);
  // One attribute "a" = "1", then the end of the substream.
  SendRaw({1, 0, 0, 0, 'a', 1, 0, 0, 0, 0, 0, 0, 0, '1', 0, 0, 0, 0});
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{2150}, 0));
  // A removal carries no substream.
  ASSERT_EQ(SyncSlaveBase::SendResyncPacket(*sock_, std::make_tuple(kv::LogType::kFileOp, kv::FileType::kDirectory,
                                                                   std::string("d"), std::vector<char>{}, true,
                                                                   false)),
            OrvuErr::OK);
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{2150}, 0));
  ASSERT_EQ(SyncSlaveBase::SendEndOfStream(*sock_), OrvuErr::OK);
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{2150}, 0));
  ASSERT_TRUE(peer_.WaitForStreams(1, 5000));
  SecondaryStream s = peer_.streams().at(0);
  EXPECT_TRUE(s.has_xattrs);
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0].path, "inodes/3A/f");
  ASSERT_EQ(s.packets[0].xattrs.size(), 1u);
  EXPECT_EQ(s.packets[0].xattrs[0].first, "a");
  EXPECT_TRUE(s.packets[1].isdel);
  EXPECT_FALSE(s.packets[1].has_xattr_stream);
}

TEST_F(TestSecondaryTest, MalformedBatchIsNotAckedAndFailsTheStream) {
  SendRaw(testpeers::ScriptedPeer::Encode(ResyncKVMsg(5)));
  // total claims one byte more than the batch holds.
  SendRaw({8, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{2144}, 1));
  ASSERT_TRUE(peer_.WaitForStreams(1, 5000));
  EXPECT_EQ(peer_.streams().at(0).cf, 5);
}

TEST_F(TestSecondaryTest, ClientListStreamIsAckedPerPacket) {
  SendRequest(3037, 1, {});
  // No node records; a kept-id section with the ids 4 and 9.
  SendRaw({24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0});
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{3038}, 0));
  ASSERT_EQ(SyncSlaveBase::SendEndOfStream(*sock_), OrvuErr::OK);
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{3038}, 0));
  ASSERT_TRUE(peer_.WaitForStreams(1, 5000));
  SecondaryStream s = peer_.streams().at(0);
  EXPECT_EQ(s.header.feature_flags, 1);
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0].pack_size, 24u);
}

TEST_F(TestSecondaryTest, XattrsRefusedWithoutClientXattrs) {
  peer_.set_enable_client_xattr(false);
  SendRequest(2149, 3, {1});
  EXPECT_EQ(Reply(), std::make_pair(uint16_t{2150}, 29));
}

}  // namespace
