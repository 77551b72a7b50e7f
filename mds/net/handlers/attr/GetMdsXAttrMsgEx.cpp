/*
 * Serves the raw read of a metadata record in three steps: the config switch, a textual check of
 * the path, then an open that is anchored at the metadata directory and reads the attribute from
 * the descriptor. Failures travel as negative errno values and are turned into a reply code in one
 * place. Each path out of the handler sends one reply and returns true.
 */
#include "mds/net/handlers/attr/GetMdsXAttrMsgEx.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/attr/XAttrSettings.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"

namespace {

// A path relative to the metadata directory: a leading slash and no element of two dots.
bool IsInsidePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t at = 0;
  // Elements are compared whole, so "/a..b" passes while "/a/../b" stops at its third element. The
  // leading slash yields an empty first element, which is harmless.
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

// Reads the record attribute of rel (no leading slash; empty for the directory itself) beneath
// base; the bytes read, or -errno.
ssize_t ReadRecordBeneath(const std::string& base, const std::string& rel, char* buf, size_t len) {
  const int top = open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return -errno;
  // fgetxattr does not work on an O_PATH descriptor, so the target is opened for reading.
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = ReplicaDir::OpenBeneath(top, rel.empty() ? "." : rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  const int open_err = fd < 0 ? -fd : 0;
  close(top);
  if (fd < 0) return -open_err;
  const ssize_t n = fgetxattr(fd, PersistFS::kRecordXattr, buf, len);
  // errno is saved before close, which may overwrite it.
  const int read_err = n < 0 ? errno : 0;
  close(fd);
  return n < 0 ? -read_err : n;
}

}  // namespace

bool GetMdsXAttrMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (!xattr_settings::MdsRecordReadEnabled()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused a get mds xattr msg: record reads are disabled in config. from={}",
             ctx.peer_name());
    ctx.SendResponse(GetMdsXAttrRespMsg(OrvuErr::NotSupported, {}));
    return true;
  }
  if (path.find('\0') != std::string::npos || !IsInsidePath(path)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused a get mds xattr msg. from={}, path={}", ctx.peer_name(),
             EscapeAuditText(path));
    ctx.SendResponse(GetMdsXAttrRespMsg(OrvuErr::InvalidArgument, {}));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  const std::string base = app ? app->meta_dir() : std::string();
  const std::string full = base + path;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a get mds xattr msg. from={}, path={}", ctx.peer_name(),
           EscapeAuditText(full));

  // A record longer than this buffer makes fgetxattr fail with ERANGE, so it is answered as an
  // error and not cut short.
  std::vector<char> buf(GetMdsXAttrRespMsg::kMaxValueLen);
  const size_t first = path.find_first_not_of('/');
  // The open is relative to the base, so all leading slashes go: "//a/b" becomes "a/b", and "/"
  // becomes empty, which reads the metadata directory itself.
  const std::string rel = first == std::string::npos ? std::string() : path.substr(first);
  const ssize_t n = ReadRecordBeneath(base, rel, buf.data(), buf.size());
  if (n < 0) {
    const int err = static_cast<int>(-n);
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get file xattr. path={}, sys_err={}", EscapeAuditText(full),
             std::strerror(err));
    ctx.SendResponse(GetMdsXAttrRespMsg(SysErrToOrvuErr(err), {}));
    return true;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Get mds xattr successfully. from={}, path={}, res={}", ctx.peer_name(),
           EscapeAuditText(full), n);
  buf.resize(static_cast<size_t>(n));
  ctx.SendResponse(GetMdsXAttrRespMsg(OrvuErr::OK, std::move(buf)));
  return true;
}
