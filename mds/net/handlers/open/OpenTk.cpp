/*
 * Turns an opened file into a session file and undoes the open when a later step fails. By the
 * time TruncOnOpen or AddSessionFile runs, the open has already counted its share access and
 * itself, so their failure paths go through TakeBack before they return the error. The other
 * functions are small helpers around handles, sessions, audit lines and the sender check, and keep
 * no state of their own.
 */
#include "mds/net/handlers/open/OpenTk.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

namespace open_tk {

bool IsOwnClient(NetMessage::RespCtx& ctx, uint32_t clientId, const char* what) {
  NodeType type = NodeType::kInvalid;
  uint32_t id = 0;
  // The node type is compared as well as the number, so a peer of another type with an equal
  // number does not pass. Both start at values that fail the test unless ConnPeer fills them in.
  mirror_tk::ConnPeer(ctx, &type, &id);
  if (type == NodeType::kClient && id == clientId) return true;
  SenderCheck::LogRefused(fmt::format("{} client={}", what, clientId), ctx.peer(), ctx.sock());
  return false;
}

uint32_t SessionFileIdOf(const std::string& fh) {
  // For "1A#77-3" the "#" is at position 2 and "1A" gives 26; FileHandle(26, "77-3") builds that
  // same text again.
  const size_t hash = fh.find('#');
  if (hash == std::string::npos) return 0;
  return StringTk::StrHexToUInt(fh.substr(0, hash));
}

std::string FileHandle(uint32_t sfid, const std::string& entryId) {
  return StringTk::UIntToHexStr(sfid) + "#" + entryId;
}

SessionStore* SessionsFor(const EntryInfo& entry) {
  chunks::ChunkApp* app = chunks::ChunkApp::OfCurrentThread();
  if (app == nullptr) return nullptr;
  return entry.IsMirrored() ? app->mirrored_session_store() : app->session_store();
}

void WriteAudit(const FileEvent& fe, const std::string& text) {
  if (!Logger::logger_) return;
  AuditEvent event;
  event.type = static_cast<uint16_t>(fe.EventType());
  // The flag is set together with the four caller fields, so a line without it carries their
  // defaults.
  if (fe.HasCallerFields()) {
    event.flags = AuditEvent::kFlagHasCaller;
    event.uid = fe.uid;
    event.gid = fe.gid;
    event.comm = fe.comm;
    event.pid = static_cast<int32_t>(fe.pid);
  }
  Logger::logger_->WriteAuditLine(event, text.c_str());
}

std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

OrvuErr NoSessionResult() {
  return RequestOrigin::refused() ? OrvuErr::QuantityExceeded : OrvuErr::InternalError;
}

void TakeBack(MetaStore& store, std::shared_ptr<FileInode>& file, EntryInfo* entry, uint32_t flags, uint32_t share) {
  // The share access first: the close saves the inode, and the saved record keeps the counts.
  {
    std::unique_lock lock(file->inode_lock());
    file->UpdateAccess(flags, share, false);
  }
  (void)store.CloseFile(file, entry, flags, share, false, false);
}

OrvuErr TruncOnOpen(MetaStore& store, std::shared_ptr<FileInode>& file, EntryInfo* entry, uint32_t flags,
                    uint32_t share, bool sendOwner, uint32_t userId, FileS3Info& s3,
                    std::vector<DynamicFileAttribs>& attrs, bool* truncated) {
  *truncated = false;
  // When nothing needs cutting this returns OK with truncated false and attrs untouched, so a
  // caller has to test truncated before it uses attrs.
  if (!MsgHelperTrunc::IsTruncChunkRequired(file, entry, 0)) return OrvuErr::OK;
  uint64_t project = 0;
  {
    // The project id is copied out so that the inode lock is not held while the chunk files are
    // cut.
    std::shared_lock lock(file->inode_lock());
    project = file->disk_inode().project_id;
  }
  std::vector<DynamicFileAttribs> out;
  OrvuErr err = MsgHelperTrunc::truncChunkFile(file, entry, 0, sendOwner, true, project & 0xFFFFFFFF, userId, s3, out);
  if (err != OrvuErr::OK) {
    TakeBack(store, file, entry, flags, share);
    return err;
  }
  attrs = std::move(out);
  *truncated = true;
  return OrvuErr::OK;
}

OrvuErr AddSessionFile(SessionStore& sessions, MetaStore& store, uint32_t client, std::unique_ptr<SessionFile> sf,
                       bool isSecondary, uint32_t& sfid, std::shared_ptr<FileInode>& file, EntryInfo* entry,
                       uint32_t flags, uint32_t share) {
  // If no session comes back, sf still owns the session file and frees it on return. Past this
  // check the session is referenced, and both outcomes have to reach UnrefSession.
  Session* session = sessions.RefSession(client, true);
  if (session == nullptr) {
    TakeBack(store, file, entry, flags, share);
    return NoSessionResult();
  }
  OrvuErr result = OrvuErr::OK;
  if (!isSecondary) {
    sfid = session->file_store()->AddFile(sf.release());
  } else if (!session->file_store()->AddFile(sf.release(), sfid)) {
    // The open it stood for goes too, so that the counts match the one session file that holds
    // the id.
    TakeBack(store, file, entry, flags, share);
    result = OrvuErr::AlreadyExist;
  }
  sessions.UnrefSession(session);
  return result;
}

}  // namespace open_tk
