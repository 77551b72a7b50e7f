// Handler of DebugMsg: runs one debug command line and answers exactly one DebugRespMsg with
// the result text or the reason it failed. Only administrative senders (SenderCheck) are served;
// others get "Permission denied". The command word is the text up to the first space (only a
// space separates words); arguments are read the same way, a missing one reading as empty. The
// reply's text is the result up to its first NUL, cut to what the reply buffer holds. Only
// "deletemetasessions" changes state, and only with enable_debug_delete_sessions set.
#pragma once

#include <sstream>
#include <string>

#include "common/net/message/DebugMsg.h"

class DebugApp;
class SessionFileStore;
class SessionStore;

class DebugMsgEx : public DebugMsg {
 public:
  // Header, length field and terminator around the reply text.
  static constexpr uint32_t kReplyOverhead = 45;

  bool Process(RespCtx& ctx) override;

  // The reply text of this request's command line (no sender check, no length cut).
  std::string processCommand();

  std::string processOpListFileAppendLocks(std::istringstream& args);
  std::string processOpListFileEntryLocks(std::istringstream& args);
  std::string processOpListFileRangeLocks(std::istringstream& args, bool windows);
  std::string processOpListOpenFiles(std::istringstream& args);
  std::string DoDumpMetaSessions(std::istringstream& args);
  std::string DoDeleteMetaSessions(std::istringstream& args);
  std::string ProcessOpDumpUsedData(std::istringstream& args);
  std::string processOpReferenceStatistics(std::istringstream& args);
  std::string processOpCacheStatistics(std::istringstream& args);
  std::string processOpMsgQueueStats(std::istringstream& args);
  std::string processOpQuotaExceeded(std::istringstream& args);
  std::string processOpListPools(std::istringstream& args);
  std::string processOpDumpInode(std::istringstream& args);
  std::string ProcessOpSocketConn(std::istringstream& args);
  std::string processOpVersion(std::istringstream& args);

  // Logs every open file of the store at INFO ("Open files. ..."); returns nothing.
  static void dumpOpenFiles(SessionFileStore* files);

 private:
  enum class LockKind { kAppend, kEntry, kRange, kWinRange };
  std::string ListFileLocks(std::istringstream& args, LockKind kind);
  // Removal of saved outcomes up to seqno from one session; appends failure lines to out.
  void RemoveOutcomes(SessionStore& store, bool client, uint64_t key, uint64_t seqno, std::string& out);
};

namespace debug_text {
// The letters of open-file access flags and share-access flags as the debug commands print them.
std::string AccessFlagsStr(uint32_t flags);
std::string ShareFlagsStr(uint32_t flags);
// The names of a directory inode's feature flags, each followed by a comma.
std::string DirFeatureFlagsStr(uint16_t flags);
}  // namespace debug_text
