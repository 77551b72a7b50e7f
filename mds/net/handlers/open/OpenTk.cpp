#include "mds/net/handlers/open/OpenTk.h"

#include <fmt/format.h>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/net/MirroredMessageTk.h"

namespace open_tk {

bool IsOwnClient(NetMessage::RespCtx& ctx, uint32_t clientId, const char* what) {
  NodeType type = NodeType::kInvalid;
  uint32_t id = 0;
  mirror_tk::ConnPeer(ctx, &type, &id);
  if (type == NodeType::kClient && id == clientId) return true;
  SenderCheck::LogRefused(fmt::format("{} client={}", what, clientId), ctx.sock());
  return false;
}

uint32_t SessionFileIdOf(const std::string& fh) {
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

}  // namespace open_tk
