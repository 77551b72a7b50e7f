// Handler of SyncClientsStartedMsg (3037) on the mirror secondary: reads the master's
// client-list packets that follow the request on its connection (each answered by a
// SyncClientsStartedRespMsg 0), then applies the list and the kept session ids with
// CoreSync::DownloadAndSyncClients (from_msg, live) and answers 0, or 1 when the purge could not
// run. A bad packet answers 1 at once, a stopping worker 20; neither applies anything. Served only
// on the secondary of a mirror group and only from its master's registered addresses; any other
// sender is logged and its connection closed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/net/message/SyncClientsStartedMsg.h"
#include "common/toolkit/OrvuErr.h"

class Node;

class SyncClientsStartedMsgEx : public SyncClientsStartedMsg {
 public:
  // How long one read of the stream waits for its bytes.
  static constexpr int kStreamRecvTimeoutMs = 120000;

  bool Process(RespCtx& ctx) override;
  // Packets until the end marker: OK there, else the first failure.
  OrvuErr SyncStream(RespCtx& ctx, std::vector<std::shared_ptr<Node>>& nodes, std::list<uint32_t>& kept_ids);
  // One packet: OK at the end marker, TryAgain after a packet taken in and acknowledged,
  // InternalError for bad data.
  OrvuErr SyncSingle(RespCtx& ctx, std::vector<std::shared_ptr<Node>>& nodes, std::list<uint32_t>& kept_ids);
};
