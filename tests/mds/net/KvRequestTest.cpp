// Key deletion and flush requests on a stream connection through the request work, this server's
// factory and a real database.
#include <gtest/gtest.h>

#include "tests/mds/kv/KvTestUtil.h"
#include "common/net/message/AdminKVMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/SocketTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/KvHandlerAppDefaults.h"

using namespace msgsrv_test;

namespace {

// By default no address counts as a management one, and access depends on authentication. With
// mgr_is_loopback set, the fixture's client is recognised, since it connects from 127.0.0.1.
class KvApp : public MsgTestApp, public testsupport::KvHandlerAppDefaults {
 public:
  MetaKV* meta_kv() override { return db; }
  bool IsKnownMgrAddr(const IpAddr& addr) override { return mgr_is_loopback && addr.ToStr() == "127.0.0.1"; }
  MetaKV* db = nullptr;
  bool mgr_is_loopback = false;
};

// Sends requests over a real loopback connection but runs their work on the test's own thread, so
// the database can be inspected as soon as Run returns.
class KvRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}});
    db_->Init(dir_.Sub("meta.db"));
    app_.db = db_.get();
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    // A TCP connection over loopback, authenticated, with channel authentication on.
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // The kernel finishes the handshake for the listening socket, so one thread can connect first
    // and accept afterwards.
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
    server_->authenticated_ = true;
    app_.auth_hash = 1;
  }
  // server_ is null when a test gave the connection to a work that closed it; the delete then does
  // nothing.
  void TearDown() override { delete server_; }

  // Sends the request, runs its work and reads the reply's value; the connection comes back.
  uint32_t Run(NetMessage& req, uint16_t expectType) {
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // The header is passed to the work directly, so sending it as well would make its bytes be
    // read as payload.
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    bool authenticated = server_->authenticated_;
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // From here the work holds the socket; it returns through endpoint_ once the reply has been
    // sent.
    server_ = nullptr;
    char in[512], out[256];
    work.Process(in, sizeof(in), out, sizeof(out));
    uint16_t type = 0;
    uint32_t value = ReadIntReply(client_.get(), &type);
    EXPECT_EQ(type, expectType);
    SockHandoverPipe::Record rec{};
    EXPECT_TRUE(endpoint_.Next(&rec));
    server_ = static_cast<StandardSocket*>(rec.sock);
    server_->authenticated_ = authenticated;
    return value;
  }
  // The tests show what the modes use: 0 takes start and end, 1 the suffix, and 3 neither keys nor
  // patterns. Arguments a mode has no use for are passed as empty strings.
  uint32_t Del(uint32_t cf, uint32_t mode, std::string start, std::string end, std::string prefix,
               std::string suffix, bool compat = false) {
    DelKVMsg req;
    req.osd = 3;
    req.cf = cf;
    req.type = mode;
    req.start_key = std::move(start);
    req.end_key = std::move(end);
    req.prefix = std::move(prefix);
    req.suffix = std::move(suffix);
    if (compat) {
      // Flag and word belong together: the flag tells the decoder that an extra word stands before
      // the fields.
      req.header().compat_flags |= kCompatFlagLeadingWord;
      req.set_compat_word(0x12345678);
    }
    return Run(req, DelKVRespMsg::kMsgType);
  }
  void Fill(kv::MdsCf cf, std::initializer_list<std::string> keys) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    for (const std::string& k : keys) ASSERT_EQ(db_->Put(cf, k, "v"), OrvuErr::OK);
  }
  // Reads a single batch from the start of the family, in key order, so it shows the whole content
  // for up to 1000 keys.
  std::vector<std::string> Keys(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(db_->GetBatch(cf, 1000, start, more, out, ""), OrvuErr::OK);
    std::vector<std::string> keys;
    for (auto& kv : out) keys.push_back(kv.first);
    return keys;
  }

  ScopedTestLog log_;
  kvtest::TempDir dir_;
  // Declared after dir_, so the database is closed before its directory goes away.
  std::unique_ptr<MetaKV> db_;
  NetMessageFactory factory_;
  KvApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

using KeyList = std::vector<std::string>;

TEST_F(KvRequestTest, DeletionModes) {
  Fill(kv::kCfS3File, {"a", "b", "c", "d"});
  // Equal start and end delete that one key. With different keys the end is left out: "a" to "d"
  // below removes "a" and "c" but keeps "d".
  EXPECT_EQ(Del(kv::kCfS3File, 0, "b", "b", "", ""), 0u);
  EXPECT_EQ(Keys(kv::kCfS3File), (KeyList{"a", "c", "d"}));
  EXPECT_EQ(Del(kv::kCfS3File, 0, "a", "d", "", ""), 0u);
  EXPECT_EQ(Keys(kv::kCfS3File), (KeyList{"d"}));

  Fill(kv::kCfRofInfo, {"axyz", "xyz", "xyza", "yz"});
  // A key that equals the suffix matches too: "axyz" and "xyz" go, while "xyza" only begins with
  // it and stays.
  EXPECT_EQ(Del(kv::kCfRofInfo, 1, "", "", "", "xyz"), 0u);
  EXPECT_EQ(Keys(kv::kCfRofInfo), (KeyList{"xyza", "yz"}));
  // A leading compat word decodes the same fields.
  EXPECT_EQ(Del(kv::kCfRofInfo, 2, "", "", "", "", true), 0u);
  EXPECT_TRUE(Keys(kv::kCfRofInfo).empty());

  // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
  Fill(kv::kCfS3Mirror, {"a", "\xff" "b"});
  Fill(kv::kCfRecycle, {"a", "\xff", "//"});
  // Mode 3 leaves the key that begins with 0xFF in this family, while in kCfRecycle even the lone
  // 0xFF key is removed.
  EXPECT_EQ(Del(kv::kCfS3Mirror, 3, "", "", "", ""), 0u);
  EXPECT_EQ(Keys(kv::kCfS3Mirror), (KeyList{"\xff" "b"}));
  EXPECT_EQ(Del(kv::kCfRecycle, 3, "", "", "", ""), 0u);
  EXPECT_TRUE(Keys(kv::kCfRecycle).empty());

  // Mode 7 deletes nothing; a family past the last is refused before the database.
  EXPECT_EQ(Del(kv::kCfS3File, 7, "", "", "", ""), 0u);
  EXPECT_EQ(Del(14, 3, "", "", "", ""), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Keys(kv::kCfS3File), (KeyList{"d"}));
  EXPECT_TRUE(log_.Contains("Deleting keys from="));
}

