// Applies one change of an object of a subscribed bucket to the link directory: CreateOne makes
// the object's file (and the directories of its path), DeleteOne removes it. Keys follow the
// import's rule (the file of key k is dir + "/" + k) and are refused when unsafe. The processor
// keeps only its two pointers, which must outlive it, and takes no lock of its own; the DFS
// client guards its directory cache itself, so one processor may serve several threads.
#pragma once

#include "common/toolkit/OrvuErr.h"
#include "mds/tiering/s3io/Context.h"

namespace DFS {
class Client;
}

namespace s3link {

class BucketLink;

namespace subscribe {

class FileProcessor {
 public:
  FileProcessor(DFS::Client* dfs, BucketLink* link) : dfs_(dfs), link_(link) {}

  // OK, AlreadyExist for a file that is there (left unchanged), NotSupported for a key no file
  // may be made for, else the failure of the walk or of the creation.
  OrvuErr CreateOne(tiering::ObjectMeta& object, bool use_cache);
  // NotSupported when the path is not a regular file; else the lookup's or the removal's result.
  OrvuErr DeleteOne(tiering::ObjectMeta& object);

 private:
  DFS::Client* dfs_;
  BucketLink* link_;
};

}  // namespace subscribe
}  // namespace s3link
