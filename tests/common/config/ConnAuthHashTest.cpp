/*
 * Checks how an authentication file becomes a 64-bit hash, how that hash reaches the loaded
 * configuration, and how two hashes are compared. Files are written to a scratch directory and
 * hashed through InitConnAuthHash, then the same bytes go straight to ConnAuthHashOf, so the file
 * path and the bare function must agree. A hash of 0 stands for no authentication.
 */
#include "common/config/ConnAuthHash.h"

#include <gtest/gtest.h>

#include <string>

#include "common/config/AbstractConfig.h"
#include "common/toolkit/NamedException.h"
#include "tests/common/config/ConfigTestUtil.h"

namespace {

// Byte i depends on i alone (0, 14, 30, ...), so a shorter pattern is a prefix of a longer one.
// Pattern(1025) and Pattern(5000) share their first 1024 bytes and must hash alike.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * i + 13 * i) % 251);
  return bytes;
}

TEST(ConnAuthHashTest, AuthFileHash) {
  ScratchDir dir;
  struct Case {
    std::string content;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"abcd", 0x516b8b4403a3477cull},  // two 2-byte halves
      {"secret7", 0xc02de404b664aeb0ull},
      {std::string("\x80\xff\x7f\x01\xfe", 5), 0x34e99c25bcf38671ull},
      {Pattern(5000), 0xc73bdd3c37006666ull},  // only the first 1024 bytes count
      {Pattern(1025), 0xc73bdd3c37006666ull},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("auth", c.content);
    uint64_t hash = 0;
    AbstractConfig::InitConnAuthHash(path, &hash);
    EXPECT_EQ(hash, c.hash) << c.content.size() << " bytes";
    // The file reader stops at 1024 bytes by itself, but here the length is the caller's, so it is
    // cut to match.
    EXPECT_EQ(cfg::ConnAuthHashOf(c.content.data(), std::min<size_t>(c.content.size(), 1024)), c.hash);
  }
}

TEST(ConnAuthHashTest, AuthFileFailures) {
  ScratchDir dir;
  // Starts at a value other than 0, so the check below shows that an empty path really writes 0.
  uint64_t hash = 77;
  AbstractConfig::InitConnAuthHash("", &hash);
  EXPECT_EQ(hash, 0u) << "no file: authentication off";

  struct Case {
    std::string path;
    std::string message;
  };
  // Three bytes are already reported as empty, while the four bytes of "abcd" above are hashed.
  const std::string short_file = dir.Write("short", "abc");
  const std::string absent = dir.Path("absent");
  // An empty name gives the scratch directory itself. It can be opened but not read, which reaches
  // the read error instead of the open error.
  const std::string directory = dir.Path("");
  const std::vector<Case> cases = {
      {short_file, "Auth file is empty: " + short_file},
      {absent, "Unable to open " + absent + " (SysErr: No such file or directory)"},
      {directory, "Unable to read " + directory + " (SysErr: Is a directory)"},
  };
  for (const Case& c : cases) {
    try {
      AbstractConfig::InitConnAuthHash(c.path, &hash);
      ADD_FAILURE() << c.path;
    } catch (const InvalidConfigException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ConnAuthHashTest, LoadedIntoTheConfiguration) {
  ScratchDir dir;
  auto config = LoadConfig(dir, {"conn_auth_file=" + dir.Write("auth", "secret7")});
  EXPECT_EQ(config->conn_auth_hash, 0xc02de404b664aeb0ull);
  EXPECT_EQ(LoadConfig(dir, {})->conn_auth_hash, 0u);
}

TEST(ConnAuthHashTest, ComparisonMatchesOnlyTheSameValue) {
  const uint64_t local = 0xc02de404b664aeb0ull;
  EXPECT_TRUE(cfg::ConnAuthHashEquals(local, local));
  EXPECT_TRUE(cfg::ConnAuthHashEquals(0, 0));
  // Flips each of the 64 bits in turn, so a comparison that ignored part of the value would show
  // up.
  for (int bit = 0; bit < 64; ++bit) {
    EXPECT_FALSE(cfg::ConnAuthHashEquals(local, local ^ (1ull << bit))) << bit;
  }
  EXPECT_FALSE(cfg::ConnAuthHashEquals(local, 0));
  EXPECT_FALSE(cfg::ConnAuthHashEquals(0, ~0ull));
}

}  // namespace
