#include "mds/resync/ResyncHelper.h"

#include <sys/xattr.h>

#include <cerrno>

#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "mds/storage/PersistFS.h"

OrvuErr ResyncHelper::GetRaw(const Path& path, std::vector<char>& raw) {
  char buf[kMaxRawLen];
  ssize_t len = getxattr(path.c_str(), kRawXattrName, buf, sizeof(buf));
  if (len > 0) {
    raw.assign(buf, buf + len);
    return OrvuErr::OK;
  }
  int err = len < 0 ? errno : 0;
  if (err == ENODATA) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Found empty xattr path={}", path.str());
    return OrvuErr::NoDataAvailable;
  }
  if (err == ENOENT) return PersistFS::CheckIfDiskEio() ? OrvuErr::IoError : OrvuErr::DontExist;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to read path={} err={}", path.str(), err);
  return OrvuErr::InternalError;
}
