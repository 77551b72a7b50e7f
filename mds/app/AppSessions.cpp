// The session store files: written after the modules stopped, read before they start, removed
// once they run. A missing "sessions" file tells the next start that this run ended uncleanly.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/toolkit/Log.h"
#include "mds/app/App.h"
#include "mds/session/SessionStore.h"

namespace {

// Saves, loads and removes the session stores by walking one table, whose rows name the file, the
// store, the node type and the messages. The mirrored store is split over two files, one for
// client and one for mds sessions, while the other store has a single file. storeSessions removes
// the "sessions" file if any part failed, restoreSessions loads the files that exist, and
// deleteSessionFiles clears them all. Paths are built from meta_dir_, so it must be set first.
struct SessionFileRow {
  const char* name;
  bool mirrored;
  NodeType type;
  const char* overwriting;
  const char* storeFailed;
  const char* restoreFailed;
  const char* removeFailed;
};

// The "sessions" row must stay first, as storeSessions takes its removal message from kRows[0].
// restoreSessions counts on three rows, so a new row needs its loops and array changed too. Each
// storeFailed text needs one placeholder, for the path.
constexpr SessionFileRow kRows[] = {
    {App::kSessionsFile, false, NodeType::kClient, "Overwriting existing session file",
     "Failed to store all sessions. path={}", "Failed to restore all sessions", "Failed to remove sessions file"},
    {App::kMirroredClientSessionsFile, true, NodeType::kClient, "Overwriting existing mirror client session file",
     "Failed to store all mirror client sessions to file. mcpath={}", "Failed to restore all mirror client sessions",
     "Failed to remove mirror client sessions file"},
    {App::kMirroredMetaSessionsFile, true, NodeType::kMds, "Overwriting existing mirror mds sessions file",
     "Failed to store all mirror mds sessions to file. mmpath={}", "Failed to restore all mirror mds sessions",
     "Failed to remove mirror mds sessions file"},
};

// False also when the path cannot be searched, not just when the file is missing.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

bool App::storeSessions() {
  bool all = true;
  for (const SessionFileRow& row : kRows) {
    const std::string path = meta_dir_ + "/" + row.name;
    SessionStore* store = row.mirrored ? mirrored_sessions_.get() : sessions_.get();
    if (Exists(path)) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "{}", row.overwriting);
    // A failure does not end the loop: the remaining files are still written and each failure gets
    // its own message.
    if (!store || !store->SaveToFile(path, row.type)) {
      // The format text comes from the table at run time, so fmt cannot check it at compile time
      // and has to be told so.
      ORVU_LOG(LogTopic::kGeneral, kLogErr, fmt::runtime(row.storeFailed), path);
      all = false;
    }
  }
  if (!all) {
    // Saved sessions that miss a part would be taken for a clean stop; without "sessions" the
    // next start treats the node as not cleanly stopped.
    const std::string path = meta_dir_ + "/" + kSessionsFile;
    // A file that is already gone is the wanted result, so ENOENT is no error.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "{}", kRows[0].removeFailed);
    }
    return false;
  }
  // Both stores exist here, since a null one would have cleared all and returned above.
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Stored. sessions={}, mirror_client_sessions={}, mirror_mds_sessions={}",
           sessions_->GetSize(NodeType::kClient), mirrored_sessions_->GetSize(NodeType::kClient),
           mirrored_sessions_->GetSize(NodeType::kMds));
  return true;
}

// False means that there was nothing to load, a store is missing or a load failed. After a failed
// load the other files are still tried, so the stores may be partly filled.
bool App::restoreSessions() {
  bool present[3];
  bool any = false;
  for (size_t i = 0; i < 3; ++i) {
    present[i] = Exists(meta_dir_ + "/" + kRows[i].name);
    any = any || present[i];
  }
  if (!any || !sessions_ || !mirrored_sessions_) return false;
  bool all = true;
  for (size_t i = 0; i < 3; ++i) {
    // A missing file is skipped and does not turn the result to false.
    if (!present[i]) continue;
    const SessionFileRow& row = kRows[i];
    SessionStore* store = row.mirrored ? mirrored_sessions_.get() : sessions_.get();
    if (!store->LoadFromFile(meta_dir_ + "/" + row.name, row.type)) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "{}", row.restoreFailed);
      all = false;
    }
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Restore. sessions={}, mirror_client_sessions={}, mirror_mds_sessions={}",
           sessions_->GetSize(NodeType::kClient), mirrored_sessions_->GetSize(NodeType::kClient),
           mirrored_sessions_->GetSize(NodeType::kMds));
  return all;
}

// Can be repeated, because files that are already gone count as removed. One failure does not keep
// the other files from being tried.
bool App::deleteSessionFiles() {
  bool all = true;
  for (const SessionFileRow& row : kRows) {
    const std::string path = meta_dir_ + "/" + row.name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "{}", row.removeFailed);
      all = false;
    }
  }
  return all;
}
