/*
 * Defines the shared message texts and formats a status for the log: code 100 with "Key not found"
 * gives "(100,Key not found)".
 */
#include "common/etcd/Status.h"

#include <fmt/format.h>

namespace etcd {

const std::string Status::kMsgFatalErr = "Unrecoverable fatal error";
const std::string Status::kMsgMgmtNotMaster = "MGMT not master";
const std::string Status::kMsgNetErr = "Fake network error";
const std::string Status::kMsgInternalErr = "Internal error";
const std::string Status::kMsgKeyNotFound = "Key not found";
const std::string Status::kMsgKeyAlreadyExists = "Key already exists";

std::string Status::ToStr() const { return fmt::format("({},{})", code, message); }

}  // namespace etcd
