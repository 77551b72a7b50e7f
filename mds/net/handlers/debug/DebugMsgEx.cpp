/*
 * Answers text commands from an admin sender with a text report on locks, sessions, quotas,
 * queues, pools, inodes and connections. Process checks the sender, processCommand takes the first
 * word and finds its row in kCommands, and the row's method reads its remaining words from the
 * same stream, so the order of those reads is the command's syntax. Methods reach the server
 * through the DebugApp of the calling thread and handle its absence themselves. Failures are told
 * as plain text in the reply, which Process trims to the buffer before sending.
 */
#include "mds/net/handlers/debug/DebugMsgEx.h"

#include <malloc.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatData.h"
#include "common/net/sock/ListenerBuffer.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/TCPServerV2.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Thread.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/debug/DebugApp.h"
#include "mds/net/handlers/debug/DebugInfo.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

DebugApp* DebugApp::OfCurrentThread() { return CurrentAppAs<DebugApp>(); }

namespace {

// "socketconn" keeps its text within the default reply buffer whatever the setting.
constexpr size_t kSocketConnTextLimit = 4194304 - DebugMsgEx::kReplyOverhead;

// The next word: up to the next space, which is consumed; empty at the end of the line.
std::string Word(std::istringstream& args) {
  // Exactly one space ends a word, so two spaces in a row give an empty word between them:
  // "dumpinode  X" with two spaces reads an empty entry id and answers "Missing eid".
  std::string word;
  std::getline(args, word, ' ');
  return word;
}

// Only ids of this form are looked up: anything else cannot name an inode, and must not reach a
// path built from it.
bool IsDebugEntryId(const std::string& id) {
  // The length limit and the character set are checked before any lookup. A slash or a dot fails
  // the loop, so "../x" is refused at its first character.
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

DebugApp* ThisApp() { return DebugApp::OfCurrentThread(); }

// Only the top four bits of the mode tell the file type; permission bits are masked off first.
// Mode 0x81A4 (a regular file, 0644) gives 0x8000 and so 2, and 0x41ED (a directory, 0755) gives
// 1. A mode with no known type gives 0.
unsigned DirEntryTypeOfMode(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x4000: return 1;
    case 0x8000: return 2;
    case 0xA000: return 3;
    case 0x6000: return 4;
    case 0x2000: return 5;
    case 0x1000: return 6;
    case 0xC000: return 7;
    default: return 0;
  }
}

using Command = std::string (*)(DebugMsgEx&, std::istringstream&);

// One command: the word that selects it and the function that runs it. A plain function pointer is
// enough because the lambdas in the table capture nothing and get the message object as an
// argument.
struct CommandRow {
  std::string_view word;
  Command run;
};

// The lambdas bring the methods to one signature. The two range-lock words share a method and
// differ only in the flag passed, which picks the Windows locks. The table is searched from the
// top, so with a duplicate word the first row would win.
const CommandRow kCommands[] = {
    {DebugInfo::kOpListFileAppendLocks, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpListFileAppendLocks(a); }},
    {DebugInfo::kOpListFileEntryLocks, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpListFileEntryLocks(a); }},
    {DebugInfo::kOpListFileRangeLocks, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpListFileRangeLocks(a, false); }},
    {DebugInfo::kOpListWinFileRangeLocks, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpListFileRangeLocks(a, true); }},
    {DebugInfo::kOpListOpenFiles, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpListOpenFiles(a); }},
    {DebugInfo::kOpDumpMetaSessions, [](DebugMsgEx& m, std::istringstream& a) { return m.DoDumpMetaSessions(a); }},
    {DebugInfo::kOpDeleteMetaSessions, [](DebugMsgEx& m, std::istringstream& a) { return m.DoDeleteMetaSessions(a); }},
    {DebugInfo::kOpDumpUsedData, [](DebugMsgEx& m, std::istringstream& a) { return m.ProcessOpDumpUsedData(a); }},
    {DebugInfo::kOpRefStats, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpReferenceStatistics(a); }},
    {DebugInfo::kOpCacheStats, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpCacheStatistics(a); }},
    {DebugInfo::kOpMsgQueueStats, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpMsgQueueStats(a); }},
    {DebugInfo::kOpQuotaExceeded, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpQuotaExceeded(a); }},
    {DebugInfo::kOpListPools, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpListPools(a); }},
    {DebugInfo::kOpDumpInode, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpDumpInode(a); }},
    {DebugInfo::kOpSocketConn, [](DebugMsgEx& m, std::istringstream& a) { return m.ProcessOpSocketConn(a); }},
    {DebugInfo::kOpVersion, [](DebugMsgEx& m, std::istringstream& a) { return m.processOpVersion(a); }},
};

}  // namespace

