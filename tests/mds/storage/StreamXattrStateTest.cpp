/*
 * Checks the byte stream that carries extended attributes, written by StreamXattr and read by
 * ReadNextXattr over a connected socket pair. An attribute travels as a 4-byte name length, the
 * name, an 8-byte value length and the value; a zero name length ends the stream and 0xFFFFFFFF
 * reports a sender's failure. The sending tests put real attributes on a scratch file or an
 * entry's inode, while the reader's limits are tested with handmade bytes. The reader hands out
 * one attribute per call, so the tests loop until the end result comes back.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/StreamXattrState.h"

using storetest::MetaStoreTest;
using xattr::StreamXattrState;

namespace {

// Copies the integer's bytes as they lie in memory, so the expected wire is in host byte order: on
// a little-endian machine U32(5) gives 05 00 00 00.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

class StreamXattrStateTest : public MetaStoreTest {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    StandardSocket *a = nullptr, *b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    sender_.reset(a);
    receiver_.reset(b);
    file_ = app_.dir + "/attrs";
    { std::ofstream(file_).flush(); }
  }
  // The join comes first because the thread still uses sender_, and because destroying a
  // std::thread that is joinable ends the process.
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    sender_.reset();
    receiver_.reset();
    MetaStoreTest::TearDown();
  }

  // The state is given names without the prefix, but the file must hold them under it.
  void SetLocal(const std::string& name, const std::string& value) {
    const std::string local = std::string(xattr::kUserXattrPrefix) + name;
    ASSERT_EQ(lsetxattr(file_.c_str(), local.c_str(), value.data(), value.size(), 0), 0) << strerror(errno);
  }
  // Writes raw bytes from another thread (large ones exceed the socket buffer), then closes the
  // sending end when asked.
  void WriteRaw(std::string bytes, bool close_after) {
    // The lambda owns the bytes because the thread outlives this call. writer_ must not be
    // joinable here, so a test that writes again joins first.
    writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
      if (!bytes.empty()) sender_->Send(bytes.data(), bytes.size(), 0);
      if (close_after) shutdown(sender_->GetFD(), SHUT_WR);
    });
  }
  // Everything the sender wrote so far (it has finished).
  std::string Drain() {
    // With the write side shut, read returns 0 once the queued bytes are gone; otherwise the loop
    // would block. The sender cannot write afterwards.
    shutdown(sender_->GetFD(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read(receiver_->GetFD(), buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // For "user.a" and "v1" this is 4 + 6 + 8 + 2 = 20 bytes.
  static std::string Item(const std::string& name, const std::string& value) {
    return U32(static_cast<uint32_t>(name.size())) + name + U64(value.size()) + value;
  }

  std::unique_ptr<StandardSocket> sender_;
  std::unique_ptr<StandardSocket> receiver_;
  std::thread writer_;
  std::string file_;
};

TEST_F(StreamXattrStateTest, TwoAttributesOnTheWire) {
  SetLocal("user.a", "v1");
  SetLocal("user.bb", "v22");
  StreamXattrState state;
  state.path = file_;
  state.names = {"user.a", "user.bb"};
  ASSERT_EQ(StreamXattrState::StreamXattrFn(sender_.get(), &state), OrvuErr::OK);
  EXPECT_EQ(Drain(), Item("user.a", "v1") + Item("user.bb", "v22") + U32(0));
}

TEST_F(StreamXattrStateTest, SenderFailingOnItsSecondAttribute) {
  SetLocal("user.a", "v1");
  StreamXattrState state;
  state.path = file_;
  // The last name would succeed, so it shows that sending stops at the first failure.
  state.names = {"user.a", "user.missing", "user.a"};
  EXPECT_EQ(state.StreamXattr(sender_.get()), OrvuErr::NoDataAvailable);
  std::string name;
  std::vector<char> value;
  ASSERT_EQ(StreamXattrState::ReadNextXattr(receiver_.get(), name, value), OrvuErr::TryAgain);
  EXPECT_EQ(name, "user.a");
  EXPECT_EQ(std::string(value.begin(), value.end()), "v1");
  EXPECT_EQ(static_cast<int>(StreamXattrState::ReadNextXattr(receiver_.get(), name, value)), 3);
  // Nothing follows the failure marker.
  char rest;
  // The sending end is still open, so -1 means that nothing is queued; a closed end would give 0.
  EXPECT_EQ(recv(receiver_->GetFD(), &rest, 1, MSG_DONTWAIT), -1);
}

// The results as numbers: 22 for an attribute read, 0 for the end, 3 for the sender's failure, 27
// for a length over the limit and 20 for a NUL in the name. The limits are inclusive: 255 and
// 65536 pass, 256 and 65537 do not. The oversized value is announced but not sent, so the reader
// has to refuse on the length alone.
TEST_F(StreamXattrStateTest, ReaderLimits) {
  struct Case {
    const char* what;
    std::string wire;
    int want;
    std::string name;
    size_t value_len;
  } cases[] = {
      {"255 and 65536", Item(std::string(255, 'n'), std::string(65536, 'v')), 22, std::string(255, 'n'), 65536},
      {"256-byte name", U32(256) + std::string(256, 'n'), 27, "", 0},
      {"65537-byte value", U32(1) + "n" + U64(65537), 27, "", 0},
      {"sender failed", U32(0xFFFFFFFF), 3, "", 0},
      {"end", U32(0), 0, "", 0},
      {"NUL in the name", Item(std::string("a\0b", 3), "v"), 20, "", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRaw(c.wire, false);
    std::string name;
    std::vector<char> value;
    EXPECT_EQ(static_cast<int>(StreamXattrState::ReadNextXattr(receiver_.get(), name, value)), c.want);
    // After the join the whole case has been written, so the non-blocking drain below cannot stop
    // early and leave bytes for the next case.
    writer_.join();
    if (c.want == 22) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(value, std::vector<char>(c.value_len, 'v'));
    }
    // Whatever a refusal left unread goes, so the next case starts clean.
    if (c.want != 22 && c.want != 0 && c.want != 3) {
      char junk[512];
      while (recv(receiver_->GetFD(), junk, sizeof(junk), MSG_DONTWAIT) > 0) {
      }
    }
  }
  // A stream cut in the middle surfaces as the socket's exception.
  WriteRaw(U32(5) + "ab", true);
  std::string name;
  std::vector<char> value;
  // Five name bytes are announced, but two arrive before the stream ends.
  EXPECT_THROW(StreamXattrState::ReadNextXattr(receiver_.get(), name, value), SocketException);
}

// Empty values travel as a name and a zero length; each side logs the first one only.
TEST_F(StreamXattrStateTest, EmptyValues) {
  SetLocal("user.e1", "");
  SetLocal("user.e2", "");
  StreamXattrState state;
  state.path = file_;
  state.names = {"user.e1", "user.e2"};
  ASSERT_EQ(state.StreamXattr(sender_.get()), OrvuErr::OK);
  std::vector<std::pair<std::string, size_t>> got;
  for (int i = 0; i < 5; ++i) {
    std::string name;
    // The leftover byte shows that a zero length empties the caller's vector.
    std::vector<char> value{'x'};
    OrvuErr err = StreamXattrState::ReadNextXattr(receiver_.get(), name, value);
    if (err == OrvuErr::OK) break;
    ASSERT_EQ(static_cast<int>(err), 22);
    got.emplace_back(name, value.size());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"user.e1", 0}, {"user.e2", 0}}));
  EXPECT_EQ(log_.Count("Skip invalid xattr value name="), 2u) << log_.Read();
  EXPECT_EQ(log_.Count("Skip invalid xattr value name=user.e1"), 2u);
}

// With an entry the values come through the entry's inode: here a file of a real directory.
TEST_F(StreamXattrStateTest, StreamsTheAttributesOfAnEntry) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo file = NewFile(dir, "f");
  ASSERT_EQ(MdsXattr::SetXattr(&file, "user.one", {'1'}, 0), OrvuErr::OK);
  ASSERT_EQ(MdsXattr::SetXattr(&file, "system.posix_acl_access", {'a', 'c', 'l'}, 0), OrvuErr::OK);
  xattr::ListResult names = MdsXattr::ListXattr(&file);
  ASSERT_EQ(names.err, OrvuErr::OK);
  StreamXattrState state;
  // path stays unset here: entry_info selects where the values come from.
  state.entry_info = &file;
  state.names = names.names;
  ASSERT_EQ(state.StreamXattr(sender_.get()), OrvuErr::OK);
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 5; ++i) {
    std::string name;
    std::vector<char> value;
    OrvuErr err = StreamXattrState::ReadNextXattr(receiver_.get(), name, value);
    if (err == OrvuErr::OK) break;
    ASSERT_EQ(err, OrvuErr::TryAgain);
    got.emplace_back(name, std::string(value.begin(), value.end()));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"system.posix_acl_access", "acl"},
                                                                    {"user.one", "1"}}));
}

}  // namespace
