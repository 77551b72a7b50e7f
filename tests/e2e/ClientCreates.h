// Files and directories made by a client request (MkFileMsg 2005, MkDirMsg 2001) in the
// end-to-end tests and benches that make their trees through the server itself.
#pragma once

#include <string>

#include <cstdint>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "tests/peers/TestClient.h"

namespace e2e {

// The root as a client names it.
inline EntryInfo RootDir() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// The create of a plain file name in parent, of uid and gid owner, mode 0644 (umask 022), on one
// target of the parent's pattern.
inline MkFileMsg FileRequest(const EntryInfo& parent, const std::string& name, uint32_t owner) {
  MkFileMsg mk;
  mk.uid = mk.gid = owner;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 1;
  mk.pei = parent;
  mk.name = name;
  return mk;
}

// FileRequest of uid and gid 1000, sent with stripe hints: the file's entry, or an empty one when
// the server refused it or did not answer.
inline EntryInfo MkFile(testpeers::TestClient& client, const EntryInfo& parent, const std::string& name) {
  MkFileMsg mk = FileRequest(parent, name, 1000);
  testpeers::SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  testpeers::ClientReply reply = client.Request(mk, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  return resp != nullptr && resp->result == OrvuErr::OK ? resp->entry : EntryInfo();
}

// The create of directory name in parent, of uid and gid 1000 and the given mode (umask 022).
inline MkDirMsg DirRequest(const EntryInfo& parent, const std::string& name, uint32_t mode) {
  MkDirMsg req;
  req.u = req.g = 1000;
  req.m = mode;
  req.umask = 022;
  req.pei = parent;
  req.name = name;
  return req;
}

}  // namespace e2e
