// orvu-debug-cmd: sends one debug command line to a metadata server and prints its answer.
//   orvu-debug-cmd --mds <ip>:<port> [--from <ip>] [--auth-file <file>] <command> [words ...]
// The server answers only administrative senders: connect from an address of a management node
// (--from; in the local cluster 10.250.0.1). The words are joined with single spaces, as the
// server splits them. Exits 0 with the answer on standard output; 3 with the answer on standard
// error when the server refused the command (not an administrative sender, an unknown command, a
// command switched off); 1 when no answer came; 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/config/AbstractConfig.h"
#include "common/net/message/DebugMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "tests/peers/TestClient.h"

namespace {

constexpr int kRefusedExit = 3;

// The server's answers that carry no result: the command was not run.
bool IsRefusal(const std::string& answer) {
  return answer == "Permission denied" || answer.rfind("Unknown op", 0) == 0 ||
         answer == "deletemetasessions is disabled";
}

int Usage() {
  std::cerr << "usage: orvu-debug-cmd --mds <ip>:<port> [--from <ip>] [--auth-file <file>] <command> [words ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mds, from, auth_file, line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (line.empty() && arg.rfind("--mds=", 0) == 0) {
      mds = arg.substr(6);
    } else if (line.empty() && arg.rfind("--from=", 0) == 0) {
      from = arg.substr(7);
    } else if (line.empty() && arg.rfind("--auth-file=", 0) == 0) {
      auth_file = arg.substr(12);
    } else if (line.empty() && (arg == "--mds" || arg == "--from" || arg == "--auth-file") && i + 1 < argc) {
      (arg == "--mds" ? mds : arg == "--from" ? from : auth_file) = argv[++i];
    } else {
      line += (line.empty() ? "" : " ") + arg;
    }
  }
  const size_t colon = mds.rfind(':');
  if (colon == std::string::npos || line.empty()) return Usage();
  char* end = nullptr;
  const unsigned long port = std::strtoul(mds.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return Usage();
  try {
    testpeers::TestClient::Options options;
    options.bind_addr = from;
    options.timeout_ms = 30000;
    // The server's own reading of its conn_auth_file.
    if (!auth_file.empty()) AbstractConfig::InitConnAuthHash(auth_file, &options.auth_hash);
    testpeers::TestClient client(mds.substr(0, colon), static_cast<uint16_t>(port), options);
    DebugMsg req(line);
    testpeers::ClientReply reply = client.Request(req);
    const auto* resp = reply.As<DebugRespMsg>();
    if (resp == nullptr) {
      std::cerr << "orvu-debug-cmd: no answer (" << reply.ToStr() << ")\n";
      return 1;
    }
    const std::string answer(resp->value());
    if (IsRefusal(answer)) {
      std::cerr << "orvu-debug-cmd: refused: " << answer << "\n";
      return kRefusedExit;
    }
    std::cout << answer;
    if (!answer.empty() && answer.back() != '\n') std::cout << "\n";
  } catch (const std::exception& e) {
    std::cerr << "orvu-debug-cmd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
