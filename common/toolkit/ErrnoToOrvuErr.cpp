#include "common/toolkit/ErrnoToOrvuErr.h"

#include <array>
#include <cerrno>
#include <cstddef>

namespace {
constexpr int kMaxMappedErrno = 130;

constexpr std::array<OrvuErr, kMaxMappedErrno + 1> BuildTable() {
  std::array<OrvuErr, kMaxMappedErrno + 1> t{};
  for (auto& e : t) e = OrvuErr::InternalError;
  t[0] = OrvuErr::OK;
  t[EPERM] = OrvuErr::PermissionDenied;
  t[ENOENT] = OrvuErr::DontExist;
  t[EINTR] = OrvuErr::Interrupted;
  t[EIO] = OrvuErr::IoError;
  t[E2BIG] = OrvuErr::ArgumentListTooLong;
  t[EAGAIN] = OrvuErr::RedirtyData;
  t[ENOMEM] = OrvuErr::OutOfMemory;
  t[EFAULT] = OrvuErr::BadAddress;
  t[EBUSY] = OrvuErr::InUse;
  t[EEXIST] = OrvuErr::AlreadyExist;
  t[ENODEV] = OrvuErr::IoError;
  t[ENOTDIR] = OrvuErr::NotDir;
  t[EINVAL] = OrvuErr::InvalidArgument;
  t[EFBIG] = OrvuErr::ArgumentTooLarge;
  t[ENOSPC] = OrvuErr::NoSpaceLeft;
  t[EROFS] = OrvuErr::ReadonlyFilesystem;
  t[ERANGE] = OrvuErr::NumericalValueOutOfRange;
  t[ENOSYS] = OrvuErr::FatalError;
  t[ENOTEMPTY] = OrvuErr::NotEmpty;
  t[ENODATA] = OrvuErr::NoDataAvailable;
  t[ENONET] = OrvuErr::S3Error;
  t[ECOMM] = OrvuErr::RpcSendFailed;
  t[EPROTO] = OrvuErr::CompressFailed;
  t[EREMCHG] = OrvuErr::RemoteChanged;
  t[ERESTART] = OrvuErr::S3WorkerBusy;
  t[EOPNOTSUPP] = OrvuErr::NotSupported;
  t[ETIMEDOUT] = OrvuErr::RpcTimedout;
  t[EDQUOT] = OrvuErr::QuotaExceeded;
  t[EOWNERDEAD] = OrvuErr::MgrNotMaster;
  return t;
}

constexpr auto kTable = BuildTable();
}  // namespace

OrvuErr ErrnoToOrvuErr(int err) {
  if (err < 0 || err > kMaxMappedErrno) return OrvuErr::InternalError;
  return kTable[static_cast<std::size_t>(err)];
}
