// Result code of almost every operation and of every reply; the numeric values travel on the
// wire and in stored records, so they never change.
#pragma once

#include <cstdint>

enum class OrvuErr : int32_t {
  OK = 0,
  InternalError = 1,
  Interrupted = 2,
  RpcSendFailed = 3,
  RpcTimedout = 4,
  UknownNode = 5,
  NotOwner = 6,
  AlreadyExist = 7,
  DontExist = 8,
  InUse = 9,
  AttrOutdated = 10,
  RedirtyData = 11,
  NotDir = 12,
  NotEmpty = 13,
  NoSpaceLeft = 14,
  UnknownOsd = 15,
  WouldBlock = 16,
  InodeNotInlined = 17,
  SaveError = 18,
  ArgumentTooLarge = 19,
  InvalidArgument = 20,
  BadAddress = 21,
  TryAgain = 22,
  PossibleServerCrashed = 23,
  PermissionDenied = 24,
  QuotaExceeded = 25,
  OutOfMemory = 26,
  NumericalValueOutOfRange = 27,
  NoDataAvailable = 28,
  NotSupported = 29,
  UnknownPool = 30,
  IoError = 31,
  ReadonlyFilesystem = 32,
  CompressFailed = 33,
  S3Error = 34,
  MgrNotMaster = 35,
  S3WorkerBusy = 36,
  QuantityExceeded = 37,
  FatalError = 38,
  ShareViolation = 39,
  RemoteFilesystemError = 40,
  ArgumentListTooLong = 41,
  RemoteChanged = 42,
  Abort = 43,
  Ignore = 44,
  NameTooLong = 51,
  NewSeqNoBase = 54,
  RofFile = 55,
};

// The code's name; "UNEXPECTED ERR" for any value that is not one of the codes above.
const char* OrvuErrToStr(OrvuErr err);
inline const char* OrvuErrToStr(int32_t err) { return OrvuErrToStr(static_cast<OrvuErr>(err)); }
