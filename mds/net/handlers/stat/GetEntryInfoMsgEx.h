// Entry information (GetEntryInfoMsg, 2045; reply GetEntryInfoRespMsg, 2046): what a client
// needs to place I/O on an entry it already knows: stripe pattern, chunk-path information,
// tiering layer and id, S3 seek and, by feature flags, project id, case folding and a file's
// size, S3 key, ETag, hot size, link count and S3 size. A read behind the read gate: no entry
// lock, no forwarding. A disk error met by the lookup marks the node out of service. A request
// object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/EntryReadMsgs.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/QueryMessage.h"

class GetEntryInfoMsgEx : public QueryMessage<GetEntryInfoMsg> {
 public:
  GetEntryInfoMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // Each fills reply_ for its kind of entry; the values the lookup does not reach keep their
  // initial ones.
  OrvuErr GetRootInfo();
  OrvuErr GetDirInfo();
  OrvuErr GetFileInfo();

 private:
  GetEntryInfoRespMsg reply_;
};
