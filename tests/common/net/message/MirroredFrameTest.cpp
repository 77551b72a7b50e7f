/*
 * Checks the frame that mirrored requests share: an optional compat word in front, the fields of
 * the class, and an origin trailer behind them when the message is marked as forwarded. The tests
 * use RemoveXAttrMsg as a real request and BareMirroredMsg as the smallest possible one, first on
 * payload bytes and then on whole messages through PayloadFactory. The last test captures the
 * datagrams of SendAckNotifyResponse in RecordingSink and checks which reply each saved result
 * leads to.
 */
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/AckNotifyResponse.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// The origin is set whatever the flags are, so a payload without a trailer shows that the
// forwarded flag decides, not the presence of an origin.
RemoveXAttrMsg MakeRemove(uint8_t msgFlags, uint16_t featureFlags) {
  RemoveXAttrMsg m;
  m.set_msg_flags(msgFlags);
  m.set_feature_flags(featureFlags);
  m.ei = EntryInfo(3, "p", "e", "f", DirEntryType::kRegularFile, 0);
  m.name = "user.x";
  m.SetOrigin(NodeType::kClient, 0x01020304);
  return m;
}

TEST(MirroredFrameTest, TrailerOnlyWhenForwarded) {
  RemoveXAttrMsg client = MakeRemove(0, 0);
  // Type 2 is the regular file, and the owner id 3 goes last although the constructor takes it
  // first.
  std::string body = WireBuilder().entry(2, 0, "p", "e", "f", 3).str1("user.x").bytes();
  EXPECT_EQ(PayloadOf(client), body);

  RemoveXAttrMsg fwd = MakeRemove(kMsgFlagForwarded | kMsgFlagSeqNo, RemoveXAttrMsg::kFlagTimestampsNs);
  // After the fields come the timestamps with nanoseconds, then the trailer: one byte for the node
  // type, 3 for a client, and a u32 for the node id.
  std::string expected = WireBuilder().raw(body).times(0, true).u8(3).u32(0x01020304).bytes();
  // The record holds zero times; rebuild them the way the builder numbers them.
  fwd.entry_timestamps = {{0, 1}, {10, 11}, {20, 21}, {30, 31}};
  EXPECT_EQ(PayloadOf(fwd), expected);

  std::unique_ptr<RemoveXAttrMsg> back = CheckRoundTrip(fwd);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin_node_type(), NodeType::kClient);
  EXPECT_EQ(back->origin_node_id(), 0x01020304u);
  // The fourth pair, {30, 31}, belongs to atime.
  EXPECT_EQ(back->entry_timestamps.atime.nsec, 31);
}

TEST(MirroredFrameTest, ForwardedCopyCutBeforeTheTrailerFails) {
  RemoveXAttrMsg fwd = MakeRemove(kMsgFlagForwarded, 0);
  std::string bytes = PayloadOf(fwd);
  // The trailer is 5 bytes, 1 for the type and 4 for the id, so this removes exactly the trailer.
  std::string noTrailer = bytes.substr(0, bytes.size() - 5);
  EXPECT_FALSE(DecodeLike<RemoveXAttrMsg>(fwd, noTrailer));
  // Type byte there, id cut: refused, the unread id stays 0.
  RemoveXAttrMsg partial;
  partial.header() = fwd.header();
  // Leaves the type byte and drops the 4 bytes of the id. The message is decoded directly here
  // because its fields are examined after the failure.
  std::string typeOnly = bytes.substr(0, bytes.size() - 4);
  EXPECT_FALSE(partial.DecodePayload(typeOnly.data(), typeOnly.size()));
  EXPECT_EQ(partial.origin_node_type(), NodeType::kClient);
  EXPECT_EQ(partial.origin_node_id(), 0u);

  // The same fields without the forwarded flag need no trailer: the timestamps are absent too.
  RemoveXAttrMsg client = MakeRemove(0, 0);
  std::string clientBytes = PayloadOf(client);
  std::unique_ptr<RemoveXAttrMsg> back = DecodeLike<RemoveXAttrMsg>(client, clientBytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin_node_id(), 0u);
}