TEST_F(KvRequestTest, UnknownSenderWithoutAuthenticationIsRefused) {
  Fill(kv::kCfS3File, {"a"});
  // Both have to be off: the server's hash and the connection's flag are what otherwise let the
  // sender in.
  app_.auth_hash = 0;
  server_->authenticated_ = false;
  EXPECT_EQ(Del(kv::kCfS3File, 3, "", "", "", ""), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  FlushKVMsg flush;
  flush.cf = 13;
  EXPECT_EQ(Run(flush, FlushKVRespMsg::kMsgType), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Keys(kv::kCfS3File), (KeyList{"a"}));
  EXPECT_TRUE(log_.Contains("Refused DelMetaKVMsg from unknown sender="));
}

TEST_F(KvRequestTest, FlushOneFamilyOrAll) {
  Fill(kv::kCfLinkExport, {"a"});
  Fill(kv::kCfS3File, {"b"});
  uint64_t before = 0;
  // Taken before the flush of the other family, so an unchanged count shows that flushing one
  // family leaves this one in memory.
  ASSERT_TRUE(db_->GetIntProperty(kv::kCfS3File, "rocksdb.num-entries-active-mem-table", &before));
  FlushKVMsg flush;
  flush.cf = 13;
  EXPECT_EQ(Run(flush, FlushKVRespMsg::kMsgType), 0u);
  // link starts at 1 so that the expected 0 must come from the database and not from the initial
  // value.
  uint64_t link = 1, s3 = 0;
  ASSERT_TRUE(db_->GetIntProperty(kv::kCfLinkExport, "rocksdb.num-entries-active-mem-table", &link));
  ASSERT_TRUE(db_->GetIntProperty(kv::kCfS3File, "rocksdb.num-entries-active-mem-table", &s3));
  EXPECT_EQ(link, 0u);
  EXPECT_EQ(s3, before);
  // The largest 32-bit value asks for all families; kCfS3File, untouched by the first flush, is
  // now emptied from memory too.
  flush.cf = 4294967295u;
  flush.AddFeatureFlag(FlushKVMsg::kFlagHasOsd);
  flush.osd = 9;
  EXPECT_EQ(Run(flush, FlushKVRespMsg::kMsgType), 0u);
  ASSERT_TRUE(db_->GetIntProperty(kv::kCfS3File, "rocksdb.num-entries-active-mem-table", &s3));
  EXPECT_EQ(s3, 0u);
}

TEST_F(KvRequestTest, ManagementAddressOrLocalRootWithoutAuthentication) {
  app_.auth_hash = 0;
  server_->authenticated_ = false;
  Fill(kv::kCfS3File, {"a", "b"});
  // Only the address speaks for the sender now, and the deletion is still carried out.
  app_.mgr_is_loopback = true;
  EXPECT_EQ(Del(kv::kCfS3File, 0, "a", "a", "", ""), 0u);
  EXPECT_EQ(Keys(kv::kCfS3File), (KeyList{"b"}));

  // A local unix socket of uid 0 (the tests run as root).
  app_.mgr_is_loopback = false;
  StandardSocket* unixServer = nullptr;
  StandardSocket* unixClient = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &unixServer, &unixClient);
  // Both ends of the TCP connection are replaced by the unix pair. The old server end is deleted
  // here, and the reset frees the old client.
  delete server_;
  server_ = unixServer;
  client_.reset(unixClient);
  // The peer's uid is that of the test process, so the check makes sense only when it runs as
  // root.
  if (geteuid() == 0) {
    EXPECT_EQ(Del(kv::kCfS3File, 0, "b", "b", "", ""), 0u);
    EXPECT_TRUE(Keys(kv::kCfS3File).empty());
  }
}

TEST_F(KvRequestTest, FlushWithOsdFlagButNoOsdIsRefused) {
  FlushKVMsg plain;
  plain.cf = 13;
  FlushKVMsg flagged;
  flagged.cf = 13;
  flagged.AddFeatureFlag(FlushKVMsg::kFlagHasOsd);
  std::string wire = Wire(flagged);
  std::string header = wire.substr(0, kMsgHeaderLen);
  // Counts the header and the four bytes of cf only, although the flag promises an osd after them.
  // The loop stores it lowest byte first, so the length agrees with what is sent and the missing
  // field is what gets the request refused.
  const uint32_t len = kMsgHeaderLen + 4;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(len >> (8 * i));
  std::string payload = Wire(plain).substr(kMsgHeaderLen);
  ASSERT_EQ(payload.size(), 4u);
  SendAll(client_.get(), payload);
  IncomingPreprocessedMsgWork work(&app_, server_, NetMessageHeader::Parse(header.data(), header.size()));
  // No reply means that the socket does not come back through endpoint_; the work closes it, and
  // the client sees that below.
  server_ = nullptr;
  char in[64], out[64];
  work.Process(in, sizeof(in), out, sizeof(out));
  EXPECT_TRUE(PeerClosed(client_.get()));
}

}  // namespace