namespace debug_text {

// Names are joined without a separator in table order, not by bit value: 0x88 gives "Da", since
// 0x80 stands before 8. No flags give an empty text, and bits outside the table are dropped
// silently.
std::string AccessFlagsStr(uint32_t flags) {
  static constexpr std::pair<uint32_t, const char*> kBits[] = {{1, "R"},  {2, "W"},  {4, "RW"},  {0x80, "D"},
                                                               {8, "a"},  {0x10, "t"}, {0x20, "d"}, {0x40, "s"}};
  std::string out;
  for (const auto& [bit, name] : kBits) {
    if (flags & bit) out += name;
  }
  return out;
}

// Zero has a name of its own here, unlike the access flags. Otherwise the letters of the set bits
// are joined, so 6 gives "RW". A value with only unlisted bits, such as 0x10, gives an empty text
// rather than "NONE".
std::string ShareFlagsStr(uint32_t flags) {
  if (flags == 0) return "NONE";
  static constexpr std::pair<uint32_t, const char*> kBits[] = {{1, "N"}, {2, "R"}, {4, "W"}, {8, "D"}};
  std::string out;
  for (const auto& [bit, name] : kBits) {
    if (flags & bit) out += name;
  }
  return out;
}

// Each name is followed by a comma, the last one too: 0x12 gives "earlysubdirs,mirror,". Unlisted
// bits add nothing, so the number printed beside this text in the inode dump is the complete
// value.
std::string DirFeatureFlagsStr(uint16_t flags) {
  static constexpr std::pair<uint16_t, const char*> kBits[] = {
      {0x2, "earlysubdirs"}, {0x8, "statflags"}, {0x10, "mirror"},  {0x20, "nano"},
      {0x40, "projid"},      {0x80, "s3seek"},   {0x100, "casefold"}};
  std::string out;
  for (const auto& [bit, name] : kBits) {
    if (flags & bit) {
      out += name;
      out += ',';
    }
  }
  return out;
}

}  // namespace debug_text

// Refused and accepted senders both get a DebugRespMsg, so a refusal reaches the caller as text
// and not as a closed or silent connection. The command itself is logged escaped, because it is
// the sender's own text.
bool DebugMsgEx::Process(RespCtx& ctx) {
  std::string result;
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("DebugMsg", ctx.peer(), ctx.sock());
    result = "Permission denied";
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received a DebugMsg from={} cmd='{}'", ctx.peer_name(),
             EscapeAuditText(value()));
    result = processCommand();
  }
  // The receiver reads the text up to its first NUL; the length field must say the same.
  const size_t nul = result.find('\0');
  if (nul != std::string::npos) result.resize(nul);
  // Every command is answered: a text beyond the reply buffer is cut rather than dropped.
  const size_t room = ctx.buf_len() > kReplyOverhead ? ctx.buf_len() - kReplyOverhead : 0;
  // The room was set to 0 for a buffer no larger than the overhead, since the unsigned subtraction
  // would otherwise wrap to a huge number and nothing would be cut.
  if (result.size() > room) result.resize(room);
  ctx.SendResponse(DebugRespMsg(std::move(result)));
  return true;
}

// Taking the first word leaves the stream at the first argument, which is where the chosen method
// goes on reading. An empty command yields an empty word, matches no row and is answered as an
// unknown op.
std::string DebugMsgEx::processCommand() {
  std::istringstream args{std::string(value())};
  const std::string word = Word(args);
  for (const CommandRow& row : kCommands) {
    if (row.word == word) return row.run(*this, args);
  }
  return "Unknown op " + word;
}

std::string DebugMsgEx::processOpListFileAppendLocks(std::istringstream& args) {
  return ListFileLocks(args, LockKind::kAppend);
}

std::string DebugMsgEx::processOpListFileEntryLocks(std::istringstream& args) {
  return ListFileLocks(args, LockKind::kEntry);
}