TEST(MirroredFrameTest, LeadingCompatWord) {
  RemoveXAttrMsg m = MakeRemove(kMsgFlagForwarded, RemoveXAttrMsg::kFlagFileEvent);
  // Assigns the whole flag set, so the default flag has to be named along with the leading word.
  m.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  m.set_compat_word(0xCAFEF00D);
  m.fe.SetType(FileEventType::kSetAttr, false);
  m.fe.path = "/f";
  std::string bytes = PayloadOf(m);
  // The word comes ahead of the entry, and the trailer stays at the far end.
  EXPECT_EQ(bytes.substr(0, 4), WireBuilder().u32(0xCAFEF00D).bytes());
  std::unique_ptr<RemoveXAttrMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->compat_word(), 0xCAFEF00Du);
  EXPECT_EQ(back->fe.path, "/f");

  RemoveXAttrMsg shortMsg;
  shortMsg.header() = m.header();
  // Three bytes cannot hold the 4-byte word, so decoding fails before the first field.
  EXPECT_FALSE(shortMsg.DecodePayload(bytes.data(), 3));
}

// The smallest class of the mirrored family: one field and nothing of its own about the frame.
class BareMirroredMsg : public MirroredMessageBase<BareMirroredMsg> {
 public:
  BareMirroredMsg() : MirroredMessageBase(2039) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    // One description serves both directions: the context either writes v or reads into it, so the
    // order of fields cannot differ between the two.
    ctx % obj->v;
  }
  // Not zero, so the expected bytes show the field even though the tests never set it.
  uint32_t v = 7;
};

TEST(MirroredFrameTest, EveryMirroredClassCarriesTheTrailer) {
  BareMirroredMsg fwd;
  fwd.set_msg_flags(kMsgFlagForwarded);
  fwd.SetOrigin(NodeType::kMds, 9);
  std::string bytes = PayloadOf(fwd);
  // 4 bytes of v and 5 of trailer, though the class itself says nothing about a trailer; it comes
  // from the base. The type byte 1 is kMds.
  EXPECT_EQ(bytes, WireBuilder().u32(7).u8(1).u32(9).bytes());
  std::unique_ptr<BareMirroredMsg> back = CheckRoundTrip(fwd);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin_node_type(), NodeType::kMds);
  EXPECT_EQ(back->origin_node_id(), 9u);
  EXPECT_FALSE(DecodeLike<BareMirroredMsg>(fwd, WireBuilder().u32(7).bytes()));

  BareMirroredMsg plain;
  // An origin without the forwarded flag must leave no trace in the payload.
  plain.SetOrigin(NodeType::kMds, 9);
  EXPECT_EQ(PayloadOf(plain), WireBuilder().u32(7).bytes());
}

TEST(MirroredFrameTest, OriginalClientIdByClass) {
  // Holds each message by unique_ptr and so cannot be copied; the plain array below builds its
  // rows in place. A new mirrored class is checked only once it gets a row.
  struct Case {
    const char* name;
    std::unique_ptr<NetMessage> msg;
    bool original_client_id;
  };
  // Every mirrored request class; the ones that keep the client's id across the hop say so.
  Case cases[] = {
      {"MkLocalDirMsg", std::make_unique<MkLocalDirMsg>(), true},
      {"MovingFileInsertMsg", std::make_unique<MovingFileInsertMsg>(), true},
      {"MovingDentryInsertMsg", std::make_unique<MovingDentryInsertMsg>(), true},
      {"MkDirMsg", std::make_unique<MkDirMsg>(), false},
      {"MkFileMsg", std::make_unique<MkFileMsg>(), false},
      {"MkFileWithPatternMsg", std::make_unique<MkFileWithPatternMsg>(), false},
      {"HardlinkMsg", std::make_unique<HardlinkMsg>(), false},
      {"ReMkFileFromRecyclingMsg", std::make_unique<ReMkFileFromRecyclingMsg>(), false},
      {"RmDirMsg", std::make_unique<RmDirMsg>(), false},
      {"UnlinkFileMsg", std::make_unique<UnlinkFileMsg>(), false},
      {"RenameMsg", std::make_unique<RenameMsg>(), false},
      {"SetAttrMsg", std::make_unique<SetAttrMsg>(), false},
      {"RefreshEntryInfoMsg", std::make_unique<RefreshEntryInfoMsg>(), false},
      {"SetXAttrMsg", std::make_unique<SetXAttrMsg>(), false},
      {"RemoveXAttrMsg", std::make_unique<RemoveXAttrMsg>(), false},
      {"SetDirPatternMsg", std::make_unique<SetDirPatternMsg>(), false},
      {"SetProjectIDMsg", std::make_unique<SetProjectIDMsg>(), false},
      {"LookupIntentMsg", std::make_unique<LookupIntentMsg>(), false},
      {"OpenFileMsg", std::make_unique<OpenFileMsg>(), false},
      {"CloseFileMsg", std::make_unique<CloseFileMsg>(), false},
      {"TruncFileMsg", std::make_unique<TruncFileMsg>(), false},
      {"MigrateFileMsg", std::make_unique<MigrateFileMsg>(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.msg->IsSupportMirroring());
    // Three classes answer true, MkLocalDirMsg and the two insert messages of a move; the others
    // must answer false.
    EXPECT_EQ(c.msg->IsSupportsOriginalClientID(), c.original_client_id);
  }
}

// Knows a single request type. The using line keeps the base overload that takes a buffer visible,
// which the override would otherwise hide; that overload is the one the test calls.
class PayloadFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (type == RemoveXAttrMsg::kMsgType) return std::make_unique<RemoveXAttrMsg>();
    return std::make_unique<SimpleMsg>(0);
  }
};

