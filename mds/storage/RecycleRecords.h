// What the file-inode cache needs of the recycle bin's records: when the last user of an unlinked
// file goes, the file's waiting record takes its final size. The metadata database implements it
// over "cf_recycle"; the server application hands it out (StoreApp::recycle_records).
#pragma once

#include <cstdint>
#include <string>


class RecycleRecords {
 public:
  virtual ~RecycleRecords() = default;

  // True when the bin holds a readable record of eid: its size becomes size, it is no longer
  // marked in use, and it is stored with its bin's size counter moved by the difference (a failed
  // write is the store's to log). False, nothing written, when there is no such record.
  virtual bool ResizeRecycled(const std::string& eid, uint64_t size) = 0;
};
