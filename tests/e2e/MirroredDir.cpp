/*
 * Poses as metadata server `from` towards the master: the connection carries that server's node
 * type, id and address, one MkLocalDir request goes out under the caller's seqno, and the entry in
 * the typed reply becomes the result.
 */
#include "tests/e2e/MirroredDir.h"

#include <memory>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace e2e {

EntryInfo MakeMirroredDir(MdsCluster& cluster, unsigned master, unsigned from, const std::string& id,
                          const std::string& name, std::string* error, uint64_t seqno, uint32_t link) {
  testpeers::TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = from;
  o.bind_addr = cluster.addr(from);
  testpeers::TestClient peer(cluster.addr(master), cluster.tcp_port(master), o);
  MkLocalDirMsg req;
  req.u = 1000;
  req.g = 1000;
  req.m = 040755;
  req.ei = EntryInfo(1, "tesk", id, name, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  req.pattern = std::make_unique<Raid0Pattern>(524288, 1, 2);
  req.parent_mds = 1;
  req.client = 77;
  req.proj = 0;
  req.seek = false;
  req.link = link;
  testpeers::SendOpts opts;
  opts.feature_flags = MkLocalDirMsg::kSenderFlags;
  opts.seqno = seqno;
  opts.seqdone = 0;
  testpeers::ClientReply reply = peer.Request(req, opts);
  const auto* resp = reply.As<MkLocalDirRespMsg>();
  // Without a MkLocalDirRespMsg in the reply, As gives nullptr, so that is tested before result is
  // read. Both failures write through error, which must not be null then; success leaves it
  // untouched.
  if (resp == nullptr || resp->result != OrvuErr::OK) {
    *error = "MkLocalDir " + id + ": " + reply.ToStr() + "\n" + cluster.Diagnostics();
    return EntryInfo();
  }
  return resp->entry;
}

}  // namespace e2e
