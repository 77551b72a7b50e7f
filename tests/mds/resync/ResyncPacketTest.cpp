#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/sock/StandardSocket.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/RecycleKv.h"
#include "mds/resync/SyncSlaveBase.h"
#include "tests/support/LogCapture.h"

namespace {

// The bytes of a packet as the receivers read them, built field by field.
class Bytes {
 public:
  Bytes& U8(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return U8(0);
  }
  Bytes& Block(const std::vector<char>& v) {
    U32(static_cast<uint32_t>(v.size()));
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  template <class T>
  Bytes& Record(const T& r) {
    Encoder measure;
    T::Encode(&r, measure);
    std::vector<char> out(measure.position());
    Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
    T::Encode(&r, enc);
    b_.insert(b_.end(), out.begin(), out.end());
    return *this;
  }
  // Length word in front.
  std::vector<char> Packet() const {
    Bytes p;
    p.U32(static_cast<uint32_t>(b_.size()));
    std::vector<char> out = p.b_;
    out.insert(out.end(), b_.begin(), b_.end());
    return out;
  }

 private:
  std::vector<char> b_;
};

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    tx_.reset(a);
    rx_.reset(b);
  }
  void TearDown() override { resyncpkt::SetPacketAllocator(nullptr); }
  // Everything already sent, without waiting.
  std::vector<char> Drain() {
    std::vector<char> out;
    char buf[4096];
    for (;;) {
      struct pollfd p = {rx_->GetFD(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      ssize_t n = recv(rx_->GetFD(), buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  LogCapture log_;
  std::unique_ptr<StandardSocket> tx_;
  std::unique_ptr<StandardSocket> rx_;
};

DisposalEntry SampleDisposal() {
  DisposalEntry d;
  d.eid = "5-E-4";
  d.peid = "root";
  d.uid = 7;
  d.osds = {1, 2};
  return d;
}

recycle::RecycleKv SampleRecycle() {
  recycle::RecycleKv r;
  r.eid = "5-E-4";
  r.pid = "D-1";
  r.recycle_id = 3;
  r.del_time = 1700000000123;
  r.full_path = "/a/b";
  r.file_size = 7;
  r.mds_id = 9;
  return r;
}

TEST_F(PacketTest, EveryMemberWritesItsFieldsAfterTheExactLength) {
  using kv::FileType;
  using kv::KvOpType;
  using kv::LogType;
  const std::vector<char> content = {'\x01', '\0', '\x7f'};
  struct Case {
    const char* name;
    std::function<OrvuErr(Socket&)> send;
    std::vector<char> expected;
  };
  const std::vector<Case> cases = {
      {"raw inode",
       [&](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(s, std::make_tuple(FileType::kEntryIdOrInode, std::string("f1"),
                                                                   content, false));
       },
       Bytes().U8(0).Str("f1").Block(content).U8(0).Packet()},
      {"raw directory d",
       [](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(
             s, std::make_tuple(FileType::kDirectory, std::string("d"), std::vector<char>(), false));
       },
       {12, 0, 0, 0, 2, 1, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0}},
      {"tiering key value",
       [](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(
             s, std::make_tuple(LogType::kTieringOp, KvOpType::kPut, std::string("k"), std::string("")));
       },
       Bytes().U8(1).U8(1).Str("k").Str("").Packet()},
      {"disposal record",
       [](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(
             s, std::make_tuple(LogType::kDisposalOp, KvOpType::kRemove, std::string("dk"), SampleDisposal()));
       },
       Bytes().U8(2).U8(2).Str("dk").Record(SampleDisposal()).Packet()},
      {"recycle record",
       [](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(
             s, std::make_tuple(LogType::kRecycleOp, KvOpType::kPut, std::string("5-E-4"), SampleRecycle()));
       },
       Bytes().U8(4).U8(1).Str("5-E-4").Record(SampleRecycle()).Packet()},
      {"dentry link",
       [](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(s, std::make_tuple(LogType::kFileOp, FileType::kDentryName,
                                                                   std::string("d/n"), true, std::string("5-E-4"),
                                                                   false));
       },
       Bytes().U8(0).U8(1).Str("d/n").U8(1).Str("5-E-4").U8(0).Packet()},
      {"dentry record",
       [&](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(
             s, std::make_tuple(LogType::kFileOp, FileType::kDentryName, std::string("d/n"), false, content, true));
       },
       Bytes().U8(0).U8(1).Str("d/n").U8(0).Block(content).U8(1).Packet()},
      {"inode with casefold",
       [](Socket& s) {
         return SyncSlaveBase::SendResyncPacket(s, std::make_tuple(LogType::kFileOp, FileType::kDirectory,
                                                                   std::string("x"), std::vector<char>(), false,
                                                                   true));
       },
       Bytes().U8(0).U8(2).Str("x").Block({}).U8(0).U8(1).Packet()},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.send(*tx_), OrvuErr::OK) << c.name;
    EXPECT_EQ(Drain(), c.expected) << c.name;
  }

  // The record members carry exactly the records' own encodings (53 bytes for a default recycle record).
  recycle::RecycleKv empty;
  ASSERT_EQ(SyncSlaveBase::SendResyncPacket(
                *tx_, std::make_tuple(LogType::kRecycleOp, KvOpType::kPut, std::string(), empty)),
            OrvuErr::OK);
  EXPECT_EQ(Drain().size(), 4u + 1 + 1 + 5 + 53);
}

TEST_F(PacketTest, AllocationFailureSendsNothing) {
  resyncpkt::SetPacketAllocator([](size_t) -> char* { return nullptr; });
  EXPECT_EQ(SyncSlaveBase::SendResyncPacket(
                *tx_, std::make_tuple(kv::FileType::kDirectory, std::string("d"), std::vector<char>(), false)),
            OrvuErr::OutOfMemory);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(log_.Count("Failed to allocate memory for resync packet"), 1u);
}

// A record whose measured size is not what it writes, or that cannot fit a packet at all.
struct Liar {
  uint64_t measured = 0;
  uint32_t written = 0;
  static void Encode(const Liar* l, Encoder& enc) {
    if (enc.buffer() == nullptr) {
      enc.PutBlock(nullptr, l->measured);
    } else {
      for (uint32_t i = 0; i < l->written; ++i) enc.Put<uint8_t>(0xAA);
    }
  }
};

TEST_F(PacketTest, SizeMismatchOrOverflowSendsNothing) {
  const struct {
    const char* name;
    Liar liar;
  } cases[] = {
      {"writes more than measured", {4, 9}},
      {"writes less than measured", {9, 4}},
      {"beyond a u32 length", {5000000000ull, 0}},
      {"just past the last length word", {UINT32_MAX - 4u, 0}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(SyncSlaveBase::SendResyncPacket(*tx_, std::make_tuple(kv::LogType::kTieringOp, c.liar)),
              OrvuErr::InternalError)
        << c.name;
    EXPECT_TRUE(Drain().empty()) << c.name;
    EXPECT_EQ(log.Count("Failed to encode pack_size="), 1u) << c.name;
  }
}

TEST(ConvertToResyncFlag, DirectoryKindsToFeatureBits) {
  const struct {
    unsigned type;
    uint32_t flag;
  } cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 0}, {255, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(SyncSlaveBase::ConvertToResyncFlag(static_cast<TreeDirType>(c.type)), c.flag) << c.type;
  }
}

}  // namespace
