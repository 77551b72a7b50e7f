/*
 * Maps result codes to string literals through one switch, so the returned pointer is never null,
 * stays valid for the life of the process and must not be freed. The lookup keeps no state and may
 * run on any thread at any time.
 */
#include "common/toolkit/OrvuErr.h"

const char* OrvuErrToStr(OrvuErr err) {
  // There is no default label, so compilers that check enum switches can warn when a new
  // enumerator has no case here. A new code needs its own case, or it prints as the fallback text.
  switch (err) {
    case OrvuErr::OK: return "OK";
    case OrvuErr::InternalError: return "InternalError";
    case OrvuErr::Interrupted: return "Interrupted";
    case OrvuErr::RpcSendFailed: return "RpcSendFailed";
    case OrvuErr::RpcTimedout: return "RpcTimedout";
    // The text repeats the enumerator's spelling letter for letter, so one search finds both.
    case OrvuErr::UknownNode: return "UknownNode";
    case OrvuErr::NotOwner: return "NotOwner";
    case OrvuErr::AlreadyExist: return "AlreadyExist";
    case OrvuErr::DontExist: return "DontExist";
    case OrvuErr::InUse: return "InUse";
    case OrvuErr::AttrOutdated: return "AttrOutdated";
    case OrvuErr::RedirtyData: return "RedirtyData";
    case OrvuErr::NotDir: return "NotDir";
    case OrvuErr::NotEmpty: return "NotEmpty";
    case OrvuErr::NoSpaceLeft: return "NoSpaceLeft";
    case OrvuErr::UnknownOsd: return "UnknownOsd";
    case OrvuErr::WouldBlock: return "WouldBlock";
    case OrvuErr::InodeNotInlined: return "InodeNotInlined";
    case OrvuErr::SaveError: return "SaveError";
    case OrvuErr::ArgumentTooLarge: return "ArgumentTooLarge";
    case OrvuErr::InvalidArgument: return "InvalidArgument";
    case OrvuErr::BadAddress: return "BadAddress";
    case OrvuErr::TryAgain: return "TryAgain";
    case OrvuErr::PossibleServerCrashed: return "PossibleServerCrashed";
    case OrvuErr::PermissionDenied: return "PermissionDenied";
    case OrvuErr::QuotaExceeded: return "QuotaExceeded";
    case OrvuErr::OutOfMemory: return "OutOfMemory";
    case OrvuErr::NumericalValueOutOfRange: return "NumericalValueOutOfRange";
    case OrvuErr::NoDataAvailable: return "NoDataAvailable";
    case OrvuErr::NotSupported: return "NotSupported";
    case OrvuErr::UnknownPool: return "UnknownPool";
    case OrvuErr::IoError: return "IoError";
    case OrvuErr::ReadonlyFilesystem: return "ReadonlyFilesystem";
    case OrvuErr::CompressFailed: return "CompressFailed";
    case OrvuErr::S3Error: return "S3Error";
    case OrvuErr::MgrNotMaster: return "MgrNotMaster";
    case OrvuErr::S3WorkerBusy: return "S3WorkerBusy";
    case OrvuErr::QuantityExceeded: return "QuantityExceeded";
    case OrvuErr::FatalError: return "FatalError";
    case OrvuErr::ShareViolation: return "ShareViolation";
    case OrvuErr::RemoteFilesystemError: return "RemoteFilesystemError";
    case OrvuErr::ArgumentListTooLong: return "ArgumentListTooLong";
    case OrvuErr::RemoteChanged: return "RemoteChanged";
    case OrvuErr::Abort: return "Abort";
    case OrvuErr::Ignore: return "Ignore";
    // The numbering has gaps: Ignore is 44 and NameTooLong 51, so 45 to 50 match no case.
    case OrvuErr::NameTooLong: return "NameTooLong";
    case OrvuErr::NewSeqNoBase: return "NewSeqNoBase";
    case OrvuErr::RofFile: return "RofFile";
  }
  // Reached by values cast from a plain integer, for example 45 or -1 through the int32_t
  // overload.
  return "UNEXPECTED ERR";
}