std::string DebugMsgEx::processOpListFileRangeLocks(std::istringstream& args, bool windows) {
  return ListFileLocks(args, windows ? LockKind::kWinRange : LockKind::kRange);
}

// Shared by the four lock listings, which differ in the kind alone. The words are the parent's id,
// the file's id and an optional mirrored flag that counts as false when left out. The directory
// must be referenced first, because the file is looked up through it.
std::string DebugMsgEx::ListFileLocks(std::istringstream& args, LockKind kind) {
  const std::string peid = Word(args);
  const std::string eid = Word(args);
  const std::string mirroredWord = Word(args);
  if (peid.empty()) return "Invalid or missing parentEntryID";
  if (eid.empty()) return "Invalid or missing entryID";
  const bool mirrored = !mirroredWord.empty() && StringTk::StrToBool(mirroredWord);
  DebugApp* app = ThisApp();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr || !IsDebugEntryId(peid)) return "Dir not found: " + peid;
  DirRefOut dir = store->RefDir(peid, mirrored, false, false);
  if (!dir.dir) return "Dir not found: " + peid;
  // Range listings and the other two word a missing file differently, so the text is built once
  // here and serves both the malformed id and the failed lookup below.
  const bool range = kind == LockKind::kRange || kind == LockKind::kWinRange;
  const std::string missing = (range ? "FileID not found: " : "FileID not exists: ") + eid;
  if (!IsDebugEntryId(eid)) return missing;
  FileRefOut file = store->RefFile(dir.dir, eid, mirrored, false);
  if (!file.file) return missing;
  switch (kind) {
    case LockKind::kAppend: return file.file->flockAppendGetAllAsStr();
    case LockKind::kEntry: return file.file->flockEntryGetAllAsStr();
    case LockKind::kRange: return file.file->flockRangeGetAllAsStr();
    case LockKind::kWinRange: return file.file->winFlockRangeGetAllAsStr();
  }
  // Each kind returns inside the switch; this line gives the function a result for a value outside
  // the enumeration.
  return missing;
}

// Writes to the log, not to the reply: the caller's reply carries only the counts. The three
// vectors are parallel, with index i describing one open file in each, so unequal sizes mean the
// entries cannot be paired and the dump is given up with a warning.
void DebugMsgEx::dumpOpenFiles(SessionFileStore* files) {
  std::vector<EntryInfo> entries;
  std::vector<uint32_t> access;
  std::vector<uint32_t> share;
  files->GetCurrentOpenFiles(entries, access, share);
  if (entries.size() != access.size() || entries.size() != share.size()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to dump open files as unexpected vector size. entry_vec.size={}, access_vec.size={}, "
             "shared_vec.size={}",
             entries.size(), access.size(), share.size());
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Open files. peid={}, eid={}, filename={}, access_flag={}, shared_flag={}",
             EscapeAuditText(entries[i].parent_entry_id), EscapeAuditText(entries[i].entry_id),
             EscapeAuditText(entries[i].file_name), debug_text::AccessFlagsStr(access[i]),
             debug_text::ShareFlagsStr(share[i]));
  }
}

// Takes the session ids of both stores first and then visits the sessions one by one. A missing
// store yields an empty id list, which is also what keeps dumpStore from using a null store
// pointer.
std::string DebugMsgEx::processOpListOpenFiles(std::istringstream&) {
  DebugApp* app = ThisApp();
  SessionStore* plain = app != nullptr ? app->session_store() : nullptr;
  SessionStore* mirrored = app != nullptr ? app->mirrored_session_store() : nullptr;
  const std::vector<uint32_t> plainIds = plain != nullptr ? plain->GetAllSessionIDs() : std::vector<uint32_t>{};
  const std::vector<uint32_t> mirroredIds =
      mirrored != nullptr ? mirrored->GetAllSessionIDs() : std::vector<uint32_t>{};

  std::string out = "Found " + std::to_string(plainIds.size()) + " non-mirrored sessions and " +
                    std::to_string(mirroredIds.size()) + " mirrored sessions.\n\n";
  uint64_t total = 0;
  uint64_t checked = 0;
  auto dumpStore = [&](SessionStore* store, const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids) {
      Session* session = store->RefSession(id, false);
      // A session may end between the listing of ids and this lookup. It is then skipped and not
      // counted, so the number of checked sessions can be below the sum in the first line of the
      // reply.
      if (session == nullptr) continue;
      ++checked;
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "session_id={}", id);
      const size_t count = session->file_store()->GetSize();
      dumpOpenFiles(session->file_store());
      // The reference is given back only after the last use of the session's file store; the text
      // below needs just the saved count. A return added between lookup and this line would keep
      // the reference.
      store->UnrefSession(session);
      // Sessions without open files get no line of their own but still count as checked, so a
      // short list with a larger final session number is normal.
      if (count != 0) {
        total += count;
        out += std::to_string(id) + ": " + std::to_string(count) + "\n";
      }
    }
  };
  out += "Non-mirrored sessions:\n";
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dump open files for Non-mirrored sessions");
  dumpStore(plain, plainIds);
  out += "Mirrored sessions:\n";
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dump open files for mirrored sessions");
  dumpStore(mirrored, mirroredIds);
  out += "\nFinal results: " + std::to_string(total) + " open files in " + std::to_string(checked) +
         " checked sessions";
  return out;
}

