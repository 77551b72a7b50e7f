/*
 * Counts one metadata operation for the peer of a connection and for the requesting user.
 * updateNodeOp gathers address, node id and network from the socket, has the base class find or
 * create the matching counter sets, and raises each through IncOpCounter while the lock handed
 * back by that lookup is still held. A kind with no slot in a set is logged together with the call
 * stack.
 */
#include "mds/stats/MetaNodeOpStats.h"

#include <execinfo.h>

#include <cstdlib>
#include <functional>

#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "mds/stats/OpToStringMapping.h"
#include "mds/stats/StatsApp.h"

namespace {

constexpr int kMaxBacktraceFrames = 32;

void LogCallStack() {
  if (!Logger::logger_) return;
  void* frames[kMaxBacktraceFrames];
  int count = backtrace(frames, kMaxBacktraceFrames);
  // backtrace_symbols returns one allocated block holding the pointers and their texts, so a
  // single free releases it, and free accepts the null of a failed call.
  char** symbols = count > 0 ? backtrace_symbols(frames, count) : nullptr;
  Logger::logger_->LogBacktrace(count, symbols);  // a null list logs the no-symbols note
  free(symbols);
}

}  // namespace

bool MetaNodeOpStats::IncOpCounter(OpCounter* counter, int op_type) {
  if (op_type < 0 || op_type >= counter->size) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid operation. op_type={}", op_type);
    if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogErr)) LogCallStack();
    return false;
  }
  // Two separate steps: a reader between them can see the kind raised and the total not yet.
  counter->counters[op_type].Increase();
  counter->counters[0].Increase();
  return true;
}

void MetaNodeOpStats::updateNodeOp(Socket* sock, MetaOpCounterTypes op_type, unsigned user_id) {
  if (sock == nullptr) return;
  const unsigned node_id = sock->peer_node_id_;
  StatsApp* app = StatsApp::OfCurrentThread();
  // The registry's lock is shared by every request: asked only where the answer is used.
  const std::function<std::string()> client_uuid = [app, node_id] {
    return app != nullptr ? app->NodeId2ClientUuid(node_id) : std::string();
  };

  ORVU_LOG(LogTopic::kGeneral, kLogCtx,
           "Update opcounter from={} cidr_id={} op_type={} node_type={} node_id={} client_uuid={}",
           sock->peer_ip_.ToStr(), sock->cidr_id_, OpToStringMapping::MapMdsOpNum(op_type),
           static_cast<unsigned>(sock->peer_node_type_), node_id, client_uuid());

  std::string ip = GetNodeMapIP(sock);
  // Must live until the loop below ends, because the returned pointers lead into records that a
  // removal could otherwise erase.
  std::shared_lock<std::shared_mutex> held;
  std::vector<OpCounter*> sets = GetNodeMapOpCounterList(ip, user_id, static_cast<uint32_t>(sock->cidr_id_),
                                                         client_uuid, node_id, &held);
  for (OpCounter* set : sets) IncOpCounter(set, op_type);
}
