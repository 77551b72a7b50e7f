// The metadata directory: check and lock, identity files, the on-disk trees, the rebuild mark
// and the open-file limit.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/PoolStore.h"
#include "common/config/Config.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/StringTk.h"
#include "mds/app/App.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreRecycleFiles.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The first line of a file, trimmed; empty when the file has none or cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return "";
  return StringTk::trim(line);
}

// Key in the default column family, value "1": this directory's root was made or found once.
// It outlives the root, so a start can tell a directory that never served from one whose root
// went.
constexpr const char* kAppRootMadeKey = "root_made";

bool RootWasMade(MetaKV* kv) {
  std::string value;
  return kv != nullptr && kv->Get(kv::kCfDefault, kAppRootMadeKey, &value) == OrvuErr::OK;
}

void NoteRootMade(MetaKV* kv) {
  if (kv == nullptr || RootWasMade(kv)) return;
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, kAppRootMadeKey, "1", LocalKV::kPut);
  const OrvuErr err = kv->WriteBatch(items, true);
  // Without the note a later start with the root gone makes a new one, as before the note.
  if (err != OrvuErr::OK) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to note the root err={}", OrvuErrToStr(err));
}

}  // namespace

void App::PreinitStorage() {
  const std::string configured = config_->mds_data_dir.Val();
  meta_dir_ = Path(configured).str();
  if (meta_dir_.empty()) throw InvalidConfigException("No mds dir specified");
  if (meta_dir_[0] != '/') throw InvalidConfigException("mds dir should be absolute:" + meta_dir_);
  if (!StorageTk::IsOssFormatFileExists(meta_dir_)) {
    // The server never lays one out itself: the message names the tool that does.
    throw InvalidConfigException("mds dir not initialized: " + meta_dir_ +
                                 " (lay it out with orvu-mds-format)");
  }
  if (!StorageTk::CreatePathOnDisk(Path(meta_dir_), false)) {
    throw InvalidConfigException("Failed to create mds dir: " + meta_dir_);
  }
  dir_lock_fd_ = StorageTk::WorkingDirLock(configured);
  if (dir_lock_fd_ == -1) throw InvalidConfigException("Failed to lock mds dir: " + meta_dir_);
}

void App::initLocalNodeIDs(std::string& name, unsigned& id) {
  // The first line of the file names the node; an empty first line means "no name given", so the
  // host name applies rather than whatever line follows.
  const std::string name_file = fmt::format("{}/{}", meta_dir_, kNodeNameFile);
  if (Exists(name_file)) name = FirstLine(name_file);
  if (name.empty()) {
    struct utsname host;
    if (uname(&host) == 0) name = host.nodename;
  }
  uint32_t stored = 0;
  StorageTk::ReadNodeIDFile(meta_dir_, kNodeIdFile, &stored);
  id = stored;
}

void App::initLocalNodeNumIDFile(unsigned id) {
  StorageTk::CreateNodeIDFile(meta_dir_, kNodeIdFile, id & 0xFFFF);
}

void App::InitStorage(bool& isNewStorage) {
  if (chdir(meta_dir_.c_str()) != 0) {
    throw InvalidConfigException(fmt::format("Failed to chdir to={} err={}", meta_dir_, strerror(errno)));
  }
  if (!StorageTk::CreateDiskCheckFile(meta_dir_)) throw InvalidConfigException("Failed to create check file");
  if (!StorageTk::CreateOsdFormatFile(meta_dir_, kFormatVersion, nullptr)) {
    throw InvalidConfigException("Failed to create format file");
  }

  if (HasRebuildMarkFile()) {
    isNewStorage = true;
  } else if (Exists("dentries")) {
    isNewStorage = false;
  } else {
    if (!CreateRebuildMarkFile()) throw InvalidConfigException("Failed to create rebuild mark");
    isNewStorage = true;
  }

  const uint32_t mode = StorageTk::kDefaultDirMode;
  auto make_dir = [&mode](const Path& dir) {
    if (!StorageTk::CreatePathOnDisk(dir, false, &mode)) {
      throw InvalidConfigException("Unable to create dir " + dir.str());
    }
  };

  dentries_path_ = std::make_unique<Path>("dentries");
  StorageTk::InitHashPaths(*dentries_path_, kHashDirs, kHashDirs);
  mirror_dentries_path_ = std::make_unique<Path>("replica/dentries");
  StorageTk::InitHashPaths(*mirror_dentries_path_, kHashDirs, kHashDirs);
  inodes_path_ = std::make_unique<Path>("inodes");
  make_dir(*inodes_path_);
  StorageTk::InitHashPaths(*inodes_path_, kHashDirs, kHashDirs);
  mirror_inodes_path_ = std::make_unique<Path>("replica/inodes");
  make_dir(*mirror_inodes_path_);
  StorageTk::InitHashPaths(*mirror_inodes_path_, kHashDirs, kHashDirs);
  mirror_rof_path_ = std::make_unique<Path>("replica/rof");
  make_dir(*mirror_rof_path_);
  StorageTk::InitHashPaths(*mirror_rof_path_, kHashDirs, kHashDirs);
  stale_path_ = std::make_unique<Path>(".stale");
  if (!StorageTk::CreatePathOnDisk(*stale_path_, false, &mode)) {
    throw InvalidConfigException("Failed to create stale dir");
  }

  IncreaseRlimitNrFd(config_.get());
}

bool App::CreateRebuildMarkFile() {
  const std::string path = fmt::format("{}/{}", meta_dir_, kRebuildMarkFile);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0664);
  if (fd < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create rebuildmark err={}", strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

void App::RemoveRebuildMarkFile() {
  const std::string path = fmt::format("{}/{}", meta_dir_, kRebuildMarkFile);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink rebuildmark err={}", strerror(errno));
  }
}