namespace {

// The size is the span between the lowest and highest sequence number, while the real size is the
// number of outcomes held. With 5, 6 and 9 stored the range is [5, 9], the size 5 and the real
// size 3. The memory figure multiplies the real size, not the span, by the session's estimate per
// outcome.
void AppendRange(Session* session, std::string& out) {
  size_t n = 0;
  uint64_t first = 1;
  uint64_t last = 0;
  session->GetOutcomeRange(&n, &first, &last);
  const uint64_t size = last - first + 1;  // 0 for an empty map, since first is then 1
  if (size == 0) {
    out += "    seqno_range: [0, 0]\n";
  } else {
    out += "    seqno_range: [" + std::to_string(first) + ", " + std::to_string(last) + "]\n";
  }
  out += "    seqno_range_size: " + std::to_string(size) + "\n";
  out += "    seqno_range_real_size: " + std::to_string(n) + "\n";
  out += "    seqno_range_estimated_mem_bytes: " +
         std::to_string(static_cast<uint64_t>(n) * session->outcome_mem_estimate()) + "\n";
}

}  // namespace

// Only the exact word "client" selects client sessions; any other word, or none, lists the
// metadata servers' sessions. Both live in the mirrored store but are looked up by different keys:
// a 32-bit id for clients and a 64-bit key for servers.
std::string DebugMsgEx::DoDumpMetaSessions(std::istringstream& args) {
  const std::string kind = Word(args);
  DebugApp* app = ThisApp();
  SessionStore* store = app != nullptr ? app->mirrored_session_store() : nullptr;
  std::string out;
  if (kind == "client") {
    const std::vector<uint32_t> ids = store != nullptr ? store->GetAllSessionIDs() : std::vector<uint32_t>{};
    out += "client_sessions_count: " + std::to_string(ids.size()) + "\n";
    for (uint32_t id : ids) {
      Session* session = store->RefSession(id, false);
      if (session == nullptr) continue;
      out += "client_id: " + std::to_string(id) + "\n";
      AppendRange(session, out);
      store->UnrefSession(session);
    }
    return out;
  }
  const std::vector<uint64_t> keys = store != nullptr ? store->GetAllSessionKeys() : std::vector<uint64_t>{};
  out += "sessions_count: " + std::to_string(keys.size()) + "\n";
  for (uint64_t key : keys) {
    Session* session = store->RefMdsSession(key, false);
    if (session == nullptr) continue;
    // Shows the top 16 bits and the low 32 bits of the key: 0x0002000000000007 prints as "2.7".
    // Bits 32 to 47 are not shown, so two keys that differ only there print alike.
    out += "session_key: " + std::to_string(key >> 48) + "." + std::to_string(key & 0xFFFFFFFFu) + "\n";
    AppendRange(session, out);
    store->UnrefSession(session);
  }
  return out;
}

// Reports through the out text alone: it adds a line when the session is gone or has nothing up to
// seqno, and adds nothing on success. The caller takes an empty text as success, so a message
// added here for a good result would turn it into a failure.
void DebugMsgEx::RemoveOutcomes(SessionStore& store, bool client, uint64_t key, uint64_t seqno, std::string& out) {
  Session* session =
      client ? store.RefSession(static_cast<uint32_t>(key), false) : store.RefMdsSession(key, false);
  if (session == nullptr) {
    out += "delete sessions failed, because client_id=" + std::to_string(key) + " not exist\n";
    return;
  }
  if (!session->EraseOutcomesUpTo(seqno)) {
    out += "not exist less than or equal to seqno=" + std::to_string(seqno) + "\n";
  }
  // Reached whether or not something was erased, so the reference taken above is given back in
  // both cases.
  store.UnrefSession(session);
}

