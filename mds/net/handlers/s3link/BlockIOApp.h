// What the block-IO request handler needs of the application: the master test and the block
// sets of bucket links. The metadata server's App implements it; the handler finds it through
// the calling thread's application.
#pragma once

class BlockIOApp {
 public:
  virtual ~BlockIOApp() = default;
  // The BlockIOApp of the calling thread's application, or null.
  static BlockIOApp* OfCurrentThread();

  // Whether this server acts as master of its data: master of its metadata mirror group, or a
  // server whose root is not mirrored.
  virtual bool IsMasterServer() = 0;
  // Blocks (op 0) or unblocks (op 1) link_id in block set kind (0 or 1); other kinds change
  // nothing.
  virtual void OperateBlockID(int op, int kind, int link_id) = 0;
};
