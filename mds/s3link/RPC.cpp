#include "mds/s3link/RPC.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

std::atomic<RetrySleep*> g_sleep{nullptr};

}  // namespace

RetrySleep* SetRetrySleep(RetrySleep* sleep) { return g_sleep.exchange(sleep); }

void PauseBeforeRetry(unsigned seconds) {
  if (RetrySleep* sleep = g_sleep.load()) {
    sleep->Sleep(seconds);
    return;
  }
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

OrvuErr LinkOpErrToOrvuErr(int32_t err) {
  switch (err) {
    case 0: return OrvuErr::OK;
    case 1: return OrvuErr::PermissionDenied;         // EPERM
    case 2: return OrvuErr::DontExist;                // ENOENT
    case 4: return OrvuErr::Interrupted;              // EINTR
    case 5: return OrvuErr::IoError;                  // EIO
    case 7: return OrvuErr::ArgumentListTooLong;      // E2BIG
    case 11: return OrvuErr::RedirtyData;             // EAGAIN
    case 12: return OrvuErr::OutOfMemory;             // ENOMEM
    case 14: return OrvuErr::BadAddress;              // EFAULT
    case 16: return OrvuErr::InUse;                   // EBUSY
    case 17: return OrvuErr::AlreadyExist;            // EEXIST
    case 19: return OrvuErr::IoError;                 // ENODEV
    case 20: return OrvuErr::NotDir;                  // ENOTDIR
    case 22: return OrvuErr::InvalidArgument;         // EINVAL
    case 27: return OrvuErr::ArgumentTooLarge;        // EFBIG
    case 28: return OrvuErr::NoSpaceLeft;             // ENOSPC
    case 30: return OrvuErr::ReadonlyFilesystem;      // EROFS
    case 34: return OrvuErr::NumericalValueOutOfRange;  // ERANGE
    case 38: return OrvuErr::FatalError;              // ENOSYS
    case 39: return OrvuErr::NotEmpty;                // ENOTEMPTY
    case 61: return OrvuErr::NoDataAvailable;         // ENODATA
    case 64: return OrvuErr::S3Error;                 // ENONET
    case 70: return OrvuErr::RpcSendFailed;           // ECOMM
    case 71: return OrvuErr::CompressFailed;          // EPROTO
    case 78: return OrvuErr::RemoteChanged;           // EREMCHG
    case 85: return OrvuErr::S3WorkerBusy;            // ERESTART
    case 95: return OrvuErr::NotSupported;            // EOPNOTSUPP
    case 110: return OrvuErr::RpcTimedout;            // ETIMEDOUT
    case 122: return OrvuErr::QuotaExceeded;          // EDQUOT
    case 130: return OrvuErr::MgrNotMaster;           // EOWNERDEAD
    default: return OrvuErr::InternalError;
  }
}