std::string DebugMsgEx::DoDeleteMetaSessions(std::istringstream& args) {
  DebugApp* app = ThisApp();
  // Dropped outcomes can no longer be replayed, so a retried create, rename or unlink would run
  // twice: only an explicitly enabled server does this.
  if (app == nullptr || !app->enable_debug_delete_sessions()) return "deletemetasessions is disabled";
  SessionStore* store = app->mirrored_session_store();
  const std::string kind = Word(args);
  std::string out;
  if (kind == "client") {
    // For a client the words are its id and then the highest sequence number to drop. Each Word
    // call consumes input, so these statements must keep their order.
    const uint32_t clientId = StringTk::StrToUInt(Word(args));
    const uint64_t seqno = StringTk::StrToUInt64(Word(args));
    if (store == nullptr) {
      out += "delete sessions failed, because client_id=" + std::to_string(clientId) + " not exist\n";
    } else {
      RemoveOutcomes(*store, true, clientId, seqno, out);
    }
  } else {
    // A server's session is named by the low part first and the top part second, the reverse of
    // how the dump prints it. The session shown as "2.7" is addressed with 7 and then 2, followed
    // by the sequence number, after any first word other than "client".
    const uint32_t low = StringTk::StrToUInt(Word(args));
    const auto top = static_cast<uint16_t>(StringTk::StrToUInt(Word(args)));
    const uint64_t seqno = StringTk::StrToUInt64(Word(args));
    bool matched = false;
    if (store != nullptr) {
      for (uint64_t key : store->GetAllSessionKeys()) {
        // Compares just the two parts the command can name. Keys that differ in bits 32 to 47 all
        // match, so one command can clear several sessions.
        if ((key & 0xFFFFFFFFu) != low || (key >> 48) != top) continue;
        // Set before the removal, so a session that was found but had nothing to erase is not also
        // reported as not existing at the end.
        matched = true;
        RemoveOutcomes(*store, false, key, seqno, out);
      }
    }
    if (!matched) out += "delete sessions failed, because client_id=" + std::to_string(low) + " not exist\n";
  }
  // No text so far means no step had anything to complain about. Outcomes were then freed, and
  // malloc_trim asks the C library to hand unused heap memory back to the system, which freeing
  // alone need not do.
  if (out.empty()) {
    out = "delete sessions successfully\n";
    malloc_trim(0);
  }
  return out;
}

// The query takes a list of project ids; here it holds the one id from the command. Keys and
// values come back as parallel lists, so unequal lengths are treated like a failed read. The
// failure text repeats the whole command line, not just the id.
std::string DebugMsgEx::ProcessOpDumpUsedData(std::istringstream& args) {
  const std::string word = Word(args);
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Send project quota inode used. projid={}", EscapeAuditText(word));
  DebugApp* app = ThisApp();
  MetaKV* db = app != nullptr ? app->meta_kv() : nullptr;
  std::vector<uint64_t> ids{StringTk::StrToUInt64(word)};
  std::vector<std::string> keys;
  std::vector<std::string> values;
  if (db == nullptr || db->GetPartialProjectQuota(&ids, &keys, &values) != OrvuErr::OK ||
      keys.size() != values.size()) {
    return "Failed to get data for " + std::string(value());
  }
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    int32_t v = 0;
    // A value shorter than four bytes is printed as 0 instead of being read past its end. Longer
    // ones use their first four bytes, lowest first, whatever the host's byte order: 2C 01 00 00
    // gives 300 and FF FF FF FF gives -1. Reading through unsigned char keeps bytes from 0x80 up
    // from being sign-extended.
    if (values[i].size() >= sizeof(v)) {
      const auto* b = reinterpret_cast<const unsigned char*>(values[i].data());
      v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    }
    out += "key: " + keys[i] + ", value: " + std::to_string(v) + "\n";
  }
  return out;
}

std::string DebugMsgEx::processOpReferenceStatistics(std::istringstream&) { return "Dirs: N/A\nFiles: N/A\n"; }

