// The make-file-system request: its codecs and the server factory's row; the request's checks
// and refusals through Process over a local unix connection of uid 0 (an administrative sender)
// and over a connection of no known sender; and the mirroring of the root over a real metadata
// store (local node 7, primary of group 1 with 8), with failures forced on the moves and on the
// rewrite of the root's records (the tree's system-call seam) and with no management node known.
// The exchanges with a real mgr are in the end-to-end tests.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/MakeFileSystemMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/MsgSink.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/mkfs/MakeFileSystemMsgEx.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

constexpr const char* kRoot = "tesk";

// ---- codecs ----

struct DecodeCase {
  std::vector<char> payload;
  bool good;
  uint32_t meta_type;
  bool casefold;
};

TEST(MakeFileSystemCodec, DecodesOnlyWholePayloads) {
  const DecodeCase cases[] = {
      {{2, 0, 0, 0, 1}, true, 2, true},
      {{0, 0, 0, 0, 2}, true, 0, true},  // any non-zero byte folds case
      {{5, 0, 0, 0, 0}, true, 5, false},
      {{2, 0, 0, 0}, false, 2, false},  // no casefold byte
      {{2, 0}, false, 0, false},
      {{}, false, 0, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.payload.size());
    MakeFileSystemMsg msg;
    EXPECT_EQ(msg.DecodePayload(c.payload.data(), c.payload.size()), c.good);
    EXPECT_EQ(msg.meta_type, c.meta_type);
    EXPECT_EQ(msg.casefold, c.casefold);
  }
}

TEST(MakeFileSystemCodec, SetRootNodeIdLayoutAndShortPayloads) {
  SetRootNodeIDMsg msg(0x0102, true);
  EXPECT_EQ(msg.compat_flags(), kCompatFlagDefault);
  char buf[64];
  Encoder enc(buf, sizeof(buf));
  msg.EncodePayload(enc);
  ASSERT_EQ(enc.position(), 3u);
  EXPECT_EQ(std::vector<char>(buf, buf + 3), (std::vector<char>{2, 1, 1}));

  SetRootNodeIDMsg back;
  ASSERT_TRUE(back.DecodePayload(buf, 3));
  EXPECT_EQ(back.root_node_id, 0x0102);
  EXPECT_TRUE(back.mirrored);
  SetRootNodeIDMsg cut;
  EXPECT_FALSE(cut.DecodePayload(buf, 2));
  EXPECT_EQ(cut.root_node_id, 0x0102);
  EXPECT_FALSE(cut.mirrored);
}

TEST(MakeFileSystemCodec, TheServerFactoryBuildsTheHandler) {
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(MakeFileSystemMsg::kMsgType);
  ASSERT_NE(dynamic_cast<MakeFileSystemMsgEx*>(msg.get()), nullptr);
  EXPECT_EQ(msg->msg_type(), MakeFileSystemMsg::kMsgType);
}

// ---- mirroring the root ----

class MakeFileSystemMirroringTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    ASSERT_EQ(groups_.MapGroup(1, 7, 8, app_.node_id, true, nullptr), OrvuErr::OK);
    ASSERT_TRUE(registry_.SetRootNodeID(app_.node_id, true, false));
    app_.mirror_map = &groups_;
    app_.nodes = &registry_;
    app_.group_id = 1;

    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 19, 1, 4);
    DirInode root(kRoot, 040777, 0, 0, 0, 0, 0, *p, false, false, false, 0);
    root.SetParentInfo("", 0);
    for (bool mirrored : {false, true}) {
      MakeParents(PersistFS::CalcInodePath(kRoot, mirrored));
      MakeParents(PersistFS::CalcDirDentriesPath(kRoot, mirrored));
    }
    ASSERT_EQ(store_->MakeDir(root), OrvuErr::OK);
    app_.root = store_->RefDir(kRoot, false, true, false).dir;
    ASSERT_TRUE(app_.root);
    ASSERT_TRUE(app_.root->SetOwnerMds(app_.node_id));
  }
  void TearDown() override {
    app_.root.reset();
    app_.mirror_map = nullptr;
    app_.nodes = nullptr;
    MetaStoreTest::TearDown();
  }

  // "plain" or "mirrored" when both items are in that tree and none in the other.
  static std::string Where() {
    const bool p[2] = {Exists(PersistFS::CalcInodePath(kRoot, false)),
                       Exists(PersistFS::CalcDirDentriesPath(kRoot, false))};
    const bool m[2] = {Exists(PersistFS::CalcInodePath(kRoot, true)),
                       Exists(PersistFS::CalcDirDentriesPath(kRoot, true))};
    if (p[0] && p[1] && !m[0] && !m[1]) return "plain";
    if (!p[0] && !p[1] && m[0] && m[1]) return "mirrored";
    return "plain " + std::to_string(p[0]) + std::to_string(p[1]) + " mirrored " + std::to_string(m[0]) +
           std::to_string(m[1]);
  }

  // The root as it was before: plain on disk and in memory, owned by the node, the registry's
  // root the node itself, not mirrored.
  void ExpectUnchanged() {
    EXPECT_EQ(Where(), "plain");
    EXPECT_FALSE(app_.root->IsMirrored());
    EXPECT_EQ(app_.root->GetOwnerMds(), app_.node_id);
    EXPECT_EQ(registry_.root_node_id(), app_.node_id);
    EXPECT_FALSE(registry_.IsRootMirrored());
    // The record on disk: readable in the plain tree only.
    StatData st;
    uint32_t parent_mds = 0;
    std::string parent_eid;
    EXPECT_EQ(DirInode::Stat(kRoot, false, st, &parent_mds, &parent_eid), OrvuErr::OK);
    EXPECT_NE(DirInode::Stat(kRoot, true, st, &parent_mds, &parent_eid), OrvuErr::OK);
  }

  MirrorMapper groups_{nullptr};
  NodeStoreServers registry_{NodeType::kMds, false};
  MakeFileSystemMsgEx handler_;
};

TEST_F(MakeFileSystemMirroringTest, WithoutAManagementNodeEverythingIsReverted) {
  // The test application knows no management node.
  EXPECT_EQ(handler_.SetMirroring(), OrvuErr::RpcSendFailed);
  ExpectUnchanged();
  EXPECT_NE(LogLine("Failed to reference master mgr"), "");
  EXPECT_EQ(LogLine("your filesystem is now corrupt"), "");
}

TEST_F(MakeFileSystemMirroringTest, AFailedMoveIsPutBack) {
  struct Case {
    const char* name;
    std::string failing;  // the first path of the rename that fails
    const char* line;
  };
  const Case cases[] = {
      {"inode", PersistFS::CalcInodePath(kRoot, false), "Failed to move root inode. sys_err="},
      {"dentries", PersistFS::CalcDirDentriesPath(kRoot, false), "Failed to move root directory. sys_err="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
        return call == storesys::Call::kRename && path.find(c.failing) != std::string::npos ? EIO : 0;
      });
      EXPECT_EQ(handler_.SetMirroring(), OrvuErr::InternalError);
    }
    ExpectUnchanged();
    const std::string line = LogLine(c.line);
    EXPECT_NE(line.find("Input/output error"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("[ERR]", 0), 0u) << line;
  }
}

TEST_F(MakeFileSystemMirroringTest, AFailedMirroredFlagUndoesBothMoves) {
  const std::string mirrored_inode = PersistFS::CalcInodePath(kRoot, true);
  {
    // The root's record cannot be written in the mirrored tree.
    storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
      const bool write = call == storesys::Call::kSetxattr || call == storesys::Call::kFsetxattr ||
                         call == storesys::Call::kOpen;
      return write && path.find(mirrored_inode) != std::string::npos ? EIO : 0;
    });
    EXPECT_EQ(handler_.SetMirroring(), OrvuErr::SaveError);
  }
  ExpectUnchanged();
  EXPECT_NE(LogLine("Failed to set mirror state on root inode err="), "");
  EXPECT_EQ(LogLine("your filesystem is now corrupt"), "");
}

TEST_F(MakeFileSystemMirroringTest, AnAlreadyMirroredRootIsLeftAlone) {
  app_.root->SetIsMirroredFlag(true);
  EXPECT_EQ(handler_.SetMirroring(), OrvuErr::OK);
  app_.root->SetIsMirroredFlag(false);
  EXPECT_EQ(Where(), "plain");
  EXPECT_EQ(registry_.root_node_id(), app_.node_id);
}

// ---- the request's checks ----

