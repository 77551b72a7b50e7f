// The FUSE test client's data path: bytes written through it land in the chunk files at the
// lengths the storage side's truncation arithmetic gives, read back the same, holes read as
// zeros, and ids that would lead out of the chunk directory name no file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "tests/peers/fuse/ChunkData.h"

namespace {

using fusetest::FileLayout;

class ChunkDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvu-chunkdata-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  FileLayout Layout(uint32_t chunk, std::vector<uint16_t> targets, const std::string& eid) {
    return FileLayout{dir_, chunk, std::move(targets), &path_, eid};
  }
  int64_t SizeOf(uint16_t target, const std::string& eid) {
    struct stat st {};
    const std::string file = fusetest::ChunkFilePath(dir_, target, path_, eid);
    return stat(file.c_str(), &st) == 0 ? st.st_size : 0;
  }

  std::string dir_;
  PathInfo path_{1000, "1A2000366B2C3D4"};
};

// The lengths of a file of length p as the storage servers cut it, one per stripe position.
std::vector<int64_t> TruncLengths(int64_t p, uint32_t chunk, size_t n) {
  Raid0Pattern pattern(chunk, 1, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) pattern.MutableStripeOsds().push_back(static_cast<uint16_t>(101 + i));
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(MsgHelperTrunc::getNodeLocalTruncPos(p, pattern, i));
  return out;
}

TEST_F(ChunkDataTest, FileLengthInvertsTheStorageTruncation) {
  constexpr uint32_t kMiB = 1 << 20;
  // The storage side's own worked example, then every kind of end: empty, inside the first
  // chunk, on and around chunk and row edges, several rows.
  EXPECT_EQ(TruncLengths(5500000, kMiB, 4), (std::vector<int64_t>{2097152, 1305696, 1048576, 1048576}));
  EXPECT_EQ(fusetest::FileLength({2097152, 1305696, 1048576, 1048576}, kMiB), 5500000);
  for (size_t n : {1u, 2u, 3u, 4u}) {
    for (int64_t p : {int64_t{0}, int64_t{1}, int64_t{4095}, int64_t{4096}, int64_t{4097}, int64_t{3 * 4096},
                      int64_t{4 * 4096 - 1}, int64_t{4 * 4096 + 1}, int64_t{11 * 4096 + 17}}) {
      EXPECT_EQ(fusetest::FileLength(TruncLengths(p, 4096, n), 4096), p) << "n=" << n << " p=" << p;
    }
  }
  EXPECT_EQ(fusetest::FileLength({}, 4096), 0);
  EXPECT_EQ(fusetest::FileLength({10}, 3000), 0) << "no power of two: no layout";
}

TEST_F(ChunkDataTest, WrittenBytesLieWhereTheStorageServersCutAndReadBack) {
  constexpr uint32_t kChunk = 4096;
  const std::vector<uint16_t> targets = {101, 102, 103};
  for (int64_t p : {int64_t{5}, int64_t{kChunk}, int64_t{kChunk + 1}, int64_t{7 * kChunk + 333}}) {
    SCOPED_TRACE(p);
    const std::string eid = "E" + std::to_string(p);
    std::string data(static_cast<size_t>(p), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / kChunk) % 26);
    const FileLayout layout = Layout(kChunk, targets, eid);
    int32_t maxidx = -1;
    // Two writes, the second one crossing chunk edges.
    const size_t first = data.size() / 3;
    ASSERT_EQ(fusetest::WriteData(layout, 0, data.data(), first, &maxidx), static_cast<long>(first));
    ASSERT_EQ(fusetest::WriteData(layout, static_cast<int64_t>(first), data.data() + first, data.size() - first,
                                  &maxidx),
              static_cast<long>(data.size() - first));
    const std::vector<int64_t> want = TruncLengths(p, kChunk, targets.size());
    for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(SizeOf(targets[i], eid), want[i]) << "target " << i;
    EXPECT_EQ(maxidx, p > 2 * kChunk ? 2 : static_cast<int32_t>((p - 1) / kChunk));
    EXPECT_EQ(fusetest::DataLength(layout), p);
    std::vector<char> back;
    ASSERT_EQ(fusetest::ReadData(layout, 0, data.size() + 100, &back), p);
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
    ASSERT_EQ(fusetest::ReadData(layout, p - 1, 10, &back), 1);
    EXPECT_EQ(back[0], data.back());
    EXPECT_EQ(fusetest::ReadData(layout, p, 10, &back), 0);
  }
}

TEST_F(ChunkDataTest, HolesReadAsZeros) {
  constexpr uint32_t kChunk = 4096;
  const FileLayout layout = Layout(kChunk, {101, 102}, "H1");
  int32_t maxidx = -1;
  ASSERT_EQ(fusetest::WriteData(layout, 3 * kChunk + 5, "xyz", 3, &maxidx), 3);
  EXPECT_EQ(maxidx, 1);
  EXPECT_EQ(fusetest::DataLength(layout), 3 * kChunk + 8);
  std::vector<char> back;
  ASSERT_EQ(fusetest::ReadData(layout, 0, 4 * kChunk, &back), 3 * kChunk + 8);
  EXPECT_EQ(std::string(back.end() - 3, back.end()), "xyz");
  EXPECT_EQ(std::string(back.begin(), back.end() - 3), std::string(3 * kChunk + 5, '\0'));
  EXPECT_EQ(fusetest::ReadData(layout, -1, 1, &back), -EINVAL);
  EXPECT_EQ(fusetest::WriteData(layout, -1, "x", 1, &maxidx), -EINVAL);
}

TEST_F(ChunkDataTest, ChunkFilesLieBelowTheDirectoryOnly) {
  EXPECT_EQ(fusetest::ChunkFilePath(dir_, 101, path_, "1A3000366B2C3D4"),
            dir_ + "/101/" + StorageTk::GetFileChunkPath(&path_, "1A3000366B2C3D4"));
  EXPECT_EQ(fusetest::ChunkFilePath(dir_, 101, path_, "1A3000366B2C3D4"),
            dir_ + "/101/3E8/66B2/C/1A2000366B2C3D4/1A3000366B2C3D4");
  const PathInfo up{5, ".."};
  EXPECT_EQ(fusetest::ChunkFilePath(dir_, 101, up, "x"), "");
  EXPECT_EQ(fusetest::ChunkFilePath(dir_, 101, path_, ".."), "");
  EXPECT_EQ(fusetest::ChunkFilePath("", 101, path_, "x"), "");
  // A layout that leads out writes nothing and says so.
  const FileLayout escape = Layout(4096, {101}, "../../x");
  int32_t maxidx = -1;
  EXPECT_EQ(fusetest::WriteData(escape, 0, "x", 1, &maxidx), -EIO);
  EXPECT_EQ(maxidx, -1);
}

}  // namespace
