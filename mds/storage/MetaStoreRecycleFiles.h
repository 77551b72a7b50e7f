// The file side of the recycle-bin disposal (kv::RecycleFileStore) over the metadata store: the
// inode of a recycled file is referenced through MetaStore::RefFile and held until the returned
// object is destroyed. The metadata store must outlive the object and every file it gave out.
#pragma once

#include <memory>
#include <string>

#include "mds/kv/RecycleEnv.h"

class MetaStore;

class MetaStoreRecycleFiles : public kv::RecycleFileStore {
 public:
  explicit MetaStoreRecycleFiles(MetaStore* store) : store_(store) {}
  MetaStoreRecycleFiles(const MetaStoreRecycleFiles&) = delete;
  MetaStoreRecycleFiles& operator=(const MetaStoreRecycleFiles&) = delete;

  std::unique_ptr<kv::RecycleFile> RefFile(EntryInfo* entry, bool orphan, OrvuErr* err) override;
  OrvuErr DisposalSave(kv::RecycleFile& file, const std::string& peid, bool pending, uint32_t defaultBucket,
                       uint32_t backupBucket) override;

 private:
  MetaStore* store_;
};