// One request through Process on one end of a local unix pair; the reply read on the other.
struct Exchange {
  uint32_t result = 0xFFFFFFFF;
  std::vector<char> bytes;
};
Exchange Request(uint32_t meta_type, bool casefold) {
  StandardSocket* ours = nullptr;
  StandardSocket* theirs = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &ours, &theirs);
  std::unique_ptr<StandardSocket> a(ours), b(theirs);
  MakeFileSystemMsgEx req;
  req.meta_type = meta_type;
  req.casefold = casefold;
  std::vector<char> buf(4096);
  NetMessage::RespCtx ctx(a.get(), nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_TRUE(req.Process(ctx));
  Exchange out;
  out.bytes.resize(256);
  const ssize_t n = recv(b->GetFD(), out.bytes.data(), out.bytes.size(), MSG_DONTWAIT);
  out.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (out.bytes.size() == kMsgHeaderLen + 4) std::memcpy(&out.result, out.bytes.data() + kMsgHeaderLen, 4);
  return out;
}

TEST_F(MakeFileSystemMirroringTest, TheReplyCarriesTheResultInAPlainHeader) {
  const Exchange ex = Request(0, false);
  ASSERT_EQ(ex.bytes.size(), 44u);
  EXPECT_EQ(ex.result, 0u);
  uint32_t len = 0, user = 0;
  uint16_t type = 0;
  std::memcpy(&len, ex.bytes.data(), 4);
  std::memcpy(&type, ex.bytes.data() + 16, 2);
  std::memcpy(&user, ex.bytes.data() + 20, 4);
  EXPECT_EQ(len, 44u);
  EXPECT_EQ(type, 2070);
  EXPECT_EQ(ex.bytes[6], 1) << "compat flags";
  EXPECT_EQ(ex.bytes[7], 0) << "message flags";
  EXPECT_EQ(user, 0xFFFFFFFFu);
  EXPECT_NE(LogLine("Received a MakeFileSystemMsg, meta_type=0, casefold=false. from="), "");
  EXPECT_NE(LogLine("Finish the make file system. err="), "");
}

// Refused requests answer their result and leave the root as it was.
void ExpectRefused(DirInode& root, uint32_t meta_type, bool casefold, OrvuErr result) {
  const uint16_t flags = root.disk_inode().feature_flags;
  EXPECT_EQ(Request(meta_type, casefold).result, static_cast<uint32_t>(result));
  EXPECT_EQ(root.disk_inode().feature_flags, flags);
}

TEST_F(MakeFileSystemMirroringTest, AnotherOwnerIsRefusedEvenForCaseFolding) {
  ASSERT_TRUE(app_.root->SetOwnerMds(9));
  ExpectRefused(*app_.root, 2, true, OrvuErr::NotOwner);
  EXPECT_EQ(Where(), "plain");
  EXPECT_NE(LogLine("This node does not own the root directory"), "");
}

TEST_F(MakeFileSystemMirroringTest, TheSecondaryOfItsGroupMovesNothing) {
  ASSERT_EQ(groups_.MapGroup(1, 8, 7, app_.node_id, true, nullptr), OrvuErr::OK);
  ExpectRefused(*app_.root, 2, false, OrvuErr::InternalError);
  EXPECT_EQ(Where(), "plain");
  EXPECT_EQ(registry_.root_node_id(), app_.node_id);
  EXPECT_NE(LogLine("This node is not the master root node"), "");
}

TEST_F(MakeFileSystemMirroringTest, ARootHoldingAnEntryKeepsItsCaseFolding) {
  NewFile(app_.root, "f");
  ExpectRefused(*app_.root, 2, true, OrvuErr::NotEmpty);
  EXPECT_EQ(Where(), "plain") << "no mirroring after a failed case-folding";
}

// A connection that is no socket of a known peer: refused after the owner check.
class NoSocket : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.assign(static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "nobody"; }
  std::vector<char> sent;
};

TEST_F(MakeFileSystemMirroringTest, AnUnknownSenderIsRefused) {
  NoSocket sink;
  MakeFileSystemMsgEx req;
  req.meta_type = 2;
  req.casefold = true;
  std::vector<char> buf(4096);
  NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_TRUE(req.Process(ctx));
  ASSERT_EQ(sink.sent.size(), 44u);
  uint32_t result = 0;
  std::memcpy(&result, sink.sent.data() + kMsgHeaderLen, 4);
  EXPECT_EQ(result, static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Where(), "plain");
  EXPECT_EQ(app_.root->disk_inode().feature_flags & DiskDirInode::kFlagCasefold, 0);
  const std::string line = LogLine("Refused MakeFileSystemMsg from unknown sender=nobody");
  EXPECT_EQ(line.rfind("[WARN]", 0), 0u) << line;
}

}  // namespace
