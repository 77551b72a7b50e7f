// What a client does to a file in passing, through the metadata store itself: an open and its
// close, then two attribute changes, each a counted use that ends with it. OpenUse keeps one open
// (a counted use that lasts) until it is destroyed. The calling thread's application must be the
// store's.
#pragma once

#include <gtest/gtest.h>

#include "common/net/message/EntryInfo.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/SettableFileAttribs.h"

namespace testsupport {

inline void OpenCloseSetTwice(MetaStore& store, const EntryInfo& file) {
  EntryInfo ei = file;
  {
    OpenContext open;
    open.entry = &ei;
    open.access_flags = 1;
    open.s3_capable = true;
    ASSERT_EQ(store.OpenFile(open), OrvuErr::OK);
    ASSERT_EQ(store.CloseFile(open.file, &ei, 1, 1, false, true), OrvuErr::OK);
  }
  for (uint32_t mode : {0100600u, 0100644u}) {
    SettableFileAttribs attrs;
    attrs.mode = mode;
    ASSERT_EQ(store.SetAttr(&ei, SettableFileAttribs::kMode, &attrs), OrvuErr::OK);
  }
}

class OpenUse {
 public:
  OpenUse(MetaStore& store, const EntryInfo& file) : store_(store), ei_(file) {
    open_.entry = &ei_;
    open_.access_flags = 1;
    open_.s3_capable = true;
    err_ = store_.OpenFile(open_);
  }
  ~OpenUse() {
    if (err_ == OrvuErr::OK) (void)store_.CloseFile(open_.file, &ei_, 1, 1, false, true);
  }
  OpenUse(const OpenUse&) = delete;
  OpenUse& operator=(const OpenUse&) = delete;
  OrvuErr err() const { return err_; }

 private:
  MetaStore& store_;
  EntryInfo ei_;
  OpenContext open_;
  OrvuErr err_ = OrvuErr::OK;
};

}  // namespace testsupport
