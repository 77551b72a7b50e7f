// Files made by a client request in the end-to-end tests that seed their trees through the
// server itself.
#pragma once

#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/peers/TestClient.h"

namespace e2e {

// A file of uid and gid 1000, mode 0644, on one target of the parent's pattern (2005 with stripe
// hints): its entry, or an empty one when the server refused it or did not answer.
inline EntryInfo MkFile(testpeers::TestClient& client, const EntryInfo& parent, const std::string& name) {
  MkFileMsg mk;
  mk.uid = mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = parent;
  mk.name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  testpeers::ClientReply reply = client.Request(mk, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  return resp != nullptr && resp->result == OrvuErr::OK ? resp->entry : EntryInfo();
}

}  // namespace e2e
