// The result of every etcd client call: a code and a message. 0 is success; 1 to 16 are gRPC
// status codes passed through with gRPC's message; the client adds codes of its own (-2 broken
// channel, -3 not the master, 100 key not found, 105 key already exists).
#pragma once

#include <cstdint>
#include <string>

namespace etcd {

struct Status {
  static const std::string kMsgFatalErr;
  static const std::string kMsgMgmtNotMaster;
  static const std::string kMsgNetErr;
  static const std::string kMsgInternalErr;
  static const std::string kMsgKeyNotFound;
  static const std::string kMsgKeyAlreadyExists;

  Status() = default;
  Status(int32_t c, std::string m) : code(c), message(std::move(m)) {}

  bool ok() const { return code == 0; }
  // "(code,message)", the form the client's log lines print.
  std::string ToStr() const;

  int32_t code = 0;
  std::string message;
};

}  // namespace etcd
