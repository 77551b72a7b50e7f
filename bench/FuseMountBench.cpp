// LIBS: orvu_testpeers orvu_testsupport mds_session mds_kv orvu_message orvu_toolkit
// The metadata loop of a small-file benchmark through the FUSE test mount: each client thread,
// in a directory of its own, creates its files (open O_CREAT|O_EXCL, fsetxattr of 256 bytes,
// close), then reads the attribute of each by name (getxattr), then unlinks them; ops/s per
// phase with 1 and 8 client threads. By default it starts the real orvu-mds with the test oss
// (the end-to-end cluster fixture) and mounts orvu-fuse-test, so it runs as root inside
// scripts/netns-run:
//   scripts/netns-run build/<cfg>/bench/FuseMountBench [--files=N] [--mount-threads=N]
// With --dir=PATH it runs the same loop in PATH instead (a local file system, another FUSE
// mount), the reference for the figures. Not a CTest case.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "tests/e2e/FuseClient.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestFuseMount.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace {

using e2e::kFuseBinary;

constexpr uint32_t kClientId = 84;
constexpr size_t kValueLen = 256;
constexpr int kMaxFiles = 100000;

struct Phases {
  double create = 0, stat = 0, remove = 0;  // ops/s
  int failures = 0;
};

// One run of the loop over threads threads, files each, below dir.
Phases RunLoop(const std::string& dir, int threads, int files) {
  const std::string run = dir + "/run" + std::to_string(threads) + "." + std::to_string(getpid());
  Phases out;
  if (mkdir(run.c_str(), 0755) != 0) {
    std::fprintf(stderr, "cannot make %s: %s\n", run.c_str(), std::strerror(errno));
    out.failures = 1;
    return out;
  }
  for (int t = 0; t < threads; ++t) {
    if (mkdir((run + "/t" + std::to_string(t)).c_str(), 0755) != 0) out.failures++;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> marks(4);
  std::barrier sync(threads, [&, phase = 0]() mutable noexcept { marks[phase++] = Clock::now(); });
  std::vector<int> failed(static_cast<size_t>(threads), 0);
  auto work = [&](int t) {
    const std::string base = run + "/t" + std::to_string(t) + "/f.";
    char buf[kValueLen];
    int& bad = failed[static_cast<size_t>(t)];
    // A value of its own per file, as the server's records are: ext4 shares one block between
    // files whose attributes are identical, and unlinking those frees nothing, which made the
    // local loop's unlink many times faster than any real record's.
    std::string value(kValueLen, 'v');
    sync.arrive_and_wait();
    for (int i = 0; i < files; ++i) {
      const std::string name = base + std::to_string(i);
      const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) {
        ++bad;
        continue;
      }
      const std::string tag = std::to_string(t) + "/" + std::to_string(i) + "/";
      value.replace(0, tag.size(), tag);
      if (fsetxattr(fd, "user.bench", value.data(), value.size(), 0) != 0) ++bad;
      if (close(fd) != 0) ++bad;
    }
    sync.arrive_and_wait();
    for (int i = 0; i < files; ++i) {
      if (getxattr((base + std::to_string(i)).c_str(), "user.bench", buf, sizeof(buf)) != kValueLen) ++bad;
    }
    sync.arrive_and_wait();
    for (int i = 0; i < files; ++i) {
      if (unlink((base + std::to_string(i)).c_str()) != 0) ++bad;
    }
    sync.arrive_and_wait();
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (std::thread& th : pool) th.join();
  for (int t = 0; t < threads; ++t) rmdir((run + "/t" + std::to_string(t)).c_str());
  rmdir(run.c_str());
  const double ops = static_cast<double>(threads) * files;
  auto rate = [&](int from) {
    const double s = std::chrono::duration<double>(marks[static_cast<size_t>(from) + 1] - marks[static_cast<size_t>(from)]).count();
    return s > 0 ? ops / s : 0;
  };
  out.create = rate(0);
  out.stat = rate(1);
  out.remove = rate(2);
  for (int f : failed) out.failures += f;
  return out;
}

bool Report(const char* what, const std::string& dir, int files) {
  bool ok = true;
  for (int threads : {1, 8}) {
    const Phases p = RunLoop(dir, threads, files);
    std::printf("%-10s threads=%d files/thread=%d  create+fsetxattr+close %8.0f/s  getxattr %8.0f/s  unlink %8.0f/s%s\n",
                what, threads, files, p.create, p.stat, p.remove, p.failures ? "  (FAILURES)" : "");
    std::fflush(stdout);
    if (p.failures) {
      std::fprintf(stderr, "%s: %d calls failed\n", what, p.failures);
      ok = false;
    }
  }
  return ok;
}

bool Value(const std::string& arg, const char* key, std::string* out) {
  const std::string prefix = std::string("--") + key + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  *out = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 500;
  std::string dir, mount_threads = "8", text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (Value(arg, "files", &text)) {
      files = std::atoi(text.c_str());
    } else if (Value(arg, "dir", &dir) || Value(arg, "mount-threads", &mount_threads)) {
    } else {
      std::fprintf(stderr, "usage: FuseMountBench [--files=N] [--mount-threads=N] [--dir=PATH]\n");
      return 2;
    }
  }
  if (files <= 0 || files > kMaxFiles) {
    std::fprintf(stderr, "--files must be 1..%d\n", kMaxFiles);
    return 2;
  }
  if (!dir.empty()) return Report("reference", dir, files) ? 0 : 1;

  if (!e2e::MdsCluster::InNamespace()) {
    std::printf("FuseMountBench starts real servers: run it inside scripts/netns-run (as root)\n");
    return 0;
  }
  if (kFuseBinary[0] == '\0' || access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("FuseMountBench needs orvu-fuse-test (libfuse3-dev) and /dev/fuse\n");
    return 0;
  }
  e2e::MdsCluster::Options options;
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
  };
  // New directories get entry ids made at run time, whose hash directories must exist (and those
  // of the renamed-open store, where hard-linked files go).
  options.seed = [](unsigned, const std::string& meta) {
    return e2e::SeedHashDirs(meta, {"dentries", "inodes", "replica/rof"});
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster: %s\n", cluster.error().c_str());
    return 1;
  }
  const std::string chunks = cluster.dir() + "/chunks";
  cluster.oss().UseChunkFiles(chunks);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  bool ok = false;
  {
    testpeers::TestFuseMount mount(kFuseBinary, e2e::FuseClientArgs(cluster, kClientId, chunks, mount_threads),
                                   cluster.dir() + "/fuse.err");
    if (!mount.ok()) {
      std::fprintf(stderr, "mount: %s\n", mount.why().c_str());
    } else {
      ok = Report("mount", mount.dir(), files);
    }
  }
  cluster.StopAll();
  return ok ? 0 : 1;
}
