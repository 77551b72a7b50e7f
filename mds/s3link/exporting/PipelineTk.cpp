/*
 * Holds the stop tests, record key texts, path check and small wrappers that the pipeline's
 * threads share. The stop tests all start from AppThread, so they agree on what counts as a living
 * application.
 */
#include "mds/s3link/exporting/PipelineTk.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "common/net/message/s3link/BucketLink.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Path.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/RPC.h"
#include "mds/sync/SyncApp.h"

namespace s3link::exporting {

namespace {

// The cast gives null both for an unset app and for one that is not a Thread, so either reads as
// gone.
Thread* AppThread(const BucketLinkOps& ops) { return dynamic_cast<Thread*>(ops.cluster_map.app); }

}  // namespace

bool AppGone(const BucketLinkOps& ops) { return AppThread(ops) == nullptr; }

// False when the application is gone, so callers that must tell the two apart test AppGone as
// well.
bool AppTerminating(const BucketLinkOps& ops) {
  Thread* app = AppThread(ops);
  return app != nullptr && app->IsTerminating();
}

bool KeepGoing(const BucketLinkOps& ops) {
  Thread* app = AppThread(ops);
  return app != nullptr && !app->IsTerminating() && ops.KeepRunning();
}

bool InRemovalMode(const BucketLink& link) {
  return link.subscribe_cfg.subscribe_byte1 != 0 && link.subscribe_cfg.subscribe_byte2 == 2;
}

std::string LinkPrefix(const BucketLink& link) { return fmt::format("{}:", link.id); }

std::string RunPrefix(const BucketLink& link) { return fmt::format("{}:{}:", link.id, link.history.start_time); }

// With the prefix "7:1700:", entry "A", parent "B" and name "f", the key is "7:1700:A#B#f".
std::string RecordKey(const std::string& run_prefix, const EntryInfo& entry) {
  return run_prefix + entry.entry_id + "#" + entry.parent_entry_id + "#" + entry.file_name;
}

// With base "/a/b", "/a/bc/f" fails on the character after the base, and "/a/b/" is too short.
bool IsBelowLinkDir(const std::string& path, const std::string& dir) {
  const std::string base = Path(dir).str();
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/') {
    return false;
  }
  std::string_view rest(path);
  rest.remove_prefix(base.size() + 1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    // Rejects "/a/b/x/../y" at its second element, and "/a/b/x/" at the empty one after the last
    // slash.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Takes link_lock itself, so a thread already holding it must not call this.
std::string LinkText(const BucketLink& link) {
  std::shared_lock lock(link.link_lock);
  return link.ToStr();
}

void Pause(int seconds) {
  // The test also keeps a negative value from becoming a huge unsigned pause.
  if (seconds > 0) PauseBeforeRetry(static_cast<unsigned>(seconds));
}

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace s3link::exporting
