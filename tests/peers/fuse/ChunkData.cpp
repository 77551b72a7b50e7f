/*
 * Stores and reads file contents as chunk files striped over target directories on the local file
 * system. SplitRange cuts a byte range into pieces that each lie in one chunk of one target, and
 * ChunkFilePath names the file for a piece; WriteData and ReadData run ordinary positioned I/O
 * over them. The file length is not stored: DataLength derives it from the chunk file sizes
 * through FileLength, and ReadData clips to it. Failures come back as negative errno values.
 */
#include "tests/peers/fuse/ChunkData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/net/message/PathInfo.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/MsgHelperTrunc.h"

namespace fusetest {

namespace {

// Zero is excluded by hand, as it would pass the bit test.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Closes its descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// With chunk 4096, two targets, offset 5000 and length 5000, the first piece takes 3192 bytes up
// to 8192 on index 1, and the second takes the other 1808 on index 0. An empty result means either
// a zero length or unusable input, which the caller has to tell apart.
std::vector<ChunkPiece> SplitRange(int64_t off, size_t len, uint32_t chunk, const std::vector<uint16_t>& targets) {
  std::vector<ChunkPiece> out;
  if (!PowerOfTwo(chunk) || targets.empty() || off < 0) return out;
  const int64_t c = chunk;
  const auto n = static_cast<int64_t>(targets.size());
  int64_t pos = off;
  size_t left = len;
  while (left > 0) {
    // The mask equals a remainder because chunk was checked to be a power of two.
    const int64_t in_chunk = pos & (c - 1);
    const size_t take = std::min<size_t>(left, static_cast<size_t>(c - in_chunk));
    ChunkPiece p;
    p.index = static_cast<uint32_t>((pos / c) % n);
    p.target = targets[p.index];
    p.local_off = MsgHelperTrunc::getNodeLocalOffset(pos, c, static_cast<unsigned long>(n), p.index);
    p.file_off = pos;
    p.len = take;
    out.push_back(p);
    pos += static_cast<int64_t>(take);
    left -= take;
  }
  return out;
}

// Each chunk file's last byte is mapped back to its file offset and the furthest one wins. With
// chunk 4096 and lengths 4196 and 4096, the first file ends at 8192 + 99 + 1 = 8292 and the second
// at 8192, giving 8292. The lengths must be in stripe order.
int64_t FileLength(const std::vector<int64_t>& local_lengths, uint32_t chunk) {
  if (!PowerOfTwo(chunk) || local_lengths.empty()) return 0;
  const int64_t c = chunk;
  const auto n = static_cast<int64_t>(local_lengths.size());
  int64_t end = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t len = local_lengths[static_cast<size_t>(i)];
    if (len <= 0) continue;
    // The last byte the chunk file holds: row r of the stripe, w bytes into its chunk.
    const int64_t row = (len - 1) / c, w = (len - 1) % c;
    end = std::max(end, row * n * c + i * c + w + 1);
  }
  return end;
}

std::string ChunkFilePath(const std::string& dir, uint16_t target, const PathInfo& path, const std::string& eid) {
  if (dir.empty()) return {};
  const std::string rel = StorageTk::GetFileChunkPath(&path, eid);
  // The ids come from the server: a path that would leave the directory names no file.
  if (rel.empty() || rel.front() == '/') return {};
  // Compares whole path components, so a name that merely contains two dots is accepted.
  for (const auto& part : std::filesystem::path(rel)) {
    if (part == "..") return {};
  }
  return dir + "/" + std::to_string(target) + "/" + rel;
}

long WriteData(const FileLayout& layout, int64_t off, const char* data, size_t size, int32_t* maxidx) {
  if (layout.path == nullptr) return -EIO;
  if (off < 0) return -EINVAL;
  std::vector<ChunkPiece> pieces = SplitRange(off, size, layout.chunk, layout.targets);
  // Pieces are missing although there is data: the layout is unusable. A write of size 0 passes
  // and returns 0.
  if (pieces.empty() && size > 0) return -EIO;
  size_t done = 0;
  for (const ChunkPiece& p : pieces) {
    const std::string file = ChunkFilePath(layout.dir, p.target, *layout.path, layout.eid);
    if (file.empty()) return -EIO;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    if (ec) return -EIO;
    Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return -errno;
    size_t at = 0;
    while (at < p.len) {
      const ssize_t n = pwrite(fd.get(), data + done + at, p.len - at, p.local_off + static_cast<int64_t>(at));
      if (n < 0 && errno == EINTR) continue;
      // Once bytes have been written, counting earlier pieces, the short count is returned in
      // place of the error.
      if (n <= 0) return done + at > 0 ? static_cast<long>(done + at) : (n < 0 ? -errno : -EIO);
      at += static_cast<size_t>(n);
    }
    done += p.len;
    // Only ever raised, and only after a whole piece was written, so the caller's starting value
    // matters.
    if (maxidx != nullptr) *maxidx = std::max(*maxidx, static_cast<int32_t>(p.index));
  }
  return static_cast<long>(done);
}

int64_t DataLength(const FileLayout& layout) {
  if (layout.path == nullptr) return -EIO;
  std::vector<int64_t> lengths;
  for (uint16_t target : layout.targets) {
    const std::string file = ChunkFilePath(layout.dir, target, *layout.path, layout.eid);
    if (file.empty()) return -EIO;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) {
      lengths.push_back(st.st_size);
    } else if (errno == ENOENT) {
      // A missing chunk file still takes its slot, because FileLength derives the stripe position
      // from the index.
      lengths.push_back(0);
    } else {
      return -errno;
    }
  }
  return FileLength(lengths, layout.chunk);
}

long ReadData(const FileLayout& layout, int64_t off, size_t size, std::vector<char>* out) {
  out->clear();
  if (off < 0) return -EINVAL;
  const int64_t length = DataLength(layout);
  if (length < 0) return static_cast<long>(length);
  if (off >= length) return 0;
  size = std::min<size_t>(size, static_cast<size_t>(length - off));
  // Zero-filled up front, so missing chunk files and short ones read as zeros without further
  // work. The return value is therefore the full clipped size, holes included.
  out->assign(size, '\0');
  for (const ChunkPiece& p : SplitRange(off, size, layout.chunk, layout.targets)) {
    const std::string file = ChunkFilePath(layout.dir, p.target, *layout.path, layout.eid);
    Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;  // a hole
      return -errno;
    }
    // Pieces are placed by file offset, so a skipped hole does not shift the ones after it.
    char* dst = out->data() + (p.file_off - off);
    size_t at = 0;
    while (at < p.len) {
      const ssize_t n = pread(fd.get(), dst + at, p.len - at, p.local_off + static_cast<int64_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      if (n == 0) break;  // the rest of the piece is a hole
      at += static_cast<size_t>(n);
    }
  }
  return static_cast<long>(size);
}

}  // namespace fusetest