std::string DebugMsgEx::processOpCacheStatistics(std::istringstream&) {
  DebugApp* app = ThisApp();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  // Without a metadata store the count reads 0, so this reply does not tell an empty cache from an
  // absent store.
  return "Dirs: " + std::to_string(store != nullptr ? static_cast<uint64_t>(store->GetCacheStats()) : 0);
}

// Each queue fills three texts, which are printed under the same queue id so that they can be told
// apart in one long reply. The closing line is not about a queue: it gives the listeners'
// counters, each loaded separately, so under load they need not belong to the same moment.
std::string DebugMsgEx::processOpMsgQueueStats(std::istringstream&) {
  DebugApp* app = ThisApp();
  std::string out;
  if (app == nullptr) return out;
  for (MultiWorkQueue* queue : app->normal_work_queues()) {
    if (queue == nullptr) continue;
    std::string general;
    std::string direct;
    std::string busy;
    queue->ConvertStatsToStr(general, direct, busy);
    const std::string head = "* [queue id " + std::to_string(queue->id()) + "] ";
    out += head + "general queue stats: \n" + general + "\n";
    out += head + "direct queue stats: \n" + direct + "\n";
    out += head + "busy worker stats: \n" + busy + "\n";
  }
  TCPServerV2::Counters& listeners = TCPServerV2::counters();
  out += fmt::format("* [listeners] idle_closed={} buffer_waits={} unauth_refused={} buffered_bytes={}\n",
                     listeners.idle_closed.load(), listeners.buffer_waits.load(), listeners.unauth_refused.load(),
                     ListenerBuffer::total());
  return out;
}

// Without a store the answer depends on the enforcement switch: off, or no application at all,
// says that quota is disabled, while on says that the store could not be reached. With a store the
// remaining words are parsed by QuotaExceededCommand, which also gets the switch.
std::string DebugMsgEx::processOpQuotaExceeded(std::istringstream& args) {
  DebugApp* app = ThisApp();
  ExceededQuotaPerOsd* stores = app != nullptr ? app->exceeded_quota_per_osd() : nullptr;
  if (stores == nullptr) {
    if (app == nullptr || !app->quota_enforcement()) {
      return "No quota exceeded IDs on this storage daemon because quota enforcement isdisabled.";
    }
    return "Could not access exceeded quota store, unknow osd id.";
  }
  return DebugInfo::QuotaExceededCommand(args, *stores, app->quota_enforcement());
}

// The metadata pools come first. The storage pools are then walked twice over one fetched list, so
// the plain and the mirror section name the same pools in the same order even if the store changes
// meanwhile.
std::string DebugMsgEx::processOpListPools(std::istringstream&) {
  DebugApp* app = ThisApp();
  std::string out = "META POOLS STATE: \n";
  NodeCapacityPools* metaPools = app != nullptr ? app->mds_layers() : nullptr;
  if (metaPools != nullptr) out += metaPools->GetStateAsStr();
  out += "\n";
  PoolStore* poolStore = app != nullptr ? app->pools() : nullptr;
  if (poolStore == nullptr) return out;
  const std::vector<std::shared_ptr<Pool>> pools = poolStore->GetPoolAsVec();
  for (const auto& pool : pools) {
    out += "STORAGE CAPACITY POOLS STATE (POOL ID: " + std::to_string(pool->GetId()) + "): \n" +
           pool->osd_layers->GetStateAsStr() + "\n";
  }
  for (const auto& pool : pools) {
    out += "STORAGE MIRROR CAPACITY POOLS STATE (POOL ID: " + std::to_string(pool->GetId()) + "): \n" +
           pool->mirror_layers->GetStateAsStr() + "\n";
  }
  return out;
}

