// The sender of a moving dentry insert (MovingDentryInsertMsg, 2061): a renamed-open dentry
// created in a directory of another server (or this server's mirror group over the in-process
// connection), for the rename's open-file road and for a hard link into another server's
// directory. The call blocks until the destination answered; it holds no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;

namespace dentry_insert {

// What travels. The pointers must stay valid for the call.
struct Request {
  const EntryInfo* file = nullptr;    // the moved or linked file
  const EntryInfo* to_dir = nullptr;  // the destination directory
  std::string new_name;
  uint32_t client = 0;           // the requesting peer's node id
  const char* record = nullptr;  // the encoded dentry record
  size_t record_len = 0;
  std::string path;      // the new path for the destination's change log
  uint32_t link_id = 0;  // the source's bucket link
  uint32_t user_id = 0xFFFFFFFF;
  bool no_replace = false;  // a hard link: an existing name answers AlreadyExist
  // The sending request's sequence number travels, so that a mirrored destination answers a
  // retry from its saved outcome.
  bool with_seq = false;
  uint64_t seqno = 0;
};

// The exchange alone: the destination's result with *answered true, or the transport error with
// *answered false; it logs no failure. bounded: the wait ends within the peer budget
// (rename_dir::BoundByPeerBudget), else the request client's own time-out.
OrvuErr Exchange(const Request& req, bool bounded, bool* answered);

// Sends req to the destination directory's owner (its group's primary when mirrored) with the
// shortest request time-out, within the peer budget. Transport errors as the request client
// gives them, else the destination's result; each failure is logged.
OrvuErr Send(const Request& req);

}  // namespace dentry_insert
