// Handlers of the map changes the management node pushes between two downloads: removal of a
// server node, mapping of storage targets to a storage server and removal of one target's
// mapping. Each accepts the update only from a known management node, applies it to the
// application's stores (SyncHandlerApp), answers with an AckMsg or its typed reply, and returns
// true. They keep no record of the ack ids they saw: a resent update is applied again, which
// leaves the stores as the first time did. Run on the datagram server's thread or on a worker.
#pragma once

#include "common/net/message/MapUpdateMsgs.h"

class RemoveNodeMsgEx : public RemoveNodeMsg {
 public:
  // Node type 1 removes from the metadata-server registry, 2 from the storage-server one (and
  // with it the node's targets from the mapping, their pools and states); any other type, an
  // unknown id and this server's own id remove nothing. The typed reply is always 0.
  bool Process(RespCtx& ctx) override;
};

class MapOsdsMsgEx : public MapOsdsMsg {
 public:
  // Maps each pair in list order; a refused pair ("UnknownPool") does not stop the others. The
  // typed reply lists one result per pair.
  bool Process(RespCtx& ctx) override;
};

class UnmapOsdMsgEx : public UnmapOsdMsg {
 public:
  // An unmapped target changes nothing; the typed reply is always 0.
  bool Process(RespCtx& ctx) override;
};
