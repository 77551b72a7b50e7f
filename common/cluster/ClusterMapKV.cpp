/*
 * Translates the key-value client's status codes into OrvuErr, keeping a missing key
 * distinguishable from a failed call.
 */
#include "common/cluster/ClusterMapKV.h"

OrvuErr ClusterMapKVStatusToErr(int code) {
  switch (code) {
    case ClusterMapKVStatus::kOk:
      return OrvuErr::OK;
    case ClusterMapKVStatus::kKeyNotFound:
      return OrvuErr::DontExist;
    case ClusterMapKVStatus::kNotMaster:
      return OrvuErr::MgrNotMaster;
    case ClusterMapKVStatus::kFatal:
      return OrvuErr::FatalError;
    default:
      return OrvuErr::InternalError;
  }
}
