#include "tests/e2e/TieringRequests.h"

#include <vector>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/TieringRunMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace e2e {

int FromMgr(MdsCluster& cluster, NetMessage& req, unsigned n) {
  std::vector<char> bytes = cluster.mgr().PushStream(req, cluster.addr(n), cluster.tcp_port(n), 5000);
  testpeers::ClientReply reply = testpeers::TestClient::Decode(bytes);
  const auto* resp = reply.As<SimpleIntMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

std::shared_ptr<TieringRecord> TieringStat(MdsCluster& cluster, unsigned n, uint32_t tid) {
  testpeers::TestClient client(cluster.addr(n), cluster.tcp_port(n));
  S3TieringStatMsg req;
  req.op = 1;
  req.tiering_id = tid;
  testpeers::ClientReply reply = client.Request(req);
  const auto* resp = reply.As<S3TieringStatRespMsg>();
  if (resp == nullptr || resp->result != 0 || resp->records.size() != 1) return nullptr;
  return resp->records.front();
}

}  // namespace e2e
