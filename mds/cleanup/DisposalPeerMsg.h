// The disposal entry as DeleteDisposalEntriesMsg carries it to the mirror secondary, both ways,
// and the master's request client that sends it.
#pragma once

#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/kv/DisposalEntry.h"

class MirrorMapper;
class NodeStoreServers;

namespace cleanup {

// What a garbage-collection work did with its entry.
struct GcOutcome {
  bool quota_done = false;
  bool deleted = false;
  bool moved = false;
  bool from_err = false;
};

// The request for e with the work's outcome; feature bit 1, compat flags 1, entry_format
// 0xFFFFFFFF whatever layout e was read from (the receiver then reads every field).
void FillDisposalMsg(const DisposalEntry& e, const GcOutcome& outcome, DeleteDisposalEntriesMsg& msg);
// The entry as the receiver stores it.
DisposalEntry EntryOfDisposalMsg(const DeleteDisposalEntriesMsg& msg);

// The secondary's answer: delivered false when no reply came (send failed, timed out, no
// secondary known); result is the reply's then.
struct GcPeerReply {
  bool delivered = false;
  OrvuErr result = OrvuErr::OK;
};

// Sends msg to the secondary of the local metadata mirror group and waits for its 2164 reply
// (at least the minimum request time-out). Any thread; the stores outlive the call.
GcPeerReply SendDisposalToSecondary(NodeStoreServers* mdsNodes, MirrorMapper* mdsGroups, DeleteDisposalEntriesMsg& msg);

}  // namespace cleanup