std::string WholeMessage(const NetMessage& m) {
  // Room for header and payload together; the returned string is cut to the length that Serialize
  // reports.
  std::vector<char> buf(4096);
  bool ok = false;
  uint32_t len = m.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  EXPECT_TRUE(ok);
  return std::string(buf.data(), len);
}

TEST(MirroredFrameTest, FactoryParsesAndRefuses) {
  PayloadFactory factory;
  RemoveXAttrMsg m = MakeRemove(kMsgFlagForwarded, RemoveXAttrMsg::kFlagTimestampsNs);
  std::string whole = WholeMessage(m);
  std::unique_ptr<NetMessage> parsed = factory.CreateMessage(whole.data(), whole.size());
  ASSERT_EQ(parsed->msg_type(), RemoveXAttrMsg::kMsgType);
  EXPECT_EQ(static_cast<RemoveXAttrMsg&>(*parsed).name, "user.x");

  // The header still states the full length, while the buffer is one byte short.
  std::unique_ptr<NetMessage> cut = factory.CreateMessage(whole.data(), whole.size() - 1);
  EXPECT_EQ(cut->msg_type(), 0);

  // Bit 0x4 is not among the features this class accepts, so a complete and well-formed message is
  // still refused.
  RemoveXAttrMsg outside = MakeRemove(0, 0x4);
  std::string outsideBytes = WholeMessage(outside);
  EXPECT_EQ(factory.CreateMessage(outsideBytes.data(), outsideBytes.size())->msg_type(), 0);
}

// Stands in for a socket: it copies the bytes at once, because the caller owns the buffer, and
// reports the full length as sent.
class RecordingSink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t toLen) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    addr_lens.push_back(toLen);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "client.1.peer.5"; }
  std::vector<std::string> sent;
  std::vector<socklen_t> addr_lens;
};

TEST(AckNotifyResponseTest, ReplyBySavedResult) {
  struct Case {
    // The first two results give a generic reply, type 4009, with its own code and a text. The
    // others give the plain reply, type 3032, whose code is the saved result itself.
    OrvuErr result;
    uint16_t type;
    uint32_t code;
    const char* text;
  } cases[] = {
      {OrvuErr::RpcSendFailed, 4009, 1, "Rpc with osds need retry"},
      {OrvuErr::S3WorkerBusy, 4009, 4, "Busy reload or tiering"},
      {OrvuErr::OK, 3032, 0, nullptr},
      {OrvuErr::DontExist, 3032, 8, nullptr},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    char buf[256];
    // The context only gets pointers to the sink, the address and the buffer, so all three are
    // declared before it and outlive the call.
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<sockaddr*>(&peer), buf, sizeof(buf));
    SendAckNotifyResponse(ctx, c.result);
    // Exactly one datagram per call; the check also guards the access to sent[0].
    ASSERT_EQ(sink.sent.size(), 1u);
    const std::string& out = sink.sent[0];
    NetMessageHeader h = NetMessageHeader::Parse(out.data(), out.size());
    EXPECT_EQ(h.msg_type, c.type);
    if (c.text == nullptr) {
      // 40 bytes of header and a u32 result.
      EXPECT_EQ(out.size(), 44u);
      EXPECT_EQ(h.msg_len, 44u);
      EXPECT_EQ(h.compat_flags, 1);
      EXPECT_EQ(h.user_id, 0xFFFFFFFFu);
      EXPECT_EQ(out.substr(40), WireBuilder().u32(c.code).bytes());
      // The size of a sockaddr_in6: 2 + 2 + 4 + 16 + 4 bytes.
      EXPECT_EQ(sink.addr_lens[0], 28u);
    } else {
      EXPECT_EQ(out.substr(40), WireBuilder().u32(c.code).str1(c.text).bytes());
    }
  }
}

}  // namespace
