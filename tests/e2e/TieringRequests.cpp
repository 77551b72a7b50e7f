/*
 * Sends tiering and file requests to servers of the test cluster and turns each reply into an int,
 * a record or a bool with *error. Pushes in the management node's name go through the cluster's
 * test mgr, while the file requests run in the session of the caller's client. OpenRuleFile fills
 * a RuleFile, whose entry and handle CloseRuleFile later sends back.
 */
#include "tests/e2e/TieringRequests.h"

#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringRecord.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace e2e {

int FromMgr(MdsCluster& cluster, NetMessage& req, unsigned n) {
  std::vector<char> bytes = cluster.mgr().PushStream(req, cluster.addr(n), cluster.tcp_port(n), 5000);
  testpeers::ClientReply reply = testpeers::TestClient::Decode(bytes);
  const auto* resp = reply.As<SimpleIntMsg>();
  // A server that itself answers -1 looks the same here as a missing or different reply.
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

std::shared_ptr<TieringRecord> TieringStat(MdsCluster& cluster, unsigned n, uint32_t tid) {
  testpeers::TestClient client(cluster.addr(n), cluster.tcp_port(n));
  S3TieringStatMsg req;
  req.op = 1;
  req.tiering_id = tid;
  testpeers::ClientReply reply = client.Request(req);
  const auto* resp = reply.As<S3TieringStatRespMsg>();
  // The size test also guards front() below: 0 or 2 records give null, just 1 is returned.
  if (resp == nullptr || resp->result != 0 || resp->records.size() != 1) return nullptr;
  return resp->records.front();
}

namespace {

// An open that announces the client reads S3-tiered files itself.
constexpr uint16_t kOpenS3Aware = 0x1000;

}  // namespace

bool OpenRuleFile(MdsCluster& cluster, testpeers::TestClient& client, uint32_t client_id, const std::string& dir_id,
                  uint32_t rule, const std::string& name, const std::vector<uint16_t>& targets, RuleFile* out,
                  std::string* error) {
  const EntryInfo dir = MakeMirroredDir(cluster, 1, 2, dir_id, "cold", error);
  if (dir.entry_id.empty()) return false;
  SetDirTieringMsg bind;
  bind.tiering_id = rule;
  bind.ei = dir;
  // Bound before the file is made, so mkfile already meets the rule. A missing reply (-1) fails
  // here like any nonzero answer.
  if (FromMgr(cluster, bind, 1) != 0) {
    *error = "the rule was not bound" + cluster.Diagnostics();
    return false;
  }
  cluster.mgr().ListClient(client_id, MdsCluster::kMgrAddr);
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  // Octal: a regular file (0100000) with 0644. The mask 022 covers group and other write, which
  // 0644 lacks, so applying it changes nothing.
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = static_cast<uint32_t>(targets.size());
  mk.chunk_size = 0;  // the directory's: files of a rule are striped in chunks of at least 5 MiB
  mk.preferred_targets.assign(targets.begin(), targets.end());
  mk.pei = dir;
  mk.name = name;
  testpeers::SendOpts mk_opts;
  mk_opts.feature_flags = MkFileMsg::kFlagStripeHints;
  const testpeers::ClientReply made = client.RequestInSession(mk, mk_opts);
  if (made.As<MkFileRespMsg>() == nullptr || made.As<MkFileRespMsg>()->result != OrvuErr::OK) {
    *error = "mkfile: " + made.ToStr() + cluster.Diagnostics();
    return false;
  }
  // Stored before the open: if that fails, out holds the entry while its stripe, chunk size and
  // handle stay as they were.
  out->file = made.As<MkFileRespMsg>()->entry;
  OpenFileMsg open;
  open.client_id = client_id;
  open.ei = out->file;
  open.flags = 2;
  testpeers::SendOpts open_opts;
  open_opts.feature_flags = kOpenS3Aware;
  const testpeers::ClientReply opened = client.RequestInSession(open, open_opts);
  const auto* resp = opened.As<OpenFileRespMsg>();
  if (resp == nullptr || resp->result != OrvuErr::OK || resp->pattern == nullptr) {
    *error = "open: " + opened.ToStr() + cluster.Diagnostics(1);
    return false;
  }
  // Taken from the open reply, not from the targets asked for, so a test compares against the
  // layout the server reports.
  out->stripe.assign(resp->pattern->ImmutableStripeOsds().begin(), resp->pattern->ImmutableStripeOsds().end());
  out->chunk_size = resp->pattern->chunk_size();
  out->fh = resp->fh;
  return true;
}

bool CloseRuleFile(MdsCluster& cluster, testpeers::TestClient& client, uint32_t client_id, const RuleFile& f,
                   uint32_t maxidx, std::string* error) {
  CloseFileMsg close;
  close.client_id = client_id;
  close.fh = f.fh;
  close.ei = f.file;
  // An index, not a count: 12 MiB in chunks of 5 MiB fills chunks 0, 1 and 2, so maxidx is 2.
  close.maxidx = static_cast<int32_t>(maxidx);
  testpeers::SendOpts close_opts;
  close_opts.feature_flags = 0;
  const testpeers::ClientReply closed = client.RequestInSession(close, close_opts);
  if (closed.As<CloseFileRespMsg>() == nullptr || closed.As<CloseFileRespMsg>()->result != OrvuErr::OK) {
    *error = "close: " + closed.ToStr() + cluster.Diagnostics(1);
    return false;
  }
  return true;
}

}  // namespace e2e