bool App::HasRebuildMarkFile() { return Exists(fmt::format("{}/{}", meta_dir_, kRebuildMarkFile)); }

void App::InitRootDir(unsigned id) {
  meta_store_ = std::make_shared<MetaStore>();
  session_file_ops_.Attach(meta_store_.get());
  recycle_files_ = std::make_unique<MetaStoreRecycleFiles>(meta_store_.get());
  disposal_refs_ = NewDisposalRefs(meta_store_);

  // The mirrored root first: a root converted to mirrored must not be found in the plain tree.
  DirInodeCache::DirRefContext mirrored_ctx;
  mirrored_ctx.id = kRootDirId;
  mirrored_ctx.mirrored = true;
  root_dir_ = meta_store_->RefDir(mirrored_ctx, false).dir;
  // The failed mirrored lookup must not make the plain one count as mirrored.
  DirInodeCache::DirRefContext plain_ctx;
  plain_ctx.id = kRootDirId;
  if (!root_dir_) root_dir_ = meta_store_->RefDir(plain_ctx, false).dir;

  if (root_dir_) {
    // Also for a root made before the note existed.
    NoteRootMade(meta_kv_.get());
    const uint32_t owner = root_dir_->GetOwnerMds();
    bool mirrored = false;
    {
      std::shared_lock lock(root_dir_->lock());
      mirrored = root_dir_->IsMirrored();
    }
    if (owner == 0) return;
    if (mds_nodes_ && mds_nodes_->SetRootNodeID(owner, false, mirrored)) {
      uint32_t owner_group = owner;
      if (mirrored) owner_group = mds_mirror_map_ ? mds_mirror_map_->GetGroup(static_cast<uint16_t>(owner)).master : 0;
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Loaded root dir local={} owner={} owner_group={} mirrored={}", id,
               owner_group, owner, mirrored);
    }
    return;
  }

  // A directory whose root was there once served a namespace below it, which a new empty root
  // would hide: whether to restore the old one is an operator's call. A store being refilled
  // from its buddy (rebuild mark) gets its namespace from there.
  if (RootWasMade(meta_kv_.get()) && !HasRebuildMarkFile()) {
    throw InvalidConfigException("Root dir missing in an mds dir that served before: not making a new one (restore "
                                 "the root inode, or start from a fresh dir)");
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Will create new root");
  const uint32_t chunk = config_ && config_->stripe_size.Val() != 0 ? config_->stripe_size.Val() : 524288;
  const uint32_t count = config_ && config_->stripe_count.Val() != 0 ? config_->stripe_count.Val() : 4;
  Raid0Pattern pattern(chunk, PoolStore::DEFAULT_POOL_ID, count);
  DirInode root(kRootDirId, 040777, 0, 0, 0, 0, 0, pattern, false, false, false, 0);
  root.SetParentInfo("", 0);
  OrvuErr err = meta_store_->MakeDir(root);
  if (err == OrvuErr::OK) {
    DirInodeCache::DirRefContext created_ctx;
    created_ctx.id = kRootDirId;
    DirRefOut ref = meta_store_->RefDir(created_ctx, false);
    root_dir_ = ref.dir;
    err = ref.err;
  }
  if (!root_dir_) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to create root err={}", OrvuErrToStr(err));
    throw InvalidConfigException("Failed to create root");
  }
  NoteRootMade(meta_kv_.get());
}

void App::IncreaseRlimitNrFd(ICommonConfig* config) {
  const uint64_t configured = config ? config->rlimit_nofile.Val() : 0;
  const uint64_t wanted = configured > kMinRlimitNofile ? configured : kMinRlimitNofile;
  std::function<int(struct rlimit*)> get = host_env_.get_nofile;
  if (!get) get = [](struct rlimit* r) { return getrlimit(RLIMIT_NOFILE, r); };
  std::function<int(const struct rlimit*)> set = host_env_.set_nofile;
  if (!set) set = [](const struct rlimit* r) { return setrlimit(RLIMIT_NOFILE, r); };
  std::function<uint64_t()> nr_open = host_env_.nr_open;
  if (!nr_open) {
    nr_open = [] {
      uint64_t value = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> value;
      return value;
    };
  }
  struct rlimit current {};
  if (get(&current) != 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to getrlimit(NOFILE) err={}", err);
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to increase rlimit_nofile old={} new={} err={}", 0, wanted,
             strerror(err));
    return;
  }
  const uint64_t old_cur = current.rlim_cur;
  if (old_cur >= wanted) return;
  // The wanted limit first; then the kernel's ceiling (above it even root is refused); then,
  // without the privilege to raise the hard limit, the hard limit itself.
  const uint64_t ceiling = nr_open();
  std::vector<uint64_t> tries = {wanted};
  if (ceiling != 0 && ceiling < wanted) tries.push_back(ceiling);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < tries.back()) tries.push_back(current.rlim_max);
  int err = 0;
  for (uint64_t limit : tries) {
    if (limit <= old_cur) break;
    struct rlimit raised {};
    raised.rlim_cur = limit;
    raised.rlim_max = current.rlim_max != RLIM_INFINITY && current.rlim_max > limit ? current.rlim_max : limit;
    if (current.rlim_max == RLIM_INFINITY) raised.rlim_max = RLIM_INFINITY;
    if (set(&raised) == 0) {
      if (limit < wanted) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo,
                 "Raised rlimit_nofile old={} new={}, the most this host allows (wanted={} fs.nr_open={})", old_cur,
                 limit, wanted, ceiling);
      }
      return;
    }
    err = errno;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Kept rlimit_nofile={}, the most this host allows (wanted={} fs.nr_open={} err={})",
           old_cur, wanted, ceiling, strerror(err));
}