std::string DebugMsgEx::processOpDumpInode(std::istringstream& args) {
  const std::string eid = Word(args);
  const std::string mirroredWord = Word(args);
  if (eid.empty()) return "Missing eid";
  // A missing flag means mirrored here, the opposite of the lock listings, where it means not
  // mirrored. A directory that is not mirrored therefore needs the flag given explicitly.
  const bool mirrored = mirroredWord.empty() || StringTk::StrToBool(mirroredWord);
  DebugApp* app = ThisApp();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr || !IsDebugEntryId(eid)) return "Cant find dir " + eid;
  DirRefOut ref = store->RefDir(eid, mirrored, false, false);
  if (!ref.dir) return "Cant find dir " + eid;
  DirInode& dir = *ref.dir;
  StatData stat;
  uint32_t parentMds = 0;
  std::string parentEid;
  dir.Stat(stat, &parentMds, &parentEid);
  // Passes the same two variables that Stat was given, so what this call stores in them is what
  // gets printed as the parent.
  dir.GetParentInfo(&parentEid, &parentMds);
  const uint32_t owner = dir.GetOwnerMds();
  uint16_t features = 0;
  uint32_t subdirs = 0;
  uint32_t subfiles = 0;
  {
    // The flags and both counts are copied under one hold of the shared lock and so belong
    // together. The Stat values were taken before it, so a change in between can make the two
    // groups differ. The lock ends with the block, ahead of the text building.
    std::shared_lock lock(dir.lock());
    features = dir.disk_inode().feature_flags;
    subdirs = dir.disk_inode().nr_subdirs;
    subfiles = dir.disk_inode().nr_subfiles;
  }
  std::string out;
  out += "entryType: " + std::to_string(DirEntryTypeOfMode(stat.mode)) + "\n";
  out += "parentEntryID: " + parentEid + "\n";
  out += "parentNodeID: " + std::to_string(parentMds) + "\n";
  out += "owner_node_id: " + std::to_string(owner) + "\n";
  // The mode is printed in decimal with the type bits included: a directory with 0755 shows as
  // 16877, which is 0x41ED.
  out += "mode: " + std::to_string(static_cast<int32_t>(stat.mode)) + "\n";
  out += "uid: " + std::to_string(stat.uid) + "\n";
  out += "gid: " + std::to_string(stat.gid) + "\n";
  out += "size: " + std::to_string(stat.size) + "\n";
  out += "numLinks: " + std::to_string(stat.nlink) + "\n";
  out += "ctime: " + std::to_string(stat.ctime.sec) + "\n";
  out += "atime: " + std::to_string(stat.atime.sec) + "\n";
  out += "mtime: " + std::to_string(stat.mtime.sec) + "\n";
  out += "featureFlags: " + std::to_string(features) + "\n";
  out += "featureFlagsStr: " + debug_text::DirFeatureFlagsStr(features) + "\n";
  out += "numSubdirs: " + std::to_string(subdirs) + "\n";
  out += "numSubfiles: " + std::to_string(subfiles) + "\n";
  return out;
}

// The words are the node type, the node id and two switches, read into locals one after the other
// because each read consumes input. Type 0 asks all three node stores with id 0 and ignores the id
// given; types 1, 2 and 4 ask one store with that id. Any other number, 3 included, is refused.
std::string DebugMsgEx::ProcessOpSocketConn(std::istringstream& args) {
  const int32_t type = StringTk::StrToInt(Word(args));
  const uint32_t id = StringTk::StrToUInt(Word(args));
  const bool withConns = StringTk::StrToBool(Word(args));
  const bool withTimes = StringTk::StrToBool(Word(args));
  DebugApp* app = ThisApp();
  auto report = [&](NodeStoreServers* nodes, uint32_t nodeId) {
    return nodes != nullptr ? nodes->SocketConn(nodeId, withConns, withTimes) : std::string();
  };
  std::string out;
  switch (type) {
    case 0:
      if (app != nullptr) out = report(app->mgr_nodes(), 0) + report(app->mds_nodes(), 0) + report(app->oss_nodes(), 0);
      break;
    case 1: out = app != nullptr ? report(app->mds_nodes(), id) : ""; break;
    case 2: out = app != nullptr ? report(app->oss_nodes(), id) : ""; break;
    case 4: out = app != nullptr ? report(app->mgr_nodes(), id) : ""; break;
    default: return "Invalid node type";
  }
  // Cuts the report to the fixed limit before it goes back. Process cuts again to the actual
  // buffer, so with a smaller buffer the shorter length wins.
  if (out.size() > kSocketConnTextLimit) out.resize(kSocketConnTextLimit);
  return out;
}

std::string DebugMsgEx::processOpVersion(std::istringstream&) {
  DebugApp* app = ThisApp();
  // With no application on the calling thread the reply is empty, not an error text.
  return app != nullptr ? app->version_str() : std::string();
}
